// The shell stand-in: ShellExecute of programs and documents, change notifications to the
// registered windows, and AutoPlay's question to the foreground window.
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/display/display.h"
#include "platform/process/process.h"
#include "platform/shell/tray.h"

namespace platform::shell {
namespace {

namespace u = platform::user;

TEST(ShellExecute, RunsProgramsAndHandsDocumentsToTheirHandler) {
  // The promise carries the command line out of the registered program, and get() below waits
  // until the program has run that far.
  std::promise<std::string> started;
  platform::process::RegisterProgram("VYNWCMD.EXE", [&](const std::string& line, const std::string&) {
    started.set_value(line);
    return 0u;
  });
  // ShellExecute answers a number above 32 for success and an error code up to 32 otherwise.
  EXPECT_GT(ShellExecuteA(0, "open", "C:\\Program Files\\Quillon\\VYNWCMD.EXE", "FORMAT E:", nullptr, u::SW_SHOWNORMAL), 32u);
  // The program's path is put in quotes because it holds a space; the parameters follow after one
  // blank, unquoted.
  EXPECT_EQ(started.get_future().get(), "\"C:\\Program Files\\Quillon\\VYNWCMD.EXE\" FORMAT E:");
  // The program's body refers to the local promise, so it must have ended before the test goes on
  // and the promise goes away.
  platform::process::JoinStarted();
  platform::process::UnregisterProgram("VYNWCMD.EXE");

  // This has to run before a document handler is set: with none, a document or address has nobody
  // to open it.
  EXPECT_EQ(ShellExecuteA(0, "open", "http://example.invalid/update", nullptr, nullptr, u::SW_SHOWNORMAL), SE_ERR_NOASSOC);
  EXPECT_EQ(ShellExecuteA(0, "open", "", nullptr, nullptr, u::SW_SHOWNORMAL), SE_ERR_FNF);
  std::string seen;
  SetDocumentHandler([&](const std::string& verb, const std::string& file, const std::string&) {
    seen = verb + " " + file;
    return true;
  });
  EXPECT_GT(ShellExecuteA(0, "open", "C:\\help\\qzoum.chm", nullptr, nullptr, u::SW_SHOWNORMAL), 32u);
  EXPECT_EQ(seen, "open C:\\help\\qzoum.chm");
  // The handler writes to the local string, so it is taken away before that string goes out of
  // scope.
  SetDocumentHandler(nullptr);
}

TEST(ChangeNotify, PostsTheEventsAWindowAskedFor) {
  ASSERT_TRUE(u::RegisterClass("ChangeSink", u::DefWindowProc));
  u::Hwnd sink = u::CreateWindow("ChangeSink", "", 0, 0, 0, 10, 10, 0);
  constexpr uint32_t kChanged = u::WM_APP + 7;
  uint32_t id = SHChangeNotifyRegister(sink, SHCNE_MEDIAINSERTED | SHCNE_MEDIAREMOVED, kChanged);
  ASSERT_NE(id, 0u);
  // Nothing may be posted for this event; if it were, the first message taken below would carry
  // SHCNE_UPDATEDIR and fail the lparam check.
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHA, "E:\\", nullptr);  // not asked for
  SHChangeNotify(SHCNE_MEDIAINSERTED, SHCNF_PATHA, "E:\\", nullptr);
  u::Msg m;
  ASSERT_TRUE(u::PeekMessage(&m, sink, true));
  EXPECT_EQ(m.message, kChanged);
  EXPECT_EQ(static_cast<uint32_t>(m.lparam), SHCNE_MEDIAINSERTED);
  // The message's wparam is a key into ChangeEvents(), where the paths are kept; lparam holds the
  // event bit itself.
  EXPECT_EQ(ChangeEvents().at(m.wparam).path1, "E:\\");
  EXPECT_FALSE(u::PeekMessage(&m, sink, true));
  EXPECT_TRUE(SHChangeNotifyDeregister(id));
  // The window did ask for this event, so silence now can only come from the deregistration.
  SHChangeNotify(SHCNE_MEDIAREMOVED, SHCNF_PATHA, "E:\\", nullptr);
  EXPECT_FALSE(u::PeekMessage(&m, sink, true));
  u::DestroyWindow(sink);
}

// The answer sits at namespace scope because a window procedure is a plain function and cannot
// capture a test's locals.
int g_answer = 0;
u::LResult AutoPlayAnswer(u::Hwnd h, uint32_t m, u::WParam w, u::LParam l) {
  // The message number is given out at run time for the name, so it is looked up here and could
  // not be a case label.
  if (m == u::RegisterWindowMessageA("QueryCancelAutoPlay")) return g_answer;
  return u::DefWindowProc(h, m, w, l);
}

TEST(AutoPlay, TheForegroundWindowMayCancelIt) {
  ASSERT_TRUE(u::RegisterClass("AutoPlayAsked", AutoPlayAnswer));
  u::Hwnd w = u::CreateWindow("AutoPlayAsked", "Format", u::WS_POPUP | u::WS_VISIBLE, 0, 0, 100, 100, 0);
  ASSERT_TRUE(u::SetForegroundWindow(w));
  g_answer = 1;
  EXPECT_TRUE(AutoPlayCancelledByForegroundWindow());
  g_answer = 0;
  EXPECT_FALSE(AutoPlayCancelledByForegroundWindow());
  u::DestroyWindow(w);
  EXPECT_FALSE(AutoPlayCancelledByForegroundWindow());
}

}  // namespace
}  // namespace platform::shell

namespace platform::shell {
namespace {

TEST(TrayIcons, AddBalloonClickAndRemove) {
  ASSERT_TRUE(u::RegisterClass("TrayOwner", u::DefWindowProc));
  u::Hwnd owner = u::CreateWindow("TrayOwner", "", 0, 0, 0, 10, 10, 0);
  constexpr uint32_t kTray = u::WM_APP + 2;
  NOTIFYICONDATAA data;
  data.hWnd = owner;
  data.uID = 7;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTray;
  data.hIcon = u::LoadIconA(0, u::IDI_APPLICATION);
  std::strcpy(data.szTip, "Quillon");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));  // once
  // With NIF_INFO alone the change must leave the tip, the picture and the callback as they were,
  // which the tip check below confirms.
  data.uFlags = NIF_INFO;
  std::strcpy(data.szInfo, "The disc in drive E: can be used now.");
  std::strcpy(data.szInfoTitle, "Quillon");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));
  std::vector<TrayIcon> icons = TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, "Quillon");
  EXPECT_EQ(icons[0].balloon, "The disc in drive E: can be used now.");

  // The taskbar and the balloon on the screen.
  auto screen = platform::display::ComposeScreen();
  u::RECT r;
  ASSERT_TRUE(TrayIconRect(owner, 7, &r));
  // Two rows above the screen's bottom and near its left edge there is bare taskbar, clear of the
  // icons and of the highlight line on top.
  EXPECT_EQ(screen->Pixel(5, screen->height() - 2), gdi::GetSysColor(gdi::COLOR_BTNFACE));
  // The balloon reaches 260 pixels left of the icon's right edge and ends 6 above the bar; this
  // point is inside it, below the short text.
  EXPECT_EQ(screen->Pixel(r.right - 100, u::GetWorkArea().bottom - 12), gdi::GetSysColor(gdi::COLOR_INFOBK));

  ASSERT_TRUE(ClickTrayIcon(owner, 7, true));
  u::Msg m;
  ASSERT_TRUE(u::PeekMessage(&m, owner, true));
  EXPECT_EQ(m.message, kTray);
  EXPECT_EQ(m.wparam, 7u);
  EXPECT_EQ(m.lparam, static_cast<u::LParam>(u::WM_RBUTTONDOWN));
  ASSERT_TRUE(u::PeekMessage(&m, owner, true));
  EXPECT_EQ(m.lparam, static_cast<u::LParam>(u::WM_RBUTTONUP));

  // Removal looks only at the window and the id, so the flags and texts left in the record do not
  // matter.
  ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  EXPECT_TRUE(TrayIcons().empty());
  EXPECT_FALSE(ClickTrayIcon(owner, 7));
  u::DestroyWindow(owner);
}

// A person clicks the icon on the screen: the scripted user presses the mouse over the icon's
// place in the taskbar, and the icon's window, busy with its own message loop on another
// thread, gets the callback messages; two left presses within the double-click time are a
// double click, a later one is a new press. Clicks elsewhere on the taskbar reach no window.
TEST(TrayIcons, AScriptedUserClicksTheIconOnTheScreen) {
  // The double-click limit is measured on the current clock, so a virtual one lets the test set
  // the gaps exactly without sleeping.
  platform::VirtualClock clock;
  platform::ScopedClock use(clock);
  constexpr uint32_t kTray = u::WM_APP + 4, kStop = u::WM_APP + 5;
  // The window procedure is a lambda without captures, which can still reach static locals. They
  // outlive a run of the test, hence the clear.
  static std::mutex mu;
  static std::vector<u::LParam> seen;
  seen.clear();
  ASSERT_TRUE(u::RegisterClass("TrayClickOwner", [](u::Hwnd w, uint32_t m, u::WParam wp, u::LParam lp) -> u::LResult {
    if (m == kTray && wp == 3) {
      std::lock_guard l(mu);
      seen.push_back(lp);
    }
    if (m == kStop) u::PostQuitMessage(0);
    return u::DefWindowProc(w, m, wp, lp);
  }));
  std::promise<u::Hwnd> made;
  // The window is made on the thread that runs the loop, because a window's posted messages go to
  // the thread that created it.
  std::thread program([&] {
    u::Hwnd owner = u::CreateWindow("TrayClickOwner", "", 0, 0, 0, 10, 10, 0);
    NOTIFYICONDATAA data;
    data.hWnd = owner;
    data.uID = 3;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTray;
    data.hIcon = u::LoadIconA(0, u::IDI_APPLICATION);
    std::strcpy(data.szTip, "Drives");
    Shell_NotifyIconA(NIM_ADD, &data);
    // The handle is given out only after the icon was added, so the test thread can ask for its
    // rectangle at once.
    made.set_value(owner);
    u::Msg m;
    while (u::GetMessage(&m, 0)) u::DispatchMessage(m);
    Shell_NotifyIconA(NIM_DELETE, &data);
    u::DestroyWindow(owner);
  });
  const u::Hwnd owner = made.get_future().get();
  u::RECT r;
  ASSERT_TRUE(TrayIconRect(owner, 3, &r));
  const gdi::POINT icon{r.left + r.width() / 2, r.top + r.height() / 2};
  platform::display::ScriptedUser person("tmp/tray");
  ASSERT_TRUE(person.ClickAt(icon, true));
  ASSERT_TRUE(person.ClickAt(icon));
  clock.Advance(100);
  ASSERT_TRUE(person.ClickAt(icon));  // the second press of a double click
  // The 100 ms gap before was within the 500 ms limit and made a double click; 600 ms is past it.
  clock.Advance(600);
  ASSERT_TRUE(person.ClickAt(icon));  // long after: a press again
  ASSERT_TRUE(person.ClickAt({5, u::GetScreenSize().cy - 3}));  // the bare taskbar
  EXPECT_FALSE(person.SnapScreen("tray_icon").empty());
  {
    // The window procedure appends to the list on the program's thread, so reading it here needs
    // the same lock.
    std::lock_guard l(mu);
    const std::vector<u::LParam> want = {u::WM_RBUTTONDOWN, u::WM_RBUTTONUP, u::WM_LBUTTONDOWN, u::WM_LBUTTONUP,
                                         u::WM_LBUTTONDBLCLK, u::WM_LBUTTONUP, u::WM_LBUTTONDOWN, u::WM_LBUTTONUP};
    EXPECT_EQ(seen, want);
  }
  // PostQuitMessage ends the loop of the thread that calls it, so the window is asked to call it
  // itself; the join then waits for its cleanup before the class goes.
  u::PostMessage(owner, kStop, 0, 0);
  program.join();
  u::UnregisterClass("TrayClickOwner");
}

}  // namespace
}  // namespace platform::shell
