/*
 * Builds quoted literals; text is taken byte by byte, with no UTF-8 decoding, so its literal is
 * pure ASCII.
 */
#include "output/quote.h"

namespace fm {

bool isPrintable(char32_t r) { return r >= 0x20 && r < 0x7f; }

std::string quoteText(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index before hex.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Always two digits: a newline, 0x0A, gives \x0a.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r, bool) { return "'" + std::string(1, static_cast<char>(r)) + "'"; }

}  // namespace fm
