// Dispatcher objects and waits over one dispatcher lock and condition variable.
#include "platform/nt/ke.h"

#include <condition_variable>
#include <vector>

#include "platform/core/sync.h"

namespace platform::nt {

namespace {
// Every event, semaphore and mutex here keeps its state under this one lock, and every object wait
// sleeps on this one condition variable. A state change that can satisfy a wait is made under the
// lock and followed by a wake-up; each woken thread then tests its own objects again and sleeps on
// if they are not ready.
std::mutex g_dispatcher_mu;
std::condition_variable g_dispatcher_cv;
}  // namespace

std::mutex& DispatcherObject::Lock() { return g_dispatcher_mu; }
// Waiters on unrelated objects share the condition variable, so waking a single thread could pick
// one whose objects did not change and leave the right one asleep.
void DispatcherObject::WakeWaiters() { g_dispatcher_cv.notify_all(); }

int32_t KEvent::Set() {
  std::lock_guard g(Lock());
  int32_t previous = state_;
  state_ = true;
  WakeWaiters();
  return previous;
}

int32_t KEvent::Reset() {
  std::lock_guard g(Lock());
  int32_t previous = state_;
  state_ = false;
  return previous;
}

bool KEvent::ReadState() const {
  std::lock_guard g(Lock());
  return state_;
}

void KeInitializeEvent(KEvent* event, EventType type, bool state) {
  std::lock_guard g(g_dispatcher_mu);
  *event = KEvent(type, state);
}
int32_t KeSetEvent(KEvent* event) { return event->Set(); }
int32_t KeResetEvent(KEvent* event) { return event->Reset(); }
void KeClearEvent(KEvent* event) { event->Reset(); }
int32_t KeReadStateEvent(KEvent* event) { return event->ReadState(); }

int32_t KSemaphore::Release(int32_t adjustment) {
  std::lock_guard g(Lock());
  // Subtracting from the limit keeps the test from overflowing, as count_ + adjustment could. With
  // count 2, limit 3 and adjustment 2, 2 > 1 holds, so the result is -1 and the count stays 2.
  if (adjustment <= 0 || count_ > limit_ - adjustment) return -1;
  int32_t previous = count_;
  count_ += adjustment;
  WakeWaiters();
  return previous;
}

int32_t KSemaphore::ReadState() const {
  std::lock_guard g(Lock());
  return count_;
}

void KeInitializeSemaphore(KSemaphore* semaphore, int32_t count, int32_t limit) {
  std::lock_guard g(g_dispatcher_mu);
  *semaphore = KSemaphore(count, limit);
}

int32_t KeReleaseSemaphore(KSemaphore* semaphore, int32_t adjustment) {
  int32_t previous = semaphore->Release(adjustment);
  // The fault is reported after Release has dropped the dispatcher lock, since only the clock may
  // be called under it.
  if (previous < 0) ReportKernelFault("semaphore released past its limit");
  return previous;
}

int32_t KeReadStateSemaphore(KSemaphore* semaphore) { return semaphore->ReadState(); }

bool KMutex::Release() {
  std::lock_guard g(Lock());
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  // Only the outermost release frees the mutex: a thread that acquired it twice goes from depth 2
  // to 1 here, stays the owner and wakes nobody.
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    WakeWaiters();
  }
  return true;
}

bool KMutex::OwnedByCaller() const {
  std::lock_guard g(Lock());
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void KeInitializeMutex(KMutex* mutex, uint32_t) {
  std::lock_guard g(g_dispatcher_mu);
  *mutex = KMutex();
}

int32_t KeReleaseMutex(KMutex* mutex) {
  if (!mutex->Release()) {
    ReportKernelFault("mutex released by a thread that does not own it");
    return 0;
  }
  // The lock was dropped in between, but the answer holds: only the calling thread can gain or
  // give up its own ownership, even if another thread has taken the freed mutex.
  return mutex->OwnedByCaller() ? 0 : 1;
}

NTSTATUS KeWaitForMultipleObjects(std::span<DispatcherObject* const> objects, bool wait_all,
                                  Millis timeout) {
  if (objects.empty()) return STATUS_INVALID_PARAMETER;
  // Fixed once before waiting, so wake-ups meant for other objects do not extend the time-out.
  Millis deadline = platform::DeadlineAfter(timeout);
  auto self = std::this_thread::get_id();
  size_t satisfied = 0;
  // Only tests and consumes nothing, so a wait-all that times out leaves the objects it found
  // signalled untouched.
  auto ready = [&] {
    if (wait_all) {
      for (DispatcherObject* o : objects)
        if (!o->Signalled(self)) return false;
      return true;
    }
    // The lowest signalled index wins: if objects 1 and 2 of three are signalled, the wait returns
    // STATUS_WAIT_0 + 1 and object 2 keeps its signal.
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->Signalled(self)) {
        satisfied = i;
        return true;
      }
    }
    return false;
  };
  std::unique_lock l(g_dispatcher_mu);
  if (!CurrentClock().WaitUntil(l, g_dispatcher_cv, deadline, ready)) return STATUS_TIMEOUT;
  if (wait_all) {
    // Still under the lock that covered the test, so no other waiter can take one of the objects
    // before all are acquired.
    for (DispatcherObject* o : objects) o->Satisfy(self);
    return STATUS_SUCCESS;
  }
  objects[satisfied]->Satisfy(self);
  return STATUS_WAIT_0 + static_cast<NTSTATUS>(satisfied);
}

NTSTATUS KeWaitForSingleObject(DispatcherObject* object, Millis timeout) {
  DispatcherObject* one[1] = {object};
  return KeWaitForMultipleObjects(one, false, timeout);
}

void KeDelayExecutionThread(Millis ms) {
  Millis deadline = platform::DeadlineAfter(ms);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  // The lock and condition variable are local and the predicate stays false, so only the deadline
  // ends the sleep.
  CurrentClock().WaitUntil(l, cv, deadline, [] { return false; });
}

int64_t KeQuerySystemTime() {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 11644473600LL;
  Clock& clock = CurrentClock();
  // Whole seconds become 100-nanosecond units and the tick count supplies the milliseconds:
  // UnixTime() 0 with Now() 1250 gives 116444736000000000 + 250 * 10000 = 116444736002500000.
  return (clock.UnixTime() + kEpochDelta) * 10000000LL +
         static_cast<int64_t>(clock.Now() % 1000) * 10000LL;
}

Millis KeQueryTickCountMillis() { return CurrentClock().Now(); }

}  // namespace platform::nt
