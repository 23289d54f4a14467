// The setup message box as a window of the desktop.
#include "setup/desktop_message_box.h"

#include "platform/user/dialog.h"

namespace setup {

namespace u = platform::user;

namespace {

// Turns a laid-out MessageDialog into an in-memory dialog template, runs it modally and returns
// the id of the answer. Show converts the pixel rectangles to dialog units with the values from
// Metrics, then hands a pointer to the dialog over as the creation parameter. BoxProc receives it
// at WM_INITDIALOG and keeps the cancel answer as a window property, because later messages do not
// carry that pointer.
struct Shown {
  const MessageDialog* dialog;
};

intptr_t BoxProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_INITDIALOG) {
    auto* shown = reinterpret_cast<Shown*>(lparam);
    u::SetProp(hwnd, "setup.cancel", shown->dialog->cancel_answer);
    if (shown->dialog->foreground) u::SetForegroundWindow(hwnd);
    if (u::Hwnd def = u::GetDlgItem(hwnd, shown->dialog->default_button)) u::SetFocus(def);
    // In a dialog procedure 0 here means the focus was set by hand; a nonzero answer would let the
    // system choose the control.
    return 0;
  }
  if (message == u::WM_COMMAND) {
    // The control id is in the low 16 bits; the high bits hold the notification code.
    int id = static_cast<int>(wparam & 0xFFFF);
    // Esc and the close box answer the box's cancel answer.
    u::EndDialog(hwnd, id == u::IDCANCEL ? u::GetProp(hwnd, "setup.cancel") : id);
    return 1;
  }
  if (message == u::WM_CLOSE) {
    u::EndDialog(hwnd, u::GetProp(hwnd, "setup.cancel"));
    return 1;
  }
  return 0;
}

uint32_t SystemIcon(MessageIcon icon) {
  switch (icon) {
    case kIconHand: return u::IDI_HAND;
    case kIconQuestion: return u::IDI_QUESTION;
    case kIconExclamation: return u::IDI_EXCLAMATION;
    default: return u::IDI_ASTERISK;
  }
}

}  // namespace

DialogMetrics DesktopMessageBoxPresenter::Metrics() {
  DialogMetrics m;
  u::RECT work = u::GetWorkArea();
  m.screen_width = work.width();
  m.screen_height = work.height();
  u::SIZE base = u::DialogBaseUnits();
  m.base_x = base.cx;
  m.base_y = base.cy;
  return m;
}

int DesktopMessageBoxPresenter::Show(const MessageDialog& dialog) {
  const DialogMetrics m = Metrics();
  // The dialog was laid out in pixels of these metrics; templates speak dialog units.
  auto dx = [&](int px) { return (px * 4 + m.base_x / 2) / m.base_x; };
  // Adding half the base rounds to the nearest unit: with base_x 8, dx(101) is (404 + 4) / 8 = 51.
  auto dy = [&](int py) { return (py * 8 + m.base_y / 2) / m.base_y; };
  u::DialogTemplate t;
  t.style = u::WS_POPUP | u::WS_CAPTION | u::WS_SYSMENU | u::DS_MODALFRAME | u::WS_VISIBLE;
  t.ex_style = (dialog.style & 0x40000) ? u::WS_EX_TOPMOST : 0;
  t.caption = dialog.caption;
  t.x = dx(dialog.dialog.left);
  t.y = dy(dialog.dialog.top);
  t.cx = dx(dialog.dialog.width);
  t.cy = dy(dialog.dialog.height);
  const Rect& i = dialog.icon_rect;
  t.items.push_back({"Static", "#" + std::to_string(SystemIcon(dialog.icon)), 1002, u::WS_VISIBLE | u::SS_ICON, 0,
                     dx(i.left), dy(i.top), dx(i.width), dy(i.height)});
  const Rect& r = dialog.text_rect;
  t.items.push_back({"Static", dialog.text, 1003, u::WS_VISIBLE | u::SS_LEFT | u::SS_NOPREFIX, 0, dx(r.left),
                     dy(r.top), dx(r.width), dy(r.height)});
  for (const MessageDialogButton& b : dialog.buttons) {
    uint32_t style = u::WS_VISIBLE | u::WS_TABSTOP | (b.id == dialog.default_button ? u::BS_DEFPUSHBUTTON : 0);
    t.items.push_back({"Button", b.caption, b.id, style, 0, dx(b.rect.left), dy(b.rect.top), dx(b.rect.width),
                       dy(b.rect.height)});
  }
  if (dialog.beep) u::MessageBeep(dialog.beep);
  // A local is enough, as the modal call returns only after the box has ended.
  Shown shown{&dialog};
  intptr_t answer = u::DialogBoxIndirectParamA(0, t, 0, BoxProc, reinterpret_cast<u::LParam>(&shown));
  // A negative answer means the box could not be run; the default button then stands as the
  // answer.
  return answer < 0 ? dialog.default_button : static_cast<int>(answer);
}

}  // namespace setup
