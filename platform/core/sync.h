// Waitable objects built on std::mutex and condition variables, with every timed wait measured
// on the process's current clock (platform/core/clock.h). The Windows 9x runtime stand-in and
// the NT kernel stand-in both build their events, semaphores and mutexes from these.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/core/clock.h"

namespace platform {

// Deadline for a time-out of `ms` from now on the current clock (kForever stays kForever).
Millis DeadlineAfter(Millis ms);

// A Windows-style event: manual-reset events stay signalled until Reset; auto-reset events
// release one waiter and clear themselves.
class Event {
 public:
  explicit Event(bool manual_reset = true, bool initially_set = false)
      : manual_(manual_reset), set_(initially_set) {}
  void Set();
  void Reset();
  bool IsSet();
  // Waits until set or until `timeout_ms` passes on the current clock. Returns true when set.
  bool Wait(Millis timeout_ms = kForever);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool manual_;
  bool set_;
};

// A counting semaphore with a maximum count.
class Semaphore {
 public:
  explicit Semaphore(int64_t initial = 0, int64_t maximum = INT32_MAX)
      : count_(initial), max_(maximum) {}
  // Adds `n` to the count; returns false (and adds nothing) when that would pass the maximum.
  bool Release(int64_t n = 1);
  // Takes one unit, waiting up to `timeout_ms`. Returns true when taken.
  bool Acquire(Millis timeout_ms = kForever);
  int64_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_;
  int64_t max_;
};

// A recursive mutex with an owner and timed acquisition, as Windows mutexes behave.
class TimedMutex {
 public:
  bool Lock(Millis timeout_ms = kForever);
  // Returns false when the calling thread does not own the mutex.
  bool Unlock();
  bool OwnedByCaller();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
};

}  // namespace platform
