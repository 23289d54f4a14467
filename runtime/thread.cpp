// The runtime lock, blocking and waking, system contexts, thread properties, sleeping, yielding
// and time-outs, over the VMM stand-in's atomic sections, BlockOnId/SignalId and global
// time-outs.
//
// The lock's state (holder, waiter list, system-context count) and every context's block count,
// timed-out flag and pending time-out change only inside a VMM atomic section. A context parks on
// its own address as the block identifier, both when it waits for the lock and in ThreadBlock;
// the count makes the two uses exclusive (an unblock signals only when it ends a block).
#include "runtime/thread.h"

#include <cstring>
#include <new>

#include "runtime/heap.h"

namespace runtime {

namespace vmm = platform::vmm;

struct PROPERTY_NODE {
  PROPERTY_NODE* next;
  uint32_t value;
  uint32_t name_length;
  char name[1];  // name_length bytes and a NUL
};

namespace {

struct RuntimeLock {
  THREAD_CONTEXT* holder = nullptr;
  THREAD_CONTEXT* first_waiter = nullptr;
  THREAD_CONTEXT* last_waiter = nullptr;
  uint32_t system_contexts = 0;
};
RuntimeLock g_lock;  // changed only inside an atomic section

vmm::BlockId IdOf(const void* p) { return reinterpret_cast<vmm::BlockId>(p); }

void InitContext(THREAD_CONTEXT* ctx) {
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->magic = kThreadMagic;
  ctx->vmm_thread = vmm::CurrentThread();
  ctx->one = 1;
}

// Joins the end of the waiter list and parks until the lock is handed on. Inside one atomic
// section.
void QueueBehindLocked(THREAD_CONTEXT* ctx) {
  ctx->next_waiter = nullptr;
  if (g_lock.last_waiter)
    g_lock.last_waiter->next_waiter = ctx;
  else
    g_lock.first_waiter = ctx;
  g_lock.last_waiter = ctx;
  vmm::BlockOnId(IdOf(ctx));
}

// Takes the runtime lock for `ctx`, waiting in arrival order. Inside one atomic section.
void TakeLockLocked(THREAD_CONTEXT* ctx) {
  while (g_lock.holder != nullptr && g_lock.holder != ctx) QueueBehindLocked(ctx);
  g_lock.holder = ctx;
  ctx->lock_time = vmm::SystemTime();
}

// Releases the lock and wakes the first waiter. Inside an atomic section.
void ReleaseLockLocked() {
  g_lock.holder = nullptr;
  THREAD_CONTEXT* w = g_lock.first_waiter;
  if (w == nullptr) return;
  g_lock.first_waiter = w->next_waiter;
  if (g_lock.first_waiter == nullptr) g_lock.last_waiter = nullptr;
  w->next_waiter = nullptr;
  vmm::SignalId(IdOf(w));
}

THREAD_CONTEXT* ActiveLocked() {
  THREAD_CONTEXT* h = g_lock.holder;
  return (h != nullptr && h->vmm_thread == vmm::CurrentThread()) ? h : nullptr;
}

// Counts one unblock. Inside an atomic section.
void UnblockLocked(THREAD_CONTEXT* ctx) {
  if (ctx->magic != kThreadMagic) return;
  TIMEOUT_RECORD* t = ctx->pending_timeout;
  ctx->pending_timeout = nullptr;
  // A scheduled time-out is disarmed here; its VMM time-out is cancelled by the thread that
  // scheduled it once it runs again (ThreadBlockTimeout), which keeps this call non-blocking.
  if (t != nullptr && t->state == kTimeoutScheduled) t->state = 0;
  if (ctx->block_count-- == 1) vmm::SignalId(IdOf(ctx));
}

// The wake of ThreadBlockTimeout. It runs inside the firing's atomic section (as event-time
// callbacks are atomic on the VMM), so a thread woken otherwise never sees a late timed-out flag.
void WakeTimedOutLocked(THREAD_CONTEXT* ctx) {
  if (ctx->magic != kThreadMagic) return;
  ctx->timed_out = 1;
  UnblockLocked(ctx);
}
void WakeTimedOut(uintptr_t context) {
  vmm::InterruptGuard g;
  WakeTimedOutLocked(reinterpret_cast<THREAD_CONTEXT*>(context));
}

void FireTimeout(void* reference) {
  auto* rec = static_cast<TIMEOUT_RECORD*>(reference);
  void (*cb)(uintptr_t);
  uintptr_t context;
  {
    vmm::InterruptGuard g;
    if (rec->state != kTimeoutScheduled) return;
    rec->state = kTimeoutFired;
    rec->handle = 0;
    cb = rec->callback;
    context = rec->context;
    if (cb == &WakeTimedOut) {
      WakeTimedOutLocked(reinterpret_cast<THREAD_CONTEXT*>(context));
      return;
    }
  }
  cb(context);
}

// Time-outs scheduled without a record keep one of their own, freed once fired.
void FireOwnedTimeout(void* reference) {
  FireTimeout(reference);
  delete static_cast<TIMEOUT_RECORD*>(reference);
}
// What ScheduleTimeout returns for such a time-out: a record that reads as fired, so that
// CancelTimeout of it does nothing.
TIMEOUT_RECORD g_unowned_record = {kTimeoutFired, 0, nullptr, 0};

void SignalSleeper(void* reference) { vmm::SignalId(IdOf(reference)); }

void FreeProperties(THREAD_CONTEXT* ctx) {
  PROPERTY_NODE* n = ctx->properties;
  ctx->properties = nullptr;
  while (n != nullptr) {
    PROPERTY_NODE* next = n->next;
    runtime::free(n);
    n = next;
  }
}

PROPERTY_NODE* FindProperty(THREAD_CONTEXT* ctx, const char* name) {
  size_t len = std::strlen(name);
  for (PROPERTY_NODE* n = ctx->properties; n != nullptr; n = n->next)
    if (n->name_length == len && std::memcmp(n->name, name, len) == 0) return n;
  return nullptr;
}

THREAD_CONTEXT* RequireActive(const char* what) {
  THREAD_CONTEXT* ctx = ThreadActive();
  if (ctx == nullptr) vmm::FatalError(std::string(what) + " called outside a runtime thread");
  return ctx;
}

struct StartData {
  THREAD_CONTEXT* creator;
  void (*function)(uintptr_t);
  uintptr_t argument;
  THREAD_CONTEXT* result;
};

void StartedThread(uintptr_t data) {
  THREAD_CONTEXT ctx;
  InitContext(&ctx);
  auto* start = reinterpret_cast<StartData*>(data);
  void (*function)(uintptr_t) = start->function;
  uintptr_t argument = start->argument;
  THREAD_CONTEXT* creator = start->creator;
  {
    vmm::InterruptGuard g;
    start->result = &ctx;
    UnblockLocked(creator);  // `start` lives on the creator's stack: not touched after this
  }
  vmm::DisableInterrupts();
  TakeLockLocked(&ctx);
  vmm::EnableInterrupts();
  function(argument);
  FreeProperties(&ctx);
  vmm::DisableInterrupts();
  ctx.magic = 0;
  if (g_lock.holder == &ctx) ReleaseLockLocked();
  vmm::EnableInterrupts();
}

}  // namespace

THREAD_CONTEXT* ThreadActive() {
  vmm::InterruptGuard g;
  return ActiveLocked();
}

void ThreadNop() {}

void ThreadBlock() {
  THREAD_CONTEXT* ctx = RequireActive("ThreadBlock");
  vmm::DisableInterrupts();
  if (++ctx->block_count > 0) {
    ReleaseLockLocked();
    vmm::BlockOnId(IdOf(ctx));
    TakeLockLocked(ctx);
  }
  vmm::EnableInterrupts();
}

void ThreadUnblock(THREAD_CONTEXT* context) {
  if (context == nullptr) return;
  vmm::InterruptGuard g;
  UnblockLocked(context);
}

int ThreadBlockTimeout(uint32_t ms) {
  if (ms == 0) return 0;
  THREAD_CONTEXT* ctx = RequireActive("ThreadBlockTimeout");
  {
    vmm::InterruptGuard g;
    ctx->timed_out = 0;
  }
  TIMEOUT_RECORD rec{};
  if (ScheduleTimeout(ms, &WakeTimedOut, reinterpret_cast<uintptr_t>(ctx), &rec) != nullptr) {
    vmm::InterruptGuard g;
    if (rec.state == kTimeoutScheduled) ctx->pending_timeout = &rec;
  }
  ThreadBlock();
  // Make sure the VMM time-out can no longer reach `rec` before it goes out of scope.
  CancelTimeout(&rec);
  vmm::InterruptGuard g;
  if (ctx->pending_timeout == &rec) ctx->pending_timeout = nullptr;
  bool timed_out = ctx->timed_out != 0;
  ctx->timed_out = 0;
  return timed_out ? 0 : 1;
}

void ThreadSleep(uint32_t ms) {
  THREAD_CONTEXT* ctx = ThreadActive();
  vmm::DisableInterrupts();
  if (ctx != nullptr) {
    if (ms == 0) {
      // Hand the lock to the first waiter (if any) and queue up behind it.
      if (g_lock.first_waiter != nullptr) {
        ReleaseLockLocked();
        QueueBehindLocked(ctx);
        TakeLockLocked(ctx);
      }
      vmm::EnableInterrupts();
      return;
    }
    ReleaseLockLocked();
  }
  if (ms != 0) {
    int sleeper = 0;  // its address names the wait
    if (vmm::SetGlobalTimeout(ms, &SignalSleeper, &sleeper) != 0) vmm::BlockOnId(IdOf(&sleeper));
  }
  if (ctx != nullptr) TakeLockLocked(ctx);
  vmm::EnableInterrupts();
}

void ThreadSystemYield() {
  THREAD_CONTEXT* ctx = ThreadActive();
  if (ctx == nullptr) return;
  if (vmm::SystemTime() - ctx->lock_time > 100) ThreadSleep(50);
}

THREAD_CONTEXT* ThreadStart(void (*function)(uintptr_t), uintptr_t argument) {
  THREAD_CONTEXT* creator = RequireActive("ThreadStart");
  if (function == nullptr) return nullptr;
  StartData start{creator, function, argument, nullptr};
  if (!vmm::CreateRing0Thread(&StartedThread, reinterpret_cast<uintptr_t>(&start))) return nullptr;
  // The new thread unblocks the creator once it has taken what it needs from `start`.
  vmm::DisableInterrupts();
  while (start.result == nullptr) {
    vmm::EnableInterrupts();
    ThreadBlock();
    vmm::DisableInterrupts();
  }
  vmm::EnableInterrupts();
  return start.result;
}

THREAD_CONTEXT* ThreadCreateSystemContext(void* buffer96) {
  auto* ctx = static_cast<THREAD_CONTEXT*>(buffer96);
  if (ctx == nullptr || reinterpret_cast<uintptr_t>(ctx) % alignof(THREAD_CONTEXT) != 0)
    vmm::FatalError("ThreadCreateSystemContext: unaligned context buffer");
  new (ctx) THREAD_CONTEXT;
  InitContext(ctx);
  vmm::DisableInterrupts();
  ++g_lock.system_contexts;
  THREAD_CONTEXT* outer = ActiveLocked();
  if (outer != nullptr) {
    ctx->outer = outer;
    ctx->lock_time = outer->lock_time;
    g_lock.holder = ctx;
  } else {
    TakeLockLocked(ctx);
  }
  vmm::EnableInterrupts();
  return ctx;
}

void ThreadDestroySystemContext(THREAD_CONTEXT* context) {
  if (context == nullptr || context->magic != kThreadMagic) return;
  FreeProperties(context);
  vmm::InterruptGuard g;
  if (g_lock.holder == context) {
    if (context->outer != nullptr) {
      g_lock.holder = context->outer;
    } else {
      ReleaseLockLocked();
    }
  }
  context->magic = 0;
  --g_lock.system_contexts;
}

uint32_t ThreadSystemBusy() {
  vmm::InterruptGuard g;
  return (g_lock.system_contexts > 0 || g_lock.first_waiter != nullptr) ? 1 : 0;
}

int ThreadSetProperty(THREAD_CONTEXT* context, const char* name, uint32_t value) {
  if (context == nullptr || name == nullptr || context->magic != kThreadMagic) return 0;
  if (PROPERTY_NODE* n = FindProperty(context, name)) {
    n->value = value;
    return 1;
  }
  size_t len = std::strlen(name);
  if (len > 0xFFFF) return 0;
  auto* n = static_cast<PROPERTY_NODE*>(
      runtime::malloc(static_cast<uint32_t>(offsetof(PROPERTY_NODE, name) + len + 1)));
  if (n == nullptr) return 0;
  n->value = value;
  n->name_length = static_cast<uint32_t>(len);
  std::memcpy(n->name, name, len + 1);
  n->next = context->properties;
  context->properties = n;
  return 1;
}

uint32_t ThreadGetProperty(THREAD_CONTEXT* context, const char* name) {
  if (context == nullptr || name == nullptr || context->magic != kThreadMagic) return 0;
  PROPERTY_NODE* n = FindProperty(context, name);
  return n ? n->value : 0;
}

uintptr_t ThreadBeginPreemptive(THREAD_CONTEXT* context) {
  if (context == nullptr) return 0;
  vmm::InterruptGuard g;
  if (g_lock.holder != context || ActiveLocked() != context) return 0;
  ReleaseLockLocked();
  return reinterpret_cast<uintptr_t>(context);
}

void ThreadEndPreemptive(uintptr_t token) {
  if (token == 0) return;
  vmm::InterruptGuard g;
  TakeLockLocked(reinterpret_cast<THREAD_CONTEXT*>(token));
}

uint32_t GetTimer() { return vmm::SystemTime(); }

TIMEOUT_RECORD* ScheduleTimeout(uint32_t ms, void (*callback)(uintptr_t), uintptr_t context,
                                TIMEOUT_RECORD* record) {
  if (callback == nullptr) return nullptr;
  bool owned = record == nullptr;
  TIMEOUT_RECORD* rec = owned ? new (std::nothrow) TIMEOUT_RECORD{} : record;
  if (rec == nullptr) return nullptr;
  {
    vmm::InterruptGuard g;
    rec->state = kTimeoutScheduled;
    rec->handle = 0;
    rec->callback = callback;
    rec->context = context;
  }
  vmm::TimeoutHandle h =
      vmm::SetGlobalTimeout(ms, owned ? &FireOwnedTimeout : &FireTimeout, rec);
  if (h == 0) {
    if (owned) {
      delete rec;
      return nullptr;
    }
    vmm::InterruptGuard g;
    rec->state = 0;
    return nullptr;
  }
  if (owned) return &g_unowned_record;
  vmm::InterruptGuard g;
  // Kept even when an unblock disarmed the record meanwhile: CancelTimeout needs it to withdraw
  // the VMM time-out. A fired record keeps handle 0.
  if (rec->state != kTimeoutFired) rec->handle = h;
  return rec;
}

void CancelTimeout(TIMEOUT_RECORD* record) {
  if (record == nullptr) return;
  vmm::TimeoutHandle h;
  {
    vmm::InterruptGuard g;
    if (record->state == kTimeoutFired) return;
    record->state = 0;
    h = record->handle;
  }
  vmm::CancelGlobalTimeout(h);
}

}  // namespace runtime
