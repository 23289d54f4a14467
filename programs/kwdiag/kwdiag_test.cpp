// The trace viewer on a desktop of its own: the trace service loaded in the kernel stand-in,
// the viewer started as a program of the machine, a scripted person marking, dumping and
// logging, the timer driven on a virtual clock; pictures of the views are kept.
#include "programs/kwdiag/kwdiag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/profile.h"
#include "diag/kwdiagv.h"
#include "diag/service.h"
#include "platform/core/clock.h"
#include "platform/display/display.h"
#include "platform/nt/kernel.h"
#include "platform/process/process.h"
#include "platform/user/commdlg.h"
#include "platform/user/dialog.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "runtime/names.h"

namespace kwdiag {
namespace {

namespace fs = std::filesystem;
namespace nt = platform::nt;
namespace u = platform::user;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class KwdiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("QUILLON_TEST_TMP");
    dir_ = fs::path(tmp ? tmp : ::testing::TempDir()) / "kwdiag" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "windows");
    platform::win32::SetSystemFolders({(dir_ / "windows").string(), (dir_ / "windows").string(), dir_.string()});
    std::string error;
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    runtime::NameServiceLoad();
    ASSERT_EQ(kernel_->LoadDriver("kwdiagv", diag::KwdiagvEntry), nt::STATUS_SUCCESS);
    RegisterKwdiag();
  }
  void TearDown() override {
    if (viewer_ && !viewer_->WaitEnded(0)) {
      // A viewer whose start failed may not have its windows yet: closing it waits for them.
      person_.WaitForWindow(diag::kMainWindowName);
      if (u::Hwnd c = u::FindWindowA(kControllerClass, nullptr)) u::PostMessage(c, u::WM_CLOSE, 0, 0);
      u::WaitAllIdle();
    }
    platform::process::JoinStarted();
    platform::win32::CloseAllHandles();
    kernel_->Shutdown();
    runtime::NameServiceUnload();
  }
  // One tick of the viewer's timer and everything it leads to.
  void Tick(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      clock_.Advance(100);
      u::WaitAllIdle();
    }
  }
  void Start() {
    viewer_ = platform::process::Start("kwdiag.exe");
    ASSERT_TRUE(viewer_);
    ASSERT_NE(person_.WaitForWindow(diag::kMainWindowName), 0u);
    u::WaitAllIdle();
  }
  u::Hwnd View(const char* name) {
    for (u::Hwnd w : u::GetTopLevelWindows())
      if (u::GetClassName(w) == kViewClass && u::GetWindowText(w) == name) return w;
    return 0;
  }
  ViewState State(u::Hwnd view) {
    ViewState s;
    EXPECT_TRUE(GetViewState(view, &s));
    return s;
  }
  // The person chooses a command of the view's pop-up menu.
  void Choose(u::Hwnd view, const char* item) {
    ASSERT_TRUE(person_.Click(view, true));
    ASSERT_TRUE(person_.ChooseMenuItem(item));
    u::WaitAllIdle();
  }
  void AnswerFileDialog(const char* title, const std::string& path) {
    ASSERT_NE(person_.WaitForWindow(title), 0u);
    u::SetDlgItemTextA(person_.current(), u::kFileNameEditId, path);
    ASSERT_TRUE(person_.Key("ENTER"));
    u::WaitAllIdle();
  }
  void DoubleClickRow(u::Hwnd view, int row) {
    u::PostMessage(view, u::WM_LBUTTONDBLCLK, 0, static_cast<u::LParam>((row * 8 + 2) << 16 | 5));
    u::WaitAllIdle();
  }

  platform::VirtualClock clock_;
  platform::ScopedClock scoped_{clock_};
  fs::path dir_;
  std::unique_ptr<nt::Kernel> kernel_;
  platform::display::ScriptedUser person_{std::string()};
  std::shared_ptr<platform::process::Process> viewer_;
};

TEST_F(KwdiagTest, FollowsMarksDumpsAndLogs) {
  person_ = platform::display::ScriptedUser(dir_.string());
  diag::Window formatter = diag::DiagOpenWindow("UDF Formatter");
  diag::DiagWriteString(formatter, "Mount: one\nMount: two\nMount: three\n");
  Start();
  u::Hwnd view = View("UDF Formatter");
  ASSERT_NE(view, 0u);
  ASSERT_NE(View(diag::kMainWindowName), 0u);
  // Three complete lines and an empty open line show 3 rows; a started line makes 4.
  EXPECT_EQ(State(view).rows, 3u);
  diag::DiagWriteString(formatter, "Write: started");
  Tick();
  EXPECT_EQ(State(view).rows, 4u);
  EXPECT_TRUE(State(view).at_bottom);

  DoubleClickRow(view, 1);
  EXPECT_EQ(State(view).marks, 1u);

  // Logging writes complete lines only; dumping the open line too.
  fs::path log = dir_ / "log.txt", dump = dir_ / "dump.txt";
  Choose(view, "Log to File");
  AnswerFileDialog("Log To", log.string());
  EXPECT_TRUE(State(view).logging);
  Tick();
  EXPECT_EQ(ReadAll(log), "Mount: one\r\nMount: two\r\nMount: three\r\n");
  diag::DiagWriteString(formatter, " and done\nClose: session\n");
  Tick(50);
  EXPECT_EQ(ReadAll(log), "Mount: one\r\nMount: two\r\nMount: three\r\nWrite: started and done\r\nClose: session\r\n");
  Choose(view, "Stop Logging");
  EXPECT_FALSE(State(view).logging);
  EXPECT_EQ(State(view).file, "");
  diag::DiagWriteString(formatter, "Unmount: half");
  Choose(view, "Dump to File");
  AnswerFileDialog("Dump To", dump.string());
  EXPECT_EQ(ReadAll(dump), "Mount: one\r\nMount: two\r\nMount: three\r\nWrite: started and done\r\nClose: session\r\n"
                           "Unmount: half\r\n");
  EXPECT_EQ(ReadAll(log).find("Unmount"), std::string::npos);
  EXPECT_NE(person_.SnapWindow("viewer", view), "");
  EXPECT_NE(person_.SnapScreen("screen"), "");

  // Reset: only what is written after it shows; the mark was on a line no longer shown.
  Choose(view, "Reset");
  EXPECT_EQ(State(view).marks, 0u);
  diag::DiagWriteString(formatter, "\nafter the reset\n");
  Tick();
  EXPECT_EQ(State(view).rows, 2u);  // the rest of "Unmount: half" and the new line
  // The writers let the window go: the view stays, in the colours of a window whose writers left.
  diag::DiagReleaseWindow(formatter);
  Tick();
  EXPECT_TRUE(State(view).writers_gone);
  EXPECT_NE(person_.SnapWindow("writers_gone", view), "");
}

TEST_F(KwdiagTest, ScrollsByKeysWheelAndBar) {
  diag::Window w = diag::DiagOpenWindow("Many");
  for (int i = 0; i < 100; ++i) diag::DiagWriteString(w, ("line " + std::to_string(i) + "\n").c_str());
  Start();
  u::Hwnd view = View("Many");
  ASSERT_NE(view, 0u);
  auto send = [&](uint32_t message, u::WParam wparam) {
    u::PostMessage(view, message, wparam, 0);
    u::WaitAllIdle();
    return State(view);
  };
  EXPECT_TRUE(State(view).at_bottom);
  EXPECT_EQ(send(u::WM_KEYDOWN, u::VK_HOME).scroll_y, 0);
  int64_t line = send(u::WM_KEYDOWN, u::VK_DOWN).scroll_y;
  EXPECT_GT(line, 0);
  u::RECT client;
  u::GetClientRect(view, &client);
  EXPECT_EQ(send(u::WM_KEYDOWN, u::VK_NEXT).scroll_y, line + client.bottom - client.top);  // a page further
  // A view scrolled up stays where it is while lines arrive.
  int64_t at = State(view).scroll_y;
  diag::DiagWriteString(w, "one more\n");
  Tick();
  EXPECT_EQ(State(view).scroll_y, at);
  EXPECT_FALSE(State(view).at_bottom);
  // The wheel: three lines a notch up; the bar's bottom, then new lines keep it at the bottom.
  EXPECT_EQ(send(u::WM_MOUSEWHEEL, static_cast<u::WParam>(u::WHEEL_DELTA) << 16).scroll_y, at - 3 * line);
  EXPECT_TRUE(send(u::WM_VSCROLL, u::SB_BOTTOM).at_bottom);
  diag::DiagWriteString(w, "and another\n");
  Tick();
  EXPECT_TRUE(State(view).at_bottom);
  EXPECT_EQ(send(u::WM_KEYDOWN, u::VK_END).rows, 102u);
  diag::DiagReleaseWindow(w);
}

TEST_F(KwdiagTest, SecondStartMakesTheRunningViewerLookAgain) {
  Start();
  diag::Window late = diag::DiagOpenWindow("Dispatch (X:)");
  diag::DiagWriteString(late, "IRP_MJ_CREATE\n");
  // Another start hands its command line over and ends at once; the running viewer looks again.
  auto second = platform::process::Start("kwdiag.exe /again");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->WaitEnded());
  EXPECT_EQ(second->exit_code(), 0u);
  u::WaitAllIdle();
  u::Hwnd view = View("Dispatch (X:)");
  ASSERT_NE(view, 0u);
  EXPECT_EQ(State(view).rows, 1u);
  // A window created while the viewer runs gets its view at the next tick.
  diag::Window another = diag::DiagOpenWindow("Mount E:");
  EXPECT_EQ(View("Mount E:"), 0u);
  Tick();
  EXPECT_NE(View("Mount E:"), 0u);
  diag::DiagReleaseWindow(late);
  diag::DiagReleaseWindow(another);
}

TEST_F(KwdiagTest, PlacementAndFontAreKeptPerName) {
  const std::string ini = (dir_ / "windows" / kSettingsFile).string();
  // Sections for two names in the other order than the views are made.
  api::ProfileWriteString(ini, "DiagWindow.0", "Name", "second window");
  api::ProfileWriteString(ini, "DiagWindow.0", "WindowX", "200");
  api::ProfileWriteString(ini, "DiagWindow.0", "WindowY", "150");
  api::ProfileWriteString(ini, "DiagWindow.1", "Name", "FIRST WINDOW");
  api::ProfileWriteString(ini, "DiagWindow.1", "WindowX", "10");
  api::ProfileWriteString(ini, "DiagWindow.1", "WindowY", "20");
  api::ProfileWriteString(ini, "DiagWindow.1", "WindowWidth", "400");
  diag::Window first = diag::DiagOpenWindow("first window"), second = diag::DiagOpenWindow("second window");
  Start();
  u::Hwnd a = View("first window"), b = View("second window");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  u::RECT ra, rb;
  u::GetWindowRect(a, &ra);
  u::GetWindowRect(b, &rb);
  EXPECT_EQ(ra.left, 10);
  EXPECT_EQ(ra.top, 20);
  EXPECT_EQ(ra.right - ra.left, 400);
  EXPECT_EQ(rb.left, 200);
  EXPECT_EQ(rb.top, 150);
  EXPECT_EQ(rb.right - rb.left, 300);

  // A new font is kept under the view's own section.
  u::PostMessage(a, u::WM_SYSCOMMAND, kSelectFont, 0);
  ASSERT_NE(person_.WaitForWindow("Font"), 0u);
  u::SetDlgItemTextA(person_.current(), u::kFontFaceEditId, "DejaVu Sans Mono");
  u::SetDlgItemTextA(person_.current(), u::kFontHeightEditId, "12");
  ASSERT_TRUE(person_.Key("ENTER"));
  u::WaitAllIdle();
  EXPECT_EQ(State(a).font, "DejaVu Sans Mono");

  // Closing one view closes them all; each writes its placement to its own section.
  u::MoveWindow(b, 250, 160, 320, 200, true);
  u::PostMessage(a, u::WM_CLOSE, 0, 0);
  ASSERT_TRUE(viewer_->WaitEnded());
  auto read = [&](const char* section, const char* key) {
    char value[64] = {};
    api::ProfileReadString(ini, section, key, value, sizeof value);
    return std::string(value);
  };
  EXPECT_EQ(read("DiagWindow.1", "FontName"), "DejaVu Sans Mono");
  EXPECT_EQ(read("DiagWindow.1", "FontHeight"), "12");
  EXPECT_EQ(read("DiagWindow.0", "FontName"), "");
  EXPECT_EQ(read("DiagWindow.0", "WindowX"), "250");
  EXPECT_EQ(read("DiagWindow.0", "WindowWidth"), "320");
  EXPECT_EQ(read("DiagWindow.1", "WindowX"), "10");
  EXPECT_EQ(read("DiagWindow.1", "WindowScrollY"), "2147483647");
  EXPECT_EQ(read("DiagWindow.2", "Name"), "Diagnostic Traces");
  diag::DiagReleaseWindow(first);
  diag::DiagReleaseWindow(second);
}

}  // namespace
}  // namespace kwdiag
