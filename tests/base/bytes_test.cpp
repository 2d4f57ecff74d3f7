#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fm {
namespace {

// Large blocks start on a 2 MiB boundary and take whole 2 MiB pages, or the
// system cannot back a frame's buffer with huge pages; the bytes survive a
// buffer's growth across the threshold either way.
TEST(Bytes, LargeBlocksAreWholeAlignedHugePages) {
  EXPECT_EQ(blockBytes(1000), 1000u);
  EXPECT_EQ(blockBytes(kLargeBlockFrom), kHugePageBytes);
  EXPECT_EQ(blockBytes(kHugePageBytes + 1), 2 * kHugePageBytes);

  Bytes bytes;
  bytes.resize(1000);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7);
  bytes.resize(3 * kHugePageBytes + 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % kHugePageBytes, 0u);
  for (size_t k = 0; k < 1000; ++k) ASSERT_EQ(bytes[k], static_cast<uint8_t>(k * 7)) << k;
  bytes.back() = 1;  // the whole block is there
  bytes.shrink_to_fit();
  EXPECT_EQ(bytes.back(), 1);
}

}  // namespace
}  // namespace fm
