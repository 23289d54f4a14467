// Message queues: posting, sending across threads, the message loop's order (sent, posted,
// paint, timers), timers on the current clock, broadcasts and idle tracking.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>

#include "platform/core/sync.h"
#include "platform/user/internal.h"

namespace platform::user {

using namespace internal;

namespace {

// Each thread gets a ThreadQueue on first use, registered here by thread number, and other threads
// reach it through QueueOf or a window's queue pointer. Posting appends to the target's posted
// list; sending puts a shared SentMessage in the target's sent list and waits until that thread
// has run it and stored the result. NextMessage serves GetMessage, PeekMessage and WaitMessage,
// and runs sent messages before it looks for anything to return. Where the window lock Mu() and a
// queue's mu are both needed, Mu() is taken first, and window procedures are called with neither
// held. A thread that waits on its queue marks it idle and changes the idle generation, which
// WaitAllIdle watches.
std::mutex g_queues_mu;
// Weak, so the map does not keep a queue alive: once its thread and its windows have let go of it,
// QueueOf returns null.
std::map<uint32_t, std::weak_ptr<ThreadQueue>> g_queues;

// Idle tracking: a generation that changes whenever a queue turns idle or busy.
std::mutex g_idle_mu;
std::condition_variable g_idle_cv;
uint64_t g_idle_generation = 0;

void IdleChanged() {
  {
    std::lock_guard g(g_idle_mu);
    ++g_idle_generation;
  }
  g_idle_cv.notify_all();
}

// A depth rather than a flag: a procedure that itself sends and waits can run further sent
// messages inside the first.
thread_local int t_in_send = 0;

std::function<void()>& ScreenHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}
std::mutex g_hook_mu;

// Message times keep the low 32 bits of the clock, so they wrap after about 49.7 days of
// milliseconds.
uint32_t Now32() { return static_cast<uint32_t>(platform::CurrentClock().Now()); }

// Runs the sent messages waiting in `q` (the calling thread's). `lock` holds q.mu and is released
// while each procedure runs.
void RunSentLocked(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  while (!q.sent.empty()) {
    std::shared_ptr<SentMessage> s = q.sent.front();
    q.sent.pop_front();
    // The procedure may post, send or wait on this same queue, which would deadlock if q.mu were
    // still held.
    lock.unlock();
    WndProc proc = nullptr;
    {
      std::lock_guard g(Mu());
      // A window that is gone leaves proc null, and the sender is answered with 0 instead of being
      // left waiting.
      if (Window* w = Find(s->msg.hwnd)) proc = w->proc;
    }
    ++t_in_send;
    LResult r = proc ? proc(s->msg.hwnd, s->msg.message, s->msg.wparam, s->msg.lparam) : 0;
    --t_in_send;
    std::shared_ptr<ThreadQueue> sender = QueueOf(s->sender_thread);
    if (sender) {
      // The sender tests done under its own queue's mutex, so the result is stored before done and
      // both under that mutex; otherwise it could miss the wake-up.
      std::lock_guard sl(sender->mu);
      s->result = r;
      s->done = true;
    } else {
      s->done = true;
    }
    if (sender) sender->cv.notify_all();
    lock.lock();
  }
}

bool TakePostedLocked(ThreadQueue& q, Msg* msg, Hwnd filter, bool remove) {
  // A filter of 0 takes the oldest message of any kind. Thread messages have hwnd 0, so a window
  // filter passes over them.
  auto it = std::find_if(q.posted.begin(), q.posted.end(),
                         [&](const Msg& m) { return filter == 0 || m.hwnd == filter; });
  if (it == q.posted.end()) return false;
  *msg = *it;
  if (remove) {
    q.posted.erase(it);
    // Noted only on removal, so a key message that is peeked first and taken later counts once.
    NoteKeyMessage(*msg);
  }
  return true;
}

// A due timer's message; under q.mu.
bool TakeTimerLocked(ThreadQueue& q, Msg* msg, Hwnd filter, bool remove) {
  platform::Millis now = platform::CurrentClock().Now();
  Timer* best = nullptr;
  // Picks the timer that has been due longest; on a tie the strict comparison keeps the one
  // earlier in the list.
  for (Timer& t : q.timers)
    if ((filter == 0 || t.hwnd == filter) && t.due <= now && (!best || t.due < best->due)) best = &t;
  if (!best) return false;
  *msg = Msg{best->hwnd, WM_TIMER, best->id, reinterpret_cast<LParam>(best->proc), Now32(), {}};
  // The next tick counts from now, not from the missed due time, so late ticks collapse into one.
  // With interval 100 and due 1000, a take at 1350 gives one message and a new due time of 1450.
  // The minimum of 1 keeps a zero interval from being due again at once.
  if (remove) best->due = now + std::max<uint32_t>(best->interval, 1);
  return true;
}

platform::Millis NextTimerLocked(const ThreadQueue& q) {
  platform::Millis next = platform::kForever;
  for (const Timer& t : q.timers) next = std::min(next, t.due);
  return next;
}

// Everything GetMessage and PeekMessage look at, in order. With `wait`, blocks until something
// arrives (or `deadline` passes when `give_up` is set). Returns whether a message was found.
bool NextMessage(Msg* msg, Hwnd filter, bool remove, bool wait, platform::Millis deadline) {
  std::shared_ptr<ThreadQueue> qp = MyQueue();
  ThreadQueue& q = *qp;
  for (;;) {
    {
      std::unique_lock l(q.mu);
      // Sent messages run even for a peek that removes nothing. The call returns with q.mu held
      // again, so the posted list is examined under the same hold.
      RunSentLocked(q, l);
      if (TakePostedLocked(q, msg, filter, remove)) return true;
      // Quit is a flag looked at after the posted messages, so matching ones posted before or
      // after PostQuitMessage come out first. The filter does not hide it, and a peek without
      // removal leaves it set.
      if (q.quit) {
        if (remove) q.quit = false;
        *msg = Msg{0, WM_QUIT, static_cast<WParam>(q.quit_code), 0, Now32(), {}};
        return true;
      }
    }
    Hwnd paint = 0;
    bool frame = false;
    {
      std::lock_guard g(Mu());
      // NextToPaint locks this queue's mutex itself, which is why the block above has to release
      // it first.
      paint = NextToPaint(q.thread ? q.thread : CurrentThreadId());
      if (Window* w = Find(paint)) frame = w->frame_dirty;
    }
    // Frames are drawn here and never reported to the caller. Starting over afterwards lets
    // messages that arrived during the drawing go ahead of painting.
    if (paint && frame) {
      DrawFrame(paint);
      continue;
    }
    // WM_PAINT is made up from the window's update area and not stored, so it comes back on each
    // call until BeginPaint or ValidateRect clears that area.
    if (paint && (filter == 0 || filter == paint)) {
      *msg = Msg{paint, WM_PAINT, 0, 0, Now32(), {}};
      return true;
    }
    std::unique_lock l(q.mu);
    // q.mu was free during the paint step, so anything that arrived meanwhile must be handled
    // before a timer is considered.
    if (!q.sent.empty() || !q.posted.empty() || q.quit) continue;
    if (TakeTimerLocked(q, msg, filter, remove)) return true;
    if (!wait) return false;
    // Sleeps no longer than the next timer: with a deadline of 500 and a timer due at 200 it wakes
    // at 200, and the next round takes the timer.
    platform::Millis until = std::min(deadline, NextTimerLocked(q));
    if (deadline != platform::kForever && platform::CurrentClock().Now() >= deadline) return false;
    q.idle = true;
    l.unlock();
    IdleChanged();
    l.lock();
    // The lock was dropped to announce the idle state; the condition covers whatever arrived in
    // that gap, including an invalidation flagged by Wake.
    platform::CurrentClock().WaitUntil(l, q.cv, until, [&] {
      return !q.sent.empty() || !q.posted.empty() || q.quit || q.paint_pending;
    });
    q.idle = false;
    l.unlock();
    IdleChanged();
    if (deadline != platform::kForever && platform::CurrentClock().Now() >= deadline) {
      std::lock_guard relock(q.mu);
      // At the deadline, something that arrived just in time still gets one more round instead of
      // being reported as a timeout.
      if (q.sent.empty() && q.posted.empty() && !q.quit && !q.paint_pending) return false;
    }
  }
}

// Call with Mu() held, so that the window and its queue pointer stay valid while the message is
// added.
void PostTo(Window& w, const Msg& m) {
  ThreadQueue& q = *w.queue;
  {
    std::lock_guard ql(q.mu);
    q.posted.push_back(m);
  }
  q.cv.notify_all();
}

}  // namespace

namespace internal {

std::shared_ptr<ThreadQueue>& MyQueue() {
  // Runs once per thread, on its first call. Until then the thread has no entry in g_queues and
  // PostThreadMessage to it fails.
  thread_local std::shared_ptr<ThreadQueue> q = [] {
    auto queue = std::make_shared<ThreadQueue>();
    queue->thread = CurrentThreadId();
    std::lock_guard g(g_queues_mu);
    g_queues[queue->thread] = queue;
    return queue;
  }();
  return q;
}

std::shared_ptr<ThreadQueue> QueueOf(uint32_t thread) {
  std::lock_guard g(g_queues_mu);
  auto it = g_queues.find(thread);
  return it == g_queues.end() ? nullptr : it->second.lock();
}

// Needs Mu(). Lists each queue once however many windows share it; threads without windows are
// left out and so do not count in AllThreadsIdle.
std::vector<std::shared_ptr<ThreadQueue>> GuiQueues() {
  std::vector<std::shared_ptr<ThreadQueue>> out;
  for (auto& [h, w] : Windows())
    if (std::find(out.begin(), out.end(), w->queue) == out.end()) out.push_back(w->queue);
  return out;
}

void Wake(ThreadQueue& q) {
  {
    std::lock_guard l(q.mu);
    // Tells a waiting loop to look for paint work; NextToPaint clears it when it finds none left.
    q.paint_pending = true;
  }
  q.cv.notify_all();
}

void ScreenChanged() {
  // Windows that came or went change what "every thread is idle" means.
  IdleChanged();
  std::function<void()> hook;
  {
    std::lock_guard g(g_hook_mu);
    // Copied under the mutex and called outside it, so a hook may install another hook without
    // deadlocking.
    hook = ScreenHook();
  }
  if (hook) hook();
}

// Releases senders whose messages will not be run: each gets the result 0 and is woken, just as
// RunSentLocked does after a real call.
void AnswerUnsent(const std::vector<std::shared_ptr<SentMessage>>& messages) {
  for (const std::shared_ptr<SentMessage>& s : messages) {
    std::shared_ptr<ThreadQueue> sender = QueueOf(s->sender_thread);
    if (sender) {
      std::lock_guard sl(sender->mu);
      s->result = 0;
      s->done = true;
    } else {
      s->done = true;
    }
    if (sender) sender->cv.notify_all();
  }
}

}  // namespace internal

uint32_t CurrentThreadId() {
  // Numbers are handed out from 1 in the order threads first ask; they are not the operating
  // system's thread ids.
  static std::atomic<uint32_t> next{1};
  thread_local uint32_t id = next++;
  return id;
}

bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (message == WM_COPYDATA) {
    // Its data lives only while the sender waits: it can only be sent.
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return false;
  }
  std::lock_guard g(Mu());
  Msg m{hwnd, message, wparam, lparam, Now32(), {}};
  if (hwnd == HWND_BROADCAST) {
    // Each window gets its own copy with its own handle but the same time. The call succeeds even
    // when there are no windows.
    for (Hwnd h : ZOrder())
      if (Window* w = Find(h)) {
        m.hwnd = h;
        PostTo(*w, m);
      }
    return true;
  }
  Window* w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  PostTo(*w, m);
  return true;
}

bool PostThreadMessage(uint32_t thread, uint32_t message, WParam wparam, LParam lparam) {
  std::shared_ptr<ThreadQueue> q = QueueOf(thread);
  if (!q) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  {
    std::lock_guard ql(q->mu);
    q->posted.push_back(Msg{0, message, wparam, lparam, Now32(), {}});
  }
  q->cv.notify_all();
  return true;
}

namespace {

// Sends to one window; with a deadline the caller gives up waiting then. Returns whether the
// message ran.
// A WM_COPYDATA record the receiver may keep reading until it returns: its own copy of exactly
// cbData bytes, as the data crosses into another process's address space.
struct CopiedData {
  COPYDATASTRUCT record;
  std::unique_ptr<uint8_t[]> bytes;
};

// Runs the procedure directly for a window of the calling thread; otherwise queues the message and
// waits for its result. On failure the last error is set and *result is left untouched.
bool SendOne(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam, platform::Millis deadline,
             LResult* result) {
  std::shared_ptr<CopiedData> copied;
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // A null data pointer is accepted only with a size of 0.
    if (!data || (data->cbData && !data->lpData)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    copied = std::make_shared<CopiedData>();
    copied->record = *data;
    if (data->cbData) {
      copied->bytes.reset(new uint8_t[data->cbData]);
      std::memcpy(copied->bytes.get(), data->lpData, data->cbData);
    }
    copied->record.lpData = copied->bytes.get();
    lparam = reinterpret_cast<LParam>(&copied->record);
  }
  std::shared_ptr<ThreadQueue> mine = MyQueue();
  auto s = std::make_shared<SentMessage>();
  s->msg = Msg{hwnd, message, wparam, lparam, Now32(), {}};
  s->sender_thread = mine->thread;
  // The message shares ownership of the copied data, so the receiver can still read it after a
  // sender with a deadline has given up.
  s->keep = copied;
  std::shared_ptr<ThreadQueue> target;
  WndProc proc = nullptr;
  {
    // The message joins the target's queue under the window lock, so a window destroyed
    // meanwhile either was not found or finds the message and answers it (see DestroyWindow).
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    // Queuing to itself would make the thread wait for itself. The direct call is not bounded by
    // the deadline.
    if (w->thread == CurrentThreadId()) {
      proc = w->proc;
    } else {
      target = w->queue;
      std::lock_guard ql(target->mu);
      target->sent.push_back(s);
    }
  }
  if (proc) {
    LResult r = proc(hwnd, message, wparam, lparam);
    if (result) *result = r;
    return true;
  }
  target->cv.notify_all();
  // While waiting, messages sent to this thread run, so that two threads sending to each other
  // do not lock up.
  std::unique_lock l(mine->mu);
  for (;;) {
    RunSentLocked(*mine, l);
    if (s->done) break;
    // Giving up does not withdraw the message: it stays in the target's queue and may still run,
    // with nobody reading its result.
    if (deadline != platform::kForever && platform::CurrentClock().Now() >= deadline) {
      SetLastError(1460);  // ERROR_TIMEOUT
      return false;
    }
    mine->idle = true;
    l.unlock();
    IdleChanged();
    l.lock();
    platform::CurrentClock().WaitUntil(l, mine->cv, deadline,
                                       [&] { return s->done || !mine->sent.empty(); });
    mine->idle = false;
    l.unlock();
    IdleChanged();
    l.lock();
  }
  if (result) *result = s->result;
  return true;
}

// Copies the handles so that the sends happen without Mu(). A window destroyed in between merely
// makes its own SendOne fail.
std::vector<Hwnd> BroadcastTargets() {
  std::lock_guard g(Mu());
  std::vector<Hwnd> out;
  for (Hwnd h : ZOrder()) out.push_back(h);
  return out;
}

}  // namespace

LResult SendMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (hwnd == HWND_BROADCAST) {
    for (Hwnd h : BroadcastTargets()) SendOne(h, message, wparam, lparam, platform::kForever, nullptr);
    return 0;
  }
  LResult r = 0;
  SendOne(hwnd, message, wparam, lparam, platform::kForever, &r);
  return r;
}

bool SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                        uint32_t /*flags*/, uint32_t timeout_ms, LResult* result) {
  return SendOne(hwnd, message, wparam, lparam, platform::DeadlineAfter(timeout_ms), result);
}

bool SendNotifyMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (GetWindowThreadId(hwnd) == CurrentThreadId()) {
    SendMessage(hwnd, message, wparam, lparam);
    return true;
  }
  return PostMessage(hwnd, message, wparam, lparam);
}

long BroadcastSystemMessage(uint32_t flags, uint32_t* /*recipients*/, uint32_t message,
                            WParam wparam, LParam lparam) {
  // Stays 1 unless a queried window denies. A denial does not stop the loop, and posted messages
  // contribute no answer.
  long answer = 1;
  for (Hwnd h : BroadcastTargets()) {
    if ((flags & BSF_IGNORECURRENTTASK) && GetWindowThreadId(h) == CurrentThreadId()) continue;
    if (flags & BSF_POSTMESSAGE) {
      PostMessage(h, message, wparam, lparam);
      continue;
    }
    LResult r = 0;
    SendOne(h, message, wparam, lparam, platform::kForever, &r);
    if ((flags & BSF_QUERY) && r == BROADCAST_QUERY_DENY) answer = 0;
  }
  return answer;
}

std::string CopyDataText(const COPYDATASTRUCT* data, size_t limit) {
  if (!data || !data->lpData) return {};
  const auto* bytes = static_cast<const char*>(data->lpData);
  const size_t size = std::min<size_t>(data->cbData, limit);
  // Stops at the first NUL or at the size, so data without a terminator is not read past its end.
  // The 7 bytes "abc\0xyz" give "abc".
  return std::string(bytes, std::find(bytes, bytes + size, '\0'));
}

uint32_t RegisterWindowMessageA(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, uint32_t> names;
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard g(mu);
  // Names differing only in case share a number. The first new name gets 0xC000 and the second
  // 0xC001; a known name keeps its number because emplace does not replace it.
  auto [it, added] = names.emplace(key, 0xC000 + static_cast<uint32_t>(names.size()));
  return it->second;
}

bool InSendMessage() { return t_in_send > 0; }

bool GetMessage(Msg* msg, Hwnd filter) {
  // With no deadline this returns only once there is a message, so the result needs no check.
  NextMessage(msg, filter, true, true, platform::kForever);
  return msg->message != WM_QUIT;
}

bool PeekMessage(Msg* msg, Hwnd filter, bool remove) {
  return NextMessage(msg, filter, remove, false, platform::kForever);
}

bool WaitMessage(platform::Millis timeout_ms) {
  Msg m;
  return NextMessage(&m, 0, false, true, platform::DeadlineAfter(timeout_ms));
}

LResult DispatchMessage(const Msg& msg) {
  // TakeTimerLocked put the timer's callback in lparam; such a timer bypasses the window
  // procedure.
  if (msg.message == WM_TIMER && msg.lparam) {
    reinterpret_cast<TimerProc>(msg.lparam)(msg.hwnd, WM_TIMER, msg.wparam, msg.time);
    return 0;
  }
  WndProc proc = nullptr;
  {
    std::lock_guard g(Mu());
    if (Window* w = Find(msg.hwnd)) proc = w->proc;
  }
  return proc ? proc(msg.hwnd, msg.message, msg.wparam, msg.lparam) : 0;
}

bool TranslateMessage(const Msg&) { return false; }

void PostQuitMessage(int exit_code) {
  ThreadQueue& q = *MyQueue();
  {
    std::lock_guard l(q.mu);
    q.quit = true;
    q.quit_code = exit_code;
  }
  q.cv.notify_all();
}

// ---- timers

uintptr_t SetTimer(Hwnd hwnd, uintptr_t id, uint32_t interval_ms, TimerProc proc) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q = w->queue;
  } else {
    q = MyQueue();
  }
  static std::atomic<uintptr_t> next_thread_timer{0x7F00};
  {
    std::lock_guard l(q->mu);
    if (!hwnd) {
      auto it = std::find_if(q->timers.begin(), q->timers.end(),
                             [&](const Timer& t) { return t.hwnd == 0 && t.id == id && id; });
      // A thread timer keeps its id only if it renews an existing one; otherwise the id passed in
      // is replaced by the next number from 0x7F00.
      if (it == q->timers.end()) id = next_thread_timer++;
    }
    platform::Millis due = platform::CurrentClock().Now() + std::max<uint32_t>(interval_ms, 1);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    // Setting a timer that already exists restarts it with the new interval and callback instead
    // of adding a second one.
    if (it != q->timers.end()) {
      it->interval = interval_ms;
      it->due = due;
      it->proc = proc;
    } else {
      q->timers.push_back(Timer{hwnd, id, interval_ms, due, proc});
    }
  }
  q->cv.notify_all();
  return hwnd ? (id ? id : 1) : id;
}

bool KillTimer(Hwnd hwnd, uintptr_t id) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return false;
    q = w->queue;
  } else {
    q = MyQueue();
  }
  std::lock_guard l(q->mu);
  size_t before = q->timers.size();
  std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  // Timer messages already posted for this id go too, but the return value tells only whether a
  // timer existed.
  std::erase_if(q->posted, [&](const Msg& m) {
    return m.message == WM_TIMER && m.hwnd == hwnd && m.wparam == id;
  });
  return q->timers.size() != before;
}

// ---- idle threads

bool AllThreadsIdle() {
  std::vector<std::shared_ptr<ThreadQueue>> queues;
  {
    std::lock_guard g(Mu());
    queues = GuiQueues();
  }
  platform::Millis now = platform::CurrentClock().Now();
  for (auto& q : queues) {
    std::lock_guard l(q->mu);
    if (!q->idle || !q->sent.empty() || !q->posted.empty() || q->quit || q->paint_pending)
      return false;
    // A timer that is already due counts as work; one in the future does not.
    for (const Timer& t : q->timers)
      if (t.due <= now) return false;
  }
  return true;
}

bool WaitAllIdle(platform::Millis timeout_ms) {
  platform::Millis deadline = platform::DeadlineAfter(timeout_ms);
  std::unique_lock l(g_idle_mu);
  for (;;) {
    // Read before the check, so a change during AllThreadsIdle makes the wait below end at once.
    // The mutex is dropped meanwhile, so it is never held together with Mu() or a queue's mutex.
    uint64_t generation = g_idle_generation;
    l.unlock();
    bool idle = AllThreadsIdle();
    l.lock();
    if (idle) return true;
    if (deadline != platform::kForever && platform::CurrentClock().Now() >= deadline) return false;
    platform::CurrentClock().WaitUntil(l, g_idle_cv, deadline,
                                       [&] { return g_idle_generation != generation; });
  }
}

void SetScreenChangedHook(std::function<void()> hook) {
  std::lock_guard g(g_hook_mu);
  ScreenHook() = std::move(hook);
}

}  // namespace platform::user
