// The PNG encoder, checked against independent code: libpng decodes the
// files (and checks chunk CRCs), zlib's crc32 and adler32 check the
// checksums, and a small reader here checks the stored-block framing and the
// IDAT cut byte by byte.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output/output.h"
#include "support/byte_sink.h"
#include "support/reference_blend.h"
#include "system/parallel.h"

namespace fm::output {
namespace {

using ByteVector = std::vector<uint8_t>;

using fixtures::MemorySink;

ByteVector encode(const RgbaImage& image) {
  MemorySink sink;
  Status s = encodePng(sink, image);
  EXPECT_TRUE(s.ok()) << s.error().text;
  return sink.bytes();
}

RgbaImage imageOf(int64_t w, int64_t h, std::initializer_list<uint8_t> samples,
                  AlphaMode mode = AlphaMode::Premultiplied) {
  RgbaImage image(Rect{0, 0, w, h}, mode);
  std::copy(samples.begin(), samples.end(), image.samples().begin());
  return image;
}

enum class Fill { Opaque, Random, LastTranslucent };

// An opaque image as one of three samples a pixel.
RgbaImage threeSamples(const RgbaImage& image) {
  RgbaImage rgb = RgbaImage::opaqueForOverwrite(image.bounds(), image.alphaMode());
  const auto pixels = static_cast<size_t>(image.width() * image.height());
  for (size_t p = 0; p < pixels; ++p) {
    std::copy_n(image.samples().begin() + static_cast<ptrdiff_t>(p * 4), 3,
                rgb.samples().begin() + static_cast<ptrdiff_t>(p * 3));
  }
  return rgb;
}

RgbaImage makeImage(int64_t w, int64_t h, Fill fill, uint32_t seed = 1) {
  RgbaImage image(Rect{0, 0, w, h}, AlphaMode::Premultiplied);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  auto samples = image.samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool alpha = i % 4 == 3;
    samples[i] = static_cast<uint8_t>(alpha && fill != Fill::Random ? 255 : byte(rng));
  }
  if (fill != Fill::Opaque) samples[samples.size() - 1] = 254;
  return image;
}

// The conversion exactly as stated, with A = 0 and A = 255 spelt out: the
// oracle for the encoder's rows.
uint8_t formula(uint32_t v, uint32_t a) {
  return static_cast<uint8_t>(a == 0     ? 0
                              : a == 255 ? v
                                         : (((v * 257u) * 65535u) / (a * 257u)) >> 8);
}

// The rows as they belong in the file, without the filter bytes.
ByteVector expectedRows(const RgbaImage& image) {
  const bool opaque = fixtures::everyAlphaOpaque(image);
  ByteVector out;
  for (int64_t y = 0; y < image.height(); ++y) {
    const uint8_t* p = image.row(y);
    for (int64_t x = 0; x < image.width(); ++x, p += 4) {
      if (opaque) {
        out.insert(out.end(), {p[0], p[1], p[2]});
      } else if (image.alphaMode() == AlphaMode::Straight) {
        out.insert(out.end(), {p[0], p[1], p[2], p[3]});
      } else {
        out.insert(out.end(),
                   {formula(p[0], p[3]), formula(p[1], p[3]), formula(p[2], p[3]), p[3]});
      }
    }
  }
  return out;
}

struct Chunk {
  std::string type;
  ByteVector data;
};

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Splits a file into chunks, checking the signature, the framing and every
// CRC with zlib.
::testing::AssertionResult readChunks(const ByteVector& file, std::vector<Chunk>& chunks) {
  const ByteVector signature = {137, 80, 78, 71, 13, 10, 26, 10};
  if (file.size() < 8 || !std::equal(signature.begin(), signature.end(), file.begin())) {
    return ::testing::AssertionFailure() << "no PNG signature";
  }
  size_t pos = 8;
  while (pos < file.size()) {
    if (file.size() - pos < 12) return ::testing::AssertionFailure() << "cut chunk at " << pos;
    const uint32_t length = bigEndian32(&file[pos]);
    if (file.size() - pos - 12 < length) {
      return ::testing::AssertionFailure() << "chunk longer than the file at " << pos;
    }
    const uint8_t* typeAndData = &file[pos + 4];
    const uint32_t crc = bigEndian32(typeAndData + 4 + length);
    if (crc32_z(0, typeAndData, 4 + size_t{length}) != crc) {
      return ::testing::AssertionFailure() << "bad CRC on the chunk at " << pos;
    }
    chunks.push_back({std::string(typeAndData, typeAndData + 4),
                      ByteVector(typeAndData + 4, typeAndData + 4 + length)});
    pos += 12 + size_t{length};
  }
  return ::testing::AssertionSuccess();
}

// Reads the zlib stream strictly in the fixed form: 78 01, blocks of 65535
// bytes that are not final, a last block of 1 to 65535 bytes, the empty final
// block, and the Adler-32 (checked with zlib), nothing after it.
::testing::AssertionResult readStoredStream(const ByteVector& stream, ByteVector& data) {
  auto fail = [] { return ::testing::AssertionFailure(); };
  if (stream.size() < 2 || stream[0] != 0x78 || stream[1] != 0x01) return fail() << "zlib header";
  size_t pos = 2;
  bool lastSeen = false;
  while (true) {
    if (stream.size() - pos < 5) return fail() << "cut block header at " << pos;
    const uint8_t* h = &stream[pos];
    const unsigned len = h[1] | unsigned{h[2]} << 8;
    const unsigned nlen = h[3] | unsigned{h[4]} << 8;
    if ((len ^ nlen) != 0xFFFF) return fail() << "NLEN does not match LEN at " << pos;
    pos += 5;
    if (h[0] == 0x01) {
      if (len != 0) return fail() << "final block not empty";
      break;
    }
    if (h[0] != 0x00) return fail() << "block header " << int{h[0]} << " at " << pos - 5;
    if (lastSeen || len == 0) return fail() << "block of " << len << " after a short one";
    lastSeen = len < 65535;
    if (stream.size() - pos < len) return fail() << "cut block payload";
    data.insert(data.end(), stream.begin() + static_cast<ptrdiff_t>(pos),
                stream.begin() + static_cast<ptrdiff_t>(pos + len));
    pos += len;
  }
  if (stream.size() - pos != 4) return fail() << "expected exactly the Adler-32 after the blocks";
  const auto adler = static_cast<uint32_t>(adler32_z(1, data.data(), data.size()));
  if (bigEndian32(&stream[pos]) != adler) return fail() << "bad Adler-32";
  return ::testing::AssertionSuccess();
}

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;
  int colourType = -1;
  int interlace = -1;
  ByteVector rows;  // without filter bytes
  std::string error;
  std::vector<std::string> warnings;
  size_t unread = 0;
};

struct ReadState {
  const ByteVector* file;
  size_t pos;
};

void readBytes(png_structp png, png_bytep out, size_t n) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (n > state->file->size() - state->pos) png_error(png, "read past the end of the file");
  std::memcpy(out, state->file->data() + state->pos, n);
  state->pos += n;
}

void onError(png_structp png, png_const_charp message) {
  static_cast<Decoded*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp message) {
  static_cast<Decoded*>(png_get_error_ptr(png))->warnings.emplace_back(message);
}

// Decodes a whole file, IEND included, with libpng and no transformations.
std::unique_ptr<Decoded> decodeWithLibpng(const ByteVector& file) {
  auto decoded = std::make_unique<Decoded>();
  ReadState state{&file, 0};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, decoded.get(), onError, onWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return decoded;
  }
  png_set_read_fn(png, &state, readBytes);
  png_read_info(png, info);
  decoded->width = png_get_image_width(png, info);
  decoded->height = png_get_image_height(png, info);
  decoded->bitDepth = png_get_bit_depth(png, info);
  decoded->colourType = png_get_color_type(png, info);
  decoded->interlace = png_get_interlace_type(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  decoded->rows.resize(rowBytes * decoded->height);
  for (uint32_t y = 0; y < decoded->height; ++y) {
    png_read_row(png, decoded->rows.data() + y * rowBytes, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  decoded->unread = file.size() - state.pos;
  return decoded;
}

// Encodes image and checks everything about the file that follows from the
// image: chunk order and CRCs, the header, the stored stream and its
// Adler-32, and the pixels as libpng reads them. Returns the IDAT data lengths.
std::vector<size_t> checkEncoding(const RgbaImage& image) {
  const ByteVector file = encode(image);
  std::vector<Chunk> chunks;
  EXPECT_TRUE(readChunks(file, chunks));
  if (chunks.size() < 3) {
    ADD_FAILURE() << "too few chunks";
    return {};
  }
  const bool opaque = fixtures::everyAlphaOpaque(image);
  const auto w = static_cast<uint32_t>(image.width());
  const auto h = static_cast<uint32_t>(image.height());
  EXPECT_EQ(chunks.front().type, "IHDR");
  const ByteVector header = {static_cast<uint8_t>(w >> 24),
                             static_cast<uint8_t>(w >> 16),
                             static_cast<uint8_t>(w >> 8),
                             static_cast<uint8_t>(w),
                             static_cast<uint8_t>(h >> 24),
                             static_cast<uint8_t>(h >> 16),
                             static_cast<uint8_t>(h >> 8),
                             static_cast<uint8_t>(h),
                             8,
                             static_cast<uint8_t>(opaque ? 2 : 6),
                             0,
                             0,
                             0};
  EXPECT_EQ(chunks.front().data, header);
  EXPECT_EQ(chunks.back().type, "IEND");
  EXPECT_TRUE(chunks.back().data.empty());

  ByteVector stream;
  std::vector<size_t> lengths;
  for (size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].type, "IDAT") << "chunk " << i;
    stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
    lengths.push_back(chunks[i].data.size());
  }
  ByteVector data;
  EXPECT_TRUE(readStoredStream(stream, data));

  // Every line starts with filter type 0; the rest is the converted pixels.
  const ByteVector rows = expectedRows(image);
  const size_t lineBytes = 1 + (opaque ? 3 : 4) * size_t{w};
  EXPECT_EQ(data.size(), lineBytes * h);
  ByteVector unfiltered;
  for (size_t at = 0; at < data.size(); at += lineBytes) {
    if (data[at] != 0) {
      ADD_FAILURE() << "filter byte " << int{data[at]} << " at line " << at / lineBytes;
      break;
    }
    unfiltered.insert(unfiltered.end(), data.begin() + static_cast<ptrdiff_t>(at + 1),
                      data.begin() + static_cast<ptrdiff_t>(std::min(at + lineBytes, data.size())));
  }
  EXPECT_TRUE(unfiltered == rows) << "image data differ from the converted pixels";

  const auto decoded = decodeWithLibpng(file);
  EXPECT_EQ(decoded->error, "");
  EXPECT_TRUE(decoded->warnings.empty()) << decoded->warnings.front();
  EXPECT_EQ(decoded->unread, 0u);
  EXPECT_EQ(decoded->width, w);
  EXPECT_EQ(decoded->height, h);
  EXPECT_EQ(decoded->bitDepth, 8);
  EXPECT_EQ(decoded->colourType, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(decoded->interlace, PNG_INTERLACE_NONE);
  EXPECT_TRUE(decoded->rows == rows) << "libpng reads other pixels";
  return lengths;
}

ByteVector idatChunk(const ByteVector& data) {
  ByteVector chunk = {0, 0, 0, static_cast<uint8_t>(data.size()), 'I', 'D', 'A', 'T'};
  chunk.insert(chunk.end(), data.begin(), data.end());
  const auto crc = static_cast<uint32_t>(crc32_z(0, chunk.data() + 4, chunk.size() - 4));
  chunk.insert(chunk.end(), {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  return chunk;
}

TEST(EncodePng, OnePixelFilesAreByteExact) {
  const ByteVector signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const ByteVector iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  // The 77- and 78-byte files: signature, IHDR, one IDAT, IEND.
  struct Case {
    RgbaImage image;
    ByteVector ihdr;
    ByteVector idat;
  };
  Case cases[] = {{imageOf(1, 1, {10, 20, 30, 255}),
                   {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,    0,    0,    1,   0,
                    0, 0, 1, 8,  2,   0,   0,   0,   0x90, 0x77, 0x53, 0xDE},
                   {0x78, 0x01, 0x00, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x0A, 0x14,
                    0x1E, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x68, 0x00, 0x3D}},
                  {imageOf(1, 1, {10, 20, 30, 128}),
                   {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,    0,    0,    1,   0,
                    0, 0, 1, 8,  6,   0,   0,   0,   0x1F, 0x15, 0xC4, 0x89},
                   {0x78, 0x01, 0x00, 0x05, 0x00, 0xFA, 0xFF, 0x00, 0x13, 0x27, 0x3B,
                    0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0xBC, 0x00, 0xF6}}};
  for (const Case& c : cases) {
    ByteVector expected = signature;
    expected.insert(expected.end(), c.ihdr.begin(), c.ihdr.end());
    const ByteVector idat = idatChunk(c.idat);
    expected.insert(expected.end(), idat.begin(), idat.end());
    expected.insert(expected.end(), iend.begin(), iend.end());
    EXPECT_EQ(encode(c.image), expected);
  }
}

TEST(EncodePng, WritesStraightColourAsLibpngReadsIt) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  const Case cases[] = {
      {{100, 50, 25, 128}, {199, 99, 49, 128}},
      {{64, 64, 64, 128}, {127, 127, 127, 128}},
      {{77, 12, 200, 0}, {0, 0, 0, 0}},
      {{255, 0, 0, 254}, {1, 0, 0, 254}},  // red above alpha wraps
      {{1, 2, 3, 255}, {1, 2, 3, 255}},
  };
  RgbaImage image(Rect{0, 0, std::size(cases), 1}, AlphaMode::Premultiplied);
  ByteVector expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::copy(cases[i].in.begin(), cases[i].in.end(), image.row(0) + 4 * i);
    expected.insert(expected.end(), cases[i].out.begin(), cases[i].out.end());
  }
  const auto decoded = decodeWithLibpng(encode(image));
  EXPECT_EQ(decoded->colourType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(decoded->rows, expected);
}

TEST(EncodePng, ConversionMatchesTheFormulaForEverySampleAndAlpha) {
  // Pixel (V, A) holds the colour V under alpha A, so every pair appears.
  RgbaImage image(Rect{0, 0, 256, 256}, AlphaMode::Premultiplied);
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint8_t* p = image.row(a) + 4 * v;
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(255 - v);
      p[2] = static_cast<uint8_t>(v ^ 0x5A);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  // What the file holds, as libpng reads it (tests/pixels checks every
  // version of the conversion on the same pairs).
  const auto decoded = decodeWithLibpng(encode(image));
  ASSERT_EQ(decoded->error, "");
  ASSERT_EQ(decoded->rows.size(), 256u * 256u * 4u);
  int mismatches = 0;
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t v = 0; v < 256; ++v) {
      const uint8_t* got = &decoded->rows[(a * 256 + v) * 4];
      const uint8_t* in = image.row(a) + 4 * v;
      for (int c = 0; c < 3; ++c) {
        const uint8_t want = formula(in[c], a);
        if (got[c] != want && ++mismatches <= 10) {
          ADD_FAILURE() << "V=" << int{in[c]} << " A=" << a << ": got " << int{got[c]} << ", want "
                        << int{want};
        }
      }
      EXPECT_EQ(got[3], a);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(EncodePng, StraightImagesAreWrittenUnconverted) {
  const RgbaImage image = imageOf(2, 1, {200, 100, 50, 128, 9, 8, 7, 0}, AlphaMode::Straight);
  EXPECT_EQ(decodeWithLibpng(encode(image))->rows, ByteVector({200, 100, 50, 128, 9, 8, 7, 0}));
}

std::vector<size_t> repeat(std::vector<size_t> part, int times) {
  std::vector<size_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<size_t> join(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EncodePng, CutsBlocksAndIdatChunksAtTheFixedPlaces) {
  struct Case {
    const char* name;
    int64_t w, h;
    Fill fill;
    std::vector<size_t> idat;
  };
  const Case cases[] = {
      {"1x1 opaque", 1, 1, Fill::Opaque, {20}},
      {"1x1 translucent", 1, 1, Fill::LastTranslucent, {21}},
      {"odd width, small", 3, 5, Fill::Random, {81}},
      // D = 32761: the first payload fills the buffer exactly, which goes
      // out only when the final block's first byte arrives.
      {"payload fills the buffer", 45, 181, Fill::LastTranslucent, {32768, 9}},
      {"D = 65535", 28, 771, Fill::Opaque, {32768, 32774, 9}},
      {"D = 65536", 85, 256, Fill::Opaque, {32768, 32774, 15}},
      {"D = 65536, width 1", 1, 16384, Fill::Opaque, {32768, 32774, 15}},
      {"D = 2*65535+1, one line", 43690, 1, Fill::Opaque, {32768, 32774, 32768, 32772, 15}},
      {"640x480 translucent", 640, 480, Fill::Random,
       join({{32768, 32774}, repeat({32768, 32772}, 17), {32768, 16896}})},
      {"640x480 opaque", 640, 480, Fill::Opaque,
       join({{32768, 32774}, repeat({32768, 32772}, 13), {4604}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkEncoding(makeImage(c.w, c.h, c.fill)), c.idat);
  }
}

// Large images are converted on several threads, an encoder keeps its
// memory from one frame to the next, and the caller may say whether the
// image is opaque: none of it may change a byte.
TEST(EncodePng, ThreadsReuseAndKnownOpacityChangeNoByte) {
  const RgbaImage images[] = {
      makeImage(1023, 301, Fill::Random, 5), makeImage(1023, 301, Fill::Opaque, 6),
      makeImage(1023, 301, Fill::LastTranslucent, 7), makeImage(97, 13, Fill::Random, 8)};
  const bool opaque[] = {false, true, false, false};
  std::vector<ByteVector> expected;
  for (const RgbaImage& image : images) {
    expected.push_back(encode(image));
    ASSERT_NE(decodeWithLibpng(expected.back()), nullptr);
  }
  for (const int threads : {1, 2, 3, 4, 7}) {
    sys::ThreadPool pool(threads);
    PngEncoder encoder;
    for (size_t i = 0; i < std::size(images); ++i) {
      for (const std::optional<bool> known : {std::optional<bool>(), std::optional(opaque[i])}) {
        MemorySink sink;
        ASSERT_TRUE(encoder.encode(sink, images[i], pool, known).ok());
        EXPECT_TRUE(sink.bytes() == expected[i])
            << threads << " threads, image " << i << (known ? ", opacity given" : "");
      }
    }
  }
}

// A file with places, in memory, that pieces reach in any order and from
// several threads at once. It can fail (or run out of memory at) the write
// of the piece that starts at a given offset.
class PlacedMemory final : public PlacedSink {
 public:
  std::vector<uint64_t> failAt;
  bool failForMemory = false;

  Status writeAt(uint64_t offset, std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    offsets_.push_back(offset);
    if (std::find(failAt.begin(), failAt.end(), offset) != failAt.end()) {
      if (failForMemory) throw std::bad_alloc();
      return Error{"write out.png at " + std::to_string(offset)};
    }
    if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
    return {};
  }
  Status cutTo(uint64_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes_.size() > length) bytes_.resize(length);
    return {};
  }
  const ByteVector& bytes() const { return bytes_; }
  // Where each write went, in the order they came.
  const std::vector<uint64_t>& offsets() const { return offsets_; }

 private:
  std::mutex mutex_;
  ByteVector bytes_;
  std::vector<uint64_t> offsets_;
};

// The pieces made by the pool's threads and one more beside them, as the
// writer's thread does; returns wait()'s answer.
Status encodeInPieces(PngEncoder& encoder, PlacedSink& sink, const RgbaImage& image,
                      sys::ThreadPool& pool) {
  const auto threads = static_cast<size_t>(pool.threads());
  // An image of three samples a pixel is opaque whatever the caller says.
  const Status started =
      encoder.start(sink, image, image.samplesPerPixel() == 4 && fixtures::everyAlphaOpaque(image));
  if (!started.ok()) return started;
  std::thread beside([&] { encoder.work(); });
  pool.splitWork(threads, 1, 1, [&](size_t, size_t, size_t) { encoder.work(); });
  beside.join();
  return encoder.wait();
}

// A file made in pieces on one thread, and where each piece starts, in the
// file's order.
struct InPieces {
  ByteVector file;
  std::vector<uint64_t> starts;
};
InPieces inPieces(PngEncoder& encoder, const RgbaImage& image) {
  sys::ThreadPool serial(1);
  PlacedMemory whole;
  EXPECT_TRUE(encodeInPieces(encoder, whole, image, serial).ok());
  InPieces made{whole.bytes(), whole.offsets()};
  std::sort(made.starts.begin(), made.starts.end());
  return made;
}

// Whatever thread makes whichever piece, the file is the one written in
// order: images of one piece and of many, a row longer than a piece (cut
// within a pixel), many rows to a piece, straight colour.
TEST(EncodePng, PiecesOnAnyThreadsMakeTheSameFile) {
  std::vector<RgbaImage> images;
  images.push_back(makeImage(97, 13, Fill::Random, 11));
  images.push_back(makeImage(1023, 301, Fill::Random, 12));
  images.push_back(makeImage(2000, 700, Fill::Opaque, 13));
  images.push_back(makeImage(300001, 2, Fill::LastTranslucent, 14));
  images.push_back(makeImage(1, 300000, Fill::Opaque, 15));
  RgbaImage straight(Rect{0, 0, 777, 555}, AlphaMode::Straight);
  std::mt19937 rng(16);
  for (uint8_t& b : straight.samples()) b = static_cast<uint8_t>(rng());
  images.push_back(std::move(straight));
  std::vector<ByteVector> expected;
  for (const RgbaImage& image : images) {
    checkEncoding(image);
    expected.push_back(encode(image));
  }
  // Opaque images kept as three samples a pixel make the same files, a row
  // longer than a piece among them.
  images.push_back(makeImage(300001, 2, Fill::Opaque, 17));
  expected.push_back(encode(images.back()));
  for (const size_t i : {size_t{2}, size_t{4}, images.size() - 1}) {
    images.push_back(threeSamples(images[i]));
    expected.push_back(expected[i]);
    EXPECT_TRUE(encode(images.back()) == expected[i]) << "image " << i << " in three samples";
  }
  for (const int threads : {1, 2, 4, 7}) {
    sys::ThreadPool pool(threads);
    PngEncoder encoder;  // one for all, as a run keeps it
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(std::to_string(threads) + " threads, image " + std::to_string(i));
      PlacedMemory sink;
      ASSERT_TRUE(encodeInPieces(encoder, sink, images[i], pool).ok());
      EXPECT_TRUE(sink.bytes() == expected[i]);
      // The piece that ends the file goes in after every other.
      const std::vector<uint64_t>& offsets = sink.offsets();
      EXPECT_EQ(offsets.back(), *std::max_element(offsets.begin(), offsets.end()));
    }
  }
}

// A failed piece stops the taking of others, and the first failure in the
// file is the one returned, whichever thread met which first; a want of
// memory comes out of wait() as std::bad_alloc. Whatever failed, what the
// sink keeps is the file up to the first failed piece: pieces written past
// it and old bytes beyond the file's length are cut.
TEST(EncodePng, PiecesStopAtAFailureAndTellTheFirstInTheFile) {
  const RgbaImage image = makeImage(2000, 700, Fill::Opaque, 17);
  sys::ThreadPool serial(1);
  PngEncoder encoder;
  const InPieces whole = inPieces(encoder, image);
  const std::vector<uint64_t>& starts = whole.starts;
  ASSERT_GE(starts.size(), 4u);
  const ByteVector& file = whole.file;
  auto prefixUpTo = [&](uint64_t end) {
    return ByteVector(file.begin(), file.begin() + static_cast<ptrdiff_t>(end));
  };
  const ByteVector old(file.size() + 100000, 0xAB);
  for (size_t k = 0; k < starts.size(); ++k) {
    SCOPED_TRACE("piece " + std::to_string(k));
    PlacedMemory sink;
    ASSERT_TRUE(sink.writeAt(0, old).ok());  // a longer file written over
    sink.failAt = {starts[k]};
    ASSERT_TRUE(encoder.start(sink, image, true).ok());
    encoder.work();  // one thread takes the pieces in the file's order
    const Status s = encoder.wait();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "write out.png at " + std::to_string(starts[k]));
    EXPECT_EQ(sink.offsets().size(), k + 2) << "a piece was taken after the failure";
    EXPECT_TRUE(sink.bytes() == prefixUpTo(starts[k]));
  }
  for (const int threads : {2, 4}) {
    sys::ThreadPool pool(threads);
    PlacedMemory sink;
    sink.failAt = {starts[3], starts[1]};
    const Status s = encodeInPieces(encoder, sink, image, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "write out.png at " + std::to_string(starts[1]));
    EXPECT_TRUE(sink.bytes() == prefixUpTo(starts[1]));
  }
  PlacedMemory full;
  full.failAt = {starts[2]};
  full.failForMemory = true;
  EXPECT_THROW((void)encodeInPieces(encoder, full, image, serial), std::bad_alloc);
  EXPECT_TRUE(full.bytes() == prefixUpTo(starts[2]));
}

// An encoding abandoned part way keeps the pieces written in order from the
// start and no other; one abandoned once complete stays whole.
TEST(EncodePng, AnAbandonedEncodingLeavesAPrefix) {
  const RgbaImage image = makeImage(2000, 700, Fill::Opaque, 18);
  PngEncoder encoder;
  const InPieces whole = inPieces(encoder, image);
  const ByteVector& file = whole.file;
  const std::vector<uint64_t>& starts = whole.starts;
  for (const size_t made : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(std::to_string(made) + " pieces made");
    PlacedMemory sink;
    ASSERT_TRUE(sink.writeAt(0, ByteVector(file.size(), 0xAB)).ok());
    ASSERT_TRUE(encoder.start(sink, image, true).ok());
    encoder.work(made);  // in the file's order
    encoder.abandon();
    encoder.work();  // takes nothing more
    EXPECT_FALSE(encoder.wait().ok());
    EXPECT_TRUE(sink.bytes() ==
                ByteVector(file.begin(), file.begin() + static_cast<ptrdiff_t>(starts[made])));
  }
  PlacedMemory sink;
  ASSERT_TRUE(encoder.start(sink, image, true).ok());
  encoder.work();
  encoder.abandon();
  EXPECT_TRUE(encoder.wait().ok());
  EXPECT_TRUE(sink.bytes() == file);
}

// Each side's gate on its own, at its edges. An image past the upper one
// would take 16 GiB, so the encoder's own refusal is shown with empty ones.
TEST(EncodePng, RefusesSizesTheHeaderCannotHold) {
  constexpr int64_t kLimit = int64_t{1} << 32;
  struct Case {
    int64_t width, height;
    const char* text;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {kLimit - 1, kLimit - 1, nullptr},
      {kLimit, 1, "png: invalid format: invalid image size: 4294967296x1"},
      {1, kLimit, "png: invalid format: invalid image size: 1x4294967296"},
      {0, 480, "png: invalid format: invalid image size: 0x480"},
      {640, 0, "png: invalid format: invalid image size: 640x0"},
      {-1, 1, "png: invalid format: invalid image size: -1x1"},
  };
  for (const Case& c : cases) {
    const Status s = checkPngSize(c.width, c.height);
    if (c.text == nullptr) {
      EXPECT_TRUE(s.ok()) << c.width << "x" << c.height;
    } else {
      ASSERT_FALSE(s.ok()) << c.width << "x" << c.height;
      EXPECT_EQ(s.error().text, c.text);
    }
  }
  for (const Rect bounds : {Rect{0, 0, 0, 480}, Rect{0, 0, 640, 0}, Rect{0, 0, 0, 0}}) {
    MemorySink sink;
    const Status s = encodePng(sink, RgbaImage(bounds, AlphaMode::Premultiplied));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, checkPngSize(bounds.width(), bounds.height()).error().text);
    EXPECT_EQ(sink.writes(), 0);
  }
}

TEST(EncodePng, StopsAtTheFirstFailedWrite) {
  const RgbaImage image = makeImage(85, 256, Fill::Opaque);
  MemorySink full;
  ASSERT_TRUE(encodePng(full, image).ok());
  for (int n = 1; n <= full.writes(); ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    MemorySink sink(n);
    Status s = encodePng(sink, image);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "write out.png: No space left on device");
    EXPECT_EQ(sink.writes(), n);
    EXPECT_TRUE(std::equal(sink.bytes().begin(), sink.bytes().end(), full.bytes().begin()));
  }
}

}  // namespace
}  // namespace fm::output
