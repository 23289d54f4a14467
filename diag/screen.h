// The second screen: the trace service echoes the main window's text on a monochrome graphics
// adapter (platform/herc) in its 720x348 graphics mode, laid out in side-by-side panes of 6x7
// pixel characters that the cursor circles through. The adapter is probed once; when it does
// not answer, every operation does nothing. The screen is never switched back to text mode.
//
// Locking: ScreenWrite runs inside the service's append, under the service lock; the screen's
// state is service-wide and has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/herc/herc.h"

namespace diag {

inline constexpr int kScreenWidth = 720;
inline constexpr int kScreenHeight = 348;
inline constexpr int kRowsPerPane = 49;
inline constexpr int kLineBufferStride = 104;

// Echoes `count` bytes of text (a NUL ends it early).
void ScreenWrite(const char* text, size_t count);

bool ScreenPresent();
void ScreenSetGraphics();
void ScreenClear();
// mode -1 inverts the pixels, 0 clears them, anything else sets them.
void ScreenFillRect(int x, int y, int width, int height, int mode);
void ScreenBlit(const uint8_t* source, int stride, int x, int y, int width, int height);
// count -1: the text up to its NUL.
void ScreenDrawText(const char* text, int count, int x, int y);

// The layout as it stands (for tests and the picture's reader).
struct ScreenLayout {
  uint32_t pane_count;
  uint32_t total_rows;
  uint32_t pane_width;
  uint32_t row;
  uint32_t column;
};
ScreenLayout GetScreenLayout();
// The text a row of the panes shows in a picture of the screen, read back glyph by glyph ('?'
// for a cell that holds no glyph), with the layout as it stands.
std::string ScreenRowText(const platform::herc::Picture& picture, uint32_t row);
// The character whose glyph the 6x7 cell at pixel (x, y) shows, '?' when none does.
char ScreenCharAt(const platform::herc::Picture& picture, int x, int y);
// The service was unloaded: the next operation probes the adapter again and the first write
// sets the screen up anew.
void ScreenReset();

}  // namespace diag
