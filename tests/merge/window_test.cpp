#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "merge/merge.h"

namespace fm {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A 1x1 frame whose red and green samples carry its input index.
RgbaImage taggedFrame(int64_t i) {
  RgbaImage frame(Rect{0, 0, 1, 1}, AlphaMode::Straight);
  frame.row(0)[0] = static_cast<uint8_t>(i & 0xff);
  frame.row(0)[1] = static_cast<uint8_t>(i >> 8);
  return frame;
}

int64_t tagOf(const RgbaImage& frame) { return frame.row(0)[0] | (frame.row(0)[1] << 8); }

struct ScheduleCase {
  int64_t merge;
  int64_t overlap;
  int64_t files;
  std::optional<int64_t> windowSize;  // nullopt: merge + 2 * overlap overflows
  std::vector<int64_t> due;           // every due index among the files
};

// Runs the files through a window as the run driver does: at each due index
// the slots must hold exactly inputs i - windowSize + 1 .. i, oldest first,
// as the very buffers that were stored (moved, never copied).
TEST(FrameWindow, FollowsTheMergeSchedule) {
  const std::vector<ScheduleCase> cases = {
      {1, 0, 4, 1, {0, 1, 2, 3}},  // every input is an output of its own
      {2, 0, 7, 2, {2, 4, 6}},     // input 0 contributes to nothing
      {2, 0, 2, 2, {}},            // exactly merge files: no output
      {3, 0, 10, 3, {3, 6, 9}},
      {3, 0, 3, 3, {}},
      {1, 1, 5, 3, {2, 3, 4}},
      {2, 1, 9, 4, {4, 6, 8}},
      {2, 1, 4, 4, {}},       // a full window is not yet due
      {2, 1, 5, 4, {4}},      // ... the fifth file is
      {3, 1, 10, 5, {4, 7}},  // inputs 8 and 9 are never written
      {4, 1, 15, 6, {6, 10, 14}},
      {2, 2, 11, 6, {6, 8, 10}},
      {5, 2, 22, 9, {11, 16, 21}},
      {3, 2, 6, 7, {}},  // window larger than the number of files
      // Absurd values: the window can never fill, nothing is due.
      {1, kMax / 2, 3, kMax, {}},  // windowSize is exactly INT64_MAX
      {2, kMax / 2, 3, std::nullopt, {}},
      {kMax, 0, 3, kMax, {}},
      {kMax, 1, 3, std::nullopt, {}},
      {1, kMax, 3, std::nullopt, {}},
      {kMax, kMax, 3, std::nullopt, {}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE("merge " + std::to_string(c.merge) + " overlap " + std::to_string(c.overlap) +
                 " files " + std::to_string(c.files));
    FrameWindow window = createWindow(c.merge, c.overlap, c.files);
    EXPECT_EQ(window.windowSize(), c.windowSize);
    EXPECT_EQ(windowSize(c.merge, c.overlap), c.windowSize);
    std::vector<const uint8_t*> buffers;
    std::vector<int64_t> due;
    for (int64_t i = 0; i < c.files; ++i) {
      RgbaImage frame = taggedFrame(i);
      buffers.push_back(frame.samples().data());
      window.storeFrame(i, std::move(frame));
      if (!window.mergeDue(i)) continue;
      due.push_back(i);
      ASSERT_TRUE(window.full());
      const int64_t size = *c.windowSize;
      for (int64_t k = 0; k < size; ++k) {
        const int64_t input = i - size + 1 + k;
        EXPECT_EQ(tagOf(window.slot(k)), input) << "slot " << k << " at " << i;
        EXPECT_EQ(window.slot(k).samples().data(), buffers[static_cast<size_t>(input)]);
      }
    }
    EXPECT_EQ(due, c.due);
  }
}

// The schedule near the top of the 64-bit range, where i + 2 * overlap itself
// would overflow.
TEST(MergeDue, StaysExactForHugeValues) {
  constexpr int64_t o = kMax / 7;  // merge 4o, windowSize 6o, first due 6o
  struct Case {
    int64_t i, merge, overlap;
    bool due;
  };
  const std::vector<Case> cases = {
      {kMax, 3, 1, true},  // (kMax + 2) % 3 == 0
      {kMax - 1, 3, 1, false},
      {kMax, kMax, 0, true},
      {kMax - 1, kMax, 0, false},
      {kMax - 1, 1, kMax / 2, true},   // windowSize kMax, just full
      {kMax - 2, 1, kMax / 2, false},  // one short of full
      {kMax, 2, kMax / 2, false},      // windowSize overflows
      {kMax, kMax, kMax, false},
      {6 * o, 4 * o, o, true},  // 6o + 2o = 8o > kMax, a multiple of 4o
      {6 * o - 1, 4 * o, o, false},
      {6 * o + 1, 4 * o, o, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeDue(c.i, c.merge, c.overlap), c.due)
        << "i " << c.i << " merge " << c.merge << " overlap " << c.overlap;
  }
}

}  // namespace
}  // namespace fm
