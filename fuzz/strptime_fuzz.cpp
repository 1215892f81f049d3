// strptime__qvlib on arbitrary formats and inputs: the bytes up to the first
// NUL are the format, the rest the input (without a NUL, a fixed header-date
// format reads all of them). The reader must stay within the input's
// terminator and never crash, whatever the directives.
#include <qvlib/qvlib.h>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = (QVLibInit("strptime_fuzz"), true);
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
  }
  return 0;
}
