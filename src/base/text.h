// Text helpers that every library shares: UTF-8 decoding and encoding, the
// printable characters, and quoting of texts and characters as double- or
// single-quoted literals with backslash escapes, as shown in messages and in
// output names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fm::base {

// Whether r is a printable character: a letter, mark, number, punctuation
// or symbol (Unicode general categories L, M, N, P, S), or the ASCII space.
// Other spaces, controls, format characters, surrogates, private-use and
// unassigned code points are not printable.
bool isPrintable(char32_t r);

// text between double quotes. Inside, '"' and '\' get a backslash; printable
// characters stay; \a \b \f \n \r \t \v are written so; other characters
// below U+0020 and U+007F become \xNN; a byte that is not part of valid
// UTF-8 becomes \xNN of its own value; any other character becomes \uNNNN or
// \UNNNNNNNN. Hex digits are lower case.
std::string quoteText(std::string_view text);

// r between single quotes, escaped as quoteText does except that the single
// quote is escaped instead of the double quote. A surrogate or a value above
// U+10FFFF is quoted as U+FFFD. With asciiOnly every non-ASCII character is
// escaped too.
std::string quoteRune(char32_t r, bool asciiOnly);

// The largest Unicode code point.
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// One character decoded from the front of a UTF-8 text. An invalid or
// truncated sequence, an overlong form or an encoded surrogate decodes as
// U+FFFD with size 1, so that its first byte can be handled on its own.
struct DecodedChar {
  char32_t r;
  size_t size;  // bytes taken from the text; 0 only for an empty text
};
DecodedChar decodeUtf8(std::string_view text);

// Appends the UTF-8 encoding of r; a surrogate or a value above U+10FFFF is
// encoded as U+FFFD.
void appendUtf8(std::string& out, char32_t r);

}  // namespace fm::base
