// Semaphores and message queues for runtime threads.
//
// A semaphore's fields change only under the runtime lock. A queue's node list, its reader field
// and the runtime-wide list of spare nodes change inside a VMM atomic section, because QueueWrite
// may come from threads that do not hold the runtime lock.
#include "runtime/sem.h"

#include "platform/core/sync.h"
#include "runtime/heap.h"

namespace runtime {

namespace vmm = platform::vmm;

struct SEM_WAIT {
  uint32_t magic;  // kSemWaitMagic
  uint32_t granted;
  THREAD_CONTEXT* waiter;
  SEM_WAIT* next;
};

struct QUEUE_NODE {
  Word words[3];
  QUEUE_NODE* next;
};

namespace {

constexpr uint32_t kSemWaitMagic = 0x4B424D53;  // 'SMBK'

QUEUE_NODE* g_spare_nodes = nullptr;  // inside an atomic section

bool LiveSem(const SEM_RECORD* sem) { return sem != nullptr && sem->magic == kSemMagic; }
bool LiveQueue(const QUEUE_RECORD* q) { return q != nullptr && q->magic == kQueueMagic; }

void RemoveWaiter(SEM_RECORD* sem, SEM_WAIT* w) {
  SEM_WAIT* prev = nullptr;
  for (SEM_WAIT* it = sem->first_waiter; it != nullptr; prev = it, it = it->next) {
    if (it != w) continue;
    if (prev)
      prev->next = it->next;
    else
      sem->first_waiter = it->next;
    if (sem->last_waiter == it) sem->last_waiter = prev;
    return;
  }
}

// Milliseconds left until `deadline` on the current clock (0 when it has passed).
uint32_t Remaining(platform::Millis deadline) {
  platform::Millis now = platform::CurrentClock().Now();
  if (now >= deadline) return 0;
  platform::Millis left = deadline - now;
  return left >= kWaitForever ? kWaitForever - 1 : static_cast<uint32_t>(left);
}

}  // namespace

SEM_RECORD* SemAlloc() {
  auto* sem = static_cast<SEM_RECORD*>(malloc(sizeof(SEM_RECORD)));
  if (sem == nullptr) return nullptr;
  sem->magic = kSemMagic;
  sem->owner = nullptr;
  sem->count = 0;
  sem->first_waiter = sem->last_waiter = nullptr;
  return sem;
}

void SemFree(SEM_RECORD* sem) {
  if (!LiveSem(sem)) return;
  sem->magic = 0;
  free(sem);
}

int SemLockTimeout(SEM_RECORD* sem, uint32_t ms) {
  THREAD_CONTEXT* self = ThreadActive();
  if (self == nullptr || !LiveSem(sem)) return 0;
  if (sem->owner == nullptr) {
    sem->owner = self;
    sem->count = 1;
    return 1;
  }
  if (sem->owner == self) {
    ++sem->count;  // a waiter that was handed the semaphore counts itself in from 0
    return 1;
  }
  if (ms == 0) return 0;
  SEM_WAIT w{kSemWaitMagic, 0, self, nullptr};
  if (sem->last_waiter)
    sem->last_waiter->next = &w;
  else
    sem->first_waiter = &w;
  sem->last_waiter = &w;
  if (ms == kWaitForever) {
    // Extra wake-ups (an unblock counted earlier) do not end the wait; only the grant does.
    while (!w.granted) ThreadBlock();
  } else {
    platform::Millis deadline = platform::DeadlineAfter(ms);
    for (;;) {
      uint32_t left = Remaining(deadline);
      int woken = left ? ThreadBlockTimeout(left) : 0;
      if (w.granted) {
        // Granted after the time ran out: the grant's wake-up is still counted; consume it.
        if (!woken) ThreadBlock();
        break;
      }
      if (!woken) {
        RemoveWaiter(sem, &w);
        return 0;
      }
    }
  }
  ++sem->count;  // the unlocker made us the owner with count 0
  return 1;
}

void SemLock(SEM_RECORD* sem) { SemLockTimeout(sem, kWaitForever); }

void SemUnlock(SEM_RECORD* sem) {
  if (!LiveSem(sem) || sem->count == 0 || sem->owner != ThreadActive()) return;
  if (--sem->count > 0) return;
  SEM_WAIT* w = sem->first_waiter;
  if (w == nullptr) {
    sem->owner = nullptr;
    return;
  }
  sem->first_waiter = w->next;
  if (sem->first_waiter == nullptr) sem->last_waiter = nullptr;
  w->granted = 1;
  sem->owner = w->waiter;
  ThreadUnblock(w->waiter);
}

int SemCheck(SEM_RECORD* sem) {
  if (!LiveSem(sem)) return 0;
  THREAD_CONTEXT* self = ThreadActive();
  return (sem->count != 0 && self != nullptr && sem->owner == self) ? 1 : 0;
}

QUEUE_RECORD* QueueAlloc() {
  auto* q = static_cast<QUEUE_RECORD*>(malloc(sizeof(QUEUE_RECORD)));
  if (q == nullptr) return nullptr;
  q->sem = SemAlloc();
  if (q->sem == nullptr) {
    free(q);
    return nullptr;
  }
  q->first = nullptr;
  q->tail = &q->first;
  q->reader = nullptr;
  q->magic = kQueueMagic;
  return q;
}

void QueueFree(QUEUE_RECORD* queue) {
  if (!LiveQueue(queue)) return;
  {
    vmm::InterruptGuard g;
    queue->magic = 0;
    while (QUEUE_NODE* n = queue->first) {
      queue->first = n->next;
      n->next = g_spare_nodes;
      g_spare_nodes = n;
    }
    queue->tail = &queue->first;
  }
  SemFree(queue->sem);
  free(queue);
}

int QueueWrite(QUEUE_RECORD* queue, Word a, Word b, Word c) {
  if (queue == nullptr) return 0;
  QUEUE_NODE* n;
  {
    vmm::InterruptGuard g;
    n = g_spare_nodes;
    if (n) g_spare_nodes = n->next;
  }
  if (n == nullptr) n = static_cast<QUEUE_NODE*>(malloc(sizeof(QUEUE_NODE)));
  if (n == nullptr) return 0;
  n->words[0] = a;
  n->words[1] = b;
  n->words[2] = c;
  n->next = nullptr;
  vmm::InterruptGuard g;
  if (!LiveQueue(queue)) {
    n->next = g_spare_nodes;
    g_spare_nodes = n;
    return 0;
  }
  *queue->tail = n;
  queue->tail = &n->next;
  if (THREAD_CONTEXT* reader = queue->reader) {
    queue->reader = nullptr;
    ThreadUnblock(reader);
  }
  return 1;
}

int QueueReadTimeout(QUEUE_RECORD* queue, uint32_t flags, uint32_t ms, Word* a, Word* b,
                     Word* c) {
  THREAD_CONTEXT* self = ThreadActive();
  if (self == nullptr || !LiveQueue(queue)) return 0;
  uint32_t wait = (flags & kQueueWait) ? ms : 0;
  platform::Millis deadline = 0;
  bool first_pass = true;
  auto empty = [&] {
    vmm::InterruptGuard g;
    return queue->first == nullptr;
  };
  // Registers as the reader when the queue is still empty; false when a message is there.
  auto register_reader = [&] {
    vmm::InterruptGuard g;
    if (queue->first != nullptr) return false;
    queue->reader = self;
    return true;
  };
  // Leaves the reader field; false when a writer already took us off it.
  auto unregister = [&] {
    vmm::InterruptGuard g;
    if (queue->reader != self) return false;
    queue->reader = nullptr;
    return true;
  };
  while (empty()) {
    if (wait == 0) return 0;
    if (wait == kWaitForever) {
      SemLock(queue->sem);
      if (register_reader()) {
        ThreadBlock();
        unregister();
      }
      SemUnlock(queue->sem);
      continue;
    }
    if (first_pass) {
      deadline = platform::DeadlineAfter(wait);
      first_pass = false;
    }
    uint32_t left = Remaining(deadline);
    if (left == 0) break;
    if (SemLockTimeout(queue->sem, left)) {
      left = Remaining(deadline);
      if (left != 0 && register_reader()) {
        int woken = ThreadBlockTimeout(left);
        bool taken_off_by_writer = !unregister();
        // A writer took us off after the time ran out: its wake-up is counted; consume it.
        if (!woken && taken_off_by_writer) ThreadBlock();
      }
      SemUnlock(queue->sem);
    }
    if (Remaining(deadline) == 0) break;
  }
  vmm::InterruptGuard g;
  QUEUE_NODE* n = queue->first;
  if (n == nullptr) return 0;
  if (a) *a = n->words[0];
  if (b) *b = n->words[1];
  if (c) *c = n->words[2];
  if (!(flags & kQueuePeek)) {
    queue->first = n->next;
    if (queue->first == nullptr) queue->tail = &queue->first;
    n->next = g_spare_nodes;
    g_spare_nodes = n;
  }
  return 1;
}

int QueueRead(QUEUE_RECORD* queue, uint32_t flags, Word* a, Word* b, Word* c) {
  return QueueReadTimeout(queue, flags, kWaitForever, a, b, c);
}

void QueueReleaseSpareNodes() {
  QUEUE_NODE* n;
  {
    vmm::InterruptGuard g;
    n = g_spare_nodes;
    g_spare_nodes = nullptr;
  }
  while (n != nullptr) {
    QUEUE_NODE* next = n->next;
    free(n);
    n = next;
  }
}

}  // namespace runtime
