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
// The frame is therefore allocated only once the pixel data are known to be
// complete and valid: raw data by comparing the bytes left with the bytes
// needed, run-length data by a first pass that walks the packets and checks
// palette indices without writing a pixel. Both report exactly the error a
// decoder filling pixels one by one would hit first (a bad index before the
// cut still wins over the cut). The second pass then runs without bounds or
// index checks. Rows are written straight into their upright place.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "input/input.h"
#include "system/parallel.h"

namespace fm {
namespace {

constexpr size_t kHeaderSize = 18;
constexpr size_t kFooterSize = 26;
constexpr size_t kAttributesOffset = 494;
constexpr uint8_t kSignature[18] = {'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O',
                                    'N', '-', 'X', 'F', 'I', 'L', 'E', '.', '\0'};

enum class Kind { ColourMapped = 1, TrueColour = 2, Grey = 3 };

struct Header {
  size_t idLength = 0;
  uint8_t mapType = 0;
  Kind kind = Kind::TrueColour;
  bool runLength = false;
  uint32_t mapFirst = 0;
  uint32_t mapLength = 0;
  uint32_t entrySize = 0;
  size_t width = 0;
  size_t height = 0;
  uint32_t depth = 0;
  bool mirrored = false;  // rows stored right to left
  bool topDown = false;   // first stored row is the top one
  bool alpha = false;
  AlphaMode mode = AlphaMode::Straight;
};

uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

Error eof() { return Error{"EOF"}; }
Error unexpectedEof() { return Error{"unexpected EOF"}; }
Error badIndex() { return Error{"tga: palette index out of range"}; }

// Everything the header, the footer and the attributes type say, checked in
// the order that decides which error wins.
Result<Header> parseHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return eof();
  if (bytes.size() < kHeaderSize) return unexpectedEof();
  const uint8_t* b = bytes.data();

  Header h;
  h.idLength = b[0];
  h.mapType = b[1];
  const unsigned kind = b[2] & 3u;
  h.runLength = (b[2] & 8u) != 0;
  h.mapFirst = le16(b + 3);
  h.mapLength = le16(b + 5);
  h.entrySize = b[7];
  h.width = le16(b + 12);
  h.height = le16(b + 14);
  h.depth = b[16];
  h.mirrored = (b[17] & 0x10u) != 0;
  h.topDown = (b[17] & 0x20u) != 0;

  switch (b[17] & 0x0fu) {
    case 0:
      h.alpha = h.depth == 32 || (kind == 3 && h.depth == 16) || (kind == 1 && h.entrySize == 32);
      break;
    case 1:
    case 8:
      h.alpha = true;
      break;
    default:
      return Error{"tga: invalid alpha size"};
  }

  if (bytes.size() < kFooterSize) return Error{"tga: seek to a negative position"};
  const uint8_t* footer = b + bytes.size() - kFooterSize;
  const uint32_t extension = le32(footer);
  if (extension != 0 && std::memcmp(footer + 8, kSignature, sizeof kSignature) == 0) {
    const uint64_t at = uint64_t{extension} + kAttributesOffset;
    if (at >= bytes.size()) return eof();
    const uint8_t attributes = b[at];
    h.alpha = attributes == 3 || attributes == 4;
    if (attributes == 4) h.mode = AlphaMode::Premultiplied;
  }

  bool accepted = false;
  switch (kind) {
    case 0:
      return Error{"tga: unknown image type 0"};
    case 1:
      accepted = h.mapType == 1 && h.depth == 8 &&
                 (h.entrySize == 15 || h.entrySize == 16 || h.entrySize == 24 || h.entrySize == 32);
      break;
    case 2:
      accepted = h.depth == 16 || h.depth == 32 || (h.depth == 24 && !h.alpha);
      break;
    default:
      accepted = (h.depth == 8 && !h.alpha) || (h.depth == 16 && h.alpha);
      break;
  }
  if (!accepted) return Error{"tga: invalid format"};
  h.kind = static_cast<Kind>(kind);
  return h;
}

// ---- Validation: find the first error without touching any pixel. ----

bool indexOk(uint8_t v, const Header& h) {
  // Wraps to a large number for v below the first entry index.
  return uint32_t{v} - h.mapFirst < h.mapLength;
}

// Checks count values of size bytes each from pos on as a decoder reading
// them one by one would meet them: every complete value's index in order
// (colour-mapped only), then a value missing ("EOF") or cut short.
Status checkValues(std::span<const uint8_t> bytes, size_t pos, uint64_t count, size_t size,
                   const Header& h) {
  const uint64_t left = pos < bytes.size() ? bytes.size() - pos : 0;
  const uint64_t needed = count * size;
  if (h.kind == Kind::ColourMapped && !(h.mapFirst == 0 && h.mapLength >= 256)) {
    const uint8_t* p = bytes.data() + std::min(pos, bytes.size());
    const uint8_t* end = p + std::min(needed, left);  // indices are single bytes
    for (; p != end; ++p) {
      if (!indexOk(*p, h)) return badIndex();
    }
  }
  if (left < needed) return left % size == 0 ? eof() : unexpectedEof();
  return {};
}

// Where decoding of a band of rows can start in run-length data: at the
// packet whose pixels include the band's first one, of which `skip` pixels
// belong to the rows before.
struct PacketResume {
  size_t pos = 0;  // of the packet's header byte
  uint64_t skip = 0;
};

// Walks the run-length packets that fill the image, and notes in resumes[k]
// where the band of rows starting at row bandRows[k] begins (ascending, below
// the image's height; one resume per band).
Status checkPackets(std::span<const uint8_t> bytes, size_t pos, size_t size, const Header& h,
                    std::span<const size_t> bandRows, std::span<PacketResume> resumes) {
  const uint64_t total = uint64_t{h.width} * h.height;
  uint64_t left = total;
  size_t band = 0;
  while (left > 0) {
    if (pos >= bytes.size()) return eof();
    const size_t header = pos;
    const uint8_t packet = bytes[pos++];
    const uint64_t n = std::min<uint64_t>((packet & 0x7fu) + 1u, left);
    const uint64_t values = (packet & 0x80u) ? 1 : n;
    if (Status s = checkValues(bytes, pos, values, size, h); !s) return s;
    const uint64_t done = total - left;
    for (; band < resumes.size() && uint64_t{bandRows[band]} * h.width < done + n; ++band) {
      resumes[band] = {header, uint64_t{bandRows[band]} * h.width - done};
    }
    pos += static_cast<size_t>(values * size);
    left -= n;
  }
  return {};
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

// palette: 256 RGBA entries by pixel value; only used for Mapped.
template <Format F>
inline void convert(const uint8_t* s, uint8_t* d, const uint8_t* palette) {
  if constexpr (F == Format::Mapped) {
    std::memcpy(d, palette + size_t{s[0]} * 4, 4);
  } else if constexpr (F == Format::Bgra || F == Format::Bgrx || F == Format::Bgr) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = F == Format::Bgra ? s[3] : 255;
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

// The palette by pixel value; values outside the stored range stay 0 (they
// never reach the decode, validation refuses them first).
void buildPalette(const uint8_t* map, const Header& h, uint8_t* palette) {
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

// Where stored row r ends up.
inline uint8_t* uprightRow(RgbaImage& image, size_t r, bool topDown) {
  const size_t height = static_cast<size_t>(image.height());
  return image.row(static_cast<int64_t>(topDown ? r : height - 1 - r));
}

// Converts n stored values that belong at stored columns x .. x + n - 1 of a
// row into their upright place.
template <Format F, bool Mirrored>
inline void convertSpan(const uint8_t* src, uint8_t* row, size_t x, size_t n, size_t width,
                        const uint8_t* palette) {
  constexpr size_t kSize = valueSize<F>();
  if constexpr (Mirrored) {
    uint8_t* d = row + (width - x) * 4;
    for (size_t i = 0; i < n; ++i) convert<F>(src + i * kSize, d - 4 * (i + 1), palette);
  } else {
    uint8_t* d = row + x * 4;
    for (size_t i = 0; i < n; ++i) convert<F>(src + i * kSize, d + 4 * i, palette);
  }
}

template <bool Mirrored>
inline void fillSpan(const uint8_t* rgba, uint8_t* row, size_t x, size_t n, size_t width) {
  uint32_t pixel;
  std::memcpy(&pixel, rgba, 4);
  uint8_t* d = row + (Mirrored ? width - x - n : x) * 4;
  for (size_t i = 0; i < n; ++i) std::memcpy(d + 4 * i, &pixel, 4);
}

// Rows are independent in raw data, so they are shared among threads.
template <Format F, bool Mirrored>
void decodeRaw(const uint8_t* src, RgbaImage& image, bool topDown, const uint8_t* palette) {
  const size_t width = static_cast<size_t>(image.width());
  const size_t height = static_cast<size_t>(image.height());
  splitWork(height, 1, minParallelRows(width), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      convertSpan<F, Mirrored>(src + r * width * valueSize<F>(), uprightRow(image, r, topDown), 0,
                               width, width, palette);
    }
  });
}

// Stored rows beginRow .. endRow - 1 from the packet at src, the first
// `skip` pixels of which belong to earlier rows. Only runs on data that
// checkPackets has passed: every packet header and value it reads is there,
// and every index is in range.
template <Format F, bool Mirrored>
void decodePackets(const uint8_t* src, uint64_t skip, size_t beginRow, size_t endRow,
                   RgbaImage& image, bool topDown, const uint8_t* palette) {
  constexpr size_t kSize = valueSize<F>();
  const size_t width = static_cast<size_t>(image.width());
  size_t r = beginRow;
  size_t x = 0;
  uint8_t* row = uprightRow(image, r, topDown);
  for (;;) {
    const uint8_t packet = *src++;
    size_t n = (packet & 0x7fu) + 1u - static_cast<size_t>(skip);
    const bool run = (packet & 0x80u) != 0;
    uint8_t rgba[4] = {};
    if (run) {
      convert<F>(src, rgba, palette);
      src += kSize;
    } else {
      src += static_cast<size_t>(skip) * kSize;
    }
    skip = 0;
    while (n > 0) {
      const size_t k = std::min(n, width - x);
      if (run) {
        fillSpan<Mirrored>(rgba, row, x, k, width);
      } else {
        convertSpan<F, Mirrored>(src, row, x, k, width, palette);
        src += k * kSize;
      }
      n -= k;
      x += k;
      if (x == width) {
        x = 0;
        if (++r == endRow) return;
        row = uprightRow(image, r, topDown);
      }
    }
  }
}

// Run-length data: each band of rows starts where validation found its
// first packet, so the bands too are decoded side by side.
template <Format F, bool Mirrored>
void decodeBands(const uint8_t* data, std::span<const size_t> bandRows,
                 std::span<const PacketResume> resumes, RgbaImage& image, bool topDown,
                 const uint8_t* palette) {
  splitWork(resumes.size(), 1, 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      decodePackets<F, Mirrored>(data + resumes[k].pos, resumes[k].skip, bandRows[k],
                                 bandRows[k + 1], image, topDown, palette);
    }
  });
}

// bandRows and resumes describe the run-length bands (unused for raw data).
template <Format F>
void decodePixels(const Header& h, const uint8_t* data, size_t pos,
                  std::span<const size_t> bandRows, std::span<const PacketResume> resumes,
                  RgbaImage& image, const uint8_t* palette) {
  if (h.runLength) {
    if (h.mirrored) {
      decodeBands<F, true>(data, bandRows, resumes, image, h.topDown, palette);
    } else {
      decodeBands<F, false>(data, bandRows, resumes, image, h.topDown, palette);
    }
  } else if (h.mirrored) {
    decodeRaw<F, true>(data + pos, image, h.topDown, palette);
  } else {
    decodeRaw<F, false>(data + pos, image, h.topDown, palette);
  }
}

// decodePixels for each Format, in the order of its enumerators.
constexpr decltype(&decodePixels<Format::Mapped>) kDecoders[] = {
    decodePixels<Format::Mapped>, decodePixels<Format::Bgra>,     decodePixels<Format::Bgrx>,
    decodePixels<Format::Bgr>,    decodePixels<Format::Argb1555>, decodePixels<Format::Xrgb1555>,
    decodePixels<Format::Grey>,   decodePixels<Format::GreyAlpha>};
static_assert(std::size(kDecoders) == static_cast<size_t>(Format::GreyAlpha) + 1);

Format formatOf(const Header& h) {
  switch (h.kind) {
    case Kind::ColourMapped:
      return Format::Mapped;
    case Kind::Grey:
      return h.depth == 8 ? Format::Grey : Format::GreyAlpha;
    case Kind::TrueColour:
      break;
  }
  if (h.depth == 24) return Format::Bgr;
  if (h.depth == 32) return h.alpha ? Format::Bgra : Format::Bgrx;
  return h.alpha ? Format::Argb1555 : Format::Xrgb1555;
}

}  // namespace

Result<TgaInfo> readTgaHeader(std::span<const uint8_t> bytes) {
  Result<Header> h = parseHeader(bytes);
  if (!h) return h.error();
  return TgaInfo{static_cast<int64_t>(h->width), static_cast<int64_t>(h->height), h->mode};
}

Result<RgbaImage> decodeTga(std::span<const uint8_t> bytes) {
  Result<Header> parsed = parseHeader(bytes);
  if (!parsed) return parsed.error();
  const Header& h = *parsed;

  size_t pos = kHeaderSize + h.idLength;
  uint8_t palette[256 * 4] = {};
  if (h.mapType == 1) {
    const size_t mapBytes = size_t{h.mapLength} * ((h.entrySize + 1) / 8);
    if (h.kind == Kind::ColourMapped && mapBytes > 0) {
      if (pos >= bytes.size()) return eof();
      if (bytes.size() - pos < mapBytes) return unexpectedEof();
      buildPalette(bytes.data() + pos, h, palette);
    }
    pos += mapBytes;
  }

  const Rect bounds{0, 0, static_cast<int64_t>(h.width), static_cast<int64_t>(h.height)};
  if (bounds.empty()) return RgbaImage(bounds, h.mode);

  const Format format = formatOf(h);
  const size_t size = h.depth / 8;
  // Run-length data are cut into one band of rows per thread.
  size_t bands = 0;
  if (h.runLength) {
    const bool parallel = uint64_t{h.width} * h.height >= kMinParallelPixels;
    bands = parallel ? std::min(static_cast<size_t>(workerThreads()), h.height) : 1;
  }
  std::vector<size_t> bandRows(bands + 1);
  for (size_t k = 0; k <= bands; ++k) bandRows[k] = bands ? h.height * k / bands : 0;
  std::vector<PacketResume> resumes(bands);
  const Status valid = h.runLength ? checkPackets(bytes, pos, size, h, bandRows, resumes)
                                   : checkValues(bytes, pos, uint64_t{h.width} * h.height, size, h);
  if (!valid) return valid.error();

  // Validation has made sure that the data cover every pixel.
  RgbaImage image = RgbaImage::forOverwrite(bounds, h.mode);
  kDecoders[static_cast<size_t>(format)](h, bytes.data(), pos, bandRows, resumes, image, palette);
  return image;
}

}  // namespace fm
