// Real and virtual clocks and the process's current clock.
#include "platform/core/clock.h"

#include <atomic>
#include <chrono>

namespace platform {

namespace {
const auto kRealStart = std::chrono::steady_clock::now();
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Millis RealClock::Now() {
  return static_cast<Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - kRealStart)
                                 .count());
}

int64_t RealClock::UnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Millis deadline, const std::function<bool()>& done) {
  if (deadline == kForever) {
    cv.wait(lock, done);
    return true;
  }
  auto until = kRealStart + std::chrono::milliseconds(deadline);
  return cv.wait_until(lock, until, done);
}

Millis VirtualClock::Now() {
  std::lock_guard g(mu_);
  return now_;
}

int64_t VirtualClock::UnixTime() {
  std::lock_guard g(mu_);
  return unix_start_ + static_cast<int64_t>(now_ / 1000);
}

bool VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             Millis deadline, const std::function<bool()>& done) {
  Waiter w{lock.mutex(), &cv, deadline};
  {
    std::lock_guard g(mu_);
    waiters_.insert(&w);
  }
  bool result;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    Millis now;
    {
      std::lock_guard g(mu_);
      now = now_;
    }
    if (deadline != kForever && now >= deadline) {
      result = false;
      break;
    }
    // Advance notifies without taking the waiter's mutex, so a notification can fall between
    // the check above and this wait; the short real bound picks it up on the next round.
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  std::lock_guard g(mu_);
  waiters_.erase(&w);
  return result;
}

void VirtualClock::WakeAll() {
  // Waiters leave the set under mu_, so every condition variable seen here is still alive.
  std::lock_guard g(mu_);
  for (Waiter* w : waiters_) w->cv->notify_all();
}

void VirtualClock::Advance(Millis ms) {
  {
    std::lock_guard g(mu_);
    now_ += ms;
  }
  WakeAll();
}

void VirtualClock::AdvanceTo(Millis t) {
  {
    std::lock_guard g(mu_);
    if (t > now_) now_ = t;
  }
  WakeAll();
}

Millis VirtualClock::NextDeadline() {
  std::lock_guard g(mu_);
  Millis next = kForever;
  for (Waiter* w : waiters_)
    if (w->deadline < next) next = w->deadline;
  return next;
}

int VirtualClock::Waiters() {
  std::lock_guard g(mu_);
  return static_cast<int>(waiters_.size());
}

bool VirtualClock::AdvanceToNextDeadline() {
  Millis next = NextDeadline();
  if (next == kForever) return false;
  AdvanceTo(next);
  return true;
}

Clock& CurrentClock() {
  // Never destroyed: threads still running while the process exits (a program's own, or a
  // library's that nobody joined) read the clock after the statics have ended.
  static RealClock* const real = new RealClock;
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : *real;
}

void SetCurrentClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace platform
