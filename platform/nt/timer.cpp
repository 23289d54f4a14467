// The timer thread and the DPC thread.
#include "platform/nt/timer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/sync.h"

namespace platform::nt {

namespace {

// Shared by the timer calls and the timer thread under mu. The set holds plain pointers, so a
// KTimer must leave it before its memory goes.
struct Timers {
  std::mutex mu;
  std::condition_variable cv;  // the set of timers changed, or stop
  std::vector<KTimer*> set;
  uint64_t changes = 0;  // counts every set and cancel
  std::thread thread;
  bool stopping = false;
};

Timers& T() {
  static Timers timers;
  return timers;
}

struct Dpcs {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<KDpc*> queue;
  std::thread thread;
  bool stopping = false;
};

Dpcs& D() {
  static Dpcs dpcs;
  return dpcs;
}

void DpcThread() {
  Dpcs& d = D();
  for (;;) {
    KDpc* dpc;
    void *a1, *a2;
    {
      std::unique_lock l(d.mu);
      d.cv.wait(l, [&] { return !d.queue.empty() || d.stopping; });
      // Tests the queue rather than the stop flag, so DPCs still queued at a stop run before the
      // thread ends.
      if (d.queue.empty()) return;
      dpc = d.queue.front();
      d.queue.pop_front();
      // Cleared before the routine runs, so the DPC can be queued again meanwhile, even by its own
      // routine; the arguments are copied out because that overwrites them.
      dpc->queued = false;
      a1 = dpc->argument1;
      a2 = dpc->argument2;
    }
    dpc->routine(dpc, dpc->context, a1, a2);
  }
}

void TimerThread();

// Starts the thread of the timers; the caller holds T().mu.
void StartTimerThread() {
  Timers& t = T();
  if (!t.thread.joinable()) {
    t.stopping = false;
    t.thread = std::thread(TimerThread);
  }
}

}  // namespace

// Must not be called on a DPC that is still queued: clearing the flag would let it enter the queue
// a second time.
void KeInitializeDpc(KDpc* dpc, KDeferredRoutine routine, void* context) {
  dpc->routine = routine;
  dpc->context = context;
  dpc->queued = false;
}

bool KeInsertQueueDpc(KDpc* dpc, void* argument1, void* argument2) {
  Dpcs& d = D();
  std::lock_guard g(d.mu);
  if (dpc->queued) return false;
  dpc->queued = true;
  dpc->argument1 = argument1;
  dpc->argument2 = argument2;
  d.queue.push_back(dpc);
  if (!d.thread.joinable()) {
    d.stopping = false;
    d.thread = std::thread(DpcThread);
  }
  d.cv.notify_one();
  return true;
}

// False also covers a DPC whose routine is running right now, so it does not tell that the routine
// is done.
bool KeRemoveQueueDpc(KDpc* dpc) {
  Dpcs& d = D();
  std::lock_guard g(d.mu);
  if (!dpc->queued) return false;
  d.queue.erase(std::find(d.queue.begin(), d.queue.end(), dpc));
  dpc->queued = false;
  return true;
}

// Expires every set timer due at `now`. The caller holds T().mu.
static void ExpireTimers(Millis now) {
  Timers& t = T();
  std::vector<KTimer*> expired;
  for (auto it = t.set.begin(); it != t.set.end();) {
    if ((*it)->due_ <= now) {
      expired.push_back(*it);
      (*it)->set_ = false;
      it = t.set.erase(it);
    } else {
      ++it;
    }
  }
  if (expired.empty()) return;
  {
    std::lock_guard d(DispatcherObject::Lock());
    for (KTimer* timer : expired) timer->signalled_ = true;
    DispatcherObject::WakeWaiters();
  }
  // Comes after the signal, so a DPC routine finds its timer signalled unless it was set again.
  // The timer lock, still held, keeps these timers from being destroyed meanwhile.
  for (KTimer* timer : expired)
    if (timer->dpc_) KeInsertQueueDpc(timer->dpc_, nullptr, nullptr);
}

namespace {

void TimerThread() {
  Timers& t = T();
  std::unique_lock l(t.mu);
  while (!t.stopping) {
    if (t.set.empty()) {
      // Nothing is set: wait for a change without waiting on the clock.
      t.cv.wait(l);
      continue;
    }
    Millis due = kForever;
    for (KTimer* timer : t.set) due = std::min(due, timer->due_);
    // With timers due at 50 and 80 the wait runs to 50; a timer set for 20 meanwhile raises the
    // count, which ends the wait, and the loop picks the new earliest time.
    uint64_t changes = t.changes;
    CurrentClock().WaitUntil(l, t.cv, due, [&] { return t.stopping || t.changes != changes; });
    ExpireTimers(CurrentClock().Now());
  }
}

}  // namespace

KTimer::~KTimer() {
  Timers& t = T();
  std::lock_guard g(t.mu);
  auto it = std::find(t.set.begin(), t.set.end(), this);
  if (it != t.set.end()) {
    t.set.erase(it);
    ++t.changes;
    t.cv.notify_all();
    ReportKernelFault("timer destroyed while set");
  }
}

bool KeSetTimer(KTimer* timer, Millis due_in, KDpc* dpc) {
  Timers& t = T();
  std::lock_guard g(t.mu);
  bool was_set = timer->set_;
  {
    std::lock_guard d(DispatcherObject::Lock());
    timer->signalled_ = false;
  }
  timer->due_ = platform::DeadlineAfter(due_in);
  timer->dpc_ = dpc;
  // A timer already in the set just gets its new due time and DPC; pushing it again would leave
  // two entries.
  if (!was_set) {
    timer->set_ = true;
    t.set.push_back(timer);
  }
  ++t.changes;
  StartTimerThread();
  t.cv.notify_all();
  return was_set;
}

// Leaves the signal as it is and does not take back a DPC that an earlier expiry queued.
bool KeCancelTimer(KTimer* timer) {
  Timers& t = T();
  std::lock_guard g(t.mu);
  if (!timer->set_) return false;
  timer->set_ = false;
  t.set.erase(std::find(t.set.begin(), t.set.end(), timer));
  ++t.changes;
  t.cv.notify_all();
  return true;
}

bool KeReadStateTimer(KTimer* timer) {
  std::lock_guard d(DispatcherObject::Lock());
  return timer->signalled_;
}

// Stops the timer thread first, as it queues DPCs, and only then lets the DPC thread drain its
// queue. Must not be called from a DPC routine, whose thread would join itself.
size_t KeStopTimers() {
  Timers& t = T();
  size_t left;
  std::thread timer_thread;
  {
    std::lock_guard g(t.mu);
    left = t.set.size();
    for (KTimer* timer : t.set) timer->set_ = false;
    t.set.clear();
    t.stopping = true;
    t.cv.notify_all();
    // Moved out so that the join runs without the lock, which the thread needs to leave its wait;
    // a later KeSetTimer can then start a new thread.
    timer_thread.swap(t.thread);
  }
  if (timer_thread.joinable()) timer_thread.join();
  Dpcs& d = D();
  std::thread dpc_thread;
  {
    std::lock_guard g(d.mu);
    d.stopping = true;
    d.cv.notify_all();
    dpc_thread.swap(d.thread);
  }
  if (dpc_thread.joinable()) dpc_thread.join();
  return left;
}

}  // namespace platform::nt
