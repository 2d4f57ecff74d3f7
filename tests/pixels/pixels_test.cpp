/*
 * Checks that an image's pixel buffer is zeroed, tightly packed, moved by handing over its storage
 * and copied only through clone(), and that rectangles intersect by edges.
 */
#include "pixels/pixels.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

TEST(RgbaImage, StartsZeroedWithTightStride) {
  RgbaImage img(Rect{0, 0, 3, 2}, AlphaMode::Premultiplied);
  EXPECT_EQ(img.width(), 3);
  EXPECT_EQ(img.height(), 2);
  // Four bytes a pixel without row padding: 3 * 4 = 12, and two rows make 24.
  EXPECT_EQ(img.stride(), 12u);
  EXPECT_EQ(img.samples().size(), 24u);
  for (uint8_t s : img.samples()) EXPECT_EQ(s, 0);
  EXPECT_EQ(img.row(1) - img.row(0), 12);
  EXPECT_EQ(img.alphaMode(), AlphaMode::Premultiplied);
}

TEST(RgbaImage, MovesWithoutCopyingAndClonesExplicitly) {
  RgbaImage a(Rect{0, 0, 2, 2}, AlphaMode::Straight);
  a.row(1)[4] = 9;
  const uint8_t* pixels = a.samples().data();
  RgbaImage b = std::move(a);
  // The address was taken before the move, so equality proves the buffer itself changed hands.
  EXPECT_EQ(b.samples().data(), pixels);
  RgbaImage c = b.clone();
  EXPECT_NE(c.samples().data(), pixels);
  EXPECT_EQ(c.row(1)[4], 9);
}

TEST(RgbaImage, EmptySizesHoldNoSamples) {
  RgbaImage zeroWidth(Rect{0, 0, 0, 5}, AlphaMode::Straight);
  EXPECT_TRUE(zeroWidth.bounds().empty());
  EXPECT_EQ(zeroWidth.samples().size(), 0u);
}

TEST(Rect, IntersectionOfDisjointRectsIsEmpty) {
  // Larger left and top, smaller right and bottom: (1, 2) to (4, 3).
  EXPECT_EQ((Rect{0, 0, 4, 4}.intersect(Rect{1, 2, 9, 3})), (Rect{1, 2, 4, 3}));
  EXPECT_TRUE((Rect{0, 0, 2, 2}.intersect(Rect{3, 3, 5, 5})).empty());
}

}  // namespace
}  // namespace fm
