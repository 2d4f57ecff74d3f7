#include "pixels/pixels.h"

#include <algorithm>
#include <cstring>

namespace fm {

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
      data_(size_ ? std::make_unique<uint8_t[]>(size_) : nullptr) {}

RgbaImage RgbaImage::clone() const {
  RgbaImage copy(bounds_, mode_);
  if (size_) std::memcpy(copy.data_.get(), data_.get(), size_);
  return copy;
}

}  // namespace fm
