// An in-memory file tree behind the FileSystem interface, for tests of the
// listing and of the run's file handling without touching the disk.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "system/system.h"

namespace fm::fixtures {

// It is also the console of a run, and keeps a log of what the run did, in
// the order it was done (the operations of a run may come from several
// threads; each is one entry): "open PATH", "read PATH", "close PATH", "create PATH",
// "write PATH N" (N bytes), and "stdout TEXT" / "stderr TEXT" for the lines.
class MemoryFileSystem final : public sys::FileSystem, public sys::Console {
 public:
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

  // Closing the file created at path fails.
  void failCloseOf(const std::string& path) { failClose_.insert(key(path)); }

  // The contents of a created file, or nothing.
  const std::vector<uint8_t>* fileBytes(const std::string& path) const;

  bool exists(const std::string& path) override;
  bool isDirectory(const std::string& path) override;
  std::optional<std::vector<std::string>> readDirectoryNames(const std::string& path) override;
  Result<std::unique_ptr<sys::InputFile>> openForReading(const std::string& path) override;
  Result<std::unique_ptr<sys::OutputFile>> create(const std::string& path) override;
  void writeStdout(std::string_view text) override;
  void writeStderr(std::string_view text) override;

 private:
  std::string key(const std::string& path) const;
  std::string parentKey(const std::string& key) const;
  void addParents(const std::string& key);

  sys::PathStyle style_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::set<std::string> dirs_{""};
  std::set<std::string> links_;
  std::set<std::string> unreadable_;
  std::set<std::string> failClose_;
  std::vector<std::string> log_;
  std::mutex mutex_;  // the run's operations may come from several threads
};

}  // namespace fm::fixtures
