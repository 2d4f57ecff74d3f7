#include "merge/composite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "merge/merge.h"
#include "pixels/dispatch.h"

namespace fm::merge {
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

// Random bytes, one in four of them 0 or 255, where sums and carries peak.
std::vector<uint8_t> edgyBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes = randomBytes(rng, n);
  for (uint8_t& b : bytes) {
    if (rng() % 4 == 0) b = rng() % 2 ? 0xff : 0;
  }
  return bytes;
}

using namespace kernel_math;

// The reference's widening of a byte y by a byte x, floor(y * x * 257 / 255),
// as the kernels form it: t from (A, m) and a straight source's colour from
// (C, A).
TEST(CompositeMath, WidenedByteProductIsExactForEveryPair) {
  for (uint32_t x = 0; x < 256; ++x) {
    const uint16_t q = quotient257(static_cast<uint16_t>(x));
    const uint16_t mul = ratioMultiplier257(static_cast<uint16_t>(x), q);
    ASSERT_LE(x * 257 - q * 255u, 254u) << x;
    for (uint32_t y = 0; y < 256; ++y) {
      const uint32_t widened = y * q + mulhi(static_cast<uint16_t>(y), mul);
      ASSERT_EQ(widened, y * x * 257 / 255) << y << " * " << x;
    }
  }
}

// The reference's stored byte for every sum Y = d * w + S * m up to the
// largest, 2 * 255 * 65535, against the kernels' from Yh = Y >> 8: through
// wrappedSum (its two terms split as they come, h <= 65279), and directly
// where Yh stays at or below 65280.
TEST(CompositeMath, NarrowSampleIsExactForEverySum) {
  for (uint32_t y = 0; y <= 2 * 255 * 65535u; ++y) {
    const uint32_t expected = (257 * y / 0xffff >> 8) & 0xff;  // 257 * y wraps
    const uint32_t yh = y >> 8;
    const auto h = static_cast<uint16_t>(std::min(yh, 65279u));
    const auto k = static_cast<uint16_t>(yh - h);
    ASSERT_EQ(narrowSample(wrappedSum(h, k)), expected) << y;
    if (yh <= 65280) {
      ASSERT_EQ(narrowSample(static_cast<uint16_t>(yh)), expected) << y;
    }
  }
}

// The kernels add the two terms of a straight source's sample without
// wrappedSum: its largest sum, at d = C = 255, keeps Yh at or below 65280
// for every source alpha and mask alpha.
TEST(CompositeMath, StraightSumsStayInAWord) {
  for (uint32_t m = 0; m < 256; ++m) {
    for (uint32_t a = 0; a < 256; ++a) {
      const uint32_t t = a * 257 * m * 257 / 0xffff;
      const uint32_t y = 255 * (0xffff - t) + 255 * 257 * a / 255 * m;
      ASSERT_LE(y >> 8, 65280u) << a << ", " << m;
    }
  }
}

// The blend uses the last kernel, the fastest, or the reference in a build
// made to compare with it; each kernel is listed once, and those that every
// processor of the build's architecture runs are among them, so that a build
// that lost its vector kernels does not pass for one that tested them.
TEST(CompositeKernels, TheReferenceComesFirstAndTheBlendUsesTheChosenOne) {
  const std::span<const CompositeKernel> kernels = compositeKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(std::string(kernels.front().name), "reference");
  const CompositeKernel& chosen = FRAMEMERGE_REFERENCE_PATH ? kernels.front() : kernels.back();
  EXPECT_EQ(&activeCompositeKernel(), &chosen);
  std::set<std::string> listed;
  for (const CompositeKernel& kernel : kernels) listed.insert(kernel.name);
  EXPECT_EQ(listed.size(), kernels.size());
  std::set<std::string> always = {"reference"};
  if (FM_VECTOR_KERNELS) always.insert("portable");
  if (FM_KERNELS_X86) always.insert("sse2");
  if (FM_KERNELS_ARM) always.insert("neon");
  for (const std::string& name : always) EXPECT_TRUE(listed.count(name)) << name;
}

// Every kernel against the reference for every mask alpha and every source
// alpha, random colour (premultiplied colour above alpha included) and a
// random destination, both often at 0 or 255, on a row whose length leaves a
// tail.
TEST(CompositeKernels, MatchTheReferenceForEveryAlphaPair) {
  std::mt19937 rng(7);
  constexpr size_t kPixels = 256 * 3 + 13;
  for (const CompositeKernel& kernel : compositeKernels()) {
    for (AlphaMode mode : kModes) {
      SCOPED_TRACE(std::string(kernel.name) + ", " + modeName(mode));
      for (uint32_t m = 0; m < 256; ++m) {
        std::vector<uint8_t> src = edgyBytes(rng, kPixels * 4);
        for (size_t p = 0; p < kPixels; ++p) src[p * 4 + 3] = static_cast<uint8_t>(p);
        const std::vector<uint8_t> dst = edgyBytes(rng, kPixels * 4);
        const auto alpha = static_cast<uint8_t>(m);

        std::vector<uint8_t> expected = dst, actual = dst;
        compositeRowReference(expected.data(), src.data(), kPixels, alpha, mode);
        kernel.over(actual.data(), src.data(), kPixels, alpha, mode);
        ASSERT_EQ(actual, expected) << "over, mask alpha " << m;

        std::vector<uint8_t> zeros(kPixels * 4, 0), garbage(kPixels * 4, 0xa5);
        compositeRowReference(zeros.data(), src.data(), kPixels, alpha, mode);
        kernel.ontoZero(garbage.data(), src.data(), kPixels, alpha, mode);
        ASSERT_EQ(garbage, zeros) << "onto zero, mask alpha " << m;

        // Over three destinations at once, each with its own mask alpha.
        const uint8_t alphas[] = {alpha, static_cast<uint8_t>(255 - m),
                                  static_cast<uint8_t>(m * 7 + 1)};
        std::vector<uint8_t> many[3];
        std::vector<CompositeTarget> targets;
        for (size_t t = 0; t < 3; ++t) {
          many[t] = edgyBytes(rng, kPixels * 4);
          targets.push_back({many[t].data(), alphas[t]});
        }
        std::vector<uint8_t> before[3] = {many[0], many[1], many[2]};
        kernel.overMany(targets, src.data(), kPixels, mode);
        for (size_t t = 0; t < 3; ++t) {
          compositeRowReference(before[t].data(), src.data(), kPixels, alphas[t], mode);
          ASSERT_EQ(many[t], before[t])
              << "over many, target " << t << ", mask alpha " << int{alphas[t]};
        }
      }
    }
  }
}

// Sources of one alpha take their own paths in the kernels: opaque ones,
// clear straight ones and all-zero premultiplied ones (clear premultiplied
// ones with colour do not). Every kernel against
// the reference for every mask alpha and every pair of destination and
// source sample (pair 3p + c in colour sample c of pixel p, so both word
// passes see them), over and onto zero.
TEST(CompositeKernels, MatchTheReferenceOnUniformSourcesForEveryPair) {
  constexpr size_t kPixels = (65536 + 2) / 3;
  std::vector<uint8_t> dst(kPixels * 4), colour(kPixels * 4);
  for (size_t p = 0; p < kPixels; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      const size_t pair = (3 * p + c) & 0xffff;
      dst[p * 4 + c] = static_cast<uint8_t>(pair >> 8);
      colour[p * 4 + c] = static_cast<uint8_t>(pair);
    }
    dst[p * 4 + 3] = static_cast<uint8_t>(p);
  }
  std::vector<uint8_t> opaque = colour, clear = colour;
  for (size_t p = 0; p < kPixels; ++p) {
    opaque[p * 4 + 3] = 0xff;
    clear[p * 4 + 3] = 0;
  }
  const std::vector<uint8_t> zero(kPixels * 4, 0);
  const struct {
    const std::vector<uint8_t>& src;
    AlphaMode mode;
  } cases[] = {{opaque, AlphaMode::Straight},
               {opaque, AlphaMode::Premultiplied},
               {clear, AlphaMode::Straight},
               {clear, AlphaMode::Premultiplied},
               {zero, AlphaMode::Premultiplied}};
  for (const auto& [src, mode] : cases) {
    for (uint32_t m = 0; m < 256; ++m) {
      const auto alpha = static_cast<uint8_t>(m);
      std::vector<uint8_t> expected = dst, expectedOntoZero(kPixels * 4, 0);
      compositeRowReference(expected.data(), src.data(), kPixels, alpha, mode);
      compositeRowReference(expectedOntoZero.data(), src.data(), kPixels, alpha, mode);
      for (const CompositeKernel& kernel : compositeKernels().subspan(1)) {
        SCOPED_TRACE(std::string(kernel.name) + ", " + modeName(mode));
        std::vector<uint8_t> actual = dst;
        kernel.over(actual.data(), src.data(), kPixels, alpha, mode);
        ASSERT_EQ(actual, expected) << "over, mask alpha " << m << ", alpha " << int{src[3]};
        kernel.ontoZero(actual.data(), src.data(), kPixels, alpha, mode);
        ASSERT_EQ(actual, expectedOntoZero) << "onto zero, mask alpha " << m;
        actual = dst;
        const std::vector<CompositeTarget> one = {{actual.data(), alpha}};
        kernel.overMany(one, src.data(), kPixels, mode);
        ASSERT_EQ(actual, expected) << "over many, mask alpha " << m;
      }
    }
  }
}

// Opaque sources over opaque destinations, as three samples a pixel: the
// reference on samples against the reference on pixels for every mask alpha
// and every pair of destination and source sample, then every kernel, over
// two targets at once and on short rows at odd addresses, against it.
TEST(CompositeKernels, OpaqueSamplesMatchTheReferenceForEveryPair) {
  constexpr size_t kPixels = (65536 + 2) / 3;
  std::vector<uint8_t> dst(kPixels * 4, 0xff), src(kPixels * 4, 0xff);
  std::vector<uint8_t> dst3(kPixels * 3), src3(kPixels * 3);
  for (size_t p = 0; p < kPixels; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      const size_t pair = (3 * p + c) & 0xffff;
      dst[p * 4 + c] = dst3[p * 3 + c] = static_cast<uint8_t>(pair >> 8);
      src[p * 4 + c] = src3[p * 3 + c] = static_cast<uint8_t>(pair);
    }
  }
  std::mt19937 rng(13);
  for (uint32_t m = 0; m < 256; ++m) {
    const auto alpha = static_cast<uint8_t>(m);
    const auto other = static_cast<uint8_t>(255 - m);
    std::vector<uint8_t> expected3 = dst3;
    compositeOpaqueSamplesReference(expected3.data(), src3.data(), expected3.size(), alpha);
    for (AlphaMode mode : kModes) {
      std::vector<uint8_t> expected = dst;
      compositeRowReference(expected.data(), src.data(), kPixels, alpha, mode);
      for (size_t p = 0; p < kPixels; ++p) {
        ASSERT_EQ(expected[p * 4 + 3], 0xff);
        ASSERT_TRUE(std::equal(expected3.begin() + static_cast<ptrdiff_t>(p * 3),
                               expected3.begin() + static_cast<ptrdiff_t>(p * 3 + 3),
                               expected.begin() + static_cast<ptrdiff_t>(p * 4)))
            << modeName(mode) << ", mask alpha " << m << ", pixel " << p;
      }
    }
    std::vector<uint8_t> expectedOther = dst3;
    compositeOpaqueSamplesReference(expectedOther.data(), src3.data(), dst3.size(), other);
    for (const CompositeKernel& kernel : compositeKernels()) {
      SCOPED_TRACE(kernel.name);
      std::vector<uint8_t> a = dst3, b = dst3;
      const std::vector<CompositeTarget> targets = {{a.data(), alpha}, {b.data(), other}};
      kernel.overOpaqueSamples(targets, src3.data(), dst3.size());
      ASSERT_EQ(a, expected3) << "mask alpha " << m;
      ASSERT_EQ(b, expectedOther) << "mask alpha " << int{other};

      const size_t samples = rng() % 200, offset = 1 + rng() % 3;
      const std::vector<uint8_t> s = randomBytes(rng, samples + offset);
      std::vector<uint8_t> d = randomBytes(rng, samples + offset), want = d;
      compositeOpaqueSamplesReference(want.data() + offset, s.data() + offset, samples, alpha);
      const std::vector<CompositeTarget> one = {{d.data() + offset, alpha}};
      kernel.overOpaqueSamples(one, s.data() + offset, samples);
      ASSERT_EQ(d, want) << samples << " samples";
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
}  // namespace fm::merge
