// The display: the screen a person sees, made of every top-level window's picture, and the two
// ways it is shown (the seam below GDI): pictures written as PNG files, and a live X11 window
// where a person clicks and types.
//
//   Screen        ComposeScreen draws the desktop, then each visible top-level window's picture
//                 in z-order (bottom first), then the overlays (the taskbar of the shell).
//   ScriptedUser  a person at the keyboard and mouse, driven by a program: click a control by
//                 id or caption, type, press a key, choose a menu item, wait for a window, and
//                 take a PNG of the screen or of one window after any step. Input goes through
//                 the same queues as a person's clicks; every step first waits until the
//                 programs' threads have nothing left to do.
//   LiveDisplay   the screen in an X11 window (any Linux desktop, or Xvfb): the window shows the
//                 screen whenever it changes, and its mouse and key events become input.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/user/dialog.h"
#include "platform/user/user.h"

namespace platform::display {

using user::Hwnd;

// Something drawn over the windows (the taskbar); called with the screen picture.
using Overlay = std::function<void(const std::shared_ptr<gdi::Surface>& screen)>;
void AddOverlay(Overlay overlay);
void ClearOverlays();

// The screen now: the desktop and every visible top-level window as its picture shows it.
std::shared_ptr<gdi::Surface> ComposeScreen();
bool WriteScreenPng(const std::string& path);
// One window's picture (its frame and client area).
bool WriteWindowPng(Hwnd window, const std::string& path);

class ScriptedUser {
 public:
  // `folder`: where snapshots go (created when missing).
  explicit ScriptedUser(std::string folder = ".");

  // Waits until every program's thread is idle. False when `timeout_ms` passed first.
  bool Settle(platform::Millis timeout_ms = 20000);
  // Waits for a visible top-level window whose title contains `title` (or whose class is
  // `title` when it starts with '#'); it becomes the current window. 0 after the time-out.
  Hwnd WaitForWindow(const std::string& title, platform::Millis timeout_ms = 20000);
  // Waits until no visible top-level window has that title.
  bool WaitWindowGone(const std::string& title, platform::Millis timeout_ms = 20000);
  Hwnd current() const { return current_; }
  void set_current(Hwnd w) { current_ = w; }

  // A control of the current window (searched through its children, and their children) by
  // id or by caption ('&' ignored, case ignored).
  Hwnd FindControl(int id) const;
  Hwnd FindControl(const std::string& caption) const;
  // Clicks the middle of a window (any window, or a control).
  bool Click(Hwnd window, bool right = false);
  bool ClickAt(gdi::POINT screen, bool right = false);
  bool ClickId(int id) { return Click(FindControl(id)); }
  bool ClickCaption(const std::string& caption) { return Click(FindControl(caption)); }
  // Types text into the focus window of the foreground window, key by key.
  void Type(const std::string& text);
  // A key by name (ENTER, TAB, ESC, SPACE, LEFT, RIGHT, UP, DOWN, HOME, END, DELETE, BACKSPACE,
  // F1 to F12, or a single character), optionally with SHIFT+.
  bool Key(const std::string& name);
  // Chooses an item of the open pop-up menu by its text ('&' ignored).
  bool ChooseMenuItem(const std::string& text, platform::Millis timeout_ms = 20000);
  // Snapshots: written as <folder>/<name>.png; the path.
  std::string SnapScreen(const std::string& name);
  std::string SnapWindow(const std::string& name, Hwnd window = 0);

  // Runs a script of one step per line (see the desktop program's usage); stops at the first
  // step that fails, with the message in `error`.
  bool RunScript(const std::string& script, std::string* error);
  // The program starter the script's "start" step uses (default: WinExec).
  void set_starter(std::function<bool(const std::string&)> starter) { starter_ = std::move(starter); }

 private:
  std::string folder_;
  Hwnd current_ = 0;
  std::function<bool(const std::string&)> starter_;
};

// Shows the screen in an X11 window until Stop or until the window is closed.
class LiveDisplay {
 public:
  LiveDisplay();
  ~LiveDisplay();
  // Opens the window on the X display named (empty: $DISPLAY). False when there is no X server
  // or the X11 libraries were not built in.
  bool Open(const std::string& display_name = {});
  // Runs the event loop on its own thread.
  void Start();
  void Stop();
  bool running() const { return running_; }
  // The X window's id (tests send events to it).
  unsigned long window_id() const;

 private:
  struct X;
  std::unique_ptr<X> x_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> dirty_{true};
};

}  // namespace platform::display
