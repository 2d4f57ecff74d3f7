#include "system/windows_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm::sys {
namespace {

// 302 characters in three folders: long by itself.
const std::string kDeep =
    std::string(100, 'a') + "\\" + std::string(100, 'b') + "\\" + std::string(100, 'c');
const std::string kDeepSlashed =
    std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');

struct Row {
  std::string path;
  std::string expected;
  std::string cwd = "C:\\work\\run";  // the process's, and drive C:'s
};

// Drive D:'s current directory is D:\elsewhere; an unknown drive has none.
CurrentDirectoryFn currentDirectories(const std::string& cwd) {
  return [cwd](std::string_view drive) -> std::string {
    if (drive.empty() || drive == "C:" || drive == "c:") return cwd;
    if (drive == "D:" || drive == "d:") return "D:\\elsewhere";
    return "";
  };
}

TEST(WindowsSystemPath, LongPathsTakeTheLongFormShortOnesStayAsTyped) {
  const std::string emoji = "\xF0\x9F\x8E\x9E";  // two UTF-16 units
  auto times = [](const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::vector<Row> rows = {
      // Short paths are left exactly as typed, whatever they hold.
      {"f1.tga", "f1.tga"},
      {"C:/x/../y//f1.tga", "C:/x/../y//f1.tga"},
      {"\\\\server\\share\\f1.tga", "\\\\server\\share\\f1.tga"},
      {"..\\f1.tga.", "..\\f1.tga."},
      // The limit counts UTF-16 units of the full path: 247 stay, 248 go.
      {"C:\\" + std::string(244, 'x'), "C:\\" + std::string(244, 'x')},
      {"C:\\" + std::string(245, 'x'), "\\\\?\\C:\\" + std::string(245, 'x')},
      {"C:\\" + times(emoji, 122), "C:\\" + times(emoji, 122)},
      {"C:\\" + times(emoji, 123), "\\\\?\\C:\\" + times(emoji, 123)},
      {"C:\\" + times("\xC3\xBC", 244), "C:\\" + times("\xC3\xBC", 244)},  // ü: one unit, two bytes
      {"C:\\" + times("\xC3\xBC", 245), "\\\\?\\C:\\" + times("\xC3\xBC", 245)},
      // Absolute paths: separators made '\', runs, "." and ".." resolved.
      {"C:\\" + kDeep + "\\f1.tga", "\\\\?\\C:\\" + kDeep + "\\f1.tga"},
      {"c:/" + kDeepSlashed + "//./f1.tga", "\\\\?\\c:\\" + kDeep + "\\f1.tga"},
      {"C:\\" + kDeep + "\\sub\\..\\.\\f1.tga", "\\\\?\\C:\\" + kDeep + "\\f1.tga"},
      {"C:\\..\\..\\" + kDeep, "\\\\?\\C:\\" + kDeep},
      {"C:\\" + kDeep + "\\", "\\\\?\\C:\\" + kDeep},
      {"C:\\" + kDeep + "\\*", "\\\\?\\C:\\" + kDeep + "\\*"},  // a listing's query
      // The last name loses trailing dots and spaces; no other name does.
      {"C:\\" + kDeep + "\\f1.tga. .", "\\\\?\\C:\\" + kDeep + "\\f1.tga"},
      {"C:\\" + kDeep + ".\\f1.tga", "\\\\?\\C:\\" + kDeep + ".\\f1.tga"},
      {"C:\\" + kDeep + "\\sub\\..", "\\\\?\\C:\\" + kDeep},
      // Relative, drive-relative and rooted paths, resolved first.
      {kDeep + "\\f1.tga", "\\\\?\\C:\\work\\run\\" + kDeep + "\\f1.tga"},
      {".\\" + kDeepSlashed + "/../f1.tga", "\\\\?\\C:\\work\\run\\" + std::string(100, 'a') +
                                                "\\" + std::string(100, 'b') + "\\f1.tga"},
      {"..\\..\\..\\" + kDeep, "\\\\?\\C:\\" + kDeep},
      {"C:" + kDeep, "\\\\?\\C:\\work\\run\\" + kDeep},
      {"d:" + kDeep, "\\\\?\\D:\\elsewhere\\" + kDeep},
      {"\\" + kDeep, "\\\\?\\C:\\" + kDeep},
      {"/" + kDeepSlashed, "\\\\?\\C:\\" + kDeep},
      // A short relative name in a deep current directory makes a long path.
      {"f1.tga", "\\\\?\\C:\\" + kDeep + "\\f1.tga", "C:\\" + kDeep},
      {"C:f1.tga", "\\\\?\\C:\\" + kDeep + "\\f1.tga", "C:/" + kDeepSlashed + "/"},
      // Shares, typed or as the current directory.
      {"\\\\server\\share\\" + kDeep, "\\\\?\\UNC\\server\\share\\" + kDeep},
      {"//server/share/../" + kDeepSlashed, "\\\\?\\UNC\\server\\share\\" + kDeep},
      {kDeep, "\\\\?\\UNC\\server\\share\\dir\\" + kDeep, "\\\\server\\share\\dir"},
      {"\\" + kDeep, "\\\\?\\UNC\\server\\share\\" + kDeep, "\\\\server\\share\\dir"},
      // Device forms: a drive's becomes the long form, others keep their name.
      {"\\\\.\\C:\\" + kDeep + "\\..\\x",
       "\\\\?\\C:\\" + std::string(100, 'a') + "\\" + std::string(100, 'b') + "\\x"},
      {"//?/C:/" + kDeepSlashed, "\\\\?\\C:\\" + kDeep},
      {"\\\\.\\UNC\\server\\share\\" + kDeep, "\\\\?\\UNC\\server\\share\\" + kDeep},
      {"\\\\.\\Volume{1}\\" + kDeep, "\\\\?\\Volume{1}\\" + kDeep},
      // A current directory in the long form itself.
      {kDeep, "\\\\?\\C:\\work\\" + kDeep, "\\\\?\\C:\\work"},
      {kDeep, "\\\\?\\UNC\\server\\share\\" + kDeep, "\\\\?\\UNC\\server\\share"},
      // Already in the long form: the system takes it exactly as written.
      {"\\\\?\\C:\\" + kDeep + "\\..\\.\\f1.tga.", "\\\\?\\C:\\" + kDeep + "\\..\\.\\f1.tga."},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      // Nothing the system could resolve: left for it to refuse.
      {"q:" + kDeep, "q:" + kDeep},
      {"\\\\server\\\\" + kDeep, "\\\\server\\\\" + kDeep},
      {"\\\\" + std::string(300, 'a'), "\\\\" + std::string(300, 'a')},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windowsSystemPath(row.path, currentDirectories(row.cwd)), row.expected)
        << row.path << " in " << row.cwd;
  }
}

TEST(WindowsSystemPath, AbsolutePathsNeverAskForTheCurrentDirectory) {
  int calls = 0;
  const CurrentDirectoryFn counting = [&calls](std::string_view) {
    ++calls;
    return std::string("C:\\work");
  };
  for (const std::string& path :
       {std::string("C:\\x"), "C:\\" + kDeep, "\\\\server\\share\\" + kDeep, "\\\\?\\C:\\" + kDeep,
        "\\\\.\\C:\\" + kDeep}) {
    windowsSystemPath(path, counting);
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace fm::sys
