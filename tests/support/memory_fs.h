// An in-memory file tree behind the FileSystem interface, for tests of the
// listing and of the run's file handling without touching the disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system/system.h"

namespace fm::fixtures {

// What the end of the process of a run on a test console throws, in place
// of ending the test program.
struct ProcessEnd {
  int status;
};

// It is also the console of a run, and keeps a log of what the run did, in
// the order it was done (the operations of a run may come from several
// threads; each is one entry). The operations: "exists PATH", "isdir PATH", "list PATH" (the
// names of a directory), "open PATH", "read PATH", "read PATH part K" (each
// part of a read of read_parts::kFrom bytes or more, which goes in parts on
// the pool's threads as the real services do), "read PATH at OFFSET" (a
// read at a place, see readAtPlaces), "close PATH", "release PATH" (an
// input file let go without a close, as after a failure), "create PATH",
// "write PATH N" (N bytes) and "cut PATH N" (a file cut to N bytes). The console: "stdout TEXT" for
// each line written to stdout, however they were grouped into writes, "stderr TEXT" for each write
// to stderr (the parts of one writeStderrParts joined), "trace" for the stack trace and "exit
// STATUS" for the end of the process, which then throws ProcessEnd.
class MemoryFileSystem final : public sys::FileSystem, public sys::Console {
 public:
  // The message of a listing operation that fails for want of memory: as
  // the real services do, it throws std::bad_alloc instead of answering.
  static constexpr std::string_view kOutOfMemory = "cannot allocate memory";

  explicit MemoryFileSystem(sys::PathStyle style) : style_(style) {}

  const std::vector<std::string>& log() const { return log_; }
  void clearLog() { log_.clear(); }

  // Adds a file (and every directory above it).
  void addFile(const std::string& path, std::vector<uint8_t> bytes = {});
  void addDirectory(const std::string& path);
  // A directory that exists but cannot be opened.
  void makeUnreadable(const std::string& path);
  // A name that exists but is a dangling link (exists, but no directory).
  void addDanglingLink(const std::string& path);
  // Files created from now on take bytes only one after the other, as a
  // pipe does: writing at a place fails.
  void createWithoutPlaces() { placed_ = false; }
  bool placed() const { return placed_; }
  // Files created from now on that exist are written over in place, and
  // what is left of the old bytes after the new is cut off when the file
  // is let go, as the real services do, rather than emptied first.
  void writeOverInPlace() { overInPlace_ = true; }
  // Files opened from now on give their size and take reads at places
  // (InputFile::placedSize, readAt), as regular files of the real services
  // do: each read is logged "read PATH at OFFSET".
  void readAtPlaces() { readAtPlaces_ = true; }
  bool readsAtPlaces() const { return readAtPlaces_; }

  // The operation n places on in the log from now (0: the next one) fails
  // with the system's message: a file operation with "WORD PATH: MESSAGE";
  // a listing operation answers as if the path were not there or could not
  // be opened, or throws for kOutOfMemory. The failed operation is logged.
  void failOperation(size_t n, std::string message) {
    failIn_ = n;
    failMessage_ = std::move(message);
  }
  // The file at path is cut to size bytes as the operation logged as
  // entry is made (before it takes effect), as another program might cut
  // it while the run reads it.
  void cutWhen(std::string entry, const std::string& path, size_t size) {
    cutEntry_ = std::move(entry);
    cutPath_ = key(path);
    cutSize_ = size;
  }
  // The same for the first operation logged as entry, wherever it comes
  // among the operations of other threads.
  void failOperation(std::string entry, std::string message) {
    failEntry_ = std::move(entry);
    failMessage_ = std::move(message);
  }

  // The k-th write (from 0) to the file at path from now on fails with the
  // system's message; with part, the first half of its bytes is written
  // before, as on a disk that fills up part way through a write.
  void failWrite(const std::string& path, size_t k, std::string message, bool part) {
    writeFault_ = WriteFault{path, k, std::move(message), part};
  }

  // The contents of a file, or nothing.
  const std::vector<uint8_t>* fileBytes(const std::string& path) const;

  // Logs an operation (of the tree or of one of its files) and returns the
  // message it fails with, if it is the one to fail.
  std::optional<std::string> operation(std::string entry);
  // The same for a write of bytes to path, logged "write PATH N"; part
  // tells whether half of the bytes go in before it fails.
  std::optional<std::string> writeOperation(const std::string& path, size_t bytes, bool& part);
  // Whether the run ended the process (endProcess).
  bool ended() const {
    const std::lock_guard<std::mutex> lock(*mutex_);
    return ended_;
  }
  // Held by a file while it reads or changes the tree's bytes (not while
  // it logs an operation).
  std::unique_lock<std::mutex> lockTree() { return std::unique_lock<std::mutex>(*mutex_); }

  bool exists(const std::string& path) override;
  bool isDirectory(const std::string& path) override;
  std::optional<std::vector<std::string>> readDirectoryNames(const std::string& path) override;
  Result<std::unique_ptr<sys::InputFile>> openForReading(const std::string& path) override;
  Result<std::unique_ptr<sys::OutputFile>> create(const std::string& path) override;
  void writeStdout(std::string_view text) override;
  void writeStderr(std::string_view text) override;
  void writeStderrParts(std::span<const std::string_view> parts) override;
  void writeStackTrace() override;
  [[noreturn]] void endProcess(int status) override;

 private:
  std::string key(const std::string& path) const;
  std::string parentKey(const std::string& key) const;
  void addParents(const std::string& key);
  // A listing operation's failure: false, or the throw for memory.
  bool listingFailed(const std::string& entry);

  sys::PathStyle style_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::set<std::string> dirs_{""};
  std::set<std::string> links_;
  std::set<std::string> unreadable_;
  std::vector<std::string> log_;
  std::optional<size_t> failIn_;
  std::optional<std::string> failEntry_;
  std::string failMessage_;
  bool placed_ = true;
  bool readAtPlaces_ = false;
  bool overInPlace_ = false;
  bool ended_ = false;
  struct WriteFault {
    std::string path;
    size_t in;
    std::string message;
    bool part;
  };
  std::optional<WriteFault> writeFault_;
  std::optional<std::string> cutEntry_;
  std::string cutPath_;
  size_t cutSize_ = 0;
  // The run's operations may come from several threads. Held by pointer,
  // so that a tree can be made by a function and moved out of it.
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

}  // namespace fm::fixtures
