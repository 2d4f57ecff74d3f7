// The volume and separator rules of Windows paths, as text alone. The
// listing's path rules (input/path.h) split and clean by them, and the
// paths handed to the system (system/windows_path.h) are resolved by them,
// so both read a path's start the same way. No call to the system here:
// the rules are tested on every host.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace fm::base {

// '\' and '/' both separate the names of a Windows path.
constexpr bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// Whether text is a drive and nothing else: one ASCII letter and a colon.
bool isDrive(std::string_view text);

// The two names that make a share, "server\share", at the start of text:
// each non-empty and free of separators, with one separator (either) between
// them. The views are into text.
struct ServerAndShare {
  std::string_view server;
  std::string_view share;
  size_t length() const { return server.size() + 1 + share.size(); }
};
std::optional<ServerAndShare> serverAndShare(std::string_view text);

// Length of the volume name at the start of a Windows path: 2 for a drive
// ("C:"), all of "\\server\share" for a share (two separators, then
// serverAndShare), 0 for none. Any names will do, "." and "?" included:
// "\\.\C:" and "\\?\C:" are the system's device and long-path forms of a
// drive, and must stay whole.
size_t windowsVolumeLength(std::string_view path);

}  // namespace fm::base
