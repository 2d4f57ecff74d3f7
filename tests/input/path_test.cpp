/*
 * Tests of the path functions, which work on text and take the path style as an argument, so both
 * styles are checked on any platform. The volume name found by volumeNameLength is the part that
 * splitting, cleaning and joining must not break up, and the rows for drives, shares and device
 * paths follow it through each of them. The matching tests share one row type and one checking
 * helper.
 */
#include "input/path.h"

#include <gtest/gtest.h>

namespace fm::input {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

TEST(Path, VolumeNames) {
  struct Row {
    PathStyle style;
    const char* path;
    // Counts the leading separators but not the one after the share: "\\srv\shr\x" gives 2 + 3 + 1
    // + 3 = 9, and "//./x/y" gives 2 + 1 + 1 + 1 = 5. It is 0 where there is no volume, as in both
    // POSIX rows.
    size_t length;
  };
  const Row rows[] = {
      {W, "C:", 2},
      {W, "c:\\x", 2},
      {W, "1:", 0},
      {W, "\\\\srv\\shr\\x", 9},
      {W, "//srv/shr", 9},
      {W, "\\\\srv", 0},
      {W, "\\\\\\x\\y", 0},
      {W, "\\\\srv\\\\x", 0},
      // Device and long-path forms: a server "." or "?" and a drive as share.
      {W, "\\\\.\\Z:\\f", 6},
      {W, "\\\\?\\Z:", 6},
      {W, "//./x/y", 5},
      {W, "\\\\srv\\.shr\\x", 10},
      {P, "C:", 0},
      {P, "//srv/shr/x", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(volumeNameLength(r.style, r.path), r.length) << r.path;
}

// The directory keeps its last separator, so dir and file put together give the path back
// unchanged. With no separator after the volume the cut falls behind the volume, as "C:x*" shows.
TEST(Path, SplitAfterTheLastSeparator) {
  struct Row {
    PathStyle style;
    const char* path;
    const char* dir;
    const char* file;
  };
  const Row rows[] = {
      {W, "C:\\a\\b*.tga", "C:\\a\\", "b*.tga"},
      {W, "a/b\\c", "a/b\\", "c"},
      {W, "C:x*", "C:", "x*"},
      {W, "\\\\srv\\shr\\*.tga", "\\\\srv\\shr\\", "*.tga"},
      {W, "\\\\.\\Z:\\f\\*.tga", "\\\\.\\Z:\\f\\", "*.tga"},
      {W, "*.tga", "", "*.tga"},
      {P, "a\\b/c*", "a\\b/", "c*"},
      {P, "a\\b*", "", "a\\b*"},
      {P, "/x", "/", "x"},
  };
  for (const Row& r : rows) {
    const Split s = split(r.style, r.path);
    EXPECT_EQ(s.dir, r.dir) << r.path;
    EXPECT_EQ(s.file, r.file) << r.path;
  }
}

// A ".." removes the name before it, vanishes at a root, and stays at the front of a relative
// path. "C:..\a" keeps its ".." because a drive without a separator is relative, while "C:\..\a"
// loses it. An empty result becomes ".", which is why "C:" turns into "C:.".
TEST(Path, CleanByTextAlone) {
  struct Row {
    PathStyle style;
    const char* path;
    const char* cleaned;
  };
  const Row rows[] = {
      {W, "a/b/../c", "a\\c"},
      {W, "\\..\\a", "\\a"},
      {W, "..\\..\\a", "..\\..\\a"},
      {W, "a\\..\\..\\b", "..\\b"},
      {W, "C:/a/./b", "C:\\a\\b"},
      {W, "C:..\\a", "C:..\\a"},
      {W, "C:\\..\\a", "C:\\a"},
      {W, "//srv/shr/x/../y", "\\\\srv\\shr\\y"},
      {W, "\\\\srv\\shr", "\\\\srv\\shr"},
      {W, "//./Z:/a/../b", "\\\\.\\Z:\\b"},
      {W, "\\\\.\\Z:", "\\\\.\\Z:"},
      {W, "C:", "C:."},
      {W, "", "."},
      {W, "a\\\\\\b\\", "a\\b"},
      {W, ".\\x.tga", "x.tga"},
      // Once ".." took what stood before it, a name that reads as a drive
      // becomes one, and cleaning the result again reads it so ("N:.\b" to
      // "N:b"). No Windows file name holds a ':', so a listing never makes
      // such a path from the names it reads.
      {W, "a/../N:x", "N:x"},
      {W, "a/../N:./b", "N:.\\b"},
      {P, "a\\b/./c", "a\\b/c"},
      {P, "/../a", "/a"},
      {P, "a//b/", "a/b"},
      {P, "./", "."},
      {P, "a/../..", ".."},
  };
  for (const Row& r : rows) EXPECT_EQ(clean(r.style, r.path), r.cleaned) << r.path;
}

TEST(Path, JoinUsesOneSeparatorAndCleans) {
  EXPECT_EQ(join(W, ".", "a.tga"), "a.tga");
  EXPECT_EQ(join(W, "shots", "f1.tga"), "shots\\f1.tga");
  // A bare drive gets no separator, since "C:\f1.tga" would mean the drive's root instead of its
  // current directory.
  EXPECT_EQ(join(W, "C:.", "f1.tga"), "C:f1.tga");
  EXPECT_EQ(join(W, "C:", "f1.tga"), "C:f1.tga");
  EXPECT_EQ(join(W, "C:\\", "f1.tga"), "C:\\f1.tga");
  EXPECT_EQ(join(W, "1:", "f1.tga"), "1:\\f1.tga");  // no drive: a name like any other
  // A rooted directory and a name never make a share name.
  EXPECT_EQ(join(W, "\\", "\\srv\\shr"), "\\srv\\shr");
  EXPECT_EQ(join(W, "\\\\srv\\shr\\", "x"), "\\\\srv\\shr\\x");
  EXPECT_EQ(join(W, "\\\\.\\Z:\\f", "x"), "\\\\.\\Z:\\f\\x");
  EXPECT_EQ(join(P, "/", "x"), "/x");
  EXPECT_EQ(join(P, "a\\b", "c"), "a\\b/c");
}

struct MatchRow {
  const char* pattern;
  const char* name;
  // Read only when bad is false.
  bool matched;
  // The match must fail with the syntax error instead of giving an answer.
  bool bad;
};

// An ASSERT leaves only this function: the first row that trips one ends the call, and the calling
// test goes on to its next style.
void expectMatches(PathStyle style, const std::vector<MatchRow>& rows) {
  for (const MatchRow& r : rows) {
    Result<bool> m = match(style, r.pattern, r.name);
    if (r.bad) {
      ASSERT_FALSE(m.ok()) << r.pattern << " / " << r.name;
      EXPECT_EQ(m.error().text, "syntax error in pattern");
    } else {
      // Must hold before the result is dereferenced below.
      ASSERT_TRUE(m.ok()) << r.pattern << " / " << r.name;
      EXPECT_EQ(*m, r.matched) << r.pattern << " / " << r.name;
    }
  }
}

TEST(Path, MatchInBothStyles) {
  // The pattern has to cover the whole name, so "a*b" refuses "axxbc". Whether a malformed class
  // is an error depends on how far matching gets: "*[" tries the bracket on "ab" and fails, while
  // "x[" already differs at the first letter, and "[a" against an empty name has no character to
  // test.
  const std::vector<MatchRow> rows = {
      {"*", "abc", true, false},
      {"*", "", true, false},
      {"a*", "a", true, false},
      {"a*b", "axxb", true, false},
      {"a*b", "axxbc", false, false},
      {"*b*c", "abxbc", true, false},
      {"*.tga", "x.tga", true, false},
      {"*.tga", "x.tga.bak", false, false},
      {"a?c", "abc", true, false},
      {"a?c", "ac", false, false},
      {"?", "\xc3\xa9", true, false},  // one code point, two bytes
      {"??", "\xc3\xa9", false, false},
      {"?", "\xff", true, false},  // an invalid byte is one character
      {"[a-c]x", "bx", true, false},
      {"[^a-c]x", "bx", false, false},
      {"[^a-c]x", "dx", true, false},
      {"[ab-dz]", "c", true, false},
      {"[*]", "*", true, false},
      {"[*]", "a", false, false},
      {"[?]", "a", false, false},
      {"[\xc3\xa9]", "\xc3\xa9", true, false},
      {"a.TG?", "a.tga", false, false},
      {"frame", "frame", true, false},
      {"frame", "Frame", false, false},
      // Malformed parts, noticed only when matching reaches them.
      {"[", "a", false, true},
      {"[a", "a", false, true},
      {"[]", "a", false, true},
      {"[^]", "a", false, true},
      {"[a-]", "a", false, true},
      {"[-a]", "a", false, true},
      {"[]a]", "a", false, true},
      {"[a-b", "a", false, true},
      {"[\xff]", "a", false, true},
      {"*[", "ab", false, true},
      {"x[", "abc", false, false},
      {"a*[", "b", false, false},
      {"[a", "", false, false},
  };
  // No pattern or name above holds a backslash, so both styles must agree on every row.
  expectMatches(P, rows);
  expectMatches(W, rows);
}

TEST(Path, BackslashIsASeparatorOnlyInWindowsStyle) {
  // Backslash does not escape here either: in "\*" it stands for itself and the star stays a
  // wildcard, so "\x" matches.
  expectMatches(P, {
                       {"a\\b", "a\\b", true, false},
                       {"\\*", "\\x", true, false},
                       {"*", "a\\b", true, false},
                       {"?", "\\", true, false},
                       {"[\\]", "\\", true, false},
                   });
  // Neither '*' nor '?' crosses the separator, yet a class that lists the backslash still matches
  // it.
  expectMatches(W, {
                       {"*", "a\\b", false, false},
                       {"?", "\\", false, false},
                       {"a*", "a\\b", false, false},
                       {"[\\]", "\\", true, false},
                   });
}

// Only an opening bracket counts, as a lone ']' starts no class. The function takes no style, and
// a backslash is not a metacharacter.
TEST(Path, HasMeta) {
  EXPECT_FALSE(hasMeta("a/b\\c.tga"));
  EXPECT_TRUE(hasMeta("a*"));
  EXPECT_TRUE(hasMeta("a?"));
  EXPECT_TRUE(hasMeta("a["));
  EXPECT_FALSE(hasMeta("a]"));
}

}  // namespace
}  // namespace fm::input
