// Runtime threads: the one runtime lock, blocking and waking with counted wake-ups, system
// contexts for code entered from foreign threads, per-thread named properties, sleeping,
// yielding, the millisecond timer and one-shot time-outs.
//
// Locking rules. Every piece of kernel code that uses the runtime runs as a runtime thread and
// holds the runtime lock while it runs; it gives the lock up only at its blocking points:
// ThreadBlock, ThreadBlockTimeout, ThreadSleep, the semaphore and queue waits, and the stretch
// between ThreadBeginPreemptive and ThreadEndPreemptive. The heap, semaphores, queues, thread
// properties and the profile cache rely on that lock. Only ThreadUnblock and QueueWrite (and
// CancelTimeout / ScheduleTimeout) may be called without it. Waiters for the lock are served in
// arrival order.
//
// Wake-ups are counted per thread: a ThreadUnblock that arrives before the ThreadBlock makes the
// next ThreadBlock return at once.
//
// Every timed wait is measured on platform::CurrentClock(), so tests drive it with a
// VirtualClock. End every runtime thread before a test's VirtualClock goes away.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vmm/vmm.h"

namespace runtime {

struct PROPERTY_NODE;
struct TIMEOUT_RECORD;

// A runtime thread's context: on the stack of a thread that ThreadStart started, or in the
// caller's 96-byte buffer for a system context.
struct THREAD_CONTEXT {
  uint32_t magic;                          // kThreadMagic while alive
  platform::vmm::ThreadHandle vmm_thread;  // the thread that runs in this context
  uint8_t one;                             // 1
  uint8_t timed_out;                       // set by the wake of ThreadBlockTimeout
  int32_t block_count;                     // blocks minus unblocks
  TIMEOUT_RECORD* pending_timeout;         // the time-out of ThreadBlockTimeout, or null
  THREAD_CONTEXT* next_waiter;             // link in the runtime lock's waiter list
  PROPERTY_NODE* properties;               // newest first
  uint32_t lock_time;                      // GetTimer() when it last took the runtime lock
  THREAD_CONTEXT* outer;                   // the context this nested system context stands in for
};

inline constexpr uint32_t kThreadMagic = 0x44524854;  // 'THRD'
inline constexpr size_t kSystemContextSize = 96;
static_assert(sizeof(THREAD_CONTEXT) <= kSystemContextSize);

// The 96-byte buffer a caller keeps (normally on its stack) for a system context.
struct SystemContextBuffer {
  alignas(16) unsigned char bytes[kSystemContextSize];
};

// One-shot time-out, owned by the caller.
struct TIMEOUT_RECORD {
  uint32_t state;                          // kTimeoutScheduled, kTimeoutFired or 0
  platform::vmm::TimeoutHandle handle;     // 0 after firing
  void (*callback)(uintptr_t context);
  uintptr_t context;
};
inline constexpr uint32_t kTimeoutScheduled = 0xCA11BACC;
inline constexpr uint32_t kTimeoutFired = 0xCA11BAC2;

// The holder of the runtime lock when the calling thread is that holder, else null.
THREAD_CONTEXT* ThreadActive();
void ThreadNop();
// Counts one block on the current holder; when the count becomes positive, releases the runtime
// lock, parks until unblocked and takes the lock again.
void ThreadBlock();
// Counts one unblock on `context` and wakes it when that ends its block. Callable from any
// thread, with or without the runtime lock. Cancels the context's pending time-out.
void ThreadUnblock(THREAD_CONTEXT* context);
// Blocks for at most `ms` milliseconds: 1 when woken, 0 when the time ran out (0 ms: 0 at once).
int ThreadBlockTimeout(uint32_t ms);
// Releases the runtime lock for `ms` milliseconds (0: only lets a waiting thread run).
void ThreadSleep(uint32_t ms);
// Sleeps 50 ms when the caller has held the runtime lock for more than 100 ms.
void ThreadSystemYield();
// Called by a runtime thread: starts a runtime thread running function(argument) under the lock
// and returns its context once it has started; null when no thread can be created.
THREAD_CONTEXT* ThreadStart(void (*function)(uintptr_t), uintptr_t argument);
// Enters a runtime context on the calling (foreign) thread in the caller's buffer and takes the
// runtime lock. A thread that already holds the lock nests: the new context stands in for the
// outer one until it is destroyed.
THREAD_CONTEXT* ThreadCreateSystemContext(void* buffer96);
void ThreadDestroySystemContext(THREAD_CONTEXT* context);
// Nonzero while any system context exists or any thread waits for the runtime lock.
uint32_t ThreadSystemBusy();
// Per-thread named values ("ERRCODE"). Names are case-sensitive. Set returns 1, or 0 when memory
// is short; Get returns 0 for an absent name.
int ThreadSetProperty(THREAD_CONTEXT* context, const char* name, uint32_t value);
uint32_t ThreadGetProperty(THREAD_CONTEXT* context, const char* name);
// Lets other runtime threads run during a call that may block (NT hosts): releases the lock and
// returns a token for ThreadEndPreemptive, which takes it again. A null context or a context that
// does not hold the lock gives a 0 token, and a 0 token is skipped.
uintptr_t ThreadBeginPreemptive(THREAD_CONTEXT* context);
void ThreadEndPreemptive(uintptr_t token);

// Milliseconds since the system started, on the current clock.
uint32_t GetTimer();
// Calls callback(context) once after `ms` milliseconds, on the event thread (without the runtime
// lock: a callback may only unblock threads, write queues and set flags, or enter a system
// context). A null record makes the runtime keep its own record, which then cannot be cancelled.
// Returns the record, or null when the time-out is refused.
TIMEOUT_RECORD* ScheduleTimeout(uint32_t ms, void (*callback)(uintptr_t), uintptr_t context,
                                TIMEOUT_RECORD* record);
// Cancels a time-out that has not fired; a fired record and null are left alone. When it returns
// the callback will not start.
void CancelTimeout(TIMEOUT_RECORD* record);

}  // namespace runtime
