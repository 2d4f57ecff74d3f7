// TGA decoder: any bytes give an image or an error, never a crash, and the
// header read agrees with the full decode.
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_tga
//   build/fuzz/fuzz/fuzz_tga build/fuzz/corpus/tga build/fuzz/seeds/tga
#include <cstdint>
#include <cstdlib>
#include <span>

#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const fm::Result<fm::input::TgaInfo> info = fm::input::readTgaHeader(bytes);
  const fm::Result<fm::RgbaImage> image = fm::input::decodeTga(bytes);
  // The full decode starts with the header read, so a refused header is
  // refused by both with the same words.
  if (!info) {
    if (image || image.error().text != info.error().text) std::abort();
    return 0;
  }
  if (!image) return 0;
  const fm::RgbaImage& frame = image.value();
  const uint64_t pixels = static_cast<uint64_t>(info->width) * static_cast<uint64_t>(info->height);
  if (frame.width() != info->width || frame.height() != info->height) std::abort();
  if (frame.alphaMode() != info->alphaMode) std::abort();
  if (frame.bounds().minX != 0 || frame.bounds().minY != 0) std::abort();
  if (frame.stride() != 4 * static_cast<size_t>(frame.width())) std::abort();
  if (frame.samples().size() != 4 * pixels) std::abort();
  // Memory follows the data present: a run-length packet of 2 to 5 bytes
  // stands for at most 128 pixels, a raw value for one.
  if (pixels > 64 * uint64_t{size}) std::abort();
  return 0;
}
