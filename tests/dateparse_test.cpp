// The date readers: the free-form reader on header, log and malformed dates,
// the ISO 8601 reader and strptime__qvlib. Expected seconds come from the C
// library's timegm of the expected UTC fields.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

using qvtest::InZone;

struct Utc {
  int year, month, day, hour, minute, second;
};

// Converts the expected UTC fields with timegm, which ignores the local zone, after shifting to
// the record's conventions (years from 1900, months from 0). For example {2009, 1, 5, 10, 0, 0}
// gives tm_year 109 and tm_mon 0, which is 1231149600, the value FreeFormKnownValues checks
// directly.
int64_t Seconds(const Utc& u) {
  struct tm r = {};
  r.tm_year = u.year - 1900;
  r.tm_mon = u.month - 1;
  r.tm_mday = u.day;
  r.tm_hour = u.hour;
  r.tm_min = u.minute;
  r.tm_sec = u.second;
  return timegm(&r);
}

// Shared fixture for every test below; the library is set up once for the suite, before the first
// test runs.
class DateParse : public ::testing::Test {
 protected:
  // gtest calls SetUpTestSuite once, before any test of the suite, so each test may assume
  // QVLibInit has already run.
  static void SetUpTestSuite() { QVLibInit("dateparse_test"); }
};

// Reads text from an exact-size heap copy, so that a read past its end is
// caught by the sanitizers.
int64_t ParseExact(const std::string& text, uint32_t* ms, int32_t* zone) {
  // The vector holds only the bytes of the text with no terminator, so any byte read at or past
  // size() is outside the allocation.
  std::vector<char> copy(text.begin(), text.end());
  // The length is the exact byte count, so the reader must stop on it rather than on a NUL.
  return ParseDateTimeEx2(copy.data(), static_cast<uint32_t>(copy.size()), ms, zone);
}

// ---- the free-form reader ---------------------------------------------------------

struct FreeCase {
  const char* text;
  // Expected instant in UTC, already moved by the zone offset: "+0100" at 10:00 expects 09:00.
  Utc utc;  // year 0: the text is invalid
  // Offset the reader reports, in seconds east of UTC: "+0100" is 3600 and "EST" is -18000.
  int32_t zone;
  // Fraction of the second, cut to three digits rather than rounded: ".5" is 500 and ".12345" is
  // 123.
  uint32_t milliseconds;
};

// Entries with year 0 must fail. Per the entries, offsets like "+05:30" keep only the hour
// (18000), "+0530" fails, and of the years shown, 75 maps to 1975, 09 to 2009 and 150 to 2050,
// while 250 fails.
const FreeCase kFreeCases[] = {
    // RFC 822 / 1123, RFC 850, asctime and numeric forms.
    {"Mon, 05 Jan 2009 10:00:00 GMT", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"Monday, 05-Jan-09 10:00:00 GMT", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"Mon Jan  5 10:00:00 2009", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"01/05/2009 10:00:00", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"2009-01-05 10:00:00", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"2009/01/05", {2009, 1, 5, 0, 0, 0}, 0, 0},
    {"5 Jan 2009 10:00:00 +0100", {2009, 1, 5, 9, 0, 0}, 3600, 0},
    {"Jan 5 2009 10:00:00 -05:00", {2009, 1, 5, 15, 0, 0}, -18000, 0},
    {"Jan 5 2009 10:00:00 EST", {2009, 1, 5, 15, 0, 0}, -18000, 0},
    {"Jan 5 2009 10:00:00 GMT+2", {2009, 1, 5, 8, 0, 0}, 7200, 0},
    {"Jan 5 2009 10:00:00 GMT-3", {2009, 1, 5, 13, 0, 0}, -10800, 0},
    {"05 Jan 2009 10:00:00.25", {2009, 1, 5, 10, 0, 0}, 0, 250},
    {"05 Jan 2009 10:00:00.5", {2009, 1, 5, 10, 0, 0}, 0, 500},
    {"05 Jan 2009 10:00:00.12345", {2009, 1, 5, 10, 0, 0}, 0, 123},
    // Offsets: whole hours only, and the minutes after ':' are not read.
    {"Jan 5 2009 10:00:00 +0530", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"Jan 5 2009 10:00:00 +05:30", {2009, 1, 5, 5, 0, 0}, 18000, 0},
    {"Jan 5 2009 10:00:00 NST", {2009, 1, 5, 13, 30, 0}, -12600, 0},
    {"5 jan 2009 10:00 CET +0200", {2009, 1, 5, 9, 0, 0}, 3600, 0},
    {"Jan 5 2009 10:00:00 +24:00", {0, 0, 0, 0, 0, 0}, 0, 0},
    // Years of two and three digits.
    {"05 Jan 09", {2009, 1, 5, 0, 0, 0}, 0, 0},
    {"05 Jan 75", {1975, 1, 5, 0, 0, 0}, 0, 0},
    {"05 Jan 150", {2050, 1, 5, 0, 0, 0}, 0, 0},
    {"05 Jan 250", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"01/05/09", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"01/05", {1900, 1, 5, 0, 0, 0}, 0, 0},
    {"05.01.2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    // Words.
    {"Jan 5, 2009 10:00 PM", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"Jan 5, 2009 at 10:00", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"2009 Jan 5", {2008, 12, 31, 0, 0, 0}, 0, 0},
    {"January 5 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"Sept 5 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"5 e 2009", {2009, 2, 5, 0, 0, 0}, 0, 0},
    {"5 o 2009", {2009, 10, 5, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"10:00:00.5 05 Jan 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    // Real-world header lines and log time stamps.
    {"Sun, 06 Nov 1994 08:49:37 GMT", {1994, 11, 6, 8, 49, 37}, 0, 0},
    {"Sunday, 06-Nov-94 08:49:37 GMT", {1994, 11, 6, 8, 49, 37}, 0, 0},
    {"Sun Nov  6 08:49:37 1994", {1994, 11, 6, 8, 49, 37}, 0, 0},
    {"Date: Fri, 21 Nov 1997 09:55:06 -0600", {1997, 11, 21, 15, 55, 6}, -21600, 0},
    {"Tue, 1 Jul 2003 10:52:37 +0200", {2003, 7, 1, 8, 52, 37}, 7200, 0},
    {"Mon, 5 Jan 2009 10:00:00 +0000 (UTC)", {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"Thu, 13 Feb 1969 23:32:54 -0330", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"Wed, 09 Jun 2021 10:18:14 GMT", {2021, 6, 9, 10, 18, 14}, 0, 0},
    {"2009-01-05 10:00:00.123", {2009, 1, 5, 10, 0, 0}, 0, 123},
    {"2009-01-05 10:00:00 -0100", {2009, 1, 5, 11, 0, 0}, -3600, 0},
    {"[05/Jan/2009:10:00:00 +0100]", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"Jan  5 10:00:00", {0, 0, 0, 0, 0, 0}, 0, 0},
    // Malformed.
    {"garbage", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"   ", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"10:00:00", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"Jan 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"Mon, 32 Jan 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05 25:00:00", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05 10:60:00", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"5 Jan 2009 5 Feb 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"01/05/2009 02/03/2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"10:00 10:00 Jan 5 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"Wednesdays 5 Jan 2009", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"5 Jan 1234567890", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"5 Jan 2009 *", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"5 Jan 2009 \xe9t\xe9", {0, 0, 0, 0, 0, 0}, 0, 0},
    {"5 Jan 2009 10:00 x1", {0, 0, 0, 0, 0, 0}, 0, 0},
};

TEST_F(DateParse, FreeFormTable) {
  for (const FreeCase& c : kFreeCases) {
    // Both outputs start at 77 so the checks can see whether the reader wrote them.
    uint32_t ms = 77;
    int32_t zone = 77;
    const int64_t result = ParseExact(c.text, &ms, &zone);
    // Failure path: the result is 0, the error state names an invalid string, and zone is reset to
    // 0 while ms is not checked.
    if (c.utc.year == 0) {
      EXPECT_EQ(result, 0) << c.text;
      EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID) << c.text;
      EXPECT_STREQ(QVErrorMessage(), "Invalid date string") << c.text;
      EXPECT_EQ(zone, 0) << c.text;
      continue;
    }
    // Success path: the returned seconds must equal the timegm value of the expected UTC fields.
    EXPECT_EQ(result, Seconds(c.utc)) << c.text;
    // errno must be 0 on success, since a result of 0 is also a valid instant (see the 1970 check
    // below).
    EXPECT_EQ(errno, 0) << c.text;
    EXPECT_EQ(zone, c.zone) << c.text;
    EXPECT_EQ(ms, c.milliseconds) << c.text;
  }
}

// Fixed second counts that check the readers without relying on Seconds or timegm.
TEST_F(DateParse, FreeFormKnownValues) {
  EXPECT_EQ(ParseDateTime("Mon, 05 Jan 2009 10:00:00 GMT"), 1231149600);
  EXPECT_EQ(ParseDateTime("Mon Jan  5 10:00:00 2009"), 1231149600);
  EXPECT_EQ(ParseDateTime("01/05/2009 10:00:00"), 1231149600);
  EXPECT_EQ(ParseDateTime("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  int32_t zone = 0;
  // Passes the largest uint32 as the length and nullptr for the milliseconds output, so the call
  // must work without ms.
  EXPECT_EQ(ParseDateTimeEx2("Jan 5 2009 10:00:00 EST", 0xFFFFFFFFu, nullptr, &zone),
            1231167600);
  EXPECT_EQ(zone, -18000);
  // 1231131600 is 1231149600 minus 18000: the "+05:30" offset counts as five whole hours, as in
  // the table.
  EXPECT_EQ(ParseDateTimeEx2("Jan 5 2009 10:00:00 +05:30", 0xFFFFFFFFu, nullptr, &zone),
            1231131600);
  EXPECT_EQ(zone, 18000);
  uint32_t ms = 0;
  // The three-argument form returns the same seconds and still reports the half second as 500.
  EXPECT_EQ(ParseDateTimeEx("05 Jan 2009 10:00:00.5", 0xFFFFFFFFu, &ms), 1231149600);
  EXPECT_EQ(ms, 500u);
  // Dates the readers accept but the calendar does not hold.
  EXPECT_EQ(ParseDateTime("5 Jan 200901"), -1);
  EXPECT_STREQ(QVErrorMessage(), "SystemTimeToFileTime");
  // A year the ISO reader accepts but the conversion rejects fails the same way, with -1.
  EXPECT_EQ(ParseISO8601DateTime("1500-01-05"), -1);
  EXPECT_STREQ(QVErrorMessage(), "SystemTimeToFileTime");
  // A real result of 0 is told apart by errno.
  EXPECT_EQ(ParseDateTime("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(errno, 0);
}

TEST_F(DateParse, FreeFormReadsOnlyTheGivenLength) {
  // 25 bytes before the terminator; byte 24 is the '*' that makes the full text invalid.
  const char text[] = "05 Jan 2009 10:00:00 GMT*";
  // 24 bytes stop just before '*', so the full GMT date is read.
  EXPECT_EQ(ParseDateTimeWithLength(text, 24), 1231149600);
  // 11 bytes cover "05 Jan 2009" only, giving midnight: 1231113600 is 1231149600 minus 36000.
  EXPECT_EQ(ParseDateTimeWithLength(text, 11), 1231113600);
  // Including the '*' makes the text invalid, matching the table's "5 Jan 2009 *" entry.
  EXPECT_EQ(ParseDateTimeWithLength(text, 25), 0);
  // A NUL inside the length is a byte like any other.
  const char withNul[] = "05 Jan 2009\0 10:00";
  // sizeof minus one drops only the final terminator, so the inner NUL stays inside the length and
  // makes the text invalid.
  EXPECT_EQ(ParseDateTimeWithLength(withNul, sizeof(withNul) - 1), 0);
  EXPECT_STREQ(QVErrorMessage(), "Invalid date string");
}

TEST_F(DateParse, FreeFormArguments) {
  uint32_t ms = 77;
  int32_t zone = 77;
  // A null pointer is rejected before anything is written, so ms keeps its 77.
  EXPECT_EQ(ParseDateTimeEx2(nullptr, 10, &ms, &zone), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  EXPECT_STREQ(QVErrorMessage(), "Invalid arguments");
  EXPECT_EQ(ms, 77u);
  // A zero length is rejected as bad arguments too, not as a malformed date.
  EXPECT_EQ(ParseDateTimeEx2("5 Jan 2009", 0, &ms, &zone), 0);
  EXPECT_STREQ(QVErrorMessage(), "Invalid arguments");
  // The empty string through the short form gives the same argument error as a zero length.
  EXPECT_EQ(ParseDateTime(""), 0);
  EXPECT_STREQ(QVErrorMessage(), "Invalid arguments");
  std::string function;
  // The callback overwrites the string on each frame it is handed, so the string ends up holding
  // the function name from the last call.
  QVErrorEnumerateStack(
      [](void* arg, const char*, const char*, const char* fn, const char*, uint32_t) {
        *static_cast<std::string*>(arg) = fn;
      },
      &function);
  // The failure from ParseDateTime is recorded under ParseDateTimeEx2.
  EXPECT_EQ(function, "ParseDateTimeEx2");
}

TEST_F(DateParse, ResultsDoNotDependOnTheLocalZone) {
  // Each zone name is handed to InZone together with a body that reruns the valid table entries;
  // the %s check further down shows InZone's zone is what the library sees as local time.
  for (const char* zone : {"Europe/Paris", "America/New_York", "Australia/Lord_Howe"}) {
    InZone(zone, [] {
      for (const FreeCase& c : kFreeCases) {
        if (c.utc.year != 0) {
          // Valid entries must give the same seconds in every zone, since each text carries its
          // own offset or is read as UTC.
          EXPECT_EQ(ParseDateTime(c.text), Seconds(c.utc)) << c.text;
        }
      }
      // Wall-clock times that the local zone skips or repeats.
      EXPECT_EQ(ParseDateTime("Sun, 29 Mar 2009 02:30:00 GMT"), 1238293800);
      EXPECT_EQ(ParseDateTime("Sun, 08 Mar 2009 02:30:00 GMT"), 1236479400);
      EXPECT_EQ(ParseDateTime("Sun, 04 Oct 2009 02:15:00 GMT"), 1254622500);
      EXPECT_EQ(ParseDateTime("Sun, 01 Nov 2009 01:30:00 GMT"), 1257039000);
      // The ISO reader must give the same seconds as the free-form reader for the same instant.
      EXPECT_EQ(ParseISO8601DateTime("2009-03-29T02:30:00Z"), 1238293800);
    });
  }
}

// ---- the ISO 8601 reader ------------------------------------------------------------

struct IsoCase {
  const char* text;
  // Bytes to read: a negative value such as -1 or -7 reads up to the terminator, while a positive
  // value stops there, so "junk" past byte 20 or "garbage" past byte 10 is never seen.
  int32_t length;
  Utc utc;  // year 0: invalid
  int32_t zone;
  uint32_t milliseconds;
};

// A comma fraction on the last field scales that field: "10:30,5" adds 30 seconds and "10,5" adds
// 30 minutes. Second 60 rolls over to 10:01:00, and unlike the free-form reader, "+05:30" keeps
// its minutes (19800).
const IsoCase kIsoCases[] = {
    {"2009-01-05", -1, {2009, 1, 5, 0, 0, 0}, 0, 0},
    {"20090105", -1, {2009, 1, 5, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00Z", -1, {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"20090105T100000", -1, {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"2009-01-05 10:00:00.250+01:00", -1, {2009, 1, 5, 9, 0, 0}, 3600, 250},
    {"2009-01-05T10:00:00.123+01:00", -1, {2009, 1, 5, 9, 0, 0}, 3600, 123},
    {"2009-01-05T10:30,5", -1, {2009, 1, 5, 10, 30, 30}, 0, 0},
    {"2009-01-05T10,5", -1, {2009, 1, 5, 10, 30, 0}, 0, 0},
    {"2009-01-05T10:00:00-0500", -1, {2009, 1, 5, 15, 0, 0}, -18000, 0},
    {"2009-01-05T10:00:00+05:30", -1, {2009, 1, 5, 4, 30, 0}, 19800, 0},
    {"2009-01-05T10:00:60", -1, {2009, 1, 5, 10, 1, 0}, 0, 0},
    {"2009-1-5", -1, {2009, 1, 5, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00Zjunk", 20, {2009, 1, 5, 10, 0, 0}, 0, 0},
    {"2009-01-05garbage", 10, {2009, 1, 5, 0, 0, 0}, 0, 0},
    {"2009-01-05", -7, {2009, 1, 5, 0, 0, 0}, 0, 0},
    {"2009-13-05", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-32", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05T24:00", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00Z5", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00+01:00:00", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00+24:00", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00+01Z", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00:00.1234567890", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05X", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"0999-01-05", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"T10:00", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009:01:05", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"2009-01-05T10:00T11", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
    {"", -1, {0, 0, 0, 0, 0, 0}, 0, 0},
};

// Unlike the free-form table, a failed case does not check the zone output.
TEST_F(DateParse, Iso8601Table) {
  for (const IsoCase& c : kIsoCases) {
    uint32_t ms = 77;
    int32_t zone = 77;
    // The length comes from the case, so the same literal can be read in full or in part.
    const int64_t result = ParseISO8601DateTimeEx2(c.text, c.length, &ms, &zone);
    if (c.utc.year == 0) {
      EXPECT_EQ(result, 0) << c.text;
      EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID) << c.text;
      EXPECT_STREQ(QVErrorMessage(), "Invalid date string") << c.text;
      continue;
    }
    EXPECT_EQ(result, Seconds(c.utc)) << c.text;
    EXPECT_EQ(zone, c.zone) << c.text;
    EXPECT_EQ(ms, c.milliseconds) << c.text;
  }
}

TEST_F(DateParse, Iso8601KnownValues) {
  EXPECT_EQ(ParseISO8601DateTime("2009-01-05T10:00:00Z"), 1231149600);
  EXPECT_EQ(ParseISO8601DateTime("20090105T100000"), 1231149600);
  uint32_t ms = 0;
  // 1231146000 is 1231149600 minus 3600: 10:00 at +01:00 is 09:00 UTC.
  EXPECT_EQ(ParseISO8601DateTimeEx("2009-01-05T10:00:00.123+01:00", -1, &ms), 1231146000);
  EXPECT_EQ(ms, 123u);
  // A null text counts as an invalid date string here, not as invalid arguments as in the
  // free-form reader.
  EXPECT_EQ(ParseISO8601DateTime(nullptr), 0);
  EXPECT_STREQ(QVErrorMessage(), "Invalid date string");
  std::string function;
  QVErrorEnumerateStack(
      [](void* arg, const char*, const char*, const char* fn, const char*, uint32_t) {
        *static_cast<std::string*>(arg) = fn;
      },
      &function);
  // As with the free-form reader, the short form's error is recorded under the ...Ex2 function.
  EXPECT_EQ(function, "ParseISO8601DateTimeEx2");
  // An exact-size buffer without a terminator, read up to its length.
  const std::string text = "2009-01-05T10:00:00Z";
  // No terminator follows the 20 bytes, so the reader must stop on the given length; both outputs
  // may be nullptr.
  std::vector<char> exact(text.begin(), text.end());
  EXPECT_EQ(ParseISO8601DateTimeEx2(exact.data(), static_cast<int32_t>(exact.size()), nullptr,
                                    nullptr),
            1231149600);
}

// ---- strptime__qvlib -------------------------------------------------------------------

struct StrptimeCase {
  const char* input;
  const char* format;
  // Bytes read, which is the returned pointer minus input.
  int consumed;  // -1: no match
  // Expected fields after reading into an all-zero record.
  int sec, min, hour, mday, mon, year, wday, yday, isdst;
};

// Fields follow struct tm: years from 1900 (2009 is 109), months from 0, and days of the year from
// 0 ("123" with %j is 122). %z moves hour and minute to UTC without normalizing ("+0130" leaves
// minute -30). %j and %Y stop before a digit that would go too far ("367" reads 36, "12345" reads
// 1234, giving year -666). Two-digit years 69 and up are in the 1900s, and 68 and below in the
// 2000s.
const StrptimeCase kStrptimeCases[] = {
    {"2009-01-05", "%Y-%m-%d", 10, 0, 0, 0, 5, 0, 109, 0, 0, 0},
    {"2009-01-05", "%F", 10, 0, 0, 0, 5, 0, 109, 0, 0, 0},
    {"12:30 PM", "%I:%M %p", 8, 0, 30, 12, 0, 0, 0, 0, 0, 0},
    {"12:30 AM", "%I:%M %p", 8, 0, 30, 0, 0, 0, 0, 0, 0, 0},
    {"01:30:15 pm", "%r", 11, 15, 30, 13, 0, 0, 0, 0, 0, 0},
    {"13 PM", "%H %p", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"10:00 +0130", "%H:%M %z", 11, 0, -30, 9, 0, 0, 0, 0, 0, 0},
    {"10:00 -05:00", "%H:%M %z", 12, 0, 0, 15, 0, 0, 0, 0, 0, 0},
    {"10:00 +05", "%H:%M %z", 9, 0, 0, 5, 0, 0, 0, 0, 0, 0},
    {"10:00 EST", "%H:%M %z", 9, 0, 0, 15, 0, 0, 0, 0, 0, 0},
    {"10:00 pdt", "%H:%M %z", 9, 0, 0, 17, 0, 0, 0, 0, 0, 1},
    {"10:00 GMT", "%H:%M %z", 9, 0, 0, 10, 0, 0, 0, 0, 0, 0},
    {"10:00 Z", "%H:%M %z", 7, 0, 0, 10, 0, 0, 0, 0, 0, 0},
    {"10:00 A", "%H:%M %z", 7, 0, 0, 11, 0, 0, 0, 0, 0, 0},
    {"10:00 M", "%H:%M %z", 7, 0, 0, 22, 0, 0, 0, 0, 0, 0},
    {"10:00 N", "%H:%M %z", 7, 0, 0, 9, 0, 0, 0, 0, 0, 0},
    {"10:00 K", "%H:%M %z", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"10:00 +0160", "%H:%M %z", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"Mon Jan  5 10:00:00 2009", "%c", 24, 0, 0, 10, 5, 0, 109, 1, 0, 0},
    {"Thursday, 5 february 2009", "%A, %e %B %Y", 25, 0, 0, 0, 5, 1, 109, 4, 0, 0},
    {"MON", "%a", 3, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {"Mond", "%a", 3, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {"Sept", "%b", 3, 0, 0, 0, 0, 8, 0, 0, 0, 0},
    {"01/05/09", "%D", 8, 0, 0, 0, 5, 0, 109, 0, 0, 0},
    {"01/05/69", "%x", 8, 0, 0, 0, 5, 0, 69, 0, 0, 0},
    {"01/05/68", "%D", 8, 0, 0, 0, 5, 0, 168, 0, 0, 0},
    {"20 09", "%C %y", 5, 0, 0, 0, 0, 0, 109, 0, 0, 0},
    {"09 20", "%y %C", 5, 0, 0, 0, 0, 0, 109, 0, 0, 0},
    {"19", "%C", 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"123", "%j", 3, 0, 0, 0, 0, 0, 0, 0, 122, 0},
    {"367", "%j", 2, 0, 0, 0, 0, 0, 0, 0, 35, 0},
    {"0", "%j", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"12345", "%Y", 4, 0, 0, 0, 0, 0, -666, 0, 0, 0},
    {"61", "%S", 2, 61, 0, 0, 0, 0, 0, 0, 0, 0},
    {"7", "%u", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"3", "%w", 1, 0, 0, 0, 0, 0, 0, 3, 0, 0},
    {"10:00:00", "%T", 8, 0, 0, 10, 0, 0, 0, 0, 0, 0},
    {"23:59", "%R", 5, 0, 59, 23, 0, 0, 0, 0, 0, 0},
    {" 7", "%k", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"   2009", " %Y", 7, 0, 0, 0, 0, 0, 109, 0, 0, 0},
    {"\t\n2009", "%n%Y", 6, 0, 0, 0, 0, 0, 109, 0, 0, 0},
    {"2009/01", "%Y-%m", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"100%", "100%%", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"X2009rest", "%G", 5, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"53 53 53 99", "%U %W %V %g", 11, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"54", "%V", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"09", "%Ey", 2, 0, 0, 0, 0, 0, 109, 0, 0, 0},
    {"09", "%Oy", 2, 0, 0, 0, 0, 0, 109, 0, 0, 0},
    {"10", "%OH", 2, 0, 0, 10, 0, 0, 0, 0, 0, 0},
    {"10", "%EH", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"2009", "%OY", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"2009", "%EEY", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"2009", "%EY", 4, 0, 0, 0, 0, 0, 109, 0, 0, 0},
    {"x", "%q", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"x", "x%", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"", "%Y", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"2009", "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Packs every field into one string, so a mismatch prints all fields together; snprintf cuts the
// text to the 128-byte buffer.
std::string Fields(const struct tm& r) {
  char text[128];
  std::snprintf(text, sizeof(text),
                "sec %d min %d hour %d mday %d mon %d year %d wday %d yday %d dst %d", r.tm_sec,
                r.tm_min, r.tm_hour, r.tm_mday, r.tm_mon, r.tm_year, r.tm_wday, r.tm_yday,
                r.tm_isdst);
  return text;
}

TEST_F(DateParse, StrptimeTable) {
  for (const StrptimeCase& c : kStrptimeCases) {
    // Starting from an all-zero record makes fields the format never sets stay 0, as the table
    // expects.
    struct tm r = {};
    const char* end = strptime__qvlib(c.input, c.format, &r);
    if (c.consumed < 0) {
      EXPECT_EQ(end, nullptr) << c.input << " / " << c.format;
      continue;
    }
    // ASSERT stops the test here, so the pointer subtraction below never uses a null end.
    ASSERT_NE(end, nullptr) << c.input << " / " << c.format;
    EXPECT_EQ(end - c.input, c.consumed) << c.input << " / " << c.format;
    struct tm expected = {};
    expected.tm_sec = c.sec;
    expected.tm_min = c.min;
    expected.tm_hour = c.hour;
    expected.tm_mday = c.mday;
    expected.tm_mon = c.mon;
    expected.tm_year = c.year;
    expected.tm_wday = c.wday;
    expected.tm_yday = c.yday;
    expected.tm_isdst = c.isdst;
    EXPECT_EQ(Fields(r), Fields(expected)) << c.input << " / " << c.format;
  }
  struct tm r = {};
  // A null input returns nullptr rather than reading the format.
  EXPECT_EQ(strptime__qvlib(nullptr, "%Y", &r), nullptr);
}

// Uses only formats the C library's strptime also supports, and requires both to stop at the same
// byte.
TEST_F(DateParse, StrptimeAgreesWithTheCLibraryOnCommonFormats) {
  struct Case {
    const char* input;
    const char* format;
  };
  const Case cases[] = {
      {"2009-01-05 10:11:12", "%Y-%m-%d %H:%M:%S"},
      {"Mon, 05 Jan 2009 10:00:00", "%a, %d %b %Y %H:%M:%S"},
      {"Monday January 5 2009", "%A %B %d %Y"},
      {"05/Jan/2009:10:00:00", "%d/%b/%Y:%H:%M:%S"},
      {"1/5/09 1:05:09 PM", "%m/%d/%y %I:%M:%S %p"},
      {"Mon Jan  5 10:00:00 2009", "%a %b %e %H:%M:%S %Y"},
  };
  for (const Case& c : cases) {
    struct tm ours = {}, theirs = {};
    const char* a = strptime__qvlib(c.input, c.format, &ours);
    const char* b = strptime(c.input, c.format, &theirs);
    ASSERT_NE(a, nullptr) << c.input;
    // Equal pointers into the same input mean both read the same number of bytes.
    EXPECT_EQ(a, b) << c.input;
    // The C library also works out the weekday and day of the year; the
    // fields read from the text must agree.
    ours.tm_wday = theirs.tm_wday;
    ours.tm_yday = theirs.tm_yday;
    EXPECT_EQ(Fields(ours), Fields(theirs)) << c.input;
  }
}

TEST_F(DateParse, StrptimeLocalZoneDirectives) {
  // Runs with Paris as the local zone, so %Z knows its local names.
  InZone("Europe/Paris", [] {
    struct Case {
      const char* input;
      int hour, isdst;  // hour -1: no match
    };
    // The local names both carry the standard offset.
    const Case cases[] = {
        {"10:00 CET", 9, 0}, {"10:00 cest", 9, 1}, {"10:00 GMT", 10, 0}, {"10:00 gmt", -1, 0},
        {"10:00 EST", -1, 0},
    };
    for (const Case& c : cases) {
      struct tm r = {};
      const char* end = strptime__qvlib(c.input, "%H:%M %Z", &r);
      if (c.hour < 0) {
        EXPECT_EQ(end, nullptr) << c.input;
        continue;
      }
      ASSERT_NE(end, nullptr) << c.input;
      // A match must use up the whole input, zone name included.
      EXPECT_EQ(*end, '\0') << c.input;
      EXPECT_EQ(r.tm_hour, c.hour) << c.input;
      EXPECT_EQ(r.tm_isdst, c.isdst) << c.input;
    }
    // %s fills the whole record in local time.
    struct tm r = {};
    // The seconds count is turned into local fields: noon on 1 July (tm_mon 6), with summer time
    // in effect.
    ASSERT_NE(strptime__qvlib("1246442400", "%s", &r), nullptr);
    EXPECT_EQ(r.tm_hour, 12);
    EXPECT_EQ(r.tm_mday, 1);
    EXPECT_EQ(r.tm_mon, 6);
    EXPECT_EQ(r.tm_isdst, 1);
    // At most 2147483647: the reading stops before the digit that passes it.
    const char* big = "2147483648";
    // Ten digits would pass 2147483647, so the reading stops after nine and returns a pointer to
    // the last digit.
    EXPECT_EQ(strptime__qvlib(big, "%s", &r), big + 9);
  });
}

}  // namespace
