// The row kernels of the blend: the scalar reference and vector versions of
// the same arithmetic, one per instruction set, of which one is chosen once
// at run time.
//
// The vector versions hold one pixel per 32-bit lane and split it into its
// four samples, so the per-pixel terms (coverage, destination weight) are
// computed once per pixel. Two identities keep them exact without a divide:
//
//   X / 65535 = H + (L + H + 1) / 65536      X = H * 65536 + L, 0 <= X < 2^32 - 1
//   (x / 65535) >> 8 = y / 65535              y = x >> 8, for every 32-bit x
//                    = (y + (y >> 16) + 1) >> 16   for y < 2^24
//
// and the products of the reference are regrouped where they cannot leave
// 32 bits: s.a * ma = A * m * 66049, and C * 257 * A / 255 = C * A * 66049 /
// 65535 (66049 = 257 * 257, 65535 = 257 * 255). Tests check both identities
// over every input they are used on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pixels/pixels.h"

namespace fm {

// div65535 and narrowSample, the identities above, for uint32_t and vectors.
#include "merge/composite_math.inc"

// Blends `pixels` RGBA pixels of src (in srcMode) over dst through the
// uniform alpha, exactly as compositeRowReference does.
using CompositeRowFn = void (*)(uint8_t* dst, const uint8_t* src, size_t pixels, uint8_t alpha,
                                AlphaMode srcMode);

struct CompositeKernel {
  const char* name;
  CompositeRowFn over;
  // The same, with dst taken as all zero: its samples are only written, so
  // it may be uninitialised memory.
  CompositeRowFn ontoZero;
};

// Every kernel that runs on this processor, the scalar reference first.
std::span<const CompositeKernel> compositeKernels();

// The kernel the blend uses: the last of compositeKernels(), or the scalar
// reference when the environment sets FRAMEMERGE_DISABLE_SIMD to anything
// but "" or "0". Chosen on first use.
const CompositeKernel& activeCompositeKernel();

}  // namespace fm
