// Reading a large file in parts on a pool's threads, as the services of
// both systems do it (posix.cpp, windows.cpp): each part is read at its own
// offset from where the read started, and the parts count as far as they
// join up without a gap, so that a file that shrank meanwhile reads as a
// plain read would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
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

// Joins part on to those before it: false where the join ends with it (it
// failed, or came short of a whole part: a gap follows).
template <class Code>
bool joinOn(const Part<Code>& part, size_t size, Joined<Code>& joined) {
  if (part.error != 0) {
    joined.error = part.error;
    return false;
  }
  joined.bytes = std::min(joined.bytes + part.got, size);
  return part.got == kSize;
}

template <class Code>
Joined<Code> join(const std::vector<Part<Code>>& parts, size_t size) {
  Joined<Code> joined;
  for (const Part<Code>& part : parts) {
    if (!joinOn(part, size, joined)) break;
  }
  return joined;
}

// Tells a reader's caller the bytes from the start of out that are in, as
// join() would count them, each time they grow while the parts come in on
// any threads: one thread at a time, in increasing order, the thread whose
// part made them grow telling, or the one already telling telling more.
template <class Code>
class Progress {
 public:
  using Tell = std::function<void(std::span<const uint8_t>)>;
  Progress(const std::vector<Part<Code>>& parts, size_t size, const uint8_t* out, const Tell& tell)
      : parts_(parts), size_(size), out_(out), tell_(tell), done_(parts.size()) {}

  // After the reads of part k, on the thread that made them.
  void done(size_t k) {
    if (!tell_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_[k] = 1;
    if (telling_) return;
    telling_ = true;
    for (;;) {
      const size_t before = joined_.bytes;
      for (; !ended_ && next_ < parts_.size() && done_[next_] != 0; ++next_) {
        ended_ = !joinOn(parts_[next_], size_, joined_);
      }
      if (joined_.bytes == before) break;
      const size_t now = joined_.bytes;
      lock.unlock();
      tell_(std::span<const uint8_t>(out_, now));
      lock.lock();
    }
    telling_ = false;
  }

 private:
  const std::vector<Part<Code>>& parts_;
  const size_t size_;
  const uint8_t* const out_;
  const Tell& tell_;
  std::mutex mutex_;
  std::vector<uint8_t> done_;  // by part
  size_t next_ = 0;            // the first part not joined
  Joined<Code> joined_;
  bool ended_ = false;  // at a gap, a failure or the end
  bool telling_ = false;
};

}  // namespace fm::sys::read_parts
