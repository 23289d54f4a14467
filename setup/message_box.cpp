// The setup message box: its template, buttons, icon and layout.
#include "setup/message_box.h"

#include <algorithm>
#include <atomic>

#include "setup/language.h"
#include "setup/setup_log.h"
#include "setup/setup_utils.h"

namespace setup {

namespace {

// Held but not owned: nothing here deletes the presenter, so whoever sets it must keep it alive
// until it is replaced or cleared.
std::atomic<MessageBoxPresenter*> g_presenter{nullptr};

struct TemplateItem {
  int id;
  int x, y, cx, cy;  // dialog units
};
// Template 129 ("Message", 186 by 65 units).
constexpr int kDialogCx = 186, kDialogCy = 65;
constexpr TemplateItem kIcon = {1002, 7, 7, 21, 20};
constexpr TemplateItem kText = {1003, 40, 15, 139, 16};
constexpr int kButtonY = 44, kButtonCx = 50, kButtonCy = 14;

// The buttons of each type (style & 0x0F), left to right.
std::vector<int> ButtonsOf(uint32_t type) {
  // Types 6 to 15 fall back to a lone OK, so the list is never empty and BuildMessageDialog can
  // index its first entry unchecked.
  switch (type) {
    case 0: return {kIdOk};
    case 1: return {kIdOk, kIdCancel};
    case 2: return {kIdAbort, kIdRetry, kIdIgnore};
    case 3: return {kIdYes, kIdNo, kIdCancel};
    case 4: return {kIdYes, kIdNo};
    case 5: return {kIdRetry, kIdCancel};
    default: return {kIdOk};
  }
}

uint32_t CaptionMessage(int id) {
  switch (id) {
    case kIdOk: return kMsgOk;
    case kIdCancel: return kMsgCancel;
    case kIdAbort: return kMsgAbort;
    case kIdRetry: return kMsgRetry;
    case kIdIgnore: return kMsgIgnore;
    case kIdYes: return kMsgYes;
    default: return kMsgNo;
  }
}

// The template's own captions (the system box's).
const char* TemplateCaption(int id) {
  switch (id) {
    case kIdOk: return "OK";
    case kIdCancel: return "Cancel";
    case kIdAbort: return "&Abort";
    case kIdRetry: return "&Retry";
    case kIdIgnore: return "&Ignore";
    case kIdYes: return "&Yes";
    default: return "&No";
  }
}

// Lines and the widest piece of a text broken to at most `m` characters per line.
void MeasureText(const std::string& text, size_t m, size_t* lines, size_t* widest) {
  *lines = 0;
  *widest = 0;
  size_t start = 0;
  // The <= gives an empty text one line, and a text ending in a line feed one more, empty line.
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    while (line.size() > m) {
      // Searching back from m - 1 keeps the blank itself within the limit: with m = 10, "hello big
      // world" breaks after index 9, so the piece is 10 long, "world" remains, and the result is 2
      // lines, widest 10. The test for 0 keeps m - 1 from wrapping round.
      size_t blank = m == 0 ? std::string::npos : line.rfind(' ', m - 1);
      size_t piece;
      if (blank != std::string::npos) {
        piece = blank + 1;
        *widest = std::max(*widest, piece);
      } else if ((blank = line.find(' ')) != std::string::npos) {
        piece = blank + 1;
        *widest = std::max(*widest, m);  // broken beyond the limit: counts as the limit
      } else {
        // One long word: not broken, one line more.
        ++*lines;
        // The whole word still reaches the widest and line counts below: 25 letters at m = 10 give
        // widest 25 and 2 lines.
        break;
      }
      ++*lines;
      line = line.substr(piece);
    }
    *widest = std::max(*widest, line.size());
    ++*lines;
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
}

}  // namespace

MessageDialog BuildMessageDialog(const std::string& text, const std::string& caption, uint32_t style,
                                 const DialogMetrics& metrics) {
  // Multiplying first loses less to integer division: 139 units at base 6 are 834 / 4 = 208
  // pixels.
  auto px = [&](int du) { return du * metrics.base_x / 4; };
  auto py = [&](int du) { return du * metrics.base_y / 8; };
  MessageDialog d;
  d.caption = caption;
  d.text = text;
  d.style = style;
  switch (style & 0x70) {
    case 0x10: d.icon = kIconHand; break;
    case 0x20: d.icon = kIconQuestion; break;
    case 0x30: d.icon = kIconExclamation; break;
    default: d.icon = kIconAsterisk; break;
  }
  uint32_t icon_bits = style & 0x70;
  // A style without icon bits, or with 0x50 to 0x70, beeps with 0 although its icon is the
  // asterisk.
  d.beep = (icon_bits >= 0x10 && icon_bits <= 0x40) ? icon_bits : 0;
  d.foreground = (style & 0x10000) != 0;
  d.answer_query_cancel_autoplay = IsWindowsNT();

  std::vector<int> ids = ButtonsOf(style & 0x0F);
  // MB_DEFBUTTON2 and MB_DEFBUTTON3 move the default to the second or third button.
  size_t def = (style >> 8) & 0x0F;
  // Style 0x104 picks index 1 of Yes and No, so No; style 0x201 asks for index 2 of OK and Cancel,
  // which does not exist, so the first button is used.
  d.default_button = ids[def < ids.size() ? def : 0];
  d.cancel_answer = kIdCancel;  // Esc and the close box, whatever buttons are shown

  // The layout fitted to the text.
  const int w = px(kText.cx), h = py(kText.cy);
  const int sw = metrics.screen_width, sh = metrics.screen_height;
  // The template's text width counts as 35 characters, so the limit is what fits in half the
  // screen: 512 * 35 / 208 = 86 with the default metrics.
  size_t m = static_cast<size_t>(std::max(1, (sw / 2) * 35 / std::max(1, w)));
  size_t lines = 0, widest = 0;
  MeasureText(text, m, &lines, &widest);
  int text_w = w * static_cast<int>(widest + 1) / 35;
  int text_h = h * static_cast<int>(lines + 1) / 2;
  // Growth can be negative: "Hello" gives text_w = 208 * 6 / 35 = 35 and grow_x = -173, which
  // shrinks the box.
  int grow_x = text_w - w, grow_y = text_h - h;
  int dialog_w = px(kDialogCx) + grow_x, dialog_h = py(kDialogCy) + grow_y;
  int bw = px(kButtonCx), bh = py(kButtonCy);
  int n = static_cast<int>(ids.size());
  int row = n * bw + (n - 1) * 16;
  // A shrunken box must still hold its buttons with 16 pixels at each side: for "Hello" with OK
  // alone, 279 - 173 = 106 is raised to 75 + 32 = 107.
  dialog_w = std::max(dialog_w, row + 32);
  int left = (dialog_w - row) / 2, top = py(kButtonY) + grow_y;
  for (int i = 0; i < n; ++i) {
    MessageDialogButton b;
    b.id = ids[static_cast<size_t>(i)];
    b.caption = TemplateCaption(b.id);
    b.rect = {left + i * (bw + 16), top, bw, bh};
    d.buttons.push_back(b);
  }
  d.text_rect = {px(kText.x), py(kText.y), text_w, text_h};
  d.icon_rect = {px(kIcon.x), py(kIcon.y), px(kIcon.cx), py(kIcon.cy)};
  d.dialog = {(sw - dialog_w) / 2, (sh - dialog_h) / 2, dialog_w, dialog_h};
  return d;
}

void SetMessageBoxPresenter(MessageBoxPresenter* presenter) { g_presenter = presenter; }
MessageBoxPresenter* GetMessageBoxPresenter() { return g_presenter; }

namespace {

int Present(MessageDialog dialog) {
  // One read into a local, so the pointer tested is the one called even if the presenter is
  // replaced meanwhile.
  MessageBoxPresenter* p = g_presenter;
  if (!p) {
    // No desktop to show it on: the box answers as if its default button were pressed.
    LogLine("Message box without a desktop, answered with its default button: " + dialog.text, 0);
    return dialog.default_button;
  }
  return p->Show(dialog);
}

}  // namespace

int ShowSetupMessageBox(platform::win32::HANDLE, const std::string& text, const std::string& caption,
                        uint32_t style) {
  MessageBoxPresenter* p = g_presenter;
  MessageDialog d = BuildMessageDialog(text, caption, style, p ? p->Metrics() : DialogMetrics{});
  for (MessageDialogButton& b : d.buttons) {
    std::string c;
    // A caption missing from the catalog leaves the template's English one. The button's size is
    // fixed by now and does not follow the caption's length.
    if (GetCatalogText(CaptionMessage(b.id), &c)) b.caption = c;
  }
  return Present(std::move(d));
}

int SystemMessageBox(platform::win32::HANDLE, const std::string& text, const std::string& caption,
                     uint32_t style) {
  MessageBoxPresenter* p = g_presenter;
  MessageDialog d = BuildMessageDialog(text, caption, style, p ? p->Metrics() : DialogMetrics{});
  // Overrides the value BuildMessageDialog set from IsWindowsNT; only the setup box keeps it.
  d.answer_query_cancel_autoplay = false;
  return Present(std::move(d));
}

}  // namespace setup
