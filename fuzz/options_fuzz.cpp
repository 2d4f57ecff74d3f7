// Option parsing: any argument list gives options or a stop, never an exit,
// and validated options keep their promises.
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_options
//   build/fuzz/fuzz/fuzz_options build/fuzz/corpus/options build/fuzz/seeds/options
// Input: the arguments after the program's name, separated by zero bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "app/app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"framemerge"};
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  args.push_back(arg);

  const auto parsed = fm::app::parseCommandLine(args);
  if (const auto* stop = std::get_if<fm::app::CommandLineStop>(&parsed)) {
    const std::string usage = fm::app::usageText(args[0]);
    const std::string& text = stop->message;
    if (stop->status != 2 || text.size() < usage.size() ||
        text.compare(text.size() - usage.size(), usage.size(), usage) != 0) {
      std::abort();
    }
  } else {
    const auto& options = std::get<fm::app::Options>(parsed);
    if (options.input.empty() || options.merge < 1 || options.overlap < 0) std::abort();
  }
  // Integer parsing alone, on every argument.
  for (const std::string& a : args) (void)fm::app::parseInteger(a);
  return 0;
}
