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

// Opens, reads and checks one input into bytes, and closes it. Every
// refusal of the file is known here, before anything depends on it.
// Nothing when its frame is of another size than the first: the stop's
// line is written, and the run ends with kExitFrameSize.
std::optional<input::TgaFrame> loadFrame(const RunEnvironment& env, sys::ThreadPool& pool,
                                         const std::string& path, FrameSize& size, Bytes& bytes) {
  std::unique_ptr<sys::InputFile> file = valueOrAbort(env.fs.openForReading(path));
  // The file is read once; the header read and the check work on these
  // bytes, and so does the decode later.
  okOrAbort(file->readAllInto(bytes, pool));
  const input::TgaInfo info = valueOrAbort(input::readTgaHeader(bytes));
  env.console.writeStdout("decoded: " + path + "\n");
  if (size.w == -1) size = {info.width, info.height};
  if (info.width != size.w || info.height != size.h) {
    env.console.writeStderr("incorrect frame size\n");
    return std::nullopt;
  }
  input::TgaFrame frame = valueOrAbort(input::TgaFrame::check(info, bytes));
  okOrAbort(file->close());
  return frame;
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

  // The buffer for input i, the next one after the batch's.
  Bytes& bufferFor(int64_t i) {
    if (used_ == 0) first_ = i;
    if (slots_.size() == used_) slots_.emplace_back();
    return slots_[used_].bytes;
  }
  void add(input::TgaFrame frame) {
    largestFile_ = std::max(largestFile_, slots_[used_].bytes.size());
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
  void clear() {
    for (size_t k = 0; k < used_; ++k) slots_[k].frame.reset();
    used_ = 0;
  }

 private:
  struct Slot {
    Bytes bytes;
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
};

// Lays the batch, whose last input completes the output due, onto the
// window, and writes that output. The output file is created while the
// helpers composite: creating over an existing file truncates it, kernel
// time that the pixel work fills. Nothing a user or a file can see moves:
// compositing has no effects of its own, and the file is written only once
// it is done.
void writeOutputFrame(const RunEnvironment& env, sys::ThreadPool& pool, const std::string& mask,
                      OutputState& out, merge::FrameWindow& window, const Batch& batch) {
  const std::string name = output::formatOutputName(mask, out.f);
  const std::vector<const FrameSource*> frames = batch.frames();
  merge::WindowUpdate update =
      window.update(batch.first(), frames, static_cast<size_t>(pool.threads()));
  std::optional<Result<std::unique_ptr<sys::OutputFile>>> created;
  bool outOfMemory = false;  // no exception may leave a task while others run
  pool.runTasks(1 + update.pieces(), [&](size_t task, size_t worker) {
    if (task == 0) {
      try {
        created.emplace(env.fs.create(name));
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      }
    } else {
      update.runPiece(task - 1, worker);
    }
  });
  if (outOfMemory) throw std::bad_alloc();
  update.finish();
  std::unique_ptr<sys::OutputFile> file = valueOrAbort(std::move(*created));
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

  sys::ThreadPool pool(env.threads);
  merge::FrameWindow window = merge::createWindow(options.merge, options.overlap, count);
  OutputState out;
  FrameSize size;
  Batch batch(window.outputsInFlight());
  for (int64_t i = 0; i < count; ++i) {
    Bytes& bytes = batch.bufferFor(i);
    std::optional<input::TgaFrame> frame =
        loadFrame(env, pool, files[static_cast<size_t>(i)], size, bytes);
    if (!frame) return kExitFrameSize;
    if (!window.holds(i)) continue;  // an input that no output takes
    batch.add(std::move(*frame));
    if (window.mergeDue(i)) {
      writeOutputFrame(env, pool, options.output, out, window, batch);
      batch.clear();
    } else if (batch.full()) {
      window.storeFrames(batch.first(), batch.frames(), pool);
      batch.clear();
    }
  }
  return kExitSuccess;
}

}  // namespace

namespace {

// The console of the run in progress on this thread, which its aborts
// write to and end through. Aborts come from the run's own thread: the
// steps hand their failures back to it, and a split's shares never abort.
thread_local sys::Console* runConsole = nullptr;

class RunConsoleScope {
 public:
  explicit RunConsoleScope(sys::Console& console) : outer_(runConsole) { runConsole = &console; }
  ~RunConsoleScope() { runConsole = outer_; }
  RunConsoleScope(const RunConsoleScope&) = delete;
  RunConsoleScope& operator=(const RunConsoleScope&) = delete;

 private:
  sys::Console* outer_;
};

}  // namespace

void abortRun(std::string_view text) {
  sys::Console& console = runConsole != nullptr ? *runConsole : sys::realConsole();
  const std::string_view parts[] = {"panic: ", text, "\n\n"};
  console.writeStderrParts(parts);
  console.writeStackTrace();
  console.endProcess(kExitAbort);
  // Not reached: a console's end does not return.
  sys::exitProcess(kExitAbort);
}

void abortRun(const Error& error) { abortRun(std::string_view(error.text)); }

int run(const Options& options, const RunEnvironment& env) {
  const RunConsoleScope scope(env.console);
  // Memory for a partial blend, an input or the encoder may not be had: a
  // file can claim 16 GiB of pixels, and a long window holds many outputs
  // in flight. Wherever that happens the run ends through the abort, with
  // the outputs written so far kept; the steps themselves never catch it.
  try {
    return runSteps(options, env);
  } catch (const std::bad_alloc&) {
    abortRun("out of memory");
  }
}

int runProgram(int argc, char** argv) {
  // The process's console first: it readies the abort's trace while memory
  // is still to be had.
  sys::Console& console = sys::realConsole();
  // Taking the arguments and parsing them allocate too, and run out of
  // memory the same way the run does.
  try {
    const auto parsed = parseCommandLine(sys::arguments(argc, argv));
    if (const auto* stop = std::get_if<CommandLineStop>(&parsed)) {
      console.writeStderr(stop->message);
      return stop->status;
    }
    const RunEnvironment env{sys::realFileSystem(), console, sys::nativePathStyle(),
                             sys::hardwareThreads()};
    return run(std::get<Options>(parsed), env);
  } catch (const std::bad_alloc&) {
    abortRun("out of memory");
  }
}

}  // namespace fm::app
