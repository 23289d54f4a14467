// Tests of the GDI stand-in: shapes cover the pixels GDI covers, raster operations combine
// pictures bit by bit, text lands where its metrics say, and objects do not leak.
#include "platform/gdi/gdi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace platform::gdi {
namespace {

// Checks the drawing calls by painting on small pictures and comparing single pixels or pixel
// counts with values worked out by hand. Most tests use Canvas, which ties a memory DC to a
// surface the test can read directly, so results do not depend on GetPixel. Objects selected into
// a DC are swapped out again before they are deleted. The tests also cover text measurement,
// object counting, and clipping on a surface DC.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

// A memory DC with a white colour bitmap of the given size.
struct Canvas {
  Canvas(int w, int h) {
    dc = CreateCompatibleDC(0);
    surface = std::make_shared<Surface>(w, h);
    bitmap = BitmapFromSurface(surface);
    // The previous bitmap is kept so that the destructor can put it back.
    old = SelectObject(dc, bitmap);
  }
  ~Canvas() {
    // Order matters: the bitmap is deselected first, then the DC goes, then the bitmap handle, so
    // nothing is deleted while still in use.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  // Scans the whole picture, so stray pixels outside the expected shape change the count as well.
  int Count(COLORREF c) const {
    int n = 0;
    for (int y = 0; y < surface->height(); ++y)
      for (int x = 0; x < surface->width(); ++x) n += surface->Pixel(x, y) == c;
    return n;
  }
  HDC dc;
  std::shared_ptr<Surface> surface;
  HBITMAP bitmap;
  HGDIOBJ old;
};

TEST(Gdi, ShapesCoverTheirRectanglesWithoutTheRightAndBottomEdges) {
  Canvas c(20, 20);
  HBRUSH red = CreateSolidBrush(kRed);
  RECT r{2, 3, 7, 9};
  FillRect(c.dc, &r, red);
  // Columns 2 to 6 and rows 3 to 8, that is 7 - 2 by 9 - 3 pixels.
  EXPECT_EQ(c.Count(kRed), 5 * 6);
  EXPECT_EQ(c.surface->Pixel(2, 3), kRed);
  EXPECT_EQ(c.surface->Pixel(6, 8), kRed);
  EXPECT_EQ(c.surface->Pixel(7, 8), kWhite);
  EXPECT_EQ(c.surface->Pixel(6, 9), kWhite);

  // Rectangle: a black frame of the pen around the brush's interior.
  HGDIOBJ old_brush = SelectObject(c.dc, red);
  // Uses the DC's initial pen, expected to be black and one pixel wide. The frame takes columns 10
  // to 14 and rows 10 to 13, leaving (12, 12) to the brush.
  Rectangle(c.dc, 10, 10, 15, 14);
  EXPECT_EQ(c.surface->Pixel(10, 10), kBlack);
  EXPECT_EQ(c.surface->Pixel(14, 13), kBlack);
  EXPECT_EQ(c.surface->Pixel(15, 13), kWhite);
  EXPECT_EQ(c.surface->Pixel(12, 12), kRed);

  // A line leaves out its last point; a dotted pen every other pixel.
  MoveToEx(c.dc, 0, 19, nullptr);
  LineTo(c.dc, 5, 19);
  EXPECT_EQ(c.surface->Pixel(4, 19), kBlack);
  EXPECT_EQ(c.surface->Pixel(5, 19), kWhite);
  SelectObject(c.dc, old_brush);
  DeleteObject(red);
}

TEST(Gdi, PieSlicesGoCounterClockwiseAndEqualRadialsFillTheEllipse) {
  // One pixel larger than the 40 by 40 ellipse box.
  Canvas c(41, 41);
  HBRUSH blue = CreateSolidBrush(kBlue);
  HGDIOBJ old_brush = SelectObject(c.dc, blue);
  // Without an outline, the counts below measure the filled area alone.
  HGDIOBJ old_pen = SelectObject(c.dc, GetStockObject(NULL_PEN));
  // From the right (3 o'clock) counter-clockwise to the top (12 o'clock): the upper right
  // quarter.
  Pie(c.dc, 0, 0, 40, 40, 40, 20, 20, 0);
  // The centre is (20, 20), so the probes lie in the upper right, upper left and lower right
  // quarters.
  EXPECT_EQ(c.surface->Pixel(30, 10), kBlue);
  EXPECT_EQ(c.surface->Pixel(10, 10), kWhite);
  EXPECT_EQ(c.surface->Pixel(30, 30), kWhite);
  int quarter = c.Count(kBlue);
  // Wiped so that the second count does not include the first slice.
  c.surface->Fill(kWhite);
  Pie(c.dc, 0, 0, 40, 40, 40, 20, 40, 20);
  int whole = c.Count(kBlue);
  EXPECT_NEAR(static_cast<double>(quarter) / whole, 0.25, 0.03);
  // The area is about 1257 pixels; the margin of 40 allows for the stepped edge.
  EXPECT_NEAR(whole, 3.14159 * 20 * 20, 40);
  SelectObject(c.dc, old_pen);
  SelectObject(c.dc, old_brush);
  DeleteObject(blue);
}

TEST(Gdi, RasterOperationsCombinePicturesAndMasksLeaveTheTransparentColour) {
  struct Case {
    uint32_t rop;
    COLORREF src, dst, want;
  };
  // Each expected colour is the operation applied per channel. For SRCAND: 0xF0 & 0x3C = 0x30,
  // 0x0F & 0xFF = 0x0F and 0xFF & 0x00 = 0. The last three rows must ignore their source colour.
  const Case cases[] = {
      {SRCCOPY, kRed, kBlue, kRed},
      {SRCAND, RGB(0xF0, 0x0F, 0xFF), RGB(0x3C, 0xFF, 0x00), RGB(0x30, 0x0F, 0x00)},
      {SRCPAINT, RGB(0xF0, 0x00, 0x01), RGB(0x0F, 0x10, 0x02), RGB(0xFF, 0x10, 0x03)},
      {SRCINVERT, RGB(0xFF, 0x0F, 0x00), RGB(0x0F, 0x0F, 0xAA), RGB(0xF0, 0x00, 0xAA)},
      {NOTSRCCOPY, RGB(0xFF, 0x00, 0x0F), kBlack, RGB(0x00, 0xFF, 0xF0)},
      {DSTINVERT, kBlack, RGB(0x0F, 0xF0, 0x00), RGB(0xF0, 0x0F, 0xFF)},
      {BLACKNESS, kWhite, kRed, kBlack},
      {WHITENESS, kBlack, kRed, kWhite},
  };
  Canvas src(4, 4), dst(4, 4);
  for (const Case& k : cases) {
    // Names the failing operation in the output, since all cases share the same assertions.
    SCOPED_TRACE(k.rop);
    src.surface->Fill(k.src);
    dst.surface->Fill(k.dst);
    ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, k.rop));
    EXPECT_EQ(dst.surface->Pixel(1, 1), k.want);
  }

  // The transparent-bitmap technique: a monochrome mask made from the picture with the
  // transparent colour as background, then SRCINVERT, SRCAND, SRCINVERT.
  Canvas picture(4, 1), screen(4, 1);
  const COLORREF pic[4] = {RGB(0, 255, 0), kRed, RGB(0, 255, 0), kBlue};
  for (int x = 0; x < 4; ++x) picture.surface->SetPixel(x, 0, pic[x]);
  screen.surface->Fill(RGB(10, 20, 30));
  HDC mask_dc = CreateCompatibleDC(0);
  HBITMAP mask = CreateBitmap(4, 1, 1, 1, nullptr);
  HGDIOBJ old_mask = SelectObject(mask_dc, mask);
  // On a colour to monochrome copy, source pixels equal to the source DC's background become white
  // and the rest black. With green as background the mask reads white, black, white, black.
  SetBkColor(picture.dc, RGB(0, 255, 0));
  BitBlt(mask_dc, 0, 0, 4, 1, picture.dc, 0, 0, SRCCOPY);
  // These colours expand the mask to all zeros or all ones on the way back to colour, which SRCAND
  // needs to clear or keep a pixel whole.
  SetTextColor(screen.dc, kBlack);
  SetBkColor(screen.dc, kWhite);
  // Pixel 0: (10, 20, 30) XOR green gives (10, 235, 30), the white mask keeps it, and the second
  // XOR restores (10, 20, 30). Pixel 1: the black mask clears it to 0, so the second XOR leaves
  // plain red.
  BitBlt(screen.dc, 0, 0, 4, 1, picture.dc, 0, 0, SRCINVERT);
  BitBlt(screen.dc, 0, 0, 4, 1, mask_dc, 0, 0, SRCAND);
  BitBlt(screen.dc, 0, 0, 4, 1, picture.dc, 0, 0, SRCINVERT);
  EXPECT_EQ(screen.surface->Pixel(0, 0), RGB(10, 20, 30));
  EXPECT_EQ(screen.surface->Pixel(1, 0), kRed);
  EXPECT_EQ(screen.surface->Pixel(2, 0), RGB(10, 20, 30));
  EXPECT_EQ(screen.surface->Pixel(3, 0), kBlue);
  SelectObject(mask_dc, old_mask);
  DeleteObject(mask);
  DeleteDC(mask_dc);

  // StretchBlt doubles each pixel.
  Canvas big(8, 2);
  // Destination columns 2 and 3 both map to source column 1, column 7 maps to 3, and both rows
  // read row 0.
  StretchBlt(big.dc, 0, 0, 8, 2, picture.dc, 0, 0, 4, 1, SRCCOPY);
  EXPECT_EQ(big.surface->Pixel(2, 1), kRed);
  EXPECT_EQ(big.surface->Pixel(3, 0), kRed);
  EXPECT_EQ(big.surface->Pixel(7, 1), kBlue);
}

TEST(Gdi, TextLandsInsideItsExtentAndWordBreaksWrapAtTheWidth) {
  Canvas c(200, 60);
  SIZE size;
  ASSERT_TRUE(GetTextExtentPoint32A(c.dc, "Format", 6, &size));
  TEXTMETRICA tm;
  ASSERT_TRUE(GetTextMetricsA(c.dc, &tm));
  EXPECT_EQ(size.cy, tm.tmHeight);
  // Ranges instead of exact values leave some room in the metrics of the initial font.
  EXPECT_GE(tm.tmAveCharWidth, 5);
  EXPECT_LE(tm.tmAveCharWidth, 7);
  EXPECT_GE(tm.tmHeight, 12);
  EXPECT_LE(tm.tmHeight, 15);
  // Keeps the background unpainted, so dark pixels can come only from the letters.
  SetBkMode(c.dc, TRANSPARENT);
  TextOutA(c.dc, 10, 10, "Format", 6);
  int dark_inside = 0, dark_outside = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 200; ++x) {
      COLORREF p = c.surface->Pixel(x, y);
      bool dark = GetRValue(p) < 128;
      bool inside = x >= 10 && x < 10 + size.cx && y >= 10 && y < 10 + size.cy;
      (inside ? dark_inside : dark_outside) += dark;
    }
  // Makes sure something was drawn; otherwise the check for no dark pixels outside would pass on
  // an empty picture.
  EXPECT_GT(dark_inside, 20);
  EXPECT_EQ(dark_outside, 0);

  RECT r{0, 0, 60, 0};
  int h = DrawTextA(c.dc, "one two three four", -1, &r, DT_WORDBREAK | DT_CALCRECT);
  // The height must be a whole number of lines, and at least two, as the text has to wrap at 60
  // pixels.
  EXPECT_EQ(h % tm.tmHeight, 0);
  EXPECT_GE(h / tm.tmHeight, 2);
  EXPECT_LE(r.right, 60);
  // Starts with no width, so the right edge afterwards is the measured text width.
  RECT single{0, 0, 0, 0};
  DrawTextA(c.dc, "&Eject", -1, &single, DT_SINGLELINE | DT_CALCRECT);
  SIZE eject;
  GetTextExtentPoint32A(c.dc, "Eject", 5, &eject);
  EXPECT_EQ(single.right, eject.cx);  // the prefix character takes no room
}

TEST(Gdi, ObjectsAreCountedUntilDeletedAndStockObjectsStay) {
  // Counts are compared with this starting value, because other live objects may already exist.
  size_t before = LiveObjectCount();
  HPEN pen = CreatePen(PS_SOLID, 1, kRed);
  HBRUSH brush = CreateSolidBrush(kRed);
  HFONT font = CreateFontA(-16, 0, 0, 0, FW_BOLD, false, false, false, 0, 0, 0, 0, 0, "Arial");
  EXPECT_EQ(LiveObjectCount(), before + 3);
  EXPECT_EQ(GetObjectType(pen), 1);
  EXPECT_EQ(GetObjectType(brush), 2);
  EXPECT_EQ(GetObjectType(font), 6);
  LOGFONTA log;
  // The return value is the number of bytes written, here the full structure.
  EXPECT_EQ(GetObjectA(font, sizeof log, &log), static_cast<int>(sizeof log));
  EXPECT_EQ(log.lfHeight, -16);
  EXPECT_FALSE(DeleteObject(GetStockObject(BLACK_BRUSH)));
  EXPECT_FALSE(DeleteObject(GetSysColorBrush(COLOR_BTNFACE)));
  for (HGDIOBJ o : {pen, brush, font}) EXPECT_TRUE(DeleteObject(o));
  EXPECT_EQ(LiveObjectCount(), before);
  EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(212, 208, 200));
}

TEST(Gdi, SurfaceDcsDrawOnlyInsideTheirClipFromTheirOrigin) {
  auto surface = std::make_shared<Surface>(30, 30);
  // Logical (0, 0) is surface pixel (10, 10), and the clip allows surface columns and rows 10 to
  // 19.
  HDC dc = CreateSurfaceDC(surface, POINT{10, 10}, RECT{10, 10, 20, 20});
  // In surface coordinates this spans 0 to 49, more than the whole picture, so pixels still white
  // afterwards were spared by the clip.
  RECT all{-10, -10, 40, 40};
  FillRect(dc, &all, GetStockObject(BLACK_BRUSH));
  EXPECT_EQ(surface->Pixel(10, 10), kBlack);
  EXPECT_EQ(surface->Pixel(19, 19), kBlack);
  EXPECT_EQ(surface->Pixel(9, 10), kWhite);
  EXPECT_EQ(surface->Pixel(20, 20), kWhite);
  EXPECT_EQ(GetPixel(dc, 0, 0), kBlack);
  // Logical (10, 10) is surface (20, 20), just past the clip's exclusive edge.
  EXPECT_EQ(GetPixel(dc, 10, 10), CLR_INVALID);
  RECT box;
  GetClipBox(dc, &box);
  // The clip is reported in logical coordinates: 10 - 10 = 0 and 20 - 10 = 10.
  EXPECT_EQ(box, (RECT{0, 0, 10, 10}));
  DeleteDC(dc);
  std::string path = (std::filesystem::temp_directory_path() / "gdi_test_surface.png").string();
  // The test's own shared pointer keeps the surface alive after the DC is gone.
  EXPECT_TRUE(surface->WritePng(path));
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace platform::gdi
