// Operating-system services. Nothing outside this library talks to the
// operating system; listing, loading and writing go through FileSystem so
// that tests can run them against an in-memory tree.
//
// Failure texts of file operations are "WORD PATH: MESSAGE", WORD being
// "open" (also for create), "read", "write" or "close", PATH the path as it
// was handed in, and MESSAGE the system's own description of the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "system/parallel.h"

namespace fm::sys {

// What tells one file from another whatever path reaches it: the same file
// under two names (a hard link), through a symbolic link or spelled two
// ways has one identity.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file opened for reading (it may be a directory: opening one works, and
// reading it is what fails).
class InputFile {
 public:
  virtual ~InputFile() = default;
  // What a large file's reader may tell its caller while it reads: the
  // bytes from the start that are in without a gap, more of them at each
  // call, on one thread at a time, so that the caller can look at each
  // part while it is still in the processor's cache. It must not throw.
  // A reader may tell it nothing, and it is never told of bytes past a
  // part that failed.
  using ReadProgress = std::function<void(std::span<const uint8_t> first)>;

  // Replaces bytes with those from the current position to the end of the
  // file (for a regular file, the end it had when it was opened or last
  // rewound). The buffer's storage is reused, so a caller reading many
  // files of one size allocates once. A large file may be read in parts on
  // the pool's threads.
  virtual Status readAllInto(Bytes& bytes, ThreadPool& pool, const ReadProgress& progress) = 0;
  Status readAllInto(Bytes& bytes, ThreadPool& pool) { return readAllInto(bytes, pool, {}); }
  // The same into a fresh buffer, on the calling thread.
  Result<Bytes> readAll() {
    Bytes bytes;
    ThreadPool serial(1);
    if (Status s = readAllInto(bytes, serial); !s) return s.error();
    return bytes;
  }
  // The size of a regular file, as it was when opened, where its bytes may
  // also be read at their places (readAt); nothing otherwise (a pipe, a
  // device, or a system whose reads at places this build does not use).
  virtual std::optional<uint64_t> placedSize() const { return std::nullopt; }
  // Reads the bytes from offset on into out, on any thread, several at
  // once; fewer than asked only at the end of the file. Only where
  // placedSize() gives a size; it does not move the position.
  virtual Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) {
    (void)offset;
    (void)out;
    return Error{"read: not supported"};
  }
  // Back to the start, of the file as it is now (its placedSize() too); the
  // outcome is not reported.
  virtual void rewind() = 0;
  virtual Status close() = 0;
  // The open file's identity; nothing where it cannot be known. Only
  // before close().
  virtual std::optional<FileIdentity> identity() const { return std::nullopt; }
};

// A file created for writing.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all of bytes after those written before, or fails.
  virtual Status write(std::span<const uint8_t> bytes) = 0;
  // Whether bytes may be written at any place with writeAt(): a file on
  // disk, not a pipe or a device.
  virtual bool placed() const { return false; }
  // Writes all of bytes at offset from the file's start, or fails; only
  // where placed(), and not mixed with write(). Several threads may write
  // at once, each bytes of its own. Once closed, the file ends after the
  // furthest byte written.
  virtual Status writeAt(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Cuts the file to at most length bytes: whatever it holds from there
  // on, old bytes or bytes written, goes, and the file ends after the
  // furthest byte written before length. Nothing where it is shorter. Only
  // where placed(), and not while writes are under way.
  virtual Status cutTo(uint64_t length) = 0;
  virtual Status close() = 0;
  // As InputFile::identity.
  virtual std::optional<FileIdentity> identity() const { return std::nullopt; }
};

// How many of an existing file's last bytes create() turns to zeros: more
// than the closing mark of the formats the tool writes or reads (a PNG's
// end chunk is 12 bytes, a TGA footer 26).
inline constexpr uint64_t kOldEndBytes = 32;

// The three questions the listing asks (exists, isDirectory and
// readDirectoryNames) take every failure as an answer, bar one: a system
// that lacks the memory for them throws std::bad_alloc, as an allocation
// that fails does, rather than answer as if the path were not there.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether anything exists at path, without following a symbolic link in
  // its last element. Any other failure counts as no.
  virtual bool exists(const std::string& path) = 0;
  // Whether path, links followed, is a directory. Any other failure counts
  // as no.
  virtual bool isDirectory(const std::string& path) = 0;
  // The entry names of a directory, without "." and "..", in the order the
  // system gives them. Nothing when it cannot be opened for another reason;
  // on another failure while reading, the names read before it.
  virtual std::optional<std::vector<std::string>> readDirectoryNames(const std::string& path) = 0;
  virtual Result<std::unique_ptr<InputFile>> openForReading(const std::string& path) = 0;
  // A new file, or the existing one, with the permission bits 0666 before
  // the umask. Once closed (or once its object goes) it holds what was
  // written to it and nothing else: an existing file may be cut to length
  // 0 at once, or written over in place and cut after the last byte
  // written, where that costs the system less. Until then the file may
  // still show old bytes, but never the old file's end: its last bytes
  // (kOldEndBytes) are zeros from the creation on, so that a file whose
  // writing stops half way (the process killed) cannot end as the old
  // file did, with its format's closing mark. Fails with "is a directory"
  // where a directory of that name exists.
  virtual Result<std::unique_ptr<OutputFile>> create(const std::string& path) = 0;
};

// The machine's own file system.
FileSystem& realFileSystem();

// The standard output and error streams, as the run writes its lines, and
// the end of the process.
class Console {
 public:
  virtual ~Console() = default;
  // Writes text at once, unbuffered. The outcome is not reported.
  virtual void writeStdout(std::string_view text) = 0;
  virtual void writeStderr(std::string_view text) = 0;

  // What the abort needs, none of it allocating: it may be reporting that
  // no memory is left.
  //
  // Writes the parts one after the other to standard error, as one text.
  virtual void writeStderrParts(std::span<const std::string_view> parts) = 0;
  // A readable trace of the caller's stack, on standard error, written as
  // it is walked.
  virtual void writeStackTrace() = 0;
  // Ends the process with status, at once: for the abort, which may come
  // while other threads still hold what the end of a program tears down.
  [[noreturn]] virtual void endProcess(int status) = 0;
};

// The process's own streams (writeStdout and writeStderr below), and its
// end through endProcessNow.
Console& realConsole();

// How paths are spelled on this system (see input/path.h for the rules).
enum class PathStyle { Posix, Windows };
PathStyle nativePathStyle();

// The argument list as UTF-8 texts; the first is the program's name.
std::vector<std::string> arguments(int argc, char** argv);

// Write text to standard output / standard error at once, unbuffered.
// The outcome is not reported.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The end of a program that has finished: static objects are destroyed.
[[noreturn]] void exitProcess(int status);
// The end of one that has not: the buffered streams are flushed, then the
// process ends without destroying anything, whatever another thread is
// doing.
[[noreturn]] void endProcessNow(int status);

// Memory for large pixel buffers: aligned to 2 MiB and, where the system
// offers it, advised as huge pages, so that first touching a fresh frame maps
// 2 MiB at a time. nullptr when the memory cannot be had. Give it back with
// freeLargeBuffer.
inline constexpr size_t kLargeBufferAlignment = kHugePageBytes;
void* allocateLargeBuffer(size_t bytes);
void freeLargeBuffer(void* buffer);

// Asks for huge pages on the whole 2 MiB pages inside memory not touched
// yet. Nothing where the system has no such advice.
void adviseHugePages(void* buffer, size_t size);
// The same for the whole block of a Bytes buffer just grown.
inline void adviseHugePages(Bytes& bytes) {
  adviseHugePages(bytes.data(), blockBytes(bytes.capacity()));
}

// Makes bytes a fresh buffer with room for size bytes in whole huge pages
// (at least one), advised as such: a megabyte or two of fresh memory in
// 4 KiB pages costs a few hundred page faults, which on a virtual machine
// take milliseconds. What bytes held is dropped.
inline void renewInHugePages(Bytes& bytes, size_t size) {
  Bytes fresh;
  fresh.reserve(size < kLargeBlockFrom ? kLargeBlockFrom : size);
  adviseHugePages(fresh);
  bytes = std::move(fresh);
}

// Puts a thread just started on the k-th processor after the calling
// thread's, among those the process may use, without binding it there:
// its processors are the process's again before this returns, and it stays
// where it was put until the system moves it. Some systems (a virtual
// machine that shows no cache layout) otherwise queue a new thread behind
// its creator while another processor idles, for milliseconds. Nothing
// where the system has no such call or the process one processor.
void startElsewhere(std::thread& thread, size_t k);

}  // namespace fm::sys
