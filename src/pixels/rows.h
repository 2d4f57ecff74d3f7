// Row conversions between pixel layouts: the decoder's stored B, G, R(, A)
// pixels to R, G, B, A, and the encoder's R, G, B, A to the bytes a PNG
// row holds. Each has the plain scalar code as its reference and vector
// versions of the same arithmetic, one per instruction set, of which one is
// chosen once at run time.
//
// Straight colour from premultiplied, per colour sample V and alpha A:
// A = 255 keeps V; A = 0 gives 0, 0, 0, 0; otherwise the low 8 bits of
// ((V*257 * 65535) / (A*257)) >> 8 in unsigned 32-bit arithmetic. A colour
// above its alpha wraps rather than being clamped. The vector versions use
// that the same byte is floor(V * 65535 / (256 * A)) mod 256, and that a
// floor division may be split, the division by 256 first:
//
//   floor(V * 65535 / 256) = 256 * V - 1   for V > 0
//   straight = floor((256 * V - 1) / A) mod 256
//            = floor((256 * V - 1/2) / A) mod 256
//
// which also holds for A = 255. The last form holds as no multiple of A
// lies between 256 * V - 1 and 256 * V - 1/2. Its quotient x lies at least
// 1/(2 * A) from every whole number k, since k * A - 256 * V is whole, and
// |x| < 2^16 / A. It is computed in single precision as (256 * V - 1/2)
// times 1 / A: the numerator is exact, the reciprocal and the product are
// each rounded once, by at most 2^-24 of their value, so the result is
// within |x| * 2^-22 < 1 / (64 * A) of x, and truncating it towards zero
// gives floor(x), or 0 for V = 0 (x = -1/(2 * A)). Tests check every
// (V, A) pair on every version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fm {

// Converts `pixels` pixels from src to dst; src and dst do not overlap.
using RowFn = void (*)(const uint8_t* src, size_t pixels, uint8_t* dst);

// How a TGA file stores a true-colour pixel of 24 or 32 bits.
enum class StoredBgr { Bgra, Bgrx, Bgr };

struct RowKernels {
  const char* name;
  // Stored B, G, R(, A) pixels to R, G, B, A, by StoredBgr: A as stored
  // for Bgra, 255 for Bgrx (its fourth byte ignored) and Bgr (3 bytes a
  // pixel). [layout][0] writes them in order; [layout][1] writes them right
  // to left, src pixel i to dst pixel pixels - 1 - i.
  RowFn fromBgr[3][2];
  // R, G, B, A premultiplied to straight R, G, B, A, as above.
  RowFn toStraight;
  // R, G, B, A to R, G, B (3 bytes a pixel): the alpha byte dropped.
  RowFn toRgb;
  // Stored B, G, R pixels (3 bytes each) to R, G, B, in order: fromBgr's
  // colour for that layout without the alpha byte.
  RowFn bgrToRgb;
  // Whether every alpha sample of `pixels` R, G, B, A pixels is 255.
  bool (*opaque)(const uint8_t* rgba, size_t pixels);
};

// Every version that runs on this processor, the scalar reference first.
std::span<const RowKernels> rowKernels();

// The version the decoder and the encoder use: the last of rowKernels().
const RowKernels& activeRowKernels();

}  // namespace fm
