// Message boxes: a dialog built to fit its text, with the system's icons and the buttons the
// type asks for.
#include <algorithm>

#include "platform/user/dialog.h"

namespace platform::user {

namespace {

// Turns a message box type into a dialog: ButtonsFor and IconFor decode the type, MessageBoxA
// measures the text and lays out a template in dialog units, and MessageBoxProc runs it modally.
// The type travels as the dialog's init parameter and is kept in DWL_USER, so the procedure
// rebuilds the same button list instead of sharing state with the caller. The button's id is the
// answer that ends the dialog and becomes the return value.
struct Buttons {
  std::vector<std::pair<int, const char*>> list;
  bool cancellable;  // Esc and the close box answer
  int escape_answer;
};

Buttons ButtonsFor(uint32_t type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{{IDOK, "OK"}, {IDCANCEL, "Cancel"}}, true, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      // There is no neutral answer here, so Esc and the close box are disabled and the user has to
      // pick a button.
      return {{{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}}, false, 0};
    case MB_YESNOCANCEL: return {{{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}}, true, IDCANCEL};
    case MB_YESNO: return {{{IDYES, "&Yes"}, {IDNO, "&No"}}, false, 0};
    case MB_RETRYCANCEL: return {{{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}}, true, IDCANCEL};
    // Unknown types get a lone OK button, and Esc answers IDOK because there is no Cancel to
    // report.
    default: return {{{IDOK, "OK"}}, true, IDOK};
  }
}

uint32_t IconFor(uint32_t type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return IDI_HAND;
    case MB_ICONQUESTION: return IDI_QUESTION;
    case MB_ICONEXCLAMATION: return IDI_EXCLAMATION;
    case MB_ICONASTERISK: return IDI_ASTERISK;
    default: return 0;
  }
}

intptr_t MessageBoxProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      uint32_t type = static_cast<uint32_t>(lparam);
      SetWindowLongPtr(hwnd, DWL_USER, lparam);
      Buttons b = ButtonsFor(type);
      // The default-button bits hold an index from 0: 0x100 gives the second button. It is capped
      // at the last one, so asking for the third of two buttons selects the second. MessageBoxA
      // computes the same index for the button style, and the two must agree.
      size_t def = std::min<size_t>((type & MB_DEFMASK) >> 8, b.list.size() - 1);
      if (Hwnd h = GetDlgItem(hwnd, b.list[def].first)) SetFocus(h);
      if (!b.cancellable) EnableMenuItem(GetSystemMenu(hwnd, false), SC_CLOSE, MF_GRAYED);
      if (type & (MB_SETFOREGROUND | MB_TOPMOST | MB_SYSTEMMODAL)) SetForegroundWindow(hwnd);
      return 0;  // the focus is set
    }
    case WM_COMMAND: {
      int id = static_cast<int>(wparam & 0xFFFF);
      Buttons b = ButtonsFor(static_cast<uint32_t>(GetWindowLongPtr(hwnd, DWL_USER)));
      // Esc arrives as IDCANCEL even when the box has no such button. An OK box then answers IDOK,
      // while a Yes/No box swallows it and stays open.
      if (id == IDCANCEL && !GetDlgItem(hwnd, IDCANCEL)) {
        if (b.cancellable) EndDialog(hwnd, b.escape_answer);
        return 1;
      }
      for (auto& [answer, text] : b.list)
        if (answer == id) EndDialog(hwnd, id);
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace

int MessageBoxA(Hwnd owner, std::string_view text, std::string_view caption, uint32_t type) {
  SIZE units = DialogBaseUnits();
  // Both conversions round up so that the text is not cut off: with a base width of 6, 100 pixels
  // become (400 + 5) / 6 = 67 units.
  auto to_dlu_x = [&](int px) { return (px * 4 + units.cx - 1) / units.cx; };
  auto to_dlu_y = [&](int py) { return (py * 8 + units.cy - 1) / units.cy; };
  std::string body(text);
  HDC dc = GetDC(0);
  gdi::HGDIOBJ old = gdi::SelectObject(dc, gdi::DialogFont());
  // The wrapping width follows the screen: 800 pixels wide gives 500 - 80 = 420. DT_CALCRECT then
  // changes the rectangle to the size the text really takes.
  RECT measure{0, 0, GetScreenSize().cx * 5 / 8 - 80, 0};
  gdi::DrawTextA(dc, body.c_str(), -1, &measure, gdi::DT_WORDBREAK | gdi::DT_CALCRECT | gdi::DT_NOPREFIX);
  gdi::SelectObject(dc, old);
  ReleaseDC(0, dc);
  uint32_t icon = IconFor(type);
  Buttons b = ButtonsFor(type);
  const int button_cx = 50, button_cy = 14, gap = 6, margin = 8;
  int text_x = icon ? margin + 28 : margin;
  int text_cx = to_dlu_x(measure.right) + 2;
  int text_cy = to_dlu_y(measure.bottom) + 1;
  int content_cy = std::max(text_cy, icon ? 22 : 0);
  // Two buttons need 2 * 50 + 6 = 106 units, so the box is at least 122 wide even for a short
  // text.
  int buttons_cx = static_cast<int>(b.list.size()) * button_cx + (static_cast<int>(b.list.size()) - 1) * gap;
  int cx = std::max(text_x + text_cx + margin, buttons_cx + 2 * margin);
  // Margin, content, a gap of 10, the button row and margin: a text 9 units high without an icon
  // gives 8 + 9 + 10 + 14 + 8 = 49.
  int cy = margin + content_cy + 10 + button_cy + margin;
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) t.ex_style |= WS_EX_TOPMOST;
  t.cx = cx;
  t.cy = cy;
  t.caption = caption.empty() ? std::string("Error") : std::string(caption);
  if (icon)
    t.items.push_back({"Static", "#" + std::to_string(icon), kMessageBoxIconId,
                       WS_VISIBLE | SS_ICON, 0, margin, margin, 21, 20});
  // Text shorter than the icon is centred beside it: at height 9 within 22 it moves down by 6.
  t.items.push_back({"Static", body, kMessageBoxTextId, WS_VISIBLE | SS_LEFT | SS_NOPREFIX | WS_GROUP,
                     0, text_x, margin + std::max(0, (content_cy - text_cy) / 2), text_cx, text_cy});
  size_t def = std::min<size_t>((type & MB_DEFMASK) >> 8, b.list.size() - 1);
  int x = (cx - buttons_cx) / 2;
  for (size_t i = 0; i < b.list.size(); ++i) {
    uint32_t style = WS_VISIBLE | WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    // Starts a new group, which separates the buttons from the text's group for keyboard movement.
    if (i == 0) style |= WS_GROUP;
    t.items.push_back({"Button", b.list[i].second, b.list[i].first, style, 0, x,
                       cy - margin - button_cy, button_cx, button_cy});
    x += button_cx + gap;
  }
  intptr_t r = DialogBoxIndirectParamA(0, t, owner, MessageBoxProc, static_cast<LParam>(type));
  // A dialog that could not be run gives a negative value, reported to the caller as 0.
  return r < 0 ? 0 : static_cast<int>(r);
}

bool MessageBeep(uint32_t /*type*/) { return true; }

}  // namespace platform::user
