// Input: listing the frames that a pattern names, and decoding TGA frames.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "pixels/pixels.h"
#include "system/parallel.h"
#include "system/system.h"

namespace fm::input {

// The files that pattern names, in frame order (see input/path.h for the
// matching rules). The only failure is "syntax error in pattern", noticed
// when matching reaches the fault; unreadable directories add nothing.
Result<std::vector<std::string>> listInputFiles(const std::string& pattern, sys::FileSystem& fs,
                                                sys::PathStyle style);

// What the header and footer of a TGA file say, without decoding pixels:
// the size and alpha mode, and the layout that decoding follows.
struct TgaInfo {
  int64_t width = 0;
  int64_t height = 0;
  AlphaMode alphaMode = AlphaMode::Straight;

  struct Layout {
    size_t idLength = 0;
    uint8_t mapType = 0;
    uint8_t kind = 2;  // 1 colour-mapped, 2 true-colour, 3 grey
    bool runLength = false;
    uint32_t mapFirst = 0;
    uint32_t mapLength = 0;
    uint32_t entrySize = 0;
    uint32_t depth = 0;
    bool mirrored = false;  // rows stored right to left
    bool topDown = false;   // the first stored row is the top one
    bool alpha = false;     // whether stored alpha counts
    friend bool operator==(const Layout&, const Layout&) = default;
  } layout;
  friend bool operator==(const TgaInfo&, const TgaInfo&) = default;
};

// Reads the header and footer of a whole file's bytes.
Result<TgaInfo> readTgaHeader(std::span<const uint8_t> bytes);

// The same for a file of size bytes, from the few bytes it looks at, read
// at their places (file.placedSize() must give a size). A failed read is
// the error, as it is for the whole file's. Nothing where the header is at
// fault, or the file turned out shorter than size (it changed since it was
// opened): the caller then reads it whole, which shows what is wrong first,
// a read of a later byte that fails included.
std::optional<Result<TgaInfo>> readTgaHeaderAt(sys::InputFile& file, uint64_t size);

// Where a band's first stored row begins in run-length data: at the packet
// whose pixels include it, of which `skip` belong to earlier rows.
struct PacketResume {
  size_t pos = 0;  // of the packet's header byte
  uint64_t skip = 0;
};

// How far a walk over run-length packets has come: the next packet's
// header, the pixels left, the next band start to note and those noted.
struct PacketWalk {
  size_t pos = 0;
  uint64_t left = 0;
  size_t next = 0;
  std::vector<PacketResume> resumes;  // per band
};

// The walk that TgaFrame::check makes over run-length packets, begun while
// the file is still read: each time more of the file's first bytes are in,
// the packets they hold whole are walked, while those bytes are still in
// the processor's cache, and check goes on from where it stopped. It
// reports nothing of its own: a packet cut short or at fault stops it, and
// check meets the same fault again. What check reports is the same with
// it or without it.
class TgaEarlyWalk {
 public:
  // bytes: the file's first bytes, more of them than at the call before.
  // Any thread, one at a time; never throws.
  void advance(std::span<const uint8_t> bytes) noexcept;

 private:
  friend class TgaFrame;
  bool started_ = false;
  bool stopped_ = false;
  TgaInfo info_;  // of the header's first bytes; the footer may change alpha
  PacketWalk walk_;
};

// The pixel data of a TGA file, checked in full and ready to decode a band
// of rows at a time. It refers to the file's bytes, which must outlive it.
class TgaFrame final : public FrameSource {
 public:
  // Checks the colour map and the pixel data of a file whose header
  // readTgaHeader gave info: every error that decoding could meet is found
  // here, in the order a decoder filling pixels one by one would meet it,
  // and nothing is allocated for pixels.
  // With early, the walk over run-length packets goes on from where early
  // left it, if early walked this file's header.
  static Result<TgaFrame> check(const TgaInfo& info, std::span<const uint8_t> bytes,
                                TgaEarlyWalk* early = nullptr);

  // Whether checkStreamed takes a file of that header: pixel data stored
  // plainly and not palette indices, so that their check looks at the
  // file's size alone.
  static bool streams(const TgaInfo& info);
  // check for a file of size bytes (its placedSize()) whose pixel data are
  // not held but read from it as the bands are decoded, a few at a time,
  // into the staging of the thread that decodes them. The file must
  // outlive the frame and stay open. Its other bytes (the image ID, a
  // colour map, what follows the pixel data) are read here and dropped, so
  // that every byte of the file is read once; what those reads meet shows
  // in streamFailure() as the pixel data's reads' does.
  static Result<TgaFrame> checkStreamed(const TgaInfo& info, sys::InputFile& file, uint64_t size);

  // What a streamed frame's reads met, once every band is decoded (a band
  // whose bytes could not all be read is decoded from zeros): a read that
  // failed, which the file's read reports as a whole read would, or pixel
  // data cut short, the file having shrunk since, which cutShort reports as
  // check reports such data. The one first in the file. Throws
  // std::bad_alloc where a failure's text could not be had.
  struct StreamFailure {
    Error error;
    bool cutShort = false;
  };
  std::optional<StreamFailure> streamFailure() const;
  // Reads the stored bytes of the bands that hold band into staging, as
  // decodeStagedBand would, without decoding them: a streamed frame's pixel
  // data read through, as a whole read would read them, where none is laid
  // on. Nothing for a frame that holds its bytes.
  void readStagedBand(size_t band, BandStaging& staging) const;

  Rect bounds() const override { return {0, 0, info_.width, info_.height}; }
  AlphaMode alphaMode() const override { return info_.alphaMode; }
  bool opaque() const override { return opaque_; }
  void decodeBand(size_t band, uint8_t* out) const override;
  void decodeOpaqueBand(size_t band, uint8_t* out, uint8_t* scratch) const override;
  size_t bandsPerRead() const override;
  size_t stagingBytes() const override;
  void decodeStagedBand(size_t band, uint8_t* out, BandStaging& staging) const override;
  void decodeStagedOpaqueBand(size_t band, uint8_t* out, uint8_t* scratch,
                              BandStaging& staging) const override;

 private:
  struct Decoder;  // the variants of decodeBand (and decodeOpaqueBand), by pixel layout
  using DecodeFn = void (*)(const TgaFrame&, size_t band, uint8_t* out);
  // The plain variants over stored rows that start at row `first` of the
  // pixel data, at `rows`, and end at `end`.
  using RowsFn = void (*)(const TgaFrame&, size_t band, uint8_t* out, const uint8_t* rows,
                          size_t first, const uint8_t* end);

  // The file a streamed frame reads, and the first failure of its reads.
  struct Stream {
    sys::InputFile* file = nullptr;
    std::mutex mutex;
    uint64_t failedAt = UINT64_MAX;
    std::optional<StreamFailure> failure;
    bool outOfMemory = false;  // for a failure's text
  };

  TgaFrame(const TgaInfo& info, std::span<const uint8_t> bytes) : info_(info), bytes_(bytes) {}
  // The stored bytes of the bands that hold band, in staging.
  const uint8_t* staged(size_t band, BandStaging& staging) const;
  // Band band decoded by rows from staging.
  void decodeStaged(RowsFn rows, size_t band, uint8_t* out, BandStaging& staging) const;
  // Reads out.size() bytes from at, noting a failure (a read that fails, or
  // one that comes short within the pixel data) for streamFailure(); the
  // bytes read.
  size_t readNoting(uint64_t at, std::span<uint8_t> out, bool pixelData) const;
  // The stored rows of bands first .. first + count - 1: [first, second).
  std::pair<size_t, size_t> storedRows(size_t first, size_t count) const;
  size_t rowBytes() const;

  TgaInfo info_;
  std::span<const uint8_t> bytes_;
  size_t pixelData_ = 0;  // offset of the first pixel value or packet
  bool opaque_ = false;
  DecodeFn decode_ = nullptr;
  DecodeFn decodeOpaque_ = nullptr;  // three samples a pixel, where there is a variant
  RowsFn rows_ = nullptr;            // streamed only, and the same for three samples
  RowsFn rowsOpaque_ = nullptr;
  std::shared_ptr<Stream> stream_;     // streamed only
  std::vector<PacketResume> resumes_;  // per band, run-length data only
  uint8_t palette_[256 * 4] = {};      // RGBA by pixel value, colour-mapped only
};

// The whole image of a file's bytes: readTgaHeader, TgaFrame::check, then
// every band, shared among the pool's threads when one is given.
Result<RgbaImage> decodeTga(std::span<const uint8_t> bytes, sys::ThreadPool* pool = nullptr);

}  // namespace fm::input
