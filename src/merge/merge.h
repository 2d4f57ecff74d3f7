// The merge schedule, the window of partial blends and the exact integer
// blend.
//
// With merge m and overlap b the window holds windowSize = m + 2b inputs. A
// merged frame is due after input i when the window is full
// (i + 1 >= windowSize) and i + 2b is a multiple of m; it is made from inputs
// i - windowSize + 1 .. i, oldest first, each laid over the result of the
// ones before it at its slot's alpha, starting from all-zero samples.
//
// Since every slot's composite depends only on the result of the lower slots
// and on that slot's frame, the window keeps no frames: it keeps one partial
// blend per output whose inputs have begun to arrive, and lays each input,
// as it arrives, onto every partial blend whose window holds it. The result
// is the same image, with memory for the outputs in flight (at most
// ceil(windowSize / merge) of them) instead of windowSize frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "pixels/pixels.h"
#include "system/parallel.h"

namespace fm::merge {

// merge + 2 * overlap for merge >= 1 and overlap >= 0, or nullopt when that
// exceeds the signed 64-bit range.
std::optional<int64_t> windowSize(int64_t merge, int64_t overlap);

// Whether the schedule makes a merged frame due right after input i (>= 0)
// arrived: the window is full and i + 2 * overlap is a multiple of merge.
// Never true when windowSize overflows. Safe for every value up to
// INT64_MAX.
bool mergeDue(int64_t i, int64_t merge, int64_t overlap);

// The outputs that fileCount input files make under merge (>= 1) and
// overlap (>= 0), and the inputs each one takes. Outputs are numbered from
// 0 in the order they fall due.
class MergeSchedule {
 public:
  MergeSchedule(int64_t merge, int64_t overlap, int64_t fileCount);

  std::optional<int64_t> windowSize() const { return windowSize_; }
  int64_t merge() const { return merge_; }
  // How many outputs fall due among the files; 0 when the window never
  // fills.
  int64_t outputs() const { return outputs_; }
  // The input at which output f (0 <= f < outputs()) falls due, its newest.
  int64_t dueIndex(int64_t f) const { return firstDue_ + f * merge_; }
  // Output f's oldest input, in its slot 0.
  int64_t firstInput(int64_t f) const { return dueIndex(f) - *windowSize_ + 1; }
  // Whether an output falls due at input i.
  bool mergeDue(int64_t i) const;
  // The outputs whose windows hold input i: first .. last - 1, an empty
  // range when none does (an input before the first window or after the
  // last due index).
  std::pair<int64_t, int64_t> outputsHolding(int64_t i) const;

 private:
  int64_t merge_;
  std::optional<int64_t> windowSize_;
  int64_t firstDue_ = 0;
  int64_t outputs_ = 0;
};

// A colour widened for compositing: 16-bit values in 32-bit words, colour
// premultiplied by alpha.
struct Rgba16 {
  uint32_t r = 0, g = 0, b = 0, a = 0;
};

// The mask alpha of slot j (0 <= j < windowSize) in a window of windowSize
// (>= 1) slots: 255 - j * (255 / windowSize), always in 1..255.
uint8_t slotAlpha(int64_t j, int64_t windowSize);

// Lays frame over merged (which must be Premultiplied) through the uniform
// alpha, on the overlap of their bounds; both are anchored at (0, 0).
void compositeOver(RgbaImage& merged, const RgbaImage& frame, uint8_t alpha);

// The reference per-pixel arithmetic of compositeOver, over `pixels` RGBA
// pixels: dst (premultiplied) is updated in place with src, whose samples are
// in srcMode, through the uniform alpha. Faster kernels must match it bit for
// bit on every input, including premultiplied colour above alpha.
void compositeRowReference(uint8_t* dst, const uint8_t* src, size_t pixels, uint8_t alpha,
                           AlphaMode srcMode);

// The same arithmetic for opaque source pixels (alpha 255, in either mode)
// laid over an opaque destination, on their colour samples alone: `samples`
// of them, three a pixel. Each sample's result depends on that sample, its
// source sample and the alpha only, so a run need not be whole pixels.
void compositeOpaqueSamplesReference(uint8_t* dst, const uint8_t* src, size_t samples,
                                     uint8_t alpha);

// A merged frame, complete, and whether every one of its alpha samples is
// 255: known from the blend, so the encoder need not look again (an opaque
// first slot settles it, since alpha 255 stays 255; otherwise each band's
// alpha is scanned right after it is laid, while it is in the cache). A
// blend whose inputs were all opaque is an opaque image, of three samples a
// pixel.
struct MergedFrame {
  RgbaImage merged;
  bool opaque = false;
};

class WindowUpdate;

// The window of partial blends for one run.
class FrameWindow {
 public:
  const MergeSchedule& schedule() const { return schedule_; }
  std::optional<int64_t> windowSize() const { return schedule_.windowSize(); }
  // Whether input i goes into any output: only such inputs are stored.
  bool holds(int64_t i) const;
  // Whether an output falls due at input i.
  bool mergeDue(int64_t i) const { return schedule_.mergeDue(i); }
  // The most partial blends that take one input: ceil(windowSize / merge),
  // at most the number of outputs; 0 when the window never fills.
  int64_t outputsInFlight() const;
  // Whether laying inputs first .. first + count - 1 starts the partial
  // blend of an output.
  bool startsOutput(int64_t first, int64_t count) const;

  // Lays frames, the consecutive inputs first, first + 1, ... (each held,
  // and all with the bounds of the first input stored), onto every partial
  // blend whose window holds them, in input order; starts the partial
  // blends of the outputs whose oldest input is among them. Between two
  // calls, inputs arrive in order, none left out. The work is shared among
  // the pool's threads.
  void storeFrames(int64_t first, std::span<const FrameSource* const> frames,
                   sys::ThreadPool& pool);
  // The same cut into pieces that may run on any threads in any order,
  // for a caller that runs them beside work of its own. workers is the
  // number of threads that will run pieces (their indices below it).
  WindowUpdate update(int64_t first, std::span<const FrameSource* const> frames, size_t workers);

  // At least `bytes` of the memory the window keeps for its updates, lent
  // until the next update: memory touched already, for a staging between
  // updates, rather than fresh pages that a single fault zeroes for all
  // the threads that share them.
  uint8_t* lendScratch(size_t bytes);

 private:
  // Grows the scratch to at least `bytes`.
  void growScratch(size_t bytes);

  friend FrameWindow createWindow(int64_t, int64_t, int64_t);
  friend class WindowUpdate;
  friend MergedFrame blendWindow(FrameWindow&);

  explicit FrameWindow(MergeSchedule schedule) : schedule_(schedule) {}

  struct Partial {
    int64_t output;
    RgbaImage image;
    bool opaque = false;  // every alpha is 255 already (and stays so)
  };
  MergeSchedule schedule_;
  std::deque<Partial> partials_;  // in output order
  int64_t next_ = 0;              // the next input to arrive
  // Kept between updates: two bands per worker (decoded, and as three
  // samples a pixel), then a staging per worker and frame for frames that
  // read their bytes as they decode them.
  Bytes scratch_;
};

// The window for merge (>= 1) and overlap (>= 0) over fileCount (>= 0) input
// files. When windowSize exceeds fileCount (or the 64-bit range) the window
// can never fill: nothing is held and nothing is ever due.
FrameWindow createWindow(int64_t merge, int64_t overlap, int64_t fileCount);

// The merged frame of the output due at the last input stored: the partial
// blend that input completed, taken out of the window. Only right after
// mergeDue of that input.
MergedFrame blendWindow(FrameWindow& window);

// One call's worth of inputs laid onto the window's partial blends, cut
// into pieces of a band of rows each (of as many bands as a frame reads at
// once, for frames that read their bytes as they decode them). Every piece
// writes its own rows of the partial blends, from the inputs alone; the
// window and the frames must stay as they are until finish(), which must
// follow the last piece.
class WindowUpdate {
 public:
  size_t pieces() const { return pieces_; }
  void runPiece(size_t k, size_t worker);
  // The piece to run t-th where threads take the pieces one at a time:
  // the turns go round as many stretches of the frame as there are
  // workers, so that threads taking turns work far apart.
  size_t pieceInTurn(size_t t) const;
  void finish();

 private:
  void runBand(size_t k, size_t worker);

  friend class FrameWindow;
  struct Step {
    const FrameSource* frame;
    // The partial blends that take this frame, with the alpha of its slot
    // in each, and whether it is the first slot (laid onto zeros).
    struct Target {
      size_t partial;  // index into the window's partial blends
      uint8_t alpha;
      bool first;
    };
    std::vector<Target> targets;
  };

  WindowUpdate(FrameWindow& window, size_t workers) : window_(window), workers_(workers) {}

  FrameWindow& window_;
  size_t workers_;
  std::vector<Step> steps_;
  size_t pieces_ = 0;
  size_t bands_ = 0;
  size_t bandsPerPiece_ = 1;
  std::vector<BandStaging> stagings_;  // per worker, then per step
  size_t width_ = 0;
  size_t rows_ = 0;  // per band
  size_t height_ = 0;
  // Per partial blend whose opacity is not known yet: per band, whether
  // every alpha of the band came out 255.
  std::vector<std::vector<uint8_t>> bandOpaque_;
};

}  // namespace fm::merge
