// Output: naming output files and encoding merged frames as PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "pixels/pixels.h"
#include "system/parallel.h"

namespace fm::output {

// The name of output n under the printf-style mask. Never fails: faults of
// the mask are written into the name.
std::string formatOutputName(std::string_view mask, int64_t n);

// Where the encoder's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// Whether a PNG file can say this size: each side from 1 to 2^32 - 1 (the
// header's 32 bits). Otherwise "png: invalid format: invalid image size:
// WxH". The encoder checks it before it writes anything.
Status checkPngSize(int64_t width, int64_t height);

// Writes image as an uncompressed PNG, from the signature to IEND, or stops
// at the first failed write and returns its error.
Status encodePng(ByteSink& sink, const RgbaImage& image);

// encodePng for a run of frames: keeps its working memory from one frame to
// the next instead of getting it fresh each time, and shares the row
// conversion among the pool's threads.
class PngEncoder {
 public:
  // opaque, when given, says whether every alpha sample of image is 255,
  // so that the image is not scanned for it.
  Status encode(ByteSink& sink, const RgbaImage& image, sys::ThreadPool& pool,
                std::optional<bool> opaque = std::nullopt);

 private:
  // Kept from one image to the next, grown without zero fill: the image
  // data being converted, a stored block, an IDAT chunk.
  Bytes lines_;
  Bytes block_;
  Bytes idat_;
};

}  // namespace fm::output
