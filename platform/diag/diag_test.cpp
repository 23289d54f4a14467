// Tests of the trace windows: writing through the table, capture, ring limits and silence when
// the service is absent.
#include "platform/diag/diag.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace platform::diag {
namespace {

// Most tests here open a Reader and a Window under the same name, write through the function
// table, and compare finished lines (Lines) with the unfinished tail (Pending). The fixture
// restarts the service around each test and takes the formatter out again, so one installed by a
// test does not reach the next. The last test stands outside the fixture because it starts and
// stops the service itself.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }
  void TearDown() override {
    StopService();
    SetFormatter(nullptr);
  }
  const DiagInterface& t_ = GetDiagInterface();
};

TEST_F(DiagTest, WritesThroughTheTableAreCapturedAsLines) {
  Reader r("A: QUARN");
  Window w = t_.OpenWindow("A: QUARN");
  ASSERT_NE(w, 0u);
  t_.WriteString(w, "mount ");
  // The hex writers have a fixed width: 0x1AB keeps its low byte and reads AB, while 0x12 below is
  // padded to 00000012.
  t_.WriteHex8(w, 0x1AB);
  t_.WriteChar(w, ' ');
  t_.WriteHex16(w, 0xBEEF);
  t_.WriteChar(w, ' ');
  t_.WriteHex32(w, 0x12);
  t_.WriteChar(w, ' ');
  t_.WriteDecimal(w, -42);
  t_.WriteChar(w, '\n');
  t_.WriteWideString(w, u"caf\u00E9\n");
  // A character without a narrow form becomes one underscore. With no newline after it, it stays
  // in Pending, and the null string that follows adds nothing.
  t_.WriteWideChar(w, u'\u4E00');
  t_.WriteString(w, nullptr);
  t_.NoOp();
  t_.NoOp2();
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"mount AB BEEF 00000012 -42", "caf_"}));
  EXPECT_EQ(r.Pending(), "_");
  t_.ReleaseWindow(w);
  EXPECT_EQ(r.Lines().size(), 2u);  // the reader keeps the window
}

TEST_F(DiagTest, NamesCompareOver49CharactersAndNullIsTheMainWindow) {
  // The names differ in their 50th character, just past the compared part, so both calls must give
  // the same window.
  std::string long_a = std::string(49, 'x') + "A", long_b = std::string(49, 'x') + "B";
  Window a = t_.OpenWindow(long_a.c_str()), b = t_.OpenWindow(long_b.c_str());
  EXPECT_EQ(a, b);
  EXPECT_EQ(t_.OpenWindow(nullptr), t_.OpenWindow(""));
  EXPECT_NE(t_.OpenWindow("other"), a);
}

TEST_F(DiagTest, ReleasedWindowsAreGoneAndDeadHandlesAreIgnored) {
  Window w = t_.OpenWindow("tmp");
  t_.ReleaseWindow(w);
  t_.WriteString(w, "lost\n");  // no longer a live window
  t_.ReleaseWindow(w);
  t_.KeepLines(12345, 1);
  Reader r("tmp");
  EXPECT_TRUE(r.Lines().empty());
}

TEST_F(DiagTest, KeepLinesAndTheRingLimit) {
  Reader r("ring");
  Window w = t_.OpenWindow("ring");
  for (int i = 0; i < 5; ++i) t_.WriteString(w, ("line " + std::to_string(i) + "\n").c_str());
  t_.KeepLines(w, 2);
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"line 3", "line 4"}));
  // Each write is 99 characters plus a newline, so 100 bytes. The division rounds down because an
  // oldest line that is partly overwritten does not count.
  std::string hundred(99, 'y');
  for (int i = 0; i < 1000; ++i) t_.WriteString(w, (hundred + "\n").c_str());
  EXPECT_EQ(r.Lines().size(), kRingBytes / 100);
  t_.ReleaseWindow(w);
}

int Format(char* buf, uint32_t size, const char* fmt, va_list args) {
  return std::vsnprintf(buf, size, fmt, args);
}

TEST_F(DiagTest, PrintfUsesTheInstalledFormatterWithinItsBuffer) {
  Reader r("fmt");
  Window w = t_.OpenWindow("fmt");
  SetFormatter(&Format);
  t_.Printf(w, "%s=%d\n", "drive", 5);
  std::string huge(5000, 'h');
  // The newline is cut off with the rest, so the 1023 characters that fit remain pending and the
  // line count stays at one.
  t_.Printf(w, "%s\n", huge.c_str());  // cut at the buffer, never past it
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "drive=5");
  EXPECT_EQ(r.Pending().size(), 1023u);
  t_.ReleaseWindow(w);
}

TEST(DiagAbsent, StoppedServiceAndMissingTableSilenceWriters) {
  StopService();
  EXPECT_EQ(DiagOpenWindow("x"), 0u);
  TraceWindow none(nullptr, "x");
  EXPECT_FALSE(none.live());
  none.Line("nothing happens");
  TraceWindow stopped(&GetDiagInterface(), "x");
  EXPECT_FALSE(stopped.live());
  stopped.Line("nothing happens");
  // A writer is silent if it was opened while the service was stopped; one opened after this start
  // must work. The inner block ends the reader and writer before the service stops again.
  StartService();
  {
    Reader r("x");
    TraceWindow live(&GetDiagInterface(), "x");
    EXPECT_TRUE(live.live());
    live.Line("written");
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"written"}));
  }
  StopService();
}

}  // namespace
}  // namespace platform::diag
