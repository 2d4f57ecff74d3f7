/*
 * Converts between UTF-8 and code points and builds quoted literals from them. Quoting a text is a
 * loop: decodeUtf8 takes one character off the front, appendEscaped writes it plainly or as an
 * escape, and the view shrinks by the decoded size. That size is at least 1 for a non-empty text,
 * even where the bytes are invalid, so the loop ends.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace fm::base {

namespace {

#include "base/unicode_print.inc"

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

bool isValidCodePoint(char32_t r) { return r <= kMaxCodePoint && (r < 0xD800 || r > 0xDFFF); }

// Whether r lies in one of the sorted, disjoint inclusive ranges.
template <class T, size_t N>
bool inRanges(const T (&ranges)[N][2], char32_t r) {
  // The first range whose end is not below r is the only one that can hold it.
  const auto* it = std::lower_bound(std::begin(ranges), std::end(ranges), r,
                                    [](const T(&range)[2], char32_t v) { return range[1] < v; });
  // The search gives the end when r is above every range. With ranges 41-5A and 61-7A, 0x60 lands
  // on the second and fails here, since 0x61 is greater.
  return it != std::end(ranges) && (*it)[0] <= r;
}

void appendHex(std::string& out, char32_t value, int digits) {
  // Highest digit first: two digits shift by 4, then 0, so 0x1B gives "1b". Bits above the
  // requested digits are dropped, so callers must ask for enough.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 15];
}

// Appends r as it stands inside a literal delimited by quote.
void appendEscaped(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Tested before printability, because the quote and the backslash are printable and would
  // otherwise go out unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r) && (!asciiOnly || r < 0x80)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xFFFF) return inRanges(kPrintable16, r);
  return inRanges(kPrintable32, r);
}

DecodedChar decodeUtf8(std::string_view text) {
  if (text.empty()) return {kReplacement, 0};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  const DecodedChar invalid{kReplacement, 1};

  size_t size = 0;
  // The bounds of the second byte exclude overlong forms, surrogates and
  // values above U+10FFFF; later bytes are plain continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to invalid, as stray
  // continuation bytes do.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0Fu;
    // E0 with a second byte below A0 would encode less than U+0800; ED with one above 9F would
    // encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // Must come before byte(1) is read, as the text may end after the lead byte.
  if (text.size() < size) return invalid;
  if (byte(1) < lo || byte(1) > hi) return invalid;
  for (size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return invalid;
    // E2 82 AC goes from 2 to 0x82 to 0x20AC.
    r = (r << 6) | (byte(i) & 0x3Fu);
  }
  return {r, size};
}

void appendUtf8(std::string& out, char32_t r) {
  if (!isValidCodePoint(r)) r = kReplacement;
  const auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedChar c = decodeUtf8(text);
    // A U+FFFD really present in the text decodes with size 3, so the size tells it from a bad
    // byte.
    if (c.r == kReplacement && c.size == 1) {
      // Not UTF-8: show the byte itself rather than the character it failed
      // to be.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      appendEscaped(out, c.r, '"', false);
    }
    text.remove_prefix(c.size);
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  std::string out = "'";
  // Replaced up front, since the escape branches would print an invalid value's own number.
  appendEscaped(out, isValidCodePoint(r) ? r : kReplacement, '\'', asciiOnly);
  out += '\'';
  return out;
}

}  // namespace fm::base
