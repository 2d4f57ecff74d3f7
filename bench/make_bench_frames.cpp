// Writes the benchmark's input sequences, the same bytes on every run.
//
//   make_bench_frames raw32 OUTDIR COUNT WIDTH HEIGHT
//   make_bench_frames rle24 OUTDIR COUNT WIDTH HEIGHT
//   make_bench_frames grain24 OUTDIR COUNT WIDTH HEIGHT
//
// Frames are OUTDIR/frame0000.tga, frame0001.tga, ...
//   raw32  32-bit BGRA, uncompressed, rows bottom-up: a moving gradient whose
//          alpha varies across the frame, so the blend and the un-premultiply
//          of the encoder see every kind of coverage.
//   rle24  24-bit BGR, run-length packets per row, rows top-down: flat bands
//          (long runs) crossed by a textured strip (raw packets), as drawn or
//          rendered footage compresses.
//   grain24 24-bit BGR, run-length packets per row, rows top-down: a
//          gradient with grain, so neighbours differ nearly everywhere and
//          the packets are literal ones of up to 128 pixels, with runs only
//          over a flat disc; as a render with gradients and noise
//          compresses, which is hardly at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/tga_file.h"

namespace {

uint8_t byte(unsigned v) { return static_cast<uint8_t>(v & 0xffu); }

std::vector<uint8_t> raw32(unsigned f, unsigned width, unsigned height) {
  std::vector<uint8_t> out;
  out.reserve(size_t{width} * height * 4);
  for (unsigned r = 0; r < height; ++r) {
    const unsigned y = height - 1 - r;  // stored bottom-up
    for (unsigned x = 0; x < width; ++x) {
      const unsigned red = x * 255 / width + f * 5;
      const unsigned green = y * 255 / height + f * 3;
      const unsigned blue = (x ^ y) + f * 7;
      // Opaque on the left third, a ramp in the middle, a pattern of all
      // coverages (0 included) on the right.
      unsigned alpha = 255;
      if (x >= width / 3) alpha = 64 + (x + y + f * 9) % 192;
      if (x >= 2 * width / 3) alpha = (x * 7 + y * 3 + f) % 256;
      out.insert(out.end(), {byte(blue), byte(green), byte(red), byte(alpha)});
    }
  }
  return fm::fixtures::bareTgaFile(2, width, height, 32, 0x08, std::move(out));
}

// A 24-bit top-down run-length file whose pixel (x, y) is bgr(x, y), in
// packets that stop at the end of each row.
template <class Colour>
std::vector<uint8_t> rowPackets24(unsigned width, unsigned height, Colour bgr) {
  std::vector<uint8_t> out;
  out.reserve(size_t{width} * height * 3 + size_t{height} * (width / 128 + 2));
  std::vector<uint8_t> row(size_t{width} * 3);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const uint32_t v = bgr(x, y);
      row[x * 3] = byte(v);
      row[x * 3 + 1] = byte(v >> 8);
      row[x * 3 + 2] = byte(v >> 16);
    }
    const std::vector<uint8_t> packets = fm::fixtures::runLengthPackets(row, 3);
    out.insert(out.end(), packets.begin(), packets.end());
  }
  return fm::fixtures::bareTgaFile(10, width, height, 24, 0x20, std::move(out));
}

std::vector<uint8_t> rle24(unsigned f, unsigned width, unsigned height) {
  return rowPackets24(width, height, [f](unsigned x, unsigned y) {
    if (y % 256 >= 200 && y % 256 < 232) return (x * 31 + y * 17 + f * 13) * 2654435761u >> 8;
    const unsigned band = (x + f * 16) / 96 + y / 64;
    return (band * 0x3f1a27u) & 0xffffffu;
  });
}

std::vector<uint8_t> grain24(unsigned f, unsigned width, unsigned height) {
  const long cx = static_cast<long>(width / 2 + f * 8);
  const long cy = static_cast<long>(height / 2);
  const long radius = static_cast<long>(height / 6);
  return rowPackets24(width, height, [=](unsigned x, unsigned y) {
    const long dx = static_cast<long>(x) - cx;
    const long dy = static_cast<long>(y) - cy;
    if (dx * dx + dy * dy <= radius * radius) return 0x3a6f9cu;
    const uint32_t grain = (x * 2654435761u ^ y * 40503u ^ f * 97u) * 2246822519u >> 27;
    return (x * 255 / width + grain) | (y * 255 / height + grain) << 8 |
           ((x + y + f * 4) % 256 ^ grain) << 16;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: make_bench_frames raw32|rle24|grain24 OUTDIR COUNT WIDTH HEIGHT\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::string dir = argv[2];
  const auto count = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const auto width = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  const auto height = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
  if ((kind != "raw32" && kind != "rle24" && kind != "grain24") || width < 1 || width > 65535 ||
      height < 1 || height > 65535) {
    std::fprintf(stderr, "make_bench_frames: bad arguments\n");
    return 2;
  }
  for (unsigned f = 0; f < count; ++f) {
    const std::vector<uint8_t> bytes = kind == "raw32"   ? raw32(f, width, height)
                                       : kind == "rle24" ? rle24(f, width, height)
                                                         : grain24(f, width, height);
    char name[32];
    std::snprintf(name, sizeof name, "/frame%04u.tga", f);
    std::ofstream file(dir + name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      std::fprintf(stderr, "make_bench_frames: cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
