#include "support/tga_file.h"

#include <algorithm>
#include <cstring>

namespace fm::fixtures {

Bytes TgaFile::bytes() const {
  Bytes b = {static_cast<uint8_t>(id.size()), mapType, type};
  auto put16 = [&b](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(mapFirst);
  put16(mapLength);
  b.push_back(entrySize);
  put16(0);
  put16(0);
  put16(width);
  put16(height);
  b.push_back(depth);
  b.push_back(descriptor);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), map.begin(), map.end());
  b.insert(b.end(), data.begin(), data.end());
  if (tail == Tail::None) return b;
  uint32_t extension = 0;
  if (tail == Tail::Attributes) {
    extension = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 495, 0);
    b.back() = attributes;
  }
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(extension >> (8 * i)));
  b.insert(b.end(), 4, 0);
  const char signature[] = "TRUEVISION-XFILE.";
  b.insert(b.end(), signature, signature + sizeof signature);  // with its zero byte
  return b;
}

Bytes tgaPixels(const RgbaImage& image, bool runLength) {
  const auto samples = image.samples();
  const size_t pixels = samples.size() / 4;
  auto bgra = [&](size_t p, Bytes& out) {
    const uint8_t* s = samples.data() + p * 4;
    out.insert(out.end(), {s[2], s[1], s[0], s[3]});
  };
  auto same = [&](size_t a, size_t b) {
    return std::memcmp(samples.data() + a * 4, samples.data() + b * 4, 4) == 0;
  };
  Bytes data;
  if (!runLength) {
    for (size_t p = 0; p < pixels; ++p) bgra(p, data);
    return data;
  }
  for (size_t p = 0; p < pixels;) {
    size_t n = 1;
    while (p + n < pixels && n < 128 && same(p, p + n)) ++n;
    if (n > 1) {
      data.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      bgra(p, data);
      p += n;
      continue;
    }
    // Raw values up to the next pair of equal neighbours.
    while (p + n < pixels && n < 128 && !(p + n + 1 < pixels && same(p + n, p + n + 1))) ++n;
    data.push_back(static_cast<uint8_t>(n - 1));
    for (size_t k = 0; k < n; ++k) bgra(p + k, data);
    p += n;
  }
  return data;
}

Bytes tgaFileOf(const RgbaImage& image, bool runLength) {
  TgaFile file;
  file.type = runLength ? 10 : 2;
  file.width = static_cast<uint16_t>(image.width());
  file.height = static_cast<uint16_t>(image.height());
  file.descriptor = 0x28;  // top down, 8 alpha bits
  file.data = tgaPixels(image, runLength);
  if (image.alphaMode() == AlphaMode::Premultiplied) {
    file.tail = TgaFile::Tail::Attributes;
    file.attributes = 4;
  } else {
    file.tail = TgaFile::Tail::None;
    // A file must hold 26 bytes; an image ID pads the smallest ones.
    if (file.data.size() < 8) file.id.assign(8, 0xEE);
  }
  return file.bytes();
}

}  // namespace fm::fixtures
