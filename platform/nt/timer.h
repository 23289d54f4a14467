// Timers and deferred procedure calls. A KTimer is a waitable object that becomes signalled
// when its due time passes on the current clock; a timer set with a KDpc also queues that DPC
// when it expires. DPCs run one at a time, in the order queued, on the kernel's DPC thread.
//
// The kernel's timer thread watches the earliest due time; it waits on the current clock only
// while some timer is set, so a test's VirtualClock sees it as a waiter exactly then.
//
// Lock order: the timer lock is taken before the dispatcher lock.
#pragma once

#include <cstdint>

#include "platform/nt/ke.h"

namespace platform::nt {

struct KDpc;
using KDeferredRoutine = void (*)(KDpc* dpc, void* context, void* argument1, void* argument2);

struct KDpc {
  KDeferredRoutine routine = nullptr;
  void* context = nullptr;
  void* argument1 = nullptr;
  void* argument2 = nullptr;
  bool queued = false;  // under the DPC queue's lock
};

void KeInitializeDpc(KDpc* dpc, KDeferredRoutine routine, void* context);
// Queues the DPC; false when it is queued already.
bool KeInsertQueueDpc(KDpc* dpc, void* argument1, void* argument2);
// Takes a queued DPC off the queue; false when it was not queued.
bool KeRemoveQueueDpc(KDpc* dpc);

class KTimer : public DispatcherObject {
 public:
  KTimer() = default;
  // A timer destroyed while set is cancelled (and a fault recorded).
  ~KTimer() override;
  KTimer(const KTimer&) = delete;
  KTimer& operator=(const KTimer&) = delete;

  // Kept by the timer calls and the timer thread.
  bool set_ = false;        // under the timer lock
  Millis due_ = 0;          // under the timer lock
  KDpc* dpc_ = nullptr;     // under the timer lock
  bool signalled_ = false;  // under the dispatcher lock

 protected:
  bool Signalled(std::thread::id) const override { return signalled_; }
};

inline void KeInitializeTimer(KTimer*) {}
// Sets the timer to expire `due_in` milliseconds from now (clearing its signal); answers
// whether it was set already (that setting is replaced).
bool KeSetTimer(KTimer* timer, Millis due_in, KDpc* dpc = nullptr);
// Answers whether the timer was set; it is not set afterwards.
bool KeCancelTimer(KTimer* timer);
bool KeReadStateTimer(KTimer* timer);

// Stops the timer and DPC threads after running the queued DPCs (the kernel's shutdown).
// Answers the number of timers still set (they are cancelled).
size_t KeStopTimers();

}  // namespace platform::nt
