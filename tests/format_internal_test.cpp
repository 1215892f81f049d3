// The library's printf: Microsoft length modifiers and %p, checked against
// glibc's snprintf of the equivalent standard format.
#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "os/os.h"

// The table deliberately passes a null %s to both formatters.
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

template <typename... Args>
void ExpectSame(const char* ours, const char* glibc, Args... args) {
  char a[512];
  char b[512];
  int na = qv::os::Format(a, sizeof(a), ours, args...);
  int nb = snprintf(b, sizeof(b), glibc, args...);
  EXPECT_EQ(na, nb) << ours;
  EXPECT_STREQ(a, b) << ours;
}

TEST(Format, LengthModifiers) {
  long long big = -1234567890123LL;
  unsigned long long ubig = 18446744073709551615ULL;
  ExpectSame("%I64d", "%lld", big);
  ExpectSame("%I64u", "%llu", ubig);
  ExpectSame("%I64x|%I64X|%I64o", "%llx|%llX|%llo", ubig, ubig, ubig);
  ExpectSame("%-20I64d|", "%-20lld|", big);
  ExpectSame("%+020I64d", "%+020lld", big);
  ExpectSame("%I32d %I32u", "%d %u", -5, 4000000000u);
  ExpectSame("%Id %Iu %Ix", "%zd %zu %zx", static_cast<ssize_t>(-7), static_cast<size_t>(7),
             static_cast<size_t>(255));
  ExpectSame("%ld %lu %hd %hhu", "%ld %lu %hd %hhu", -3L, 3UL, 70000, 300);
  ExpectSame("%lld %zu %jd %td", "%lld %zu %jd %td", 1LL, static_cast<size_t>(2),
             static_cast<intmax_t>(3), static_cast<ptrdiff_t>(4));
}

TEST(Format, WidthsPrecisionsAndStars) {
  ExpectSame("[%5d][%-5d][%05d][%.3d][%8.3d]", "[%5d][%-5d][%05d][%.3d][%8.3d]", 42, 42, 42, 42, 42);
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
  ExpectSame("%2$s %1$s", "%2$s %1$s", "world", "hello");
  ExpectSame("%1$I64d %1$I64x", "%1$lld %1$llx", 255LL);
  ExpectSame("%2$*1$d|", "%2$*1$d|", 6, 42);
}

TEST(Format, Pointers) {
  char out[64];
  void* p = reinterpret_cast<void*>(0x1234abcdULL);
  qv::os::Format(out, sizeof(out), "%p", p);
  EXPECT_STREQ(out, "000000001234ABCD");
  qv::os::Format(out, sizeof(out), "0x%p|%20p|", nullptr, p);
  EXPECT_STREQ(out, "0x0000000000000000|    000000001234ABCD|");
  qv::os::Format(out, sizeof(out), "%p", reinterpret_cast<void*>(UINTPTR_MAX));
  EXPECT_STREQ(out, "FFFFFFFFFFFFFFFF");
}

TEST(Format, NullStringsAndPlainText) {
  ExpectSame("%s", "%s", static_cast<const char*>(nullptr));
  ExpectSame("no conversions at all", "no conversions at all");
  ExpectSame("Is it? I think so: %d", "Is it? I think so: %d", 1);  // 'I' outside a conversion
  ExpectSame("%%I64d", "%%I64d");
}

TEST(Format, TruncationReportsTheFullLength) {
  char small[8];
  int n = qv::os::Format(small, sizeof(small), "%I64d-%s", 123456LL, "abcdef");
  EXPECT_EQ(n, 13);
  EXPECT_STREQ(small, "123456-");
  EXPECT_EQ(qv::os::Format(nullptr, 0, "%p", nullptr), 16);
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
  for (int i = 0; i < 100; ++i) positional += "%1$I64d,";
  int n = qv::os::Format(out.data(), out.size(), positional.c_str(), 7LL);
  out.resize(static_cast<size_t>(n));
  EXPECT_EQ(out, expected);
}

TEST(Format, IgnoresTheNumericLocale) {
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not available (scripts/setup.sh generates it)";
  }
  char out[32];
  qv::os::Format(out, sizeof(out), "%.2f", 1.5);
  setlocale(LC_NUMERIC, "C");
  EXPECT_STREQ(out, "1.50");
}

TEST(Format, Streams) {
  FILE* f = tmpfile();
  qv::os::Print(f, "%I64u|%p|%s", 5ULL, nullptr, "x");
  rewind(f);
  char line[64] = "";
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  fclose(f);
  EXPECT_STREQ(line, "5|0000000000000000|x");
}

}  // namespace
