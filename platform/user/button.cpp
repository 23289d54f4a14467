// The Button class: push buttons, check boxes, radio buttons and group boxes.
#include <algorithm>

#include "platform/user/controls.h"

namespace platform::user::controls {

namespace {

// One button's state, which ButtonProc fetches for each message. Its handlers change a field and
// then invalidate the window, and the next WM_PAINT draws from the fields, so a change without
// InvalidateRect stays invisible.
struct ButtonState {
  uint32_t check = BST_UNCHECKED;
  bool pushed = false;    // held down by the mouse or the space bar
  // Stays true while the mouse is dragged off the button, when pushed drops to false. Releasing
  // outside therefore ends the press without a click, and dragging back in presses the button
  // again.
  bool tracking = false;  // the mouse went down on it
  bool focused = false;
  gdi::HFONT font = 0;
  uint32_t image = 0;  // BM_SETIMAGE / BS_ICON, BS_BITMAP
};

// The button types are numbers within the masked bits, not flags, so the result must be compared
// with ==, not tested bit by bit.
uint32_t Kind(Hwnd h) { return StyleOf(h) & BS_TYPEMASK; }

bool IsRadio(uint32_t kind) { return kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON; }
bool IsCheck(uint32_t kind) {
  return kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_3STATE || kind == BS_AUTO3STATE;
}
bool IsPush(uint32_t kind) { return kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON; }

// Each kind of button has its own branch, and each branch must reach EndPaint before it returns,
// to close what BeginPaint opened.
void Paint(Hwnd hwnd, ButtonState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  uint32_t kind = Kind(hwnd);
  bool enabled = IsWindowEnabled(hwnd);
  std::string text = GetWindowText(hwnd);
  // Must come before any measuring, because text metrics and DT_CALCRECT use the font selected in
  // the device context.
  SelectControlFont(dc, s.font);
  if (kind == BS_OWNERDRAW) {
    DRAWITEMSTRUCT di;
    di.CtlType = 4;
    di.CtlID = static_cast<uint32_t>(GetDlgCtrlID(hwnd));
    di.itemAction = 1;
    // The bits combine: a pushed, enabled button with the focus gives 0x11, and a disabled idle
    // one gives 4.
    di.itemState = (s.pushed ? 1u : 0u) | (enabled ? 0u : 4u) | (s.focused ? 0x10u : 0u);
    di.hwndItem = hwnd;
    di.hDC = dc;
    di.rcItem = r;
    // SendMessage returns only after the parent has handled the message, so a pointer to the local
    // structure and the open device context stay valid for the parent's drawing, but not after it.
    SendMessage(GetParent(hwnd), WM_DRAWITEM, di.CtlID, reinterpret_cast<LParam>(&di));
    EndPaint(hwnd, &ps);
    return;
  }
  gdi::HBRUSH bg = ParentBrush(hwnd, dc, WM_CTLCOLORBTN, gdi::COLOR_BTNFACE);
  if (kind == BS_GROUPBOX) {
    gdi::TEXTMETRICA tm;
    gdi::GetTextMetricsA(dc, &tm);
    // The frame starts half a text line down, so its top edge runs through the middle of the
    // caption: with a text height of 16 it lies at 8.
    RECT frame{r.left, r.top + tm.tmHeight / 2, r.right, r.bottom};
    gdi::DrawEdge(dc, &frame, gdi::EDGE_ETCHED, gdi::BF_RECT);
    if (!text.empty()) {
      RECT t{r.left + 8, r.top, r.right - 8, r.top + tm.tmHeight};
      // DT_CALCRECT draws nothing and overwrites the rectangle it is given, so a copy is measured
      // and t stays intact for the drawing.
      RECT measure = t;
      gdi::DrawTextA(dc, text.c_str(), -1, &measure, gdi::DT_SINGLELINE | gdi::DT_CALCRECT);
      // Covers the frame line behind the caption. The limit keeps a long caption from wiping the
      // right edge: in a box 100 wide, text measured to 120 is cleared only up to 98.
      RECT behind{t.left - 2, t.top, std::min(measure.right + 2, r.right - 2), t.bottom};
      gdi::FillRect(dc, &behind, bg);
      DrawControlText(dc, text, t, gdi::DT_SINGLELINE | gdi::DT_LEFT, enabled);
    }
    EndPaint(hwnd, &ps);
    return;
  }
  gdi::FillRect(dc, &r, bg);
  if (IsPush(kind)) {
    RECT face = r;
    bool is_default = kind == BS_DEFPUSHBUTTON;
    if (is_default) {
      gdi::FrameRect(dc, &face, gdi::GetStockObject(gdi::BLACK_BRUSH));
      // The default button's black border takes one pixel on each side, and the edge, the content
      // and the focus rectangle are all placed relative to the reduced face.
      face = RECT{face.left + 1, face.top + 1, face.right - 1, face.bottom - 1};
    }
    if (s.pushed) {
      gdi::FrameRect(dc, &face, gdi::GetSysColorBrush(gdi::COLOR_BTNSHADOW));
    } else {
      RECT edge = face;
      gdi::DrawEdge(dc, &edge, gdi::EDGE_RAISED, gdi::BF_RECT | gdi::BF_MIDDLE);
    }
    RECT text_rect = RECT{face.left + 2, face.top + 2, face.right - 2, face.bottom - 2};
    if (s.pushed) text_rect = gdi::Offset(text_rect, 1, 1);
    if (s.image && (StyleOf(hwnd) & BS_ICON)) {
      gdi::SIZE is = gdi::IconSize(s.image);
      gdi::DrawIcon(dc, text_rect.left + (text_rect.width() - is.cx) / 2,
                    text_rect.top + (text_rect.height() - is.cy) / 2, s.image);
    } else {
      uint32_t format = (StyleOf(hwnd) & BS_MULTILINE)
                            ? gdi::DT_CENTER | gdi::DT_WORDBREAK
                            : gdi::DT_SINGLELINE | gdi::DT_CENTER | gdi::DT_VCENTER;
      // DT_VCENTER works for a single line only, so wrapped text is measured first and its top
      // moved down: text 16 high in a space of 40 starts 12 lower.
      if (format & gdi::DT_WORDBREAK) {
        RECT m = text_rect;
        int h = gdi::DrawTextA(dc, text.c_str(), -1, &m, format | gdi::DT_CALCRECT);
        text_rect.top += (text_rect.height() - h) / 2;
      }
      DrawControlText(dc, text, text_rect, format, enabled);
    }
    if (s.focused) {
      RECT f{face.left + 3, face.top + 3, face.right - 3, face.bottom - 3};
      gdi::DrawFocusRect(dc, &f);
    }
    EndPaint(hwnd, &ps);
    return;
  }
  // Check boxes and radio buttons: the box, then the text beside it.
  constexpr int kBox = 13;
  bool left_text = StyleOf(hwnd) & BS_LEFTTEXT;
  // In a client area 100 wide the box starts at 87 when the text is on the left, otherwise at 0.
  int box_x = left_text ? r.right - kBox : r.left;
  int box_y = r.top + (r.height() - kBox) / 2;
  gdi::HBRUSH fill = gdi::GetSysColorBrush(s.pushed || !enabled ? gdi::COLOR_BTNFACE : gdi::COLOR_WINDOW);
  if (IsRadio(kind)) {
    gdi::HGDIOBJ old_brush = gdi::SelectObject(dc, fill);
    gdi::HPEN pen = gdi::CreatePen(gdi::PS_SOLID, 1, gdi::GetSysColor(gdi::COLOR_BTNSHADOW));
    gdi::HGDIOBJ old_pen = gdi::SelectObject(dc, pen);
    gdi::Ellipse(dc, box_x, box_y, box_x + kBox - 1, box_y + kBox - 1);
    // The pen has to leave the device context before it is deleted. The fill brush is a system
    // colour brush and is not deleted here.
    gdi::SelectObject(dc, old_pen);
    gdi::DeleteObject(pen);
    if (s.check == BST_CHECKED) {
      gdi::HGDIOBJ ob = gdi::SelectObject(dc, gdi::GetStockObject(enabled ? gdi::BLACK_BRUSH : gdi::GRAY_BRUSH));
      // Without a pen the dot is the filled shape alone, with no outline. Both objects are stock
      // objects, so nothing needs deleting.
      gdi::HGDIOBJ op = gdi::SelectObject(dc, gdi::GetStockObject(gdi::NULL_PEN));
      gdi::Ellipse(dc, box_x + 3, box_y + 3, box_x + kBox - 3, box_y + kBox - 3);
      gdi::SelectObject(dc, op);
      gdi::SelectObject(dc, ob);
    }
    gdi::SelectObject(dc, old_brush);
  } else {
    RECT box{box_x, box_y, box_x + kBox, box_y + kBox};
    gdi::FillRect(dc, &box, fill);
    RECT edge = box;
    gdi::DrawEdge(dc, &edge, gdi::EDGE_SUNKEN, gdi::BF_RECT);
    if (s.check != BST_UNCHECKED) {
      // The indeterminate state has the same tick as the checked one and differs only by its grey
      // colour, which a disabled box uses too.
      gdi::HPEN pen = gdi::CreatePen(gdi::PS_SOLID, 2,
                                     s.check == BST_INDETERMINATE || !enabled
                                         ? gdi::GetSysColor(gdi::COLOR_GRAYTEXT)
                                         : gdi::RGB(0, 0, 0));
      gdi::HGDIOBJ old_pen = gdi::SelectObject(dc, pen);
      gdi::MoveToEx(dc, box_x + 3, box_y + 6, nullptr);
      gdi::LineTo(dc, box_x + 5, box_y + 9);
      gdi::LineTo(dc, box_x + 10, box_y + 3);
      gdi::SelectObject(dc, old_pen);
      gdi::DeleteObject(pen);
    }
  }
  // A gap of four pixels separates box and text: at a width of 100 the text spans 17 to 100, or 0
  // to 83 when it is on the left.
  RECT text_rect = left_text ? RECT{r.left, r.top, box_x - 4, r.bottom}
                             : RECT{box_x + kBox + 4, r.top, r.right, r.bottom};
  uint32_t format = (StyleOf(hwnd) & BS_MULTILINE) ? gdi::DT_WORDBREAK
                                                   : gdi::DT_SINGLELINE | gdi::DT_VCENTER;
  if (format & gdi::DT_WORDBREAK) {
    RECT m = text_rect;
    int h = gdi::DrawTextA(dc, text.c_str(), -1, &m, format | gdi::DT_CALCRECT);
    // Text taller than the button starts at the top instead of moving above it, so its first line
    // stays visible.
    text_rect.top += std::max(0, (text_rect.height() - h) / 2);
  }
  DrawControlText(dc, text, text_rect, format, enabled);
  if (s.focused) {
    RECT m = text_rect;
    gdi::DrawTextA(dc, text.c_str(), -1, &m, format | gdi::DT_CALCRECT);
    // The measured rectangle begins at the top, while a single line is drawn centred, so it is
    // shifted by half the spare height. Wrapped text needs no shift, as text_rect was already
    // moved.
    if (format & gdi::DT_VCENTER) m = gdi::Offset(m, 0, (text_rect.height() - m.height()) / 2);
    RECT f{m.left - 1, m.top, m.right + 1, m.bottom};
    gdi::DrawFocusRect(dc, &f);
  }
  EndPaint(hwnd, &ps);
}

// The auto radio buttons of the group a radio button is in.
std::vector<Hwnd> RadioGroup(Hwnd hwnd) {
  Hwnd parent = GetParent(hwnd);
  std::vector<Hwnd> siblings = GetChildren(parent);
  auto it = std::find(siblings.begin(), siblings.end(), hwnd);
  if (it == siblings.end()) return {hwnd};
  size_t i = static_cast<size_t>(it - siblings.begin());
  // Walks back to the nearest sibling with WS_GROUP, which may be the button itself, or to the
  // first child if there is none.
  size_t start = i;
  while (start > 0 && !(StyleOf(siblings[start]) & WS_GROUP)) --start;
  // Starts behind the button so that its own WS_GROUP does not end the group. With siblings A, B,
  // C, D where A and D have WS_GROUP, a click on C yields A to C.
  size_t end = i + 1;
  while (end < siblings.size() && !(StyleOf(siblings[end]) & WS_GROUP)) ++end;
  std::vector<Hwnd> group;
  for (size_t k = start; k < end; ++k)
    if (Kind(siblings[k]) == BS_AUTORADIOBUTTON) group.push_back(siblings[k]);
  return group;
}

// Check changes go through BM_SETCHECK, so ButtonProc updates s, the radio tab stop and the
// display in one place. Kinds without automatic behaviour only notify, leaving the check mark to
// the parent.
void Click(Hwnd hwnd, ButtonState& s) {
  uint32_t kind = Kind(hwnd);
  if (kind == BS_AUTOCHECKBOX) {
    SendMessage(hwnd, BM_SETCHECK, s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  } else if (kind == BS_AUTO3STATE) {
    // Cycles through unchecked (0), checked (1), indeterminate (2) and back to 0.
    SendMessage(hwnd, BM_SETCHECK, (s.check + 1) % 3, 0);
  } else if (kind == BS_AUTORADIOBUTTON) {
    // The others are cleared first, so two buttons of the group are not checked at once along the
    // way.
    for (Hwnd other : RadioGroup(hwnd))
      if (other != hwnd) SendMessage(other, BM_SETCHECK, BST_UNCHECKED, 0);
    SendMessage(hwnd, BM_SETCHECK, BST_CHECKED, 0);
  }
  // Comes last so that a parent asking for the check state in its handler gets the new value.
  NotifyParent(hwnd, BN_CLICKED);
}

LResult ButtonProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (StateLifecycle<ButtonState>(hwnd, message)) return 0;
  ButtonState* s = StateOf<ButtonState>(hwnd);
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  uint32_t kind = Kind(hwnd);
  switch (message) {
    case WM_PAINT:
      Paint(hwnd, *s);
      return 0;
    // Reports the erasing as done, so the background is not cleared separately before Paint draws,
    // which would flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT:
      s->font = static_cast<gdi::HFONT>(wparam);
      if (lparam) InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_SETTEXT:
    case WM_ENABLE: {
      // The default procedure has to store the new text before the repaint, since Paint reads it
      // back with GetWindowText.
      LResult r = message == WM_SETTEXT ? DefWindowProc(hwnd, message, wparam, lparam) : 0;
      InvalidateRect(hwnd, nullptr, true);
      return message == WM_SETTEXT ? r : 0;
    }
    case WM_GETDLGCODE:
      if (kind == BS_GROUPBOX) return DLGC_STATIC;
      if (IsRadio(kind)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (IsPush(kind)) return DLGC_BUTTON | (kind == BS_DEFPUSHBUTTON ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
      return DLGC_BUTTON;
    case WM_SETFOCUS:
      s->focused = true;
      InvalidateRect(hwnd, nullptr, true);
      if (StyleOf(hwnd) & BS_NOTIFY) NotifyParent(hwnd, BN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      s->focused = false;
      // Cancels a press with the space bar, so releasing the key after the focus has moved on does
      // not click.
      s->pushed = false;
      InvalidateRect(hwnd, nullptr, true);
      if (StyleOf(hwnd) & BS_NOTIFY) NotifyParent(hwnd, BN_KILLFOCUS);
      return 0;
    // The class has CS_DBLCLKS, so the second of two quick presses arrives as a double click.
    // Treating it as a press lets both count.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (kind == BS_GROUPBOX) return 0;
      SetFocus(hwnd);
      // With the capture, moves and the release arrive here even when the pointer is outside the
      // button.
      SetCapture(hwnd);
      s->tracking = true;
      s->pushed = true;
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_MOUSEMOVE:
      if (s->tracking) {
        RECT r;
        GetClientRect(hwnd, &r);
        bool inside = r.contains(POINT{LowWord(lparam), HighWord(lparam)});
        if (inside != s->pushed) {
          s->pushed = inside;
          InvalidateRect(hwnd, nullptr, true);
        }
      }
      return 0;
    case WM_LBUTTONUP:
      if (s->tracking) {
        s->tracking = false;
        // Saved before pushed is cleared, since it tells whether the pointer was still inside at
        // the release.
        bool click = s->pushed;
        s->pushed = false;
        if (GetCapture() == hwnd) ReleaseCapture();
        InvalidateRect(hwnd, nullptr, true);
        // The parent may react by destroying the button, so s is not used after this call.
        if (click) Click(hwnd, *s);
      }
      return 0;
    case WM_KEYDOWN:
      if (wparam == VK_SPACE && kind != BS_GROUPBOX) {
        s->pushed = true;
        InvalidateRect(hwnd, nullptr, true);
      }
      return 0;
    case WM_KEYUP:
      if (wparam == VK_SPACE && s->pushed) {
        s->pushed = false;
        InvalidateRect(hwnd, nullptr, true);
        Click(hwnd, *s);
      }
      return 0;
    case BM_CLICK:
      if (IsWindowEnabled(hwnd) && kind != BS_GROUPBOX) Click(hwnd, *s);
      return 0;
    case BM_GETCHECK: return (IsCheck(kind) || IsRadio(kind)) ? s->check : 0;
    case BM_SETCHECK:
      // Setting the value it already has causes no repaint and no style change.
      if ((IsCheck(kind) || IsRadio(kind)) && s->check != wparam) {
        s->check = static_cast<uint32_t>(wparam);
        if (IsRadio(kind)) {
          // A checked radio button is the group's tab stop.
          uint32_t st = StyleOf(hwnd);
          SetWindowLongPtr(hwnd, GWL_STYLE, wparam == BST_CHECKED ? (st | WS_TABSTOP) : st);
        }
        InvalidateRect(hwnd, nullptr, true);
      }
      return 0;
    case BM_GETSTATE:
      // The check value fills the low two bits and the flags lie above it: a checked button with
      // the focus returns 1 | 8 = 9.
      return s->check | (s->pushed ? BST_PUSHED : 0) | (s->focused ? BST_FOCUS : 0);
    // Changes only the pressed look; neither a click nor a notification follows.
    case BM_SETSTATE:
      s->pushed = wparam != 0;
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case BM_SETSTYLE:
      // Replaces the low 16 bits, which hold the button styles, and keeps the window styles above:
      // 0x50010000 with wparam 1 becomes 0x50010001.
      SetWindowLongPtr(hwnd, GWL_STYLE, (StyleOf(hwnd) & ~0xFFFFu) | (wparam & 0xFFFF));
      if (lparam) InvalidateRect(hwnd, nullptr, true);
      return 0;
    case BM_SETIMAGE: {
      uint32_t old = s->image;
      s->image = static_cast<uint32_t>(lparam);
      InvalidateRect(hwnd, nullptr, true);
      // The previous image is handed back and not freed here, so releasing it is up to the caller.
      return old;
    }
    case BM_GETIMAGE: return s->image;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

// The redraw styles repaint the whole button on a size change, which it needs because text, box
// and edges are placed from the client size.
void RegisterButton() { RegisterControlClass("Button", ButtonProc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW); }

}  // namespace platform::user::controls
