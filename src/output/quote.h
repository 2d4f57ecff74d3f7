// Quoting of texts and characters as double- or single-quoted literals with
// backslash escapes, as shown in messages and in output names.
#pragma once

#include <string>
#include <string_view>

namespace fm {

// Whether r is a printable character: a letter, mark, number, punctuation
// or symbol, or the ASCII space.
bool isPrintable(char32_t r);

// text between double quotes; quotes, backslashes, control characters,
// unprintable characters and invalid UTF-8 bytes escaped.
std::string quoteText(std::string_view text);

// r between single quotes, escaped likewise; with asciiOnly every non-ASCII
// character is escaped too.
std::string quoteRune(char32_t r, bool asciiOnly);

}  // namespace fm
