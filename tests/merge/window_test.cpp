#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "merge/merge.h"
#include "support/reference_blend.h"

namespace fm::merge {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct ScheduleCase {
  int64_t merge;
  int64_t overlap;
  int64_t files;
  std::optional<int64_t> windowSize;  // nullopt: merge + 2 * overlap overflows
  std::vector<int64_t> due;           // every due index among the files
};

const std::vector<ScheduleCase> kSchedules = {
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
    {1, 3, 9, 7, {6, 7, 8}},
    // Absurd values: the window can never fill, nothing is due.
    {1, kMax / 2, 3, kMax, {}},  // windowSize is exactly INT64_MAX
    {2, kMax / 2, 3, std::nullopt, {}},
    {kMax, 0, 3, kMax, {}},
    {kMax, 1, 3, std::nullopt, {}},
    {1, kMax, 3, std::nullopt, {}},
    {kMax, kMax, 3, std::nullopt, {}},
};

std::string nameOf(const ScheduleCase& c) {
  return "merge " + std::to_string(c.merge) + " overlap " + std::to_string(c.overlap) + " files " +
         std::to_string(c.files);
}

// Due indices, and for each output the window of inputs it takes, against
// the rule applied input by input.
TEST(MergeSchedule, FollowsTheDueRule) {
  for (const ScheduleCase& c : kSchedules) {
    SCOPED_TRACE(nameOf(c));
    const MergeSchedule schedule(c.merge, c.overlap, c.files);
    EXPECT_EQ(schedule.windowSize(), c.windowSize);
    EXPECT_EQ(windowSize(c.merge, c.overlap), c.windowSize);
    std::vector<int64_t> due;
    for (int64_t i = 0; i < c.files; ++i) {
      EXPECT_EQ(schedule.mergeDue(i), mergeDue(i, c.merge, c.overlap)) << i;
      if (schedule.mergeDue(i)) due.push_back(i);
    }
    EXPECT_EQ(due, c.due);
    ASSERT_EQ(schedule.outputs(), static_cast<int64_t>(due.size()));
    for (int64_t f = 0; f < schedule.outputs(); ++f) {
      EXPECT_EQ(schedule.dueIndex(f), due[static_cast<size_t>(f)]);
      EXPECT_EQ(schedule.firstInput(f), due[static_cast<size_t>(f)] - *c.windowSize + 1);
    }
    // Input i is held by exactly the outputs whose window covers it; the
    // most outputs holding one input are the partial blends in flight.
    int64_t inFlight = 0;
    for (int64_t i = 0; i < c.files; ++i) {
      int64_t first = 0, last = 0;
      for (int64_t f = 0; f < schedule.outputs(); ++f) {
        if (schedule.firstInput(f) <= i && i <= schedule.dueIndex(f)) {
          if (first == last) first = f;
          last = f + 1;
        }
      }
      const auto held = schedule.outputsHolding(i);
      EXPECT_EQ(held.second - held.first, last - first) << "input " << i;
      if (first < last) {
        EXPECT_EQ(held, std::make_pair(first, last)) << "input " << i;
      }
      EXPECT_EQ(createWindow(c.merge, c.overlap, c.files).holds(i), first < last) << i;
      inFlight = std::max(inFlight, last - first);
    }
    EXPECT_EQ(createWindow(c.merge, c.overlap, c.files).outputsInFlight(), inFlight);
    // An input starts an output when it is the oldest of that output's
    // window; a run of inputs when any of them does.
    const FrameWindow window = createWindow(c.merge, c.overlap, c.files);
    auto starts = [&](int64_t i) {
      for (int64_t f = 0; f < schedule.outputs(); ++f) {
        if (schedule.firstInput(f) == i) return true;
      }
      return false;
    };
    for (int64_t i = 0; i < c.files; ++i) {
      EXPECT_EQ(window.startsOutput(i, 1), starts(i)) << "input " << i;
      if (i + 1 < c.files) {
        EXPECT_EQ(window.startsOutput(i, 2), starts(i) || starts(i + 1)) << "inputs from " << i;
      }
    }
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

RgbaImage randomFrame(std::mt19937& rng, Rect bounds, AlphaMode mode, bool opaque) {
  RgbaImage frame(bounds, mode);
  for (uint8_t& sample : frame.samples()) sample = static_cast<uint8_t>(rng());
  for (size_t p = 3; p < frame.samples().size(); p += 4) {
    const auto kind = rng() % 3;  // opaque, transparent or anything
    if (opaque || kind == 0) frame.samples()[p] = 255;
    if (!opaque && kind == 1) frame.samples()[p] = 0;
  }
  return frame;
}

// An image that says it is opaque, as a TGA frame without stored alpha
// does, so that the window knows it before decoding a pixel.
class OpaqueSource final : public FrameSource {
 public:
  explicit OpaqueSource(const RgbaImage& image) : inner_(image) {}
  Rect bounds() const override { return inner_.bounds(); }
  AlphaMode alphaMode() const override { return inner_.alphaMode(); }
  bool opaque() const override { return true; }
  void decodeBand(size_t band, uint8_t* out) const override { inner_.decodeBand(band, out); }

 private:
  ImageSource inner_;
};

// Runs every input through a window of partial blends, perCall inputs at a
// time (fewer where an output falls due, as the run does), and checks every
// output against the reference blend of its full window: its samples, and
// whether it is known to be opaque.
void checkWindow(const ScheduleCase& c, const std::vector<RgbaImage>& frames,
                 const std::vector<bool>& saysOpaque, size_t perCall, sys::ThreadPool& pool) {
  FrameWindow window = createWindow(c.merge, c.overlap, c.files);
  std::vector<std::unique_ptr<FrameSource>> sources;
  std::vector<const FrameSource*> pending;
  int64_t first = 0;
  int64_t outputs = 0;
  for (int64_t i = 0; i < c.files; ++i) {
    const RgbaImage& frame = frames[static_cast<size_t>(i)];
    if (!window.holds(i)) {
      EXPECT_FALSE(window.mergeDue(i));
      continue;
    }
    if (pending.empty()) first = i;
    if (saysOpaque[static_cast<size_t>(i)]) {
      sources.push_back(std::make_unique<OpaqueSource>(frame));
    } else {
      sources.push_back(std::make_unique<ImageSource>(frame));
    }
    pending.push_back(sources.back().get());
    if (!window.mergeDue(i) && pending.size() < perCall) continue;
    window.storeFrames(first, pending, pool);
    pending.clear();
    if (!window.mergeDue(i)) continue;

    const int64_t size = *c.windowSize;
    std::vector<const RgbaImage*> slots;
    bool allSayOpaque = true;
    for (int64_t k = i - size + 1; k <= i; ++k) {
      slots.push_back(&frames[static_cast<size_t>(k)]);
      allSayOpaque = allSayOpaque && saysOpaque[static_cast<size_t>(k)];
    }
    const RgbaImage expected = fixtures::referenceBlend(slots);
    const MergedFrame merged = blendWindow(window);
    ASSERT_EQ(merged.merged.bounds(), expected.bounds());
    EXPECT_EQ(merged.merged.alphaMode(), AlphaMode::Premultiplied);
    // A blend of frames that all say they are opaque keeps three samples a
    // pixel; one that took any other frame was widened before it.
    EXPECT_EQ(merged.merged.samplesPerPixel(), allSayOpaque ? 3u : 4u) << "output " << outputs;
    const RgbaImage got = decodeAll(ImageSource(merged.merged));
    EXPECT_TRUE(std::equal(got.samples().begin(), got.samples().end(), expected.samples().begin(),
                           expected.samples().end()))
        << "output " << outputs << " at input " << i;
    EXPECT_EQ(merged.opaque, fixtures::everyAlphaOpaque(expected)) << "output " << outputs;
    ++outputs;
  }
  EXPECT_EQ(outputs, static_cast<int64_t>(c.due.size()));
}

// Partial blends in flight give every output exactly as its full window,
// whatever the number of inputs laid on at once.
TEST(FrameWindow, GivesEachOutputItsFullWindowsBlend) {
  std::mt19937 rng(5);
  for (const ScheduleCase& c : kSchedules) {
    if (!c.windowSize || *c.windowSize > 100) continue;
    SCOPED_TRACE(nameOf(c));
    std::vector<RgbaImage> frames;
    std::vector<bool> saysOpaque;
    for (int64_t i = 0; i < c.files; ++i) {
      // Some frames opaque, some of them saying so; some premultiplied.
      const bool opaque = rng() % 3 == 0;
      frames.push_back(randomFrame(rng, Rect{0, 0, 7, 5},
                                   i % 3 == 2 ? AlphaMode::Premultiplied : AlphaMode::Straight,
                                   opaque));
      saysOpaque.push_back(opaque && rng() % 2 == 0);
    }
    sys::ThreadPool pool(1);
    for (const size_t perCall : {size_t{1}, size_t{2}, size_t{4}}) {
      SCOPED_TRACE("inputs per call " + std::to_string(perCall));
      checkWindow(c, frames, saysOpaque, perCall, pool);
    }
  }
}

// Large frames are cut into bands that the pool's threads share; the
// outputs are the same on any number of threads.
TEST(FrameWindow, LargeFramesOnAnyNumberOfThreads) {
  std::mt19937 rng(9);
  const ScheduleCase c{3, 1, 9, 5, {4, 7}};
  std::vector<RgbaImage> frames;
  for (int64_t i = 0; i < c.files; ++i) {
    // Odd sizes, so that no band ends on a round row.
    frames.push_back(randomFrame(rng, Rect{0, 0, 613, 459},
                                 i % 2 ? AlphaMode::Premultiplied : AlphaMode::Straight,
                                 i == 3 || i == 6));
  }
  const std::vector<bool> saysOpaque(frames.size(), false);
  // Every frame opaque and saying so: blends of three samples a pixel.
  std::vector<RgbaImage> opaqueFrames;
  for (int64_t i = 0; i < c.files; ++i) {
    opaqueFrames.push_back(randomFrame(rng, Rect{0, 0, 613, 459}, AlphaMode::Straight, true));
  }
  const std::vector<bool> allSay(frames.size(), true);
  // Opaque frames saying so among others, one a call: blends widened, with
  // what they hold, over many bands.
  std::vector<RgbaImage> mixedFrames;
  std::vector<bool> mixedSay;
  for (int64_t i = 0; i < c.files; ++i) {
    const bool opaque = i % 3 != 1;
    mixedFrames.push_back(randomFrame(rng, Rect{0, 0, 613, 459}, AlphaMode::Straight, opaque));
    mixedSay.push_back(opaque);
  }
  for (const int threads : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    sys::ThreadPool pool(threads);
    checkWindow(c, frames, saysOpaque, 3, pool);
    checkWindow(c, opaqueFrames, allSay, 3, pool);
    checkWindow(c, mixedFrames, mixedSay, 1, pool);
  }
}

// The pieces of an update may run in any order, on any worker.
TEST(FrameWindow, UpdatePiecesRunInAnyOrder) {
  std::mt19937 rng(13);
  const Rect bounds{0, 0, 300, 211};
  std::vector<RgbaImage> frames;
  for (int j = 0; j < 2; ++j) {
    frames.push_back(
        randomFrame(rng, bounds, j ? AlphaMode::Premultiplied : AlphaMode::Straight, false));
  }
  FrameWindow window = createWindow(1, 0, 2);
  for (int64_t i = 0; i < 2; ++i) {
    const ImageSource source(frames[static_cast<size_t>(i)]);
    const FrameSource* sources[] = {&source};
    WindowUpdate update = window.update(i, sources, 3);
    ASSERT_GT(update.pieces(), 2u);
    for (size_t k = update.pieces(); k-- > 0;) update.runPiece(k, k % 3);
    update.finish();
    const RgbaImage* slots[] = {&frames[static_cast<size_t>(i)]};
    const RgbaImage expected = fixtures::referenceBlend(slots);
    const MergedFrame merged = blendWindow(window);
    EXPECT_TRUE(std::equal(merged.merged.samples().begin(), merged.merged.samples().end(),
                           expected.samples().begin(), expected.samples().end()));
  }
}

// Threads that take pieces in turn get every piece once, and the first
// turns start as far apart as the workers' stretches of the frame. Frames
// this wide are a row a band, so each height is as many pieces.
TEST(FrameWindow, PiecesInTurnCoverEveryPieceOnceFarApart) {
  for (const int64_t height : {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 29}) {
    const RgbaImage tall = RgbaImage::forOverwrite({0, 0, 16384, height}, AlphaMode::Straight);
    const ImageSource source(tall);
    const FrameSource* sources[] = {&source};
    for (const size_t workers : {1u, 2u, 3u, 4u, 7u}) {
      SCOPED_TRACE(std::to_string(height) + " rows, " + std::to_string(workers) + " workers");
      FrameWindow window = createWindow(1, 0, 1);
      WindowUpdate update = window.update(0, sources, workers);
      const size_t pieces = update.pieces();
      ASSERT_EQ(pieces, static_cast<size_t>(height));
      std::vector<size_t> turns(pieces);
      for (size_t t = 0; t < pieces; ++t) turns[t] = update.pieceInTurn(t);
      std::vector<size_t> sorted = turns;
      std::sort(sorted.begin(), sorted.end());
      for (size_t k = 0; k < pieces; ++k) ASSERT_EQ(sorted[k], k);
      const size_t stretches = std::min(workers, pieces);
      for (size_t r = 1; r < stretches; ++r) {
        ASSERT_GT(turns[r], turns[r - 1]);
        EXPECT_GE(turns[r] - turns[r - 1], pieces / stretches);
      }
    }
  }
}

// Once every alpha of a partial blend is 255 it stays so, whatever a later
// slot lays on it at whatever alpha: the window relies on it to know an
// output's opacity early. Alpha is worked out from alphas alone, so an
// opaque destination with any colour covers every case.
TEST(FrameWindow, AnOpaquePixelStaysOpaqueUnderEveryLaterSlot) {
  for (const AlphaMode mode : {AlphaMode::Straight, AlphaMode::Premultiplied}) {
    for (uint32_t m = 0; m < 256; ++m) {
      uint8_t src[256 * 4], dst[256 * 4];
      for (uint32_t a = 0; a < 256; ++a) {
        const uint8_t px[4] = {static_cast<uint8_t>(a * 7), static_cast<uint8_t>(a * 13), 255,
                               static_cast<uint8_t>(a)};
        std::copy_n(px, 4, src + a * 4);
        const uint8_t under[4] = {static_cast<uint8_t>(m), 9, 255, 255};
        std::copy_n(under, 4, dst + a * 4);
      }
      compositeRowReference(dst, src, 256, static_cast<uint8_t>(m), mode);
      for (uint32_t a = 0; a < 256; ++a) ASSERT_EQ(dst[a * 4 + 3], 255) << m << " " << a;
    }
  }
}

TEST(FrameWindow, EmptyFramesGiveAnImageWithoutSamples) {
  const RgbaImage frames[] = {RgbaImage(Rect{0, 0, 0, 4}, AlphaMode::Straight),
                              RgbaImage(Rect{0, 0, 0, 4}, AlphaMode::Premultiplied)};
  FrameWindow window = createWindow(1, 0, 2);
  sys::ThreadPool pool(2);
  for (int64_t i = 0; i < 2; ++i) {
    const ImageSource source(frames[i]);
    const FrameSource* sources[] = {&source};
    window.storeFrames(i, sources, pool);
    const MergedFrame merged = blendWindow(window);
    EXPECT_EQ(merged.merged.bounds(), (Rect{0, 0, 0, 4}));
    EXPECT_EQ(merged.merged.alphaMode(), AlphaMode::Premultiplied);
    EXPECT_TRUE(merged.merged.samples().empty());
  }
}

}  // namespace
}  // namespace fm::merge
