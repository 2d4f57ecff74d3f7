#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "system/parallel.h"
#include "system/system.h"

namespace fm::sys {
namespace {

namespace stdfs = std::filesystem;

class RealFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "fm-system-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }

  stdfs::path dir;
  FileSystem& fs = realFileSystem();
};

TEST_F(RealFiles, ExistenceDoesNotFollowTheLastLink) {
  put("file", "x");
  stdfs::create_directory(at("sub"));
  stdfs::create_symlink(at("nowhere"), at("dangling"));
  stdfs::create_directory_symlink(at("sub"), at("subLink"));

  EXPECT_TRUE(fs.exists(at("file")));
  EXPECT_TRUE(fs.exists(at("dangling")));
  EXPECT_FALSE(fs.exists(at("nowhere")));
  EXPECT_TRUE(fs.isDirectory(at("sub")));
  EXPECT_TRUE(fs.isDirectory(at("subLink")));
  EXPECT_FALSE(fs.isDirectory(at("file")));
  EXPECT_FALSE(fs.isDirectory(at("dangling")));
}

TEST_F(RealFiles, ReadsDirectoryNamesWithoutDots) {
  put("b", "");
  put("a", "");
  stdfs::create_directory(at("c"));
  auto names = fs.readDirectoryNames(dir.string());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(fs.readDirectoryNames(at("a")).has_value());
  EXPECT_FALSE(fs.readDirectoryNames(at("missing")).has_value());
}

TEST_F(RealFiles, ReadsWholeFilesAndRewinds) {
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  put("big", content);
  auto file = fs.openForReading(at("big"));
  ASSERT_TRUE(file.ok());
  auto bytes = (*file)->readAll();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  EXPECT_TRUE((*file)->readAll()->empty());
  (*file)->rewind();
  EXPECT_EQ((*file)->readAll()->size(), content.size());
  EXPECT_TRUE((*file)->close().ok());
}

// Large files are read in parts on several threads; the parts must join up
// whatever the count, and from the current position.
TEST_F(RealFiles, ReadsLargeFilesWholeOnAnyNumberOfThreads) {
  std::string content((size_t{5} << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  put("large", content);
  for (const int threads : {1, 2, 3, 4}) {
    ThreadPool pool(threads);
    auto file = fs.openForReading(at("large"));
    ASSERT_TRUE(file.ok());
    Bytes bytes;
    ASSERT_TRUE((*file)->readAllInto(bytes, pool).ok());
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == content) << threads << " threads";
    EXPECT_TRUE((*file)->readAll()->empty());
    (*file)->rewind();
    EXPECT_EQ((*file)->readAll()->size(), content.size());
  }
}

TEST_F(RealFiles, FailureTextsNameTheOperationAndThePath) {
  auto missing = fs.openForReading(at("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + at("missing") + ": no such file or directory");

  // A directory opens; reading it is what fails.
  auto directory = fs.openForReading(dir.string());
  ASSERT_TRUE(directory.ok());
  auto read = (*directory)->readAll();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "read " + dir.string() + ": is a directory");

  auto created = fs.create(dir.string());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text, "open " + dir.string() + ": is a directory");

  auto noFolder = fs.create(at("missing/out.png"));
  ASSERT_FALSE(noFolder.ok());
  EXPECT_EQ(noFolder.error().text, "open " + at("missing/out.png") + ": no such file or directory");
}

// The system would read such a name only up to the NUL, and so create or
// open another file than the one the caller names.
TEST_F(RealFiles, APathHoldingANulByteNeverReachesTheSystem) {
  put("x", "a file the cut name would reach");
  const std::string name = at("x") + std::string(1, '\0') + ".png";
  auto created = fs.create(name);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text, "open " + name + ": invalid argument");
  auto opened = fs.openForReading(name);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "open " + name + ": invalid argument");
  EXPECT_FALSE(fs.exists(name));
  EXPECT_FALSE(fs.isDirectory(dir.string() + std::string(1, '\0') + "x"));
  EXPECT_FALSE(fs.readDirectoryNames(dir.string() + std::string(1, '\0') + "x").has_value());
  EXPECT_EQ(stdfs::file_size(at("x")), std::string("a file the cut name would reach").size());
}

TEST_F(RealFiles, CreateTruncatesWithPermissionsForEveryone) {
  put("out", "old content that is longer");
  const mode_t mask = ::umask(022);
  auto file = fs.create(at("out"));
  ASSERT_TRUE(file.ok());
  const uint8_t bytes[] = {'n', 'e', 'w'};
  EXPECT_TRUE((*file)->write(bytes).ok());
  EXPECT_TRUE((*file)->close().ok());
  std::ifstream in(at("out"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");

  auto fresh = fs.create(at("fresh"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE((*fresh)->close().ok());
  struct stat st {};
  ASSERT_EQ(::stat(at("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(mask);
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

}  // namespace
}  // namespace fm::sys
