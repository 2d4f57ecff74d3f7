// The one TGA writer of the C++ tests and tools (the benchmark's and the
// demo's frame generators): a file put together field by field, run-length
// packets, and whole 32-bit files of an image.
#pragma once

#include <cstdint>
#include <vector>

#include "pixels/pixels.h"

namespace fm::fixtures {

// A file's bytes as the tests build them: a plain vector, zero-filled when
// it grows (unlike fm::Bytes, the read buffer).
using ByteVector = std::vector<uint8_t>;

// A TGA file as its fields say; bytes() lays them out in order.
struct TgaFile {
  // What follows the pixel data: nothing, a footer without an extension
  // area, or a footer whose extension area carries `attributes`.
  enum class Tail { None, Footer, Attributes };

  uint8_t type = 2;
  uint8_t mapType = 0;
  uint16_t mapFirst = 0;
  uint16_t mapLength = 0;
  uint8_t entrySize = 0;
  uint16_t width = 1;
  uint16_t height = 1;
  uint8_t depth = 32;
  uint8_t descriptor = 0x20;
  ByteVector id{};
  ByteVector map{};
  ByteVector data{};
  Tail tail = Tail::Footer;
  uint8_t attributes = 0;  // with Tail::Attributes

  ByteVector bytes() const;
};

// A file of just a header with these fields and the pixel data: no image
// ID, colour map or footer.
ByteVector bareTgaFile(unsigned type, unsigned width, unsigned height, unsigned depth,
                       unsigned descriptor, ByteVector data);

// Values of valueSize bytes each as run-length packets: a run packet for two
// or more equal neighbours, raw packets of up to 128 values otherwise.
ByteVector runLengthPackets(const ByteVector& values, size_t valueSize);

// The 32-bit B, G, R, A values of image, top row first: raw, or in
// run-length packets that run on across rows.
ByteVector tgaPixels(const RgbaImage& image, bool runLength);

// A whole 32-bit top-down file of image, raw or run-length, whose footer
// says premultiplied (attributes type 4) when the image is.
ByteVector tgaFileOf(const RgbaImage& image, bool runLength);

}  // namespace fm::fixtures
