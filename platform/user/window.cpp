// Window classes, the window tree, window words and properties, geometry and the default
// window procedure.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/process/process.h"
#include "platform/user/dialog.h"
#include "platform/user/internal.h"

namespace platform::user {

using namespace internal;

namespace internal {

// One lock for the window map, the z-order, the class tables and the handle counter. It is not
// recursive, so code must let go of it before it runs a window procedure, sends a message or calls
// a function here that locks it again.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Allocated once and never deleted, so the map can still be used by code that runs while statics
// are being torn down.
std::map<Hwnd, std::unique_ptr<Window>>& Windows() {
  static auto* windows = new std::map<Hwnd, std::unique_ptr<Window>>;
  return *windows;
}

// The front of the list is the window nearest the viewer.
std::vector<Hwnd>& ZOrder() {
  static auto* z = new std::vector<Hwnd>;
  return *z;
}

// Call with Mu() held. The pointer is good only until the lock is released, since DestroyWindow
// erases the entry; keep the handle and look it up again instead.
Window* Find(Hwnd hwnd) {
  auto it = Windows().find(hwnd);
  return it == Windows().end() ? nullptr : it->second.get();
}

// Follows parent links only, not owners, so an owned dialog is its own root. Gives null for a null
// window or when a parent handle is no longer in the map.
Window* Root(Window* w) {
  while (w && w->parent) w = Find(w->parent);
  return w;
}

// A window shows only if it and all its ancestors have WS_VISIBLE, so hiding a parent hides the
// children without touching their styles.
bool Visible(const Window& w) {
  const Window* p = &w;
  while (p) {
    if (!(p->style & WS_VISIBLE)) return false;
    p = p->parent ? Find(p->parent) : nullptr;
  }
  return true;
}

// The outer size less the frame, never below zero. A top-level 200 by 100 window with a thick
// frame and a full caption has insets of 4, 22, 4 and 4, so its client is 192 by 74, or 192 by 55
// with a menu.
RECT ClientSize(const Window& w) {
  RECT in = NonClientInsets(w.style, w.ex_style, w.parent != 0);
  // The menu bar takes 19 pixels, and only in top-level windows; a child uses the menu argument of
  // its creation as its id.
  int extra = (!w.parent && w.menu) ? 19 : 0;
  return RECT{0, 0, std::max(0, w.rect.width() - in.left - in.right),
              std::max(0, w.rect.height() - in.top - in.bottom - extra)};
}

// Gives the client area in the coordinates of the root window's picture, adding up offsets through
// the parents. A child at (10, 20) with a border of 1, in a parent whose client starts at (4, 22),
// has its client at (15, 43).
RECT ClientInPicture(const Window& w) {
  RECT in = NonClientInsets(w.style, w.ex_style, w.parent != 0);
  RECT size = ClientSize(w);
  int x = in.left, y = in.top + ((!w.parent && w.menu) ? 19 : 0);
  if (w.parent) {
    const Window* p = Find(w.parent);
    RECT pc = p ? ClientInPicture(*p) : RECT{};
    x += pc.left + w.rect.left;
    y += pc.top + w.rect.top;
  }
  return RECT{x, y, x + size.width(), y + size.height()};
}

// Cuts the client by the client of each ancestor, since a child may reach outside its parent.
// Overlapping siblings are not taken off. The result can be empty.
RECT VisibleClientInPicture(const Window& w) {
  RECT r = ClientInPicture(w);
  const Window* p = w.parent ? Find(w.parent) : nullptr;
  while (p) {
    r = gdi::Intersect(r, ClientInPicture(*p));
    p = p->parent ? Find(p->parent) : nullptr;
  }
  return r;
}

}  // namespace internal

namespace {

// Lower-cases the name, which makes class and property names case-insensitive. The cast to
// unsigned char is needed because tolower is undefined for negative char values.
std::string Key(std::string_view name) {
  std::string k(name);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

using ClassTable = std::map<std::string, std::shared_ptr<ClassInfo>>;

// A process's classes; kept under Mu().
struct ProcessClasses {
  ClassTable classes;
};

ClassTable& SystemClasses() {
  static auto* t = new ClassTable;
  return *t;
}

ClassTable& MyClasses() { return platform::process::Current().Local<ProcessClasses>().classes; }

// Call with Mu() held. The process's own table is searched first, so a class it registers hides a
// system class of the same name.
std::shared_ptr<ClassInfo> FindClass(std::string_view name) {
  std::string k = Key(name);
  auto& mine = MyClasses();
  auto it = mine.find(k);
  if (it != mine.end()) return it->second;
  auto s = SystemClasses().find(k);
  return s == SystemClasses().end() ? nullptr : s->second;
}

// Copies the caller's strings into the ClassInfo, so the caller may free its buffers after
// registering.
std::shared_ptr<ClassInfo> MakeClass(const WNDCLASSA* wc, uint32_t process) {
  auto info = std::make_shared<ClassInfo>();
  info->wc = *wc;
  info->name = wc->lpszClassName;
  if (wc->lpszMenuName) info->menu_name = wc->lpszMenuName;
  // The copied structure must not keep pointers into the caller's memory: RegisterClass, for one,
  // passes a string that dies on return. The names live in info->name and info->menu_name.
  info->wc.lpszClassName = nullptr;
  info->wc.lpszMenuName = nullptr;
  info->process = process;
  return info;
}

// The windows a process created: destroyed when it ends.
struct ProcessWindows {
  // Noted at construction, so the destructor knows whose windows to look for without asking which
  // process is current.
  uint32_t process = platform::process::Current().id();
  ~ProcessWindows() {
    std::vector<Hwnd> mine;
    {
      // Handles are gathered under the lock and destroyed after it, because DestroyWindow takes
      // Mu() itself and erases from the map being walked. Children are left out as they go with
      // their parents; a window that already went with its owner is just an unknown handle by
      // then.
      std::lock_guard g(Mu());
      for (auto& [h, w] : Windows())
        if (w->process == process && !w->parent) mine.push_back(h);
    }
    for (Hwnd h : mine) DestroyWindow(h);
  }
};

int CreationDefault(int v, int fallback) { return v == CW_USEDEFAULT ? fallback : v; }

// Next handle to try, guarded by Mu(). Handles start at 0x10000, so 0 stays free to mean no
// window.
Hwnd g_next_hwnd = 0x10000;

// A window is listed either in its parent's children or in the z-order, and this takes it out of
// whichever applies. The parent must still be in the map for its list to be updated.
void RemoveFromParentLocked(Window& w) {
  if (w.parent) {
    if (Window* p = Find(w.parent)) std::erase(p->children, w.hwnd);
  } else {
    std::erase(ZOrder(), w.hwnd);
  }
}

// Puts a top-level window into the z-order: topmost windows above the others.
void PlaceTopLocked(Window& w) {
  auto& z = ZOrder();
  // Taken out first, so that a window being raised again is not listed twice.
  std::erase(z, w.hwnd);
  if (w.ex_style & WS_EX_TOPMOST) {
    z.insert(z.begin(), w.hwnd);
    return;
  }
  // A normal window goes in front of the first one that is not topmost. With T1, T2, A, B, where
  // the T windows are topmost, a new W gives T1, T2, W, A, B.
  auto it = std::find_if(z.begin(), z.end(), [](Hwnd h) {
    Window* o = Find(h);
    return !o || !(o->ex_style & WS_EX_TOPMOST);
  });
  z.insert(it, w.hwnd);
}

// Lists a window before its children. DestroyWindow depends on this order: forwards it meets
// parents first, backwards children first.
void CollectTree(Hwnd h, std::vector<Hwnd>* out) {
  out->push_back(h);
  Window* w = Find(h);
  if (!w) return;
  for (Hwnd c : w->children) CollectTree(c, out);
}

// The procedure is read under the lock but called without it, because it may call back into
// functions that take Mu(). Reading it afresh on each call picks up a replacement made by
// SetWindowLongPtr, and a window that has gone answers 0.
LResult CallProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  WndProc proc;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return 0;
    proc = w->proc;
  }
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

}  // namespace

// ---- classes

bool RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t process = platform::process::Current().id();
  std::lock_guard g(Mu());
  // emplace leaves an existing entry alone, so a duplicate fails without changing the first class.
  // Only this process's table is checked, so a system class name may be used again.
  if (!MyClasses().emplace(Key(wc->lpszClassName), MakeClass(wc, process)).second) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return false;
  }
  return true;
}

bool RegisterClass(std::string_view class_name, WndProc proc) {
  // A string_view need not end in a zero byte, while WNDCLASSA needs a C string.
  std::string name(class_name);
  WNDCLASSA wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name.c_str();
  return RegisterClassA(&wc);
}

// System classes are visible to all processes and carry process 0. A duplicate name returns false
// and keeps the first registration.
bool RegisterSystemClass(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) return false;
  std::lock_guard g(Mu());
  return SystemClasses().emplace(Key(wc->lpszClassName), MakeClass(wc, 0)).second;
}

bool UnregisterClass(std::string_view class_name) {
  // Looks only at the calling process's own classes, so a system class is reported as not
  // existing.
  std::lock_guard g(Mu());
  auto& mine = MyClasses();
  auto it = mine.find(Key(class_name));
  if (it == mine.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  // The count is raised in CreateWindowExA and lowered in DestroyWindow, so a class stays
  // registered while it has windows.
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return false;
  }
  mine.erase(it);
  return true;
}

bool GetClassInfoA(std::string_view class_name, WNDCLASSA* wc) {
  std::lock_guard g(Mu());
  auto c = FindClass(class_name);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  // The name pointers in the copy are null, as MakeClass cleared them; GetClassName gives the
  // name.
  if (wc) *wc = c->wc;
  return true;
}

// Returns the name with the letter case it was registered in, not the lower-case key.
std::string GetClassName(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w ? w->cls->name : std::string();
}

// ---- creation and destruction

Hwnd CreateWindowExA(uint32_t ex_style, std::string_view class_name, std::string_view title,
                     uint32_t style, int x, int y, int width, int height, Hwnd parent,
                     HMenu menu_or_id, HInstance instance, void* param) {
  // Makes sure the process has its ProcessWindows, whose destructor removes the windows left at
  // its end.
  platform::process::Current().Local<ProcessWindows>();
  // Done before Mu() is taken, since registering a class locks it.
  RegisterStandardClasses();
  Hwnd h;
  WndProc proc;
  {
    std::lock_guard g(Mu());
    auto cls = FindClass(class_name);
    if (!cls) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return 0;
    }
    bool child = (style & WS_CHILD) != 0;
    bool message_only = parent == HWND_MESSAGE;
    // A message-only window is kept as a window without a parent, but it gets no picture and is
    // not put into the z-order.
    if (message_only) parent = 0;
    Window* p = parent ? Find(parent) : nullptr;
    if (parent && !p) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (child && !p) {
      SetLastError(ERROR_INVALID_PARAMETER);  // a child needs a parent
      return 0;
    }
    // After the counter wraps, old handles may still be in use, so taken ones are skipped.
    do {
      h = g_next_hwnd;
      g_next_hwnd += 2;
      if (g_next_hwnd >= 0xFFF00000u) g_next_hwnd = 0x10000;
    } while (Windows().count(h));
    auto w = std::make_unique<Window>();
    w->hwnd = h;
    w->cls = cls;
    w->proc = cls->wc.lpfnWndProc;
    w->thread = CurrentThreadId();
    w->process = platform::process::Current().id();
    w->queue = MyQueue();
    w->queue->thread = w->thread;
    w->message_only = message_only;
    w->style = style;
    w->ex_style = ex_style;
    w->text = std::string(title);
    w->instance = instance;
    // Extra bytes are kept in 8-byte slots, rounded up, with one slot to spare: 0 bytes give 1
    // slot and 12 bytes give 3.
    w->extra.assign((std::max(cls->wc.cbWndExtra, 0) + 7) / 8 + 1, 0);
    SIZE screen = GetScreenSize();
    // Defaults apply to each value separately. On a 1024 by 768 screen a top-level window with all
    // four left open is placed at (40, 40) with size 512 by 384; a child gets zeros.
    int wx = CreationDefault(x, child ? 0 : 40), wy = CreationDefault(y, child ? 0 : 40);
    int ww = CreationDefault(width, child ? 0 : screen.cx / 2);
    int wh = CreationDefault(height, child ? 0 : screen.cy / 2);
    w->rect = RECT{wx, wy, wx + std::max(ww, 0), wy + std::max(wh, 0)};
    if (child) {
      w->parent = parent;
      // The same argument is a control id for a child and a menu for a top-level window.
      w->id = static_cast<intptr_t>(menu_or_id);
      p->children.push_back(h);
    } else {
      // Ownership goes to the root of the given window, so naming a child as parent makes its
      // top-level window the owner.
      w->owner = p ? Root(p)->hwnd : 0;
      w->menu = menu_or_id;
      if (style & WS_SYSMENU) w->system_menu = MakeSystemMenu();
      if (!message_only) {
        w->picture = std::make_shared<gdi::Surface>(w->rect.width(), w->rect.height());
        w->frame_dirty = true;
      }
    }
    ++cls->windows;
    proc = w->proc;
    // Taken before the unique_ptr moves into the map and leaves w empty.
    Window* raw = w.get();
    Windows().emplace(h, std::move(w));
    if (!child && !message_only) PlaceTopLocked(*raw);
  }
  // This structure and the string copies below live only until this function returns, so a
  // procedure must copy what it wants to keep. Position and size are the requested values,
  // CW_USEDEFAULT included.
  CREATESTRUCTA cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu_or_id;
  cs.hwndParent = parent == HWND_MESSAGE ? 0 : parent;
  cs.x = x;
  cs.y = y;
  cs.cx = width;
  cs.cy = height;
  cs.style = style;
  std::string title_copy(title), class_copy(class_name);
  cs.lpszName = title_copy.c_str();
  cs.lpszClass = class_copy.c_str();
  cs.dwExStyle = ex_style;
  // The answer to WM_NCCREATE is not checked: procedures of this system that do not pass it
  // to DefWindowProc answer 0 and still expect their window.
  proc(h, WM_NCCREATE, 0, reinterpret_cast<LParam>(&cs));
  // An answer of -1 refuses the window. The error is set after DestroyWindow, so that nothing done
  // during the destruction overwrites it.
  if (proc(h, WM_CREATE, 0, reinterpret_cast<LParam>(&cs)) == -1) {
    DestroyWindow(h);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  {
    std::lock_guard g(Mu());
    // Looked up again because the procedure ran without the lock and may have destroyed the
    // window.
    Window* w = Find(h);
    if (!w) return 0;
    w->created = true;
    if (Visible(*w)) InvalidateLocked(*w, nullptr, true);
  }
  ScreenChanged();
  return h;
}

Hwnd CreateWindow(std::string_view class_name, std::string_view title, uint32_t style, int x,
                  int y, int width, int height, Hwnd parent) {
  return CreateWindowExA(0, class_name, title, style, x, y, width, height, parent, 0, 0, nullptr);
}

bool DestroyWindow(Hwnd hwnd) {
  std::vector<Hwnd> tree;
  bool own_thread;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    // A second call while destruction is under way, for example from a WM_DESTROY handler, returns
    // true and does nothing. This stops the recursion.
    if (!w || w->destroying) {
      if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return w != nullptr;
    }
    CollectTree(hwnd, &tree);
    // The whole tree is marked before any procedure runs, so a handler cannot start destroying a
    // child that is already on the list.
    for (Hwnd h : tree)
      if (Window* t = Find(h)) t->destroying = true;
    own_thread = w->thread == CurrentThreadId();
    // Owned top-level windows go first.
  }
  std::vector<Hwnd> owned;
  {
    std::lock_guard g(Mu());
    // Collects only direct dependents; each of them finds its own owned windows in the recursive
    // call. The handles are destroyed after the lock is released.
    for (auto& [h, o] : Windows())
      if (!o->parent && o->owner == hwnd && !o->destroying) owned.push_back(h);
  }
  for (Hwnd o : owned) DestroyWindow(o);
  // Procedures run only on the thread that created the window. When another thread destroys it,
  // the windows are removed without WM_DESTROY and WM_NCDESTROY.
  if (own_thread) {
    // Capture is given up before the messages go out, so that it does not stay with a window of
    // this tree.
    if (GetCapture() && std::count(tree.begin(), tree.end(), GetCapture())) ReleaseCapture();
    // For a parent P with children A and B, WM_DESTROY goes to P, A, B and WM_NCDESTROY to B, A,
    // P. All the windows can still be looked up during both rounds.
    for (Hwnd h : tree) CallProc(h, WM_DESTROY, 0, 0);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) CallProc(*it, WM_NCDESTROY, 0, 0);
  }
  std::vector<HMenu> menus;
  std::vector<std::shared_ptr<SentMessage>> unsent;
  {
    std::lock_guard g(Mu());
    // Handlers have run since the first lookup, so the old pointer cannot be used.
    Window* w = Find(hwnd);
    if (w && w->parent) {
      if (Window* p = Find(w->parent)) {
        // The parent must repaint the area the child covered; the rectangle is already in the
        // parent's client coordinates.
        RECT r = w->rect;
        InvalidateLocked(*p, &r, true);
      }
    }
    // Children are erased before their parent, so RemoveFromParentLocked still finds the parent's
    // list.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
      Window* t = Find(*it);
      if (!t) continue;
      RemoveFromParentLocked(*t);
      --t->cls->windows;
      if (t->system_menu) menus.push_back(t->system_menu);
      std::shared_ptr<ThreadQueue> q = t->queue;
      {
        // The queue's lock is taken inside Mu(). Code that needs both must keep this order to
        // avoid a deadlock.
        std::lock_guard ql(q->mu);
        std::erase_if(q->posted, [&](const Msg& m) { return m.hwnd == *it; });
        // Messages still waiting for the window are taken off the queue here and handed to
        // AnswerUnsent once both locks are released.
        std::erase_if(q->sent, [&](const std::shared_ptr<SentMessage>& m) {
          if (m->msg.hwnd != *it) return false;
          unsent.push_back(m);
          return true;
        });
        std::erase_if(q->timers, [&](const Timer& tm) { return tm.hwnd == *it; });
        if (q->focus == *it) q->focus = 0;
      }
      Windows().erase(*it);
    }
  }
  AnswerUnsent(unsent);
  for (HMenu m : menus) DestroyMenuHandle(m);
  ScreenChanged();
  return true;
}

// Tells the state at the moment of the call; another thread may destroy the window right after.
bool IsWindow(Hwnd hwnd) {
  std::lock_guard g(Mu());
  return Find(hwnd) != nullptr;
}

uint32_t GetWindowThreadId(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w ? w->thread : 0;
}

uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* process_id) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  // For an unknown window the process id is set to 0 rather than left as it was.
  if (process_id) *process_id = w ? w->process : 0;
  return w ? w->thread : 0;
}

// ---- finding windows

Hwnd FindWindowA(const char* class_name, const char* title) {
  std::lock_guard g(Mu());
  std::string ck = class_name ? Key(class_name) : std::string();
  // Goes through the windows in handle order, not z-order. A null class or title matches anything;
  // the class ignores case, the title must match exactly. Message-only windows can be found too,
  // as they have no parent.
  for (auto& [h, w] : Windows()) {
    if (w->parent || w->destroying) continue;
    if (class_name && Key(w->cls->name) != ck) continue;
    if (title && w->text != title) continue;
    return h;
  }
  return 0;
}

Hwnd GetParent(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return 0;
  // A top-level window has no parent, so its owner is given instead, or 0.
  return w->parent ? w->parent : w->owner;
}

Hwnd GetAncestorRoot(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* r = Root(Find(hwnd));
  return r ? r->hwnd : 0;
}

Hwnd GetWindow(Hwnd hwnd, int relation) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return 0;
  if (relation == GW_OWNER) return w->parent ? 0 : w->owner;
  if (relation == GW_CHILD) return w->children.empty() ? 0 : w->children.front();
  // Top-level windows are siblings in the z-order, children in their parent's list, where new ones
  // are added at the end. With A, B, C the next after B is C, the previous is A, and after C comes
  // 0.
  const std::vector<Hwnd>* siblings = &ZOrder();
  if (w->parent) siblings = &Find(w->parent)->children;
  if (siblings->empty()) return 0;
  // A message-only window need not be in the z-order, so the search can end without a match and
  // the cases below check for it.
  auto it = std::find(siblings->begin(), siblings->end(), hwnd);
  switch (relation) {
    case GW_HWNDFIRST: return siblings->front();
    case GW_HWNDLAST: return siblings->back();
    case GW_HWNDNEXT:
      return it == siblings->end() || it + 1 == siblings->end() ? 0 : *(it + 1);
    case GW_HWNDPREV: return it == siblings->end() || it == siblings->begin() ? 0 : *(it - 1);
    default: return 0;
  }
}

// Returns a copy, so the caller can walk it without the lock while windows come and go; a handle
// in it may be stale by the time it is used.
std::vector<Hwnd> GetChildren(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w ? w->children : std::vector<Hwnd>{};
}

std::vector<Hwnd> GetTopLevelWindows() {
  std::lock_guard g(Mu());
  return ZOrder();
}

// Looks through all levels, so a grandchild counts. A window is not its own child.
bool IsChild(Hwnd parent, Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  while (w && w->parent) {
    if (w->parent == parent) return true;
    w = Find(w->parent);
  }
  return false;
}

// ---- words, text and properties

intptr_t GetWindowLongPtr(Hwnd hwnd, int index) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWL_WNDPROC: return reinterpret_cast<intptr_t>(w->proc);
    case GWL_HINSTANCE: return w->instance;
    case GWL_HWNDPARENT: return w->parent ? w->parent : w->owner;
    case GWL_ID: return w->id;
    case GWL_STYLE: return w->style;
    case GWL_EXSTYLE: return w->ex_style;
    case GWL_USERDATA: return w->user_data;
    default: break;
  }
  // Other indexes are byte offsets into the extra storage. Offsets within the same 8 bytes share
  // one value: 8 and 12 both reach slot 1.
  if (index < 0 || index / 8 >= static_cast<int>(w->extra.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return w->extra[index / 8];
}

intptr_t SetWindowLongPtr(Hwnd hwnd, int index, intptr_t value) {
  intptr_t old = 0;
  bool restyled = false;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    switch (index) {
      case GWL_WNDPROC:
        // The old procedure is returned so that the new one can pass messages on through
        // CallWindowProc. The change holds from the next lookup in CallProc.
        old = reinterpret_cast<intptr_t>(w->proc);
        w->proc = reinterpret_cast<WndProc>(value);
        return old;
      case GWL_HINSTANCE: return std::exchange(w->instance, static_cast<HInstance>(value));
      case GWL_ID: return std::exchange(w->id, value);
      case GWL_USERDATA: return std::exchange(w->user_data, value);
      case GWL_STYLE:
        old = w->style;
        // Visibility and enabling change through ShowWindow and EnableWindow only.
        w->style = (static_cast<uint32_t>(value) & ~(WS_VISIBLE | WS_DISABLED)) |
                   (w->style & (WS_VISIBLE | WS_DISABLED));
        restyled = true;
        break;
      case GWL_EXSTYLE:
        old = w->ex_style;
        w->ex_style = static_cast<uint32_t>(value);
        restyled = true;
        break;
      default:
        if (index < 0 || index / 8 >= static_cast<int>(w->extra.size())) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return 0;
        }
        return std::exchange(w->extra[index / 8], value);
    }
    if (restyled) {
      // Styles decide the frame's thickness and caption, so both the frame and the client must be
      // drawn again.
      w->frame_dirty = true;
      InvalidateLocked(*w, nullptr, true);
    }
  }
  ScreenChanged();
  return old;
}

// Only children have an id; a top-level window gives 0.
int GetDlgCtrlID(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w && w->parent ? static_cast<int>(w->id) : 0;
}

bool SetWindowTextA(Hwnd hwnd, std::string_view text) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // The text goes through the window's own procedure, so a control can react to it. The copy
  // supplies the closing zero byte that WM_SETTEXT needs.
  std::string copy(text);
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LParam>(copy.c_str())) != 0;
}

std::string GetWindowText(Hwnd hwnd) {
  if (!IsWindow(hwnd)) return {};
  LResult n = SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0);
  // One byte more than the length for the closing zero: a text of 3 characters needs a buffer of
  // 4.
  std::string text(static_cast<size_t>(std::max<LResult>(n, 0)) + 1, '\0');
  LResult got = SendMessage(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LParam>(text.data()));
  // The text may change between the two messages, so the result is limited to the length first
  // reported, which also drops the zero byte.
  text.resize(static_cast<size_t>(std::clamp<LResult>(got, 0, n)));
  return text;
}

int GetWindowTextA(Hwnd hwnd, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  std::string text = GetWindowText(hwnd);
  // The size includes the closing zero, so longer text is cut: "Window" with size 4 gives "Win"
  // and returns 3.
  int n = std::min<int>(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n;
}

bool SetProp(Hwnd hwnd, std::string_view name, intptr_t value) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return false;
  // Setting a name again replaces its value. Names ignore case, as Key lower-cases them here and
  // in the lookups.
  w->props[Key(name)] = value;
  return true;
}

intptr_t GetProp(Hwnd hwnd, std::string_view name) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return 0;
  auto it = w->props.find(Key(name));
  return it == w->props.end() ? 0 : it->second;
}

// Returns the removed value, so the caller can free what it refers to. 0 may mean a missing
// property or a stored 0.
intptr_t RemoveProp(Hwnd hwnd, std::string_view name) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return 0;
  auto it = w->props.find(Key(name));
  if (it == w->props.end()) return 0;
  intptr_t v = it->second;
  w->props.erase(it);
  return v;
}

// ---- geometry

namespace {
SIZE g_screen{1024, 768};
constexpr int kTaskbarHeight = 28;
}  // namespace

// Takes no lock, which CreateWindowExA relies on when it calls this with Mu() held.
SIZE GetScreenSize() { return g_screen; }
void SetScreenSize(SIZE size) {
  g_screen = size;
  ScreenChanged();
}
// The screen less the taskbar strip at the bottom: 1024 by 740 for the default size.
RECT GetWorkArea() { return RECT{0, 0, g_screen.cx, g_screen.cy - kTaskbarHeight}; }

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return g_screen.cx;
    case SM_CYSCREEN: return g_screen.cy;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYCAPTION: return 18;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    default: return 0;
  }
}

// The frame's thickness on each side. For a child the edges add up, so a client edge plus a border
// gives 3. A top-level window takes the first frame style that applies, so a thick frame gives 4
// whatever the others are.
RECT NonClientInsets(uint32_t style, uint32_t ex_style, bool child) {
  int b = 0;
  if (child) {
    if (ex_style & WS_EX_CLIENTEDGE) b += 2;
    if (ex_style & WS_EX_STATICEDGE) b += 1;
    if (style & WS_BORDER) b += 1;
    if ((style & WS_DLGFRAME) && !(style & WS_BORDER)) b += 3;
    return RECT{b, b, b, b};
  }
  if (style & WS_THICKFRAME) b = 4;
  else if ((style & WS_DLGFRAME) || (ex_style & WS_EX_DLGMODALFRAME)) b = 3;
  else if (style & WS_BORDER) b = 1;
  // WS_CAPTION consists of more than one bit, so all of them must be set; a border alone does not
  // make a caption.
  int caption = (style & WS_CAPTION) == WS_CAPTION ? ((ex_style & WS_EX_TOOLWINDOW) ? 16 : 18) : 0;
  return RECT{b, b + caption, b, b};
}

bool GetWindowRect(Hwnd hwnd, RECT* rect) {
  if (!rect) return false;
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return false;
  if (!w->parent) {
    *rect = w->rect;
    return true;
  }
  Window* root = Root(w);
  // Works back from the client to the outer edge, then to the screen. With the client at (15, 43),
  // a border of 1 and the root at (100, 50), the window's corner is at (114, 92).
  RECT pc = ClientInPicture(*w);
  RECT in = NonClientInsets(w->style, w->ex_style, true);
  *rect = gdi::Offset(RECT{pc.left - in.left, pc.top - in.top, pc.left - in.left + w->rect.width(),
                           pc.top - in.top + w->rect.height()},
                      root->rect.left, root->rect.top);
  return true;
}

bool GetClientRect(Hwnd hwnd, RECT* rect) {
  if (!rect) return false;
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return false;
  *rect = ClientSize(*w);
  return true;
}

namespace {
// The screen position of a window's client (0, 0); under Mu().
POINT ClientOrigin(Window& w) {
  // The root's rectangle is in screen coordinates and the client is relative to the root's
  // picture, so the sum is a screen position.
  Window* root = Root(&w);
  RECT c = ClientInPicture(w);
  return POINT{root->rect.left + c.left, root->rect.top + c.top};
}
}  // namespace

bool ClientToScreen(Hwnd hwnd, POINT* point) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w || !point) return false;
  POINT o = ClientOrigin(*w);
  point->x += o.x;
  point->y += o.y;
  return true;
}

bool ScreenToClient(Hwnd hwnd, POINT* point) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w || !point) return false;
  POINT o = ClientOrigin(*w);
  point->x -= o.x;
  point->y -= o.y;
  return true;
}

int MapWindowPoints(Hwnd from, Hwnd to, POINT* points, int count) {
  std::lock_guard g(Mu());
  // A window handle of 0 stands for the screen, whose origin stays at (0, 0).
  POINT a{0, 0}, b{0, 0};
  if (from) {
    Window* w = Find(from);
    if (!w) return 0;
    a = ClientOrigin(*w);
  }
  if (to) {
    Window* w = Find(to);
    if (!w) return 0;
    b = ClientOrigin(*w);
  }
  for (int i = 0; i < count; ++i) {
    points[i].x += a.x - b.x;
    points[i].y += a.y - b.y;
  }
  // Returns the shift with y in the high and x in the low 16 bits. From an origin of (100, 50) to
  // one of (30, 20) the points move by (70, 30). A result of 0 can also mean that the origins are
  // equal, not just an unknown window.
  return ((a.y - b.y) << 16) | ((a.x - b.x) & 0xFFFF);
}

bool SetWindowPos(Hwnd hwnd, Hwnd insert_after, int x, int y, int width, int height,
                  uint32_t flags) {
  bool moved = false, sized = false;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    RECT old = w->rect;
    RECT r = w->rect;
    // With SWP_NOMOVE or SWP_NOSIZE the matching arguments are ignored and the old values stay.
    if (!(flags & SWP_NOMOVE)) r = gdi::Offset(r, x - r.left, y - r.top);
    if (!(flags & SWP_NOSIZE)) {
      r.right = r.left + std::max(width, 0);
      r.bottom = r.top + std::max(height, 0);
    }
    moved = r.left != old.left || r.top != old.top;
    sized = r.width() != old.width() || r.height() != old.height();
    if (moved || sized) {
      // The parent repaints the place the child leaves, so this uses the old rectangle.
      if (w->parent && Visible(*w)) {
        if (Window* p = Find(w->parent)) InvalidateLocked(*p, &old, true);
      }
      w->rect = r;
      // A new size needs a new picture, which starts without the old contents; a plain move keeps
      // the picture.
      if (!w->parent && sized && w->picture)
        w->picture = std::make_shared<gdi::Surface>(r.width(), r.height());
      w->frame_dirty = true;
      if (Visible(*w)) InvalidateLocked(*w, nullptr, true);
    }
    if (!w->parent && !(flags & SWP_NOZORDER)) {
      // The style bit must change before PlaceTopLocked runs, as that reads it to choose the
      // group.
      if (insert_after == HWND_TOPMOST) w->ex_style |= WS_EX_TOPMOST;
      if (insert_after == HWND_NOTOPMOST) w->ex_style &= ~WS_EX_TOPMOST;
      if (insert_after == HWND_BOTTOM) {
        std::erase(ZOrder(), hwnd);
        ZOrder().push_back(hwnd);
      } else if (insert_after == HWND_TOP || insert_after == HWND_TOPMOST ||
                 insert_after == HWND_NOTOPMOST) {
        PlaceTopLocked(*w);
      }
    }
  }
  // From here on the lock is free, because showing the window and sending messages may run its
  // procedure.
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  if (moved) {
    RECT r;
    GetClientRect(hwnd, &r);
    SendMessage(hwnd, WM_MOVE, 0, 0);
  }
  if (sized) {
    RECT r;
    GetClientRect(hwnd, &r);
    // WM_SIZE carries the client size, not the outer one, with the height in the high and the
    // width in the low 16 bits.
    SendMessage(hwnd, WM_SIZE, 0, (r.height() << 16) | (r.width() & 0xFFFF));
  }
  ScreenChanged();
  return true;
}

bool MoveWindow(Hwnd hwnd, int x, int y, int width, int height, bool /*repaint*/) {
  return SetWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- the default procedure

LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  switch (message) {
    case WM_NCCREATE: return 1;
    case WM_CLOSE:
      // Closing destroys the window only if the message gets here, so a procedure that handles
      // WM_CLOSE itself can keep its window open.
      DestroyWindow(hwnd);
      return 0;
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lparam);
      {
        std::lock_guard g(Mu());
        Window* w = Find(hwnd);
        if (!w) return 0;
        w->text = text ? text : "";
        // A top-level window shows its text in the caption, so the frame has to be redrawn as
        // well.
        if (!w->parent) w->frame_dirty = true;
        InvalidateLocked(*w, nullptr, true);
      }
      ScreenChanged();
      return 1;
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard g(Mu());
      Window* w = Find(hwnd);
      return w ? static_cast<LResult>(w->text.size()) : 0;
    }
    case WM_GETTEXT: {
      char* out = reinterpret_cast<char*>(lparam);
      if (!out || wparam == 0) return 0;
      std::lock_guard g(Mu());
      Window* w = Find(hwnd);
      if (!w) return 0;
      // wparam is the buffer's size with the closing zero. The check above rules out 0, which
      // would make wparam - 1 wrap to a huge value.
      size_t n = std::min<size_t>(w->text.size(), wparam - 1);
      std::memcpy(out, w->text.data(), n);
      out[n] = 0;
      return static_cast<LResult>(n);
    }
    case WM_ERASEBKGND: {
      gdi::HBRUSH brush;
      {
        std::lock_guard g(Mu());
        Window* w = Find(hwnd);
        if (!w) return 0;
        brush = w->cls->wc.hbrBackground;
      }
      // Without a class brush the answer is 0, which says that the background was not erased.
      if (!brush) return 0;
      // Small values are not handles but a system colour index plus one: 6 means colour 5. The one
      // is added so that colour 0 differs from no brush.
      if (brush <= 31) brush = gdi::GetSysColorBrush(static_cast<int>(brush) - 1);
      // The lock was released above because GetClientRect takes it again.
      RECT r;
      GetClientRect(hwnd, &r);
      gdi::FillRect(static_cast<HDC>(wparam), &r, brush);
      return 1;
    }
    case WM_SETCURSOR: {
      HCursor c;
      {
        std::lock_guard g(Mu());
        Window* w = Find(hwnd);
        c = w ? w->cls->wc.hCursor : 0;
      }
      if (c) SetCursor(c);
      return c != 0;
    }
    case WM_NCHITTEST: return HTCLIENT;
    case WM_SYSCOMMAND:
      // The low four bits are not part of the command and are masked off, so 0xF063 still counts
      // as 0xF060.
      if ((wparam & 0xFFF0) == 0xF060) SendMessage(hwnd, WM_CLOSE, 0, 0);  // SC_CLOSE
      if ((wparam & 0xFFF0) == 0xF020) ShowWindow(hwnd, SW_MINIMIZE);     // SC_MINIMIZE
      if ((wparam & 0xFFF0) == 0xF120) ShowWindow(hwnd, SW_RESTORE);      // SC_RESTORE
      return 0;
    case WM_GETICON: {
      std::lock_guard g(Mu());
      Window* w = Find(hwnd);
      // An icon set on the window itself wins over the one of its class.
      return w ? static_cast<LResult>(w->icon ? w->icon : w->cls->wc.hIcon) : 0;
    }
    case WM_SETICON: {
      std::lock_guard g(Mu());
      Window* w = Find(hwnd);
      if (!w) return 0;
      w->frame_dirty = true;
      // Hands the previous icon back to the sender.
      return static_cast<LResult>(std::exchange(w->icon, static_cast<HIcon>(lparam)));
    }
    case WM_MOUSEACTIVATE: return 1;  // MA_ACTIVATE
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default: return 0;
  }
}

// For a replaced procedure that passes messages to the one SetWindowLongPtr returned. It calls the
// given procedure directly, so the window's current one is not entered again.
LResult CallWindowProc(WndProc proc, Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

}  // namespace platform::user
