// The ISO 8601 reader on arbitrary bytes with their exact length: it must
// stop at the length (AddressSanitizer watches the end of the copy) and at a
// NUL, and give sane outputs for what it accepts.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = (QVLibInit("iso8601_fuzz"), true);
  (void)initialised;
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t ms = 12345;
  int32_t zone = 12345;
  const int64_t seconds = ParseISO8601DateTimeEx2(text, static_cast<int32_t>(size), &ms, &zone);
  const bool accepted = QVErrorCode() == 0;
  if (accepted) {
    Check(ms < 1000);
    Check(zone >= -(23 * 3600 + 59 * 60) && zone <= 23 * 3600 + 59 * 60);
  } else {
    // 0 for a text that is not a date, -1 for a date before 1601.
    Check(seconds == 0 || seconds == -1);
  }
  // Up to the first NUL the terminated copy reads the same text.
  const std::string terminated(text, size);
  const int64_t again = ParseISO8601DateTimeEx2(terminated.c_str(), -1, nullptr, nullptr);
  Check(again == seconds);
  Check((QVErrorCode() == 0) == accepted);
  return 0;
}
