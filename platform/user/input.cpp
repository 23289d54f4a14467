// Showing and enabling windows, focus, activation, capture, hit-testing and the input a person
// gives (mouse and keys), injected into the queues as the hardware would.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/user/internal.h"

namespace platform::user {

using namespace internal;

namespace {

// Keeps track of which window is in front, focused or capturing the mouse, and turns injected
// mouse and key input into messages posted to the right window. Mouse input goes to the capture
// window, or else to the one found by walking the z-order and then the child tree. Keys go to the
// focus of the foreground window's queue. Mu() is held while window records are looked up or
// changed, and is released before messages are sent, so that a window procedure can call back into
// these functions.
std::atomic<Hwnd> g_foreground{0};
std::atomic<Hwnd> g_capture{0};
POINT g_cursor_pos;
std::mutex g_keys_mu;
bool g_keys_down[256] = {};

// Packs y into the high and x into the low 16 bits: (5, 3) gives 0x00030005. The masks stop a
// negative x, possible under capture, from spilling into y.
LParam PointParam(POINT p) {
  return static_cast<LParam>((static_cast<uint32_t>(p.y & 0xFFFF) << 16) | (p.x & 0xFFFF));
}

// Class names are lowered before the comparison, so "Static" and "STATIC" are treated alike. A hit
// on such a window falls through to whatever lies behind it.
bool TransparentToHits(const Window& w) {
  std::string name = w.cls->name;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "static") return !(w.style & 0x100);  // SS_NOTIFY takes clicks
  return name == "button" && (w.style & 0xF) == 7;  // a group box
}

// The deepest visible, enabled child of `w` under a point in its client coordinates.
Window* DeepestChild(Window* w, POINT client) {
  // Children are walked from last to first, so the later one wins where siblings overlap. This
  // takes no lock itself; the caller must hold Mu().
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    Window* c = Find(*it);
    if (!c || !(c->style & WS_VISIBLE) || !c->rect.contains(client)) continue;
    if (c->style & WS_DISABLED) continue;
    RECT in = NonClientInsets(c->style, c->ex_style, true);
    // Child rectangles are relative to the parent's client area. A point at (50, 40) in a child
    // placed at (30, 20) with insets of 2 becomes (18, 18) in that child's own client area.
    POINT inner{client.x - c->rect.left - in.left, client.y - c->rect.top - in.top};
    Window* deeper = DeepestChild(c, inner);
    if (deeper) return deeper;
    // Tested only after the descent, so controls nested in a group box can still be hit although
    // the box itself can't.
    if (TransparentToHits(*c)) continue;
    return c;
  }
  return nullptr;
}

void NotifyActivate(Hwnd hwnd, bool active, Hwnd other) {
  if (!hwnd || !IsWindow(hwnd)) return;
  WParam w = active ? 1 : 0;
  // A window of another thread gets the message posted, so the caller doesn't wait for that thread
  // to process it.
  if (GetWindowThreadId(hwnd) == CurrentThreadId())
    SendMessage(hwnd, WM_ACTIVATE, w, other);
  else
    PostMessage(hwnd, WM_ACTIVATE, w, other);
}

}  // namespace

// The result is the earlier visibility, not success: showing a hidden window returns false.
bool ShowWindow(Hwnd hwnd, int command) {
  bool was_visible;
  bool activate = false;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    was_visible = (w->style & WS_VISIBLE) != 0;
    bool show = command != SW_HIDE;
    if (!show) {
      if (was_visible && w->parent) {
        RECT r = w->rect;
        // The area the child covered is invalidated in the parent so that what was beneath it gets
        // repainted.
        if (Window* p = Find(w->parent)) InvalidateLocked(*p, &r, true);
      }
      w->style &= ~WS_VISIBLE;
      if (w->queue->focus && (w->queue->focus == hwnd)) w->queue->focus = 0;
    } else {
      w->style |= WS_VISIBLE;
      if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED) w->style |= WS_MINIMIZE;
      if (command == SW_RESTORE || command == SW_SHOWNORMAL) w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
      w->frame_dirty = true;
      InvalidateLocked(*w, nullptr, true);
      // Only top-level windows are activated, and not for commands that show without activating or
      // that minimize.
      activate = !w->parent && !w->message_only && command != SW_SHOWNA &&
                 command != SW_SHOWNOACTIVATE && command != SW_MINIMIZE &&
                 command != SW_SHOWMINIMIZED;
    }
  }
  // Sent only when visibility really changes, so showing a visible window or hiding a hidden one
  // sends nothing.
  if (was_visible != (command != SW_HIDE)) SendMessage(hwnd, WM_SHOWWINDOW, command != SW_HIDE, 0);
  if (activate) SetForegroundWindow(hwnd);
  if (command == SW_HIDE && g_foreground == hwnd) g_foreground = 0;
  ScreenChanged();
  return was_visible;
}

bool IsWindowVisible(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w && Visible(*w);
}

bool IsIconic(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w && (w->style & WS_MINIMIZE);
}

bool IsZoomed(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w && (w->style & WS_MAXIMIZE);
}

bool EnableWindow(Hwnd hwnd, bool enable) {
  bool was_disabled;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return false;
    was_disabled = (w->style & WS_DISABLED) != 0;
    // Already in the requested state, so no repaint and no WM_ENABLE. The result is the previous
    // disabled state, hence false both for a window that was enabled and for an unknown handle.
    if (was_disabled == !enable) return was_disabled;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
    InvalidateLocked(*w, nullptr, true);
  }
  // The focus is given up before WM_ENABLE is sent. GetFocus reads the calling thread's queue, so
  // this covers a focus held there.
  if (!enable && GetFocus() == hwnd) SetFocus(0);
  SendMessage(hwnd, WM_ENABLE, enable, 0);
  ScreenChanged();
  return was_disabled;
}

bool IsWindowEnabled(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w && !(w->style & WS_DISABLED);
}

// Focus is kept per thread queue. A nonzero handle changes the queue of the window's own thread,
// while 0 clears the caller's.
Hwnd SetFocus(Hwnd hwnd) {
  std::shared_ptr<ThreadQueue> q = MyQueue();
  if (hwnd) {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return 0;
    q = w->queue;
  }
  Hwnd old;
  {
    std::lock_guard l(q->mu);
    old = q->focus;
    if (old == hwnd) return old;
    // Stored before the messages go out and with the queue lock released afterwards, so handlers
    // for WM_KILLFOCUS and WM_SETFOCUS already see the new focus.
    q->focus = hwnd;
  }
  if (old && IsWindow(old)) SendMessage(old, WM_KILLFOCUS, hwnd, 0);
  if (hwnd) SendMessage(hwnd, WM_SETFOCUS, old, 0);
  return old;
}

Hwnd GetFocus() {
  std::shared_ptr<ThreadQueue> q = MyQueue();
  std::lock_guard l(q->mu);
  return q->focus;
}

bool SetForegroundWindow(Hwnd hwnd) {
  // A child handle brings its top-level window forward; the child itself isn't given the focus.
  Hwnd root = GetAncestorRoot(hwnd);
  if (!root) return false;
  Hwnd old = g_foreground.exchange(root);
  {
    std::lock_guard g(Mu());
    Window* w = Find(root);
    if (w && !w->message_only) {
      auto& z = ZOrder();
      std::erase(z, root);
      auto it = z.begin();
      // The front of the list is the top. A normal window goes in just behind the leading topmost
      // ones: raising B in [T, A, B], where T is topmost, gives [T, B, A]. A topmost window goes
      // to the very front.
      if (!(w->ex_style & WS_EX_TOPMOST))
        it = std::find_if(z.begin(), z.end(), [](Hwnd h) {
          Window* o = Find(h);
          return !o || !(o->ex_style & WS_EX_TOPMOST);
        });
      z.insert(it, root);
      w->frame_dirty = true;
      Wake(*w->queue);
    }
    // The old window is marked too, since its frame has to be redrawn as inactive.
    if (Window* o = Find(old)) {
      o->frame_dirty = true;
      Wake(*o->queue);
    }
  }
  // Raising the window that is already in front still reorders the list, but sends no activation
  // messages. Otherwise the old window is told first.
  if (old != root) {
    NotifyActivate(old, false, root);
    NotifyActivate(root, true, old);
  }
  ScreenChanged();
  return true;
}

Hwnd GetForegroundWindow() {
  Hwnd h = g_foreground;
  // The stored handle may outlive its window, so it is checked at the time of reading.
  return IsWindow(h) ? h : 0;
}

Hwnd GetActiveWindow() {
  Hwnd h = GetForegroundWindow();
  return h && GetWindowThreadId(h) == CurrentThreadId() ? h : 0;
}

bool BringWindowToTop(Hwnd hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

bool AllowSetForegroundWindow(uint32_t /*process_id*/) { return true; }

Hwnd SetCapture(Hwnd hwnd) { return g_capture.exchange(hwnd); }

bool ReleaseCapture() {
  // Capture is cleared before the notice is sent, so a handler calling GetCapture no longer finds
  // the old window.
  Hwnd old = g_capture.exchange(0);
  if (old && IsWindow(old)) SendMessage(old, WM_CAPTURECHANGED, 0, 0);
  return true;
}

Hwnd GetCapture() {
  Hwnd h = g_capture;
  return IsWindow(h) ? h : 0;
}

Hwnd WindowFromPoint(POINT screen) {
  std::lock_guard g(Mu());
  for (Hwnd h : ZOrder()) {
    Window* w = Find(h);
    if (!w || w->message_only || !(w->style & WS_VISIBLE) || (w->style & WS_MINIMIZE)) continue;
    if (!w->rect.contains(screen)) continue;
    RECT c = ClientInPicture(*w);
    POINT client{screen.x - w->rect.left - c.left, screen.y - w->rect.top - c.top};
    Window* child = DeepestChild(w, client);
    // A disabled top-level window is still returned here. InjectMouseButton relies on that to drop
    // the click instead of passing it to a window behind.
    return child ? child->hwnd : h;
  }
  return 0;
}

// Looks at direct children only, and unlike WindowFromPoint it also returns disabled ones and
// group boxes. A point in the client area but on no child gives the parent; outside it gives 0.
Hwnd ChildWindowFromPoint(Hwnd parent, POINT client) {
  std::lock_guard g(Mu());
  Window* w = Find(parent);
  if (!w) return 0;
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    Window* c = Find(*it);
    if (c && (c->style & WS_VISIBLE) && c->rect.contains(client)) return c->hwnd;
  }
  return RECT{0, 0, ClientSize(*w).right, ClientSize(*w).bottom}.contains(client) ? parent : 0;
}

// ---- input

void InjectMouseMove(POINT screen) {
  g_cursor_pos = screen;
  Hwnd target = GetCapture();
  if (!target) target = WindowFromPoint(screen);
  if (!target) return;
  POINT client = screen;
  ScreenToClient(target, &client);
  PostMessage(target, WM_MOUSEMOVE, 0, PointParam(client));
}

namespace {
std::mutex g_screen_handlers_mu;
std::vector<ScreenClickHandler>& ScreenHandlers() {
  // Allocated once and never freed, so the list stays usable while other static objects are
  // destroyed at exit.
  static auto* handlers = new std::vector<ScreenClickHandler>;
  return *handlers;
}
}  // namespace

void AddScreenClickHandler(ScreenClickHandler handler) {
  std::lock_guard g(g_screen_handlers_mu);
  ScreenHandlers().push_back(std::move(handler));
}

void InjectMouseButton(POINT screen, bool down, bool right) {
  g_cursor_pos = screen;
  {
    std::lock_guard g(g_keys_mu);
    // Slots 1 and 2 are the virtual keys of the left and right buttons. They change at injection,
    // whereas NoteKeyMessage updates keyboard keys as their messages are taken.
    g_keys_down[right ? 2 : 1] = down;
  }
  Hwnd target = GetCapture();
  if (!target) {
    std::vector<ScreenClickHandler> handlers;
    {
      std::lock_guard g(g_screen_handlers_mu);
      // Working on a copy lets handlers run without the lock, so one may register another without
      // deadlock. The newest is asked first, and the first to return true consumes the click.
      // Under capture none are asked.
      handlers = ScreenHandlers();
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
      if ((*it)(screen, down, right)) return;
    target = WindowFromPoint(screen);
  }
  if (!target) return;
  Hwnd root = GetAncestorRoot(target);
  // Input to a disabled window (the owner of a modal dialog) is dropped.
  if (!IsWindowEnabled(root)) return;
  RECT client_rect;
  GetClientRect(target, &client_rect);
  POINT client = screen;
  ScreenToClient(target, &client);
  if (target == root && !GetCapture() && !client_rect.contains(client)) {
    // The frame: the close box of a window with a system menu.
    RECT wr;
    GetWindowRect(root, &wr);
    uint32_t style = static_cast<uint32_t>(GetWindowLongPtr(root, GWL_STYLE));
    RECT in = NonClientInsets(style, static_cast<uint32_t>(GetWindowLongPtr(root, GWL_EXSTYLE)), false);
    // The left inset serves as the thickness of the top border. With the window's top at 100,
    // right at 400, side insets 4 and top inset 24, the box covers y from 104 to 123 and x from
    // 378.
    bool close_box = (style & WS_SYSMENU) && screen.y >= wr.top + in.left &&
                     screen.y < wr.top + in.top && screen.x >= wr.right - in.right - 18;
    if (down) SetForegroundWindow(root);
    if (!down && close_box && !right) PostMessage(root, WM_SYSCOMMAND, 0xF060, 0);
    return;
  }
  if (down) {
    if (GetForegroundWindow() != root) SetForegroundWindow(root);
  }
  uint32_t message = right ? (down ? WM_RBUTTONDOWN : WM_RBUTTONUP)
                           : (down ? WM_LBUTTONDOWN : WM_LBUTTONUP);
  // A move to the same point comes first, so the target knows the position before the button
  // message arrives.
  PostMessage(target, WM_MOUSEMOVE, 0, PointParam(client));
  PostMessage(target, message, down ? (right ? MK_RBUTTON : MK_LBUTTON) : 0, PointParam(client));
  if (!down && right) {
    // A context menu request goes to the window under the point.
    PostMessage(target, WM_CONTEXTMENU, target, PointParam(screen));
  }
}

void InjectKey(uint32_t virtual_key, char character, bool shift) {
  Hwnd fg = GetForegroundWindow();
  if (!fg) return;
  Hwnd target = fg;
  {
    std::lock_guard g(Mu());
    Window* w = Find(fg);
    if (w) {
      // The queue lock is taken inside Mu(). Code needing both must keep this order to avoid a
      // deadlock.
      std::lock_guard l(w->queue->mu);
      if (w->queue->focus) target = w->queue->focus;
    }
  }
  if (!IsWindowEnabled(GetAncestorRoot(target))) return;
  // Shift is posted around the key so that it counts as down while the key's own message is
  // handled; EditProc depends on this to extend a selection.
  if (shift) PostMessage(target, WM_KEYDOWN, VK_SHIFT, 1);
  PostMessage(target, WM_KEYDOWN, virtual_key, 1);
  // A zero character means a key without text, such as an arrow. The unsigned cast keeps byte 0xE9
  // as 233 instead of sign-extending it.
  if (character) PostMessage(target, WM_CHAR, static_cast<unsigned char>(character), 1);
  PostMessage(target, WM_KEYUP, virtual_key, static_cast<LParam>(0xC0000001));
  if (shift) PostMessage(target, WM_KEYUP, VK_SHIFT, static_cast<LParam>(0xC0000001));
}

namespace internal {
// The key state follows the keys as their messages are taken from the queue.
void NoteKeyMessage(const Msg& m) {
  if (m.message != WM_KEYDOWN && m.message != WM_KEYUP) return;
  std::lock_guard g(g_keys_mu);
  // Updating on removal keeps the state in step with the message being handled, even if later keys
  // are already waiting in the queue.
  g_keys_down[m.wparam & 0xFF] = m.message == WM_KEYDOWN;
}
}  // namespace internal

bool IsKeyDown(uint32_t virtual_key) {
  std::lock_guard g(g_keys_mu);
  return g_keys_down[virtual_key & 0xFF];
}

// -32768 sets only the high bit, so callers can test for a negative value. The low toggle bit,
// used for keys like Caps Lock, is never set.
int16_t GetKeyState(int virtual_key) { return IsKeyDown(virtual_key) ? -32768 : 0; }
int16_t GetAsyncKeyState(int virtual_key) { return GetKeyState(virtual_key); }

bool GetCursorPos(POINT* point) {
  if (!point) return false;
  *point = g_cursor_pos;
  return true;
}

}  // namespace platform::user
