// The blend's kernels: the scalar reference, the portable vector version,
// the versions of this architecture's instruction sets, and the choice
// among them (pixels/dispatch.h).
#include "merge/composite.h"

#include <cstring>

#include "merge/merge.h"
#include "pixels/dispatch.h"

#if FM_VECTOR_KERNELS
namespace fm::merge {
#include "merge/composite_portable.inc"
}  // namespace fm::merge
#endif

#if FM_KERNELS_X86
#include "merge/x86/composite_impl.h"
#elif FM_KERNELS_ARM
#include "merge/arm/composite_impl.h"
#else
namespace fm::merge {
namespace {
void addArchitectureVersions(KernelVersions<CompositeKernel>&) {}
}  // namespace
}  // namespace fm::merge
#endif

namespace fm::merge {
namespace {

void referenceOntoZero(uint8_t* dst, const uint8_t* src, size_t pixels, uint8_t alpha,
                       AlphaMode srcMode) {
  std::memset(dst, 0, pixels * 4);
  compositeRowReference(dst, src, pixels, alpha, srcMode);
}

void referenceOverMany(std::span<const CompositeTarget> targets, const uint8_t* src, size_t pixels,
                       AlphaMode srcMode) {
  for (const CompositeTarget& t : targets) {
    compositeRowReference(t.dst, src, pixels, t.alpha, srcMode);
  }
}

void referenceOverOpaqueSamples(std::span<const CompositeTarget> targets, const uint8_t* src,
                                size_t samples) {
  for (const CompositeTarget& t : targets) {
    compositeOpaqueSamplesReference(t.dst, src, samples, t.alpha);
  }
}

KernelVersions<CompositeKernel> supportedKernels() {
  KernelVersions<CompositeKernel> versions;
  versions.add({"reference", compositeRowReference, referenceOntoZero, referenceOverMany,
                referenceOverOpaqueSamples});
#if FM_VECTOR_KERNELS
  versions.add({"portable", portable::over, portable::ontoZero, portable::overMany,
                portable::overOpaqueSamples});
#endif
  addArchitectureVersions(versions);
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
