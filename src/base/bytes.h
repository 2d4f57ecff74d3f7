// Byte buffers that reads fill: growing one leaves the new bytes undefined
// instead of zero-filling them first, since the read overwrites them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace fm {

// Blocks of a megabyte or more are whole 2 MiB pages, aligned, so that a
// system that backs memory with huge pages (sys::adviseHugePages) can map a
// fresh frame's buffer a few pages at a time instead of one per 4 KiB:
// first touching fresh memory is much of what a run's large buffers cost.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;
inline constexpr size_t kLargeBlockFrom = size_t{1} << 20;

// The bytes a block for `bytes` takes.
constexpr size_t blockBytes(size_t bytes) {
  if (bytes < kLargeBlockFrom) return bytes;
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

  // n is at most max_size(), which the container checks first, so the
  // rounding cannot wrap.
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlockFrom) return std::allocator<T>::allocate(n);
    return static_cast<T*>(::operator new (blockBytes(bytes), std::align_val_t{kHugePageBytes}));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlockFrom) {
      std::allocator<T>::deallocate(p, n);
    } else {
      // Unsized: not every compiler declares the sized form by default.
      ::operator delete (p, std::align_val_t{kHugePageBytes});
    }
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Bytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

}  // namespace fm
