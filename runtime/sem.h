// Semaphores (recursive locks handed over first-come first-served, with an optional time-out)
// and queues of three-word messages with one blocking reader, for runtime threads.
//
// Locking: every call except QueueWrite is made by a runtime thread holding the runtime lock;
// waits release it. QueueWrite may be called from any thread (time-out callbacks, completions).
#pragma once

#include <cstdint>

#include "runtime/thread.h"

namespace runtime {

// A message word holds a number or an address.
using Word = uintptr_t;

struct SEM_WAIT;

struct SEM_RECORD {
  uint32_t magic;  // kSemMagic
  THREAD_CONTEXT* owner;
  uint32_t count;
  SEM_WAIT* first_waiter;
  SEM_WAIT* last_waiter;
};
inline constexpr uint32_t kSemMagic = 0x204D4553;  // 'SEM '

struct QUEUE_NODE;

struct QUEUE_RECORD {
  uint32_t magic;  // kQueueMagic
  QUEUE_NODE* first;
  QUEUE_NODE** tail;  // the last node's link, or &first when empty
  THREAD_CONTEXT* reader;
  SEM_RECORD* sem;
};
inline constexpr uint32_t kQueueMagic = 0x24515545;

inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;
// QueueReadTimeout flags.
inline constexpr uint32_t kQueueWait = 1;
inline constexpr uint32_t kQueuePeek = 2;

SEM_RECORD* SemAlloc();
void SemFree(SEM_RECORD* sem);
// 1 when acquired, 0 on time-out. 0 ms only tries; kWaitForever waits without limit.
int SemLockTimeout(SEM_RECORD* sem, uint32_t ms);
void SemLock(SEM_RECORD* sem);
void SemUnlock(SEM_RECORD* sem);
// 1 when the calling runtime thread owns the semaphore.
int SemCheck(SEM_RECORD* sem);

QUEUE_RECORD* QueueAlloc();
void QueueFree(QUEUE_RECORD* queue);
// 0 only when no node can be had (the message is lost).
int QueueWrite(QUEUE_RECORD* queue, Word a, Word b, Word c);
// 1 with a message, 0 with none. kQueueWait waits up to `ms` (kWaitForever: without limit);
// kQueuePeek leaves the message queued. Each out pointer may be null.
int QueueReadTimeout(QUEUE_RECORD* queue, uint32_t flags, uint32_t ms, Word* a, Word* b, Word* c);
int QueueRead(QUEUE_RECORD* queue, uint32_t flags, Word* a, Word* b, Word* c);

// Frees the runtime-wide list of spare queue nodes (system exit).
void QueueReleaseSpareNodes();

}  // namespace runtime
