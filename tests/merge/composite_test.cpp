#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "merge/composite.h"
#include "merge/merge.h"

namespace fm {
namespace {

constexpr AlphaMode kModes[] = {AlphaMode::Straight, AlphaMode::Premultiplied};

std::string modeName(AlphaMode mode) {
  return mode == AlphaMode::Straight ? "straight" : "premultiplied";
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// The identities are used on products a * b * 66049 with a, b in 0..255 only.
TEST(CompositeMath, Div65535IsExactOnEveryProductTheKernelsForm) {
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t x = a * b * 66049u;
      ASSERT_EQ(div65535(x), x / 0xffffu) << a << " * " << b;
    }
  }
}

// The stored byte depends on x >> 8 alone, so every value of that covers
// every 32-bit x; the low byte varies to show it is ignored.
TEST(CompositeMath, NarrowSampleIsExactForEveryWord) {
  for (uint32_t y = 0; y < (1u << 24); ++y) {
    const uint32_t x = y << 8 | (y * 37u & 0xffu);
    ASSERT_EQ(narrowSample(x), (x / 0xffffu >> 8) & 0xffu) << x;
  }
}

TEST(CompositeKernels, TheReferenceComesFirstAndTheBlendUsesOneOfThem) {
  const std::span<const CompositeKernel> kernels = compositeKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(std::string(kernels.front().name), "reference");
  bool listed = false;
  for (const CompositeKernel& k : kernels) listed = listed || &k == &activeCompositeKernel();
  EXPECT_TRUE(listed);
}

// Every kernel against the reference for every mask alpha and every source
// alpha, random colour (premultiplied colour above alpha included) and a
// random destination, on a row whose length leaves a tail.
TEST(CompositeKernels, MatchTheReferenceForEveryAlphaPair) {
  std::mt19937 rng(7);
  constexpr size_t kPixels = 256 * 3 + 13;
  for (const CompositeKernel& kernel : compositeKernels()) {
    for (AlphaMode mode : kModes) {
      SCOPED_TRACE(std::string(kernel.name) + ", " + modeName(mode));
      for (uint32_t m = 0; m < 256; ++m) {
        std::vector<uint8_t> src = randomBytes(rng, kPixels * 4);
        for (size_t p = 0; p < kPixels; ++p) src[p * 4 + 3] = static_cast<uint8_t>(p);
        const std::vector<uint8_t> dst = randomBytes(rng, kPixels * 4);
        const auto alpha = static_cast<uint8_t>(m);

        std::vector<uint8_t> expected = dst, actual = dst;
        compositeRowReference(expected.data(), src.data(), kPixels, alpha, mode);
        kernel.over(actual.data(), src.data(), kPixels, alpha, mode);
        ASSERT_EQ(actual, expected) << "over, mask alpha " << m;

        std::vector<uint8_t> zeros(kPixels * 4, 0), garbage(kPixels * 4, 0xa5);
        compositeRowReference(zeros.data(), src.data(), kPixels, alpha, mode);
        kernel.ontoZero(garbage.data(), src.data(), kPixels, alpha, mode);
        ASSERT_EQ(garbage, zeros) << "onto zero, mask alpha " << m;
      }
    }
  }
}

// Short rows at odd addresses: every tail length and no alignment to lean on.
TEST(CompositeKernels, MatchTheReferenceOnShortUnalignedRows) {
  std::mt19937 rng(11);
  for (const CompositeKernel& kernel : compositeKernels()) {
    for (AlphaMode mode : kModes) {
      SCOPED_TRACE(std::string(kernel.name) + ", " + modeName(mode));
      for (size_t pixels = 0; pixels <= 67; ++pixels) {
        const size_t offset = 1 + rng() % 3;
        const std::vector<uint8_t> src = randomBytes(rng, pixels * 4 + offset);
        const std::vector<uint8_t> dst = randomBytes(rng, pixels * 4 + offset);
        const auto alpha = static_cast<uint8_t>(rng());
        std::vector<uint8_t> expected = dst, actual = dst;
        compositeRowReference(expected.data() + offset, src.data() + offset, pixels, alpha, mode);
        kernel.over(actual.data() + offset, src.data() + offset, pixels, alpha, mode);
        ASSERT_EQ(actual, expected) << pixels << " pixels";
      }
    }
  }
}

}  // namespace
}  // namespace fm
