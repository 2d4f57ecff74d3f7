// The run driver over an in-memory file tree. Progress lines still go to the
// real standard output; the tests look at the files and the exit status.
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/memory_fs.h"

namespace fm::app {
namespace {

using sys::PathStyle;

// A raw 32-bit top-down TGA of one opaque colour.
std::vector<uint8_t> tga(uint16_t width, uint16_t height, uint8_t grey) {
  std::vector<uint8_t> bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
                                static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                                32, 0x28};
  for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), {grey, grey, grey, 255});
  return bytes;
}

Options options(int64_t merge, int64_t overlap, std::string output) {
  return Options{"f*.tga", std::move(output), merge, overlap};
}

TEST(Run, WritesOneOutputPerDueWindow) {
  testing::MemoryFileSystem fs(PathStyle::Posix);
  for (int i = 0; i < 10; ++i) fs.addFile("f" + std::to_string(i) + ".tga", tga(3, 2, 100));
  EXPECT_EQ(run(options(3, 1, "o%d.png"), fs, PathStyle::Posix), 0);
  // Due at inputs 4 and 7; inputs 8 and 9 are never written.
  EXPECT_NE(fs.fileBytes("o0.png"), nullptr);
  EXPECT_NE(fs.fileBytes("o1.png"), nullptr);
  EXPECT_EQ(fs.fileBytes("o2.png"), nullptr);
  EXPECT_EQ(fs.fileBytes("o0.png")->size(), 8u + 25 + 12 + (2 + 5 + 2 * 10 + 5 + 4) + 12);
}

TEST(Run, TooFewFilesEndsWithStatus3) {
  testing::MemoryFileSystem fs(PathStyle::Posix);
  fs.addFile("f0.tga", tga(1, 1, 0));
  EXPECT_EQ(run(options(2, 0, "o%d.png"), fs, PathStyle::Posix), 3);
}

using RunDeathTest = ::testing::Test;

TEST(RunDeathTest, AFailedCloseIsNotReportedAsWritten) {
  testing::MemoryFileSystem fs(PathStyle::Posix);
  fs.addFile("f0.tga", tga(2, 2, 7));
  fs.failCloseOf("o0.png");
  EXPECT_EXIT(run(options(1, 0, "o%d.png"), fs, PathStyle::Posix), ::testing::ExitedWithCode(2),
              "^panic: close o0.png: input/output error\n\n");
}

TEST(RunDeathTest, AFrameOfAnotherSizeEndsWithStatus4) {
  testing::MemoryFileSystem fs(PathStyle::Posix);
  fs.addFile("f0.tga", tga(2, 2, 7));
  fs.addFile("f1.tga", tga(3, 2, 7));
  EXPECT_EXIT(run(options(1, 0, "o%d.png"), fs, PathStyle::Posix), ::testing::ExitedWithCode(4),
              "^incorrect frame size\n$");
}

}  // namespace
}  // namespace fm::app
