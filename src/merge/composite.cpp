// Row kernels and the choice among them.
#include "merge/composite.h"

#include <cstring>

#include "merge/merge.h"
#include "pixels/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace fm::merge {

#if FM_LANE_KERNELS
// What every processor of the target has (SSE2 on x86-64).
namespace baseline {
constexpr size_t kLanes = 4;
#include "merge/composite_lanes.inc"
}  // namespace baseline
#endif

#if FM_X86_KERNELS
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr size_t kLanes = 8;
#include "merge/composite_lanes.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
namespace avx512 {
constexpr size_t kLanes = 16;
#include "merge/composite_lanes.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

namespace {

void referenceOntoZero(uint8_t* dst, const uint8_t* src, size_t pixels, uint8_t alpha,
                       AlphaMode srcMode) {
  std::memset(dst, 0, pixels * 4);
  compositeRowReference(dst, src, pixels, alpha, srcMode);
}

KernelVersions<CompositeKernel> supportedKernels() {
  KernelVersions<CompositeKernel> versions;
  versions.add({"reference", compositeRowReference, referenceOntoZero});
#if FM_LANE_KERNELS
  versions.add({"baseline", baseline::over, baseline::ontoZero});
#endif
#if FM_X86_KERNELS
  if (cpuRunsAvx2()) versions.add({"avx2", avx2::over, avx2::ontoZero});
  if (cpuRunsAvx512()) versions.add({"avx512", avx512::over, avx512::ontoZero});
#endif
  return versions;
}

}  // namespace

std::span<const CompositeKernel> compositeKernels() {
  static const KernelVersions<CompositeKernel> versions = supportedKernels();
  return versions.all();
}

const CompositeKernel& activeCompositeKernel() {
#if FRAMEMERGE_REFERENCE_PATH
  // A build whose output the fast kernels' output is compared with.
  return compositeKernels().front();
#else
  return compositeKernels().back();
#endif
}

}  // namespace fm::merge
