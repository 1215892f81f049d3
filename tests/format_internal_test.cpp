// The library's printf: Microsoft length modifiers and %p, checked against
// glibc's snprintf of the equivalent standard format.
#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/internal.h"

// The table deliberately passes a null %s to both formatters.
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Formats the same arguments twice, once through qv::Format with the library's format and once
// through snprintf with the standard one, then requires the returned lengths and the texts to
// match. The 512-byte buffers are large enough that no case in these tests is cut.
template <typename... Args>
void ExpectSame(const char* ours, const char* glibc, Args... args) {
  char a[512];
  char b[512];
  int na = qv::Format(a, sizeof(a), ours, args...);
  int nb = snprintf(b, sizeof(b), glibc, args...);
  EXPECT_EQ(na, nb) << ours;
  EXPECT_STREQ(a, b) << ours;
}

TEST(Format, LengthModifiers) {
  long long big = -1234567890123LL;
  // All 64 bits are set, so the x, X and o conversions below produce their longest outputs.
  unsigned long long ubig = 18446744073709551615ULL;
  ExpectSame("%I64d", "%lld", big);
  ExpectSame("%I64u", "%llu", ubig);
  ExpectSame("%I64x|%I64X|%I64o", "%llx|%llX|%llo", ubig, ubig, ubig);
  ExpectSame("%-20I64d|", "%-20lld|", big);
  ExpectSame("%+020I64d", "%+020lld", big);
  // 4000000000 does not fit in an int, so %I32u must read the argument as a 32-bit unsigned value
  // for the two texts to agree.
  ExpectSame("%I32d %I32u", "%d %u", -5, 4000000000u);
  ExpectSame("%Id %Iu %Ix", "%zd %zu %zx", static_cast<ssize_t>(-7), static_cast<size_t>(7),
             static_cast<size_t>(255));
  // 70000 through %hd and 300 through %hhu are narrowed before printing (300 becomes 44 as an
  // unsigned char), so both formatters must truncate the same way.
  ExpectSame("%ld %lu %hd %hhu", "%ld %lu %hd %hhu", -3L, 3UL, 70000, 300);
  ExpectSame("%lld %zu %jd %td", "%lld %zu %jd %td", 1LL, static_cast<size_t>(2),
             static_cast<intmax_t>(3), static_cast<ptrdiff_t>(4));
}

TEST(Format, WidthsPrecisionsAndStars) {
  ExpectSame("[%5d][%-5d][%05d][%.3d][%8.3d]", "[%5d][%-5d][%05d][%.3d][%8.3d]", 42, 42, 42, 42, 42);
  // Each star consumes an int before its value: width 6 with 1 gives "[     1]", width 6 with 2
  // left-justified gives "[2     ]", and precision 3 on "abcdef" gives "[abc]".
  ExpectSame("[%*d][%-*d][%.*s]", "[%*d][%-*d][%.*s]", 6, 1, 6, 2, 3, "abcdef");
  ExpectSame("[%10s][%-10s][%.2s]", "[%10s][%-10s][%.2s]", "ab", "ab", "abc");
  ExpectSame("%#x %#o % d %+d", "%#x %#o % d %+d", 255, 8, 5, 5);
  ExpectSame("%c%c%%", "%c%c%%", 'a', 'b');
}

TEST(Format, FloatingPoint) {
  ExpectSame("%f %e %g %a", "%f %e %g %a", 3.14159, 314.159, 0.0001234, 1.5);
  ExpectSame("%.0f %.10f %10.3f %-10.2e|", "%.0f %.10f %10.3f %-10.2e|", 2.5, 1.0 / 3, -7.25, 12345.678);
  ExpectSame("%f %f %f", "%f %f %f", INFINITY, -INFINITY, NAN);
  ExpectSame("%G %E", "%G %E", 1e-10, 1e300);
}

TEST(Format, PositionalArguments) {
  // The arguments are read by position, so the output is "hello world".
  ExpectSame("%2$s %1$s", "%2$s %1$s", "world", "hello");
  ExpectSame("%1$I64d %1$I64x", "%1$lld %1$llx", 255LL);
  // The width comes from argument 1 (6) and the value from argument 2 (42), so the output is "[
  // 42|".
  ExpectSame("%2$*1$d|", "%2$*1$d|", 6, 42);
}

TEST(Format, Pointers) {
  char out[64];
  void* p = reinterpret_cast<void*>(0x1234abcdULL);
  qv::Format(out, sizeof(out), "%p", p);
  // %p is checked against fixed text, not glibc: sixteen uppercase hex digits, zero-padded, with
  // no prefix.
  EXPECT_STREQ(out, "000000001234ABCD");
  qv::Format(out, sizeof(out), "0x%p|%20p|", nullptr, p);
  // A null pointer also prints as sixteen zeros, and width 20 pads the sixteen digits with four
  // spaces on the left.
  EXPECT_STREQ(out, "0x0000000000000000|    000000001234ABCD|");
  qv::Format(out, sizeof(out), "%p", reinterpret_cast<void*>(UINTPTR_MAX));
  EXPECT_STREQ(out, "FFFFFFFFFFFFFFFF");
}

TEST(Format, NullStringsAndPlainText) {
  ExpectSame("%s", "%s", static_cast<const char*>(nullptr));
  ExpectSame("no conversions at all", "no conversions at all");
  ExpectSame("Is it? I think so: %d", "Is it? I think so: %d", 1);  // 'I' outside a conversion
  // %% is complete in itself, so "I64d" after it is plain text.
  ExpectSame("%%I64d", "%%I64d");
}

TEST(Format, TruncationReportsTheFullLength) {
  char small[8];
  // The full text "123456-abcdef" is 13 characters, but the 8-byte buffer holds only the first 7
  // plus the terminator.
  int n = qv::Format(small, sizeof(small), "%I64d-%s", 123456LL, "abcdef");
  EXPECT_EQ(n, 13);
  EXPECT_STREQ(small, "123456-");
  // A null buffer of size 0 only counts, and %p always takes 16 digits.
  EXPECT_EQ(qv::Format(nullptr, 0, "%p", nullptr), 16);
}

// The text length that VFormat reports with its result must be what strlen
// finds in the buffer, whether the engine or glibc wrote it, when the text
// is cut, and when %c put a NUL inside it.
int TextLengthOf(char* buffer, size_t size, size_t* textLength, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Returns the length the whole text would have and stores, through textLength, the length of
  // what actually sits in the buffer.
  int n = qv::VFormat(buffer, size, format, args, textLength);
  va_end(args);
  return n;
}

TEST(Format, ReportsTheLengthOfTheTextWritten) {
  struct Case {
    const char* name;
    size_t size;
    const char* format;
    int c;  // the %c argument, where the format has one
    // The full, uncut length that VFormat must return.
    int result;
  };
  // In "cut", the text "abcdef x" has 8 characters but only "abc" fits in 4 bytes, so strlen is 3.
  // In "a NUL from %c", the result is 5 but strlen stops at 2. The %1$c forms are positional, so
  // the format goes to glibc.
  const Case cases[] = {
      {"plain", 32, "abc %c", 'x', 5},
      {"cut", 4, "abcdef %c", 'x', 8},
      {"cut to nothing", 1, "abc %c", 'x', 5},
      {"a NUL from %c", 32, "ab%ccd", 0, 5},
      {"a NUL after padding", 32, "ab%3ccd", 0, 7},
      {"a NUL before padding", 32, "ab%-3ccd", 0, 7},
      {"a NUL beyond the cut", 4, "abcdef%c", 0, 7},
      {"a NUL from %c, by glibc", 32, "ab%1$ccd", 0, 5},
      {"cut, by glibc", 4, "abcdef%1$c", 'x', 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[32];
    // Bytes the formatter does not write stay '#', never zero, so they cannot end strlen early.
    std::memset(buffer, '#', sizeof(buffer));
    // If VFormat never stores a length, the value 999 makes the comparison fail.
    size_t textLength = 999;
    int n = TextLengthOf(buffer, c.size, &textLength, c.format, c.c);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(textLength, std::strlen(buffer));
  }
}

TEST(Format, LongFormatsNeedingTranslation) {
  std::string format;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    format += "%I64d,";
    expected += "7,";
  }
  std::string out(1024, '\0');
  // Same argument repeated through positional references keeps the call short.
  std::string positional;
  // 100 directives all refer to argument 1, so the single 7LL prints as "7," a hundred times. That
  // is 200 characters, within the 1024-byte buffer.
  for (int i = 0; i < 100; ++i) positional += "%1$I64d,";
  int n = qv::Format(out.data(), out.size(), positional.c_str(), 7LL);
  // Drops the unwritten tail of the 1024-byte buffer so the string can be compared whole.
  out.resize(static_cast<size_t>(n));
  EXPECT_EQ(out, expected);
}

// The library's own engine against glibc on the same format, over every
// combination of flags, width and precision for each conversion it writes.
// Where the engine declines, glibc formats anyway, so only the accepted
// cases are compared; the cases that must be accepted are counted.
class Direct : public ::testing::Test {
 protected:
  template <typename... Args>
  static bool Same(const std::string& format, Args... args) {
    // Hands the format and arguments to the C-variadic Compare, which is the only way to build a
    // va_list from them.
    return Compare(format.c_str(), args...);
  }

 private:
  // Returns false when FormatDirect declines, so callers can count acceptances. When it accepts,
  // its length and text must equal glibc's for the same format.
  static bool Compare(const char* format, ...) {
    char ours[600];
    char theirs[600];
    va_list args;
    va_start(args, format);
    size_t length = 0;
    bool accepted = qv::FormatDirect(ours, sizeof(ours), format, args, &length);
    int n = qv::VFormatLibc(theirs, sizeof(theirs), format, args);
    va_end(args);
    if (!accepted) return false;
    EXPECT_EQ(static_cast<int>(length), n) << format;
    EXPECT_STREQ(ours, theirs) << format;
    return true;
  }
};

const char* const kFlags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "'"};
const char* const kWidths[] = {"", "1", "5", "25"};
// "." alone is a precision of zero, and ".30" exceeds any width in kWidths.
const char* const kPrecisions[] = {"", ".", ".0", ".1", ".3", ".17", ".30"};

template <typename Each>
void ForEachDirective(Each each) {
  for (const char* flags : kFlags) {
    for (const char* width : kWidths) {
      for (const char* precision : kPrecisions) {
        // Each head is an opening bracket and a directive still missing its length and conversion,
        // such as "[%-05.3". There are 13 × 4 × 7 = 364 heads.
        each(std::string("[%") + flags + width + precision);
      }
    }
  }
}

TEST_F(Direct, SignedIntegers) {
  const long long values[] = {0, 1, -1, 7, -42, 65535, 2147483647, -2147483647 - 1,
                              9223372036854775807LL, -9223372036854775807LL - 1};
  const char* const lengths[] = {"hh", "h", "", "l", "ll", "q", "j", "z", "t", "I64", "I", "I32"};
  int accepted = 0;
  ForEachDirective([&](const std::string& head) {
    for (const char* length : lengths) {
      for (char conversion : {'d', 'i'}) {
        std::string format = head + length + conversion + "]";
        for (long long value : values) {
          // These lengths take a long long argument. The rest (hh, h, none and I32) read an int,
          // so the value is narrowed first.
          bool wide = std::strcmp(length, "l") == 0 || std::strcmp(length, "ll") == 0 ||
                      std::strcmp(length, "q") == 0 || std::strcmp(length, "j") == 0 ||
                      std::strcmp(length, "z") == 0 || std::strcmp(length, "t") == 0 ||
                      std::strcmp(length, "I64") == 0 || std::strcmp(length, "I") == 0;
          // The bool from Same adds 1 for each accepted case.
          accepted += wide ? Same(format, value) : Same(format, static_cast<int>(value));
        }
      }
    }
  });
  // Every combination must be accepted: 364 heads × 12 lengths × 2 conversions × 10 values =
  // 87360.
  EXPECT_EQ(accepted, 13 * 4 * 7 * 12 * 2 * 10);
}

TEST_F(Direct, UnsignedIntegers) {
  const unsigned long long values[] = {0,   1,    7,           8,
                                       255, 4096, 4294967295ULL, 18446744073709551615ULL};
  const char* const lengths[] = {"hh", "h", "", "l", "ll", "j", "z", "I64", "I", "I32"};
  int accepted = 0;
  ForEachDirective([&](const std::string& head) {
    for (const char* length : lengths) {
      for (char conversion : {'o', 'u', 'x', 'X'}) {
        std::string format = head + length + conversion + "]";
        for (unsigned long long value : values) {
          bool wide = std::strchr("lIjz", length[0]) != nullptr && std::strcmp(length, "I32") != 0;
          accepted += wide ? Same(format, value) : Same(format, static_cast<unsigned>(value));
        }
      }
    }
  });
  // Again every combination must be accepted: 364 heads × 10 lengths × 4 conversions × 8 values =
  // 116480.
  EXPECT_EQ(accepted, 13 * 4 * 7 * 10 * 4 * 8);
}

TEST_F(Direct, TextAndCharacters) {
  const char* const texts[] = {"", "a", "hello", "a longer text than any width here", nullptr};
  int accepted = 0;
  ForEachDirective([&](const std::string& head) {
    for (const char* text : texts) accepted += Same(head + "s]", text);
    // 0xE9 is a byte above 127, and 0 makes %c write a NUL into the text.
    for (int c : {int{'x'}, int{' '}, 0xE9, 0}) accepted += Same(head + "c]", c);
  });
  // Five texts and four characters make 9 cases per head, 3276 in all.
  EXPECT_EQ(accepted, 13 * 4 * 7 * 9);
}

TEST_F(Direct, Floating) {
  const double values[] = {0.0, -0.0, 1.0, -1.5, 0.125, 2.5, 3.5, 1.0 / 3, 123456789.0, 1e-5,
                           9.9999999, 0.000123456, 1e21, 1e-300, 1.7976931348623157e308,
                           4.9e-324, INFINITY, -INFINITY, NAN, -NAN};
  int accepted = 0;
  int declined = 0;
  ForEachDirective([&](const std::string& head) {
    for (const char* length : {"", "l"}) {
      for (char conversion : {'f', 'F', 'e', 'E', 'g', 'G'}) {
        for (double value : values) {
          bool ok = Same(head + length + conversion + "]", value);
          (ok ? accepted : declined) += 1;
        }
      }
    }
  });
  // Only '#' is left to glibc.
  EXPECT_EQ(declined, 3 * 4 * 7 * 2 * 6 * 20);
  // Three of the 13 flag strings contain '#' ("#", "#0", "-#"), so each flag string accounts for
  // 28 heads × 2 × 6 × 20 = 6720 cases: 20160 declined and 67200 accepted.
  EXPECT_EQ(accepted, 10 * 4 * 7 * 2 * 6 * 20);
}

TEST_F(Direct, StarsAndPointers) {
  // The negative star widths and precisions are included along with the positive ones, and every
  // combination must be accepted and match glibc.
  for (int width : {-30, -5, -1, 0, 1, 7, 30}) {
    for (int precision : {-3, -1, 0, 2, 20}) {
      EXPECT_TRUE(Same("[%*.*d]", width, precision, -12345));
      EXPECT_TRUE(Same("[%-*.*s]", width, precision, "text"));
      EXPECT_TRUE(Same("[%0*.*f]", width, precision, -2.75));
      EXPECT_TRUE(Same("[%*.*p]", width, precision, reinterpret_cast<void*>(0xABC)));
    }
  }
  // Each %p variant, including those with '#', a precision or zero padding, must be accepted for
  // both a real pointer and null.
  for (const char* format : {"[%p]", "[%20p]", "[%-20p]", "[%#p]", "[%.4p]", "[%020p]"}) {
    EXPECT_TRUE(Same(format, reinterpret_cast<void*>(0x1234abcdULL))) << format;
    EXPECT_TRUE(Same(format, static_cast<void*>(nullptr))) << format;
  }
}

// Formats the engine leaves to glibc; the text still comes out right.
TEST_F(Direct, DeclinesWhatGlibcMustWrite) {
  char out[64];
  size_t length = 0;
  // Builds a va_list by calling a C-variadic lambda on the spot, and returns true when
  // FormatDirect refuses the format.
  auto declines = [&](const char* format, auto... args) {
    return ![&](const char* f, ...) {
      va_list list;
      va_start(list, f);
      bool accepted = qv::FormatDirect(out, sizeof(out), f, list, &length);
      va_end(list);
      return accepted;
    }(format, args...);
  };
  EXPECT_TRUE(declines("%1$d", 1));
  EXPECT_TRUE(declines("%a", 1.0));
  EXPECT_TRUE(declines("%Lf", 1.0L));
  EXPECT_TRUE(declines("%#g", 1.0));
  EXPECT_TRUE(declines("%ls", L"w"));
  EXPECT_TRUE(declines("%lc", 65));
  EXPECT_TRUE(declines("%m"));
  EXPECT_TRUE(declines("%5%"));
  EXPECT_TRUE(declines("%I64s", "x"));
  EXPECT_TRUE(declines("%lp", nullptr));
  EXPECT_TRUE(declines("%99999d", 1));
  // A lone trailing % and an unknown %y are both refused, even when an accepted %d comes first.
  EXPECT_TRUE(declines("text %"));
  EXPECT_TRUE(declines("%d then %y", 1));
  // For a format the engine refuses, qv::Format must still give glibc's text.
  ExpectSame("%d then %a|%5%|", "%d then %a|%5%|", 1, 1.0);
}

TEST(Format, IgnoresTheNumericLocale) {
  // de_DE.UTF-8 writes a comma as its decimal separator, so a formatter that followed LC_NUMERIC
  // would print "1,50".
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not available (scripts/setup.sh generates it)";
  }
  char out[32];
  qv::Format(out, sizeof(out), "%.2f", 1.5);
  // The locale is restored before the check, so a failure does not leave later tests running in
  // German.
  setlocale(LC_NUMERIC, "C");
  EXPECT_STREQ(out, "1.50");
}

TEST(Format, Streams) {
  FILE* f = tmpfile();
  // Print writes straight to the stream, so the stream is rewound before the line is read back.
  qv::Print(f, "%I64u|%p|%s", 5ULL, nullptr, "x");
  rewind(f);
  char line[64] = "";
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  fclose(f);
  EXPECT_STREQ(line, "5|0000000000000000|x");
}

// Texts past the stream path's line buffer take glibc's route; both sizes
// must come out whole and counted.
TEST(Format, LongStreamTexts) {
  // Sizes on both sides of 1024.
  for (size_t size : {size_t{1000}, size_t{1023}, size_t{1024}, size_t{5000}}) {
    std::string text(size, 'x');
    FILE* f = tmpfile();
    int n = qv::Print(f, "%s|%I64d", text.c_str(), -1LL);
    // The count covers the text plus "|-1", 3 more bytes.
    EXPECT_EQ(n, static_cast<int>(size + 3));
    // The read buffer is 8 bytes longer than expected, so any extra output shows as a longer
    // string.
    std::string back(size + 8, '\0');
    rewind(f);
    back.resize(fread(back.data(), 1, back.size(), f));
    fclose(f);
    EXPECT_EQ(back, text + "|-1");
  }
}

}  // namespace
