// The run driver: the one place that knows the order of the steps.
//
//   list the input files; refuse fewer than `merge` of them;
//   for each file in order: load it (one "decoded: " line) and check it in
//   full, store it in the window, and when a merged frame is due write it
//   (one "encoded: " line).
//
// At most one file is open at any time, and every output file is closed
// before the next input file is opened. Storing an input lays it onto the
// partial blends of the outputs whose windows hold it; that has no effects
// of its own, so a few checked inputs are kept and laid on together, which
// lets each band of a partial blend be read and written once for all of
// them. The inputs that complete an output are always laid on before it is
// written.
#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "app/app.h"
#include "app/exit_status.h"
#include "input/input.h"
#include "merge/merge.h"
#include "output/output.h"

namespace fm::app {
namespace {

// The size every frame must have; -1 until the first frame sets it.
struct FrameSize {
  int64_t w = -1;
  int64_t h = -1;
};

template <class T>
T valueOrAbort(Result<T> result) {
  if (!result) abortRun(result.error());
  return std::move(result).value();
}

void okOrAbort(const Status& status) {
  if (!status) abortRun(status.error());
}

// The bytes of one input file: mapped in place where the system can (the
// decode then reads the page cache itself, with no copy in between), else
// read into a buffer that is kept for the next input.
struct InputBytes {
  Bytes buffer;
  std::unique_ptr<sys::FileMapping> mapping;

  std::span<const uint8_t> view() const {
    return mapping ? mapping->bytes() : std::span<const uint8_t>(buffer.data(), buffer.size());
  }
  // A mapped file cut short while its bytes were read is a failed read.
  void checkRead() const {
    if (mapping) okOrAbort(mapping->status());
  }
};

// One input opened, read, checked and closed, with everything a user could
// see of it held back: its line and its failure show only when it is
// settled, at its turn, so that an input loaded ahead (beside the pixel
// work of the step before) shows exactly what one loaded at its turn does.
struct LoadedInput {
  int64_t index = -1;                         // nothing loaded
  std::optional<sys::FileIdentity> identity;  // of the file read, once open
  std::optional<Error> early;                 // open, read or header: before the line
  std::optional<input::TgaInfo> info;
  std::optional<Error> late;  // check, read or close: after the size check
  std::optional<input::TgaFrame> frame;
  bool again = false;  // must be loaded again at its turn (see aheadUsable)

  void clear() { *this = LoadedInput(); }
};

// Loads input index from path into bytes (which the frame then refers to),
// as far as it goes without a failure; every failure is kept for settle().
void loadInput(const RunEnvironment& env, sys::ThreadPool& pool, int64_t index,
               const std::string& path, InputBytes& bytes, LoadedInput& in) {
  in.clear();
  in.index = index;
  bytes.mapping.reset();
  Result<std::unique_ptr<sys::InputFile>> file = env.fs.openForReading(path);
  if (!file) {
    in.early = file.error();
    return;
  }
  in.identity = (*file)->identity();
  // The file is read once; the header read and the check work on these
  // bytes, and so does the decode later.
  bytes.mapping = (*file)->map();
  if (!bytes.mapping) {
    if (Status s = (*file)->readAllInto(bytes.buffer, pool); !s) {
      in.early = s.error();
      return;
    }
  }
  Result<input::TgaInfo> info = input::readTgaHeader(bytes.view());
  if (!info) {
    in.early = info.error();
    return;
  }
  in.info = *info;
  Result<input::TgaFrame> frame = input::TgaFrame::check(*info, bytes.view());
  if (!frame) {
    in.late = frame.error();
    return;
  }
  in.frame.emplace(std::move(*frame));
  if (bytes.mapping) {
    if (Status s = bytes.mapping->status(); !s) {
      in.late = s.error();
      return;
    }
  }
  if (Status s = (*file)->close(); !s) in.late = s.error();
}

// Shows what a loaded input shows at its turn, in the order of the steps:
// a failure of opening, reading or the header; its "decoded: " line; the
// size check against the first frame; a failure of the check or the close.
// Every refusal of the file is known here, before anything depends on it.
// Nothing when its frame is of another size than the first: the stop's line
// is written, and the run ends with kExitFrameSize.
std::optional<input::TgaFrame> settle(const RunEnvironment& env, const std::string& path,
                                      FrameSize& size, LoadedInput& in) {
  if (in.early) abortRun(*in.early);
  const input::TgaInfo& info = *in.info;
  env.console.writeStdout("decoded: " + path + "\n");
  if (size.w == -1) size = {info.width, info.height};
  if (info.width != size.w || info.height != size.h) {
    env.console.writeStderr("incorrect frame size\n");
    return std::nullopt;
  }
  if (in.late) abortRun(*in.late);
  return std::move(in.frame);
}

// Inputs loaded and checked but not yet laid onto the window: consecutive
// inputs from `first` on, each with the buffer its file was read into. The
// buffers are kept from one batch to the next, so inputs of one size are
// read without fresh memory.
class Batch {
 public:
  // Up to this many inputs are laid on at once: beyond it the partial
  // blends' bands are already read and written rarely enough.
  static constexpr size_t kMost = 4;

  // Keeping inputs pays only where many partial blends take each one: each
  // kept input's buffer is one more that the reads fill and the decode
  // reads back from memory rather than from the cache. Measured on 1080p
  // and 2160p runs, one input at a time is fastest with two blends in
  // flight, four at a time with five.
  explicit Batch(int64_t inFlight)
      : most_(std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(inFlight - 1, 1)), 1,
                                 kMost)) {}

  int64_t first() const { return first_; }

  // The bytes for input i, the next one after the batch's.
  InputBytes& bytesFor(int64_t i) {
    if (used_ == 0) first_ = i;
    if (slots_.size() == used_) slots_.emplace_back();
    return slots_[used_].bytes;
  }
  void add(input::TgaFrame frame) {
    largestFile_ = std::max(largestFile_, slots_[used_].bytes.view().size());
    frameBytes_ = static_cast<size_t>(frame.bounds().width() * frame.bounds().height()) * 4;
    slots_[used_++].frame.emplace(std::move(frame));
  }
  // Whether the batch holds as many inputs as memory allows: the files
  // read may take twice the largest file and twice a frame, beyond the
  // partial blends.
  bool full() const {
    const size_t allowed = 2 + 2 * frameBytes_ / std::max<size_t>(largestFile_, 1);
    return used_ >= std::min(most_, allowed);
  }
  std::vector<const FrameSource*> frames() const {
    std::vector<const FrameSource*> frames;
    for (size_t k = 0; k < used_; ++k) frames.push_back(&*slots_[k].frame);
    return frames;
  }
  // After the inputs were laid on: the mapped ones were read in full only
  // then.
  void checkRead() const {
    for (size_t k = 0; k < used_; ++k) slots_[k].bytes.checkRead();
  }
  void clear() {
    for (size_t k = 0; k < used_; ++k) {
      slots_[k].frame.reset();
      slots_[k].bytes.mapping.reset();
    }
    used_ = 0;
  }

 private:
  struct Slot {
    InputBytes bytes;
    std::optional<input::TgaFrame> frame;  // refers to bytes
  };
  size_t most_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  int64_t first_ = 0;
  size_t largestFile_ = 0;
  size_t frameBytes_ = 0;
};

// Collects the encoder's many small writes into large ones. The buffer is
// the run's, so that every output reuses the same memory.
class BufferedFileSink final : public output::ByteSink {
 public:
  static constexpr size_t kSize = size_t{1} << 20;

  BufferedFileSink(sys::OutputFile& file, std::vector<uint8_t>& buffer)
      : file_(file), buffer_(buffer) {
    buffer_.clear();
    buffer_.reserve(kSize);
  }

  Status write(std::span<const uint8_t> bytes) override {
    if (buffer_.size() + bytes.size() > kSize) {
      if (Status s = flush(); !s) return s;
      if (bytes.size() >= kSize) return file_.write(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  Status flush() {
    if (buffer_.empty()) return {};
    Status s = file_.write(buffer_);
    buffer_.clear();
    return s;
  }

 private:
  sys::OutputFile& file_;
  std::vector<uint8_t>& buffer_;
};

// What writing outputs needs from one to the next.
struct OutputState {
  int64_t f = 0;  // the number of the next output
  output::PngEncoder encoder;
  std::vector<uint8_t> buffer;
  std::optional<sys::FileIdentity> created;  // of the last output created
};

// The next input, loaded ahead of its turn beside the pixel work of the
// step before it, and whether an output was created beside that load.
struct ReadAhead {
  LoadedInput loaded;
  InputBytes bytes;
  bool besideCreate = false;
  std::optional<sys::FileIdentity> created;  // that output's identity

  // The task that loads input index; it throws nothing, so that it can run
  // beside others (without memory for it, it is loaded again at its turn,
  // where the want shows as it would have).
  void load(const RunEnvironment& env, sys::ThreadPool& pool, int64_t index,
            const std::string& path) {
    try {
      loadInput(env, pool, index, path, bytes, loaded);
    } catch (const std::bad_alloc&) {
      loaded.clear();
      loaded.index = index;
      loaded.again = true;
    }
  }

  // Whether what was loaded for input i still shows what loading it at its
  // turn would. Not when the output created beside may be that input's
  // file (the same path, another path to it, a hard link): the run must
  // read what that output wrote. Nor when the input could not be opened
  // (that output may have made it).
  bool usableFor(int64_t i) const {
    if (loaded.index != i || loaded.again) return false;
    if (!besideCreate) return true;
    return loaded.identity && created && *loaded.identity != *created;
  }
};

// Lays the batch onto the window on the pool's threads, with `beside`
// (which must not throw) as one more task among the pieces when given.
void layBatch(sys::ThreadPool& pool, merge::FrameWindow& window, const Batch& batch,
              const std::function<void()>& beside) {
  if (!beside) {
    window.storeFrames(batch.first(), batch.frames(), pool);
  } else {
    const std::vector<const FrameSource*> frames = batch.frames();
    merge::WindowUpdate update =
        window.update(batch.first(), frames, static_cast<size_t>(pool.threads()));
    pool.runTasks(1 + update.pieces(), [&](size_t task, size_t worker) {
      if (task == 0) {
        beside();
      } else {
        update.runPiece(task - 1, worker);
      }
    });
    update.finish();
  }
  batch.checkRead();
}

// Lays the batch, whose last input completes the output due, onto the
// window, and writes that output. The output file is created while the
// helpers composite (creating over an existing file truncates it, kernel
// time that the pixel work fills), and so is the next input loaded when
// `ahead` is given. Nothing a user or a file can see moves: compositing and
// loading ahead have no effects of their own, and the file is written only
// once the compositing is done.
void writeOutputFrame(const RunEnvironment& env, sys::ThreadPool& pool, const std::string& mask,
                      OutputState& out, merge::FrameWindow& window, const Batch& batch,
                      const std::function<void()>& ahead) {
  const std::string name = output::formatOutputName(mask, out.f);
  const std::vector<const FrameSource*> frames = batch.frames();
  merge::WindowUpdate update =
      window.update(batch.first(), frames, static_cast<size_t>(pool.threads()));
  std::optional<Result<std::unique_ptr<sys::OutputFile>>> created;
  bool outOfMemory = false;  // no exception may leave a task while others run
  const size_t side = ahead ? 2 : 1;
  pool.runTasks(side + update.pieces(), [&](size_t task, size_t worker) {
    if (task == 0) {
      try {
        created.emplace(env.fs.create(name));
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      }
    } else if (task < side) {
      ahead();
    } else {
      update.runPiece(task - side, worker);
    }
  });
  if (outOfMemory) throw std::bad_alloc();
  update.finish();
  batch.checkRead();
  std::unique_ptr<sys::OutputFile> file = valueOrAbort(std::move(*created));
  out.created = file->identity();
  const merge::MergedFrame merged = merge::blendWindow(window);
  BufferedFileSink sink(*file, out.buffer);
  okOrAbort(out.encoder.encode(sink, merged.merged, pool, merged.opaque));
  okOrAbort(sink.flush());
  // A file that could not be stored must not be reported as written.
  okOrAbort(file->close());
  env.console.writeStdout("encoded: " + name + "\n");
  ++out.f;
}

int runSteps(const Options& options, const RunEnvironment& env) {
  const std::vector<std::string> files =
      valueOrAbort(input::listInputFiles(options.input, env.fs, env.style));
  const auto count = static_cast<int64_t>(files.size());
  if (count < options.merge) {
    env.console.writeStderr("no (or not enough) input files found");
    return kExitTooFewInputs;
  }
  auto path = [&files](int64_t i) -> const std::string& { return files[static_cast<size_t>(i)]; };

  sys::ThreadPool pool(env.threads);
  merge::FrameWindow window = merge::createWindow(options.merge, options.overlap, count);
  OutputState out;
  FrameSize size;
  Batch batch(window.outputsInFlight());
  LoadedInput now;
  ReadAhead ahead;
  for (int64_t i = 0; i < count; ++i) {
    InputBytes& bytes = batch.bytesFor(i);
    LoadedInput* loaded = &now;
    if (ahead.usableFor(i)) {
      // The frame refers to the storage of the bytes, which the swap keeps.
      std::swap(bytes, ahead.bytes);
      loaded = &ahead.loaded;
    } else {
      ahead.bytes.mapping.reset();
      loadInput(env, pool, i, path(i), bytes, now);
    }
    std::optional<input::TgaFrame> frame = settle(env, path(i), size, *loaded);
    ahead.loaded.clear();
    if (!frame) return kExitFrameSize;
    if (!window.holds(i)) continue;  // an input that no output takes
    batch.add(std::move(*frame));
    const bool due = window.mergeDue(i);
    if (!due && !batch.full()) continue;
    // The step lays inputs on: the next input is loaded beside it.
    std::function<void()> loadNext;
    if (i + 1 < count) {
      loadNext = [&, next = i + 1] { ahead.load(env, pool, next, path(next)); };
    }
    ahead.besideCreate = due;
    if (due) {
      writeOutputFrame(env, pool, options.output, out, window, batch, loadNext);
      ahead.created = out.created;
    } else {
      layBatch(pool, window, batch, loadNext);
    }
    batch.clear();
  }
  return kExitSuccess;
}

}  // namespace

void abortRun(const Error& error) {
  sys::writeStderr("panic: " + error.text + "\n\n");
  sys::writeStackTrace();
  sys::exitProcess(kExitAbort);
}

int run(const Options& options, const RunEnvironment& env) {
  // Memory for a partial blend, an input or the encoder may not be had: a
  // file can claim 16 GiB of pixels, and a long window holds many outputs
  // in flight. Wherever that happens the run ends through the abort, with
  // the outputs written so far kept; the steps themselves never catch it.
  try {
    return runSteps(options, env);
  } catch (const std::bad_alloc&) {
    abortRun(Error{"out of memory"});
  }
}

int runProgram(const std::vector<std::string>& args) {
  auto parsed = parseCommandLine(args);
  if (auto* stop = std::get_if<CommandLineStop>(&parsed)) {
    sys::writeStderr(stop->message);
    return stop->status;
  }
  const RunEnvironment env{sys::realFileSystem(), sys::realConsole(), sys::nativePathStyle(),
                           sys::hardwareThreads()};
  return run(std::get<Options>(parsed), env);
}

}  // namespace fm::app
