// Date readers: the tolerant free-form reader, the strict ISO 8601 reader
// and strptime__qvlib.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/datetime.h>

#include <time.h>

#include <cstring>
#include <initializer_list>

#include "core/internal.h"
#include "time/internal.h"

namespace qv {
namespace {


// Scales a fraction of `digits` digits to milliseconds.
uint32_t FractionToMilliseconds(uint32_t value, uint32_t digits) {
  // The fraction's digits are padded or cut to exactly three: "5" (1 digit) gives 500, "123456" (6
  // digits) gives 123.
  for (; digits < 3; ++digits) value *= 10;
  for (; digits > 3; --digits) value /= 10;
  return value;
}

// ---- the free-form reader ---------------------------------------------------------

// Separators of the free-form reader, by byte.
struct SeparatorTable {
  // Indexed by the byte as unsigned, so bytes above 127 are looked up without a negative index.
  bool is[256];
};
// Built at compile time; every byte not in the literal stays false from the zero-initialized
// table.
constexpr SeparatorTable MakeSeparatorTable() {
  SeparatorTable table{};
  for (const char* p = " \t\",-:+()[]/."; *p != '\0'; ++p) {
    table.is[static_cast<uint8_t>(*p)] = true;
  }
  return table;
}
constexpr SeparatorTable kSeparators = MakeSeparatorTable();

constexpr bool IsSeparator(char c) { return kSeparators.is[static_cast<uint8_t>(c)]; }

constexpr char kNone = '\0';  // no separator (start or end of the input)
// Each abbreviation takes four bytes with its trailing blank, which MonthOfWord uses to step from
// month to month.
constexpr char kMonthList[] = "jan feb mar apr may jun jul aug sep oct nov dec";

// The month whose abbreviation holds the lower-case word anywhere in the
// month list (by its first occurrence), or -1. A word has no blank, so only
// words of up to three letters can occur in the list.
int MonthOfWord(const char* word, size_t length) {
  // A word is matched at every start within a name, so "ju" gives June (month 5), "a" gives
  // January (month 0) because "jan" comes first, and "ay" gives May.
  if (length > 3) return -1;
  for (int month = 0; month < 12; ++month) {
    const char* name = kMonthList + 4 * month;
    for (size_t at = 0; at + length <= 3; ++at) {
      if (name[at] == word[0] && (length < 2 || name[at + 1] == word[1]) &&
          (length < 3 || name[at + 2] == word[2])) {
        return month;
      }
    }
  }
  return -1;
}

// The free-form reader's running state, shared by ApplyToken and the rules it calls for each
// token. tm_mon stays -1 until some rule sets a month.
struct FreeForm {
  struct tm record = {};
  char previous = kNone;  // the last separator skipped before the token
  bool dateSeen = false;
  bool timeSeen = false;
  bool zoneSet = false;
  // Set after a "+hh:" or "-hh:" offset so the minutes token that follows is dropped.
  bool skipNext = false;
  // Tells AssignInGroup whether a group's first member was a four-digit year (year, month, day) or
  // a month (month, day, year).
  bool yearFirst = false;
  // +1 or -1 after "GMT+" or "GMT-"; the next token is then read as the offset's hours.
  int pendingSign = 0;
  // 0 before any date number, 1 after a bare day, 2 once a year is known.
  int dateCount = 0;
  char groupSeparator = kNone;
  // How many members of the current group are still expected; the group ends early when a member's
  // terminator differs from groupSeparator.
  int groupRemaining = 0;
  // Seconds east of UTC, handed back through the zone output of ParseDateTimeEx2.
  int32_t zoneOffset = 0;
};

struct Token {
  const char* text;
  size_t length;
  // letters and digits can both be set for a mixed token.
  bool letters;
  bool digits;
  uint32_t value;  // when digits only
  // The byte just past the token, or kNone at the end of the input.
  char terminator;
};

// Positions in a group: the date group reads month or year first, the time
// group hours, minutes and seconds.
bool AssignInGroup(FreeForm& s, uint32_t value, int position) {
  // For ':' groups, position 0 is hours and 1 or 2 are minutes and seconds; for '/' and '-' groups
  // the order depends on yearFirst; for any other separator the value is accepted and not stored.
  struct tm& r = s.record;
  if (s.groupSeparator == ':') {
    if (position == 0) {
      if (value > 23) return false;
      r.tm_hour = static_cast<int>(value);
    } else {
      if (value > 59) return false;
      (position == 1 ? r.tm_min : r.tm_sec) = static_cast<int>(value);
    }
    return true;
  }
  if (s.groupSeparator != '/' && s.groupSeparator != '-') return true;
  switch (position) {
    case 0:
      if (value >= 1000 && value <= 9999) {
        r.tm_year = static_cast<int>(value) - 1900;
        s.yearFirst = true;
      } else if (value >= 1 && value <= 12) {
        r.tm_mon = static_cast<int>(value) - 1;
        s.yearFirst = false;
      } else {
        return false;
      }
      return true;
    case 1:
      if (s.yearFirst) {
        if (value < 1 || value > 12) return false;
        r.tm_mon = static_cast<int>(value) - 1;
      } else {
        if (value < 1 || value > 31) return false;
        r.tm_mday = static_cast<int>(value);
      }
      return true;
    default:
      if (s.yearFirst) {
        if (value < 1 || value > 31) return false;
        r.tm_mday = static_cast<int>(value);
      } else {
        if (value < 1000 || value > 9999) return false;
        r.tm_year = static_cast<int>(value) - 1900;
      }
      return true;
  }
}

// Handles a word token: a month, "GMT" with a following sign, or a zone name known to
// TimeZoneLookup. Any other pure-letter word is skipped, while a mixed letter-and-digit token is
// rejected.
bool WordRule(FreeForm& s, const Token& t) {
  // Tokens are at most nine bytes, so the lowered copy fits.
  char word[9];
  for (size_t i = 0; i < t.length; ++i) word[i] = AsciiLower(t.text[i]);
  const int month = MonthOfWord(word, t.length);
  if (month >= 0) {
    s.record.tm_mon = month;
    return true;
  }
  if (t.length == 3 && std::memcmp(word, "gmt", 3) == 0) {
    if (t.terminator == '+') s.pendingSign = 1;
    if (t.terminator == '-') s.pendingSign = -1;
    return true;
  }
  // "at" stands between a date and its time far more often than it names
  // the Azores zone: it is a word to skip here.
  const bool isAt = t.length == 2 && std::memcmp(word, "at", 2) == 0;
  if (!s.zoneSet && !isAt) {
    const int32_t found = TimeZoneLookup(word, t.length);
    if (found != 0) {
      s.zoneSet = true;
      // A zero lookup result means no match, so the offset is taken as one less than the result.
      s.zoneOffset = found - 1;
      const int32_t west = -s.zoneOffset;
      // The zone's offset is undone on the record so it holds UTC; fields may pass their usual
      // ranges here, e.g. +3600 gives tm_hour -= 1.
      s.record.tm_hour += west / 3600;
      s.record.tm_min += west % 3600 / 60;
      s.record.tm_sec += west % 60;
      return true;
    }
  }
  return !t.digits;
}

// Handles a lone number: a four-digit "+hhmm" or "-hhmm" offset after a time, else the day or year
// of the date.
bool NumberRule(FreeForm& s, const Token& t) {
  struct tm& r = s.record;
  const uint32_t value = t.value;
  if (t.length == 4 && s.timeSeen && (s.previous == '-' || s.previous == '+')) {
    // Only whole hours are accepted: "-0500" gives 5 hours, "-0530" fails.
    if (value % 100 != 0 || value > 2300) return false;
    const int hours = static_cast<int>(value / 100);
    if (!s.zoneSet) {
      if (s.previous == '-') {
        s.zoneOffset = -hours * 3600;
        r.tm_hour += hours;
      } else {
        s.zoneOffset = hours * 3600;
        r.tm_hour -= hours;
      }
    }
    s.zoneSet = true;
    return true;
  }
  switch (s.dateCount) {
    case 0:
      if (s.dateSeen) return false;
      s.dateSeen = true;
      // A number in 1..31 is a day; a four-digit year opens a group whose next two members are
      // month and day, as in "1994-11-15".
      if (value >= 1 && value <= 31) {
        r.tm_mday = static_cast<int>(value);
        s.dateCount = 1;
      } else if (value >= 1000 && value <= 9999) {
        r.tm_year = static_cast<int>(value) - 1900;
        s.dateCount = 2;
        s.yearFirst = true;
        s.groupSeparator = t.terminator;
        s.groupRemaining = 2;
      } else {
        return false;
      }
      return true;
    case 1:
      // Two-digit years below 50 land in 2000s (30 gives tm_year 130, i.e. 2030), 50..199 are
      // taken as years since 1900 (94 gives 1994), and 200..999 are rejected.
      if (value <= 49) {
        r.tm_year = static_cast<int>(value) + 100;
      } else if (value <= 199) {
        r.tm_year = static_cast<int>(value);
      } else if (value <= 999) {
        return false;
      } else {
        r.tm_year = static_cast<int>(value) - 1900;
      }
      s.dateCount = 2;
      return true;
    default:
      return false;
  }
}

// One token through the rules; false when the text is invalid.
bool ApplyToken(FreeForm& s, const Token& t, uint32_t* milliseconds) {
  // The minutes of a "+hh:mm" offset, already accounted for by the hours.
  if (s.skipNext) {
    s.skipNext = false;
    return true;
  }
  // An offset: "+hh:", "-hh:" after a time, or the number after "GMT+".
  int sign = 0;
  // "+hh:" is an offset at any point, but "-hh:" only after a time, since before that a '-' can
  // separate date parts.
  if (t.terminator == ':' && s.previous == '+') {
    sign = 1;
  } else if (t.terminator == ':' && s.previous == '-' && s.timeSeen) {
    sign = -1;
  } else {
    sign = s.pendingSign;
  }
  if (sign != 0) {
    // Offset hours above 23 reject the text; e.g. "+05:00" sets zoneOffset 18000, subtracts 5 from
    // tm_hour and skips the "00".
    if (t.letters || t.value > 23) return false;
    if (!s.zoneSet) {
      s.zoneOffset = static_cast<int32_t>(t.value) * sign * 3600;
      s.record.tm_hour -= static_cast<int>(t.value) * sign;
    }
    s.zoneSet = true;
    s.pendingSign = 0;
    if (t.terminator == ':') s.skipNext = true;
    return true;
  }
  // A fraction of a second.
  if (s.previous == '.') {
    // A fraction must follow a completed time in text that also has a date; "08:12:31.250" gives
    // 250 ms.
    if (t.letters || !s.timeSeen || !s.dateSeen || s.groupRemaining != 0) return false;
    if (milliseconds != nullptr) {
      *milliseconds = FractionToMilliseconds(t.value, static_cast<uint32_t>(t.length));
    }
    return true;
  }
  // A member of a date or time group.
  if (t.digits && (t.terminator == ':' || t.terminator == '/' || s.groupRemaining != 0)) {
    // A mixed token in group position is judged as a word.
    if (t.letters) return WordRule(s, t);
    if (s.groupRemaining != 0) {
      --s.groupRemaining;
    } else {
      // The first member opens a new group; a second time group or a second '/' date group rejects
      // the text.
      s.groupSeparator = t.terminator;
      if ((t.terminator == ':' && s.timeSeen) || (t.terminator == '/' && s.dateSeen)) {
        return false;
      }
      s.yearFirst = false;
      s.groupRemaining = 2;
      if (t.terminator == ':') s.timeSeen = true;
      if (t.terminator == '/') {
        s.dateSeen = true;
        s.dateCount = 2;
      }
    }
    // Position is 0, 1, 2 for the first, second and third member: with groupRemaining 2 at the
    // start, "08:12:31" puts 8, 12 and 31 at positions 0, 1, 2.
    if (!AssignInGroup(s, t.value, 2 - s.groupRemaining)) return false;
    // A member ending in another separator closes the group, so "08:12 GMT" stops after the
    // minutes.
    if (t.terminator != s.groupSeparator) s.groupRemaining = 0;
    return true;
  }
  if (!t.letters) return NumberRule(s, t);
  return WordRule(s, t);
}

// Reads text[0, length); false when it is not a date.
bool ReadFreeForm(const char* text, size_t length, uint32_t* milliseconds, FreeForm& s) {
  // -1 marks the month as unset for the final check; the other -1 fields say weekday, year day and
  // daylight time are unknown.
  s.record.tm_mon = -1;
  s.record.tm_wday = -1;
  s.record.tm_yday = -1;
  s.record.tm_isdst = -1;
  size_t i = 0;
  while (i < length) {
    while (i < length && IsSeparator(text[i])) s.previous = text[i++];
    // Separators before the token were already skipped, recording the last one in previous.
    Token t{text + i, 0, false, false, 0, kNone};
    const size_t start = i;
    while (i < length && !IsSeparator(text[i])) {
      const char c = text[i];
      if (IsAsciiDigit(c)) {
        t.digits = true;
        t.value = t.value * 10 + static_cast<uint32_t>(c - '0');
      } else if (IsAsciiLetter(c)) {
        t.letters = true;
      } else {
        return false;
      }
      // Nine digits at most keep value within uint32_t (999999999).
      if (++i - start > 9) return false;
    }
    t.length = i - start;
    // Only trailing separators are left.
    if (t.length == 0) break;
    t.terminator = i < length ? text[i] : kNone;
    if (!ApplyToken(s, t, milliseconds)) return false;
  }
  // The text is a date only when a day or group, a year, and a month were all read and no group is
  // left half-filled.
  return s.dateCount == 2 && s.groupRemaining == 0 && s.record.tm_mon != -1 && s.dateSeen;
}

// ---- the ISO 8601 reader ------------------------------------------------------------

enum IsoField { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZoneHours, kZoneMinutes };
// Marks an hour, minute or second that never got a digit, so ParseISO8601DateTimeEx2 can tell
// which unit a fraction belongs to.
constexpr uint32_t kAbsent = 0xFFFFFFFFu;
// One past the last field index, so a digit after 'Z' or after the zone minutes is rejected
// instead of overrunning field.
constexpr int kAfterZ = 9;

struct Iso {
  // Hours, minutes and seconds start absent; the other fields start at zero.
  uint32_t field[9] = {0, 0, 0, kAbsent, kAbsent, kAbsent, 0, 0, 0};
  int position = 0;
  uint32_t digitCount = 0;
  uint32_t fractionDigits = 0;
  bool zoneNegative = false;

  // The position when a partly typed field counts as finished.
  int Settled() const { return digitCount > 0 ? position + 1 : position; }
  // Used by separators: a field cut short, like the "1" in "2024-1-2", counts as finished and the
  // next field begins.
  void EndPartialField() {
    if (digitCount > 0) {
      ++position;
      digitCount = 0;
    }
  }
};

// Fields fill in order year, month, day, hour, minute, second; a field moves on after 4 digits for
// the year or 2 for the others, while fraction digits run on.
bool ReadIso(const char* text, int32_t length, Iso& s) {
  // A negative length reads up to the terminating NUL; otherwise reading stops at length or at a
  // NUL, whichever comes first.
  const size_t limit = length < 0 ? SIZE_MAX : static_cast<size_t>(length);
  for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (IsAsciiDigit(c)) {
      if (s.position == kAfterZ) return false;
      uint32_t& f = s.field[s.position];
      // An absent time field becomes zero as soon as it gets a digit.
      if (f == kAbsent) f = 0;
      if (++s.digitCount > 9) return false;
      f = f * 10 + static_cast<uint32_t>(c - '0');
      if (s.position == kFraction) {
        ++s.fractionDigits;
      } else if (s.digitCount == (s.position == kYear ? 4u : 2u)) {
        ++s.position;
        s.digitCount = 0;
      }
    } else if (c == ',' || c == '.') {
      // A fraction may follow the hour, minute or second only: "T10.5" settles at kMinute.
      const int at = s.Settled();
      if (at < kMinute || at > kZoneHours) return false;
      s.position = kFraction;
      s.digitCount = 0;
    } else if (c == '-' && s.Settled() <= kHour) {
      // While still in the date or right after the hour, '-' only separates fields; later it
      // starts a negative zone.
      s.EndPartialField();
    } else if (c == ':') {
      if (s.Settled() < kMinute) return false;
      s.EndPartialField();
    } else if (c == '+' || c == '-') {
      // A sign starts the zone fields; "+0530" fills zone hours 5 and zone minutes 30.
      if (s.Settled() > kZoneHours) return false;
      s.zoneNegative = c == '-';
      s.position = kZoneHours;
      s.digitCount = 0;
    } else if (c == 'T' || c == ' ') {
      s.EndPartialField();
      // 'T' or a blank may only come once the date is done and before any time field.
      if (s.position > kHour) return false;
      s.position = kHour;
    } else if (c == 'Z') {
      // 'Z' ends the text; later digits and any second 'Z' are rejected by kAfterZ.
      s.EndPartialField();
      if (s.position > kZoneHours) return false;
      s.position = kAfterZ;
    } else {
      return false;
    }
  }
  return true;
}

// ---- strptime__qvlib ---------------------------------------------------------------

constexpr const char* kFullDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
// MatchNames tries the full names first, so "Sunday" is consumed whole rather than stopping after
// "Sun".
constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kFullMonths[12] = {"January", "February", "March",     "April",
                                         "May",     "June",     "July",      "August",
                                         "September", "October", "November", "December"};
constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// These two tables share indexes: i=0 is Eastern and i=3 Pacific, giving -(5+i) hours standard and
// -(4+i) hours daylight.
constexpr const char* kStandardZones[4] = {"EST", "CST", "MST", "PST"};
constexpr const char* kDaylightZones[4] = {"EDT", "CDT", "MDT", "PDT"};

const char* SkipSpace(const char* s) {
  while (IsAsciiSpace(*s)) ++s;
  return s;
}

// Case-insensitive match of the whole of name at s; s past it, or null.
const char* MatchName(const char* s, const char* name) {
  // A null return also covers input that ends before the name does.
  for (; *name != '\0'; ++name, ++s) {
    if (*s == '\0' || AsciiLower(*s) != AsciiLower(*name)) return nullptr;
  }
  return s;
}

// The index of the first name of the tables matching at s (full names
// first); *end past it.
int MatchNames(const char* s, const char* const* full, const char* const* abbreviated, int count,
               const char** end) {
  for (const char* const* table : {full, abbreviated}) {
    for (int i = 0; i < count; ++i) {
      if (const char* after = MatchName(s, table[i])) {
        *end = after;
        return i;
      }
    }
  }
  return -1;
}

// DigitsOf(12) is 2 and DigitsOf(366) is 3; ReadNumber reads no more digits than that.
constexpr int DigitsOf(uint32_t value) {
  int n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

// Reads a number in [low, high]: at least one digit, no more digits than
// high has, stopping before a digit that would pass high.
const char* ReadNumber(const char* s, uint32_t low, uint32_t high, uint32_t* value) {
  // For a month (1..12), "123" reads 12 and leaves "3", while "13" reads 1, since 13 would pass
  // high, and leaves "3".
  const int most = DigitsOf(high);
  uint64_t v = 0;
  int n = 0;
  while (n < most && IsAsciiDigit(s[n])) {
    const uint64_t next = v * 10 + static_cast<uint64_t>(s[n] - '0');
    if (next > high) break;
    v = next;
    ++n;
  }
  // No digit, or a value below low, fails the conversion.
  if (n == 0 || v < low) return nullptr;
  *value = static_cast<uint32_t>(v);
  return s + n;
}

// Keeps %C and %y across the conversions of one format so either order combines them.
struct Strptime {
  int century = -1;    // from %C
  int shortYear = -1;  // from %y
};

// Which modifiers a conversion accepts.
enum Modifiers { kNoModifier, kE, kO, kAny };

// Only checks whether an E or O modifier is allowed; the modifier does not change how the
// conversion reads.
Modifiers AllowedModifiers(char conversion) {
  switch (conversion) {
    case 'C': case 'c': case 'x': case 'X': case 'Y':
      return kE;
    case 'd': case 'e': case 'H': case 'I': case 'M': case 'm': case 'S': case 'U': case 'W':
    case 'u': case 'w':
      return kO;
    case 'G': case 'g': case 's': case 'V': case 'y': case 'Z': case 'z':
      return kAny;
    default:
      return kNoModifier;
  }
}

// %z: the zone's offset in seconds east of UTC.
const char* ReadNumericOrNamedZone(const char* s, struct tm* r, int32_t* offset) {
  s = SkipSpace(s);
  // "GMT", "UT" and "Z" all give offset 0.
  if (std::strncmp(s, "GMT", 3) == 0 || std::strncmp(s, "UT", 2) == 0 || *s == 'Z') {
    r->tm_isdst = 0;
    *offset = 0;
    return s + (*s == 'G' ? 3 : *s == 'U' ? 2 : 1);
  }
  if (*s == '+' || *s == '-') {
    const int sign = *s == '-' ? -1 : 1;
    ++s;
    if (!IsAsciiDigit(s[0]) || !IsAsciiDigit(s[1])) return nullptr;
    const int hours = (s[0] - '0') * 10 + (s[1] - '0');
    s += 2;
    int minutes = 0;
    // The colon in "+05:30" is skipped only when two digits follow; "+0530" and "+05:30" both give
    // 19800.
    if (s[0] == ':' && IsAsciiDigit(s[1]) && IsAsciiDigit(s[2])) ++s;
    if (IsAsciiDigit(s[0]) && IsAsciiDigit(s[1])) {
      minutes = (s[0] - '0') * 10 + (s[1] - '0');
      if (minutes >= 60) return nullptr;
      s += 2;
    }
    r->tm_isdst = 0;
    *offset = sign * (hours * 3600 + minutes * 60);
    return s;
  }
  // E.g. "EST" gives -18000 and "PDT" gives -25200, with tm_isdst telling which table matched.
  for (int i = 0; i < 4; ++i) {
    if (const char* end = MatchName(s, kStandardZones[i])) {
      r->tm_isdst = 0;
      *offset = -(5 + i) * 3600;
      return end;
    }
    if (const char* end = MatchName(s, kDaylightZones[i])) {
      r->tm_isdst = 1;
      *offset = -(4 + i) * 3600;
      return end;
    }
  }
  // A single letter gives whole hours: 'A'..'I' give -1..-9, 'L' -11, 'M' -12 and 'N'..'Y'
  // +1..+12; any other letter fails.
  const char c = *s;
  int hours = 0;
  if (c >= 'A' && c <= 'I') {
    hours = -(c - 'A' + 1);
  } else if (c == 'L' || c == 'M') {
    hours = c == 'L' ? -11 : -12;
  } else if (c >= 'N' && c <= 'Y') {
    hours = c - 'N' + 1;
  } else {
    return nullptr;
  }
  r->tm_isdst = 0;
  *offset = hours * 3600;
  return s + 1;
}

// %Z: "GMT" or one of the process zone's two names.
const char* ReadZoneName(const char* s, struct tm* r, int32_t* offset) {
  if (std::strncmp(s, "GMT", 3) == 0) {
    r->tm_isdst = 0;
    *offset = 0;
    return s + 3;
  }
  // Index 0 of tzname is the standard name and index 1 the daylight name; empty names are skipped.
  for (int dst = 0; dst < 2; ++dst) {
    const char* name = tzname[dst];
    if (name == nullptr || *name == '\0') continue;
    // Both names give the offset -timezone; only tm_isdst tells them apart.
    if (const char* end = MatchName(s, name)) {
      r->tm_isdst = dst;
      *offset = static_cast<int32_t>(-timezone);
      return end;
    }
  }
  return nullptr;
}

// Declared ahead because Convert reads composite conversions like %c and %D through it.
const char* ReadFormat(const char* s, const char* format, struct tm* r, Strptime& state);

// One conversion; s past what it read, or null.
const char* Convert(const char* s, char conversion, struct tm* r, Strptime& state,
                    int32_t* offset, bool* zoneGiven) {
  uint32_t v = 0;
  const char* end = nullptr;
  switch (conversion) {
    case '%':
      return *s == '%' ? s + 1 : nullptr;
    case 'a': case 'A': {
      const int day = MatchNames(s, kFullDays, kShortDays, 7, &end);
      if (day < 0) return nullptr;
      r->tm_wday = day;
      return end;
    }
    case 'b': case 'B': case 'h': {
      const int month = MatchNames(s, kFullMonths, kShortMonths, 12, &end);
      if (month < 0) return nullptr;
      r->tm_mon = month;
      return end;
    }
    // %C and %y may come in either order; with %C alone the year is the century's first.
    case 'C':
      if ((end = ReadNumber(s, 0, 99, &v)) == nullptr) return nullptr;
      state.century = static_cast<int>(v);
      r->tm_year = state.century * 100 - 1900 + (state.shortYear >= 0 ? state.shortYear : 0);
      return end;
    case 'c':
      // Composite conversions run in a nested ReadFormat with their own zone state.
      return ReadFormat(s, "%a %b %e %H:%M:%S %Y", r, state);
    case 'D': case 'x':
      return ReadFormat(s, "%m/%d/%y", r, state);
    case 'd': case 'e':
      if ((end = ReadNumber(s, 1, 31, &v)) == nullptr) return nullptr;
      r->tm_mday = static_cast<int>(v);
      return end;
    case 'F':
      return ReadFormat(s, "%Y-%m-%d", r, state);
    // %G skips one character and any digits after it, storing nothing.
    case 'G':
      if (*s == '\0') return nullptr;
      ++s;
      while (IsAsciiDigit(*s)) ++s;
      return s;
    case 'g':
      // %g, %U, %W and %V are read for their range and not stored.
      return ReadNumber(s, 0, 99, &v);
    case 'H': case 'k':
      if ((end = ReadNumber(s, 0, 23, &v)) == nullptr) return nullptr;
      r->tm_hour = static_cast<int>(v);
      return end;
    case 'I': case 'l':
      if ((end = ReadNumber(s, 1, 12, &v)) == nullptr) return nullptr;
      // 12 becomes 0, so a later %p gives 0 for "12 AM" and 12 for "12 PM".
      r->tm_hour = v == 12 ? 0 : static_cast<int>(v);
      return end;
    case 'j':
      if ((end = ReadNumber(s, 1, 366, &v)) == nullptr) return nullptr;
      r->tm_yday = static_cast<int>(v) - 1;
      return end;
    case 'M':
      if ((end = ReadNumber(s, 0, 59, &v)) == nullptr) return nullptr;
      r->tm_min = static_cast<int>(v);
      return end;
    case 'm':
      if ((end = ReadNumber(s, 1, 12, &v)) == nullptr) return nullptr;
      r->tm_mon = static_cast<int>(v) - 1;
      return end;
    case 'n': case 't':
      return SkipSpace(s);
    case 'p': {
      const bool am = MatchName(s, "AM") != nullptr;
      if (!am && MatchName(s, "PM") == nullptr) return nullptr;
      // %p expects the hour already read as 0..11, so it must come after %I.
      if (r->tm_hour > 11) return nullptr;
      if (!am) r->tm_hour += 12;
      return s + 2;
    }
    case 'R':
      return ReadFormat(s, "%H:%M", r, state);
    case 'r':
      return ReadFormat(s, "%I:%M:%S %p", r, state);
    case 'S':
      // 60 and 61 are accepted as seconds.
      if ((end = ReadNumber(s, 0, 61, &v)) == nullptr) return nullptr;
      r->tm_sec = static_cast<int>(v);
      return end;
    case 's': {
      // Seconds since the epoch fill the whole record through localtime_r__qvlib; a null result
      // fails.
      if ((end = ReadNumber(s, 0, 2147483647u, &v)) == nullptr) return nullptr;
      const int64_t seconds = v;
      return localtime_r__qvlib(&seconds, r) != nullptr ? end : nullptr;
    }
    case 'T': case 'X':
      return ReadFormat(s, "%H:%M:%S", r, state);
    case 'U': case 'W': case 'V':
      return ReadNumber(s, 0, 53, &v);
    case 'u':
      if ((end = ReadNumber(s, 1, 7, &v)) == nullptr) return nullptr;
      // 7 (Sunday in this numbering) maps to 0.
      r->tm_wday = static_cast<int>(v % 7);
      return end;
    case 'w':
      if ((end = ReadNumber(s, 0, 6, &v)) == nullptr) return nullptr;
      r->tm_wday = static_cast<int>(v);
      return end;
    case 'Y':
      if ((end = ReadNumber(s, 0, 9999, &v)) == nullptr) return nullptr;
      r->tm_year = static_cast<int>(v) - 1900;
      return end;
    case 'y':
      if ((end = ReadNumber(s, 0, 99, &v)) == nullptr) return nullptr;
      state.shortYear = static_cast<int>(v);
      // Without %C, two-digit years 0..68 land in 2000..2068 and 69..99 in 1969..1999.
      if (state.century >= 0) {
        r->tm_year = state.century * 100 + state.shortYear - 1900;
      } else {
        r->tm_year = state.shortYear < 69 ? state.shortYear + 100 : state.shortYear;
      }
      return end;
    case 'Z':
      // Only the last zone read in this ReadFormat call sets offset.
      if ((end = ReadZoneName(s, r, offset)) == nullptr) return nullptr;
      *zoneGiven = true;
      return end;
    case 'z':
      if ((end = ReadNumericOrNamedZone(s, r, offset)) == nullptr) return nullptr;
      *zoneGiven = true;
      return end;
    default:
      return nullptr;
  }
}

// Walks the format once; any failed literal or conversion returns null, and the record may already
// be partly filled by then.
const char* ReadFormat(const char* s, const char* format, struct tm* r, Strptime& state) {
  int32_t offset = 0;
  bool zoneGiven = false;
  for (const char* f = format; *f != '\0'; ++f) {
    // A blank in the format matches any run of input space, including none.
    if (IsAsciiSpace(*f)) {
      s = SkipSpace(s);
      continue;
    }
    // Other format characters must match the input byte exactly.
    if (*f != '%') {
      if (*s != *f) return nullptr;
      ++s;
      continue;
    }
    ++f;
    char modifier = '\0';
    // At most one E or O is taken; a format ending right after '%' or a modifier fails.
    if (*f == 'E' || *f == 'O') modifier = *f++;
    if (*f == '\0') return nullptr;
    const Modifiers allowed = AllowedModifiers(*f);
    if (modifier == 'E' && allowed != kE && allowed != kAny) return nullptr;
    if (modifier == 'O' && allowed != kO && allowed != kAny) return nullptr;
    s = Convert(s, *f, r, state, &offset, &zoneGiven);
    if (s == nullptr) return nullptr;
  }
  // The record is to hold UTC: take the zone's offset off it.
  if (zoneGiven && offset != 0) {
    // Only hours and minutes are shifted: "+0530" subtracts 5 from tm_hour and 30 from tm_min,
    // leaving the fields possibly out of range.
    r->tm_hour -= offset / 3600;
    r->tm_min -= offset % 3600 / 60;
  }
  return s;
}

}  // namespace
}  // namespace qv

extern "C" {

// Reads free-form text into seconds since the epoch, with optional milliseconds and zone offset in
// seconds east of UTC.
QV_API int64_t ParseDateTimeEx2(const char* text, uint32_t length, uint32_t* milliseconds,
                                int32_t* zone) {
  // A length of 0xFFFFFFFF means a NUL-terminated string.
  if (text != nullptr && length == 0xFFFFFFFFu) length = static_cast<uint32_t>(std::strlen(text));
  if (text == nullptr || length == 0) {
    QV_THROW(QV_ERR_INVALID, "Invalid arguments");
    return 0;
  }
  // The outputs read zero unless the text supplies them; the zone is only written back on success.
  if (milliseconds != nullptr) *milliseconds = 0;
  if (zone != nullptr) *zone = 0;
  qv::FreeForm state;
  if (!qv::ReadFreeForm(text, length, milliseconds, state)) {
    QV_THROW(QV_ERR_INVALID, "Invalid date string");
    return 0;
  }
  if (zone != nullptr) *zone = state.zoneOffset;
  // The record is read as UTC, any zone offset having been taken off its fields.
  return MakeGmtTime(&state.record);
}

QV_API int64_t ParseDateTimeEx(const char* text, uint32_t length, uint32_t* milliseconds) {
  return ParseDateTimeEx2(text, length, milliseconds, nullptr);
}

QV_API int64_t ParseDateTimeWithLength(const char* text, uint32_t length) {
  return ParseDateTimeEx2(text, length, nullptr, nullptr);
}

QV_API int64_t ParseDateTime(const char* text) {
  // NUL-terminated form of ParseDateTimeEx2 without milliseconds or zone.
  return ParseDateTimeEx2(text, 0xFFFFFFFFu, nullptr, nullptr);
}

QV_API int64_t ParseISO8601DateTimeEx2(const char* text, int32_t length, uint32_t* milliseconds,
                                       int32_t* zone) {
  using qv::Iso;
  Iso s;
  // A null text or any character outside the ISO grammar fails before the outputs are touched.
  if (text == nullptr || !qv::ReadIso(text, length, s)) {
    QV_THROW(QV_ERR_INVALID, "Invalid date string");
    return 0;
  }
  if (milliseconds != nullptr) *milliseconds = 0;
  if (zone != nullptr) *zone = 0;
  uint32_t* f = s.field;
  // A fraction belongs to the last time unit given: "T10.5" adds 30 minutes, "T10:30.5" 30
  // seconds, and only a fraction after seconds reaches milliseconds.
  if (f[qv::kFraction] != 0) {
    const uint32_t ms = qv::FractionToMilliseconds(f[qv::kFraction], s.fractionDigits);
    if (f[qv::kMinute] == qv::kAbsent) {
      f[qv::kMinute] = ms * 60 / 1000;
    } else if (f[qv::kSecond] == qv::kAbsent) {
      f[qv::kSecond] = ms * 60 / 1000;
    } else if (milliseconds != nullptr) {
      *milliseconds = ms;
    }
  }
  // Any time unit still absent becomes zero.
  for (int i = qv::kHour; i <= qv::kSecond; ++i) {
    if (f[i] == qv::kAbsent) f[i] = 0;
  }
  // Year, month and day are all required, since they start at zero and zero fails these bounds; 60
  // is allowed for a second.
  if (f[qv::kYear] < 1000 || f[qv::kYear] > 9999 || f[qv::kMonth] < 1 || f[qv::kMonth] > 12 ||
      f[qv::kDay] < 1 || f[qv::kDay] > 31 || f[qv::kHour] > 23 || f[qv::kMinute] > 59 ||
      f[qv::kSecond] > 60 || f[qv::kZoneHours] > 23 || f[qv::kZoneMinutes] > 59) {
    QV_THROW(QV_ERR_INVALID, "Invalid date string");
    return 0;
  }
  const int zoneHours = static_cast<int>(f[qv::kZoneHours]);
  const int zoneMinutes = static_cast<int>(f[qv::kZoneMinutes]);
  struct tm record = {};
  record.tm_year = static_cast<int>(f[qv::kYear]) - 1900;
  record.tm_mon = static_cast<int>(f[qv::kMonth]) - 1;
  record.tm_mday = static_cast<int>(f[qv::kDay]);
  record.tm_sec = static_cast<int>(f[qv::kSecond]);
  record.tm_wday = -1;
  record.tm_yday = -1;
  record.tm_isdst = -1;
  // A positive zone is subtracted to get UTC: "+02" takes 2 hours off the record, and zone reports
  // +7200.
  const int sign = s.zoneNegative ? 1 : -1;
  record.tm_hour = static_cast<int>(f[qv::kHour]) + sign * zoneHours;
  record.tm_min = static_cast<int>(f[qv::kMinute]) + sign * zoneMinutes;
  if (zone != nullptr) *zone = -sign * (zoneHours * 60 + zoneMinutes) * 60;
  return MakeGmtTime(&record);
}

QV_API int64_t ParseISO8601DateTimeEx(const char* text, int32_t length, uint32_t* milliseconds) {
  return ParseISO8601DateTimeEx2(text, length, milliseconds, nullptr);
}

QV_API int64_t ParseISO8601DateTime(const char* text) {
  // -1 as the length reads to the terminating NUL.
  return ParseISO8601DateTimeEx2(text, -1, nullptr, nullptr);
}

QV_API char* strptime__qvlib(const char* input, const char* format, struct tm* record) {
  // Null input, format or record gives null without reading anything; otherwise the result points
  // past the input consumed.
  if (input == nullptr || format == nullptr || record == nullptr) return nullptr;
  qv::Strptime state;
  return const_cast<char*>(qv::ReadFormat(input, format, record, state));
}

}  // extern "C"
