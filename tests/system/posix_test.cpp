#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/file_system_contract.h"
#include "system/parallel.h"
#include "system/system.h"

namespace fm::sys {
namespace {

namespace stdfs = std::filesystem;

// A folder of the machine's own file system: for the shared contract, and,
// as RealFiles, for the tests of what only the POSIX services promise.
class PosixPlace {
 public:
  PosixPlace() {
    std::string tmpl = (stdfs::temp_directory_path() / "fm-system-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      dir_ = tmpl;
    } else {
      ADD_FAILURE() << "no temporary folder: " << tmpl;
    }
  }
  ~PosixPlace() {
    if (!dir_.empty()) stdfs::remove_all(dir_);
  }
  FileSystem& fs() { return realFileSystem(); }
  std::string folder() const { return dir_.string(); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  void makeDirectory(const std::string& name) const { stdfs::create_directory(at(name)); }
  std::string contentOf(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string missing() { return "no such file or directory"; }

 private:
  stdfs::path dir_;
};

class RealFiles : public ::testing::Test, public PosixPlace {};

TEST_F(RealFiles, ExistenceDoesNotFollowTheLastLink) {
  put("file", "x");
  stdfs::create_directory(at("sub"));
  stdfs::create_symlink(at("nowhere"), at("dangling"));
  stdfs::create_directory_symlink(at("sub"), at("subLink"));

  EXPECT_TRUE(fs().exists(at("file")));
  EXPECT_TRUE(fs().exists(at("dangling")));
  EXPECT_FALSE(fs().exists(at("nowhere")));
  EXPECT_TRUE(fs().isDirectory(at("sub")));
  EXPECT_TRUE(fs().isDirectory(at("subLink")));
  EXPECT_FALSE(fs().isDirectory(at("file")));
  EXPECT_FALSE(fs().isDirectory(at("dangling")));
}

TEST_F(RealFiles, CreateAsksForPermissionsForEveryone) {
  const mode_t mask = ::umask(022);
  auto fresh = fs().create(at("fresh"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE((*fresh)->close().ok());
  struct stat st {};
  ASSERT_EQ(::stat(at("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(mask);
}

// One file reached by two names, or opened for reading and created for
// writing, is one file; two files are two.
TEST_F(RealFiles, IdentityFollowsTheFileNotTheName) {
  put("a", "a");
  put("b", "b");
  stdfs::create_hard_link(at("a"), at("linked"));
  auto a = fs().openForReading(at("a"));
  auto linked = fs().openForReading(at("linked"));
  auto b = fs().openForReading(at("b"));
  auto created = fs().create(at("./linked"));
  ASSERT_TRUE(a.ok() && linked.ok() && b.ok() && created.ok());
  ASSERT_TRUE((*a)->identity().has_value());
  EXPECT_EQ((*a)->identity(), (*linked)->identity());
  EXPECT_EQ((*a)->identity(), (*created)->identity());
  EXPECT_NE((*a)->identity(), (*b)->identity());
}

// An existing file is written over in place; once the new bytes are
// stored it holds them alone, as a file cut at its creation would, whether
// it was longer or shorter than they are, and also when its object goes
// without a close (a run ending by an exception).
TEST_F(RealFiles, CreatingOverAFileLeavesOnlyTheNewBytes) {
  struct Case {
    const char* old;
    const char* written;
    bool closed;
  };
  const Case cases[] = {
      {"0123456789", "abc", true}, {"ab", "xyz123", true}, {"0123456789", "", true},
      {"0123456789", "ab", false}, {"", "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old) + " -> " + c.written);
    put("over", c.old);
    stdfs::remove(at("linked"));
    stdfs::create_hard_link(at("over"), at("linked"));
    auto file = fs().create(at("over"));
    ASSERT_TRUE(file.ok());
    const std::string_view text = c.written;
    ASSERT_TRUE((*file)->write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok());
    if (c.closed) {
      EXPECT_TRUE((*file)->close().ok());
    }
    file->reset();
    EXPECT_EQ(contentOf("over"), c.written);
    EXPECT_EQ(contentOf("linked"), c.written);  // the same file, not a new one
  }
}

TEST(DeviceFiles, ADeviceIsWrittenAsItIs) {
  if (::access("/dev/null", W_OK) != 0) GTEST_SKIP() << "/dev/null is not available";
  auto file = realFileSystem().create("/dev/null");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE((*file)->placed());  // its bytes go one after the other
  const std::vector<uint8_t> bytes(10, 1);
  EXPECT_TRUE((*file)->write(bytes).ok());
  EXPECT_TRUE((*file)->close().ok());
}

TEST(DeviceFiles, AFullDiskFailsTheWrite) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
  auto file = realFileSystem().create("/dev/full");
  ASSERT_TRUE(file.ok());
  const std::vector<uint8_t> bytes(10, 1);
  Status s = (*file)->write(bytes);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "write /dev/full: no space left on device");
}

#if defined(__linux__)
bool sameProcessors(pthread_t thread, const cpu_set_t& expected) {
  cpu_set_t set;
  CPU_ZERO(&set);
  return pthread_getaffinity_np(thread, sizeof set, &set) == 0 && CPU_EQUAL(&set, &expected);
}

// A thread put on another processor is only moved there, never bound: it
// may still run on every processor the process may use, as seen from
// outside before it runs and from inside once it does.
TEST(StartElsewhere, LeavesTheThreadTheProcesssProcessors) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof mine, &mine), 0);
  for (size_t k = 0; k < 4; ++k) {
    std::promise<void> go;
    std::promise<bool> seenInside;
    std::thread thread([&mine, &seenInside, started = go.get_future()] {
      started.wait();
      seenInside.set_value(sameProcessors(pthread_self(), mine));
    });
    startElsewhere(thread, k);
    EXPECT_TRUE(sameProcessors(thread.native_handle(), mine)) << "k " << k;
    go.set_value();
    EXPECT_TRUE(seenInside.get_future().get()) << "k " << k;
    thread.join();
  }
}
#endif

}  // namespace
}  // namespace fm::sys

namespace fm::fixtures {
INSTANTIATE_TYPED_TEST_SUITE_P(Posix, FileSystemContract, sys::PosixPlace);
}  // namespace fm::fixtures
