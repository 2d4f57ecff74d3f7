/*
 * Checks the command-line parser, its usage text and its integer reader against tables of inputs
 * and expected results. The usage text is loaded once from a file into kUsage, which both the
 * usage test and the refusal test compare with, so an unreadable file makes both fail. The two
 * parser tests put a program name before each row's arguments and then look at which alternative
 * came back: Options for an accepted line, CommandLineStop for a refused one. The integer test
 * calls parseInteger directly, covering bases, signs and limits that the option tables only
 * sample.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "app/app.h"

namespace fm::app {
namespace {

// The usage text that the tests expect, for a program named "fm"; the
// end-to-end tests read the same file.
std::string expectedUsage() {
  // Binary mode keeps line ends as they are in the file, since the comparison is exact.
  std::ifstream in(FM_USAGE_FILE, std::ios::binary);
  // The empty braces stand for the end-of-stream iterator. A file that did not open gives an empty
  // string here, not an error.
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::string placeholder = "{prog}";
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), "fm");
  return text;
}
// Filled before main runs, where no test can report a failure, so the usage test checks that it
// was read.
const std::string kUsage = expectedUsage();

TEST(Usage, ListsOptionsInNameOrderWithTheDefaultMask) {
  // Stops here when the file could not be read, so that this is not mistaken for a wrong usage
  // text.
  ASSERT_NE(kUsage.find("Usage of fm:\n"), std::string::npos) << "cannot read " << FM_USAGE_FILE;
  EXPECT_EQ(usageText("fm"), kUsage);
}

// The arguments leave out the program name. The expected values stand in the order input, output,
// merge, overlap: "-m 0x10 -b 010" gives 16 and then 8, the leading 0 meaning octal.
struct Accepted {
  std::vector<std::string> args;
  Options expected;
};

TEST(ParseCommandLine, AcceptsEveryOptionForm) {
  const std::vector<Accepted> cases = {
      {{"-i", "x", "-m", "3"}, {"x", "merge%04d.png", 3, 0}},
      {{"-i=x", "-m=3"}, {"x", "merge%04d.png", 3, 0}},
      {{"--i", "x", "--m=3"}, {"x", "merge%04d.png", 3, 0}},
      // The value is the next argument whatever it holds.
      {{"-i", "-m", "-m", "1"}, {"-m", "merge%04d.png", 1, 0}},
      // Only the first "=" ends the name; the value may hold more, or be empty.
      {{"-i=a=b", "-m", "1", "-o="}, {"a=b", "", 1, 0}},
      // The last value counts.
      {{"-i", "a", "-i", "b", "-m", "1", "-m", "2"}, {"b", "merge%04d.png", 2, 0}},
      // Parsing ends at a plain argument, an empty one, a lone "-" or "--".
      {{"-i", "x", "-m", "1", "plain", "-b", "1"}, {"x", "merge%04d.png", 1, 0}},
      {{"-i", "x", "-m", "1", "--", "-b", "1"}, {"x", "merge%04d.png", 1, 0}},
      {{"-i", "x", "-m", "1", "", "-b", "1"}, {"x", "merge%04d.png", 1, 0}},
      {{"-i", "x", "-m", "1", "-", "-b", "1"}, {"x", "merge%04d.png", 1, 0}},
      {{"-i", "x", "-m", "0x10", "-b", "010"}, {"x", "merge%04d.png", 16, 8}},
      {{"-i", "x", "-m", "+3", "-b=0"}, {"x", "merge%04d.png", 3, 0}},
      {{"-i", "x", "-m", "9223372036854775807", "-b", "9223372036854775807"},
       {"x", "merge%04d.png", std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::max()}},
  };
  for (const Accepted& c : cases) {
    std::vector<std::string> args = {"fm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parseCommandLine(args);
    // Must stop the test on failure, because std::get below throws when the other alternative is
    // held.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << testing::PrintToString(c.args);
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.input, c.expected.input) << testing::PrintToString(c.args);
    EXPECT_EQ(o.output, c.expected.output) << testing::PrintToString(c.args);
    EXPECT_EQ(o.merge, c.expected.merge) << testing::PrintToString(c.args);
    EXPECT_EQ(o.overlap, c.expected.overlap) << testing::PrintToString(c.args);
  }
}

// An empty line means that the usage text comes alone, as for a help request, a missing or empty
// input, a merge count below 1 or a negative overlap.
struct Refused {
  std::vector<std::string> args;
  std::string line;  // the message line before the usage text; empty for none
};

TEST(ParseCommandLine, RefusesWithTheMessageThenTheUsage) {
  const std::vector<Refused> cases = {
      {{}, ""},
      {{"-i", "x"}, ""},
      {{"-i=", "-m", "1"}, ""},
      {{"-i", "x", "-m", "0"}, ""},
      {{"-i", "x", "-m", "1", "-b", "-1"}, ""},
      {{"plain", "-i", "x", "-m", "1"}, ""},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-x", "1"}, "flag provided but not defined: -x"},
      {{"--x=5"}, "flag provided but not defined: -x"},
      {{"-input", "a"}, "flag provided but not defined: -input"},
      {{"-I", "a"}, "flag provided but not defined: -I"},
      {{"-i", "x", "-m"}, "flag needs an argument: -m"},
      {{"---m", "1"}, "bad flag syntax: ---m"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-m", "3x"}, "invalid value \"3x\" for flag -m: integer: parsing \"3x\": invalid syntax"},
      {{"-m="}, "invalid value \"\" for flag -m: integer: parsing \"\": invalid syntax"},
      {{"-b", "08"}, "invalid value \"08\" for flag -b: integer: parsing \"08\": invalid syntax"},
      {{"-m", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -m: integer: parsing "
       "\"9223372036854775808\": value out of range"},
      {{"-m", "a\tb\"\\"},
       "invalid value \"a\\tb\\\"\\\\\" for flag -m: integer: parsing \"a\\tb\\\"\\\\\": invalid "
       "syntax"},
      // The first error stops the parse, even before a help request.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  for (const Refused& c : cases) {
    std::vector<std::string> args = {"fm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<CommandLineStop>(parsed)) << testing::PrintToString(c.args);
    const CommandLineStop& stop = std::get<CommandLineStop>(parsed);
    // Status 2 holds for help requests too, not just for errors.
    EXPECT_EQ(stop.status, 2);
    // The whole message is compared, so nothing may come before the line or after the usage text.
    EXPECT_EQ(stop.message, (c.line.empty() ? "" : c.line + "\n") + kUsage)
        << testing::PrintToString(c.args);
  }
}

TEST(ParseInteger, FollowsSignPrefixAndRangeRules) {
  struct Row {
    const char* text;
    int64_t value;  // when reason is empty
    const char* reason;
  };
  // "017" is octal, 1*8+7 = 15, and "0XaB" is 10*16+11 = 171. The negative limit reaches one
  // further than the positive one, so 9223372036854775808 is accepted only with a minus sign.
  const std::vector<Row> rows = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"017", 15, ""},
      {"0x1f", 31, ""},
      {"0XaB", 171, ""},
      {"-0x10", -16, ""},
      {"+0", 0, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max(), ""},
      {"", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"0b1", 0, "invalid syntax"},
      {"1_000", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1 ", 0, "invalid syntax"},
      {"++1", 0, "invalid syntax"},
      {"09", 0, "invalid syntax"},
      {"1a", 0, "invalid syntax"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      // Digits are read from the left: a bad digit before the overflow is
      // malformed, one after it is never looked at.
      {"1844674407370955161x", 0, "invalid syntax"},
      {"99999999999999999999x", 0, "value out of range"},
  };
  for (const Row& row : rows) {
    Result<int64_t> r = parseInteger(row.text);
    // An empty reason marks a row that must succeed; in the others the value is a filler that is
    // not compared.
    if (*row.reason == '\0') {
      ASSERT_TRUE(r.ok()) << row.text;
      EXPECT_EQ(*r, row.value) << row.text;
    } else {
      ASSERT_FALSE(r.ok()) << row.text;
      // Plain joining is enough because no refused text here needs escaping; the tab, quote and
      // backslash row of the refusal test covers that.
      EXPECT_EQ(r.error().text,
                std::string("integer: parsing \"") + row.text + "\": " + row.reason);
    }
  }
}

}  // namespace
}  // namespace fm::app
