// What the standard controls share: their state record in the window's first extra word,
// notifications to the parent, colours asked of the parent, the font they were given and the
// text drawing of enabled and disabled controls.
#pragma once

#include <string>

#include "platform/gdi/gdi.h"
#include "platform/user/dialog.h"

namespace platform::user::controls {

// The state record of type T kept in the window's first extra word.
template <typename T>
T* StateOf(Hwnd hwnd) {
  return reinterpret_cast<T*>(GetWindowLongPtr(hwnd, 0));
}
template <typename T>
T* CreateState(Hwnd hwnd) {
  T* s = new T;
  SetWindowLongPtr(hwnd, 0, reinterpret_cast<intptr_t>(s));
  return s;
}
template <typename T>
void DestroyState(Hwnd hwnd) {
  delete StateOf<T>(hwnd);
  SetWindowLongPtr(hwnd, 0, 0);
}

// The state record's life for controls that need nothing else at creation: made at WM_CREATE,
// freed at WM_NCDESTROY. True when the message was one of the two (the control answers 0).
template <typename T>
bool StateLifecycle(Hwnd hwnd, uint32_t message) {
  if (message == WM_CREATE) {
    CreateState<T>(hwnd);
    return true;
  }
  if (message == WM_NCDESTROY) {
    DestroyState<T>(hwnd);
    return true;
  }
  return false;
}

// WM_COMMAND with the control's id and a notification code, to its parent.
void NotifyParent(Hwnd hwnd, uint32_t code);
// The brush for the control's background, asked of the parent with WM_CTLCOLOR*; the parent
// also sets the DC's colours. Falls back to `fallback` (a system colour index).
gdi::HBRUSH ParentBrush(Hwnd hwnd, HDC dc, uint32_t message, int fallback);
// Selects the control's font (or the dialog font) into the DC.
void SelectControlFont(HDC dc, gdi::HFONT font);
// Draws text as an enabled or a disabled (etched grey) control shows it.
void DrawControlText(HDC dc, const std::string& text, RECT rect, uint32_t format, bool enabled);
// The style bits of a window.
uint32_t StyleOf(Hwnd hwnd);
// Registers a system class with one extra word for the state record.
void RegisterControlClass(const char* name, WndProc proc, uint32_t style = CS_DBLCLKS,
                          HCursor cursor = IDC_ARROW);
int16_t LowWord(LParam l);
int16_t HighWord(LParam l);

// The standard controls' registrations (one per file).
void RegisterButton();
void RegisterStatic();
void RegisterEdit();
void RegisterListBox();
void RegisterComboBox();
void RegisterProgress();
void RegisterTrackbar();
void RegisterTab();

}  // namespace platform::user::controls
