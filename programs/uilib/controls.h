// The custom controls the resource library's templates name: StatusBarControl (a progress bar
// that never shrinks), PieChartControl (a disc seen at an angle whose top shows used and free
// space), DibitControl (a colour swatch, the pie's legend) and CrackControl (an etched line);
// and the masked bitmap drawing of the property page.
#pragma once

#include <cstdint>

#include "platform/gdi/gdi.h"
#include "platform/user/user.h"

namespace uilib {

namespace gdi = platform::gdi;

// lParam points to two 32-bit values: {range, position} for the status bar, {used, free} for
// the pie.
inline constexpr uint32_t CTL_SETVALUES = platform::user::WM_USER + 10;

inline constexpr gdi::COLORREF kFreeColour = 0xFF00FF;
inline constexpr gdi::COLORREF kUsedColour = 0xFF0000;
inline constexpr gdi::COLORREF kFreeSideColour = 0x800080;
inline constexpr gdi::COLORREF kUsedSideColour = 0x800000;

// Register the classes once per process with the resource library's instance; later calls
// answer the first success. RegisterControlClasses covers the pie, the swatch and the line.
bool RegisterStatusBarClass();
bool RegisterControlClasses();

// Draws the disc of a W by H control showing {used, free}.
void DrawDiscUsage(gdi::HDC dc, int width, int height, uint32_t used, uint32_t free);

// Draws `bitmap` stretched to width by height at (x, y); its pixels of `transparent` leave the
// destination as it was.
void DrawTransparentBitmap(gdi::HDC dc, int x, int y, int width, int height, gdi::HBITMAP bitmap,
                           gdi::COLORREF transparent);

}  // namespace uilib
