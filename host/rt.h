// The driver runtime's services as the host core uses them, in one place: the runtime lock
// that all host code holds between its blocking points, counted thread blocking and waking, the
// recursive semaphore, per-thread properties, three-word message queues, runtime threads and
// the millisecond timer. The runtime's model holds: one lock, released only while a thread
// blocks; wake-ups counted per thread, so a wake that comes before the block makes the block
// return at once.
#pragma once

#include <cstdint>

#include "runtime/sem.h"
#include "runtime/thread.h"

namespace host::rt {

using Thread = runtime::THREAD_CONTEXT;    // a runtime thread's context
using Semaphore = runtime::SEM_RECORD;     // recursive lock, handed to waiters in arrival order
using Queue = runtime::QUEUE_RECORD;       // three-word messages with one blocking reader

// The calling thread's context while it holds the runtime lock, else null.
Thread* Active();

// Brackets code entered from outside (tests, system callbacks) as a runtime thread: builds a
// context for the calling thread and takes the runtime lock; the destructor frees the thread's
// properties and releases the lock.
class SystemContext {
 public:
  SystemContext();
  ~SystemContext();
  SystemContext(const SystemContext&) = delete;
  SystemContext& operator=(const SystemContext&) = delete;

 private:
  runtime::SystemContextBuffer buffer_;
  Thread* context_;
};

// Counts one block on the calling thread; when no wake-up is pending, gives up the runtime lock
// until one arrives.
void Block();
// As Block, for at most `ms` milliseconds of the current clock. Returns false on time-out.
bool BlockTimeout(uint32_t ms);
// Counts one wake-up for `thread` (callable without the runtime lock).
void Unblock(Thread* thread);
// Gives up the runtime lock for `ms` milliseconds of the current clock.
void Sleep(uint32_t ms);

Semaphore* SemAlloc();
void SemFree(Semaphore* sem);
void SemLock(Semaphore* sem);
void SemUnlock(Semaphore* sem);

// Per-thread named values of the calling runtime thread; 0 reads as absent.
uint32_t GetProperty(const char* name);
bool SetProperty(const char* name, uint32_t value);

inline constexpr uint32_t kQueueWait = 0x1;
inline constexpr uint32_t kQueuePeek = 0x2;
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

Queue* QueueAlloc();
void QueueFree(Queue* queue);
// Appends a message and wakes a blocked reader (callable without the runtime lock).
bool QueueWrite(Queue* queue, uint32_t a, uint32_t b, uint32_t c);
// Takes (or with kQueuePeek only reads) the oldest message; with kQueueWait waits up to `ms`.
bool QueueRead(Queue* queue, uint32_t flags, uint32_t ms, uint32_t* a, uint32_t* b, uint32_t* c);

// Starts a runtime thread that runs fn(arg) under the runtime lock. Returns its context, or
// null when no thread could be made.
Thread* ThreadStart(void (*fn)(uintptr_t), uintptr_t arg);

// Milliseconds of the current clock, wrapping at 32 bits.
uint32_t GetTimer();

}  // namespace host::rt
