// Invalid areas, WM_PAINT, DCs on windows, the frames of windows and the cursor.
#include <algorithm>
#include <utility>

#include "platform/user/internal.h"

namespace platform::user {

using namespace internal;

namespace {

// The frame rectangle of a child in its parent's client coordinates, and its client origin.
POINT ChildClientOrigin(const Window& c) {
  // A child's rect includes its borders: at (10, 20) with 2-pixel insets its client area starts at
  // (12, 22).
  RECT in = NonClientInsets(c.style, c.ex_style, true);
  return POINT{c.rect.left + in.left, c.rect.top + in.top};
}

// Needs Mu() held for as long as the pointers in `out` are used. Parents come before their
// children, and a hidden window hides its whole subtree. Children are visited even under a window
// of another thread.
void CollectPaintOrder(Window& w, uint32_t thread, std::vector<Window*>* out) {
  if (!(w.style & WS_VISIBLE)) return;
  if (w.thread == thread) out->push_back(&w);
  for (Hwnd c : w.children)
    if (Window* cw = Find(c)) CollectPaintOrder(*cw, thread, out);
}

HCursor g_cursor = IDC_ARROW;

}  // namespace

namespace internal {

// Needs Mu(). Adds to the update area, wakes the owning thread and spreads to whatever is drawn on
// top, since painting this window would overwrite it.
void InvalidateLocked(Window& w, const RECT* rect, bool erase) {
  if (w.message_only || !Visible(w)) return;
  RECT size = ClientSize(w);
  RECT r = rect ? gdi::Intersect(*rect, size) : size;
  if (w.parent) w.frame_dirty = true;
  // An empty area still goes on when the frame is dirty, because the owner has to be woken to draw
  // it.
  if (r.empty() && !w.frame_dirty) return;
  if (!r.empty()) {
    // The update area is a single rectangle, so two far-apart areas also cover what lies between
    // them.
    w.update = gdi::Union(w.update, r);
    w.erase = w.erase || erase;
  }
  Wake(*w.queue);
  // The children drawn over the area, and the later siblings that overlap it.
  for (Hwnd c : w.children) {
    Window* cw = Find(c);
    if (!cw || !(cw->style & WS_VISIBLE)) continue;
    RECT over = gdi::Intersect(r, cw->rect);
    if (over.empty()) continue;
    POINT o = ChildClientOrigin(*cw);
    // The overlap is moved into the child's own coordinates: for {0, 0, 50, 50} and a borderless
    // child at (10, 20) it is {10, 20, 50, 50}, which becomes {0, 0, 40, 30}.
    RECT local = gdi::Offset(over, -o.x, -o.y);
    InvalidateLocked(*cw, &local, true);
  }
  if (w.parent) {
    Window* p = Find(w.parent);
    if (!p || r.empty()) return;
    POINT o = ChildClientOrigin(w);
    RECT in_parent = gdi::Offset(r, o.x, o.y);
    bool later = false;
    for (Hwnd s : p->children) {
      if (s == w.hwnd) {
        later = true;
        continue;
      }
      Window* sw = Find(s);
      // Siblings earlier in the list are painted before this one and need no repaint. Going only
      // forward also makes the recursion end.
      if (!later || !sw || !(sw->style & WS_VISIBLE)) continue;
      RECT over = gdi::Intersect(in_parent, sw->rect);
      if (over.empty()) continue;
      POINT so = ChildClientOrigin(*sw);
      RECT local = gdi::Offset(over, -so.x, -so.y);
      InvalidateLocked(*sw, &local, true);
    }
  }
}

// Needs Mu(). Returns the first window with a dirty frame or an update area, walking the top-level
// windows from the back of ZOrder(). The thread must be the calling one, because the flag cleared
// below is in the caller's own queue.
Hwnd NextToPaint(uint32_t thread) {
  std::vector<Window*> order;
  for (auto it = ZOrder().rbegin(); it != ZOrder().rend(); ++it)
    if (Window* w = Find(*it)) CollectPaintOrder(*w, thread, &order);
  for (Window* w : order)
    if (w->frame_dirty || !w->update.empty()) return w->hwnd;
  std::shared_ptr<ThreadQueue> q = MyQueue();
  std::lock_guard l(q->mu);
  // InvalidateLocked wakes queues with Mu() held, so nothing can become invalid between the search
  // above and this reset.
  q->paint_pending = false;
  return 0;
}

void DrawFrame(Hwnd hwnd) {
  // A snapshot of what the drawing needs, so that it can go on without Mu() even if the window
  // changes or is destroyed meanwhile.
  struct Frame {
    std::shared_ptr<gdi::Surface> picture;
    RECT outer;  // in the picture
    uint32_t style = 0, ex_style = 0;
    bool child = false, active = false;
    std::string title;
    HIcon icon = 0;
  } f;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return;
    // Cleared before the early returns: a window without a picture would otherwise be chosen by
    // NextToPaint over and over.
    w->frame_dirty = false;
    Window* root = Root(w);
    if (!root || !root->picture) return;
    f.picture = root->picture;
    f.style = w->style;
    f.ex_style = w->ex_style;
    f.child = w->parent != 0;
    f.title = w->text;
    f.icon = w->icon;
    if (f.child) {
      RECT c = ClientInPicture(*w);
      RECT in = NonClientInsets(w->style, w->ex_style, true);
      f.outer = RECT{c.left - in.left, c.top - in.top, c.left - in.left + w->rect.width(),
                     c.top - in.top + w->rect.height()};
      // A child without a left inset has no border to draw.
      if (in.left == 0) return;
    } else {
      f.outer = RECT{0, 0, w->rect.width(), w->rect.height()};
    }
  }
  f.active = !f.child && GetForegroundWindow() == hwnd;
  RECT clip = f.outer;
  if (f.child) {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    Window* p = w ? Find(w->parent) : nullptr;
    // Keeps a child's border from being drawn outside the visible part of its parent.
    if (p) clip = gdi::Intersect(clip, VisibleClientInPicture(*p));
  }
  HDC dc = gdi::CreateSurfaceDC(f.picture, POINT{0, 0}, clip);
  RECT r = f.outer;
  if (f.child) {
    if (f.ex_style & WS_EX_CLIENTEDGE) gdi::DrawEdge(dc, &r, gdi::EDGE_SUNKEN, gdi::BF_RECT | gdi::BF_ADJUST);
    if (f.ex_style & WS_EX_STATICEDGE) gdi::DrawEdge(dc, &r, gdi::BDR_SUNKENOUTER, gdi::BF_RECT | gdi::BF_ADJUST);
    if (f.style & WS_BORDER) gdi::FrameRect(dc, &r, gdi::GetStockObject(gdi::BLACK_BRUSH));
    gdi::DeleteDC(dc);
    return;
  }
  RECT in = NonClientInsets(f.style, f.ex_style, false);
  int border = in.left;
  if (border >= 2) {
    gdi::DrawEdge(dc, &r, gdi::EDGE_RAISED, gdi::BF_RECT | gdi::BF_ADJUST);
    // The raised edge takes 2 pixels and the rest is filled ring by ring: a border of 4 gets two
    // more rings, leaving r inset by 4.
    for (int i = 2; i < border; ++i) {
      gdi::FrameRect(dc, &r, gdi::GetSysColorBrush(gdi::COLOR_BTNFACE));
      r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    }
  } else if (border == 1) {
    gdi::FrameRect(dc, &r, gdi::GetStockObject(gdi::BLACK_BRUSH));
    r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  }
  // What the top inset has beyond the border is the caption's height; 0 means there is no title
  // bar.
  int caption = in.top - border;
  if (caption > 0) {
    RECT bar{r.left, r.top, r.right, r.top + caption};
    gdi::FillRect(dc, &bar, gdi::GetSysColorBrush(f.active ? gdi::COLOR_ACTIVECAPTION
                                                           : gdi::COLOR_INACTIVECAPTION));
    int text_left = bar.left + 4;
    if (f.icon) {
      gdi::DrawIconEx(dc, bar.left + 2, bar.top + 1, f.icon, 16, 16);
      text_left += 18;
    }
    gdi::LOGFONTA log;
    log.lfHeight = -11;
    log.lfWeight = gdi::FW_BOLD;
    gdi::HFONT bold = gdi::CreateFontIndirectA(&log);
    gdi::HGDIOBJ old = gdi::SelectObject(dc, bold);
    gdi::SetBkMode(dc, gdi::TRANSPARENT);
    gdi::SetTextColor(dc, gdi::GetSysColor(f.active ? gdi::COLOR_CAPTIONTEXT
                                                    : gdi::COLOR_INACTIVECAPTIONTEXT));
    // Leaves 20 pixels free on the right for the close box; a longer title ends in an ellipsis.
    RECT text{text_left, bar.top, bar.right - (f.style & WS_SYSMENU ? 20 : 2), bar.bottom};
    gdi::DrawTextA(dc, f.title.c_str(), -1, &text,
                   gdi::DT_SINGLELINE | gdi::DT_VCENTER | gdi::DT_NOPREFIX | gdi::DT_END_ELLIPSIS);
    // The font has to be deselected before it is deleted, as GDI does not delete an object in use
    // by a DC.
    gdi::SelectObject(dc, old);
    gdi::DeleteObject(bold);
    if (f.style & WS_SYSMENU) {
      // The close box.
      RECT box{bar.right - 18, bar.top + 2, bar.right - 2, bar.bottom - 2};
      gdi::DrawEdge(dc, &box, gdi::EDGE_RAISED, gdi::BF_RECT | gdi::BF_MIDDLE);
      gdi::HPEN pen = gdi::CreatePen(gdi::PS_SOLID, 2, 0);
      gdi::HGDIOBJ old_pen = gdi::SelectObject(dc, pen);
      gdi::MoveToEx(dc, box.left + 4, box.top + 3, nullptr);
      gdi::LineTo(dc, box.right - 5, box.bottom - 4);
      gdi::MoveToEx(dc, box.right - 5, box.top + 3, nullptr);
      gdi::LineTo(dc, box.left + 4, box.bottom - 4);
      gdi::SelectObject(dc, old_pen);
      gdi::DeleteObject(pen);
    }
  }
  gdi::DeleteDC(dc);
  ScreenChanged();
}

}  // namespace internal

bool InvalidateRect(Hwnd hwnd, const RECT* rect, bool erase) {
  {
    std::lock_guard g(Mu());
    if (hwnd == 0) {
      // No handle means every top-level window, with its frame; InvalidateLocked reaches the
      // visible children.
      for (Hwnd h : ZOrder())
        if (Window* w = Find(h)) {
          w->frame_dirty = true;
          InvalidateLocked(*w, nullptr, true);
        }
      return true;
    }
    Window* w = Find(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    InvalidateLocked(*w, rect, erase);
  }
  return true;
}

bool ValidateRect(Hwnd hwnd, const RECT* rect) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return false;
  // Only a rectangle covering the whole update area clears it. Validating {0, 0, 50, 100} of an
  // area {0, 0, 100, 100} changes nothing.
  if (!rect || (rect->left <= w->update.left && rect->top <= w->update.top &&
                rect->right >= w->update.right && rect->bottom >= w->update.bottom))
    w->update = RECT{};
  return true;
}

bool GetUpdateRect(Hwnd hwnd, RECT* rect, bool /*erase*/) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  if (!w) return false;
  if (rect) *rect = w->update;
  return !w->update.empty();
}

bool UpdateWindow(Hwnd hwnd) {
  // Paints the window and its children that belong to the calling thread.
  for (;;) {
    Hwnd next = 0;
    bool frame = false;
    {
      std::lock_guard g(Mu());
      Window* w = Find(hwnd);
      if (!w) return false;
      // Collected afresh each round, since a paint procedure may create, hide or destroy windows
      // and the pointers hold only under Mu().
      std::vector<Window*> order;
      CollectPaintOrder(*w, CurrentThreadId(), &order);
      for (Window* o : order)
        if (o->frame_dirty || !o->update.empty()) {
          next = o->hwnd;
          frame = o->frame_dirty;
          break;
        }
    }
    if (!next) return true;
    // The frame goes first; whether there is also client area to paint is looked up again
    // afterwards.
    if (frame) DrawFrame(next);
    bool has_update;
    {
      std::lock_guard g(Mu());
      Window* w = Find(next);
      has_update = w && !w->update.empty();
    }
    if (has_update) SendMessage(next, WM_PAINT, 0, 0);
    {
      // A procedure that does not validate would otherwise be asked again and again.
      std::lock_guard g(Mu());
      if (Window* w = Find(next)) w->update = RECT{};
    }
  }
}

bool RedrawWindow(Hwnd hwnd, const RECT* rect, uint32_t flags) {
  if (flags & (RDW_INVALIDATE | RDW_FRAME)) {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return false;
    // Set before InvalidateLocked, which would otherwise return without waking the owner when the
    // given area is empty. RDW_FRAME alone also invalidates the client area.
    if (flags & RDW_FRAME) w->frame_dirty = true;
    InvalidateLocked(*w, rect, (flags & RDW_ERASE) != 0);
  }
  if (flags & RDW_UPDATENOW) UpdateWindow(hwnd);
  return true;
}

namespace {

std::shared_ptr<gdi::Surface> Scratch() {
  static auto s = std::make_shared<gdi::Surface>(1, 1);
  return s;
}

HDC MakeDc(Hwnd hwnd, bool whole_window, const RECT* only) {
  std::shared_ptr<gdi::Surface> picture;
  POINT origin{0, 0};
  RECT clip{};
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    Window* root = Root(w);
    if (w && root && root->picture && Visible(*w)) {
      picture = root->picture;
      RECT c = ClientInPicture(*w);
      if (whole_window) {
        RECT in = NonClientInsets(w->style, w->ex_style, w->parent != 0);
        origin = POINT{c.left - in.left, c.top - in.top};
        // The DC covers the frame too, so its (0, 0) is the window's outer corner, not the
        // client's.
        clip = RECT{origin.x, origin.y, origin.x + w->rect.width(), origin.y + w->rect.height()};
        if (w->parent) clip = gdi::Intersect(clip, VisibleClientInPicture(*Find(w->parent)));
      } else {
        origin = POINT{c.left, c.top};
        clip = VisibleClientInPicture(*w);
        // The area is in client coordinates: with the client at (10, 30), {0, 0, 20, 20} becomes
        // {10, 30, 30, 50} in the picture.
        if (only) clip = gdi::Intersect(clip, gdi::Offset(*only, c.left, c.top));
      }
    }
  }
  // A missing or hidden window still gets a DC, on a 1 by 1 surface with an empty clip, so callers
  // need no special case.
  if (!picture) return gdi::CreateSurfaceDC(Scratch(), POINT{0, 0}, RECT{});
  return gdi::CreateSurfaceDC(picture, origin, clip);
}

}  // namespace

HDC BeginPaint(Hwnd hwnd, PAINTSTRUCT* ps) {
  RECT update;
  bool erase;
  {
    std::lock_guard g(Mu());
    Window* w = Find(hwnd);
    if (!w) return 0;
    update = w->update;
    erase = w->erase;
    // Taken and cleared before any message is sent, so whatever becomes invalid during the
    // painting is kept for the next WM_PAINT.
    w->update = RECT{};
    w->erase = false;
  }
  HDC dc = MakeDc(hwnd, false, &update);
  bool erased = false;
  if (erase) erased = SendMessage(hwnd, WM_ERASEBKGND, dc, 0) != 0;
  if (ps) {
    ps->hdc = dc;
    // True only if an erase was wanted and WM_ERASEBKGND returned 0, which leaves the background
    // to the painter.
    ps->fErase = erase && !erased;
    ps->rcPaint = update;
  }
  return dc;
}

bool EndPaint(Hwnd /*hwnd*/, const PAINTSTRUCT* ps) {
  if (!ps) return false;
  gdi::DeleteDC(ps->hdc);
  ScreenChanged();
  return true;
}

HDC GetDC(Hwnd hwnd) {
  // Enough for measuring text, as MessageBoxA does, but not tied to any window's picture.
  if (!hwnd) return gdi::CreateSurfaceDC(Scratch(), POINT{0, 0}, RECT{});
  return MakeDc(hwnd, false, nullptr);
}

HDC GetWindowDC(Hwnd hwnd) { return MakeDc(hwnd, true, nullptr); }

int ReleaseDC(Hwnd /*hwnd*/, HDC dc) {
  bool ok = gdi::DeleteDC(dc);
  ScreenChanged();
  return ok ? 1 : 0;
}

std::shared_ptr<gdi::Surface> GetWindowPicture(Hwnd hwnd) {
  std::lock_guard g(Mu());
  Window* w = Find(hwnd);
  return w ? w->picture : nullptr;
}

// Paints until the calling thread has nothing left and returns whether there was anything to do.
// Unlike NextMessage it handles no posted messages or timers.
bool PaintPending() {
  bool any = false;
  for (;;) {
    Hwnd h;
    bool frame;
    {
      std::lock_guard g(Mu());
      h = NextToPaint(CurrentThreadId());
      Window* w = Find(h);
      frame = w && w->frame_dirty;
    }
    if (!h) return any;
    any = true;
    if (frame) {
      DrawFrame(h);
      // If the same window also has an update area, the next round finds it again and sends
      // WM_PAINT.
      continue;
    }
    SendMessage(h, WM_PAINT, 0, 0);
    std::lock_guard g(Mu());
    // Cleared even if the procedure did not validate, or this loop would not end.
    if (Window* w = Find(h)) w->update = RECT{};
  }
}

// Returns the cursor it replaces, so a caller can put it back later.
HCursor SetCursor(HCursor cursor) { return std::exchange(g_cursor, cursor); }
HCursor GetCursor() { return g_cursor; }

}  // namespace platform::user
