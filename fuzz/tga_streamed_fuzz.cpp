// A large TGA file read as it is laid on against the same bytes read whole:
// the header read at its places, the check over the open file and the bands
// read a few at a time give the pixels of the whole buffer's header read,
// check and decode, or the same error at the same moment of a run (a
// failed read before the input's "decoded:" line, pixel data cut short
// after it, as the check reports them). The file may be cut, or a read of
// it fail, at any read. Also: the check's walk over run-length packets,
// begun on first bytes of any growth, changes nothing the check reports.
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_tga_streamed
//   build/fuzz/fuzz/fuzz_tga_streamed build/fuzz/corpus/tga_streamed build/fuzz/seeds/tga_streamed
// Input: eight control bytes, then the file. Control: [0] the growth of the
// walk's steps; [1] bits 0-1 what befalls the file at read [1] >> 2 (1 cut,
// 2 a failed read); [2..4] where it is cut, modulo its size + 1; [5] the
// file repeated to [5] * 8 KiB where that is more (data stored plainly
// only: run-length packets of a few bytes claim many pixels); [6..7] the
// order of the bands, the staging each is read into and whether it is read
// through, decoded or decoded without alpha.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/input.h"

namespace {

using fm::input::TgaFrame;
using fm::input::TgaInfo;

constexpr size_t kControl = 8;
constexpr char kFailure[] = "read f: input/output error";

void require(bool holds) {
  if (!holds) std::abort();
}

uint32_t next(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  return state >> 8;
}

// The file, of the bytes given when it was opened. At read `when` it is cut
// to `cutTo` bytes (cut), or that read fails (!cut). It notes the first
// place at which a read came short since the note was last cleared.
class File final : public fm::sys::InputFile {
 public:
  File(std::span<const uint8_t> bytes, bool cut, size_t when, size_t cutTo)
      : bytes_(bytes), cut_(cut), when_(when), cutTo_(cutTo), length_(bytes.size()) {}
  fm::Status readAllInto(fm::Bytes&, fm::sys::ThreadPool&, const ReadProgress&) override {
    return fm::Error{"read f: not read whole here"};
  }
  std::optional<uint64_t> placedSize() const override { return bytes_.size(); }
  fm::Result<size_t> readAt(uint64_t at, std::span<uint8_t> out) override {
    if (reads_++ == when_) {
      if (!cut_) {
        failed_ = true;
        return fm::Error{kFailure};
      }
      length_ = cutTo_;
    }
    const size_t n = at < length_ ? std::min(out.size(), length_ - static_cast<size_t>(at)) : 0;
    if (n > 0) std::memcpy(out.data(), bytes_.data() + at, n);
    if (n < out.size()) shortAt_ = std::min(shortAt_, static_cast<size_t>(at) + n);
    return n;
  }
  void rewind() override {}
  fm::Status close() override { return {}; }

  bool failed() const { return failed_; }
  bool cut() const { return length_ < bytes_.size(); }
  size_t shortAt() const { return shortAt_; }
  void clearNotes() {
    failed_ = false;
    shortAt_ = SIZE_MAX;
  }

 private:
  std::span<const uint8_t> bytes_;
  bool cut_;
  size_t when_;
  size_t cutTo_;
  size_t length_;
  size_t reads_ = 0;
  bool failed_ = false;
  size_t shortAt_ = SIZE_MAX;
};

// What a check shows: its error, or the pixels of its frame.
bool sameCheck(const fm::Result<TgaFrame>& a, const fm::Result<TgaFrame>& b) {
  if (!a || !b) return !a && !b && a.error().text == b.error().text;
  const fm::RgbaImage x = fm::decodeAll(a.value());
  const fm::RgbaImage y = fm::decodeAll(b.value());
  return std::ranges::equal(x.samples(), y.samples());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControl) return 0;
  const uint8_t* c = data;
  std::vector<uint8_t> file(data + kControl, data + size);
  const size_t grown = size_t{c[5] % 128u} << 13;
  if (file.size() >= 3 && grown > file.size() && (file[2] & 8u) == 0) {
    const size_t given = file.size();
    file.reserve(grown);
    for (size_t i = given; i < grown; ++i) file.push_back(file[i % given]);
  }
  const std::span<const uint8_t> bytes(file);

  // The whole read: a refused header shows before the input's line, a
  // refused check after it. The walk begun early leaves the check as it is.
  const fm::Result<TgaInfo> info = fm::input::readTgaHeader(bytes);
  std::optional<fm::Result<TgaFrame>> whole;
  if (info) {
    whole.emplace(TgaFrame::check(info.value(), bytes));
    fm::input::TgaEarlyWalk walk;
    uint32_t growth = c[0];
    for (size_t n = 0, parts = 0; n < bytes.size() && parts < 64; ++parts) {
      n = std::min(bytes.size(), n + 1 + next(growth) % (size_t{1} << (c[0] % 20)));
      walk.advance(bytes.first(n));
    }
    require(sameCheck(TgaFrame::check(info.value(), bytes, &walk), *whole));
  }

  // The streamed read, over the file as it was when opened. A failed read
  // is its error; a header at fault or a file cut since leaves the file to
  // a whole read; any other header is the whole read's.
  const unsigned befalls = c[1] & 3u;
  const size_t cutTo = (size_t{c[2]} | size_t{c[3]} << 8 | size_t{c[4]} << 16) % (bytes.size() + 1);
  File f(bytes, befalls == 1, befalls == 1 || befalls == 2 ? size_t{c[1]} >> 2 : SIZE_MAX, cutTo);
  const std::optional<fm::Result<TgaInfo>> at = fm::input::readTgaHeaderAt(f, bytes.size());
  if (f.failed()) {
    require(at && !*at && at->error().text == kFailure);
    return 0;
  }
  if (!at) {
    require(!info || f.cut());
    return 0;
  }
  require(at->ok() && info && at->value() == info.value());
  if (!TgaFrame::streams(info.value())) return 0;
  f.clearNotes();
  const fm::Result<TgaFrame> streamed = TgaFrame::checkStreamed(info.value(), f, bytes.size());
  if (!streamed) {
    require(!*whole && whole->error().text == streamed.error().text);
    return 0;
  }
  require(whole->ok());
  const TgaFrame& frame = streamed.value();
  const TgaFrame& held = whole->value();
  require(frame.opaque() == held.opaque() && frame.alphaMode() == held.alphaMode());

  // The bands in any order, into either of two stagings (two threads'),
  // each read through or decoded with or without alpha.
  const fm::RgbaImage expected = fm::decodeAll(held);
  const auto width = static_cast<size_t>(info->width);
  const size_t rows = fm::bandRows(info->width);
  const size_t bands = frame.bands();
  std::vector<uint8_t> staging(2 * frame.stagingBytes());
  fm::BandStaging stagings[2] = {{staging.data()}, {staging.data() + frame.stagingBytes()}};
  fm::RgbaImage decoded(frame.bounds(), frame.alphaMode());
  std::vector<uint8_t> rgb(expected.samples().size() / 4 * 3);
  std::vector<uint8_t> scratch(rows * width * 4);
  std::vector<unsigned> how(bands);
  uint32_t order = uint32_t{c[6]} | uint32_t{c[7]} << 8;
  const size_t first = bands == 0 ? 0 : next(order) % bands;
  const bool backwards = (next(order) & 1) != 0;
  for (size_t i = 0; i < bands; ++i) {
    const size_t band = (backwards ? first + bands - i : first + i) % bands;
    fm::BandStaging& mine = stagings[next(order) & 1];
    how[band] = next(order) % (frame.opaque() ? 3u : 2u);
    if (how[band] == 0) frame.readStagedBand(band, mine);
    if (how[band] == 1) {
      frame.decodeStagedBand(band, decoded.row(static_cast<int64_t>(band * rows)), mine);
    }
    if (how[band] == 2) {
      frame.decodeStagedOpaqueBand(band, rgb.data() + band * rows * width * 3, scratch.data(),
                                   mine);
    }
  }

  // A failed read shows before the line, as a whole read's does; pixel data
  // cut short show after it what the check shows for the bytes up to the
  // first read that came short; else the pixels are the whole read's.
  const std::optional<TgaFrame::StreamFailure> failure = frame.streamFailure();
  if (f.failed()) {
    require(failure && !failure->cutShort && failure->error.text == kFailure);
    return 0;
  }
  const fm::Result<TgaFrame> cut =
      TgaFrame::check(info.value(), bytes.first(std::min(f.shortAt(), bytes.size())));
  if (!cut) {
    require(failure && failure->cutShort && failure->error.text == cut.error().text);
    return 0;
  }
  require(!failure);
  std::vector<uint8_t> heldRgb(rows * width * 3);
  for (size_t band = 0; band < bands; ++band) {
    const size_t pixels = fm::rowsOfBand(info->width, info->height, band) * width;
    const uint8_t* want = expected.row(static_cast<int64_t>(band * rows));
    if (how[band] == 1) {
      require(std::memcmp(decoded.row(static_cast<int64_t>(band * rows)), want, pixels * 4) == 0);
    }
    if (how[band] != 2) continue;
    held.decodeOpaqueBand(band, heldRgb.data(), scratch.data());
    for (size_t p = 0; p < pixels; ++p) {
      require(want[p * 4 + 3] == 255 &&
              std::memcmp(rgb.data() + (band * rows * width + p) * 3, want + p * 4, 3) == 0 &&
              std::memcmp(heldRgb.data() + p * 3, want + p * 4, 3) == 0);
    }
  }
  return 0;
}
