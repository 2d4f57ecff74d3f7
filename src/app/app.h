// The command line and the run driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "system/system.h"

namespace fm::app {

struct Options {
  std::string input;                     // -i: input files pattern
  std::string output = "merge%04d.png";  // -o: output name mask
  int64_t merge = 0;                     // -m: frames merged into one
  int64_t overlap = 0;                   // -b: extra frames on each side
};

// How the program ends without running: the text for standard error and the
// exit status (a parse error, the help request or invalid values).
struct CommandLineStop {
  int status;
  std::string message;
};

// Parses and validates the argument list (args[0] is the program's name).
std::variant<Options, CommandLineStop> parseCommandLine(const std::vector<std::string>& args);

// The usage text, headed with the program's name.
std::string usageText(std::string_view programName);

// A signed 64-bit integer: optional sign, then "0x"/"0X" for base 16, a
// leading "0" for base 8, or base 10. The error text names the value and
// whether it was malformed or out of range.
Result<int64_t> parseInteger(std::string_view text);

// What a run works with: the file system and console it reads and writes,
// how paths are spelled, and how many threads share its pixel work.
struct RunEnvironment {
  sys::FileSystem& fs;
  sys::Console& console;
  sys::PathStyle style;
  int threads = 1;
};

// Runs the whole job with validated options and returns the exit status:
// success, too few input files or a frame of another size. Failures it does
// not handle itself, memory that cannot be had among them, end the run
// through abortRun, on the environment's console.
int run(const Options& options, const RunEnvironment& env);

// Ends the process for a failure the program does not handle itself:
// "panic: TEXT", a blank line and the stack trace on standard error, exit
// status 2. Within run() they go to the run's console and its end; outside
// a run to the process's own. Nothing is allocated, so that it can report
// that no memory is left.
[[noreturn]] void abortRun(std::string_view text);
[[noreturn]] void abortRun(const Error& error);

// The whole program, from the argument list on: parse, then run. Returns
// the exit status.
int runProgram(int argc, char** argv);

}  // namespace fm::app
