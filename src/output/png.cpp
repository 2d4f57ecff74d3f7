// PNG encoder with every choice fixed, so that each byte of a file follows
// from the image alone. Multi-byte numbers are big-endian unless noted.
//
//   signature  89 50 4E 47 0D 0A 1A 0A
//   IHDR       width, height, bit depth 8, colour type 2 (RGB) when every
//              alpha is 255, else 6 (RGBA); compression, filter, interlace 0
//   IDAT ...   the zlib stream, cut as below
//   IEND       no data; CRC AE 42 60 82
// A chunk is: data length, type, data, CRC-32 of type and data.
//
// Image data, D bytes: per row from the top, filter byte 0 (None), then the
// pixels as R G B or R G B A, colour straight (not premultiplied).
//
// zlib stream: 78 01; D cut into stored blocks of exactly 65535 bytes, the
// last taking the rest (1..65535), each "00 LEN NLEN payload" with LEN and
// NLEN little-endian and never marked final; the empty final block
// 01 00 00 FF FF; the Adler-32 of the D bytes. A block goes out only once it
// is full and a further byte arrives, or at the end.
//
// IDAT cut: the stream reaches the chunks through a 32768-byte buffer, in
// pieces: the zlib header; per block its header byte, LEN+NLEN and payload;
// 01; 00 00 FF FF; the Adler-32. While a piece is longer than the free space,
// an empty buffer lets the whole piece out as a chunk of its own, and
// otherwise the buffer is filled from the piece and goes out as a 32768-byte
// chunk; what is left is buffered. The buffer's rest is the last chunk. Each
// full block thus gives chunks of 32768 and 32772 bytes (32774 for the
// first, which also carries the zlib header).
//
// Premultiplied colour is written straight, converted as pixels/rows.h
// states (the row kernels there do it).
//
// Since every chunk's place and size follow from D alone, the file is laid
// out before a byte is made, and cut into pieces of whole chunks (the
// first also holding the signature and IHDR, the last IEND). A piece is
// made on its own: the rows it holds converted, its chunks framed and
// their CRCs summed, and the Adler-32 of its image data, which the last
// piece joins with the others' before it writes the stream's end.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "output/checksum.h"
#include "output/output.h"
#include "pixels/rows.h"
#include "system/parallel.h"
#include "system/system.h"

namespace fm::output {
namespace {

constexpr uint64_t kBlockSize = 65535;
// A stored block's type byte, LEN and NLEN, before its payload.
constexpr uint64_t kBlockHead = 5;
constexpr uint64_t kBlockSpan = kBlockHead + kBlockSize;
constexpr uint64_t kIdatBufferSize = 32768;
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
// The empty final block, then the Adler-32.
constexpr uint8_t kStreamEnd[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
constexpr uint64_t kAdlerBytes = 4;
constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
constexpr uint8_t kIend[4] = {'I', 'E', 'N', 'D'};
constexpr uint64_t kIhdrBytes = 13;
// A chunk's length and type before its data, and its CRC after.
constexpr uint64_t kChunkFraming = 12;
// The signature and IHDR, before the first IDAT chunk.
constexpr uint64_t kFileHead = sizeof kSignature + kChunkFraming + kIhdrBytes;
// About this much of the stream makes a piece: enough that a piece's
// write and bookkeeping cost little beside its bytes, few enough that the
// threads sharing a frame finish it together.
constexpr uint64_t kPieceStream = uint64_t{1} << 19;

void putBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Writes the chunk of type and data at out; returns the end.
uint8_t* putChunk(uint8_t* out, std::span<const uint8_t, 4> type, std::span<const uint8_t> data) {
  putBigEndian32(out, static_cast<uint32_t>(data.size()));
  std::memcpy(out + 4, type.data(), 4);
  if (!data.empty()) std::memcpy(out + 8, data.data(), data.size());
  putBigEndian32(out + 8 + data.size(), crc32(0, {out + 4, data.size() + 4}));
  return out + kChunkFraming + data.size();
}

bool rowsOpaque(const RgbaImage& image, size_t begin, size_t end) {
  const RowKernels& kernels = activeRowKernels();
  const size_t width = static_cast<size_t>(image.width());
  for (size_t y = begin; y < end; ++y) {
    if (!kernels.opaque(image.row(static_cast<int64_t>(y)), width)) return false;
  }
  return true;
}

bool isOpaque(const RgbaImage& image, sys::ThreadPool& pool) {
  if (image.samplesPerPixel() == 3) return true;
  const auto height = static_cast<size_t>(image.height());
  std::atomic<bool> opaque{true};
  pool.splitWork(height, 1, sys::minParallelRows(static_cast<size_t>(image.width())),
                 [&](size_t begin, size_t end, size_t) {
                   if (!rowsOpaque(image, begin, end)) {
                     opaque.store(false, std::memory_order_relaxed);
                   }
                 });
  return opaque.load(std::memory_order_relaxed);
}

// An IDAT chunk: where its data starts in the zlib stream, how long it is,
// and where the chunk starts in the file.
struct Chunk {
  uint64_t stream;
  uint64_t length;
  uint64_t file;
};

// A piece of the file: whole chunks, and the image data they carry.
struct Piece {
  size_t firstChunk;
  size_t endChunk;
  uint64_t fileBegin;
  uint64_t fileEnd;
  uint64_t dataLength;
};

}  // namespace

struct PngEncoder::Encoding {
  // A thread's memory for a piece's bytes; kept in a list through `next`,
  // which taking and giving back never allocates.
  struct Slot {
    Bytes memory;
    std::unique_ptr<Slot> next;
  };

  // Lays out the file of image (the caller checked its size).
  void layOut(const RgbaImage& of, bool isOpaque);
  // The bytes of piece k, made in slot. The last piece only once the
  // others' Adler-32 are in.
  std::span<const uint8_t> make(size_t k, Slot& slot);
  // The image data from `begin` to `end` into out. The pixels that
  // straddle either end are converted whole: up to 3 bytes before out and
  // after the end are written too.
  void convert(uint64_t begin, uint64_t end, uint8_t* out) const;
  // Walks the zlib stream from `begin` to `end`, laid out from out on:
  // data(d, n, at) for each run of image data (n bytes from d on, at `at`),
  // fixed(at, byte) for every other byte, the stream's Adler-32 being
  // `adler`. Runs of image data lie between at least 4 other bytes.
  template <class Data, class Fixed>
  void walkStream(uint64_t begin, uint64_t end, uint8_t* out, uint32_t adler, Data data,
                  Fixed fixed) const;
  // How many bytes of image data the stream holds before `at`.
  uint64_t dataBefore(uint64_t at) const;
  // Where the stream's end (the final block and the Adler-32) starts.
  uint64_t streamEnd() const { return sizeof kZlibHeader + blocks * kBlockHead + dataBytes; }

  const RgbaImage* image = nullptr;
  bool opaque = false;
  size_t pixelBytes = 4;
  uint64_t lineBytes = 0;
  uint64_t dataBytes = 0;
  uint64_t blocks = 0;
  uint64_t fileBytes = 0;
  uint8_t header[kIhdrBytes] = {};
  std::vector<Chunk> chunks;
  std::vector<Piece> pieces;
  std::vector<uint32_t> adlers;  // each piece's image data's
  Slot sequential;               // encode()'s

  // Marks the encoding failed at piece k, unless one before it failed.
  // Under the mutex.
  void fail(size_t k, Status status, bool memory) {
    if (!failed || k < failedPiece) {
      failedPiece = k;
      error = std::move(status);
      outOfMemory = memory;
    }
    failed = true;
  }
  // Once no piece is under way: a failed file is cut back to the pieces
  // before the first that failed, all of which are written (pieces are
  // taken in order). Under the mutex.
  void cutBack() {
    if (complete || cut || !failed) return;
    cut = true;
    // Its own failure leaves more than a prefix, but still no end: the
    // last piece is never begun after a failure.
    (void)sink->cutTo(pieces[failedPiece].fileBegin);
  }

  // The encoding that threads share.
  PlacedSink* sink = nullptr;
  std::mutex mutex;
  std::condition_variable finished;
  size_t next = 0;     // the next piece but the last to take
  size_t done = 0;     // pieces but the last written
  size_t running = 0;  // pieces being made
  bool lastTaken = false;
  bool complete = false;
  bool failed = false;
  size_t failedPiece = 0;  // the first in the file of those that failed
  Status error;
  bool outOfMemory = false;
  bool cut = false;  // cut back after its failure
  // The memory of the pieces done, for the next.
  std::unique_ptr<Slot> freeSlots;
};

void PngEncoder::Encoding::layOut(const RgbaImage& of, bool isOpaque) {
  image = &of;
  opaque = isOpaque || of.samplesPerPixel() == 3;
  const auto width = static_cast<uint64_t>(of.width());
  const auto height = static_cast<uint64_t>(of.height());
  putBigEndian32(header, static_cast<uint32_t>(width));
  putBigEndian32(header + 4, static_cast<uint32_t>(height));
  header[8] = 8;                // bit depth
  header[9] = opaque ? 2 : 6;   // colour type
  header[10] = header[11] = 0;  // compression, filter
  header[12] = 0;               // no interlacing
  pixelBytes = opaque ? 3 : 4;
  lineBytes = 1 + pixelBytes * width;
  dataBytes = lineBytes * height;
  blocks = (dataBytes + kBlockSize - 1) / kBlockSize;

  // The pieces of the stream through the IDAT buffer, as the cut says.
  chunks.clear();
  uint64_t at = 0;    // where in the stream the next piece starts
  uint64_t fill = 0;  // what the buffer holds
  auto push = [&](uint64_t length) {
    while (length > kIdatBufferSize - fill) {
      if (fill == 0) {
        chunks.push_back({at, length, 0});
        at += length;
        return;
      }
      const uint64_t n = kIdatBufferSize - fill;
      chunks.push_back({at - fill, kIdatBufferSize, 0});
      at += n;
      length -= n;
      fill = 0;
    }
    fill += length;
    at += length;
  };
  push(sizeof kZlibHeader);
  for (uint64_t b = 0; b < blocks; ++b) {
    push(1);
    push(4);
    push(b + 1 < blocks ? kBlockSize : dataBytes - kBlockSize * (blocks - 1));
  }
  push(1);
  push(4);
  push(kAdlerBytes);
  if (fill > 0) chunks.push_back({at - fill, fill, 0});
  uint64_t file = kFileHead;
  for (Chunk& c : chunks) {
    c.file = file;
    file += kChunkFraming + c.length;
  }
  fileBytes = file + kChunkFraming;  // IEND

  pieces.clear();
  uint64_t stream = 0;
  for (size_t c = 0, first = 0; c < chunks.size(); ++c) {
    stream += chunks[c].length;
    const bool last = c + 1 == chunks.size();
    if (stream < kPieceStream && !last) continue;
    const uint64_t streamBegin = chunks[first].stream;
    pieces.push_back({first, c + 1, first == 0 ? 0 : chunks[first].file,
                      last ? fileBytes : chunks[c].file + kChunkFraming + chunks[c].length,
                      dataBefore(streamBegin + stream) - dataBefore(streamBegin)});
    first = c + 1;
    stream = 0;
  }
  adlers.assign(pieces.size(), 1);
}

uint64_t PngEncoder::Encoding::dataBefore(uint64_t at) const {
  if (at <= sizeof kZlibHeader) return 0;
  if (at >= streamEnd()) return dataBytes;
  const uint64_t block = (at - sizeof kZlibHeader) / kBlockSpan;
  const uint64_t within = (at - sizeof kZlibHeader) % kBlockSpan;
  return block * kBlockSize + (within > kBlockHead ? within - kBlockHead : 0);
}

void PngEncoder::Encoding::convert(uint64_t begin, uint64_t end, uint8_t* out) const {
  const RowKernels& kernels = activeRowKernels();
  const bool straight = image->alphaMode() == AlphaMode::Straight;
  const auto rows = static_cast<uint64_t>(image->height());
  for (uint64_t r = begin / lineBytes; r < rows && r * lineBytes < end; ++r) {
    const uint64_t line = r * lineBytes;
    uint64_t from = std::max(begin, line);
    const uint64_t to = std::min(end, line + lineBytes);
    if (from == line) {
      out[line - begin] = 0;  // filter type None
      ++from;
    }
    if (from >= to) continue;
    // Whole pixels, the first and last perhaps reaching past the range.
    const uint64_t first = (from - line - 1) / pixelBytes;
    const uint64_t count = (to - line - 1 + pixelBytes - 1) / pixelBytes - first;
    const uint64_t place = line + 1 + first * pixelBytes;
    uint8_t* dst = place >= begin ? out + (place - begin) : out - (begin - place);
    const uint8_t* src = image->row(static_cast<int64_t>(r)) + first * image->samplesPerPixel();
    if (image->samplesPerPixel() == 3) {
      std::memcpy(dst, src, count * 3);  // an opaque image, written as one
    } else if (opaque) {
      kernels.toRgb(src, count, dst);
    } else if (straight) {
      std::memcpy(dst, src, count * 4);
    } else {
      kernels.toStraight(src, count, dst);
    }
  }
}

template <class Data, class Fixed>
void PngEncoder::Encoding::walkStream(uint64_t begin, uint64_t end, uint8_t* out, uint32_t adler,
                                      Data data, Fixed fixed) const {
  const uint64_t tail = streamEnd();
  uint64_t at = begin;
  while (at < end) {
    uint64_t n = 1;
    if (at < sizeof kZlibHeader) {
      fixed(out, kZlibHeader[at]);
    } else if (at < tail) {
      const uint64_t block = (at - sizeof kZlibHeader) / kBlockSpan;
      const uint64_t within = (at - sizeof kZlibHeader) % kBlockSpan;
      const uint64_t length = block + 1 < blocks ? kBlockSize : dataBytes - kBlockSize * block;
      if (within < kBlockHead) {
        const auto len = static_cast<uint16_t>(length);
        const auto nlen = static_cast<uint16_t>(~len);
        const uint8_t head[kBlockHead] = {
            0x00, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(nlen), static_cast<uint8_t>(nlen >> 8)};
        fixed(out, head[within]);
      } else {
        const uint64_t offset = within - kBlockHead;
        n = std::min(end - at, length - offset);
        data(block * kBlockSize + offset, n, out);
      }
    } else if (at - tail < sizeof kStreamEnd) {
      fixed(out, kStreamEnd[at - tail]);
    } else {
      uint8_t sum[kAdlerBytes];
      putBigEndian32(sum, adler);
      fixed(out, sum[at - tail - sizeof kStreamEnd]);
    }
    out += n;
    at += n;
  }
}

std::span<const uint8_t> PngEncoder::Encoding::make(size_t k, Slot& slot) {
  const Piece& piece = pieces[k];
  const bool last = k + 1 == pieces.size();
  const uint64_t fileLength = piece.fileEnd - piece.fileBegin;
  if (slot.memory.size() < fileLength) {
    // A whole piece takes a whole huge page: fresh memory costs a fault a
    // page, and the block is kept for the next piece.
    slot.memory = Bytes();
    slot.memory.resize(blockBytes(
        fileLength >= kPieceStream ? std::max<uint64_t>(fileLength, kLargeBlockFrom) : fileLength));
    sys::adviseHugePages(slot.memory);
  }
  uint8_t* const file = slot.memory.data();
  auto chunkData = [&](const Chunk& c) { return file + (c.file - piece.fileBegin) + 8; };

  // The image data first, converted straight into its places, as the
  // pixels converted whole at a run's ends spill into the bytes around it,
  // which come after. The Adler-32 follows the runs in the stream's order.
  uint32_t adler = 1;
  for (size_t c = piece.firstChunk; c < piece.endChunk; ++c) {
    walkStream(
        chunks[c].stream, chunks[c].stream + chunks[c].length, chunkData(chunks[c]), 0,
        [&](uint64_t d, uint64_t n, uint8_t* at) {
          convert(d, d + n, at);
          adler = adler32(adler, {at, n});
        },
        [](uint8_t*, uint8_t) {});
  }
  adlers[k] = adler;
  if (last) {
    adler = 1;  // now the whole stream's
    for (size_t j = 0; j < pieces.size(); ++j) {
      adler = combineAdler32(adler, adlers[j], pieces[j].dataLength);
    }
  }

  if (k == 0) {
    std::memcpy(file, kSignature, sizeof kSignature);
    putChunk(file + sizeof kSignature, kIhdr, header);
  }
  for (size_t c = piece.firstChunk; c < piece.endChunk; ++c) {
    const Chunk& chunk = chunks[c];
    uint8_t* const data = chunkData(chunk);
    putBigEndian32(data - 8, static_cast<uint32_t>(chunk.length));
    std::memcpy(data - 4, kIdat, 4);
    walkStream(
        chunk.stream, chunk.stream + chunk.length, data, adler, [](uint64_t, uint64_t, uint8_t*) {},
        [](uint8_t* at, uint8_t byte) { *at = byte; });
    putBigEndian32(data + chunk.length, crc32(0, {data - 4, chunk.length + 4}));
  }
  if (last) putChunk(file + (fileLength - kChunkFraming), kIend, {});
  return {file, static_cast<size_t>(fileLength)};
}

Status checkPngSize(int64_t width, int64_t height) {
  constexpr int64_t kLimit = int64_t{1} << 32;
  if (width < 1 || height < 1 || width >= kLimit || height >= kLimit) {
    return Error{"png: invalid format: invalid image size: " + std::to_string(width) + "x" +
                 std::to_string(height)};
  }
  return {};
}

Status encodePng(ByteSink& sink, const RgbaImage& image) {
  PngEncoder encoder;
  sys::ThreadPool serial(1);
  return encoder.encode(sink, image, serial);
}

PngEncoder::PngEncoder() : encoding_(std::make_unique<Encoding>()) {}
PngEncoder::~PngEncoder() = default;

Status PngEncoder::encode(ByteSink& sink, const RgbaImage& image, sys::ThreadPool& pool,
                          std::optional<bool> knownOpaque) {
  if (Status s = checkPngSize(image.width(), image.height()); !s.ok()) return s;
  Encoding& e = *encoding_;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.sink = nullptr;  // no pieces at places for abandon() to wait for
  }
  e.layOut(image, knownOpaque ? *knownOpaque : isOpaque(image, pool));
  for (size_t k = 0; k < e.pieces.size(); ++k) {
    if (Status s = sink.write(e.make(k, e.sequential)); !s.ok()) return s;
  }
  return {};
}

Status PngEncoder::start(PlacedSink& sink, const RgbaImage& image, bool opaque) {
  if (Status s = checkPngSize(image.width(), image.height()); !s.ok()) return s;
  Encoding& e = *encoding_;
  e.layOut(image, opaque);
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.sink = &sink;
    e.next = e.done = e.running = 0;
    e.lastTaken = e.complete = e.failed = e.outOfMemory = e.cut = false;
    e.failedPiece = 0;
    e.error = {};
  }
  // Old bytes past the new end would follow the end chunk once it is in.
  return sink.cutTo(e.fileBytes);
}

void PngEncoder::work(size_t most) {
  Encoding& e = *encoding_;
  const size_t last = e.pieces.size() - 1;
  std::unique_ptr<Encoding::Slot> slot;
  for (size_t made = 0;; ++made) {
    size_t k = 0;
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      if (slot) {
        slot->next = std::move(e.freeSlots);
        e.freeSlots = std::move(slot);
      }
      if (e.failed || e.complete || made == most) return;
      if (e.next < last) {
        k = e.next++;
      } else if (e.done == last && !e.lastTaken) {
        e.lastTaken = true;
        k = last;
      } else {
        return;  // the last piece waits for those under way; their maker takes it
      }
      ++e.running;
      if (e.freeSlots) {
        slot = std::move(e.freeSlots);
        e.freeSlots = std::move(slot->next);
      }
    }
    Status s;
    bool memory = false;
    try {
      if (!slot) slot = std::make_unique<Encoding::Slot>();
      s = e.sink->writeAt(e.pieces[k].fileBegin, e.make(k, *slot));
    } catch (const std::bad_alloc&) {
      memory = true;
    }
    std::lock_guard<std::mutex> lock(e.mutex);
    --e.running;
    if (memory || !s.ok()) {
      e.fail(k, std::move(s), memory);
    } else if (k == last) {
      e.complete = true;
    } else {
      ++e.done;
    }
    if (e.complete || (e.failed && e.running == 0)) e.finished.notify_all();
  }
}

size_t PngEncoder::piecesLeft() {
  Encoding& e = *encoding_;
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.failed) return 0;
  return e.pieces.size() - e.next - (e.lastTaken ? 1 : 0);
}

Status PngEncoder::wait() {
  Encoding& e = *encoding_;
  std::unique_lock<std::mutex> lock(e.mutex);
  e.finished.wait(lock, [&e] { return e.complete || (e.failed && e.running == 0); });
  if (e.complete) return {};
  e.cutBack();
  if (e.outOfMemory) throw std::bad_alloc();
  return e.error;
}

void PngEncoder::abandon() {
  Encoding& e = *encoding_;
  std::unique_lock<std::mutex> lock(e.mutex);
  if (e.sink == nullptr) return;
  // The first piece not taken is where the file stops, unless one taken
  // before it fails.
  if (!e.complete && !e.failed) {
    e.fail(e.lastTaken ? e.pieces.size() - 1 : e.next, Error{"png: abandoned"}, false);
  }
  e.finished.wait(lock, [&e] { return e.complete || e.running == 0; });
  e.cutBack();
}

}  // namespace fm::output
