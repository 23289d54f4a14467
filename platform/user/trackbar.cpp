// The msctls_trackbar32 class: a thumb on a channel choosing a position in a range.
#include <algorithm>
#include <utility>

#include "platform/user/controls.h"

namespace platform::user::controls {

namespace {

constexpr uint32_t TBS_VERT = 0x2;
// An odd width puts the thumb evenly around its position: 5 pixels before it, the pixel itself and
// 5 after.
constexpr int kThumbWidth = 11;

// The range includes both low and high. Messages that change the range also pull pos back into it.
struct TrackbarState {
  int low = 0, high = 100;
  int pos = 0;
  int page = 20;
  int tic = 1;
  bool focused = false;
  bool dragging = false;
};

// The channel's span in client coordinates along the bar.
void Channel(Hwnd hwnd, int* from, int* to) {
  RECT r;
  GetClientRect(hwnd, &r);
  bool vertical = StyleOf(hwnd) & TBS_VERT;
  // Half a thumb and 2 pixels stay free at both ends, so the thumb fits at the extremes: a 100
  // pixel bar gives 7 to 93. The end is kept at least one pixel past the start, so a tiny window
  // still yields an ordered, non-empty span.
  int length = vertical ? r.height() : r.width();
  *from = kThumbWidth / 2 + 2;
  *to = std::max(*from + 1, length - kThumbWidth / 2 - 2);
}

int PosToPixel(Hwnd hwnd, TrackbarState& s, int pos) {
  int from, to;
  Channel(hwnd, &from, &to);
  int span = std::max(1, s.high - s.low);
  // On a channel from 7 to 93 with range 0 to 100, position 50 lies at 7 + 86 * 50 / 100 = 50. The
  // product is taken in 64 bits because a wide range could overflow an int, and the span of at
  // least 1 covers a range with equal ends.
  return from + static_cast<int>(static_cast<int64_t>(to - from) * (pos - s.low) / span);
}

int PixelToPos(Hwnd hwnd, TrackbarState& s, int pixel) {
  int from, to;
  Channel(hwnd, &from, &to);
  int span = s.high - s.low;
  // While dragging, the mouse can be far outside the window. Such pixels count as the nearest end
  // of the channel.
  int p = std::clamp(pixel, from, to);
  // Adding half the channel length rounds to the nearest position. With range 0 to 10 on the
  // channel 7 to 93, pixel 48 gives (410 + 43) / 86 = 5, where plain division would give 4.
  return s.low + static_cast<int>((static_cast<int64_t>(p - from) * span + (to - from) / 2) / std::max(1, to - from));
}

void Notify(Hwnd hwnd, TrackbarState& s, uint32_t code) {
  Hwnd parent = GetParent(hwnd);
  if (!parent) return;
  uint32_t message = (StyleOf(hwnd) & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
  WParam w = code;
  // Only the two thumb codes carry the position, and only its low 16 bits: 70000 arrives as 4464.
  // For larger ranges the parent has to ask with TBM_GETPOS.
  if (code == TB_THUMBPOSITION || code == TB_THUMBTRACK) w |= static_cast<WParam>(s.pos & 0xFFFF) << 16;
  SendMessage(parent, message, w, hwnd);
}

// The path for mouse and keyboard changes. The new position is stored before the parent hears of
// it, so TBM_GETPOS gives the new value inside the parent's handler. A move that ends at the same
// position is silent.
void Move(Hwnd hwnd, TrackbarState& s, int pos, uint32_t code) {
  pos = std::clamp(pos, s.low, s.high);
  if (pos == s.pos) return;
  s.pos = pos;
  InvalidateRect(hwnd, nullptr, true);
  Notify(hwnd, s, code);
  // Follows every change, including each step of a drag. Releasing the button sends nothing.
  Notify(hwnd, s, TB_ENDTRACK);
}

void Paint(Hwnd hwnd, TrackbarState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  gdi::HBRUSH bg = ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, gdi::COLOR_BTNFACE);
  gdi::FillRect(dc, &r, bg);
  bool vertical = StyleOf(hwnd) & TBS_VERT;
  int from, to;
  Channel(hwnd, &from, &to);
  int mid = (vertical ? r.width() : r.height()) / 2;
  RECT channel = vertical ? RECT{mid - 2, from, mid + 2, to} : RECT{from, mid - 2, to, mid + 2};
  gdi::DrawEdge(dc, &channel, gdi::EDGE_SUNKEN, gdi::BF_RECT);
  // Tick marks below (or beside) the channel.
  for (int p = s.low; s.tic > 0 && p <= s.high; p += s.tic) {
    int x = PosToPixel(hwnd, s, p);
    RECT tick = vertical ? RECT{r.right - 4, x, r.right - 1, x + 1} : RECT{x, r.bottom - 4, x + 1, r.bottom - 1};
    gdi::FillRect(dc, &tick, gdi::GetStockObject(gdi::BLACK_BRUSH));
    // With more than 50 steps only the first mark is drawn, so the marks do not run together. A
    // range of 0 to 100 shows one mark at step 1 and all 51 at step 2.
    if (s.high - s.low > 50 * s.tic) break;
  }
  int at = PosToPixel(hwnd, s, s.pos);
  RECT thumb = vertical ? RECT{mid - 8, at - kThumbWidth / 2, mid + 8, at + kThumbWidth / 2 + 1}
                        : RECT{at - kThumbWidth / 2, mid - 8, at + kThumbWidth / 2 + 1, mid + 8};
  gdi::DrawEdge(dc, &thumb, gdi::EDGE_RAISED, gdi::BF_RECT | gdi::BF_MIDDLE);
  if (s.focused) {
    RECT f{r.left, r.top, r.right, r.bottom};
    gdi::DrawFocusRect(dc, &f);
  }
  EndPaint(hwnd, &ps);
}

LResult TrackbarProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (StateLifecycle<TrackbarState>(hwnd, message)) return 0;
  TrackbarState* s = StateOf<TrackbarState>(hwnd);
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  bool vertical = StyleOf(hwnd) & TBS_VERT;
  switch (message) {
    case WM_PAINT:
      Paint(hwnd, *s);
      return 0;
    // Paint fills the whole client area itself, so erasing first would only add flicker.
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      s->focused = message == WM_SETFOCUS;
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      // The capture keeps moves and the button release coming here when the mouse leaves the
      // window. Without it a drag could miss its end.
      SetCapture(hwnd);
      s->dragging = true;
      Move(hwnd, *s, PixelToPos(hwnd, *s, vertical ? HighWord(lparam) : LowWord(lparam)), TB_THUMBPOSITION);
      return 0;
    case WM_MOUSEMOVE:
      if (s->dragging)
        Move(hwnd, *s, PixelToPos(hwnd, *s, vertical ? HighWord(lparam) : LowWord(lparam)), TB_THUMBTRACK);
      return 0;
    case WM_LBUTTONUP:
      if (s->dragging) {
        s->dragging = false;
        // A parent's scroll handler may have moved the capture elsewhere during the drag, and that
        // one must not be released.
        if (GetCapture() == hwnd) ReleaseCapture();
      }
      return 0;
    case WM_KEYDOWN:
      switch (wparam) {
        // Targets past an end are left to Move to clamp: page down from 95 with a page of 20 stops
        // at 100.
        case VK_LEFT: case VK_UP: Move(hwnd, *s, s->pos - 1, TB_LINEUP); break;
        case VK_RIGHT: case VK_DOWN: Move(hwnd, *s, s->pos + 1, TB_LINEDOWN); break;
        case VK_PRIOR: Move(hwnd, *s, s->pos - s->page, TB_PAGEUP); break;
        case VK_NEXT: Move(hwnd, *s, s->pos + s->page, TB_PAGEDOWN); break;
        case VK_HOME: Move(hwnd, *s, s->low, TB_TOP); break;
        case VK_END: Move(hwnd, *s, s->high, TB_BOTTOM); break;
        default: break;
      }
      return 0;
    case TBM_GETPOS: return s->pos;
    case TBM_GETRANGEMIN: return s->low;
    case TBM_GETRANGEMAX: return s->high;
    // Set by the program, so the parent gets no scroll message, unlike with Move.
    case TBM_SETPOS:
      s->pos = std::clamp(static_cast<int>(lparam), s->low, s->high);
      if (wparam) InvalidateRect(hwnd, nullptr, true);
      return 0;
    // Both limits share one lparam here as 16-bit halves. The two messages below take a full value
    // each.
    case TBM_SETRANGE:
      s->low = LowWord(lparam);
      s->high = HighWord(lparam);
      s->pos = std::clamp(s->pos, s->low, s->high);
      if (wparam) InvalidateRect(hwnd, nullptr, true);
      return 0;
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
      (message == TBM_SETRANGEMIN ? s->low : s->high) = static_cast<int>(lparam);
      // The limits arrive one at a time, so low can be above high for a while: raising the minimum
      // to 200 under a maximum of 100. The larger of the two serves as upper bound because
      // std::clamp needs ordered bounds, and pos becomes 200.
      s->pos = std::clamp(s->pos, s->low, std::max(s->low, s->high));
      if (wparam) InvalidateRect(hwnd, nullptr, true);
      return 0;
    case TBM_SETTICFREQ:
      s->tic = static_cast<int>(wparam);
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    // Answers the previous page size. Nothing is redrawn, since the page size does not show.
    case TBM_SETPAGESIZE: return std::exchange(s->page, static_cast<int>(lparam));
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterTrackbar() { RegisterControlClass(kTrackbarClass, TrackbarProc); }

}  // namespace platform::user::controls
