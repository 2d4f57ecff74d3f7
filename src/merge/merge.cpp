// The frame window, the merge schedule and the blend.
//
// Blend arithmetic. Each slot is laid over the merged image with the
// premultiplied "over" operator, its source scaled by a uniform mask alpha m
// (0..255). The work is 16-bit fixed point in unsigned 32-bit words; every
// division truncates and every sum wraps modulo 2^32:
//
//   ma = m * 257                              mask widened to 16 bits
//   s  = the source pixel widened and premultiplied (an Rgba16):
//          premultiplied source  s.c = C * 257            s.a = A * 257
//          straight source       s.c = C * 257 * A / 255  s.a = A * 257
//   t  = s.a * ma / 65535                     source coverage
//   dw = (65535 - t) * 257                    destination weight; the * 257
//                                             also widens the 8-bit destination
//   d' = ((d * dw + s * ma) / 65535) >> 8     for d, s = (R, r), (G, g), (B, b),
//                                             (A, a); the low 8 bits are stored
//
// Narrowing drops the low byte rather than dividing by 257: that is what makes
// the output exact to the bit, so keep it. For a straight source, or a
// premultiplied one whose colour does not exceed its alpha, no sum reaches
// 2^32. A premultiplied source with colour above alpha is taken as it is: its
// sums wrap, and the wrapped low byte is the defined result.
#include "merge/merge.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>
#include <vector>

#include "merge/composite.h"
#include "system/parallel.h"

namespace fm {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// (a + b) mod m for 0 <= a, b < m, without leaving the 64-bit range.
int64_t addMod(int64_t a, int64_t b, int64_t m) { return a >= m - b ? a - (m - b) : a + b; }

template <AlphaMode kSrcMode>
Rgba16 widen(const uint8_t* px) {
  const uint32_t a = px[3];
  if constexpr (kSrcMode == AlphaMode::Premultiplied) {
    return {px[0] * 0x101u, px[1] * 0x101u, px[2] * 0x101u, a * 0x101u};
  } else {
    return {px[0] * 0x101u * a / 0xff, px[1] * 0x101u * a / 0xff, px[2] * 0x101u * a / 0xff,
            a * 0x101u};
  }
}

uint8_t blendSample(uint32_t d, uint32_t s, uint32_t dw, uint32_t ma) {
  return static_cast<uint8_t>((d * dw + s * ma) / 0xffff >> 8);
}

// The alpha mode is a template argument so the loop carries no per-pixel
// branch on it.
template <AlphaMode kSrcMode>
void compositeRow(uint8_t* dst, const uint8_t* src, size_t pixels, uint32_t ma) {
  for (size_t p = 0; p < pixels * 4; p += 4) {
    const Rgba16 s = widen<kSrcMode>(src + p);
    const uint32_t t = s.a * ma / 0xffff;
    const uint32_t dw = (0xffff - t) * 0x101;
    uint8_t* d = dst + p;
    const uint32_t dr = d[0], dg = d[1], db = d[2], da = d[3];
    d[0] = blendSample(dr, s.r, dw, ma);
    d[1] = blendSample(dg, s.g, dw, ma);
    d[2] = blendSample(db, s.b, dw, ma);
    d[3] = blendSample(da, s.a, dw, ma);
  }
}

}  // namespace

std::optional<int64_t> windowSize(int64_t merge, int64_t overlap) {
  assert(merge >= 1 && overlap >= 0);
  if (overlap > (kInt64Max - merge) / 2) return std::nullopt;
  return merge + 2 * overlap;
}

bool mergeDue(int64_t i, int64_t merge, int64_t overlap) {
  assert(i >= 0);
  const std::optional<int64_t> size = windowSize(merge, overlap);
  if (!size || i < *size - 1) return false;
  // i + 2 * overlap may not fit in 64 bits; its residue always does.
  const int64_t o = overlap % merge;
  return addMod(i % merge, addMod(o, o, merge), merge) == 0;
}

FrameWindow createWindow(int64_t merge, int64_t overlap, int64_t fileCount) {
  assert(fileCount >= 0);
  FrameWindow window;
  window.merge_ = merge;
  window.overlap_ = overlap;
  window.windowSize_ = windowSize(merge, overlap);
  window.canFill_ = window.windowSize_ && *window.windowSize_ <= fileCount;
  if (window.canFill_) window.ring_.reserve(static_cast<size_t>(*window.windowSize_));
  return window;
}

void FrameWindow::storeFrame(int64_t i, RgbaImage frame) {
  assert(i == stored_);
  (void)i;
  ++stored_;
  // A window that can never fill never blends: holding its frames would only
  // cost memory, so each is released on return.
  if (!canFill_) return;
  const auto size = static_cast<size_t>(*windowSize_);
  if (ring_.size() < size) {
    ring_.push_back(std::move(frame));
    return;
  }
  ring_[oldest_] = std::move(frame);
  oldest_ = oldest_ + 1 == size ? 0 : oldest_ + 1;
}

bool FrameWindow::mergeDue(int64_t i) const {
  return canFill_ && fm::mergeDue(i, merge_, overlap_);
}

bool FrameWindow::full() const {
  return canFill_ && ring_.size() == static_cast<size_t>(*windowSize_);
}

const RgbaImage& FrameWindow::slot(int64_t k) const {
  assert(full() && k >= 0 && static_cast<size_t>(k) < ring_.size());
  size_t index = oldest_ + static_cast<size_t>(k);
  if (index >= ring_.size()) index -= ring_.size();
  return ring_[index];
}

uint8_t slotAlpha(int64_t j, int64_t windowSize) {
  assert(windowSize >= 1 && j >= 0 && j < windowSize);
  // j * step < 255, so neither the product nor the cut to 8 bits can go wrong.
  return static_cast<uint8_t>(255 - j * (255 / windowSize));
}

void compositeRowReference(uint8_t* dst, const uint8_t* src, size_t pixels, uint8_t alpha,
                           AlphaMode srcMode) {
  const uint32_t ma = alpha * 0x101u;
  if (srcMode == AlphaMode::Straight) {
    compositeRow<AlphaMode::Straight>(dst, src, pixels, ma);
  } else {
    compositeRow<AlphaMode::Premultiplied>(dst, src, pixels, ma);
  }
}

void compositeOver(RgbaImage& merged, const RgbaImage& frame, uint8_t alpha) {
  assert(merged.alphaMode() == AlphaMode::Premultiplied);
  const Rect area = frame.bounds().intersect(merged.bounds());
  if (area.empty()) return;
  const CompositeRowFn compositeRow = activeCompositeKernel().over;
  if (frame.bounds() == merged.bounds()) {
    // Rows have no padding, so equal bounds make the whole image one row.
    compositeRow(merged.samples().data(), frame.samples().data(), frame.samples().size() / 4,
                 alpha, frame.alphaMode());
    return;
  }
  const auto width = static_cast<size_t>(area.width());
  const auto dstX = static_cast<size_t>(area.minX - merged.bounds().minX) * 4;
  const auto srcX = static_cast<size_t>(area.minX - frame.bounds().minX) * 4;
  for (int64_t y = area.minY; y < area.maxY; ++y) {
    compositeRow(merged.row(y - merged.bounds().minY) + dstX,
                 frame.row(y - frame.bounds().minY) + srcX, width, alpha, frame.alphaMode());
  }
}

namespace {

// Pixels blended through all slots before moving on, so that this piece of
// the merged image stays in the first-level cache while every slot is laid
// over it, and is written to memory once.
constexpr size_t kBlendChunk = 4096;
// The pixels of one piece of a WindowBlend: small enough that the threads
// finish together, large enough that taking a piece costs nothing.
constexpr size_t kPiecePixels = 16 * kBlendChunk;

}  // namespace

WindowBlend::WindowBlend(const FrameWindow& window) : window_(window) {
  assert(window.full());
  const int64_t size = *window.windowSize();
  const Rect bounds = window.slot(0).bounds();
  bool sameBounds = true;
  for (int64_t j = 1; j < size; ++j) sameBounds = sameBounds && window.slot(j).bounds() == bounds;
  if (!sameBounds) {
    merged_ = RgbaImage(bounds, AlphaMode::Premultiplied);
    pieces_ = 1;  // compositeOver, slot after slot
    return;
  }
  // Every pixel of every slot covers the merged image, so the first slot can
  // write it instead of being laid over zeros: no zero fill is needed.
  merged_ = RgbaImage::forOverwrite(bounds, AlphaMode::Premultiplied);
  pixels_ = merged_.samples().size() / 4;
  pieces_ = (pixels_ + kPiecePixels - 1) / kPiecePixels;
  slots_.reserve(static_cast<size_t>(size));
  for (int64_t j = 0; j < size; ++j) {
    const RgbaImage& frame = window.slot(j);
    slots_.push_back({frame.samples().data(), frame.alphaMode(), slotAlpha(j, size)});
  }
}

void WindowBlend::runPiece(size_t k) {
  if (slots_.empty()) {
    const int64_t size = *window_.windowSize();
    for (int64_t j = 0; j < size; ++j) compositeOver(merged_, window_.slot(j), slotAlpha(j, size));
    return;
  }
  // Each pixel depends on its own samples alone, so the pieces may run in
  // any order on any threads without changing a byte.
  const CompositeKernel& kernel = activeCompositeKernel();
  uint8_t* dst = merged_.samples().data();
  const size_t end = std::min(pixels_, (k + 1) * kPiecePixels);
  for (size_t p = k * kPiecePixels; p < end; p += kBlendChunk) {
    const size_t n = std::min(kBlendChunk, end - p);
    kernel.ontoZero(dst + p * 4, slots_[0].samples + p * 4, n, slots_[0].alpha, slots_[0].mode);
    for (size_t j = 1; j < slots_.size(); ++j) {
      kernel.over(dst + p * 4, slots_[j].samples + p * 4, n, slots_[j].alpha, slots_[j].mode);
    }
  }
}

RgbaImage blendWindow(const FrameWindow& window) {
  WindowBlend blend(window);
  splitWork(blend.pieces(), 1, kMinParallelPixels / kPiecePixels,
            [&blend](size_t begin, size_t end) {
              for (size_t k = begin; k < end; ++k) blend.runPiece(k);
            });
  return blend.result();
}

}  // namespace fm
