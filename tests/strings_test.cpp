// Formatted text into arrays, bounded copies, string arrays and the number
// parsers. Expected numbers come from the C run-time library (snprintf,
// strtod) or are worked out by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds the string from exactly count bytes starting at data, so the terminator the formatters
// keep at data[count] is left out and EXPECT_EQ compares only the counted text.
std::string Text(const UByteArray& a) {
  return std::string(reinterpret_cast<const char*>(a.data), a.count);
}

// Copies the double's bytes into an integer so comparisons are bitwise: -0.0 differs from 0.0, and
// a NaN can be matched against one exact pattern, which == on doubles cannot do.
uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// ---- byte array formatting ---------------------------------------------------

TEST(UByteArrayPrintf, EmptyTextOnEmptyArray) {
  // A zeroed array has no storage; even empty output allocates, giving capacity 4 with count 0,
  // because the terminator is stored but not counted.
  UByteArray a = {};
  EXPECT_EQ(UByteArrayPrintf(&a, "%s", ""), 1);
  EXPECT_EQ(a.capacity, 4u);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.data[0], '\0');
  ArrayFree(&a);
}

TEST(UByteArrayPrintf, GrowsOnceToTheExactNeed) {
  // Ten bytes are already held in capacity 16; appending 100 needs 10 + 100 + 1 terminator = 111
  // bytes, so the array must grow once, directly to the final size, while keeping the prefix.
  UByteArray a = {};
  ArrayGrowExact(&a, 16);
  std::memcpy(a.data, "0123456789", 10);
  // The count is set by hand so the formatter appends after the ten copied bytes.
  a.count = 10;
  std::string hundred(100, 'x');
  EXPECT_EQ(UByteArrayPrintf(&a, "%s", hundred.c_str()), 1);
  EXPECT_EQ(a.capacity, 256u);  // ArrayNextSize(16, 111)
  EXPECT_EQ(a.count, 110u);
  EXPECT_EQ(Text(a), "0123456789" + hundred);
  EXPECT_EQ(a.data[110], '\0');
  ArrayFree(&a);
}

TEST(UByteArrayPrintf, AppendsLikeSnprintf) {
  struct Case {
    const char* format;
    int64_t a;
    uint64_t b;
    double d;
    const char* expected;
  };
  // Every format takes the same three arguments in the same order. Worked case three: 0xabcdef
  // with %I64X gives ABCDEF, %% gives %, 8 in octal gives 10, and -0.0 with %e keeps its sign as
  // -0.000000e+00.
  const Case cases[] = {
      {"n=%I64d u=%I64u d=%.3f", -9223372036854775807LL - 1, 18446744073709551615ULL, 2.5,
       "n=-9223372036854775808 u=18446744073709551615 d=2.500"},
      {"[%5I64d|%-5I64x|%g]", 42, 255, 1e100, "[   42|ff   |1e+100]"},
      {"%I64X%%%I64o %e", 0xabcdef, 8, -0.0, "ABCDEF%10 -0.000000e+00"},
  };
  // One array serves all cases: each call appends, so the expected text accumulates, and the
  // terminator is checked after every step.
  UByteArray a = {};
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(UByteArrayPrintf(&a, c.format, c.a, c.b, c.d), 1) << c.format;
    expected += c.expected;
    EXPECT_EQ(Text(a), expected);
    EXPECT_EQ(a.data[a.count], '\0');
  }
  // Standard conversions give what the C library gives.
  char reference[128];
  // The C library spells the 64-bit conversion %lld where the formatter takes %I64d; everything
  // else in the two formats is identical.
  std::snprintf(reference, sizeof(reference), "%08.3f|%+d|%c|%.2s|%lld", 3.14159, 7, 'q', "abc",
                -5LL);
  // Resetting count to zero reuses the storage, so the next output starts at data[0].
  a.count = 0;
  EXPECT_EQ(UByteArrayPrintf(&a, "%08.3f|%+d|%c|%.2s|%I64d", 3.14159, 7, 'q', "abc",
                             static_cast<int64_t>(-5)),
            1);
  EXPECT_EQ(Text(a), reference);
  ArrayFree(&a);
}

TEST(UByteArrayPrintf, PointersAreSixteenUpperCaseHexDigits) {
  UByteArray a = {};
  // Pointers always print as 16 zero-padded upper-case hex digits, null included, rather than the
  // form snprintf chooses.
  UByteArrayPrintf(&a, "%p|%p", reinterpret_cast<void*>(0xdeadbeefULL), nullptr);
  EXPECT_EQ(Text(a), "00000000DEADBEEF|0000000000000000");
  ArrayFree(&a);
}

TEST(UByteArrayPrintf, FormattingErrorKeepsTheCount) {
  UByteArray a = {};
  // Leaves "keep" in the array, count 4.
  UByteArrayPrintf(&a, "keep");
  // Outside ASCII, a wide character has no multibyte form in the "C" locale.
  EXPECT_EQ(UByteArrayPrintf(&a, "%ls", L"\u00e9t\u00e9"), 0);
  // A failed conversion returns 0 and appends nothing: the earlier text and its count stay as they
  // were.
  EXPECT_EQ(a.count, 4u);
  EXPECT_EQ(Text(a), "keep");
  ArrayFree(&a);
}

TEST(UByteArrayPrintf, LongTextsInManySteps) {
  UByteArray a = {};
  std::string expected;
  // 2000 appends of multiples of 7919 force many growth steps; ASSERT stops at the first failure
  // instead of repeating it 2000 times.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(UByteArrayPrintf(&a, "%d,", i * 7919), 1);
    expected += std::to_string(i * 7919) + ",";
  }
  EXPECT_EQ(Text(a), expected);
  EXPECT_EQ(a.data[a.count], '\0');
  // After all the growth, the terminator slot at data[count] must still lie inside the capacity.
  EXPECT_LT(a.count, a.capacity);
  ArrayFree(&a);
}

TEST(UByteBigArrayPrintf, SameOverWideCounts) {
  UByteBigArray a = {};
  EXPECT_EQ(UByteBigArrayPrintf(&a, "%s", ""), 1);
  EXPECT_EQ(a.capacity, 4u);
  // 1 << 40 is 1099511627776, 13 digits; with "abcdefgh-" the text is 22 bytes, 23 with the
  // terminator, which is the need the capacity is grown for.
  EXPECT_EQ(UByteBigArrayPrintf(&a, "%s-%I64u", "abcdefgh", static_cast<uint64_t>(1) << 40), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data), a.count), "abcdefgh-1099511627776");
  EXPECT_EQ(a.capacity, 64u);  // BigArrayNextSize(4, 23)
  EXPECT_EQ(a.data[a.count], '\0');
  // The big-array formatter follows the same failure rule: 0 is returned and the count stays at
  // 22.
  EXPECT_EQ(UByteBigArrayPrintf(&a, "%ls", L"\u00e9"), 0);
  EXPECT_EQ(a.count, 22u);
  BigArrayFree(&a);
}

// ---- AllocPrintf ---------------------------------------------------------------

TEST(AllocPrintf, ExactBlockOrNull) {
  // The result is a fresh block holding the formatted, terminated text; it is released with
  // UnAllocate_.
  char* text = AllocPrintf("%s=%I64d", "answer", static_cast<int64_t>(42));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "answer=42");
  UnAllocate_(text);

  std::string big(5000, 'z');
  // 5000 bytes plus two brackets, well past any small first guess at the size.
  text = AllocPrintf("<%s>", big.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "<" + big + ">");
  UnAllocate_(text);

  // An empty format still returns a block holding just the terminator, not nullptr.
  text = AllocPrintf("");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  UnAllocate_(text);

  // A conversion failure yields nullptr instead of a partial text.
  EXPECT_EQ(AllocPrintf("%ls", L"\u00e9"), nullptr);
}

// ---- the locale has no say ---------------------------------------------------------

class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is copied into a std::string because the pointer setlocale returns may be
    // overwritten by the next setlocale call.
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
      GTEST_SKIP() << "de_DE.UTF-8 is not available (scripts/setup.sh generates it)";
    }
    // Confirms the C library really writes a comma now; otherwise the point checks below would
    // prove nothing.
    char probe[16];
    std::snprintf(probe, sizeof(probe), "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale should write a decimal comma";
  }
  // Restores the saved numeric locale so later tests run under the original one.
  void TearDown() override { std::setlocale(LC_NUMERIC, previous_.c_str()); }

 private:
  std::string previous_;
};

TEST_F(DecimalCommaLocale, FormattingWritesAPoint) {
  UByteArray a = {};
  // Under the comma locale the output still uses points: 1234.5 with %.2e rounds to 1.23e+03.
  UByteArrayPrintf(&a, "%f %.2e %g", 3.25, 1234.5, 0.5);
  EXPECT_EQ(Text(a), "3.250000 1.23e+03 0.5");
  ArrayFree(&a);
  char* text = AllocPrintf("%.3f", -2.5);
  EXPECT_STREQ(text, "-2.500");
  UnAllocate_(text);
}

TEST_F(DecimalCommaLocale, ParseDoubleReadsAPoint) {
  // The flag starts at -1 so the test sees the parser write 0 on success rather than leave it
  // untouched.
  int32_t error = -1;
  EXPECT_EQ(ParseDouble("3.25", 4, &error), 3.25);
  EXPECT_EQ(error, 0);
  // A comma is not a decimal point: parsing stops there.
  EXPECT_EQ(ParseDouble("3,25", 4, &error), 3.0);
  EXPECT_EQ(error, 0);
  // Too many digits for exact arithmetic: the general conversion path.
  const char* precise = "0.1234567890123456789e-3";
  EXPECT_EQ(ParseDouble(precise, std::strlen(precise), &error), 1.234567890123456789e-4);
  EXPECT_EQ(error, 0);
}

// ---- bounded copies ------------------------------------------------------------------

TEST(Strlcpy, CopiesAtMostSizeMinusOne) {
  struct Case {
    const char* source;
    uint64_t size;
    // Each case fills the buffer with '#' first, so any byte written beyond the expected text
    // shows up.
    const char* expected;  // NULL: nothing written
  };
  const Case cases[] = {
      {"0123456789", 4, "012"},
      {"0123456789", 11, "0123456789"},
      {"0123456789", 10, "012345678"},
      {"", 4, ""},
      {"abc", 1, ""},
      {"abc", 0, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    // The return is always the full source length whatever the size: "0123456789" with size 4
    // returns 10 while copying only "012".
    EXPECT_EQ(strlcpy(buffer, c.source, c.size), std::strlen(c.source));
    if (c.expected == nullptr) {
      // Size 0 gives no room even for a terminator, so the first byte stays '#'.
      EXPECT_EQ(buffer[0], '#');
    } else {
      EXPECT_STREQ(buffer, c.expected);
      EXPECT_EQ(buffer[std::strlen(c.expected) + 1], '#') << "wrote past the terminator";
    }
  }
}

TEST(Strlcat, AppendsWithinSize) {
  struct Case {
    const char* start;
    const char* source;
    uint64_t size;
    uint64_t result;
    const char* expected;
  };
  // While size exceeds the start length, the result is start length + source length, 3 + 4 = 7,
  // and size 6 leaves room for five characters, "abcde". Size 4 holds only the existing text. When
  // size is at most the start length, the result is size + source length: 3 + 4 = 7, or 0 + 4 = 4.
  const Case cases[] = {
      {"abc", "defg", 16, 7, "abcdefg"}, {"abc", "defg", 6, 7, "abcde"},
      {"abc", "defg", 4, 7, "abc"},      {"abc", "defg", 3, 7, "abc"},  // size <= length
      {"abc", "defg", 0, 4, "abc"},      {"", "xy", 2, 2, "x"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    std::strcpy(buffer, c.start);
    EXPECT_EQ(strlcat(buffer, c.source, c.size), c.result) << c.start << "+" << c.source;
    EXPECT_STREQ(buffer, c.expected);
  }
  // An unterminated destination counts as full: size + source length.
  char full[4] = {'a', 'b', 'c', 'd'};
  // No terminator within the 4 bytes, so the result is 4 + 3 = 7 and none of the four bytes
  // change.
  EXPECT_EQ(strlcat(full, "xyz", 4), 7u);
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
}

// ---- string arrays ------------------------------------------------------------------

class StringArrayTest : public ::testing::Test {
 protected:
  // StringArrayClear runs first because it writes into the storage that ArrayFree then releases.
  void TearDown() override {
    StringArrayClear(&array_);
    ArrayFree(&array_);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    // Copies each entry into a std::string so gmock matchers can compare contents, not pointers.
    for (uint32_t i = 0; i < array_.count; ++i) out.emplace_back(array_.data[i]);
    return out;
  }
  // The array is kept as a null-terminated list: the slot at count must exist, so count <
  // capacity, and hold nullptr.
  void ExpectTerminated() const {
    ASSERT_LT(array_.count, array_.capacity);
    EXPECT_EQ(array_.data[array_.count], nullptr);
  }
  StringArray array_ = {};
};

TEST_F(StringArrayTest, AppendCopiesAndTerminates) {
  // A null list appends nothing.
  StringArrayAppend(&array_, nullptr);
  EXPECT_EQ(array_.count, 0u);
  const char* empty[] = {nullptr};
  // A list holding only its terminator still leaves the array terminated, so storage exists.
  StringArrayAppend(&array_, empty);
  ExpectTerminated();
  char mutableText[] = "B=2";
  const char* list[] = {"A=1", mutableText, "C", nullptr};
  StringArrayAppend(&array_, list);
  mutableText[0] = 'X';  // the array holds its own copies
  EXPECT_THAT(Entries(), ::testing::ElementsAre("A=1", "B=2", "C"));
  ExpectTerminated();
  // Appending the same list again duplicates the entries, 3 + 3 = 6; nothing is merged.
  StringArrayAppend(&array_, list);
  EXPECT_EQ(array_.count, 6u);
  ExpectTerminated();
}

TEST_F(StringArrayTest, EnvGetMatchesWholeNames) {
  const char* list[] = {"PATHEXT=x", "NOEQUALS", "PATH=/bin", "path=lower", "EMPTY=", nullptr};
  StringArrayAppend(&array_, list);
  struct Case {
    const char* name;
    const char* value;  // NULL: no match
  };
  // An entry matches only when it starts with the whole name followed directly by '=': "PAT" fails
  // on the 'H' in "PATH=/bin", "PATHE" on the 'X' in "PATHEXT=x", and "NOEQUALS" never matches.
  // Matching is case-sensitive. A name that contains '=' is compared only up to that '=', so
  // "PATH=ignored" finds "/bin". The empty name finds nothing.
  const Case cases[] = {
      {"PATH", "/bin"},   {"PATHEXT", "x"},      {"path", "lower"}, {"PAT", nullptr},
      {"PATHE", nullptr}, {"NOEQUALS", nullptr}, {"EMPTY", ""},     {"PATH=ignored", "/bin"},
      {"Path", nullptr},  {"", nullptr},
  };
  for (const Case& c : cases) {
    const char* value = StringArrayEnvGet(&array_, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.name;
    } else {
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_STREQ(value, c.value) << c.name;
    }
  }
  // The value points into the array's own text.
  EXPECT_EQ(StringArrayEnvGet(&array_, "PATH"), array_.data[2] + 5);
}

TEST_F(StringArrayTest, EnvSetReplacesAppendsAndRemoves) {
  const char* list[] = {"A=1", "B=2", "C=3", nullptr};
  StringArrayAppend(&array_, list);
  // Returns 0 when an existing entry was replaced or removed and 1 when the name was absent; a
  // replacement keeps the entry in its slot.
  EXPECT_EQ(StringArrayEnvSet(&array_, "B", "two"), 0);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("A=1", "B=two", "C=3"));
  EXPECT_EQ(StringArrayEnvSet(&array_, "D", "4"), 1);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("A=1", "B=two", "C=3", "D=4"));
  ExpectTerminated();
  // Removal closes the gap while keeping the order of the remaining entries, and the list stays
  // terminated.
  EXPECT_EQ(StringArrayEnvSet(&array_, "A", nullptr), 0);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("B=two", "C=3", "D=4"));
  ExpectTerminated();
  EXPECT_EQ(StringArrayEnvSet(&array_, "D", nullptr), 0);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("B=two", "C=3"));
  ExpectTerminated();
  // Removing a name that is absent returns 1 and changes nothing.
  EXPECT_EQ(StringArrayEnvSet(&array_, "Z", nullptr), 1);
  EXPECT_EQ(array_.count, 2u);
  // An empty value is stored and read back as "", which is distinct from the entry being absent.
  EXPECT_EQ(StringArrayEnvSet(&array_, "E", ""), 1);
  EXPECT_STREQ(StringArrayEnvGet(&array_, "E"), "");
}

TEST_F(StringArrayTest, EnvSetOnAnEmptyArray) {
  // Setting on a zeroed array allocates the storage and writes the terminator.
  EXPECT_EQ(StringArrayEnvSet(&array_, "ONLY", "1"), 1);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("ONLY=1"));
  ExpectTerminated();
  // Removing the only entry leaves count 0 with the terminator still in place.
  EXPECT_EQ(StringArrayEnvSet(&array_, "ONLY", nullptr), 0);
  EXPECT_EQ(array_.count, 0u);
  ExpectTerminated();
}

TEST_F(StringArrayTest, ClearKeepsStorageAndAnEmptyList) {
  const char* list[] = {"A=1", "B=2", nullptr};
  StringArrayAppend(&array_, list);
  // The capacity is recorded to show that clearing does not shrink the storage.
  uint32_t capacity = array_.capacity;
  StringArrayClear(&array_);
  EXPECT_EQ(array_.count, 0u);
  EXPECT_EQ(array_.capacity, capacity);
  EXPECT_EQ(array_.data[0], nullptr);
}

// ---- integer parsers ---------------------------------------------------------------

struct IntCase {
  const char* text;
  uint32_t base;
  bool ok;
  // Wide enough for both the unsigned and the signed 32-bit tables; each test casts it to its own
  // parser's type.
  int64_t value;  // as the parser's own type
};

TEST(ParseUInt, Table) {
  // Only digits valid in the base are accepted, letters in either case; no sign, space, prefix or
  // trailing character is allowed; leading zeros are fine. Every failure gives value 0 and error
  // 1. Worked: "zz" in base 36 is 35 * 36 + 35 = 1295, and "FF" fails in base 10 because F is not
  // a digit there.
  const IntCase cases[] = {
      {"4294967295", 10, true, 4294967295LL},
      {"4294967296", 10, false, 0},
      {"ff", 16, true, 255},
      {"FF", 16, true, 255},
      {"FF", 10, false, 0},
      {"0", 10, true, 0},
      {"00000000000000000000042", 10, true, 42},
      {"zz", 36, true, 1295},
      {"ZZ", 36, true, 1295},
      {"101", 2, true, 5},
      {"102", 2, false, 0},
      {"ffffffff", 16, true, 4294967295LL},
      {"100000000", 16, false, 0},
      {"99999999999", 10, false, 0},
      {"", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"0x10", 16, false, 0},
      {"1.0", 10, false, 0},
  };
  for (const IntCase& c : cases) {
    int32_t error = -1;
    uint32_t value = ParseUInt(c.text, std::strlen(c.text), c.base, &error);
    EXPECT_EQ(error, c.ok ? 0 : 1) << c.text;
    EXPECT_EQ(value, static_cast<uint32_t>(c.value)) << c.text;
  }
}

TEST(ParseInt, Table) {
  // Only a leading '-' is accepted. The range is asymmetric: "-80000000" in base 16 is -2^31 and
  // fits, but "80000000" is 2^31 and overflows.
  const IntCase cases[] = {
      {"-2147483648", 10, true, -2147483648LL},
      {"2147483647", 10, true, 2147483647},
      {"2147483648", 10, false, 0},
      {"-2147483649", 10, false, 0},
      {"+1", 10, false, 0},
      {"-", 10, false, 0},
      {"--1", 10, false, 0},
      {"-0", 10, true, 0},
      {"-7fffffff", 16, true, -0x7fffffff},
      {"-80000000", 16, true, -2147483648LL},
      {"7fffffff", 16, true, 0x7fffffff},
      {"80000000", 16, false, 0},
      {"-4294967296", 10, false, 0},
      {"12a", 10, false, 0},
  };
  for (const IntCase& c : cases) {
    int32_t error = -1;
    int32_t value = ParseInt(c.text, std::strlen(c.text), c.base, &error);
    EXPECT_EQ(error, c.ok ? 0 : 1) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

struct LongCase {
  const char* text;
  uint32_t base;
  bool ok;
  // Signed results are compared through their bit patterns, so -1 is written as ~0.
  uint64_t value;  // bits of the parser's result
};

// Shared by ParseULong and its 16-bit twin. Pairs sit on either side of 2^64 - 1 in bases 10, 16,
// 36 and 2, and the last four texts place a non-digit character just outside the ranges 0-9 and
// A-Z.
const LongCase kULongCases[] = {
    {"18446744073709551615", 10, true, 18446744073709551615ULL},
    {"18446744073709551616", 10, false, 0},
    {"18446744073709551620", 10, false, 0},
    {"99999999999999999999", 10, false, 0},
    {"9999999999999999999", 10, true, 9999999999999999999ULL},
    {"000000000000000000001", 10, true, 1},
    {"ffffffffffffffff", 16, true, ~0ULL},
    {"10000000000000000", 16, false, 0},
    {"3w5e11264sgsf", 36, true, ~0ULL},
    {"3w5e11264sgsg", 36, false, 0},
    {"1111111111111111111111111111111111111111111111111111111111111111", 2, true, ~0ULL},
    {"11111111111111111111111111111111111111111111111111111111111111111", 2, false, 0},
    {"777", 8, true, 511},
    {"778", 8, false, 0},
    {"", 10, false, 0},
    {"-1", 10, false, 0},
    {"1:", 10, false, 0},  // ':' follows '9' in ASCII
    {"1/", 10, false, 0},
    {"1@", 36, false, 0},  // '@' precedes 'A'
    {"1[", 36, false, 0},
};

// Also shared with the 16-bit parser; in base 36 the negative text reaches the minimum, while the
// same digits without '-' exceed the maximum.
const LongCase kLongCases[] = {
    {"-9223372036854775808", 10, true, 0x8000000000000000ULL},
    {"9223372036854775807", 10, true, 0x7fffffffffffffffULL},
    {"9223372036854775808", 10, false, 0},
    {"-9223372036854775809", 10, false, 0},
    {"-1", 10, true, ~0ULL},
    {"-", 10, false, 0},
    {"+5", 10, false, 0},
    {"-1y2p0ij32e8e8", 36, true, 0x8000000000000000ULL},
    {"1y2p0ij32e8e8", 36, false, 0},
    {"-0", 2, true, 0},
};

TEST(ParseULong, Table) {
  for (const LongCase& c : kULongCases) {
    int32_t error = -1;
    uint64_t value = ParseULong(c.text, std::strlen(c.text), c.base, &error);
    EXPECT_EQ(error, c.ok ? 0 : 1) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ParseLong, Table) {
  for (const LongCase& c : kLongCases) {
    int32_t error = -1;
    int64_t value = ParseLong(c.text, std::strlen(c.text), c.base, &error);
    EXPECT_EQ(error, c.ok ? 0 : 1) << c.text;
    EXPECT_EQ(static_cast<uint64_t>(value), c.value) << c.text;
  }
}

std::vector<uint16_t> Units(const char* text) {
  std::vector<uint16_t> units;
  // The uint8_t cast widens each byte without sign extension.
  for (const char* p = text; *p != '\0'; ++p) units.push_back(static_cast<uint8_t>(*p));
  return units;
}

TEST(ParseUCS2, SameRulesOverUnits) {
  for (const LongCase& c : kULongCases) {
    std::vector<uint16_t> units = Units(c.text);
    int32_t error = -1;
    uint64_t value = ParseULongUCS2(units.data(), units.size(), c.base, &error);
    EXPECT_EQ(error, c.ok ? 0 : 1) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  for (const LongCase& c : kLongCases) {
    std::vector<uint16_t> units = Units(c.text);
    int32_t error = -1;
    int64_t value = ParseLongUCS2(units.data(), units.size(), c.base, &error);
    EXPECT_EQ(error, c.ok ? 0 : 1) << c.text;
    EXPECT_EQ(static_cast<uint64_t>(value), c.value) << c.text;
  }
  // Units above 0xff are never digits, even when their low byte is one, and
  // a sign must be the whole unit.
  const std::vector<uint16_t> bad[] = {
      {'1', 0x0131},
      {0xff11},
      {0x012d, '1'},
      {'1', 0x0100 + 'a'},
  };
  for (const auto& units : bad) {
    int32_t error = -1;
    EXPECT_EQ(ParseULongUCS2(units.data(), units.size(), 16, &error), 0u);
    EXPECT_EQ(error, 1);
    error = -1;
    EXPECT_EQ(ParseLongUCS2(units.data(), units.size(), 16, &error), 0);
    EXPECT_EQ(error, 1);
  }
}

TEST(ParseDeathTest, BaseOutOfRange) {
  int32_t error;
  // A base outside 2..36 aborts on an assertion instead of setting the error flag. The null-text
  // call dies with the same message, so the base is checked before the null text is handled.
  EXPECT_DEATH(ParseUInt("1", 1, 1, &error),
               "'base > 1 && base < 37' failed at qvlib/qvlib:[0-9]+");
  EXPECT_DEATH(ParseLong("1", 1, 37, &error),
               "'base > 1 && base < 37' failed at qvlib/qvlib:[0-9]+");
  EXPECT_DEATH(ParseULongUCS2(nullptr, 0, 0, &error), "'base > 1 && base < 37' failed");
}

// ---- ParseDouble -----------------------------------------------------------------

TEST(ParseDouble, AcceptanceRules) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Trailing text ends the number without error, but text that ends inside an exponent ("1e",
  // "1e+") is refused, while "1ex" stops before the 'e' and gives 1. Digitless texts such as "abc"
  // or "." give 0 with no error; only "", "-" and "+" fail. Exponents above 511 in magnitude are
  // refused, and nan or inf must end the text ("nan1", "infinity" give 0). The digits together
  // must fit 2^64 - 1, wherever the point falls.
  const Case cases[] = {
      {"1.5e3", true, 1500},
      {"-.5", true, -0.5},
      {"12abc", true, 12},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"1E-", false, 0},
      {"1e512", false, 0},
      {"1e-512", false, 0},
      {"1e511", true, HUGE_VAL},
      {"1e-511", true, 0},
      {"nan1", true, 0},
      {"abc", true, 0},
      {".", true, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"+2.5", true, 2.5},
      {"inf", true, HUGE_VAL},
      {"-INF", true, -HUGE_VAL},
      {"+Inf", true, HUGE_VAL},
      {"infinity", true, 0},
      {"1.2.3", true, 12.3},  // each '.' restarts the fraction count
      {"1e5x", true, 1e5},
      {"1ex", true, 1},
      {"1e-x", true, 1},
      {"2E+2", true, 200},
      {"e5", true, 0},
      {"0.0e0", true, 0},
      {"18446744073709551615", true, 18446744073709551615.0},
      {"18446744073709551616", false, 0},
      {"1844674407370955161.5", true, 1844674407370955161.5},
      {"99999999999999999999", false, 0},
      {"1e4294967296", false, 0},  // the exponent does not wrap around
      {"1e4294967807", false, 0},
      {"1e99999999999999999999", false, 0},
      {"0.00000000000000000001e20", true, 1},
      {"5e-324", true, 4.9406564584124654e-324},
      {"1e308", true, 1e308},
      {"1e309", true, HUGE_VAL},
      {"-1e400", true, -HUGE_VAL},
      {"1e-400", true, 0},
      {"1 2", true, 1},
      {"1,5", true, 1},
  };
  for (const Case& c : cases) {
    int32_t error = -1;
    double value = ParseDouble(c.text, std::strlen(c.text), &error);
    EXPECT_EQ(error, c.ok ? 0 : 1) << c.text;
    // The bitwise comparison makes "1e-511" produce +0, not -0, and infinities match exactly.
    EXPECT_EQ(Bits(value), Bits(c.value)) << c.text << " gave " << value;
  }
}

TEST(ParseDouble, NotANumberBits) {
  struct Case {
    const char* text;
    uint64_t bits;
  };
  // "nan" gives every bit set except the sign; a leading '-' sets the sign bit as well.
  const Case cases[] = {{"nan", 0x7fffffffffffffffULL},
                        {"NaN", 0x7fffffffffffffffULL},
                        {"+nAN", 0x7fffffffffffffffULL},
                        {"-nan", 0xffffffffffffffffULL},
                        {"-NAN", 0xffffffffffffffffULL}};
  for (const Case& c : cases) {
    int32_t error = -1;
    double value = ParseDouble(c.text, std::strlen(c.text), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Bits(value), c.bits) << c.text;
  }
  int32_t error = -1;
  // "-0" must keep its sign bit.
  EXPECT_EQ(Bits(ParseDouble("-0", 2, &error)), Bits(-0.0));
}

TEST(ParseDouble, NearestDoubleLikeStrtod) {
  const char* texts[] = {
      "0.1",
      "0.2",
      "0.3",
      "3.14159",
      "2.718281828459045",
      "1e23",
      "8.5e-5",
      "6.02214076e23",
      "1.7976931348623157e308",
      "2.2250738585072014e-308",
      "2.2250738585072011e-308",
      "4.9e-324",
      "1e-320",
      "123456789012345678e-300",
      "9007199254740993",
      "9007199254740992.5",
      "0.000001",
      "1234567890123456789",
      "7.038531e-26",
      "9214843084008499",
      "30078505129381147446200",
      "1.00000000000000011102230246251565404",
      "4.35679E-10",
      "12345e-450",
      "1e-200",
      "1e200",
      "3e-310",
      "17976931348623158e292",
  };
  for (const char* text : texts) {
    int32_t error = -1;
    double value = ParseDouble(text, std::strlen(text), &error);
    // A refused text skips the comparison, but only a long one may be refused.
    if (error != 0) {
      // Only texts with more than 2^64 - 1 in their digits may be refused.
      EXPECT_GT(std::strlen(text), 20u) << text;
      continue;
    }
    // strtod from the C library is the reference, compared bit for bit.
    EXPECT_EQ(Bits(value), Bits(std::strtod(text, nullptr))) << text;
  }
}

TEST(ParseDouble, RandomTextsLikeStrtod) {
  // The fixed seed makes every run produce the same texts.
  std::mt19937_64 random(20240611);
  char text[64];
  for (int round = 0; round < 200000; ++round) {
    int length = 0;
    if (random() % 4 == 0) text[length++] = '-';
    // At most 19 digits keeps the digit value below 2^64, so the parser must never refuse, and
    // error must be 0.
    int digits = 1 + static_cast<int>(random() % 19);
    // The point position ranges over -1..digits; both -1 and digits leave no point, and 0 puts it
    // first, as in ".123".
    int point = static_cast<int>(random() % (digits + 2)) - 1;  // -1: none
    for (int i = 0; i < digits; ++i) {
      if (i == point) text[length++] = '.';
      text[length++] = static_cast<char>('0' + random() % 10);
    }
    if (random() % 2 == 0) {
      // Exponents span -350..349, reaching both overflow and subnormal results; the longest text,
      // sign + 19 digits + point + "e-350", is 26 bytes, well under 64.
      int exponent = static_cast<int>(random() % 700) - 350;
      length += std::snprintf(text + length, sizeof(text) - length, "e%d", exponent);
    }
    text[length] = '\0';
    int32_t error = -1;
    double value = ParseDouble(text, length, &error);
    ASSERT_EQ(error, 0) << text;
    ASSERT_EQ(Bits(value), Bits(std::strtod(text, nullptr))) << text;
  }
}

// ---- never past the length --------------------------------------------------------

// Texts placed flush against an inaccessible page: a read past the length
// faults.
class GuardedText : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two pages are mapped and the second is made inaccessible, so the last byte of the first page
    // sits right before memory that faults on any read.
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    base_ = static_cast<char*>(map);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  // Unmaps both pages, the protected one included.
  void TearDown() override { munmap(base_, 2 * page_); }
  const char* Place(const char* text) {
    size_t length = std::strlen(text);
    // The text is copied without a terminator so its last byte is the last readable byte.
    char* at = base_ + page_ - length;
    std::memcpy(at, text, length);
    return at;
  }
  const uint16_t* PlaceUnits(const char* text) {
    size_t length = std::strlen(text);
    // Placed the same way in 16-bit units; the page boundary is aligned, so backing off whole
    // units keeps the pointer aligned for uint16_t.
    auto* at = reinterpret_cast<uint16_t*>(base_ + page_) - length;
    for (size_t i = 0; i < length; ++i) at[i] = static_cast<uint8_t>(text[i]);
    return at;
  }
  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST_F(GuardedText, ParsersStopAtTheLength) {
  struct Case {
    const char* text;
    uint32_t base;
  };
  // Texts whose parse would go on if the parser looked at what follows.
  const Case cases[] = {{"123", 10},
                        {"-", 10},
                        {"-9", 10},
                        {"ff", 16},
                        {"1e", 10},
                        {"1.5e+", 10},
                        {"1.", 10},
                        {"nan", 10},
                        {"+", 10},
                        {"1e-3", 10},
                        {"9999999999999999999", 10}};
  // Return values are ignored here: the loop passes as long as no call reads past the length and
  // faults.
  for (const Case& c : cases) {
    uint32_t length = std::strlen(c.text);
    const char* at = Place(c.text);
    int32_t error;
    ParseUInt(at, length, c.base, &error);
    ParseInt(at, length, c.base, &error);
    ParseULong(at, length, c.base, &error);
    ParseLong(at, length, c.base, &error);
    ParseDouble(at, length, &error);
    const uint16_t* units = PlaceUnits(c.text);
    ParseULongUCS2(units, length, c.base, &error);
    ParseLongUCS2(units, length, c.base, &error);
  }
  int32_t error = -1;
  EXPECT_EQ(ParseLong(Place("-42"), 3, 10, &error), -42);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ParseDouble(Place("2.5e1"), 5, &error), 25.0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ParseDouble(Place("1e"), 2, &error), 0.0);
  EXPECT_EQ(error, 1);
  // Zero length never reads the text at all.
  EXPECT_EQ(ParseUInt(base_ + page_, 0, 10, &error), 0u);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(ParseDouble(base_ + page_, 0, &error), 0.0);
  EXPECT_EQ(error, 1);
}

TEST(Parse, NullTextOrFlag) {
  int32_t error = -1;
  // A null text with a nonzero length yields 0 and error 1.
  EXPECT_EQ(ParseULong(nullptr, 5, 10, &error), 0u);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(ParseDouble(nullptr, 3, &error), 0.0);
  EXPECT_EQ(error, 1);
  // A null error pointer is allowed; the value is still returned.
  EXPECT_EQ(ParseInt("12", 2, 10, nullptr), 12);
  EXPECT_EQ(ParseDouble("x", 1, nullptr), 0.0);
}

}  // namespace
