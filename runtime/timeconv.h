// Conversions between seconds since 1970-01-01 00:00 UTC (u32) and calendar fields, DOS, NT,
// QIC tape and local times. Calendar arithmetic follows the Gregorian rule; the u32 range covers
// 1970-01-01 to 2106-02-07 06:28:15, and conversions into it refuse (0) what lies outside.
#pragma once

#include <cstdint>

namespace runtime {

// Each pointer may be null; year in full, month and day from 1.
void TimeBreakupUnix(uint32_t t, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                     uint32_t* minute, uint32_t* second);
// 0 when a field is out of range (year before 1970, month outside 1-12, day outside 1-31, hour
// above 23, minute or second above 59) or the time lies past the u32 range. The day is not
// checked against the month's length (2000-02-31 is 2000-03-02).
uint32_t TimeBuildUnix(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                       uint32_t second);
// Local time minus UTC in seconds.
int32_t TimeUnixZoneBias();
// UTC minus local time in 100-nanosecond units.
int64_t TimeNtZoneBias();
uint64_t TimeUnixToNt(uint32_t t);
// 0 for NT times outside the u32 range.
uint32_t TimeNtToUnix(uint32_t low, uint32_t high);
// Times before 1980 give the DOS minimum, 1980-01-01 00:00:00.
uint32_t TimeUnixToDos(uint32_t t);
uint32_t TimeDosToUnix(uint32_t dos);
uint32_t TimeUnixToQic32(uint32_t t);
uint32_t TimeQic32ToUnix(uint32_t qic);
// Five bytes, most significant bit first: year 14 bits, month 4, day 5, hour 5, minute 6,
// second 6.
uint32_t TimeQic40ToUnix(const uint8_t* five_bytes);
uint32_t TimeLocalUnix();
uint32_t TimeUnixLocalToUct(uint32_t t);
uint32_t TimeUnixUctToLocal(uint32_t t);

}  // namespace runtime
