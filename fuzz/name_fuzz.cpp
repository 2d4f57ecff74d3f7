// Output names: any mask and counter give a name, never a crash, and the name
// stays within what the mask's own widths and precisions can ask for.
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_name
//   build/fuzz/fuzz/fuzz_name build/fuzz/corpus/name build/fuzz/seeds/name
// Input: 8 bytes of counter (little-endian), then the mask.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "output/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every directive may pad to about ten million characters; longer masks
  // only repeat what short ones show, at a cost in memory.
  if (size < 8 || size > 8 + 256) return 0;
  int64_t n;
  std::memcpy(&n, data, 8);
  const std::string_view mask(reinterpret_cast<const char*>(data) + 8, size - 8);
  const std::string name = fm::output::formatOutputName(mask, n);

  // A digit run longer than seven digits ends the directive, so a width or
  // precision stays below 10^7 + 10; "*" takes at most 10^6 from the counter.
  // Each directive's text beyond its padding is short (64 binary digits and
  // the fault words at most).
  const size_t directives = static_cast<size_t>(std::count(mask.begin(), mask.end(), '%'));
  const size_t bound = mask.size() + 64 + directives * (10'000'010 + 128);
  if (name.size() > bound) std::abort();
  // Without a directive the mask is copied and the counter appended.
  if (directives == 0 && name.compare(0, mask.size(), mask) != 0) std::abort();
  return 0;
}
