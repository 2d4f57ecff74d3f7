#include "pixels/pixels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "pixels/rows.h"
#include "system/parallel.h"
#include "system/system.h"

namespace fm {
namespace {

constexpr size_t kHugePage = sys::kLargeBufferAlignment;

// Images of at least this many bytes at four samples a pixel are kept in
// memory aligned to huge pages: the first touch of a fresh image then maps
// 2 MiB at a time instead of 4 KiB, and the page faults of a run over
// full-HD frames drop from most of its system time to almost nothing. An
// opaque image counts by its pixels too, so that keepsMemory holds for it.
constexpr size_t kLargeImage = 2 * kHugePage;

bool isLarge(size_t size, size_t samplesPerPixel) {
  return samplesPerPixel != 0 && size / samplesPerPixel * 4 >= kLargeImage;
}

size_t largeCapacity(size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

// A run frees an image (a merged frame, once written) just before it needs
// a new one of the same size (the partial blend of a later output). Fresh
// memory from the system comes zeroed page by page, which for 4K frames
// costs more than all the pixel work; so the last few large buffers freed
// are kept and handed out again. At most kKept are held, so the peak stays
// that of the images in use plus two.
class LargeBufferCache {
 public:
  uint8_t* take(size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count_; ++i) {
      if (kept_[i].capacity != capacity) continue;
      uint8_t* samples = kept_[i].samples;
      kept_[i] = kept_[--count_];
      return samples;
    }
    return nullptr;
  }

  void give(uint8_t* samples, size_t capacity) {
    uint8_t* drop = samples;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == kKept) {
        drop = kept_[0].samples;  // the oldest goes back to the system
        std::copy(kept_ + 1, kept_ + count_, kept_);
        --count_;
      }
      kept_[count_++] = {samples, capacity};
      if (drop == samples) return;
    }
    sys::freeLargeBuffer(drop);
  }

 private:
  static constexpr size_t kKept = 2;
  struct Buffer {
    uint8_t* samples;
    size_t capacity;
  };
  std::mutex mutex_;
  Buffer kept_[kKept] = {};
  size_t count_ = 0;
};

// Never destroyed, so that images freed while the program exits still find
// it; what it holds then stays reachable and is no leak.
LargeBufferCache& largeBuffers() {
  static LargeBufferCache* cache = new LargeBufferCache;
  return *cache;
}

uint8_t* allocateSamples(size_t size, size_t samplesPerPixel) {
  uint8_t* samples = nullptr;
  if (isLarge(size, samplesPerPixel)) {
    const size_t capacity = largeCapacity(size);
    samples = largeBuffers().take(capacity);
    if (samples == nullptr) samples = static_cast<uint8_t*>(sys::allocateLargeBuffer(capacity));
  } else {
    samples = static_cast<uint8_t*>(std::malloc(size));
  }
  if (samples == nullptr) throw std::bad_alloc();
  return samples;
}

}  // namespace

bool keepsMemory(const Rect& bounds) {
  return static_cast<size_t>(bounds.width()) * static_cast<size_t>(bounds.height()) * 4 >=
         kLargeImage;
}

void RgbaImage::SampleDeleter::operator()(uint8_t* samples) const noexcept {
  if (isLarge(size, samplesPerPixel)) {
    largeBuffers().give(samples, largeCapacity(size));
  } else {
    std::free(samples);
  }
}

Rect Rect::intersect(const Rect& other) const {
  Rect r{std::max(minX, other.minX), std::max(minY, other.minY), std::min(maxX, other.maxX),
         std::min(maxY, other.maxY)};
  if (r.empty()) return Rect{};
  return r;
}

RgbaImage::RgbaImage(Rect bounds, AlphaMode mode)
    : bounds_(bounds),
      mode_(mode),
      stride_(static_cast<size_t>(bounds.width()) * 4),
      size_(stride_ * static_cast<size_t>(bounds.height())),
      data_(size_ ? allocateSamples(size_, 4) : nullptr, SampleDeleter{size_, 4}) {
  if (size_) std::memset(data_.get(), 0, size_);
}

RgbaImage::RgbaImage(Rect bounds, AlphaMode mode, Undefined, size_t samplesPerPixel)
    : bounds_(bounds),
      mode_(mode),
      samplesPerPixel_(samplesPerPixel),
      stride_(static_cast<size_t>(bounds.width()) * samplesPerPixel),
      size_(stride_ * static_cast<size_t>(bounds.height())),
      data_(size_ ? allocateSamples(size_, samplesPerPixel) : nullptr,
            SampleDeleter{size_, samplesPerPixel}) {}

RgbaImage RgbaImage::forOverwrite(Rect bounds, AlphaMode mode) {
  return RgbaImage(bounds, mode, Undefined{}, 4);
}

RgbaImage RgbaImage::opaqueForOverwrite(Rect bounds, AlphaMode mode) {
  return RgbaImage(bounds, mode, Undefined{}, 3);
}

RgbaImage RgbaImage::clone() const {
  RgbaImage copy(bounds_, mode_, Undefined{}, samplesPerPixel_);
  if (size_) std::memcpy(copy.data_.get(), data_.get(), size_);
  return copy;
}

void widenOpaque(const uint8_t* rgb, size_t pixels, uint8_t* rgba) {
  for (size_t p = 0; p < pixels; ++p, rgb += 3, rgba += 4) {
    std::memcpy(rgba, rgb, 3);
    rgba[3] = 255;
  }
}

size_t minParallelBands(int64_t width) {
  const size_t rows = bandRows(width);
  return (sys::minParallelRows(width > 0 ? static_cast<size_t>(width) : 0) + rows - 1) / rows;
}

RgbaImage decodeAll(const FrameSource& source, sys::ThreadPool* pool) {
  RgbaImage image = RgbaImage::forOverwrite(source.bounds(), source.alphaMode());
  const size_t bands = source.bands();
  const size_t rows = bandRows(image.width());
  const auto decode = [&](size_t begin, size_t end, size_t) {
    for (size_t k = begin; k < end; ++k) {
      source.decodeBand(k, image.row(static_cast<int64_t>(k * rows)));
    }
  };
  if (pool == nullptr) {
    decode(0, bands, 0);
  } else {
    pool->splitWork(bands, 1, minParallelBands(image.width()), decode);
  }
  return image;
}

void FrameSource::decodeOpaqueBand(size_t band, uint8_t* out, uint8_t* scratch) const {
  const Rect b = bounds();
  decodeBand(band, scratch);
  activeRowKernels().toRgb(
      scratch, rowsOfBand(b.width(), b.height(), band) * static_cast<size_t>(b.width()), out);
}

void ImageSource::decodeBand(size_t band, uint8_t* out) const {
  const size_t count = rowsOfBand(image_.width(), image_.height(), band);
  const uint8_t* src = image_.row(static_cast<int64_t>(band * bandRows(image_.width())));
  if (image_.samplesPerPixel() == 4) {
    std::memcpy(out, src, count * image_.stride());
  } else {
    widenOpaque(src, count * static_cast<size_t>(image_.width()), out);
  }
}

}  // namespace fm
