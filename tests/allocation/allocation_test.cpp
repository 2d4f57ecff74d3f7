// Runs of the driver with one allocation failing, or every allocation from
// some point on, for every point of a run: each ends through the abort with
// "panic: out of memory" and status 2, its lines a prefix of the clean
// run's and the outputs it reported byte for byte the clean run's. The
// global allocation functions are replaced here, which is why this is a
// test program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "support/fault_runs.h"
#include "support/memory_fs.h"

namespace {

// While armed, the allocations are counted from 0, and the one numbered
// failAt fails, or with onward every one from it on.
std::atomic<bool> armed{false};
std::atomic<size_t> counted{0};
size_t failAt = 0;
bool onward = false;

void* allocate(size_t size) {
  if (armed.load()) {
    const size_t n = counted.fetch_add(1);
    if (n == failAt || (onward && n > failAt)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Over-aligned memory from malloc too, the block's start kept just below
// the aligned address, so that every delete can be free.
void* allocateAligned(size_t size, std::align_val_t alignment) {
  const auto align = static_cast<size_t>(alignment);
  auto* block = static_cast<unsigned char*>(allocate(size + align + sizeof(void*)));
  const auto start = reinterpret_cast<uintptr_t>(block + sizeof(void*));
  void** aligned = reinterpret_cast<void**>((start + align - 1) & ~(uintptr_t{align} - 1));
  aligned[-1] = block;
  return aligned;
}

void freeAligned(void* p) {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

template <class F>
void* orNull(F allocation) noexcept {
  try {
    return allocation();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocate(size); });
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocate(size); });
}
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocateAligned(size, a); });
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocateAligned(size, a); });
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  freeAligned(p);
}

namespace fm::app {
namespace {

using sys::PathStyle;

// A console that needs no memory: the texts go into fixed buffers, the
// trace is a mark, and the end of the process throws.
class FixedConsole final : public sys::Console {
 public:
  void writeStdout(std::string_view text) override { out_.append(text); }
  void writeStderr(std::string_view text) override { err_.append(text); }
  void writeStderrParts(std::span<const std::string_view> parts) override {
    for (const std::string_view part : parts) err_.append(part);
  }
  void writeStackTrace() override { err_.append("trace\n"); }
  [[noreturn]] void endProcess(int status) override { throw fixtures::ProcessEnd{status}; }

  std::string_view out() const { return out_.text(); }
  std::string_view err() const { return err_.text(); }

 private:
  struct Text {
    char bytes[8192];
    size_t size = 0;
    void append(std::string_view text) {
      const size_t n = std::min(text.size(), sizeof bytes - size);
      std::copy_n(text.data(), n, bytes + size);
      size += n;
    }
    std::string_view text() const { return {bytes, size}; }
  };
  Text out_;
  Text err_;
};

// A 32-bit top-down file of one opaque grey.
using AllocationCase = fixtures::FaultRun;

struct Outcome {
  int status = 0;
  bool ended = false;  // through the end of the process
  size_t allocations = 0;
};

// One run of the case, with allocation `at` failing (alone, or with every
// later one), on a console and a tree of its own.
Outcome runCase(const AllocationCase& c, fixtures::MemoryFileSystem& fs, FixedConsole& console,
                std::optional<std::pair<size_t, bool>> failing) {
  for (const auto& [path, bytes] : c.files) fs.addFile(path, bytes);
  if (c.readAtPlaces) fs.readAtPlaces();
  const Options options{c.pattern, "o%d.png", c.merge, 0};
  const RunEnvironment env{fs, console, PathStyle::Posix, c.threads};
  Outcome outcome;
  counted = 0;
  if (failing) std::tie(failAt, onward) = *failing;
  armed = failing.has_value();
  try {
    outcome.status = run(options, env);
  } catch (const fixtures::ProcessEnd& end) {
    outcome = {end.status, true, 0};
  }
  armed = false;
  outcome.allocations = counted;
  return outcome;
}

// The names in the "encoded: " lines of out.
std::vector<std::string> encoded(std::string_view out) {
  std::vector<std::string> names;
  constexpr std::string_view kHead = "encoded: ";
  for (size_t at = out.find(kHead); at != std::string_view::npos; at = out.find(kHead, at)) {
    at += kHead.size();
    names.emplace_back(out.substr(at, out.find('\n', at) - at));
  }
  return names;
}

TEST(OutOfMemory, EveryAllocationOfARunFailedInTurn) {
  size_t failed = 0;
  for (const AllocationCase& c : fixtures::faultRuns()) {
    SCOPED_TRACE(c.name);
    fixtures::MemoryFileSystem clean(PathStyle::Posix);
    FixedConsole cleanConsole;
    const Outcome plain = runCase(c, clean, cleanConsole, std::nullopt);
    ASSERT_EQ(plain.status, 0);
    ASSERT_FALSE(plain.ended);
    ASSERT_EQ(encoded(cleanConsole.out()).size(), 2u);
    for (const bool from : {false, true}) {
      for (size_t at = 0;; ++at) {
        SCOPED_TRACE((from ? "from allocation " : "allocation ") + std::to_string(at));
        fixtures::MemoryFileSystem fs(PathStyle::Posix);
        FixedConsole console;
        const Outcome outcome = runCase(c, fs, console, std::pair{at, from});
        // The run met the failure, unless it made fewer allocations.
        const bool reached = outcome.allocations > at;
        failed += reached;
        if (outcome.ended) {
          ASSERT_TRUE(reached);
          EXPECT_EQ(outcome.status, 2);
          EXPECT_EQ(console.err(), "panic: out of memory\n\ntrace\n");
          EXPECT_EQ(console.out(), cleanConsole.out().substr(0, console.out().size()));
        } else {
          // An allocation that the run could do without (none, today).
          EXPECT_EQ(outcome.status, 0);
          EXPECT_EQ(console.out(), cleanConsole.out());
        }
        for (const std::string& name : encoded(console.out())) {
          ASSERT_NE(fs.fileBytes(name), nullptr) << name;
          EXPECT_TRUE(*fs.fileBytes(name) == *clean.fileBytes(name)) << name;
        }
        if (!reached) break;
      }
    }
  }
  std::printf("allocations failed: %zu\n", failed);
}

// The whole program, from taking its arguments on, on the process's own
// streams: each allocation failing ends it through the abort, never with
// an exception that nothing catches. Each run is a child process, since
// the abort ends it.
#if GTEST_HAS_DEATH_TEST
int runProgramFailing(size_t at, bool from, int argc, char** argv) {
  counted = 0;
  failAt = at;
  onward = from;
  armed = true;
  return runProgram(argc, argv);
}

TEST(OutOfMemoryDeathTest, TheWholeProgramEndsThroughTheAbort) {
  if (sys::nativePathStyle() == PathStyle::Windows) {
    GTEST_SKIP() << "the program takes its arguments from the process's command line there";
  }
  char program[] = "framemerge";
  char input[] = "-i";
  char pattern[] = "no such frame.tga";
  char merge[] = "-m";
  char one[] = "1";
  char* argv[] = {program, input, pattern, merge, one, nullptr};
  constexpr int argc = 5;
  (void)sys::realConsole();
  // How many allocations a whole run makes, none failing.
  counted = 0;
  std::tie(failAt, onward) = std::pair{SIZE_MAX, false};
  armed = true;
  const int status = runProgram(argc, argv);
  armed = false;
  ASSERT_EQ(status, 3);
  const size_t allocations = counted;
  ASSERT_GT(allocations, 0u);
  for (const bool from : {false, true}) {
    for (size_t at = 0; at < allocations; ++at) {
      SCOPED_TRACE((from ? "from allocation " : "allocation ") + std::to_string(at));
      EXPECT_EXIT(runProgramFailing(at, from, argc, argv), ::testing::ExitedWithCode(2),
                  "^panic: out of memory\n\nmain thread \\[running\\]:\n");
    }
  }
}
#endif

// The abort of the real program needs no memory either: its line and its
// trace reach the standard error stream with every allocation failing.
TEST(OutOfMemory, TheProcessConsoleReportsWithoutAllocating) {
  sys::Console& console = sys::realConsole();
  ::testing::internal::CaptureStderr();
  counted = 0;
  std::tie(failAt, onward) = std::pair{size_t{0}, true};
  armed = true;
  const std::string_view parts[] = {"panic: ", "out of memory", "\n\n"};
  console.writeStderrParts(parts);
  console.writeStackTrace();
  armed = false;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(counted, 0u);
  const std::string head = "panic: out of memory\n\nmain thread [running]:\n";
  ASSERT_EQ(err.substr(0, head.size()), head);
  EXPECT_GT(err.size(), head.size() + 10) << "no frames";
}

}  // namespace
}  // namespace fm::app
