// The second screen's font: 6 by 7 pixel glyphs for the characters 32 to 127 in code order,
// one byte per pixel row from the top, the 6 pixels in bits 7 to 2 (bit 7 leftmost). The glyphs
// are 5 pixels wide in bits 6 to 2 and 6 rows high, leaving a blank column on the left and the
// bottom row for descenders, so that characters and rows set side by side stay apart.
#pragma once

#include <array>
#include <cstdint>

namespace diag {

inline constexpr int kGlyphRows = 7;
inline constexpr int kGlyphWidth = 6;
inline constexpr int kFirstGlyph = 32;
inline constexpr int kGlyphCount = 96;

using ScreenFont = std::array<uint8_t, kGlyphCount * kGlyphRows>;
const ScreenFont& Font6x7();

}  // namespace diag
