// The trace service: lines and rings, window naming and lifetime, readers, the device controls
// (in process, with the client told apart by a number) and many writers and readers at once.
#include "diag/service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "platform/core/bytes.h"
#include "runtime/names.h"
#include "runtime/trace.h"

namespace diag {
namespace {

constexpr uint32_t Code(uint32_t n) { return kRequestBase + 4 * n; }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::NameServiceLoad();
    ASSERT_TRUE(StartTraceService());
  }
  void TearDown() override {
    StopTraceService();
    runtime::NameServiceUnload();
  }

  // One request with a 64-byte buffer (or `length` bytes both ways); the bytes returned.
  uint32_t Request(Client c, uint32_t n, std::vector<uint8_t>& b, uint32_t length = 0) {
    if (length == 0) length = static_cast<uint32_t>(b.size());
    return DeviceControl(c, Code(n), b.data(), length, length);
  }
  static std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t size = 64) {
    std::vector<uint8_t> b(size);
    uint32_t at = 0;
    for (uint32_t w : words) platform::Put32(b.data(), (at++) * 4, w);
    return b;
  }
  uint32_t Word(Client c, uint32_t n, std::initializer_list<uint32_t> words) {
    auto b = Words(words);
    Request(c, n, b);
    return platform::Get32(b.data(), 0);
  }
  // Reader state words of a device reader.
  std::vector<uint32_t> State(uint32_t reader) {
    auto b = Words({reader});
    Request(0, 5, b);
    return {platform::Get32(b.data(), 0), platform::Get32(b.data(), 4), platform::Get32(b.data(), 8),
            platform::Get32(b.data(), 12)};
  }
  std::string ReadLine(uint32_t reader, uint32_t line, uint32_t offset = 0) {
    auto b = Words({reader, line, offset, 64});
    uint32_t n = Request(0, 6, b);
    return std::string(reinterpret_cast<const char*>(b.data()), n);
  }
  uint32_t EnumId(uint32_t index, std::string* name = nullptr, uint32_t room = 50) {
    auto b = Words({index, room});
    Request(0, 2, b);
    if (name) *name = reinterpret_cast<const char*>(b.data() + 4);
    return platform::Get32(b.data(), 0);
  }
  const DiagInterface& t_ = GetDiagInterface();
};

TEST_F(ServiceTest, WritersFormatThroughTheTable) {
  const DiagInterface* bound = runtime::BindDiag();
  ASSERT_EQ(bound, &t_);
  Reader r("A: QUARN");
  Window w = t_.OpenWindow("A: QUARN");
  t_.WriteString(w, "mount ");
  t_.WriteHex8(w, 0x1AB);
  t_.WriteChar(w, ' ');
  t_.WriteHex16(w, 0xBEEF);
  t_.WriteChar(w, ' ');
  t_.WriteHex32(w, 0x12);
  t_.WriteChar(w, ' ');
  t_.WriteDecimal(w, -42);
  t_.WriteChar(w, '\n');
  t_.WriteWideString(w, u"caf\u00E9 \u4E00\n");
  t_.Printf(w, "Mount %x %q %05d\n", 0xABCu, -7);  // the runtime's sprintf
  t_.WriteString(w, nullptr);
  t_.WriteString(0, "to no window\n");
  t_.NoOp();
  t_.NoOp2();
  t_.WriteWideChar(w, u'\u00FC');
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"mount AB BEEF 00000012 4294967254", "caf_ _",
                                                 "Mount abc ? -0007"}));
  EXPECT_EQ(r.Pending(), "_");
  t_.ReleaseWindow(w);
  StopTraceService();
  EXPECT_EQ(runtime::BindDiag(), nullptr);
  EXPECT_EQ(DiagOpenWindow("A: QUARN"), 0u);  // a stopped service answers no window
  TraceWindow silent(runtime::BindDiag(), "A: QUARN");
  EXPECT_FALSE(silent.live());
  silent.Line("dropped");
  ASSERT_TRUE(StartTraceService());
  EXPECT_FALSE(StartTraceService());  // "VDIAG.A" is taken
}

TEST_F(ServiceTest, LongLinesSplitAndEmptyLinesStay) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string open;
  } cases[] = {
      {std::string(300, 'x'), {std::string(255, 'x')}, std::string(45, 'x')},
      {"a\n\nb", {"a", ""}, "b"},
      {std::string(255, 'y') + "\n", {std::string(255, 'y'), ""}, ""},
  };
  for (const Case& c : cases) {
    Reader r(c.text.substr(0, 3).c_str());
    Window w = DiagOpenWindow(c.text.substr(0, 3).c_str());
    DiagWriteString(w, c.text.c_str());
    EXPECT_EQ(r.Lines(), c.lines) << c.text.size();
    EXPECT_EQ(r.Pending(), c.open);
    DiagReleaseWindow(w);
  }
}

TEST_F(ServiceTest, RingDropsTheOldestLinesAndReadsAcrossItsEnd) {
  Window w = DiagOpenWindow("ring");
  uint32_t reader = Word(7, 3, {w});
  // Lines of varying length, so that many of them continue from the ring's end to its start.
  auto text = [](uint32_t i) { return "line " + std::to_string(i) + std::string(i % 37, '.'); };
  const uint32_t kLines = 6000;
  for (uint32_t i = 0; i < kLines; ++i) DiagWriteString(w, (text(i) + "\n").c_str());
  std::vector<uint32_t> s = State(reader);
  EXPECT_GT(s[0], 0u);
  EXPECT_EQ(s[1], kLines);
  EXPECT_EQ(s[2], 0u);
  EXPECT_EQ(s[3], 0u);
  uint64_t held = 0;
  for (uint32_t i = s[0]; i < kLines; ++i) {
    ASSERT_EQ(ReadLine(reader, i), text(i)) << i;
    held += text(i).size() + 1;
  }
  EXPECT_LT(held, kRingBytes);
  EXPECT_GT(held + text(s[0] - 1).size() + 1 + 1, kRingBytes - 300);  // only what had to go went
  EXPECT_EQ(ReadLine(reader, s[0] - 1), "");                           // dropped
  EXPECT_EQ(ReadLine(reader, kLines + 1), "");                         // not written yet
  EXPECT_EQ(ReadLine(reader, kLines - 1, 5), text(kLines - 1).substr(5));
  EXPECT_EQ(ReadLine(reader, kLines - 1, 500), "");
  // Backwards reads restart the walk.
  EXPECT_EQ(ReadLine(reader, s[0]), text(s[0]));

  DiagKeepLines(w, 2);
  s = State(reader);
  EXPECT_EQ(s[0], kLines - 2);
  DiagKeepLines(w, 5);  // those lines are no longer held
  EXPECT_EQ(State(reader)[0], kLines - 2);
  DiagKeepLines(w, 0);
  EXPECT_EQ(State(reader)[0], kLines);
  Word(7, 4, {reader});
  DiagReleaseWindow(w);
}

TEST_F(ServiceTest, NamesAndTheMainWindow) {
  std::string name;
  EXPECT_EQ(EnumId(0, &name), 1u);
  EXPECT_EQ(name, kMainWindowName);
  EXPECT_EQ(DiagOpenWindow(nullptr), 1u);
  EXPECT_EQ(DiagOpenWindow(""), 1u);
  DiagReleaseWindow(1);
  DiagReleaseWindow(kMainWindow);

  std::string sixty(60, 'n');
  Window a = DiagOpenWindow(sixty.c_str());
  EXPECT_EQ(DiagOpenWindow(sixty.c_str()), a);
  EXPECT_EQ(DiagOpenWindow((std::string(49, 'N') + "other").c_str()), a);  // case-blind, 49 chars
  EXPECT_EQ(EnumId(1, &name), a);
  EXPECT_EQ(name, std::string(49, 'n'));
  EXPECT_EQ(EnumId(1, &name, 5), a);  // cut to room - 1 and a NUL
  EXPECT_EQ(name, "nnnn");
  EXPECT_EQ(EnumId(2), 0u);  // past the last window
  EXPECT_NE(DiagOpenWindow("second"), a);

  Reader main(nullptr);
  std::vector<std::string> lines = main.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "KWDIAG activated");
  EXPECT_EQ(lines[1], "new _DIAGWINDOW(" + std::string(49, 'n') + ")");
  EXPECT_EQ(lines[2], "new _DIAGWINDOW(second)");
}

TEST_F(ServiceTest, AWindowLivesWhileAWriterOrAReaderHoldsIt) {
  uint32_t before = Word(0, 1, {});
  Window w = DiagOpenWindow("short-lived");
  EXPECT_EQ(Word(0, 1, {}), before + 1);
  uint32_t reader = Word(0, 3, {w});
  ASSERT_NE(reader, 0u);
  DiagWriteString(w, "kept\n");
  DiagReleaseWindow(w);
  EXPECT_EQ(State(reader)[3], 1u);  // the writer is gone, the window stays
  EXPECT_EQ(ReadLine(reader, 0), "kept");
  Word(0, 4, {reader});
  EXPECT_EQ(Word(0, 1, {}), before + 2);
  EXPECT_EQ(State(reader), (std::vector<uint32_t>{0, 0, 0, 1}));  // a dead reader
  DiagWriteString(w, "lost\n");                                    // a dead window
  EXPECT_EQ(Word(0, 3, {w}), 0u);
  Window again = DiagOpenWindow("short-lived");
  EXPECT_NE(again, w);  // ids are never given again
  Reader main(kMainWindowName);
  std::vector<std::string> lines = main.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "delete _DIAGWINDOW(short-lived)"), lines.end());
  DiagReleaseWindow(again);
}

TEST_F(ServiceTest, RefusedRequestsReturnNothing) {
  std::vector<uint8_t> b(64);
  struct Case {
    const char* what;
    uint32_t code, in, out;
  } cases[] = {
      {"another device type", 0x122000, 64, 64},
      {"not a multiple of four", Code(1) + 1, 64, 64},
      {"n 17", Code(17), 64, 64},
      {"n 18", Code(18), 64, 64},
      {"n 21", Code(21), 64, 64},
      {"short input", Code(0), 15, 64},
      {"short output", Code(0), 64, 15},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceControl(0, c.code, b.data(), c.in, c.out), 0u) << c.what;
  EXPECT_EQ(DeviceControl(0, Code(0), b.data(), 16, 16), 16u);
  EXPECT_EQ(platform::Get32(b.data(), 0), kDiagVersion);

  auto e = Words({0, 61});  // a name room that does not fit the output
  EXPECT_EQ(Request(0, 2, e), 0u);
  Window w = DiagOpenWindow("x");
  uint32_t reader = Word(0, 3, {w});
  auto r = Words({reader, 0, 0, 65});  // more than the output holds
  EXPECT_EQ(Request(0, 6, r), 0u);
  Word(0, 4, {reader});
  DiagReleaseWindow(w);
}

TEST_F(ServiceTest, TextInARequestEndsWithItsInput) {
  Window w = DiagOpenWindow("unterminated");
  Reader r("unterminated");
  std::vector<uint8_t> b(32, 'z');  // no NUL anywhere
  platform::Put32(b.data(), 0, w);
  EXPECT_EQ(DeviceControl(0, Code(10), b.data(), 20, 32), 32u);
  EXPECT_EQ(r.Pending(), std::string(16, 'z'));
  std::vector<uint8_t> wide(32, 0x41);
  platform::Put32(wide.data(), 0, w);
  DeviceControl(0, Code(19), wide.data(), 21, 32);  // eight characters and an odd byte
  EXPECT_EQ(r.Pending(), std::string(16, 'z') + "________");
  DiagReleaseWindow(w);
}

// Each client gives back only what it took: another client's release of the same handle, or a
// second release, leaves the other writers' window alone; a client that goes away gives back
// whatever it still holds.
TEST_F(ServiceTest, ReleasesThroughTheDeviceCountPerClient) {
  const Client a = 101, b = 202;
  Window kernel_writer = DiagOpenWindow("shared");
  auto open = [&] {
    auto request = Words({0});
    std::memcpy(request.data(), "shared", 7);
    Request(a, 7, request);
    return platform::Get32(request.data(), 0);
  };
  Window w = open();
  ASSERT_EQ(w, kernel_writer);
  uint32_t reader = Word(a, 3, {w});

  for (int i = 0; i < 3; ++i) Word(b, 8, {w});  // b holds nothing
  Word(a, 8, {w});
  Word(a, 8, {w});  // a held one reference
  EXPECT_EQ(State(reader)[3], 0u);  // the kernel's writer still holds it
  DiagWriteString(kernel_writer, "still here\n");
  EXPECT_EQ(ReadLine(reader, 0), "still here");

  Word(b, 8, {kMainWindow});  // nor can anyone release the main window they did not open
  EXPECT_EQ(EnumId(0), 1u);

  EXPECT_EQ(open(), w);
  EXPECT_EQ(open(), w);
  DiagReleaseWindow(kernel_writer);
  EXPECT_EQ(State(reader)[3], 0u);
  ClientGone(a);  // its two references and its reader
  EXPECT_EQ(State(reader), (std::vector<uint32_t>{0, 0, 0, 1}));
  EXPECT_EQ(EnumId(1), 0u);  // the window is gone
}

TEST_F(ServiceTest, PrintfStopsAtTheServicesBuffer) {
  Reader r("fmt");
  Window w = DiagOpenWindow("fmt");
  std::string huge(5000, 'h');
  DiagPrintf(w, "%s%s\n", huge.c_str(), huge.c_str());
  DiagPrintf(w, "after %d\n", 1);
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size() + lines[1].size() + lines[2].size(), 3u * 255);
  EXPECT_EQ(lines[3], std::string(kFormatBytes - 1 - 3 * 255, 'h') + "after 1");
  DiagReleaseWindow(w);
}

// Writers on several threads and readers following the window through the device: every line
// arrives whole and once, and the readers never see a torn line.
TEST_F(ServiceTest, ConcurrentWritersAndReadersLoseNoLine) {
  const int kWriters = 4, kLinesEach = 300;
  Window w = DiagOpenWindow("busy");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto follow = [&](Client c) {
    uint32_t reader = Word(c, 3, {w});
    while (!done.load()) {
      std::vector<uint32_t> s = State(reader);
      for (uint32_t i = s[0]; i != s[1]; ++i) {
        std::string line = ReadLine(reader, i);
        if (!line.empty() && line.rfind("writer ", 0) != 0) ++torn;
      }
    }
    Word(c, 4, {reader});
  };
  std::thread r1(follow, 1), r2(follow, 2);
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k) {
    writers.emplace_back([&, k] {
      for (int i = 0; i < kLinesEach; ++i) {
        if (i % 2) {
          DiagPrintf(w, "writer %d line %d\n", k, i);
        } else {
          auto b = Words({w});
          std::string text = "writer " + std::to_string(k) + " line " + std::to_string(i) + "\n";
          std::memcpy(b.data() + 4, text.c_str(), text.size() + 1);
          Request(10 + k, 10, b);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
  Reader all("busy");
  std::vector<std::string> lines = all.Lines();
  std::set<std::string> seen(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), static_cast<size_t>(kWriters * kLinesEach));
  for (int k = 0; k < kWriters; ++k)
    for (int i = 0; i < kLinesEach; ++i)
      EXPECT_TRUE(seen.count("writer " + std::to_string(k) + " line " + std::to_string(i))) << k << " " << i;
  DiagReleaseWindow(w);
}

}  // namespace
}  // namespace diag
