/*
 * Builds TGA files in memory. tgaFileOf turns an image into B, G, R, A values with tgaPixels,
 * which can pack them through runLengthPackets, and sets the fields of a TgaFile; bytes() then
 * lays header, image ID, map, data and optional tail end to end. bareTgaFile fills the same fields
 * from its arguments and leaves the tail out.
 */
#include "support/tga_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fm::fixtures {

ByteVector TgaFile::bytes() const {
  ByteVector b = {static_cast<uint8_t>(id.size()), mapType, type};
  // Low byte first: a width of 300 becomes 0x2C, 0x01.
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
  // Stays zero in the footer when there is no extension area; otherwise it is the area's offset
  // from the start of the file.
  uint32_t extension = 0;
  if (tail == Tail::Attributes) {
    // An extension area: its size, 495, first; the attributes type last.
    extension = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 495, 0);
    b[extension] = 495 & 0xFF;
    b[extension + 1] = 495 >> 8;
    b.back() = attributes;
  }
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(extension >> (8 * i)));
  b.insert(b.end(), 4, 0);
  const char signature[] = "TRUEVISION-XFILE.";
  b.insert(b.end(), signature, signature + sizeof signature);  // with its zero byte
  return b;
}

ByteVector bareTgaFile(unsigned type, unsigned width, unsigned height, unsigned depth,
                       unsigned descriptor, ByteVector data) {
  TgaFile file;
  file.type = static_cast<uint8_t>(type);
  file.width = static_cast<uint16_t>(width);
  file.height = static_cast<uint16_t>(height);
  file.depth = static_cast<uint8_t>(depth);
  file.descriptor = static_cast<uint8_t>(descriptor);
  file.data = std::move(data);
  file.tail = TgaFile::Tail::None;
  return file.bytes();
}

// Values are compared whole. With one-byte values A A B C C the packets are 0x81 A, 0x00 B, 0x81
// C: the raw packet stops before the pair, so that the pair becomes a run. Bytes left over after
// the last whole value are dropped.
ByteVector runLengthPackets(const ByteVector& values, size_t valueSize) {
  const size_t count = values.size() / valueSize;
  auto same = [&](size_t a, size_t b) {
    return std::memcmp(values.data() + a * valueSize, values.data() + b * valueSize, valueSize) ==
           0;
  };
  auto put = [&](ByteVector& out, size_t first, size_t n) {
    out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(first * valueSize),
               values.begin() + static_cast<std::ptrdiff_t>((first + n) * valueSize));
  };
  ByteVector data;
  for (size_t p = 0; p < count;) {
    size_t n = 1;
    while (p + n < count && n < 128 && same(p, p + n)) ++n;
    if (n > 1) {
      // n is at most 128, so n - 1 fits the low seven bits and leaves the top bit to mark a run.
      data.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      put(data, p, 1);
      p += n;
      continue;
    }
    // Raw values up to the next pair of equal neighbours.
    while (p + n < count && n < 128 && !(p + n + 1 < count && same(p + n, p + n + 1))) ++n;
    data.push_back(static_cast<uint8_t>(n - 1));
    put(data, p, n);
    p += n;
  }
  return data;
}

ByteVector tgaPixels(const RgbaImage& image, bool runLength) {
  const auto samples = image.samples();
  ByteVector values;
  values.reserve(samples.size());
  for (size_t p = 0; p < samples.size(); p += 4) {
    values.insert(values.end(), {samples[p + 2], samples[p + 1], samples[p], samples[p + 3]});
  }
  return runLength ? runLengthPackets(values, 4) : values;
}

ByteVector tgaFileOf(const RgbaImage& image, bool runLength) {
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
    // The header is 18 bytes, so 8 bytes of data reach 26 by themselves; a single raw pixel gives
    // only 18 + 4, and the ID makes that 30.
    file.tail = TgaFile::Tail::None;
    // A file must hold 26 bytes; an image ID pads the smallest ones.
    if (file.data.size() < 8) file.id.assign(8, 0xEE);
  }
  return file.bytes();
}

}  // namespace fm::fixtures
