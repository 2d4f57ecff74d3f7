// Every version of the row conversions that this build runs on this
// processor against the plain statement of each conversion.
#include "pixels/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pixels/dispatch.h"

namespace fm {
namespace {

using Bytes = std::vector<uint8_t>;

// The straight sample exactly as stated, with A = 0 and A = 255 spelt out.
uint8_t formula(uint32_t v, uint32_t a) {
  return static_cast<uint8_t>(a == 0     ? 0
                              : a == 255 ? v
                                         : (((v * 257u) * 65535u) / (a * 257u)) >> 8);
}

std::set<std::string> namesOf(std::span<const RowKernels> kernels) {
  std::set<std::string> names;
  for (const RowKernels& k : kernels) names.insert(k.name);
  return names;
}

// The reference first, each version once, the decoder and encoder using one
// of them (the last, or the reference in the reference path's build), and
// the versions that every processor of the build's architecture runs among
// them, so that a build that lost its vector versions does not pass for
// one that tested them.
TEST(RowKernels, ListTheReferenceFirstAndTheArchitecturesVersions) {
  const std::span<const RowKernels> kernels = rowKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(std::string(kernels.front().name), "reference");
  EXPECT_EQ(namesOf(kernels).size(), kernels.size());
  EXPECT_EQ(&activeRowKernels(), FRAMEMERGE_REFERENCE_PATH ? &kernels.front() : &kernels.back());
  std::set<std::string> always = {"reference"};
  if (FM_VECTOR_KERNELS) always.insert("portable");
  if (FM_KERNELS_ARM) always.insert("neon");
  const std::set<std::string> listed = namesOf(kernels);
  for (const std::string& name : always) EXPECT_TRUE(listed.count(name)) << name;
}

// Every (V, A) pair: pixel (V, A) of row A holds the colour V (and two
// others derived from it) under alpha A.
TEST(RowKernels, ToStraightMatchesTheFormulaForEverySampleAndAlpha) {
  Bytes in(256 * 256 * 4);
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint8_t* p = &in[(a * 256 + v) * 4];
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(255 - v);
      p[2] = static_cast<uint8_t>(v ^ 0x5A);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  for (const RowKernels& kernels : rowKernels()) {
    SCOPED_TRACE(kernels.name);
    Bytes out(in.size());
    for (uint32_t a = 0; a < 256; ++a) kernels.toStraight(&in[a * 1024], 256, &out[a * 1024]);
    int mismatches = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const uint8_t want = i % 4 == 3 ? in[i] : formula(in[i], in[i | 3]);
      if (out[i] != want && ++mismatches <= 10) {
        ADD_FAILURE() << "V=" << int{in[i]} << " A=" << int{in[i | 3]} << ": got " << int{out[i]}
                      << ", want " << int{want};
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The encoder's conversions on rows of every length up to a few vectors at
// odd addresses, whose alpha is all 255, all 0, only 0 and 255, or 0 and 255
// among others, so that each version's whole-vector paths and its tail are
// all taken; the bytes after the written ones stay as they were.
TEST(RowKernels, EncoderConversionsMatchTheirStatement) {
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> byte(0, 255);
  const char* alphas[] = {"opaque", "transparent", "0 and 255", "mixed"};
  for (const RowKernels& kernels : rowKernels()) {
    for (size_t kind = 0; kind < std::size(alphas); ++kind) {
      for (size_t pixels = 0; pixels <= 67; ++pixels) {
        SCOPED_TRACE(std::string(kernels.name) + ", alpha " + alphas[kind] + ", " +
                     std::to_string(pixels) + " pixels");
        const size_t offset = 1 + pixels % 3;
        Bytes in(offset + pixels * 4);
        for (uint8_t& b : in) b = static_cast<uint8_t>(byte(rng));
        for (size_t i = 0; i < pixels; ++i) {
          uint8_t& a = in[offset + i * 4 + 3];
          const int pick = kind == 0 ? 0 : kind == 1 ? 1 : byte(rng) % (kind == 2 ? 2 : 3);
          a = pick == 0 ? 255 : pick == 1 ? 0 : a;
        }
        const uint8_t* row = in.data() + offset;
        Bytes straight(offset + pixels * 4 + 1, 0xA5), rgb(offset + pixels * 3 + 1, 0xA5);
        Bytes wantStraight = straight, wantRgb = rgb;
        bool wantOpaque = true;
        for (size_t i = 0; i < pixels; ++i) {
          const uint8_t* p = row + i * 4;
          for (size_t c = 0; c < 3; ++c) {
            wantStraight[offset + i * 4 + c] = formula(p[c], p[3]);
            wantRgb[offset + i * 3 + c] = p[c];
          }
          wantStraight[offset + i * 4 + 3] = p[3];
          wantOpaque = wantOpaque && p[3] == 255;
        }
        kernels.toStraight(row, pixels, straight.data() + offset);
        kernels.toRgb(row, pixels, rgb.data() + offset);
        EXPECT_EQ(straight, wantStraight);
        EXPECT_EQ(rgb, wantRgb);
        EXPECT_EQ(kernels.opaque(row, pixels), wantOpaque);
        // One translucent pixel anywhere makes the row translucent.
        if (kind == 0 && pixels > 0) {
          in[offset + (rng() % pixels) * 4 + 3] = 254;
          EXPECT_FALSE(kernels.opaque(row, pixels));
        }
      }
    }
  }
}

// The decoder's true-colour conversion for each stored layout, in order and
// right to left, and of 24-bit pixels to three samples, on rows of every
// length up to a few vectors at odd addresses. The stored pixels end their
// buffer, so that reading past them is caught where memory is checked; the
// bytes around the written pixels must stay as they were.
TEST(RowKernels, DecoderConversionsMatchThePlainConversion) {
  std::mt19937 rng(21);
  const struct {
    StoredBgr layout;
    size_t size;
    bool alpha;
  } layouts[] = {
      {StoredBgr::Bgra, 4, true}, {StoredBgr::Bgrx, 4, false}, {StoredBgr::Bgr, 3, false}};
  for (const RowKernels& kernels : rowKernels()) {
    for (const auto& [layout, size, alpha] : layouts) {
      for (const bool reversed : {false, true}) {
        for (size_t pixels = 0; pixels <= 67; ++pixels) {
          SCOPED_TRACE(::testing::Message()
                       << kernels.name << ", " << size * 8 << " bits"
                       << (alpha ? "" : " without alpha") << (reversed ? ", right to left, " : ", ")
                       << pixels << " pixels");
          const size_t offset = 1 + pixels % 3;
          Bytes stored(offset + pixels * size);
          for (uint8_t& b : stored) b = static_cast<uint8_t>(rng());
          const uint8_t* src = stored.data() + offset;
          Bytes out(offset + pixels * 4 + 1, 0xA5);
          Bytes expected = out;
          for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* v = src + i * size;
            const size_t at = offset + (reversed ? pixels - 1 - i : i) * 4;
            const Bytes rgba = {v[2], v[1], v[0], alpha ? v[3] : uint8_t{255}};
            std::copy(rgba.begin(), rgba.end(), expected.begin() + static_cast<ptrdiff_t>(at));
          }
          kernels.fromBgr[static_cast<size_t>(layout)][reversed](src, pixels, out.data() + offset);
          ASSERT_EQ(out, expected);
          if (layout != StoredBgr::Bgr || reversed) continue;
          // The same colour, three samples a pixel.
          Bytes rgb(offset + pixels * 3 + 1, 0xA5);
          Bytes expectedRgb = rgb;
          for (size_t i = 0; i < pixels; ++i) {
            for (size_t c = 0; c < 3; ++c) expectedRgb[offset + i * 3 + c] = src[i * 3 + 2 - c];
          }
          // The stored pixels alone in their buffer, so that a load before
          // them is caught where memory is checked, as one after them is.
          const Bytes alone(src, src + pixels * 3);
          kernels.bgrToRgb(alone.data(), pixels, rgb.data() + offset);
          ASSERT_EQ(rgb, expectedRgb);
        }
      }
    }
  }
}

}  // namespace
}  // namespace fm
