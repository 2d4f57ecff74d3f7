/*
 * Measures the volume at the start of a Windows path, trying a drive first, then two separators
 * followed by a server and a share.
 */
#include "base/windows_path_rules.h"

namespace fm::base {
namespace {

// The name at the front of text: up to its first separator.
std::string_view firstName(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && !isWindowsSeparator(text[n])) ++n;
  return text.substr(0, n);
}

}  // namespace

bool isDrive(std::string_view text) {
  return text.size() == 2 && text[1] == ':' &&
         ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

std::optional<ServerAndShare> serverAndShare(std::string_view text) {
  const std::string_view server = firstName(text);
  // A server that fills the text has no separator after it; past this test, skipping one stays in
  // range.
  if (server.empty() || server.size() == text.size()) return std::nullopt;
  const std::string_view share = firstName(text.substr(server.size() + 1));
  if (share.empty()) return std::nullopt;
  return ServerAndShare{server, share};
}

size_t windowsVolumeLength(std::string_view path) {
  if (isDrive(path.substr(0, 2))) return 2;
  if (path.size() < 2 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1])) return 0;
  const std::optional<ServerAndShare> names = serverAndShare(path.substr(2));
  // "\\srv\pub\x" gives 2 + (3 + 1 + 3) = 9, leaving out the separator after the share.
  return names ? 2 + names->length() : 0;
}

}  // namespace fm::base
