// The run driver: the one place that knows the order of the steps.
//
//   list the input files; refuse fewer than `merge` of them;
//   for each file in order: load it (one "decoded: " line), store it in the
//   window, and when a merged frame is due blend the window and write it
//   (one "encoded: " line).
//
// At most one file is open at any time, and every output file is closed
// before the next input file is opened.
#include <new>
#include <optional>
#include <vector>

#include "app/app.h"
#include "app/exit_status.h"
#include "input/input.h"
#include "merge/merge.h"
#include "output/output.h"
#include "system/parallel.h"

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

// bytes is the run's one input buffer: every file is read into it, so files
// of one size cost one allocation for the whole run.
RgbaImage loadFrame(sys::FileSystem& fs, const std::string& path, FrameSize& size,
                    sys::Bytes& bytes) {
  std::unique_ptr<sys::InputFile> file = valueOrAbort(fs.openForReading(path));
  // The file is read once; the header read and the full decode both work on
  // these bytes.
  okOrAbort(file->readAllInto(bytes));
  const TgaInfo info = valueOrAbort(readTgaHeader(bytes));
  sys::writeStdout("decoded: " + path + "\n");
  if (size.w == -1) size = {info.width, info.height};
  if (info.width != size.w || info.height != size.h) {
    sys::writeStderr("incorrect frame size\n");
    sys::exitProcess(kExitFrameSize);
  }
  RgbaImage frame = valueOrAbort(decodeTga(bytes));
  okOrAbort(file->close());
  return frame;
}

// Collects the encoder's many small writes into large ones. The buffer is
// the run's, so that every output reuses the same memory.
class BufferedFileSink final : public ByteSink {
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
  PngEncoder encoder;
  std::vector<uint8_t> buffer;
};

// Blends the full window and writes it as the next output. The output file
// is created while the helpers start on the blend: creating over an existing
// file truncates it, kernel time that the pixel work fills. Nothing a user
// or a file can see moves: the blend has no effects of its own, and the file
// is written only once it is done.
void writeMergedFrame(sys::FileSystem& fs, const std::string& mask, OutputState& out,
                      const FrameWindow& window) {
  const std::string name = formatOutputName(mask, out.f);
  WindowBlend blend(window);
  std::optional<Result<std::unique_ptr<sys::OutputFile>>> created;
  runTasks(1 + blend.pieces(), [&](size_t task) {
    if (task == 0) {
      created.emplace(fs.create(name));
    } else {
      blend.runPiece(task - 1);
    }
  });
  std::unique_ptr<sys::OutputFile> file = valueOrAbort(std::move(*created));
  const RgbaImage merged = blend.result();
  BufferedFileSink sink(*file, out.buffer);
  okOrAbort(out.encoder.encode(sink, merged));
  okOrAbort(sink.flush());
  // A file that could not be stored must not be reported as written.
  okOrAbort(file->close());
  sys::writeStdout("encoded: " + name + "\n");
  ++out.f;
}

}  // namespace

void abortRun(const Error& error) {
  sys::writeStderr("panic: " + error.text + "\n\n");
  sys::writeStackTrace();
  sys::exitProcess(kExitAbort);
}

namespace {

int runSteps(const Options& options, sys::FileSystem& fs, sys::PathStyle style) {
  const std::vector<std::string> files = valueOrAbort(listInputFiles(options.input, fs, style));
  const auto count = static_cast<int64_t>(files.size());
  if (count < options.merge) {
    sys::writeStderr("no (or not enough) input files found");
    return kExitTooFewInputs;
  }

  FrameWindow buffer = createWindow(options.merge, options.overlap, count);
  OutputState out;
  FrameSize size;
  sys::Bytes bytes;
  for (int64_t i = 0; i < count; ++i) {
    buffer.storeFrame(i, loadFrame(fs, files[static_cast<size_t>(i)], size, bytes));
    if (buffer.mergeDue(i)) writeMergedFrame(fs, options.output, out, buffer);
  }
  return kExitSuccess;
}

}  // namespace

int run(const Options& options, sys::FileSystem& fs, sys::PathStyle style) {
  // Memory for a frame, a merged image, an input or the encoder may not be
  // had: a file can claim 16 GiB of pixels, and a long window holds many
  // frames. Wherever that happens the run ends through the abort, with the
  // outputs written so far kept; the steps themselves never catch it.
  try {
    return runSteps(options, fs, style);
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
  return run(std::get<Options>(parsed), sys::realFileSystem(), sys::nativePathStyle());
}

}  // namespace fm::app
