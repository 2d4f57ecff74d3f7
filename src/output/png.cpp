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

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "output/checksum.h"
#include "output/output.h"
#include "pixels/rows.h"
#include "system/parallel.h"
#include "system/system.h"

namespace fm::output {
namespace {

constexpr size_t kBlockSize = 65535;
constexpr size_t kIdatBufferSize = 32768;
// About this many bytes of image data are converted at a time.
constexpr size_t kGroupBytes = size_t{1} << 20;
constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
constexpr uint8_t kFinalBlockHeader[1] = {0x01};
constexpr uint8_t kFinalBlockLength[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
constexpr uint8_t kIend[4] = {'I', 'E', 'N', 'D'};

void putBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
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

// Writes chunks to the sink and carries the zlib stream through its stored
// blocks and the IDAT buffer. The first failed write is returned at once by
// every call, and nothing is written after it.
class PngWriter {
 public:
  // block and idat: the encoder's memory for a stored block and for an
  // IDAT chunk, kept from one image to the next.
  PngWriter(ByteSink& sink, Bytes& block, Bytes& idat)
      : sink_(sink),
        idatTypeCrc_(crc32(0, kIdat)),
        block_(block),
        idat_(idat),
        idatCrc_(idatTypeCrc_) {
    block_.resize(kBlockSize);
    idat_.resize(kIdatBufferSize);
  }

  Status writeRaw(std::span<const uint8_t> bytes) { return sink_.write(bytes); }

  Status writeChunk(std::span<const uint8_t, 4> type, std::span<const uint8_t> data) {
    return writeChunk(type, data, crc32(crc32(0, type), data));
  }

  Status startStream() { return push(kZlibHeader); }

  // The next bytes of image data.
  Status addImageData(std::span<const uint8_t> data) {
    adler_ = adler32(adler_, data);
    while (!data.empty()) {
      if (blockFill_ == kBlockSize) {
        if (Status s = emitBlock(); !s.ok()) return s;
      }
      if (blockFill_ == 0 && data.size() > kBlockSize) {
        // A whole block with more to come goes out from where it is.
        if (Status s = emitBlock(data.first(kBlockSize)); !s.ok()) return s;
        data = data.subspan(kBlockSize);
        continue;
      }
      const size_t n = std::min(data.size(), kBlockSize - blockFill_);
      std::memcpy(block_.data() + blockFill_, data.data(), n);
      blockFill_ += n;
      data = data.subspan(n);
    }
    return {};
  }

  Status finishStream() {
    if (blockFill_ > 0) {
      if (Status s = emitBlock(); !s.ok()) return s;
    }
    if (Status s = push(kFinalBlockHeader); !s.ok()) return s;
    if (Status s = push(kFinalBlockLength); !s.ok()) return s;
    uint8_t adler[4];
    putBigEndian32(adler, adler_);
    if (Status s = push(adler); !s.ok()) return s;
    if (idatFill_ == 0) return {};
    Status s = writeChunk(kIdat, std::span(idat_).first(idatFill_), idatCrc_);
    idatFill_ = 0;
    idatCrc_ = idatTypeCrc_;
    return s;
  }

 private:
  Status writeChunk(std::span<const uint8_t, 4> type, std::span<const uint8_t> data, uint32_t crc) {
    uint8_t head[8];
    putBigEndian32(head, static_cast<uint32_t>(data.size()));
    std::memcpy(head + 4, type.data(), 4);
    if (Status s = sink_.write(head); !s.ok()) return s;
    if (!data.empty()) {
      if (Status s = sink_.write(data); !s.ok()) return s;
    }
    uint8_t tail[4];
    putBigEndian32(tail, crc);
    return sink_.write(tail);
  }

  Status emitBlock() {
    Status s = emitBlock(std::span(block_).first(blockFill_));
    blockFill_ = 0;
    return s;
  }

  Status emitBlock(std::span<const uint8_t> payload) {
    const uint8_t header[1] = {0x00};
    const auto len = static_cast<uint16_t>(payload.size());
    const auto nlen = static_cast<uint16_t>(~len);
    const uint8_t lengths[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                static_cast<uint8_t>(nlen), static_cast<uint8_t>(nlen >> 8)};
    if (Status s = push(header); !s.ok()) return s;
    if (Status s = push(lengths); !s.ok()) return s;
    return push(payload);
  }

  // Hands one piece of the stream to the IDAT buffer, letting out chunks as
  // the cut above says.
  Status push(std::span<const uint8_t> piece) {
    while (piece.size() > kIdatBufferSize - idatFill_) {
      if (idatFill_ == 0) return writeChunk(kIdat, piece, crc32(idatTypeCrc_, piece));
      const size_t n = kIdatBufferSize - idatFill_;
      append(piece.first(n));
      piece = piece.subspan(n);
      Status s = writeChunk(kIdat, std::span(idat_).first(kIdatBufferSize), idatCrc_);
      if (!s.ok()) return s;
      idatFill_ = 0;
      idatCrc_ = idatTypeCrc_;
    }
    append(piece);
    return {};
  }

  // The chunk's CRC follows the buffer as it fills, while the bytes are warm.
  void append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(idat_.data() + idatFill_, bytes.data(), bytes.size());
    idatFill_ += bytes.size();
    idatCrc_ = crc32(idatCrc_, bytes);
  }

  ByteSink& sink_;
  const uint32_t idatTypeCrc_;
  Bytes& block_;
  size_t blockFill_ = 0;
  Bytes& idat_;
  size_t idatFill_ = 0;
  uint32_t idatCrc_;
  uint32_t adler_ = 1;  // the Adler-32 of no bytes
};

}  // namespace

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

Status PngEncoder::encode(ByteSink& sink, const RgbaImage& image, sys::ThreadPool& pool,
                          std::optional<bool> knownOpaque) {
  const int64_t w = image.width();
  const int64_t h = image.height();
  if (Status s = checkPngSize(w, h); !s.ok()) return s;
  const auto width = static_cast<size_t>(w);
  const bool opaque = knownOpaque ? *knownOpaque : isOpaque(image, pool);

  uint8_t header[13];
  putBigEndian32(header, static_cast<uint32_t>(w));
  putBigEndian32(header + 4, static_cast<uint32_t>(h));
  header[8] = 8;                // bit depth
  header[9] = opaque ? 2 : 6;   // colour type
  header[10] = header[11] = 0;  // compression, filter
  header[12] = 0;               // no interlacing

  PngWriter writer(sink, block_, idat_);
  if (Status s = writer.writeRaw(kSignature); !s.ok()) return s;
  if (Status s = writer.writeChunk(kIhdr, header); !s.ok()) return s;
  if (Status s = writer.startStream(); !s.ok()) return s;

  const size_t pixelBytes = opaque ? 3 : 4;
  const size_t lineBytes = 1 + pixelBytes * width;
  const size_t rows = static_cast<size_t>(h);
  // A straight image needs no conversion; merged frames are premultiplied.
  const bool straight = image.alphaMode() == AlphaMode::Straight;
  const RowKernels& kernels = activeRowKernels();
  auto convertRows = [&](size_t first, size_t count, uint8_t* out) {
    for (size_t k = 0; k < count; ++k, out += lineBytes) {
      const uint8_t* in = image.row(static_cast<int64_t>(first + k));
      out[0] = 0;  // filter type None
      if (opaque) {
        kernels.toRgb(in, width, out + 1);
      } else if (straight) {
        std::memcpy(out + 1, in, width * 4);
      } else {
        kernels.toStraight(in, width, out + 1);
      }
    }
  };

  // Lines are converted a group at a time into one of two buffers: while
  // one group goes into the stream (checksums, chunks, the sink's writes),
  // a helper converts the next into the other.
  const size_t groupRows = std::min(std::max<size_t>(1, kGroupBytes / lineBytes), rows);
  const size_t groupBytes = groupRows * lineBytes;
  if (lines_.size() < 2 * groupBytes) {
    lines_ = Bytes();  // nothing to keep: the lines are made anew
    lines_.resize(2 * groupBytes);
    sys::adviseHugePages(lines_);
  }
  uint8_t* buffers[2] = {lines_.data(), lines_.data() + groupBytes};
  // The first group, with every thread on it.
  pool.splitWork(groupRows, 1, sys::minParallelRows(width), [&](size_t begin, size_t end, size_t) {
    convertRows(begin, end - begin, buffers[0] + begin * lineBytes);
  });
  Status status;
  for (size_t first = 0, g = 0; first < rows; first += groupRows, ++g) {
    const size_t count = std::min(groupRows, rows - first);
    const size_t next = first + groupRows;
    uint8_t* const current = buffers[g % 2];
    pool.splitWork(next < rows ? 2 : 1, 1, 1, [&](size_t begin, size_t end, size_t) {
      for (size_t task = begin; task < end; ++task) {
        if (task == 0) {
          status = writer.addImageData(std::span(current, count * lineBytes));
        } else {
          convertRows(next, std::min(groupRows, rows - next), buffers[(g + 1) % 2]);
        }
      }
    });
    if (!status.ok()) return status;
  }
  if (Status s = writer.finishStream(); !s.ok()) return s;
  return writer.writeChunk(kIend, {});
}

}  // namespace fm::output
