// The msctls_progress32 class: a bar of blocks filled in proportion to a position in a range.
#include <algorithm>
#include <utility>

#include "platform/user/controls.h"

namespace platform::user::controls {

namespace {

// Draws the bar and keeps its range, position and step in a state held for each window. Messages
// that move the position go through set_pos, which clamps it to the range, asks for a repaint when
// it changed and returns the old value. Paint only reads the state, so a change shows at the next
// WM_PAINT.
struct ProgressState {
  int low = 0, high = 100;
  int pos = 0;
  int step = 10;
};

void Paint(Hwnd hwnd, ProgressState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  gdi::FillRect(dc, &r, gdi::GetSysColorBrush(gdi::COLOR_BTNFACE));
  RECT edge = r;
  gdi::DrawEdge(dc, &edge, gdi::BDR_SUNKENOUTER, gdi::BF_RECT | gdi::BF_ADJUST);
  RECT inner{edge.left + 1, edge.top + 1, edge.right - 1, edge.bottom - 1};
  // At least 1, so that an empty range does not divide by zero below.
  int span = std::max(1, s.high - s.low);
  // With a width of 200, a range of 0 to 100 and position 25, 50 pixels are filled. The 64-bit
  // product keeps a wide range from overflowing.
  int filled = static_cast<int>(static_cast<int64_t>(inner.width()) * (s.pos - s.low) / span);
  int block = std::max(2, inner.height() * 2 / 3);
  for (int x = 0; x < filled; x += block + 2) {
    // The last block is cut at the filled width: with blocks of 8 and 25 pixels filled, they cover
    // 0 to 8, 10 to 18 and 20 to 25.
    RECT b{inner.left + x, inner.top, inner.left + std::min(x + block, filled), inner.bottom};
    gdi::FillRect(dc, &b, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
  }
  EndPaint(hwnd, &ps);
}

LResult ProgressProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (StateLifecycle<ProgressState>(hwnd, message)) return 0;
  ProgressState* s = StateOf<ProgressState>(hwnd);
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  auto set_pos = [&](int pos) {
    int old = s->pos;
    // std::clamp needs an upper bound that is not below the lower one; for a reversed range the
    // position becomes low.
    s->pos = std::clamp(pos, s->low, std::max(s->low, s->high));
    if (s->pos != old) InvalidateRect(hwnd, nullptr, false);
    return old;
  };
  switch (message) {
    case WM_PAINT:
      Paint(hwnd, *s);
      return 0;
    // Paint fills the whole client area, so a separate erase would only add flicker.
    case WM_ERASEBKGND: return 1;
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // The old limits are packed with high in the upper word and low in the lower one: 0 to 100
      // gives 100 << 16, or 6553600.
      LResult old = (s->high << 16) | (s->low & 0xFFFF);
      if (message == PBM_SETRANGE) {
        s->low = LowWord(lparam);
        s->high = static_cast<uint16_t>(HighWord(lparam));
      } else {
        s->low = static_cast<int>(wparam);
        s->high = static_cast<int>(lparam);
      }
      // Brings the position into the new range. The repaint after it is needed even if the
      // position stays, because its share of the range has changed.
      set_pos(s->pos);
      InvalidateRect(hwnd, nullptr, false);
      return old;
    }
    case PBM_SETPOS: return set_pos(static_cast<int>(wparam));
    case PBM_DELTAPOS: return set_pos(s->pos + static_cast<int>(wparam));
    case PBM_SETSTEP: return std::exchange(s->step, static_cast<int>(wparam));
    case PBM_STEPIT: {
      int next = s->pos + s->step;
      // Steps past the end wrap by the excess: in a range of 0 to 100, position 95 with step 10
      // goes to 105 and lands on 5.
      if (next > s->high) next = s->low + (next - s->high);
      return set_pos(next);
    }
    case PBM_GETRANGE: {
      struct Range {
        int low, high;
      }* range = reinterpret_cast<Range*>(lparam);
      if (range) *range = Range{s->low, s->high};
      return wparam ? s->low : s->high;
    }
    case PBM_GETPOS: return s->pos;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterProgress() { RegisterControlClass(kProgressClass, ProgressProc); }

}  // namespace platform::user::controls
