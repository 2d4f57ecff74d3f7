// Preloaded into the program (LD_PRELOAD) by hostile_e2e.py's WriteFailures
// group: the writes to regular files (write, pwrite), counted from the
// process's start, fail at FM_FAIL_WRITE_AT (one number) as FM_FAIL_WRITE_HOW
// says: "eio" or "enospc" fail it with that error; "short" writes half of
// its bytes and fails the next write to a regular file with ENOSPC, as a
// disk that fills up part way through does. With FM_FAIL_COUNT naming a
// file, the count is written there at exit. glibc only.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

std::atomic<long> counted{0};
std::atomic<bool> failNext{false};

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// What to do with a write of count bytes to fd: 0 lets it through, -1
// fails it (errno set), and a positive number writes that many bytes only.
long fault(int fd, size_t count) {
  if (!regular(fd)) return 0;
  const long n = counted.fetch_add(1);
  if (failNext.exchange(false)) {
    errno = ENOSPC;
    return -1;
  }
  const char* at = std::getenv("FM_FAIL_WRITE_AT");
  const char* how = std::getenv("FM_FAIL_WRITE_HOW");
  if (at == nullptr || how == nullptr || n != std::strtol(at, nullptr, 10)) return 0;
  if (std::strcmp(how, "short") == 0 && count > 1) {
    failNext = true;
    return static_cast<long>(count / 2);
  }
  errno = std::strcmp(how, "eio") == 0 ? EIO : ENOSPC;
  return -1;
}

__attribute__((destructor)) void writeCount() {
  const char* path = std::getenv("FM_FAIL_COUNT");
  if (path == nullptr) return;
  char text[24];
  size_t size = 0;
  for (long v = counted.load(); size == 0 || v > 0; v /= 10) {
    text[size++] = static_cast<char>('0' + v % 10);
  }
  for (size_t i = 0; i < size / 2; ++i) {
    const char c = text[i];
    text[i] = text[size - 1 - i];
    text[size - 1 - i] = c;
  }
  static const WriteFn realWrite = real<WriteFn>("write");
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)realWrite(fd, text, size);
  ::close(fd);
}

}  // namespace

extern "C" {
ssize_t write(int fd, const void* bytes, size_t count) {
  static const WriteFn realWrite = real<WriteFn>("write");
  const long f = fault(fd, count);
  if (f < 0) return -1;
  return realWrite(fd, bytes, f > 0 ? static_cast<size_t>(f) : count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static const PwriteFn realPwrite = real<PwriteFn>("pwrite");
  const long f = fault(fd, count);
  if (f < 0) return -1;
  return realPwrite(fd, bytes, f > 0 ? static_cast<size_t>(f) : count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset) {
  return pwrite(fd, bytes, count, offset);
}
}
