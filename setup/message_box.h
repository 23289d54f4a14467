// The setup program's own message box: the arguments and style bits of the system's message box,
// with the button captions taken from the message catalog in the chosen language. This file
// builds the dialog (template 129: icon, text, the buttons the style asks for, the beep and the
// layout fitted to the text); a MessageBoxPresenter shows it and answers the button pressed:
// the desktop platform's window, or a scripted answer in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace setup {

// Button codes.
enum MessageButton : int { kIdOk = 1, kIdCancel = 2, kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5, kIdYes = 6, kIdNo = 7 };
enum MessageIcon { kIconHand, kIconQuestion, kIconExclamation, kIconAsterisk };

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct MessageDialogButton {
  int id;
  std::string caption;
  Rect rect;
};

// Everything a window needs to show the box.
struct MessageDialog {
  static constexpr int kTemplateId = 129;
  std::string caption;   // the window's caption
  std::string text;      // control 1003
  uint32_t style = 0;
  MessageIcon icon = kIconAsterisk;  // control 1002, from the system's icons
  uint32_t beep = 0;                 // MessageBeep: 0x10, 0x20, 0x30, 0x40 or 0 (default)
  bool foreground = false;           // style 0x10000
  bool answer_query_cancel_autoplay = false;  // "QueryCancelAutoPlay" answered 1 (Windows NT)
  std::vector<MessageDialogButton> buttons;   // the shown buttons, left to right (at most 3)
  int default_button = kIdOk;                 // the answer to Enter
  int cancel_answer = kIdCancel;              // the answer to Esc and the close box (always 2)
  Rect dialog;  // pixels, centred in the screen area
  Rect text_rect;
  Rect icon_rect;
};

// The screen's full-screen client area and the dialog units of the template's font
// ("MS Sans Serif" 8 point: 6 by 13 pixels per 4 by 8 units).
struct DialogMetrics {
  int screen_width = 1024;
  int screen_height = 740;
  int base_x = 6;
  int base_y = 13;
};

// Builds the dialog for a text, caption and style (the system's MB_ bits).
MessageDialog BuildMessageDialog(const std::string& text, const std::string& caption, uint32_t style,
                                 const DialogMetrics& metrics);

class MessageBoxPresenter {
 public:
  virtual ~MessageBoxPresenter() = default;
  virtual DialogMetrics Metrics() { return {}; }
  // Shows the dialog modally; the id of the button pressed.
  virtual int Show(const MessageDialog& dialog) = 0;
};
// Sets what shows message boxes (null: no desktop; a box then answers its default button).
void SetMessageBoxPresenter(MessageBoxPresenter* presenter);
MessageBoxPresenter* GetMessageBoxPresenter();

// The setup message box: captions from the catalog. The owner is not used (no parent).
int ShowSetupMessageBox(platform::win32::HANDLE owner, const std::string& text, const std::string& caption,
                        uint32_t style);
// The system's message box: the same dialog with the system's own English button captions.
int SystemMessageBox(platform::win32::HANDLE owner, const std::string& text, const std::string& caption,
                     uint32_t style);

}  // namespace setup
