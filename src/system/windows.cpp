// Windows implementation of the operating-system services.
//
// Texts are UTF-8 throughout the program; they become UTF-16 only here, at
// the calls of the wide-character API, and names and arguments coming back
// are turned into UTF-8 before they leave this file. Paths are handed to the
// system as they are while they are short: the system itself accepts both
// separators, and a name without wildcards is looked up by the file system,
// so its case rules hold. A long path goes in the "\\?\" form instead
// (windows_path.h), which the system takes whatever its length; failure
// texts name the path as it was handed in either way.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which they need.
#include <dbghelp.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "base/windows_path_rules.h"
#include "system/read_parts.h"
#include "system/system.h"
#include "system/windows_path.h"

namespace fm::sys {
namespace {

// The most that one ReadFile or WriteFile call is asked to move.
constexpr size_t kMaxTransfer = size_t{1} << 30;

std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  const auto size =
      static_cast<int>(std::min<size_t>(text.size(), std::numeric_limits<int>::max()));
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const auto size =
      static_cast<int>(std::min<size_t>(wide.size(), std::numeric_limits<int>::max()));
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

// The system's description of an error code, in the form the POSIX side
// gives: no trailing full stop or line break, and a lower-case first letter
// unless the first word is an abbreviation, so that it reads as the tail of
// "open PATH: the system cannot find the file specified".
std::string systemMessage(DWORD err) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = toUtf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(err);
  if (text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The current directory of a drive ("C:"), or the process's own for "".
std::string currentDirectory(std::string_view drive) {
  const std::wstring wideDrive = toWide(drive);
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    const auto room = static_cast<DWORD>(wide.size());
    // Both give the size they need, its NUL counted, when it is more than room.
    const DWORD n = drive.empty()
                        ? ::GetCurrentDirectoryW(room, wide.data())
                        : ::GetFullPathNameW(wideDrive.c_str(), room, wide.data(), nullptr);
    if (n == 0) return {};
    if (n < room) return toUtf8(std::wstring_view(wide.data(), n));
    wide.resize(n);
  }
}

// path as the wide-character calls take it.
std::wstring systemPath(std::string_view path) {
  return toWide(windowsSystemPath(path, currentDirectory));
}

Error fileError(std::string_view word, const std::string& path, std::string_view message) {
  return Error{std::string(word) + " " + path + ": " + std::string(message)};
}

Error fileError(std::string_view word, const std::string& path, DWORD err) {
  Error error = fileError(word, path, systemMessage(err));
  error.missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  return error;
}

// The system reads a path up to its first NUL character, so a name that
// holds one would quietly stand for a shorter one: such paths never reach
// it. ERROR_INVALID_PARAMETER is the system's "invalid argument".
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool handleIsDirectory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(handle, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes all of text to a standard stream. A console gets UTF-16 through
// WriteConsoleW, so that names outside ASCII show whatever its code page;
// files and pipes get the bytes unchanged, each line ending in "\n" alone.
// Nothing is allocated: a console's text is converted on the stack, a
// piece at a time, so that the abort can report that memory ran out.
void writeStream(HANDLE handle, std::string_view text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode) != 0) {
    // n bytes of UTF-8 never make more than n UTF-16 units.
    constexpr size_t kPiece = 1024;
    wchar_t wide[kPiece];
    while (!text.empty()) {
      size_t n = std::min(text.size(), kPiece);
      // A piece ends before a character's continuation bytes, not among them.
      if (n < text.size()) {
        size_t cut = n;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        if (cut > 0) n = cut;
      }
      const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(n), wide,
                                              static_cast<int>(kPiece));
      if (units <= 0) return;
      std::wstring_view left(wide, static_cast<size_t>(units));
      while (!left.empty()) {
        DWORD done = 0;
        if (::WriteConsoleW(handle, left.data(), static_cast<DWORD>(left.size()), &done, nullptr) ==
                0 ||
            done == 0) {
          return;
        }
        left.remove_prefix(done);
      }
      text.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    DWORD done = 0;
    const auto n = static_cast<DWORD>(std::min(text.size(), kMaxTransfer));
    if (::WriteFile(handle, text.data(), n, &done, nullptr) == 0) return;
    text.remove_prefix(done);
  }
}

void writeStream(DWORD which, std::string_view text) { writeStream(::GetStdHandle(which), text); }

// A listing question that failed for want of memory is no answer about the
// path: it ends the run as any allocation that fails does.
void failForMemory(DWORD err) {
  if (err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY) throw std::bad_alloc();
}

// An open handle and the path it was opened under, which every failure text
// names. Closed on destruction unless close() was called.
class OpenHandle {
 public:
  OpenHandle(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~OpenHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;

  HANDLE get() const { return handle_; }
  const std::string& path() const { return path_; }

  Status close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (::CloseHandle(handle) == 0) return fileError("close", path_, ::GetLastError());
    return {};
  }

 private:
  HANDLE handle_;
  std::string path_;
};

// The volume's serial number and the file's index on it.
std::optional<FileIdentity> identityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == 0) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

class WindowsInputFile final : public InputFile {
 public:
  WindowsInputFile(HANDLE handle, std::string path) : file_(handle, std::move(path)) {
    size_ = sizeOnDisk();
  }

  std::optional<FileIdentity> identity() const override { return identityOf(file_.get()); }

  Status readAllInto(Bytes& bytes, ThreadPool& pool, const ReadProgress& progress) override {
    // Reading a directory handle fails with "incorrect function"; the
    // POSIX wording says what is wrong.
    if (handleIsDirectory(file_.get())) return fileError("read", file_.path(), "is a directory");
    bytes.clear();
    size_t expected = 0;  // what the file's size says is left, when known
    LARGE_INTEGER pos{};
    if (size_ && ::SetFilePointerEx(file_.get(), LARGE_INTEGER{}, &pos, FILE_CURRENT) != 0 &&
        pos.QuadPart >= 0 && pos.QuadPart < *size_) {
      expected = static_cast<size_t>(*size_ - pos.QuadPart);
    }
    if (bytes.capacity() < expected) {
      bytes = Bytes();
      bytes.reserve(read_parts::grownCapacity(expected));
    }
    bytes.resize(expected);
    size_t used = 0;
    if (expected >= read_parts::kFrom) {
      Result<size_t> got = readInParallel(bytes.data(), expected, pos.QuadPart, pool, progress);
      if (!got) return got.error();
      used = *got;
      // Carry on from there as a plain read would: the file may have grown.
      LARGE_INTEGER next{};
      next.QuadPart = pos.QuadPart + static_cast<LONGLONG>(used);
      if (::SetFilePointerEx(file_.get(), next, nullptr, FILE_BEGIN) == 0) {
        return fileError("read", file_.path(), ::GetLastError());
      }
    }
    for (;;) {
      // A file on disk is read to the size it had when it was opened; it
      // takes no further read to find its end.
      if (expected > 0 && used == expected) break;
      if (used == bytes.size()) {
        // No size said what is left (not a file on disk, or read from its
        // end on), or more came: make sure of the end with a small read
        // rather than growing (and copying) the whole buffer for it.
        uint8_t probe[4096];
        Result<size_t> n = readSome(probe, sizeof probe);
        if (!n) return n.error();
        if (*n == 0) break;
        // The file is longer than it said (or its size is unknown).
        bytes.resize(std::max(bytes.size() * 2, used + 65536));
        std::memcpy(bytes.data() + used, probe, *n);
        used += *n;
        continue;
      }
      Result<size_t> n = readSome(bytes.data() + used, bytes.size() - used);
      if (!n) return n.error();
      if (*n == 0) break;
      used += *n;
    }
    bytes.resize(used);
    return {};
  }

  // From the start, as the file is now.
  void rewind() override {
    (void)::SetFilePointerEx(file_.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN);
    size_ = sizeOnDisk();
  }

  Status close() override { return file_.close(); }

 private:
  // The size of a file on disk now; nothing for a pipe or a device, or
  // where it cannot be had.
  std::optional<LONGLONG> sizeOnDisk() const {
    LARGE_INTEGER size{};
    if (::GetFileType(file_.get()) != FILE_TYPE_DISK || ::GetFileSizeEx(file_.get(), &size) == 0) {
      return std::nullopt;
    }
    return size.QuadPart;
  }

  // One ReadFile at the position; 0 at the end.
  Result<size_t> readSome(uint8_t* out, size_t want) {
    DWORD done = 0;
    const auto n = static_cast<DWORD>(std::min(want, kMaxTransfer));
    if (::ReadFile(file_.get(), out, n, &done, nullptr) == 0) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return 0;  // the writing end of a pipe closed: its end
      return fileError("read", file_.path(), err);
    }
    return size_t{done};
  }

  // Copying a large file out of the system's cache is a memcpy that the
  // cores can share, each reading its own parts at their own offsets.
  // Returns how many bytes from start are in without a gap: less than size
  // when the file shrank meanwhile.
  //
  // The system runs the reads of a handle opened for plain reads one at a
  // time, to keep its position, so the parts go through a second handle to
  // the same file opened for overlapped reads. Where none can be had, the
  // file's own handle reads them, still each at its offset. The position
  // is left for the caller to set.
  Result<size_t> readInParallel(uint8_t* out, size_t size, LONGLONG start, ThreadPool& pool,
                                const ReadProgress& progress) {
    HANDLE overlapped =
        ::ReOpenFile(file_.get(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_OVERLAPPED);
    HANDLE reader = overlapped != INVALID_HANDLE_VALUE ? overlapped : file_.get();
    auto parts = read_parts::partsOf<DWORD>(size);
    read_parts::Progress<DWORD> told(parts, size, out, progress);
    pool.splitWork(parts.size(), 1, 2, [&](size_t begin, size_t end, size_t) {
      // Each thread waits on an event of its own, for its own reads alone.
      HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (event == nullptr) {
        parts[begin].error = ::GetLastError();
        return;
      }
      for (size_t k = begin; k < end; ++k) {
        const size_t offset = k * read_parts::kSize;
        const size_t want = std::min(read_parts::kSize, size - offset);
        read_parts::Part<DWORD>& part = parts[k];
        while (part.got < want) {
          const auto at = static_cast<uint64_t>(start) + offset + part.got;
          OVERLAPPED request{};
          request.Offset = static_cast<DWORD>(at);
          request.OffsetHigh = static_cast<DWORD>(at >> 32);
          request.hEvent = event;
          DWORD done = 0;
          BOOL ok = ::ReadFile(reader, out + offset + part.got, static_cast<DWORD>(want - part.got),
                               &done, &request);
          if (ok == 0 && ::GetLastError() == ERROR_IO_PENDING) {
            ok = ::GetOverlappedResult(reader, &request, &done, TRUE);
          }
          if (ok == 0) {
            const DWORD err = ::GetLastError();
            if (err != ERROR_HANDLE_EOF) part.error = err;
            break;
          }
          if (done == 0) break;
          part.got += done;
        }
        told.done(k);
      }
      ::CloseHandle(event);
    });
    if (overlapped != INVALID_HANDLE_VALUE) ::CloseHandle(overlapped);
    const read_parts::Joined<DWORD> joined = read_parts::join(parts, size);
    if (joined.error != 0) return fileError("read", file_.path(), joined.error);
    return joined.bytes;
  }

  OpenHandle file_;
  std::optional<LONGLONG> size_;  // when opened or last rewound, for a file on disk
};

class WindowsOutputFile final : public OutputFile {
 public:
  WindowsOutputFile(HANDLE handle, std::string path) : file_(handle, std::move(path)) {}

  std::optional<FileIdentity> identity() const override { return identityOf(file_.get()); }

  Status write(std::span<const uint8_t> bytes) override { return put(bytes, std::nullopt); }

  bool placed() const override { return ::GetFileType(file_.get()) == FILE_TYPE_DISK; }

  Status writeAt(uint64_t offset, std::span<const uint8_t> bytes) override {
    return put(bytes, offset);
  }

  // The file was emptied when it was created, so only bytes written can
  // lie past length.
  Status cutTo(uint64_t length) override {
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file_.get(), &size) == 0) {
      return fileError("write", file_.path(), ::GetLastError());
    }
    if (static_cast<uint64_t>(size.QuadPart) <= length) return {};
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (::SetFileInformationByHandle(file_.get(), FileEndOfFileInfo, &end, sizeof end) == 0) {
      return fileError("write", file_.path(), ::GetLastError());
    }
    return {};
  }

  Status close() override { return file_.close(); }

 private:
  // Writes bytes at offset, or at the file's position. The handle is not
  // overlapped: a write at an offset returns once done, and writes from
  // several threads take their turns.
  Status put(std::span<const uint8_t> bytes, std::optional<uint64_t> offset) {
    while (!bytes.empty()) {
      DWORD done = 0;
      const auto n = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
      OVERLAPPED at{};
      if (offset) {
        at.Offset = static_cast<DWORD>(*offset);
        at.OffsetHigh = static_cast<DWORD>(*offset >> 32);
      }
      if (::WriteFile(file_.get(), bytes.data(), n, &done, offset ? &at : nullptr) == 0) {
        return fileError("write", file_.path(), ::GetLastError());
      }
      if (done == 0) return fileError("write", file_.path(), ERROR_WRITE_FAULT);
      bytes = bytes.subspan(done);
      if (offset) *offset += done;
    }
    return {};
  }

  OpenHandle file_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  bool exists(const std::string& path) override {
    // GetFileAttributesW reports a link (a reparse point) itself, not its
    // target, so a dangling link exists too.
    if (path.empty() || holdsNul(path)) return false;
    if (::GetFileAttributesW(systemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    failForMemory(::GetLastError());
    return false;
  }

  bool isDirectory(const std::string& path) override {
    if (path.empty() || holdsNul(path)) return false;
    const std::wstring wide = systemPath(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      failForMemory(::GetLastError());
      return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    // A link: opening it follows it to what it names.
    HANDLE handle =
        ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      failForMemory(::GetLastError());
      return false;
    }
    const bool directory = handleIsDirectory(handle);
    ::CloseHandle(handle);
    return directory;
  }

  std::optional<std::vector<std::string>> readDirectoryNames(const std::string& path) override {
    if (holdsNul(path)) return std::nullopt;
    // The query goes through the conversion whole: "\\*" counts towards
    // the limit too. A drive alone takes the "*" directly, for its current
    // folder.
    std::string query = path;
    if (!query.empty() && !base::isWindowsSeparator(query.back()) && !base::isDrive(query)) {
      query += '\\';
    }
    query += '*';
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW(systemPath(query).c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      failForMemory(err);
      // The root of a drive has no "." and "..", so an empty one has nothing.
      if (err == ERROR_FILE_NOT_FOUND && isDirectory(path)) return std::vector<std::string>{};
      return std::nullopt;
    }
    const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> search(find, &::FindClose);
    std::vector<std::string> names;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      names.push_back(toUtf8(name));
    } while (::FindNextFileW(find, &entry) != 0);
    // The end, or a failure: keep what was read.
    failForMemory(::GetLastError());
    return names;
  }

  Result<std::unique_ptr<InputFile>> openForReading(const std::string& path) override {
    if (holdsNul(path)) return fileError("open", path, ERROR_INVALID_PARAMETER);
    // Backup semantics let a directory be opened like a file; reading it is
    // what fails.
    HANDLE handle = ::CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
    return std::unique_ptr<InputFile>(new WindowsInputFile(handle, path));
  }

  Result<std::unique_ptr<OutputFile>> create(const std::string& path) override {
    if (holdsNul(path)) return fileError("open", path, ERROR_INVALID_PARAMETER);
    const std::wstring wide = systemPath(path);
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      // The system says only "access is denied" where a directory stands.
      const DWORD attributes = ::GetFileAttributesW(wide.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return fileError("open", path, "is a directory");
      }
      return fileError("open", path, err);
    }
    return std::unique_ptr<OutputFile>(new WindowsOutputFile(handle, path));
  }
};

// "0x1f", in out.
std::string_view hex(uint64_t value, std::span<char, 24> out) {
  const int n =
      std::snprintf(out.data(), out.size(), "0x%llx", static_cast<unsigned long long>(value));
  return std::string_view(out.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

// Writes one frame of a trace, without allocating: "name+0x1f" where the
// debug helper knows the address, then the module and the offset into it,
// which a debugger or addr2line can resolve later. False for an address
// outside every module: the walk has run past the first frame of the
// thread.
bool writeFrame(HANDLE out, HANDLE process, bool symbols, void* address) {
  const auto addr = reinterpret_cast<DWORD64>(address);
  HMODULE module = nullptr;
  wchar_t wideName[MAX_PATH] = {};
  const DWORD wideLength = ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                static_cast<LPCWSTR>(address), &module) == 0 ||
                                   addr < reinterpret_cast<DWORD64>(module)
                               ? 0
                               : ::GetModuleFileNameW(module, wideName, MAX_PATH);
  if (wideLength == 0) return false;
  char name[3 * MAX_PATH];
  const int nameLength = ::WideCharToMultiByte(CP_UTF8, 0, wideName, static_cast<int>(wideLength),
                                               name, sizeof name, nullptr, nullptr);
  char offsetText[24];
  if (symbols) {
    alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 offset = 0;
    if (::SymFromAddr(process, addr, &offset, symbol) != 0) {
      writeStream(out, std::string_view(symbol->Name, std::min<size_t>(symbol->NameLen, 255)));
      writeStream(out, "+");
      writeStream(out, hex(offset, offsetText));
      writeStream(out, "\n\t");
    }
  }
  writeStream(out, std::string_view(name, nameLength > 0 ? static_cast<size_t>(nameLength) : 0));
  writeStream(out, "+");
  writeStream(out, hex(addr - reinterpret_cast<DWORD64>(module), offsetText));
  writeStream(out, "\n");
  return true;
}

}  // namespace

FileSystem& realFileSystem() {
  static WindowsFileSystem fs;
  return fs;
}

namespace {
class ProcessConsole final : public Console {
 public:
  void writeStdout(std::string_view text) override { writeStream(STD_OUTPUT_HANDLE, text); }
  void writeStderr(std::string_view text) override { writeStream(STD_ERROR_HANDLE, text); }

  void writeStderrParts(std::span<const std::string_view> parts) override {
    for (const std::string_view part : parts) writeStream(STD_ERROR_HANDLE, part);
  }

  // The debug helper takes its memory from the system's heap, not from the
  // program's; where it gets none, the frames go without names.
  void writeStackTrace() override {
    void* frames[62];  // the most CaptureStackBackTrace takes on older systems
    // Frame 0 would be this function.
    const USHORT count = ::CaptureStackBackTrace(1, 62, frames, nullptr);
    HANDLE process = ::GetCurrentProcess();
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    const bool symbols = ::SymInitialize(process, nullptr, TRUE) != 0;
    HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
    writeStream(out, "main thread [running]:\n");
    for (USHORT i = 0; i < count; ++i) {
      if (!writeFrame(out, process, symbols, frames[i])) break;
    }
    if (symbols) ::SymCleanup(process);
  }

  [[noreturn]] void endProcess(int status) override { endProcessNow(status); }
};
}  // namespace

Console& realConsole() {
  static ProcessConsole console;
  return console;
}

PathStyle nativePathStyle() { return PathStyle::Windows; }

// The C runtime's argv is in the ANSI code page, which cannot hold every
// name; the UTF-16 command line can.
std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Memory that cannot be had ends the program; the ANSI list would hide it.
    failForMemory(::GetLastError());
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(toUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

void writeStdout(std::string_view text) { writeStream(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeStream(STD_ERROR_HANDLE, text); }

void exitProcess(int status) { std::exit(status); }

void endProcessNow(int status) {
  (void)std::fflush(nullptr);
  std::_Exit(status);
}

// Windows has no advice like huge pages for ordinary memory; the alignment
// alone is kept so that both systems lay frames out alike.
void* allocateLargeBuffer(size_t bytes) { return _aligned_malloc(bytes, kLargeBufferAlignment); }

void freeLargeBuffer(void* buffer) { _aligned_free(buffer); }

// Large pages on Windows need a privilege that a user's run does not hold.
void adviseHugePages(void*, size_t) {}

// The Windows scheduler spreads new threads over idle processors itself.
void startElsewhere(std::thread&, size_t) {}

}  // namespace fm::sys
