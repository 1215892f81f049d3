// The formatter's own engine. It writes the common conversions itself:
// integers of every standard length and of the I64/I32/I spellings, %c, %s,
// %p and %f/%e/%g without '#'; anything else (positions, %n, wide
// characters, %a, long double, unusual length/conversion pairs, huge widths)
// makes it give up so that glibc formats the whole text instead. Integers are
// written by hand and floating point goes through std::to_chars, which
// rounds exactly as printf does and never looks at the locale, so no locale
// switch is needed on this path.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "os/os.h"
#include "core/format_chars.h"
#include "core/internal.h"

namespace qv {
namespace {

// Widths and precisions beyond this go to glibc, which handles (and
// reports) the extreme ones itself.
constexpr int kMaxField = 4096;

// Writes into the caller's buffer while there is room, keeping the count of
// what the whole text needs, as vsnprintf does.
class Sink {
  // Most pieces of a format are a few bytes: copy those with two
  // overlapping moves instead of a call.
  static void Copy(char* out, const char* text, size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(out, text, 8);
      std::memcpy(out + n - 8, text + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(out, text, 4);
      std::memcpy(out + n - 4, text + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) out[i] = text[i];
    } else {
      std::memcpy(out, text, n);
    }
  }

 public:
  Sink(char* buffer, size_t size) : out_(buffer), cap_(size == 0 ? 0 : size - 1), size_(size) {}

  void Put(const char* text, size_t n) {
    if (length_ < cap_) Copy(out_ + length_, text, n < cap_ - length_ ? n : cap_ - length_);
    length_ += n;
  }
  void Put(char c) {
    // Only %c can write a NUL; callers that use the buffer as a C string
    // need to know where it really ends.
    if (c == '\0' && length_ < textEnd_) textEnd_ = length_;
    if (length_ < cap_) out_[length_] = c;
    ++length_;
  }
  void Fill(char c, size_t n) {
    // Most fields have no padding: skip the call rather than set no bytes.
    if (n == 0) return;
    if (length_ < cap_) std::memset(out_ + length_, c, n < cap_ - length_ ? n : cap_ - length_);
    length_ += n;
  }
  size_t Finish() {
    if (size_ != 0) out_[length_ < cap_ ? length_ : cap_] = '\0';
    return length_;
  }
  // The length of the NUL-terminated text that was written.
  size_t TextLength() const {
    size_t end = length_ < cap_ ? length_ : cap_;
    return textEnd_ < end ? textEnd_ : end;
  }

 private:
  char* out_;
  size_t cap_;
  size_t size_;
  size_t length_ = 0;
  size_t textEnd_ = SIZE_MAX;  // where the first NUL went, if one did
};

// The argument list, passed by reference: a va_list handed to a function by
// value may not be used again by the caller on every ABI.
using Args = FormatArgs;

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kPtrdiff };

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: none given (or a negative '*')
  bool precisionGiven = false;
  Length length = Length::kNone;
  char conversion = 0;
};

// A decimal field; false when it is larger than the fast path takes.
bool ReadNumber(const char** p, int* value) {
  int n = 0;
  while (IsAsciiDigit(**p)) {
    n = n * 10 + (**p - '0');
    if (n > kMaxField) return false;
    ++*p;
  }
  *value = n;
  return true;
}

// Parses one conversion after its '%', taking '*' arguments from args.
// False for anything the engine leaves to glibc.
bool ParseDirective(const char** in, Args& args, Directive* directive) {
  const char* p = *in;
  for (;; ++p) {
    switch (*p) {
      case '-': directive->left = true; continue;
      case '+': directive->plus = true; continue;
      case ' ': directive->space = true; continue;
      case '#': directive->alternate = true; continue;
      case '0': directive->zero = true; continue;
      case '\'': continue;  // grouping: the "C" locale has no separator
      default: break;
    }
    break;
  }
  if (*p == '*') {
    ++p;
    int width = va_arg(args.list, int);
    if (width < -kMaxField || width > kMaxField) return false;
    if (width < 0) {
      directive->left = true;
      width = -width;
    }
    directive->width = width;
  } else if (!ReadNumber(&p, &directive->width)) {
    return false;
  }
  if (*p == '.') {
    ++p;
    directive->precisionGiven = true;
    if (*p == '*') {
      ++p;
      int precision = va_arg(args.list, int);
      if (precision > kMaxField) return false;
      directive->precision = precision < 0 ? -1 : precision;
    } else if (!ReadNumber(&p, &directive->precision)) {
      return false;
    }
  }
  switch (*p) {
    case 'h':
      ++p;
      directive->length = Length::kShort;
      if (*p == 'h') {
        ++p;
        directive->length = Length::kChar;
      }
      break;
    case 'l':
      ++p;
      directive->length = Length::kLong;
      if (*p == 'l') {
        ++p;
        directive->length = Length::kLongLong;
      }
      break;
    case 'q': ++p; directive->length = Length::kLongLong; break;
    case 'j': ++p; directive->length = Length::kMax; break;
    case 'z': ++p; directive->length = Length::kSize; break;
    case 't': ++p; directive->length = Length::kPtrdiff; break;
    case 'I':
      if (p[1] == '6' && p[2] == '4') {
        p += 3;
        directive->length = Length::kLongLong;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
      } else {
        ++p;
        directive->length = Length::kSize;
      }
      if (!IsIntegerConversion(*p)) return false;
      break;
    default:
      break;
  }
  directive->conversion = *p;
  *in = p + 1;
  return true;
}

// Pads and writes sign or prefix, leading zeros and body the way printf
// lays out a numeric field.
void Field(Sink& sink, const Directive& directive, const char* prefix, size_t prefixLength,
           size_t zeros, const char* body, size_t bodyLength, bool zeroPad) {
  size_t total = prefixLength + zeros + bodyLength;
  size_t pad = static_cast<size_t>(directive.width) > total ? directive.width - total : 0;
  if (directive.left) {
    sink.Put(prefix, prefixLength);
    sink.Fill('0', zeros);
    sink.Put(body, bodyLength);
    sink.Fill(' ', pad);
  } else if (zeroPad) {
    sink.Put(prefix, prefixLength);
    sink.Fill('0', zeros + pad);
    sink.Put(body, bodyLength);
  } else {
    sink.Fill(' ', pad);
    sink.Put(prefix, prefixLength);
    sink.Fill('0', zeros);
    sink.Put(body, bodyLength);
  }
}

void Integer(Sink& sink, const Directive& directive, uint64_t magnitude, bool negative) {
  char digits[24];
  char* end = digits + sizeof(digits);
  char* p = end;
  char conversion = directive.conversion;
  if (magnitude != 0 || directive.precision != 0) {
    switch (conversion) {
      case 'o':
        do {
          *--p = static_cast<char>('0' + (magnitude & 7));
          magnitude >>= 3;
        } while (magnitude != 0);
        break;
      case 'x':
      case 'X': {
        const char* hex = conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        do {
          *--p = hex[magnitude & 15];
          magnitude >>= 4;
        } while (magnitude != 0);
        break;
      }
      default:
        do {
          *--p = static_cast<char>('0' + magnitude % 10);
          magnitude /= 10;
        } while (magnitude != 0);
        break;
    }
  }
  auto count = static_cast<size_t>(end - p);
  size_t zeros = directive.precision > 0 && static_cast<size_t>(directive.precision) > count
                     ? static_cast<size_t>(directive.precision) - count
                     : 0;
  // '#' with 'o' makes the first digit a 0 (a lone "0" when there are none).
  if (conversion == 'o' && directive.alternate && zeros == 0 && (count == 0 || *p != '0')) {
    zeros = 1;
  }
  char prefix[2];
  size_t prefixLength = 0;
  if (conversion == 'd' || conversion == 'i') {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (directive.plus) {
      prefix[prefixLength++] = '+';
    } else if (directive.space) {
      prefix[prefixLength++] = ' ';
    }
  } else if ((conversion == 'x' || conversion == 'X') && directive.alternate && count != 0 &&
             !(count == 1 && *p == '0')) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = conversion;
  }
  Field(sink, directive, prefix, prefixLength, zeros, p, count,
        directive.zero && !directive.left && directive.precision < 0);
}

// Reads a signed argument of the directive's length into sign and magnitude.
void SignedArgument(Args& args, Length length, uint64_t* magnitude, bool* negative) {
  int64_t value;
  switch (length) {
    case Length::kChar: value = static_cast<signed char>(va_arg(args.list, int)); break;
    case Length::kShort: value = static_cast<short>(va_arg(args.list, int)); break;
    case Length::kLong: value = va_arg(args.list, long); break;
    case Length::kLongLong: value = va_arg(args.list, long long); break;
    case Length::kMax: value = va_arg(args.list, intmax_t); break;
    case Length::kSize: value = va_arg(args.list, ssize_t); break;
    case Length::kPtrdiff: value = va_arg(args.list, ptrdiff_t); break;
    default: value = va_arg(args.list, int); break;
  }
  *negative = value < 0;
  *magnitude = *negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

uint64_t UnsignedArgument(Args& args, Length length) {
  switch (length) {
    case Length::kChar: return static_cast<unsigned char>(va_arg(args.list, unsigned));
    case Length::kShort: return static_cast<unsigned short>(va_arg(args.list, unsigned));
    case Length::kLong: return va_arg(args.list, unsigned long);
    case Length::kLongLong: return va_arg(args.list, unsigned long long);
    case Length::kMax: return va_arg(args.list, uintmax_t);
    case Length::kSize: return va_arg(args.list, size_t);
    case Length::kPtrdiff: return static_cast<uint64_t>(va_arg(args.list, ptrdiff_t));
    default: return va_arg(args.list, unsigned);
  }
}

// %f %e %g and their capitals. False for what glibc should write ('#').
bool Floating(Sink& sink, const Directive& directive, double value) {
  if (directive.alternate) return false;
  std::chars_format format = std::chars_format::general;
  switch (directive.conversion) {
    case 'f': case 'F': format = std::chars_format::fixed; break;
    case 'e': case 'E': format = std::chars_format::scientific; break;
    default: break;
  }
  // The widest text is a fixed 1.8e308: 309 digits, the point and the
  // precision's digits.
  char text[320 + kMaxField];
  int precision = directive.precision < 0 ? 6 : directive.precision;
  bool negative = std::signbit(value);
  auto [end, error] = std::to_chars(text, text + sizeof(text), std::fabs(value), format, precision);
  if (error != std::errc()) return false;
  auto length = static_cast<size_t>(end - text);
  if (directive.conversion == 'F' || directive.conversion == 'E' || directive.conversion == 'G') {
    for (char* c = text; c != end; ++c) {
      *c = AsciiUpper(*c);
    }
  }
  char sign = negative ? '-' : directive.plus ? '+' : directive.space ? ' ' : '\0';
  // Infinities and NaNs are padded with spaces even under '0'.
  Field(sink, directive, &sign, sign != '\0' ? 1 : 0, 0, text, length,
        directive.zero && !directive.left && std::isfinite(value));
  return true;
}

void Text(Sink& sink, const Directive& directive, const char* text, size_t length) {
  size_t pad = static_cast<size_t>(directive.width) > length ? directive.width - length : 0;
  if (!directive.left) sink.Fill(' ', pad);
  sink.Put(text, length);
  if (directive.left) sink.Fill(' ', pad);
}

bool Convert(Sink& sink, Directive& directive, Args& args) {
  char conversion = directive.conversion;
  switch (conversion) {
    case 'd':
    case 'i': {
      uint64_t magnitude;
      bool negative;
      SignedArgument(args, directive.length, &magnitude, &negative);
      Integer(sink, directive, magnitude, negative);
      return true;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      Integer(sink, directive, UnsignedArgument(args, directive.length), false);
      return true;
    case 'p': {
      // 16 upper-case hex digits unless a precision says otherwise.
      if (directive.length != Length::kNone) return false;
      auto address = reinterpret_cast<uintptr_t>(va_arg(args.list, void*));
      directive.conversion = 'X';
      if (!directive.precisionGiven) directive.precision = 16;
      Integer(sink, directive, address, false);
      return true;
    }
    case 'c': {
      if (directive.length != Length::kNone) return false;
      char c = static_cast<char>(va_arg(args.list, int));
      size_t pad = directive.width > 1 ? static_cast<size_t>(directive.width) - 1 : 0;
      if (!directive.left) sink.Fill(' ', pad);
      sink.Put(c);
      if (directive.left) sink.Fill(' ', pad);
      return true;
    }
    case 's': {
      if (directive.length != Length::kNone) return false;
      const char* text = va_arg(args.list, const char*);
      size_t length;
      if (text == nullptr) {
        // glibc writes "(null)", or nothing when the precision cuts it.
        bool fits = directive.precision < 0 || directive.precision >= 6;
        text = "(null)";
        length = fits ? 6 : 0;
      } else {
        length = directive.precision < 0 ? std::strlen(text)
                                    : strnlen(text, static_cast<size_t>(directive.precision));
      }
      Text(sink, directive, text, length);
      return true;
    }
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
      if (directive.length != Length::kNone && directive.length != Length::kLong) return false;
      return Floating(sink, directive, va_arg(args.list, double));
    default:
      return false;
  }
}

bool Run(Sink& sink, const char* format, Args& args) {
  const char* p = format;
  for (;;) {
    // One scan finds both the next conversion and the end of the format.
    const char* percent = strchrnul(p, '%');
    sink.Put(p, static_cast<size_t>(percent - p));
    if (*percent == '\0') return true;
    p = percent + 1;
    // Plain %s and %d, most of what messages hold, need no directive.
    switch (*p) {
      case '%':
        sink.Put('%');
        ++p;
        continue;
      case 's': {
        const char* text = va_arg(args.list, const char*);
        if (text == nullptr) text = "(null)";  // as glibc writes it
        sink.Put(text, std::strlen(text));
        ++p;
        continue;
      }
      case 'd': {
        static constexpr Directive kPlainDecimal = [] {
          Directive d;
          d.conversion = 'd';
          return d;
        }();
        const int value = va_arg(args.list, int);
        const uint64_t magnitude =
            value < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value)) : uint64_t(value);
        Integer(sink, kPlainDecimal, magnitude, value < 0);
        ++p;
        continue;
      }
      default:
        break;
    }
    Directive directive;
    if (!ParseDirective(&p, args, &directive) || !Convert(sink, directive, args)) return false;
  }
}

}  // namespace

bool FormatDirect(char* buffer, size_t size, const char* format, FormatArgs& args,
                  size_t* length, size_t* textLength) {
  Sink sink(buffer, size);
  if (!Run(sink, format, args)) return false;
  *length = sink.Finish();
  if (textLength != nullptr) *textLength = sink.TextLength();
  return true;
}

bool FormatDirect(char* buffer, size_t size, const char* format, va_list args, size_t* length,
                  size_t* textLength) {
  Args own;
  va_copy(own.list, args);
  bool done = FormatDirect(buffer, size, format, own, length, textLength);
  va_end(own.list);
  return done;
}

}  // namespace qv
