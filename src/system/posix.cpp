// POSIX implementation of the operating-system services.
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "system/parallel.h"
#include "system/read_parts.h"
#include "system/system.h"

namespace fm::sys {
namespace {

// The system's description of errno, with a lower-case first letter so that
// it reads as the tail of "open PATH: no such file or directory".
std::string systemMessage(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error fileError(std::string_view word, const std::string& path, int err) {
  return Error{std::string(word) + " " + path + ": " + systemMessage(err), err == ENOENT};
}

// The system reads a path up to its first NUL byte, so a name that holds
// one would quietly stand for a shorter one: such paths never reach it.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A listing question that failed for want of memory is no answer about the
// path: it ends the run as any allocation that fails does.
void failForMemory(int err) {
  if (err == ENOMEM) throw std::bad_alloc();
}

void writeFully(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void startElsewhere(std::thread& thread, size_t k) {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  const int cpu = sched_getcpu();
  if (count < 2 || cpu < 0) return;
  const auto here = static_cast<size_t>(cpu);
  size_t target = here;
  for (size_t step = 0; step < k % static_cast<size_t>(count);) {
    target = (target + 1) % CPU_SETSIZE;
    if (CPU_ISSET(target, &allowed)) ++step;
  }
  if (target == here) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(target, &one);
  // A queued thread moves at once to a processor it is bound to, and stays
  // there when the binding is lifted.
  if (pthread_setaffinity_np(thread.native_handle(), sizeof one, &one) != 0) return;
  (void)pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
#else
  (void)thread;
  (void)k;
#endif
}

// A first touch of a full-HD frame's bytes then takes a few page faults
// instead of thousands, and on a virtual machine each fault may cost tens
// of microseconds.
void adviseHugePages(void* buffer, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = kLargeBufferAlignment;
  if (size < kHugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)size;
#endif
}

namespace {

// An open descriptor and the path it was opened under, which every failure
// text names. Closed on destruction unless close() was called.
class Descriptor {
 public:
  Descriptor(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fileError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

FileIdentity identityFrom(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// What the system says of a file once, when it is opened: a run opens
// thousands of small files, and asking again costs as much as reading one.
class PosixInputFile final : public InputFile {
 public:
  std::optional<FileIdentity> identity() const override {
    if (!stat_) return std::nullopt;
    return identityFrom(*stat_);
  }

  PosixInputFile(int fd, std::string path) : file_(fd, std::move(path)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) stat_ = st;
  }

  bool isRegular() const { return stat_ && S_ISREG(stat_->st_mode); }

  Status readAllInto(Bytes& bytes, ThreadPool& pool, const ReadProgress& progress) override {
    bytes.clear();
    size_t expected = 0;  // what the file's size says is left, when known
    if (stat_ && S_ISREG(stat_->st_mode) && stat_->st_size > 0) {
      const off_t pos = position();
      if (pos >= 0 && pos < stat_->st_size) expected = static_cast<size_t>(stat_->st_size - pos);
    }
    atStart_ = false;
    if (bytes.capacity() < expected) {
      bytes = Bytes();
      bytes.reserve(read_parts::grownCapacity(expected));
      adviseHugePages(bytes);
    }
    bytes.resize(expected);
    size_t used = 0;
    if (expected >= read_parts::kFrom) {
      Result<size_t> got = readInParallel(bytes.data(), expected, pool, progress);
      if (!got) return got.error();
      used = *got;
      // Carry on from there as a plain read would: the file may have grown.
      if (::lseek(file_.fd(), static_cast<off_t>(used), SEEK_CUR) < 0) {
        return fileError("read", file_.path(), errno);
      }
    }
    for (;;) {
      // A regular file is read to the size it had when it was opened; it
      // takes no further read to find its end.
      if (expected > 0 && used == expected) break;
      if (used == bytes.size()) {
        // The expected bytes are in (or none were): make sure of the end
        // with a small read rather than growing (and copying) the whole
        // buffer for it.
        uint8_t probe[4096];
        ssize_t n = ::read(file_.fd(), probe, sizeof probe);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fileError("read", file_.path(), errno);
        }
        if (n == 0) break;
        // The file is longer than it said (or its size is unknown).
        bytes.resize(std::max(bytes.size() * 2, used + 65536));
        std::memcpy(bytes.data() + used, probe, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        continue;
      }
      ssize_t n = ::read(file_.fd(), bytes.data() + used, bytes.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileError("read", file_.path(), errno);
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    bytes.resize(used);
    return {};
  }

  std::optional<uint64_t> placedSize() const override {
    if (!isRegular()) return std::nullopt;
    return static_cast<uint64_t>(stat_->st_size);
  }

  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) override {
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n =
          ::pread(file_.fd(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fileError("read", file_.path(), errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  // From the start, as the file is now.
  void rewind() override {
    atStart_ = ::lseek(file_.fd(), 0, SEEK_SET) == 0;
    struct stat st {};
    stat_.reset();
    if (::fstat(file_.fd(), &st) == 0) stat_ = st;
  }

 private:
  // Copying a large file out of the page cache is the kernel's memcpy; the
  // cores share it, each reading its own part at its own offset. Returns
  // how many bytes from the current position are in without a gap: less
  // than size when the file shrank meanwhile. The position does not move.
  Result<size_t> readInParallel(uint8_t* out, size_t size, ThreadPool& pool,
                                const ReadProgress& progress) {
    const off_t start = ::lseek(file_.fd(), 0, SEEK_CUR);
    if (start < 0) return 0;  // not seekable after all: read it plainly
    auto parts = read_parts::partsOf<int>(size);
    read_parts::Progress<int> told(parts, size, out, progress);
    const auto readPart = [&](size_t k) {
      const size_t offset = k * read_parts::kSize;
      const size_t want = std::min(read_parts::kSize, size - offset);
      read_parts::Part<int>& part = parts[k];
      while (part.got < want) {
        const ssize_t n = ::pread(file_.fd(), out + offset + part.got, want - part.got,
                                  start + static_cast<off_t>(offset + part.got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) part.error = errno;
        if (n <= 0) break;
        part.got += static_cast<size_t>(n);
      }
      told.done(k);
    };
    // A part at a time to whichever thread is free: a read made beside other
    // work is joined by the threads that finish theirs first.
    if (parts.size() >= 3) {
      pool.runTasks(parts.size(), [&](size_t k, size_t) { readPart(k); });
    } else {
      pool.splitWork(parts.size(), 1, 2, [&](size_t begin, size_t end, size_t) {
        for (size_t k = begin; k < end; ++k) readPart(k);
      });
    }
    const read_parts::Joined<int> joined = read_parts::join(parts, size);
    if (joined.error != 0) return fileError("read", file_.path(), joined.error);
    return joined.bytes;
  }

 public:
  Status close() override { return file_.close(); }

 private:
  // Where the next read starts; known without asking until the first read.
  off_t position() const { return atStart_ ? 0 : ::lseek(file_.fd(), 0, SEEK_CUR); }

  Descriptor file_;
  std::optional<struct stat> stat_;
  bool atStart_ = true;
};

// An existing regular file is written over in place, and what is left of
// its old bytes past the new ones is cut off when it is closed (or when
// the object goes without that). Cutting a file to length 0 first would
// free its blocks only for the writes to take new ones: on a file system
// that passes freed blocks on to the disk that waits for the disk, and it
// cost a run of small outputs ten times all its other work on them.
class PosixOutputFile final : public OutputFile {
 public:
  // regular: the file is a regular file; oldSize: the length of the
  // existing regular file opened, else 0.
  PosixOutputFile(int fd, std::string path, std::optional<FileIdentity> identity, bool regular,
                  off_t oldSize)
      : file_(fd, std::move(path)), identity_(identity), regular_(regular), oldSize_(oldSize) {}
  // A run that ends by an exception leaves what it wrote, as a file cut
  // at its creation would hold.
  ~PosixOutputFile() override {
    if (file_.fd() >= 0) (void)cutRest();
  }

  std::optional<FileIdentity> identity() const override { return identity_; }

  Status write(std::span<const uint8_t> bytes) override { return put(bytes, std::nullopt); }

  bool placed() const override { return regular_; }

  Status writeAt(uint64_t offset, std::span<const uint8_t> bytes) override {
    return put(bytes, offset);
  }

  Status cutTo(uint64_t length) override {
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return {};
    const auto to = static_cast<off_t>(length);
    const off_t written = written_.load(std::memory_order_relaxed);
    if (std::max(oldSize_, written) <= to) return {};
    if (Status s = cut(to); !s) return s;
    oldSize_ = std::min(oldSize_, to);
    written_.store(std::min(written, to), std::memory_order_relaxed);
    return {};
  }

  Status close() override {
    if (Status s = cutRest(); !s) {
      (void)file_.close();
      return s;
    }
    return file_.close();
  }

 private:
  // Writes bytes at offset, or where the last write() ended. written_
  // follows the furthest end written, whichever thread wrote it.
  Status put(std::span<const uint8_t> bytes, std::optional<uint64_t> offset) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    uint64_t at = offset ? *offset : static_cast<uint64_t>(written_.load());
    while (left > 0) {
      if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - left) {
        return fileError("write", file_.path(), EFBIG);
      }
      const ssize_t n = offset ? ::pwrite(file_.fd(), p, left, static_cast<off_t>(at))
                               : ::write(file_.fd(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileError("write", file_.path(), errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += static_cast<uint64_t>(n);
      off_t end = written_.load(std::memory_order_relaxed);
      while (
          static_cast<off_t>(at) > end &&
          !written_.compare_exchange_weak(end, static_cast<off_t>(at), std::memory_order_relaxed)) {
      }
    }
    return {};
  }

  // The old bytes past the new ones go; a file that was not there or was
  // no longer than what was written has none.
  Status cutRest() {
    const off_t written = written_.load(std::memory_order_relaxed);
    if (oldSize_ <= written) return {};
    oldSize_ = 0;
    return cut(written);
  }

  Status cut(off_t length) {
    int r;
    do {
      r = ::ftruncate(file_.fd(), length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fileError("write", file_.path(), errno);
    return {};
  }

  Descriptor file_;
  std::optional<FileIdentity> identity_;
  bool regular_;
  off_t oldSize_;
  std::atomic<off_t> written_{0};
};

// Turns the last bytes of an old file of size bytes to zeros.
bool zeroOldEnd(int fd, off_t size) {
  static constexpr uint8_t kZeros[kOldEndBytes] = {};
  const off_t count = std::min<off_t>(size, static_cast<off_t>(kOldEndBytes));
  off_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pwrite(fd, kZeros + done, static_cast<size_t>(count - done), size - count + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

class PosixFileSystem final : public FileSystem {
 public:
  bool exists(const std::string& path) override {
    struct stat st {};
    if (holdsNul(path)) return false;
    if (::lstat(path.c_str(), &st) == 0) return true;
    failForMemory(errno);
    return false;
  }

  bool isDirectory(const std::string& path) override {
    struct stat st {};
    if (holdsNul(path)) return false;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    failForMemory(errno);
    return false;
  }

  std::optional<std::vector<std::string>> readDirectoryNames(const std::string& path) override {
    if (holdsNul(path)) return std::nullopt;
    // The C library allocates the stream with malloc, so a stream that
    // cannot be had is often a matter of memory, not of the folder.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (dir == nullptr) {
      failForMemory(errno);
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        failForMemory(errno);
        break;  // the end, or a failure: keep what was read
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    return names;
  }

  Result<std::unique_ptr<InputFile>> openForReading(const std::string& path) override {
    if (holdsNul(path)) return fileError("open", path, EINVAL);
    int fd;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly
    // forever. With it the open returns at once; reads block again as
    // usual, and a FIFO that no one writes to reads as empty.
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fileError("open", path, errno);
    auto file = std::make_unique<PosixInputFile>(fd, path);
    // Reads of a regular file do not heed O_NONBLOCK; other kinds must
    // block as usual. None of the other flags that F_SETFL changes was
    // asked for, so one call clears it without reading the flags first.
    if (!file->isRegular()) (void)::fcntl(fd, F_SETFL, 0);
    return std::unique_ptr<InputFile>(std::move(file));
  }

  Result<std::unique_ptr<OutputFile>> create(const std::string& path) override {
    if (holdsNul(path)) return fileError("open", path, EINVAL);
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fileError("open", path, errno);
    struct stat st {};
    std::optional<FileIdentity> identity;
    off_t oldSize = 0;
    bool regular = false;
    int err = 0;
    if (::fstat(fd, &st) == 0) {
      identity = identityFrom(st);
      // Only a regular file has old bytes to cut: O_TRUNC would leave any
      // other as it is, and so does this.
      regular = S_ISREG(st.st_mode);
      if (regular) oldSize = st.st_size;
      if (oldSize > 0 && !zeroOldEnd(fd, oldSize)) {
        // Its end cannot be undone in place: cut it all, as O_TRUNC would.
        oldSize = 0;
        if (::ftruncate(fd, 0) != 0) err = errno;
      }
    } else if (::ftruncate(fd, 0) != 0 && errno != EINVAL) {
      // Not known what it holds: cut it now, as O_TRUNC would.
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return fileError("open", path, err);
    }
    return std::unique_ptr<OutputFile>(new PosixOutputFile(fd, path, identity, regular, oldSize));
  }
};

}  // namespace

FileSystem& realFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

namespace {
class ProcessConsole final : public Console {
 public:
  ProcessConsole() {
    // The first trace loads the unwinder, which takes memory: load it now,
    // while there is some, so that the abort's trace needs none.
    void* frame = nullptr;
    (void)::backtrace(&frame, 1);
  }

  void writeStdout(std::string_view text) override { writeFully(STDOUT_FILENO, text); }
  void writeStderr(std::string_view text) override { writeFully(STDERR_FILENO, text); }

  void writeStderrParts(std::span<const std::string_view> parts) override {
    for (const std::string_view part : parts) writeFully(STDERR_FILENO, part);
  }

  // One line per frame as the C library writes it straight to the
  // descriptor: module, mangled name and offset, address. Demangling would
  // take memory.
  void writeStackTrace() override {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    writeFully(STDERR_FILENO, "main thread [running]:\n");
    // Frame 0 is this function.
    if (count > 1) ::backtrace_symbols_fd(frames + 1, count - 1, STDERR_FILENO);
  }

  [[noreturn]] void endProcess(int status) override { endProcessNow(status); }
};
}  // namespace

Console& realConsole() {
  static ProcessConsole console;
  return console;
}

PathStyle nativePathStyle() { return PathStyle::Posix; }

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void writeStdout(std::string_view text) { writeFully(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeFully(STDERR_FILENO, text); }

void exitProcess(int status) { std::exit(status); }

void endProcessNow(int status) {
  (void)std::fflush(nullptr);
  std::_Exit(status);
}

void* allocateLargeBuffer(size_t bytes) {
  const size_t capacity =
      (bytes + kLargeBufferAlignment - 1) / kLargeBufferAlignment * kLargeBufferAlignment;
  void* buffer = std::aligned_alloc(kLargeBufferAlignment, capacity);
  if (buffer != nullptr) adviseHugePages(buffer, capacity);
  return buffer;
}

void freeLargeBuffer(void* buffer) { std::free(buffer); }

}  // namespace fm::sys
