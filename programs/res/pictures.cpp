// The library's pictures, drawn once when the library is loaded: the disc and tape icons, the
// product icon, the hand cursor of the link buttons, the menu bitmap and the OEM logo (normal
// and under the mouse) whose green background is drawn transparent.
#include <cstring>
#include <functional>
#include <memory>

#include "programs/res/internal.h"

namespace vynwcres::detail {

namespace {

namespace g = platform::gdi;
namespace u = platform::user;

// Pixels of exactly this colour are left out when an icon is shown. It is not plain black because
// the shapes are outlined with the black default pen, and those outlines would vanish.
constexpr g::COLORREF kIconClear = g::RGB(1, 2, 3);
constexpr g::COLORREF kLogoClear = g::RGB(0, 255, 0);

// Draws into a new picture of the given size, filled with `background`.
std::shared_ptr<g::Surface> Draw(int w, int h, g::COLORREF background,
                                 const std::function<void(g::HDC)>& paint) {
  // The bitmap handle gives GDI access to the surface, so what `paint` draws ends up in `s`, which
  // outlives the handle. The context is valid only during the call to `paint`.
  auto s = std::make_shared<g::Surface>(w, h);
  s->Fill(background);
  g::HBITMAP bm = g::BitmapFromSurface(s);
  g::HDC dc = g::CreateCompatibleDC(0);
  g::HGDIOBJ old = g::SelectObject(dc, bm);
  paint(dc);
  // The old bitmap goes back first, because GDI does not delete an object that is still selected
  // into a context.
  g::SelectObject(dc, old);
  g::DeleteDC(dc);
  g::DeleteObject(bm);
  return s;
}

// Runs `shape` with the fill colour selected and then restores the previous brush, so calls can
// follow one another without leaking brushes. Only the inside takes the colour; outlines come from
// the current pen.
void Brushed(g::HDC dc, g::COLORREF fill, const std::function<void()>& shape) {
  g::HBRUSH b = g::CreateSolidBrush(fill);
  g::HGDIOBJ old = g::SelectObject(dc, b);
  shape();
  g::SelectObject(dc, old);
  g::DeleteObject(b);
}

// Painted from the largest circle to the smallest, each over the one before. At size 32 they span
// 1 to 31, 8 to 24 and 13 to 19.
void Disc(g::HDC dc, int size) {
  Brushed(dc, g::RGB(200, 205, 215), [&] { g::Ellipse(dc, 1, 1, size - 1, size - 1); });
  Brushed(dc, g::RGB(150, 170, 220), [&] { g::Ellipse(dc, size / 4, size / 4, size - size / 4, size - size / 4); });
  Brushed(dc, g::RGB(255, 255, 255), [&] { g::Ellipse(dc, size / 2 - 3, size / 2 - 3, size / 2 + 3, size / 2 + 3); });
}

std::shared_ptr<g::Surface> DiscIcon() { return Draw(32, 32, kIconClear, [](g::HDC dc) { Disc(dc, 32); }); }

std::shared_ptr<g::Surface> TapeIcon() {
  return Draw(32, 32, kIconClear, [](g::HDC dc) {
    Brushed(dc, g::RGB(60, 60, 70), [&] { g::Rectangle(dc, 2, 7, 30, 25); });
    Brushed(dc, g::RGB(230, 230, 230), [&] {
      g::Ellipse(dc, 6, 11, 14, 19);
      g::Ellipse(dc, 18, 11, 26, 19);
    });
  });
}

std::shared_ptr<g::Surface> ProductIcon() {
  return Draw(32, 32, kIconClear, [](g::HDC dc) {
    Disc(dc, 32);
    Brushed(dc, g::RGB(230, 120, 20), [&] {
      g::POINT pen[4] = {{18, 30}, {30, 8}, {31, 10}, {20, 31}};
      g::Polygon(dc, pen, 4);
    });
  });
}

std::shared_ptr<g::Surface> HandCursor() {
  return Draw(32, 32, kIconClear, [](g::HDC dc) {
    Brushed(dc, g::RGB(255, 255, 255), [&] {
      g::POINT hand[] = {{6, 0}, {9, 0}, {9, 8}, {17, 9}, {19, 11}, {19, 19}, {15, 23},
                         {7, 23}, {1, 14}, {2, 12}, {6, 14}};
      // The count comes from the array, so points can be added without changing this call.
      g::Polygon(dc, hand, sizeof hand / sizeof hand[0]);
    });
  });
}

std::shared_ptr<g::Surface> MenuBitmap() {
  // The menu colour is read once, at drawing time, and becomes part of the picture. That is why
  // AddPictures gives it CLR_INVALID, no transparent colour.
  return Draw(13, 13, g::GetSysColor(g::COLOR_MENU), [](g::HDC dc) { Disc(dc, 13); });
}

std::shared_ptr<g::Surface> Logo(bool hot) {
  return Draw(96, 32, kLogoClear, [hot](g::HDC dc) {
    // Leaves the top and bottom four rows in the background green, which become transparent. Only
    // the fill depends on `hot`, so both logos have the same outline.
    Brushed(dc, hot ? g::RGB(40, 90, 200) : g::RGB(20, 50, 130), [&] { g::Rectangle(dc, 0, 4, 96, 28); });
    g::LOGFONTA log;
    log.lfHeight = -14;
    log.lfWeight = g::FW_BOLD;
    std::strcpy(log.lfFaceName, "Arial");
    g::HFONT font = g::CreateFontIndirectA(&log);
    g::HGDIOBJ old = g::SelectObject(dc, font);
    g::SetBkMode(dc, g::TRANSPARENT);
    g::SetTextColor(dc, g::RGB(255, 255, 255));
    g::RECT r{0, 4, 96, 28};
    // DT_VCENTER works only together with DT_SINGLELINE, and -1 means the text ends at its zero
    // byte.
    g::DrawTextA(dc, "Quillon", -1, &r, g::DT_SINGLELINE | g::DT_CENTER | g::DT_VCENTER | g::DT_NOPREFIX);
    g::SelectObject(dc, old);
    g::DeleteObject(font);
  });
}

}  // namespace

void AddPictures(u::ResourceTable* table) {
  table->icons[2107] = {DiscIcon(), kIconClear};
  table->icons[2108] = {TapeIcon(), kIconClear};
  table->icons[4000] = {ProductIcon(), kIconClear};
  // Cursors have their own table, so 2093 does not clash with the link button of that id on the
  // property page.
  table->cursors[2093] = {HandCursor(), kIconClear};
  table->bitmaps[1000] = {MenuBitmap(), g::CLR_INVALID};
  table->bitmaps[1001] = {MenuBitmap(), g::CLR_INVALID};
  table->bitmaps[1002] = {Logo(false), kLogoClear};
  table->bitmaps[1003] = {Logo(true), kLogoClear};
}

}  // namespace vynwcres::detail
