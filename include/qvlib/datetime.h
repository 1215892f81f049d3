/**
 * @defgroup qvlib_datetime Time and dates
 * qvlib/datetime.h - clocks, time conversions, printed dates and date parsing.
 *
 * Time values:
 *   milliseconds  signed 64-bit count since 1970-01-01 00:00:00 UTC (the
 *                 library's usual time stamp)
 *   seconds       signed 64-bit count since 1970-01-01 00:00:00 UTC
 *   Microseconds  unsigned 64-bit count since 1601-01-01 00:00:00 UTC
 *   struct tm     the standard broken-down time
 *
 * The conversions between seconds and struct tm (mktime__qvlib,
 * gmtime_r__qvlib, localtime_r__qvlib and their relatives) work for every
 * year from 1601 to 30827: below 3000-01-01 they agree with the C library;
 * beyond it, and before 1970, they use the library's own Gregorian calendar
 * (tm_isdst is then 0, and mktime__qvlib applies the zone's standard offset
 * without daylight saving). Local time follows the process's time zone as
 * set by TZ when QVLibInit (or tzset) last read it.
 *
 * The readers turn texts from the outside world into seconds:
 * ParseDateTimeEx2 (tolerant: RFC 822, RFC 850, asctime, numeric dates,
 * zone names and offsets), ParseISO8601DateTimeEx2 (strict ISO 8601) and
 * strptime__qvlib (format-driven, POSIX directives).
 *
 * Errors: functions returning seconds give -1 (conversions) or 0 (readers)
 * on failure with a pending error of code QV_ERR_INVALID ("Null argument",
 * "Out-of-range argument", "Invalid arguments", "Invalid date string");
 * a real result of 0 is told apart by errno, which is 0 on success. The
 * gmtime/localtime functions, the printers and strptime__qvlib report
 * failure by NULL or 0 and raise nothing.
 *
 * Every function is thread-safe; gmtime__qvlib and localtime__qvlib return
 * a record owned by the calling thread.
 *
 * @{
 */
#ifndef QVLIB_DATETIME_H
#define QVLIB_DATETIME_H

#include <time.h>

#include <qvlib/defs.h>
#include <qvlib/array.h>
#include <qvlib/error.h>

QV_BEGIN_DECLS

/* ---- clocks ---------------------------------------------------------------- */

/** Current UTC time in milliseconds since 1970; 0 with errno -1 if the clock
 * cannot be read. */
QV_API uint64_t GetCurrentTimeMilliseconds(void);

/** Current UTC time in microseconds since 1601-01-01. Ends the process with
 * "SystemTimeToFileTime failed" (level 4) if the clock cannot be read. */
static inline uint64_t Microseconds(void) {
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
  struct timespec now;
  if (timespec_get(&now, TIME_UTC) == 0) {
    QVSetMessageContext2_("qvlib/misc", __LINE__, "qvlib", "Microseconds", 4, 0);
    QVMessage_("SystemTimeToFileTime failed");
  }
  return ((uint64_t)now.tv_sec + 11644473600ULL) * 1000000ULL + (uint64_t)now.tv_nsec / 1000U;
#else
  /* Before C11 the C library offers no finer clock to a header. */
  uint64_t milliseconds = GetCurrentTimeMilliseconds();
  if (milliseconds == 0) {
    QVSetMessageContext2_("qvlib/misc", __LINE__, "qvlib", "Microseconds", 4, 0);
    QVMessage_("SystemTimeToFileTime failed");
  }
  return (milliseconds + 11644473600000ULL) * 1000ULL;
#endif
}

/** Suspends the calling thread for at least the given time (signals do not
 * cut it short). */
QV_API void SleepMilliseconds(uint32_t milliseconds);

/** Seconds since QVLibInit (since 1970 before it). */
QV_API int64_t GetProcessUptime(void);

/** CPU time this process used so far, whole seconds; 1, or 0 with errno -1
 * (nothing stored) when the system cannot tell. */
QV_API int32_t GetProcessCPUTime(uint32_t* kernelSeconds, uint32_t* userSeconds);

/** CPU time used by the children reaped so far, whole seconds; always 1. */
QV_API int32_t GetChildProcessCPUTime(uint32_t* kernelSeconds, uint32_t* userSeconds);

/** CPU time of the calling thread so far, whole seconds; 1, or 0 with
 * errno -1 (nothing stored). */
QV_API int32_t GetThreadCPUTime(uint32_t* kernelSeconds, uint32_t* userSeconds);

/** Not provided on this platform: returns 0 with the pending error
 * QV_ERR_NOT_SUPPORTED. */
QV_API int32_t GetPerformanceCounters(void);

/* ---- conversions -------------------------------------------------------------- */

/** Milliseconds to seconds, truncated toward zero; errno becomes 0. */
QV_API int64_t TimeMillisecondsToSystem(int64_t milliseconds);

/** The remainder of that division (negative for negative inputs). */
QV_API uint32_t TimeMillisecondsGetMilliseconds(int64_t milliseconds);

/** Seconds to milliseconds; errno becomes 0. */
QV_API int64_t TimeSystemToMilliseconds(int64_t seconds);

/** Local broken-down time to seconds, for years 1601 to 30827. Below the
 * year 3000 the fields are normalised in place as mktime does; beyond it
 * the record is left as it is and the standard offset applies. -1 with a
 * pending error ("Null argument", "Out-of-range argument" for more than
 * 365000 days of carry, "SystemTimeToFileTime" outside the calendar). */
QV_API int64_t mktime__qvlib(struct tm* record);

/** UTC broken-down time of *seconds (the current time if seconds is NULL)
 * into record; record, or NULL outside the years 1601 to 30827. */
QV_API struct tm* gmtime_r__qvlib(const int64_t* seconds, struct tm* record);

/** The same in local time. */
QV_API struct tm* localtime_r__qvlib(const int64_t* seconds, struct tm* record);

/** @{ */
/** As gmtime_r__qvlib / localtime_r__qvlib into a record of the calling
 * thread, valid until the thread's next call of either. */
QV_API struct tm* gmtime__qvlib(const int64_t* seconds);
QV_API struct tm* localtime__qvlib(const int64_t* seconds);
/** @} */

/** UTC broken-down time to seconds (tm_isdst -1 for a plain UTC record); -1
 * with a pending error as mktime__qvlib. */
QV_API int64_t MakeGmtTime(struct tm* record);

/** Seconds west of UTC of a zone abbreviation ("EST" 18000, "cet" -3600),
 * matched whole and case-insensitively; -1 for NULL or an unknown name. */
QV_API int32_t GetTimeZoneReference(const char* name);

/* ---- printed forms -------------------------------------------------------------- */

/** Local date "YYYY/MM/DD" into buffer (at least 40 bytes); 1. */
QV_API int32_t AsciiDate(char* buffer);

/** Local date and time "YYYY/MM/DD-hh:mm:ss" into buffer (40 bytes); 1. */
QV_API int32_t AsciiTime(char* buffer);

/** Reads the AsciiDate form: three runs of digits separated by '/'. 1 if the
 * text ends right after the day; 0 otherwise (the numbers read before the
 * fault are stored). The numbers are not checked. */
QV_API int32_t ParseDate(const char* text, uint32_t* year, uint32_t* month, uint32_t* day);

/** Appends "Mon, 5 Jan 2009 10:00:00 GMT" (NUL-terminated, not counted) to a
 * byte array; 1, or 0 if the time is outside the calendar. */
QV_API int32_t PrintTimeRFC822ToArray(UByteArray* array, int64_t milliseconds);

/** Writes the same form into buffer (at least 40 bytes); 1, or 0. */
QV_API int32_t PrintTimeRFC822(char* buffer, int64_t milliseconds);

/** Writes "YYYY/MM/DD-hh:mm:ss" of the time in local time (local non-zero) or
 * UTC, followed by ".mmm" when withMilliseconds is non-zero, into buffer
 * (at least 40 bytes); 1, or 0 if the time is outside the calendar. */
QV_API int32_t PrintTimeMilliseconds(char* buffer, uint64_t milliseconds, int32_t local,
                                     int32_t withMilliseconds);

/* ---- readers -------------------------------------------------------------------- */

/** @{ */
/** Reads a free-form date of length bytes (0xFFFFFFFF: up to the NUL) and
 * returns its seconds since 1970 (UTC). *milliseconds receives the fraction
 * of a second and *zone the offset the text gave, seconds east of UTC (0 if
 * none); either may be NULL. 0 with a pending error ("Invalid arguments"
 * for a NULL text or length 0, "Invalid date string" otherwise). */
QV_API int64_t ParseDateTimeEx2(const char* text, uint32_t length, uint32_t* milliseconds,
                                int32_t* zone);
QV_API int64_t ParseDateTimeEx(const char* text, uint32_t length, uint32_t* milliseconds);
QV_API int64_t ParseDateTimeWithLength(const char* text, uint32_t length);
QV_API int64_t ParseDateTime(const char* text);
/** @} */

/** @{ */
/** Reads a strict ISO 8601 date and time ("2009-01-05T10:00:00.250+01:00",
 * "20090105T100000Z", ...), stopping at the NUL or after length bytes (-1:
 * no limit). Outputs and failures as ParseDateTimeEx2. */
QV_API int64_t ParseISO8601DateTimeEx2(const char* text, int32_t length,
                                       uint32_t* milliseconds, int32_t* zone);
QV_API int64_t ParseISO8601DateTimeEx(const char* text, int32_t length,
                                      uint32_t* milliseconds);
QV_API int64_t ParseISO8601DateTime(const char* text);
/** @} */

/** Reads input by a strptime format (English names, POSIX directives plus
 * %C %D %e %F %G %g %k %l %R %r %s %T %V %z %Z) into record, which it does
 * not clear first. A zone read by %z or %Z is taken off the hour and minute
 * so that the record is UTC. Returns the first input character not read, or
 * NULL if the input does not match (the record may be partly filled). */
QV_API char* strptime__qvlib(const char* input, const char* format, struct tm* record);

QV_END_DECLS

/** @} */

#endif /* QVLIB_DATETIME_H */
