#include "merge/merge.h"

namespace fm {

FrameWindow createWindow(int64_t merge, int64_t overlap, int64_t) {
  FrameWindow w;
  w.merge_ = merge;
  w.overlap_ = overlap;
  return w;
}
std::optional<int64_t> FrameWindow::windowSize() const { return windowSize_; }
void FrameWindow::storeFrame(int64_t, RgbaImage) {}
bool FrameWindow::mergeDue(int64_t) const { return false; }
const RgbaImage& FrameWindow::slot(int64_t k) const { return slots_[static_cast<size_t>(k)]; }
uint8_t slotAlpha(int64_t, int64_t) { return 255; }
void compositeOver(RgbaImage&, const RgbaImage&, uint8_t) {}
RgbaImage blendWindow(const FrameWindow&) { return RgbaImage(); }

}  // namespace fm
