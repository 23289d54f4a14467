// Scroll-bar state, the wheel setting and the common dialogs.
#include "platform/user/commdlg.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/user/dialog.h"

namespace platform::user {

namespace {

// Stores scroll-bar numbers for each window and runs two small modal dialogs. The scroll calls
// take g_scroll_mu, find their entry through Bar and, when they change it, pass the position
// through Clamp, so a stored position fits its range. The dialogs build a template in memory and
// hand it to Run with an Ask; AskProc calls `fill` when the dialog starts and `take` when OK is
// pressed. The caller's structure is written only once `take` has accepted the input.
std::mutex g_scroll_mu;
std::map<Hwnd, std::array<SCROLLINFO, 2>> g_scroll;  // by window, horizontal and vertical
std::atomic<uint32_t> g_wheel_lines{3};

// The caller must hold g_scroll_mu for as long as it uses the pointer, since it points into the
// map and a later call may erase entries. A first use, even a read, creates a zeroed entry.
// SB_HORZ and SB_VERT are 0 and 1 and serve as the array index.
SCROLLINFO* Bar(Hwnd hwnd, int bar) {
  if (!IsWindow(hwnd) || (bar != SB_HORZ && bar != SB_VERT)) return nullptr;
  // Entries of windows that are gone are dropped as new ones come.
  for (auto it = g_scroll.begin(); it != g_scroll.end();) it = IsWindow(it->first) ? std::next(it) : g_scroll.erase(it);
  return &g_scroll[hwnd][static_cast<size_t>(bar)];
}

// The last position is the one where the final page still fits: for 0 to 99 with a page of 10 it
// is 90, so 95 becomes 90. A page larger than the range pushes `top` below nMin, and the position
// then stays at nMin. Page sizes 0 and 1 both allow positions up to nMax.
int Clamp(const SCROLLINFO& s, int position) {
  int top = s.nMax - std::max(static_cast<int>(s.nPage) - 1, 0);
  return std::max(s.nMin, std::min(position, std::max(top, s.nMin)));
}

}  // namespace

int SetScrollInfo(Hwnd hwnd, int bar, const SCROLLINFO* info, bool) {
  std::lock_guard g(g_scroll_mu);
  SCROLLINFO* s = Bar(hwnd, bar);
  if (s == nullptr || info == nullptr) return 0;
  if (info->fMask & SIF_RANGE) {
    s->nMin = info->nMin;
    s->nMax = info->nMax;
  }
  if (info->fMask & SIF_PAGE) s->nPage = info->nPage;
  if (info->fMask & SIF_POS) s->nPos = info->nPos;
  // Done even without SIF_POS, because a new range or page can strand the old position: 90 becomes
  // 40 when nMax drops to 49 with a page of 10.
  s->nPos = Clamp(*s, s->nPos);
  return s->nPos;
}

bool GetScrollInfo(Hwnd hwnd, int bar, SCROLLINFO* info) {
  std::lock_guard g(g_scroll_mu);
  SCROLLINFO* s = Bar(hwnd, bar);
  if (s == nullptr || info == nullptr) return false;
  uint32_t mask = info->fMask;
  if (mask & SIF_RANGE) {
    info->nMin = s->nMin;
    info->nMax = s->nMax;
  }
  if (mask & SIF_PAGE) info->nPage = s->nPage;
  if (mask & SIF_POS) info->nPos = s->nPos;
  // No separate tracking position is kept, so the current one is reported.
  if (mask & SIF_TRACKPOS) info->nTrackPos = s->nPos;
  return true;
}

int SetScrollPos(Hwnd hwnd, int bar, int position, bool) {
  std::lock_guard g(g_scroll_mu);
  SCROLLINFO* s = Bar(hwnd, bar);
  if (s == nullptr) return 0;
  int previous = s->nPos;
  s->nPos = Clamp(*s, position);
  return previous;
}

int GetScrollPos(Hwnd hwnd, int bar) {
  std::lock_guard g(g_scroll_mu);
  SCROLLINFO* s = Bar(hwnd, bar);
  return s ? s->nPos : 0;
}

// Answers this one query and returns false for other actions; `value` must point to a uint32_t.
bool SystemParametersInfoA(uint32_t action, uint32_t, void* value, uint32_t) {
  if (action != SPI_GETWHEELSCROLLLINES || value == nullptr) return false;
  *static_cast<uint32_t*>(value) = g_wheel_lines;
  return true;
}

void SetWheelScrollLines(uint32_t lines) { g_wheel_lines = lines; }

namespace {

// A dialog's questions: `fill` puts the caller's values into its fields, `take` reads them
// back (false: not acceptable, the dialog stays open).
struct Ask {
  std::function<void(Hwnd)> fill;
  std::function<bool(Hwnd)> take;
};

// A label is 8 units high and a field 12, so y + 2 centres the label beside a field given the same
// y.
DialogItem Label(const char* text, int y) { return {"Static", text, -1, WS_VISIBLE | SS_LEFT, 0, 7, y + 2, 50, 8}; }
DialogItem Field(int id, int y, int cx) {
  return {"Edit", "", id, WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 0, 60, y, cx, 12};
}

// AskProc recognises the buttons by the ids 1 and 2. Their places count back from the right edge,
// so t->cx must be set first: a width of 260 puts OK at 150 and Cancel at 204.
void AddButtons(DialogTemplate* t, int y) {
  t->items.push_back({"Button", "OK", 1, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, t->cx - 110, y, 50, 14});
  t->items.push_back({"Button", "Cancel", 2, WS_VISIBLE | WS_TABSTOP, 0, t->cx - 56, y, 50, 14});
}

intptr_t AskProc(Hwnd dialog, uint32_t message, WParam wparam, LParam lparam) {
  if (message == WM_INITDIALOG) {
    // Kept with the dialog because only WM_INITDIALOG carries the Ask in lparam; WM_COMMAND
    // fetches it from here.
    SetWindowLongPtr(dialog, DWL_USER, lparam);
    reinterpret_cast<Ask*>(lparam)->fill(dialog);
    return 1;
  }
  if (message != WM_COMMAND) return 0;
  auto* ask = reinterpret_cast<Ask*>(GetWindowLongPtr(dialog, DWL_USER));
  // The low word of wParam is the control's id; the high word holds the notification code.
  int id = static_cast<int>(wparam & 0xFFFF);
  // When `take` returns false, EndDialog is not called and the person can correct the input.
  if (id == 1 && ask->take(dialog)) EndDialog(dialog, 1);
  if (id == 2) EndDialog(dialog, 0);
  return id == 1 || id == 2;
}

// `ask` is a local whose address goes to the dialog, which works because the call is modal and
// returns after the dialog has ended. Any result other than 1 counts as not accepted.
bool Run(const DialogTemplate& t, Hwnd owner, Ask ask) {
  return DialogBoxIndirectParamA(0, t, owner, AskProc, reinterpret_cast<LParam>(&ask)) == 1;
}

}  // namespace

bool GetOpenFileNameA(OPENFILENAMEA* ofn) {
  if (ofn == nullptr || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) return false;
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 260;
  t.cy = 62;
  t.caption = ofn->lpstrTitle ? ofn->lpstrTitle : "Open";
  t.items.push_back(Label("File &name:", 7));
  t.items.push_back(Field(kFileNameEditId, 7, 193));
  std::string filter = ofn->lpstrFilter ? ofn->lpstrFilter : "";
  t.items.push_back({"Static", "Files of type: " + filter, -1, WS_VISIBLE | SS_LEFT, 0, 7, 25, 246, 8});
  AddButtons(&t, 41);
  return Run(t, ofn->hwndOwner,
             {[ofn](Hwnd d) { SetDlgItemTextA(d, kFileNameEditId, ofn->lpstrFile); },
              [ofn](Hwnd d) {
                std::string name = GetDlgItemText(d, kFileNameEditId);
                // An empty name, or one too long for the caller's buffer, is not taken.
                if (name.empty() || name.size() + 1 > ofn->nMaxFile) return false;
                // size() + 1 includes the ending NUL, so an nMaxFile of 260 takes names of up to
                // 259 characters.
                std::memcpy(ofn->lpstrFile, name.c_str(), name.size() + 1);
                return true;
              }});
}

bool ChooseFontA(CHOOSEFONTA* cf) {
  if (cf == nullptr || cf->lpLogFont == nullptr) return false;
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 200;
  t.cy = 80;
  t.caption = "Font";
  t.items.push_back(Label("&Font:", 7));
  t.items.push_back(Field(kFontFaceEditId, 7, 133));
  t.items.push_back(Label("&Height:", 23));
  t.items.push_back(Field(kFontHeightEditId, 23, 40));
  t.items.push_back(Label("&Width:", 39));
  t.items.push_back(Field(kFontWidthEditId, 39, 40));
  AddButtons(&t, 59);
  gdi::LOGFONTA* lf = cf->lpLogFont;
  return Run(t, cf->hwndOwner,
             {[lf](Hwnd d) {
                SetDlgItemTextA(d, kFontFaceEditId, lf->lfFaceName);
                // A height of -13 is shown as 13, since `take` turns down anything at or below
                // zero.
                SetDlgItemTextA(d, kFontHeightEditId, std::to_string(std::abs(lf->lfHeight)));
                SetDlgItemTextA(d, kFontWidthEditId, std::to_string(lf->lfWidth));
              },
              [lf](Hwnd d) {
                std::string face = GetDlgItemText(d, kFontFaceEditId);
                int height = std::atoi(GetDlgItemText(d, kFontHeightEditId).c_str());
                int width = std::atoi(GetDlgItemText(d, kFontWidthEditId).c_str());
                // atoi gives 0 for text that isn't a number, so such a height is refused, while an
                // empty width passes as 0. All checks come before the first write, leaving `lf`
                // untouched on refusal.
                if (face.empty() || height <= 0 || height > 200 || width < 0 || width > 200) return false;
                std::memset(lf->lfFaceName, 0, sizeof lf->lfFaceName);
                // Copies at most one byte less than the array holds; after the memset, that leaves
                // a longer face name cut short but still NUL-ended.
                std::memcpy(lf->lfFaceName, face.data(), std::min(face.size(), sizeof lf->lfFaceName - 1));
                lf->lfHeight = height;
                lf->lfWidth = width;
                return true;
              }});
}

}  // namespace platform::user
