// Formatted text into byte arrays and heap blocks, bounded copies, string
// arrays with environment entries, and the number parsers.
#define QV_SOURCE "qvlib/qvlib"
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/assert.h>
#include <qvlib/memory.h>
#include <qvlib/strings.h>

#include "core/internal.h"

namespace qv {
namespace {

// ---- formatting ------------------------------------------------------------

// Appends formatted text to a byte array of either width. The free space is
// tried first; if the text did not fit, the array grows once to the exact
// need and the text is formatted a second time.
template <typename Record, typename Count>
int32_t AppendFormatted(Record* array, uint64_t maximum, const char* format, va_list args) {
  uint64_t extra = 0;
  for (bool firstPass = true;; firstPass = false) {
    uint64_t needed = uint64_t{array->count} + 1 + extra;
    if (array->capacity < needed) {
      // Text that cannot fit below the maximum can never be held: report it
      // as the allocation failure it is, not as a broken invariant.
      if (needed > maximum - 1) OutOfMemory(array->data, needed, QV_SOURCE, __LINE__);
      uint64_t capacity = ArrayNextSize(array->capacity, needed, maximum);
      array->data = static_cast<uint8_t*>(Allocate_(capacity, array->data, QV_SOURCE, __LINE__));
      array->capacity = static_cast<Count>(capacity);
    }
    uint64_t room = array->capacity - array->count;
    va_list pass;
    va_copy(pass, args);
    int n = VFormat(reinterpret_cast<char*>(array->data) + array->count, room, format, pass);
    va_end(pass);
    if (n < 0) return 0;
    if (static_cast<uint64_t>(n) < room) {
      array->count += static_cast<Count>(n);
      return 1;
    }
    if (!firstPass) qvassert_("firstPass", QV_SOURCE, __LINE__);
    extra = static_cast<uint64_t>(n);
  }
}

// ---- string arrays ---------------------------------------------------------

// Makes room for one more pointer after the last element, so that the list
// can always be NULL-terminated.
void ReserveSlot(StringArray* array) {
  if (array->count == array->capacity) {
    ArrayGrow_(reinterpret_cast<Array*>(array), sizeof(char*), QV_SOURCE, __LINE__);
  }
}

void Terminate(StringArray* array) {
  ReserveSlot(array);
  array->data[array->count] = nullptr;
}

// An entry matches when it reaches its '=' exactly where the name ends (or
// reaches an '=' of its own) with every earlier byte equal.
bool EntryMatches(const char* entry, const char* name) {
  for (size_t i = 0;; ++i) {
    char e = entry[i];
    if (e == '=') return name[i] == '\0' || name[i] == '=';
    if (e == '\0' || e != name[i]) return false;
  }
}

int64_t FindEntry(const StringArray* array, const char* name) {
  for (uint32_t i = 0; i < array->count; ++i) {
    if (array->data[i] != nullptr && EntryMatches(array->data[i], name)) return i;
  }
  return -1;
}

// ---- number parsing --------------------------------------------------------

constexpr uint8_t kNotDigit = 0xff;

struct DigitTable {
  uint8_t value[256];
};

constexpr DigitTable MakeDigitTable() {
  DigitTable table{};
  for (int c = 0; c < 256; ++c) table.value[c] = kNotDigit;
  for (int c = '0'; c <= '9'; ++c) table.value[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'Z'; ++c) table.value[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'z'; ++c) table.value[c] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}

constexpr DigitTable kDigits = MakeDigitTable();

inline uint32_t DigitOf(char c) { return kDigits.value[static_cast<uint8_t>(c)]; }
// A UCS-2 unit is a digit only when it is a Latin-1 character that is one.
inline uint32_t DigitOf(uint16_t c) { return c < 0x100 ? kDigits.value[c] : kNotDigit; }

inline void CheckBase(uint32_t base) {
  if (base < 2 || base > 36) qvassert_("base > 1 && base < 37", QV_SOURCE, __LINE__);
}

template <typename T>
inline T Fail(int32_t* error) {
  if (error != nullptr) *error = 1;
  return 0;
}

template <typename T>
inline T Succeed(int32_t* error, T value) {
  if (error != nullptr) *error = 0;
  return value;
}

// Digits of an unsigned 64-bit number, every one of the length characters.
template <typename Char>
bool ParseDigits64(const Char* text, uint32_t length, uint32_t base, uint64_t* result) {
  if (text == nullptr || length == 0) return false;
  uint64_t value = 0;
  // Nineteen decimal digits always fit, so the common case needs no
  // overflow test per digit.
  if (base == 10 && length <= 19) {
    for (uint32_t i = 0; i < length; ++i) {
      uint32_t digit =
          static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[i])) - '0';
      if (digit > 9) return false;
      value = value * 10 + digit;
    }
    *result = value;
    return true;
  }
  const uint64_t quotient = UINT64_MAX / base;
  const uint64_t remainder = UINT64_MAX % base;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t digit = DigitOf(text[i]);
    if (digit >= base) return false;
    if (value > quotient || (value == quotient && digit > remainder)) return false;
    value = value * base + digit;
  }
  *result = value;
  return true;
}

template <typename Char>
bool ParseDigits32(const Char* text, uint32_t length, uint32_t base, uint32_t* result) {
  if (text == nullptr || length == 0) return false;
  uint64_t value = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t digit = DigitOf(text[i]);
    if (digit >= base) return false;
    // value stays at most 0xffffffff, so value × 36 + 35 cannot wrap.
    value = value * base + digit;
    if (value > UINT32_MAX) return false;
  }
  *result = static_cast<uint32_t>(value);
  return true;
}

template <typename Char>
int64_t ParseSigned64(const Char* text, uint32_t length, uint32_t base, int32_t* error) {
  CheckBase(base);
  if (text == nullptr || length == 0) return Fail<int64_t>(error);
  uint64_t magnitude;
  if (text[0] == '-') {
    if (!ParseDigits64(text + 1, length - 1, base, &magnitude)) return Fail<int64_t>(error);
    if (magnitude > uint64_t{1} << 63) return Fail<int64_t>(error);
    return Succeed(error, static_cast<int64_t>(0 - magnitude));
  }
  if (!ParseDigits64(text, length, base, &magnitude)) return Fail<int64_t>(error);
  if (magnitude >= uint64_t{1} << 63) return Fail<int64_t>(error);
  return Succeed(error, static_cast<int64_t>(magnitude));
}

template <typename Char>
uint64_t ParseUnsigned64(const Char* text, uint32_t length, uint32_t base, int32_t* error) {
  CheckBase(base);
  uint64_t value;
  if (!ParseDigits64(text, length, base, &value)) return Fail<uint64_t>(error);
  return Succeed(error, value);
}

// Powers of ten that doubles hold exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kExactMantissa = uint64_t{1} << 53;

// The double nearest to mantissa × 10^exponent (|exponent| <= 511), without
// the sign.
double DecimalToDouble(uint64_t mantissa, int32_t exponent) {
  if (mantissa == 0) return 0.0;
  if (mantissa <= kExactMantissa) {
    // Both operands are exact, so the one rounding of the product or
    // quotient gives the nearest double.
    if (exponent >= 0 && exponent <= 22) {
      return static_cast<double>(mantissa) * kExactPowers[exponent];
    }
    if (exponent < 0 && exponent >= -22) {
      return static_cast<double>(mantissa) / kExactPowers[-exponent];
    }
    if (exponent > 22 && exponent <= 22 + 15) {
      // Move the surplus powers into the mantissa while it stays exact.
      uint64_t scaled = mantissa;
      int32_t surplus = exponent - 22;
      bool exact = true;
      for (int32_t i = 0; i < surplus && exact; ++i) {
        exact = scaled <= kExactMantissa / 10;
        scaled *= 10;
      }
      if (exact) return static_cast<double>(scaled) * kExactPowers[22];
    }
  }
  // The general case: a correctly rounding conversion of the same decimal
  // value, written out without a decimal point so no locale can matter.
  char buffer[48];
  std::to_chars_result end = std::to_chars(buffer, buffer + 24, mantissa);
  *end.ptr++ = 'e';
  end = std::to_chars(end.ptr, buffer + sizeof(buffer), exponent);
  double value = 0.0;
  std::from_chars_result parsed = std::from_chars(buffer, end.ptr, value);
  if (parsed.ec == std::errc::result_out_of_range) {
    // With at most 20 significant digits, only a non-negative exponent can
    // overflow and only a negative one can underflow.
    return exponent >= 0 ? __builtin_inf() : 0.0;
  }
  return value;
}

double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

bool IsWord(const char* p, const char* word) {
  return AsciiLower(p[0]) == word[0] && AsciiLower(p[1]) == word[1] && AsciiLower(p[2]) == word[2];
}

}  // namespace
}  // namespace qv

extern "C" {

// ---- formatting ------------------------------------------------------------

QV_API int32_t UByteArrayVprintf(UByteArray* array, const char* format, va_list args) {
  return qv::AppendFormatted<UByteArray, uint32_t>(array, ARRAY_MAX_SIZE, format, args);
}

QV_API int32_t UByteArrayPrintf(UByteArray* array, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = UByteArrayVprintf(array, format, args);
  va_end(args);
  return result;
}

QV_API int32_t UByteBigArrayVprintf(UByteBigArray* array, const char* format, va_list args) {
  return qv::AppendFormatted<UByteBigArray, uint64_t>(array, BIGARRAY_MAX_SIZE, format, args);
}

QV_API int32_t UByteBigArrayPrintf(UByteBigArray* array, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = UByteBigArrayVprintf(array, format, args);
  va_end(args);
  return result;
}

QV_API char* AllocVprintf(const char* format, va_list args) {
  char scratch[1];
  va_list pass;
  va_copy(pass, args);
  int n = qv::VFormat(scratch, sizeof(scratch), format, pass);
  va_end(pass);
  if (n < 0) return nullptr;
  auto* text =
      static_cast<char*>(Allocate_(static_cast<uint64_t>(n) + 1, nullptr, QV_SOURCE, __LINE__));
  va_copy(pass, args);
  int n1 = qv::VFormat(text, static_cast<size_t>(n) + 1, format, pass);
  va_end(pass);
  if (n1 != n) qvassert_("n1 == n", QV_SOURCE, __LINE__);
  return text;
}

QV_API char* AllocPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = AllocVprintf(format, args);
  va_end(args);
  return text;
}

// ---- bounded copies --------------------------------------------------------

QV_API uint64_t strlcpy(char* destination, const char* source, uint64_t size) {
  size_t length = std::strlen(source);
  if (size != 0) {
    size_t copied = length < size - 1 ? length : size - 1;
    std::memcpy(destination, source, copied);
    destination[copied] = '\0';
  }
  return length;
}

QV_API uint64_t strlcat(char* destination, const char* source, uint64_t size) {
  // The destination is not read past size bytes: an unterminated one counts
  // as full.
  size_t used = strnlen(destination, size);
  size_t length = std::strlen(source);
  if (used >= size) return used + length;
  size_t room = size - used - 1;
  size_t copied = length < room ? length : room;
  std::memcpy(destination + used, source, copied);
  destination[used + copied] = '\0';
  return used + length;
}

// ---- string arrays ---------------------------------------------------------

QV_API void StringArrayClear(StringArray* array) {
  for (uint32_t i = 0; i < array->count; ++i) std::free(array->data[i]);
  array->count = 0;
  // The first slot held a released text: keep the list a valid, empty one.
  if (array->capacity != 0) array->data[0] = nullptr;
}

QV_API void StringArrayAppend(StringArray* array, const char* const* list) {
  if (list == nullptr) return;
  for (; *list != nullptr; ++list) {
    qv::ReserveSlot(array);
    array->data[array->count] = Strdup_(*list, QV_SOURCE, __LINE__);
    array->count++;
  }
  qv::Terminate(array);
}

QV_API const char* StringArrayEnvGet(const StringArray* array, const char* name) {
  if (name == nullptr) return nullptr;
  int64_t i = qv::FindEntry(array, name);
  if (i < 0) return nullptr;
  return std::strchr(array->data[i], '=') + 1;
}

QV_API int32_t StringArrayEnvSet(StringArray* array, const char* name, const char* value) {
  if (name == nullptr) return 1;
  char* entry = value != nullptr ? AllocPrintf("%s=%s", name, value) : nullptr;
  int64_t i = qv::FindEntry(array, name);
  if (i >= 0) {
    std::free(array->data[i]);
    if (entry != nullptr) {
      array->data[i] = entry;
      return 0;
    }
    auto index = static_cast<uint32_t>(i);
    std::memmove(array->data + index, array->data + index + 1,
                 (array->count - index - 1) * sizeof(char*));
    array->count--;
    array->data[array->count] = nullptr;
    return 0;
  }
  if (entry == nullptr) return 1;
  qv::ReserveSlot(array);
  array->data[array->count++] = entry;
  qv::Terminate(array);
  return 1;
}

// ---- number parsing --------------------------------------------------------

QV_API uint32_t ParseUInt(const char* text, uint32_t length, uint32_t base, int32_t* error) {
  qv::CheckBase(base);
  uint32_t value;
  if (!qv::ParseDigits32(text, length, base, &value)) return qv::Fail<uint32_t>(error);
  return qv::Succeed(error, value);
}

QV_API int32_t ParseInt(const char* text, uint32_t length, uint32_t base, int32_t* error) {
  qv::CheckBase(base);
  if (text == nullptr || length == 0) return qv::Fail<int32_t>(error);
  uint32_t magnitude;
  if (text[0] == '-') {
    if (!qv::ParseDigits32(text + 1, length - 1, base, &magnitude)) {
      return qv::Fail<int32_t>(error);
    }
    if (magnitude > 0x80000000u) return qv::Fail<int32_t>(error);
    return qv::Succeed(error, static_cast<int32_t>(0u - magnitude));
  }
  if (!qv::ParseDigits32(text, length, base, &magnitude)) return qv::Fail<int32_t>(error);
  if (magnitude >= 0x80000000u) return qv::Fail<int32_t>(error);
  return qv::Succeed(error, static_cast<int32_t>(magnitude));
}

QV_API uint64_t ParseULong(const char* text, uint32_t length, uint32_t base, int32_t* error) {
  return qv::ParseUnsigned64(text, length, base, error);
}

QV_API int64_t ParseLong(const char* text, uint32_t length, uint32_t base, int32_t* error) {
  return qv::ParseSigned64(text, length, base, error);
}

QV_API uint64_t ParseULongUCS2(const uint16_t* text, uint32_t length, uint32_t base,
                               int32_t* error) {
  return qv::ParseUnsigned64(text, length, base, error);
}

QV_API int64_t ParseLongUCS2(const uint16_t* text, uint32_t length, uint32_t base, int32_t* error) {
  return qv::ParseSigned64(text, length, base, error);
}

QV_API double ParseDouble(const char* text, uint32_t length, int32_t* error) {
  if (text == nullptr) return qv::Fail<double>(error);
  const char* p = text;
  const char* end = text + length;
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p == end) return qv::Fail<double>(error);

  if (end - p == 3) {
    if (qv::IsWord(p, "nan")) {
      return qv::Succeed(error,
                         qv::FromBits(negative ? 0xffffffffffffffffULL : 0x7fffffffffffffffULL));
    }
    if (qv::IsWord(p, "inf")) {
      return qv::Succeed(error, negative ? -__builtin_inf() : __builtin_inf());
    }
  }

  uint64_t mantissa = 0;
  int64_t fractionDigits = 0;
  bool inFraction = false;
  for (; p != end; ++p) {
    char c = *p;
    if (qv::IsAsciiDigit(c)) {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      if (mantissa > 0x1999999999999999ULL || mantissa * 10 > UINT64_MAX - digit) {
        return qv::Fail<double>(error);
      }
      mantissa = mantissa * 10 + digit;
      if (inFraction) ++fractionDigits;
    } else if (c == '.') {
      // Every point restarts the count of fraction digits.
      inFraction = true;
      fractionDigits = 0;
    } else {
      break;
    }
  }

  int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p != end && (*p == '-' || *p == '+')) negativeExponent = *p++ == '-';
    if (p == end) return qv::Fail<double>(error);
    // Saturates instead of wrapping, so a huge exponent stays huge and is
    // refused below rather than read as a small one.
    uint64_t digits = 0;
    for (; p != end && qv::IsAsciiDigit(*p); ++p) {
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
      if (digits > UINT32_MAX) digits = UINT32_MAX;
    }
    exponent = negativeExponent ? -static_cast<int64_t>(digits) : static_cast<int64_t>(digits);
  }

  int64_t decimalExponent = exponent - fractionDigits;
  if (decimalExponent > 511 || decimalExponent < -511) return qv::Fail<double>(error);
  double magnitude = qv::DecimalToDouble(mantissa, static_cast<int32_t>(decimalExponent));
  return qv::Succeed(error, negative ? -magnitude : magnitude);
}

}  // extern "C"
