// x86-64's versions of the blend's kernel: SSE2 on every processor, AVX2
// and AVX-512 where the processor has them. Included by composite.cpp
// alone, after the portable version.
#pragma once

#include <immintrin.h>

#include "pixels/x86/cpu_features.h"

namespace fm::merge {

#include "merge/x86/composite_avx2.inc"
#include "merge/x86/composite_avx512.inc"
#include "merge/x86/composite_sse2.inc"

namespace {

// This processor's versions, slowest first.
void addArchitectureVersions(KernelVersions<CompositeKernel>& versions) {
  versions.add({"sse2", sse2::over, sse2::ontoZero, sse2::overMany, sse2::overOpaqueSamples});
  if (x86::cpuRunsAvx2())
    versions.add({"avx2", avx2::over, avx2::ontoZero, avx2::overMany, avx2::overOpaqueSamples});
  if (x86::cpuRunsAvx512())
    versions.add(
        {"avx512", avx512::over, avx512::ontoZero, avx512::overMany, avx512::overOpaqueSamples});
}

}  // namespace
}  // namespace fm::merge
