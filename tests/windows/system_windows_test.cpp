// The Windows services against the real file system: UTF-8 names through
// the wide-character calls, the system's case rules, and the failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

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

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir = utf8(stdfs::temp_directory_path() / ("fm-windows-" + std::to_string(random())));
    ASSERT_TRUE(stdfs::create_directory(native(dir)));
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(native(dir), ignored);
  }
  std::string at(const std::string& name) const { return dir + "\\" + name; }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(native(at(name)), std::ios::binary) << content;
  }
  std::string contentOf(const std::string& name) const {
    std::ifstream in(native(at(name)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir;
  FileSystem& fs = realFileSystem();
};

TEST(WindowsSystem, UsesTheWindowsPathStyle) {
  EXPECT_EQ(nativePathStyle(), PathStyle::Windows);
}

TEST(WindowsSystem, ArgumentsComeFromTheCommandLine) {
  // argv is ignored: the UTF-16 command line is the source.
  const std::vector<std::string> args = arguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("windows_system_test"), std::string::npos) << args[0];
}

TEST_F(WindowsFiles, NamesOutsideAsciiSurviveTheRoundTrip) {
  const std::string name = "\xC3\xBCn\xC3\xAF-\xE6\x97\xA5\xF0\x9F\x8E\x9E.tga";  // üní-日🎞.tga
  auto file = fs.create(at(name));
  ASSERT_TRUE(file.ok()) << file.error().text;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE((*file)->write(bytes).ok());
  ASSERT_TRUE((*file)->close().ok());

  EXPECT_TRUE(stdfs::exists(native(at(name))));
  EXPECT_TRUE(fs.exists(at(name)));
  auto names = fs.readDirectoryNames(dir);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{name});
  auto in = fs.openForReading(at(name));
  ASSERT_TRUE(in.ok()) << in.error().text;
  EXPECT_EQ((*in)->readAll()->size(), 3u);
}

TEST_F(WindowsFiles, LookupFollowsTheFileSystemsCaseRules) {
  put("a.tga", "x");
  stdfs::create_directory(native(at("Shots")));
  EXPECT_TRUE(fs.exists(at("A.TGA")));
  EXPECT_TRUE(fs.exists(dir + "/a.tga"));
  EXPECT_TRUE(fs.isDirectory(at("SHOTS")));
  EXPECT_FALSE(fs.isDirectory(at("a.tga")));
  EXPECT_FALSE(fs.exists(at("b.tga")));
  EXPECT_FALSE(fs.exists(""));
}

TEST_F(WindowsFiles, ReadsDirectoryNamesWithoutDots) {
  put("b", "");
  put("a", "");
  stdfs::create_directory(native(at("c")));
  for (const std::string& path : {dir, dir + "\\", dir + "/."}) {
    auto names = fs.readDirectoryNames(path);
    ASSERT_TRUE(names.has_value()) << path;
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"})) << path;
  }
  auto empty = fs.readDirectoryNames(at("c"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs.readDirectoryNames(at("a")).has_value());
  EXPECT_FALSE(fs.readDirectoryNames(at("missing")).has_value());
}

TEST_F(WindowsFiles, ReadsWholeFilesAndRewinds) {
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
// whatever the count, and from the current position: after a whole read,
// what was added to the file since is read, and only that.
TEST_F(WindowsFiles, ReadsLargeFilesWholeOnAnyNumberOfThreads) {
  std::string content((size_t{5} << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  const std::string added = content.substr(4099, (size_t{3} << 20) + 7);
  for (const int threads : {1, 2, 3, 4}) {
    put("large", content);
    ThreadPool pool(threads);
    auto file = fs.openForReading(at("large"));
    ASSERT_TRUE(file.ok());
    Bytes bytes;
    ASSERT_TRUE((*file)->readAllInto(bytes, pool).ok());
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == content) << threads << " threads";
    EXPECT_TRUE((*file)->readAll()->empty());
    std::ofstream(native(at("large")), std::ios::binary | std::ios::app) << added;
    ASSERT_TRUE((*file)->readAllInto(bytes, pool).ok());
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == added) << threads << " threads";
    (*file)->rewind();
    EXPECT_EQ((*file)->readAll()->size(), content.size() + added.size());
    EXPECT_TRUE((*file)->close().ok());
  }
}

// Beyond the system's 260 characters: listing, reading, writing, and
// failure texts that name the path as it was handed in.
TEST_F(WindowsFiles, WorksInAFolderBeyondTheLengthLimit) {
  std::string deep = dir;
  for (const char c : {'a', 'b', 'c'}) {
    deep += "\\" + std::string(100, c);
    ASSERT_TRUE(stdfs::create_directory(native(deep)));
  }
  const std::string file = deep + "\\f1.tga";
  auto created = fs.create(file);
  ASSERT_TRUE(created.ok()) << created.error().text;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE((*created)->write(bytes).ok());
  ASSERT_TRUE((*created)->close().ok());

  EXPECT_TRUE(fs.exists(file));
  EXPECT_TRUE(fs.isDirectory(deep + "/"));
  EXPECT_FALSE(fs.isDirectory(file));
  auto names = fs.readDirectoryNames(deep);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"f1.tga"});
  auto in = fs.openForReading(deep + "\\x\\..\\.\\f1.tga");
  ASSERT_TRUE(in.ok()) << in.error().text;
  EXPECT_EQ((*in)->readAll()->size(), 3u);

  const std::string missing = deep + "/missing/../f2.tga";
  auto failed = fs.openForReading(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.substr(0, missing.size() + 7), "open " + missing + ": ");
  auto taken = fs.create(deep);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text, "open " + deep + ": is a directory");
}

TEST_F(WindowsFiles, CreateCutsAnExistingFile) {
  put("out", "old content that is longer");
  auto file = fs.create(at("out"));
  ASSERT_TRUE(file.ok());
  const uint8_t bytes[] = {'n', 'e', 'w', '\n'};
  EXPECT_TRUE((*file)->write(bytes).ok());
  EXPECT_TRUE((*file)->close().ok());
  EXPECT_EQ(contentOf("out"), "new\n");  // no CR added: the file is binary
}

// The system would read such a name only up to the NUL, and so create or
// open another file than the one the caller names.
TEST_F(WindowsFiles, APathHoldingANulByteNeverReachesTheSystem) {
  put("x", "a file the cut name would reach");
  const std::string name = at("x") + std::string(1, '\0') + ".png";
  auto created = fs.create(name);
  auto opened = fs.openForReading(name);
  ASSERT_FALSE(created.ok());
  ASSERT_FALSE(opened.ok());
  const std::string head = "open " + name + ": ";
  EXPECT_EQ(created.error().text.substr(0, head.size()), head);
  EXPECT_EQ(opened.error().text, created.error().text);
  EXPECT_FALSE(fs.exists(name));
  EXPECT_FALSE(fs.isDirectory(dir + std::string(1, '\0') + "x"));
  EXPECT_FALSE(fs.readDirectoryNames(dir + std::string(1, '\0') + "x").has_value());
  EXPECT_EQ(contentOf("x"), "a file the cut name would reach");
}

TEST_F(WindowsFiles, FailureTextsNameTheOperationAndThePath) {
  // A directory opens; reading it is what fails.
  auto directory = fs.openForReading(dir);
  ASSERT_TRUE(directory.ok()) << directory.error().text;
  auto read = (*directory)->readAll();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "read " + dir + ": is a directory");

  auto created = fs.create(dir);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text, "open " + dir + ": is a directory");

  // Other failures carry the system's own message, trimmed to read as the
  // tail of the text.
  auto missingFile = fs.openForReading(at("missing"));
  auto missingFolder = fs.create(at("missing\\out.png"));
  ASSERT_FALSE(missingFile.ok());
  ASSERT_FALSE(missingFolder.ok());
  const std::pair<std::string, std::string> failures[] = {
      {at("missing"), missingFile.error().text},
      {at("missing\\out.png"), missingFolder.error().text}};
  for (const auto& [path, text] : failures) {
    const std::string head = "open " + path + ": ";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string message = text.substr(head.size());
    ASSERT_FALSE(message.empty());
    EXPECT_TRUE(message[0] < 'A' || message[0] > 'Z') << message;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), '.') << message;
  }
}

}  // namespace
}  // namespace fm::sys
