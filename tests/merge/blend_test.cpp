#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "merge/merge.h"

namespace fm::merge {
namespace {

using Pixel = std::array<uint8_t, 4>;
constexpr AlphaMode S = AlphaMode::Straight;
constexpr AlphaMode P = AlphaMode::Premultiplied;

RgbaImage pixelImage(const Pixel& px, AlphaMode mode) {
  RgbaImage image(Rect{0, 0, 1, 1}, mode);
  std::memcpy(image.row(0), px.data(), 4);
  return image;
}

Pixel pixelAt(const RgbaImage& image, int64_t x, int64_t y) {
  Pixel px;
  std::memcpy(px.data(), image.row(y) + x * 4, 4);
  return px;
}

// The merged frame of a full window whose slots are `frames`, oldest first,
// laid onto the window's partial blend one input at a time. With overlap 0
// a merge of 2 or more skips input 0, which no output holds.
MergedFrame blendOf(const std::vector<RgbaImage>& frames) {
  const auto size = static_cast<int64_t>(frames.size());
  const int64_t skipped = size > 1 ? 1 : 0;
  FrameWindow window = createWindow(size, 0, size + skipped);
  sys::ThreadPool pool(1);
  EXPECT_FALSE(skipped && window.holds(0));
  for (int64_t j = 0; j < size; ++j) {
    const ImageSource source(frames[static_cast<size_t>(j)]);
    const FrameSource* sources[] = {&source};
    window.storeFrames(skipped + j, sources, pool);
  }
  EXPECT_TRUE(window.mergeDue(skipped + size - 1));
  return blendWindow(window);
}

TEST(SlotAlpha, FallsInEqualStepsDownToTheWindowSize) {
  struct Case {
    int64_t windowSize;
    std::vector<std::pair<int64_t, int>> alphas;  // (slot, alpha)
  };
  const std::vector<Case> cases = {
      {1, {{0, 255}}},
      {2, {{0, 255}, {1, 128}}},
      {3, {{0, 255}, {1, 170}, {2, 85}}},
      {4, {{0, 255}, {1, 192}, {2, 129}, {3, 66}}},
      {5, {{0, 255}, {1, 204}, {2, 153}, {3, 102}, {4, 51}}},
      {6, {{0, 255}, {1, 213}, {2, 171}, {3, 129}, {4, 87}, {5, 45}}},
      {10, {{0, 255}, {1, 230}, {2, 205}, {8, 55}, {9, 30}}},
      {128, {{0, 255}, {1, 254}, {127, 128}}},
      {255, {{0, 255}, {1, 254}, {254, 1}}},
      {256, {{0, 255}, {255, 255}}},
      {std::numeric_limits<int64_t>::max(),
       {{0, 255}, {std::numeric_limits<int64_t>::max() - 1, 255}}},
  };
  for (const Case& c : cases) {
    for (const auto& [j, alpha] : c.alphas) {
      EXPECT_EQ(slotAlpha(j, c.windowSize), alpha) << "slot " << j << " of " << c.windowSize;
    }
  }
}

struct Slot {
  Pixel px;
  AlphaMode mode;
  Pixel after;  // merged once this slot is composited
};

// Each slot at its slotAlpha, checked byte for byte after every slot, and the
// whole window once more through the window's partial blend.
TEST(BlendWindow, CompositesSlotsOldestFirst) {
  const std::vector<std::pair<std::string, std::vector<Slot>>> cases = {
      {"opaque copied", {{{12, 34, 56, 255}, S, {12, 34, 56, 255}}}},
      {"straight premultiplied", {{{200, 100, 50, 128}, S, {100, 50, 25, 128}}}},
      {"straight transparent", {{{90, 80, 70, 0}, S, {0, 0, 0, 0}}}},
      {"premultiplied kept", {{{100, 50, 25, 128}, P, {100, 50, 25, 128}}}},
      {"two opaque",
       {{{200, 100, 50, 255}, S, {200, 100, 50, 255}}, {{10, 20, 30, 255}, S, {105, 60, 40, 255}}}},
      {"red green blue",
       {{{255, 0, 0, 255}, S, {255, 0, 0, 255}},
        {{0, 255, 0, 255}, P, {85, 170, 0, 255}},
        {{0, 0, 255, 255}, S, {56, 113, 85, 255}}}},
      {"white then black",
       {{{255, 255, 255, 255}, S, {255, 255, 255, 255}},
        {{0, 0, 0, 255}, S, {63, 63, 63, 255}},
        {{0, 0, 0, 255}, P, {31, 31, 31, 255}},
        {{0, 0, 0, 255}, S, {23, 23, 23, 255}}}},
      {"same opaque pixel",
       {{{123, 45, 67, 255}, S, {123, 45, 67, 255}},
        {{123, 45, 67, 255}, S, {123, 45, 67, 255}},
        {{123, 45, 67, 255}, S, {123, 45, 67, 255}}}},
      {"transparent later slot changes nothing",
       {{{200, 100, 50, 255}, S, {200, 100, 50, 255}}, {{77, 88, 99, 0}, S, {200, 100, 50, 255}}}},
      {"transparent first slot",
       {{{9, 9, 9, 0}, S, {0, 0, 0, 0}}, {{10, 20, 30, 255}, S, {5, 10, 15, 128}}}},
      {"two half transparent",
       {{{200, 100, 50, 128}, S, {100, 50, 25, 128}}, {{10, 20, 30, 128}, S, {77, 42, 26, 160}}}},
  };
  for (const auto& [name, slots] : cases) {
    SCOPED_TRACE(name);
    const auto size = static_cast<int64_t>(slots.size());
    RgbaImage merged(Rect{0, 0, 1, 1}, P);
    std::vector<RgbaImage> frames;
    for (int64_t j = 0; j < size; ++j) {
      const Slot& slot = slots[static_cast<size_t>(j)];
      frames.push_back(pixelImage(slot.px, slot.mode));
      compositeOver(merged, frames.back(), slotAlpha(j, size));
      EXPECT_EQ(pixelAt(merged, 0, 0), slot.after) << "after slot " << j;
    }
    const MergedFrame blended = blendOf(frames);
    EXPECT_EQ(blended.merged.alphaMode(), P);
    EXPECT_EQ(pixelAt(blended.merged, 0, 0), slots.back().after);
    EXPECT_EQ(blended.opaque, slots.back().after[3] == 255);
  }
}

TEST(CompositeOver, ScalesTheSourceByTheUniformAlpha) {
  struct Case {
    Pixel dst, src;
    AlphaMode mode;
    uint8_t alpha;
    Pixel expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, {255, 255, 255, 255}, S, 128, {128, 128, 128, 128}},
      {{0, 0, 0, 255}, {255, 255, 255, 255}, S, 1, {1, 1, 1, 255}},
      {{10, 20, 30, 40}, {1, 2, 3, 0}, S, 77, {10, 20, 30, 40}},
      // Only C * 257 * A / 255, truncated, gives these (not a rounded widening,
      // nor one that premultiplies in 8 bits first).
      {{0, 0, 0, 0}, {109, 182, 254, 7}, S, 255, {3, 5, 6, 7}},
      {{0, 0, 0, 0}, {33, 33, 33, 77}, S, 255, {10, 10, 10, 77}},
      {{10, 20, 30, 40}, {1, 2, 3, 0}, S, 255, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    RgbaImage merged = pixelImage(c.dst, P);
    compositeOver(merged, pixelImage(c.src, c.mode), c.alpha);
    EXPECT_EQ(pixelAt(merged, 0, 0), c.expected) << "alpha " << int{c.alpha};
  }
}

// A premultiplied colour above its alpha is not clamped: the 32-bit sums wrap
// and the low byte of the shifted quotient is what is stored.
TEST(CompositeOver, PremultipliedColourAboveAlphaWrapsAround) {
  // 128 * 16842495 + 65535 * 32896 = 2^32 + 16711424 wraps to 16711424,
  // giving 255 >> 8 = 0; without the wrap it would be 65792 >> 8 = 257 -> 1.
  RgbaImage merged = pixelImage({128, 128, 128, 255}, P);
  compositeOver(merged, pixelImage({255, 255, 255, 0}, P), 128);
  EXPECT_EQ(pixelAt(merged, 0, 0), (Pixel{0, 0, 0, 255}));
  // Red wraps to 254 rather than saturating at 255.
  merged = pixelImage({255, 255, 255, 255}, P);
  compositeOver(merged, pixelImage({255, 0, 0, 1}, P), 255);
  EXPECT_EQ(pixelAt(merged, 0, 0), (Pixel{254, 254, 254, 255}));
}

// Whatever the window size (256 and more put every slot at 255), slots that
// all hold the same opaque image give that image back.
TEST(BlendWindow, IdenticalOpaqueSlotsGiveTheirImageBack) {
  RgbaImage proto(Rect{0, 0, 5, 3}, S);
  uint32_t seed = 12345;
  for (uint8_t& sample : proto.samples()) {
    seed = seed * 1103515245u + 12345u;
    sample = static_cast<uint8_t>(seed >> 16);
  }
  for (size_t p = 3; p < proto.samples().size(); p += 4) proto.samples()[p] = 255;
  for (int64_t size = 1; size <= 300; ++size) {
    std::vector<RgbaImage> frames;
    for (int64_t j = 0; j < size; ++j) frames.push_back(proto.clone());
    const MergedFrame merged = blendOf(frames);
    ASSERT_EQ(merged.merged.bounds(), proto.bounds());
    ASSERT_TRUE(std::equal(merged.merged.samples().begin(), merged.merged.samples().end(),
                           proto.samples().begin(), proto.samples().end()))
        << "window size " << size;
    ASSERT_TRUE(merged.opaque) << "window size " << size;
  }
}

// Frames of other bounds touch only the overlap, each pixel at its own (x, y).
TEST(CompositeOver, DrawsOnlyWhereTheBoundsOverlap) {
  RgbaImage merged(Rect{0, 0, 3, 2}, P);
  RgbaImage frame(Rect{1, 1, 5, 4}, P);
  for (uint8_t& sample : frame.samples()) sample = 255;
  frame.row(0)[0] = 7;  // pixel (1, 1)
  compositeOver(merged, frame, 255);
  for (int64_t y = 0; y < 2; ++y) {
    for (int64_t x = 0; x < 3; ++x) {
      const Pixel expected = x == 0 || y == 0 ? Pixel{0, 0, 0, 0}
                             : x == 1         ? Pixel{7, 255, 255, 255}
                                              : Pixel{255, 255, 255, 255};
      EXPECT_EQ(pixelAt(merged, x, y), expected) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace fm::merge
