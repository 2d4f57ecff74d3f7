// Preloaded into the program (LD_PRELOAD) by hostile_e2e.py's MallocFailures
// group: the C library's allocation functions, counted from the process's
// first allocation on, fail with ENOMEM at FM_FAIL_AT (one number), or from
// it on when FM_FAIL_ONWARD is 1. With FM_FAIL_COUNT naming a file, the
// count is written there at exit. glibc only: it forwards to glibc's own
// functions.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<long> counted{0};

// getenv allocates nothing, so the settings can be read on every call.
bool failing() {
  const long n = counted.fetch_add(1);
  const char* at = std::getenv("FM_FAIL_AT");
  if (at == nullptr) return false;
  const long failAt = std::strtol(at, nullptr, 10);
  const char* onward = std::getenv("FM_FAIL_ONWARD");
  if (n == failAt || (onward != nullptr && onward[0] == '1' && n > failAt)) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

__attribute__((destructor)) void writeCount() {
  const char* path = std::getenv("FM_FAIL_COUNT");
  if (path == nullptr) return;
  char text[24];
  size_t size = 0;
  for (long v = counted.load(); size == 0 || v > 0; v /= 10)
    text[size++] = static_cast<char>('0' + v % 10);
  for (size_t i = 0; i < size / 2; ++i) {
    const char c = text[i];
    text[i] = text[size - 1 - i];
    text[size - 1 - i] = c;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text, size);
  ::close(fd);
}

}  // namespace

extern "C" {
void* malloc(size_t size) { return failing() ? nullptr : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return failing() ? nullptr : __libc_calloc(count, size); }
void* realloc(void* p, size_t size) { return failing() ? nullptr : __libc_realloc(p, size); }
void* aligned_alloc(size_t alignment, size_t size) {
  return failing() ? nullptr : __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
  return failing() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void** p, size_t alignment, size_t size) {
  if (failing()) return ENOMEM;
  *p = __libc_memalign(alignment, size);
  return *p != nullptr ? 0 : ENOMEM;
}
}
