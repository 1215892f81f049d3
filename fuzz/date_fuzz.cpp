// The free-form date reader on arbitrary bytes, handed over with their exact
// length and no terminator, so that a read past the length is caught by
// AddressSanitizer. Accepted texts must give sane outputs, and the same
// result again when read up to a terminator instead of a length.
#include <qvlib/qvlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = (QVLibInit("date_fuzz"), true);
  (void)initialised;
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t ms = 12345;
  int32_t zone = 12345;
  const int64_t seconds = ParseDateTimeEx2(text, static_cast<uint32_t>(size), &ms, &zone);
  const bool accepted = QVErrorCode() == 0;
  if (accepted) {
    Check(ms < 1000);
    Check(zone > -86400 && zone < 86400);
    // Years 1601 to 30827 only (the calendar), give or take a day of zone
    // and carry.
    Check(seconds >= -11644473600 - 2 * 86400 && seconds < 910670515200 + 2 * 86400);
  } else {
    // 0 for a text that is not a date, -1 for a date outside the calendar.
    Check(seconds == 0 || seconds == -1);
  }
  if (size > 0 && std::memchr(data, 0, size) == nullptr) {
    const std::string terminated(text, size);
    const int64_t again = ParseDateTime(terminated.c_str());
    Check(again == seconds);
    Check((QVErrorCode() == 0) == accepted);
  }
  return 0;
}
