// Shared image types: rectangles, alpha modes, the RGBA image (each of the
// window's partial blends, and so each merged frame that the encoder
// writes), and the frame source, whose rows a decoder makes a band at a
// time straight into the blend.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace fm::sys {
class ThreadPool;
}

namespace fm {

// An integer rectangle: (minX, minY) inclusive, (maxX, maxY) exclusive.
struct Rect {
  int64_t minX = 0;
  int64_t minY = 0;
  int64_t maxX = 0;
  int64_t maxY = 0;

  int64_t width() const { return maxX > minX ? maxX - minX : 0; }
  int64_t height() const { return maxY > minY ? maxY - minY : 0; }
  bool empty() const { return width() == 0 || height() == 0; }
  // The overlap of two rectangles; empty when they do not meet.
  Rect intersect(const Rect& other) const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class AlphaMode { Straight, Premultiplied };

// Whether images of these bounds take memory that is kept when they are
// freed and handed to the next image of their size (fresh memory for them
// costs more than waiting a little for such an image to be freed).
bool keepsMemory(const Rect& bounds);

// Four 8-bit samples per pixel (R, G, B, A), rows from the top, no padding:
// the stride is 4 * width. An opaque image (opaqueForOverwrite) keeps
// three, R, G, B, with alpha 255 throughout and a stride of 3 * width: a
// quarter less memory to take, touch and write for frames that have no
// alpha. Move-only, so pixels are never copied by accident; clone() is the
// one explicit copy.
class RgbaImage {
 public:
  RgbaImage() = default;
  // All samples start at 0. Sizes come from checked sources (a decoded
  // header whose data are known to be present, or another image); this only
  // allocates.
  RgbaImage(Rect bounds, AlphaMode mode);
  // Like the constructor above, but the samples start undefined: for images
  // whose every sample is written before any is read, where filling them
  // with zeros first would only cost time.
  static RgbaImage forOverwrite(Rect bounds, AlphaMode mode);
  // The same with three samples per pixel, every alpha being 255.
  static RgbaImage opaqueForOverwrite(Rect bounds, AlphaMode mode);

  RgbaImage(RgbaImage&&) noexcept = default;
  RgbaImage& operator=(RgbaImage&&) noexcept = default;
  RgbaImage(const RgbaImage&) = delete;
  RgbaImage& operator=(const RgbaImage&) = delete;

  RgbaImage clone() const;

  const Rect& bounds() const { return bounds_; }
  int64_t width() const { return bounds_.width(); }
  int64_t height() const { return bounds_.height(); }
  size_t stride() const { return stride_; }
  AlphaMode alphaMode() const { return mode_; }
  // 4, or 3 for an opaque image.
  size_t samplesPerPixel() const { return samplesPerPixel_; }

  // Row y counted from the top of the image (0 is bounds().minY).
  uint8_t* row(int64_t y) { return data_.get() + static_cast<size_t>(y) * stride_; }
  const uint8_t* row(int64_t y) const { return data_.get() + static_cast<size_t>(y) * stride_; }

  std::span<uint8_t> samples() { return {data_.get(), size_}; }
  std::span<const uint8_t> samples() const { return {data_.get(), size_}; }

 private:
  struct Undefined {};
  RgbaImage(Rect bounds, AlphaMode mode, Undefined, size_t samplesPerPixel);

  Rect bounds_;
  AlphaMode mode_ = AlphaMode::Straight;
  size_t samplesPerPixel_ = 4;
  size_t stride_ = 0;
  size_t size_ = 0;
  // Gives the samples back to the allocator of pixels.cpp, which may keep a
  // large buffer for the next image of the same size.
  struct SampleDeleter {
    size_t size;  // value-initialised to 0 with an empty image
    size_t samplesPerPixel;
    void operator()(uint8_t* samples) const noexcept;
  };
  std::unique_ptr<uint8_t[], SampleDeleter> data_;
};

// `pixels` R, G, B pixels as R, G, B, A with alpha 255: an opaque image's
// samples as four a pixel.
void widenOpaque(const uint8_t* rgb, size_t pixels, uint8_t* rgba);

// Rows per band of an image width wide: about 64 KiB of samples, so that
// a band of an input and of each image it is laid onto stays in the
// processor's cache while several passes (decode, composite, convert) run
// over it. At least one row.
constexpr size_t kBandBytes = size_t{64} << 10;
constexpr size_t bandRows(int64_t width) {
  const size_t row = width > 0 ? static_cast<size_t>(width) * 4 : 1;
  return row >= kBandBytes ? 1 : kBandBytes / row;
}

// The rows of band k (< bandCount) of an image of that size: the last may
// be short.
constexpr size_t rowsOfBand(int64_t width, int64_t height, size_t band) {
  const size_t rows = bandRows(width);
  return std::min(rows, static_cast<size_t>(height) - band * rows);
}

// The bands of an image of that size.
constexpr size_t bandCount(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  const size_t rows = bandRows(width);
  return (static_cast<size_t>(height) + rows - 1) / rows;
}

// The bands of an image width wide below which splitting them among
// threads costs more than it saves.
size_t minParallelBands(int64_t width);

class FrameSource;

// One thread's memory for the stored bytes of the bands that a source which
// reads them as it decodes has read last, and which bands of which source
// they are. A thread keeps its own for every band it decodes in turn.
struct BandStaging {
  uint8_t* bytes = nullptr;  // stagingBytes() of the source's
  const FrameSource* holder = nullptr;
  size_t first = 0;  // the first band held
  size_t count = 0;
};

// A frame that is not held decoded: its rows are made a band at a time,
// straight into the caller's memory, by any thread. Band k is the rows
// k * bandRows(width) up to the next band or the bottom, counted from the
// top.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Rect bounds() const = 0;
  virtual AlphaMode alphaMode() const = 0;
  // Whether every pixel's alpha is 255, known without decoding a pixel.
  // False where it cannot be known so cheaply.
  virtual bool opaque() const = 0;
  // Writes band k's rows, 4 * width bytes each without padding, to out.
  // May run on several threads at once for different bands.
  virtual void decodeBand(size_t band, uint8_t* out) const = 0;
  // Writes band k's rows as R, G, B, 3 * width bytes each, to out: the
  // pixels of decodeBand without their alpha, for a source that is
  // opaque(). scratch has room for a band of four samples a pixel, where
  // this default decodes the band before it drops the alpha; a source that
  // makes three samples directly need not touch it.
  virtual void decodeOpaqueBand(size_t band, uint8_t* out, uint8_t* scratch) const;

  // A source that reads its stored bytes from its file as its bands are
  // decoded, rather than holding them, reads a few bands at a time into
  // memory that each thread brings (BandStaging): that many bands, and
  // stagingBytes() for them; 1 and 0 for a source that holds its bytes.
  virtual size_t bandsPerRead() const { return 1; }
  virtual size_t stagingBytes() const { return 0; }
  // decodeBand and decodeOpaqueBand through the calling thread's staging.
  virtual void decodeStagedBand(size_t band, uint8_t* out, BandStaging& staging) const {
    (void)staging;
    decodeBand(band, out);
  }
  virtual void decodeStagedOpaqueBand(size_t band, uint8_t* out, uint8_t* scratch,
                                      BandStaging& staging) const {
    (void)staging;
    decodeOpaqueBand(band, out, scratch);
  }

  size_t bands() const { return bandCount(bounds().width(), bounds().height()); }
};

// Every band of source, decoded into a new image; the bands are shared among
// the pool's threads when one is given.
RgbaImage decodeAll(const FrameSource& source, sys::ThreadPool* pool = nullptr);

// An image already in memory, seen as a FrameSource: its bands are copied
// (an opaque image's widened to four samples).
class ImageSource final : public FrameSource {
 public:
  explicit ImageSource(const RgbaImage& image) : image_(image) {}
  Rect bounds() const override { return image_.bounds(); }
  AlphaMode alphaMode() const override { return image_.alphaMode(); }
  bool opaque() const override { return image_.samplesPerPixel() == 3; }
  void decodeBand(size_t band, uint8_t* out) const override;

 private:
  const RgbaImage& image_;
};

}  // namespace fm
