// The SysTabControl32 class: a row of tabs over a display area, one tab selected.
#include <algorithm>
#include <cstring>

#include "platform/user/controls.h"

namespace platform::user::controls {

namespace {

// param is the program's own value: it is stored at insertion and handed back by TCM_GETITEMA,
// with no meaning to the control.
struct Tab {
  std::string text;
  LParam param = 0;
};

// selected is -1 while there are no tabs and otherwise a valid index into tabs. Each message that
// changes either one keeps this true.
struct TabState {
  std::vector<Tab> tabs;
  int selected = -1;
  bool focused = false;
  gdi::HFONT font = 0;
};

// The font's text height plus 6 pixels of padding, so 13 pixel text gives 19. It is measured on
// each call, so a changed font needs no cached value updated.
int RowHeight(Hwnd hwnd, TabState& s) {
  HDC dc = GetDC(hwnd);
  SelectControlFont(dc, s.font);
  gdi::TEXTMETRICA tm;
  gdi::GetTextMetricsA(dc, &tm);
  ReleaseDC(hwnd, dc);
  return tm.tmHeight + 6;
}

// Lays the tabs out from left to right in client coordinates, in the order of s.tabs. Painting and
// mouse hits both use this result, so a click lands on the tab drawn there. Text widths of 20 and
// 50 give tabs 40 and 62 wide, at x from 2 to 42 and from 42 to 104.
std::vector<RECT> TabRects(Hwnd hwnd, TabState& s) {
  HDC dc = GetDC(hwnd);
  SelectControlFont(dc, s.font);
  int h = RowHeight(hwnd, s);
  std::vector<RECT> rects;
  int x = 2;
  for (const Tab& t : s.tabs) {
    RECT m{0, 0, 0, 0};
    // DT_CALCRECT draws nothing and only sets m to the size the text needs.
    gdi::DrawTextA(dc, t.text.c_str(), -1, &m, gdi::DT_SINGLELINE | gdi::DT_CALCRECT);
    int w = std::max(40, m.right + 12);
    rects.push_back(RECT{x, 2, x + w, h + 2});
    x += w;
  }
  ReleaseDC(hwnd, dc);
  return rects;
}

void Paint(Hwnd hwnd, TabState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  gdi::FillRect(dc, &r, gdi::GetSysColorBrush(gdi::COLOR_BTNFACE));
  int h = RowHeight(hwnd, s);
  // With a row height of 19 the body starts at y = 20 while the tabs end at 21, so they overlap
  // its top edge by one pixel.
  RECT body{r.left, r.top + h + 1, r.right, r.bottom};
  RECT edge = body;
  gdi::DrawEdge(dc, &edge, gdi::EDGE_RAISED, gdi::BF_RECT);
  SelectControlFont(dc, s.font);
  std::vector<RECT> rects = TabRects(hwnd, s);
  for (size_t i = 0; i < rects.size(); ++i) {
    RECT t = rects[i];
    bool sel = static_cast<int>(i) == s.selected;
    // The selected tab grows on all sides. Its bottom moves one pixel further down, which covers
    // both lines of the body's raised edge and joins the tab to its page.
    if (sel) t = RECT{t.left - 2, t.top - 2, t.right + 2, t.bottom + 1};
    RECT face = t;
    gdi::FillRect(dc, &face, gdi::GetSysColorBrush(gdi::COLOR_BTNFACE));
    gdi::DrawEdge(dc, &face, gdi::EDGE_RAISED, gdi::BF_LEFT | gdi::BF_TOP | gdi::BF_RIGHT);
    RECT text{t.left + 4, t.top, t.right - 4, t.bottom};
    DrawControlText(dc, s.tabs[i].text, text, gdi::DT_SINGLELINE | gdi::DT_CENTER | gdi::DT_VCENTER,
                    IsWindowEnabled(hwnd));
    if (sel && s.focused) {
      RECT f{text.left, text.top + 2, text.right, text.bottom - 2};
      gdi::DrawFocusRect(dc, &f);
    }
  }
  EndPaint(hwnd, &ps);
}

// Asks the parent and changes the selection; false when the parent refused.
bool Choose(Hwnd hwnd, TabState& s, int index) {
  // An index out of range or already selected sends no notification. Key handling relies on this
  // at either end of the row and when there are no tabs.
  if (index < 0 || index >= static_cast<int>(s.tabs.size()) || index == s.selected) return false;
  Hwnd parent = GetParent(hwnd);
  NMHDR hdr{hwnd, static_cast<uintptr_t>(GetDlgCtrlID(hwnd)), TCN_SELCHANGING};
  if (parent && SendMessage(parent, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LParam>(&hdr))) return false;
  // The index changes between the two notifications: a parent that asks for the selection sees the
  // old tab during TCN_SELCHANGING and the new one during TCN_SELCHANGE.
  s.selected = index;
  InvalidateRect(hwnd, nullptr, true);
  hdr.code = TCN_SELCHANGE;
  if (parent) SendMessage(parent, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LParam>(&hdr));
  return true;
}

LResult TabProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (StateLifecycle<TabState>(hwnd, message)) return 0;
  TabState* s = StateOf<TabState>(hwnd);
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_PAINT:
      Paint(hwnd, *s);
      return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT:
      s->font = static_cast<gdi::HFONT>(wparam);
      return 0;
    case WM_GETFONT: return s->font;
    // Without this a dialog would use the arrow keys to move the focus, and WM_KEYDOWN would not
    // see them.
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      s->focused = message == WM_SETFOCUS;
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_LBUTTONDOWN: {
      POINT p{LowWord(lparam), HighWord(lparam)};
      std::vector<RECT> rects = TabRects(hwnd, *s);
      for (size_t i = 0; i < rects.size(); ++i)
        if (rects[i].contains(p)) {
          Choose(hwnd, *s, static_cast<int>(i));
          break;
        }
      return 0;
    }
    case WM_KEYDOWN:
      if (wparam == VK_LEFT) Choose(hwnd, *s, s->selected - 1);
      if (wparam == VK_RIGHT) Choose(hwnd, *s, s->selected + 1);
      return 0;
    case TCM_GETITEMCOUNT: return static_cast<LResult>(s->tabs.size());
    case TCM_INSERTITEMA: {
      const TCITEMA* item = reinterpret_cast<const TCITEMA*>(lparam);
      if (!item) return -1;
      Tab t;
      if ((item->mask & TCIF_TEXT) && item->pszText) t.text = item->pszText;
      if (item->mask & TCIF_PARAM) t.param = item->lParam;
      // An index past the end appends: 9 with two tabs becomes 2.
      size_t at = std::min<size_t>(wparam, s->tabs.size());
      s->tabs.insert(s->tabs.begin() + static_cast<std::ptrdiff_t>(at), t);
      // The first tab is selected without telling the parent. Later insertions keep the same tab
      // selected: with index 1 selected, inserting at 0 moves it to 2, while inserting at 2 leaves
      // it at 1.
      if (s->selected < 0) s->selected = 0;
      else if (s->selected >= static_cast<int>(at) && s->tabs.size() > 1) ++s->selected;
      InvalidateRect(hwnd, nullptr, true);
      return static_cast<LResult>(at);
    }
    case TCM_GETITEMA: {
      TCITEMA* item = reinterpret_cast<TCITEMA*>(lparam);
      if (!item || wparam >= s->tabs.size()) return 0;
      const Tab& t = s->tabs[wparam];
      if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0) {
        // cchTextMax includes the closing NUL, so a buffer of 4 receives "Gen" from "General".
        size_t n = std::min<size_t>(t.text.size(), static_cast<size_t>(item->cchTextMax - 1));
        std::memcpy(item->pszText, t.text.data(), n);
        item->pszText[n] = 0;
      }
      if (item->mask & TCIF_PARAM) item->lParam = t.param;
      return 1;
    }
    case TCM_DELETEALLITEMS:
      s->tabs.clear();
      s->selected = -1;
      InvalidateRect(hwnd, nullptr, true);
      return 1;
    case TCM_GETCURSEL: return s->selected;
    // Unlike Choose, this asks and notifies nobody, so a program that sets the tab must switch the
    // page itself. It answers the previous index, or -1 for an index out of range.
    case TCM_SETCURSEL: {
      int old = s->selected;
      if (wparam >= s->tabs.size()) return -1;
      s->selected = static_cast<int>(wparam);
      InvalidateRect(hwnd, nullptr, true);
      return old;
    }
    case TCM_ADJUSTRECT: {
      RECT* r = reinterpret_cast<RECT*>(lparam);
      if (!r) return 0;
      // The extra pixel matches where Paint starts the body. A non-zero wparam turns a display
      // area into the window rectangle around it, and zero does the reverse. With a row height of
      // 19, the window (0, 0, 200, 100) gives the display area (4, 24, 196, 96), and the other
      // branch turns that back.
      int h = RowHeight(hwnd, *s) + 1;
      if (wparam) {
        *r = RECT{r->left - 4, r->top - h - 4, r->right + 4, r->bottom + 4};
      } else {
        *r = RECT{r->left + 4, r->top + h + 4, r->right - 4, r->bottom - 4};
      }
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterTab() { RegisterControlClass(kTabClass, TabProc); }

}  // namespace platform::user::controls
