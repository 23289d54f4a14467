// The runtime services of the UDF library (see rtl.h).
#include "udf/common/rtl.h"

#include <atomic>
#include <cstdlib>

#include "host/names.h"

namespace udf {

namespace {

thread_local int64_t g_allocations_left = -1;
std::atomic<int32_t> g_zone_bias{0};

bool AllocationAllowed() {
  if (g_allocations_left < 0) return true;
  if (g_allocations_left == 0) return false;
  --g_allocations_left;
  return true;
}

}  // namespace

void* Malloc(size_t size) {
  if (size == 0 || !AllocationAllowed()) return nullptr;
  return std::calloc(1, size);
}

void Free(void* block) { std::free(block); }

void* PageAlloc(uint32_t pages) {
  if (pages == 0 || !AllocationAllowed()) return nullptr;
  return std::aligned_alloc(kPageSize, static_cast<size_t>(pages) * kPageSize);
}

void PageFree(void* pages) { std::free(pages); }

void FailAllocationsAfter(int64_t count) { g_allocations_left = count < 0 ? -1 : count; }

namespace {
constexpr uint32_t kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
}

void TimeBreakupUnix(uint32_t t, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                     uint32_t* minute, uint32_t* second) {
  if (second) *second = t % 60;
  if (minute) *minute = t / 60 % 60;
  if (hour) *hour = t / 3600 % 24;
  uint32_t days = t / 86400;
  uint32_t d = days % 1461;
  uint32_t y = 1970 + 4 * (days / 1461);
  uint32_t yday;
  bool leap = false;
  if (d < 365) {
    yday = d;
  } else if (d < 730) {
    y += 1;
    yday = d - 365;
  } else if (d < 1096) {
    y += 2;
    yday = d - 730;
    leap = true;
  } else {
    y += 3;
    yday = d - 1096;
  }
  uint32_t m = 0;
  uint32_t md = 0;
  if (leap && yday == 59) {
    m = 1;
    md = 28;
  } else {
    if (leap && yday > 59) --yday;
    m = 11;
    while (kMonthStart[m] > yday) --m;
    md = yday - kMonthStart[m];
  }
  if (year) *year = y;
  if (month) *month = m + 1;
  if (day) *day = md + 1;
}

uint32_t TimeBuildUnix(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                       uint32_t minute, uint32_t second) {
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59) {
    return 0;
  }
  static constexpr uint32_t kCycleStart[4] = {730, 1096, 0, 365};  // by year % 4
  uint64_t days = static_cast<uint64_t>(year - 1970) / 4 * 1461 + kCycleStart[year % 4] +
                  kMonthStart[month - 1] + day - 1;
  if (year % 4 == 0 && month > 2) ++days;
  uint64_t t = days * 86400 + hour * 3600u + minute * 60u + second;
  return static_cast<uint32_t>(t);
}

int32_t TimeUnixZoneBias() { return g_zone_bias.load(); }
void SetZoneBiasForTest(int32_t seconds) { g_zone_bias.store(seconds); }

size_t Wcslen(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// The same upper-casing as the host's name comparison, so that the name index and the host's
// CompareNames agree on which names are equal.
char16_t Towupper(char16_t c) { return host::UpcaseChar(c); }

int Wcscmpi(const char16_t* a, const char16_t* b) {
  for (size_t i = 0;; ++i) {
    char16_t ca = Towupper(a[i]);
    char16_t cb = Towupper(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

}  // namespace udf
