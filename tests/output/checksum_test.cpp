// The checksum backend built here, against published check values and
// against itself fed in pieces.
#include "output/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace fm::output {
namespace {

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Checksums, MatchTheCheckValues) {
  struct Case {
    std::string_view text;
    uint32_t crc;
    uint32_t adler;
  };
  const Case cases[] = {
      {"", 0, 1},
      {"123456789", 0xCBF43926, 0x091E01DE},
      {"IEND", 0xAE426082, 0x02D70121},
      {"Wikipedia", 0xADAAC02E, 0x11E60398},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32(0, bytesOf(c.text)), c.crc) << c.text;
    EXPECT_EQ(adler32(1, bytesOf(c.text)), c.adler) << c.text;
  }
}

TEST(Checksums, PiecesGiveTheChecksumOfTheWhole) {
  // Long enough for Adler-32's deferred modulo (every 5552 bytes) and the
  // wide paths of CRC-32; bytes of 255 make the sums largest.
  std::vector<uint8_t> bytes(200003, 255);
  for (size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<uint8_t>(i * 131);
  const std::span<const uint8_t> all(bytes);
  const uint32_t crc = crc32(0, all);
  const uint32_t adler = adler32(1, all);
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{5552}, size_t{65535}, bytes.size()}) {
    EXPECT_EQ(crc32(crc32(0, all.first(cut)), all.subspan(cut)), crc) << cut;
    EXPECT_EQ(adler32(adler32(1, all.first(cut)), all.subspan(cut)), adler) << cut;
    // Summed apart and joined; past 65521 bytes the length wraps modulo it.
    EXPECT_EQ(combineAdler32(adler32(1, all.first(cut)), adler32(1, all.subspan(cut)),
                             bytes.size() - cut),
              adler)
        << cut;
  }
  // An empty piece, which may carry a null pointer, changes nothing.
  EXPECT_EQ(crc32(crc, {}), crc);
  EXPECT_EQ(adler32(adler, {}), adler);
}

// Every version of the CRC-32 this processor runs gives the library's
// number: lengths around each of its steps (a 128-byte fold, 32-byte
// blocks, the bytes left), at odd addresses, from any CRC so far.
TEST(Checksums, EveryCrc32VersionGivesTheLibrarysNumber) {
  std::mt19937 rng(32);
  std::vector<uint8_t> bytes((size_t{1} << 20) + 3);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (size_t n : {size_t{65536} + 7, size_t{1} << 19, size_t{1} << 20}) lengths.push_back(n);
  for (const Crc32Kernel& kernel : crc32Kernels()) {
    for (const size_t n : lengths) {
      const size_t offset = n % 3;
      const std::span<const uint8_t> piece(bytes.data() + offset, n);
      const uint32_t before = static_cast<uint32_t>(rng());
      ASSERT_EQ(kernel.extend(before, piece), libraryCrc32(before, piece))
          << kernel.name << ", " << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace fm::output
