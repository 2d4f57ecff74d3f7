// AArch64's version of the row conversions: Advanced SIMD (NEON), on every
// processor. The portable code compiles well there (see the README's
// layout), byte shuffles included, which NEON does in one instruction (tbl):
// this is that code with its byte shuffles in vectors. Included by rows.cpp
// alone, after the portable version.
#pragma once

namespace fm {

namespace neon {
constexpr size_t kLanes = 4;
constexpr bool kByteShuffles = true;
#include "pixels/rows_lanes.inc"
}  // namespace neon

namespace {

// This processor's versions, slowest first.
void addArchitectureVersions(KernelVersions<RowKernels>& versions) {
  versions.add(neon::kernels("neon"));
}

}  // namespace
}  // namespace fm
