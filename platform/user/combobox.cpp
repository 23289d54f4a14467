// The ComboBox class: a selection field with a drop-down list (the list is a pop-up window of
// the class ComboLBox while it is open).
#include <algorithm>

#include "platform/user/controls.h"
#include "platform/user/item_list.h"

namespace platform::user::controls {

namespace {

// Runs a combo box as two window procedures over one ComboState. ComboProc owns the state, from
// WM_CREATE to WM_NCDESTROY, and handles the selection field, the keyboard and the CB_ messages.
// OpenDrop creates the pop-up list and stores the combo's handle in its GWL_USERDATA, which is how
// DropProc gets back to the same state. Mouse and keyboard choices both go through SelectItem, and
// a nonzero `drop` is what marks the list as open.
constexpr const char* kDropClass = "ComboLBox";

struct ComboState {
  ItemList list;
  bool focused = false;
  gdi::HFONT font = 0;
  // Taken from the window's client height at creation, at least 20; OpenDrop uses it as the upper
  // limit for the pop-up.
  int list_height = 100;  // the drop-down list's height (the template's height)
  // Zero while the list is closed. It is cleared before the window is destroyed, so it doesn't
  // name a window being torn down.
  Hwnd drop = 0;
  // The highlighted row of the open list, -1 for none. It is kept apart from list.selected so that
  // moving the mouse over rows changes no selection until the button is released.
  int hot = -1;
};

// Opening, painting and hit-testing the list all take the row height from here, so they must keep
// using the same font. A text height of 13 gives rows of 14 pixels.
int RowHeight(Hwnd hwnd, gdi::HFONT font) {
  HDC dc = GetDC(hwnd);
  SelectControlFont(dc, font);
  gdi::TEXTMETRICA tm;
  gdi::GetTextMetricsA(dc, &tm);
  ReleaseDC(hwnd, dc);
  return tm.tmHeight + 1;
}

// An invalid or already selected index does nothing, so CBN_SELCHANGE goes out for real changes
// alone. Mouse and keys pass notify as true; CB_SETCURSEL and CB_SELECTSTRING pass false.
void SelectItem(Hwnd hwnd, ComboState& s, int index, bool notify) {
  if (!s.list.valid(index) || index == s.list.selected) return;
  s.list.selected = index;
  InvalidateRect(hwnd, nullptr, true);
  if (notify) NotifyParent(hwnd, CBN_SELCHANGE);
}

// Does nothing when the list is closed, so callers need not check first. `chosen` adds
// CBN_SELENDOK ahead of CBN_CLOSEUP.
void CloseDrop(Hwnd hwnd, ComboState& s, bool chosen) {
  if (!s.drop) return;
  Hwnd drop = s.drop;
  // Cleared first: messages that reach the pop-up while it is destroyed then fail DropProc's
  // `s->drop != drop` test, and a nested CloseDrop returns at once.
  s.drop = 0;
  if (GetCapture() == drop) ReleaseCapture();
  DestroyWindow(drop);
  if (chosen) NotifyParent(hwnd, CBN_SELENDOK);
  NotifyParent(hwnd, CBN_CLOSEUP);
  InvalidateRect(hwnd, nullptr, true);
}

void OpenDrop(Hwnd hwnd, ComboState& s) {
  if (s.drop) return;
  // Sent before the items are counted, so a parent that fills the list in its CBN_DROPDOWN handler
  // gets a pop-up of the right height.
  NotifyParent(hwnd, CBN_DROPDOWN);
  RECT wr;
  GetWindowRect(hwnd, &wr);
  int rows = std::max(1, s.list.count());
  int row = RowHeight(hwnd, s.font);
  // With rows of 14 and a list_height of 100, 3 items give 44 pixels, while 10 items would need
  // 142 and are held to 100. The next line keeps room for one row even if list_height is smaller,
  // and an empty list counts as one row.
  int height = std::min(s.list_height, rows * row + 2);
  height = std::max(height, row + 2);
  s.hot = s.list.selected;
  s.drop = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kDropClass, "", WS_POPUP | WS_BORDER,
                           wr.left, wr.bottom, wr.width(), height, 0, 0, 0, nullptr);
  if (!s.drop) return;
  // Until this link is set, DropProc finds no combo and leaves messages to DefWindowProc, so it
  // has to come before the window is shown.
  SetWindowLongPtr(s.drop, GWL_USERDATA, hwnd);
  // Shown without activation so the combo keeps the focus; its WM_KILLFOCUS handler would close
  // the list again.
  ShowWindow(s.drop, SW_SHOWNA);
  // The capture sends clicks outside the pop-up to DropProc too, which closes the list on them.
  SetCapture(s.drop);
}

void PaintField(Hwnd hwnd, ComboState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  bool enabled = IsWindowEnabled(hwnd);
  gdi::HBRUSH bg = ParentBrush(hwnd, dc, enabled ? WM_CTLCOLORLISTBOX : WM_CTLCOLORSTATIC,
                               enabled ? gdi::COLOR_WINDOW : gdi::COLOR_BTNFACE);
  gdi::FillRect(dc, &r, bg);
  RECT edge = r;
  // BF_ADJUST shrinks `edge` to the area inside the border; the button and the text field are laid
  // out in what remains.
  gdi::DrawEdge(dc, &edge, gdi::EDGE_SUNKEN, gdi::BF_RECT | gdi::BF_ADJUST);
  // The button is square, as wide as the inner height.
  int button = edge.height();
  RECT arrow{edge.right - button, edge.top, edge.right, edge.bottom};
  RECT arrow_edge = arrow;
  gdi::DrawEdge(dc, &arrow_edge, s.drop ? gdi::EDGE_SUNKEN : gdi::EDGE_RAISED, gdi::BF_RECT | gdi::BF_MIDDLE);
  int cx = arrow.left + arrow.width() / 2, cy = arrow.top + arrow.height() / 2;
  // A triangle pointing down, 8 wide and 4 high. For a centre of (88, 10) its corners are (84, 8),
  // (92, 8) and (88, 12).
  POINT tri[3] = {{cx - 4, cy - 2}, {cx + 4, cy - 2}, {cx, cy + 2}};
  gdi::HGDIOBJ ob = gdi::SelectObject(dc, gdi::GetStockObject(enabled ? gdi::BLACK_BRUSH : gdi::GRAY_BRUSH));
  gdi::HGDIOBJ op = gdi::SelectObject(dc, gdi::GetStockObject(gdi::NULL_PEN));
  gdi::Polygon(dc, tri, 3);
  gdi::SelectObject(dc, op);
  gdi::SelectObject(dc, ob);
  SelectControlFont(dc, s.font);
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  RECT field{edge.left + 1, edge.top + 1, arrow.left - 1, edge.bottom - 1};
  // While the list is open its hot row carries the highlight, so the field is drawn plain.
  if (s.focused && !s.drop) {
    gdi::FillRect(dc, &field, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
    gdi::SetTextColor(dc, gdi::GetSysColor(gdi::COLOR_HIGHLIGHTTEXT));
  } else {
    gdi::SetTextColor(dc, gdi::GetSysColor(enabled ? gdi::COLOR_WINDOWTEXT : gdi::COLOR_GRAYTEXT));
  }
  if (s.list.valid(s.list.selected)) {
    RECT t{field.left + 2, field.top, field.right, field.bottom};
    gdi::DrawTextA(dc, s.list.items[s.list.selected].text.c_str(), -1, &t,
                   gdi::DT_SINGLELINE | gdi::DT_VCENTER | gdi::DT_NOPREFIX);
  }
  if (s.focused && !s.drop) gdi::DrawFocusRect(dc, &field);
  EndPaint(hwnd, &ps);
}

LResult DropProc(Hwnd drop, uint32_t message, WParam wparam, LParam lparam) {
  Hwnd combo = static_cast<Hwnd>(GetWindowLongPtr(drop, GWL_USERDATA));
  ComboState* s = combo ? StateOf<ComboState>(combo) : nullptr;
  // Covers the time before OpenDrop has linked the window and the time after `drop` was cleared.
  if (!s || s->drop != drop) return DefWindowProc(drop, message, wparam, lparam);
  int row = RowHeight(combo, s->font);
  // Meaningful for mouse messages only. Under the capture the point can lie outside the client
  // area, hence the contains() tests before it is turned into a row.
  POINT p{LowWord(lparam), HighWord(lparam)};
  RECT c;
  GetClientRect(drop, &c);
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(drop, &ps);
      gdi::FillRect(dc, &c, gdi::GetSysColorBrush(gdi::COLOR_WINDOW));
      SelectControlFont(dc, s->font);
      gdi::SetBkMode(dc, gdi::TRANSPARENT);
      for (int i = 0; i < s->list.count(); ++i) {
        RECT rr{0, i * row, c.right, (i + 1) * row};
        bool hot = i == s->hot;
        if (hot) gdi::FillRect(dc, &rr, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
        gdi::SetTextColor(dc, gdi::GetSysColor(hot ? gdi::COLOR_HIGHLIGHTTEXT : gdi::COLOR_WINDOWTEXT));
        RECT t{rr.left + 2, rr.top, rr.right, rr.bottom};
        gdi::DrawTextA(dc, s->list.items[i].text.c_str(), -1, &t,
                       gdi::DT_SINGLELINE | gdi::DT_VCENTER | gdi::DT_NOPREFIX);
      }
      EndPaint(drop, &ps);
      return 0;
    }
    case WM_MOUSEMOVE:
      // With rows of 14, a y of 30 is row 2. Repainting waits for a change of row, not for each
      // mouse move.
      if (c.contains(p) && p.y / row != s->hot) {
        s->hot = p.y / row;
        InvalidateRect(drop, nullptr, false);
      }
      return 0;
    case WM_LBUTTONDOWN:
      if (!c.contains(p)) CloseDrop(combo, *s, false);
      return 0;
    case WM_LBUTTONUP:
      // The valid() test ignores a release on blank space, such as the single empty row of a list
      // without items; the list then stays open.
      if (c.contains(p) && s->list.valid(p.y / row)) {
        SelectItem(combo, *s, p.y / row, true);
        // Comes after SelectItem so the parent hears CBN_SELCHANGE before CBN_SELENDOK and
        // CBN_CLOSEUP. It destroys `drop`, so nothing after it may use that window.
        CloseDrop(combo, *s, true);
      }
      return 0;
    default:
      return DefWindowProc(drop, message, wparam, lparam);
  }
}

LResult ComboProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  ComboState* s = StateOf<ComboState>(hwnd);
  switch (message) {
    case WM_CREATE: {
      ComboState* ns = CreateState<ComboState>(hwnd);
      RECT r;
      GetClientRect(hwnd, &r);
      // Must be read before SetWindowPos below shrinks the window to the field.
      ns->list_height = std::max(r.height(), 20);
      // The selection field is one text row high; the template's height is the list's.
      int field = RowHeight(hwnd, 0) + 7;
      RECT wr;
      GetWindowRect(hwnd, &wr);
      // Keeps the width and position and changes the height alone. A text height of 13 gives a row
      // of 14 and a field of 21.
      SetWindowPos(hwnd, 0, 0, 0, wr.width(), field, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_NCDESTROY:
      // Same teardown as CloseDrop but without notifying the parent. It has to precede
      // DestroyState, because DropProc reads the state.
      if (s && s->drop) {
        Hwnd drop = s->drop;
        s->drop = 0;
        if (GetCapture() == drop) ReleaseCapture();
        DestroyWindow(drop);
      }
      DestroyState<ComboState>(hwnd);
      return 0;
    default:
      break;
  }
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  // A text pointer only for the string messages; other messages carry something else in lparam, so
  // it must not be read before the message is known.
  const char* text = reinterpret_cast<const char*>(lparam);
  bool sorted = StyleOf(hwnd) & CBS_SORT;
  switch (message) {
    case WM_PAINT:
      PaintField(hwnd, *s);
      return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT:
      s->font = static_cast<gdi::HFONT>(wparam);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_ENABLE:
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      s->focused = message == WM_SETFOCUS;
      if (!s->focused) CloseDrop(hwnd, *s, false);
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      if (s->drop)
        CloseDrop(hwnd, *s, false);
      else
        OpenDrop(hwnd, *s);
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_KEYDOWN: {
      int n = s->list.count();
      if (wparam == VK_F4) {
        // Closing with F4 counts as accepting, like Return: the arrow keys have already moved the
        // selection through SelectItem.
        if (s->drop) CloseDrop(hwnd, *s, true);
        else OpenDrop(hwnd, *s);
        return 0;
      }
      if (wparam == VK_ESCAPE || wparam == VK_RETURN) {
        CloseDrop(hwnd, *s, wparam == VK_RETURN);
        return 0;
      }
      // Without items, the n - 1 below would be -1.
      if (n == 0) return 0;
      int i = s->list.selected;
      // With nothing selected i starts at -1, and both Up and Down arrive at item 0. At either end
      // the index stays put, and SelectItem then sends no notification.
      if (wparam == VK_UP) i = std::max(0, i - 1);
      else if (wparam == VK_DOWN) i = std::min(n - 1, i + 1);
      else if (wparam == VK_HOME) i = 0;
      else if (wparam == VK_END) i = n - 1;
      else return 0;
      SelectItem(hwnd, *s, i, true);
      s->hot = i;
      if (s->drop) InvalidateRect(s->drop, nullptr, false);
      return 0;
    }
    case WM_GETTEXTLENGTH:
      return s->list.valid(s->list.selected) ? static_cast<LResult>(s->list.items[s->list.selected].text.size()) : 0;
    case WM_GETTEXT: {
      char* out = reinterpret_cast<char*>(lparam);
      // A zero size must stop here, since wparam - 1 would wrap round to a huge count.
      if (!out || wparam == 0) return 0;
      std::string t = s->list.valid(s->list.selected) ? s->list.items[s->list.selected].text : "";
      // wparam counts the ending NUL: a 12-character text and a size of 10 copy 9 characters and
      // return 9.
      size_t n = std::min<size_t>(t.size(), wparam - 1);
      std::memcpy(out, t.data(), n);
      out[n] = 0;
      return static_cast<LResult>(n);
    }
    case CB_ADDSTRING:
      InvalidateRect(hwnd, nullptr, true);
      return s->list.Add(text ? text : "", sorted);
    case CB_INSERTSTRING:
      InvalidateRect(hwnd, nullptr, true);
      // The caller's position is used even with CBS_SORT; only CB_ADDSTRING passes `sorted` on.
      return s->list.Insert(static_cast<intptr_t>(wparam), text ? text : "");
    case CB_DELETESTRING:
      if (!s->list.Delete(static_cast<intptr_t>(wparam))) return CB_ERR;
      InvalidateRect(hwnd, nullptr, true);
      return s->list.count();
    case CB_RESETCONTENT:
      s->list = ItemList();
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case CB_GETCOUNT: return s->list.count();
    case CB_GETCURSEL: return s->list.selected;
    case CB_SETCURSEL:
      // An index outside the list, such as -1, clears the selection and answers CB_ERR.
      if (!s->list.valid(static_cast<intptr_t>(wparam))) {
        s->list.selected = -1;
        InvalidateRect(hwnd, nullptr, true);
        return CB_ERR;
      }
      SelectItem(hwnd, *s, static_cast<int>(wparam), false);
      return static_cast<LResult>(wparam);
    case CB_GETLBTEXT: return s->list.CopyText(static_cast<intptr_t>(wparam), reinterpret_cast<char*>(lparam));
    case CB_GETLBTEXTLEN: return s->list.CopyText(static_cast<intptr_t>(wparam), nullptr);
    case CB_FINDSTRING: return s->list.Find(static_cast<intptr_t>(wparam), text ? text : "", false);
    case CB_FINDSTRINGEXACT: return s->list.Find(static_cast<intptr_t>(wparam), text ? text : "", true);
    case CB_SELECTSTRING: {
      int i = s->list.Find(static_cast<intptr_t>(wparam), text ? text : "", false);
      if (i >= 0) SelectItem(hwnd, *s, i, false);
      return i;
    }
    case CB_GETITEMDATA:
      // The index must pass valid() before wparam is used to subscript the items directly.
      return s->list.valid(static_cast<intptr_t>(wparam)) ? s->list.items[wparam].data : CB_ERR;
    case CB_SETITEMDATA:
      if (!s->list.valid(static_cast<intptr_t>(wparam))) return CB_ERR;
      s->list.items[wparam].data = lparam;
      return 0;
    case CB_SHOWDROPDOWN:
      if (wparam) OpenDrop(hwnd, *s);
      else CloseDrop(hwnd, *s, false);
      return 1;
    case CB_GETDROPPEDSTATE: return s->drop != 0;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

// Both classes are needed: OpenDrop creates its pop-up by the name registered here.
void RegisterComboBox() {
  RegisterControlClass("ComboBox", ComboProc);
  RegisterControlClass(kDropClass, DropProc, CS_SAVEBITS);
}

}  // namespace platform::user::controls
