// Clocks, conversions between seconds and broken-down time over the whole
// calendar, time zones (each in a child process with its own TZ), the zone
// abbreviation table and the printed date forms.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "support/child.h"

namespace {

using qvtest::InZone;

// kFirstSecond and kLastSecond bound the calendar the library accepts. One second outside either
// end must make every converter below refuse the instant.
constexpr int64_t kFirstSecond = -11644473600;  // 1601-01-01 00:00:00 UTC
constexpr int64_t kLastSecond = 910670515199;   // 30827-12-31 23:59:59 UTC
// First second of the year 3000 in UTC. The mktime tests split here: below it the results must
// match the C library, from it on the library's own rules apply.
constexpr int64_t kYear3000 = 32503680000;

// Calendar fields with the full year and a 1-based month. MakeRecord turns them into a struct tm,
// and CountedSeconds turns them into seconds.
struct Fields {
  int year, month, day, hour, minute, second;
};

// Converts to struct tm's conventions: years since 1900 and a 0-based month. tm_isdst defaults to
// -1, which asks mktime to decide daylight saving itself. The zero-initialised record leaves
// tm_wday and tm_yday at 0.
struct tm MakeRecord(const Fields& f, int isdst = -1) {
  struct tm r = {};
  r.tm_year = f.year - 1900;
  r.tm_mon = f.month - 1;
  r.tm_mday = f.day;
  r.tm_hour = f.hour;
  r.tm_min = f.minute;
  r.tm_sec = f.second;
  r.tm_isdst = isdst;
  return r;
}

// Days since 1970-01-01 by counting leap years: a different road from the
// library's era arithmetic.
int64_t CountedDays(int64_t year, int month, int day) {
  // before[m] is the number of days in a common year before month m+1. A leap year adds one more
  // from March on.
  static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Counts the leap years from 1 to y. Division truncates toward zero, so y must be at least 1;
  // every year from 1601 on meets this.
  auto leapsThrough = [](int64_t y) { return y / 4 - y / 100 + y / 400; };  // y >= 1
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Example, 1972-03-01: 365*2 = 730, and leapsThrough(1971) - leapsThrough(1969) = 0. Then
  // before[2] = 59, plus 1 because 1972 is leap and the month is past February, plus day-1 = 0.
  // That gives 790, which is 730 + 31 + 29. Years before 1970 give negative counts in the same
  // way.
  return 365 * (year - 1970) + leapsThrough(year - 1) - leapsThrough(1969) + before[month - 1] +
         (leap && month > 2 ? 1 : 0) + day - 1;
}

// Seconds since 1970-01-01 00:00:00 with the fields read as UTC, without leap seconds.
// Out-of-range fields simply add: hour 25 counts as 90000 seconds.
int64_t CountedSeconds(const Fields& f) {
  return CountedDays(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// Prints every field except the offset and zone name. Two records can then be compared as one
// string, and a failure shows all of them. 96 bytes hold even a five-digit year.
std::string Describe(const struct tm& r) {
  char text[96];
  std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d",
                r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec,
                r.tm_wday, r.tm_yday, r.tm_isdst);
  return text;
}

// Initialises the library once, before any test of the suite runs.
class DateTime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("datetime_test"); }
};

// ---- seconds to broken-down time --------------------------------------------------

TEST_F(DateTime, GmtimeAgreesWithCountedCalendarOverTheWholeRange) {
  // A step that is prime in seconds visits every time of day and weekday.
  const int64_t step = 86400 * 3659 + 3601 * 7 + 13;
  int checked = 0;
  // The loop runs 2918 steps from kFirstSecond to kLastSecond, so the floor of 2000 at the end
  // fails if the loop stops early.
  for (int64_t t = kFirstSecond; t <= kLastSecond; t += step, ++checked) {
    struct tm r;
    ASSERT_NE(gmtime_r__qvlib(&t, &r), nullptr) << t;
    const Fields f{r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec};
    // Counting leap years back from the fields must give the instant again. A day or second lost
    // anywhere in the range shows here.
    ASSERT_EQ(CountedSeconds(f), t) << Describe(r);
    // The C library covers the whole range on this platform.
    const time_t instant = t;
    struct tm c;
    ASSERT_NE(gmtime_r(&instant, &c), nullptr);
    // The records are compared as text, so every printed field must agree, weekday and day of year
    // included.
    ASSERT_EQ(Describe(r), Describe(c)) << t;
  }
  EXPECT_GT(checked, 2000);
}

// Every day of the calendar, each at another time of day, against a walk
// that steps a date one day at a time; and instants all over the range
// against the C library (it covers the whole range with a 64-bit time_t),
// every field included.
TEST_F(DateTime, GmtimeAgreesOnEveryDayAndWithTheCLibrary) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The walk starts on 1601-01-01, a Monday (wday 1). The month is 0-based like tm_mon.
  int year = 1601, month = 0, mday = 1, wday = 1, yday = 0;
  // kFirstSecond is an exact multiple of 86400, so this names day -134774 with no rounding.
  // lastDay truncates to the day holding kLastSecond.
  const int64_t firstDay = kFirstSecond / 86400;
  const int64_t lastDay = kLastSecond / 86400;
  for (int64_t day = firstDay; day <= lastDay; ++day) {
    // Multiplying by 7919 modulo 86400 moves the time of day from one day to the next. C++ % keeps
    // the sign of negative days, so adding 86400 and taking % again gives 0..86399. Example: day
    // -1 gives -7919, then 78481.
    const int64_t secondOfDay = ((day % 86400) * 7919 % 86400 + 86400) % 86400;
    const int64_t t = day * 86400 + secondOfDay;
    struct tm r;
    ASSERT_NE(gmtime_r__qvlib(&t, &r), nullptr) << t;
    // tm_isdst must be 0, since UTC has no daylight saving. Hour, minute and second must be
    // exactly the chosen second of the day.
    if (r.tm_year != year - 1900 || r.tm_mon != month || r.tm_mday != mday || r.tm_wday != wday ||
        r.tm_yday != yday || r.tm_hour != secondOfDay / 3600 ||
        r.tm_min != secondOfDay / 60 % 60 || r.tm_sec != secondOfDay % 60 || r.tm_isdst != 0) {
      FAIL() << t << " gives " << Describe(r) << ", expected " << year << "-" << month + 1 << "-"
             << mday << " wday " << wday << " yday " << yday;
    }
    // The leap test uses the year before any step, because it decides the length of the current
    // February.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    wday = (wday + 1) % 7;
    ++yday;
    // February has 29 days only in a leap year. Past the month's last day the walk moves to the
    // 1st of the next month. After December it also resets tm_yday and moves to the next year.
    if (++mday > kMonthDays[month] + (month == 1 && leap ? 1 : 0)) {
      mday = 1;
      if (++month == 12) {
        month = 0;
        yday = 0;
        ++year;
      }
    }
  }
  // After the day of kLastSecond the walk has stepped once more, onto 30828-01-01. Ending there
  // shows no day was skipped or repeated.
  EXPECT_EQ(year, 30828);

  // Returns an AssertionResult so the failure message carries the instant and both records. It
  // also compares tm_gmtoff and tm_zone, which Describe leaves out.
  auto expectSame = [](int64_t t) {
    struct tm ours, theirs;
    if (gmtime_r__qvlib(&t, &ours) == nullptr) return ::testing::AssertionFailure() << t;
    const time_t instant = t;
    if (gmtime_r(&instant, &theirs) == nullptr) return ::testing::AssertionFailure() << t;
    if (Describe(ours) != Describe(theirs) || ours.tm_gmtoff != theirs.tm_gmtoff ||
        std::strcmp(ours.tm_zone, theirs.tm_zone) != 0) {
      return ::testing::AssertionFailure()
             << t << ": " << Describe(ours) << " " << ours.tm_zone << " vs " << Describe(theirs)
             << " " << theirs.tm_zone;
    }
    return ::testing::AssertionSuccess();
  };
  // Both ends of the calendar, both sides of 1970, both sides of the year 3000, and both sides of
  // 2^32 seconds.
  for (int64_t t : {kFirstSecond, kFirstSecond + 86399, int64_t{-1}, int64_t{0}, kYear3000 - 1,
                    kYear3000, int64_t{4294967295}, int64_t{4294967296}, kLastSecond}) {
    ASSERT_TRUE(expectSame(t));
  }
  // A fixed seed draws the same 300000 instants on every run, so a failure can be reproduced.
  std::mt19937_64 random(1601);
  // span counts every second of the calendar, so kFirstSecond + random() % span falls between
  // kFirstSecond and kLastSecond.
  const auto span = static_cast<uint64_t>(kLastSecond - kFirstSecond + 1);
  for (int i = 0; i < 300000; ++i) {
    ASSERT_TRUE(expectSame(kFirstSecond + static_cast<int64_t>(random() % span)));
  }
}

TEST_F(DateTime, GmtimeEdgesOfTheCalendar) {
  struct Case {
    int64_t seconds;
    const char* expected;  // nullptr: outside the calendar
  };
  const Case cases[] = {
      {kFirstSecond, "1601-01-01 00:00:00 wday 1 yday 0 dst 0"},
      {kFirstSecond - 1, nullptr},
      {-1, "1969-12-31 23:59:59 wday 3 yday 364 dst 0"},
      {0, "1970-01-01 00:00:00 wday 4 yday 0 dst 0"},
      {kYear3000 - 1, "2999-12-31 23:59:59 wday 2 yday 364 dst 0"},
      {kYear3000, "3000-01-01 00:00:00 wday 3 yday 0 dst 0"},
      {kLastSecond, "30827-12-31 23:59:59 wday 5 yday 364 dst 0"},
      {kLastSecond + 1, nullptr},
      {INT64_MAX, nullptr},
      {INT64_MIN, nullptr},
  };
  for (const Case& c : cases) {
    struct tm r;
    struct tm* result = gmtime_r__qvlib(&c.seconds, &r);
    // A nullptr expectation means the call must refuse the instant. This includes INT64_MAX and
    // INT64_MIN, which must not wrap into some date.
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.seconds;
    } else {
      // On success the result must be the caller's record, not another buffer.
      ASSERT_EQ(result, &r) << c.seconds;
      EXPECT_EQ(Describe(r), c.expected) << c.seconds;
    }
  }
}

TEST_F(DateTime, NullSecondsMeansNow) {
  // time() is read before and after, so the current time used inside the call is bracketed. Both
  // are whole seconds, as are the fields.
  const time_t before = time(nullptr);
  struct tm r;
  // A null seconds pointer makes the call convert the current time.
  ASSERT_EQ(gmtime_r__qvlib(nullptr, &r), &r);
  const time_t after = time(nullptr);
  const int64_t seen = CountedSeconds({r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour,
                                       r.tm_min, r.tm_sec});
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);
  EXPECT_EQ(r.tm_isdst, 0);
}

TEST_F(DateTime, PlainVariantsUseOneRecordPerThread) {
  // 2009-01-05 10:00:00 UTC, the instant printed in PrintedForms below.
  const int64_t a = 1231149600;
  struct tm* mine = gmtime__qvlib(&a);
  ASSERT_NE(mine, nullptr);
  // Within one thread, the forms without a caller's record return the same pointer. A call to one
  // overwrites what the other returned.
  EXPECT_EQ(localtime__qvlib(&a), mine);
  struct tm* other = nullptr;
  // Another thread must get a record of its own. The thread is joined before other is compared.
  std::thread([&other] {
    const int64_t b = 0;
    other = gmtime__qvlib(&b);
  }).join();
  EXPECT_NE(other, mine);
  // tm_year 109 is 2009. This thread's record still converts correctly after the other thread's
  // call.
  EXPECT_EQ(gmtime__qvlib(&a)->tm_year, 109);
  const int64_t before1601 = kFirstSecond - 1;
  // Outside the calendar both forms return nullptr, like the _r forms.
  EXPECT_EQ(gmtime__qvlib(&before1601), nullptr);
  EXPECT_EQ(localtime__qvlib(&before1601), nullptr);
}

// ---- broken-down time to seconds ---------------------------------------------------

TEST_F(DateTime, MktimeBeyond3000CarriesFieldsAndLeavesTheRecord) {
  // Under UTC there is no offset, so any difference from the counted seconds can only come from
  // carrying fields.
  InZone("UTC", [] {
    struct tm base = MakeRecord({3100, 3, 1, 0, 0, 0});
    const int64_t first = mktime__qvlib(&base);
    EXPECT_EQ(first, CountedSeconds({3100, 3, 1, 0, 0, 0}));
    // A successful call must leave errno at 0.
    EXPECT_EQ(errno, 0);

    struct Case {
      int mday, sec;
      int64_t delta;
    };
    // Day 0 is the last day of February (3100 is not a leap year).
    const Case cases[] = {{0, 0, -86400}, {1, 3600, 3600}, {1, -60, -60}, {29, 0, 28 * 86400},
                          {366, 0, 365 * 86400}};
    for (const Case& c : cases) {
      // Each case starts from the valid base and changes only mday and sec, so the delta is what
      // those two fields carry. Example: mday 366 is 365 days after 1 March 3100, which is
      // 3101-03-01.
      struct tm r = base;
      r.tm_mday = c.mday;
      r.tm_sec = c.sec;
      const struct tm copy = r;
      EXPECT_EQ(mktime__qvlib(&r), first + c.delta) << c.mday << " " << c.sec;
      // Beyond 3000 the call only reads the record. The normalised fields are not written back,
      // unlike below 3000 where the C library's behaviour is followed.
      EXPECT_EQ(std::memcmp(&r, &copy, sizeof(r)), 0) << "the record was changed";
    }
  });
}

TEST_F(DateTime, MktimeBelow3000NormalisesInPlaceLikeTheCLibrary) {
  InZone("America/New_York", [] {
    // The samples carry several kinds of input. Some have out-of-range fields: day 0 at hour 24,
    // month 14, minute -1. 2100-02-29 does not exist, because 2100 is not a leap year. 2038-01-19
    // 03:14:08 is one second past the largest signed 32-bit time. The last sample is a skipped
    // local time.
    const Fields samples[] = {{2009, 1, 5, 10, 0, 0},  {2009, 7, 1, 12, 0, 0},
                              {2009, 1, 0, 24, 0, 0},  {2009, 14, 31, 0, -1, 0},
                              {1970, 1, 1, 5, 0, 0},   {2999, 12, 31, 12, 0, 0},
                              {2038, 1, 19, 3, 14, 8}, {2100, 2, 29, 0, 0, 0},
                              // 02:30 does not exist on 2009-03-08.
                              {2009, 3, 8, 2, 30, 0}};
    for (const Fields& f : samples) {
      for (int isdst : {-1, 0, 1}) {
        // The same record goes to both functions for each tm_isdst. Afterwards the results, the
        // normalised fields and the offsets must all agree.
        struct tm ours = MakeRecord(f, isdst);
        struct tm theirs = ours;
        const time_t expected = mktime(&theirs);
        EXPECT_EQ(mktime__qvlib(&ours), expected) << Describe(theirs) << " isdst " << isdst;
        EXPECT_EQ(Describe(ours), Describe(theirs));
        EXPECT_EQ(ours.tm_gmtoff, theirs.tm_gmtoff);
      }
    }
  });
}

TEST_F(DateTime, MktimeFrom3000AppliesTheStandardOffset) {
  // Daylight saving is not applied.
  InZone("Europe/Paris", [] {
    const Fields samples[] = {{3000, 7, 1, 12, 0, 0}, {30827, 12, 31, 23, 0, 0}};
    for (const Fields& f : samples) {
      struct tm r = MakeRecord(f, -1);
      // Paris standard time is one hour east, and here it holds even in July. So the result is the
      // counted UTC seconds minus 3600.
      EXPECT_EQ(mktime__qvlib(&r), CountedSeconds(f) - 3600) << f.year;
      EXPECT_EQ(errno, 0);
    }
  });
}

// Before 1970 a zone's offset often differs from today's: local mean time,
// early daylight saving. The result is the instant whose own offset turns
// it into the fields.
TEST_F(DateTime, MktimeBefore1970UsesTheOffsetOfTheTime) {
  struct Case {
    const char* zone;
    Fields fields;
    int64_t offset;  // seconds east of UTC at that time
  };
  const Case cases[] = {
      {"Europe/Paris", {1914, 7, 1, 12, 0, 0}, 0},            // before summer time
      {"Europe/Paris", {1890, 1, 1, 12, 0, 0}, 561},          // local mean time
      {"Europe/Paris", {1601, 1, 2, 0, 0, 0}, 561},
      {"Europe/Paris", {1969, 7, 1, 12, 0, 0}, 3600},         // no summer time then
      {"America/New_York", {1918, 7, 1, 12, 0, 0}, -14400},   // first summer time
      {"America/New_York", {1950, 7, 1, 12, 0, 0}, -14400},
      {"America/New_York", {1950, 1, 1, 12, 0, 0}, -18000},
      {"America/New_York", {1800, 6, 1, 0, 0, 0}, -17762},
      {"Asia/Kolkata", {1900, 1, 1, 0, 0, 0}, 19270},
      {"Asia/Kolkata", {1943, 6, 1, 0, 0, 0}, 23400},      // war time
  };
  for (const Case& c : cases) {
    InZone(c.zone, [&c] {
      struct tm ours = MakeRecord(c.fields, -1);
      struct tm theirs = ours;
      // The result is the fields read as UTC minus that time's offset. Example: Paris 1890 at
      // 12:00 with 561 seconds east is 11:50:39 UTC. The C library must agree, and tm_gmtoff must
      // report the historical offset.
      EXPECT_EQ(mktime__qvlib(&ours), CountedSeconds(c.fields) - c.offset)
          << c.zone << " " << c.fields.year;
      EXPECT_EQ(mktime(&theirs), CountedSeconds(c.fields) - c.offset);
      EXPECT_EQ(Describe(ours), Describe(theirs));
      EXPECT_EQ(ours.tm_gmtoff, c.offset);
    });
  }
}

TEST_F(DateTime, MktimeRoundTripsLocalTimeFrom1601To2999) {
  const char* zones[] = {"Europe/Paris",       "America/New_York", "Asia/Kolkata",
                         "Europe/Moscow",      "Australia/Lord_Howe", "America/St_Johns",
                         "Europe/Dublin",      "UTC"};
  for (const char* zone : zones) {
    InZone(zone, [zone] {
      // Seeding with the hash of the zone name gives each zone its own instants, and the same ones
      // on every run.
      std::mt19937_64 random(std::hash<std::string>()(zone));
      // From 1601-01-02, so that no local date falls before the calendar.
      const int64_t first = kFirstSecond + 86400;
      int roundTrips = 0;
      for (int i = 0; i < 20000; ++i) {
        // Instants run from 1601-01-02 to the last second before 3000, the range in which
        // mktime__qvlib is compared with the zone's history.
        const int64_t t = first + static_cast<int64_t>(random() % static_cast<uint64_t>(
                                                           kYear3000 - first));
        const time_t instant = t;
        struct tm local;
        ASSERT_NE(localtime_r(&instant, &local), nullptr);
        struct tm ours = local;
        // Setting these to -1 checks that mktime ignores tm_wday and tm_yday and fills them in
        // again, since Describe compares both.
        ours.tm_wday = ours.tm_yday = -1;
        const int64_t back = mktime__qvlib(&ours);
        // Most instants come back exactly. The check at the end lets at most 100 of the 20000 name
        // a repeated local time instead.
        if (back == t) {
          ++roundTrips;
          EXPECT_EQ(Describe(ours), Describe(local));
          continue;
        }
        // Only a clock set back without a change of the flag names the
        // same fields twice: then the result must read the same.
        const time_t other = back;
        struct tm again;
        ASSERT_NE(localtime_r(&other, &again), nullptr) << zone << " " << Describe(local);
        EXPECT_EQ(Describe(again), Describe(local)) << zone << " " << t << " gave " << back;
        // Stops at the first failure, so one wrong rule does not flood the output.
        if (::testing::Test::HasFailure()) return;
      }
      EXPECT_GT(roundTrips, 19900) << zone;
    });
  }
}

TEST_F(DateTime, MktimeFailures) {
  struct Case {
    Fields fields;
    const char* message;
    const char* function;
  };
  // A day of the month of ±400000 beyond 3000 is refused by mktime__qvlib itself. Years 1500 and
  // 30828, and the second before 1601-01-01, are refused by the conversion of local fields it
  // calls.
  const Case cases[] = {
      {{3000, 1, 400000, 0, 0, 0}, "Out-of-range argument", "mktime__qvlib"},
      {{3000, 1, -400000, 0, 0, 0}, "Out-of-range argument", "mktime__qvlib"},
      {{1500, 1, 1, 0, 0, 0}, "SystemTimeToFileTime", "LocalSYSTEMTIMEToUNIXTime__qvlib"},
      {{30828, 1, 1, 0, 0, 0}, "SystemTimeToFileTime", "LocalSYSTEMTIMEToUNIXTime__qvlib"},
      {{1601, 1, 1, 0, 0, -1}, "SystemTimeToFileTime", "LocalSYSTEMTIMEToUNIXTime__qvlib"},
  };
  for (const Case& c : cases) {
    struct tm r = MakeRecord(c.fields);
    EXPECT_EQ(mktime__qvlib(&r), -1) << c.message;
    EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
    EXPECT_STREQ(QVErrorMessage(), c.message);
    std::string function;
    // The callback overwrites function for each frame it is given, so the last frame reported is
    // the one compared.
    QVErrorEnumerateStack(
        [](void* arg, const char*, const char*, const char* fn, const char*, uint32_t) {
          *static_cast<std::string*>(arg) = fn;
        },
        &function);
    EXPECT_EQ(function, c.function);
  }
  // A null record fails too, with its own message.
  EXPECT_EQ(mktime__qvlib(nullptr), -1);
  EXPECT_STREQ(QVErrorMessage(), "Null argument");
}

TEST_F(DateTime, MakeGmtTimeIsIndependentOfTheZone) {
  // Some samples are local times that are skipped or doubled in the listed zones. Skipped: Paris
  // 2009-03-29 02:30, New York 2009-03-08 02:30, Lord Howe 2009-10-04 02:15. Doubled: New York
  // 2009-11-01 01:30. Others have out-of-range fields. None of these may change the result.
  const Fields samples[] = {
      {1970, 1, 1, 0, 0, 0},    {2009, 1, 5, 10, 0, 0},  {2009, 3, 29, 2, 30, 0},
      {2009, 3, 8, 2, 30, 0},   {2009, 10, 4, 2, 15, 0}, {2009, 11, 1, 1, 30, 0},
      {1969, 12, 31, 23, 59, 59}, {1601, 1, 1, 0, 0, 0}, {1900, 1, 0, 0, 0, 0},
      {2999, 12, 31, 23, 59, 59}, {3000, 1, 1, 0, 0, 0},  {3100, 3, 0, 0, 0, 0},
      {30827, 12, 31, 12, 0, 0},  {2009, 1, 5, 25, 61, -1},
  };
  // In every zone the result must equal timegm, which reads the fields as UTC.
  for (const char* zone : {"UTC", "Europe/Paris", "America/New_York", "Australia/Lord_Howe"}) {
    InZone(zone, [&samples] {
      for (const Fields& f : samples) {
        struct tm r = MakeRecord(f, -1);
        struct tm copy = r;
        // timegm gets a copy because it normalises the record it is given. That way r reaches
        // MakeGmtTime unchanged.
        const int64_t expected = timegm(&copy);
        // errno is cleared so the check after the call sees only what MakeGmtTime did.
        errno = 0;
        EXPECT_EQ(MakeGmtTime(&r), expected) << f.year << "-" << f.month << "-" << f.day << " "
                                             << f.hour << ":" << f.minute;
        EXPECT_EQ(errno, 0);
      }
    });
  }
}

TEST_F(DateTime, MakeGmtTimeWithKnownDaylightSavingUsesTheStandardOffset) {
  InZone("Europe/Paris", [] {
    struct tm winter = MakeRecord({2009, 1, 5, 10, 0, 0}, 0);
    // Both expected values are the fields read as UTC. PrintedForms shows 1231149600 as 10:00:00
    // GMT, and LocalPrintedForms shows 1246442400 as 12:00 in Paris summer time, which is 10:00
    // UTC.
    EXPECT_EQ(MakeGmtTime(&winter), 1231149600);
    struct tm summer = MakeRecord({2009, 7, 1, 10, 0, 0}, 0);
    EXPECT_EQ(MakeGmtTime(&summer), 1246442400);
    // Before 1970 the fields are read as UTC, whatever the offset then.
    for (const Fields& f : {Fields{1914, 7, 1, 12, 0, 0}, Fields{1890, 1, 1, 12, 0, 0},
                            Fields{1969, 12, 31, 23, 0, 0}}) {
      struct tm old = MakeRecord(f, 0);
      EXPECT_EQ(MakeGmtTime(&old), CountedSeconds(f)) << f.year;
    }
  });
  // Outside any zone child, a null record returns -1.
  EXPECT_EQ(MakeGmtTime(nullptr), -1);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  EXPECT_STREQ(QVErrorMessage(), "Null argument");
}

// ---- time zones ------------------------------------------------------------------------

// Every quarter of an hour for a day around each change of offset.
void ExpectLocalTimeMatchesCLibrary(const int64_t* changes, size_t count) {
  // For each change: 97 instants, 900 seconds apart, from twelve hours before to twelve hours
  // after.
  for (size_t i = 0; i < count; ++i) {
    for (int64_t t = changes[i] - 43200; t <= changes[i] + 43200; t += 900) {
      const time_t instant = t;
      struct tm theirs, ours;
      ASSERT_NE(localtime_r(&instant, &theirs), nullptr);
      ASSERT_EQ(localtime_r__qvlib(&t, &ours), &ours);
      EXPECT_EQ(Describe(ours), Describe(theirs)) << t;
      EXPECT_EQ(ours.tm_gmtoff, theirs.tm_gmtoff) << t;
      // Back again: the broken-down time names exactly this instant.
      struct tm again = ours;
      // The tm_isdst copied from ours picks one instant of a doubled local hour, so the round trip
      // must return exactly t.
      EXPECT_EQ(mktime__qvlib(&again), t) << Describe(ours);
      EXPECT_EQ(Describe(again), Describe(ours));
    }
  }
}

TEST_F(DateTime, DaylightSavingChangesBothWays) {
  InZone("Europe/Paris", [] {
    // 2009-03-29 01:00 UTC (02:00 CET -> 03:00 CEST), 2009-10-25 01:00 UTC.
    const int64_t changes[] = {1238288400, 1256432400};
    ExpectLocalTimeMatchesCLibrary(changes, 2);
    struct tm r;
    const int64_t justBefore = 1238288399, atChange = 1238288400;
    localtime_r__qvlib(&justBefore, &r);
    // One second before the change is still standard time. At the change the clock reads 03:00
    // with dst 1, so 02:00 to 02:59 never appears.
    EXPECT_EQ(Describe(r), "2009-03-29 01:59:59 wday 0 yday 87 dst 0");
    localtime_r__qvlib(&atChange, &r);
    EXPECT_EQ(Describe(r), "2009-03-29 03:00:00 wday 0 yday 87 dst 1");
    EXPECT_STREQ(r.tm_zone, "CEST");
  });
  InZone("America/New_York", [] {
    // 2009-03-08 07:00 UTC and 2009-11-01 06:00 UTC.
    const int64_t changes[] = {1236495600, 1257055200};
    ExpectLocalTimeMatchesCLibrary(changes, 2);
    // 01:30 happens twice on 2009-11-01: tm_isdst chooses.
    struct tm first = MakeRecord({2009, 11, 1, 1, 30, 0}, 1);
    struct tm second = MakeRecord({2009, 11, 1, 1, 30, 0}, 0);
    // With tm_isdst 1 the fields name the first 01:30 (EDT), and with 0 the second (EST), exactly
    // 3600 seconds later.
    EXPECT_EQ(mktime__qvlib(&first), 1257053400);
    EXPECT_EQ(mktime__qvlib(&second), 1257057000);
    struct tm either = MakeRecord({2009, 11, 1, 1, 30, 0}, -1);
    const int64_t t = mktime__qvlib(&either);
    // With -1 either instant is accepted, but the flag written back must name the one chosen.
    EXPECT_TRUE(t == 1257053400 || t == 1257057000) << t;
    EXPECT_EQ(either.tm_isdst, t == 1257053400 ? 1 : 0);
  });
  InZone("Australia/Lord_Howe", [] {
    // Half-hour shifts: 2009-04-04 15:00 UTC (02:00 -> 01:30) and
    // 2009-10-03 15:30 UTC (02:00 -> 02:30).
    const int64_t changes[] = {1238857200, 1254583800};
    ExpectLocalTimeMatchesCLibrary(changes, 2);
    struct tm r;
    const int64_t atChange = 1254583800;
    localtime_r__qvlib(&atChange, &r);
    EXPECT_EQ(Describe(r), "2009-10-04 02:30:00 wday 0 yday 276 dst 1");
    // 02:30 local at 15:30 UTC is eleven hours east.
    EXPECT_EQ(r.tm_gmtoff, 39600);
  });
}

TEST_F(DateTime, LocalTimeOutsideTheCLibraryRangeKeepsTheOffsetButNotTheFlag) {
  InZone("Europe/Paris", [] {
    // The zone's rules go on beyond 3000: summer is still two hours ahead.
    const int64_t summer3001 = CountedSeconds({3001, 7, 1, 12, 0, 0});
    struct tm r;
    ASSERT_EQ(localtime_r__qvlib(&summer3001, &r), &r);
    // Beyond 3000 the offset follows the zone's rules (two hours in summer), but tm_isdst is 0.
    EXPECT_EQ(Describe(r), "3001-07-01 14:00:00 wday 3 yday 181 dst 0");
    EXPECT_EQ(r.tm_gmtoff, 7200);
    const int64_t winter1960 = CountedSeconds({1960, 1, 5, 12, 0, 0});
    ASSERT_EQ(localtime_r__qvlib(&winter1960, &r), &r);
    // 12:00 UTC in January 1960 is 13:00 in Paris, standard time.
    EXPECT_EQ(Describe(r), "1960-01-05 13:00:00 wday 2 yday 4 dst 0");
  });
  InZone("America/New_York", [] {
    // Local time before 1601 is outside the calendar even though UTC is not.
    struct tm r;
    // kFirstSecond in New York falls on the evening of 1600-12-31 local time, so it is refused.
    EXPECT_EQ(localtime_r__qvlib(&kFirstSecond, &r), nullptr);
    EXPECT_EQ(localtime_r__qvlib(&kLastSecond, &r), &r);
    // kLastSecond is five hours behind in winter: 18:59:59 local.
    EXPECT_EQ(Describe(r), "30827-12-31 18:59:59 wday 5 yday 364 dst 0");
  });
}

TEST_F(DateTime, ZoneAbbreviations) {
  struct Case {
    const char* name;
    int32_t west;
  };
  const Case cases[] = {
      {"EST", 18000}, {"est", 18000},  {"eSt", 18000},   {"CET", -3600}, {"nzdt", -46800},
      {"NST", 12600}, {"acst", -34200}, {"IDLW", 43200}, {"Z", 0},       {"UTC", 0},
      {"ES", -1},     {"ESTX", -1},    {"", -1},         {"MEWTX", -1},  {"GMT+1", -1},
  };
  // Names match without regard to case and give seconds west of UTC, so zones east are negative
  // (CET is -3600). -1 means unknown. A name must match whole, so ES and ESTX are not EST.
  for (const Case& c : cases) EXPECT_EQ(GetTimeZoneReference(c.name), c.west) << c.name;
  EXPECT_EQ(GetTimeZoneReference(nullptr), -1);
}

// ---- printed forms ------------------------------------------------------------------------

TEST_F(DateTime, PrintedForms) {
  struct Case {
    int64_t milliseconds;
    const char* rfc822;     // nullptr: outside the calendar
    const char* plain;      // PrintTimeMilliseconds, UTC, with milliseconds
  };
  // -1500 ms prints 23:59:59: the second is truncated toward zero (-1, not -2), as
  // TimeMillisecondsToSystem does below.
  const Case cases[] = {
      {1231149600042, "Mon, 5 Jan 2009 10:00:00 GMT", "2009/01/05-10:00:00.042"},
      {0, "Thu, 1 Jan 1970 00:00:00 GMT", "1970/01/01-00:00:00.000"},
      {951782400999, "Tue, 29 Feb 2000 00:00:00 GMT", "2000/02/29-00:00:00.999"},
      {kYear3000 * 1000, "Wed, 1 Jan 3000 00:00:00 GMT", "3000/01/01-00:00:00.000"},
      {kLastSecond * 1000 + 999, "Fri, 31 Dec 30827 23:59:59 GMT", "30827/12/31-23:59:59.999"},
      {(kLastSecond + 1) * 1000, nullptr, nullptr},
      {-1500, "Wed, 31 Dec 1969 23:59:59 GMT", nullptr},
      {kFirstSecond * 1000, "Mon, 1 Jan 1601 00:00:00 GMT", nullptr},
      {(kFirstSecond - 1) * 1000, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[40];
    // Filling the buffer with 'x' makes STREQ pass only if the call wrote a terminating NUL.
    std::memset(buffer, 'x', sizeof(buffer));
    // Returns 1 when the instant was printed and 0 outside the calendar.
    EXPECT_EQ(PrintTimeRFC822(buffer, c.milliseconds), c.rfc822 != nullptr ? 1 : 0);
    if (c.rfc822 != nullptr) {
      EXPECT_STREQ(buffer, c.rfc822);
    }
    // PrintTimeMilliseconds takes an unsigned count, so negative instants are not passed to it.
    if (c.milliseconds < 0) continue;
    const int32_t printed =
        PrintTimeMilliseconds(buffer, static_cast<uint64_t>(c.milliseconds), 0, 1);
    EXPECT_EQ(printed, c.plain != nullptr ? 1 : 0) << c.milliseconds;
    if (c.plain != nullptr) {
      EXPECT_STREQ(buffer, c.plain);
    }
  }
  char buffer[40];
  ASSERT_EQ(PrintTimeMilliseconds(buffer, 1231149600042, 0, 0), 1);
  EXPECT_STREQ(buffer, "2009/01/05-10:00:00");
  // UINT64_MAX milliseconds lies past the calendar and returns 0.
  EXPECT_EQ(PrintTimeMilliseconds(buffer, UINT64_MAX, 0, 1), 0);
}

TEST_F(DateTime, PrintTimeRFC822ToArrayAppends) {
  // A zero-initialised array is empty.
  UByteArray text = {};
  ASSERT_EQ(PrintTimeRFC822ToArray(&text, 1231149600000), 1);
  ASSERT_EQ(PrintTimeRFC822ToArray(&text, 0), 1);
  const std::string expected = "Mon, 5 Jan 2009 10:00:00 GMTThu, 1 Jan 1970 00:00:00 GMT";
  // count covers both strings with no separator and excludes the NUL kept after them.
  ASSERT_EQ(text.count, expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data), text.count), expected);
  EXPECT_EQ(text.data[text.count], '\0');
  // A refused instant returns 0 and leaves the array unchanged.
  EXPECT_EQ(PrintTimeRFC822ToArray(&text, (kFirstSecond - 1) * 1000), 0);
  EXPECT_EQ(text.count, expected.size());
  ArrayFree(&text);
}

TEST_F(DateTime, LocalPrintedForms) {
  InZone("Europe/Paris", [] {
    char buffer[40];
    // With the third argument 1 the time is printed in the local zone: 12:00:00.123 in Paris
    // summer time.
    ASSERT_EQ(PrintTimeMilliseconds(buffer, 1246442400123, 1, 1), 1);
    EXPECT_STREQ(buffer, "2009/07/01-12:00:00.123");
    // Dates and times of now, in the local zone.
    char date[40], stamp[40];
    time_t before, after;
    struct tm local;
    // Retries until time() reads the same second before and after. Both printed forms and the
    // expected text then come from that one second.
    do {
      before = time(nullptr);
      AsciiDate(date);
      EXPECT_EQ(AsciiTime(stamp), 1);
      after = time(nullptr);
    } while (before != after);
    localtime_r(&before, &local);
    char expected[64];
    std::snprintf(expected, sizeof(expected), "%04d/%02d/%02d-%02d:%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    EXPECT_STREQ(stamp, expected);
    // AsciiDate writes only the date: the first 10 characters of the stamp, YYYY/MM/DD.
    EXPECT_EQ(std::string(date), std::string(expected, 10));
  });
}

TEST_F(DateTime, ParseDateReadsTheAsciiDateForm) {
  struct Case {
    const char* text;
    int32_t result;
    uint32_t year, month, day;
  };
  // ParseDate writes each field as it reads it and stops at the first bad character. A failed
  // parse can therefore leave some fields set and the rest at 99. Empty fields read as 0.
  const Case cases[] = {
      {"2009/1/5", 1, 2009, 1, 5},
      {"2009/01/05", 1, 2009, 1, 5},
      {"2009/01/05x", 0, 2009, 1, 5},
      {"2009-01-05", 0, 2009, 99, 99},
      {"//", 1, 0, 0, 0},
      {"2009/01", 0, 2009, 1, 99},
      {"4294967297/1/1", 1, 1, 1, 1},  // wraps modulo 2^32
  };
  for (const Case& c : cases) {
    // 99 marks a field the call did not write.
    uint32_t year = 99, month = 99, day = 99;
    EXPECT_EQ(ParseDate(c.text, &year, &month, &day), c.result) << c.text;
    EXPECT_EQ(year, c.year) << c.text;
    EXPECT_EQ(month, c.month) << c.text;
    EXPECT_EQ(day, c.day) << c.text;
  }
  // AsciiDate's output reads back.
  char today[40];
  AsciiDate(today);
  uint32_t y, m, d;
  // Whatever form AsciiDate produces must parse as a whole.
  EXPECT_EQ(ParseDate(today, &y, &m, &d), 1);
}

// ---- conversions and clocks ------------------------------------------------------------------

TEST_F(DateTime, MillisecondConversionsTruncateTowardZero) {
  // -1500 ms is -1 s, not -2, with a remainder of -500 ms. The remainder comes back unsigned,
  // hence the cast.
  EXPECT_EQ(TimeMillisecondsToSystem(-1500), -1);
  EXPECT_EQ(TimeMillisecondsToSystem(1999), 1);
  EXPECT_EQ(TimeMillisecondsGetMilliseconds(1999), 999u);
  EXPECT_EQ(static_cast<int32_t>(TimeMillisecondsGetMilliseconds(-1500)), -500);
  EXPECT_EQ(TimeSystemToMilliseconds(-2), -2000);
  // errno is set first, so the check shows that the call writes 0 to it.
  errno = EINVAL;
  TimeSystemToMilliseconds(5);
  EXPECT_EQ(errno, 0);
}

TEST_F(DateTime, Clocks) {
  // time() drops the fraction of a second, while the millisecond clock can be anywhere within the
  // second read last. That is why after adds one second.
  const uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000;
  const uint64_t now = GetCurrentTimeMilliseconds();
  const uint64_t micro = Microseconds();
  const uint64_t after = (static_cast<uint64_t>(time(nullptr)) + 1) * 1000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // Microseconds counts from 1601. 11644473600000 ms is the distance from 1601 to 1970, the
  // negated kFirstSecond in milliseconds.
  EXPECT_GE(micro / 1000, before + 11644473600000ULL);
  EXPECT_LE(micro / 1000, after + 11644473600000ULL);

  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  SleepMilliseconds(30);
  clock_gettime(CLOCK_MONOTONIC, &end);
  // Measured on the monotonic clock, which changes to the wall clock do not move.
  const int64_t slept =
      (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
  EXPECT_GE(slept, 30);

  const int64_t uptime = GetProcessUptime();
  EXPECT_GE(uptime, 0);
  EXPECT_LT(uptime, 3600);
}

TEST_F(DateTime, CpuTimes) {
  // 77 shows whether the call wrote the outputs.
  uint32_t kernel = 77, user = 77;
  EXPECT_EQ(GetProcessCPUTime(&kernel, &user), 1);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Usage is read after the call and CPU time only grows, so the library's whole seconds cannot
  // exceed it.
  EXPECT_LE(user, static_cast<uint32_t>(usage.ru_utime.tv_sec));
  EXPECT_LE(kernel, static_cast<uint32_t>(usage.ru_stime.tv_sec));
  EXPECT_EQ(GetChildProcessCPUTime(&kernel, &user), 1);
  kernel = user = 77;
  EXPECT_EQ(GetThreadCPUTime(&kernel, &user), 1);
  rusage thread{};
  getrusage(RUSAGE_THREAD, &thread);
  EXPECT_LE(user, static_cast<uint32_t>(thread.ru_utime.tv_sec));
  EXPECT_LE(kernel, static_cast<uint32_t>(thread.ru_stime.tv_sec));
  // Null outputs are accepted.
  EXPECT_EQ(GetThreadCPUTime(nullptr, nullptr), 1);
  // Performance counters are not supported here: the call returns 0 and sets QV_ERR_NOT_SUPPORTED.
  EXPECT_EQ(GetPerformanceCounters(), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_NOT_SUPPORTED);
  EXPECT_STREQ(QVErrorMessage(), "GetPerformanceCounters not implemented on this architecture");
}

}  // namespace
