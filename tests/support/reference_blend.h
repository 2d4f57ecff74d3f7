// The plain statement of what an output is, for tests to compare the
// window's partial blends and the run's outputs with: every slot of a full
// window laid in turn, through the reference arithmetic, onto an all-zero
// premultiplied image.
#pragma once

#include <span>

#include "pixels/pixels.h"

namespace fm::fixtures {

// The merged image of a window whose slots are frames, oldest first (all
// of one size).
RgbaImage referenceBlend(std::span<const RgbaImage* const> frames);

// Whether every alpha sample of the image is 255, by looking at each.
bool everyAlphaOpaque(const RgbaImage& image);

}  // namespace fm::fixtures
