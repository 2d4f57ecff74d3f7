#include "support/memory_fs.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "system/read_parts.h"

namespace fm::fixtures {
namespace {

// As on a real system, a name with a NUL byte is refused before lookup, and
// the empty path names nothing.
bool unusable(const std::string& path) {
  return path.empty() || path.find('\0') != std::string::npos;
}

bool isSep(sys::PathStyle style, char c) {
  return c == '/' || (style == sys::PathStyle::Windows && c == '\\');
}

// A file's identity is where its bytes are kept.
sys::FileIdentity identityOf(const std::vector<uint8_t>* bytes) {
  return {0, reinterpret_cast<uintptr_t>(bytes)};
}

class MemoryInputFile final : public sys::InputFile {
 public:
  MemoryInputFile(const std::vector<uint8_t>* bytes, std::string path, MemoryFileSystem& fs)
      : bytes_(bytes), path_(std::move(path)), fs_(fs) {}
  // A file let go without close() is logged too: it is no longer open.
  // (Not once the process has ended: a real one's files go with it.)
  ~MemoryInputFile() override {
    if (closed_ || fs_.ended()) return;
    try {
      (void)fs_.operation("release " + path_);
    } catch (const std::bad_alloc&) {
      // A run whose allocations fail lets its files go unlogged.
    }
  }
  Status readAllInto(Bytes& out, sys::ThreadPool& pool, const ReadProgress& progress) override {
    if (auto failed = fs_.operation("read " + path_))
      return Error{"read " + path_ + ": " + *failed};
    if (bytes_ == nullptr) return Error{"read " + path_ + ": is a directory"};
    std::unique_lock<std::mutex> lock = fs_.lockTree();
    // As a regular file of the real services: to the end it had when it was
    // opened or rewound, or, from there on, to its end now.
    const size_t last = pos_ < opened_ ? std::min(opened_, bytes_->size()) : bytes_->size();
    const size_t size = last > pos_ ? last - pos_ : 0;
    out.resize(size);
    if (size < sys::read_parts::kFrom) {
      std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(pos_), size, out.begin());
      pos_ += size;
      return {};
    }
    // Each part is an operation of its own, in part order whichever thread
    // reads it; the parts after a failed one are not logged.
    auto parts = sys::read_parts::partsOf<int>(size);
    sys::read_parts::Progress<int> told(parts, size, out.data(), progress);
    std::vector<std::optional<std::string>> failures;
    lock.unlock();  // not held across the split: the pool has locks of its own
    for (size_t k = 0; k < parts.size(); ++k) {
      failures.push_back(fs_.operation("read " + path_ + " part " + std::to_string(k)));
      if (failures.back()) break;
    }
    // Each part is copied under the lock on its own, as the file may be cut
    // meanwhile (an output of the run written over it).
    pool.splitWork(parts.size(), 1, 2, [&](size_t begin, size_t end, size_t) {
      for (size_t k = begin; k < end; ++k) {
        if (k < failures.size() && failures[k]) {
          parts[k].error = 1;
          continue;
        }
        const size_t offset = k * sys::read_parts::kSize;
        {
          const std::unique_lock<std::mutex> copying = fs_.lockTree();
          const size_t from = pos_ + offset;
          const size_t there = bytes_->size() > from ? bytes_->size() - from : 0;
          const size_t n = std::min({sys::read_parts::kSize, size - offset, there});
          std::copy_n(bytes_->data() + from, n, out.data() + offset);
          parts[k].got = n;
        }
        told.done(k);
      }
    });
    const sys::read_parts::Joined<int> joined = sys::read_parts::join(parts, size);
    if (joined.error != 0) return Error{"read " + path_ + ": " + *failures.back()};
    pos_ += joined.bytes;
    return {};
  }
  void rewind() override {
    pos_ = 0;
    const std::unique_lock<std::mutex> lock = fs_.lockTree();
    if (bytes_ != nullptr) opened_ = bytes_->size();
    if (placedSize_) placedSize_ = bytes_->size();
  }
  std::optional<uint64_t> placedSize() const override {
    if (!placedSize_) return std::nullopt;
    return placedSize_;
  }
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) override {
    if (auto failed = fs_.operation("read " + path_ + " at " + std::to_string(offset)))
      return Error{"read " + path_ + ": " + *failed};
    // The file may have been cut meanwhile (an output of the run written
    // over it).
    const std::unique_lock<std::mutex> lock = fs_.lockTree();
    const size_t there = bytes_->size() > offset ? bytes_->size() - static_cast<size_t>(offset) : 0;
    const size_t n = std::min(out.size(), there);
    if (n > 0) std::copy_n(bytes_->data() + offset, n, out.data());
    return n;
  }
  Status close() override {
    closed_ = true;
    if (auto failed = fs_.operation("close " + path_)) {
      return Error{"close " + path_ + ": " + *failed};
    }
    return {};
  }
  std::optional<sys::FileIdentity> identity() const override {
    if (bytes_ == nullptr) return std::nullopt;
    return identityOf(bytes_);
  }

 private:
  bool closed_ = false;
  const std::vector<uint8_t>* bytes_;
  std::string path_;
  MemoryFileSystem& fs_;
  size_t pos_ = 0;
  // Its size when opened or last rewound.
  size_t opened_ = bytes_ != nullptr ? bytes_->size() : 0;
  // A regular file's size when opened, where the tree reads at places.
  std::optional<uint64_t> placedSize_ = fs_.readsAtPlaces() && bytes_ != nullptr
                                            ? std::optional<uint64_t>(bytes_->size())
                                            : std::nullopt;
};

class MemoryOutputFile final : public sys::OutputFile {
 public:
  MemoryOutputFile(std::vector<uint8_t>& bytes, std::string path, MemoryFileSystem& fs)
      : bytes_(bytes), path_(std::move(path)), fs_(fs), placed_(fs.placed()) {}
  ~MemoryOutputFile() override { cut(); }
  Status write(std::span<const uint8_t> bytes) override { return put(std::nullopt, bytes); }
  bool placed() const override { return placed_; }
  Status writeAt(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (!placed_) return Error{"write " + path_ + ": illegal seek"};
    return put(offset, bytes);
  }
  // Logged as "cut PATH LENGTH" where it cuts anything.
  Status cutTo(uint64_t length) override {
    {
      const std::unique_lock<std::mutex> lock = fs_.lockTree();
      if (bytes_.size() <= length) return {};
    }
    if (auto failed = fs_.operation("cut " + path_ + " " + std::to_string(length))) {
      return Error{"write " + path_ + ": " + *failed};
    }
    const std::unique_lock<std::mutex> lock = fs_.lockTree();
    if (bytes_.size() > length) bytes_.resize(static_cast<size_t>(length));
    end_ = std::min(end_, static_cast<size_t>(length));
    return {};
  }
  Status close() override {
    cut();
    if (auto failed = fs_.operation("close " + path_)) {
      return Error{"close " + path_ + ": " + *failed};
    }
    return {};
  }
  std::optional<sys::FileIdentity> identity() const override { return identityOf(&bytes_); }

 private:
  // A file written over in place loses what is left of it after the new
  // bytes once they are all written.
  void cut() {
    const std::unique_lock<std::mutex> lock = fs_.lockTree();
    if (bytes_.size() > end_) bytes_.resize(end_);
  }

  // Logged as "write <path> <count>" wherever the bytes go: at offset, or
  // after the last byte.
  Status put(std::optional<uint64_t> offset, std::span<const uint8_t> bytes) {
    bool part = false;
    const std::optional<std::string> failed = fs_.writeOperation(path_, bytes.size(), part);
    if (failed && !part) return Error{"write " + path_ + ": " + *failed};
    if (failed) bytes = bytes.first(bytes.size() / 2);
    std::unique_lock<std::mutex> lock = fs_.lockTree();
    const auto at = offset ? static_cast<size_t>(*offset) : end_;
    if (bytes_.size() < at + bytes.size()) bytes_.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    end_ = std::max(end_, at + bytes.size());
    if (failed) return Error{"write " + path_ + ": " + *failed};
    return {};
  }

  size_t end_ = 0;  // past the last byte written
  std::vector<uint8_t>& bytes_;
  std::string path_;
  MemoryFileSystem& fs_;
  bool placed_;
};

}  // namespace

// Paths are kept as "/"-joined elements without "." and with ".." applied;
// a rooted path keeps a leading "/".
std::string MemoryFileSystem::key(const std::string& path) const {
  std::vector<std::string> parts;
  std::string current;
  std::string_view rest = path;
  // A drive letter is an element of its own ("C:x" and "C:\\x" are not told
  // apart here).
  if (style_ == sys::PathStyle::Windows && rest.size() >= 2 && rest[1] == ':') {
    parts.emplace_back(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  const bool rooted = parts.empty() && !rest.empty() && isSep(style_, rest[0]);
  auto flush = [&] {
    if (current == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!current.empty() && current != ".") {
      parts.push_back(current);
    }
    current.clear();
  };
  for (char c : rest) {
    if (isSep(style_, c)) {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  std::string k = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) k += '/';
    k += parts[i];
  }
  return k;
}

std::string MemoryFileSystem::parentKey(const std::string& k) const {
  const size_t slash = k.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return k.substr(0, slash);
}

void MemoryFileSystem::addParents(const std::string& k) {
  for (std::string p = parentKey(k); dirs_.insert(p).second; p = parentKey(p)) {
  }
}

void MemoryFileSystem::addFile(const std::string& path, std::vector<uint8_t> bytes) {
  const std::string k = key(path);
  addParents(k);
  files_[k] = std::move(bytes);
}

void MemoryFileSystem::addDirectory(const std::string& path) {
  const std::string k = key(path);
  addParents(k);
  dirs_.insert(k);
}

std::optional<std::string> MemoryFileSystem::operation(std::string entry) {
  std::lock_guard<std::mutex> lock(*mutex_);
  if (cutEntry_ && entry == *cutEntry_) {
    files_[cutPath_].resize(cutSize_);
    cutEntry_.reset();
  }
  const bool named = failEntry_ && entry == *failEntry_;
  log_.push_back(std::move(entry));
  if (named) {
    failEntry_.reset();
    return failMessage_;
  }
  if (!failIn_) return std::nullopt;
  if (*failIn_ > 0) {
    --*failIn_;
    return std::nullopt;
  }
  failIn_.reset();
  return failMessage_;
}

std::optional<std::string> MemoryFileSystem::writeOperation(const std::string& path, size_t bytes,
                                                            bool& part) {
  part = false;
  std::optional<std::string> failed = operation("write " + path + " " + std::to_string(bytes));
  std::lock_guard<std::mutex> lock(*mutex_);
  if (failed || !writeFault_ || writeFault_->path != path) return failed;
  if (writeFault_->in > 0) {
    --writeFault_->in;
    return std::nullopt;
  }
  part = writeFault_->part;
  failed = std::move(writeFault_->message);
  writeFault_.reset();
  return failed;
}

bool MemoryFileSystem::listingFailed(const std::string& entry) {
  const std::optional<std::string> failed = operation(entry);
  if (failed && *failed == kOutOfMemory) throw std::bad_alloc();
  return failed.has_value();
}

void MemoryFileSystem::makeUnreadable(const std::string& path) {
  addDirectory(path);
  unreadable_.insert(key(path));
}

void MemoryFileSystem::addDanglingLink(const std::string& path) {
  const std::string k = key(path);
  addParents(k);
  links_.insert(k);
}

const std::vector<uint8_t>* MemoryFileSystem::fileBytes(const std::string& path) const {
  auto it = files_.find(key(path));
  return it == files_.end() ? nullptr : &it->second;
}

bool MemoryFileSystem::exists(const std::string& path) {
  if (listingFailed("exists " + path) || unusable(path)) return false;
  std::lock_guard<std::mutex> lock(*mutex_);
  const std::string k = key(path);
  return files_.count(k) || dirs_.count(k) || links_.count(k);
}

bool MemoryFileSystem::isDirectory(const std::string& path) {
  if (listingFailed("isdir " + path) || unusable(path)) return false;
  std::lock_guard<std::mutex> lock(*mutex_);
  return dirs_.count(key(path)) > 0;
}

std::optional<std::vector<std::string>> MemoryFileSystem::readDirectoryNames(
    const std::string& path) {
  if (listingFailed("list " + path)) return std::nullopt;
  std::lock_guard<std::mutex> lock(*mutex_);
  const std::string k = key(path);
  if (unusable(path) || !dirs_.count(k) || unreadable_.count(k)) return std::nullopt;
  std::vector<std::string> names;
  auto collect = [&](const std::string& entry) {
    if (entry != k && parentKey(entry) == k) {
      names.push_back(entry.substr(k.empty() ? 0 : (k == "/" ? 1 : k.size() + 1)));
    }
  };
  // Reverse order, so that callers cannot rely on the order of the system.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) collect(it->first);
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) collect(*it);
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) collect(*it);
  return names;
}

Result<std::unique_ptr<sys::InputFile>> MemoryFileSystem::openForReading(const std::string& path) {
  if (auto failed = operation("open " + path)) return Error{"open " + path + ": " + *failed};
  std::lock_guard<std::mutex> lock(*mutex_);
  if (unusable(path))
    return Error{"open " + path + ": " +
                 (path.empty() ? "no such file or directory" : "invalid argument")};
  const std::string k = key(path);
  if (dirs_.count(k) && !unreadable_.count(k)) {
    return std::unique_ptr<sys::InputFile>(new MemoryInputFile(nullptr, path, *this));
  }
  auto it = files_.find(k);
  if (it == files_.end()) return Error{"open " + path + ": no such file or directory", true};
  return std::unique_ptr<sys::InputFile>(new MemoryInputFile(&it->second, path, *this));
}

Result<std::unique_ptr<sys::OutputFile>> MemoryFileSystem::create(const std::string& path) {
  if (auto failed = operation("create " + path)) return Error{"open " + path + ": " + *failed};
  std::lock_guard<std::mutex> lock(*mutex_);
  if (unusable(path))
    return Error{"open " + path + ": " +
                 (path.empty() ? "no such file or directory" : "invalid argument")};
  const std::string k = key(path);
  if (dirs_.count(k)) return Error{"open " + path + ": is a directory"};
  if (!dirs_.count(parentKey(k))) return Error{"open " + path + ": no such file or directory"};
  std::vector<uint8_t>& bytes = files_[k];
  if (!overInPlace_) bytes.clear();
  // The old end goes at once, as the real services' does.
  const size_t end = std::min(bytes.size(), static_cast<size_t>(sys::kOldEndBytes));
  std::fill(bytes.end() - static_cast<std::ptrdiff_t>(end), bytes.end(), uint8_t{0});
  return std::unique_ptr<sys::OutputFile>(new MemoryOutputFile(bytes, path, *this));
}

void MemoryFileSystem::writeStdout(std::string_view text) {
  // A line an entry, however the run groups lines into writes.
  std::lock_guard<std::mutex> lock(*mutex_);
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    log_.push_back("stdout " + std::string(text.substr(0, end)));
    text.remove_prefix(end);
  }
}

void MemoryFileSystem::writeStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(*mutex_);
  log_.push_back("stderr " + std::string(text));
}

void MemoryFileSystem::writeStderrParts(std::span<const std::string_view> parts) {
  std::string text = "stderr ";
  for (const std::string_view part : parts) text += part;
  std::lock_guard<std::mutex> lock(*mutex_);
  log_.push_back(std::move(text));
}

void MemoryFileSystem::writeStackTrace() {
  std::lock_guard<std::mutex> lock(*mutex_);
  log_.push_back("trace");
}

void MemoryFileSystem::endProcess(int status) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    log_.push_back("exit " + std::to_string(status));
    ended_ = true;
  }
  throw ProcessEnd{status};
}

}  // namespace fm::fixtures
