// strptime__qvlib on arbitrary formats and inputs: the bytes up to the first
// NUL are the format, the rest the input (without a NUL, a fixed header-date
// format reads all of them). The reader must stay within the input's
// terminator and never crash, whatever the directives.
//
// Where the format uses only directives that the C library's strptime reads
// the same way (in the C locale), and both accept the input, both must stop
// at the same character and store the same fields. Left out, because the
// two differ by design: the E and O modifiers; %C, whose century the C
// library applies at the end, over %Y too; %Z, which the C library skips as
// any word; %z and %s, which the library turns into the record's UTC
// fields; %j and the week numbers %U %W %V %G %g, from which the C library
// works out other fields. The C library also works out the days of the week
// and of the year from a date, so tm_wday is compared only when the format
// sets it and tm_yday never; and it applies %p only to an hour read by %I,
// at the end, where the library applies it at once, so tm_hour is not
// compared when the format has %p. Numbers that the C library would read
// after white space or past the range the library stops short of make only
// the library fail, so those inputs are never compared.
#include <qvlib/qvlib.h>

#include <time.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// An exact-size heap copy with its terminator, so that a read past it is
// caught by AddressSanitizer.
std::vector<char> Terminated(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  return copy;
}

// What a format made only of shared directives sets.
struct Shared {
  bool weekday = false;  // %a %A %u %w, or %c
  bool amPm = false;     // %p, or %r
};

// True when every directive of format is one both readers define alike.
bool SharedFormat(const char* format, Shared* shared) {
  static const char kShared[] = "%aAbBhcDxdeFHkIlMmnRrSTtXYywup";
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') continue;
    const char directive = *++f;
    if (directive == '\0' || std::strchr(kShared, directive) == nullptr) return false;
    if (std::strchr("aAuwc", directive) != nullptr) shared->weekday = true;
    if (directive == 'p' || directive == 'r') shared->amPm = true;
  }
  return true;
}

void CompareWithTheCLibrary(const char* input, const char* format, const char* end,
                            const struct tm& ours) {
  Shared shared;
  if (!SharedFormat(format, &shared)) return;
  struct tm theirs = {};
  const char* theirEnd = strptime(input, format, &theirs);
  if (theirEnd == nullptr) return;
  Check(theirEnd == end);
  Check(ours.tm_sec == theirs.tm_sec && ours.tm_min == theirs.tm_min);
  Check(ours.tm_mday == theirs.tm_mday && ours.tm_mon == theirs.tm_mon);
  Check(ours.tm_year == theirs.tm_year);
  if (!shared.amPm) Check(ours.tm_hour == theirs.tm_hour);
  if (shared.weekday) Check(ours.tm_wday == theirs.tm_wday);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised =
      (QVLibInit("strptime_fuzz"), std::setlocale(LC_ALL, "C"), true);
  (void)initialised;
  if (size > 4096) return 0;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  std::vector<char> format, input;
  if (nul == nullptr) {
    const char fixed[] = "%a, %d %b %Y %H:%M:%S %z";
    format.assign(fixed, fixed + sizeof(fixed));
    input = Terminated(data, size);
  } else {
    format = Terminated(data, static_cast<size_t>(nul - data));
    input = Terminated(nul + 1, size - static_cast<size_t>(nul - data) - 1);
  }
  struct tm record = {};
  const char* end = strptime__qvlib(input.data(), format.data(), &record);
  if (end != nullptr) {
    Check(end >= input.data() && end <= input.data() + input.size() - 1);
    if (nul != nullptr) CompareWithTheCLibrary(input.data(), format.data(), end, record);
  }
  return 0;
}
