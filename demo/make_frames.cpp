// Writes a short sample animation as TGA frames: a translucent ball bouncing
// across a colour gradient whose corners are cut away to transparency.
//
//   make_frames OUTDIR [--opaque]
//
// Frames are OUTDIR/frame000.tga ... frame023.tga, 320x180. The frames take
// turns among TGA variants, so that every decoder path gets exercise:
// 32-bit raw stored bottom-up, 32-bit run-length top-down, and 32-bit raw
// with premultiplied colour (marked in a version 2.0 extension area). With
// --opaque every frame is 24-bit, raw and run-length in turn, with no
// transparency at all.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "support/tga_file.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFrames = 24;

struct Pixel {
  double r, g, b, a;  // straight colour, each 0..1
};

enum class Variant { Raw32BottomUp, Rle32TopDown, Raw32Premultiplied, Raw24, Rle24 };

// 1 inside, 0 outside, with a one-pixel ramp across the edge.
double coverage(double distanceOutside) { return std::clamp(0.5 - distanceOutside, 0.0, 1.0); }

Pixel shade(int x, int y, double t) {
  const double u = (x + 0.5) / kWidth, v = (y + 0.5) / kHeight;
  Pixel bg{0.1 + 0.8 * u, 0.2 + 0.3 * v, 0.9 - 0.6 * u, 1.0};
  // A rounded rectangle: the corners outside its arcs are transparent.
  const double radius = 36;
  const double dx = std::max(std::abs(x + 0.5 - kWidth / 2.0) - (kWidth / 2.0 - radius), 0.0);
  const double dy = std::max(std::abs(y + 0.5 - kHeight / 2.0) - (kHeight / 2.0 - radius), 0.0);
  bg.a = coverage(std::hypot(dx, dy) - radius);

  // The ball crosses once, bouncing three times.
  const double ballRadius = 22;
  const double cx = 30 + (kWidth - 60) * t;
  const double cy = kHeight - 8 - ballRadius - 120 * std::abs(std::sin(3 * std::numbers::pi * t));
  const double ballAlpha = 0.8 * coverage(std::hypot(x + 0.5 - cx, y + 0.5 - cy) - ballRadius);
  const Pixel ball{1.0, 0.85, 0.2, ballAlpha};

  // Straight-alpha "over".
  const double a = ball.a + bg.a * (1 - ball.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double s, double d) { return (s * ball.a + d * bg.a * (1 - ball.a)) / a; };
  return {mix(ball.r, bg.r), mix(ball.g, bg.g), mix(ball.b, bg.b), a};
}

uint8_t toByte(double value) { return static_cast<uint8_t>(std::lround(value * 255)); }

std::vector<uint8_t> encodeTga(const std::vector<Pixel>& image, Variant variant) {
  const bool deep = variant != Variant::Raw24 && variant != Variant::Rle24;
  const bool rle = variant == Variant::Rle32TopDown || variant == Variant::Rle24;
  const bool topDown = variant != Variant::Raw32BottomUp;
  const bool premultiplied = variant == Variant::Raw32Premultiplied;
  const size_t pixelBytes = deep ? 4 : 3;

  fm::fixtures::TgaFile file;
  file.type = rle ? 10 : 2;  // true-colour, raw or run-length
  file.width = kWidth;
  file.height = kHeight;
  file.depth = deep ? 32 : 24;
  file.descriptor = static_cast<uint8_t>((deep ? 8 : 0) | (topDown ? 0x20 : 0));
  // The extension area's attributes type 4 says the colour is premultiplied.
  file.tail =
      premultiplied ? fm::fixtures::TgaFile::Tail::Attributes : fm::fixtures::TgaFile::Tail::None;
  file.attributes = 4;

  std::vector<uint8_t> row;
  for (int stored = 0; stored < kHeight; ++stored) {
    const int y = topDown ? stored : kHeight - 1 - stored;
    row.clear();
    for (int x = 0; x < kWidth; ++x) {
      const Pixel& p = image[static_cast<size_t>(y * kWidth + x)];
      const double a = deep ? p.a : 1.0;
      const double k = premultiplied ? a : 1.0;
      row.insert(row.end(), {toByte(p.b * k), toByte(p.g * k), toByte(p.r * k)});
      if (deep) row.push_back(toByte(a));
    }
    // Run-length packets stop at the end of each row.
    const std::vector<uint8_t> packed = rle ? fm::fixtures::runLengthPackets(row, pixelBytes) : row;
    file.data.insert(file.data.end(), packed.begin(), packed.end());
  }
  return file.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool opaque = args.size() == 2 && args[1] == "--opaque";
  if (args.empty() || (args.size() == 2 && !opaque) || args.size() > 2) {
    std::fprintf(stderr, "usage: make_frames OUTDIR [--opaque]\n");
    return 2;
  }
  const std::filesystem::path dir = args[0];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "make_frames: %s: %s\n", dir.string().c_str(), error.message().c_str());
    return 1;
  }

  const Variant cycle[] = {Variant::Raw32BottomUp, Variant::Rle32TopDown,
                           Variant::Raw32Premultiplied};
  const Variant opaqueCycle[] = {Variant::Raw24, Variant::Rle24};
  std::vector<Pixel> image(size_t{kWidth} * kHeight);
  for (int i = 0; i < kFrames; ++i) {
    const double t = i / static_cast<double>(kFrames - 1);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) image[static_cast<size_t>(y * kWidth + x)] = shade(x, y, t);
    }
    const Variant variant = opaque ? opaqueCycle[i % 2] : cycle[i % 3];
    const std::vector<uint8_t> bytes = encodeTga(image, variant);

    char name[32];
    std::snprintf(name, sizeof name, "frame%03d.tga", i);
    const std::filesystem::path path = dir / name;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::fprintf(stderr, "make_frames: cannot write %s\n", path.string().c_str());
      return 1;
    }
  }
  std::printf("wrote %d frames of %dx%d to %s\n", kFrames, kWidth, kHeight, dir.string().c_str());
  return 0;
}
