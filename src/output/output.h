// Output: naming output files and encoding merged frames as PNG.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "pixels/pixels.h"
#include "system/parallel.h"

namespace fm::output {

// The name of output n under the printf-style mask. Never fails: faults of
// the mask are written into the name.
std::string formatOutputName(std::string_view mask, int64_t n);

// Where the encoder's bytes go, in the file's order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// Where an encoding made a piece at a time puts each piece: at its place
// in the file, in any order, from several threads at once.
class PlacedSink {
 public:
  virtual ~PlacedSink() = default;
  virtual Status writeAt(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Cuts what lies from length on, old bytes or written ones; nothing
  // where the sink is shorter. Never while a write is under way.
  virtual Status cutTo(uint64_t length) = 0;
};

// Whether a PNG file can say this size: each side from 1 to 2^32 - 1 (the
// header's 32 bits). Otherwise "png: invalid format: invalid image size:
// WxH". The encoder checks it before it writes anything.
Status checkPngSize(int64_t width, int64_t height);

// Writes image as an uncompressed PNG, from the signature to IEND, or stops
// at the first failed write and returns its error.
Status encodePng(ByteSink& sink, const RgbaImage& image);

// encodePng for a run of frames. The file is cut into pieces of about half
// a megabyte, each of which follows from the image alone (its chunks, their
// CRCs and its share of the Adler-32, which the last piece joins), so that
// any thread may make any piece. The encoder keeps its working memory from
// one frame to the next.
class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // The pieces one after the other into sink, on the calling thread.
  // opaque, when given, says whether every alpha sample of image is 255,
  // so that the image is not scanned for it (on the pool's threads).
  Status encode(ByteSink& sink, const RgbaImage& image, sys::ThreadPool& pool,
                std::optional<bool> opaque = std::nullopt);

  // An encoding of image into sink that threads share: start() lays out
  // the file and cuts the sink to the file's length (nothing is written
  // yet; a size the header cannot hold fails here), then threads call
  // work(), and wait() returns once every piece is written, or once one
  // failed and no other is under way. Image and sink must last until then.
  // A want of memory in a piece shows as std::bad_alloc from wait().
  //
  // Whatever the order in which pieces are written, the sink only ever
  // holds a complete file when every piece is in: the last piece, which
  // ends the file, is begun only once all the others are written. And a
  // failed encoding leaves a prefix of the file, as writing it from the
  // start would: wait() cuts the sink back to the pieces written without a
  // gap before the first that failed.
  Status start(PlacedSink& sink, const RgbaImage& image, bool opaque);
  // Makes and writes pieces no thread has taken, at most `most`, until
  // none is left or one failed. Each thread at work holds memory for one
  // piece (about a megabyte), which the encoder keeps for the next. Never
  // throws: a want of memory fails the encoding.
  void work(size_t most = SIZE_MAX);
  Status wait();
  // Ends the encoding under way since start(), as a failure would: no
  // piece is begun any more, those under way are waited for, and the sink
  // is cut back to a prefix. Nothing once the file is complete, nor for
  // encode(), whose sink stops it by failing a write. Any thread, any
  // number of times.
  void abandon();
  // How many pieces no thread has taken yet.
  size_t piecesLeft();

 private:
  struct Encoding;
  std::unique_ptr<Encoding> encoding_;
};

}  // namespace fm::output
