// The second screen's driver: the adapter's probe and mode, drawing into its display memory,
// and the panes of echoed text.
#include "diag/screen.h"

#include <algorithm>
#include <cstring>

#include "diag/screen_font.h"
#include "platform/herc/herc.h"

namespace diag {

namespace herc = platform::herc;

namespace {

constexpr int kBytesPerLine = 90;
constexpr int kBankBytes = 8192;
constexpr int kVisiblePageBytes = 32768;
// Three banks less one line: 3 * 8192 - 90.
constexpr int kNextGroup = 24486;  // back to the first bank, four scan lines further
constexpr uint8_t kCursorLowRegister = 0x0F;

constexpr uint8_t kTextCrtc[16] = {0x61, 0x50, 0x52, 0x0F, 0x19, 0x06, 0x19, 0x19,
                                   0x00, 0x0D, 0x0B, 0x0C, 0x00, 0x00, 0x00, 0x00};
// Registers 0 to 7 and 9; 8 and 10 to 15 keep their text-mode values.
constexpr uint8_t kGraphicsCrtc[10] = {0x35, 0x2D, 0x2E, 0x07, 0x5B, 0x02, 0x57, 0x57, 0x00, 0x03};

enum class Adapter : uint32_t { kNotProbed, kAbsent, kPresent };

// The row counts through all panes: row / rows_per_pane is the pane, row % rows_per_pane the line
// in it. A pane_count of 0 means no layout since the last clear or reset, and Layout must run
// before anything divides by it.
struct State {
  Adapter adapter = Adapter::kNotProbed;
  uint32_t text_registers = 0;
  uint32_t graphics_on = 0;
  uint32_t row = 0;
  uint32_t column = 0;
  uint32_t pane_count = 0;
  uint32_t total_rows = 0;
  uint32_t pane_width = 0;
  uint32_t rows_per_pane = kRowsPerPane;
};

State g_state;
// One text row is composed here before it is blitted. Clipping leaves at most 121 characters,
// which touch 92 bytes of the 104-byte stride.
uint8_t g_line[kGlyphRows][kLineBufferStride];

// A single 16-bit write carries the index in its low byte and the value in its high byte: index
// 0x0F with value 0x77 goes out as 0x770F.
void WriteCrtc(uint8_t index, uint8_t value) {
  herc::PortOut16(herc::kCrtcIndexPort, static_cast<uint16_t>(index | value << 8));
}

uint8_t ReadCrtc(uint8_t index) {
  herc::PortOut8(herc::kCrtcIndexPort, index);
  return herc::PortIn8(herc::kCrtcDataPort);
}

uint8_t* Page() { return herc::FrameBuffer(herc::kFrameAddress); }

int LineOffset(int y) { return (y % 4) * kBankBytes + (y / 4) * kBytesPerLine; }

int NextLine(int offset) {
  offset += kBankBytes;
  return offset >= kVisiblePageBytes ? offset - kBankBytes - kNextGroup : offset;
}

// Clips a rectangle to the screen; false when nothing is left.
bool Clip(int* x, int* y, int* width, int* height) {
  // The part left of the screen comes off the width first: x -5 with width 10 becomes x 0 with
  // width 5.
  if (*x < 0) {
    *width += *x;
    *x = 0;
  }
  if (*y < 0) {
    *height += *y;
    *y = 0;
  }
  *x = std::min(*x, kScreenWidth);
  *y = std::min(*y, kScreenHeight);
  *width = std::min(*width, kScreenWidth - *x);
  *height = std::min(*height, kScreenHeight - *y);
  // A rectangle wholly past the right or bottom edge was pulled back to that edge and has no size
  // left, so it fails here too.
  return *width > 0 && *height > 0;
}

// Eight source pixels starting at pixel `s` of a row (`s` may be negative: pixels before the
// row are dark); bytes at `limit` and beyond are not read.
uint8_t SourceByte(const uint8_t* row, int s, int limit) {
  if (s < 0) return s <= -8 ? 0 : static_cast<uint8_t>(row[0] >> -s);
  int at = s / 8, shift = s % 8;
  unsigned value = static_cast<unsigned>(row[at]) << 8;
  // An unaligned read joins two source bytes: with shift 3, the low 5 bits of one and the top 3 of
  // the next.
  if (shift != 0 && at + 1 < limit) value |= row[at + 1];
  return static_cast<uint8_t>(value >> (8 - shift));
}

// Blanks the rest of the row and moves the cursor on. The blanking ends one pixel short of the
// pane's width, so the last pixel column set by an earlier bar stays lit between panes.
void EndRow(State& st) {
  int pane_pixels = 6 * static_cast<int>(st.pane_width) + 1;
  int x = static_cast<int>(st.row / st.rows_per_pane) * pane_pixels + 6 * static_cast<int>(st.column);
  int y = static_cast<int>(st.row % st.rows_per_pane) * kGlyphRows;
  ScreenFillRect(x, y, 6 * static_cast<int>(st.pane_width - st.column), kGlyphRows, 0);
  // The bar goes on the row after the cursor's new one. With 3 panes (147 rows), ending row 145
  // gives bar 147, which wraps to the first line of pane 0.
  uint32_t bar = st.row + 2;
  ScreenFillRect(static_cast<int>((bar / st.rows_per_pane) % st.pane_count) * pane_pixels,
                 static_cast<int>(bar % st.rows_per_pane) * kGlyphRows, pane_pixels, kGlyphRows, 1);
  st.row = (st.row + 1) % st.total_rows;
  st.column = 0;
}

// Fewer, wider panes when a row needs more characters than a pane holds.
void Layout(State& st, uint32_t needed) {
  // An empty first line still needs a layout, or EndRow would divide by zero; 11 characters give
  // 10 panes.
  if (needed == 0) needed = 11;
  if (needed <= st.pane_width) return;
  // A pane takes 6 pixels a character plus one separator. 721 allows the last separator to fall
  // off the screen: 17 characters need 103 pixels, and 7 panes take exactly 721. For 12
  // characters, 721 / 73 gives 9 panes, later widened to 13 characters.
  uint32_t panes = std::max<uint32_t>(721 / (6 * needed + 1), 3);
  if (panes == st.pane_count) return;
  st.pane_count = panes;
  st.total_rows = st.rows_per_pane * panes;
  st.pane_width = (721 / panes - 1) / 6;
  if (st.column > st.pane_width) {
    st.column = 0;
    ++st.row;
  }
  // With fewer panes the cursor's row may no longer exist. Parking it at the end of the last row
  // makes the next text find no room, so EndRow wraps to row 0.
  if (st.row >= st.total_rows) {
    st.row = st.total_rows - 1;
    st.column = st.pane_width;
  }
}

}  // namespace

bool ScreenPresent() {
  State& st = g_state;
  if (st.adapter == Adapter::kNotProbed) {
    // Set before the probe, so that a failed one is remembered and not repeated until ScreenReset.
    st.adapter = Adapter::kAbsent;
    uint8_t v = ReadCrtc(kCursorLowRegister);
    uint8_t next = static_cast<uint8_t>(v + 1);
    WriteCrtc(kCursorLowRegister, next);
    uint8_t back = ReadCrtc(kCursorLowRegister);
    // The register gets its old value back whatever the outcome.
    WriteCrtc(kCursorLowRegister, v);
    if (back == next) st.adapter = Adapter::kPresent;
  }
  // A card pulled out after the probe leaves nothing to draw on.
  return st.adapter == Adapter::kPresent && Page() != nullptr;
}

void ScreenSetGraphics() {
  if (!ScreenPresent()) return;
  State& st = g_state;
  herc::PortOut8(herc::kModePort, 0x00);
  // The graphics table skips registers 8 and 10 to 15, so the text table must be loaded first to
  // give them values.
  if (!st.text_registers) {
    for (uint8_t r = 0; r < 16; ++r) WriteCrtc(r, kTextCrtc[r]);
    st.text_registers = 1;
  }
  herc::PortOut8(herc::kConfigPort, 0x01);
  for (uint8_t r = 0; r < 10; ++r)
    if (r != 8) WriteCrtc(r, kGraphicsCrtc[r]);
  herc::PortOut8(herc::kModePort, 0x0A);
  st.graphics_on = 1;
}

// Also drops the layout, so the next write chooses panes afresh; the probe's answer and the
// graphics flag stay.
void ScreenClear() {
  if (!ScreenPresent()) return;
  std::memset(Page(), 0, kVisiblePageBytes);
  State& st = g_state;
  st.row = st.column = st.pane_count = st.total_rows = st.pane_width = 0;
  st.rows_per_pane = kRowsPerPane;
}

void ScreenFillRect(int x, int y, int width, int height, int mode) {
  if (!ScreenPresent() || !Clip(&x, &y, &width, &height)) return;
  uint8_t* page = Page();
  int first = x / 8, last = (x + width - 1) / 8;
  // The masks keep pixels outside the rectangle untouched. For x 1 and width 2 they are 0x7F and
  // 0xE0, and as both ends share a byte they combine to 0x60, pixels 1 and 2.
  uint8_t first_mask = static_cast<uint8_t>(0xFF >> (x % 8));
  uint8_t last_mask = static_cast<uint8_t>(0xFF << (7 - (x + width - 1) % 8));
  if (first == last) first_mask &= last_mask;
  int offset = LineOffset(y);
  for (int line = 0; line < height; ++line, offset = NextLine(offset)) {
    uint8_t* p = page + offset;
    for (int b = first; b <= last; ++b) {
      uint8_t mask = b == first ? first_mask : b == last ? last_mask : 0xFF;
      if (mode == -1) p[b] ^= mask;
      else if (mode == 0) p[b] &= static_cast<uint8_t>(~mask);
      else p[b] |= mask;
    }
  }
}

void ScreenBlit(const uint8_t* source, int stride, int x, int y, int width, int height) {
  if (!ScreenPresent() || source == nullptr) return;
  // Clip moves x and y, but source pixels are still counted from the unclipped corner.
  int origin_x = x, origin_y = y;
  if (!Clip(&x, &y, &width, &height)) return;
  uint8_t* page = Page();
  int skip_x = x - origin_x;  // source pixels left of the screen
  int limit = (skip_x + width + 7) / 8;
  const uint8_t* row = source + static_cast<size_t>(y - origin_y) * stride;
  int first = x / 8, last = (x + width - 1) / 8;
  uint8_t first_mask = static_cast<uint8_t>(0xFF >> (x % 8));
  uint8_t last_mask = static_cast<uint8_t>(0xFF << (7 - (x + width - 1) % 8));
  if (first == last) first_mask &= last_mask;
  int offset = LineOffset(y);
  for (int line = 0; line < height; ++line, offset = NextLine(offset), row += stride) {
    uint8_t* p = page + offset;
    for (int b = first; b <= last; ++b) {
      uint8_t bits = SourceByte(row, 8 * b - origin_x, limit);
      uint8_t mask = b == first ? first_mask : b == last ? last_mask : 0xFF;
      // The copy is opaque: dark source pixels clear the screen, which lets text replace the lit
      // bar.
      p[b] = static_cast<uint8_t>((p[b] & ~mask) | (bits & mask));
    }
  }
}

void ScreenDrawText(const char* text, int count, int x, int y) {
  if (!ScreenPresent() || text == nullptr) return;
  if (y >= kScreenHeight || y + kGlyphRows <= 0) return;
  if (count == -1) count = static_cast<int>(std::min<size_t>(std::strlen(text), 1000));
  count = std::min(count, 1000);
  if (x < 0) {
    // Whole characters left of the screen are skipped, and the blit clips the rest: x -13 drops 2
    // and leaves x at -1.
    int drop = (-x) / 6;
    text += std::min(drop, std::max(count, 0));
    count -= drop;
    x += 6 * drop;
  }
  // The division rounds down, so a character cut by the right edge is kept: two characters at x
  // 715 leave one.
  int beyond = (x + 6 * count - kScreenWidth) / 6;
  if (beyond > 0) count -= beyond;
  if (count <= 0) return;
  const ScreenFont& font = Font6x7();
  for (int i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int glyph = (c >= kFirstGlyph && c <= 127 ? c : 127) - kFirstGlyph;
    int bit = 6 * i, at = bit / 8, shift = bit % 8;
    for (int r = 0; r < kGlyphRows; ++r) {
      uint8_t g = font[static_cast<size_t>(glyph * kGlyphRows + r)];
      // Keeps the pixels of the glyphs before this one. Character 1 starts at bit 6: the mask is
      // 0xFC, two of its pixels go in this byte and four in the next. At shift 0 the mask is 0,
      // which discards an earlier call's leftovers.
      uint8_t keep = static_cast<uint8_t>(0xFF << (8 - shift));
      g_line[r][at] = static_cast<uint8_t>((g_line[r][at] & keep) | (g >> shift));
      g_line[r][at + 1] = static_cast<uint8_t>(g << (8 - shift));
    }
  }
  ScreenBlit(&g_line[0][0], kLineBufferStride, x, y, 6 * count, kGlyphRows);
}

void ScreenWrite(const char* text, size_t count) {
  if (text == nullptr || !ScreenPresent()) return;
  State& st = g_state;
  if (!st.graphics_on) {
    ScreenSetGraphics();
    ScreenClear();
  }
  while (count != 0) {
    if (*text == 0) return;
    uint32_t segment = 0;
    if (*text == '\n') {
      ++text;
      --count;
      Layout(st, st.column);
    } else {
      size_t n = 0;
      while (n < count && text[n] != 0 && text[n] != '\n') ++n;
      // Characters already on the row count too, so a line written in pieces is laid out by its
      // full length so far.
      Layout(st, st.column + static_cast<uint32_t>(std::min<size_t>(n, 0xFFFF)));
      segment = static_cast<uint32_t>(std::min<size_t>(n, st.pane_width - st.column));
    }
    // Either a newline was taken or the row is full. A full row consumes no text here; the next
    // pass continues at column 0. A line that exactly fills its row therefore ends only once, at
    // its newline.
    if (segment == 0) {
      EndRow(st);
      continue;
    }
    int pane_pixels = 6 * static_cast<int>(st.pane_width) + 1;
    int x = static_cast<int>(st.row / st.rows_per_pane) * pane_pixels + 6 * static_cast<int>(st.column);
    int y = static_cast<int>(st.row % st.rows_per_pane) * kGlyphRows;
    ScreenDrawText(text, static_cast<int>(segment), x, y);
    st.column += segment;
    text += segment;
    count -= segment;
  }
}

ScreenLayout GetScreenLayout() {
  const State& st = g_state;
  return {st.pane_count, st.total_rows, st.pane_width, st.row, st.column};
}

char ScreenCharAt(const herc::Picture& picture, int x, int y) {
  if (x < 0 || y < 0 || x + kGlyphWidth > picture.width || y + kGlyphRows > picture.height) return '?';
  const ScreenFont& font = Font6x7();
  // The first glyph in code order whose 42 pixels all match, lit and dark alike, is the answer.
  for (int g = 0; g < kGlyphCount; ++g) {
    bool same = true;
    for (int r = 0; r < kGlyphRows && same; ++r)
      for (int c = 0; c < kGlyphWidth && same; ++c)
        same = picture.Lit(x + c, y + r) == (((font[static_cast<size_t>(g * kGlyphRows + r)] << c) & 0x80) != 0);
    if (same) return static_cast<char>(kFirstGlyph + g);
  }
  return '?';
}

std::string ScreenRowText(const herc::Picture& picture, uint32_t row) {
  const State& st = g_state;
  std::string text;
  // No layout yet, so there is no pane to divide by.
  if (st.pane_count == 0) return text;
  int x = static_cast<int>(row / st.rows_per_pane % st.pane_count) * (6 * static_cast<int>(st.pane_width) + 1);
  int y = static_cast<int>(row % st.rows_per_pane) * kGlyphRows;
  for (uint32_t column = 0; column < st.pane_width; ++column, x += 6) text += ScreenCharAt(picture, x, y);
  return text;
}

// Touches only the remembered state; the adapter keeps its mode and picture until the next write.
void ScreenReset() { g_state = State{}; }

}  // namespace diag
