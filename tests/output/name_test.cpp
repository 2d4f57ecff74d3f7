#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "output/output.h"

namespace fm::output {
namespace {

struct NameCase {
  const char* mask;
  int64_t n;
  const char* want;
};

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

const NameCase kNameCases[] = {
    // The default mask; the width is a minimum.
    {"merge%04d.png", 0, "merge0000.png"},
    {"merge%04d.png", 1, "merge0001.png"},
    {"merge%04d.png", 9999, "merge9999.png"},
    {"merge%04d.png", 10000, "merge10000.png"},

    // Width, "-", "0", precision and sign.
    {"%5d", 7, "    7"},
    {"%-5d", 7, "7    "},
    {"%05d", 7, "00007"},
    {"%.3d", 7, "007"},
    {"%+d", 7, "+7"},
    {"%+d", 0, "+0"},
    {"%d", -7, "-7"},
    {"%05d", -7, "-0007"},
    {"%+05d", 7, "+0007"},
    {"%.3d", -7, "-007"},
    {"%2d", 12345, "12345"},
    {"%.2d", 12345, "12345"},
    {"%d", kMin, "-9223372036854775808"},
    {"%x", kMin, "-8000000000000000"},
    {"%b", kMin, "-1000000000000000000000000000000000000000000000000000000000000000"},
    // "0" after "-" is ignored; "-" after "0" cancels it.
    {"%-05d", 7, "7    "},
    {"%0-5d", 7, "7    "},
    {"%00-0005d", 7, "7    "},
    // A precision turns zero fill off.
    {"%08.3d", 7, "     007"},
    {"%08.3d", -7, "    -007"},
    // Precision 0 with n = 0 writes no digit and no sign, only the width.
    {"%.0d", 0, ""},
    {"%.d", 0, ""},
    {"%+.0d", 0, ""},
    {"%5.0d", 0, "     "},
    {"%05.0d", 0, "     "},
    {"%-5.0d|", 0, "     |"},
    {"%.0d", 7, "7"},
    {"%.0x", 0, ""},

    // Bases and "#".
    {"%x", 255, "ff"},
    {"%X", 255, "FF"},
    {"%#x", 255, "0xff"},
    {"%#X", 255, "0XFF"},
    {"%o", 255, "377"},
    {"%#o", 255, "0377"},
    {"%b", 255, "11111111"},
    {"%#b", 5, "101"},
    {"%#x", 0, "0x0"},
    {"%#o", 0, "0"},
    {"%#o", 8, "010"},
    {"%#.3o", 8, "010"},
    {"%#.4o", 8, "0010"},
    {"%#o", -8, "-010"},
    {"%#x", -255, "-0xff"},
    {"%x", -255, "-ff"},
    {"%b", -5, "-101"},
    {"%#8x", 255, "    0xff"},
    {"%#-8x|", 255, "0xff    |"},
    // Zero fill counts the digits only; the prefix comes on top.
    {"%#08x", 255, "0x000000ff"},
    {"%#05o", 8, "00010"},
    {"%#d", 7, "7"},

    // The space flag.
    {"% d", 7, " 7"},
    {"% d", -7, "-7"},
    {"% 05d", 7, " 0007"},
    {"%+ d", 7, "+7"},
    {"% +d", 7, "+7"},
    {"% x", 255, " ff"},
    {"% 5d", 7, "    7"},

    // v: "+" and "#" have no effect, the rest does.
    {"%v", 7, "7"},
    {"%+v", 7, "7"},
    {"%#v", 7, "7"},
    {"% v", 7, " 7"},
    {"%05v", -7, "-0007"},
    {"%-4v|", 7, "7   |"},
    {"%.3v", 7, "007"},

    // c: UTF-8 of the code point, U+FFFD where there is none; padded by
    // characters, with zeros under "0".
    {"%c", 65, "A"},
    {"%c", 0xE9, "\u00e9"},
    {"%c", 0x1F600, "\U0001F600"},
    {"%c", -1, "\uFFFD"},
    {"%c", 0xD800, "\uFFFD"},
    {"%c", 0x110000, "\uFFFD"},
    {"%c", kMin, "\uFFFD"},
    {"%3c", 0xE9, "  \u00e9"},
    {"%03c", 65, "00A"},
    {"%-03c|", 65, "A  |"},
    {"%.0c", 65, "A"},

    // q: a quoted character literal; "+" escapes all but ASCII.
    {"%q", 0, "'\\x00'"},
    {"%q", 65, "'A'"},
    {"%q", '\'', "'\\''"},
    {"%q", '"', "'\"'"},
    {"%q", '\\', "'\\\\'"},
    {"%q", '\n', "'\\n'"},
    {"%q", 0x7F, "'\\x7f'"},
    {"%q", 0xE9, "'\u00e9'"},
    {"%+q", 0xE9, "'\\u00e9'"},
    {"%+q", 0x1F600, "'\\U0001f600'"},
    {"%+q", 65, "'A'"},
    {"%q", 0xA0, "'\\u00a0'"},
    {"%q", 0xE000, "'\\ue000'"},
    {"%q", 0xD800, "'\uFFFD'"},
    {"%+q", 0xD800, "'\\ufffd'"},
    {"%q", 0x10FFFF, "'\\U0010ffff'"},
    {"%05q", 65, "00'A'"},
    {"%5q", 0xE9, "  '\u00e9'"},
    {"%-5q|", 65, "'A'  |"},
    // Beyond the code points q is an unknown verb.
    {"%q", 0x110000, "%!q(int=1114112)"},
    {"%q", -1, "%!q(int=-1)"},
    {"%+5q", -1, "%!q(int=   -1)"},
    {"%+q", 0x110000, "%!q(int=+1114112)"},

    // U: at least four digits, padded with spaces only.
    {"%U", 65, "U+0041"},
    {"%U", 0x1F600, "U+1F600"},
    {"%U", 0, "U+0000"},
    {"%.6U", 65, "U+000041"},
    {"%.2U", 65, "U+0041"},
    {"%.0U", 0, "U+0000"},
    {"%#U", 65, "U+0041 'A'"},
    {"%#U", 0xE9, "U+00E9 '\u00e9'"},
    {"%#U", '\'', "U+0027 '''"},
    {"%#U", 10, "U+000A"},
    {"%#U", 0xA0, "U+00A0"},
    {"%#U", 0x110000, "U+110000"},
    {"%08U", 65, "  U+0041"},
    {"%-8U|", 65, "U+0041  |"},
    {"%#12U", 0xE9, "  U+00E9 '\u00e9'"},
    {"%U", -1, "U+FFFFFFFFFFFFFFFF"},
    {"%+U", 65, "U+0041"},

    // T: the type word, cut by a precision, padded with zeros under "0".
    {"%T.png", 0, "int.png"},
    {"%T.png", 5, "int.png"},
    {"%.1T", 0, "i"},
    {"%.0T|", 0, "|"},
    {"%.9T", 0, "int"},
    {"%5T", 0, "  int"},
    {"%05T", 0, "00int"},
    {"%-5T|", 0, "int  |"},
    {"%d%T", 0, "0%!T(MISSING)"},

    // Other verbs: the counter as d formats it under the directive's flags.
    {"%s.png", 0, "%!s(int=0).png"},
    {"%s.png", 1, "%!s(int=1).png"},
    {"%ld.png", 0, "%!l(int=0)d.png"},
    {"%5s", 0, "%!s(int=    0)"},
    {"%-05s", 0, "%!s(int=0    )"},
    {"%05s", -3, "%!s(int=-0003)"},
    {"%+s", 3, "%!s(int=+3)"},
    {"% s", 3, "%!s(int= 3)"},
    {"%#s", 3, "%!s(int=3)"},
    {"%.0s", 0, "%!s(int=)"},
    {"%.2f", 3, "%!f(int=03)"},
    {"%i%u", 1, "%!i(int=1)%!u(MISSING)"},
    {"%O", 8, "%!O(int=8)"},
    {"%p", 0, "%!p(int=0)"},
    {"%!", 0, "%!!(int=0)"},
    {"%\u00e9", 3, "%!\u00e9(int=3)"},
    {"%\U0001F600x", 3, "%!\U0001F600(int=3)x"},
    // An invalid byte is one verb and is written back as it stands.
    {"%\xff", 3, "%!\xff(int=3)"},
    {"%\xe9x", 3, "%!\xe9(int=3)x"},
    {"%\xe9x%d", 3, "%!\xe9(int=3)x%!d(MISSING)"},

    // Only the first value-using directive gets the counter.
    {"a%d-%d.png", 0, "a0-%!d(MISSING).png"},
    {"%x%X%s", 255, "ff%!X(MISSING)%!s(MISSING)"},
    {"%T%d", 0, "int%!d(MISSING)"},

    // "%" uses no value and ignores flags, width and precision.
    {"out%%d.png", 0, "out%d.png%!(EXTRA int=0)"},
    {"%-5.2%", 0, "%%!(EXTRA int=0)"},
    {"%5.2%%d", 7, "%7"},
    {"%%%d%%", 7, "%7%"},

    // EXTRA when nothing used the counter.
    {"out.png", 0, "out.png%!(EXTRA int=0)"},
    {"out.png", 1, "out.png%!(EXTRA int=1)"},
    {"", 0, "%!(EXTRA int=0)"},
    {"", 1, "%!(EXTRA int=1)"},
    {"x", -3, "x%!(EXTRA int=-3)"},

    // A mask ending inside a directive stops there.
    {"frame%", 0, "frame%!(NOVERB)%!(EXTRA int=0)"},
    {"%", 0, "%!(NOVERB)%!(EXTRA int=0)"},
    {"%-+ #0", 0, "%!(NOVERB)%!(EXTRA int=0)"},
    {"%5", 0, "%!(NOVERB)%!(EXTRA int=0)"},
    {"%.5", 0, "%!(NOVERB)%!(EXTRA int=0)"},
    {"a%d%5", 0, "a0%!(NOVERB)"},
    {"%*", 3, "%!(NOVERB)"},
    {"%.*", 3, "%!(NOVERB)"},
    {"%[1", 0, "%!(NOVERB)"},
    {"%.[1]", 0, "%!(NOVERB)"},
    // A "." at the very end is the verb.
    {"%.", 0, "%!.(int=0)"},
    {"%5.", 0, "%!.(int=    0)"},
    {"%[1].", 0, "%!.(int=0)"},
    {"%.x", 0, ""},

    // Argument indexes.
    {"%[1]d-%[1]d.png", 0, "0-0.png"},
    {"%[1]d-%[1]d.png", 1, "1-1.png"},
    {"%[01]d", 4, "4"},
    {"%d%[1]x", 255, "255ff"},
    {"%[1]d%d", 4, "4%!d(MISSING)"},
    {"%[2]d.png", 0, "%!d(BADINDEX).png"},
    {"%[2]d.png", 1, "%!d(BADINDEX).png"},
    {"%[0]d", 0, "%!d(BADINDEX)"},
    {"%[x]d", 0, "%!d(BADINDEX)"},
    {"%[]d", 0, "%!d(BADINDEX)"},
    {"%[-1]d", 0, "%!d(BADINDEX)"},
    {"%[99999999999999999999]d", 0, "%!d(BADINDEX)"},
    {"%[1x]d", 0, "%!d(BADINDEX)"},
    {"%[]", 0, "%!](BADINDEX)"},
    // Without a "]" only the "[" is skipped; the rest is read on.
    {"%[5d", 0, "%!d(BADINDEX)"},
    {"%[1d", 7, "%!d(BADINDEX)"},
    // A bad index keeps the counter for later directives but suppresses EXTRA.
    {"%[2]d%d", 5, "%!d(BADINDEX)5"},
    {"%[2]d", 5, "%!d(BADINDEX)"},
    {"%[2]%", 0, "%"},
    {"%[x]%", 0, "%"},
    {"%[1]%", 0, "%"},
    // An index may stand before the width, the precision digits or the verb.
    {"%[1]5d", 7, "%!d(BADINDEX)"},
    {"%[1].2d", 7, "%!d(BADINDEX)"},
    {"%[1].*d", 7, "%!d(BADINDEX)"},
    {"%[1]*d", 7, "%!d(MISSING)"},
    {"%[1]*[1]d", 3, "  3"},
    {"%.[1]2d", 7, "07"},
    {"%5.2[1]d", 7, "   07"},
    {"%[2]5d", 7, "%!d(BADINDEX)"},
    {"%.[2]2d", 7, "%!d(BADINDEX)"},
    // Two indexes never stand side by side: the second "[" is the verb.
    {"%[1][1]d", 0, "%![(int=0)1]d"},

    // "*" takes the counter as width or precision and uses it up.
    {"%*d", 3, "%!d(MISSING)"},
    {"%[1]*d", 3, "%!d(MISSING)"},
    {"%*[1]d", 3, "  3"},
    {"%[1]*[1]d", 3, "  3"},
    {"%-*[1]d|", 3, "3  |"},
    {"%0*[1]d", 3, "003"},
    {"%.*[1]d", 3, "003"},
    {"%*.*[1]d", 3, "%!(BADPREC)  3"},
    {"%*.[1]*[1]d", 5, "00005"},
    {"%.[1]*[1]d", 3, "003"},
    {"%*%", 3, "%"},
    {"%*%%d", 3, "%%!d(MISSING)"},
    // A negative width pads on the right; a negative precision is none.
    {"%*[1]d|", -3, "-3 |"},
    {"%0*[1]d|", -3, "-3 |"},
    {"%.*[1]d", -3, "-3"},
    {"%.*[1]d", -1000000, "-1000000"},
    // "*" without the counter, or out of bounds.
    {"%d%*d", 3, "3%!(BADWIDTH)%!d(MISSING)"},
    {"%d%.*d", 3, "3%!(BADPREC)%!d(MISSING)"},
    {"%d%*[1]d", 3, "3%!(BADWIDTH)3"},
    {"%*[1]d", 1000001, "%!(BADWIDTH)1000001"},
    {"%*[1]d", -1000001, "%!(BADWIDTH)-1000001"},
    {"%.*[1]d", 1000001, "%!(BADPREC)1000001"},
    {"%.*[1]d", -1000001, "%!(BADPREC)-1000001"},
    {"%*[1]d", kMin, "%!(BADWIDTH)-9223372036854775808"},
    // A bad index before "*" still lets "*" use the counter.
    {"%[2]*d%d", 3, "%!d(BADINDEX)%!d(MISSING)"},
    // Width and precision digits beyond the bound.
    {"%99999999999999999999999d", 7, "%!(NOVERB)%!(EXTRA int=7)"},
    {"%5.99999999999d", 7, "%!(NOVERB)%!(EXTRA int=7)"},
    {"%99999999999.", 7, "%!(NOVERB)%!(EXTRA int=7)"},
    {"%d%99999999999d", 7, "7%!(NOVERB)"},
};

TEST(FormatOutputName, Table) {
  for (const NameCase& c : kNameCases) {
    EXPECT_EQ(formatOutputName(c.mask, c.n), c.want) << "mask \"" << c.mask << "\", n = " << c.n;
  }
}

TEST(FormatOutputName, WidthAndPrecisionUpToTheBound) {
  EXPECT_EQ(formatOutputName("%1000000d", 7), std::string(999999, ' ') + "7");
  EXPECT_EQ(formatOutputName("%*[1]d", 1000000), std::string(999993, ' ') + "1000000");
  EXPECT_EQ(formatOutputName("%.1000000d", 7), std::string(999999, '0') + "7");
  // Digits are read while the number so far is within the bound.
  EXPECT_EQ(formatOutputName("%1000001d", 7), std::string(1000000, ' ') + "7");
  EXPECT_EQ(formatOutputName("%.1000001d", 7), std::string(1000000, '0') + "7");
  EXPECT_EQ(formatOutputName("%.*[1]x", 1000000), std::string(999995, '0') + "f4240");
}

TEST(FormatOutputName, MaskWithNulByte) {
  using namespace std::string_literals;
  EXPECT_EQ(formatOutputName("a\0%d"s, 1), (std::string{'a', '\0', '1'}));
  EXPECT_EQ(formatOutputName("%\0"s, 1), "%!\0(int=1)"s);
}

}  // namespace
}  // namespace fm::output
