// time/internal.h - what the time family offers the other subsystems: the
// zone table, the calendar arithmetic and the child CPU-time totals that the
// process family adds to.
#ifndef QVLIB_TIME_INTERNAL_H
#define QVLIB_TIME_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace qv {

// ---- time zones, calendar and CPU times ---------------------------------------

// Looks a zone abbreviation up (length bytes, any case, matched whole):
// its offset in seconds east of UTC plus one, or 0 when it is unknown.
int32_t TimeZoneLookup(const char* name, size_t length);

// Adds a reaped child's kernel and user times (whole seconds) to the
// process's child CPU time totals.
void AddChildCPUTime(uint32_t kernelSeconds, uint32_t userSeconds);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day
// 1..31), and back; exact for any year a 32-bit tm_year can name.
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day);
void CivilFromDays(int64_t days, int64_t* year, uint32_t* month, uint32_t* day);

}  // namespace qv

#endif  // QVLIB_TIME_INTERNAL_H
