// Text: fonts through Cairo, extents and metrics, TextOut and DrawText.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gdi/internal.h"

namespace platform::gdi {

using namespace internal;

namespace internal {

// Measures and draws 8-bit text through Cairo for device contexts. The public calls take the lock,
// find the DC and pass its font to the measuring helpers, which share one off-screen context; that
// context keeps the font set last, so each measurement selects its own first. DrawTextA breaks the
// text into lines, strips the '&' marks, positions each line and passes it to Draw, which TextOutA
// uses directly. Text is converted to UTF-8 just before Cairo sees it, so lengths and underline
// positions count the original bytes.
std::string ToUtf8(std::string_view text) {
  // The machine's ANSI code page is Windows-1252; its printable range above 0x7F is taken as
  // Latin-1, which covers every character the programs' texts use.
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two bytes carry the eight bits: 0xE9 becomes 0xC3 0xA9. The loop variable must be
      // unsigned, or such characters would be negative and pass the test for plain ASCII.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Measuring and drawing both come through here, so they use the same face, size and hinting;
// setting an option on one side only would make widths disagree with the drawn text.
void SelectFont(cairo_t* cr, const Font& font) {
  cairo_select_font_face(cr, font.family.c_str(),
                         font.log.lfItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.log.lfWeight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, font.size);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  // Rounds glyph advances to whole pixels, which keeps measured positions in step with the pixel
  // grid.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

}  // namespace internal

namespace {

std::shared_ptr<Dc> DcOf(HDC dc) { return FindAs<Dc>(dc, OBJ_DC); }

// A context for measuring only.
cairo_t* Measurer() {
  // Made once and kept, so callers must not destroy the context, unlike one from Context.
  static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  static cairo_t* cr = cairo_create(surface);
  return cr;
}

struct FontMetrics {
  int ascent, descent, height, average;
};

FontMetrics MetricsOf(const Font& font) {
  cairo_t* cr = Measurer();
  SelectFont(cr, font);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  cairo_text_extents_t te;
  cairo_text_extents(cr, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", &te);
  FontMetrics m;
  // Ascent and descent are rounded up separately, so a line's height has room for both parts.
  m.ascent = static_cast<int>(std::ceil(fe.ascent));
  m.descent = static_cast<int>(std::ceil(fe.descent));
  m.height = m.ascent + m.descent;
  // The sample has 52 letters, and adding 26 rounds to the nearest pixel: an advance of 350 gives
  // 376 / 52 = 7, where plain truncation would give 6.
  m.average = static_cast<int>((te.x_advance + 26) / 52);
  return m;
}

int Width(const Font& font, std::string_view text) {
  if (text.empty()) return 0;
  cairo_t* cr = Measurer();
  SelectFont(cr, font);
  cairo_text_extents_t te;
  std::string utf8 = ToUtf8(text);
  cairo_text_extents(cr, utf8.c_str(), &te);
  return static_cast<int>(std::lround(te.x_advance));
}

// Draws `text` with its top-left at device-independent (x, y) of the DC; `underline` is the
// index of a character to underline, or -1.
void Draw(Dc& d, int x, int y, std::string_view text, int underline) {
  const Font& font = *d.state.font;
  FontMetrics m = MetricsOf(font);
  int width = Width(font, text);
  cairo_t* cr = Context(d);
  if (!cr) return;
  // The background box must be filled before the text, or it would cover the letters.
  if (d.state.bk_mode == OPAQUE) {
    cairo_rectangle(cr, x, y, width, m.height);
    SetSource(cr, d.state.bk);
    cairo_fill(cr);
  }
  SelectFont(cr, font);
  SetSource(cr, d.state.text);
  // Cairo places text by its baseline, so the ascent is added to the top edge: y = 100 with ascent
  // 12 puts the baseline at 112 and the underline on row 113.
  cairo_move_to(cr, x, y + m.ascent);
  std::string utf8 = ToUtf8(text);
  cairo_show_text(cr, utf8.c_str());
  auto line = [&](int from, int to, int row) {
    cairo_rectangle(cr, from, row, std::max(to - from, 1), 1);
    cairo_fill(cr);
  };
  if (font.log.lfUnderline) line(x, x + width, y + m.ascent + 1);
  // The index may lie past the end once DrawTextA has shortened the line for an ellipsis.
  if (underline >= 0 && underline < static_cast<int>(text.size())) {
    // The character's span is the difference between two prefix widths, with it and without it.
    int from = x + Width(font, text.substr(0, underline));
    int to = x + Width(font, text.substr(0, underline + 1));
    line(from, to, y + m.ascent + 1);
  }
  if (font.log.lfStrikeOut) line(x, x + width, y + m.ascent - m.height / 3);
  cairo_destroy(cr);
}

// A line of DrawText after '&' handling: the shown characters and the underlined index.
struct Line {
  std::string text;
  int underline = -1;
};

// A single '&' is removed and marks the next character, "&&" gives one '&', and a trailing '&' is
// kept. "&File" yields "File" with index 0. With several marks the last one wins.
Line StripPrefix(std::string_view raw, bool prefix) {
  Line line;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (prefix && raw[i] == '&' && i + 1 < raw.size()) {
      ++i;
      if (raw[i] != '&') line.underline = static_cast<int>(line.text.size());
    }
    line.text += raw[i];
  }
  return line;
}

// Splits the text into the lines DrawText shows: at line ends, and with word breaks wherever a
// word would pass `width`.
std::vector<std::string> Lines(const Font& font, std::string_view text, uint32_t format, int width,
                               bool prefix) {
  std::vector<std::string> paragraphs;
  if (format & DT_SINGLELINE) {
    std::string one(text);
    std::replace(one.begin(), one.end(), '\n', ' ');
    // Only the line feed became a space, so "a\r\nb" turns into "a b" with one space.
    std::erase(one, '\r');
    paragraphs.push_back(one);
  } else {
    std::string current;
    for (char c : text) {
      if (c == '\r') continue;
      if (c == '\n') {
        paragraphs.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    // Pushed even when empty: empty text still gives one line, and text ending in a line feed
    // gives a blank last one.
    paragraphs.push_back(current);
  }
  if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE)) return paragraphs;
  std::vector<std::string> lines;
  // Lines keep their '&' marks until they are drawn, so widths are taken without them.
  auto shown = [&](const std::string& s) { return Width(font, StripPrefix(s, prefix).text); };
  for (const std::string& p : paragraphs) {
    std::string line;
    size_t i = 0;
    if (p.empty()) lines.push_back("");
    while (i < p.size()) {
      size_t end = p.find(' ', i);
      if (end == std::string::npos) end = p.size();
      std::string word = p.substr(i, end - i);
      std::string candidate = line.empty() ? word : line + " " + word;
      // Words are added until the next would pass the width. A word too wide on its own stays
      // whole on its line, because an empty line accepts any word.
      if (!line.empty() && shown(candidate) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
      i = end + 1;
      if (end == p.size()) break;
    }
    if (!p.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

bool TextOutA(HDC dc, int x, int y, const char* text, int length) {
  if (!text) return false;
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  Draw(*d, x, y, std::string_view(text, length < 0 ? std::strlen(text) : length), -1);
  return true;
}

bool GetTextExtentPoint32A(HDC dc, const char* text, int length, SIZE* size) {
  if (!text || !size) return false;
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  // Without a valid DC the size is still filled in from the default font, though the call returns
  // false. The reference outlives the temporary pointer because the table keeps the stock font.
  const Font& font = d ? *d->state.font : *DefaultFont();
  size->cx = Width(font, std::string_view(text, length < 0 ? std::strlen(text) : length));
  size->cy = MetricsOf(font).height;
  return d != nullptr;
}

bool GetTextMetricsA(HDC dc, TEXTMETRICA* metrics) {
  if (!metrics) return false;
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  FontMetrics m = MetricsOf(*d->state.font);
  metrics->tmAscent = m.ascent;
  metrics->tmDescent = m.descent;
  metrics->tmHeight = m.height;
  // The part of the cell beyond the em: height 15 with size 11 gives 4.
  metrics->tmInternalLeading = std::max(0, m.height - static_cast<int>(d->state.font->size));
  metrics->tmExternalLeading = 0;
  metrics->tmAveCharWidth = m.average;
  metrics->tmMaxCharWidth = Width(*d->state.font, "W");
  metrics->tmWeight = d->state.font->log.lfWeight;
  return true;
}

// Returns the height of all lines in pixels, or 0 on failure. A negative `length` means the text
// ends at its zero byte.
int DrawTextA(HDC dc, const char* text, int length, RECT* rect, uint32_t format) {
  if (!text || !rect) return 0;
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return 0;
  std::string_view all(text, length < 0 ? std::strlen(text) : length);
  const Font& font = *d->state.font;
  bool prefix = !(format & DT_NOPREFIX);
  FontMetrics m = MetricsOf(font);
  std::vector<std::string> lines = Lines(font, all, format, rect->width(), prefix);
  int height = m.height * static_cast<int>(lines.size());
  // Measures only: right and bottom are set to fit the text, left and top stay, and nothing is
  // drawn.
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const std::string& l : lines) widest = std::max(widest, Width(font, StripPrefix(l, prefix).text));
    rect->right = rect->left + widest;
    rect->bottom = rect->top + height;
    return height;
  }
  int y = rect->top;
  if (format & DT_SINGLELINE) {
    // Vertical placement applies to single-line text alone: a 15-pixel line in a height of 20
    // starts 2 below the top.
    if (format & DT_VCENTER) y = rect->top + (rect->height() - m.height) / 2;
    else if (format & DT_BOTTOM) y = rect->bottom - m.height;
  }
  // SaveDC's levels start at 1, so 0 safely means there is nothing to restore.
  int saved = 0;
  if (!(format & DT_NOCLIP)) {
    saved = SaveDC(dc);
    IntersectClipRect(dc, rect->left, rect->top, rect->right, rect->bottom);
  }
  for (const std::string& raw : lines) {
    Line line = StripPrefix(raw, prefix);
    // Characters are dropped from the end until the text and its dots fit. If the dots alone are
    // too wide, the loop stops at empty text and they are still drawn.
    if ((format & DT_END_ELLIPSIS) && Width(font, line.text) > rect->width()) {
      while (!line.text.empty() && Width(font, line.text + "...") > rect->width()) line.text.pop_back();
      line.text += "...";
    }
    int w = Width(font, line.text);
    int x = rect->left;
    if (format & DT_CENTER) x = rect->left + (rect->width() - w) / 2;
    else if (format & DT_RIGHT) x = rect->right - w;
    Draw(*d, x, y, line.text, line.underline);
    y += m.height;
  }
  // Gives the DC back the clip it had before the rectangle was applied.
  if (saved) RestoreDC(dc, saved);
  return height;
}

}  // namespace platform::gdi
