// The sliding window of frames, the merge schedule and the exact blend.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pixels/pixels.h"

namespace fm {

// A colour widened for compositing: 16-bit values in 32-bit words, colour
// premultiplied by alpha.
struct Rgba16 {
  uint32_t r = 0, g = 0, b = 0, a = 0;
};

class FrameWindow;

// The window for merge (>= 1) and overlap (>= 0) over fileCount input files.
FrameWindow createWindow(int64_t merge, int64_t overlap, int64_t fileCount);

class FrameWindow {
 public:
  // merge + 2 * overlap, or nullopt when that exceeds the signed 64-bit range.
  std::optional<int64_t> windowSize() const;
  // Takes frame i (0-based input index) into the window, releasing the frame
  // that leaves it.
  void storeFrame(int64_t i, RgbaImage frame);
  // Whether a merged frame is due right after storing frame i.
  bool mergeDue(int64_t i) const;
  // Slot k of a full window (oldest first), 0 <= k < windowSize.
  const RgbaImage& slot(int64_t k) const;

 private:
  friend FrameWindow createWindow(int64_t, int64_t, int64_t);
  // Implementation defined by the merge library.
  int64_t merge_ = 1;
  int64_t overlap_ = 0;
  std::optional<int64_t> windowSize_;
  std::vector<RgbaImage> slots_;
  size_t head_ = 0;
};

// The mask alpha of slot j in a window of windowSize slots.
uint8_t slotAlpha(int64_t j, int64_t windowSize);

// Lays frame over merged (Premultiplied) through the uniform alpha.
void compositeOver(RgbaImage& merged, const RgbaImage& frame, uint8_t alpha);

// A fresh Premultiplied image: every slot of a full window composited in order.
RgbaImage blendWindow(const FrameWindow& window);

}  // namespace fm
