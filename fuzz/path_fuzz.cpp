// Pattern matching and listing, in both path styles: any pattern and names
// give a match, a no-match or the syntax error, never a crash.
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_path
//   build/fuzz/fuzz/fuzz_path build/fuzz/corpus/path build/fuzz/seeds/path
// Input: a style byte, then the pattern, a name and file paths for an
// in-memory tree, separated by zero bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/input.h"
#include "input/path.h"
#include "support/memory_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const auto style = (data[0] & 1) ? fm::sys::PathStyle::Windows : fm::sys::PathStyle::Posix;
  std::vector<std::string> fields(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  const std::string& pattern = fields[0];
  const std::string name = fields.size() > 1 ? fields[1] : pattern;

  (void)fm::input::match(style, pattern, name);
  // Without meta characters every byte stands for itself.
  if (!fm::input::hasMeta(pattern)) {
    const fm::Result<bool> self = fm::input::match(style, pattern, pattern);
    if (!self || !self.value()) std::abort();
  }
  // Cleaning is idempotent in the POSIX style. (Not in the Windows style,
  // where ".." can bring a name that reads as a drive to the front: see
  // the path tests' table.)
  if (style == fm::sys::PathStyle::Posix) {
    const std::string cleaned = fm::input::clean(style, pattern);
    if (fm::input::clean(style, cleaned) != cleaned) std::abort();
  }

  fm::fixtures::MemoryFileSystem fs(style);
  for (size_t i = 2; i < fields.size(); ++i) fs.addFile(fields[i]);
  (void)fm::input::listInputFiles(pattern, fs, style);
  return 0;
}
