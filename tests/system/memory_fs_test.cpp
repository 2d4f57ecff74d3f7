// The in-memory tree that the listing and run tests use passes the same
// contract as the machine's own file system.
#include "support/memory_fs.h"

#include <gtest/gtest.h>

#include "support/file_system_contract.h"

namespace fm::sys {
namespace {

class MemoryPlace {
 public:
  MemoryPlace() { fs_.addDirectory(folder()); }
  explicit MemoryPlace(bool overInPlace) : MemoryPlace() {
    if (overInPlace) fs_.writeOverInPlace();
  }
  FileSystem& fs() { return fs_; }
  static std::string folder() { return "/work"; }
  static std::string at(const std::string& name) { return folder() + "/" + name; }
  void put(const std::string& name, const std::string& content) {
    fs_.addFile(at(name), std::vector<uint8_t>(content.begin(), content.end()));
  }
  void makeDirectory(const std::string& name) { fs_.addDirectory(at(name)); }
  std::string contentOf(const std::string& name) const {
    const std::vector<uint8_t>* bytes = fs_.fileBytes(at(name));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  static std::string missing() { return "no such file or directory"; }

 private:
  fixtures::MemoryFileSystem fs_{PathStyle::Posix};
};

// Files written over in place, as the POSIX services do.
class MemoryPlaceOverInPlace : public MemoryPlace {
 public:
  MemoryPlaceOverInPlace() : MemoryPlace(true) {}
};

}  // namespace
}  // namespace fm::sys

namespace fm::fixtures {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, FileSystemContract, sys::MemoryPlace);
INSTANTIATE_TYPED_TEST_SUITE_P(MemoryOverInPlace, FileSystemContract, sys::MemoryPlaceOverInPlace);
}  // namespace fm::fixtures
