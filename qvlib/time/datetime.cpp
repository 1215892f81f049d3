// Clocks, conversions between seconds and broken-down time over the years
// 1601 to 30827, the zone abbreviation table and the printed date forms.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/datetime.h>
#include <qvlib/strings.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "core/internal.h"
#include "time/internal.h"

namespace qv {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 1601-01-01 00:00:00 UTC, where the calendar starts.
constexpr int64_t kFirstSecond = -11644473600;
// 3000-01-01 00:00:00 UTC: below it the C library converts seconds.
constexpr int64_t kYear3000 = 32503680000;
// 3000-12-31 23:59:59 UTC, the last result the C library's mktime may give.
constexpr int64_t kLastMktimeSecond = 32535215999;
constexpr int64_t kFirstYear = 1601;
constexpr int64_t kLastYear = 30827;
// No zone is more than a day away from UTC.
constexpr int64_t kMaxZoneOffset = kSecondsPerDay;
// The fallback of mktime__qvlib refuses more days of carry than this.
constexpr int64_t kMaxDayCarry = 365000;

constexpr int kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

constexpr int64_t DaysFromCivilImpl(int64_t year, uint32_t month, uint32_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const auto yearOfEra = static_cast<uint32_t>(year - era * 400);
  const uint32_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const uint32_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// 30828-01-01 00:00:00 UTC, the first second past the calendar.
constexpr int64_t kEndSecond = DaysFromCivilImpl(kLastYear + 1, 1, 1) * kSecondsPerDay;
static_assert(DaysFromCivilImpl(1970, 1, 1) == 0);
static_assert(DaysFromCivilImpl(1601, 1, 1) * kSecondsPerDay == kFirstSecond);
static_assert(DaysFromCivilImpl(3000, 1, 1) * kSecondsPerDay == kYear3000);

// ---- the zone abbreviation table ----------------------------------------

struct ZoneName {
  const char* name;  // lower case
  int32_t offset;    // seconds east of UTC
};

// Sorted by name, so that a packed four-letter key can be searched.
constexpr ZoneName kZoneNames[] = {
    {"acdt", 37800},  {"acst", 34200},  {"act", -18000},  {"adt", -10800},  {"aedt", 39600},
    {"aest", 36000},  {"ahst", -36000}, {"akdt", -28800}, {"akst", -32400}, {"ast", -14400},
    {"at", -7200},    {"awdt", 32400},  {"awst", 28800},  {"brt", -10800},  {"bst", 3600},
    {"bt", 10800},    {"cat", -36000},  {"cct", 28800},   {"cdt", -18000},  {"cedt", 7200},
    {"cest", 7200},   {"cet", 3600},    {"cst", -21600},  {"cxt", 25200},   {"eadt", 39600},
    {"east", 36000},  {"ect", 3600},    {"edt", -14400},  {"eedt", 10800},  {"eest", 10800},
    {"eet", 7200},    {"est", -18000},  {"ewt", -14400},  {"fnt", -7200},   {"fst", 7200},
    {"fwt", 3600},    {"gmt", 0},       {"gst", 36000},   {"hadt", -28800}, {"hast", -36000},
    {"hdt", -32400},  {"hkt", 28800},   {"hst", -36000},  {"idle", 43200},  {"idlw", -43200},
    {"ist", 3600},    {"jst", 32400},   {"kst", 32400},   {"mdt", -21600},  {"mest", 7200},
    {"met", 3600},    {"mewt", 3600},   {"mez", 3600},    {"mnt", -14400},  {"msd", 14400},
    {"msk", 10800},   {"mst", -25200},  {"ndt", -9000},   {"nft", 41400},   {"nst", -12600},
    {"nt", -39600},   {"nzdt", 46800},  {"nzst", 43200},  {"nzt", 43200},   {"pdt", -25200},
    {"pst", -28800},  {"set", 3600},    {"sst", 7200},    {"swt", 3600},    {"ukr", 7200},
    {"ut", 0},        {"utc", 0},       {"wadt", 28800},  {"wat", -3600},   {"wdt", 32400},
    {"wedt", 3600},   {"west", 3600},   {"wet", 0},       {"wst", 28800},   {"ydt", -28800},
    {"yst", -32400},  {"z", 0},         {"zp4", 14400},   {"zp5", 18000},   {"zp6", 21600},
};
constexpr size_t kZoneCount = sizeof(kZoneNames) / sizeof(kZoneNames[0]);
static_assert(kZoneCount == 85);

// A name of at most four lower-case characters packed big-endian, so that
// the numeric order is the alphabetical one.
constexpr uint32_t PackName(const char* name, size_t length) {
  uint32_t key = 0;
  for (size_t i = 0; i < 4; ++i) {
    key <<= 8;
    if (i < length) key |= static_cast<uint8_t>(name[i]);
  }
  return key;
}

constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

constexpr bool ZoneTableSorted() {
  for (size_t i = 1; i < kZoneCount; ++i) {
    const char* a = kZoneNames[i - 1].name;
    const char* b = kZoneNames[i].name;
    if (PackName(a, Length(a)) >= PackName(b, Length(b))) return false;
  }
  return true;
}
static_assert(ZoneTableSorted());

struct ZoneKeys {
  uint32_t key[kZoneCount];
};
constexpr ZoneKeys MakeZoneKeys() {
  ZoneKeys keys{};
  for (size_t i = 0; i < kZoneCount; ++i) {
    keys.key[i] = PackName(kZoneNames[i].name, Length(kZoneNames[i].name));
  }
  return keys;
}
constexpr ZoneKeys kZoneKeys = MakeZoneKeys();

// ---- broken-down time -----------------------------------------------------

// 1601-01-01 counted from 0000-03-01 in the proleptic calendar: the origin
// of the era arithmetic below, where a year runs from March to February so
// that the leap day comes last.
constexpr uint64_t kFirstDayFromMarch0 = 584694;
static_assert(static_cast<int64_t>(kFirstDayFromMarch0) - 719468 ==
              DaysFromCivilImpl(kFirstYear, 1, 1));
// The day of year (from January) of 1 March, in a common year.
constexpr uint32_t kMarchFirstYday = 59;

// Fills the calendar fields of record from seconds (range checked by the
// caller); zone fields are left to the caller. The calendar starts at
// 1601-01-01, so everything is counted from there in unsigned arithmetic,
// where each division by a constant is a multiplication.
void FillFields(int64_t seconds, struct tm* record) {
  const auto elapsed = static_cast<uint64_t>(seconds - kFirstSecond);
  const uint64_t dayIndex = elapsed / kSecondsPerDay;
  const auto secondOfDay = static_cast<uint32_t>(elapsed - dayIndex * kSecondsPerDay);
  const uint64_t z = dayIndex + kFirstDayFromMarch0;
  const uint64_t era = z / 146097;
  const auto dayOfEra = static_cast<uint32_t>(z - era * 146097);
  const uint32_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const uint32_t mp = (5 * dayOfYear + 2) / 153;  // 0 = March ... 11 = February
  const uint32_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int monthIndex = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
  QV_ASSERT(monthIndex >= 0 && monthIndex < 12);
  const int64_t year = static_cast<int64_t>(era * 400 + yearOfEra) + (mp >= 10 ? 1 : 0);
  // From March on the named year is era * 400 + yearOfEra, and its own
  // February, before this March, decides the day of the year.
  const bool leap = (yearOfEra % 4 == 0 && yearOfEra % 100 != 0) || yearOfEra == 0;
  record->tm_sec = static_cast<int>(secondOfDay % 60);
  record->tm_min = static_cast<int>(secondOfDay / 60 % 60);
  record->tm_hour = static_cast<int>(secondOfDay / 3600);
  record->tm_mday = static_cast<int>(day);
  record->tm_mon = monthIndex;
  record->tm_year = static_cast<int>(year - 1900);
  // 1601-01-01 was a Monday.
  record->tm_wday = static_cast<int>((dayIndex + 1) % 7);
  record->tm_yday = static_cast<int>(mp >= 10 ? dayOfYear - 306
                                              : dayOfYear + kMarchFirstYday + (leap ? 1 : 0));
  record->tm_isdst = 0;
}

bool InCalendar(int64_t seconds) { return seconds >= kFirstSecond && seconds < kEndSecond; }

// The library's own calendar, for the instants the C library is not asked
// about.
bool CalendarUtc(int64_t seconds, struct tm* record) {
  if (!InCalendar(seconds)) return false;
  FillFields(seconds, record);
  record->tm_gmtoff = 0;
  record->tm_zone = "GMT";
  return true;
}

// Local time on the own calendar: the instant's offset (daylight saving
// included) comes from the zone rules; tm_isdst stays 0.
bool CalendarLocal(int64_t seconds, struct tm* record) {
  if (!InCalendar(seconds)) return false;
  const time_t instant = seconds;
  struct tm probe;
  if (localtime_r(&instant, &probe) == nullptr) return false;
  const int64_t local = seconds + probe.tm_gmtoff;
  if (!InCalendar(local)) return false;
  FillFields(local, record);
  record->tm_gmtoff = probe.tm_gmtoff;
  record->tm_zone = probe.tm_zone;
  return true;
}

int64_t NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// The conversions raise nothing, so the C library's errno is kept from the
// caller.
struct tm* BrokenDown(const int64_t* seconds, struct tm* record, bool local) {
  os::ErrorPreserver keep;
  if (seconds == nullptr) {
    // The current time always goes through the own calendar.
    const int64_t now = NowSeconds();
    return (local ? CalendarLocal(now, record) : CalendarUtc(now, record)) ? record : nullptr;
  }
  const int64_t value = *seconds;
  // UTC is the library's own calendar over the whole range: the same
  // fields as the C library gives, without its locking and zone lookup.
  if (!local) return CalendarUtc(value, record) ? record : nullptr;
  if (value >= 0 && value < kYear3000) {
    const time_t instant = value;
    if (localtime_r(&instant, record) != nullptr) return record;
  }
  return CalendarLocal(value, record) ? record : nullptr;
}

constinit thread_local struct tm tTimeRecord __attribute__((tls_model("initial-exec"))) = {};

// ---- local broken-down time to seconds --------------------------------------

// A record's fields with seconds, minutes and hours carried into the day
// index, and the month carried into the year: 64-bit, so that no int field
// overflows.
struct Carried {
  int64_t year;
  int64_t month;     // 0..11
  int64_t dayIndex;  // tm_mday - 1 plus the carry from the hours
  int64_t hour;      // 0..23
  int64_t minute;    // 0..59
  int64_t second;    // 0..59
};

Carried Carry(const struct tm* record) {
  Carried c{};
  int64_t s = record->tm_sec;
  int64_t n = static_cast<int64_t>(record->tm_min) + FloorDiv(s, 60);
  int64_t h = static_cast<int64_t>(record->tm_hour) + FloorDiv(n, 60);
  c.second = FloorMod(s, 60);
  c.minute = FloorMod(n, 60);
  c.hour = FloorMod(h, 24);
  c.dayIndex = static_cast<int64_t>(record->tm_mday) - 1 + FloorDiv(h, 24);
  const int64_t m = record->tm_mon;
  c.month = FloorMod(m, 12);
  c.year = static_cast<int64_t>(record->tm_year) + 1900 + FloorDiv(m, 12);
  return c;
}

int64_t DaysOf(const Carried& c) {
  return DaysFromCivil(c.year, static_cast<uint32_t>(c.month) + 1, 1) + c.dayIndex;
}

int64_t SecondsOf(const Carried& c) {
  return DaysOf(c) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
}

// The offset found by this thread's latest conversion: the first guess of
// the next, which nearly always holds.
constinit thread_local long tOffsetGuess __attribute__((tls_model("initial-exec"))) = 0;

// Finds the instant whose local time is the given wall-clock value (seconds
// as if it were UTC), with the zone rules of localtime_r. Gives up - and
// leaves the case to the C library's mktime - in a gap or an overlap that
// the guess does not settle, and when the requested tm_isdst differs.
bool SolveLocal(int64_t wall, int isdst, int64_t* seconds, struct tm* result) {
  long offset = tOffsetGuess;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const time_t instant = wall - offset;
    if (localtime_r(&instant, result) == nullptr) return false;
    if (result->tm_gmtoff == offset) {
      if (isdst >= 0 && (isdst > 0) != (result->tm_isdst > 0)) return false;
      tOffsetGuess = offset;
      *seconds = instant;
      return true;
    }
    offset = result->tm_gmtoff;
  }
  return false;
}

// mktime__qvlib for a non-null record.
int64_t MakeLocalTime(struct tm* record) {
  const Carried c = Carry(record);
  if (static_cast<int64_t>(record->tm_year) + 1900 < 3000) {
    const int64_t wall = SecondsOf(c);
    // The zone rules reach back before 1970 (local mean time, early daylight
    // saving), so every local date of the calendar is solved with them; an
    // earlier one is left to the calendar below, which refuses it.
    if (wall >= kFirstSecond && wall <= kLastMktimeSecond + kMaxZoneOffset) {
      const int savedErrno = errno;
      int64_t seconds;
      struct tm result;
      bool solved = SolveLocal(wall, record->tm_isdst, &seconds, &result);
      if (!solved) {
        result = *record;
        // -1 is also the instant before 1970: only errno tells a failure.
        errno = 0;
        const time_t t = mktime(&result);
        seconds = t;
        solved = t != -1 || errno == 0;
      }
      errno = savedErrno;
      if (solved && seconds <= kLastMktimeSecond) {
        *record = result;
        return seconds;
      }
    }
  }
  // The own calendar, with the standard offset and no daylight saving.
  if (c.dayIndex < -kMaxDayCarry || c.dayIndex > kMaxDayCarry) {
    QV_THROW_IN("mktime__qvlib", QV_ERR_INVALID, "Out-of-range argument");
    return -1;
  }
  const int64_t days = DaysOf(c);
  int64_t year;
  uint32_t month, day;
  CivilFromDays(days, &year, &month, &day);
  if (year < kFirstYear || year > kLastYear) {
    QV_FAIL_SYSTEM(EINVAL);
    QV_THROW_IN("LocalSYSTEMTIMEToUNIXTime__qvlib", QV_ERR_INVALID, "SystemTimeToFileTime");
    return -1;
  }
  errno = 0;
  return days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second + timezone;
}

// ---- child CPU time totals ------------------------------------------------------

constinit std::atomic<uint32_t> childKernelSeconds{0};
constinit std::atomic<uint32_t> childUserSeconds{0};

constexpr const char kRFC822Format[] = "%s, %0u %s %u %02u:%02u:%02u GMT";

// The UTC fields of milliseconds for the RFC 822 form; false outside the
// calendar.
bool RFC822Fields(int64_t milliseconds, struct tm* record) {
  const int64_t seconds = TimeMillisecondsToSystem(milliseconds);
  return gmtime_r__qvlib(&seconds, record) != nullptr;
}

bool LocalNow(struct tm* record) {
  const time_t now = NowSeconds();
  if (localtime_r(&now, record) != nullptr) return true;
  std::memset(record, 0, sizeof(*record));
  return false;
}

}  // namespace

int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
  return DaysFromCivilImpl(year, month, day);
}

void CivilFromDays(int64_t days, int64_t* year, uint32_t* month, uint32_t* day) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto dayOfEra = static_cast<uint32_t>(z - era * 146097);
  const uint32_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const uint32_t mp = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

int32_t TimeZoneLookup(const char* name, size_t length) {
  if (length == 0 || length > 4) return 0;
  char lower[4];
  for (size_t i = 0; i < length; ++i) {
    char ch = name[i];
    ch = AsciiLower(ch);
    if (ch == '\0') return 0;
    lower[i] = ch;
  }
  const uint32_t key = PackName(lower, length);
  size_t low = 0, high = kZoneCount;
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const uint32_t probe = kZoneKeys.key[mid];
    if (probe == key) return kZoneNames[mid].offset + 1;
    if (probe < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return 0;
}

void AddChildCPUTime(uint32_t kernelSeconds, uint32_t userSeconds) {
  childKernelSeconds.fetch_add(kernelSeconds, std::memory_order_relaxed);
  childUserSeconds.fetch_add(userSeconds, std::memory_order_relaxed);
}

}  // namespace qv

namespace qv {
namespace {

// Stores the whole seconds of one rusage reading; 1, or 0 with errno -1.
int32_t StoreCPUTime(int who, uint32_t* kernelSeconds, uint32_t* userSeconds) {
  rusage usage{};
  if (getrusage(who, &usage) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  if (kernelSeconds != nullptr) *kernelSeconds = static_cast<uint32_t>(usage.ru_stime.tv_sec);
  if (userSeconds != nullptr) *userSeconds = static_cast<uint32_t>(usage.ru_utime.tv_sec);
  return 1;
}

}  // namespace
}  // namespace qv

extern "C" {

// ---- clocks ------------------------------------------------------------------------

QV_API uint64_t GetCurrentTimeMilliseconds(void) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

QV_API void SleepMilliseconds(uint32_t milliseconds) {
  qv::os::SleepUntil(CLOCK_MONOTONIC, qv::os::MonotonicDeadline(milliseconds));
}

QV_API int64_t GetProcessUptime(void) { return qv::NowSeconds() - qv::ProcessStartTime(); }

QV_API int32_t GetProcessCPUTime(uint32_t* kernelSeconds, uint32_t* userSeconds) {
  return qv::StoreCPUTime(RUSAGE_SELF, kernelSeconds, userSeconds);
}

QV_API int32_t GetChildProcessCPUTime(uint32_t* kernelSeconds, uint32_t* userSeconds) {
  if (kernelSeconds != nullptr) {
    *kernelSeconds = qv::childKernelSeconds.load(std::memory_order_relaxed);
  }
  if (userSeconds != nullptr) *userSeconds = qv::childUserSeconds.load(std::memory_order_relaxed);
  return 1;
}

QV_API int32_t GetThreadCPUTime(uint32_t* kernelSeconds, uint32_t* userSeconds) {
  return qv::StoreCPUTime(RUSAGE_THREAD, kernelSeconds, userSeconds);
}

QV_API int32_t GetPerformanceCounters(void) {
  QV_THROW(QV_ERR_NOT_SUPPORTED, "GetPerformanceCounters not implemented on this architecture");
  return 0;
}

// ---- conversions ----------------------------------------------------------------------

QV_API int64_t TimeMillisecondsToSystem(int64_t milliseconds) {
  errno = 0;
  return milliseconds / 1000;
}

QV_API uint32_t TimeMillisecondsGetMilliseconds(int64_t milliseconds) {
  return static_cast<uint32_t>(static_cast<int32_t>(milliseconds % 1000));
}

QV_API int64_t TimeSystemToMilliseconds(int64_t seconds) {
  errno = 0;
  return static_cast<int64_t>(static_cast<uint64_t>(seconds) * 1000u);
}

QV_API int64_t mktime__qvlib(struct tm* record) {
  if (record == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return -1;
  }
  return qv::MakeLocalTime(record);
}

QV_API struct tm* gmtime_r__qvlib(const int64_t* seconds, struct tm* record) {
  if (record == nullptr) return nullptr;
  if (seconds != nullptr) return qv::CalendarUtc(*seconds, record) ? record : nullptr;
  return qv::BrokenDown(seconds, record, false);
}

QV_API struct tm* localtime_r__qvlib(const int64_t* seconds, struct tm* record) {
  if (record == nullptr) return nullptr;
  return qv::BrokenDown(seconds, record, true);
}

QV_API struct tm* gmtime__qvlib(const int64_t* seconds) {
  return qv::BrokenDown(seconds, &qv::tTimeRecord, false);
}

QV_API struct tm* localtime__qvlib(const int64_t* seconds) {
  return qv::BrokenDown(seconds, &qv::tTimeRecord, true);
}

QV_API int64_t MakeGmtTime(struct tm* record) {
  errno = 0;
  if (record == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return -1;
  }
  const bool dstUnknown = record->tm_isdst == -1;
  // The fields as they came, carried into range by plain arithmetic: the
  // conversion may rewrite the record as local time, which in a
  // daylight-saving gap is an hour away from what the caller wrote.
  const int64_t wall = qv::SecondsOf(qv::Carry(record));
  const int64_t t = qv::MakeLocalTime(record);
  if ((t == 0 || t == -1) && QVErrorCode() != 0) return -1;
  errno = 0;
  // With a known flag the result is t less the standard offset, so that a
  // summer time reads an hour early. Before 1970 it has always been the
  // fields read as UTC, whatever offset the zone had then.
  if (!dstUnknown) return t < 0 ? wall : t - timezone;
  // t is the instant whose local time reads the caller's fields; adding
  // the difference between those fields and t's UTC fields gives the
  // instant whose UTC time reads them, which is the wall value itself.
  // That holds too where t's UTC fields fall outside the calendar (local
  // 1601-01-01 east of Greenwich).
  return wall;
}

QV_API int32_t GetTimeZoneReference(const char* name) {
  if (name == nullptr) return -1;
  const int32_t found = qv::TimeZoneLookup(name, std::strlen(name));
  return found == 0 ? -1 : -(found - 1);
}

// ---- printed forms -------------------------------------------------------------------------

QV_API int32_t AsciiDate(char* buffer) {
  struct tm now;
  qv::LocalNow(&now);
  qv::Format(buffer, 40, "%04u/%02u/%02u", static_cast<unsigned>(now.tm_year + 1900),
                 static_cast<unsigned>(now.tm_mon + 1), static_cast<unsigned>(now.tm_mday));
  return 1;
}

QV_API int32_t AsciiTime(char* buffer) {
  struct tm now;
  qv::LocalNow(&now);
  qv::Format(buffer, 40, "%04u/%02u/%02u-%02u:%02u:%02u",
                 static_cast<unsigned>(now.tm_year + 1900), static_cast<unsigned>(now.tm_mon + 1),
                 static_cast<unsigned>(now.tm_mday), static_cast<unsigned>(now.tm_hour),
                 static_cast<unsigned>(now.tm_min), static_cast<unsigned>(now.tm_sec));
  return 1;
}

QV_API int32_t ParseDate(const char* text, uint32_t* year, uint32_t* month, uint32_t* day) {
  if (text == nullptr || year == nullptr || month == nullptr || day == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  const char* p = text;
  auto digits = [&p]() {
    uint32_t value = 0;
    while (qv::IsAsciiDigit(*p)) value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    return value;
  };
  *year = digits();
  if (*p++ != '/') return 0;
  *month = digits();
  if (*p++ != '/') return 0;
  *day = digits();
  return *p == '\0' ? 1 : 0;
}

QV_API int32_t PrintTimeRFC822ToArray(UByteArray* array, int64_t milliseconds) {
  if (array == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  struct tm r;
  if (!qv::RFC822Fields(milliseconds, &r)) return 0;
  UByteArrayPrintf(array, qv::kRFC822Format, qv::kDayNames[r.tm_wday],
                   static_cast<unsigned>(r.tm_mday), qv::kMonthNames[r.tm_mon],
                   static_cast<unsigned>(r.tm_year + 1900), static_cast<unsigned>(r.tm_hour),
                   static_cast<unsigned>(r.tm_min), static_cast<unsigned>(r.tm_sec));
  return 1;
}

QV_API int32_t PrintTimeRFC822(char* buffer, int64_t milliseconds) {
  if (buffer == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  struct tm r;
  if (!qv::RFC822Fields(milliseconds, &r)) return 0;
  qv::Format(buffer, 40, qv::kRFC822Format, qv::kDayNames[r.tm_wday],
                 static_cast<unsigned>(r.tm_mday), qv::kMonthNames[r.tm_mon],
                 static_cast<unsigned>(r.tm_year + 1900), static_cast<unsigned>(r.tm_hour),
                 static_cast<unsigned>(r.tm_min), static_cast<unsigned>(r.tm_sec));
  return 1;
}

QV_API int32_t PrintTimeMilliseconds(char* buffer, uint64_t milliseconds, int32_t local,
                                     int32_t withMilliseconds) {
  if (buffer == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  const auto seconds = static_cast<int64_t>(milliseconds / 1000u);
  struct tm record;
  if ((local != 0 ? localtime_r__qvlib(&seconds, &record) : gmtime_r__qvlib(&seconds, &record)) ==
      nullptr) {
    return 0;
  }
  int n = qv::Format(buffer, 40, "%d/%02d/%02d-%02d:%02d:%02d", record.tm_year + 1900,
                         record.tm_mon + 1, record.tm_mday, record.tm_hour, record.tm_min,
                         record.tm_sec);
  if (n <= 0) return 0;
  if (withMilliseconds != 0 && n < 40) {
    qv::Format(buffer + n, static_cast<size_t>(40 - n), ".%03u",
                   static_cast<unsigned>(milliseconds % 1000u));
  }
  return 1;
}

}  // extern "C"
