// Checksums from libdeflate.
#include <libdeflate.h>

#include "output/checksum.h"

namespace fm::output {

// libdeflate restarts a checksum when handed a null buffer, which an empty
// span may carry.
uint32_t libraryCrc32(uint32_t crc, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return crc;
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

uint32_t adler32(uint32_t adler, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return adler;
  return libdeflate_adler32(adler, bytes.data(), bytes.size());
}

}  // namespace fm::output
