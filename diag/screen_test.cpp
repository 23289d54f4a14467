// The second screen: the adapter's probe and graphics mode, drawing and clipping, the 6x7 text
// and the pane layout of the echoed main window, read back from the monitor's picture.
#include "diag/screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "diag/screen_font.h"
#include "diag/service.h"
#include "platform/core/fuzz_seed.h"
#include "platform/herc/herc.h"
#include "runtime/names.h"

namespace diag {
namespace {

namespace herc = platform::herc;

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScreenReset();
    herc::InstallAdapter(&adapter_);
  }
  void TearDown() override {
    herc::InstallAdapter(nullptr);
    ScreenReset();
  }
  herc::Picture Picture() const { return adapter_.Render(); }

  static char CharAt(const herc::Picture& p, int x, int y) { return ScreenCharAt(p, x, y); }
  // `n` characters of a row of the panes from `column` on.
  static std::string TextAt(const herc::Picture& p, uint32_t row, uint32_t column, int n) {
    return ScreenRowText(p, row).substr(column, static_cast<size_t>(n));
  }
  static bool RowLit(const herc::Picture& p, uint32_t row) {
    ScreenLayout l = GetScreenLayout();
    int x = static_cast<int>(row / kRowsPerPane % l.pane_count * (6 * l.pane_width + 1));
    int y = static_cast<int>(row % kRowsPerPane) * kGlyphRows;
    for (int dy = 0; dy < kGlyphRows; ++dy)
      for (int dx = 0; dx < static_cast<int>(6 * l.pane_width + 1); ++dx)
        if (!p.Lit(x + dx, y + dy)) return false;
    return true;
  }
  static void Write(const std::string& text) {
    platform::testing::SaveFuzzSeed("screen_fuzz", text);
    ScreenWrite(text.data(), text.size());
  }

  herc::Adapter adapter_;
};

TEST_F(ScreenTest, WithoutAnAdapterNothingHappens) {
  herc::InstallAdapter(nullptr);
  Write("abc\n");
  EXPECT_FALSE(ScreenPresent());
  EXPECT_EQ(GetScreenLayout().pane_count, 0u);
  // The answer holds: an adapter that appears later is not probed again.
  herc::InstallAdapter(&adapter_);
  Write("abc\n");
  EXPECT_FALSE(ScreenPresent());
  EXPECT_FALSE(adapter_.graphics());
}

TEST_F(ScreenTest, FirstWriteSwitchesToGraphicsAndKeepsTheProbedRegister) {
  adapter_.Out16(herc::kCrtcIndexPort, 0x770F);
  Write("x");
  EXPECT_TRUE(adapter_.graphics());
  EXPECT_TRUE(adapter_.display_on());
  herc::Picture p = Picture();
  EXPECT_EQ(p.width, kScreenWidth);
  EXPECT_EQ(p.height, kScreenHeight);
  // Registers 10 to 15 keep the text-mode values; 8 too.
  EXPECT_EQ(adapter_.crtc(10), 0x0B);
  EXPECT_EQ(adapter_.crtc(11), 0x0C);
  EXPECT_EQ(adapter_.crtc(15), 0x00);
}

TEST_F(ScreenTest, PaneLayoutFollowsTheWidestLine) {
  struct Case {
    std::string first, second;
    uint32_t panes, rows, width;
  } cases[] = {
      {"abc\n", "", 37, 1813, 3},
      {"abc\n", "123456789012\n", 9, 441, 13},
      {"\n", "", 10, 490, 11},
      {std::string(30, 'x') + "\n", "", 3, 147, 39},
      {std::string(80, 'x') + "\n", "abc\n", 3, 147, 39},  // never fewer than 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + c.second);
    ScreenReset();
    Write(c.first);
    Write(c.second);
    ScreenLayout l = GetScreenLayout();
    EXPECT_EQ(l.pane_count, c.panes);
    EXPECT_EQ(l.total_rows, c.rows);
    EXPECT_EQ(l.pane_width, c.width);
  }
}

TEST_F(ScreenTest, LongLineContinuesOnTheNextRow) {
  Write(std::string(30, '-') + "\n");
  std::string line = "The quick brown fox jumps over the lazy dog, 0123456789!";
  Write(line + "\n");
  herc::Picture p = Picture();
  EXPECT_EQ(TextAt(p, 1, 0, 39), line.substr(0, 39));
  EXPECT_EQ(TextAt(p, 2, 0, static_cast<int>(line.size() - 39)), line.substr(39));
  EXPECT_EQ(GetScreenLayout().row, 3u);
  EXPECT_EQ(GetScreenLayout().column, 0u);
  // 3 panes of 39 characters and their separators: 705 pixels across.
  EXPECT_EQ(3 * (6 * GetScreenLayout().pane_width + 1), 705u);
}

TEST_F(ScreenTest, EveryPrintableCharacterReadsBack) {
  Write(std::string(30, ' ') + "\n");
  std::string all;
  for (int c = 32; c < 127; ++c) all += static_cast<char>(c);
  Write(all + "\n");
  herc::Picture p = Picture();
  EXPECT_EQ(TextAt(p, 1, 0, 39) + TextAt(p, 2, 0, 39) + TextAt(p, 3, 0, 17), all);
}

TEST_F(ScreenTest, OtherCodesShowTheHouse) {
  Write("a\tb\rc\xC8\x7F\n");
  herc::Picture p = Picture();
  EXPECT_EQ(TextAt(p, 0, 0, 7), "a\x7F" "b\x7F" "c\x7F\x7F");
}

TEST_F(ScreenTest, BarMarksTheOldestRowAndTheCursorCircles) {
  Write(std::string(30, 'a') + "\n");  // 3 panes of 49 rows
  herc::Picture p = Picture();
  EXPECT_TRUE(RowLit(p, 2));  // the row after the cursor's
  EXPECT_FALSE(RowLit(p, 1));
  for (int i = 1; i < 146; ++i) Write("line " + std::to_string(i) + "\n");
  ScreenLayout l = GetScreenLayout();
  ASSERT_EQ(l.row, 146u);  // the last row of the last pane
  p = Picture();
  EXPECT_TRUE(RowLit(p, 0));  // the bar wrapped to the first row of the first pane
  EXPECT_EQ(TextAt(p, 145, 0, 8), "line 145");
  Write("wrapped\n");
  p = Picture();
  EXPECT_EQ(GetScreenLayout().row, 0u);
  EXPECT_EQ(TextAt(p, 146, 0, 7), "wrapped");
  EXPECT_TRUE(RowLit(p, 1));
  Write("again\n");
  p = Picture();
  EXPECT_EQ(TextAt(p, 0, 0, 5), "again");
  EXPECT_FALSE(RowLit(p, 0));
}

TEST_F(ScreenTest, FillAndBlitClipAtTheEdges) {
  Write("\n");
  ScreenClear();
  ScreenFillRect(-5, 0, 10, 1, 1);
  herc::Picture p = Picture();
  for (int x = 0; x < 5; ++x) EXPECT_TRUE(p.Lit(x, 0)) << x;
  EXPECT_FALSE(p.Lit(5, 0));
  ScreenFillRect(715, 345, 20, 20, 1);
  ScreenFillRect(716, 346, 1, 1, -1);
  ScreenFillRect(1, 0, 2, 1, 0);
  p = Picture();
  EXPECT_TRUE(p.Lit(719, 347));
  EXPECT_TRUE(p.Lit(715, 345));
  EXPECT_FALSE(p.Lit(714, 345));
  EXPECT_FALSE(p.Lit(716, 346));
  EXPECT_TRUE(p.Lit(0, 0));
  EXPECT_FALSE(p.Lit(1, 0));
  EXPECT_FALSE(p.Lit(2, 0));
  EXPECT_TRUE(p.Lit(3, 0));

  // A blit left of and above the screen shows its lower right part.
  ScreenClear();
  const uint8_t source[2][2] = {{0x00, 0x00}, {0x0F, 0xF0}};  // row 1: pixels 4 to 11
  ScreenBlit(&source[0][0], 2, -6, -1, 16, 2);
  p = Picture();
  for (int x = 0; x < 10; ++x) EXPECT_EQ(p.Lit(x, 0), x < 6) << x;
  // Text left of the screen drops whole characters and clips the rest.
  ScreenClear();
  ScreenDrawText("AB", 2, -6, 10);
  ScreenDrawText("CD", -1, 715, 20);
  p = Picture();
  EXPECT_EQ(CharAt(p, 0, 10), 'B');
  // Only "C" fits, its last pixel column cut off at the edge.
  EXPECT_TRUE(p.Lit(717, 20) && p.Lit(719, 20) && p.Lit(716, 21));
  EXPECT_FALSE(p.Lit(716, 20));
  EXPECT_FALSE(p.Lit(719, 21));
}

TEST_F(ScreenTest, MainWindowIsEchoedThroughTheService) {
  runtime::NameServiceLoad();
  ASSERT_TRUE(StartTraceService());
  Window other = DiagOpenWindow("Other");
  DiagWriteString(other, "not on the screen\n");
  DiagWriteString(kMainWindow, "mount of drive E: done\n");
  DiagPrintf(kMainWindow, "%s %d\n", "blocks", 42);
  herc::Picture p = Picture();
  ScreenLayout l = GetScreenLayout();
  EXPECT_EQ(l.row, 4u);
  EXPECT_EQ(TextAt(p, 0, 0, 16), "KWDIAG activated");
  EXPECT_EQ(TextAt(p, 1, 0, 23), "new _DIAGWINDOW(Other) ");
  EXPECT_EQ(TextAt(p, 2, 0, 22), "mount of drive E: done");
  EXPECT_EQ(TextAt(p, 3, 0, 9), "blocks 42");
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  std::string folder = std::string(tmp ? tmp : "/tmp") + "/screen";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(adapter_.WritePng(folder + "/main_window.png"));
  DiagReleaseWindow(other);
  StopTraceService();
  runtime::NameServiceUnload();
}

}  // namespace
}  // namespace diag
