// The number parsers on arbitrary bytes. The first byte picks the base
// (2..36); the rest is the text, handed over with its exact length and no
// terminator, so any read past the length is caught by AddressSanitizer.
// Besides not crashing, the parsers must agree with each other and with the
// C library wherever their grammars meet.
#include <qvlib/qvlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

bool AllDecimalDigits(const char* text, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// [+-]? digits* ('.' digits*)? ([eE] [+-]? digits+)?, with at least one
// mantissa digit: texts that ParseDouble and strtod both read whole.
bool PlainDecimal(const char* text, size_t length) {
  size_t i = 0;
  if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < length && text[i] == '.') {
    ++i;
    while (i < length && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  uint32_t base = 2 + data[0] % 35;
  // A heap copy of exactly the text's size: nothing follows it.
  std::vector<char> bytes(data + 1, data + size);
  const char* text = bytes.empty() ? nullptr : bytes.data();
  auto length = static_cast<uint32_t>(bytes.size());
  std::string terminated(bytes.begin(), bytes.end());

  int32_t error = -1;
  uint32_t u32 = ParseUInt(text, length, base, &error);
  Check(error == 0 || error == 1);
  Check(error == 0 || u32 == 0);
  int32_t uError = error;

  int32_t i32 = ParseInt(text, length, base, &error);
  Check(error == 0 || i32 == 0);

  uint64_t u64 = ParseULong(text, length, base, &error);
  Check(error == 0 || u64 == 0);
  // Whatever fits in 32 bits reads the same in 64.
  if (uError == 0) Check(error == 0 && u64 == u32);
  if (error == 0 && u64 <= UINT32_MAX) Check(uError == 0 && u32 == u64);
  if (base == 10 && AllDecimalDigits(text, length)) {
    errno = 0;
    unsigned long long reference = std::strtoull(terminated.c_str(), nullptr, 10);
    Check((error == 0) == (errno == 0));
    if (error == 0) Check(u64 == reference);
  }

  int64_t i64 = ParseLong(text, length, base, &error);
  Check(error == 0 || i64 == 0);
  if (base == 10 && error == 0) {
    Check(std::strtoll(terminated.c_str(), nullptr, 10) == i64);
  }

  // The same bytes as UCS-2 units read the same.
  std::vector<uint16_t> units(bytes.size());
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<uint8_t>(bytes[i]);
  int32_t unitError = -1;
  Check(ParseULongUCS2(units.empty() ? nullptr : units.data(), length, base, &unitError) == u64);
  Check(ParseLongUCS2(units.empty() ? nullptr : units.data(), length, base, &unitError) == i64);
  Check(unitError == error);
  // Pairs of bytes as arbitrary units: only must not crash.
  if (bytes.size() >= 2) {
    std::vector<uint16_t> pairs(bytes.size() / 2);
    std::memcpy(pairs.data(), bytes.data(), pairs.size() * 2);
    ParseLongUCS2(pairs.data(), static_cast<uint32_t>(pairs.size()), base, &unitError);
    ParseULongUCS2(pairs.data(), static_cast<uint32_t>(pairs.size()), base, &unitError);
  }

  double value = ParseDouble(text, length, &error);
  Check(error == 0 || error == 1);
  if (PlainDecimal(text, length) && error == 0) {
    double reference = std::strtod(terminated.c_str(), nullptr);
    Check(std::memcmp(&value, &reference, sizeof(value)) == 0);
  }
  return 0;
}
