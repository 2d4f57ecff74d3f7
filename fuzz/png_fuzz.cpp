// PNG round trip: a small image from the input bytes is encoded into memory,
// then read back with libpng and zlib, which must find every CRC and the
// Adler-32 right and the straight pixels that the conversion defines.
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_png
//   build/fuzz/fuzz/fuzz_png build/fuzz/corpus/png
// Input: width and height (one byte each, 0 to 63), the alpha mode, then
// samples (repeated to fill the image).
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output/output.h"

namespace {

struct MemorySink final : fm::output::ByteSink {
  std::vector<uint8_t> bytes;
  fm::Status write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The straight samples that PNG stores for one pixel of the image.
void expected(const uint8_t* px, bool premultiplied, uint8_t* out) {
  std::memcpy(out, px, 4);
  if (!premultiplied || px[3] == 255) return;
  for (int c = 0; c < 3; ++c) {
    const uint32_t a = uint32_t{px[3]} * 257;
    out[c] = a == 0 ? 0 : static_cast<uint8_t>((uint32_t{px[c]} * 257 * 65535 / a) >> 8);
  }
}

struct Reader {
  const std::vector<uint8_t>* bytes;
  size_t pos = 8;
};

void readBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->pos + n > r->bytes->size()) png_error(png, "read past the end");
  std::memcpy(out, r->bytes->data() + r->pos, n);
  r->pos += n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int64_t width = data[0] % 64 + 1;
  const int64_t height = data[1] % 64 + 1;
  const bool premultiplied = (data[2] & 1) != 0;
  const std::span<const uint8_t> samples(data + 3, size - 3);
  fm::RgbaImage image(fm::Rect{0, 0, width, height},
                      premultiplied ? fm::AlphaMode::Premultiplied : fm::AlphaMode::Straight);
  std::span<uint8_t> out = image.samples();
  for (size_t i = 0; i < out.size(); ++i) out[i] = samples[i % samples.size()];

  MemorySink sink;
  if (!fm::output::encodePng(sink, image)) std::abort();
  const std::vector<uint8_t>& png = sink.bytes;

  // Every chunk's CRC, and the Adler-32 at the end of the joined IDAT data,
  // checked with zlib independently of the decoder.
  if (png.size() < 8 + 25 + 12 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
    std::abort();
  std::vector<uint8_t> idat;
  for (size_t pos = 8; pos < png.size();) {
    if (png.size() - pos < 12) std::abort();
    const uint32_t length = be32(&png[pos]);
    if (png.size() - pos - 12 < length) std::abort();
    const uint8_t* type = &png[pos + 4];
    if (crc32(0, type, length + 4) != be32(type + 4 + length)) std::abort();
    if (std::memcmp(type, "IDAT", 4) == 0) idat.insert(idat.end(), type + 4, type + 4 + length);
    pos += 12 + length;
  }
  std::vector<uint8_t> lines;
  uLongf lineBytes = static_cast<uLongf>(height * (1 + 4 * width));
  lines.resize(lineBytes);
  if (uncompress(lines.data(), &lineBytes, idat.data(), idat.size()) != Z_OK) std::abort();
  bool opaque = true;
  for (size_t i = 3; i < out.size(); i += 4) opaque = opaque && out[i] == 255;
  if (lineBytes != static_cast<uLongf>(height * (1 + (opaque ? 3 : 4) * width))) std::abort();
  if (idat.size() < 4 ||
      adler32(1, lines.data(), static_cast<uInt>(lineBytes)) != be32(&idat[idat.size() - 4])) {
    std::abort();
  }

  // The pixels, through libpng with its own checks on.
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  Reader reader{&png};
  std::vector<uint8_t> row(static_cast<size_t>(4 * width));
  if (setjmp(png_jmpbuf(p))) std::abort();
  png_set_read_fn(p, &reader, readBytes);
  png_set_sig_bytes(p, 8);
  png_read_info(p, info);
  if (png_get_image_width(p, info) != width || png_get_image_height(p, info) != height ||
      png_get_bit_depth(p, info) != 8 ||
      png_get_color_type(p, info) != (opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA)) {
    std::abort();
  }
  png_set_filler(p, 0xff, PNG_FILLER_AFTER);
  for (int64_t y = 0; y < height; ++y) {
    png_read_row(p, row.data(), nullptr);
    for (int64_t x = 0; x < width; ++x) {
      uint8_t want[4];
      expected(image.row(y) + 4 * x, premultiplied, want);
      if (std::memcmp(want, &row[static_cast<size_t>(4 * x)], 4) != 0) std::abort();
    }
  }
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return 0;
}
