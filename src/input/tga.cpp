// TGA decoding: the whole file's bytes in, an upright RGBA frame out.
//
// Accepted subset. Multi-byte numbers are little-endian. Image type bits 0-1
// give the kind (1 colour-mapped, 2 true-colour, 3 grey, 0 refused), bit 3
// selects run-length packets, the other bits are ignored.
//   colour-mapped  colour-map type 1, 8-bit indices, map entries of 15, 16,
//                  24 or 32 bits. The stored entries are indices first entry
//                  index .. first entry index + length - 1; any other index
//                  is refused.
//   true-colour    16 bits (5-5-5 plus an alpha bit), 24 bits (without
//                  alpha only) or 32 bits (B, G, R, A).
//   grey           8 bits without alpha, or 16 bits (grey, alpha) with alpha.
// The alpha bits (descriptor bits 0-3) must be 0, 1 or 8. With 0, an image
// has alpha when its depth is 32, when it is 16-bit grey or when its map
// entries are 32 bits. A v2 footer ("TRUEVISION-XFILE.\0" in the last 18
// bytes) with an extension area overrides that through the attributes type
// (extension offset + 494): 3 alpha, 4 premultiplied alpha, anything else no
// alpha. Without alpha, A is 255 and the stored alpha byte or bit is ignored;
// map entries of 15 or 16 bits never carry alpha. 5-bit channels widen as
// v * 8 + v / 4. A colour map that is present (type 1) is skipped before the
// pixel data whatever the kind; only colour-mapped images read it. The image
// ID is skipped whole. Run-length packets run across row ends; the image ends
// the data: the rest of a last run is dropped and the values a last raw
// packet still holds are never read. Descriptor bit 4 stores rows right to
// left, bit 5 stores them top to bottom (else bottom to top). Anything after
// the pixel data is ignored, apart from the footer's attributes type.
//
// Errors. The first fault that a reader going through the file in order
// meets decides the text: header length, alpha bits, file length (the
// footer needs 26 bytes), attributes position, kind and subset, colour map,
// then pixel data. A missing value or packet header is "EOF", a value cut
// short "unexpected EOF".
//
// Memory. A 30-byte file can claim 65535 x 65535 pixels (16 GiB of RGBA).
// Nothing is therefore allocated for pixels until the pixel data are known
// to be complete and valid (TgaFrame::check): raw data by comparing the
// bytes left with the bytes needed, run-length data by a first pass that
// walks the packets and checks palette indices without writing a pixel.
// Both report exactly the error a decoder filling pixels one by one would
// hit first (a bad index before the cut still wins over the cut). The walk
// also notes where each band of rows starts among the packets, so that
// bands decode independently, in any order, on any thread. Decoding then
// runs without index checks (every index has a palette entry, zero where
// none is stored) and with one bound per packet, which holds should the
// bytes change after the check, and writes each band's rows straight into
// their upright place in the caller's memory.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "input/input.h"
#include "pixels/rows.h"

namespace fm::input {
namespace {

constexpr size_t kHeaderSize = 18;
constexpr size_t kFooterSize = 26;
constexpr size_t kAttributesOffset = 494;
constexpr uint8_t kSignature[18] = {'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O',
                                    'N', '-', 'X', 'F', 'I', 'L', 'E', '.', '\0'};

constexpr uint8_t kColourMapped = 1;
constexpr uint8_t kTrueColour = 2;
constexpr uint8_t kGrey = 3;

using Layout = TgaInfo::Layout;

uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

Error eof() { return Error{"EOF"}; }
Error unexpectedEof() { return Error{"unexpected EOF"}; }
Error badIndex() { return Error{"tga: palette index out of range"}; }

// ---- Validation: find the first error without touching any pixel. ----

bool indexOk(uint8_t v, const Layout& h) {
  // Wraps to a large number for v below the first entry index.
  return uint32_t{v} - h.mapFirst < h.mapLength;
}

// How the pixel data of a file of fileSize bytes, count values of size
// bytes from pos on, end: whole, or a value missing ("EOF") or cut short.
Status checkLength(uint64_t fileSize, size_t pos, uint64_t count, size_t size) {
  const uint64_t left = pos < fileSize ? fileSize - pos : 0;
  if (left < count * size) return left % size == 0 ? eof() : unexpectedEof();
  return {};
}

// Checks count values of size bytes each from pos on as a decoder reading
// them one by one would meet them: every complete value's index in order
// (colour-mapped only), then a value missing ("EOF") or cut short.
Status checkValues(std::span<const uint8_t> bytes, size_t pos, uint64_t count, size_t size,
                   const Layout& h) {
  const uint64_t left = pos < bytes.size() ? bytes.size() - pos : 0;
  const uint64_t needed = count * size;
  if (h.kind == kColourMapped && !(h.mapFirst == 0 && h.mapLength >= 256)) {
    const uint8_t* p = bytes.data() + std::min(pos, bytes.size());
    const uint8_t* end = p + std::min(needed, left);  // indices are single bytes
    for (; p != end; ++p) {
      if (!indexOk(*p, h)) return badIndex();
    }
  }
  return checkLength(bytes.size(), pos, count, size);
}

// ---- Conversion: one variant per pixel layout, chosen once per image. ----

enum class Format { Mapped, Bgra, Bgrx, Bgr, Argb1555, Xrgb1555, Grey, GreyAlpha };

template <Format F>
constexpr size_t valueSize() {
  switch (F) {
    case Format::Mapped:
    case Format::Grey:
      return 1;
    case Format::Argb1555:
    case Format::Xrgb1555:
    case Format::GreyAlpha:
      return 2;
    case Format::Bgr:
      return 3;
    case Format::Bgra:
    case Format::Bgrx:
      return 4;
  }
  return 0;
}

constexpr uint8_t expand5(uint32_t v) { return static_cast<uint8_t>(v << 3 | v >> 2); }

// A 5-5-5 word (bit 15 aside) into R, G, B.
inline void put555(uint32_t word, uint8_t* d) {
  d[0] = expand5(word >> 10 & 31u);
  d[1] = expand5(word >> 5 & 31u);
  d[2] = expand5(word & 31u);
}

// palette: 256 RGBA entries by pixel value; only used for Mapped. kOut is
// the samples written: 4, or 3 (R, G, B) for stored B, G, R.
template <Format F, size_t kOut = 4>
inline void convert(const uint8_t* s, uint8_t* d, const uint8_t* palette) {
  static_assert(kOut == 4 || F == Format::Bgr);
  if constexpr (F == Format::Mapped) {
    std::memcpy(d, palette + size_t{s[0]} * 4, 4);
  } else if constexpr (F == Format::Bgra || F == Format::Bgrx || F == Format::Bgr) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    if constexpr (kOut == 4) d[3] = F == Format::Bgra ? s[3] : 255;
  } else if constexpr (F == Format::Argb1555 || F == Format::Xrgb1555) {
    const uint32_t word = le16(s);
    put555(word, d);
    // Bit 15 set gives 0xff, clear gives 0; no branch, so the loop vectorizes.
    d[3] = F == Format::Xrgb1555 ? 255 : static_cast<uint8_t>(0u - (word >> 15));
  } else {
    d[0] = d[1] = d[2] = s[0];
    d[3] = F == Format::GreyAlpha ? s[1] : 255;
  }
}

Format formatOf(const Layout& h) {
  if (h.kind == kColourMapped) return Format::Mapped;
  if (h.kind == kGrey) return h.depth == 8 ? Format::Grey : Format::GreyAlpha;
  if (h.depth == 24) return Format::Bgr;
  if (h.depth == 32) return h.alpha ? Format::Bgra : Format::Bgrx;
  return h.alpha ? Format::Argb1555 : Format::Xrgb1555;
}

// The palette by pixel value; values outside the stored range stay 0 (they
// never reach the decode, validation refuses them first).
void buildPalette(const uint8_t* map, const Layout& h, uint8_t* palette) {
  const size_t entryBytes = (h.entrySize + 1) / 8;
  for (uint32_t v = 0; v < 256; ++v) {
    const uint8_t index = static_cast<uint8_t>(v);
    if (!indexOk(index, h)) continue;
    const uint8_t* e = map + (v - h.mapFirst) * entryBytes;
    uint8_t* d = palette + v * 4;
    if (entryBytes == 2) {
      put555(le16(e), d);
      d[3] = 255;
    } else {
      d[0] = e[2];
      d[1] = e[1];
      d[2] = e[0];
      d[3] = entryBytes == 4 && h.alpha ? e[3] : 255;
    }
  }
}

// The row kernel's name for a true-colour layout of 24 or 32 bits.
template <Format F>
constexpr StoredBgr storedBgr() {
  return F == Format::Bgra ? StoredBgr::Bgra : F == Format::Bgrx ? StoredBgr::Bgrx : StoredBgr::Bgr;
}

// Converts n stored values that belong at stored columns x .. x + n - 1 of a
// row into their upright place, kOut samples a pixel. True-colour spans long
// enough to fill a vector go through the row kernels; shorter ones, as
// run-length data hold many, cost less converted here than through a call.
template <Format F, bool Mirrored, size_t kOut = 4>
inline void convertSpan(const uint8_t* src, uint8_t* row, size_t x, size_t n, size_t width,
                        const uint8_t* palette) {
  static_assert(kOut == 4 || !Mirrored);
  constexpr size_t kSize = valueSize<F>();
  if constexpr (F == Format::Bgra || F == Format::Bgrx || F == Format::Bgr) {
    constexpr size_t kShortSpan = 16;
    if (n > kShortSpan) {
      const RowKernels& kernels = activeRowKernels();
      if constexpr (kOut == 3) {
        kernels.bgrToRgb(src, n, row + x * 3);
      } else {
        kernels.fromBgr[static_cast<size_t>(storedBgr<F>())][Mirrored](
            src, n, row + (Mirrored ? width - x - n : x) * 4);
      }
      return;
    }
  }
  // Kept a loop: unrolled up to the bound above, each pixel would be an
  // exit, and span lengths are too irregular to predict.
  if constexpr (Mirrored) {
    uint8_t* d = row + (width - x) * 4;
#pragma GCC unroll 1
    for (size_t i = 0; i < n; ++i) convert<F>(src + i * kSize, d - 4 * (i + 1), palette);
  } else {
    uint8_t* d = row + x * kOut;
#pragma GCC unroll 1
    for (size_t i = 0; i < n; ++i) convert<F, kOut>(src + i * kSize, d + kOut * i, palette);
  }
}

template <bool Mirrored, size_t kOut = 4>
inline void fillSpan(const uint8_t* rgba, uint8_t* row, size_t x, size_t n, size_t width) {
  if constexpr (kOut == 3) {
    static_assert(!Mirrored);
    uint8_t* d = row + x * 3;
    size_t i = 0;
    if (std::endian::native == std::endian::little && n >= 4) {
      // The colour repeats every 24 bytes, three 64-bit words: 16 pixels
      // are three 16-byte stores, then 4 pixels a 16-byte store, the last
      // 4 bytes of each overwritten by the next.
      using Words = uint64_t __attribute__((vector_size(16)));
      const uint64_t c = rgba[0] | uint64_t{rgba[1]} << 8 | uint64_t{rgba[2]} << 16;
      const uint64_t w0 = c | c << 24 | c << 48;
      const uint64_t w1 = c >> 16 | c << 8 | c << 32 | c << 56;
      const uint64_t w2 = c >> 8 | c << 16 | c << 40;
      const Words a = {w0, w1}, b = {w2, w0}, e = {w1, w2};
      for (; i + 16 <= n; i += 16) {
        std::memcpy(d + i * 3, &a, 16);
        std::memcpy(d + i * 3 + 16, &b, 16);
        std::memcpy(d + i * 3 + 32, &e, 16);
      }
      for (; i * 3 + 16 <= n * 3; i += 4) std::memcpy(d + i * 3, &a, 16);
    }
    for (; i < n; ++i) std::memcpy(d + i * 3, rgba, 3);
    return;
  }
  uint32_t pixel;
  std::memcpy(&pixel, rgba, 4);
  uint8_t* d = row + (Mirrored ? width - x - n : x) * 4;
  for (size_t i = 0; i < n; ++i) std::memcpy(d + 4 * i, &pixel, 4);
}

// Asks for the cache lines from `fetched` up to kAheadBytes past `at` (not
// past end) and returns how far that went. A band's bytes were read into
// memory a step before and left the cache since; its decode otherwise
// waits on each load, more so at each 4 KiB page, where the processor's
// own prefetcher starts afresh.
constexpr size_t kAheadBytes = 4096;
inline const uint8_t* fetchAhead(const uint8_t* fetched, const uint8_t* at, const uint8_t* end) {
  const uint8_t* until = end - at > static_cast<ptrdiff_t>(kAheadBytes) ? at + kAheadBytes : end;
  for (; fetched < until; fetched += 64) __builtin_prefetch(fetched);
  return fetched;
}

// The rows of a band, stored and upright. Stored rows s0 .. s1 - 1 fill the
// band's rows: in order when rows are stored top to bottom, reversed
// otherwise.
struct BandRows {
  size_t s0;
  size_t s1;
  bool topDown;
  uint8_t* out;
  size_t stride;

  uint8_t* row(size_t stored) const {
    return out + (topDown ? stored - s0 : s1 - 1 - stored) * stride;
  }
};

BandRows bandRowsOf(const TgaInfo& info, size_t band, uint8_t* out, size_t samples = 4) {
  const auto height = static_cast<size_t>(info.height);
  const size_t rows = bandRows(info.width);
  const size_t y0 = band * rows;
  const size_t y1 = std::min(height, y0 + rows);
  const bool topDown = info.layout.topDown;
  return {topDown ? y0 : height - y1, topDown ? y1 : height - y0, topDown, out,
          static_cast<size_t>(info.width) * samples};
}

// The stored row at which each band starts, for the walk over run-length
// packets: ascending, with the band it starts.
struct BandStart {
  size_t storedRow;
  size_t band;
};

std::vector<BandStart> bandStarts(const TgaInfo& info, size_t bands) {
  std::vector<BandStart> starts(bands);
  for (size_t k = 0; k < bands; ++k) starts[k] = {bandRowsOf(info, k, nullptr).s0, k};
  if (!info.layout.topDown) std::reverse(starts.begin(), starts.end());
  return starts;
}

// The fields of the header's first 18 bytes, unchecked; alpha is left to
// readTgaHeader.
TgaInfo headerFields(const uint8_t* b) {
  TgaInfo info;
  Layout& h = info.layout;
  h.idLength = b[0];
  h.mapType = b[1];
  h.kind = b[2] & 3u;
  h.runLength = (b[2] & 8u) != 0;
  h.mapFirst = le16(b + 3);
  h.mapLength = le16(b + 5);
  h.entrySize = b[7];
  info.width = le16(b + 12);
  info.height = le16(b + 14);
  h.depth = b[16];
  h.mirrored = (b[17] & 0x10u) != 0;
  h.topDown = (b[17] & 0x20u) != 0;
  return info;
}

// The colour map's size in bytes, and where the pixel data begin: after
// the image ID and any colour map, whatever the kind.
size_t mapBytesOf(const Layout& h) { return size_t{h.mapLength} * ((h.entrySize + 1) / 8); }
size_t pixelDataOf(const Layout& h) {
  return kHeaderSize + h.idLength + (h.mapType == 1 ? mapBytesOf(h) : 0);
}

// Whether two headers give the same walk over the packets.
bool sameWalk(const TgaInfo& a, const TgaInfo& b) {
  const Layout& x = a.layout;
  const Layout& y = b.layout;
  return a.width == b.width && a.height == b.height && x.kind == y.kind &&
         x.runLength == y.runLength && x.mapFirst == y.mapFirst && x.mapLength == y.mapLength &&
         x.depth == y.depth && x.topDown == y.topDown && pixelDataOf(x) == pixelDataOf(y);
}

PacketWalk startWalk(const TgaInfo& info) {
  PacketWalk walk;
  walk.pos = pixelDataOf(info.layout);
  walk.left = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height);
  walk.resumes.resize(bandCount(info.width, info.height));
  return walk;
}

// Walks the run-length packets from where walk stands, checking them as
// checkValues does, and notes where each band starts. With `partial`, the
// bytes are only the file's first ones: the walk stops, without a word,
// before a packet they do not hold whole, and before one at fault (the
// walk over the whole file meets it again).
Status walkFrom(const TgaInfo& info, std::span<const uint8_t> bytes, bool partial,
                PacketWalk& walk) {
  const Layout& h = info.layout;
  const size_t size = h.depth / 8;
  const uint64_t width = static_cast<uint64_t>(info.width);
  const uint64_t total = width * static_cast<uint64_t>(info.height);
  const std::vector<BandStart> starts = bandStarts(info, walk.resumes.size());
  // A packet's values need no look of their own unless they are indices
  // that a palette may lack, or not all there.
  const bool indices = h.kind == kColourMapped && !(h.mapFirst == 0 && h.mapLength >= 256);
  const auto startOf = [&](size_t k) {
    return k < starts.size() ? starts[k].storedRow * width : UINT64_MAX;
  };
  // Kept in registers through the loop, back in walk at every way out.
  size_t pos = walk.pos;
  uint64_t left = walk.left;
  uint64_t nextStart = startOf(walk.next);
  const auto stop = [&](Status status) {
    walk.pos = pos;
    walk.left = left;
    return status;
  };
  // Each packet's header is found only from the one before, a load that
  // waits on memory for a file just read, unless its lines are asked for
  // ahead.
  const uint8_t* const data = bytes.data();
  const size_t available = bytes.size();
  const uint8_t* fetched = data + std::min(pos, available);
  while (left > 0) {
    if (pos >= available) return stop(partial ? Status{} : eof());
    fetched = fetchAhead(fetched, data + pos, data + available);
    const uint8_t packet = data[pos];
    const uint64_t n = std::min<uint64_t>((packet & 0x7fu) + 1u, left);
    const uint64_t values = (packet & 0x80u) ? 1 : n;
    const bool whole = available - pos - 1 >= values * size;
    if (!whole && partial) return stop({});
    if (!whole || indices) {
      if (Status s = checkValues(bytes, pos + 1, values, size, h); !s) return stop(s);
    }
    const uint64_t done = total - left;
    for (; nextStart < done + n; nextStart = startOf(++walk.next)) {
      walk.resumes[starts[walk.next].band] = {pos, nextStart - done};
    }
    pos += 1 + static_cast<size_t>(values * size);
    left -= n;
  }
  return stop({});
}

}  // namespace

// The decodeBand variants. Only run on data that TgaFrame::check has
// passed: every packet header and value they read is there, and every
// index is in range.
struct TgaFrame::Decoder {
  // kOut: the samples a pixel written, 4 or 3 (decodeOpaqueBand).
  template <Format F, bool Mirrored, size_t kOut = 4>
  static void raw(const TgaFrame& frame, size_t band, uint8_t* out) {
    rawRows<F, Mirrored, kOut>(frame, band, out, frame.bytes_.data() + frame.pixelData_, 0,
                               frame.bytes_.data() + frame.bytes_.size());
  }

  // The same from stored rows first .. that start at stored, a streamed
  // frame's staging.
  template <Format F, bool Mirrored, size_t kOut = 4>
  static void rawRows(const TgaFrame& frame, size_t band, uint8_t* out, const uint8_t* stored,
                      size_t first, const uint8_t* end) {
    const size_t width = static_cast<size_t>(frame.info_.width);
    const BandRows rows = bandRowsOf(frame.info_, band, out, kOut);
    assert(rows.s0 >= first);
    const uint8_t* fetched = stored + (rows.s0 - first) * width * valueSize<F>();
    // A row a few hundred pixels at a time, its lines asked for between
    // them: asked for a whole row at once, they keep the loop waiting for
    // the memory's queue.
    constexpr size_t kSpan = 256;
    for (size_t r = rows.s0; r < rows.s1; ++r) {
      const uint8_t* src = stored + (r - first) * width * valueSize<F>();
      for (size_t x = 0; x < width; x += kSpan) {
        fetched = fetchAhead(fetched, src + x * valueSize<F>(), end);
        convertSpan<F, Mirrored, kOut>(src + x * valueSize<F>(), rows.row(r), x,
                                       std::min(kSpan, width - x), width, frame.palette_);
      }
    }
  }

  template <Format F, bool Mirrored, size_t kOut = 4>
  static void packets(const TgaFrame& frame, size_t band, uint8_t* out) {
    constexpr size_t kSize = valueSize<F>();
    const size_t width = static_cast<size_t>(frame.info_.width);
    const BandRows rows = bandRowsOf(frame.info_, band, out, kOut);
    const PacketResume start = frame.resumes_[band];
    const uint8_t* src = frame.bytes_.data() + start.pos;
    const uint8_t* const end = frame.bytes_.data() + frame.bytes_.size();
    uint64_t skip = start.skip;
    size_t r = rows.s0;
    size_t x = 0;
    uint8_t* row = rows.row(r);
    // The check has seen every packet, so none of the bounds below is ever
    // met; should the bytes ever change after it, they give wrong pixels
    // (the rest of the band zero), never a read outside the bytes.
    const auto cut = [&] {
      const uint8_t zero[4] = {};
      for (;;) {
        fillSpan<Mirrored, kOut>(zero, row, x, width - x, width);
        x = 0;
        if (++r == rows.s1) return;
        row = rows.row(r);
      }
    };
    const uint8_t* fetched = src;
    for (;;) {
      if (src == end) return cut();
      fetched = fetchAhead(fetched, src, end);
      const uint8_t packet = *src++;
      size_t n = (packet & 0x7fu) + 1u - static_cast<size_t>(skip);
      const bool run = (packet & 0x80u) != 0;
      uint8_t rgba[4] = {};
      const auto left = static_cast<size_t>(end - src);
      if (run) {
        if (left < kSize) return cut();
        convert<F, kOut>(src, rgba, frame.palette_);
        src += kSize;
      } else {
        // A last packet may claim values past the image that it never
        // holds: only those the band still takes must be there.
        const size_t wanted = std::min(n, (rows.s1 - r) * width - x);
        if (left / kSize < wanted + skip) return cut();
        src += static_cast<size_t>(skip) * kSize;
      }
      skip = 0;
      while (n > 0) {
        const size_t k = std::min(n, width - x);
        if (run) {
          fillSpan<Mirrored, kOut>(rgba, row, x, k, width);
        } else {
          convertSpan<F, Mirrored, kOut>(src, row, x, k, width, frame.palette_);
          src += k * kSize;
        }
        n -= k;
        x += k;
        if (x == width) {
          x = 0;
          if (++r == rows.s1) return;
          row = rows.row(r);
        }
      }
    }
  }

  // The variant for a layout: [format][run length][mirrored].
  template <Format F>
  static constexpr DecodeFn kVariants[2][2] = {{raw<F, false>, raw<F, true>},
                                               {packets<F, false>, packets<F, true>}};
  template <Format F>
  static constexpr RowsFn kRowsVariants[2] = {rawRows<F, false>, rawRows<F, true>};

  static DecodeFn variant(Format format, bool runLength, bool mirrored) {
    using Table = const DecodeFn(*)[2];
    constexpr Table kFormats[] = {kVariants<Format::Mapped>,   kVariants<Format::Bgra>,
                                  kVariants<Format::Bgrx>,     kVariants<Format::Bgr>,
                                  kVariants<Format::Argb1555>, kVariants<Format::Xrgb1555>,
                                  kVariants<Format::Grey>,     kVariants<Format::GreyAlpha>};
    static_assert(std::size(kFormats) == static_cast<size_t>(Format::GreyAlpha) + 1);
    return kFormats[static_cast<size_t>(format)][runLength][mirrored];
  }

  static RowsFn rowsVariant(Format format, bool mirrored) {
    constexpr const RowsFn* kFormats[] = {
        kRowsVariants<Format::Mapped>,   kRowsVariants<Format::Bgra>,
        kRowsVariants<Format::Bgrx>,     kRowsVariants<Format::Bgr>,
        kRowsVariants<Format::Argb1555>, kRowsVariants<Format::Xrgb1555>,
        kRowsVariants<Format::Grey>,     kRowsVariants<Format::GreyAlpha>};
    static_assert(std::size(kFormats) == static_cast<size_t>(Format::GreyAlpha) + 1);
    return kFormats[static_cast<size_t>(format)][mirrored];
  }

  static RowsFn rowsOpaqueVariant(Format format, bool mirrored) {
    if (format != Format::Bgr || mirrored) return nullptr;
    return rawRows<Format::Bgr, false, 3>;
  }

  // The variant that writes three samples a pixel, where there is one:
  // stored B, G, R in order (files stored right to left, and the other
  // layouts, decode four samples and drop alpha).
  static DecodeFn opaqueVariant(Format format, bool runLength, bool mirrored) {
    if (format != Format::Bgr || mirrored) return nullptr;
    return runLength ? packets<Format::Bgr, false, 3> : raw<Format::Bgr, false, 3>;
  }

  // Walks the run-length packets that fill the image, checking them as
  // checkValues does, and notes where each band starts: from where early
  // stopped, when it walked this file.
  static Status walkPackets(TgaFrame& frame, TgaEarlyWalk* early) {
    PacketWalk walk;
    if (early != nullptr && early->started_ && sameWalk(early->info_, frame.info_)) {
      walk = std::move(early->walk_);
      early->started_ = false;
    } else {
      walk = startWalk(frame.info_);
    }
    Status s = walkFrom(frame.info_, frame.bytes_, false, walk);
    frame.resumes_ = std::move(walk.resumes);
    return s;
  }
};

namespace {

// readTgaHeader over a file of size bytes, of which it looks at the header
// (head, its first kHeaderSize bytes where it has them), the footer (its
// last kFooterSize, where it has them) and the extension's attributes byte,
// which attribute(at) gives for an `at` below size.
template <class Attribute>
Result<TgaInfo> headerOf(uint64_t size, const uint8_t* head, const uint8_t* footer,
                         const Attribute& attribute) {
  if (size == 0) return eof();
  if (size < kHeaderSize) return unexpectedEof();
  const uint8_t* b = head;

  TgaInfo info = headerFields(b);
  Layout& h = info.layout;
  const uint8_t kind = h.kind;

  switch (b[17] & 0x0fu) {
    case 0:
      h.alpha = h.depth == 32 || (kind == kGrey && h.depth == 16) ||
                (kind == kColourMapped && h.entrySize == 32);
      break;
    case 1:
    case 8:
      h.alpha = true;
      break;
    default:
      return Error{"tga: invalid alpha size"};
  }

  if (size < kFooterSize) return Error{"tga: seek to a negative position"};
  const uint32_t extension = le32(footer);
  if (extension != 0 && std::memcmp(footer + 8, kSignature, sizeof kSignature) == 0) {
    const uint64_t at = uint64_t{extension} + kAttributesOffset;
    if (at >= size) return eof();
    const Result<uint8_t> read = attribute(at);
    if (!read) return read.error();
    const uint8_t attributes = read.value();
    h.alpha = attributes == 3 || attributes == 4;
    if (attributes == 4) info.alphaMode = AlphaMode::Premultiplied;
  }

  bool accepted = false;
  switch (kind) {
    case 0:
      return Error{"tga: unknown image type 0"};
    case kColourMapped:
      accepted = h.mapType == 1 && h.depth == 8 &&
                 (h.entrySize == 15 || h.entrySize == 16 || h.entrySize == 24 || h.entrySize == 32);
      break;
    case kTrueColour:
      accepted = h.depth == 16 || h.depth == 32 || (h.depth == 24 && !h.alpha);
      break;
    default:
      accepted = (h.depth == 8 && !h.alpha) || (h.depth == 16 && h.alpha);
      break;
  }
  if (!accepted) return Error{"tga: invalid format"};
  h.kind = kind;
  return info;
}

}  // namespace

Result<TgaInfo> readTgaHeader(std::span<const uint8_t> bytes) {
  const uint8_t* footer =
      bytes.size() >= kFooterSize ? bytes.data() + bytes.size() - kFooterSize : nullptr;
  return headerOf(bytes.size(), bytes.data(), footer,
                  [&](uint64_t at) -> Result<uint8_t> { return bytes[static_cast<size_t>(at)]; });
}

std::optional<Result<TgaInfo>> readTgaHeaderAt(sys::InputFile& file, uint64_t size) {
  // A read that comes short means the file is shorter than when it was
  // opened: what a whole read sees then is left to one.
  bool changed = false;
  const auto readAt = [&](uint64_t at, std::span<uint8_t> out) -> Status {
    Result<size_t> got = file.readAt(at, out);
    if (!got) return got.error();
    if (*got != out.size()) changed = true;
    return {};
  };
  uint8_t head[kHeaderSize] = {};
  uint8_t footer[kFooterSize] = {};
  if (size >= kHeaderSize) {
    if (Status s = readAt(0, head); !s) return Result<TgaInfo>(s.error());
  }
  if (size >= kFooterSize) {
    if (Status s = readAt(size - kFooterSize, footer); !s) return Result<TgaInfo>(s.error());
  }
  if (changed) return std::nullopt;
  std::optional<Error> failedRead;
  Result<TgaInfo> info = headerOf(size, head, footer, [&](uint64_t at) -> Result<uint8_t> {
    uint8_t byte = 0;
    if (Status s = readAt(at, {&byte, 1}); !s) {
      failedRead = s.error();
      return s.error();
    }
    return byte;
  });
  if (failedRead) return Result<TgaInfo>(*failedRead);
  if (changed || !info) return std::nullopt;
  return info;
}

Result<TgaFrame> TgaFrame::check(const TgaInfo& info, std::span<const uint8_t> bytes,
                                 TgaEarlyWalk* early) {
  const Layout& h = info.layout;
  TgaFrame frame(info, bytes);
  const size_t pos = kHeaderSize + h.idLength;
  if (h.mapType == 1) {
    const size_t mapBytes = mapBytesOf(h);
    if (h.kind == kColourMapped && mapBytes > 0) {
      if (pos >= bytes.size()) return eof();
      if (bytes.size() - pos < mapBytes) return unexpectedEof();
      buildPalette(bytes.data() + pos, h, frame.palette_);
    }
  }
  frame.pixelData_ = pixelDataOf(h);
  if (frame.bounds().empty()) return frame;  // no pixel data are read

  const Format format = formatOf(h);
  frame.decode_ = Decoder::variant(format, h.runLength, h.mirrored);
  frame.decodeOpaque_ = Decoder::opaqueVariant(format, h.runLength, h.mirrored);
  if (h.runLength) {
    if (Status s = Decoder::walkPackets(frame, early); !s) return s.error();
  } else {
    const uint64_t pixels = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height);
    if (Status s = checkValues(bytes, frame.pixelData_, pixels, h.depth / 8, h); !s) {
      return s.error();
    }
  }

  // Formats without stored alpha, and palettes whose every usable entry is
  // opaque, can only give alpha 255.
  switch (format) {
    case Format::Bgr:
    case Format::Bgrx:
    case Format::Xrgb1555:
    case Format::Grey:
      frame.opaque_ = true;
      break;
    case Format::Mapped:
      frame.opaque_ = true;
      for (uint32_t v = 0; v < 256; ++v) {
        if (indexOk(static_cast<uint8_t>(v), h) && frame.palette_[v * 4 + 3] != 255) {
          frame.opaque_ = false;
        }
      }
      break;
    default:
      break;
  }
  return frame;
}

void TgaFrame::decodeBand(size_t band, uint8_t* out) const {
  if (stream_) {
    // A staging of its own: for callers that decode a band now and then.
    std::vector<uint8_t> bytes(stagingBytes());
    BandStaging staging{bytes.data()};
    decodeStagedBand(band, out, staging);
    return;
  }
  decode_(*this, band, out);
}

void TgaFrame::decodeOpaqueBand(size_t band, uint8_t* out, uint8_t* scratch) const {
  assert(opaque_);
  if (stream_) {
    std::vector<uint8_t> bytes(stagingBytes());
    BandStaging staging{bytes.data()};
    decodeStagedOpaqueBand(band, out, scratch, staging);
    return;
  }
  if (decodeOpaque_ == nullptr) {
    FrameSource::decodeOpaqueBand(band, out, scratch);
  } else {
    decodeOpaque_(*this, band, out);
  }
}

bool TgaFrame::streams(const TgaInfo& info) {
  return !info.layout.runLength && info.layout.kind != kColourMapped;
}

Result<TgaFrame> TgaFrame::checkStreamed(const TgaInfo& info, sys::InputFile& file, uint64_t size) {
  assert(streams(info));
  const Layout& h = info.layout;
  TgaFrame frame(info, {});
  frame.pixelData_ = pixelDataOf(h);
  frame.stream_ = std::make_shared<Stream>();
  frame.stream_->file = &file;
  if (frame.bounds().empty()) return frame;  // as check: no pixel data are read
  const Format format = formatOf(h);
  // As check has it: formats without stored alpha can only give alpha 255.
  frame.opaque_ = format == Format::Bgr || format == Format::Bgrx || format == Format::Xrgb1555 ||
                  format == Format::Grey;
  frame.rows_ = Decoder::rowsVariant(format, h.mirrored);
  frame.rowsOpaque_ = Decoder::rowsOpaqueVariant(format, h.mirrored);
  const uint64_t pixels = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height);
  if (Status s = checkLength(size, frame.pixelData_, pixels, h.depth / 8); !s) return s.error();
  // The bytes before and after the pixel data, read through: what their
  // reads meet shows as the pixel data's would.
  const uint64_t end = frame.pixelData_ + pixels * (h.depth / 8);
  uint8_t part[4096];
  for (const auto& [from, to] : {std::pair<uint64_t, uint64_t>{kHeaderSize, frame.pixelData_},
                                 std::pair<uint64_t, uint64_t>{end, size}}) {
    for (uint64_t at = from; at < to;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof part, to - at));
      if (frame.readNoting(at, {part, n}, from < end) < n) break;
      at += n;
    }
  }
  return frame;
}

size_t TgaFrame::rowBytes() const {
  return static_cast<size_t>(info_.width) * (info_.layout.depth / 8);
}

size_t TgaFrame::bandsPerRead() const {
  if (!stream_) return 1;
  // A read of a few hundred KiB costs little more in calls than one of
  // the whole file, and lands in the cache of the thread that decodes it
  // next, where a whole file's bytes land in memory and are read back from
  // there (the 1080p 32-bit frames of a long window: reads of 64 KiB
  // cost more in calls than they save, of 256 or 512 KiB less).
  constexpr size_t kReadBytes = size_t{256} << 10;
  const size_t band = bandRows(info_.width) * rowBytes();
  return std::max<size_t>(1, kReadBytes / std::max<size_t>(band, 1));
}

size_t TgaFrame::stagingBytes() const {
  if (!stream_) return 0;
  return bandsPerRead() * bandRows(info_.width) * rowBytes();
}

std::pair<size_t, size_t> TgaFrame::storedRows(size_t first, size_t count) const {
  // The stored rows of consecutive bands follow each other in the file,
  // whichever way up it is stored.
  const BandRows a = bandRowsOf(info_, first, nullptr);
  const BandRows b = bandRowsOf(info_, first + count - 1, nullptr);
  return {std::min(a.s0, b.s0), std::max(a.s1, b.s1)};
}

const uint8_t* TgaFrame::staged(size_t band, BandStaging& staging) const {
  if (staging.holder == this && band >= staging.first && band - staging.first < staging.count) {
    return staging.bytes;
  }
  const size_t per = bandsPerRead();
  staging.holder = this;
  staging.first = band / per * per;
  staging.count = std::min(per, bands() - staging.first);
  const auto [s0, s1] = storedRows(staging.first, staging.count);
  const uint64_t at = pixelData_ + uint64_t{s0} * rowBytes();
  const std::span<uint8_t> out(staging.bytes, (s1 - s0) * rowBytes());
  const size_t in = readNoting(at, out, true);
  // The bytes that could not be read decode as zeros.
  std::memset(out.data() + in, 0, out.size() - in);
  return staging.bytes;
}

size_t TgaFrame::readNoting(uint64_t at, std::span<uint8_t> out, bool pixelData) const {
  // On a pool's thread: nothing may leave it, a want of memory for the
  // failure's text included.
  Stream& stream = *stream_;
  try {
    Result<size_t> got = stream.file->readAt(at, out);
    if (got && *got == out.size()) return out.size();
    const size_t in = got ? *got : 0;
    // Bytes after the pixel data that are missing leave the pixel data
    // whole: the check has nothing to say of them.
    if (got && !pixelData) return in;
    const std::lock_guard<std::mutex> lock(stream.mutex);
    if (at + in >= stream.failedAt) return in;
    stream.failedAt = at + in;
    if (got) {
      const uint64_t pixels =
          static_cast<uint64_t>(info_.width) * static_cast<uint64_t>(info_.height);
      Status s = checkLength(at + in, pixelData_, pixels, info_.layout.depth / 8);
      stream.failure = StreamFailure{s.error(), true};
    } else {
      stream.failure = StreamFailure{got.error(), false};
    }
    return in;
  } catch (const std::bad_alloc&) {
    const std::lock_guard<std::mutex> lock(stream.mutex);
    stream.outOfMemory = true;
    return 0;
  }
}

void TgaFrame::decodeStaged(RowsFn rows, size_t band, uint8_t* out, BandStaging& staging) const {
  const uint8_t* stored = staged(band, staging);
  const auto [s0, s1] = storedRows(staging.first, staging.count);
  rows(*this, band, out, stored, s0, stored + (s1 - s0) * rowBytes());
}

void TgaFrame::decodeStagedBand(size_t band, uint8_t* out, BandStaging& staging) const {
  if (!stream_) {
    decodeBand(band, out);
    return;
  }
  decodeStaged(rows_, band, out, staging);
}

void TgaFrame::decodeStagedOpaqueBand(size_t band, uint8_t* out, uint8_t* scratch,
                                      BandStaging& staging) const {
  if (!stream_) {
    decodeOpaqueBand(band, out, scratch);
    return;
  }
  assert(opaque_);
  if (rowsOpaque_ == nullptr) {
    decodeStagedBand(band, scratch, staging);
    activeRowKernels().toRgb(
        scratch, rowsOfBand(info_.width, info_.height, band) * static_cast<size_t>(info_.width),
        out);
    return;
  }
  decodeStaged(rowsOpaque_, band, out, staging);
}

void TgaFrame::readStagedBand(size_t band, BandStaging& staging) const {
  if (stream_) staged(band, staging);
}

std::optional<TgaFrame::StreamFailure> TgaFrame::streamFailure() const {
  if (!stream_) return std::nullopt;
  const std::lock_guard<std::mutex> lock(stream_->mutex);
  if (stream_->outOfMemory) throw std::bad_alloc();
  return stream_->failure;
}

void TgaEarlyWalk::advance(std::span<const uint8_t> bytes) noexcept {
  if (stopped_) return;
  try {
    if (!started_) {
      if (bytes.size() < kHeaderSize) return;
      info_ = headerFields(bytes.data());
      const Layout& h = info_.layout;
      // Only run-length data of a depth that readTgaHeader may take: else
      // check has no walk to make, or refuses the file first.
      const bool walkable = h.runLength && h.depth >= 8 && h.depth <= 32 && h.depth % 8 == 0;
      if (!walkable || info_.width == 0 || info_.height == 0) {
        stopped_ = true;
        return;
      }
      walk_ = startWalk(info_);
      started_ = true;
    }
    if (!walkFrom(info_, bytes, true, walk_)) stopped_ = true;
  } catch (const std::bad_alloc&) {
    // Before the walk moved: check goes on from there, or finds the want
    // of memory itself.
    stopped_ = true;
  }
}

Result<RgbaImage> decodeTga(std::span<const uint8_t> bytes, sys::ThreadPool* pool) {
  Result<TgaInfo> info = readTgaHeader(bytes);
  if (!info) return info.error();
  Result<TgaFrame> frame = TgaFrame::check(*info, bytes);
  if (!frame) return frame.error();
  return decodeAll(*frame, pool);
}

}  // namespace fm::input
