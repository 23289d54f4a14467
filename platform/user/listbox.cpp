// The ListBox class: a list of texts with one selected item.
#include <algorithm>

#include "platform/user/controls.h"
#include "platform/user/item_list.h"

namespace platform::user::controls {

namespace {

// Keeps a list of texts with one selected item, draws it and answers the LB_ messages. ListBoxProc
// is the entry point: it fetches the window's ListBoxState, changes the item list or scroll
// position in it, and marks the window invalid so that a later WM_PAINT draws the result. Mouse,
// keyboard and selection messages meet in Select, which also scrolls the item into view and may
// notify the parent. Painting and hit testing both start from the first shown index and use the
// same row height, so they must change together.
struct ListBoxState {
  ItemList list;
  // Index of the item drawn in the first row; painting, clicks and KeepInView count from it.
  int top = 0;
  bool focused = false;
  gdi::HFONT font = 0;
};

// Measured from the control's current font at each call, so a WM_SETFONT takes effect without a
// cached height to refresh.
int ItemHeight(Hwnd hwnd, ListBoxState& s) {
  HDC dc = GetDC(hwnd);
  SelectControlFont(dc, s.font);
  gdi::TEXTMETRICA tm;
  gdi::GetTextMetricsA(dc, &tm);
  ReleaseDC(hwnd, dc);
  return tm.tmHeight + 1;
}

// Counts whole rows: a client height of 50 with 16-pixel rows gives 3. A window lower than one row
// still counts as 1, which keeps the arithmetic in KeepInView sound.
int VisibleRows(Hwnd hwnd, ListBoxState& s) {
  RECT r;
  GetClientRect(hwnd, &r);
  return std::max(1, r.height() / ItemHeight(hwnd, s));
}

// Scrolls by the least amount. With 5 rows, top 0 and item 7 selected, top becomes 7 - 5 + 1 = 3,
// so item 7 lands in the last whole row.
void KeepInView(Hwnd hwnd, ListBoxState& s) {
  if (s.list.selected < 0) return;
  int rows = VisibleRows(hwnd, s);
  if (s.list.selected < s.top) s.top = s.list.selected;
  if (s.list.selected >= s.top + rows) s.top = s.list.selected - rows + 1;
}

// An invalid index or the current selection changes nothing and sends no notification. The parent
// is told last, when the selection and scroll position are already up to date.
void Select(Hwnd hwnd, ListBoxState& s, int index, bool notify) {
  if (!s.list.valid(index) || index == s.list.selected) return;
  s.list.selected = index;
  KeepInView(hwnd, s);
  InvalidateRect(hwnd, nullptr, true);
  if (notify && (StyleOf(hwnd) & LBS_NOTIFY)) NotifyParent(hwnd, LBN_SELCHANGE);
}

void Paint(Hwnd hwnd, ListBoxState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  gdi::HBRUSH bg = ParentBrush(hwnd, dc, WM_CTLCOLORLISTBOX, gdi::COLOR_WINDOW);
  gdi::FillRect(dc, &r, bg);
  SelectControlFont(dc, s.font);
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  int h = ItemHeight(hwnd, s);
  bool enabled = IsWindowEnabled(hwnd);
  // Goes on while a row's top edge is inside the client area, so a partly visible last row is
  // drawn too: height 50 with 16-pixel rows draws at 0, 16, 32 and 48.
  for (int i = s.top, y = 0; i < s.list.count() && y < r.height(); ++i, y += h) {
    RECT row{r.left, y, r.right, y + h};
    bool sel = i == s.list.selected;
    if (sel) gdi::FillRect(dc, &row, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
    gdi::SetTextColor(dc, !enabled ? gdi::GetSysColor(gdi::COLOR_GRAYTEXT)
                          : sel    ? gdi::GetSysColor(gdi::COLOR_HIGHLIGHTTEXT)
                                   : gdi::GetSysColor(gdi::COLOR_WINDOWTEXT));
    RECT text{row.left + 2, row.top, row.right - 2, row.bottom};
    gdi::DrawTextA(dc, s.list.items[i].text.c_str(), -1, &text,
                   gdi::DT_SINGLELINE | gdi::DT_VCENTER | gdi::DT_NOPREFIX);
    if (sel && s.focused) gdi::DrawFocusRect(dc, &row);
  }
  EndPaint(hwnd, &ps);
}

LResult ListBoxProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (StateLifecycle<ListBoxState>(hwnd, message)) return 0;
  ListBoxState* s = StateOf<ListBoxState>(hwnd);
  // Without a state there is nothing to work on, so such messages get the default handling.
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  // Meaningful just for the messages whose lparam is a string; the other cases must not read
  // through it.
  const char* text = reinterpret_cast<const char*>(lparam);
  switch (message) {
    case WM_PAINT:
      Paint(hwnd, *s);
      return 0;
    // Paint fills the whole client area itself, so erasing first would be wasted and could
    // flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT:
      s->font = static_cast<gdi::HFONT>(wparam);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_ENABLE:
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    // Claims the arrow keys, which a dialog would otherwise use to move between controls.
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      s->focused = message == WM_SETFOCUS;
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      SetFocus(hwnd);
      // With top 3, 16-pixel rows and a click at y 40, the index is 3 + 40 / 16 = 5. A click below
      // the last item gives an index that Select rejects.
      int index = s->top + HighWord(lparam) / ItemHeight(hwnd, *s);
      Select(hwnd, *s, index, true);
      if (message == WM_LBUTTONDBLCLK && (StyleOf(hwnd) & LBS_NOTIFY)) NotifyParent(hwnd, LBN_DBLCLK);
      return 0;
    }
    case WM_KEYDOWN: {
      int n = s->list.count();
      if (n == 0) return 0;
      // With no selection this is -1, so Down and Up both lead to item 0.
      int i = s->list.selected;
      switch (wparam) {
        case VK_UP: i = std::max(0, i - 1); break;
        case VK_DOWN: i = std::min(n - 1, i + 1); break;
        case VK_HOME: i = 0; break;
        case VK_END: i = n - 1; break;
        default: return 0;
      }
      Select(hwnd, *s, i, true);
      return 0;
    }
    case LB_ADDSTRING:
      InvalidateRect(hwnd, nullptr, true);
      return s->list.Add(text ? text : "", StyleOf(hwnd) & LBS_SORT);
    case LB_INSERTSTRING:
      InvalidateRect(hwnd, nullptr, true);
      // A negative index, or one beyond the count, appends. LBS_SORT is not consulted here, unlike
      // in LB_ADDSTRING.
      return s->list.Insert(static_cast<intptr_t>(wparam), text ? text : "");
    case LB_DELETESTRING:
      if (!s->list.Delete(static_cast<intptr_t>(wparam))) return LB_ERR;
      InvalidateRect(hwnd, nullptr, true);
      return s->list.count();
    case LB_RESETCONTENT:
      s->list = ItemList();
      s->top = 0;
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case LB_SETCURSEL:
      // A negative index clears the selection, and the answer is LB_ERR although the request was
      // carried out.
      if (static_cast<intptr_t>(wparam) < 0) {
        s->list.selected = -1;
        InvalidateRect(hwnd, nullptr, true);
        return LB_ERR;
      }
      if (!s->list.valid(static_cast<intptr_t>(wparam))) return LB_ERR;
      // A selection made by message does not notify the parent, unlike one made by mouse or key.
      Select(hwnd, *s, static_cast<int>(wparam), false);
      return static_cast<LResult>(wparam);
    case LB_GETCURSEL: return s->list.selected;
    // No buffer size is passed: the caller must provide room for the text and its NUL, one byte
    // more than LB_GETTEXTLEN reports.
    case LB_GETTEXT: return s->list.CopyText(static_cast<intptr_t>(wparam), reinterpret_cast<char*>(lparam));
    case LB_GETTEXTLEN: return s->list.CopyText(static_cast<intptr_t>(wparam), nullptr);
    case LB_GETCOUNT: return s->list.count();
    // The search starts after item wparam and wraps round: with 4 items and wparam 2 the order is
    // 3, 0, 1, 2.
    case LB_FINDSTRING: return s->list.Find(static_cast<intptr_t>(wparam), text ? text : "", false);
    case LB_FINDSTRINGEXACT: return s->list.Find(static_cast<intptr_t>(wparam), text ? text : "", true);
    case LB_SELECTSTRING: {
      int i = s->list.Find(static_cast<intptr_t>(wparam), text ? text : "", false);
      // A miss leaves the old selection in place and answers -1.
      if (i >= 0) Select(hwnd, *s, i, false);
      return i;
    }
    case LB_GETITEMDATA:
      return s->list.valid(static_cast<intptr_t>(wparam)) ? s->list.items[wparam].data : LB_ERR;
    case LB_SETITEMDATA:
      if (!s->list.valid(static_cast<intptr_t>(wparam))) return LB_ERR;
      s->list.items[wparam].data = lparam;
      return 0;
    case LB_GETTOPINDEX: return s->top;
    case LB_SETTOPINDEX:
      if (!s->list.valid(static_cast<intptr_t>(wparam))) return LB_ERR;
      s->top = static_cast<int>(wparam);
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case LB_GETITEMHEIGHT: return ItemHeight(hwnd, *s);
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterListBox() { RegisterControlClass("ListBox", ListBoxProc); }

}  // namespace platform::user::controls
