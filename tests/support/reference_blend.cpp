/*
 * Composites each frame of a window whole, as one long row, in span order onto a premultiplied
 * image, and checks an image's alpha by scanning it.
 */
#include "support/reference_blend.h"

#include "merge/merge.h"

namespace fm::fixtures {

RgbaImage referenceBlend(std::span<const RgbaImage* const> frames) {
  // frames must hold at least one image, as the first gives the result its size.
  RgbaImage merged(frames.front()->bounds(), AlphaMode::Premultiplied);
  const auto size = static_cast<int64_t>(frames.size());
  for (int64_t j = 0; j < size; ++j) {
    const RgbaImage& frame = *frames[static_cast<size_t>(j)];
    merge::compositeRowReference(merged.samples().data(), frame.samples().data(),
                                 frame.samples().size() / 4, merge::slotAlpha(j, size),
                                 frame.alphaMode());
  }
  return merged;
}

bool everyAlphaOpaque(const RgbaImage& image) {
  const auto samples = image.samples();
  for (size_t p = 3; p < samples.size(); p += 4) {
    if (samples[p] != 255) return false;
  }
  return true;
}

}  // namespace fm::fixtures
