// The run driver: the one place that knows the order of the steps.
//
//   list the input files; refuse fewer than `merge` of them;
//   for each file in order: load it (one "decoded: " line) and check it in
//   full, store it in the window, and when a merged frame is due write it
//   (one "encoded: " line).
//
// Storing an input lays it onto the partial blends of the outputs whose
// windows hold it; that has no effects of its own, so a few checked inputs
// are kept and laid on together, which lets each band of a partial blend
// be read and written once for all of them. The inputs that complete an
// output are always laid on before it is written.
//
// The steps overlap where nothing a user or a file can see moves: the next
// input is loaded beside the pixel work of a step, and an output is written
// beside the pixel work of the next step, while every line, every failure
// and every byte read follows the order of one step after the other (see
// runSteps). At most one input and one output file are open at any time.
#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/exit_status.h"
#include "input/input.h"
#include "merge/merge.h"
#include "output/output.h"

namespace fm::app {
namespace {

// What stops the work beside the run's own thread when the run ends
// through the abort (runSteps sets it for its steps); nothing outside them.
thread_local const std::function<void()>* stopBesideRun = nullptr;

class StopBesideScope {
 public:
  explicit StopBesideScope(const std::function<void()>& stop)
      : outer_(std::exchange(stopBesideRun, &stop)) {}
  ~StopBesideScope() { stopBesideRun = outer_; }
  StopBesideScope(const StopBesideScope&) = delete;
  StopBesideScope& operator=(const StopBesideScope&) = delete;

 private:
  const std::function<void()>* outer_;
};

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

// One input opened, read, checked and closed, with everything a user could
// see of it held back: its line and its failure show only when it is
// settled, at its turn, so that an input loaded ahead (beside the pixel
// work of the step before) shows exactly what one loaded at its turn does.
struct LoadedInput {
  int64_t index = -1;                         // nothing loaded
  bool opened = false;                        // its file could be opened
  std::optional<sys::FileIdentity> identity;  // of the file read, once open
  std::optional<Error> early;                 // open, read or header: before the line
  std::optional<input::TgaInfo> info;
  std::optional<Error> late;  // check, read or close: after the size check
  std::optional<input::TgaFrame> frame;
  bool again = false;  // to be loaded again at its turn (ReadAhead::usableFor)
  // The file, still open, of a frame whose pixel data are read as its
  // bands are laid on (TgaFrame::checkStreamed): only its header and size
  // are checked so far. Closed after the step that lays it on.
  std::unique_ptr<sys::InputFile> file;

  void clear() { *this = LoadedInput(); }
};

// Files from this size on whose pixel data are stored plainly are read as
// they are laid on, a few bands at a time on the thread that lays them,
// rather than whole beforehand: the bytes are then decoded from that
// thread's cache rather than read back from memory. Smaller ones are read
// whole beside the step before, as before: a file that fits the cache gains
// little, and its read is one call.
constexpr uint64_t kStreamFrom = uint64_t{2} << 20;

// Reads an opened input whole and checks it; every failure is kept for
// settle(), and the file is closed.
void readWhole(sys::ThreadPool& pool, sys::InputFile& file, Bytes& bytes, LoadedInput& in) {
  // The file is read once; the header read and the check work on these
  // bytes, and so does the decode later. The check's walk over run-length
  // packets follows the read, part by part, while each is in the cache.
  input::TgaEarlyWalk walk;
  const sys::InputFile::ReadProgress progress = [&walk](std::span<const uint8_t> first) {
    walk.advance(first);
  };
  if (Status s = file.readAllInto(bytes, pool, progress); !s) {
    in.early = s.error();
    return;
  }
  Result<input::TgaInfo> info = input::readTgaHeader(bytes);
  if (!info) {
    in.early = info.error();
    return;
  }
  in.info = *info;
  Result<input::TgaFrame> frame = input::TgaFrame::check(*info, bytes, &walk);
  if (!frame) {
    in.late = frame.error();
    return;
  }
  in.frame.emplace(std::move(*frame));
  if (Status s = file.close(); !s) in.late = s.error();
}

// Loads input index from path into bytes (which the frame then refers to),
// as far as it goes without a failure; every failure is kept for settle().
// The bytes' storage is kept for the next input: inputs of one size are
// read without fresh memory. A large file whose pixel data may be read as
// they are laid on is only opened and its header read, and it stays open
// (LoadedInput::file). opened runs once the file is open, before any read;
// it returns whether it waited for the file to be written meanwhile.
void loadInput(const RunEnvironment& env, sys::ThreadPool& pool, int64_t index,
               const std::string& path, Bytes& bytes, LoadedInput& in,
               const std::function<bool(const LoadedInput&)>& opened = {}) {
  in.clear();
  in.index = index;
  Result<std::unique_ptr<sys::InputFile>> file = env.fs.openForReading(path);
  if (!file) {
    in.early = file.error();
    return;
  }
  in.opened = true;
  in.identity = (*file)->identity();
  // Its size is the one it has now.
  if (opened && opened(in)) (*file)->rewind();
  if (const std::optional<uint64_t> size = (*file)->placedSize(); size && *size >= kStreamFrom) {
    // A file whose header or size is at fault is read whole, so that what
    // it shows is what a whole read shows: a read of any of its bytes that
    // fails first.
    std::optional<Result<input::TgaInfo>> info = input::readTgaHeaderAt(**file, *size);
    if (info && !*info) {
      in.early = info->error();
      return;
    }
    if (info && input::TgaFrame::streams(**info)) {
      Result<input::TgaFrame> frame = input::TgaFrame::checkStreamed(**info, **file, *size);
      if (frame) {
        in.info = **info;
        in.frame.emplace(std::move(*frame));
        in.file = std::move(*file);
        return;
      }
    }
  }
  readWhole(pool, **file, bytes, in);
}

// Reads a streamed input's pixel data through where no output takes it, as
// a whole read would read them, a few bands at a time on every thread into
// a staging lent by the window, and settles what it met as a whole read's
// failure would show; the file is closed.
void readThrough(sys::ThreadPool& pool, merge::FrameWindow& window, LoadedInput& in) {
  const std::unique_ptr<sys::InputFile> file = std::move(in.file);
  const input::TgaFrame& frame = *in.frame;
  const size_t per = frame.bandsPerRead();
  const size_t bytes = frame.stagingBytes();
  const auto threads = static_cast<size_t>(pool.threads());
  uint8_t* const staging = window.lendScratch(threads * bytes);
  pool.splitWork((frame.bands() + per - 1) / per, 1, 2, [&](size_t begin, size_t end, size_t w) {
    BandStaging mine{staging + w * bytes};
    for (size_t k = begin; k < end; ++k) frame.readStagedBand(k * per, mine);
  });
  if (const std::optional<input::TgaFrame::StreamFailure> failed = frame.streamFailure()) {
    (failed->cutShort ? in.late : in.early) = failed->error;
    in.frame.reset();
    return;
  }
  if (Status s = file->close(); !s) in.late = s.error();
}

// What a streamed input's line waits for: its pixel data read, which may
// fail (its read's failure shows before the line, data cut short after),
// and its file closed.
std::optional<Error> closeStreamed(const input::TgaFrame& frame, sys::InputFile& file,
                                   bool& beforeLine) {
  beforeLine = false;
  if (const std::optional<input::TgaFrame::StreamFailure> failed = frame.streamFailure()) {
    beforeLine = !failed->cutShort;
    return failed->error;
  }
  if (Status s = file.close(); !s) return s.error();
  return std::nullopt;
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

// The input laid on in a step, loaded and checked, with the buffer its file
// was read into. The buffer is kept from one step to the next, so inputs
// of one size are read without fresh memory.
//
// One input a step: laying several on at once read and wrote the partial
// blends' bands less often, but each input kept is one more file-sized
// buffer of fresh memory, whose first touch costs the system more than the
// passes save.
struct StepInput {
  Bytes bytes;
  std::optional<input::TgaFrame> frame;  // refers to bytes, or reads file
  std::unique_ptr<sys::InputFile> file;  // a streamed frame's
};

// The encoder's pieces into an output file: each at its place, or, where
// the file has no places (a pipe, a device), one after the other.
class FileSink final : public output::PlacedSink, public output::ByteSink {
 public:
  explicit FileSink(sys::OutputFile& file) : file_(file) {}
  Status writeAt(uint64_t offset, std::span<const uint8_t> bytes) override {
    return file_.writeAt(offset, bytes);
  }
  Status cutTo(uint64_t length) override { return file_.cutTo(length); }
  Status write(std::span<const uint8_t> bytes) override {
    if (stopped_.load(std::memory_order_relaxed)) return Error{"write: abandoned"};
    return file_.write(bytes);
  }
  // Fails every later write() from here on: the bytes in order so far stay.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }

 private:
  sys::OutputFile& file_;
  std::atomic<bool> stopped_{false};
};

// Whether a loaded input shows nothing at its turn but its "decoded: "
// line: it was read and checked in full, and its frame has the size of the
// first.
bool clean(const LoadedInput& in, const FrameSize& size) {
  return in.frame && !in.late && size.w != -1 && in.info->width == size.w &&
         in.info->height == size.h;
}

// Writes each output: encodes it, writes it and closes the file, on a
// thread of its own beside the run's next steps. What it shows, its
// "encoded: " line or its failure, the run shows when it finishes it,
// before anything that follows it. The encoding is made in pieces that
// any thread may take: when the run must wait for the output, the pool's
// threads take the pieces left rather than wait for the writer's thread
// alone.
//
// An output that does not come to its line, because its writing failed or
// the run ends first, is left as a prefix of its bytes: what writing it
// from the start, one byte after the other, leaves where it stops.
class OutputWriter {
 public:
  explicit OutputWriter(sys::ThreadPool& pool) : pool_(pool) {}
  // Before what the job refers to goes. The run ends with an exception
  // only to end through the abort.
  ~OutputWriter() {
    abandon();
    thread_.wait();
  }

  bool busy() const { return state_ != State::Idle; }
  // The thread the writing goes on; other work may wait behind it.
  sys::BackgroundThread& thread() { return thread_; }
  // The file of the output in flight.
  const std::optional<sys::FileIdentity>& identity() const { return identity_; }

  // How many of the output's pieces a step may take beside its own work,
  // one per task: one per thread at most, so that the step's end waits
  // little for them.
  size_t piecesToShare() {
    if (state_ != State::Pooled) return 0;
    return std::min(encoder_.piecesLeft(), static_cast<size_t>(pool_.threads()));
  }
  // A task of those: one piece.
  void sharePiece() { encoder_.work(1); }

  // Writes merged to file, created under name. Beside the caller when
  // `beside` (the run has further steps to go on with), else now on the
  // pool's threads. Only when nothing is in flight. A want of memory shows
  // at finish(), as any failure of the output does.
  void start(std::string name, std::unique_ptr<sys::OutputFile> file, merge::MergedFrame merged,
             bool beside) {
    name_ = std::move(name);
    file_ = std::move(file);
    merged_ = std::move(merged);
    identity_ = file_->identity();
    sink_.emplace(*file_);
    placed_ = file_->placed();
    encoding_ = false;
    status_ = {};
    outOfMemory_ = false;
    state_ = State::Written;  // until it is under way
    try {
      if (placed_) status_ = encoder_.start(*sink_, merged_.merged, merged_.opaque);
      encoding_ = placed_ && status_.ok();
      // An output of many pieces goes to the pool's threads, beside the
      // next steps' work and when the run waits for it: a thread of its
      // own beside them would take turns on a processor with one of
      // theirs. One of a few pieces is made sooner on the writer's thread
      // than shared out within steps that are short themselves.
      constexpr size_t kPooledPieces = 4;
      if (beside && encoding_ && pool_.threads() > 1 && encoder_.piecesLeft() >= kPooledPieces) {
        state_ = State::Pooled;  // nothing to do until a step takes pieces
      } else if (beside) {
        inFlight_.emplace(thread_.offer([this] { write(serial_); }));
        state_ = State::Offered;
      } else {
        help();
        write(pool_);
      }
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
      leaveOff();
      state_ = State::Written;
    }
  }

  // Waits for the output in flight, if any, and shows what it shows, then
  // `after` (lines that follow it), in one write: a run of small frames
  // shows a line or more for every few of its system calls. Nothing shows
  // unless all of it can: an output that failed fails every finish(), and
  // where memory for the text cannot be had, the output stays unshown.
  void finish(const RunEnvironment& env, const std::string& after) {
    if (state_ == State::Idle) {
      if (!after.empty()) env.console.writeStdout(after);
      return;
    }
    complete();
    if (outOfMemory_) throw std::bad_alloc();
    okOrAbort(status_);
    const std::string text = "encoded: " + name_ + "\n" + after;
    state_ = State::Idle;
    file_.reset();
    env.console.writeStdout(text);
  }

  // Stops the output in flight where it is: no piece is begun any more,
  // the job writing it is over or never runs, and the file is cut back to
  // a prefix of its bytes (a complete output stays whole). For the end of
  // the run by the abort.
  void abandon() noexcept {
    if (state_ == State::Idle) return;
    if (sink_) sink_->stop();  // an encoding in order stops at its next write
    // Pieces at places first, so that the job writing them ends soon; the
    // file of an encoding that never began is cut once the job is over.
    if (encoding_) leaveOff();
    if (inFlight_) {
      inFlight_->withdraw();
      inFlight_.reset();
    }
    leaveOff();
    state_ = State::Idle;
  }

 private:
  enum class State {
    Idle,     // nothing in flight
    Pooled,   // its pieces are taken within steps, and by all when the run waits
    Offered,  // written by a job on the writer's thread (inFlight_)
    Written,  // its writing is over; its outcome is status_ and outOfMemory_
  };

  // Waits until the writing is over; the pieces no thread has taken go to
  // every thread, but not every job before it on the writer's thread:
  // other work may wait behind the output there.
  void complete() {
    if (state_ == State::Written) return;
    help();
    if (state_ == State::Pooled) {
      write(pool_);
    } else {
      inFlight_->take();
      inFlight_.reset();
    }
    state_ = State::Written;
  }

  // Takes, on each of the pool's threads, the output's pieces that the
  // writer's thread has not.
  void help() {
    if (!encoding_) return;
    // Waking the helpers for one piece costs more than it saves; past a
    // few threads, writing a frame is bound by memory, and each thread
    // holds a piece's.
    constexpr size_t kMostThreads = 4;
    const size_t threads =
        std::min({encoder_.piecesLeft(), static_cast<size_t>(pool_.threads()), kMostThreads});
    if (threads == 0) return;
    pool_.splitWork(threads, 1, 2, [this](size_t, size_t, size_t) { encoder_.work(); });
  }

  // No exception may leave the writer's thread: a want of memory shows at
  // finish() like any failure.
  void write(sys::ThreadPool& pool) {
    try {
      if (!placed_) {
        status_ = encoder_.encode(*sink_, merged_.merged, pool, merged_.opaque);
      } else if (encoding_) {
        encoder_.work();
        status_ = encoder_.wait();
      } else {
        leaveOff();  // its encoding was refused before a byte
      }
      // A file that could not be stored must not be reported as written.
      if (status_) status_ = file_->close();
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
    }
    // Its memory goes back at once, where the partial blend of a later
    // output may take it again rather than fresh pages.
    merged_ = {};
  }

  // Cuts an output whose writing stopped back to what it holds of its
  // bytes without a gap: the encoder's pieces written in order, or
  // nothing where its encoding never began. A file with no places holds
  // its bytes in order already.
  void leaveOff() noexcept {
    try {
      if (encoding_) {
        encoder_.abandon();
      } else if (placed_ && file_) {
        (void)file_->cutTo(0);
      }
    } catch (const std::bad_alloc&) {
      // Its failure's text could not be made: the file is left as it is.
    }
  }

  sys::ThreadPool& pool_;
  sys::ThreadPool serial_{1};  // the writer's thread's, for a file without places
  output::PngEncoder encoder_;
  std::string name_;
  std::unique_ptr<sys::OutputFile> file_;
  std::optional<FileSink> sink_;
  merge::MergedFrame merged_;
  std::optional<sys::FileIdentity> identity_;
  State state_ = State::Idle;
  bool placed_ = false;    // its pieces go to their places, on any thread
  bool encoding_ = false;  // started, and its pieces are to be taken
  Status status_;
  bool outOfMemory_ = false;
  std::optional<sys::BackgroundThread::Offer> inFlight_;  // the job writing it
  sys::BackgroundThread thread_;                          // last: joined first
};

// The next input, loaded ahead of its turn beside the pixel work of the
// step before it, and the outputs open for writing beside that load.
struct ReadAhead {
  LoadedInput loaded;
  Bytes bytes;
  std::vector<std::optional<sys::FileIdentity>> outputs;
  // Outputs created so far, and before the load of `loaded` began: the
  // load may run beside the creation of the next output.
  std::atomic<int64_t> created{0};
  int64_t createdBefore = 0;

  // The task that loads input index; it throws nothing, so that it can run
  // beside others (without memory for it, it is loaded again at its turn,
  // where the want shows as it would have).
  void load(const RunEnvironment& env, sys::ThreadPool& pool, int64_t index,
            const std::string& path) {
    createdBefore = created.load();
    try {
      loadInput(env, pool, index, path, bytes, loaded);
    } catch (const std::bad_alloc&) {
      loaded.clear();
      loaded.index = index;
      loaded.again = true;
    }
  }

  // Whether what was loaded for input i still shows what loading it at its
  // turn would. Not when an output written beside may be that input's file
  // (the same path, another path to it, a hard link): the run must read
  // what that output wrote. An input that could not be opened shows its
  // failure at its turn, unless it was not there and an output was
  // created since it was looked for (that output may be it); writing those
  // created before cannot make it.
  bool usableFor(int64_t i) const {
    if (loaded.index != i || loaded.again) return false;
    if (!loaded.opened) {
      return !(loaded.early && loaded.early->missing) || createdBefore == created.load();
    }
    return std::all_of(outputs.begin(), outputs.end(), [this](const auto& output) {
      return loaded.identity && output && *loaded.identity != *output;
    });
  }
};

// Lays input index onto the window on the pool's threads, with the tasks
// `beside` (which must not throw) run among the pieces, and `after` run
// afterCount times once the pieces are taken (which must not throw either).
// Where the pieces are too few to share, the one task beside goes to the
// writer's thread, which is often idle by then, or back to the caller when
// that is free first; with `later`, it is only offered there, and the
// caller takes it when it needs what it does.
void layInput(sys::ThreadPool& pool, sys::BackgroundThread& writerThread,
              merge::FrameWindow& window, int64_t index, const FrameSource& input,
              const std::vector<std::function<void()>>& beside,
              std::optional<sys::BackgroundThread::Offer>* later, size_t afterCount,
              const std::function<void()>& after) {
  const FrameSource* const frames[] = {&input};
  // A frame that reads its bytes as it is laid on hands its pieces out one
  // at a time even alone, so that a thread held up by its reads takes
  // fewer.
  const bool reads = input.stagingBytes() > 0;
  if (beside.empty() && afterCount == 0 && !reads) {
    window.storeFrames(index, frames, pool);
    return;
  }
  merge::WindowUpdate update = window.update(index, frames, static_cast<size_t>(pool.threads()));
  if (beside.size() == 1 && afterCount == 0 && update.pieces() == 1 && pool.threads() > 1) {
    sys::BackgroundThread::Offer offered = writerThread.offer(beside[0]);
    update.runPiece(0, 0);
    if (later != nullptr) {
      later->emplace(std::move(offered));
    } else {
      offered.take();
    }
  } else {
    const size_t pieces = update.pieces();
    pool.runTasks(beside.size() + pieces + afterCount, [&](size_t task, size_t worker) {
      if (task < beside.size()) {
        beside[task]();
      } else if (task < beside.size() + pieces) {
        update.runPiece(update.pieceInTurn(task - beside.size()), worker);
      } else {
        after();
      }
    });
  }
  update.finish();
}

// The run's steps. Beside the pixel work of a step, the next input is
// loaded, and the output file due is created; the output of one step is
// written beside the pixel work of the next. What a user or a file can see
// keeps the order of one step after the other: the loads and the writes
// show their lines and failures only in that order, and an input loaded
// ahead is loaded again at its turn when an output written meanwhile may
// be that very file.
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
  FrameSize size;
  StepInput step;
  LoadedInput now;
  ReadAhead ahead;
  int64_t f = 0;              // the number of the next output
  OutputWriter writer(pool);  // after ahead: its thread may still load into it
  // The next input's load, offered to the writer's thread and not yet
  // taken.
  std::optional<sys::BackgroundThread::Offer> loading;
  auto takeLoading = [&loading] {
    if (!loading) return;
    sys::BackgroundThread::Offer offered = std::move(*loading);
    loading.reset();
    offered.take();
  };
  // Once the abort's line is out, no other thread may read or write a file
  // or use what the end of the process leaves: what runs beside the run's
  // own thread stops first.
  const std::function<void()> stopBeside = [&loading, &writer] {
    if (loading) loading->withdraw();
    loading.reset();
    writer.abandon();
  };
  const StopBesideScope stopScope(stopBeside);
  // Creates an output file; counted, for the loads that may run beside.
  auto create = [&](const std::string& name) {
    Result<std::unique_ptr<sys::OutputFile>> file = env.fs.create(name);
    ++ahead.created;
    return file;
  };
  // The inputs from heldFrom to before heldTo were laid on while the
  // output in flight is written; their lines show after that output's.
  int64_t heldFrom = 0;
  int64_t heldTo = 0;
  // A streamed input in its step, whose line waits for its pixel data.
  int64_t streaming = -1;
  // Finishes the output in flight, then shows the lines held behind it.
  // Before anything else that a user or a file may see. The lines stay
  // held until they are out: where the output failed, or memory for them
  // cannot be had, nothing that follows them shows either.
  auto show = [&] {
    std::string lines;
    for (int64_t k = heldFrom; k < heldTo; ++k) lines += "decoded: " + path(k) + "\n";
    writer.finish(env, lines);
    heldFrom = heldTo = 0;
  };
  // Holds input i's line behind the output in flight.
  auto hold = [&](int64_t i) {
    if (heldFrom == heldTo) heldFrom = i;
    heldTo = i + 1;
  };
  try {
    for (int64_t i = 0; i < count; ++i) {
      takeLoading();
      Bytes& bytes = step.bytes;
      LoadedInput* loaded = &now;
      if (ahead.usableFor(i)) {
        // The frame refers to the storage of the bytes, which the swap
        // keeps.
        std::swap(bytes, ahead.bytes);
        loaded = &ahead.loaded;
      } else {
        // Loaded at its turn. The output in flight may be this very file:
        // then it is written first.
        ahead.loaded.clear();  // a file it holds open goes first
        loadInput(env, pool, i, path(i), bytes, now, [&](const LoadedInput& in) {
          const auto& writing = writer.identity();
          if (!writer.busy() || (in.identity && writing && *in.identity != *writing)) return false;
          show();
          return true;
        });
      }
      const bool held = window.holds(i);
      // A streamed input is laid on as it is read, before its line shows:
      // one that fits. One that fits but no output takes is read through;
      // any other is read whole first, so that it shows what it would read
      // whole.
      const bool fits =
          loaded->frame && !loaded->late &&
          (size.w == -1 || (loaded->info->width == size.w && loaded->info->height == size.h));
      if (loaded->file && !held && fits) {
        readThrough(pool, window, *loaded);
      } else if (loaded->file && !fits) {
        const std::unique_ptr<sys::InputFile> file = std::move(loaded->file);
        loaded->info.reset();
        loaded->frame.reset();
        readWhole(pool, *file, bytes, *loaded);
      }
      // An input shows its line after the line of the output in flight.
      // One that shows only its line is laid on before, beside the
      // writing, and so are those after it up to the next output's due;
      // a streamed one shows its line once it is read. Any other is
      // settled first.
      const bool streamed = loaded->file != nullptr;
      std::optional<input::TgaFrame> frame;
      if (streamed) {
        if (size.w == -1) size = {loaded->info->width, loaded->info->height};
        frame = std::move(loaded->frame);
        step.file = std::move(loaded->file);
        streaming = i;
      } else if (writer.busy() && held && clean(*loaded, size)) {
        frame = std::move(loaded->frame);
        hold(i);
      } else {
        show();
        frame = settle(env, path(i), size, *loaded);
        if (!frame) return kExitFrameSize;
      }
      ahead.loaded.clear();
      if (!held) continue;  // an input that no output takes
      step.frame.emplace(std::move(*frame));
      const bool due = window.mergeDue(i);

      // A step that starts an output's partial blend while another output
      // is written first waits for that one: the frame it frees is then
      // the new blend's memory. Fresh memory for a large frame costs more
      // than the wait (the system zeroes it, and a virtual machine's host
      // may have to back it first), and the run holds one frame less.
      if (writer.busy() && window.startsOutput(i, 1) && keepsMemory(Rect{0, 0, size.w, size.h})) {
        show();
      }

      // The step lays inputs on, beside one task that creates the output
      // due when no other output is open (kernel time that the pixel work
      // fills) and then loads the next input, after every output that may
      // be it was created.
      ahead.outputs.clear();
      if (writer.busy()) ahead.outputs.push_back(writer.identity());
      const std::string name = due ? output::formatOutputName(options.output, f) : std::string();
      std::optional<Result<std::unique_ptr<sys::OutputFile>>> created;
      bool outOfMemory = false;  // no exception may leave a task while others run
      // Not beside a streamed input: its read may yet fail, and before the
      // output is created, as it would read whole; and its file stays open
      // through the step, so the next is loaded at its turn.
      const bool createBeside = due && !writer.busy() && !streamed;
      std::vector<std::function<void()>> beside;
      if (createBeside) {
        beside.push_back([&, next = i + 1] {
          try {
            created.emplace(create(name));
          } catch (const std::bad_alloc&) {
            outOfMemory = true;
          }
          if (next < count) ahead.load(env, pool, next, path(next));
        });
      } else if (i + 1 < count && !streamed) {
        // Only what outlives the step: the load may be taken after it.
        beside.push_back([&ahead, &env, &pool, &path, next = i + 1] {
          ahead.load(env, pool, next, path(next));
        });
      }
      // The output in flight is made beside too, a few pieces a step.
      layInput(pool, writer.thread(), window, i, *step.frame, beside,
               createBeside ? nullptr : &loading, writer.piecesToShare(),
               [&writer] { writer.sharePiece(); });
      if (outOfMemory) throw std::bad_alloc();
      if (streamed) {
        bool beforeLine = false;
        const std::optional<Error> failed = closeStreamed(*step.frame, *step.file, beforeLine);
        step.file.reset();
        streaming = -1;
        if (failed) {
          show();
          if (!beforeLine) env.console.writeStdout("decoded: " + path(i) + "\n");
          abortRun(*failed);
        }
        if (writer.busy()) {
          hold(i);
        } else {
          env.console.writeStdout("decoded: " + path(i) + "\n");
        }
      }
      if (due) {
        // Taken out of the window while the output in flight may still be
        // written: it has nothing to show.
        merge::MergedFrame merged = merge::blendWindow(window);
        show();
        if (!created) created.emplace(create(name));
        std::unique_ptr<sys::OutputFile> file = valueOrAbort(std::move(*created));
        ahead.outputs.push_back(file->identity());
        writer.start(name, std::move(file), std::move(merged), i + 1 < count);
        ++f;
      }
      step.frame.reset();
    }
    show();
  } catch (const std::bad_alloc&) {
    // What was done before shows first, as it would have: the output in
    // flight, the lines of the inputs laid on behind it, and that of a
    // streamed input whose step ran out of memory, which a whole read would
    // have shown before its step. Where any of it cannot show, what
    // follows it does not either.
    show();
    if (streaming >= 0) env.console.writeStdout("decoded: " + path(streaming) + "\n");
    throw;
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
  if (const std::function<void()>* stop = std::exchange(stopBesideRun, nullptr)) (*stop)();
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
  // the outputs written so far kept; the steps only show first what came
  // before it.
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
