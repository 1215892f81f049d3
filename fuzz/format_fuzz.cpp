// The library's own printf engine against glibc. Each input builds one
// format: literal text around a single conversion whose flags, width,
// precision, length modifier and conversion character come from the input,
// and an argument of the type that conversion reads. Whenever the engine
// accepts the format, its text and length must equal glibc's for the same
// buffer size; formats it declines are glibc's to write.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "core/internal.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t Word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | Byte();
    return value;
  }
  // Literal text: up to n bytes with NULs dropped and every '%' doubled.
  std::string Literal(size_t n) {
    std::string text;
    for (size_t i = 0; i < n && at_ < size_; ++i) {
      char c = static_cast<char>(data_[at_++]);
      if (c == '\0') continue;
      text += c;
      if (c == '%') text += '%';
    }
    return text;
  }
  std::string Rest() {
    std::string text(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return text.c_str();  // up to the first NUL
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

char ours[8192];
char theirs[8192];

// Runs both formatters on one call; size is the buffer size handed to both.
void Compare(size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  bool accepted = qv::FormatDirect(ours, size, format, args, &length);
  if (accepted) {
    int n = qv::VFormatLibc(theirs, size, format, args);
    Check(n >= 0 && static_cast<size_t>(n) == length);
    if (size != 0) Check(std::strcmp(ours, theirs) == 0);
  }
  va_end(args);
}

// Runs only the engine, for length and conversion pairs whose argument type
// glibc would read differently; the engine must decline them.
void MustDecline(const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  Check(!qv::FormatDirect(ours, sizeof(ours), format, args, &length));
  va_end(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const char kConversions[] = "diouxXcspfFeEgGa%nqL";
  static const char* const kLengths[] = {"", "hh", "h", "l", "ll", "q", "j", "z", "t",
                                         "I64", "I32", "I", "L"};
  char conversion = kConversions[in.Byte() % (sizeof(kConversions) - 1)];
  uint8_t flagBits = in.Byte();
  uint8_t widthMode = in.Byte() % 3;
  uint16_t widthValue = static_cast<uint16_t>((in.Byte() << 8 | in.Byte()) % 5000);
  uint8_t precisionMode = in.Byte() % 4;
  uint16_t precisionValue = static_cast<uint16_t>((in.Byte() << 8 | in.Byte()) % 5000);
  const char* length = kLengths[in.Byte() % (sizeof(kLengths) / sizeof(kLengths[0]))];
  size_t bufferSize = in.Byte() % 2 == 0 ? sizeof(ours) : in.Byte() % 64;
  auto starWidth = static_cast<int>(static_cast<uint32_t>(in.Word()));
  auto starPrecision = static_cast<int>(static_cast<uint32_t>(in.Word()));
  uint64_t value = in.Word();

  std::string format = in.Literal(in.Byte() % 16) + "%";
  const char* flags = "-+ #0'";
  for (int i = 0; i < 6; ++i) {
    if (flagBits & (1u << i)) format += flags[i];
  }
  if (widthMode == 1) format += std::to_string(widthValue);
  if (widthMode == 2) format += '*';
  if (precisionMode != 0) format += '.';
  if (precisionMode == 2) format += std::to_string(precisionValue);
  if (precisionMode == 3) format += '*';
  format += length;
  format += conversion;
  // A fixed character after the conversion keeps literal text from reading
  // as part of it when the "conversion" is really a length ('q', 'L').
  format += '|' + in.Literal(16);
  std::string text = in.Rest();

  // The argument type glibc reads for the translated length and conversion;
  // kNone marks the pairs this target does not hand to glibc.
  enum { kNone, kInt, kLong, kDouble, kText, kPointer } type = kNone;
  bool integer = std::strchr("diouxX", conversion) != nullptr;
  bool none = length[0] == '\0';
  bool longLength = std::strcmp(length, "l") == 0 || std::strcmp(length, "ll") == 0 ||
                    std::strcmp(length, "q") == 0 || std::strcmp(length, "j") == 0 ||
                    std::strcmp(length, "z") == 0 || std::strcmp(length, "t") == 0 ||
                    std::strcmp(length, "I64") == 0 || std::strcmp(length, "I") == 0;
  if (integer && std::strcmp(length, "L") != 0) type = longLength ? kLong : kInt;
  if (conversion == 'c' && none) type = kInt;
  if (conversion == 's' && none) type = kText;
  if (conversion == 'p' && none) type = kPointer;
  if (std::strchr("fFeEgG", conversion) != nullptr && (none || std::strcmp(length, "l") == 0)) {
    type = kDouble;
  }

  // A bare "%%" is literal text; the value passed along is ignored.
  if (conversion == '%' && flagBits % 64 == 0 && widthMode == 0 && precisionMode == 0 && none) {
    type = kInt;
  }

  const char* f = format.c_str();
  double real;
  std::memcpy(&real, &value, sizeof(real));
  auto pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
  auto narrow = static_cast<int>(static_cast<uint32_t>(value));
  auto wide = static_cast<long long>(value);
  const char* string = (value & 1) != 0 ? text.c_str() : nullptr;
  bool w = widthMode == 2;
  bool p = precisionMode == 3;
  // One call per shape of the argument list: [width] [precision] value.
  auto call = [&](auto run) {
    auto with = [&](auto argument) {
      if (w && p) {
        run(f, starWidth, starPrecision, argument);
      } else if (w) {
        run(f, starWidth, argument);
      } else if (p) {
        run(f, starPrecision, argument);
      } else {
        run(f, argument);
      }
    };
    switch (type) {
      case kInt: with(narrow); break;
      case kLong: with(wide); break;
      case kDouble: with(real); break;
      case kText: with(string); break;
      case kPointer: with(pointer); break;
      case kNone: with(narrow); break;
    }
  };
  if (type == kNone) {
    call([](const char* fmt, auto... args) { MustDecline(fmt, args...); });
  } else {
    call([&](const char* fmt, auto... args) { Compare(bufferSize, fmt, args...); });
  }
  return 0;
}
