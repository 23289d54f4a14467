// Menus: items by position or command, the system menu, and the pop-up menu window with its
// own loop (TrackPopupMenu).
#include <algorithm>
#include <cstring>

#include "platform/user/dialog.h"
#include "platform/user/internal.h"

namespace platform::user {

using namespace internal;

namespace {

// Keeps menus in a table keyed by handle and runs pop-up menus as modal windows. The editing
// functions look up a handle under g_menu_mu, and a submenu is just another handle stored in an
// item. TrackPopupMenu puts a Tracking on its stack and RunMenu shows a window tied to it,
// dispatching messages until it is done; MenuProc turns mouse and key input into calls to Choose,
// which records the result or runs a nested RunMenu for a submenu. Drawing and tracking work on
// copies of the items, so the menu lock is not held while messages are handled.
struct MenuItem {
  // MF_ bits of the item. MF_POPUP decides whether submenu or id is the field in use.
  uint32_t flags = 0;
  uintptr_t id = 0;
  HMenu submenu = 0;
  std::string text;
  // Borrowed handles: removing the item or destroying the menu does not delete them.
  gdi::HBITMAP checked_bitmap = 0, unchecked_bitmap = 0;
};

struct Menu {
  bool popup = true;
  std::vector<MenuItem> items;
  // Position in items, not a command id; -1 means no default.
  int default_item = -1;
};

// Guards the menu table and the handle counter. GetSystemMenu can take it through DestroyMenu
// while holding Mu(), so code that holds this lock must not take Mu().
std::recursive_mutex g_menu_mu;
std::map<HMenu, Menu>& Menus() {
  // Allocated once and not freed, so the table stays usable while other static objects are being
  // destroyed.
  static auto* m = new std::map<HMenu, Menu>;
  return *m;
}
// Handles go up in steps of 2 and a destroyed one is not put back, so a stale handle finds nothing
// instead of a newer menu.
HMenu g_next_menu = 0x20000;

// Call with g_menu_mu held. The pointer survives the creation of other menus, since map nodes do
// not move, but not the destruction of its own menu.
Menu* FindMenu(HMenu h) {
  auto it = Menus().find(h);
  return it == Menus().end() ? nullptr : &it->second;
}

// The item a position or command names; with a command, submenus are searched too.
MenuItem* FindItem(HMenu h, uint32_t item, uint32_t flags, Menu** owner = nullptr,
                   size_t* index = nullptr) {
  // Call with g_menu_mu held. The returned pointer refers into the items vector, so inserting or
  // erasing there invalidates it.
  Menu* m = FindMenu(h);
  if (!m) return nullptr;
  if (flags & MF_BYPOSITION) {
    if (item >= m->items.size()) return nullptr;
    if (owner) *owner = m;
    if (index) *index = item;
    return &m->items[item];
  }
  // Depth first, so the first match in display order wins. The owner reported is the menu that
  // directly holds the item, which may be a submenu of h.
  for (size_t i = 0; i < m->items.size(); ++i) {
    MenuItem& it = m->items[i];
    if (!(it.flags & MF_POPUP) && !(it.flags & MF_SEPARATOR) && it.id == item) {
      if (owner) *owner = m;
      if (index) *index = i;
      return &it;
    }
    if (it.flags & MF_POPUP)
      if (MenuItem* found = FindItem(it.submenu, item, flags, owner, index)) return found;
  }
  return nullptr;
}

HMenu NewMenu(bool popup) {
  std::lock_guard g(g_menu_mu);
  HMenu h = g_next_menu;
  g_next_menu += 2;
  Menus()[h].popup = popup;
  return h;
}

MenuItem MakeItem(uint32_t flags, uintptr_t item, const char* text) {
  MenuItem it;
  // MF_BYPOSITION says how the caller's position is to be read; it is not a property of the item.
  it.flags = flags & ~MF_BYPOSITION;
  if (flags & MF_POPUP)
    it.submenu = static_cast<HMenu>(item);
  else
    it.id = item;
  // For separators, bitmaps and owner-drawn items the argument need not point to a string, so it
  // is not read.
  if (text && !(flags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW))) it.text = text;
  return it;
}

}  // namespace

namespace internal {

// Builds a separate menu at each call, with the SC_ commands as item ids; the caller takes over
// the handle.
HMenu MakeSystemMenu() {
  HMenu m = CreatePopupMenu();
  AppendMenuA(m, MF_STRING, SC_RESTORE, "&Restore");
  AppendMenuA(m, MF_STRING, SC_MOVE, "&Move");
  AppendMenuA(m, MF_STRING, SC_SIZE, "&Size");
  AppendMenuA(m, MF_STRING, SC_MINIMIZE, "Mi&nimize");
  AppendMenuA(m, MF_STRING, SC_MAXIMIZE, "Ma&ximize");
  AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(m, MF_STRING, SC_CLOSE, "&Close");
  return m;
}

void DestroyMenuHandle(HMenu menu) { DestroyMenu(menu); }

}  // namespace internal

HMenu CreateMenu() { return NewMenu(false); }
HMenu CreatePopupMenu() { return NewMenu(true); }

// Destroys the submenus too. The menu leaves the table before its submenus are visited, so a
// handle met a second time is no longer found and the recursion stops there.
bool DestroyMenu(HMenu menu) {
  std::vector<HMenu> subs;
  {
    std::lock_guard g(g_menu_mu);
    Menu* m = FindMenu(menu);
    if (!m) return false;
    for (auto& it : m->items)
      if (it.flags & MF_POPUP) subs.push_back(it.submenu);
    Menus().erase(menu);
  }
  for (HMenu s : subs) DestroyMenu(s);
  return true;
}

bool IsMenu(HMenu menu) {
  std::lock_guard g(g_menu_mu);
  return FindMenu(menu) != nullptr;
}

bool AppendMenuA(HMenu menu, uint32_t flags, uintptr_t item, const char* text) {
  std::lock_guard g(g_menu_mu);
  Menu* m = FindMenu(menu);
  if (!m) return false;
  m->items.push_back(MakeItem(flags, item, text));
  return true;
}

bool InsertMenuA(HMenu menu, uint32_t position, uint32_t flags, uintptr_t item, const char* text) {
  std::lock_guard g(g_menu_mu);
  Menu* m = FindMenu(menu);
  if (!m) return false;
  // The end is the fallback place, used when the command is not found.
  size_t at = m->items.size();
  if (flags & MF_BYPOSITION) {
    // A position beyond the end appends: 0xFFFFFFFF in a menu of 3 items becomes 3.
    at = std::min<size_t>(position, m->items.size());
  } else {
    Menu* owner = nullptr;
    size_t index = 0;
    // An index found inside a submenu would mean nothing in this menu's vector, so such a match is
    // not used.
    if (FindItem(menu, position, 0, &owner, &index) && owner == m) at = index;
  }
  m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), MakeItem(flags, item, text));
  return true;
}

bool ModifyMenuA(HMenu menu, uint32_t position, uint32_t flags, uintptr_t item, const char* text) {
  std::lock_guard g(g_menu_mu);
  // The flags serve twice: here they say how to read position, and below they become the new
  // item's flags. The item is replaced whole, so its former check mark, grey state and bitmaps are
  // dropped.
  MenuItem* it = FindItem(menu, position, flags);
  if (!it) return false;
  *it = MakeItem(flags, item, text);
  return true;
}

namespace {
bool TakeItem(HMenu menu, uint32_t position, uint32_t flags, bool destroy) {
  HMenu sub = 0;
  {
    std::lock_guard g(g_menu_mu);
    Menu* owner = nullptr;
    size_t index = 0;
    MenuItem* it = FindItem(menu, position, flags, &owner, &index);
    if (!it) return false;
    // Read before the erase, which invalidates the item pointer.
    if (destroy && (it->flags & MF_POPUP)) sub = it->submenu;
    // Erases from the menu that holds the item; for a command this may be a submenu of the one
    // passed in.
    owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
  }
  if (sub) DestroyMenu(sub);
  return true;
}
}  // namespace

bool DeleteMenu(HMenu menu, uint32_t position, uint32_t flags) {
  return TakeItem(menu, position, flags, true);
}
// A removed submenu stays alive and becomes the caller's to destroy or attach elsewhere, whereas
// DeleteMenu destroys it.
bool RemoveMenu(HMenu menu, uint32_t position, uint32_t flags) {
  return TakeItem(menu, position, flags, false);
}

// Returns the former grey and disabled bits, or -1 when the item is not found. Both bits are
// replaced, so flags with neither of them enable the item.
int EnableMenuItem(HMenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard g(g_menu_mu);
  MenuItem* it = FindItem(menu, item, flags);
  if (!it) return -1;
  int old = static_cast<int>(it->flags & (MF_GRAYED | MF_DISABLED));
  it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return old;
}

// The former state is MF_CHECKED or 0, which keeps "was unchecked" apart from -1, "no such item".
int CheckMenuItem(HMenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard g(g_menu_mu);
  MenuItem* it = FindItem(menu, item, flags);
  if (!it) return -1;
  int old = static_cast<int>(it->flags & MF_CHECKED);
  it->flags = (it->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

bool SetMenuDefaultItem(HMenu menu, uint32_t item, bool by_position) {
  std::lock_guard g(g_menu_mu);
  Menu* m = FindMenu(menu);
  if (!m) return false;
  Menu* owner = nullptr;
  size_t index = 0;
  // The default must be a direct item of this menu, since just its position is stored; a command
  // found in a submenu is refused.
  if (!FindItem(menu, item, by_position ? MF_BYPOSITION : 0, &owner, &index) || owner != m)
    return false;
  m->default_item = static_cast<int>(index);
  return true;
}

int GetMenuItemCount(HMenu menu) {
  std::lock_guard g(g_menu_mu);
  Menu* m = FindMenu(menu);
  return m ? static_cast<int>(m->items.size()) : -1;
}

int GetMenuItemID(HMenu menu, int position) {
  std::lock_guard g(g_menu_mu);
  // A negative position turns into a huge unsigned one and fails the range check, so it answers -1
  // like a submenu does.
  MenuItem* it = FindItem(menu, static_cast<uint32_t>(position), MF_BYPOSITION);
  if (!it || (it->flags & MF_POPUP)) return -1;
  return static_cast<int>(it->id);
}

int GetMenuState(HMenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard g(g_menu_mu);
  Menu* m = FindMenu(menu);
  MenuItem* it = FindItem(menu, item, flags);
  if (!it) return -1;
  int state = static_cast<int>(it->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR |
                                            MF_POPUP | MF_BITMAP | MF_OWNERDRAW));
  if (m && m->default_item >= 0 && &m->items[m->default_item] == it) state |= MF_DEFAULT;
  return state;
}

// Returns a copy, so the text stays valid after the lock is released. A missing item and one
// without text both give an empty string.
std::string GetMenuString(HMenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard g(g_menu_mu);
  MenuItem* it = FindItem(menu, item, flags);
  return it ? it->text : std::string();
}

int GetMenuStringA(HMenu menu, uint32_t item, char* buffer, int size, uint32_t flags) {
  std::string text = GetMenuString(menu, item, flags);
  if (!buffer || size <= 0) return static_cast<int>(text.size());
  // Leaves room for the NUL: "&Close" with size 4 stores "&Cl" and returns 3. Without a buffer the
  // full length is returned instead.
  int n = std::min<int>(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n;
}

HMenu GetSubMenu(HMenu menu, int position) {
  std::lock_guard g(g_menu_mu);
  MenuItem* it = FindItem(menu, static_cast<uint32_t>(position), MF_BYPOSITION);
  return it && (it->flags & MF_POPUP) ? it->submenu : 0;
}

bool SetMenuItemBitmaps(HMenu menu, uint32_t position, uint32_t flags, gdi::HBITMAP unchecked,
                        gdi::HBITMAP checked) {
  std::lock_guard g(g_menu_mu);
  MenuItem* it = FindItem(menu, position, flags);
  if (!it) return false;
  it->unchecked_bitmap = unchecked;
  it->checked_bitmap = checked;
  return true;
}

HMenu GetSystemMenu(Hwnd hwnd, bool revert) {
  HMenu old;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return 0;
    old = w->system_menu;
    if (!revert && old) return old;
  }
  // Built with Mu() released, since creating a menu needs no window state; the window may vanish
  // meanwhile, so it is looked up again below.
  HMenu fresh = MakeSystemMenu();
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) {
      DestroyMenu(fresh);
      return 0;
    }
    w->system_menu = fresh;
  }
  if (old) DestroyMenu(old);
  // With revert the old menu has been replaced by a standard one and destroyed, so handles to it
  // are dead, and the answer is 0.
  return revert ? 0 : fresh;
}

bool SetMenu(Hwnd hwnd, HMenu menu) {
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    // Child windows have no menu bar and are refused. The menu that was set before is not
    // destroyed; it stays with the caller.
    if (!w || w->parent) return false;
    w->menu = menu;
    w->frame_dirty = true;
    InvalidateLocked(*w, nullptr, true);
  }
  return true;
}

HMenu GetMenu(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w && !w->parent ? w->menu : 0;
}

// ---- the pop-up menu window

namespace {

constexpr int kItemHeight = 20;
constexpr int kSeparatorHeight = 8;

// State of one shown menu window. It lives on the stack of TrackPopupMenu or Choose, and the
// window points to it through GWL_USERDATA while its loop runs.
struct Tracking {
  HMenu menu = 0;
  Hwnd window = 0;
  // Index of the highlighted item, -1 for none. It may rest on a grey item, which is then drawn
  // without the highlight.
  int hot = -1;
  bool done = false;
  uintptr_t chosen = 0;
  // Set when an item was picked; it tells a command with id 0 from a dismissed menu.
  bool any = false;
};

// The innermost menu running on this thread. RunMenu saves and restores it, so it forms a stack
// through nested submenus.
thread_local Tracking* t_tracking = nullptr;

// Copies the items so that callers can draw and send messages without the lock; an unknown handle
// gives an empty list.
std::vector<MenuItem> ItemsOf(HMenu menu) {
  std::lock_guard g(g_menu_mu);
  Menu* m = FindMenu(menu);
  return m ? m->items : std::vector<MenuItem>{};
}

int DefaultItemOf(HMenu menu) {
  std::lock_guard g(g_menu_mu);
  Menu* m = FindMenu(menu);
  return m ? m->default_item : -1;
}

// The item rectangles of a menu window's client area.
std::vector<RECT> Layout(HMenu menu, int width) {
  std::vector<RECT> rects;
  // Rows stack from 2 pixels below the top: item, separator, item occupy 2-22, 22-30 and 30-50.
  // MenuSize makes that menu 52 high, leaving 2 pixels below, so the two functions must agree.
  int y = 2;
  for (const MenuItem& it : ItemsOf(menu)) {
    int h = (it.flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
    rects.push_back(RECT{2, y, width - 2, y + h});
    y += h;
  }
  return rects;
}

SIZE MenuSize(HMenu menu) {
  HDC dc = GetDC(0);
  int widest = 60;
  int height = 4;
  for (const MenuItem& it : ItemsOf(menu)) {
    height += (it.flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
    RECT r{0, 0, 0, 0};
    gdi::DrawTextA(dc, it.text.c_str(), -1, &r, gdi::DT_SINGLELINE | gdi::DT_CALCRECT);
    widest = std::max(widest, r.right);
  }
  ReleaseDC(0, dc);
  // The extra width covers the check column, the arrow column and the border. For 60 pixels of
  // text the window is 112 wide, and PaintMenu's text area runs from 26 to 90, enough for it.
  return SIZE{widest + 24 + 24 + 4, height};
}

void PaintMenu(Hwnd hwnd, Tracking& t) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  gdi::FillRect(dc, &client, gdi::GetSysColorBrush(gdi::COLOR_MENU));
  RECT edge = client;
  gdi::DrawEdge(dc, &edge, gdi::EDGE_RAISED, gdi::BF_RECT);
  std::vector<MenuItem> items = ItemsOf(t.menu);
  std::vector<RECT> rects = Layout(t.menu, client.width());
  int default_item = DefaultItemOf(t.menu);
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& it = items[i];
    RECT r = rects[i];
    if (it.flags & MF_SEPARATOR) {
      RECT line{r.left + 1, r.top + 3, r.right - 1, r.top + 5};
      gdi::DrawEdge(dc, &line, gdi::EDGE_ETCHED, gdi::BF_TOP);
      continue;
    }
    bool grey = it.flags & (MF_GRAYED | MF_DISABLED);
    bool hot = static_cast<int>(i) == t.hot && !grey;
    if (hot) gdi::FillRect(dc, &r, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
    gdi::SetTextColor(dc, grey  ? gdi::GetSysColor(gdi::COLOR_GRAYTEXT)
                          : hot ? gdi::GetSysColor(gdi::COLOR_HIGHLIGHTTEXT)
                                : gdi::GetSysColor(gdi::COLOR_MENUTEXT));
    gdi::HBITMAP bitmap = (it.flags & MF_CHECKED) ? it.checked_bitmap : it.unchecked_bitmap;
    if (bitmap) {
      HDC mem = gdi::CreateCompatibleDC(dc);
      gdi::HGDIOBJ old = gdi::SelectObject(mem, bitmap);
      gdi::BITMAP bm;
      gdi::GetObjectA(bitmap, sizeof bm, &bm);
      // Draws at most 16 by 16 pixels, centred by the bitmap's height: one 12 high in a 20-pixel
      // row starts 4 pixels down.
      gdi::BitBlt(dc, r.left + 4, r.top + (r.height() - bm.bmHeight) / 2, std::min(bm.bmWidth, 16),
                  std::min(bm.bmHeight, 16), mem, 0, 0, gdi::SRCCOPY);
      // The bitmap has to leave the memory DC before that DC is deleted.
      gdi::SelectObject(mem, old);
      gdi::DeleteDC(mem);
    } else if (it.flags & MF_CHECKED) {
      RECT mark{r.left + 2, r.top, r.left + 20, r.bottom};
      gdi::DrawTextA(dc, "v", 1, &mark, gdi::DT_SINGLELINE | gdi::DT_CENTER | gdi::DT_VCENTER);
    }
    gdi::HFONT bold = 0;
    gdi::HGDIOBJ old_font = 0;
    if (static_cast<int>(i) == default_item) {
      gdi::LOGFONTA log;
      log.lfHeight = -11;
      log.lfWeight = gdi::FW_BOLD;
      bold = gdi::CreateFontIndirectA(&log);
      old_font = gdi::SelectObject(dc, bold);
    }
    RECT text{r.left + 24, r.top, r.right - 20, r.bottom};
    gdi::DrawTextA(dc, it.text.c_str(), -1, &text, gdi::DT_SINGLELINE | gdi::DT_VCENTER);
    if (it.flags & MF_POPUP) {
      RECT arrow{r.right - 18, r.top, r.right - 4, r.bottom};
      gdi::DrawTextA(dc, ">", 1, &arrow, gdi::DT_SINGLELINE | gdi::DT_VCENTER | gdi::DT_CENTER);
    }
    if (bold) {
      // The old font goes back first, because a font still selected into a DC must not be deleted.
      gdi::SelectObject(dc, old_font);
      gdi::DeleteObject(bold);
    }
  }
  EndPaint(hwnd, &ps);
}

// Repeats the layout with the window's current width, so hits match what is painted. Separators
// and grey items count as hits too; Choose turns them away.
int ItemAt(Tracking& t, POINT client) {
  RECT c;
  GetClientRect(t.window, &c);
  std::vector<RECT> rects = Layout(t.menu, c.width());
  for (size_t i = 0; i < rects.size(); ++i)
    if (rects[i].contains(client)) return static_cast<int>(i);
  return -1;
}

void Choose(Tracking& t, int index, Hwnd owner, uint32_t flags, POINT at);

// Owner window of the menu being tracked. MenuProc hands it to Choose so that submenus send
// WM_INITMENUPOPUP to the same window.
Hwnd g_owner_for_sub = 0;

LResult MenuProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  Tracking* t = reinterpret_cast<Tracking*>(GetWindowLongPtr(hwnd, GWL_USERDATA));
  // The user data is set after creation and cleared before destruction, so messages sent during
  // either get the default handling.
  if (!t) return DefWindowProc(hwnd, message, wparam, lparam);
  // The halves are sign-extended because captured mouse input can lie left of or above the window:
  // 0xFFF6 means -10, not 65526.
  POINT p{static_cast<int16_t>(lparam & 0xFFFF), static_cast<int16_t>((lparam >> 16) & 0xFFFF)};
  switch (message) {
    case WM_PAINT:
      PaintMenu(hwnd, *t);
      return 0;
    case WM_MOUSEMOVE: {
      int hot = ItemAt(*t, p);
      if (hot != t->hot) {
        t->hot = hot;
        InvalidateRect(hwnd, nullptr, false);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      RECT c;
      GetClientRect(hwnd, &c);
      if (!c.contains(p)) t->done = true;  // a click elsewhere dismisses the menu
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
      // Items are picked on release, not on press. A release off the items, such as that of the
      // click that opened the menu, leaves it open.
      int index = ItemAt(*t, p);
      if (index >= 0) {
        POINT screen = p;
        ClientToScreen(hwnd, &screen);
        Choose(*t, index, g_owner_for_sub, 0, screen);
      }
      return 0;
    }
    case WM_KEYDOWN: {
      std::vector<MenuItem> items = ItemsOf(t->menu);
      int n = static_cast<int>(items.size());
      if (wparam == VK_ESCAPE) {
        t->done = true;
      } else if ((wparam == VK_DOWN || wparam == VK_UP) && n > 0) {
        int step = wparam == VK_DOWN ? 1 : -1;
        int i = t->hot;
        // Steps round the ends and past separators and grey items: from 2 in a menu of 3, Down
        // gives (2 + 1 + 3) % 3 = 0. At most n tries, so a menu with nothing to pick cannot loop
        // forever.
        for (int k = 0; k < n; ++k) {
          i = (i + step + n) % n;
          if (!(items[i].flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED))) break;
        }
        t->hot = i;
        InvalidateRect(hwnd, nullptr, false);
      } else if (wparam == VK_RETURN && t->hot >= 0) {
        RECT r;
        GetWindowRect(hwnd, &r);
        // A submenu opened by keyboard appears at the window's upper right corner; for a plain
        // command the point is not used.
        Choose(*t, t->hot, g_owner_for_sub, 0, POINT{r.right, r.top});
      }
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

void EnsureMenuClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSA wc;
    wc.style = CS_SAVEBITS;
    wc.lpfnWndProc = MenuProc;
    wc.lpszClassName = kMenuClass;
    RegisterSystemClass(&wc);
  });
}

// Runs one menu window until it is done; answers through `t`.
void RunMenu(Tracking& t, Hwnd owner, int x, int y, uint32_t flags) {
  EnsureMenuClass();
  // Sent before measuring, so that items the owner adds or changes in its handler are counted in
  // the window's size.
  if (owner) SendMessage(owner, WM_INITMENUPOPUP, t.menu, 0);
  SIZE size = MenuSize(t.menu);
  SIZE screen = GetScreenSize();
  if (flags & TPM_RIGHTALIGN) x -= size.cx;
  else if (flags & TPM_CENTERALIGN) x -= size.cx / 2;
  if (flags & TPM_BOTTOMALIGN) y -= size.cy;
  // Shifts the menu back onto the screen: x 750 with a 112-pixel menu on an 800-pixel screen
  // becomes 688. The inner max keeps the upper bound from falling below 0, as std::clamp requires.
  x = std::clamp(x, 0, std::max(0, screen.cx - size.cx));
  y = std::clamp(y, 0, std::max(0, screen.cy - size.cy));
  t.window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kMenuClass, "",
                             WS_POPUP, x, y, size.cx, size.cy, 0, 0, 0, nullptr);
  if (!t.window) {
    // A window that cannot be created ends like a dismissed menu, since any stays false.
    t.done = true;
    return;
  }
  // Must come before the window is shown, or MenuProc would not find its state when asked to
  // paint.
  SetWindowLongPtr(t.window, GWL_USERDATA, reinterpret_cast<intptr_t>(&t));
  ShowWindow(t.window, SW_SHOW);
  // Capture brings clicks outside the window to MenuProc, which is how they dismiss the menu.
  Hwnd old_capture = SetCapture(t.window);
  Tracking* outer = t_tracking;
  t_tracking = &t;
  Msg m;
  while (!t.done) {
    if (!GetMessage(&m, 0)) {
      // The quit message was taken by this loop, so it is posted again for the loop outside. With
      // nested menus each level passes it on in this way.
      PostQuitMessage(static_cast<int>(m.wparam));
      break;
    }
    // Keys go to the menu while it is shown.
    if (m.message == WM_KEYDOWN || m.message == WM_CHAR) m.hwnd = t.window;
    DispatchMessage(m);
  }
  t_tracking = outer;
  SetCapture(old_capture);
  // Cuts the link to the Tracking before destruction, so that the messages this causes do not use
  // it.
  SetWindowLongPtr(t.window, GWL_USERDATA, 0);
  DestroyWindow(t.window);
}

void Choose(Tracking& t, int index, Hwnd owner, uint32_t flags, POINT at) {
  std::vector<MenuItem> items = ItemsOf(t.menu);
  if (index < 0 || index >= static_cast<int>(items.size())) return;
  const MenuItem& it = items[index];
  // Picking a separator or a grey item does nothing and the menu stays open.
  if (it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) return;
  if (it.flags & MF_POPUP) {
    Tracking sub;
    sub.menu = it.submenu;
    // Runs a nested loop inside the outer menu's window procedure and returns when the submenu has
    // closed.
    RunMenu(sub, owner, at.x, at.y, flags);
    // A pick in the submenu is copied up and closes this menu too, level by level; a dismissed
    // submenu leaves this one open.
    if (sub.any) {
      t.chosen = sub.chosen;
      t.any = true;
      t.done = true;
    }
    return;
  }
  t.chosen = it.id;
  t.any = true;
  t.done = true;
}

}  // namespace

intptr_t TrackPopupMenu(HMenu menu, uint32_t flags, int x, int y, int /*reserved*/, Hwnd owner,
                        const RECT* /*rect*/) {
  if (!IsMenu(menu)) return 0;
  Tracking t;
  t.menu = menu;
  // Restored afterwards, so a menu tracked from within another's message handling does not change
  // the outer one's owner.
  Hwnd saved_owner = g_owner_for_sub;
  g_owner_for_sub = owner;
  RunMenu(t, owner, x, y, flags);
  g_owner_for_sub = saved_owner;
  // The caller gets the command itself and no WM_COMMAND is posted; 0 stands for a dismissed menu
  // as well as for an item with id 0.
  if (flags & TPM_RETURNCMD) return t.any ? static_cast<intptr_t>(t.chosen) : 0;
  // Posted, not sent, so the owner handles the command from its message queue after the menu
  // window is gone.
  if (t.any && owner) PostMessage(owner, WM_COMMAND, t.chosen, 0);
  return t.any ? 1 : 0;
}

// Ends the innermost menu of the calling thread by setting its flag; the loop notices once the
// current message has been handled.
bool EndMenu() {
  if (!t_tracking) return false;
  t_tracking->done = true;
  return true;
}

HMenu MenuOfMenuWindow(Hwnd window) {
  Tracking* t = reinterpret_cast<Tracking*>(GetWindowLongPtr(window, GWL_USERDATA));
  // Other windows may keep their own values in the user data, so the class is checked before the
  // pointer is followed.
  return t && GetClassName(window) == kMenuClass ? t->menu : 0;
}

bool GetMenuItemRect(Hwnd window, HMenu menu, int position, RECT* rect) {
  if (!rect) return false;
  RECT c;
  if (!GetClientRect(window, &c)) return false;
  // The layout comes from the menu argument and the window's width, so the menu must be the one
  // shown there. An unknown menu has no rectangles and fails the check below.
  std::vector<RECT> rects = Layout(menu, c.width());
  if (position < 0 || position >= static_cast<int>(rects.size())) return false;
  POINT tl{rects[position].left, rects[position].top};
  // The answer is in screen coordinates: with the client area at (100, 50), an item at (2, 22)
  // maps to (102, 72), and the whole rectangle moves by (100, 50).
  ClientToScreen(window, &tl);
  *rect = gdi::Offset(rects[position], tl.x - rects[position].left, tl.y - rects[position].top);
  return true;
}

}  // namespace platform::user
