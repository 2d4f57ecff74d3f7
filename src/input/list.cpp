// Expanding the input pattern into the ordered list of frame files.
//
// A pattern without meta characters names one path, kept exactly as typed
// when something exists there. Otherwise the pattern is split into a
// directory part and a name part; the directory part is listed by the same
// rules when it holds meta characters itself, and every directory found is
// scanned for the name part. Within a directory, names are taken in byte
// order, so the frame order never depends on the locale or the file system.
#include <algorithm>

#include "input/input.h"
#include "input/path.h"

namespace fm {
namespace {

using path::PathStyle;

// Appends the entries of dir that match name to out, in byte order.
// Directories that are missing or unreadable add nothing.
Status scanDirectory(sys::FileSystem& fs, PathStyle style, const std::string& dir,
                     const std::string& name, std::vector<std::string>& out) {
  if (!fs.isDirectory(dir)) return {};
  std::optional<std::vector<std::string>> names = fs.readDirectoryNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  for (const std::string& entry : *names) {
    Result<bool> matched = path::match(style, name, entry);
    if (!matched) return matched.error();
    if (*matched) out.push_back(path::join(style, dir, entry));
  }
  return {};
}

// The directory part of a split pattern as something that can be listed,
// and the length of its volume-name prefix that is never searched for meta
// characters.
struct GlobDir {
  size_t prefix;
  std::string dir;
};

GlobDir normaliseDirectory(PathStyle style, const std::string& dir) {
  if (dir.empty()) return {0, "."};
  size_t vol = path::volumeNameLength(style, dir);
  if (vol + 1 == dir.size() && path::isSeparator(style, dir.back())) {
    return {vol + 1, dir};  // a root stays as it is
  }
  if (vol == dir.size() && dir.size() == 2) {
    return {vol, dir + "."};  // "C:" is the drive's current directory
  }
  if (vol >= dir.size()) vol = dir.size() - 1;
  return {vol, dir.substr(0, dir.size() - 1)};  // drop the trailing separator
}

}  // namespace

Result<std::vector<std::string>> listInputFiles(const std::string& pattern, sys::FileSystem& fs,
                                                sys::PathStyle style) {
  if (!path::hasMeta(pattern)) {
    if (!fs.exists(pattern)) return std::vector<std::string>{};
    return std::vector<std::string>{pattern};
  }

  const path::Split parts = path::split(style, pattern);
  const GlobDir d = normaliseDirectory(style, parts.dir);
  std::vector<std::string> files;

  if (!path::hasMeta(std::string_view(d.dir).substr(d.prefix))) {
    Status s = scanDirectory(fs, style, d.dir, parts.file, files);
    if (!s) return s.error();
    return files;
  }

  // A directory part that cannot be shortened further would recurse forever.
  if (d.dir == pattern) return Error{"syntax error in pattern"};

  Result<std::vector<std::string>> dirs = listInputFiles(d.dir, fs, style);
  if (!dirs) return dirs.error();
  for (const std::string& dir : *dirs) {
    Status s = scanDirectory(fs, style, dir, parts.file, files);
    if (!s) return s.error();
  }
  return files;
}

}  // namespace fm
