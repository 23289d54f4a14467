// The user stand-in's records, shared by its files.
//
// Locking: Mu() guards the class tables, the window table and every Window record; each
// ThreadQueue has its own mutex. A window procedure always runs with no lock held. Lock order:
// Mu() before a queue's mutex; GDI's lock is taken only with neither held or after both.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/user/user.h"

namespace platform::user::internal {

std::mutex& Mu();

struct SentMessage {
  Msg msg;
  LResult result = 0;
  bool done = false;
  uint32_t sender_thread = 0;
  std::shared_ptr<void> keep;  // what the message's lparam points at (a WM_COPYDATA copy)
};

struct Timer {
  Hwnd hwnd = 0;
  uintptr_t id = 0;
  uint32_t interval = 0;
  platform::Millis due = 0;
  TimerProc proc = nullptr;
};

struct ThreadQueue {
  uint32_t thread = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quit_code = 0;
  bool idle = false;        // waiting in GetMessage/WaitMessage with nothing to do
  int in_send = 0;          // running a message another thread sent
  bool paint_pending = false;  // a window of the thread has an invalid area (under Mu())
  Hwnd focus = 0;
};

struct ClassInfo {
  WNDCLASSA wc;
  std::string name;
  std::string menu_name;
  uint32_t process = 0;  // 0: a system class
  int windows = 0;
};

struct Window {
  Hwnd hwnd = 0;
  std::shared_ptr<ClassInfo> cls;
  WndProc proc = nullptr;
  uint32_t thread = 0;
  uint32_t process = 0;
  std::shared_ptr<ThreadQueue> queue;
  Hwnd parent = 0;  // children: the parent; top-level: 0
  Hwnd owner = 0;   // top-level: the owner window
  bool message_only = false;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  std::string text;
  RECT rect;  // children: in the parent's client coordinates; top-level: on the screen
  intptr_t id = 0;
  HMenu menu = 0;
  HMenu system_menu = 0;
  HInstance instance = 0;
  std::vector<intptr_t> extra;  // pointer-sized words
  intptr_t user_data = 0;
  std::map<std::string, intptr_t> props;
  std::vector<Hwnd> children;  // creation order
  RECT update;                 // client coordinates
  bool erase = false;
  bool frame_dirty = false;
  bool destroying = false;
  bool created = false;
  HIcon icon = 0;
  std::shared_ptr<gdi::Surface> picture;  // top-level windows only
};

// Under Mu().
Window* Find(Hwnd hwnd);
std::map<Hwnd, std::unique_ptr<Window>>& Windows();
// Top-level windows, first = top of the z-order.
std::vector<Hwnd>& ZOrder();
std::shared_ptr<ThreadQueue>& MyQueue();
std::shared_ptr<ThreadQueue> QueueOf(uint32_t thread);
// Ends the waits of senders whose messages will never be handled (their window is gone): each
// answers 0. Called without the window lock.
void AnswerUnsent(const std::vector<std::shared_ptr<SentMessage>>& messages);
// Every queue of a thread that owns windows now (under Mu()).
std::vector<std::shared_ptr<ThreadQueue>> GuiQueues();

// Geometry under Mu(): the client rectangle in the window's top-level picture coordinates, and
// the part of it that shows (clipped by every ancestor's client area).
RECT ClientInPicture(const Window& w);
RECT VisibleClientInPicture(const Window& w);
RECT ClientSize(const Window& w);
Window* Root(Window* w);
bool Visible(const Window& w);

// Marks an area of a window (client coordinates) invalid, and the windows drawn over it;
// under Mu().
void InvalidateLocked(Window& w, const RECT* rect, bool erase);
// Tells the display that the screen changed.
void ScreenChanged();
// Wakes a queue's thread (it may have something to paint or a timer to reset).
void Wake(ThreadQueue& q);

// The menu of a window's system menu and the menus' own window class (menu.cpp).
HMenu MakeSystemMenu();
void DestroyMenuHandle(HMenu menu);

// The painting step of the message loop: a window of the calling thread with an invalid area,
// or 0 (under Mu()).
Hwnd NextToPaint(uint32_t thread);
// Draws a top-level window's frame and caption (paint.cpp).
void DrawFrame(Hwnd hwnd);
// Keeps the key state as key messages are taken (input.cpp).
void NoteKeyMessage(const Msg& m);

}  // namespace platform::user::internal
