// The runtime services the UDF library calls: heap and pages, time conversion, wide-string
// comparison and the recursive namespace lock. They are gathered here so that the library has
// one place where it meets the runtime, and so that tests can make allocations fail on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {
struct SEM_RECORD;
}

namespace udf {

// Heap blocks and 4096-byte pages, from the process heap: every block stays visible to the
// sanitizer build, and tests can make any allocation fail. Each returns nullptr when memory
// cannot be had (or when a test has armed an allocation failure).
void* Malloc(size_t size);
void Free(void* block);
inline constexpr uint32_t kPageSize = 4096;
void* PageAlloc(uint32_t pages);
void PageFree(void* pages);

// Test hook: the next `count` allocations succeed and every later one fails, until disarmed with
// a negative count. Counts heap blocks and page runs alike; per thread.
void FailAllocationsAfter(int64_t count);

// Time values are u32 seconds since 1970 of the local wall clock.
void TimeBreakupUnix(uint32_t t, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                     uint32_t* minute, uint32_t* second);
// 0 when a field lies outside the accepted ranges (year before 1970, month 1-12, day 1-31,
// hour 0-23, minute and second 0-59); the day is not checked against the month's length.
uint32_t TimeBuildUnix(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                       uint32_t minute, uint32_t second);
// Local time minus UTC in seconds.
int32_t TimeUnixZoneBias();
// Tests set the zone bias (in seconds) that TimeUnixZoneBias reports from then on.
void SetZoneBiasForTest(int32_t seconds);

// Wide strings (UTF-16 units compared as unsigned).
size_t Wcslen(const char16_t* text);
char16_t Towupper(char16_t c);
int Wcscmpi(const char16_t* a, const char16_t* b);

// The recursive lock that guards a namespace (one per volume): a runtime semaphore, so that a
// runtime thread waiting for it gives up the runtime lock while it waits. Callers are runtime
// threads (or hold a system context).
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  bool Valid() const { return sem_ != nullptr; }
  void Lock();
  void Unlock();
  bool HeldByCaller();
  // The standard lock names, so that std::lock_guard can hold it.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  runtime::SEM_RECORD* sem_;
};

}  // namespace udf
