// The trace viewer: controller, views, refresh, painting, input, dump and log, settings.
#include "programs/kwdiag/kwdiag.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <strings.h>
#include <vector>

#include "api/profile.h"
#include "platform/gdi/gdi.h"
#include "platform/process/process.h"
#include "platform/user/commdlg.h"
#include "platform/user/dialog.h"
#include "platform/user/user.h"
#include "platform/win32/system.h"
#include "programs/uilib/trace_client.h"

namespace kwdiag {

namespace {

namespace u = platform::user;
namespace gdi = platform::gdi;
using u::Hwnd;

// Keeps one top-level window per trace window and redraws it as lines arrive. The hidden
// controller's timer calls Tick, which either looks for new trace windows through Enumerate or
// runs Refresh on each view. Refresh takes the line numbers from the reader, recomputes the scroll
// ranges and then feeds any dump or log, while Paint reads the text of the visible lines. The
// views share g_viewer, whose keep_alive count ends the message loop at zero, so it must be set
// before a window is created and cleared after the last one is destroyed.
constexpr uint32_t kNoLength = 0xFFFF;  // the last line shown is a complete line
constexpr int kTimerId = 1;
constexpr uint32_t kTimerMs = 100;
constexpr uint32_t kPbtApmSuspend = 4;
// Stands for "no WindowX stored" when a view's placement is read back.
constexpr int kUnsetX = 32767;
// Saved as WindowScrollY in place of a pixel position, so a view that followed the end does so
// again however many lines there are next time.
constexpr int kAtBottom = 2147483647;
// Scroll messages carry the thumb position in 16 bits, so the range given to the bar must fit a
// signed 16-bit number.
constexpr int kScrollLimit = 32767;
constexpr size_t kPathChars = 300;

// A scroll direction's state: the real position and range in pixels, and the shift that makes
// the range fit the scroll bar.
struct Scroll {
  int bar = u::SB_VERT;
  int64_t position = 0;
  // The largest position: content size minus the visible page, or 0 when everything fits.
  int64_t range = 0;
  int shift = 0;
};

// One view's state. CreateView allocates it, the window keeps the pointer in its extra bytes, and
// WM_DESTROY deletes it. Line numbers are those of the trace window and are compared by unsigned
// difference, not by size.
struct TraceViewWindow {
  Hwnd hwnd = 0;
  uint32_t id = 0;
  uint32_t reader = 0;
  bool writers_gone = false;
  gdi::HFONT font = 0;
  gdi::LOGFONTA logfont;
  int line_height = 8;
  int char_width = 6;
  // The widest line painted so far, in pixels. It grows and does not shrink, not even with a
  // smaller font.
  int content_width = 12;
  uint32_t lines_shown = 0;
  uint32_t first_shown = 0;
  uint32_t last_shown = 0;
  // Length of the open line when that is the last one shown, otherwise kNoLength. Refresh compares
  // it to notice that the open line has grown.
  uint32_t last_length = kNoLength;
  Scroll v{u::SB_VERT}, h{u::SB_HORZ};
  // Window rectangle when neither minimized nor maximized; this is the placement that gets saved.
  gdi::RECT normal{0, 0, 300, 300};
  int show_state = 1;
  // Keyed by line number, not by row, so a mark stays with its text when older lines drop off the
  // top.
  std::set<uint32_t> marks;
  // Not empty while a dump or log is in progress; logging tells which of the two it is.
  std::string path;
  bool logging = false;
  uint32_t next_write = 0;
  // Counts refreshes without a log write, 0 to 49; a small backlog is written when it is 0.
  uint32_t flush = 0;
  int wheel_lines = 3;
  std::string name;
  // Set to false to make the next Refresh recompute the ranges and repaint even if no line number
  // changed.
  bool refreshed = false;
};

// The viewer's state: one viewer runs at a time.
struct Viewer {
  std::mutex mu;  // guards the list for readers on other threads (tests)
  std::list<TraceViewWindow*> views;  // newest first
  Hwnd controller = 0;
  // The service's change count at the last enumeration; a different value makes Tick enumerate
  // again.
  uint32_t change_count = 0;
  // Turns a nested Enumerate into a no-op while one is under way.
  bool enumerating = false;
  // One hold per open view, plus temporary holds around enumeration. Release ends the message loop
  // when it reaches zero.
  int keep_alive = 0;
  bool ended = false;
};
// Points at a local variable of KwdiagMain, so it is null outside a run.
Viewer* g_viewer = nullptr;
std::mutex g_viewer_mu;  // guards g_viewer for GetViewState on other threads

std::string SettingsPath() {
  char folder[512] = {};
  platform::win32::GetWindowsDirectoryA(folder, sizeof folder);
  return std::string(folder) + "/" + kSettingsFile;
}

// Gives back one hold on the viewer; every ++keep_alive needs exactly one call of this.
void Release() {
  if (--g_viewer->keep_alive <= 0) u::PostQuitMessage(0);
}

// Gives null before WM_NCCREATE has stored the pointer and after WM_DESTROY has cleared it;
// ViewProc relies on that.
TraceViewWindow* ViewOf(Hwnd h) { return reinterpret_cast<TraceViewWindow*>(u::GetWindowLongPtr(h, 0)); }

// ---- settings

// The section of a trace-window name: the first "DiagWindow.n" whose Name matches (case-blind),
// or the first without a Name, which gets this name.
std::string SectionOf(const std::string& name) {
  const std::string file = SettingsPath();
  // Sections are numbered without gaps, since the first one lacking a Name is claimed. With
  // "second window" in DiagWindow.0 and "FIRST WINDOW" in DiagWindow.1, "first window" gets
  // section 1 and a new name gets section 2.
  for (int n = 0;; ++n) {
    std::string section = "DiagWindow." + std::to_string(n);
    char value[64] = {};
    if (!api::ProfileReadString(file, section.c_str(), "Name", value, sizeof value)) {
      api::ProfileWriteString(file, section.c_str(), "Name", name.c_str());
      return section;
    }
    if (strcasecmp(value, name.c_str()) == 0) return section;
    // Bounds the scan, so a file full of other names cannot keep it running.
    if (n > 10000) return section;
  }
}

// A missing or empty value gives the fallback, while text that does not start with a number gives
// 0, as strtol does.
int ReadNumber(const std::string& section, const char* key, int fallback) {
  char value[32] = {};
  if (!api::ProfileReadString(SettingsPath(), section.c_str(), key, value, sizeof value) || value[0] == 0)
    return fallback;
  return static_cast<int>(std::strtol(value, nullptr, 10));
}

void WriteNumber(const std::string& section, const char* key, int64_t value) {
  api::ProfileWriteString(SettingsPath(), section.c_str(), key, std::to_string(value).c_str());
}

// ---- fonts and scrolling

void UseFont(TraceViewWindow* v) {
  // The old font can be deleted here because Paint selects it back out of its device context
  // before it ends.
  if (v->font) gdi::DeleteObject(v->font);
  v->font = gdi::CreateFontIndirectA(&v->logfont);
  gdi::HDC dc = u::GetDC(v->hwnd);
  gdi::HGDIOBJ old = gdi::SelectObject(dc, v->font);
  gdi::TEXTMETRICA tm;
  gdi::GetTextMetricsA(dc, &tm);
  gdi::SelectObject(dc, old);
  u::ReleaseDC(v->hwnd, dc);
  // At least 1, because the line height is a divisor in Paint and in the double-click handling.
  v->line_height = std::max(1, tm.tmHeight + tm.tmExternalLeading);
  v->char_width = std::max(1, tm.tmAveCharWidth);
  v->content_width = std::max(v->content_width, 2 * v->char_width);
}

gdi::RECT Client(const TraceViewWindow* v) {
  gdi::RECT r;
  u::GetClientRect(v->hwnd, &r);
  return r;
}

// Halves the range until it fits the bar. A range of 100000 pixels gives 50000, then 25000, so
// shift is 2; ScrollBar shifts the thumb position back by the same amount.
void ShowScroll(TraceViewWindow* v, Scroll& s, int64_t page) {
  s.shift = 0;
  while ((s.range >> s.shift) > kScrollLimit) ++s.shift;
  u::SCROLLINFO si;
  si.fMask = u::SIF_ALL;
  si.nMin = 0;
  // A scroll bar stops its thumb about one page short of nMax, so the page is added to let the
  // thumb reach the end of the range.
  si.nMax = static_cast<int>((s.range + page) >> s.shift);
  si.nPage = static_cast<uint32_t>(page >> s.shift);
  si.nPos = static_cast<int>(s.position >> s.shift);
  u::SetScrollInfo(v->hwnd, s.bar, &si, true);
}

// Also true when all lines fit, since range and position are then both 0; such a view starts
// following once it overflows.
bool AtBottom(const TraceViewWindow* v) { return v->v.position >= v->v.range; }

// Recomputes the ranges from the lines and the content width; a view at the bottom stays there.
void Ranges(TraceViewWindow* v, bool keep_bottom) {
  // Callers must work out keep_bottom before they change anything: once the range has grown, the
  // old position no longer counts as the bottom. 100 lines of 8 pixels in a client area 272 high
  // give a vertical range of 528.
  gdi::RECT c = Client(v);
  int64_t height = c.bottom - c.top, width = c.right - c.left;
  v->v.range = std::max<int64_t>(0, static_cast<int64_t>(v->lines_shown) * v->line_height - height);
  v->h.range = std::max<int64_t>(0, v->content_width - width);
  if (keep_bottom) v->v.position = v->v.range;
  // Catches positions left outside by a shrunken range, or made negative when Refresh takes away
  // dropped lines.
  v->v.position = std::clamp<int64_t>(v->v.position, 0, v->v.range);
  v->h.position = std::clamp<int64_t>(v->h.position, 0, v->h.range);
  ShowScroll(v, v->v, height);
  ShowScroll(v, v->h, width);
}

void ScrollTo(TraceViewWindow* v, Scroll& s, int64_t position) {
  // The clamp lets callers pass plain sums such as position minus a page without checking the
  // ends.
  position = std::clamp<int64_t>(position, 0, s.range);
  if (position == s.position) return;
  s.position = position;
  gdi::RECT c = Client(v);
  ShowScroll(v, s, s.bar == u::SB_VERT ? c.bottom - c.top : c.right - c.left);
  u::InvalidateRect(v->hwnd, nullptr, false);
}

// ---- menus

void BuildSystemMenu(TraceViewWindow* v, bool first) {
  // Called with first set once per window to add the fixed entries, and afterwards to swap the
  // file commands to match v->logging. The later calls depend on Reset being in the menu, as it is
  // the anchor for the insertions.
  u::HMenu menu = u::GetSystemMenu(v->hwnd, false);
  if (!menu) return;
  // Removes the commands of both states, so it does not matter which of them the menu holds now.
  for (uint32_t id : {kDumpToFile, kLogToFile, kStopLogging}) u::DeleteMenu(menu, id, u::MF_BYCOMMAND);
  // Without a separator in the menu the new entries go at the end.
  int count = u::GetMenuItemCount(menu), separator = count;
  if (first) {
    for (int i = 0; i < count; ++i) {
      if (u::GetMenuState(menu, static_cast<uint32_t>(i), u::MF_BYPOSITION) & static_cast<int>(u::MF_SEPARATOR)) {
        separator = i;
        break;
      }
    }
    uint32_t at = static_cast<uint32_t>(separator);
    // The new separator goes in front of the existing one, so the added entries form a group of
    // their own between the two.
    u::InsertMenuA(menu, at, u::MF_BYPOSITION | u::MF_SEPARATOR, 0, nullptr);
    u::InsertMenuA(menu, at + 1, u::MF_BYPOSITION | u::MF_STRING, kSelectFont, "Select &Font");
    u::InsertMenuA(menu, at + 2, u::MF_BYPOSITION | u::MF_STRING, kReset, "R&eset");
  }
  // The file commands go before Reset.
  if (v->logging) {
    u::InsertMenuA(menu, kReset, u::MF_BYCOMMAND | u::MF_STRING, kStopLogging, "S&top Logging");
  } else {
    u::InsertMenuA(menu, kReset, u::MF_BYCOMMAND | u::MF_STRING, kDumpToFile, "&Dump to File");
    u::InsertMenuA(menu, kReset, u::MF_BYCOMMAND | u::MF_STRING, kLogToFile, "&Log to File");
  }
}

void PopupMenu(TraceViewWindow* v, gdi::POINT at) {
  u::HMenu menu = u::CreatePopupMenu();
  // While a file is set but logging is off, a dump is in progress and neither the file commands
  // nor Stop Logging are offered.
  if (v->path.empty()) {
    u::AppendMenuA(menu, u::MF_STRING, kDumpToFile, "&Dump to File");
    u::AppendMenuA(menu, u::MF_STRING, kLogToFile, "&Log to File");
  } else if (v->logging) {
    u::AppendMenuA(menu, u::MF_STRING, kStopLogging, "&Stop Logging");
  }
  u::AppendMenuA(menu, u::MF_STRING, kReset, "R&eset");
  u::AppendMenuA(menu, u::MF_STRING, kSelectFont, "Select &Font");
  u::ClientToScreen(v->hwnd, &at);
  intptr_t chosen = u::TrackPopupMenu(menu, u::TPM_RETURNCMD | u::TPM_RIGHTBUTTON, at.x, at.y, 0, v->hwnd, nullptr);
  u::DestroyMenu(menu);
  // TPM_RETURNCMD makes the menu return the chosen id, or 0 when it is dismissed. Posting it lets
  // the mouse message finish before the command opens a dialog.
  if (chosen != 0) u::PostMessage(v->hwnd, u::WM_COMMAND, static_cast<u::WParam>(chosen), 0);
}

// ---- dump and log

void EndFile(TraceViewWindow* v) {
  // An empty path is what stops DumpOrLog; the menu then offers Dump and Log again.
  v->path.clear();
  v->logging = false;
  BuildSystemMenu(v, false);
}

// Writes lines [next_write, last] to the file; false when the file failed.
bool WriteLines(TraceViewWindow* v, uint32_t last) {
  // The file is opened, appended to and closed on each call, so text already in it is kept and it
  // is not held open between writes.
  api::FileHandle f = api::OpenExistingFile(v->path);
  if (f == api::kNoFile) f = api::CreateNewFile(v->path);
  if (f == api::kNoFile) return false;
  bool ok = api::SeekFileEnd(f).has_value();
  // The signed difference keeps the order right when line numbers wrap: from 0xFFFFFFFF to 1 it is
  // 2, and three lines are written. If last is just before next_write it is -1 and nothing is
  // written.
  for (; ok && static_cast<int32_t>(last - v->next_write) >= 0; ++v->next_write) {
    char text[300] = {};
    uint32_t n = uilib::DiagDevReadLine(v->reader, v->next_write, 0, text, 297);
    std::string line(text, std::min<uint32_t>(n, 297));
    line += "\r\n";
    ok = api::WriteToFile(f, line.data(), line.size()) == line.size();
  }
  api::CloseFile(f);
  return ok;
}

// Runs at the end of each Refresh, with open_line the number of the line still being written.
void DumpOrLog(TraceViewWindow* v, uint32_t open_line) {
  if (v->next_write - v->first_shown > 0x7FFFFFFF) v->next_write = v->first_shown;  // below the first
  if (v->path.empty()) return;
  if (!v->logging) {
    // A dump includes the open line if it has text. It writes nothing when the view holds just one
    // empty open line.
    if (v->lines_shown > 0 && !(v->last_shown == v->first_shown && v->last_length == 0)) WriteLines(v, v->last_shown);
    // A dump is done in one go, so the file is let go of whether or not the write succeeded.
    EndFile(v);
    v->flush = 0;
    return;
  }
  uint32_t unwritten = open_line - v->next_write;
  // Each write opens the file, so small backlogs wait. With 90 lines shown, 31 unwritten lines are
  // written at once, while 30 wait until flush is 0, which comes round after 50 refreshes, about 5
  // seconds at the timer's pace.
  if (unwritten > v->lines_shown / 3 || (v->flush == 0 && unwritten >= 1)) {
    // Stops before the open line, which may still grow; it is logged once it is complete. A failed
    // write ends the logging.
    if (!WriteLines(v, open_line - 1)) EndFile(v);
    v->flush = 0;
  } else {
    v->flush = (v->flush + 1) % 50;
  }
}

// ---- refresh

void Refresh(TraceViewWindow* v) {
  uint32_t open = 0, length = 0, gone = 0;
  uint32_t first_held = uilib::DiagDevGetReaderState(v->reader, &open, &length, &gone);
  uint32_t old_first = v->first_shown, old_last = v->last_shown, old_rows = v->lines_shown, old_length = v->last_length;
  bool old_gone = v->writers_gone;
  // Taken before the line numbers and the range change, because it decides whether the view
  // follows the new end.
  bool bottom = AtBottom(v);
  // Moves the first line forward, not back. After a Reset first_shown is ahead of the first line
  // held, the difference wraps past 0x80000000, and the older lines stay hidden.
  if (first_held - v->first_shown < 0x80000000 && first_held != v->first_shown) v->first_shown = first_held;
  // Forgets the marks of lines that are no longer shown.
  v->marks.erase(v->marks.begin(), v->marks.lower_bound(v->first_shown));
  // An empty open line is hidden unless it is the sole line. With first 4, open 7 and length 0 the
  // last line shown is 6 and there are 3 rows; with first 7 the one empty row remains.
  if (length == 0 && open != v->first_shown) {
    v->last_shown = open - 1;
    v->last_length = kNoLength;
  } else {
    v->last_shown = open;
    v->last_length = length;
  }
  v->lines_shown = v->last_shown - v->first_shown + 1;
  v->writers_gone = gone != 0;
  bool moved = v->lines_shown != old_rows || v->last_shown != old_last || v->first_shown != old_first || !v->refreshed;
  if (moved) {
    // Keeps the same text in place when lines drop off the top: 5 lines of 8 pixels move the
    // position back by 40, and Ranges stops it at 0.
    if (!bottom) v->v.position -= static_cast<int64_t>(v->first_shown - old_first) * v->line_height;
    Ranges(v, bottom);
    u::InvalidateRect(v->hwnd, nullptr, false);
  } else if (v->last_length != old_length || v->writers_gone != old_gone) {
    u::InvalidateRect(v->hwnd, nullptr, false);
  }
  v->refreshed = true;
  // Comes last, because it works from the line numbers updated above.
  DumpOrLog(v, open);
}

// ---- painting

void Paint(TraceViewWindow* v) {
  u::PAINTSTRUCT ps;
  gdi::HDC dc = u::BeginPaint(v->hwnd, &ps);
  gdi::RECT c = Client(v);
  gdi::HGDIOBJ old_font = gdi::SelectObject(dc, v->font);
  int64_t top = v->v.position;
  // The first row may be partly cut off: position 20 with 8-pixel lines gives row 2, drawn at y =
  // -4.
  uint32_t row = static_cast<uint32_t>(top / v->line_height);
  int y = static_cast<int>(row * static_cast<int64_t>(v->line_height) - top);
  bool bottom = AtBottom(v);
  bool widened = false;
  for (; y < c.bottom && row < v->lines_shown; ++row, y += v->line_height) {
    uint32_t line = v->first_shown + row;
    char text[300] = {};
    uint32_t n = uilib::DiagDevReadLine(v->reader, line, 0, text, 299);
    std::string shown(text, std::min<uint32_t>(n, 299));
    shown += ' ';
    gdi::COLORREF fg = gdi::RGB(220, 210, 150), bg = gdi::RGB(0, 0, 0);
    // A mark takes precedence over the colours for departed writers.
    if (v->marks.count(line)) {
      fg = gdi::RGB(255, 255, 255);
      bg = gdi::RGB(128, 50, 50);
    } else if (v->writers_gone) {
      fg = gdi::RGB(255, 255, 120);
      bg = gdi::RGB(80, 20, 20);
    }
    // Each row is filled across the full width, because WM_ERASEBKGND is answered without erasing
    // and Paint must cover the whole client area.
    gdi::RECT r{c.left, y, c.right, y + v->line_height};
    gdi::HBRUSH brush = gdi::CreateSolidBrush(bg);
    gdi::FillRect(dc, &r, brush);
    gdi::DeleteObject(brush);
    gdi::SetTextColor(dc, fg);
    gdi::SetBkColor(dc, bg);
    gdi::SetBkMode(dc, gdi::OPAQUE);
    gdi::TextOutA(dc, static_cast<int>(-v->h.position), y, shown.c_str(), static_cast<int>(shown.size()));
    gdi::SIZE size;
    gdi::GetTextExtentPoint32A(dc, shown.c_str(), static_cast<int>(shown.size()), &size);
    // Widths are learned from painted lines, so the horizontal range grows as longer lines come
    // into view.
    if (size.cx > v->content_width) {
      v->content_width = size.cx;
      widened = true;
    }
  }
  if (y < c.bottom) {
    gdi::RECT rest{c.left, y, c.right, c.bottom};
    gdi::FillRect(dc, &rest, static_cast<gdi::HBRUSH>(gdi::GetStockObject(gdi::BLACK_BRUSH)));
  }
  gdi::SelectObject(dc, old_font);
  u::EndPaint(v->hwnd, &ps);
  // Uses the bottom state from before painting, and updates the bars once however many lines were
  // wider.
  if (widened) Ranges(v, bottom);
}

// ---- views

void SaveSettings(TraceViewWindow* v) {
  std::string section = SectionOf(v->name);
  WriteNumber(section, "WindowX", v->normal.left);
  WriteNumber(section, "WindowY", v->normal.top);
  WriteNumber(section, "WindowWidth", v->normal.right - v->normal.left);
  WriteNumber(section, "WindowHeight", v->normal.bottom - v->normal.top);
  // 1 is normal, 2 minimized and 3 maximized; RestoreAndShow reads the same codes.
  WriteNumber(section, "WindowState", u::IsIconic(v->hwnd) ? 2 : u::IsZoomed(v->hwnd) ? 3 : 1);
  WriteNumber(section, "WindowScrollX", v->h.position);
  WriteNumber(section, "WindowScrollY", AtBottom(v) ? kAtBottom : v->v.position);
}

// Called when a font is chosen, so a view left with the default font has no font entries in the
// file.
void SaveFont(TraceViewWindow* v) {
  std::string section = SectionOf(v->name);
  api::ProfileWriteString(SettingsPath(), section.c_str(), "FontName", v->logfont.lfFaceName);
  WriteNumber(section, "FontHeight", v->logfont.lfHeight);
  WriteNumber(section, "FontWidth", v->logfont.lfWidth);
  WriteNumber(section, "FontCharSet", v->logfont.lfCharSet);
  WriteNumber(section, "FontType", v->logfont.lfPitchAndFamily);
}

// Reads the font and placement of a new view and shows it.
void RestoreAndShow(TraceViewWindow* v) {
  std::string section = SectionOf(v->name);
  char face[32] = {};
  if (api::ProfileReadString(SettingsPath(), section.c_str(), "FontName", face, sizeof face) && face[0] != 0) {
    std::memcpy(v->logfont.lfFaceName, face, sizeof face);
    v->logfont.lfFaceName[31] = 0;
  }
  v->logfont.lfHeight = ReadNumber(section, "FontHeight", 8);
  v->logfont.lfWidth = ReadNumber(section, "FontWidth", 6);
  v->logfont.lfCharSet = static_cast<uint8_t>(ReadNumber(section, "FontCharSet", 255));
  v->logfont.lfPitchAndFamily = static_cast<uint8_t>(ReadNumber(section, "FontType", 1));
  UseFont(v);
  // Without a stored WindowX the view keeps the place the system gave it and starts at the bottom.
  int x = ReadNumber(section, "WindowX", kUnsetX);
  int show = u::SW_SHOWNORMAL;
  int scroll_y = kAtBottom;
  if (x != kUnsetX) {
    int y = ReadNumber(section, "WindowY", 0), w = ReadNumber(section, "WindowWidth", 300),
        h = ReadNumber(section, "WindowHeight", 300);
    // Inside the desktop: moved and shrunk as needed.
    gdi::RECT desk = u::GetWorkArea();
    // The size is limited first because the position limits depend on it. On a work area 1024
    // wide, a window of width 300 stored at x = 900 moves to 724.
    w = std::clamp(w, 50, std::max(50, static_cast<int>(desk.right - desk.left)));
    h = std::clamp(h, 30, std::max(30, static_cast<int>(desk.bottom - desk.top)));
    x = std::clamp(x, static_cast<int>(desk.left), static_cast<int>(desk.right) - w);
    y = std::clamp(y, static_cast<int>(desk.top), static_cast<int>(desk.bottom) - h);
    u::MoveWindow(v->hwnd, x, y, w, h, false);
    v->normal = {x, y, x + w, y + h};
    int state = ReadNumber(section, "WindowState", 1);
    show = state == 2 ? u::SW_SHOWMINIMIZED : state == 3 ? u::SW_SHOWMAXIMIZED : u::SW_SHOWNORMAL;
    v->h.position = ReadNumber(section, "WindowScrollX", 0);
    scroll_y = ReadNumber(section, "WindowScrollY", 0);
  }
  u::ShowWindow(v->hwnd, show);
  Refresh(v);
  // A stored pixel position can be applied only now: Refresh has set the number of lines, and
  // Ranges would have clamped it to 0 before that.
  if (scroll_y != kAtBottom) {
    v->v.position = scroll_y;
    Ranges(v, false);
  }
}

bool CreateView(uint32_t id, const std::string& name) {
  auto* v = new TraceViewWindow;
  v->id = id;
  v->name = name;
  v->logfont.lfHeight = 8;
  v->logfont.lfWidth = 6;
  v->logfont.lfCharSet = 255;
  v->logfont.lfPitchAndFamily = 1;
  std::strcpy(v->logfont.lfFaceName, "Terminal");
  uint32_t lines = 3;
  if (u::SystemParametersInfoA(u::SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) v->wheel_lines = static_cast<int>(lines);
  v->reader = uilib::DiagDevOpenReader(id);
  // The last argument hands v to WM_NCCREATE, which ties it to the window before other messages
  // need it.
  Hwnd h = u::CreateWindowExA(0, kViewClass, name, u::WS_OVERLAPPEDWINDOW | u::WS_CLIPCHILDREN | u::WS_CLIPSIBLINGS,
                              u::CW_USEDEFAULT, u::CW_USEDEFAULT, 300, 300, 0, 0, 0, v);
  if (!h) {
    if (v->reader) uilib::DiagDevCloseReader(v->reader);
    delete v;
    return false;
  }
  {
    // GetViewState walks this list on other threads, so changes to it are made under the lock.
    std::lock_guard g(g_viewer->mu);
    g_viewer->views.push_front(v);
  }
  // The view's own hold, given back in WM_DESTROY.
  ++g_viewer->keep_alive;
  gdi::RECT r;
  u::GetWindowRect(h, &r);
  v->normal = r;
  BuildSystemMenu(v, true);
  RestoreAndShow(v);
  return true;
}

bool HasView(uint32_t id) {
  for (TraceViewWindow* v : g_viewer->views)
    if (v->id == id) return true;
  return false;
}

void Enumerate() {
  if (g_viewer->enumerating) return;
  g_viewer->enumerating = true;
  // This hold keeps the count above zero until the enumeration is finished, even if no view exists
  // yet.
  ++g_viewer->keep_alive;
  // Read before the windows are listed, so a change that comes during the listing makes the next
  // Tick list them again.
  g_viewer->change_count = uilib::DiagDevGetChangeCount();
  for (uint32_t index = 0;; ++index) {
    char name[50] = {};
    uint32_t id = uilib::DiagDevEnumWindow(index, name, sizeof name);
    if (id == 0) break;
    // Windows that already have a view are skipped. Views are not closed here when their trace
    // window disappears.
    if (!HasView(id) && !CreateView(id, name)) break;
  }
  g_viewer->enumerating = false;
  Release();
}

void DestroyAllViews() {
  // Works from a copy of the handles, because each DestroyWindow removes its view from the list
  // and deletes it.
  std::vector<Hwnd> windows;
  for (TraceViewWindow* v : g_viewer->views) windows.push_back(v->hwnd);
  for (Hwnd h : windows)
    if (u::IsWindow(h)) u::DestroyWindow(h);
}

void Tick() {
  // After a change this tick just enumerates; new views are refreshed as they are created, the
  // others at the next tick.
  if (uilib::DiagDevGetChangeCount() != g_viewer->change_count) {
    ++g_viewer->keep_alive;
    Enumerate();
    Release();
    return;
  }
  std::vector<TraceViewWindow*> views(g_viewer->views.begin(), g_viewer->views.end());
  for (TraceViewWindow* v : views)
    if (v->hwnd) Refresh(v);
}

void AskFile(TraceViewWindow* v, bool log) {
  char file[kPathChars] = {};
  u::OPENFILENAMEA ofn;
  ofn.hwndOwner = v->hwnd;
  // The filter is a label and pattern pair; the literal's own terminator adds the second null that
  // ends the list.
  ofn.lpstrFilter = "Text Files\0*.txt\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrTitle = log ? "Log To" : "Dump To";
  // Starts from the oldest line shown, since DumpOrLog raises 0 to first_shown.
  v->next_write = 0;
  if (!u::GetOpenFileNameA(&ofn)) {
    v->path.clear();
    return;
  }
  v->path = file;
  v->logging = log;
  v->flush = 0;
  BuildSystemMenu(v, false);
  // Writes at once instead of at the next tick: a dump is finished when this returns, and a log
  // gets the complete lines so far.
  Refresh(v);
}

void Command(TraceViewWindow* v, uint32_t id) {
  switch (id) {
    case kSelectFont: {
      // The dialog edits a copy, so cancelling leaves the view's font as it was.
      gdi::LOGFONTA lf = v->logfont;
      u::CHOOSEFONTA cf;
      cf.hwndOwner = v->hwnd;
      cf.lpLogFont = &lf;
      cf.Flags = u::CF_SCREENFONTS | u::CF_FIXEDPITCHONLY | u::CF_INITTOLOGFONTSTRUCT;
      if (u::ChooseFontA(&cf)) {
        v->logfont = lf;
        // Must come before the new line height changes the range.
        bool bottom = AtBottom(v);
        UseFont(v);
        SaveFont(v);
        Ranges(v, bottom);
        u::InvalidateRect(v->hwnd, nullptr, false);
      }
      break;
    }
    case kDumpToFile: AskFile(v, false); break;
    case kLogToFile: AskFile(v, true); break;
    case kStopLogging: EndFile(v); break;
    case kReset: {
      uint32_t open = 0;
      uilib::DiagDevGetReaderState(v->reader, &open, nullptr, nullptr);
      // Hides everything before the open line. Refresh then drops the older marks, and DumpOrLog
      // moves next_write up to this line.
      v->first_shown = open;
      v->refreshed = false;
      Refresh(v);
      break;
    }
    default: break;
  }
}

void Key(TraceViewWindow* v, uint32_t key) {
  gdi::RECT c = Client(v);
  int64_t page = c.bottom - c.top;
  switch (key) {
    // Goes to the next older view, and from the oldest back to the newest, as the list is newest
    // first.
    case u::VK_TAB: {
      auto& list = g_viewer->views;
      auto it = std::find(list.begin(), list.end(), v);
      if (it == list.end()) return;
      ++it;
      TraceViewWindow* next = it == list.end() ? list.front() : *it;
      u::SetForegroundWindow(next->hwnd);
      u::SetFocus(next->hwnd);
      break;
    }
    case u::VK_PRIOR: ScrollTo(v, v->v, v->v.position - page); break;
    case u::VK_NEXT: ScrollTo(v, v->v, v->v.position + page); break;
    case u::VK_HOME: ScrollTo(v, v->v, 0); break;
    case u::VK_END: ScrollTo(v, v->v, v->v.range); break;
    case u::VK_UP: ScrollTo(v, v->v, v->v.position - v->line_height); break;
    case u::VK_DOWN: ScrollTo(v, v->v, v->v.position + v->line_height); break;
    case u::VK_LEFT: ScrollTo(v, v->h, v->h.position - v->line_height); break;
    case u::VK_RIGHT: ScrollTo(v, v->h, v->h.position + v->line_height); break;
    default: break;
  }
}

void ScrollBar(TraceViewWindow* v, Scroll& s, int code, int thumb) {
  gdi::RECT c = Client(v);
  // A sideways page is at most ten line heights, so a wide window moves in smaller steps than its
  // full width.
  int64_t page = s.bar == u::SB_VERT ? c.bottom - c.top : std::min<int64_t>(c.right - c.left, 10 * v->line_height);
  switch (code) {
    case u::SB_LINEUP: ScrollTo(v, s, s.position - v->line_height); break;
    case u::SB_LINEDOWN: ScrollTo(v, s, s.position + v->line_height); break;
    case u::SB_PAGEUP: ScrollTo(v, s, s.position - page); break;
    case u::SB_PAGEDOWN: ScrollTo(v, s, s.position + page); break;
    case u::SB_THUMBTRACK:
    // Undoes the shift of ShowScroll: thumb 25000 with shift 2 is pixel 100000. The thumb is thus
    // exact to 1 << shift pixels.
    case u::SB_THUMBPOSITION: ScrollTo(v, s, static_cast<int64_t>(thumb) << s.shift); break;
    case u::SB_TOP: ScrollTo(v, s, 0); break;
    case u::SB_BOTTOM: ScrollTo(v, s, s.range); break;
    default: break;
  }
}

u::LResult ViewProc(Hwnd h, uint32_t m, u::WParam w, u::LParam l) {
  if (m == u::WM_NCCREATE) {
    auto* cs = reinterpret_cast<u::CREATESTRUCTA*>(l);
    auto* v = static_cast<TraceViewWindow*>(cs->lpCreateParams);
    v->hwnd = h;
    u::SetWindowLongPtr(h, 0, reinterpret_cast<intptr_t>(v));
    return u::DefWindowProc(h, m, w, l);
  }
  TraceViewWindow* v = ViewOf(h);
  if (v == nullptr) return u::DefWindowProc(h, m, w, l);
  // Signed 16-bit halves, since mouse coordinates can be negative.
  auto x = static_cast<int16_t>(l & 0xFFFF), y = static_cast<int16_t>((l >> 16) & 0xFFFF);
  switch (m) {
    case u::WM_PAINT: Paint(v); return 0;
    case u::WM_ERASEBKGND: return 1;
    case u::WM_LBUTTONDBLCLK: {
      // With 8-pixel lines, y = 10 and position 16 give row 3. Clicks below the last line are
      // ignored.
      int64_t row = (y + v->v.position) / v->line_height;
      uint32_t line = v->first_shown + static_cast<uint32_t>(row);
      if (row >= 0 && row < v->lines_shown) {
        // Toggles the mark: erase returns 0 when the line was not marked, and then it is inserted.
        if (!v->marks.erase(line)) v->marks.insert(line);
        u::InvalidateRect(h, nullptr, false);
      }
      return 0;
    }
    case u::WM_RBUTTONUP: PopupMenu(v, gdi::POINT{x, y}); return 0;
    case u::WM_COMMAND: Command(v, static_cast<uint32_t>(w & 0xFFFF)); return 0;
    case u::WM_SYSCOMMAND:
      // Takes the viewer's own ids, 100 to 104; the system's commands go on to the default
      // handling.
      if ((w & 0xFFFF) >= kSelectFont && (w & 0xFFFF) <= kReset) {
        Command(v, static_cast<uint32_t>(w & 0xFFFF));
        return 0;
      }
      break;
    case u::WM_KEYDOWN: Key(v, static_cast<uint32_t>(w)); return 0;
    case u::WM_VSCROLL: ScrollBar(v, v->v, static_cast<int>(w & 0xFFFF), static_cast<int16_t>(w >> 16)); return 0;
    case u::WM_HSCROLL: ScrollBar(v, v->h, static_cast<int>(w & 0xFFFF), static_cast<int16_t>(w >> 16)); return 0;
    case u::WM_MOUSEWHEEL: {
      if (u::GetKeyState(u::VK_SHIFT) < 0 || u::GetKeyState(u::VK_CONTROL) < 0) break;
      uint32_t lines = 3;
      // Read again at each turn, so a changed system setting takes effect while the viewer runs.
      if (u::SystemParametersInfoA(u::SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) v->wheel_lines = static_cast<int>(lines);
      int turn = static_cast<int16_t>((w >> 16) & 0xFFFF);
      gdi::RECT c = Client(v);
      int64_t page = c.bottom - c.top;
      // A setting of -1 means a whole page per notch.
      int64_t step = v->wheel_lines == -1 ? page : static_cast<int64_t>(v->wheel_lines) * v->line_height;
      // One notch up, 120, with 3 lines of 8 pixels moves 24 pixels towards the top; a finer wheel
      // sending 40 moves 8. A turn moves a page at most.
      int64_t delta = std::clamp<int64_t>(step * turn / u::WHEEL_DELTA, -page, page);
      ScrollTo(v, v->v, v->v.position - delta);
      return 0;
    }
    case u::WM_MOVE:
    case u::WM_SIZE: {
      // Skipped while minimized or maximized, so the normal placement survives to be saved.
      if (!u::IsIconic(h) && !u::IsZoomed(h)) u::GetWindowRect(h, &v->normal);
      if (m == u::WM_SIZE) Ranges(v, AtBottom(v));
      break;
    }
    case u::WM_CLOSE: DestroyAllViews(); return 0;
    case u::WM_DESTROY: {
      // The order matters: settings are saved while the state and window exist, the view leaves
      // the list under the lock before it is deleted, and the stored pointer is cleared so that
      // later messages find null.
      SaveSettings(v);
      if (v->reader) uilib::DiagDevCloseReader(v->reader);
      if (v->font) gdi::DeleteObject(v->font);
      {
        std::lock_guard g(g_viewer->mu);
        g_viewer->views.remove(v);
      }
      u::SetWindowLongPtr(h, 0, 0);
      delete v;
      Release();
      return 0;
    }
    default: break;
  }
  return u::DefWindowProc(h, m, w, l);
}

void EndSession() {
  // Suspend and session end can both arrive; the second one does nothing.
  if (g_viewer->ended) return;
  g_viewer->ended = true;
  DestroyAllViews();
  uilib::DiagDevClose();
}

u::LResult ControllerProc(Hwnd h, uint32_t m, u::WParam w, u::LParam l) {
  switch (m) {
    case u::WM_CREATE: u::SetTimer(h, kTimerId, kTimerMs, nullptr); return 0;
    case u::WM_TIMER: Tick(); return 0;
    case u::WM_COPYDATA: {
      // The words of another start are not used: it asks for a new look at the windows.
      (void)u::CopyDataText(reinterpret_cast<const u::COPYDATASTRUCT*>(l), 299);
      // The other start waits in SendMessage until this returns, so new views exist before it
      // ends.
      Enumerate();
      return 1;
    }
    // Destroying the views releases their holds, which ends the message loop; KwdiagMain then
    // destroys the controller itself.
    case u::WM_CLOSE: DestroyAllViews(); return 0;
    case u::WM_ENDSESSION:
      // A zero w means the session is not ending after all.
      if (w) EndSession();
      return 0;
    case u::WM_POWERBROADCAST:
      if (w == kPbtApmSuspend) EndSession();
      return 1;
    default: return u::DefWindowProc(h, m, w, l);
  }
}

}  // namespace

uint32_t KwdiagMain(const std::string& command_line, const std::string&) {
  if (Hwnd running = u::FindWindowA(kControllerClass, nullptr)) {
    u::COPYDATASTRUCT data;
    data.dwData = 0;
    data.cbData = static_cast<uint32_t>(command_line.size() + 1);
    data.lpData = command_line.c_str();
    // SendMessage returns after the message is handled, so the pointer into command_line stays
    // valid for as long as it is used.
    u::SendMessage(running, u::WM_COPYDATA, 0, reinterpret_cast<u::LParam>(&data));
    return 0;
  }
  u::WNDCLASSA controller;
  controller.lpfnWndProc = ControllerProc;
  controller.lpszClassName = kControllerClass;
  u::RegisterClassA(&controller);
  u::WNDCLASSA view;
  // Without this style the window gets no WM_LBUTTONDBLCLK, and lines could not be marked.
  view.style = u::CS_DBLCLKS;
  view.lpfnWndProc = ViewProc;
  // Room for the view pointer that ViewOf reads at offset 0.
  view.cbWndExtra = sizeof(void*);
  view.hCursor = u::LoadCursorA(0, u::IDC_ARROW);
  view.lpszClassName = kViewClass;
  u::RegisterClassA(&view);

  Viewer viewer;
  {
    std::lock_guard g(g_viewer_mu);
    // Set before any window is created, because the window procedures use g_viewer.
    g_viewer = &viewer;
  }
  uint32_t code = 0;
  viewer.controller = u::CreateWindowExA(0, kControllerClass, kControllerTitle, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  if (viewer.controller != 0 && uilib::DiagDevGetVersion() >= 3) {
    // A starting hold, so that the count can first reach zero in the Release below. If no view was
    // made, the loop is skipped and the exit code is still 0.
    ++viewer.keep_alive;
    Enumerate();
    if (Release(), viewer.keep_alive > 0) {
      u::Msg msg;
      while (u::GetMessage(&msg, 0)) {
        u::TranslateMessage(msg);
        u::DispatchMessage(msg);
      }
    }
  } else {
    code = 1;
  }
  // Closes any views left over. It must run while g_viewer is set, as their WM_DESTROY uses it.
  DestroyAllViews();
  if (viewer.controller) u::DestroyWindow(viewer.controller);
  uilib::DiagDevClose();
  {
    // Taking the lock waits for a GetViewState call in progress, so viewer is not destroyed under
    // it.
    std::lock_guard g(g_viewer_mu);
    g_viewer = nullptr;
  }
  return code;
}

void RegisterKwdiag() { platform::process::RegisterProgram(kProgramName, KwdiagMain); }

bool GetViewState(uintptr_t view, ViewState* state) {
  // Held for the whole call to keep the Viewer alive. The order is g_viewer_mu first, then the
  // viewer's mu.
  std::lock_guard running(g_viewer_mu);
  Viewer* viewer = g_viewer;
  if (viewer == nullptr) return false;
  std::lock_guard g(viewer->mu);
  for (TraceViewWindow* v : viewer->views) {
    if (v->hwnd != view) continue;
    state->first_line = v->first_shown;
    state->last_line = v->last_shown;
    state->rows = v->lines_shown;
    state->writers_gone = v->writers_gone;
    state->logging = v->logging;
    state->file = v->path;
    state->marks = static_cast<uint32_t>(v->marks.size());
    state->at_bottom = AtBottom(v);
    state->scroll_y = v->v.position;
    state->font = v->logfont.lfFaceName;
    return true;
  }
  return false;
}

}  // namespace kwdiag
