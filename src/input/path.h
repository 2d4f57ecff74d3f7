// Path rules over a path style, so both styles are testable on any host.
//
// Windows style: '\' and '/' both separate; a path may start with a volume
// name, a drive ("C:") or a share ("\\server\share"), which is never split;
// cleaned paths use '\'. The separators and volume names are those of
// base/windows_path_rules.h, which the system's services read paths by too.
// POSIX style: '/' alone separates; '\' is an ordinary character; there are
// no volume names.
//
// Patterns (both styles): '*' matches any run of non-separators, '?' one
// character, "[...]" / "[^...]" a class of characters and ranges "a-z". The
// backslash never escapes. Characters are UTF-8 code points.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "system/system.h"

namespace fm::input {

using sys::PathStyle;

bool isSeparator(PathStyle style, char c);
char separator(PathStyle style);

// Length of the leading volume name ("C:", "\\server\share"); 0 for none
// (as always in the POSIX style).
size_t volumeNameLength(PathStyle style, std::string_view path);

// Whether the text holds '*', '?' or '['.
bool hasMeta(std::string_view text);

// Split after the last separator; the volume name is never split. Both
// parts are views of path.
struct Split {
  std::string_view dir;
  std::string_view file;
};
Split split(PathStyle style, std::string_view path);

// The shortest equivalent path by text alone: separators become the style's
// own, runs of them shrink to one, "." elements go, "x\.." pairs go, ".." at
// the start of a rooted path goes; an empty result is ".".
std::string clean(PathStyle style, std::string_view path);

// dir and name joined with one separator, then cleaned.
std::string join(PathStyle style, std::string_view dir, std::string_view name);

// Whether the whole of name matches pattern; "syntax error in pattern" when
// matching reaches a malformed part of the pattern.
Result<bool> match(PathStyle style, std::string_view pattern, std::string_view name);

}  // namespace fm::input
