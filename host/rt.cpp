// The runtime services of the host core over platform threads and the current clock.
#include "host/rt.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/sync.h"

namespace host::rt {

struct Thread {
  int block_count = 0;  // blocks minus wake-ups
  bool signalled = false;
  std::condition_variable cv;
  std::map<std::string, uint32_t> properties;
  int context_depth = 0;
};

struct Semaphore {
  Thread* owner = nullptr;
  int count = 0;
  std::deque<Thread*> waiters;
};

struct Queue {
  std::mutex mu;
  std::deque<uint32_t> words;
  Thread* reader = nullptr;
};

namespace {

std::mutex g_runtime_lock;
std::mutex g_wake_mu;  // guards block counts, which wake-ups change without the runtime lock
thread_local Thread* t_thread = nullptr;
thread_local bool t_holds_lock = false;

void ReleaseLock() {
  t_holds_lock = false;
  g_runtime_lock.unlock();
}

void TakeLock() {
  g_runtime_lock.lock();
  t_holds_lock = true;
}

}  // namespace

Thread* Active() { return t_holds_lock ? t_thread : nullptr; }

SystemContext::SystemContext() {
  if (t_thread == nullptr) t_thread = new Thread;
  if (t_thread->context_depth++ == 0) TakeLock();
}

SystemContext::~SystemContext() {
  if (--t_thread->context_depth == 0) {
    t_thread->properties.clear();
    ReleaseLock();
    delete t_thread;
    t_thread = nullptr;
  }
}

namespace {

// Waits for a wake-up with the runtime lock released. Returns false on time-out, in which case
// the block is counted off again.
bool WaitWake(platform::Millis ms) {
  Thread* self = t_thread;
  std::unique_lock w(g_wake_mu);
  if (++self->block_count <= 0) return true;
  ReleaseLock();
  platform::Millis deadline = platform::DeadlineAfter(ms);
  bool woken = platform::CurrentClock().WaitUntil(w, self->cv, deadline,
                                                  [self] { return self->signalled; });
  if (woken) {
    self->signalled = false;
  } else {
    --self->block_count;
  }
  w.unlock();
  TakeLock();
  return woken;
}

}  // namespace

void Block() { WaitWake(platform::kForever); }

bool BlockTimeout(uint32_t ms) {
  if (ms == 0) return false;
  return WaitWake(ms == kWaitForever ? platform::kForever : ms);
}

void Unblock(Thread* thread) {
  if (thread == nullptr) return;
  std::lock_guard w(g_wake_mu);
  if (--thread->block_count == 0) {
    thread->signalled = true;
    thread->cv.notify_all();
  }
}

void Sleep(uint32_t ms) {
  ReleaseLock();
  if (ms != 0) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    platform::CurrentClock().WaitUntil(l, cv, platform::DeadlineAfter(ms), [] { return false; });
  } else {
    std::this_thread::yield();
  }
  TakeLock();
}

Semaphore* SemAlloc() { return new Semaphore; }

void SemFree(Semaphore* sem) { delete sem; }

void SemLock(Semaphore* sem) {
  Thread* self = Active();
  if (sem->owner == nullptr) {
    sem->owner = self;
    sem->count = 1;
    return;
  }
  if (sem->owner == self) {
    ++sem->count;
    return;
  }
  sem->waiters.push_back(self);
  while (sem->owner != self) Block();
}

void SemUnlock(Semaphore* sem) {
  if (sem->owner == nullptr || sem->count == 0) return;
  if (--sem->count > 0) return;
  if (sem->waiters.empty()) {
    sem->owner = nullptr;
    return;
  }
  Thread* next = sem->waiters.front();
  sem->waiters.pop_front();
  sem->owner = next;  // handed over: the waiter owns it when it runs
  sem->count = 1;
  Unblock(next);
}

uint32_t GetProperty(const char* name) {
  Thread* self = Active();
  if (self == nullptr) return 0;
  auto it = self->properties.find(name);
  return it == self->properties.end() ? 0 : it->second;
}

bool SetProperty(const char* name, uint32_t value) {
  Thread* self = Active();
  if (self == nullptr) return false;
  self->properties[name] = value;
  return true;
}

Queue* QueueAlloc() { return new Queue; }

void QueueFree(Queue* queue) { delete queue; }

bool QueueWrite(Queue* queue, uint32_t a, uint32_t b, uint32_t c) {
  Thread* reader;
  {
    std::lock_guard g(queue->mu);
    queue->words.push_back(a);
    queue->words.push_back(b);
    queue->words.push_back(c);
    reader = queue->reader;
    queue->reader = nullptr;
  }
  Unblock(reader);
  return true;
}

bool QueueRead(Queue* queue, uint32_t flags, uint32_t ms, uint32_t* a, uint32_t* b, uint32_t* c) {
  Thread* self = Active();
  uint32_t wait = (flags & kQueueWait) ? ms : 0;
  platform::Millis deadline =
      wait == kWaitForever ? platform::kForever : platform::DeadlineAfter(wait);
  for (;;) {
    platform::Millis left;
    {
      std::lock_guard g(queue->mu);
      if (!queue->words.empty()) {
        if (a) *a = queue->words[0];
        if (b) *b = queue->words[1];
        if (c) *c = queue->words[2];
        if (!(flags & kQueuePeek)) queue->words.erase(queue->words.begin(), queue->words.begin() + 3);
        return true;
      }
      if (wait == 0) return false;
      platform::Millis now = platform::CurrentClock().Now();
      if (deadline != platform::kForever && now >= deadline) return false;
      left = deadline == platform::kForever ? platform::kForever : deadline - now;
      queue->reader = self;
    }
    if (WaitWake(left)) continue;
    bool woken_meanwhile;
    {
      std::lock_guard g(queue->mu);
      woken_meanwhile = queue->reader != self;
      if (!woken_meanwhile) queue->reader = nullptr;
    }
    if (woken_meanwhile) Block();  // a writer's wake-up is on its way; take it
  }
}

namespace {

struct StartSlot {
  void (*fn)(uintptr_t);
  uintptr_t arg;
  platform::Event started;
  Thread* thread = nullptr;
};

}  // namespace

Thread* ThreadStart(void (*fn)(uintptr_t), uintptr_t arg) {
  auto* slot = new StartSlot{fn, arg, platform::Event(true, false)};
  try {
    std::thread([slot] {
      SystemContext context;
      // The context exists once the runtime lock is taken, which the creator gives up below.
      void (*fn)(uintptr_t) = slot->fn;
      uintptr_t arg = slot->arg;
      slot->thread = t_thread;
      slot->started.Set();
      fn(arg);
    }).detach();
  } catch (...) {
    delete slot;
    return nullptr;
  }
  // Give the runtime lock up until the new thread has taken it and announced itself.
  ReleaseLock();
  slot->started.Wait();
  TakeLock();
  Thread* thread = slot->thread;
  delete slot;
  return thread;
}

uint32_t GetTimer() { return static_cast<uint32_t>(platform::CurrentClock().Now()); }

}  // namespace host::rt
