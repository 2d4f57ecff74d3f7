/*
 * Tests of the Windows path rules on text alone: what counts as a drive, how long a volume name
 * is, and how its server and share come apart.
 */
#include "base/windows_path_rules.h"

#include <gtest/gtest.h>

#include <string_view>

namespace fm::base {
namespace {

// '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so they catch a range that is off by
// one. The whole text must be the drive, which rules out "C:\".
TEST(WindowsPathRules, DrivesAreOneLetterAndAColon) {
  for (const std::string_view text : {"C:", "c:", "Z:"}) EXPECT_TRUE(isDrive(text)) << text;
  for (const std::string_view text : {"", "C", "1:", "@:", "[:", "CC:", "C:\\", ":C"}) {
    EXPECT_FALSE(isDrive(text)) << text;
  }
}

// The volume name ends where the share's name ends; the server and share
// are each one non-empty name, with either separator anywhere.
TEST(WindowsPathRules, VolumeNamesAndTheirServerAndShare) {
  struct Row {
    std::string_view path;
    // 0 means that the path has no volume name.
    size_t length;
    std::string_view server;
    std::string_view share;
  };
  const Row rows[] = {
      {"C:", 2, "", ""},
      {"C:x\\y", 2, "", ""},
      {"\\\\srv\\shr", 9, "srv", "shr"},
      {"/\\srv/shr\\x", 9, "srv", "shr"},
      {"\\\\srv\\shr\\", 9, "srv", "shr"},
      {"\\\\?\\UNC\\srv", 7, "?", "UNC"},
      {"\\\\srv", 0, "", ""},
      {"\\\\srv\\", 0, "", ""},
      {"\\\\srv\\\\shr", 0, "", ""},
      {"\\\\\\srv\\shr", 0, "", ""},
      {"\\srv\\shr", 0, "", ""},
      {"srv\\shr", 0, "", ""},
      {"", 0, "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(windowsVolumeLength(r.path), r.length) << r.path;
    // Drives and paths without a volume have no server to compare; substr(2) would throw on a path
    // under two characters.
    if (r.path.size() < 2 || r.server.empty()) continue;
    const auto names = serverAndShare(r.path.substr(2));
    ASSERT_TRUE(names.has_value()) << r.path;
    EXPECT_EQ(names->server, r.server) << r.path;
    EXPECT_EQ(names->share, r.share) << r.path;
    // The two leading separators were cut off: "srv\shr" is 7 long, the volume 9.
    EXPECT_EQ(names->length(), r.length - 2) << r.path;
  }
}

}  // namespace
}  // namespace fm::base
