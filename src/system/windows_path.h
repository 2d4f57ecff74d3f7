// How a Windows path reaches the system's wide-character calls.
//
// Without a manifest and a registry setting, the system refuses a path of
// MAX_PATH (260) characters or more, its terminating NUL counted. A path in
// the "\\?\" form is exempt, and is also taken exactly as written: no
// current directory, no '/' for '\', no "." or ".." removed, no trailing dots
// trimmed. So a long path is handed over in that form, after doing here what
// the system would otherwise have done to it.
//
// A pure text function, so that it is tested on every host; the calls that
// ask the system for its current directories stay in windows.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace fm::sys {

// Full paths of this many UTF-16 units or more take the long form: twelve
// below MAX_PATH, the margin the system keeps for a directory, so that a
// directory with "\*" added for a listing is covered too.
inline constexpr size_t kLongPathFrom = 248;

// The current directory of a drive ("C:"), or the process's own for "".
// Absolute, UTF-8; either separator.
using CurrentDirectoryFn = std::function<std::string(std::string_view drive)>;

// The path to hand to the system for path, as the program holds it (UTF-8,
// '\' or '/'): path itself while its full form is shorter than
// kLongPathFrom; otherwise the full form in the "\\?\" form ("\\?\C:\..."
// for drives, "\\?\UNC\server\share\..." for shares), separators '\', runs
// of them, "." and ".." resolved, and the trailing dots and spaces of the
// last name trimmed as the system trims them. A path already starting with
// "\\?\" is returned as is. A relative path ("x"), a drive-relative one
// ("C:x") and a rooted one ("\x") are resolved against currentDirectory,
// which is not called for an absolute path.
std::string windowsSystemPath(std::string_view path, const CurrentDirectoryFn& currentDirectory);

}  // namespace fm::sys
