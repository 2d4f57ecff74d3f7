// The row kernels of the blend: the scalar reference and vector versions of
// the same arithmetic, one per instruction set, of which one is chosen once
// at run time.
//
// The vector versions hold two samples of a pixel in each 32-bit word, as
// 16-bit words (R and B in one pass, G and A in the other), and use 16-bit
// multiplies. They compute the reference's sums exactly, regrouped: with
// w = 65535 - t and S the widened source sample (C * 257, or
// C * 257 * A / 255), the reference's sum is 257 Y with
//
//   Y = d * w + S * m,   stored byte = floor(Y / 65280) = floor(Yh / 255)
//
// (for 257 Y below 2^32), where Yh = floor(Y / 256) = floor(d * w / 256) +
// floor(S * m / 256) + carry: the two high halves come from 16-bit high
// multiplies of d * 256 by w and of S by m * 256 (or of C * 256 by m * 257),
// the carry from adding their low bytes. Every division by 255 is a multiply
// whose exactness composite_math.inc states and the tests check over every
// input it is used on:
//
//   t = A * q + floor(A * r / 255)   with m * 257 = 255 q + r
//   S = C * q + floor(C * r / 255)   with A * 257 = 255 q + r (straight)
//   floor(y * r / 255) = mulhi(y, 257 r + 1)
//   floor(Yh / 255) = mulhi(Yh, 0x8081) >> 7
//
// and a premultiplied sample whose 32-bit sum wraps is brought back to a
// word by wrappedSum. A vector of opaque source pixels has t = m * 257 and
// S = C * 257, so Y = 257 V with V = d * (255 - m) + C * m, a word; one of
// clear source pixels leaves the destination as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pixels/pixels.h"

namespace fm::merge {

// The identities above for one 16-bit word, as the tests check them.
namespace kernel_math {
inline uint16_t mulhi(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(uint32_t{a} * b >> 16);
}
inline uint16_t addSat(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(a + b > 0xffff ? 0xffff : a + b);
}
inline uint16_t minimum(uint16_t a, uint16_t b) { return a < b ? a : b; }
#include "merge/composite_math.inc"
}  // namespace kernel_math

// Blends `pixels` RGBA pixels of src (in srcMode) over dst through the
// uniform alpha, exactly as compositeRowReference does.
using CompositeRowFn = void (*)(uint8_t* dst, const uint8_t* src, size_t pixels, uint8_t alpha,
                                AlphaMode srcMode);

// A destination row and the mask alpha to lay a source over it with.
struct CompositeTarget {
  uint8_t* dst;
  uint8_t alpha;
};

// One source row laid over several destination rows, each as `over` would
// lay it: a frame that several partial blends take costs its share of the
// arithmetic (widening and premultiplying its samples) once.
using CompositeManyFn = void (*)(std::span<const CompositeTarget> targets, const uint8_t* src,
                                 size_t pixels, AlphaMode srcMode);

// Opaque samples laid over the samples of several opaque destinations (three
// a pixel), each as compositeOpaqueSamplesReference lays them through the
// target's alpha.
using CompositeSamplesFn = void (*)(std::span<const CompositeTarget> targets, const uint8_t* src,
                                    size_t samples);

// The targets overMany lays a source vector over at a time: enough to share
// its arithmetic, few enough that their masks stay in registers and their
// bands in the cache. A caller gathering targets need not gather more.
inline constexpr size_t kTargetsAtOnce = 8;

struct CompositeKernel {
  const char* name;
  CompositeRowFn over;
  // The same, with dst taken as all zero: its samples are only written, so
  // it may be uninitialised memory.
  CompositeRowFn ontoZero;
  CompositeManyFn overMany;
  CompositeSamplesFn overOpaqueSamples;
};

// Every kernel that runs on this processor, the scalar reference first.
std::span<const CompositeKernel> compositeKernels();

// The kernel the blend uses: the last of compositeKernels(), the fastest,
// chosen on first use; the scalar reference in a build configured with
// FRAMEMERGE_REFERENCE_PATH.
const CompositeKernel& activeCompositeKernel();

}  // namespace fm::merge
