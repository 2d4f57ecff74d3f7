/*
 * Tests listInputFiles against an in-memory file system. The Listing cases run once in each path
 * style over the tree that SetUp builds, and the plain tests after them build small trees for
 * behaviour that belongs to one style. Most cases go through list(), which expects success; the
 * malformed patterns call listInputFiles directly to see the error.
 */
#include <gtest/gtest.h>

#include "input/input.h"
#include "support/memory_fs.h"

namespace fm::input {
namespace {

using sys::PathStyle;
using Files = std::vector<std::string>;

// A failed listing is reported here and comes back as an empty list, so a case that wants Files{}
// cannot pass by way of an error.
Files list(fixtures::MemoryFileSystem& fs, PathStyle style, const std::string& pattern) {
  Result<Files> r = listInputFiles(pattern, fs, style);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : Files{};
}

// The same tree in both styles; the Windows spelling of every path is the
// POSIX one with backslashes.
class Listing : public ::testing::TestWithParam<PathStyle> {
 protected:
  // Runs anew for each test, on a fresh fixture, so what one test adds is not there for the next.
  // The names are chosen for the cases: run3 is a file among directories, and dirs/x.tga is a
  // directory named like an image.
  void SetUp() override {
    for (const char* f : {"frame10.tga", "frame2.tga", "B.tga", "a.tga", "note.txt", "run1/f1.tga",
                          "run1/f2.tga", "run1/g.tga", "run2/f1.tga", "run3", "shots/f1.tga",
                          "shots/f2.tga", "dirs/x.tga/inner"}) {
      fs.addFile(f);
    }
    fs.addDirectory("empty");
    fs.makeUnreadable("locked");
    fs.addFile("locked/f1.tga");
  }
  // Leaves the path alone in POSIX style. Use it for wanted paths that the listing joins, not for
  // patterns that come back as typed.
  std::string nativePath(std::string p) const {
    if (GetParam() == PathStyle::Windows)
      for (char& c : p)
        if (c == '/') c = '\\';
    return p;
  }
  Files nativeAll(Files files) const {
    for (auto& f : files) f = nativePath(f);
    return files;
  }

  // GetParam() already works in this initialiser, as GoogleTest sets the parameter before it
  // constructs the fixture.
  fixtures::MemoryFileSystem fs{GetParam()};
};

// 'B' (0x42) comes before 'a' (0x61), and frame10 before frame2 because '1' is less than '2':
// neither case folding nor numeric order applies.
TEST_P(Listing, SortsNamesByBytes) {
  EXPECT_EQ(list(fs, GetParam(), "*.tga"), (Files{"B.tga", "a.tga", "frame10.tga", "frame2.tga"}));
  EXPECT_EQ(list(fs, GetParam(), "./frame*"), (Files{"frame10.tga", "frame2.tga"}));
}

// Without a metacharacter the pattern is only checked for existence and returned uncleaned, even
// in Windows style with forward slashes. A directory or a dangling link counts as existing; a
// missing name gives an empty list, not an error.
TEST_P(Listing, KeepsAMetaFreePatternAsTyped) {
  EXPECT_EQ(list(fs, GetParam(), "./run1//f1.tga"), (Files{"./run1//f1.tga"}));
  EXPECT_EQ(list(fs, GetParam(), "run1"), (Files{"run1"}));
  EXPECT_EQ(list(fs, GetParam(), "missing.tga"), Files{});
  fs.addDanglingLink("link.tga");
  EXPECT_EQ(list(fs, GetParam(), "link.tga"), (Files{"link.tga"}));
}

TEST_P(Listing, JoinsAndCleansDirectoryParts) {
  EXPECT_EQ(list(fs, GetParam(), "shots/f?.tga"), nativeAll({"shots/f1.tga", "shots/f2.tga"}));
  EXPECT_EQ(list(fs, GetParam(), "./shots//f1*"), nativeAll({"shots/f1.tga"}));
  EXPECT_EQ(list(fs, GetParam(), "shots/../shots/f2*"), nativeAll({"shots/f2.tga"}));
}

TEST_P(Listing, ExpandsDirectoryPartsWithMetaInOrder) {
  // run3 is a file: it matches run? but adds nothing.
  EXPECT_EQ(list(fs, GetParam(), "run?/f?.tga"),
            nativeAll({"run1/f1.tga", "run1/f2.tga", "run2/f1.tga"}));
  // The star also matches top-level files and directories without an f1.tga, which add nothing,
  // and the unreadable "locked", whose f1.tga stays out.
  EXPECT_EQ(list(fs, GetParam(), "*/f1.tga"),
            nativeAll({"run1/f1.tga", "run2/f1.tga", "shots/f1.tga"}));
}

TEST_P(Listing, ListsDirectoriesAndSkipsWhatCannotBeRead) {
  EXPECT_EQ(list(fs, GetParam(), "dirs/*"), nativeAll({"dirs/x.tga"}));
  EXPECT_EQ(list(fs, GetParam(), "locked/*"), Files{});
  EXPECT_EQ(list(fs, GetParam(), "nowhere/*"), Files{});
  EXPECT_EQ(list(fs, GetParam(), "a.tga/*"), Files{});
}

TEST_P(Listing, ReportsAMalformedPatternOnlyWhenMatchingReachesIt) {
  for (const char* pattern : {"[a", "run?/[a", "[a/f1.tga"}) {
    Result<Files> r = listInputFiles(pattern, fs, GetParam());
    ASSERT_FALSE(r.ok()) << pattern;
    EXPECT_EQ(r.error().text, "syntax error in pattern");
  }
  // No name is ever compared in an empty directory, and no top-level name starts with 'x', so in
  // both cases matching stops before the bad bracket.
  EXPECT_EQ(list(fs, GetParam(), "empty/[a"), Files{});
  EXPECT_EQ(list(fs, GetParam(), "x["), Files{});
}

INSTANTIATE_TEST_SUITE_P(Styles, Listing, ::testing::Values(PathStyle::Posix, PathStyle::Windows),
                         [](const ::testing::TestParamInfo<PathStyle>& p) {
                           return p.param == PathStyle::Posix ? "Posix" : "Windows";
                         });

TEST(ListingWindows, SplitsOnBothSeparatorsAndKeepsDrives) {
  fixtures::MemoryFileSystem fs(PathStyle::Windows);
  fs.addFile("C:f1.tga");
  fs.addFile("C:f2.tga");
  fs.addFile("shots/f1.tga");
  // No separator goes in after the drive: "C:\f1.tga" would be a different path.
  EXPECT_EQ(list(fs, PathStyle::Windows, "C:f?.tga"), (Files{"C:f1.tga", "C:f2.tga"}));
  EXPECT_EQ(list(fs, PathStyle::Windows, "shots\\f*"), (Files{"shots\\f1.tga"}));
  EXPECT_EQ(list(fs, PathStyle::Windows, "sh?ts\\f*"), (Files{"shots\\f1.tga"}));
}

// "\\.\Z:" is a share prefix (server ".", share "Z:"), so it stays whole
// in the listed paths.
TEST(ListingWindows, KeepsDeviceAndLongPathVolumesWhole) {
  fixtures::MemoryFileSystem fs(PathStyle::Windows);
  fs.addFile("\\\\.\\Z:\\frames\\f1.tga");
  fs.addFile("\\\\?\\Z:\\frames\\f2.tga");
  EXPECT_EQ(list(fs, PathStyle::Windows, "\\\\.\\Z:\\frames\\f?.tga"),
            (Files{"\\\\.\\Z:\\frames\\f1.tga"}));
  // The '?' of the volume is not a wildcard, and the listed path has backslashes though the
  // pattern was typed with slashes.
  EXPECT_EQ(list(fs, PathStyle::Windows, "//?/Z:/fr*/f?.tga"),
            (Files{"\\\\?\\Z:\\frames\\f2.tga"}));
}

TEST(ListingPosix, TreatsBackslashAsAnOrdinaryCharacter) {
  fixtures::MemoryFileSystem fs(PathStyle::Posix);
  fs.addFile("a\\b.tga");
  fs.addFile("a/c.tga");
  // In POSIX style this pattern names no directory: it matches the top-level file "a\b.tga" and
  // not the contents of "a".
  EXPECT_EQ(list(fs, PathStyle::Posix, "a\\*"), (Files{"a\\b.tga"}));
  EXPECT_EQ(list(fs, PathStyle::Posix, "a/*"), (Files{"a/c.tga"}));
}

}  // namespace
}  // namespace fm::input
