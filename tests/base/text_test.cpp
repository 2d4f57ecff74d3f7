/*
 * Table tests of the text helpers: quoting strings and single code points, judging which code
 * points print, and going between UTF-8 and code points. Bytes that do not decode and a written
 * U+FFFD both give the code point 0xFFFD, so only the decoded size tells them apart; the quoting
 * table expects the same distinction, with \xff for the bad byte and the character itself for the
 * written one.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fm::base {
namespace {

using namespace std::string_view_literals;

TEST(QuoteText, Table) {
  const struct {
    // A string_view, because one row holds a NUL: its sv literal keeps all four bytes, where a
    // const char* would end before the first.
    std::string_view text;
    // The outer quotes belong to the result, so an empty text gives two characters.
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"merge%04d.png", R"("merge%04d.png")"},
      {R"(a"b\c'd)", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII characters stay as they are.
      {"caf\u00e9 \u4e2d \U0001F600 \u0301", "\"caf\u00e9 \u4e2d \U0001F600 \u0301\""},
      // Unprintable ones: no-break space, zero-width space, private use,
      // a tag character, an unassigned code point.
      {"\u00a0\u200b\ue000\U000E0001\u0378", R"("\u00a0\u200b\ue000\U000e0001\u0378")"},
      // Bytes that are not UTF-8: stray, truncated, overlong, an encoded
      // surrogate, beyond U+10FFFF.
      {"\xff", R"("\xff")"},
      {"\xc3(", R"("\xc3(")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // U+FFFD written out is a printable character, not an invalid byte.
      {"\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteText(c.text), c.want) << "text " << testing::PrintToString(std::string(c.text));
  }
}

TEST(QuoteRune, Table) {
  const struct {
    char32_t r;
    bool asciiOnly;
    const char* want;
  } cases[] = {
      {U'a', false, "'a'"},
      {U' ', false, "' '"},
      {U'\'', false, R"('\'')"},
      {U'"', false, R"('"')"},
      {U'\\', true, R"('\\')"},
      {0, false, R"('\x00')"},
      {U'\t', false, R"('\t')"},
      {0x7F, false, R"('\x7f')"},
      {0xE9, false, "'\u00e9'"},
      {0xE9, true, R"('\u00e9')"},
      {0x1F600, false, "'\U0001F600'"},
      {0x1F600, true, R"('\U0001f600')"},
      {0xA0, false, R"('\u00a0')"},
      {0x10FFFF, false, R"('\U0010ffff')"},
      // No code point: quoted as U+FFFD.
      {0xD800, false, "'\uFFFD'"},
      {0xDFFF, true, R"('\ufffd')"},
      {0x110000, false, "'\uFFFD'"},
      {0xFFFFFFFF, true, R"('\ufffd')"},
  };
  for (const auto& c : cases) {
    // The cast prints the value as a number, since C++20 deletes stream output of char32_t to a
    // narrow stream.
    EXPECT_EQ(quoteRune(c.r, c.asciiOnly), c.want)
        << "r = " << static_cast<uint32_t>(c.r) << ", asciiOnly = " << c.asciiOnly;
  }
}

// Several rows sit on both sides of a range's end, such as 0xD7A3 and 0xD7A4, or 0x2A6DF and
// 0x2A6E0. Of the spaces listed only 0x20 prints; 0xA0 and 0x3000 do not.
TEST(IsPrintable, SpotChecks) {
  const struct {
    char32_t r;
    bool want;
  } cases[] = {
      {0x20, true},     {0x7E, true},     {0x1F, false},    {0x7F, false},     {0x85, false},
      {0xA0, false},    {0xAD, false},    {0xE9, true},     {0x0301, true},    {0x0378, false},
      {0x3000, false},  {0x200B, false},  {0x2028, false},  {0x4E00, true},    {0x9FFF, true},
      {0xAC00, true},   {0xD7A3, true},   {0xD7A4, false},  {0xD800, false},   {0xE000, false},
      {0xFFFD, true},   {0xFFFF, false},  {0x1F600, true},  {0x20000, true},   {0x2A6DF, true},
      {0x2A6E0, false}, {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintable(c.r), c.want) << "U+" << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(DecodeUtf8, Table) {
  const struct {
    std::string_view text;
    char32_t r;
    // Bytes consumed: 0 for empty text and 1 for each malformed row, however many bytes look like
    // a begun sequence. The three bytes f0 9f 98 of a four-byte character still give 1, so a
    // caller can step on from the next byte.
    size_t size;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"A", U'A', 1},
      {"\u00e9!", 0xE9, 2},
      {"\u4e2d", 0x4E2D, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\uFFFD", 0xFFFD, 3},
      {"\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf0\x9f\x98", 0xFFFD, 1},
      {"\xe4\xb8(", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const DecodedChar got = decodeUtf8(c.text);
    EXPECT_EQ(got.r, c.r) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(std::string(c.text));
  }
}

TEST(AppendUtf8, EncodesAndReplaces) {
  std::string out;
  // 0x7FF and 0xFFFF are the last values of two and three bytes, 0x10000 the first of four. The
  // surrogate and the value past 0x10FFFF each come out as U+FFFD.
  for (char32_t r : {U'A', char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0xD800},
                     char32_t{0x110000}}) {
    appendUtf8(out, r);
  }
  EXPECT_EQ(out, "A\u07ff\uffff\U00010000\uFFFD\uFFFD");
}

}  // namespace
}  // namespace fm::base
