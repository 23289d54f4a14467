// Events, semaphores and timed mutexes over the current clock.
#include "platform/core/sync.h"

namespace platform {

Millis DeadlineAfter(Millis ms) {
  if (ms == kForever) return kForever;
  Millis now = CurrentClock().Now();
  // Saturates at kForever when now + ms would pass it.
  return ms > kForever - now ? kForever : now + ms;
}

void Event::Set() {
  std::lock_guard g(mu_);
  set_ = true;
  // One waiter is enough for an auto-reset event, since the first to wake clears it for the rest.
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard g(mu_);
  set_ = false;
}

bool Event::IsSet() {
  std::lock_guard g(mu_);
  return set_;
}

bool Event::Wait(Millis timeout_ms) {
  // Taken before locking, so time spent getting mu_ counts against the time-out.
  Millis deadline = DeadlineAfter(timeout_ms);
  std::unique_lock l(mu_);
  bool ok = CurrentClock().WaitUntil(l, cv_, deadline, [&] { return set_; });
  // Cleared under the lock that saw it set, so one Set satisfies one Wait. Two Sets with no Wait
  // between them also satisfy just one.
  if (ok && !manual_) set_ = false;
  return ok;
}

bool Semaphore::Release(int64_t n) {
  std::lock_guard g(mu_);
  // All or nothing: with count 2 and maximum 3, releasing 2 leaves the count at 2.
  if (n < 0 || count_ + n > max_) return false;
  count_ += n;
  // Several units may have arrived, so every waiter wakes and rechecks the count.
  cv_.notify_all();
  return true;
}

bool Semaphore::Acquire(Millis timeout_ms) {
  Millis deadline = DeadlineAfter(timeout_ms);
  std::unique_lock l(mu_);
  bool ok = CurrentClock().WaitUntil(l, cv_, deadline, [&] { return count_ > 0; });
  if (ok) --count_;
  return ok;
}

int64_t Semaphore::Count() {
  std::lock_guard g(mu_);
  return count_;
}

bool TimedMutex::Lock(Millis timeout_ms) {
  Millis deadline = DeadlineAfter(timeout_ms);
  auto self = std::this_thread::get_id();
  std::unique_lock l(mu_);
  // The owner re-enters without waiting; each successful Lock needs its own Unlock before another
  // thread can get in.
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  bool ok = CurrentClock().WaitUntil(l, cv_, deadline, [&] { return depth_ == 0; });
  if (!ok) return false;
  owner_ = self;
  depth_ = 1;
  return true;
}

bool TimedMutex::Unlock() {
  std::lock_guard g(mu_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    cv_.notify_one();
  }
  return true;
}

bool TimedMutex::OwnedByCaller() {
  std::lock_guard g(mu_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

}  // namespace platform
