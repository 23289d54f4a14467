// Time conversions on the Gregorian calendar, bounded to the u32 range of seconds since 1970.
#include "runtime/timeconv.h"

#include "platform/core/clock.h"
#include "platform/vmm/vmm.h"

namespace runtime {

namespace {

// Turns u32 seconds since 1970 into calendar fields and back, and routes the packed formats
// through that one pair. Decoders unpack their bit fields and leave the range checks to
// TimeBuildUnix, whose 0 can mean either a refusal or 1970-01-01 00:00:00. Encoders take their
// fields from TimeBreakupUnix. NT and local times skip the calendar and use plain offsets and
// scaling.
constexpr int64_t kDay = 86400;
constexpr int64_t kNtEpochOffset = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
constexpr int64_t kNtTicks = 10000000;
constexpr uint32_t kDosMinimum = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00

// Days since 1970-01-01 of a Gregorian date (proleptic).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 1972-02-29, day 789, era is 4 and doe
  // 135869: yoe is (135869 - 93 + 3 - 0) / 365 = 371, doy 365 and mp 11, hence day 29, month 2,
  // year 371 + 1600 + 1.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

}  // namespace

void TimeBreakupUnix(uint32_t t, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                     uint32_t* minute, uint32_t* second) {
  int64_t y, m, d;
  CivilFromDays(t / kDay, &y, &m, &d);
  if (year) *year = static_cast<uint32_t>(y);
  if (month) *month = static_cast<uint32_t>(m);
  if (day) *day = static_cast<uint32_t>(d);
  if (hour) *hour = t / 3600 % 24;
  if (minute) *minute = t / 60 % 60;
  if (second) *second = t % 60;
}

uint32_t TimeBuildUnix(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                       uint32_t second) {
  if (year < 1970 || year > 2106 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59)
    return 0;
  // Counts from the first of the month, so a day past its end runs on: 2000-02-31 is February 1
  // plus 30 days, March 2.
  int64_t days = DaysFromCivil(year, month, 1) + day - 1;
  int64_t t = days * kDay + hour * 3600 + minute * 60 + second;
  if (t < 0 || t > 0xFFFFFFFFll) return 0;
  return static_cast<uint32_t>(t);
}

int32_t TimeUnixZoneBias() { return -60 * platform::vmm::TimeZoneBiasMinutes(); }

int64_t TimeNtZoneBias() {
  return static_cast<int64_t>(platform::vmm::TimeZoneBiasMinutes()) * 600000000ll;
}

uint64_t TimeUnixToNt(uint32_t t) {
  return static_cast<uint64_t>(t + kNtEpochOffset) * kNtTicks;
}

uint32_t TimeNtToUnix(uint32_t low, uint32_t high) {
  uint64_t ticks = (static_cast<uint64_t>(high) << 32) | low;
  uint64_t secs = ticks / kNtTicks;
  // Must come before the subtraction, which is unsigned and would wrap for times before 1970.
  if (secs < static_cast<uint64_t>(kNtEpochOffset)) return 0;
  secs -= kNtEpochOffset;
  return secs > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(secs);
}

uint32_t TimeUnixToDos(uint32_t t) {
  uint32_t y, m, d, h, mi, s;
  TimeBreakupUnix(t, &y, &m, &d, &h, &mi, &s);
  if (y < 1980) return kDosMinimum;
  // Seconds are stored halved, so an odd second is lost: 59 becomes 29 and reads back as 58.
  return ((y - 1980) << 25) | (m << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
}

uint32_t TimeDosToUnix(uint32_t dos) {
  return TimeBuildUnix(1980 + (dos >> 25), (dos >> 21) & 0xF, (dos >> 16) & 0x1F,
                       (dos >> 11) & 0x1F, (dos >> 5) & 0x3F, (dos & 0x1F) * 2);
}

uint32_t TimeUnixToQic32(uint32_t t) {
  uint32_t y, m, d, h, mi, s;
  TimeBreakupUnix(t, &y, &m, &d, &h, &mi, &s);
  // Every month counts as 31 days, so the largest value, 372 * 86400 - 1 = 32140799, stays below
  // 2^25 and clear of the year bits.
  uint32_t in_year = ((m - 1) * 31 + d - 1) * 86400 + h * 3600 + mi * 60 + s;
  return (((y - 1970) % 128) << 25) | in_year;
}

uint32_t TimeQic32ToUnix(uint32_t qic) {
  uint32_t s = qic & 0x1FFFFFF;
  return TimeBuildUnix(1970 + (qic >> 25), s / 2678400 + 1, s / 86400 % 31 + 1, s / 3600 % 24,
                       s / 60 % 60, s % 60);
}

uint32_t TimeQic40ToUnix(const uint8_t* b) {
  if (b == nullptr) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | b[i];
  return TimeBuildUnix(static_cast<uint32_t>(v >> 26), (v >> 22) & 0xF, (v >> 17) & 0x1F,
                       (v >> 12) & 0x1F, (v >> 6) & 0x3F, v & 0x3F);
}

uint32_t TimeLocalUnix() {
  return static_cast<uint32_t>(platform::CurrentClock().UnixTime() + TimeUnixZoneBias());
}

// With a negative bias the cast wraps modulo 2^32 and the subtraction wraps back: a bias of -3600
// adds 3600 to t.
uint32_t TimeUnixLocalToUct(uint32_t t) { return t - static_cast<uint32_t>(TimeUnixZoneBias()); }

uint32_t TimeUnixUctToLocal(uint32_t t) { return t + static_cast<uint32_t>(TimeUnixZoneBias()); }

}  // namespace runtime
