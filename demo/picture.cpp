// Draws the README's picture: one input frame of the demo beside the blend
// of one window of its frames, as a single PNG.
//
//   demo_picture OUT.png SHOWN.tga WINDOW.tga...
//
// The WINDOW frames, oldest first, are blended as the tool blends a window:
// each at its slot's alpha onto an all-zero premultiplied image. SHOWN is
// laid at alpha 255 onto zeros too, so that both halves are premultiplied
// and the encoder turns them back to straight colour the same way. The
// blended half is therefore pixel for pixel the tool's output for that
// window. A transparent gap separates the halves.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "input/input.h"
#include "merge/merge.h"
#include "output/output.h"
#include "pixels/pixels.h"

namespace {

constexpr int64_t kGap = 16;

class FileSink : public fm::output::ByteSink {
 public:
  explicit FileSink(const std::string& path) : file_(path, std::ios::binary) {}
  bool good() const { return file_.good(); }
  fm::Status write(std::span<const uint8_t> bytes) override {
    file_.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    if (!file_) return fm::Error{"write failed"};
    return {};
  }
  bool close() {
    file_.close();
    return !file_.fail();
  }

 private:
  std::ofstream file_;
};

bool load(const std::string& path, fm::RgbaImage& image) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "demo_picture: cannot open %s\n", path.c_str());
    return false;
  }
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                   std::istreambuf_iterator<char>()};
  fm::Result<fm::RgbaImage> decoded = fm::input::decodeTga(bytes);
  if (!decoded) {
    std::fprintf(stderr, "demo_picture: %s: %s\n", path.c_str(), decoded.error().text.c_str());
    return false;
  }
  image = std::move(decoded).value();
  return true;
}

// Copies every row of part into picture, starting at column x.
void place(fm::RgbaImage& picture, const fm::RgbaImage& part, int64_t x) {
  for (int64_t y = 0; y < part.height(); ++y) {
    std::memcpy(picture.row(y) + x * 4, part.row(y), part.stride());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: demo_picture OUT.png SHOWN.tga WINDOW.tga...\n");
    return 2;
  }
  const std::string out = argv[1];

  fm::RgbaImage shown;
  if (!load(argv[2], shown)) return 1;
  const fm::Rect bounds = shown.bounds();
  fm::RgbaImage left(bounds, fm::AlphaMode::Premultiplied);
  fm::merge::compositeOver(left, shown, 255);

  const int64_t windowSize = argc - 3;
  fm::RgbaImage blend(bounds, fm::AlphaMode::Premultiplied);
  for (int64_t j = 0; j < windowSize; ++j) {
    fm::RgbaImage frame;
    if (!load(argv[3 + j], frame)) return 1;
    if (frame.bounds() != bounds) {
      std::fprintf(stderr, "demo_picture: %s: not the size of %s\n", argv[3 + j], argv[2]);
      return 1;
    }
    fm::merge::compositeOver(blend, frame, fm::merge::slotAlpha(j, windowSize));
  }

  const int64_t width = bounds.width();
  fm::RgbaImage picture({0, 0, 2 * width + kGap, bounds.height()}, fm::AlphaMode::Premultiplied);
  place(picture, left, 0);
  place(picture, blend, width + kGap);

  FileSink sink(out);
  const fm::Status written =
      sink.good() ? fm::output::encodePng(sink, picture) : fm::Error{"cannot create"};
  if (!written || !sink.close()) {
    std::fprintf(stderr, "demo_picture: %s: %s\n", out.c_str(),
                 written ? "write failed" : written.error().text.c_str());
    return 1;
  }
  return 0;
}
