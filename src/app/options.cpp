// Command-line parsing.
//
// Options are "-name value", "-name=value" or the same with two hyphens.
// Parsing ends at the first argument that is not an option (no leading
// hyphen, empty, or a lone "-"), or after "--"; everything after that is
// ignored. A later value of an option replaces an earlier one.
#include <array>
#include <limits>

#include "app/app.h"
#include "app/exit_status.h"
#include "base/text.h"

namespace fm::app {
namespace {

enum class Kind { Integer, Text };

struct OptionInfo {
  char name;
  Kind kind;
  const char* help;
};

// In byte order of their names, as the usage text lists them.
constexpr std::array<OptionInfo, 4> kOptions{{
    {'b', Kind::Integer, "number of frames to be overlapped"},
    {'i', Kind::Text, "input files glob pattern"},
    {'m', Kind::Integer, "number of frames to be merged"},
    {'o', Kind::Text, "output files name mask"},
}};

const OptionInfo* findOption(std::string_view name) {
  if (name.size() != 1) return nullptr;
  for (const OptionInfo& o : kOptions)
    if (o.name == name[0]) return &o;
  return nullptr;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

CommandLineStop usageStop(const std::string& program, const std::string& line) {
  return {kExitUsage, line.empty() ? usageText(program) : line + "\n" + usageText(program)};
}

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
  const auto fail = [&](const char* reason) {
    return Error{"integer: parsing " + base::quoteText(text) + ": " + reason};
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");

  uint64_t base = 10;
  if (s[0] == '0' && s.size() > 1 && (s[1] == 'x' || s[1] == 'X')) {
    if (s.size() < 3) return fail("invalid syntax");
    base = 16;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }

  // Digits are read from the left and the first fault decides: a bad digit
  // is malformed, but once the magnitude overflows the rest is not looked at.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  for (char c : s) {
    const int d = digitValue(c);
    if (d < 0 || static_cast<uint64_t>(d) >= base) return fail("invalid syntax");
    if (n >= cutoff) return fail("value out of range");
    const uint64_t next = n * base + static_cast<uint64_t>(d);
    if (next < n * base) return fail("value out of range");
    n = next;
  }
  const uint64_t limit = uint64_t{1} << 63;
  if ((!negative && n >= limit) || (negative && n > limit)) return fail("value out of range");
  if (negative) return n == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const OptionInfo& o : kOptions) {
    text += "  -";
    text += o.name;
    text += o.kind == Kind::Integer ? " int" : " string";
    text += "\n    \t";
    text += o.help;
    const Options defaults;
    if (o.name == 'o') text += " (default " + base::quoteText(defaults.output) + ")";
    text += "\n";
  }
  return text;
}

std::variant<Options, CommandLineStop> parseCommandLine(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string("framemerge") : args[0];
  Options options;
  size_t next = 1;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageStop(program, "bad flag syntax: " + arg);
    }
    ++next;

    bool hasValue = false;
    std::string value;
    // The value starts after the first "=" past the name's first character.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionInfo* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return CommandLineStop{kExitUsage, usageText(program)};
      return usageStop(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) {
      return usageStop(program, "flag needs an argument: -" + std::string(name));
    }

    switch (option->name) {
      case 'i':
        options.input = value;
        break;
      case 'o':
        options.output = value;
        break;
      default: {
        Result<int64_t> number = parseInteger(value);
        if (!number) {
          return usageStop(program, "invalid value " + base::quoteText(value) + " for flag -" +
                                        std::string(name) + ": " + number.error().text);
        }
        (option->name == 'm' ? options.merge : options.overlap) = *number;
        break;
      }
    }
  }

  if (options.input.empty() || options.merge < 1 || options.overlap < 0) {
    return usageStop(program, "");
  }
  return options;
}

}  // namespace fm::app
