// The custom controls. Each keeps a small state object in its window's first extra word, made
// at WM_CREATE and freed at WM_DESTROY; invalidation never erases, and the pie is drawn off
// screen and copied in one blit.
#include "programs/uilib/controls.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/process/process.h"
#include "programs/res/vynwcres.h"

namespace uilib {

namespace {

namespace u = platform::user;

// Implements four small window classes and the two GDI drawings behind the dialogs. Each window
// procedure passes a message to Lifecycle first, which makes or frees the state; then
// CTL_SETVALUES stores new numbers and invalidates the window, and WM_PAINT turns them into
// pixels. Whatever is left goes to DefWindowProc. As nothing is erased before painting, each paint
// has to cover the whole client area itself. The classes must be registered before a window that
// names them is created, and that is remembered per process under a lock.
template <typename T>
T* StateOf(u::Hwnd hwnd) {
  // Zero until WM_CREATE has run and again after WM_DESTROY, so painting and value handling test
  // the pointer before use. T must be the type the same procedure gives to Lifecycle.
  return reinterpret_cast<T*>(u::GetWindowLongPtr(hwnd, 0));
}

// Creates the state at WM_CREATE (-1 refuses the window) and frees it at WM_DESTROY. Returns
// true when the message was one of those two, with the answer in `result`.
template <typename T>
bool Lifecycle(u::Hwnd hwnd, uint32_t message, u::LResult* result) {
  if (message == u::WM_CREATE) {
    // With nothrow a failed allocation becomes the -1 answer instead of an exception passing
    // through the window procedure.
    T* s = new (std::nothrow) T;
    if (!s) {
      *result = -1;
      return true;
    }
    s->window = hwnd;
    u::SetWindowLongPtr(hwnd, 0, reinterpret_cast<intptr_t>(s));
    *result = 0;
    return true;
  }
  if (message == u::WM_DESTROY) {
    delete StateOf<T>(hwnd);
    // WM_NCDESTROY still arrives after WM_DESTROY; the cleared word keeps later messages from
    // reaching the freed object.
    u::SetWindowLongPtr(hwnd, 0, 0);
    *result = 0;
    return true;
  }
  return false;
}

// Takes a width and height, not a corner, and draws nothing when either is zero or negative.
// Callers rely on that, for example with `w - 4` in a very small swatch or an empty part of the
// bar.
void Fill(gdi::HDC dc, int x, int y, int w, int h, gdi::COLORREF colour) {
  if (w <= 0 || h <= 0) return;
  gdi::HBRUSH b = gdi::CreateSolidBrush(colour);
  gdi::RECT r{x, y, x + w, y + h};
  gdi::FillRect(dc, &r, b);
  gdi::DeleteObject(b);
}

gdi::COLORREF Sys(int index) { return gdi::GetSysColor(index); }

gdi::SIZE ClientSize(u::Hwnd hwnd) {
  gdi::RECT r;
  u::GetClientRect(hwnd, &r);
  return {r.width(), r.height()};
}

// ---- StatusBarControl

struct StatusBar {
  u::Hwnd window = 0;
  uint32_t range = 1;
  uint32_t position = 0;
  // The widest fill drawn so far, in pixels. Nothing lowers it, so starting again from empty takes
  // a new window.
  uint32_t widest = 0;
};

void PaintStatusBar(StatusBar* s, gdi::HDC dc, int w, int h) {
  // A bar of width 2 or less has no inside to fill: only its frame is drawn.
  const uint32_t inner = w > 2 ? static_cast<uint32_t>(w - 2) : 0;
  uint32_t range = s->range, position = s->position;
  if (inner > 0)
    while (0xFFFFFFFFu / inner < range) {
      // Both are halved together, so the ratio survives apart from dropped low bits. With 100
      // pixels inside and a range of 100,000,000 the limit is 42,949,672: two halvings give
      // 25,000,000, a position of 50,000,000 becomes 12,500,000, and the fill is still 50.
      range /= 2;
      position /= 2;
    }
  // A range of 0 can arrive through CTL_SETVALUES and would divide by zero below. As 1, it shows
  // position 0 as empty and any other position as full.
  if (range == 0) range = 1;
  if (position > range) position = range;
  uint32_t filled = static_cast<uint32_t>(static_cast<uint64_t>(inner) * position / range);
  // A finished bar fills the whole inside, and one that has started shows at least a pixel. With
  // 100 pixels and a range of 1000, position 5 divides to 0 and is drawn as 1, while 999 gives 99.
  if (position == range)
    filled = inner;
  else if (filled == 0 && position != 0)
    filled = 1;
  else if (filled == inner && inner > 0)
    filled = inner - 1;
  if (filled < s->widest)
    filled = s->widest;
  else
    s->widest = filled;
  // Clamped after the maximum is stored: a window made narrower may have a `widest` beyond its
  // inside, and the stored value is kept for when it grows again.
  if (filled > inner) filled = inner;
  const int f = static_cast<int>(filled), b = static_cast<int>(inner);
  // Frame, filled part and rest together tile the client area, so no old pixel shows through
  // although the background is never erased.
  Fill(dc, 0, 0, w - 1, 1, Sys(gdi::COLOR_BTNSHADOW));
  Fill(dc, 0, 1, 1, h - 2, Sys(gdi::COLOR_BTNSHADOW));
  Fill(dc, 1, 1, f, h - 2, Sys(gdi::COLOR_HIGHLIGHT));
  Fill(dc, f + 1, 1, b - f, h - 2, Sys(gdi::COLOR_BTNFACE));
  Fill(dc, w - 1, 0, 1, h, Sys(gdi::COLOR_BTNHIGHLIGHT));
  Fill(dc, 0, h - 1, w - 1, 1, Sys(gdi::COLOR_BTNHIGHLIGHT));
}

// CTL_SETVALUES of the two-value controls: lparam points at two words; the control is drawn
// again only when one of them changed.
void SetTwoValues(u::Hwnd hwnd, u::LParam lparam, uint32_t* first, uint32_t* second) {
  // The pointer is read directly, so the sender must be in the same process. The values are
  // copied, so its two words need to live only until the message returns.
  const uint32_t* v = reinterpret_cast<const uint32_t*>(lparam);
  if (v[0] == *first && v[1] == *second) return;
  *first = v[0];
  *second = v[1];
  u::InvalidateRect(hwnd, nullptr, false);
}

u::LResult StatusBarProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  u::LResult result;
  if (Lifecycle<StatusBar>(hwnd, message, &result)) return result;
  StatusBar* s = StateOf<StatusBar>(hwnd);
  if (s && message == CTL_SETVALUES && lparam) {
    SetTwoValues(hwnd, lparam, &s->range, &s->position);
    return 0;
  }
  if (s && message == u::WM_PAINT) {
    u::PAINTSTRUCT ps;
    // BeginPaint also validates the update region; without the BeginPaint and EndPaint pair
    // Windows would keep sending WM_PAINT.
    gdi::HDC dc = u::BeginPaint(hwnd, &ps);
    gdi::SIZE size = ClientSize(hwnd);
    PaintStatusBar(s, dc, size.cx, size.cy);
    u::EndPaint(hwnd, &ps);
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

// ---- PieChartControl

struct PieChart {
  u::Hwnd window = 0;
  // Until the first CTL_SETVALUES the disc is drawn as completely used.
  uint32_t used = 1;
  uint32_t free = 0;
};

u::LResult PieChartProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  u::LResult result;
  if (Lifecycle<PieChart>(hwnd, message, &result)) return result;
  PieChart* s = StateOf<PieChart>(hwnd);
  if (s && message == CTL_SETVALUES && lparam) {
    SetTwoValues(hwnd, lparam, &s->used, &s->free);
    return 0;
  }
  if (s && message == u::WM_PAINT) {
    u::PAINTSTRUCT ps;
    gdi::HDC dc = u::BeginPaint(hwnd, &ps);
    gdi::SIZE size = ClientSize(hwnd);
    gdi::HDC memory = gdi::CreateCompatibleDC(dc);
    // Made from the window's DC, not from the memory DC: a new memory DC holds a monochrome
    // bitmap, and one compatible with it would lose the colours.
    gdi::HBITMAP bitmap = memory ? gdi::CreateCompatibleBitmap(dc, size.cx, size.cy) : 0;
    if (memory && bitmap) {
      gdi::HGDIOBJ old = gdi::SelectObject(memory, bitmap);
      DrawDiscUsage(memory, size.cx, size.cy, s->used, s->free);
      gdi::BitBlt(dc, 0, 0, size.cx, size.cy, memory, 0, 0, gdi::SRCCOPY);
      // A bitmap still selected into a DC cannot be deleted, so the old one goes back in before
      // the cleanup below.
      gdi::SelectObject(memory, old);
    } else {
      // Without the off-screen bitmap the area is at least painted plain, so no stale pixels
      // remain.
      Fill(dc, 0, 0, size.cx, size.cy, Sys(gdi::COLOR_BTNFACE));
    }
    if (bitmap) gdi::DeleteObject(bitmap);
    if (memory) gdi::DeleteDC(memory);
    u::EndPaint(hwnd, &ps);
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

// ---- DibitControl

struct Dibit {
  u::Hwnd window = 0;
  gdi::COLORREF fill = kUsedColour;
};

u::LResult DibitProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  u::LResult result;
  if (Lifecycle<Dibit>(hwnd, message, &result)) {
    if (message == u::WM_CREATE && result == 0) {
      // The lowest style bit of the control picks the colour, once, at creation; changing the
      // style later has no effect on the swatch.
      uint32_t style = static_cast<uint32_t>(u::GetWindowLongPtr(hwnd, u::GWL_STYLE));
      StateOf<Dibit>(hwnd)->fill = (style & 1) ? kFreeColour : kUsedColour;
    }
    return result;
  }
  Dibit* s = StateOf<Dibit>(hwnd);
  if (s && message == u::WM_PAINT) {
    u::PAINTSTRUCT ps;
    gdi::HDC dc = u::BeginPaint(hwnd, &ps);
    gdi::SIZE size = ClientSize(hwnd);
    const int w = size.cx, h = size.cy;
    // A frame two pixels deep: shadow and black at the top and left, face and highlight at the
    // bottom and right. Later strips overwrite the shared corner pixels, so their order shapes the
    // corners. The swatch starts at 2 and loses 4 in each direction: 20 pixels leave 16.
    Fill(dc, 0, 0, w, 1, Sys(gdi::COLOR_BTNSHADOW));
    Fill(dc, 0, 0, 1, h, Sys(gdi::COLOR_BTNSHADOW));
    Fill(dc, 1, 1, w - 2, 1, gdi::RGB(0, 0, 0));
    Fill(dc, 1, 1, 1, h - 2, gdi::RGB(0, 0, 0));
    Fill(dc, 1, h - 2, w - 2, 1, Sys(gdi::COLOR_BTNFACE));
    Fill(dc, w - 2, 1, 1, h - 2, Sys(gdi::COLOR_BTNFACE));
    Fill(dc, 0, h - 1, w, 1, Sys(gdi::COLOR_BTNHIGHLIGHT));
    Fill(dc, w - 1, 0, 1, h, Sys(gdi::COLOR_BTNHIGHLIGHT));
    Fill(dc, 2, 2, w - 4, h - 4, s->fill);
    u::EndPaint(hwnd, &ps);
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

// ---- CrackControl

struct Crack {
  u::Hwnd window = 0;
};

u::LResult CrackProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  u::LResult result;
  if (Lifecycle<Crack>(hwnd, message, &result)) return result;
  // No state is read here, so there is no pointer to test. A dark row above a light one looks
  // engraved; at a height of 2 the last fill is empty.
  if (message == u::WM_PAINT) {
    u::PAINTSTRUCT ps;
    gdi::HDC dc = u::BeginPaint(hwnd, &ps);
    gdi::SIZE size = ClientSize(hwnd);
    Fill(dc, 0, 0, size.cx, 1, Sys(gdi::COLOR_BTNSHADOW));
    Fill(dc, 0, 1, size.cx, 1, Sys(gdi::COLOR_BTNHIGHLIGHT));
    Fill(dc, 0, 2, size.cx, size.cy - 2, Sys(gdi::COLOR_BTNFACE));
    u::EndPaint(hwnd, &ps);
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

bool Register(const char* name, u::WndProc proc, uint32_t style) {
  u::WNDCLASSA wc;
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = 4;
  wc.hInstance = vynwcres::GetResourceHandle();
  wc.hCursor = u::LoadCursorA(0, u::IDC_ARROW);
  wc.lpszClassName = name;
  return u::RegisterClassA(&wc);
}

// The two redraw styles invalidate the whole window when its size changes. The drawings scale with
// the client area, so repainting just the new strip would leave parts of the old picture.
constexpr uint32_t kClassStyle = u::CS_VREDRAW | u::CS_HREDRAW | u::CS_DBLCLKS;

// The registrations are remembered per process: every program of the machine registers its own.
struct Registered {
  std::mutex mu;
  bool status_bar = false;
  bool others = false;
};

Registered& Flags() { return platform::process::Current().Local<Registered>(); }

// Pens and brushes selected for one drawing and deleted with it.
class Tools {
 public:
  explicit Tools(gdi::HDC dc) : dc_(dc), pen_(gdi::GetCurrentObject(dc, gdi::OBJ_PEN)),
                                brush_(gdi::GetCurrentObject(dc, gdi::OBJ_BRUSH)) {}
  // The original pen and brush go back first, since GDI objects cannot be deleted while selected.
  // The DC must therefore outlive this object.
  ~Tools() {
    gdi::SelectObject(dc_, pen_);
    gdi::SelectObject(dc_, brush_);
    for (gdi::HGDIOBJ o : made_) gdi::DeleteObject(o);
  }
  void Pen(gdi::COLORREF c) { Use(gdi::CreatePen(gdi::PS_SOLID, 1, c)); }
  void Brush(gdi::COLORREF c) { Use(gdi::CreateSolidBrush(c)); }

 private:
  void Use(gdi::HGDIOBJ o) {
    // Replaced tools are kept until the destructor runs, so a tall disc holds a pen or two for
    // each row of its side band.
    made_.push_back(o);
    gdi::SelectObject(dc_, o);
  }
  gdi::HDC dc_;
  gdi::HGDIOBJ pen_, brush_;
  std::vector<gdi::HGDIOBJ> made_;
};

}  // namespace

bool RegisterStatusBarClass() {
  Registered& r = Flags();
  // Held across the test and the registration, so two threads of one process cannot both register.
  // A failure leaves the flag false, and the next call tries again.
  std::lock_guard g(r.mu);
  if (!r.status_bar) r.status_bar = Register(vynwcres::kStatusBarClass, StatusBarProc, kClassStyle | u::CS_GLOBALCLASS);
  return r.status_bar;
}

bool RegisterControlClasses() {
  Registered& r = Flags();
  std::lock_guard g(r.mu);
  if (!r.others)
    r.others = Register(vynwcres::kPieChartClass, PieChartProc, kClassStyle) &&
               Register(vynwcres::kDibitClass, DibitProc, kClassStyle) &&
               Register(vynwcres::kCrackClass, CrackProc, kClassStyle);
  return r.others;
}

void DrawDiscUsage(gdi::HDC dc, int w, int h, uint32_t used, uint32_t free) {
  if (used == 0 && free == 0) used = 1;
  // A fifth of the height is the disc's thickness. At a height of 50 it is 10: the top ellipse
  // spans rows 0 to 40 and the bottom one 10 to 50. This `u` hides the namespace alias inside the
  // function.
  const int u = h / 5;
  Fill(dc, 0, 0, w, h, Sys(gdi::COLOR_BTNFACE));
  // Halving both keeps their ratio close. A tiny `used` can reach 0 here, and the disc is then
  // drawn as all free.
  while (free > 0xB60B60u) {
    used /= 2;
    free /= 2;
  }
  const uint64_t total = static_cast<uint64_t>(used) + free;
  // The free share in whole degrees, rounded down: used 3 and free 1 give 90, while 1 free in 1000
  // gives 0.
  int a = static_cast<int>(static_cast<uint64_t>(free) * 360 / (total ? total : 1));
  // The slice end on the top ellipse.
  const int rx = (w + 1) / 2, cy = 2 * u - 1;
  // Angles start at the left end and run counterclockwise on screen, through the front at 90 to
  // the right end at 180, then along the back. This is GDI's default arc direction. At 100 by 50,
  // 90 degrees lands near (50, 38), the lowest point of the top ellipse.
  auto end_point = [&](int angle, int dy) {
    double t = ((angle + 180) % 360) * M_PI / 180.0;
    return gdi::POINT{static_cast<int>(rx + std::cos(t) * rx), static_cast<int>(cy - std::sin(t) * cy) + dy};
  };
  gdi::POINT end = end_point(a, 0);
  // A slice end within 3 pixels of the start is snapped to none or all, because Pie treats equal
  // points as a whole ellipse. At 100 by 50, 5 degrees ends at (0, 20), next to the start at (0,
  // 19), and becomes 0; 355 becomes 360. The end is then computed again from the new angle.
  if (std::abs(end.x) <= 3 && std::abs(end.y - cy) <= 3) a = a <= 180 ? 0 : 360;
  end = end_point(a, 0);
  const gdi::POINT start{0, cy};

  Tools tools(dc);
  tools.Pen(gdi::RGB(0, 0, 0));
  tools.Brush(gdi::RGB(0, 0, 0));
  gdi::Ellipse(dc, 0, u, w, 5 * u);
  gdi::Ellipse(dc, 0, 0, w, 4 * u);

  // The side band: the front half of each ellipse down the disc's thickness.
  for (int i = 0; i < u; ++i) {
    gdi::POINT left{0, cy + i}, right{w, cy + i}, slice = end_point(a, i);
    if (a > 0 && a <= 180) {
      tools.Pen(kFreeSideColour);
      gdi::Arc(dc, 0, i, w, 4 * u + i, left.x, left.y, slice.x, slice.y);
      // At 180 degrees the slice ends at the right end: nothing is left for the used side (an
      // arc between equal points would be the whole ellipse).
      if (a < 180) {
        tools.Pen(kUsedSideColour);
        gdi::Arc(dc, 0, i, w, 4 * u + i, slice.x, slice.y, right.x, right.y);
      }
    } else {
      // Past 180 degrees the slice ends on the hidden back, so the whole visible band belongs to
      // the free part; at 0 it belongs to the used part.
      tools.Pen(a == 0 ? kUsedSideColour : kFreeSideColour);
      gdi::Arc(dc, 0, i, w, 4 * u + i, left.x, left.y, right.x, right.y);
    }
  }

  // The top face: the free slice, then the used one.
  tools.Pen(gdi::RGB(0, 0, 0));
  // At 0 and 360 degrees both ends coincide, so one Ellipse paints the face and the other branch
  // is skipped. Otherwise the second Pie swaps the two points and fills exactly the remainder.
  if (a > 0) {
    tools.Brush(kFreeColour);
    if (a == 360)
      gdi::Ellipse(dc, 0, 0, w, 4 * u);
    else
      gdi::Pie(dc, 0, 0, w, 4 * u, start.x, start.y, end.x, end.y);
  }
  if (a < 360) {
    tools.Brush(kUsedColour);
    if (a == 0)
      gdi::Ellipse(dc, 0, 0, w, 4 * u);
    else
      gdi::Pie(dc, 0, 0, w, 4 * u, end.x, end.y, start.x, start.y);
  }

  // The cylinder's vertical edges.
  gdi::MoveToEx(dc, 0, 2 * u, nullptr);
  gdi::LineTo(dc, 0, 3 * u);
  // The right edge is at w - 1 because GDI's bounding rectangles exclude their right side.
  gdi::MoveToEx(dc, w - 1, 2 * u, nullptr);
  gdi::LineTo(dc, w - 1, 3 * u);

  if (used == 0 || free == 0) {
    tools.Pen(free == 0 ? kUsedColour : kFreeColour);
    gdi::MoveToEx(dc, start.x, start.y, nullptr);
    gdi::LineTo(dc, rx, cy);
  }
}

void DrawTransparentBitmap(gdi::HDC dc, int x, int y, int width, int height, gdi::HBITMAP bitmap,
                           gdi::COLORREF transparent) {
  gdi::BITMAP info;
  // A handle that is not a bitmap ends the call here, with the destination untouched and nothing
  // to release.
  if (!gdi::GetObjectA(bitmap, sizeof info, &info)) return;
  const int bw = info.bmWidth, bh = info.bmHeight;
  gdi::HDC picture = gdi::CreateCompatibleDC(dc);
  gdi::HDC mask_dc = gdi::CreateCompatibleDC(dc);
  gdi::HBITMAP mask = gdi::CreateBitmap(bw, bh, 1, 1, nullptr);
  gdi::HGDIOBJ old_picture = gdi::SelectObject(picture, bitmap);
  gdi::HGDIOBJ old_mask = gdi::SelectObject(mask_dc, mask);
  // The mask: white where the picture has the transparent colour, black elsewhere.
  gdi::COLORREF old_bk = gdi::SetBkColor(picture, transparent);
  gdi::BitBlt(mask_dc, 0, 0, bw, bh, picture, 0, 0, gdi::SRCCOPY);
  gdi::SetBkColor(picture, old_bk);
  // Copying the monochrome mask to the destination paints 0 bits in the text colour and 1 bits in
  // the background colour. They must be black and white for the AND step to clear or keep pixels.
  gdi::COLORREF old_text = gdi::SetTextColor(dc, gdi::RGB(0, 0, 0));
  gdi::COLORREF old_dst_bk = gdi::SetBkColor(dc, gdi::RGB(255, 255, 255));
  // Under a white mask pixel the two XORs cancel: destination 0x0F with picture 0x33 gives 0x3C,
  // stays 0x3C, and returns to 0x0F. Under a black one the AND leaves 0, and the second XOR writes
  // the picture's own 0x33.
  gdi::StretchBlt(dc, x, y, width, height, picture, 0, 0, bw, bh, gdi::SRCINVERT);
  gdi::StretchBlt(dc, x, y, width, height, mask_dc, 0, 0, bw, bh, gdi::SRCAND);
  gdi::StretchBlt(dc, x, y, width, height, picture, 0, 0, bw, bh, gdi::SRCINVERT);
  gdi::SetTextColor(dc, old_text);
  gdi::SetBkColor(dc, old_dst_bk);
  // Both bitmaps are deselected before anything is deleted. Only the mask is destroyed; `bitmap`
  // stays the caller's.
  gdi::SelectObject(mask_dc, old_mask);
  gdi::SelectObject(picture, old_picture);
  gdi::DeleteObject(mask);
  gdi::DeleteDC(mask_dc);
  gdi::DeleteDC(picture);
}

}  // namespace uilib
