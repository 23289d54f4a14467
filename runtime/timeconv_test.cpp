// Tests of the time conversions. The expected calendar fields, DOS and NT values were computed
// independently with Python's datetime (proleptic Gregorian calendar).
#include "runtime/timeconv.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/core/clock.h"
#include "platform/vmm/vmm.h"

namespace runtime {
namespace {

// Checks the conversions against fixed values or against each other, and runs results back where
// an inverse exists. kCalendar serves both directions of the calendar pair, while the other tests
// bring their own tables, loops or single values. Its rows gather where the arithmetic can slip:
// the ends of days and years, leap days, and the 2^31 and u32 limits.
struct Calendar {
  uint32_t t;
  uint32_t year, month, day, hour, minute, second;
};

// 2000 has a February 29 and 2100 has none: 4107542399 is 2100-02-28 23:59:59 and the next second
// is already March 1.
const Calendar kCalendar[] = {
    {0u, 1970, 1, 1, 0, 0, 0},
    {1u, 1970, 1, 1, 0, 0, 1},
    {86399u, 1970, 1, 1, 23, 59, 59},
    {86400u, 1970, 1, 2, 0, 0, 0},
    {68169600u, 1972, 2, 29, 0, 0, 0},
    {68256000u, 1972, 3, 1, 0, 0, 0},
    {951782400u, 2000, 2, 29, 0, 0, 0},
    {951868800u, 2000, 3, 1, 0, 0, 0},
    {4107542399u, 2100, 2, 28, 23, 59, 59},
    {4107542400u, 2100, 3, 1, 0, 0, 0},
    {4107628800u, 2100, 3, 2, 0, 0, 0},
    {4294967295u, 2106, 2, 7, 6, 28, 15},
    {1234567890u, 2009, 2, 13, 23, 31, 30},
    {946684799u, 1999, 12, 31, 23, 59, 59},
    {2147483647u, 2038, 1, 19, 3, 14, 7},
    {2147483648u, 2038, 1, 19, 3, 14, 8},
    {3000000000u, 2065, 1, 24, 5, 20, 0},
    {4102444800u, 2100, 1, 1, 0, 0, 0},
    {4133980799u, 2100, 12, 31, 23, 59, 59},
};

TEST(TimeConversion, BreakupAndBuildAgreeWithTheGregorianCalendar) {
  for (const Calendar& c : kCalendar) {
    uint32_t y, mo, d, h, mi, s;
    TimeBreakupUnix(c.t, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ((std::vector<uint32_t>{y, mo, d, h, mi, s}),
              (std::vector<uint32_t>{c.year, c.month, c.day, c.hour, c.minute, c.second}))
        << c.t;
    EXPECT_EQ(TimeBuildUnix(c.year, c.month, c.day, c.hour, c.minute, c.second), c.t) << c.t;
  }
  TimeBreakupUnix(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(TimeConversion, BuildRefusesFieldsOutOfRangeButNotDaysPastTheMonth) {
  // The first eight rows each break one field. 2106-02-07 06:28:16 passes the field checks and is
  // refused only because its total, 4294967296, exceeds the u32 range; 2200 fails the year check.
  struct Case {
    uint32_t y, mo, d, h, mi, s, expected;
  } cases[] = {
      {1969, 12, 31, 23, 59, 59, 0}, {2000, 0, 1, 0, 0, 0, 0},   {2000, 13, 1, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0},      {2000, 1, 32, 0, 0, 0, 0},  {2000, 1, 1, 24, 0, 0, 0},
      {2000, 1, 1, 0, 60, 0, 0},     {2000, 1, 1, 0, 0, 60, 0},
      {2000, 2, 31, 0, 0, 0, 951955200},  // 2000-03-02
      {2106, 2, 7, 6, 28, 16, 0},         // one second past the u32 range
      {2200, 1, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TimeBuildUnix(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expected) << c.y << "-" << c.mo;
}

TEST(TimeConversion, DosTimesPackFieldsAndClampBefore1980) {
  struct Case {
    uint32_t t, dos;
  } cases[] = {
    {315532800u, 0x00210000u},
    {1234567890u, 0x3A4DBBEFu},
    {946684799u, 0x279FBF7Du},
    {4102444799u, 0xEF9FBF7Du},
    {0u, 0x00210000u},
    {300000000u, 0x00210000u},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeUnixToDos(c.t), c.dos) << c.t;
  // This reads back exactly because its second, 30, is even; 946684799 ends in second 59, stored
  // as 29, and would come back one second early.
  EXPECT_EQ(TimeDosToUnix(0x3A4DBBEF), 1234567890u);
  EXPECT_EQ(TimeDosToUnix(0x00210000), 315532800u);
  EXPECT_EQ(TimeDosToUnix(0), 0u);  // month 0
}

TEST(TimeConversion, NtTimesAndTheirBounds) {
  struct Case {
    uint32_t t;
    uint64_t nt;
  } cases[] = {
    {0u, 116444736000000000ull},
    {1234567890u, 128790414900000000ull},
    {4294967295u, 159394408950000000ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeUnixToNt(c.t), c.nt);
    // The NT time is passed as two 32-bit halves, low half first.
    EXPECT_EQ(TimeNtToUnix(static_cast<uint32_t>(c.nt), static_cast<uint32_t>(c.nt >> 32)), c.t);
  }
  EXPECT_EQ(TimeNtToUnix(0, 0), 0u);                   // 1601
  // NT time counts 100-nanosecond ticks, so 10000000 of them make one second.
  uint64_t past = TimeUnixToNt(0xFFFFFFFF) + 10000000;  // one second past the u32 range
  EXPECT_EQ(TimeNtToUnix(static_cast<uint32_t>(past), static_cast<uint32_t>(past >> 32)), 0u);
}

TEST(TimeConversion, Qic32RoundTripsEveryYearFrom1970To2097) {
  // The year field has seven bits: 2097 is stored as 127, the last that fits, and 2098 would wrap
  // to 1970.
  for (uint32_t year = 1970; year <= 2097; ++year)
    for (uint32_t t : {TimeBuildUnix(year, 1, 1, 0, 0, 0), TimeBuildUnix(year, 2, 28, 12, 34, 56),
                       TimeBuildUnix(year, 12, 31, 23, 59, 59)}) {
      // A refused TimeBuildUnix gives 0, which would pass the round trip unnoticed; only the start
      // of 1970 is a genuine 0.
      ASSERT_TRUE(t != 0 || year == 1970) << year;
      EXPECT_EQ(TimeQic32ToUnix(TimeUnixToQic32(t)), t) << year;
    }
  // 2000-03-01: month 3 day 1 -> ((2 * 31) + 0) days into the year.
  EXPECT_EQ(TimeUnixToQic32(951868800), (30u << 25) | (62u * 86400));
}

TEST(TimeConversion, Qic40FieldsMostSignificantBitFirst) {
  // 1998-07-15 13:45:30: year 14 bits, month 4, day 5, hour 5, minute 6, second 6.
  uint64_t v = (1998ull << 26) | (7ull << 22) | (15ull << 17) | (13ull << 12) | (45ull << 6) | 30;
  uint8_t bytes[5];
  // Byte 0 takes the top bits with a shift of 32, byte 4 the lowest with a shift of 0.
  for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * (4 - i)));
  EXPECT_EQ(TimeQic40ToUnix(bytes), TimeBuildUnix(1998, 7, 15, 13, 45, 30));
  EXPECT_EQ(TimeQic40ToUnix(nullptr), 0u);
}

TEST(TimeConversion, ZoneBiasAndLocalTime) {
  platform::VirtualClock clock(1000000000);
  platform::ScopedClock use(clock);
  // The platform counts UTC minus local time, so zones ahead of UTC have a negative bias.
  platform::vmm::SetTimeZoneBiasMinutes(-120);  // UTC+2
  EXPECT_EQ(TimeUnixZoneBias(), 7200);
  EXPECT_EQ(TimeNtZoneBias(), -120ll * 600000000);
  EXPECT_EQ(TimeLocalUnix(), 1000007200u);
  EXPECT_EQ(TimeUnixUctToLocal(1000), 8200u);
  EXPECT_EQ(TimeUnixLocalToUct(8200), 1000u);
  // The zone bias is not tied to the scoped clock, so it is put back by hand for the tests that
  // follow.
  platform::vmm::SetTimeZoneBiasMinutes(0);
}

}  // namespace
}  // namespace runtime
