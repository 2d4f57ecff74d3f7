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

// The Adler-32 of the bytes so far, extended by bytes; 1 for no bytes.
uint32_t adler32(uint32_t adler, std::span<const uint8_t> bytes);

}  // namespace fm::output
