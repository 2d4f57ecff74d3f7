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

namespace fm::input {
namespace {

// Appends the entries of dir that match name to out, in byte order.
// Directories that are missing or unreadable add nothing.
Status scanDirectory(sys::FileSystem& fs, PathStyle style, const std::string& dir,
                     const std::string& name, std::vector<std::string>& out) {
  if (!fs.isDirectory(dir)) return {};
  std::optional<std::vector<std::string>> names = fs.readDirectoryNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  for (const std::string& entry : *names) {
    Result<bool> matched = match(style, name, entry);
    if (!matched) return matched.error();
    if (*matched) out.push_back(join(style, dir, entry));
  }
  return {};
}

// The directory part of a split pattern as something that can be listed,
// and the length of its volume-name prefix that is never searched for meta
// characters. The text is a view of dir, of a literal, or of spare.
struct GlobDir {
  size_t prefix;
  std::string_view dir;
};

GlobDir normaliseDirectory(PathStyle style, std::string_view dir, std::string& spare) {
  if (dir.empty()) return {0, "."};
  size_t vol = volumeNameLength(style, dir);
  if (vol + 1 == dir.size() && isSeparator(style, dir.back())) {
    return {vol + 1, dir};  // a root stays as it is
  }
  if (vol == dir.size() && dir.size() == 2) {
    spare = std::string(dir) + ".";  // "C:" is the drive's current directory
    return {vol, spare};
  }
  if (vol >= dir.size()) vol = dir.size() - 1;
  return {vol, dir.substr(0, dir.size() - 1)};  // drop the trailing separator
}

}  // namespace

Result<std::vector<std::string>> listInputFiles(const std::string& pattern, sys::FileSystem& fs,
                                                sys::PathStyle style) {
  // A directory part with meta characters is listed by the same rules, and
  // each directory found is scanned with the name part. The levels are
  // peeled off in a loop, as views of the pattern, rather than by
  // recursion: a pattern of tens of thousands of "*/" must neither overflow
  // the stack nor copy the pattern once per level.
  std::vector<std::string_view> names;  // name parts, the outermost first
  std::string_view current = pattern;
  std::string spare;
  std::vector<std::string> files;
  for (;;) {
    if (!hasMeta(current)) {
      std::string literal(current);
      if (fs.exists(literal)) files.push_back(std::move(literal));
      break;
    }
    const auto [dir, name] = split(style, current);
    const GlobDir d = normaliseDirectory(style, dir, spare);
    if (!hasMeta(d.dir.substr(d.prefix))) {
      Status s = scanDirectory(fs, style, std::string(d.dir), std::string(name), files);
      if (!s) return s.error();
      break;
    }
    // A directory part that cannot be shortened further would never end.
    if (d.dir == current) return Error{"syntax error in pattern"};
    names.push_back(name);
    current = d.dir;
  }

  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    const std::string part(*name);
    std::vector<std::string> found;
    for (const std::string& dir : files) {
      Status s = scanDirectory(fs, style, dir, part, found);
      if (!s) return s.error();
    }
    files = std::move(found);
  }
  return files;
}

}  // namespace fm::input
