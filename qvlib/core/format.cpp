// The library's one printf. The common conversions are written by the
// library's own engine (printf.cpp); any other format has its Microsoft
// length modifiers rewritten into glibc spellings and glibc formats it under
// the "C" locale.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <locale.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/os.h"
#include "core/format_chars.h"
#include "core/internal.h"

namespace qv {
namespace {

constinit std::atomic<locale_t> cLocale{nullptr};

locale_t CLocale() {
  locale_t loc = cLocale.load(std::memory_order_acquire);
  if (loc != nullptr) return loc;
  locale_t made = newlocale(LC_ALL_MASK, "C", nullptr);
  if (made == nullptr) return LC_GLOBAL_LOCALE;
  locale_t expected = nullptr;
  if (!cLocale.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    freelocale(made);
    return expected;
  }
  return made;
}

// Switches the calling thread to the "C" locale for the life of the object.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(uselocale(CLocale())) {}
  ~CLocaleScope() {
    if (previous_ != nullptr) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

// Small character classes as switches: strchr over a short literal costs
// more than the whole test on these hot paths.
bool IsFlag(char c) {
  switch (c) {
    case '-': case '+': case ' ': case '#': case '0': case '\'':
      return true;
    default:
      return false;
  }
}

bool IsLengthChar(char c) {
  switch (c) {
    case 'h': case 'l': case 'L': case 'q': case 'j': case 'z': case 't':
      return true;
    default:
      return false;
  }
}

// Copies one conversion starting after its '%' from *in to
// out, rewriting I64/I32/I and %p; advances *in past it.
char* TranslateConversion(const char** in, char* out) {
  const char* p = *in;
  // Position ("%2$d") or a width that happens to be a number.
  while (IsAsciiDigit(*p)) *out++ = *p++;
  if (*p == '$') *out++ = *p++;
  while (IsFlag(*p)) *out++ = *p++;
  // Width.
  if (*p == '*') {
    *out++ = *p++;
    while (IsAsciiDigit(*p)) *out++ = *p++;
    if (*p == '$') *out++ = *p++;
  } else {
    while (IsAsciiDigit(*p)) *out++ = *p++;
  }
  // Precision.
  bool precision = false;
  if (*p == '.') {
    precision = true;
    *out++ = *p++;
    if (*p == '*') {
      *out++ = *p++;
      while (IsAsciiDigit(*p)) *out++ = *p++;
      if (*p == '$') *out++ = *p++;
    } else {
      while (IsAsciiDigit(*p)) *out++ = *p++;
    }
  }
  // Length.
  if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    *out++ = 'l';
    *out++ = 'l';
    p += 3;
  } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
    p += 3;
  } else if (p[0] == 'I' && IsIntegerConversion(p[1])) {
    *out++ = 'z';
    p += 1;
  } else {
    while (IsLengthChar(*p)) *out++ = *p++;
  }
  if (*p == 'p') {
    // Pointers print as 16 upper-case hex digits without a "0x".
    if (!precision) {
      std::memcpy(out, ".16", 3);
      out += 3;
    }
    std::memcpy(out, "llX", 3);
    out += 3;
    ++p;
  } else if (*p != '\0') {
    *out++ = *p++;
  }
  *in = p;
  return out;
}

bool IsFieldChar(char c) {
  // Flags, digits, position, width and precision characters.
  return (c >= '0' && c <= '9') || c == '$' || c == '*' || c == '.' || c == '-' || c == '+' ||
         c == ' ' || c == '#' || c == '\'';
}

// The '%' of the first conversion that needs rewriting, or NULL.
const char* FirstRewrite(const char* format) {
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
    const char* q = p + 1;
    if (*q == '%') {
      p = q + 1;
      continue;
    }
    while (IsFieldChar(*q)) ++q;
    if (*q == 'I') return p;
    while (IsLengthChar(*q)) ++q;
    if (*q == 'p') return p;
    if (*q == '\0') return nullptr;
    p = q + 1;
  }
  return nullptr;
}

// A format in glibc's spelling: the original when it needs no rewriting,
// otherwise a translated copy on the stack or, for long formats, the heap.
class Translated {
 public:
  explicit Translated(const char* format) : text_(format) {
    if (format == nullptr) return;
    const char* first = FirstRewrite(format);
    if (first == nullptr) return;
    // Only "%p" grows (to "%.16llX", 5 bytes more), so the length plus 5
    // bytes per remaining '%' is always enough.
    size_t length = std::strlen(format);
    size_t percents = 0;
    for (const char* p = first; (p = std::strchr(p, '%')) != nullptr; ++p) ++percents;
    size_t need = length + 5 * percents + 1;
    char* out = stack_;
    if (need > sizeof(stack_)) {
      heap_.reset(static_cast<char*>(std::malloc(need)));
      if (heap_ == nullptr) return;  // format as written
      out = heap_.get();
    }
    char* start = out;
    auto prefix = static_cast<size_t>(first - format);
    std::memcpy(out, format, prefix);
    out += prefix;
    const char* p = first;
    while (*p != '\0') {
      const char* percent = std::strchr(p, '%');
      if (percent == nullptr) {
        size_t rest = std::strlen(p);
        std::memcpy(out, p, rest);
        out += rest;
        break;
      }
      std::memcpy(out, p, static_cast<size_t>(percent - p) + 1);
      out += percent - p + 1;
      p = percent + 1;
      if (*p == '%') {
        *out++ = *p++;
        continue;
      }
      out = TranslateConversion(&p, out);
    }
    *out = '\0';
    text_ = start;
  }
  const char* get() const { return text_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  const char* text_;
  char stack_[256];
  std::unique_ptr<char, Free> heap_;
};

}  // namespace

int VFormatLibc(char* buffer, size_t size, const char* format, va_list args) {
  Translated translated(format);
  CLocaleScope locale;
  return std::vsnprintf(buffer, size, translated.get(), args);
}

int VFormat(char* buffer, size_t size, const char* format, va_list args) {
  size_t length;
  if (format != nullptr && FormatDirect(buffer, size, format, args, &length)) {
    if (length > INT_MAX) {
      QV_FAIL_RUNTIME(EOVERFLOW);
      return -1;
    }
    return static_cast<int>(length);
  }
  return VFormatLibc(buffer, size, format, args);
}

namespace {

// The length of what VFormat wrote, after glibc formatted it.
int MeasureLibc(char* buffer, int n, size_t* textLength) {
  // glibc's rare formats are not worth tracking: measure the text.
  if (n < 0) buffer[0] = '\0';
  *textLength = std::strlen(buffer);
  return n;
}

int DirectResult(char* buffer, size_t length, size_t* textLength) {
  if (length > INT_MAX) {
    QV_FAIL_RUNTIME(EOVERFLOW);
    buffer[0] = '\0';
    *textLength = 0;
    return -1;
  }
  return static_cast<int>(length);
}

}  // namespace

int VFormat(char* buffer, size_t size, const char* format, va_list args, size_t* textLength) {
  size_t length;
  if (format != nullptr && FormatDirect(buffer, size, format, args, &length, textLength)) {
    return DirectResult(buffer, length, textLength);
  }
  return MeasureLibc(buffer, VFormatLibc(buffer, size, format, args), textLength);
}

int VFormat(char* buffer, size_t size, const char* format, FormatArgs& args, va_list fallback,
            size_t* textLength) {
  size_t length;
  if (format != nullptr && FormatDirect(buffer, size, format, args, &length, textLength)) {
    return DirectResult(buffer, length, textLength);
  }
  return MeasureLibc(buffer, VFormatLibc(buffer, size, format, fallback), textLength);
}

int Format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = VFormat(buffer, size, format, args);
  va_end(args);
  return n;
}

int VPrint(FILE* stream, const char* format, va_list args) {
  // Most lines fit a small buffer and go out in one fwrite; longer ones are
  // left to glibc rather than formatted twice.
  char line[1024];
  size_t length;
  if (format != nullptr && FormatDirect(line, sizeof(line), format, args, &length) &&
      length < sizeof(line)) {
    if (std::fwrite(line, 1, length, stream) != length) return -1;
    return static_cast<int>(length);
  }
  Translated translated(format);
  CLocaleScope locale;
  return std::vfprintf(stream, translated.get(), args);
}

int Print(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = VPrint(stream, format, args);
  va_end(args);
  return n;
}

}  // namespace qv
