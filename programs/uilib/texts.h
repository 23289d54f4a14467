// The texts and numbers the dialogs show, the modal message dialog, help topics and the
// window-layout helpers of the shared UI library.
#pragma once

#include <cstdint>
#include <string>

#include "platform/user/dialog.h"

namespace uilib {

using platform::user::Hwnd;

inline constexpr const char* kMissingString = "<missing string>";

// The library's string `id` ("<missing string>" when it has none), cut to size - 1 and always
// terminated.
void LoadText(uint32_t id, char* buffer, int size);
std::string LoadText(uint32_t id);
void SetTextById(Hwnd dialog, int control, uint32_t id);
// Decimal digits with the user's thousands separator ([intl] sThousand of WIN.INI, default ',').
std::string FormatThousands(uint64_t value);
// FormatThousands, a blank and string 5031 (at most 50 characters).
void SetNumberWithUnit(Hwnd dialog, int control, uint64_t value);
// Hours, minutes and seconds with the user's time separator ([intl] sTime, default ':').
std::string FormatTimeText(uint32_t seconds);
void FormatTime(Hwnd dialog, int control, uint32_t seconds);
void SetNumber(Hwnd dialog, int control, long value);
long GetNumber(Hwnd dialog, int control);
// Removes every blank, '&' and '.'.
void StripMenuChars(std::string* text);
// Replaces the last '?' by the letter; false for letter 0 or a text without '?'.
bool InsertDriveLetter(std::string* text, char letter);
// Puts the drive letter (and " - " and the product's full name) into the window's caption and
// shows the disc picture 2019 or, without a drive or for a tape drive, the tape picture 2084.
void SetDriveCaption(Hwnd window, char drive);
// The pattern with %1 (and %2) replaced; "%%" is a percent sign.
std::string FormatInsert(const std::string& pattern, const std::string& insert);
std::string FormatInsert2(const std::string& pattern, const std::string& insert1, const std::string& insert2);

// Shows a template of the resource library modally: the caption is the product's full name,
// control 2063 gets string `text_id` when given, the drive goes into the caption. True when it
// ended with Yes (6).
bool ShowMessageDialog(Hwnd owner, uint32_t template_id, uint32_t text_id, char drive);

// Opens the product help at the topic of a context id (0: the default topic).
void ShowHelpTopic(Hwnd window, uint32_t context_id);
// The help file's topic text for a context id ("" for the default topic).
std::string HelpTopicSuffix(uint32_t context_id);

// The OR of the capabilities of every drive D to Z.
uint32_t AnyDriveCaps();
bool AllowForegroundFor(uint32_t process_id);

// ---- window layout (a child's coordinates are in its parent's client area)

bool GetChildRect(Hwnd window, int* x, int* y, int* width, int* height);
bool GetChildRect(Hwnd dialog, int control, int* x, int* y, int* width, int* height);
// Keeps a rectangle inside an area: the size is clipped to the area (a negative size becomes
// the area's), then the position moved so that it fits, never before the area's start.
void KeepInside(const platform::gdi::RECT& area, int* x, int* y, int* width, int* height);
void CentreAt(Hwnd window, int x, int y);
void CentreOnDesktop(Hwnd window);
void CentreOnWindow(Hwnd owner, Hwnd window);
void MoveControlBy(Hwnd dialog, int control, int dx, int dy);
void ResizeBy(Hwnd window, int dx, int dy);
// The client size of a window, or of the desktop for 0.
void GetClientSize(Hwnd window, int* width, int* height);
// 2 minimised, 3 maximised, else 1.
int GetShowState(Hwnd window);
void ShowControl(Hwnd dialog, int control, bool show);
void EnableControl(Hwnd dialog, int control, bool enable);
void SetTopmost(Hwnd window, bool on);

}  // namespace uilib
