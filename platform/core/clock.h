// Time for every component: a clock that programs read from the real monotonic and wall clocks,
// and a virtual clock that tests drive by hand. Every timed wait in the system goes through the
// process's current clock, so a test that installs a VirtualClock decides exactly when each
// time-out fires and never sleeps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace platform {

// Milliseconds are the unit of every time-out in the system.
using Millis = uint64_t;
inline constexpr Millis kForever = ~0ull;

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the clock started (monotonic).
  virtual Millis Now() = 0;
  // Seconds since 1970-01-01 00:00:00 UTC, for timestamps written to media and files.
  virtual int64_t UnixTime() = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `done()` is true or the clock reaches
  // `deadline`. Returns done(). A deadline of kForever waits without limit.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Millis deadline, const std::function<bool()>& done) = 0;
};

class RealClock final : public Clock {
 public:
  Millis Now() override;
  int64_t UnixTime() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Millis deadline,
                 const std::function<bool()>& done) override;
};

// Time stands still until the test calls Advance. Waiters register with the clock so that
// Advance can wake them; a waiter whose deadline has passed returns with done() false.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(int64_t unix_start = 946684800 /* 2000-01-01 */) : unix_start_(unix_start) {}
  Millis Now() override;
  int64_t UnixTime() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Millis deadline,
                 const std::function<bool()>& done) override;

  void Advance(Millis ms);
  void AdvanceTo(Millis t);
  // The earliest deadline any thread waits for now, or kForever when none waits with one.
  Millis NextDeadline();
  // Number of threads now inside WaitUntil.
  int Waiters();
  // Advances straight to the next deadline (if any). Returns false when nothing waits on time.
  bool AdvanceToNextDeadline();

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    Millis deadline;
  };
  void WakeAll();

  std::mutex mu_;
  Millis now_ = 0;
  int64_t unix_start_;
  std::multiset<Waiter*> waiters_;
};

// The process's clock: a RealClock unless a test or the machine installs another.
Clock& CurrentClock();
// Installs `clock` (nullptr restores the real clock). The caller keeps it alive while installed.
void SetCurrentClock(Clock* clock);

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { SetCurrentClock(&c); }
  ~ScopedClock() { SetCurrentClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
