// The standard controls' shared helpers and their registration.
#include "platform/user/controls.h"

#include <mutex>

namespace platform::user {

namespace controls {

// Gives the standard controls one way to notify their parent, obtain colours, draw text and
// register their classes. ParentBrush leaves both the text and background colours set in the DC,
// and DrawControlText draws enabled text in whatever colour it finds there, so the colours must be
// chosen first. RegisterStandardClasses runs the control registrations a single time.
void NotifyParent(Hwnd hwnd, uint32_t code) {
  Hwnd parent = GetParent(hwnd);
  if (!parent) return;
  int id = GetDlgCtrlID(hwnd);
  SendMessage(parent, WM_COMMAND, static_cast<WParam>(id & 0xFFFF) | (static_cast<WParam>(code) << 16),
              hwnd);
}

gdi::HBRUSH ParentBrush(Hwnd hwnd, HDC dc, uint32_t message, int fallback) {
  Hwnd parent = GetParent(hwnd);
  LResult r = parent ? SendMessage(parent, message, dc, hwnd) : 0;
  // A zero answer, or no parent at all, means no colours were chosen, so a matching system pair is
  // set: COLOR_WINDOW goes with COLOR_WINDOWTEXT, any other fallback with COLOR_BTNTEXT.
  if (r) return static_cast<gdi::HBRUSH>(r);
  gdi::SetBkColor(dc, gdi::GetSysColor(fallback));
  gdi::SetTextColor(dc, gdi::GetSysColor(fallback == gdi::COLOR_WINDOW ? gdi::COLOR_WINDOWTEXT
                                                                       : gdi::COLOR_BTNTEXT));
  return gdi::GetSysColorBrush(fallback);
}

void SelectControlFont(HDC dc, gdi::HFONT font) {
  gdi::SelectObject(dc, font ? font : gdi::DialogFont());
}

void DrawControlText(HDC dc, const std::string& text, RECT rect, uint32_t format, bool enabled) {
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  if (enabled) {
    gdi::DrawTextA(dc, text.c_str(), -1, &rect, format);
    return;
  }
  // The highlight copy, one pixel right and down, must come first so the grey text lies over it.
  gdi::COLORREF old = gdi::SetTextColor(dc, gdi::GetSysColor(gdi::COLOR_BTNHIGHLIGHT));
  RECT shadow = gdi::Offset(rect, 1, 1);
  gdi::DrawTextA(dc, text.c_str(), -1, &shadow, format);
  gdi::SetTextColor(dc, gdi::GetSysColor(gdi::COLOR_GRAYTEXT));
  gdi::DrawTextA(dc, text.c_str(), -1, &rect, format);
  gdi::SetTextColor(dc, old);
}

uint32_t StyleOf(Hwnd hwnd) { return static_cast<uint32_t>(GetWindowLongPtr(hwnd, GWL_STYLE)); }

void RegisterControlClass(const char* name, WndProc proc, uint32_t style, HCursor cursor) {
  WNDCLASSA wc;
  wc.style = style | CS_GLOBALCLASS;
  wc.lpfnWndProc = proc;
  // Eight bytes hold the one state pointer that StateOf reads at offset 0.
  wc.cbWndExtra = 8;
  wc.hCursor = cursor;
  wc.lpszClassName = name;
  RegisterSystemClass(&wc);
}

// The 16-bit cast keeps the sign: a word of 0xFFFF gives -1, not 65535.
int16_t LowWord(LParam l) { return static_cast<int16_t>(l & 0xFFFF); }
int16_t HighWord(LParam l) { return static_cast<int16_t>((l >> 16) & 0xFFFF); }

}  // namespace controls

void RegisterStandardClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    controls::RegisterButton();
    controls::RegisterStatic();
    controls::RegisterEdit();
    controls::RegisterListBox();
    controls::RegisterComboBox();
    controls::RegisterProgress();
    controls::RegisterTrackbar();
    controls::RegisterTab();
  });
}

}  // namespace platform::user
