// x86-64's versions of the row conversions. SSE2, on every processor, runs
// the portable version; AVX2 and AVX-512 also shuffle bytes within 16-byte
// blocks in one instruction. Included by rows.cpp alone, after the portable
// version.
#pragma once

#include "pixels/x86/cpu_features.h"

namespace fm {

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr size_t kLanes = 8;
constexpr bool kByteShuffles = true;
#include "pixels/rows_lanes.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
namespace avx512 {
constexpr size_t kLanes = 16;
constexpr bool kByteShuffles = true;
#include "pixels/rows_lanes.inc"
}  // namespace avx512
#pragma GCC pop_options

namespace {

// This processor's versions, slowest first.
void addArchitectureVersions(KernelVersions<RowKernels>& versions) {
  if (x86::cpuRunsAvx2()) versions.add(avx2::kernels("avx2"));
  if (x86::cpuRunsAvx512()) versions.add(avx512::kernels("avx512"));
}

}  // namespace
}  // namespace fm
