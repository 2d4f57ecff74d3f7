// x86-64's version of the CRC-32: carry-less multiplies of 256-bit
// registers (VPCLMULQDQ with AVX2), where the library's take 128 bits at a
// time. Included by checksum.cpp alone.
//
// The bytes are folded: a 128-bit block B of the (bit-reflected) message
// taken D bytes further on becomes lo(B) * K(8D + 32) xor hi(B) * K(8D - 32),
// where K(n) is x^n mod P, reflected and shifted as the multiplies want,
// which leaves the CRC unchanged (Gopal et al., "Fast CRC computation for
// generic polynomials using PCLMULQDQ"). Four registers of two blocks fold
// 128 bytes at a time, then into one register and one block; the CRC of
// the bytes so far is the library's CRC of that block from a register of
// zero, and the last bytes go through the library too.
//
// Here this one runs at 24-27 GB/s on 32 KiB chunks, the library's at
// 12-14. A version over 512-bit registers ran at 54 alone, but made runs
// whose outputs are written beside the blend slower (640 x 480 frames 52
// -> 57 ms, for the same processor time), as if it took the vector units
// from the blend's thread; this one does not (51.9 -> 51.6).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "pixels/x86/cpu_features.h"

namespace fm::output {

#pragma GCC push_options
#pragma GCC target("avx2,vpclmulqdq")
namespace vpclmul {

// K(8D + 32) for the low half of each block, K(8D - 32) for the high one,
// for D bytes further on.
struct Fold {
  int64_t low;
  int64_t high;
};
constexpr Fold k128{0x1e88ef372, 0x14a7fe880};
constexpr Fold k96{0x0df068dc2, 0x18cb44e58};
constexpr Fold k64{0x154442bd4, 0x1c6e41596};
constexpr Fold k32{0x0f1da05aa, 0x15a546366};
constexpr Fold k16{0x1751997d0, 0x0ccaa009e};

inline __m256i each(Fold f) { return _mm256_set_epi64x(f.high, f.low, f.high, f.low); }

// Each block of x moved on by the distance of its own constants.
inline __m256i fold(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                          _mm256_clmulepi64_epi128(x, k, 0x11));
}

inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

uint32_t extend(uint32_t crc, std::span<const uint8_t> bytes) {
  constexpr size_t kStep = 128;
  if (bytes.size() < kStep) return libraryCrc32(crc, bytes);
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // The register so far (~crc) is added into the first four bytes.
  __m256i x0 =
      _mm256_xor_si256(load(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m256i x1 = load(p + 32);
  __m256i x2 = load(p + 64);
  __m256i x3 = load(p + 96);
  p += kStep;
  n -= kStep;
  const __m256i by128 = each(k128);
  for (; n >= kStep; p += kStep, n -= kStep) {
    x0 = _mm256_xor_si256(fold(x0, by128), load(p));
    x1 = _mm256_xor_si256(fold(x1, by128), load(p + 32));
    x2 = _mm256_xor_si256(fold(x2, by128), load(p + 64));
    x3 = _mm256_xor_si256(fold(x3, by128), load(p + 96));
  }
  const __m256i by32 = each(k32);
  __m256i x = _mm256_xor_si256(_mm256_xor_si256(fold(x0, each(k96)), fold(x1, each(k64))),
                               _mm256_xor_si256(fold(x2, by32), x3));
  for (; n >= 32; p += 32, n -= 32) x = _mm256_xor_si256(fold(x, by32), load(p));
  // Block 0 moved onto block 1, through memory: unaligned, as MinGW's GCC
  // cannot align its stack beyond 16 bytes.
  const __m256i moved = fold(x, _mm256_set_epi64x(0, 0, k16.high, k16.low));
  uint8_t blocks[2][32];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks[0]), x);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks[1]), moved);
  const __m128i last =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[0] + 16)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[1])));
  uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), last);
  // A CRC is its register inverted: from a register of zero over the
  // block, then on over the bytes left.
  const uint32_t reg = ~libraryCrc32(~uint32_t{0}, folded);
  return libraryCrc32(~reg, {p, n});
}

}  // namespace vpclmul
#pragma GCC pop_options

namespace {

void addArchitectureVersions(KernelVersions<Crc32Kernel>& versions) {
  if (x86::cpuRunsVpclmulqdq()) versions.add({"vpclmulqdq", vpclmul::extend});
}

}  // namespace
}  // namespace fm::output
