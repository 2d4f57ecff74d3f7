// Row conversions: the scalar reference, the portable vector version, the
// versions of this architecture's instruction sets, and the choice among
// them (pixels/dispatch.h).
#include "pixels/rows.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pixels/dispatch.h"

namespace fm {
namespace reference {

template <StoredBgr kLayout, bool kReversed>
void fromBgr(const uint8_t* src, size_t pixels, uint8_t* dst) {
  constexpr size_t kSize = kLayout == StoredBgr::Bgr ? 3 : 4;
  for (size_t i = 0; i < pixels; ++i, src += kSize) {
    uint8_t* d = dst + (kReversed ? pixels - 1 - i : i) * 4;
    d[0] = src[2];
    d[1] = src[1];
    d[2] = src[0];
    d[3] = kLayout == StoredBgr::Bgra ? src[3] : 255;
  }
}

void bgrToRgb(const uint8_t* src, size_t pixels, uint8_t* dst) {
  for (size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

void toStraight(const uint8_t* src, size_t pixels, uint8_t* dst) {
  for (size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
    const uint32_t a = src[3];
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = src[c];
      dst[c] = a == 255 ? src[c]
               : a == 0 ? 0
                        : static_cast<uint8_t>(((v * 257u) * 65535u) / (a * 257u) >> 8);
    }
    dst[3] = src[3];
  }
}

void toRgb(const uint8_t* src, size_t pixels, uint8_t* dst) {
  for (size_t i = 0; i < pixels; ++i, src += 4, dst += 3) std::memcpy(dst, src, 3);
}

bool opaque(const uint8_t* rgba, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    if (rgba[i * 4 + 3] != 255) return false;
  }
  return true;
}

constexpr RowKernels kKernels = {"reference",
                                 {{fromBgr<StoredBgr::Bgra, false>, fromBgr<StoredBgr::Bgra, true>},
                                  {fromBgr<StoredBgr::Bgrx, false>, fromBgr<StoredBgr::Bgrx, true>},
                                  {fromBgr<StoredBgr::Bgr, false>, fromBgr<StoredBgr::Bgr, true>}},
                                 toStraight,
                                 toRgb,
                                 bgrToRgb,
                                 opaque};

}  // namespace reference

#if FM_VECTOR_KERNELS
// GCC's vector extensions alone, for any little-endian processor. Byte
// shuffles go through the scalar code: where they take several steps (SSE2
// on x86-64) that is faster.
namespace portable {
constexpr size_t kLanes = 4;
constexpr bool kByteShuffles = false;
#include "pixels/rows_lanes.inc"
}  // namespace portable
#endif

}  // namespace fm

#if FM_KERNELS_X86
#include "pixels/x86/rows_impl.h"
#elif FM_KERNELS_ARM
#include "pixels/arm/rows_impl.h"
#else
namespace fm {
namespace {
void addArchitectureVersions(KernelVersions<RowKernels>&) {}
}  // namespace
}  // namespace fm
#endif

namespace fm {

namespace {

KernelVersions<RowKernels> supportedKernels() {
  KernelVersions<RowKernels> versions;
  versions.add(reference::kKernels);
#if FM_VECTOR_KERNELS
  versions.add(portable::kernels("portable"));
#endif
  addArchitectureVersions(versions);
  return versions;
}

}  // namespace

std::span<const RowKernels> rowKernels() {
  static const KernelVersions<RowKernels> versions = supportedKernels();
  return versions.all();
}

const RowKernels& activeRowKernels() {
  // The reference path's build converts with the plain statement, so that
  // the benchmark's check covers the conversions too.
  static const RowKernels& active =
      FRAMEMERGE_REFERENCE_PATH ? rowKernels().front() : rowKernels().back();
  return active;
}

}  // namespace fm
