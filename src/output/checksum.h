// The two checksums of a PNG file: CRC-32 over each chunk's type and data,
// and Adler-32 over the image data inside the zlib stream. Both are carried
// over successive pieces, so they can follow the bytes as they are written.
// The library behind them is chosen when building (libdeflate, or zlib where
// libdeflate is not packaged); every backend gives the same numbers.
#pragma once

#include <cstdint>
#include <span>

namespace fm::output {

// The CRC-32 of the bytes so far, extended by bytes; 0 for no bytes.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes);

// The CRC-32 runs over every byte of a file, so it has versions per
// instruction set, as the blend and the row conversions do
// (pixels/dispatch.h): the library's first, then those this processor
// runs, the fastest last, which crc32() uses (the library's in a build
// configured with FRAMEMERGE_REFERENCE_PATH). All give the same numbers.
using Crc32Fn = uint32_t (*)(uint32_t crc, std::span<const uint8_t> bytes);
struct Crc32Kernel {
  const char* name;
  Crc32Fn extend;
};
std::span<const Crc32Kernel> crc32Kernels();

// The library's CRC-32, which the others use for short runs of bytes.
uint32_t libraryCrc32(uint32_t crc, std::span<const uint8_t> bytes);

// The Adler-32 of the bytes so far, extended by bytes; 1 for no bytes.
uint32_t adler32(uint32_t adler, std::span<const uint8_t> bytes);

// The Adler-32 of two pieces one after the other, from each piece's own
// (`second` of `secondLength` bytes), so that pieces may be summed apart.
// With a = 1 + the bytes' sum and b = the sum of a after each byte, both
// modulo 65521: the second piece's a counts on from the first's, and each
// of its bytes adds what the first piece's bytes had summed to in a.
constexpr uint32_t combineAdler32(uint32_t first, uint32_t second, uint64_t secondLength) {
  constexpr uint64_t kBase = 65521;
  const uint64_t a1 = first & 0xffff;
  const uint64_t b1 = first >> 16;
  const uint64_t a2 = second & 0xffff;
  const uint64_t b2 = second >> 16;
  const uint64_t a = (a1 + a2 + kBase - 1) % kBase;
  const uint64_t b = (b1 + b2 + (secondLength % kBase) * ((a1 + kBase - 1) % kBase)) % kBase;
  return static_cast<uint32_t>(b << 16 | a);
}

}  // namespace fm::output
