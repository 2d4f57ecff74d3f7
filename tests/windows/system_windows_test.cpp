// The Windows services against the real file system: UTF-8 names through
// the wide-character calls, the system's case rules, and the failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/file_system_contract.h"
#include "system/system.h"

namespace fm::sys {
namespace {

namespace stdfs = std::filesystem;

// std::filesystem takes a plain string in the ANSI code page; our texts are
// UTF-8.
stdfs::path native(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const stdfs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A folder of the machine's own file system: for the shared contract, and,
// as WindowsFiles, for the tests of what only the Windows services promise.
class WindowsPlace {
 public:
  WindowsPlace() {
    std::random_device random;
    dir_ = utf8(stdfs::temp_directory_path() / ("fm-windows-" + std::to_string(random())));
    std::error_code error;
    if (!stdfs::create_directory(native(dir_), error)) {
      ADD_FAILURE() << "no temporary folder: " << dir_;
    }
  }
  ~WindowsPlace() {
    std::error_code ignored;
    stdfs::remove_all(native(dir_), ignored);
  }
  FileSystem& fs() { return realFileSystem(); }
  std::string folder() const { return dir_; }
  std::string at(const std::string& name) const { return dir_ + "\\" + name; }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(native(at(name)), std::ios::binary) << content;
  }
  void makeDirectory(const std::string& name) const { stdfs::create_directory(native(at(name))); }
  std::string contentOf(const std::string& name) const {
    std::ifstream in(native(at(name)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The system's own words, which differ between Windows and wine.
  static std::string missing() { return ""; }

 private:
  std::string dir_;
};

class WindowsFiles : public ::testing::Test, public WindowsPlace {};

TEST(WindowsSystem, UsesTheWindowsPathStyle) { EXPECT_EQ(nativePathStyle(), PathStyle::Windows); }

TEST(WindowsSystem, ArgumentsComeFromTheCommandLine) {
  // argv is ignored: the UTF-16 command line is the source.
  const std::vector<std::string> args = arguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("windows_system_test"), std::string::npos) << args[0];
}

TEST_F(WindowsFiles, NamesOutsideAsciiSurviveTheRoundTrip) {
  const std::string name =
      "\xC3\xBCn\xC3\xAF-\xE6\x97\xA5\xF0\x9F\x8E\x9E.tga";  // üní-日🎞.tga
  auto file = fs().create(at(name));
  ASSERT_TRUE(file.ok()) << file.error().text;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE((*file)->write(bytes).ok());
  ASSERT_TRUE((*file)->close().ok());

  EXPECT_TRUE(stdfs::exists(native(at(name))));
  EXPECT_TRUE(fs().exists(at(name)));
  auto names = fs().readDirectoryNames(folder());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{name});
  auto in = fs().openForReading(at(name));
  ASSERT_TRUE(in.ok()) << in.error().text;
  EXPECT_EQ((*in)->readAll()->size(), 3u);
}

TEST_F(WindowsFiles, LookupFollowsTheFileSystemsCaseRules) {
  put("a.tga", "x");
  stdfs::create_directory(native(at("Shots")));
  EXPECT_TRUE(fs().exists(at("A.TGA")));
  EXPECT_TRUE(fs().exists(folder() + "/a.tga"));
  EXPECT_TRUE(fs().isDirectory(at("SHOTS")));
  EXPECT_FALSE(fs().isDirectory(at("a.tga")));
  EXPECT_FALSE(fs().exists(at("b.tga")));
  EXPECT_FALSE(fs().exists(""));
}

// The folder may be named with a trailing separator or a "." element.
TEST_F(WindowsFiles, ReadsDirectoryNamesUnderAnySpelling) {
  put("b", "");
  put("a", "");
  stdfs::create_directory(native(at("c")));
  for (const std::string& path : {folder(), folder() + "\\", folder() + "/."}) {
    auto names = fs().readDirectoryNames(path);
    ASSERT_TRUE(names.has_value()) << path;
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"})) << path;
  }
}

// A drive's device and long-path forms name its root, as "C:\" does; a
// separator goes between them and the listing's "*".
TEST_F(WindowsFiles, ListsADrivesRootUnderItsDeviceForms) {
  const std::string drive = folder().substr(0, 2);
  auto root = fs().readDirectoryNames(drive + "\\");
  ASSERT_TRUE(root.has_value()) << drive;
  std::sort(root->begin(), root->end());
  for (const std::string& form : {"\\\\?\\" + drive, "\\\\.\\" + drive}) {
    auto names = fs().readDirectoryNames(form);
    ASSERT_TRUE(names.has_value()) << form;
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, *root) << form;
  }
}

// Beyond the system's 260 characters: listing, reading, writing, and
// failure texts that name the path as it was handed in.
TEST_F(WindowsFiles, WorksInAFolderBeyondTheLengthLimit) {
  std::string deep = folder();
  for (const char c : {'a', 'b', 'c'}) {
    deep += "\\" + std::string(100, c);
    ASSERT_TRUE(stdfs::create_directory(native(deep)));
  }
  const std::string file = deep + "\\f1.tga";
  auto created = fs().create(file);
  ASSERT_TRUE(created.ok()) << created.error().text;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE((*created)->write(bytes).ok());
  ASSERT_TRUE((*created)->close().ok());

  EXPECT_TRUE(fs().exists(file));
  EXPECT_TRUE(fs().isDirectory(deep + "/"));
  EXPECT_FALSE(fs().isDirectory(file));
  auto names = fs().readDirectoryNames(deep);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"f1.tga"});
  auto in = fs().openForReading(deep + "\\x\\..\\.\\f1.tga");
  ASSERT_TRUE(in.ok()) << in.error().text;
  EXPECT_EQ((*in)->readAll()->size(), 3u);

  const std::string absent = deep + "/missing/../f2.tga";
  auto failed = fs().openForReading(absent);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.substr(0, absent.size() + 7), "open " + absent + ": ");
  auto taken = fs().create(deep);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text, "open " + deep + ": is a directory");
}

}  // namespace
}  // namespace fm::sys

namespace fm::fixtures {
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, FileSystemContract, sys::WindowsPlace);
}  // namespace fm::fixtures
