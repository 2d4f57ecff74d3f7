// AArch64's version of the blend's kernel: Advanced SIMD (NEON), on every
// processor. Included by composite.cpp alone, after the portable version.
#pragma once

#include <arm_neon.h>

namespace fm::merge {

#include "merge/arm/composite_neon.inc"

namespace {

// This processor's versions, slowest first.
void addArchitectureVersions(KernelVersions<CompositeKernel>& versions) {
  versions.add({"neon", neon::over, neon::ontoZero, neon::overMany, neon::overOpaqueSamples});
}

}  // namespace
}  // namespace fm::merge
