#include "input/path.h"

#include <cstdint>

#include "base/text.h"
#include "base/windows_path_rules.h"

namespace fm::input {
namespace {

const char* const kBadPattern = "syntax error in pattern";

// Characters of patterns and names are UTF-8 code points; an invalid or
// cut-short sequence decodes as U+FFFD of length 1, so every byte is
// consumed exactly once.
using base::decodeUtf8;
constexpr char32_t kRuneError = 0xFFFD;

// The next chunk of a pattern: the stars before it, then the text up to the
// next star outside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inClass = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '*' && !inClass) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One class item character; the chunk must go on after it.
Result<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Error{kBadPattern};
  const base::DecodedChar d = decodeUtf8(chunk);
  chunk.remove_prefix(d.size);
  if ((d.r == kRuneError && d.size == 1) || chunk.empty()) return Error{kBadPattern};
  return d.r;
}

// Matches chunk at the start of s. Returns the rest of s on a match, nothing
// on a mismatch, or the malformed-pattern error when matching reaches one.
struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
  bool bad = false;
};

ChunkMatch matchChunk(PathStyle style, std::string_view chunk, std::string_view s) {
  while (!chunk.empty()) {
    if (s.empty()) return {};
    switch (chunk[0]) {
      case '[': {
        const base::DecodedChar d = decodeUtf8(s);
        s.remove_prefix(d.size);
        chunk.remove_prefix(1);
        if (chunk.empty()) return {false, {}, true};
        const bool negated = chunk[0] == '^';
        if (negated) chunk.remove_prefix(1);
        bool matched = false;
        int items = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && items > 0) {
            chunk.remove_prefix(1);
            break;
          }
          Result<char32_t> lo = classChar(chunk);
          if (!lo) return {false, {}, true};
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            Result<char32_t> h = classChar(chunk);
            if (!h) return {false, {}, true};
            hi = *h;
          }
          if (*lo <= d.r && d.r <= hi) matched = true;
          ++items;
        }
        if (matched == negated) return {};
        break;
      }
      case '?': {
        if (isSeparator(style, s[0])) return {};
        s.remove_prefix(decodeUtf8(s).size);
        chunk.remove_prefix(1);
        break;
      }
      default:
        if (chunk[0] != s[0]) return {};
        s.remove_prefix(1);
        chunk.remove_prefix(1);
        break;
    }
  }
  return {true, s, false};
}

bool containsSeparator(PathStyle style, std::string_view s) {
  for (char c : s)
    if (isSeparator(style, c)) return true;
  return false;
}

}  // namespace

bool isSeparator(PathStyle style, char c) {
  return style == PathStyle::Windows ? base::isWindowsSeparator(c) : c == '/';
}

char separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

size_t volumeNameLength(PathStyle style, std::string_view path) {
  return style == PathStyle::Windows ? base::windowsVolumeLength(path) : 0;
}

bool hasMeta(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

Split split(PathStyle style, std::string_view path) {
  const size_t vol = volumeNameLength(style, path);
  size_t i = path.size();
  while (i > vol && !isSeparator(style, path[i - 1])) --i;
  return {path.substr(0, i), path.substr(i)};
}

std::string clean(PathStyle style, std::string_view original) {
  const char sep = separator(style);
  const size_t volLen = volumeNameLength(style, original);
  std::string volume(original.substr(0, volLen));
  for (char& c : volume)
    if (c == '/') c = sep;
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A share names a directory by itself; a drive alone means its current one.
    if (volLen > 1 && original[1] != ':') return volume;
    return volume + ".";
  }
  const bool rooted = isSeparator(style, path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." must stop backtracking
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(style, path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(style, path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || isSeparator(style, path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back to just before the separator that starts the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !isSeparator(style, path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return volume + out;
}

std::string join(PathStyle style, std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return clean(style, name);
  const char sep = separator(style);
  if (style == PathStyle::Windows && base::isDrive(dir)) {
    // "C:" + "x" stays relative to the drive's current directory.
    return clean(style, std::string(dir) + std::string(name));
  }
  std::string joined = std::string(dir) + sep + std::string(name);
  if (name.empty()) joined.pop_back();
  std::string p = clean(style, joined);
  if (style != PathStyle::Windows || volumeNameLength(style, p) <= 2) return p;
  // Joining must not invent a share name out of a rooted directory and a
  // name; only a directory that already was a share may give one.
  std::string head = clean(style, dir);
  if (volumeNameLength(style, head) > 2) return p;
  std::string tail = clean(style, name);
  if (head.back() == sep) return head + tail;
  return head + sep + tail;
}

Result<bool> match(PathStyle style, std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name unless it holds a separator.
      return !containsSeparator(style, name);
    }
    const ChunkMatch here = matchChunk(style, c.chunk, name);
    // The last chunk must also use up the name; otherwise try the star.
    if (here.ok && (here.rest.empty() || !pattern.empty())) {
      name = here.rest;
      continue;
    }
    if (here.bad) return Error{kBadPattern};
    bool found = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && !isSeparator(style, name[i]); ++i) {
        const ChunkMatch later = matchChunk(style, c.chunk, name.substr(i + 1));
        if (later.ok) {
          if (pattern.empty() && !later.rest.empty()) continue;
          name = later.rest;
          found = true;
          break;
        }
        if (later.bad) return Error{kBadPattern};
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace fm::input
