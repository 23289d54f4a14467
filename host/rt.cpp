// The host core's runtime services: the driver runtime's own functions.
#include "host/rt.h"

#include "runtime/sem.h"
#include "runtime/thread.h"

namespace host::rt {

// Passes the host core's calls on to the driver runtime, turning its integer results into bool and
// its message words into 32-bit values. The property calls first look up the calling thread's
// context, so a thread without one reads 0 and cannot store.
Thread* Active() { return runtime::ThreadActive(); }

// The context is built in this object's own buffer, which is declared first and so exists by now.
SystemContext::SystemContext() : context_(runtime::ThreadCreateSystemContext(&buffer_)) {}

SystemContext::~SystemContext() { runtime::ThreadDestroySystemContext(context_); }

void Block() { runtime::ThreadBlock(); }
bool BlockTimeout(uint32_t ms) { return runtime::ThreadBlockTimeout(ms) != 0; }
// Null is ignored, so a caller need not test for a missing waiter.
void Unblock(Thread* thread) {
  if (thread != nullptr) runtime::ThreadUnblock(thread);
}
void Sleep(uint32_t ms) { runtime::ThreadSleep(ms); }

Semaphore* SemAlloc() { return runtime::SemAlloc(); }
void SemFree(Semaphore* sem) { runtime::SemFree(sem); }
void SemLock(Semaphore* sem) { runtime::SemLock(sem); }
void SemUnlock(Semaphore* sem) { runtime::SemUnlock(sem); }

// A result of 0 does not tell an absent property from a missing context.
uint32_t GetProperty(const char* name) {
  runtime::THREAD_CONTEXT* self = runtime::ThreadActive();
  return self == nullptr ? 0 : runtime::ThreadGetProperty(self, name);
}

bool SetProperty(const char* name, uint32_t value) {
  runtime::THREAD_CONTEXT* self = runtime::ThreadActive();
  return self != nullptr && runtime::ThreadSetProperty(self, name, value) != 0;
}

Queue* QueueAlloc() { return runtime::QueueAlloc(); }
void QueueFree(Queue* queue) { runtime::QueueFree(queue); }

bool QueueWrite(Queue* queue, uint32_t a, uint32_t b, uint32_t c) {
  return runtime::QueueWrite(queue, a, b, c) != 0;
}

bool QueueRead(Queue* queue, uint32_t flags, uint32_t ms, uint32_t* a, uint32_t* b, uint32_t* c) {
  // Read at the runtime's word width, then narrowed. On failure the caller's variables keep their
  // old values; a null output pointer skips that word.
  runtime::Word wa = 0, wb = 0, wc = 0;
  if (runtime::QueueReadTimeout(queue, flags, ms, &wa, &wb, &wc) == 0) return false;
  if (a != nullptr) *a = static_cast<uint32_t>(wa);
  if (b != nullptr) *b = static_cast<uint32_t>(wb);
  if (c != nullptr) *c = static_cast<uint32_t>(wc);
  return true;
}

Thread* ThreadStart(void (*fn)(uintptr_t), uintptr_t arg) {
  return runtime::ThreadStart(fn, arg);
}

uint32_t GetTimer() { return runtime::GetTimer(); }

}  // namespace host::rt
