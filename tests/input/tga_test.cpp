// The TGA decoder on files made in code: each variant's samples, each
// refusal and which one wins, run-length packets, orientation, and files
// whose header claims far more pixels than they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "input/input.h"
#include "pixels/rows.h"
#include "support/tga_file.h"
#include "system/parallel.h"

namespace fm::input {
namespace {

using fixtures::ByteVector;

// A TGA file. Defaults: a 1x1 raw true-colour image of depth 32, rows top to
// bottom, alpha bits 0, followed by a v2 footer without an extension area
// (which changes nothing, but keeps tiny files past the 26-byte minimum).
using Tga = fixtures::TgaFile;

// An image ID that makes a footer-less file at least 26 bytes long, so that
// the pixel data can end the file.
const ByteVector kPad(8, 0xEE);

// A raw colour-mapped image of one row, one pixel per data byte; the map
// holds as many entries as its bytes make.
Tga mapped(uint8_t entrySize, ByteVector map, ByteVector data, uint16_t first = 0) {
  return Tga{.type = 1,
             .mapType = 1,
             .mapFirst = first,
             .mapLength = static_cast<uint16_t>(map.size() / ((entrySize + 1u) / 8)),
             .entrySize = entrySize,
             .width = static_cast<uint16_t>(data.size()),
             .depth = 8,
             .map = std::move(map),
             .data = std::move(data)};
}

// The bytes of t after f has changed it, for rows that differ from a preset
// in a field or two.
template <class F>
ByteVector bytesOf(Tga t, F f) {
  f(t);
  return t.bytes();
}

ByteVector samplesOf(const RgbaImage& image) {
  return {image.samples().begin(), image.samples().end()};
}

// Grey levels as RGBA samples.
ByteVector greys(std::initializer_list<uint8_t> levels) {
  ByteVector out;
  for (uint8_t v : levels) out.insert(out.end(), {v, v, v, 255});
  return out;
}

// A regular file's bytes, read at places as a streamed frame reads them:
// the reads from failAt on fail, and the file may be cut after it was
// opened (its size then still says the old one).
class BytesFile final : public sys::InputFile {
 public:
  explicit BytesFile(ByteVector bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
  Status readAllInto(Bytes& out, sys::ThreadPool&, const ReadProgress&) override {
    out.resize(bytes_.size());
    std::copy(bytes_.begin(), bytes_.end(), out.begin());
    return {};
  }
  std::optional<uint64_t> placedSize() const override { return size_; }
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++reads;
    if (offset + out.size() > failAt) return Error{"read f.tga: input/output error"};
    const size_t n = offset < bytes_.size()
                         ? std::min(out.size(), bytes_.size() - static_cast<size_t>(offset))
                         : 0;
    if (n > 0) std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  void rewind() override {}
  Status close() override { return {}; }

  void cutTo(size_t size) { bytes_.resize(size); }
  uint64_t failAt = UINT64_MAX;
  size_t reads = 0;

 private:
  ByteVector bytes_;
  uint64_t size_;
  std::mutex mutex_;
};

// A file decoded as the run decodes a large one: its header read at its
// places and, where its pixel data allow, the frame streamed from it;
// otherwise read whole.
Result<RgbaImage> decodeAsStreamed(const ByteVector& bytes, sys::ThreadPool* pool = nullptr) {
  BytesFile file(bytes);
  std::optional<Result<TgaInfo>> info = readTgaHeaderAt(file, bytes.size());
  if (info && !*info) return info->error();
  if (!info || !TgaFrame::streams(**info)) return decodeTga(bytes, pool);
  Result<TgaFrame> frame = TgaFrame::checkStreamed(**info, file, bytes.size());
  if (!frame) return decodeTga(bytes, pool);
  Result<TgaFrame> held = TgaFrame::check(**info, bytes);
  EXPECT_TRUE(held.ok());
  if (held) {
    EXPECT_EQ(frame->opaque(), held->opaque());
  }
  RgbaImage image = decodeAll(*frame, pool);
  if (frame->streamFailure()) return Error{"a read failed"};
  return image;
}

struct DecodeCase {
  const char* name;
  ByteVector file;
  ByteVector expected;
  AlphaMode mode = AlphaMode::Straight;
};

void expectDecodes(const DecodeCase& c) {
  SCOPED_TRACE(c.name);
  Result<TgaInfo> info = readTgaHeader(c.file);
  Result<RgbaImage> image = decodeTga(c.file);
  ASSERT_TRUE(info.ok()) << info.error().text;
  ASSERT_TRUE(image.ok()) << image.error().text;
  EXPECT_EQ(samplesOf(*image), c.expected);
  EXPECT_EQ(image->alphaMode(), c.mode);
  EXPECT_EQ(info->alphaMode, c.mode);
  EXPECT_EQ(image->width(), info->width);
  EXPECT_EQ(image->height(), info->height);
  EXPECT_EQ(image->stride(), static_cast<size_t>(info->width) * 4);
  Result<RgbaImage> streamed = decodeAsStreamed(c.file);
  ASSERT_TRUE(streamed.ok()) << streamed.error().text;
  EXPECT_EQ(samplesOf(*streamed), c.expected) << "streamed";
  EXPECT_EQ(streamed->alphaMode(), c.mode) << "streamed";
}

// tga with a footer whose extension area offset is offset.
ByteVector withExtension(uint32_t offset, Tga tga) {
  ByteVector file = tga.bytes();  // default footer: extension offset 0
  for (size_t i = 0; i < 4; ++i)
    file[file.size() - 26 + i] = static_cast<uint8_t>(offset >> (8 * i));
  return file;
}

TEST(DecodeTga, ConvertsEveryVariant) {
  const ByteVector bgra = {1, 2, 3, 4};
  // 0x7fff: all colour bits, alpha bit clear. 0xc020: alpha bit, R = 16, G = 1, B = 0.
  const ByteVector words = {0xff, 0x7f, 0x20, 0xc0};
  const ByteVector white0 = {255, 255, 255, 0}, white = {255, 255, 255, 255},
                   mixed = {132, 8, 0, 255};
  auto concat = [](ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const ByteVector map24 = {1, 2, 3, 4, 5, 6};  // entries (B, G, R)
  const ByteVector unusedMap = {9, 9, 9, 9, 9, 9};

  const DecodeCase cases[] = {
      {"32, alpha bits 8", Tga{.descriptor = 0x28, .data = bgra}.bytes(), {3, 2, 1, 4}},
      {"32, alpha bits 0: alpha from the depth", Tga{.data = bgra}.bytes(), {3, 2, 1, 4}},
      {"32, attributes 0 turns alpha off",
       Tga{.descriptor = 0x28, .data = bgra, .tail = Tga::Tail::Attributes}.bytes(),
       {3, 2, 1, 255}},
      {"32, attributes 2 turns alpha off",
       Tga{.descriptor = 0x28, .data = bgra, .tail = Tga::Tail::Attributes, .attributes = 2}
           .bytes(),
       {3, 2, 1, 255}},
      {"32, attributes 3 keeps alpha",
       Tga{.data = bgra, .tail = Tga::Tail::Attributes, .attributes = 3}.bytes(),
       {3, 2, 1, 4}},
      {"32, attributes 4: premultiplied, samples as stored",
       Tga{.data = bgra, .tail = Tga::Tail::Attributes, .attributes = 4}.bytes(),
       {3, 2, 1, 4},
       AlphaMode::Premultiplied},
      {"24, alpha bits 0", Tga{.depth = 24, .data = {1, 2, 3}}.bytes(), {3, 2, 1, 255}},
      {"16, alpha bits 1: bit 15 is alpha",
       Tga{.width = 2, .depth = 16, .descriptor = 0x21, .data = words}.bytes(),
       concat(white0, mixed)},
      {"16, alpha bits 0: opaque", Tga{.width = 2, .depth = 16, .data = words}.bytes(),
       concat(white, mixed)},
      {"grey 8", Tga{.type = 3, .width = 2, .depth = 8, .data = {7, 200}}.bytes(), greys({7, 200})},
      {"grey 16, alpha bits 8",
       Tga{.type = 3, .depth = 16, .descriptor = 0x28, .data = {7, 9}}.bytes(),
       {7, 7, 7, 9}},
      {"grey 16, alpha bits 0", Tga{.type = 3, .depth = 16, .data = {7, 9}}.bytes(), {7, 7, 7, 9}},
      {"mapped, 24-bit entries", mapped(24, map24, {1, 0}).bytes(), {6, 5, 4, 255, 3, 2, 1, 255}},
      {"mapped, 32-bit entries give alpha", mapped(32, {1, 2, 3, 4}, {0}).bytes(), {3, 2, 1, 4}},
      {"mapped, 32-bit entries, attributes 0",
       bytesOf(mapped(32, {1, 2, 3, 4}, {0}), [](Tga& t) { t.tail = Tga::Tail::Attributes; }),
       {3, 2, 1, 255}},
      {"mapped, 16-bit entries: bit 15 ignored",
       bytesOf(mapped(16, words, {0, 1}), [](Tga& t) { t.descriptor = 0x28; }),
       concat(white, mixed)},
      {"mapped, 15-bit entries as 16", mapped(15, words, {0, 1}).bytes(), concat(white, mixed)},
      {"mapped, first entry index 2: value v is stored entry v - 2",
       mapped(24, map24, {3, 2}, 2).bytes(),
       {6, 5, 4, 255, 3, 2, 1, 255}},
      {"true-colour with a colour map: the map is skipped",
       Tga{.mapType = 1,
           .mapLength = 3,
           .entrySize = 15,
           .depth = 24,
           .map = unusedMap,
           .data = {1, 2, 3}}
           .bytes(),
       {3, 2, 1, 255}},
      {"grey with a colour map: the map is skipped",
       Tga{.type = 3,
           .mapType = 1,
           .mapLength = 2,
           .entrySize = 24,
           .depth = 8,
           .map = unusedMap,
           .data = {5}}
           .bytes(),
       greys({5})},
      {"image ID of 255 bytes skipped whole",
       Tga{.depth = 24, .id = ByteVector(255, 0xAA), .data = {1, 2, 3}}.bytes(),
       {3, 2, 1, 255}},
      {"type 33 is raw colour-mapped",
       bytesOf(mapped(24, map24, {1}), [](Tga& t) { t.type = 33; }),
       {6, 5, 4, 255}},
      {"type 9 is run-length colour-mapped",
       bytesOf(mapped(24, map24, {0x81, 1}), [](Tga& t) { t.type = 9; }),
       {6, 5, 4, 255, 6, 5, 4, 255}},
      {"type 10 is run-length true-colour",
       Tga{.type = 10, .depth = 24, .data = {0x80, 1, 2, 3}}.bytes(),
       {3, 2, 1, 255}},
      {"type 0xf2 is raw true-colour",
       Tga{.type = 0xf2, .depth = 24, .data = {1, 2, 3}}.bytes(),
       {3, 2, 1, 255}},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

TEST(DecodeTga, FooterCountsOnlyWithTheWholeSignature) {
  Tga tga{.data = {1, 2, 3, 4}, .tail = Tga::Tail::Attributes, .attributes = 0};
  ByteVector file = tga.bytes();
  file.back() = '!';  // the zero after "TRUEVISION-XFILE."
  expectDecodes({"signature without its zero byte", file, {3, 2, 1, 4}});
}

TEST(DecodeTga, AttributesTypeMayBeTheLastByte) {
  // That byte is the signature's zero, so alpha goes off. The bytes after
  // the pixel make room for an extension area.
  Tga tga{.descriptor = 0x28, .data = {1, 2, 3, 4}};
  tga.data.resize(500);
  const uint32_t offset = static_cast<uint32_t>(tga.bytes().size() - 495);
  expectDecodes({"attributes at the last byte", withExtension(offset, tga), {3, 2, 1, 255}});
}

TEST(DecodeTga, PutsRowsUpright) {
  // Stored rows (1 2 5) (5 5 6); the run-length form runs a packet across
  // the row end.
  const ByteVector raw = {1, 2, 5, 5, 5, 6};
  const ByteVector packets = {0x01, 1, 2, 0x82, 5, 0x00, 6};
  const struct {
    uint8_t descriptor;
    ByteVector expected;
  } cases[] = {
      {0x20, greys({1, 2, 5, 5, 5, 6})}, {0x00, greys({5, 5, 6, 1, 2, 5})},
      {0x30, greys({5, 2, 1, 6, 5, 5})}, {0x10, greys({6, 5, 5, 5, 2, 1})},
      {0xe0, greys({1, 2, 5, 5, 5, 6})},  // bits 6 and 7 ignored
  };
  for (const auto& c : cases) {
    for (bool rle : {false, true}) {
      Tga tga{.type = static_cast<uint8_t>(rle ? 11 : 3),
              .width = 3,
              .height = 2,
              .depth = 8,
              .descriptor = c.descriptor,
              .data = rle ? packets : raw};
      const std::string name =
          "descriptor " + std::to_string(c.descriptor) + (rle ? " rle" : " raw");
      expectDecodes({name.c_str(), tga.bytes(), c.expected});
    }
  }
}

TEST(DecodeTga, PacketsStopWhenTheImageIsFull) {
  const DecodeCase cases[] = {
      {"a last run longer than what is left",
       Tga{.type = 11, .width = 2, .height = 2, .depth = 8, .data = {0x00, 9, 0xff, 4}}.bytes(),
       greys({9, 4, 4, 4})},
      {"a last raw packet's extra values are never read",
       Tga{.type = 11,
           .width = 2,
           .depth = 8,
           .id = kPad,
           .data = {0x05, 1, 2},
           .tail = Tga::Tail::None}
           .bytes(),
       greys({1, 2})},
      {"nothing after the last packet is read",
       Tga{.type = 10, .depth = 24, .id = kPad, .data = {0x80, 1, 2, 3}, .tail = Tga::Tail::None}
           .bytes(),
       {3, 2, 1, 255}},
      {"a last run shorter than its count still reads its value",
       bytesOf(mapped(24, {1, 2, 3}, {0x01, 0, 0, 0xff, 0}),
               [](Tga& t) {
                 t.type = 9;
                 t.width = 3;
               }),
       {3, 2, 1, 255, 3, 2, 1, 255, 3, 2, 1, 255}},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

TEST(DecodeTga, EmptyImagesReadNoPixels) {
  for (auto [w, h] : {std::pair<uint16_t, uint16_t>{0, 5}, {5, 0}}) {
    // A colour map that runs past the end is not read either for true-colour.
    const ByteVector file = Tga{.mapType = 1,
                                .mapLength = 100,
                                .entrySize = 32,
                                .width = w,
                                .height = h,
                                .id = kPad,
                                .tail = Tga::Tail::None}
                                .bytes();
    Result<RgbaImage> image = decodeTga(file);
    ASSERT_TRUE(image.ok()) << image.error().text;
    EXPECT_EQ(image->bounds(), (Rect{0, 0, w, h}));
    EXPECT_TRUE(image->samples().empty());
    Result<TgaInfo> info = readTgaHeader(file);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->width, w);
    EXPECT_EQ(info->height, h);
  }
}

enum class Stage { Header, Decode };

struct RefusalCase {
  const char* name;
  ByteVector file;
  std::string text;
  Stage stage;
};

ByteVector prefix(const ByteVector& b, size_t n) {
  return {b.begin(), b.begin() + static_cast<ptrdiff_t>(n)};
}

TEST(DecodeTga, RefusesWithTheFirstFaultsText) {
  const std::string eof = "EOF", cut = "unexpected EOF", alpha = "tga: invalid alpha size",
                    seek = "tga: seek to a negative position",
                    unknown = "tga: unknown image type 0", format = "tga: invalid format",
                    index = "tga: palette index out of range";
  const ByteVector valid = Tga{}.bytes();  // 48 bytes
  Tga roomy;                               // room for an extension area after the pixel
  roomy.data.resize(500);
  // Three pixels; indices 1 and 2 are stored.
  auto mappedWith = [&](ByteVector data, Tga::Tail tail = Tga::Tail::Footer, uint8_t type = 1) {
    Tga t = mapped(24, {1, 2, 3, 4, 5, 6}, std::move(data), 1);
    t.width = 3;
    t.type = type;
    t.tail = tail;
    if (tail == Tga::Tail::None) t.id = kPad;
    return t.bytes();
  };
  const Tga noData = mapped(24, {1, 2, 3, 4, 5, 6}, {});
  const Tga::Tail none = Tga::Tail::None;

  const RefusalCase cases[] = {
      {"empty file", {}, eof, Stage::Header},
      {"10 bytes", prefix(valid, 10), cut, Stage::Header},
      {"17 bytes", prefix(valid, 17), cut, Stage::Header},
      {"18 bytes, valid header", prefix(valid, 18), seek, Stage::Header},
      {"25 bytes", prefix(valid, 25), seek, Stage::Header},
      {"alpha bits 4 before the file length", prefix(Tga{.descriptor = 0x24}.bytes(), 18), alpha,
       Stage::Header},
      {"alpha bits 2 before the kind", Tga{.type = 0, .descriptor = 0x02}.bytes(), alpha,
       Stage::Header},
      {"file length before the kind", prefix(Tga{.type = 0}.bytes(), 20), seek, Stage::Header},
      {"file length before the subset", prefix(Tga{.depth = 24, .descriptor = 0x28}.bytes(), 20),
       seek, Stage::Header},
      {"attributes type past the end, before the kind", withExtension(1000, Tga{.type = 0}), eof,
       Stage::Header},
      {"attributes type exactly at the end",
       withExtension(static_cast<uint32_t>(roomy.bytes().size() - 494), roomy), eof, Stage::Header},
      {"extension offset 0xffffffff", withExtension(0xffffffff, {}), eof, Stage::Header},
      {"type 0", Tga{.type = 0}.bytes(), unknown, Stage::Header},
      {"type 8 (run-length, kind 0)", Tga{.type = 8}.bytes(), unknown, Stage::Header},
      {"type 32", Tga{.type = 32}.bytes(), unknown, Stage::Header},
      {"type 0xfc", Tga{.type = 0xfc}.bytes(), unknown, Stage::Header},
      {"true-colour 24 with alpha bits 8", Tga{.depth = 24, .descriptor = 0x28}.bytes(), format,
       Stage::Header},
      {"true-colour 24 with attributes 3",
       Tga{.depth = 24, .tail = Tga::Tail::Attributes, .attributes = 3}.bytes(), format,
       Stage::Header},
      {"true-colour 8", Tga{.depth = 8}.bytes(), format, Stage::Header},
      {"true-colour 15", Tga{.depth = 15}.bytes(), format, Stage::Header},
      {"grey 8 with alpha bits 8", Tga{.type = 3, .depth = 8, .descriptor = 0x28}.bytes(), format,
       Stage::Header},
      {"grey 16 with attributes 0",
       Tga{.type = 3, .depth = 16, .tail = Tga::Tail::Attributes}.bytes(), format, Stage::Header},
      {"grey 24", Tga{.type = 3, .depth = 24}.bytes(), format, Stage::Header},
      {"mapped with colour-map type 0", bytesOf(noData, [](Tga& t) { t.mapType = 0; }), format,
       Stage::Header},
      {"mapped with colour-map type 2", bytesOf(noData, [](Tga& t) { t.mapType = 2; }), format,
       Stage::Header},
      {"mapped with depth 16", bytesOf(noData, [](Tga& t) { t.depth = 16; }), format,
       Stage::Header},
      {"mapped with 8-bit entries", bytesOf(noData, [](Tga& t) { t.entrySize = 8; }), format,
       Stage::Header},

      // The header is accepted; the data are not.
      {"colour map missing", prefix(mappedWith({1, 1, 1}, none), 26), eof, Stage::Decode},
      {"image ID longer than the file",
       prefix(bytesOf(noData, [](Tga& t) { t.id = ByteVector(255, 0xEE); }), 40), eof,
       Stage::Decode},
      {"colour map cut short", prefix(mappedWith({1, 1, 1}, none), 30), cut, Stage::Decode},
      {"colour map cut short, empty image",
       prefix(bytesOf(noData,
                      [](Tga& t) {
                        t.width = 0;
                        t.id = kPad;
                      }),
              27),
       cut, Stage::Decode},
      {"true-colour data lost in an unused colour map",
       Tga{.mapType = 1,
           .mapLength = 20,
           .entrySize = 32,
           .id = kPad,
           .map = ByteVector(40, 1),
           .tail = none}
           .bytes(),
       eof, Stage::Decode},
      {"index below the first entry index", mappedWith({1, 0, 2}), index, Stage::Decode},
      {"index past the last stored entry", mappedWith({1, 3, 2}), index, Stage::Decode},
      {"colour map of length 0", mapped(24, {}, {4}, 4).bytes(), index, Stage::Decode},
      {"run-length run value out of range", mappedWith({0x82, 7}, Tga::Tail::Footer, 9), index,
       Stage::Decode},
      {"run-length raw value out of range", mappedWith({0x02, 1, 2, 3}, Tga::Tail::Footer, 9),
       index, Stage::Decode},
      {"a bad index before the cut wins", mappedWith({1, 9}, none), index, Stage::Decode},
      {"a cut before a bad index wins", mappedWith({1, 2}, none), eof, Stage::Decode},
      {"a bad run value before the cut wins", mappedWith({0x80, 9}, none, 9), index, Stage::Decode},
      {"raw data end between values",
       Tga{.width = 2, .id = kPad, .data = {1, 2, 3, 4}, .tail = none}.bytes(), eof, Stage::Decode},
      {"raw data end inside a value",
       Tga{.width = 2, .id = kPad, .data = {1, 2, 3, 4, 5, 6}, .tail = none}.bytes(), cut,
       Stage::Decode},
      {"grey 16 cut inside a value",
       Tga{.type = 3, .depth = 16, .id = kPad, .data = {7}, .tail = none}.bytes(), cut,
       Stage::Decode},
      {"packet header missing",
       Tga{.type = 10, .width = 2, .id = kPad, .data = {0x80, 1, 2, 3, 4}, .tail = none}.bytes(),
       eof, Stage::Decode},
      {"run value missing", Tga{.type = 10, .id = kPad, .data = {0x80}, .tail = none}.bytes(), eof,
       Stage::Decode},
      {"run value cut short",
       Tga{.type = 10, .id = kPad, .data = {0x80, 1, 2}, .tail = none}.bytes(), cut, Stage::Decode},
      {"raw packet value cut short",
       Tga{.type = 10, .width = 2, .id = kPad, .data = {0x01, 1, 2, 3, 4, 5}, .tail = none}.bytes(),
       cut, Stage::Decode},
      {"raw packet ends between values",
       Tga{.type = 10, .width = 2, .id = kPad, .data = {0x01, 1, 2, 3, 4}, .tail = none}.bytes(),
       eof, Stage::Decode},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TgaInfo> info = readTgaHeader(c.file);
    Result<RgbaImage> image = decodeTga(c.file);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().text, c.text);
    if (c.stage == Stage::Header) {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().text, c.text);
    } else {
      EXPECT_TRUE(info.ok()) << info.error().text;
    }
    // The same, its header read at its places and its pixel data streamed
    // where they are stored plainly.
    image = decodeAsStreamed(c.file);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().text, c.text) << "streamed";
  }
}

TEST(DecodeTga, FirstEntryIndexPastTheLengthPassesTheHeader) {
  const ByteVector file = mapped(24, {1, 2, 3, 4, 5, 6}, {6}, 5).bytes();
  ASSERT_TRUE(readTgaHeader(file).ok());
  expectDecodes({"value 6 is stored entry 1", file, {6, 5, 4, 255}});
}

// Headers that claim 65535 x 65535 pixels (16 GiB of RGBA) in a few bytes
// must fail on the missing data without allocating the frame first; a
// decoder that allocates and zeroes first takes minutes here or runs out of
// memory.
TEST(DecodeTga, HugeClaimsFailOnTheMissingData) {
  const uint16_t big = 65535;
  const struct {
    const char* name;
    Tga tga;
    std::string text;
  } cases[] = {
      {"raw, cut between values",
       Tga{.width = big, .height = big, .id = kPad, .data = ByteVector(12, 1)}, "EOF"},
      {"raw, cut inside a value",
       Tga{.width = big, .height = big, .id = kPad, .data = ByteVector(13, 1)}, "unexpected EOF"},
      {"run-length, out of packets",
       Tga{.type = 10,
           .width = big,
           .height = big,
           .id = kPad,
           .data = {0xff, 1, 2, 3, 4, 0xff, 1}},
       "unexpected EOF"},
      {"run-length, a whole row present",
       Tga{.type = 11,
           .width = big,
           .height = big,
           .depth = 8,
           .id = kPad,
           .data =
               [] {
                 ByteVector d;
                 for (int i = 0; i < 600; ++i) d.insert(d.end(), {0xff, 3});
                 return d;
               }()},
       "EOF"},
      {"mapped, bad index before the cut",
       [&] {
         Tga t = mapped(24, {1, 2, 3}, {0, 0, 0, 1});
         t.width = t.height = big;
         t.id = kPad;
         return t;
       }(),
       "tga: palette index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVector file = c.tga.bytes();
    file.resize(file.size() - 26);  // no footer: the data end the file
    ASSERT_TRUE(readTgaHeader(file).ok());
    Result<RgbaImage> image = decodeTga(file);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().text, c.text);
  }
}

// The decoder written the plain way: every value read and checked as it
// comes, pixels filled in storage order, the image turned upright at the
// end. It covers grey 8, grey 16, colour-mapped 24-bit and true-colour 24
// and 32-bit, raw and run-length, so that the pre-checks and the unchecked
// second pass of the real decoder meet random packets, cuts and bad indices.
struct ModelResult {
  std::optional<std::string> error;
  ByteVector samples;
};

ModelResult modelDecode(const ByteVector& f) {
  auto le16 = [&f](size_t i) { return size_t{f[i]} | size_t{f[i + 1]} << 8; };
  const size_t idLength = f[0];
  const bool mapped = (f[2] & 3) == 1, grey = (f[2] & 3) == 3, rle = (f[2] & 8) != 0;
  const size_t first = le16(3), length = le16(5), w = le16(12), h = le16(14), size = f[16] / 8u;
  size_t pos = 18 + idLength;
  const size_t mapAt = pos;
  if (mapped) {
    if (pos >= f.size()) return {"EOF", {}};
    if (f.size() - pos < length * 3) return {"unexpected EOF", {}};
    pos += length * 3;
  }
  ByteVector stored;
  auto value = [&](ByteVector& out) -> std::optional<std::string> {
    if (pos >= f.size()) return "EOF";
    if (f.size() - pos < size) return "unexpected EOF";
    const uint8_t* v = &f[pos];
    pos += size;
    if (mapped) {
      const size_t k = v[0];
      if (k < first || k >= first + length) return "tga: palette index out of range";
      const uint8_t* e = &f[mapAt + (k - first) * 3];
      out = {e[2], e[1], e[0], 255};
    } else if (grey) {
      out = {v[0], v[0], v[0], size == 2 ? v[1] : uint8_t{255}};
    } else {
      out = {v[2], v[1], v[0], size == 4 ? v[3] : uint8_t{255}};
    }
    return std::nullopt;
  };
  ByteVector px;
  while (stored.size() < w * h * 4) {
    size_t count = 1;
    bool run = false;
    if (rle) {
      if (pos >= f.size()) return {"EOF", {}};
      run = f[pos] & 0x80;
      count = (f[pos++] & 0x7fu) + 1;
    }
    for (size_t i = 0; i < count && stored.size() < w * h * 4; ++i) {
      if (!run || i == 0) {
        if (auto e = value(px)) return {*e, {}};
      }
      stored.insert(stored.end(), px.begin(), px.end());
    }
  }
  ByteVector upright(stored.size());
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const size_t ux = (f[17] & 0x10) ? w - 1 - x : x, uy = (f[17] & 0x20) ? y : h - 1 - y;
      std::copy_n(&stored[(y * w + x) * 4], 4, &upright[(uy * w + ux) * 4]);
    }
  }
  return {std::nullopt, upright};
}

// The decode of a file whose check went on from a walk begun on ever
// longer starts of it, as a read in parts tells them: `step` gives the
// bytes each start adds.
template <class Step>
Result<RgbaImage> decodeAfterEarlyWalk(const ByteVector& file, Step step,
                                       sys::ThreadPool* pool = nullptr) {
  TgaEarlyWalk walk;
  for (size_t in = 0; in < file.size();) {
    in = std::min(file.size(), in + static_cast<size_t>(step()));
    walk.advance(std::span<const uint8_t>(file.data(), in));
  }
  Result<TgaInfo> info = readTgaHeader(file);
  if (!info) return info.error();
  Result<TgaFrame> frame = TgaFrame::check(*info, file, &walk);
  if (!frame) return frame.error();
  return decodeAll(*frame, pool);
}

TEST(DecodeTga, AgreesWithAPlainDecoderOnRandomStreams) {
  std::mt19937 rng(20240611);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 3000; ++round) {
    Tga tga{.width = static_cast<uint16_t>(uniform(1, 9)),
            .height = static_cast<uint16_t>(uniform(1, 5)),
            .descriptor = static_cast<uint8_t>(uniform(0, 3) << 4),
            .id = ByteVector(static_cast<size_t>(uniform(8, 12)), 0xEE),
            .tail = Tga::Tail::None};
    const int variant = uniform(0, 2);
    const bool rle = uniform(0, 1) == 1;
    size_t size = 1;
    if (variant == 0) {
      tga.type = 3;
      tga.depth = 8;
    } else if (variant == 1) {
      tga.type = 3;
      tga.depth = 16;
      tga.descriptor = static_cast<uint8_t>(tga.descriptor | 8);
      size = 2;
    } else {
      tga.type = 1;
      tga.mapType = 1;
      tga.entrySize = 24;
      tga.depth = 8;
      tga.mapFirst = static_cast<uint16_t>(uniform(0, 3));
      tga.mapLength = static_cast<uint16_t>(uniform(0, 6));
      for (int i = 0; i < tga.mapLength * 3; ++i)
        tga.map.push_back(static_cast<uint8_t>(uniform(0, 255)));
    }
    if (rle) tga.type = static_cast<uint8_t>(tga.type | 8);
    // Values mostly inside a small palette, so that bad indices are rare.
    auto randomValue = [&] {
      for (size_t i = 0; i < size; ++i) {
        tga.data.push_back(
            static_cast<uint8_t>(uniform(0, 30) == 0 ? uniform(0, 255) : uniform(0, 8)));
      }
    };
    const int pixels = tga.width * tga.height;
    for (int filled = 0; filled < pixels + uniform(0, 3);) {
      if (!rle) {
        randomValue();
        ++filled;
        continue;
      }
      const int n = uniform(1, 12);
      const bool run = uniform(0, 1) == 1;
      tga.data.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (n - 1)));
      for (int i = 0; i < (run ? 1 : n); ++i) randomValue();
      filled += n;
    }
    ByteVector file = tga.bytes();
    if (uniform(0, 1) == 1) {
      file.resize(static_cast<size_t>(uniform(26, static_cast<int>(file.size()))));
    }
    const ModelResult expected = modelDecode(file);
    SCOPED_TRACE(::testing::PrintToString(file));
    // Checked at once, and after a walk begun while the file came in.
    for (const bool early : {false, true}) {
      Result<RgbaImage> image =
          early ? decodeAfterEarlyWalk(file, [&] { return uniform(1, 9); }) : decodeTga(file);
      if (expected.error) {
        ASSERT_FALSE(image.ok());
        ASSERT_EQ(image.error().text, *expected.error);
      } else {
        ASSERT_TRUE(image.ok()) << image.error().text;
        ASSERT_EQ(samplesOf(*image), expected.samples);
      }
    }
    ++outcomes[expected.error.value_or("decoded")];
  }
  // The generator must reach every outcome, or the comparison proves little.
  for (const char* outcome :
       {"decoded", "EOF", "unexpected EOF", "tga: palette index out of range"}) {
    EXPECT_GT(outcomes[outcome], 20) << outcome;
  }
}

// Large images are decoded in bands of rows, in any order and on several
// threads; run-length bands start inside packets that cross rows and band
// ends. Whatever the order and the number of threads, the image must be the
// plain decoder's, for grey with alpha (converted pixel by pixel) and for
// true colour (converted a row or a span at a time by the row kernels), and
// so must the bands of 24-bit frames as three samples a pixel.
TEST(DecodeTga, BandsOnAnyNumberOfThreadsGiveThePlainDecode) {
  std::mt19937 rng(7);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const struct {
    uint8_t type;
    uint8_t depth;
  } formats[] = {{3, 16}, {2, 24}, {2, 32}};
  for (const auto [type, depth] : formats) {
    for (const bool rle : {false, true}) {
      for (const int descriptor : {0x00, 0x10, 0x20, 0x30}) {
        // Odd sizes, so that no band boundary is round.
        Tga tga{.type = static_cast<uint8_t>(rle ? type | 8 : type),
                .width = 701,
                .height = 397,
                .depth = depth,
                .descriptor = static_cast<uint8_t>(descriptor | (depth == 24 ? 0 : 8)),
                .id = kPad,
                .tail = Tga::Tail::None};
        const int pixels = tga.width * tga.height;
        for (int filled = 0; filled < pixels;) {
          const int n = rle ? uniform(1, 128) : 1;
          const bool run = rle && uniform(0, 1) == 1;
          if (rle) tga.data.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (n - 1)));
          for (int i = 0; i < (run ? 1 : n) * depth / 8; ++i) {
            tga.data.push_back(static_cast<uint8_t>(uniform(0, 255)));
          }
          filled += n;
        }
        const ByteVector file = tga.bytes();
        const ModelResult expected = modelDecode(file);
        ASSERT_FALSE(expected.error);
        for (const int threads : {1, 2, 3, 4, 7}) {
          SCOPED_TRACE(::testing::Message()
                       << "depth " << int{depth} << " rle " << rle << " descriptor " << descriptor
                       << " threads " << threads);
          sys::ThreadPool pool(threads);
          Result<RgbaImage> image = decodeTga(file, &pool);
          ASSERT_TRUE(image.ok()) << image.error().text;
          EXPECT_EQ(samplesOf(*image), expected.samples);
          // The bands' starts noted by a walk begun while the file came in.
          image = decodeAfterEarlyWalk(
              file, [&] { return uniform(1, 60000); }, &pool);
          ASSERT_TRUE(image.ok()) << image.error().text;
          EXPECT_EQ(samplesOf(*image), expected.samples) << "after an early walk";
        }
        // Band by band, the last first, each into memory of its own.
        Result<TgaInfo> info = readTgaHeader(file);
        ASSERT_TRUE(info.ok());
        Result<TgaFrame> frame = TgaFrame::check(*info, file);
        ASSERT_TRUE(frame.ok());
        const size_t rows = bandRows(tga.width);
        ASSERT_GT(frame->bands(), 2u);
        std::vector<uint8_t> samples(expected.samples.size());
        for (size_t k = frame->bands(); k-- > 0;) {
          // The band's own rows and a guard byte: the last band is shorter.
          const size_t offset = k * rows * tga.width * 4;
          const size_t size = std::min(rows * tga.width * 4, samples.size() - offset);
          std::vector<uint8_t> band(size + 1, 0xa5);
          frame->decodeBand(k, band.data());
          EXPECT_EQ(band.back(), 0xa5) << "band " << k << " wrote past its rows";
          std::copy_n(band.begin(), size, samples.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        EXPECT_EQ(samples, expected.samples)
            << "depth " << int{depth} << " rle " << rle << " descriptor " << descriptor;
        // Streamed from the file, through one staging whose bands a read
        // of another band replaces: the bands in an order that leaves and
        // comes back to what it holds, each band twice.
        BytesFile streamedFile(file);
        std::optional<Result<TgaFrame>> streamed;
        if (!rle) {
          streamed.emplace(TgaFrame::checkStreamed(*info, streamedFile, file.size()));
          ASSERT_TRUE(streamed->ok());
          const TgaFrame& s = **streamed;
          ASSERT_GT(s.bandsPerRead(), 1u);
          ASSERT_GT(s.bands(), 2 * s.bandsPerRead());
          std::vector<uint8_t> bytes(s.stagingBytes() + 1, 0xa5);
          BandStaging staging{bytes.data()};
          std::vector<size_t> order;
          for (size_t k = 0; k < s.bands(); ++k) order.insert(order.end(), {k, k});
          std::shuffle(order.begin(), order.end(), rng);
          std::vector<uint8_t> streamedSamples(expected.samples.size());
          for (const size_t k : order) {
            const size_t offset = k * rows * tga.width * 4;
            const size_t size = std::min(rows * tga.width * 4, samples.size() - offset);
            std::vector<uint8_t> band(size + 1, 0xa5);
            s.decodeStagedBand(k, band.data(), staging);
            EXPECT_EQ(band.back(), 0xa5) << "band " << k << " wrote past its rows";
            std::copy_n(band.begin(), size,
                        streamedSamples.begin() + static_cast<std::ptrdiff_t>(offset));
          }
          EXPECT_EQ(bytes.back(), 0xa5) << "a read wrote past the staging";
          EXPECT_EQ(streamedSamples, expected.samples)
              << "streamed, depth " << int{depth} << " descriptor " << descriptor;
          EXPECT_FALSE(s.streamFailure());
          // Each read fetched a few bands: fewer reads than bands decoded.
          EXPECT_LT(streamedFile.reads, order.size());
        }
        // 24-bit frames are opaque: their bands as three samples a pixel
        // are the same colour (made directly, or through four samples for
        // files stored right to left).
        ASSERT_EQ(frame->opaque(), depth == 24);
        if (!frame->opaque()) continue;
        ByteVector rgb;
        for (size_t i = 0; i < expected.samples.size(); i += 4) {
          rgb.insert(rgb.end(), expected.samples.begin() + static_cast<std::ptrdiff_t>(i),
                     expected.samples.begin() + static_cast<std::ptrdiff_t>(i + 3));
        }
        std::vector<uint8_t> scratch(rows * tga.width * 4);
        for (size_t k = frame->bands(); k-- > 0;) {
          const size_t offset = k * rows * tga.width * 3;
          const size_t size = std::min(rows * tga.width * 3, rgb.size() - offset);
          std::vector<uint8_t> band(size + 1, 0xa5);
          frame->decodeOpaqueBand(k, band.data(), scratch.data());
          EXPECT_EQ(band.back(), 0xa5) << "band " << k << " wrote past its rows";
          EXPECT_TRUE(std::equal(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(size),
                                 rgb.begin() + static_cast<std::ptrdiff_t>(offset)))
              << "three samples, band " << k << " rle " << rle << " descriptor " << descriptor;
          if (!streamed) continue;
          std::vector<uint8_t> bytes((**streamed).stagingBytes());
          BandStaging staging{bytes.data()};
          std::fill(band.begin(), band.end(), 0xa5);
          (**streamed).decodeStagedOpaqueBand(k, band.data(), scratch.data(), staging);
          EXPECT_EQ(band.back(), 0xa5) << "band " << k << " wrote past its rows";
          EXPECT_TRUE(std::equal(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(size),
                                 rgb.begin() + static_cast<std::ptrdiff_t>(offset)))
              << "streamed, three samples, band " << k << " descriptor " << descriptor;
        }
      }
    }
  }
}

// A streamed frame's reads that fail or come short: the band is decoded
// from zeros and the frame tells, once its bands are decoded, the failure
// first in the file: a read's own error, or pixel data cut short as check
// reports them (the file shrank after it was checked).
TEST(DecodeTga, StreamedReadsReportTheFirstFailureInTheFile) {
  Tga tga{.width = 701, .height = 397, .depth = 32, .descriptor = 0x08};
  tga.data.resize(size_t{701} * 397 * 4, 0x5a);
  const ByteVector bytes = tga.bytes();
  const size_t pixelData = 18;
  const size_t row = 701 * 4;
  const struct {
    const char* name;
    uint64_t failAt;  // reads past it fail
    size_t cutTo;     // the file's length after the check
    std::optional<std::string> text;
    bool cutShort;
  } cases[] = {
      {"whole", UINT64_MAX, bytes.size(), std::nullopt, false},
      {"reads of the last rows fail", pixelData + 300 * row, bytes.size(),
       "read f.tga: input/output error", false},
      {"cut between values", UINT64_MAX, pixelData + 300 * row, "EOF", true},
      {"cut inside a value", UINT64_MAX, pixelData + 300 * row + 2, "unexpected EOF", true},
      {"cut before a read that fails", pixelData + 350 * row, pixelData + 300 * row + 2,
       "unexpected EOF", true},
      {"a read that fails before the cut", pixelData + 200 * row, pixelData + 300 * row,
       "read f.tga: input/output error", false},
  };
  for (const auto& c : cases) {
    // The bands top first (the file's last rows first) and bottom first.
    for (const bool upwards : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (upwards ? ", bottom band first" : ", top band first"));
      BytesFile file(bytes);
      Result<TgaInfo> info = readTgaHeader(bytes);
      ASSERT_TRUE(info.ok());
      Result<TgaFrame> frame = TgaFrame::checkStreamed(*info, file, bytes.size());
      ASSERT_TRUE(frame.ok());
      file.failAt = c.failAt;
      file.cutTo(c.cutTo);
      std::vector<uint8_t> staged(frame->stagingBytes());
      BandStaging staging{staged.data()};
      std::vector<uint8_t> band(bandRows(701) * row);
      for (size_t n = 0; n < frame->bands(); ++n) {
        frame->decodeStagedBand(upwards ? frame->bands() - 1 - n : n, band.data(), staging);
      }
      const std::optional<TgaFrame::StreamFailure> failure = frame->streamFailure();
      ASSERT_EQ(failure.has_value(), c.text.has_value());
      if (!failure) continue;
      EXPECT_EQ(failure->error.text, *c.text);
      EXPECT_EQ(failure->cutShort, c.cutShort);
    }
  }
}

}  // namespace
}  // namespace fm::input
