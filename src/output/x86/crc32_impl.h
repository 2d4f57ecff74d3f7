// x86-64's version of the CRC-32: carry-less multiplies of 512 bits at a
// time (VPCLMULQDQ with AVX-512 F), four times as fast as the library's
// 128-bit ones here. Included by checksum.cpp alone.
//
// The bytes are folded: a 128-bit block B of the (bit-reflected) message
// taken D bytes further on becomes lo(B) * K(8D + 32) xor hi(B) * K(8D - 32),
// where K(n) is x^n mod P, reflected and shifted as the multiplies want,
// which leaves the CRC unchanged (Gopal et al., "Fast CRC computation for
// generic polynomials using PCLMULQDQ"). Four registers of four blocks
// fold 256 bytes at a time, then into one register, one block, and the
// CRC of the bytes so far is the library's CRC of that block from a
// register of zero; the last bytes go through the library too.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "pixels/x86/cpu_features.h"

namespace fm::output {

#pragma GCC push_options
#pragma GCC target("avx512f,vpclmulqdq")
namespace vpclmul {

// K(8D + 32) for the low half of each block, K(8D - 32) for the high one.
struct Fold {
  int64_t low;
  int64_t high;
};
constexpr Fold k256{0x11542778a, 0x1322d1430};
constexpr Fold k192{0x1821d8bc0, 0x12e958ac4};
constexpr Fold k128{0x1e88ef372, 0x14a7fe880};
constexpr Fold k64{0x154442bd4, 0x1c6e41596};
constexpr Fold k48{0x03db1ecdc, 0x174359406};
constexpr Fold k32{0x0f1da05aa, 0x15a546366};
constexpr Fold k16{0x1751997d0, 0x0ccaa009e};

inline __m512i each(Fold f) {
  return _mm512_set_epi64(f.high, f.low, f.high, f.low, f.high, f.low, f.high, f.low);
}

// Each block of x moved on by the distance of its own constants.
inline __m512i fold(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00),
                          _mm512_clmulepi64_epi128(x, k, 0x11));
}

inline __m512i load(const uint8_t* p) { return _mm512_loadu_si512(p); }

uint32_t extend(uint32_t crc, std::span<const uint8_t> bytes) {
  constexpr size_t kStep = 256;
  if (bytes.size() < kStep) return libraryCrc32(crc, bytes);
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // The register so far (~crc) is added into the first four bytes.
  __m512i x0 =
      _mm512_xor_si512(load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m512i x1 = load(p + 64);
  __m512i x2 = load(p + 128);
  __m512i x3 = load(p + 192);
  p += kStep;
  n -= kStep;
  const __m512i by256 = each(k256);
  for (; n >= kStep; p += kStep, n -= kStep) {
    x0 = _mm512_xor_si512(fold(x0, by256), load(p));
    x1 = _mm512_xor_si512(fold(x1, by256), load(p + 64));
    x2 = _mm512_xor_si512(fold(x2, by256), load(p + 128));
    x3 = _mm512_xor_si512(fold(x3, by256), load(p + 192));
  }
  const __m512i by64 = each(k64);
  __m512i x = _mm512_xor_si512(_mm512_xor_si512(fold(x0, each(k192)), fold(x1, each(k128))),
                               _mm512_xor_si512(fold(x2, by64), x3));
  for (; n >= 64; p += 64, n -= 64) x = _mm512_xor_si512(fold(x, by64), load(p));
  // Blocks 0, 1 and 2 moved onto block 3.
  const __m512i onto3 =
      _mm512_set_epi64(0, 0, k16.high, k16.low, k32.high, k32.low, k48.high, k48.low);
  const __m512i moved = fold(x, onto3);
  // Through memory, unaligned: MinGW's GCC cannot align its stack to 64.
  uint8_t blocks[2][64];
  _mm512_storeu_si512(blocks[0], x);
  _mm512_storeu_si512(blocks[1], moved);
  const auto block = [&](int r, int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[r] + 16 * k));
  };
  const __m128i last = _mm_xor_si128(_mm_xor_si128(block(0, 3), block(1, 0)),
                                     _mm_xor_si128(block(1, 1), block(1, 2)));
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
  if (x86::cpuRunsVpclmulqdq512()) versions.add({"vpclmulqdq", vpclmul::extend});
}

}  // namespace
}  // namespace fm::output
