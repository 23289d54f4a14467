// The common dialogs and the scroll-bar, mouse-wheel and system-parameter calls that the trace
// viewer uses.
//
//   Scroll bars   each window keeps a horizontal and a vertical scroll bar's range, page and
//                 position (SetScrollInfo, GetScrollInfo, SetScrollPos, GetScrollPos); the bars
//                 are not drawn, and a window's client area keeps its size.
//   Wheel         WM_MOUSEWHEEL with the turn in the high word of wParam (WHEEL_DELTA a notch);
//                 SystemParametersInfoA(SPI_GETWHEELSCROLLLINES) answers the lines per notch
//                 (3 unless SetWheelScrollLines changed it).
//   Dialogs       GetOpenFileNameA asks for a file name, ChooseFontA for a face name, a height
//                 and a width, each in a modal dialog of its own (a person types into its edit
//                 boxes and presses OK or Cancel).
#pragma once

#include <cstdint>

#include "platform/gdi/gdi.h"
#include "platform/user/user.h"

namespace platform::user {

inline constexpr uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr int WHEEL_DELTA = 120;

inline constexpr int SB_HORZ = 0, SB_VERT = 1;
inline constexpr int SB_LINEUP = 0, SB_LINELEFT = 0, SB_LINEDOWN = 1, SB_LINERIGHT = 1,
                     SB_PAGEUP = 2, SB_PAGELEFT = 2, SB_PAGEDOWN = 3, SB_PAGERIGHT = 3,
                     SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_TOP = 6, SB_LEFT = 6,
                     SB_BOTTOM = 7, SB_RIGHT = 7, SB_ENDSCROLL = 8;
inline constexpr uint32_t SIF_RANGE = 0x1, SIF_PAGE = 0x2, SIF_POS = 0x4, SIF_TRACKPOS = 0x10,
                          SIF_ALL = 0x17;
struct SCROLLINFO {
  uint32_t fMask = 0;
  int nMin = 0;
  int nMax = 0;
  uint32_t nPage = 0;
  int nPos = 0;
  int nTrackPos = 0;
};
// The position after the change; the position is kept inside [nMin, nMax - nPage + 1].
int SetScrollInfo(Hwnd hwnd, int bar, const SCROLLINFO* info, bool redraw);
bool GetScrollInfo(Hwnd hwnd, int bar, SCROLLINFO* info);
int SetScrollPos(Hwnd hwnd, int bar, int position, bool redraw);  // the previous position
int GetScrollPos(Hwnd hwnd, int bar);

inline constexpr uint32_t SPI_GETWHEELSCROLLLINES = 0x0068;
bool SystemParametersInfoA(uint32_t action, uint32_t param, void* value, uint32_t win_ini);
void SetWheelScrollLines(uint32_t lines);  // a person's setting (-1 as 0xFFFFFFFF: a page)

struct OPENFILENAMEA {
  Hwnd hwndOwner = 0;
  const char* lpstrFilter = nullptr;  // pairs of NUL-ended texts, ended by an empty one
  char* lpstrFile = nullptr;          // in: the name shown first; out: the name chosen
  uint32_t nMaxFile = 0;
  const char* lpstrTitle = nullptr;
  uint32_t Flags = 0;
};
// True with the name in lpstrFile when the person chose OK with a name; false on Cancel.
bool GetOpenFileNameA(OPENFILENAMEA* ofn);

inline constexpr uint32_t CF_SCREENFONTS = 0x1, CF_INITTOLOGFONTSTRUCT = 0x40,
                          CF_FIXEDPITCHONLY = 0x4000;
struct CHOOSEFONTA {
  Hwnd hwndOwner = 0;
  gdi::LOGFONTA* lpLogFont = nullptr;  // in (with CF_INITTOLOGFONTSTRUCT) and out
  uint32_t Flags = 0;
};
// True with lpLogFont changed when the person chose OK.
bool ChooseFontA(CHOOSEFONTA* cf);
// The ids of the dialogs' edit boxes.
inline constexpr int kFileNameEditId = 1152, kFontFaceEditId = 1152, kFontHeightEditId = 1153,
                     kFontWidthEditId = 1154;

}  // namespace platform::user
