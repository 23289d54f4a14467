// Texts, numbers, the message dialog, help and window layout.
#include "programs/uilib/texts.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "host/status_bits.h"
#include "platform/process/process.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/res/vynwcres.h"
#include "programs/uilib/settings.h"

namespace uilib {

namespace u = platform::user;
namespace g = platform::gdi;
namespace w = platform::win32;

namespace {

// The user's separators, read once per process from WIN.INI's [intl].
struct Separators {
  // The state belongs to a process, but several of its threads may ask at the same moment; the
  // flag lets one of them read the file while the others wait.
  std::once_flag once;
  char thousands = ',';
  // Hours, minutes and seconds read "1:02:03" unless the user chose another separator.
  char time = ':';
};

Separators& UserSeparators() {
  // The reference depends on the process the thread is attached to, so the same thread can get
  // different separators after attaching elsewhere.
  Separators& s = platform::process::Current().Local<Separators>();
  std::call_once(s.once, [&s] {
    std::string win_ini = w::GetSystemFolders().windows + "/WIN.INI";
    char value[16] = {};
    // Just the first character of the setting counts, and a missing or empty one keeps the
    // default.
    if (api::ProfileReadString(win_ini, "intl", "sThousand", value, sizeof value) && value[0]) s.thousands = value[0];
    // Cleared so that the thousands separator cannot be taken for the time separator.
    value[0] = 0;
    if (api::ProfileReadString(win_ini, "intl", "sTime", value, sizeof value) && value[0]) s.time = value[0];
  });
  return s;
}

// One pass from left to right. Inserted text goes straight to the output and is not scanned again,
// so a "%2" inside the first insert stays as it is.
std::string Replace(const std::string& pattern, const std::string* inserts, size_t count) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A percent sign at the very end has nothing after it and is copied as it stands.
    if (c == '%' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      // One digit is read, so "%12" means the first insert followed by '2'. A number beyond the
      // count stays in the text: with one insert, "%2" comes out as "%2".
      if (n >= '1' && n <= '9' && static_cast<size_t>(n - '1') < count) {
        out += inserts[n - '1'];
        ++i;
        continue;
      }
      if (n == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Lives on the stack of ShowMessageDialog and reaches the procedure by address with WM_INITDIALOG.
// Later messages do not carry it, so the owner is kept as a window property.
struct MessageDialogState {
  uint32_t text_id;
  char drive;
  Hwnd owner;
};

// Returns 1 for messages it has dealt with and 0 to leave them to the dialog manager;
// WM_INITDIALOG has its own meaning for the result.
intptr_t MessageDialogProc(Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_INITDIALOG) {
    auto* state = reinterpret_cast<MessageDialogState*>(lparam);
    std::string caption;
    ReadOemAllOption("FullName", &caption);
    // This has to come before SetDriveCaption, which reads the caption back and looks for a '?' in
    // it.
    u::SetWindowTextA(dialog, caption);
    // With text 0 the control keeps the text of the template.
    if (state->text_id) SetTextById(dialog, 2063, state->text_id);
    SetDriveCaption(dialog, state->drive);
    CentreOnWindow(state->owner, dialog);
    if (Hwnd no = u::GetDlgItem(dialog, u::IDNO)) u::SetFocus(no);
    u::SetForegroundWindow(dialog);
    u::SetProp(dialog, "uilib.owner", state->owner);
    // After WM_INITDIALOG, 0 tells the dialog manager to keep the focus set here on No, so
    // pressing Enter at once does not answer Yes. Without a No button, 1 lets it choose the
    // control.
    return u::GetDlgItem(dialog, u::IDNO) ? 0 : 1;
  }
  if (message == u::WM_COMMAND) {
    Hwnd owner = static_cast<Hwnd>(u::GetProp(dialog, "uilib.owner"));
    // The low word is the control's id and becomes the dialog's result, so any command ends the
    // dialog, not just Yes and No.
    u::EndDialog(dialog, static_cast<intptr_t>(wparam & 0xFFFF));
    if (owner) {
      u::SetForegroundWindow(owner);
      u::BringWindowToTop(owner);
    }
    return 1;
  }
  if (message == u::WM_CLOSE) {
    // Closing the window counts as cancelling, which ShowMessageDialog reports as false.
    u::EndDialog(dialog, u::IDCANCEL);
    return 1;
  }
  return 0;
}

}  // namespace

void LoadText(uint32_t id, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  // The fallback is written first and a found string then overwrites it, so no result needs
  // checking. strncpy may leave out the terminator, hence the line after it.
  std::strncpy(buffer, kMissingString, static_cast<size_t>(size - 1));
  buffer[size - 1] = 0;
  u::LoadStringA(vynwcres::GetResourceHandle(), id, buffer, size);
  buffer[size - 1] = 0;
}

std::string LoadText(uint32_t id) {
  // Texts longer than 1023 characters are cut here.
  char buffer[1024];
  LoadText(id, buffer, sizeof buffer);
  return buffer;
}

void SetTextById(Hwnd dialog, int control, uint32_t id) {
  char buffer[300];
  LoadText(id, buffer, sizeof buffer);
  u::SetDlgItemTextA(dialog, control, buffer);
}

std::string FormatThousands(uint64_t value) {
  std::string digits = std::to_string(value), out;
  const char separator = UserSeparators().thousands;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the digits still to come are a multiple of three. For 1234567 that
    // is at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test for i > 0 keeps
    // "999" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return out;
}

void SetNumberWithUnit(Hwnd dialog, int control, uint64_t value) {
  std::string text = FormatThousands(value) + " " + LoadText(5031);
  // 49 characters and a terminator make up the limit of 50.
  if (text.size() > 49) text.resize(49);
  u::SetDlgItemTextA(dialog, control, text);
}

// Hours are neither padded nor wrapped at a day: 11045 seconds give 3:04:05 and 90000 give
// 25:00:00.
std::string FormatTimeText(uint32_t seconds) {
  char separator = UserSeparators().time;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%i%c%02i%c%02i", static_cast<int>(seconds / 3600), separator,
                static_cast<int>(seconds / 60 % 60), separator, static_cast<int>(seconds % 60));
  return buffer;
}

void FormatTime(Hwnd dialog, int control, uint32_t seconds) { u::SetDlgItemTextA(dialog, control, FormatTimeText(seconds)); }

void SetNumber(Hwnd dialog, int control, long value) { u::SetDlgItemTextA(dialog, control, std::to_string(value)); }

long GetNumber(Hwnd dialog, int control) {
  char buffer[40] = {};
  u::GetDlgItemTextA(dialog, control, buffer, sizeof buffer);
  // Reading stops at the first character that is not part of a number, so an empty control gives 0
  // and "1,234" gives 1. Text written with FormatThousands therefore does not read back.
  return std::strtol(buffer, nullptr, 10);
}

void StripMenuChars(std::string* text) {
  text->erase(std::remove_if(text->begin(), text->end(), [](char c) { return c == ' ' || c == '&' || c == '.'; }),
              text->end());
}

bool InsertDriveLetter(std::string* text, char letter) {
  // The last '?' is the place for the letter; earlier ones are ordinary text and stay.
  size_t at = text->rfind('?');
  if (!letter || at == std::string::npos) return false;
  (*text)[at] = letter;
  return true;
}

void SetDriveCaption(Hwnd window, char drive) {
  std::string caption = u::GetWindowText(window);
  // The product name is added only when a letter was put in, so "Format ?:" becomes "Format E: - "
  // and the name. A second call finds no '?' left and does not add the name again.
  if (drive && InsertDriveLetter(&caption, drive)) {
    char full_name[260];
    if (ReadProductFullName(full_name, sizeof full_name)) caption += std::string(" - ") + full_name;
    u::SetWindowTextA(window, caption);
  }
  Hwnd disc = u::GetDlgItem(window, 2019), tape = u::GetDlgItem(window, 2084);
  // The pictures are switched as a pair, so a window that lacks one of them is left alone.
  if (!disc || !tape) return;
  uint32_t caps = 0;
  // No drive counts as tape, while a drive whose capabilities cannot be read counts as disc.
  bool tape_drive = !drive || (api::VynGetDriveCaps(drive, &caps) && (caps & host::caps::TAPE));
  u::ShowWindow(tape, tape_drive ? u::SW_SHOWNORMAL : u::SW_HIDE);
  u::ShowWindow(disc, tape_drive ? u::SW_HIDE : u::SW_SHOWNORMAL);
}

std::string FormatInsert(const std::string& pattern, const std::string& insert) { return Replace(pattern, &insert, 1); }

std::string FormatInsert2(const std::string& pattern, const std::string& insert1, const std::string& insert2) {
  const std::string inserts[2] = {insert1, insert2};
  return Replace(pattern, inserts, 2);
}

bool ShowMessageDialog(Hwnd owner, uint32_t template_id, uint32_t text_id, char drive) {
  // A local is enough, because DialogBoxParamA does not return until the dialog has ended.
  MessageDialogState state{text_id, drive, owner};
  return u::DialogBoxParamA(vynwcres::GetResourceHandle(), template_id, owner, MessageDialogProc,
                            reinterpret_cast<u::LParam>(&state)) == u::IDYES;
}

std::string HelpTopicSuffix(uint32_t context_id) {
  // The suffix follows HTML Help's form of file, "::/", page, '>' and window name. Ids without a
  // case open the file at its default topic.
  switch (context_id) {
    case 901: return "::/qzoum_explain2.html>Mainwin";
    case 904: return "::/qzoum_explain3.html>Mainwin";
    case 908: return "::/qzoum_explain4.html>Mainwin";
    case 1052: return "::/qzoum_using4.html>Mainwin";
    case 1057: return "::/qzoum_explain.html>Mainwin";
    case 1072: return "::/qzoum_using6.html>Mainwin";
    default: return "";
  }
}

void ShowHelpTopic(Hwnd window, uint32_t context_id) {
  char version[64];
  // The value merely has to exist; its text is not compared with anything.
  if (!ReadMachineValue("SOFTWARE\\Microsoft\\Internet Explorer", "Version", nullptr, version, sizeof version)) {
    u::MessageBoxA(0, LoadText(5091), ProductFullName(), u::MB_ICONINFORMATION);
    return;
  }
  std::string folder;
  ReadProductFolder(&folder);
  // The folder must already end with a separator, because nothing is put between it and the file
  // name.
  std::string file = folder + "qzoum.chm" + HelpTopicSuffix(context_id);
  w::HMODULE hhctrl = w::LoadLibraryA("hhctrl.ocx");
  if (!hhctrl) return;  // no HTML Help: help does nothing
  using HtmlHelp = Hwnd (*)(Hwnd, const char*, uint32_t, uintptr_t);
  constexpr uint32_t kDisplayTopic = 0;
  if (auto entry = reinterpret_cast<HtmlHelp>(w::GetProcAddress(hhctrl, "HtmlHelpA")))
    entry(window, file.c_str(), kDisplayTopic, 0);
  w::FreeLibrary(hhctrl);
}

uint32_t AnyDriveCaps() {
  uint32_t all = 0;
  for (char d = 'D'; d <= 'Z'; ++d) {
    uint32_t caps = 0;
    // Drives that do not answer add nothing. The bits of different drives are mixed, so two bits
    // set together do not mean that one drive has both.
    if (api::VynGetDriveCaps(d, &caps)) all |= caps;
  }
  return all;
}

bool AllowForegroundFor(uint32_t process_id) { return u::AllowSetForegroundWindow(process_id); }

// ---- layout

bool GetChildRect(Hwnd window, int* x, int* y, int* width, int* height) {
  g::RECT r;
  if (!u::GetWindowRect(window, &r)) return false;
  g::POINT p{r.left, r.top};
  // For a window without WS_CHILD, GetParent can return its owner. Such a window is placed in
  // screen coordinates, so the style is checked before converting.
  if (Hwnd parent = u::GetParent(window); parent && (u::GetWindowLongPtr(window, u::GWL_STYLE) & u::WS_CHILD))
    u::ScreenToClient(parent, &p);
  *x = p.x;
  *y = p.y;
  *width = r.width();
  *height = r.height();
  return true;
}

bool GetChildRect(Hwnd dialog, int control, int* x, int* y, int* width, int* height) {
  return GetChildRect(u::GetDlgItem(dialog, control), x, y, width, height);
}

void KeepInside(const g::RECT& area, int* x, int* y, int* width, int* height) {
  // The size is clipped before the position is moved. In an area 0 to 1024 wide, x = 900 with
  // width 300 moves to 724; the final max lets the left and top edges win.
  if (*width < 0 || *width > area.width()) *width = area.width();
  if (*height < 0 || *height > area.height()) *height = area.height();
  if (*x + *width > area.right) *x = area.right - *width;
  if (*y + *height > area.bottom) *y = area.bottom - *height;
  *x = std::max(*x, static_cast<int>(area.left));
  *y = std::max(*y, static_cast<int>(area.top));
}

void CentreAt(Hwnd window, int cx, int cy) {
  g::RECT r;
  if (!u::GetWindowRect(window, &r)) return;
  int x = cx - r.width() / 2, y = cy - r.height() / 2, width = r.width(), height = r.height();
  g::SIZE screen = u::GetScreenSize();
  // The clipped size serves the calculation alone, since the window is moved without resizing. A
  // 1200 wide window centred on a 1024 wide screen starts at x = -88 and ends at 0, so its left
  // edge stays visible.
  KeepInside({0, 0, screen.cx, screen.cy}, &x, &y, &width, &height);
  u::SetWindowPos(window, 0, x, y, 0, 0, u::SWP_NOSIZE | u::SWP_NOZORDER | u::SWP_NOACTIVATE);
}

void CentreOnDesktop(Hwnd window) {
  // The mean of the edges, not half the width, because the work area need not start at 0.
  g::RECT area = u::GetWorkArea();
  CentreAt(window, (area.left + area.right) / 2, (area.top + area.bottom) / 2);
}

void CentreOnWindow(Hwnd owner, Hwnd window) {
  g::RECT r;
  if (!owner || !u::GetWindowRect(owner, &r)) return CentreOnDesktop(window);
  CentreAt(window, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

void MoveControlBy(Hwnd dialog, int control, int dx, int dy) {
  int x, y, width, height;
  Hwnd h = u::GetDlgItem(dialog, control);
  // The position is relative to the parent's client area, which is what SetWindowPos expects for a
  // child.
  if (GetChildRect(h, &x, &y, &width, &height))
    u::SetWindowPos(h, 0, x + dx, y + dy, 0, 0, u::SWP_NOSIZE | u::SWP_NOZORDER | u::SWP_NOACTIVATE);
}

void ResizeBy(Hwnd window, int dx, int dy) {
  g::RECT r;
  if (u::GetWindowRect(window, &r))
    u::SetWindowPos(window, 0, 0, 0, r.width() + dx, r.height() + dy, u::SWP_NOMOVE | u::SWP_NOZORDER | u::SWP_NOACTIVATE);
}

void GetClientSize(Hwnd window, int* width, int* height) {
  if (!window) {
    g::SIZE s = u::GetScreenSize();
    *width = s.cx;
    *height = s.cy;
    return;
  }
  g::RECT r;
  u::GetClientRect(window, &r);
  *width = r.width();
  *height = r.height();
}

// The numbers match SW_SHOWNORMAL, SW_SHOWMINIMIZED and SW_SHOWMAXIMIZED.
int GetShowState(Hwnd window) { return u::IsIconic(window) ? 2 : u::IsZoomed(window) ? 3 : 1; }

void ShowControl(Hwnd dialog, int control, bool show) {
  u::ShowWindow(u::GetDlgItem(dialog, control), show ? u::SW_SHOWNORMAL : u::SW_HIDE);
}

void EnableControl(Hwnd dialog, int control, bool enable) { u::EnableWindow(u::GetDlgItem(dialog, control), enable); }

void SetTopmost(Hwnd window, bool on) {
  // SWP_NOZORDER must stay out of these flags: it would make the call ignore the topmost argument,
  // which is its whole purpose.
  u::SetWindowPos(window, on ? u::HWND_TOPMOST : u::HWND_NOTOPMOST, 0, 0, 0, 0,
                  u::SWP_NOMOVE | u::SWP_NOSIZE | u::SWP_NOACTIVATE);
}

}  // namespace uilib
