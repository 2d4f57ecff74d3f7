// The sliding window of decoded frames, the schedule that says when a merged
// frame is due, and the exact integer blend of a full window.
//
// With merge m and overlap b the window holds windowSize = m + 2b frames. A
// merged frame is due after storing input i when the window is full
// (i + 1 >= windowSize) and i + 2b is a multiple of m; it is made from inputs
// i - windowSize + 1 .. i, oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pixels/pixels.h"

namespace fm {

// merge + 2 * overlap for merge >= 1 and overlap >= 0, or nullopt when that
// exceeds the signed 64-bit range.
std::optional<int64_t> windowSize(int64_t merge, int64_t overlap);

// Whether the schedule makes a merged frame due right after input i (>= 0) was
// stored: the window is full and i + 2 * overlap is a multiple of merge. Never
// true when windowSize overflows. Safe for every value up to INT64_MAX.
bool mergeDue(int64_t i, int64_t merge, int64_t overlap);

class FrameWindow;

// The window for merge (>= 1) and overlap (>= 0) over fileCount (>= 0) input
// files. When windowSize exceeds fileCount (or the 64-bit range) the window can
// never fill: it keeps no frames and nothing is ever due. Otherwise it reserves
// exactly windowSize slots.
FrameWindow createWindow(int64_t merge, int64_t overlap, int64_t fileCount);

// Owns the frames of the window. Storage is a ring of windowSize slots: the
// newest frame overwrites (and so releases) the oldest, and slot(k) maps the
// ring back to input order, so no pixels and no references are shifted.
class FrameWindow {
 public:
  // merge + 2 * overlap, or nullopt when that exceeds the signed 64-bit range.
  std::optional<int64_t> windowSize() const { return windowSize_; }
  // Takes frame i into the window; i counts up from 0 by one per call. The
  // frame that leaves the window is released here.
  void storeFrame(int64_t i, RgbaImage frame);
  // Whether a merged frame is due right after storing frame i.
  bool mergeDue(int64_t i) const;
  // Whether every slot holds a frame.
  bool full() const;
  // Slot k of a full window, 0 <= k < windowSize: slot 0 is the oldest frame.
  const RgbaImage& slot(int64_t k) const;

 private:
  friend FrameWindow createWindow(int64_t, int64_t, int64_t);

  int64_t merge_ = 1;
  int64_t overlap_ = 0;
  std::optional<int64_t> windowSize_;
  bool canFill_ = false;         // windowSize <= number of input files
  int64_t stored_ = 0;           // frames stored so far (the next i)
  std::vector<RgbaImage> ring_;  // grows to windowSize, then wraps
  size_t oldest_ = 0;            // ring index of slot 0 once full
};

// A colour widened for compositing: 16-bit values in 32-bit words, colour
// premultiplied by alpha.
struct Rgba16 {
  uint32_t r = 0, g = 0, b = 0, a = 0;
};

// The mask alpha of slot j (0 <= j < windowSize) in a window of windowSize
// (>= 1) slots: 255 - j * (255 / windowSize), always in 1..255.
uint8_t slotAlpha(int64_t j, int64_t windowSize);

// Lays frame over merged (which must be Premultiplied) through the uniform
// alpha, on the overlap of their bounds; both are anchored at (0, 0).
void compositeOver(RgbaImage& merged, const RgbaImage& frame, uint8_t alpha);

// The reference per-pixel arithmetic of compositeOver, over `pixels` RGBA
// pixels: dst (premultiplied) is updated in place with src, whose samples are
// in srcMode, through the uniform alpha. Faster kernels must match it bit for
// bit on every input, including premultiplied colour above alpha.
void compositeRowReference(uint8_t* dst, const uint8_t* src, size_t pixels, uint8_t alpha,
                           AlphaMode srcMode);

// A fresh all-zero Premultiplied image with the bounds of slot 0, with every
// slot of the full window composited over it in order at slotAlpha.
RgbaImage blendWindow(const FrameWindow& window);

// blendWindow cut into pieces, for a caller that runs them beside other
// work: each piece writes its own part of the merged image from the slots
// alone, so the pieces may run on any threads in any order. The window must
// stay as it is until result().
class WindowBlend {
 public:
  explicit WindowBlend(const FrameWindow& window);
  size_t pieces() const { return pieces_; }
  void runPiece(size_t k);
  // The merged image, once every piece has run.
  RgbaImage result() { return std::move(merged_); }

 private:
  struct Slot {
    const uint8_t* samples;
    AlphaMode mode;
    uint8_t alpha;
  };
  const FrameWindow& window_;
  RgbaImage merged_;
  std::vector<Slot> slots_;  // empty when the slots' bounds differ
  size_t pixels_ = 0;
  size_t pieces_ = 0;
};

}  // namespace fm
