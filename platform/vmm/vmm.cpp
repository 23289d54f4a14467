// Atomic sections, thread blocking, ring-0 threads, global time-outs, pages, heap and the
// system services of the VMM stand-in.
#include "platform/vmm/vmm.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/sync.h"

namespace platform::vmm {

namespace {

// ---- Atomic sections and blocking ----
// Every piece of this state is created on first use and never destroyed, so that threads still
// running while the process exits find it intact.

struct Blocker {
  // A Blocker lives on the stack of the thread that waits in BlockOnId. The list holds only its
  // address, which is valid because the thread takes it off the list before it returns.
  BlockId id;
  bool signalled = false;
};

struct Scheduler {
  // One mutex serves all atomic sections, so only one thread at a time is inside any of them.
  std::mutex mu;  // held while some thread is inside an atomic section
  std::condition_variable cv;
  std::list<Blocker*> blocked;
};

Scheduler& Sched() {
  static Scheduler* s = new Scheduler;
  return *s;
}

// Nesting depth of the calling thread. Only the step from 0 to 1 locks the mutex and only the step
// back to 0 unlocks it, so nested sections don't deadlock on themselves.
thread_local int t_int_depth = 0;

}  // namespace

void DisableInterrupts() {
  if (t_int_depth++ == 0) Sched().mu.lock();
}

void EnableInterrupts() {
  if (t_int_depth <= 0) FatalError("EnableInterrupts without DisableInterrupts");
  if (--t_int_depth == 0) Sched().mu.unlock();
}

bool InterruptsDisabled() { return t_int_depth > 0; }

// Parks the caller until SignalId is called for the same id. The caller tests its condition and
// parks within one atomic section, so a signal can't slip in between. The depth must be exactly 1:
// at 2 an outer section would lose its protection during the wait without knowing it.
void BlockOnId(BlockId id) {
  if (t_int_depth != 1) FatalError("BlockOnId outside a single atomic section");
  Scheduler& s = Sched();
  Blocker me{id};
  // DisableInterrupts has already locked the mutex; the lock object takes it over so that the wait
  // can release it.
  std::unique_lock lock(s.mu, std::adopt_lock);
  auto it = s.blocked.insert(s.blocked.end(), &me);
  // The wait gives the mutex up, so the depth must say that this thread is outside, and go back to
  // 1 once the mutex is held again.
  t_int_depth = 0;
  // A plain wait: parking never ends by time, so it does not involve the clock.
  s.cv.wait(lock, [&] { return me.signalled; });
  t_int_depth = 1;
  s.blocked.erase(it);
  // Without this the lock's destructor would unlock a mutex that the depth still counts as held.
  lock.release();  // the atomic section stays entered
}

// Wakes every thread blocked on the id at this moment. A signal with nobody waiting is not
// remembered, so a thread that parks later needs another one.
void SignalId(BlockId id) {
  InterruptGuard g;
  Scheduler& s = Sched();
  bool any = false;
  for (Blocker* b : s.blocked)
    if (b->id == id && !b->signalled) {
      b->signalled = true;
      any = true;
    }
  // All ids share one condition variable, so everyone has to be woken; threads whose own flag is
  // still false go back to sleep.
  if (any) s.cv.notify_all();
}

// A thread that was signalled but has not run yet no longer counts here, though BlockedThreads
// still includes it until it leaves the list.
bool IsBlockedOn(BlockId id) {
  InterruptGuard g;
  for (Blocker* b : Sched().blocked)
    if (b->id == id && !b->signalled) return true;
  return false;
}

int BlockedThreads() {
  InterruptGuard g;
  return static_cast<int>(Sched().blocked.size());
}

// ---- Ring-0 threads ----

namespace {

struct Ring0Thread {
  std::thread thread;
  // Shared between the table and the thread's function, so the flag stays valid whichever of them
  // lets go first.
  std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's function returns
};

struct ThreadTable {
  std::mutex mu;
  std::vector<Ring0Thread> threads;
  bool refused = false;
};

ThreadTable& Threads() {
  static ThreadTable* t = new ThreadTable;
  return *t;
}

std::atomic<ThreadHandle> g_next_thread{1};
thread_local ThreadHandle t_thread = 0;

}  // namespace

ThreadHandle CurrentThread() {
  // Numbers are given on first request and start at 1, which leaves 0 to mean "no owner" in the
  // critical section.
  if (t_thread == 0) t_thread = g_next_thread.fetch_add(1);
  return t_thread;
}

// Starts fn(arg) on a new thread that the table keeps until it is joined. False means that
// creation is refused or the system could not start a thread; fn does not run then.
bool CreateRing0Thread(void (*fn)(uintptr_t), uintptr_t arg) {
  ThreadTable& t = Threads();
  std::lock_guard g(t.mu);
  if (t.refused) return false;
  // Threads that have ended are joined now: a machine that starts threads for every mount (a
  // drive's writer) would otherwise keep their stacks until it shuts down, and run out of them.
  for (auto it = t.threads.begin(); it != t.threads.end();) {
    // The flag is set after fn has returned, so the join is short even under the table's lock. The
    // calling thread is passed over because a thread can't join itself.
    if (it->ended->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = t.threads.erase(it);
    } else {
      ++it;
    }
  }
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    t.threads.push_back({std::thread([fn, arg, ended] {
                           fn(arg);
                           ended->store(true);
                         }),
                         ended});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t Ring0ThreadsHeld() {
  std::lock_guard g(Threads().mu);
  return Threads().threads.size();
}

// Joins every thread in the table except the caller. It goes round again after each batch because
// a thread being joined may have started others; it returns when a pass finds none.
void JoinThreads() {
  ThreadTable& t = Threads();
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard g(t.mu);
      for (auto it = t.threads.begin(); it != t.threads.end();) {
        if (it->thread.get_id() != std::this_thread::get_id()) {
          // The threads are moved out under the lock and joined without it, so that a thread still
          // running can call CreateRing0Thread instead of deadlocking.
          batch.push_back(std::move(it->thread));
          it = t.threads.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (batch.empty()) return;
    for (auto& th : batch) th.join();
  }
}

void SetThreadCreationRefused(bool refused) {
  std::lock_guard g(Threads().mu);
  Threads().refused = refused;
}

// ---- Global time-outs ----

namespace {

struct CriticalSection {
  std::mutex mu;
  std::condition_variable cv;
  ThreadHandle owner = 0;
  // How often the owner has entered; the section is free at 0.
  uint32_t levels = 0;
  // The hooks of each service, oldest first; each call starts at the newest.
  std::vector<ServiceProc> begin_hooks, end_hooks;
};

CriticalSection& Crit() {
  static CriticalSection c;
  return c;
}

void EnterSection() {
  CriticalSection& c = Crit();
  const ThreadHandle self = CurrentThread();
  std::unique_lock g(c.mu);
  // The owner passes straight through, which makes the section re-entrant: after two entries it
  // takes two exits to free it.
  c.cv.wait(g, [&] { return c.levels == 0 || c.owner == self; });
  c.owner = self;
  ++c.levels;
}

void LeaveSection() {
  CriticalSection& c = Crit();
  std::lock_guard g(c.mu);
  // An exit by a thread that doesn't own the section changes nothing.
  if (c.levels == 0 || c.owner != CurrentThread()) return;
  if (--c.levels == 0) {
    c.owner = 0;
    c.cv.notify_all();
  }
}

// The caller must hold the critical section's mutex while it uses the list.
std::vector<ServiceProc>& HooksOf(VmmService service) {
  return service == VmmService::kBeginCriticalSection ? Crit().begin_hooks : Crit().end_hooks;
}

ServiceProc NewestOf(VmmService service, ServiceProc own) {
  std::lock_guard g(Crit().mu);
  const std::vector<ServiceProc>& hooks = HooksOf(service);
  // The pointer is copied and the lock released before the call. EnterSection and LeaveSection
  // take the same mutex, so calling them under it would deadlock.
  return hooks.empty() ? own : hooks.back();
}

}  // namespace

void BeginCriticalSection() { NewestOf(VmmService::kBeginCriticalSection, &EnterSection)(); }
void EndCriticalSection() { NewestOf(VmmService::kEndCriticalSection, &LeaveSection)(); }

uint32_t CriticalSectionLevels() {
  std::lock_guard g(Crit().mu);
  return Crit().owner == CurrentThread() ? Crit().levels : 0;
}

// Installs the hook as the newest and returns what it displaced, which the hook calls to pass the
// service on. With hooks A then B on an unhooked service, A gets the built-in routine and B gets
// A.
ServiceProc HookDeviceService(VmmService service, ServiceProc hook) {
  if (hook == nullptr) return nullptr;
  std::lock_guard g(Crit().mu);
  std::vector<ServiceProc>& hooks = HooksOf(service);
  const ServiceProc previous =
      !hooks.empty() ? hooks.back() : service == VmmService::kBeginCriticalSection ? &EnterSection : &LeaveSection;
  hooks.push_back(hook);
  return previous;
}

bool UnhookDeviceService(VmmService service, ServiceProc hook) {
  std::lock_guard g(Crit().mu);
  std::vector<ServiceProc>& hooks = HooksOf(service);
  // Only the newest hook can go: a newer one may still hold this one's address as its predecessor
  // and would go on calling it.
  if (hooks.empty() || hooks.back() != hook) return false;
  hooks.pop_back();
  return true;
}

namespace {

struct Timer {
  TimeoutCallback cb;
  void* reference;
  // A point on the clock, not a duration.
  Millis deadline;
};

struct TimerService {
  std::mutex mu;
  std::condition_variable cv;       // wakes the event thread
  std::condition_variable done_cv;  // tells cancellers that a dispatch ended
  std::map<TimeoutHandle, Timer> timers;
  // Raised by every set and cancel. The event thread notes it before it waits and wakes when it
  // differs, so no change to the table is missed.
  uint64_t generation = 0;
  TimeoutHandle next_handle = 1;
  // Handle of the time-out whose callback is running, 0 for none.
  TimeoutHandle dispatching = 0;
  std::thread::id event_thread;
  bool clock_waiting = false;
  bool refused = false;

  // The event thread waits on the current clock only while time-outs are pending, so that a
  // test's virtual clock is no longer referenced once its time-outs have fired or been
  // cancelled (CancelGlobalTimeout waits for the thread to leave the clock).
  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      uint64_t seen = generation;
      if (timers.empty()) {
        cv.wait(lock, [&] { return generation != seen; });
        continue;
      }
      Millis next = kForever;
      for (auto& [h, t] : timers)
        if (t.deadline < next) next = t.deadline;
      clock_waiting = true;
      CurrentClock().WaitUntil(lock, cv, next, [&] { return generation != seen; });
      clock_waiting = false;
      done_cv.notify_all();
      while (!timers.empty()) {
        // Time and table are read anew for each callback, since the last one may have taken long
        // or set and cancelled time-outs. The earliest deadline goes first, and a tie goes to the
        // lower handle. At time 20, with handles 1, 2 and 3 due at 30, 10 and 10, handle 2 runs,
        // then 3, and 1 stays.
        Millis now = CurrentClock().Now();
        auto due = timers.end();
        for (auto it = timers.begin(); it != timers.end(); ++it)
          if (it->second.deadline <= now &&
              (due == timers.end() || it->second.deadline < due->second.deadline))
            due = it;
        if (due == timers.end()) break;
        TimeoutHandle h = due->first;
        Timer t = due->second;
        // Time-outs fire once: the entry is gone before its callback runs, so the callback can set
        // a new one.
        timers.erase(due);
        dispatching = h;
        // Callbacks run unlocked so that they can call SetGlobalTimeout and CancelGlobalTimeout.
        lock.unlock();
        t.cb(t.reference);
        lock.lock();
        dispatching = 0;
        done_cv.notify_all();
      }
    }
  }
};

TimerService& Timers() {
  static TimerService* s = [] {
    auto* svc = new TimerService;
    std::thread th([svc] { svc->Run(); });
    svc->event_thread = th.get_id();
    // The thread is detached and the service never freed, so the thread can't outlive its data.
    // Its id is stored before the initialiser ends, so every user of Timers sees it.
    th.detach();
    return svc;
  }();
  return *s;
}

}  // namespace

TimeoutHandle SetGlobalTimeout(Millis ms, TimeoutCallback cb, void* reference) {
  TimerService& s = Timers();
  Millis deadline = DeadlineAfter(ms);
  std::lock_guard g(s.mu);
  if (s.refused || cb == nullptr) return 0;
  TimeoutHandle h = s.next_handle++;
  // 0 tells the caller of a failure, so the counter skips it when it wraps.
  if (h == 0) h = s.next_handle++;
  s.timers[h] = Timer{cb, reference, deadline};
  // The new deadline may be earlier than the one the event thread sleeps for, so it has to look
  // again.
  ++s.generation;
  s.cv.notify_all();
  return h;
}

// After this returns on another thread, the callback is neither running nor going to run, so its
// reference data can be freed. It waits for a running callback, so the caller must not hold a lock
// which that callback needs. A handle that has already fired is harmless.
void CancelGlobalTimeout(TimeoutHandle handle) {
  if (handle == 0) return;
  TimerService& s = Timers();
  std::unique_lock lock(s.mu);
  s.timers.erase(handle);
  ++s.generation;
  s.cv.notify_all();
  // A callback that cancels would otherwise wait for its own end.
  if (std::this_thread::get_id() == s.event_thread) return;
  s.done_cv.wait(lock, [&] {
    // The second condition applies when the table is empty: the event thread must also have left
    // its wait on the clock.
    return s.dispatching != handle && !(s.timers.empty() && s.clock_waiting);
  });
}

int PendingTimeouts() {
  TimerService& s = Timers();
  std::lock_guard g(s.mu);
  return static_cast<int>(s.timers.size());
}

void SetTimeoutsRefused(bool refused) {
  TimerService& s = Timers();
  std::lock_guard g(s.mu);
  s.refused = refused;
}

// ---- Pages and heap ----

namespace {

struct Memory {
  std::mutex mu;
  std::unordered_map<void*, uint32_t> runs;  // address -> pages
  uint64_t in_use = 0;
  // Limit on the pages in use at once; kUnlimited switches the check off.
  uint64_t budget = kUnlimited;
  bool heap_refused = false;
};

Memory& Mem() {
  static Memory* m = new Memory;
  return *m;
}

}  // namespace

// Returns zeroed pages, or null for 0 pages, an exceeded budget or exhausted memory. Reaching the
// budget exactly is allowed.
void* PageAllocate(uint32_t pages, uint32_t flags) {
  if (pages == 0) return nullptr;
  Memory& m = Mem();
  std::lock_guard g(m.mu);
  if (m.budget != kUnlimited && m.in_use + pages > m.budget) return nullptr;
  size_t align = kPageSize;
  // Contiguous runs under 32 pages are aligned to 8, 16 or 32 pages, whichever first holds them,
  // so a run crosses no boundary of that size. 5 pages get 8-page alignment, 12 get 16 and 20 get
  // 32; longer runs are only page-aligned.
  if ((flags & kPageContiguous) && pages < 32)
    align = kPageSize * (pages <= 8 ? 8 : pages <= 16 ? 16 : 32);
  size_t bytes = static_cast<size_t>(pages) * kPageSize;
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, bytes);
  m.runs[p] = pages;
  // The count is of the pages asked for: 5 contiguous pages take 8 from the allocator but add 5
  // here, and PageFree subtracts the same 5.
  m.in_use += pages;
  return p;
}

void PageFree(void* address) {
  if (address == nullptr) return;
  Memory& m = Mem();
  std::lock_guard g(m.mu);
  auto it = m.runs.find(address);
  // An address that PageAllocate did not return, or that was already freed, is ignored.
  if (it == m.runs.end()) return;
  m.in_use -= it->second;
  m.runs.erase(it);
  std::free(address);
}

uint64_t PagesInUse() {
  std::lock_guard g(Mem().mu);
  return Mem().in_use;
}

void SetPageBudget(uint64_t pages) {
  std::lock_guard g(Mem().mu);
  Mem().budget = pages;
}

void* HeapAllocate(size_t bytes) {
  {
    std::lock_guard g(Mem().mu);
    if (Mem().heap_refused) return nullptr;
  }
  // The block is zeroed. A request for 0 bytes gets one byte, so null means failure only.
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void HeapFree(void* p) { std::free(p); }

void SetHeapRefused(bool refused) {
  std::lock_guard g(Mem().mu);
  Mem().heap_refused = refused;
}

// ---- System ----

namespace {

struct SystemState {
  std::mutex mu;
  Version version{4, 10};
  std::function<void(const std::string&)> fatal;
  std::function<MessageAnswer(const std::string&, const std::string&, uint32_t)> message;
  std::deque<std::pair<void (*)(uint32_t), uint32_t>> appy;
  std::string config_dir = "C:\\WINDOWS";
  int32_t bias = 0;
};

SystemState& Sys() {
  static SystemState* s = new SystemState;
  return *s;
}

}  // namespace

Version GetVersion() {
  std::lock_guard g(Sys().mu);
  return Sys().version;
}

void SetVersion(Version v) {
  std::lock_guard g(Sys().mu);
  Sys().version = v;
}

// Only the low 32 bits of the clock are kept, so the value wraps to 0 after 0xFFFFFFFF.
uint32_t SystemTime() { return static_cast<uint32_t>(CurrentClock().Now()); }

// The handler is copied and called without the lock, so it can use the other system services. If
// it returns, the process still aborts; it can prevent that only by not returning, for instance by
// throwing.
void FatalError(const std::string& message) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard g(Sys().mu);
    handler = Sys().fatal;
  }
  if (handler) handler(message);
  std::fprintf(stderr, "VMM fatal error: %s\n", message.c_str());
  std::abort();
}

void SetFatalErrorHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard g(Sys().mu);
  Sys().fatal = std::move(handler);
}

MessageAnswer SystemModalMessage(const std::string& caption, const std::string& text,
                                 uint32_t flags) {
  std::function<MessageAnswer(const std::string&, const std::string&, uint32_t)> handler;
  {
    std::lock_guard g(Sys().mu);
    handler = Sys().message;
  }
  // With no handler installed, the message counts as answered with OK.
  return handler ? handler(caption, text, flags) : MessageAnswer::kOk;
}

void SetMessageHandler(
    std::function<MessageAnswer(const std::string&, const std::string&, uint32_t)> handler) {
  std::lock_guard g(Sys().mu);
  Sys().message = std::move(handler);
}

void CallAtAppyTime(void (*fn)(uint32_t), uint32_t reference) {
  std::lock_guard g(Sys().mu);
  Sys().appy.emplace_back(fn, reference);
}

// Runs the queued calls oldest first and returns how many ran. Each is taken off under the lock
// and called without it, so a callback can queue another, which runs in this same pass; one that
// always queues itself again would keep the loop going for ever.
int RunAppyTimeCallbacks() {
  int n = 0;
  for (;;) {
    std::pair<void (*)(uint32_t), uint32_t> call;
    {
      std::lock_guard g(Sys().mu);
      if (Sys().appy.empty()) return n;
      call = Sys().appy.front();
      Sys().appy.pop_front();
    }
    call.first(call.second);
    ++n;
  }
}

std::string ConfigDirectory() {
  std::lock_guard g(Sys().mu);
  return Sys().config_dir;
}

void SetConfigDirectory(const std::string& dir) {
  std::lock_guard g(Sys().mu);
  Sys().config_dir = dir;
}

int32_t TimeZoneBiasMinutes() {
  std::lock_guard g(Sys().mu);
  return Sys().bias;
}

void SetTimeZoneBiasMinutes(int32_t bias) {
  std::lock_guard g(Sys().mu);
  Sys().bias = bias;
}

char16_t UniToUpper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c < 0x80) return c;
  // The micro sign's capital is the Greek capital mu, far from its own block.
  if (c == 0xB5) return 0x39C;
  // 0xE9 becomes 0xC9. The division sign 0xF7 sits among the letters but has no case, and 0xFF has
  // its capital outside this block.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  // Latin Extended-A: pairs of upper and lower case, upper first, except the run 0x139-0x148
  // and 0x179-0x17E, where the lower case letter is the even one.
  if (c >= 0x100 && c <= 0x137) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  // Here the capital is odd: 0x13A becomes 0x139, while 0x139 stays.
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : static_cast<char16_t>(c - 1);
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : static_cast<char16_t>(c - 1);
  // Final sigma, 0x3C2, is left alone because 32 below it there is no letter.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  // These Cyrillic letters lie 80 above their capitals, not 32: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
  return c;
}

namespace {
// Code page 1252, bytes 0x80 to 0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::optional<char16_t> BcsToUni(uint8_t c) {
  if (c >= 0x80 && c <= 0x9F) {
    char16_t u = kCp1252High[c - 0x80];
    // An undefined byte gives no value, so the caller can tell it from a real character.
    if (u == 0) return std::nullopt;
    return u;
  }
  // Outside 0x80 to 0x9F the code page and Unicode use the same numbers.
  return static_cast<char16_t>(c);
}

// The reverse of BcsToUni: 0x20AC is found at index 0 and gives 0x80. Characters the code page
// lacks give no value, among them the control codes U+0080 to U+009F, whose byte values mean other
// characters here.
std::optional<uint8_t> UniToBcs(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<uint8_t>(c);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] != 0 && kCp1252High[i] == c) return static_cast<uint8_t>(0x80 + i);
  return std::nullopt;
}

}  // namespace platform::vmm
