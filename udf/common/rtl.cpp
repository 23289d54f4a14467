// The runtime services of the UDF library (see rtl.h).
#include "udf/common/rtl.h"

#include <atomic>
#include <cstdlib>

#include "host/names.h"
#include "runtime/sem.h"
#include "runtime/timeconv.h"

namespace udf {

namespace {

thread_local int64_t g_allocations_left = -1;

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

void TimeBreakupUnix(uint32_t t, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                     uint32_t* minute, uint32_t* second) {
  runtime::TimeBreakupUnix(t, year, month, day, hour, minute, second);
}

uint32_t TimeBuildUnix(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                       uint32_t minute, uint32_t second) {
  return runtime::TimeBuildUnix(year, month, day, hour, minute, second);
}

namespace {
// A bias set by a test, to the second; the runtime's otherwise.
std::atomic<bool> g_bias_set{false};
std::atomic<int32_t> g_bias{0};
}  // namespace

int32_t TimeUnixZoneBias() {
  return g_bias_set.load() ? g_bias.load() : runtime::TimeUnixZoneBias();
}

void SetZoneBiasForTest(int32_t seconds) {
  g_bias.store(seconds);
  g_bias_set.store(true);
}

RecursiveLock::RecursiveLock() : sem_(runtime::SemAlloc()) {}

RecursiveLock::~RecursiveLock() { runtime::SemFree(sem_); }

void RecursiveLock::Lock() {
  if (sem_) runtime::SemLock(sem_);
}

void RecursiveLock::Unlock() {
  if (sem_) runtime::SemUnlock(sem_);
}

bool RecursiveLock::HeldByCaller() { return sem_ && runtime::SemCheck(sem_) == 1; }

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
