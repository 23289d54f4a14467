// Window classes, windows and the per-thread message queues.
//
// Locking: g_mu guards the class and window tables; each ThreadQueue has its own mutex. A
// window procedure always runs with no lock held. Lock order: g_mu before a queue's mutex.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/user/user.h"

namespace platform::user {

namespace {

struct SentMessage {
  Msg msg;
  LResult result = 0;
  bool done = false;
};

struct ThreadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quit_code = 0;
};

struct Window {
  std::string class_key;
  WndProc proc = nullptr;
  uint32_t thread = 0;
  std::shared_ptr<ThreadQueue> queue;
};

std::mutex g_mu;
std::map<std::string, WndProc> g_classes;
std::map<Hwnd, Window> g_windows;
Hwnd g_next_hwnd = 0x10000;
std::mutex g_sent_mu;
std::condition_variable g_sent_cv;

std::string ClassKey(std::string_view name) {
  std::string k(name);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

std::shared_ptr<ThreadQueue>& MyQueue() {
  thread_local std::shared_ptr<ThreadQueue> q = std::make_shared<ThreadQueue>();
  return q;
}

WndProc ProcOf(Hwnd hwnd) {
  std::lock_guard g(g_mu);
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second.proc;
}

// Runs the sent messages waiting in the calling thread's queue. `lock` holds the queue's mutex
// and is released while each procedure runs.
void RunSentLocked(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  while (!q.sent.empty()) {
    std::shared_ptr<SentMessage> s = q.sent.front();
    q.sent.pop_front();
    lock.unlock();
    WndProc proc = ProcOf(s->msg.hwnd);
    LResult r = proc ? proc(s->msg.hwnd, s->msg.message, s->msg.wparam, s->msg.lparam) : 0;
    {
      std::lock_guard g(g_sent_mu);
      s->result = r;
      s->done = true;
    }
    g_sent_cv.notify_all();
    lock.lock();
  }
}

bool TakePostedLocked(ThreadQueue& q, Msg* msg, Hwnd filter, bool remove) {
  auto it = std::find_if(q.posted.begin(), q.posted.end(),
                         [&](const Msg& m) { return filter == 0 || m.hwnd == filter; });
  if (it == q.posted.end()) return false;
  *msg = *it;
  if (remove) q.posted.erase(it);
  return true;
}

}  // namespace

uint32_t CurrentThreadId() {
  static std::atomic<uint32_t> next{1};
  thread_local uint32_t id = next++;
  return id;
}

bool RegisterClass(std::string_view class_name, WndProc proc) {
  if (class_name.empty() || !proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard g(g_mu);
  if (!g_classes.emplace(ClassKey(class_name), proc).second) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return false;
  }
  return true;
}

bool UnregisterClass(std::string_view class_name) {
  std::lock_guard g(g_mu);
  std::string key = ClassKey(class_name);
  auto it = g_classes.find(key);
  if (it == g_classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  for (const auto& [h, w] : g_windows) {
    if (w.class_key == key) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return false;
    }
  }
  g_classes.erase(it);
  return true;
}

Hwnd CreateWindow(std::string_view class_name, std::string_view /*title*/, uint32_t /*style*/,
                  int /*x*/, int /*y*/, int /*width*/, int /*height*/, Hwnd /*parent*/) {
  std::lock_guard g(g_mu);
  std::string key = ClassKey(class_name);
  auto it = g_classes.find(key);
  if (it == g_classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  Hwnd h;
  do {
    h = g_next_hwnd;
    g_next_hwnd += 2;
    if (g_next_hwnd == 0) g_next_hwnd = 0x10000;
  } while (g_windows.count(h));
  g_windows[h] = Window{key, it->second, CurrentThreadId(), MyQueue()};
  return h;
}

bool DestroyWindow(Hwnd hwnd) {
  WndProc proc = nullptr;
  {
    std::lock_guard g(g_mu);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    if (it->second.thread == CurrentThreadId()) proc = it->second.proc;
  }
  if (proc) proc(hwnd, WM_DESTROY, 0, 0);
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard g(g_mu);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return true;  // destroyed from its own WM_DESTROY
    q = it->second.queue;
    g_windows.erase(it);
  }
  std::lock_guard ql(q->mu);
  std::erase_if(q->posted, [&](const Msg& m) { return m.hwnd == hwnd; });
  return true;
}

bool IsWindow(Hwnd hwnd) {
  std::lock_guard g(g_mu);
  return g_windows.count(hwnd) != 0;
}

uint32_t GetWindowThreadId(Hwnd hwnd) {
  std::lock_guard g(g_mu);
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? 0 : it->second.thread;
}

bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  std::lock_guard g(g_mu);
  auto it = g_windows.find(hwnd);
  if (it == g_windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  ThreadQueue& q = *it->second.queue;
  {
    std::lock_guard ql(q.mu);
    q.posted.push_back(Msg{hwnd, message, wparam, lparam});
  }
  q.cv.notify_all();
  return true;
}

LResult SendMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  std::shared_ptr<ThreadQueue> q;
  WndProc proc = nullptr;
  {
    std::lock_guard g(g_mu);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (it->second.thread == CurrentThreadId())
      proc = it->second.proc;
    else
      q = it->second.queue;
  }
  if (proc) return proc(hwnd, message, wparam, lparam);
  auto s = std::make_shared<SentMessage>();
  s->msg = Msg{hwnd, message, wparam, lparam};
  {
    std::lock_guard ql(q->mu);
    q->sent.push_back(s);
  }
  q->cv.notify_all();
  std::unique_lock l(g_sent_mu);
  g_sent_cv.wait(l, [&] { return s->done; });
  return s->result;
}

bool GetMessage(Msg* msg, Hwnd filter) {
  ThreadQueue& q = *MyQueue();
  std::unique_lock l(q.mu);
  for (;;) {
    RunSentLocked(q, l);
    if (TakePostedLocked(q, msg, filter, true)) return msg->message != WM_QUIT;
    if (q.quit) {
      q.quit = false;
      *msg = Msg{0, WM_QUIT, static_cast<WParam>(q.quit_code), 0};
      return false;
    }
    q.cv.wait(l, [&] { return !q.sent.empty() || !q.posted.empty() || q.quit; });
  }
}

bool PeekMessage(Msg* msg, Hwnd filter, bool remove) {
  ThreadQueue& q = *MyQueue();
  std::unique_lock l(q.mu);
  RunSentLocked(q, l);
  if (TakePostedLocked(q, msg, filter, remove)) return true;
  if (q.quit) {
    if (remove) q.quit = false;
    *msg = Msg{0, WM_QUIT, static_cast<WParam>(q.quit_code), 0};
    return true;
  }
  return false;
}

LResult DispatchMessage(const Msg& msg) {
  WndProc proc = ProcOf(msg.hwnd);
  return proc ? proc(msg.hwnd, msg.message, msg.wparam, msg.lparam) : 0;
}

void PostQuitMessage(int exit_code) {
  ThreadQueue& q = *MyQueue();
  {
    std::lock_guard l(q.mu);
    q.quit = true;
    q.quit_code = exit_code;
  }
  q.cv.notify_all();
}

LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam /*wparam*/, LParam /*lparam*/) {
  if (message == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

}  // namespace platform::user
