// Checksums from zlib, for targets without libdeflate.
#include <zlib.h>

#include "output/checksum.h"

namespace fm::output {

// zlib, too, restarts a checksum when handed a null buffer. The _z forms
// take a length of size_t, so no piece is too long for them.
uint32_t libraryCrc32(uint32_t crc, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return crc;
  return static_cast<uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

uint32_t adler32(uint32_t adler, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return adler;
  return static_cast<uint32_t>(::adler32_z(adler, bytes.data(), bytes.size()));
}

}  // namespace fm::output
