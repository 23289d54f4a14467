// Kernel synchronisation: events, semaphores, mutexes, fast mutexes and spin locks, and the
// waits on them. Every dispatcher object shares one dispatcher lock, so a wait on several
// objects at once is a single check; every timed wait is measured on the process's current
// clock (platform/core/clock.h), so a test with a VirtualClock decides when a time-out fires.
//
// Lock order: the dispatcher lock is the innermost lock of the kernel; nothing is called while
// it is held except the clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "platform/core/clock.h"
#include "platform/nt/status.h"

namespace platform::nt {

using platform::kForever;
using platform::Millis;

// Something a thread can wait for. Signalled() and Satisfy() run under the dispatcher lock.
class DispatcherObject {
 public:
  virtual ~DispatcherObject() = default;
  // The dispatcher lock, and the wake-up of every waiter (called with the lock held) after an
  // object becomes signalled.
  static std::mutex& Lock();
  static void WakeWaiters();

 protected:
  friend NTSTATUS KeWaitForMultipleObjects(std::span<DispatcherObject* const>, bool, Millis);
  friend NTSTATUS KeWaitForSingleObject(DispatcherObject*, Millis);
  virtual bool Signalled(std::thread::id waiter) const = 0;
  // A wait on this object has been satisfied for `waiter` (auto-reset, count, ownership).
  virtual void Satisfy(std::thread::id) {}
};

enum EventType { NotificationEvent = 0, SynchronizationEvent = 1 };

class KEvent : public DispatcherObject {
 public:
  explicit KEvent(EventType type = NotificationEvent, bool state = false)
      : type_(type), state_(state) {}
  // Signals the event; returns the previous state.
  int32_t Set();
  // Clears the event; returns the previous state.
  int32_t Reset();
  bool ReadState() const;

 protected:
  bool Signalled(std::thread::id) const override { return state_; }
  void Satisfy(std::thread::id) override {
    if (type_ == SynchronizationEvent) state_ = false;
  }

 private:
  EventType type_;
  bool state_;
};

void KeInitializeEvent(KEvent* event, EventType type, bool state);
int32_t KeSetEvent(KEvent* event);
int32_t KeResetEvent(KEvent* event);
void KeClearEvent(KEvent* event);
int32_t KeReadStateEvent(KEvent* event);

class KSemaphore : public DispatcherObject {
 public:
  KSemaphore(int32_t count = 0, int32_t limit = 1) : count_(count), limit_(limit) {}
  // Adds `adjustment` to the count. Returns the previous count, or -1 (and changes nothing)
  // when the count would pass the limit.
  int32_t Release(int32_t adjustment = 1);
  int32_t ReadState() const;

 protected:
  bool Signalled(std::thread::id) const override { return count_ > 0; }
  void Satisfy(std::thread::id) override { --count_; }

 private:
  int32_t count_;
  int32_t limit_;
};

void KeInitializeSemaphore(KSemaphore* semaphore, int32_t count, int32_t limit);
// Returns the previous count; -1 when the release would pass the limit (a fault is recorded).
int32_t KeReleaseSemaphore(KSemaphore* semaphore, int32_t adjustment = 1);
int32_t KeReadStateSemaphore(KSemaphore* semaphore);

// A recursive mutex owned by the thread that acquired it.
class KMutex : public DispatcherObject {
 public:
  // Releases one level of ownership; false (and a fault) when the caller does not own it.
  bool Release();
  bool OwnedByCaller() const;

 protected:
  bool Signalled(std::thread::id waiter) const override {
    return depth_ == 0 || owner_ == waiter;
  }
  void Satisfy(std::thread::id waiter) override {
    owner_ = waiter;
    ++depth_;
  }

 private:
  std::thread::id owner_;
  int depth_ = 0;
};

void KeInitializeMutex(KMutex* mutex, uint32_t level = 0);
// Returns the previous signal state (1 when the mutex became free).
int32_t KeReleaseMutex(KMutex* mutex);

// Waits until `object` is signalled or `timeout` milliseconds pass on the current clock.
// Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(DispatcherObject* object, Millis timeout = kForever);
// Waits for all objects (`wait_all`) or any of them. Returns STATUS_WAIT_0 + the index of the
// object that satisfied a wait-any, STATUS_SUCCESS for wait-all, or STATUS_TIMEOUT.
NTSTATUS KeWaitForMultipleObjects(std::span<DispatcherObject* const> objects, bool wait_all,
                                  Millis timeout = kForever);
// Sleeps `ms` milliseconds on the current clock.
void KeDelayExecutionThread(Millis ms);
// System time in 100-nanosecond units since 1601-01-01 (UTC), from the current clock.
int64_t KeQuerySystemTime();
// Milliseconds since the machine started, from the current clock.
Millis KeQueryTickCountMillis();

// A fast mutex: not recursive, not waitable with a time-out.
struct FastMutex {
  std::mutex mutex;
};
inline void ExInitializeFastMutex(FastMutex*) {}
inline void ExAcquireFastMutex(FastMutex* m) { m->mutex.lock(); }
inline void ExReleaseFastMutex(FastMutex* m) { m->mutex.unlock(); }

// A spin lock; the interrupt level it would raise to is not modelled.
struct KSpinLock {
  std::mutex mutex;
};
using KIRQL = uint8_t;
inline void KeInitializeSpinLock(KSpinLock*) {}
inline void KeAcquireSpinLock(KSpinLock* l, KIRQL* old_irql) {
  l->mutex.lock();
  *old_irql = 0;
}
inline void KeReleaseSpinLock(KSpinLock* l, KIRQL) { l->mutex.unlock(); }

}  // namespace platform::nt
