// kwdiag, the trace viewer: one top-level window per trace window of the trace service, each
// following its window's lines as they arrive (a 100 ms timer of a hidden controller window),
// with marking of lines, dumping and continuous logging to a text file, a choice of font, and
// each window's placement and font remembered per trace-window name in "kwdiag.ini" in the
// Windows folder. It reads the service only through the trace client (programs/uilib). One
// instance runs at a time: a second start hands its command line to the first and ends.
#pragma once

#include <cstdint>
#include <string>

namespace kwdiag {

inline constexpr const char* kProgramName = "KWDIAG.EXE";
inline constexpr const char* kControllerClass = "KWDIAG";
inline constexpr const char* kControllerTitle = "Hollind Software Diagnostics Display";
inline constexpr const char* kViewClass = "KWDIAGWindow";
inline constexpr const char* kSettingsFile = "kwdiag.ini";

// Menu commands of a view.
inline constexpr uint32_t kSelectFont = 100, kDumpToFile = 101, kLogToFile = 102, kStopLogging = 103,
                          kReset = 104;

// The program's entry (registered as KWDIAG.EXE).
uint32_t KwdiagMain(const std::string& command_line, const std::string& folder);
void RegisterKwdiag();

// What a view shows, for tests and pictures: the trace window's lines it follows.
struct ViewState {
  uint32_t first_line = 0;   // the first line shown (a line number of the trace window)
  uint32_t last_line = 0;    // the last line shown
  uint32_t rows = 0;         // number of lines shown
  bool writers_gone = false;
  bool logging = false;
  std::string file;          // the dump or log file, empty when neither
  uint32_t marks = 0;        // marked lines
  bool at_bottom = true;
  int64_t scroll_y = 0;      // the vertical scroll position in pixels
  std::string font;
};
// The state of the view window `view` (false when it is not a view of a running viewer).
bool GetViewState(uintptr_t view, ViewState* state);

}  // namespace kwdiag
