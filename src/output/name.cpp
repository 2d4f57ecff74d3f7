// Output names: a printf-style mask formatted with one signed integer, the
// output counter. The mask is read once from left to right; each "%" starts
// a directive
//
//   % flags [index] [width] [. [index] [precision]] [index] verb
//
// where flags are any of "#0+- ", width and precision are decimal digits or
// "*" (the counter taken as the number), an index is "[digits]" naming an
// argument from 1 (only [1], the counter, exists), and the verb is one whole
// UTF-8 character. An index never directly follows another: a "[" right
// after an index is the verb. A "." that ends the mask is the verb.
//
// Formatting never fails. Faults are written into the name:
//   %!(NOVERB)          the mask ends inside a directive (formatting stops)
//   %!V(MISSING)        verb V needs the counter but an earlier use took it
//   %!V(BADINDEX)       an index other than [1], or a malformed one
//   %!(BADWIDTH)        "*" without the counter, or the counter beyond
//                       plus or minus 1000000
//   %!(BADPREC)         the same for the precision
// A run of width or precision digits that goes on past the bound swallows
// the rest of the mask, which so ends without a verb.
//   %!V(int=N)          verb V does not apply to an integer
//   %!(EXTRA int=N)     appended when nothing used the counter and no
//                       directive held an index
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "output/output.h"

namespace fm::output {

namespace {

// Widths and precisions are bounded so that a mask cannot make a name of
// unbounded size.
constexpr int64_t kMaxWidth = 1000000;

struct Directive {
  bool sharp = false;  // "#": alternate form
  bool zero = false;   // "0": fill with zeros (never together with minus)
  bool plus = false;   // "+": always a sign
  bool minus = false;  // "-": pad on the right
  bool space = false;  // " ": a space where a plus would go
  std::optional<int64_t> width;
  std::optional<int64_t> precision;
  bool badIndex = false;  // some index of the directive was not [1]
  char32_t verb = 0;
  std::string_view verbText;  // the verb's bytes as they stand in the mask
};

size_t countChars(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

class NameFormatter {
 public:
  NameFormatter(std::string_view mask, int64_t n) : mask_(mask), n_(n) {}

  std::string run() {
    while (pos_ < mask_.size()) {
      const size_t percent = mask_.find('%', pos_);
      const size_t end = percent == std::string_view::npos ? mask_.size() : percent;
      out_.append(mask_, pos_, end - pos_);
      pos_ = end;
      if (pos_ == mask_.size()) break;
      ++pos_;
      Directive d;
      if (!parseDirective(d)) {
        out_ += "%!(NOVERB)";
        break;
      }
      emit(d);
    }
    // An indexed mask may name the counter in any order, so an unused
    // counter is not reported there.
    if (counterAvailable_ && !sawIndex_) {
      out_ += "%!(EXTRA int=";
      appendInteger(Directive{}, n_, 10, false);
      out_ += ')';
    }
    return std::move(out_);
  }

 private:
  bool atEnd() const { return pos_ >= mask_.size(); }
  bool at(char c) const { return pos_ < mask_.size() && mask_[pos_] == c; }

  // Reads a directive after its "%" up to and including the verb. Returns
  // false when the mask ends before the verb. BADWIDTH and BADPREC are
  // written as they are met.
  bool parseDirective(Directive& d) {
    for (; !atEnd(); ++pos_) {
      const char c = mask_[pos_];
      if (c == '#') {
        d.sharp = true;
      } else if (c == '0') {
        d.zero = !d.minus;
      } else if (c == '+') {
        d.plus = true;
      } else if (c == '-') {
        d.minus = true;
        d.zero = false;
      } else if (c == ' ') {
        d.space = true;
      } else {
        break;
      }
    }

    bool afterIndex = parseIndex(d);
    if (at('*')) {
      ++pos_;
      d.width = takeCounterAsNumber();
      if (d.width && *d.width < 0) {
        d.width = -*d.width;
        d.minus = true;
        d.zero = false;
      }
      if (!d.width) out_ += "%!(BADWIDTH)";
      afterIndex = false;
    } else if (const Digits digits = parseDigits(); digits.present) {
      d.width = digits.value;
      // An index names the value of the verb or of a "*", never a width
      // written out in digits.
      if (afterIndex) d.badIndex = true;
    }

    // A "." with nothing after it is the verb, not a precision.
    if (pos_ + 1 < mask_.size() && mask_[pos_] == '.') {
      ++pos_;
      if (afterIndex) d.badIndex = true;
      afterIndex = parseIndex(d);
      if (at('*')) {
        ++pos_;
        const auto taken = takeCounterAsNumber();
        if (!taken) out_ += "%!(BADPREC)";
        // A negative precision asks for none.
        if (taken && *taken >= 0) d.precision = taken;
        afterIndex = false;
      } else {
        d.precision = parseDigits().value.value_or(0);
      }
    }

    if (!afterIndex) parseIndex(d);

    if (atEnd()) return false;
    const base::DecodedChar verb = base::decodeUtf8(mask_.substr(pos_));
    d.verb = verb.r;
    d.verbText = mask_.substr(pos_, verb.size);
    pos_ += verb.size;
    return true;
  }

  // Reads an index at the current position. Returns whether a well-formed
  // "[digits]" stood there; anything else from a "[" on marks the directive
  // as badly indexed. A "[" with no "]" after it is skipped alone.
  bool parseIndex(Directive& d) {
    if (!at('[')) return false;
    sawIndex_ = true;
    const std::string_view rest = mask_.substr(pos_);
    const size_t close = rest.size() < 3 ? std::string_view::npos : rest.find(']', 1);
    if (close == std::string_view::npos) {
      ++pos_;
      d.badIndex = true;
      return false;
    }
    const std::string_view digits = rest.substr(1, close - 1);
    pos_ += close + 1;
    int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || value > kMaxWidth) {
        d.badIndex = true;
        return false;
      }
      value = value * 10 + (c - '0');
    }
    if (digits.empty()) {
      d.badIndex = true;
      return false;
    }
    if (value == 1) {
      counterAvailable_ = true;  // [1] names the counter even after a use
    } else {
      d.badIndex = true;
    }
    return true;
  }

  // A run of decimal digits as a width or precision.
  struct Digits {
    bool present = false;          // at least one digit stood there
    std::optional<int64_t> value;  // empty when the digits ran past the bound
  };

  // A run of decimal digits. A run that keeps going past the bound is taken
  // as garbage: the rest of the mask goes with it, so the directive ends
  // without a verb.
  Digits parseDigits() {
    Digits digits;
    int64_t value = 0;
    for (; !atEnd() && mask_[pos_] >= '0' && mask_[pos_] <= '9'; ++pos_) {
      if (value > kMaxWidth) {
        pos_ = mask_.size();
        return Digits{};
      }
      digits.present = true;
      value = value * 10 + (mask_[pos_] - '0');
    }
    if (digits.present) digits.value = value;
    return digits;
  }

  // "*": the counter as a width or precision, using it up. Empty when it is
  // no longer available or out of bounds.
  std::optional<int64_t> takeCounterAsNumber() {
    if (!counterAvailable_) return std::nullopt;
    counterAvailable_ = false;
    if (n_ < -kMaxWidth || n_ > kMaxWidth) return std::nullopt;
    return n_;
  }

  void emit(const Directive& d) {
    if (d.verb == '%') {
      out_ += '%';
    } else if (d.badIndex) {
      appendFault(d, "(BADINDEX)");
    } else if (!counterAvailable_) {
      appendFault(d, "(MISSING)");
    } else {
      counterAvailable_ = false;
      appendValue(d);
    }
  }

  void appendFault(const Directive& d, std::string_view what) {
    out_ += "%!";
    out_ += d.verbText;
    out_ += what;
  }

  void appendValue(Directive d) {
    switch (d.verb) {
      case 'v':
        // The default form of an integer has no sign or alternate form of
        // its own.
        d.plus = false;
        d.sharp = false;
        appendInteger(d, n_, 10, false);
        return;
      case 'd':
        appendInteger(d, n_, 10, false);
        return;
      case 'b':
        appendInteger(d, n_, 2, false);
        return;
      case 'o':
        appendInteger(d, n_, 8, false);
        return;
      case 'x':
        appendInteger(d, n_, 16, false);
        return;
      case 'X':
        appendInteger(d, n_, 16, true);
        return;
      case 'c': {
        std::string text;
        base::appendUtf8(text, asCodePoint(n_));
        appendPadded(d, text, true);
        return;
      }
      case 'q':
        if (n_ < 0 || n_ > base::kMaxCodePoint) break;
        appendPadded(d, base::quoteRune(asCodePoint(n_), d.plus), true);
        return;
      case 'U':
        appendUnicode(d);
        return;
      case 'T': {
        std::string_view type = "int";
        if (d.precision && *d.precision < static_cast<int64_t>(type.size())) {
          type = type.substr(0, static_cast<size_t>(*d.precision));
        }
        appendPadded(d, type, true);
        return;
      }
      default:
        break;
    }
    out_ += "%!";
    out_ += d.verbText;
    out_ += "(int=";
    appendInteger(d, n_, 10, false);
    out_ += ')';
  }

  static char32_t asCodePoint(int64_t n) {
    return n < 0 || n > base::kMaxCodePoint ? char32_t{0xFFFD} : static_cast<char32_t>(n);
  }

  // The number layout shared by every integer form: digits of the
  // magnitude, zeros up to the precision (or, without one, up to the width
  // under "0"), the "#" prefix, the sign, then the padding to the width.
  void appendInteger(const Directive& d, int64_t n, unsigned base, bool upper) {
    const bool negative = n < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    if (d.precision && *d.precision == 0 && magnitude == 0) {
      appendPadding(d.width.value_or(0), ' ');
      return;
    }
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    do {
      digits += digitSet[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);

    const bool signed_ = negative || d.plus || d.space;
    int64_t minDigits = 0;
    if (d.precision) {
      minDigits = *d.precision;
    } else if (d.zero && d.width) {
      minDigits = *d.width - (signed_ ? 1 : 0);
    }
    if (minDigits > static_cast<int64_t>(digits.size())) {
      digits.append(static_cast<size_t>(minDigits) - digits.size(), '0');
    }
    if (d.sharp && base == 8 && digits.back() != '0') digits += '0';
    if (d.sharp && base == 16) {
      digits += upper ? 'X' : 'x';
      digits += '0';
    }
    if (negative) {
      digits += '-';
    } else if (d.plus) {
      digits += '+';
    } else if (d.space) {
      digits += ' ';
    }
    // Built right to left.
    const std::string text(digits.rbegin(), digits.rend());
    appendPadded(d, text, false);
  }

  // "U+" and at least four upper-case hex digits of n taken as unsigned;
  // with "#" also the character itself when it is printable.
  void appendUnicode(const Directive& d) {
    uint64_t u = static_cast<uint64_t>(n_);
    std::string hex;
    do {
      hex += "0123456789ABCDEF"[u % 16];
      u /= 16;
    } while (u != 0);
    const int64_t minDigits = d.precision && *d.precision > 4 ? *d.precision : 4;
    if (minDigits > static_cast<int64_t>(hex.size())) {
      hex.append(static_cast<size_t>(minDigits) - hex.size(), '0');
    }
    std::string text = "U+";
    text.append(hex.rbegin(), hex.rend());
    if (d.sharp && n_ >= 0 && n_ <= base::kMaxCodePoint &&
        base::isPrintable(static_cast<char32_t>(n_))) {
      text += " '";
      base::appendUtf8(text, static_cast<char32_t>(n_));
      text += '\'';
    }
    appendPadded(d, text, false);
  }

  // Pads text to the width, counted in characters: on the right under "-",
  // otherwise on the left, with zeros only where zeroFill allows and "0"
  // asks for them.
  void appendPadded(const Directive& d, std::string_view text, bool zeroFill) {
    const int64_t fill = d.width.value_or(0) - static_cast<int64_t>(countChars(text));
    if (d.minus) {
      out_ += text;
      appendPadding(fill, ' ');
    } else {
      appendPadding(fill, zeroFill && d.zero ? '0' : ' ');
      out_ += text;
    }
  }

  void appendPadding(int64_t count, char c) {
    if (count > 0) out_.append(static_cast<size_t>(count), c);
  }

  std::string_view mask_;
  int64_t n_;
  size_t pos_ = 0;
  std::string out_;
  bool counterAvailable_ = true;  // no directive has used the counter since the start or [1]
  bool sawIndex_ = false;
};

}  // namespace

std::string formatOutputName(std::string_view mask, int64_t n) {
  return NameFormatter(mask, n).run();
}

}  // namespace fm::output
