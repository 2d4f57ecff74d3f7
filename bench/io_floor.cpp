// The I/O floor of a job: reads every input file whole and writes output
// files of given sizes, and does nothing else. framemerge cannot do less
// than this on the same job.
//
//   io_floor SIZES_FILE OUTDIR INPUT...
//
// SIZES_FILE holds one size in bytes per line; OUTDIR/out0000.bin, ... get
// that many zero bytes each, written in 1 MiB pieces.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: io_floor SIZES_FILE OUTDIR INPUT...\n");
    return 2;
  }
  std::vector<char> buffer(size_t{1} << 20);
  for (int i = 3; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  std::ifstream sizes(argv[1]);
  const std::vector<char> zeros(size_t{1} << 20);
  size_t size = 0;
  for (unsigned n = 0; sizes >> size; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/out%04u.bin", n);
    const int fd = ::open((std::string(argv[2]) + name).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    for (size_t left = size; left > 0;) {
      const size_t piece = left < zeros.size() ? left : zeros.size();
      if (::write(fd, zeros.data(), piece) != static_cast<ssize_t>(piece)) return 1;
      left -= piece;
    }
    if (::close(fd) != 0) return 1;
  }
  return 0;
}
