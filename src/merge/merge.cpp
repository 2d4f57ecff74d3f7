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
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "merge/composite.h"
#include "pixels/rows.h"
#include "system/system.h"

namespace fm::merge {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// An opaque image as one of four samples a pixel, alpha 255: for a partial
// blend that a frame which may not be opaque is about to be laid onto.
RgbaImage widened(const RgbaImage& image) {
  RgbaImage wide = RgbaImage::forOverwrite(image.bounds(), image.alphaMode());
  // Rows have no padding: the image is one run of pixels.
  widenOpaque(image.samples().data(), image.samples().size() / 3, wide.samples().data());
  return wide;
}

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

MergeSchedule::MergeSchedule(int64_t merge, int64_t overlap, int64_t fileCount)
    : merge_(merge), windowSize_(fm::merge::windowSize(merge, overlap)) {
  assert(fileCount >= 0);
  if (!windowSize_ || *windowSize_ > fileCount) return;  // the window never fills
  // Due indices repeat every merge inputs from the first, which lies
  // within merge inputs of the first full window.
  int64_t i = *windowSize_ - 1;
  while (i < fileCount && !fm::merge::mergeDue(i, merge, overlap)) ++i;
  if (i == fileCount) return;
  firstDue_ = i;
  outputs_ = (fileCount - 1 - i) / merge + 1;
}

bool MergeSchedule::mergeDue(int64_t i) const {
  if (outputs_ == 0 || i < firstDue_ || (i - firstDue_) % merge_ != 0) return false;
  return (i - firstDue_) / merge_ < outputs_;
}

std::pair<int64_t, int64_t> MergeSchedule::outputsHolding(int64_t i) const {
  if (outputs_ == 0) return {0, 0};
  // Output f holds i when firstInput(f) <= i <= dueIndex(f). windowSize is
  // at most the number of files here, so no sum below leaves 64 bits.
  const int64_t first = i <= firstDue_ ? 0 : (i - firstDue_ + merge_ - 1) / merge_;
  const int64_t reach = i + *windowSize_ - 1 - firstDue_;  // f * merge may not exceed it
  const int64_t last = reach < 0 ? 0 : std::min(reach / merge_ + 1, outputs_);
  if (first >= last) return {0, 0};
  return {first, last};
}

uint8_t slotAlpha(int64_t j, int64_t windowSize) {
  assert(windowSize >= 1 && j >= 0 && j < windowSize);
  // j * step < 255, so neither the product nor the cut to 8 bits can go wrong.
  return static_cast<uint8_t>(255 - j * (255 / windowSize));
}

void compositeOpaqueSamplesReference(uint8_t* dst, const uint8_t* src, size_t samples,
                                     uint8_t alpha) {
  // An opaque source has s.c = C * 257 in either mode and t = ma.
  const uint32_t ma = alpha * 0x101u;
  const uint32_t dw = (0xffff - ma) * 0x101u;
  for (size_t i = 0; i < samples; ++i) dst[i] = blendSample(dst[i], src[i] * 0x101u, dw, ma);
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
  assert(merged.samplesPerPixel() == 4 && frame.samplesPerPixel() == 4);
  const Rect area = frame.bounds().intersect(merged.bounds());
  if (area.empty()) return;
  const CompositeRowFn compositeRow = activeCompositeKernel().over;
  if (frame.bounds() == merged.bounds()) {
    // Rows have no padding, so equal bounds make the whole image one row.
    compositeRow(merged.samples().data(), frame.samples().data(), frame.samples().size() / 4, alpha,
                 frame.alphaMode());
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

FrameWindow createWindow(int64_t merge, int64_t overlap, int64_t fileCount) {
  return FrameWindow(MergeSchedule(merge, overlap, fileCount));
}

int64_t FrameWindow::outputsInFlight() const {
  if (schedule_.outputs() == 0) return 0;
  const int64_t size = *schedule_.windowSize();
  const int64_t merge = schedule_.merge();
  return std::min(size / merge + (size % merge != 0), schedule_.outputs());
}

bool FrameWindow::startsOutput(int64_t first, int64_t count) const {
  for (int64_t i = first; i < first + count; ++i) {
    const auto [lo, hi] = schedule_.outputsHolding(i);
    if (lo < hi && schedule_.firstInput(hi - 1) == i) return true;
  }
  return false;
}

bool FrameWindow::holds(int64_t i) const {
  const auto [first, last] = schedule_.outputsHolding(i);
  return first < last;
}

WindowUpdate FrameWindow::update(int64_t first, std::span<const FrameSource* const> frames,
                                 size_t workers) {
  // Inputs arrive in order; those before the first window are never stored.
  assert(first >= next_ && (first == next_ || !holds(first - 1)));
  WindowUpdate u(*this, std::max<size_t>(workers, 1));
  next_ = first + static_cast<int64_t>(frames.size());
  if (frames.empty()) return u;
  const int64_t size = *schedule_.windowSize();
  const Rect bounds = frames[0]->bounds();
  const int64_t newFrom = partials_.empty() ? 0 : partials_.back().output + 1;
  for (size_t j = 0; j < frames.size(); ++j) {
    const int64_t i = first + static_cast<int64_t>(j);
    const auto [lo, hi] = schedule_.outputsHolding(i);
    assert(lo < hi && frames[j]->bounds() == bounds);
    WindowUpdate::Step step{frames[j], {}};
    const bool opaque = frames[j]->opaque();
    for (int64_t f = lo; f < hi; ++f) {
      const int64_t slot = i - schedule_.firstInput(f);
      if (slot == 0) {
        assert(partials_.empty() || partials_.back().output == f - 1);
        // The first slot lies at alpha 255 onto zeros, which gives its own
        // alpha back: a frame known to be opaque makes an opaque output.
        // Every later slot leaves an alpha of 255 at 255, whatever it lays,
        // so such a blend keeps three samples a pixel until a frame that
        // may not be opaque is laid on.
        partials_.push_back({f,
                             opaque
                                 ? RgbaImage::opaqueForOverwrite(bounds, AlphaMode::Premultiplied)
                                 : RgbaImage::forOverwrite(bounds, AlphaMode::Premultiplied),
                             opaque});
      }
      const auto index = static_cast<size_t>(f - partials_.front().output);
      RgbaImage& image = partials_[index].image;
      if (!opaque && image.samplesPerPixel() == 3) {
        // Started by this call, it holds nothing yet; else what it holds
        // is complete.
        image = f >= newFrom ? RgbaImage::forOverwrite(bounds, AlphaMode::Premultiplied)
                             : widened(image);
      }
      step.targets.push_back({index, slotAlpha(slot, size), slot == 0});
    }
    u.steps_.push_back(std::move(step));
  }

  u.width_ = static_cast<size_t>(bounds.width());
  u.height_ = static_cast<size_t>(bounds.height());
  u.rows_ = bandRows(bounds.width());
  u.bands_ = frames[0]->bands();
  // A piece is as many bands as a frame reads at once, so that a read's
  // bands are decoded on the thread whose cache holds them.
  size_t staging = 0;
  for (const FrameSource* frame : frames) {
    u.bandsPerPiece_ = std::max(u.bandsPerPiece_, frame->bandsPerRead());
    staging = std::max(staging, frame->stagingBytes());
  }
  u.pieces_ = (u.bands_ + u.bandsPerPiece_ - 1) / u.bandsPerPiece_;
  // A band per worker as decoded, and the same as three samples a pixel;
  // then the stagings.
  const size_t bands = u.workers_ * u.rows_ * u.width_ * 7;
  const size_t needed = bands + u.workers_ * frames.size() * staging;
  growScratch(needed);
  if (staging > 0) {
    u.stagings_.resize(u.workers_ * frames.size());
    for (size_t k = 0; k < u.stagings_.size(); ++k) {
      u.stagings_[k].bytes = scratch_.data() + bands + k * staging;
    }
  }
  // Only the alpha of a complete blend counts: each band of one that is
  // not known to be opaque is scanned as the last input is laid on it.
  u.bandOpaque_.resize(partials_.size());
  const int64_t last = first + static_cast<int64_t>(frames.size()) - 1;
  for (size_t p = 0; p < partials_.size(); ++p) {
    const Partial& partial = partials_[p];
    if (!partial.opaque && schedule_.dueIndex(partial.output) <= last) {
      u.bandOpaque_[p].resize(u.bands_);
    }
  }
  return u;
}

void FrameWindow::growScratch(size_t bytes) {
  // Whole huge pages for large frames; small frames' bands take a few
  // small ones.
  constexpr size_t kHugeFrom = size_t{256} << 10;
  if (scratch_.capacity() < bytes && bytes >= kHugeFrom) sys::renewInHugePages(scratch_, bytes);
  scratch_.resize(std::max(scratch_.size(), bytes));
}

uint8_t* FrameWindow::lendScratch(size_t bytes) {
  growScratch(bytes);
  return scratch_.data();
}

void FrameWindow::storeFrames(int64_t first, std::span<const FrameSource* const> frames,
                              sys::ThreadPool& pool) {
  WindowUpdate u = update(first, frames, static_cast<size_t>(pool.threads()));
  const size_t minPieces = minParallelBands(static_cast<int64_t>(u.width_)) / u.bandsPerPiece_;
  pool.splitWork(u.pieces(), 1, std::max<size_t>(minPieces, 1),
                 [&u](size_t begin, size_t end, size_t worker) {
                   for (size_t k = begin; k < end; ++k) u.runPiece(k, worker);
                 });
  u.finish();
}

void WindowUpdate::runPiece(size_t k, size_t worker) {
  assert(k < pieces_ && worker < workers_);
  const size_t end = std::min(bands_, (k + 1) * bandsPerPiece_);
  for (size_t band = k * bandsPerPiece_; band < end; ++band) runBand(band, worker);
}

size_t WindowUpdate::pieceInTurn(size_t t) const {
  // Threads that take neighbouring pieces touch the same huge page of a
  // partial blend just started, whose first touch one of them then waits
  // for while the other's fault zeroes it, and read the same pages of a
  // streamed input's file (1080p 48.8 -> 46.5 ms, long window 107.1 ->
  // 101.3, against pieces in order).
  assert(t < pieces_);
  const size_t stretches = std::min(workers_, pieces_);
  const size_t most = (pieces_ + stretches - 1) / stretches;  // a stretch's pieces, or one less
  const size_t longer = pieces_ - stretches * (most - 1);     // the first stretches have most
  const size_t rounds = stretches * (most - 1);  // turns while every stretch has pieces left
  const size_t stretch = t < rounds ? t % stretches : t - rounds;
  const size_t along = t < rounds ? t / stretches : most - 1;
  const size_t start =
      stretch < longer ? stretch * most : longer * most + (stretch - longer) * (most - 1);
  return start + along;
}

void WindowUpdate::runBand(size_t k, size_t worker) {
  // The band of every partial blend stays in the cache while each frame's
  // band is decoded once and laid onto all of them, oldest frame first.
  const size_t y0 = k * rows_;
  const size_t pixels = std::min(rows_, height_ - y0) * width_;
  uint8_t* band = window_.scratch_.data() + worker * rows_ * width_ * 7;
  uint8_t* rgb = band + rows_ * width_ * 4;
  const CompositeKernel& kernel = activeCompositeKernel();
  const RowKernels& rows = activeRowKernels();
  std::deque<FrameWindow::Partial>& partials = window_.partials_;
  // The targets a frame is laid over, as many at a time as overMany takes:
  // of four samples a pixel, and of three.
  CompositeTarget over[kTargetsAtOnce];
  CompositeTarget over3[kTargetsAtOnce];
  BandStaging none;
  for (size_t j = 0; j < steps_.size(); ++j) {
    const Step& step = steps_[j];
    BandStaging& staging = stagings_.empty() ? none : stagings_[worker * steps_.size() + j];
    // Only an opaque frame has targets of three samples a pixel (update).
    // One laid onto such targets alone is decoded to three samples: into
    // the band of the blend it starts, if it starts one (the first slot's
    // alpha 255 onto zeros gives the frame itself), else into the scratch.
    const uint8_t* colour = nullptr;  // the frame's band as three samples, once made
    const bool narrowOnly =
        !step.targets.empty() &&
        std::all_of(step.targets.begin(), step.targets.end(), [&](const Step::Target& t) {
          return partials[t.partial].image.samplesPerPixel() == 3;
        });
    if (narrowOnly) {
      uint8_t* into = rgb;
      for (const Step::Target& t : step.targets) {
        if (t.first) into = partials[t.partial].image.row(static_cast<int64_t>(y0));
      }
      step.frame->decodeStagedOpaqueBand(k, into, band, staging);
      colour = into;
    } else {
      step.frame->decodeStagedBand(k, band, staging);
    }
    const AlphaMode mode = step.frame->alphaMode();
    size_t n = 0;
    size_t n3 = 0;
    for (const Step::Target& t : step.targets) {
      RgbaImage& image = partials[t.partial].image;
      uint8_t* dst = image.row(static_cast<int64_t>(y0));
      if (image.samplesPerPixel() == 3) {
        assert(step.frame->opaque());
        if (colour == nullptr) {
          rows.toRgb(band, pixels, rgb);
          colour = rgb;
        }
        if (t.first) {
          // The first slot's alpha 255 onto zeros gives the frame itself.
          assert(t.alpha == 255);
          if (dst != colour) std::memcpy(dst, colour, pixels * 3);
          continue;
        }
        over3[n3++] = {dst, t.alpha};
        if (n3 == kTargetsAtOnce) {
          kernel.overOpaqueSamples({over3, n3}, colour, pixels * 3);
          n3 = 0;
        }
        continue;
      }
      if (t.first) {
        kernel.ontoZero(dst, band, pixels, t.alpha, mode);
        continue;
      }
      over[n++] = {dst, t.alpha};
      if (n == kTargetsAtOnce) {
        kernel.overMany({over, n}, band, pixels, mode);
        n = 0;
      }
    }
    if (n > 0) kernel.overMany({over, n}, band, pixels, mode);
    if (n3 > 0) kernel.overOpaqueSamples({over3, n3}, colour, pixels * 3);
  }
  const auto opaque = activeRowKernels().opaque;
  for (size_t p = 0; p < bandOpaque_.size(); ++p) {
    if (bandOpaque_[p].empty()) continue;
    bandOpaque_[p][k] = opaque(partials[p].image.row(static_cast<int64_t>(y0)), pixels);
  }
}

void WindowUpdate::finish() {
  for (size_t p = 0; p < bandOpaque_.size(); ++p) {
    if (bandOpaque_[p].empty()) continue;
    const std::vector<uint8_t>& bands = bandOpaque_[p];
    window_.partials_[p].opaque =
        std::all_of(bands.begin(), bands.end(), [](uint8_t b) { return b != 0; });
  }
}

MergedFrame blendWindow(FrameWindow& window) {
  assert(!window.partials_.empty());
  FrameWindow::Partial& done = window.partials_.front();
  assert(window.schedule_.dueIndex(done.output) == window.next_ - 1);
  MergedFrame result{std::move(done.image), done.opaque};
  window.partials_.pop_front();
  return result;
}

}  // namespace fm::merge
