// The I/O floor of a job: what the machine needs to read every input and
// write output files of given sizes, on every core, doing nothing else.
// framemerge cannot do less than this on the same job.
//
//   io_floor SIZES_FILE OUTDIR INPUT...
//
// Every input is read in 1 MiB parts with pread, the parts shared among one
// thread per processor, each reading into its own buffer (so the copy stays
// in that core's cache and nothing looks at it again). The buffers are in
// huge pages, as framemerge's large buffers are: the first touch of each
// 4 KiB page is a fault of its own, and on some machines a fault costs far
// more than the page's read (a virtual machine here: 1 MiB buffers in small
// pages took 768 faults, 10 ms a run), which a floor must not spend.
// SIZES_FILE holds one size in bytes per line; OUTDIR/out0000.bin, ... get
// that many zero bytes each, written in 1 MiB pieces over what a file held
// before, the files shared among the same threads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPart = size_t{1} << 20;

struct Part {
  int file;  // index into the inputs
  off_t offset;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: io_floor SIZES_FILE OUTDIR INPUT...\n");
    return 2;
  }
  // Sizes come from stat, outside the timed work's threads but as cheap
  // as the tool's own.
  std::vector<Part> parts;
  for (int i = 3; i < argc; ++i) {
    struct stat st {};
    if (::stat(argv[i], &st) != 0) return 1;
    for (off_t at = 0; at < st.st_size; at += static_cast<off_t>(kPart)) parts.push_back({i, at});
  }
  std::vector<size_t> sizes;
  std::ifstream sizesFile(argv[1]);
  for (size_t size = 0; sizesFile >> size;) sizes.push_back(size);
  const std::string outDir = argv[2];

  std::atomic<size_t> nextPart{0};
  std::atomic<size_t> nextOutput{0};
  std::atomic<bool> failed{false};
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // A huge page per thread for its buffer, and one for the zeros written.
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t arenaBytes = kHugePage * (threads + 1);
  char* const arena = static_cast<char*>(std::aligned_alloc(kHugePage, arenaBytes));
  if (arena == nullptr) return 1;
  ::madvise(arena, arenaBytes, MADV_HUGEPAGE);  // only advice: small pages where refused
  char* const zeros = arena + kHugePage * threads;
  std::memset(zeros, 0, kPart);
  std::atomic<unsigned> nextBuffer{0};
  auto work = [&] {
    char* const buffer = arena + kHugePage * nextBuffer.fetch_add(1);
    // Each thread opens a file once for all the parts of it that it takes.
    int file = -1;
    int fd = -1;
    for (size_t k; (k = nextPart.fetch_add(1)) < parts.size();) {
      if (parts[k].file != file) {
        if (fd >= 0) ::close(fd);
        file = parts[k].file;
        fd = ::open(argv[file], O_RDONLY | O_CLOEXEC);
      }
      if (fd < 0 || ::pread(fd, buffer, kPart, parts[k].offset) < 0) failed = true;
    }
    if (fd >= 0) ::close(fd);
    for (size_t n; (n = nextOutput.fetch_add(1)) < sizes.size();) {
      char name[32];
      std::snprintf(name, sizeof name, "/out%04zu.bin", n);
      // As framemerge writes a file: over the old one in place, then cut
      // to its length (cutting it to 0 first frees blocks that the writes
      // then take anew).
      const int out = ::open((outDir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (out < 0) {
        failed = true;
        continue;
      }
      for (size_t left = sizes[n]; left > 0;) {
        const size_t piece = left < kPart ? left : kPart;
        if (::write(out, zeros, piece) != static_cast<ssize_t>(piece)) failed = true;
        left -= piece;
      }
      struct stat st {};
      if (::fstat(out, &st) != 0 || (st.st_size > static_cast<off_t>(sizes[n]) &&
                                     ::ftruncate(out, static_cast<off_t>(sizes[n])) != 0)) {
        failed = true;
      }
      if (::close(out) != 0) failed = true;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  std::free(arena);
  return failed ? 1 : 0;
}
