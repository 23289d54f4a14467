// The custom controls drawn for real: the tests read the pixels of the window pictures.
#include "programs/uilib/controls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/user/dialog.h"
#include "programs/res/vynwcres.h"

namespace uilib {
namespace {

namespace u = platform::user;

std::string Artefact(const std::string& name) {
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  std::string folder = std::string(tmp ? tmp : "/tmp") + "/controls";
  std::filesystem::create_directories(folder);
  return folder + "/" + name + ".png";
}

// A borderless top-level window holding one control at (10, 10): its picture's pixels are the
// control's at an offset of 10.
class Host {
 public:
  Host(const char* cls, int w, int h, uint32_t style = 0) {
    EXPECT_TRUE(RegisterStatusBarClass());
    EXPECT_TRUE(RegisterControlClasses());
    frame_ = u::CreateWindowExA(0, "Static", "", u::WS_POPUP | u::WS_VISIBLE, 0, 0, w + 20, h + 20, 0, 0, 0, nullptr);
    control = u::CreateWindowExA(0, cls, "", u::WS_CHILD | u::WS_VISIBLE | style, 10, 10, w, h, frame_, 1, 0, nullptr);
  }
  ~Host() { u::DestroyWindow(frame_); }
  void Set(uint32_t a, uint32_t b) {
    uint32_t values[2] = {a, b};
    u::SendMessage(control, CTL_SETVALUES, 0, reinterpret_cast<u::LParam>(values));
    u::PaintPending();
  }
  gdi::COLORREF Pixel(int x, int y) {
    u::PaintPending();
    return u::GetWindowPicture(frame_)->Pixel(x + 10, y + 10);
  }
  void Snap(const std::string& name) {
    u::PaintPending();
    u::GetWindowPicture(frame_)->WritePng(Artefact(name));
  }
  u::Hwnd control = 0;

 private:
  u::Hwnd frame_ = 0;
};

gdi::COLORREF Sys(int i) { return gdi::GetSysColor(i); }

// The filled width of a status bar: highlight pixels along its middle row.
int Filled(Host& host, int width) {
  int n = 0;
  for (int x = 0; x < width; ++x) n += host.Pixel(x, 5) == Sys(gdi::COLOR_HIGHLIGHT);
  return n;
}

TEST(StatusBarControl, FillsInProportionToRangeAndPosition) {
  struct Case {
    uint32_t range, position;
    int filled;  // of an inside of 100 pixels
  } cases[] = {
      {4, 1, 25},            // proportion
      {4, 4, 100},           // the whole range: full
      {1000, 1, 1},          // a tiny position still shows
      {1000, 999, 99},       // an unfinished bar never looks full
      {0, 0, 0},             // range 0 counts as 1
      {10, 20, 100},         // a position above the range counts as the range
      {0xFFFFFFFF, 0x7FFFFFFF, 49},  // halved together before the division
  };
  for (const Case& c : cases) {
    Host host(vynwcres::kStatusBarClass, 102, 12);
    host.Set(c.range, c.position);
    EXPECT_EQ(Filled(host, 102), c.filled) << c.range << " " << c.position;
  }
  Host host(vynwcres::kStatusBarClass, 102, 12);
  host.Set(4, 3);
  host.Snap("status_bar");
  // The frame: shadow on top and left, button highlight at the bottom and right.
  EXPECT_EQ(host.Pixel(0, 0), Sys(gdi::COLOR_BTNSHADOW));
  EXPECT_EQ(host.Pixel(0, 5), Sys(gdi::COLOR_BTNSHADOW));
  EXPECT_EQ(host.Pixel(101, 5), Sys(gdi::COLOR_BTNHIGHLIGHT));
  EXPECT_EQ(host.Pixel(50, 11), Sys(gdi::COLOR_BTNHIGHLIGHT));
  EXPECT_EQ(host.Pixel(90, 5), Sys(gdi::COLOR_BTNFACE));
}

TEST(StatusBarControl, NeverShrinksAndSurvivesATinyWidth) {
  Host host(vynwcres::kStatusBarClass, 102, 12);
  host.Set(4, 3);
  EXPECT_EQ(Filled(host, 102), 75);
  host.Set(200, 10);  // a new range with a smaller share keeps the bar as wide
  EXPECT_EQ(Filled(host, 102), 75);
  host.Set(200, 180);
  EXPECT_EQ(Filled(host, 102), 90);

  // Width 2 has no inside: the frame alone is drawn, with no division by zero.
  Host narrow(vynwcres::kStatusBarClass, 2, 12);
  narrow.Set(10, 5);
  EXPECT_EQ(narrow.Pixel(0, 5), Sys(gdi::COLOR_BTNSHADOW));
  EXPECT_EQ(narrow.Pixel(1, 5), Sys(gdi::COLOR_BTNHIGHLIGHT));
}

// Counts the pie's top-face colours.
struct Share {
  int used = 0, free = 0;
  double FreeShare() const { return used + free ? static_cast<double>(free) / (used + free) : 0; }
};
Share CountTop(Host& host, int w, int h) {
  Share s;
  int top = (h / 5) * 4;
  for (int y = 0; y < top; ++y)
    for (int x = 0; x < w; ++x) {
      gdi::COLORREF c = host.Pixel(x, y);
      s.used += c == kUsedColour;
      s.free += c == kFreeColour;
    }
  return s;
}

TEST(PieChartControl, ShowsUsedAndFreeInProportion) {
  struct Case {
    uint32_t used, free;
    double free_share;
  } cases[] = {
      {3, 1, 0.25},
      {1, 1, 0.5},
      {1, 3, 0.75},
      {0x20000000, 0x60000000, 0.75},  // above the limit both are halved; the share stays
      {0, 0, 0.0},                     // nothing known: all used
      {5, 0, 0.0},
      {0, 5, 1.0},
  };
  for (const Case& c : cases) {
    Host host(vynwcres::kPieChartClass, 200, 100);
    host.Set(c.used, c.free);
    Share s = CountTop(host, 200, 100);
    EXPECT_GT(s.used + s.free, 200 * 80 * 3 / 4 / 2) << c.used << " " << c.free;
    EXPECT_NEAR(s.FreeShare(), c.free_share, 0.03) << c.used << " " << c.free;
    if (c.used == 3) host.Snap("pie_chart");
  }
}

TEST(PieChartControl, DrawsTheSideBandBelowTheTopFace) {
  Host host(vynwcres::kPieChartClass, 200, 100);
  host.Set(3, 1);
  // A quarter free: the front's left half is the free side colour, its right half the used one.
  int u = 100 / 5, below = 4 * u - 1 + u / 2;
  EXPECT_EQ(host.Pixel(40, below), kFreeSideColour);
  EXPECT_EQ(host.Pixel(160, below), kUsedSideColour);
  EXPECT_EQ(host.Pixel(0, 99), Sys(gdi::COLOR_BTNFACE));
  // Half free: the whole front is free; all free: free too; all used: used.
  struct Case {
    uint32_t used, free;
    gdi::COLORREF left, right;
  } cases[] = {{1, 1, kFreeSideColour, kFreeSideColour},
               {0, 1, kFreeSideColour, kFreeSideColour},
               {1, 0, kUsedSideColour, kUsedSideColour}};
  for (const Case& c : cases) {
    host.Set(c.used, c.free);
    EXPECT_EQ(host.Pixel(40, below), c.left) << c.used << " " << c.free;
    EXPECT_EQ(host.Pixel(160, below), c.right) << c.used << " " << c.free;
  }
}

TEST(DibitControl, SwatchColourFollowsTheStyleBit) {
  for (uint32_t bit : {0u, 1u}) {
    Host host(vynwcres::kDibitClass, 20, 12, bit);
    EXPECT_EQ(host.Pixel(10, 6), bit ? kFreeColour : kUsedColour);
    EXPECT_EQ(host.Pixel(0, 0), Sys(gdi::COLOR_BTNSHADOW));
    EXPECT_EQ(host.Pixel(1, 1), gdi::RGB(0, 0, 0));
    EXPECT_EQ(host.Pixel(18, 5), Sys(gdi::COLOR_BTNFACE));
    EXPECT_EQ(host.Pixel(19, 5), Sys(gdi::COLOR_BTNHIGHLIGHT));
  }
}

TEST(CrackControl, IsAnEtchedLine) {
  Host host(vynwcres::kCrackClass, 50, 4);
  EXPECT_EQ(host.Pixel(20, 0), Sys(gdi::COLOR_BTNSHADOW));
  EXPECT_EQ(host.Pixel(20, 1), Sys(gdi::COLOR_BTNHIGHLIGHT));
  EXPECT_EQ(host.Pixel(20, 2), Sys(gdi::COLOR_BTNFACE));
}

TEST(ControlClasses, RegisterOnceWithTheLibrarysInstanceAndStyles) {
  EXPECT_TRUE(RegisterStatusBarClass());
  EXPECT_TRUE(RegisterStatusBarClass());
  EXPECT_TRUE(RegisterControlClasses());
  EXPECT_TRUE(RegisterControlClasses());
  u::WNDCLASSA wc;
  ASSERT_TRUE(u::GetClassInfoA(vynwcres::kStatusBarClass, &wc));
  EXPECT_EQ(wc.style, 0x400Bu);
  EXPECT_EQ(wc.hInstance, vynwcres::GetResourceHandle());
  ASSERT_TRUE(u::GetClassInfoA(vynwcres::kPieChartClass, &wc));
  EXPECT_EQ(wc.style, 0x000Bu);
}

TEST(DrawTransparentBitmap, LeavesTheTransparentColourUnpainted) {
  constexpr gdi::COLORREF kGreen = gdi::RGB(0, 255, 0), kRed = gdi::RGB(200, 0, 0),
                          kYellow = gdi::RGB(255, 255, 0);
  auto picture = std::make_shared<gdi::Surface>(4, 2);
  picture->Fill(kGreen);
  picture->SetPixel(1, 0, kRed);
  picture->SetPixel(2, 1, kRed);
  gdi::HBITMAP source = gdi::BitmapFromSurface(picture);

  auto target = std::make_shared<gdi::Surface>(8, 4);
  target->Fill(kYellow);
  gdi::HDC dc = gdi::CreateSurfaceDC(target, {0, 0}, {0, 0, 8, 4});
  DrawTransparentBitmap(dc, 0, 0, 8, 4, source, kGreen);  // stretched twice
  gdi::DeleteDC(dc);
  gdi::DeleteObject(source);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      bool red = (x / 2 == 1 && y / 2 == 0) || (x / 2 == 2 && y / 2 == 1);
      EXPECT_EQ(target->Pixel(x, y), red ? kRed : kYellow) << x << "," << y;
    }
}

}  // namespace
}  // namespace uilib
