#include "system/windows_path.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/windows_path_rules.h"

namespace fm::sys {
namespace {

using base::isDrive;
constexpr auto isSeparator = base::isWindowsSeparator;

// The system counts UTF-16 units: one per code point, two beyond U+FFFF.
size_t utf16Length(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if ((b & 0xC0) != 0x80) ++n;
    if (b >= 0xF0) ++n;
  }
  return n;
}

// The name at the front of text and what follows it, its separator
// included.
std::pair<std::string_view, std::string_view> firstName(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && !isSeparator(text[n])) ++n;
  return {text.substr(0, n), text.substr(n)};
}

enum class Root { Drive, Share, Device };

// A full path taken apart: what it stands on, then its names with "." and
// ".." already resolved (".." never climbs above the root).
struct FullPath {
  Root root;
  std::string volume;  // "C:", "server\share", or a device's name
  std::vector<std::string_view> names;

  void add(std::string_view text) {
    while (!text.empty()) {
      if (isSeparator(text[0])) {
        text.remove_prefix(1);
        continue;
      }
      auto [name, rest] = firstName(text);
      text = rest;
      if (name == "..") {
        if (!names.empty()) names.pop_back();
      } else if (name != ".") {
        names.push_back(name);
      }
    }
  }

  std::string spelled(std::string_view prefix) const {
    std::string text(prefix);
    text += volume;
    if (names.empty()) text += '\\';
    for (const std::string_view name : names) {
      text += '\\';
      text += name;
    }
    return text;
  }
};

bool isUnc(std::string_view name) {
  return name.size() == 3 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 'n' &&
         (name[2] | 0x20) == 'c';
}

// The root of an absolute path, and in rest what follows it: "C:\...",
// "\\server\share...", the device forms "\\.\X..." and "\\?\X...", and
// within those "UNC\server\share...". Nothing for any other path, nor for a
// share or device without a name.
std::optional<FullPath> rootOf(std::string_view path, std::string_view& rest) {
  if (path.size() >= 3 && isDrive(path.substr(0, 2)) && isSeparator(path[2])) {
    rest = path.substr(2);
    return FullPath{Root::Drive, std::string(path.substr(0, 2)), {}};
  }
  // Otherwise only a share's volume name, "\\server\share", where the server
  // may be a device's "." or "?". (A drive here has no root: "C:x".)
  if (base::windowsVolumeLength(path) <= 2) return std::nullopt;
  std::string_view after = path.substr(2);
  std::optional<base::ServerAndShare> names = base::serverAndShare(after);  // as the length says
  if (names->server == "." || names->server == "?") {
    // A device: its name stands where a share's would.
    const std::string_view device = names->share;
    const std::string_view afterDevice = after.substr(names->length());
    if (!isUnc(device)) {
      rest = afterDevice;
      return FullPath{isDrive(device) ? Root::Drive : Root::Device, std::string(device), {}};
    }
    if (afterDevice.empty()) return std::nullopt;
    after = afterDevice.substr(1);
    names = base::serverAndShare(after);
    if (!names) return std::nullopt;
  }
  rest = after.substr(names->length());
  return FullPath{Root::Share, std::string(names->server) + '\\' + std::string(names->share), {}};
}

// The system's own last step: a last name (not "." or "..") loses its
// trailing dots and spaces, so "frame.tga." opens "frame.tga". tail is
// the part of the path after its root or drive.
void trimLastName(std::string_view tail, FullPath& full) {
  if (tail.empty() || isSeparator(tail.back()) || full.names.empty()) return;
  size_t start = tail.size();
  while (start > 0 && !isSeparator(tail[start - 1])) --start;
  const std::string_view last = tail.substr(start);
  if (last == "." || last == "..") return;
  std::string_view& name = full.names.back();
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.empty()) full.names.pop_back();
}

}  // namespace

std::string windowsSystemPath(std::string_view path, const CurrentDirectoryFn& currentDirectory) {
  if (path.starts_with("\\\\?\\")) return std::string(path);
  std::string_view rest;
  std::optional<FullPath> full = rootOf(path, rest);
  std::string base;  // the current directory, which full's names may point into
  if (full) {
    full->add(rest);
  } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    return std::string(path);  // a share or device without a name: the system refuses it
  } else {
    std::string_view drive;
    rest = path;
    if (path.size() >= 2 && isDrive(path.substr(0, 2))) {
      drive = path.substr(0, 2);
      rest = path.substr(2);
    }
    base = currentDirectory(drive);
    std::string_view baseRest;
    full = rootOf(base, baseRest);
    // Without a usable current directory the system's own answer stands.
    if (!full) return std::string(path);
    // A rooted path starts at the root of the current directory's volume.
    if (drive.empty() && !rest.empty() && isSeparator(rest[0])) baseRest = {};
    full->add(baseRest);
    full->add(rest);
  }
  trimLastName(rest, *full);

  static constexpr std::string_view kPlainPrefix[] = {"", "\\\\", "\\\\.\\"};
  static constexpr std::string_view kLongPrefix[] = {"\\\\?\\", "\\\\?\\UNC\\", "\\\\?\\"};
  const auto root = static_cast<size_t>(full->root);
  const size_t length = std::max(utf16Length(path), utf16Length(full->spelled(kPlainPrefix[root])));
  if (length < kLongPathFrom) return std::string(path);
  return full->spelled(kLongPrefix[root]);
}

}  // namespace fm::sys
