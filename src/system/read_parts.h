// Reading a large file in parts on a pool's threads, as the services of
// both systems do it (posix.cpp, windows.cpp): each part is read at its own
// offset from where the read started, and the parts count as far as they
// join up without a gap, so that a file that shrank meanwhile reads as a
// plain read would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fm::sys::read_parts {

// Reads with this much or more left to read are split.
inline constexpr size_t kFrom = size_t{2} << 20;
// The size of a part; the last one may be shorter.
inline constexpr size_t kSize = size_t{1} << 20;

// The capacity for a read buffer that must grow to hold size bytes: a
// little more, since the frames of one sequence differ in file size by a
// few bytes or per cent, and memory the system hands out fresh must be
// mapped and zeroed page by page, which for large frames costs more than
// the read itself.
inline constexpr size_t grownCapacity(size_t size) { return size + size / 16; }

// What the reads of one part got; error is the system's code, 0 for none.
template <class Code>
struct Part {
  size_t got = 0;
  Code error = 0;
};

// One part per kSize of size bytes.
template <class Code>
std::vector<Part<Code>> partsOf(size_t size) {
  return std::vector<Part<Code>>((size + kSize - 1) / kSize);
}

// The bytes in from the start without a gap (at most size), or the error of
// the first part that failed before a gap.
template <class Code>
struct Joined {
  size_t bytes = 0;
  Code error = 0;
};

template <class Code>
Joined<Code> join(const std::vector<Part<Code>>& parts, size_t size) {
  Joined<Code> joined;
  for (const Part<Code>& part : parts) {
    if (part.error != 0) return {joined.bytes, part.error};
    joined.bytes += part.got;
    if (part.got < kSize) break;
  }
  joined.bytes = std::min(joined.bytes, size);
  return joined;
}

}  // namespace fm::sys::read_parts
