// Tests of the Win32 user-mode stand-in: message queues and window procedures on the owning
// thread, named events with namespaces and access lists, modules and program launch.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/user/dialog.h"
#include "platform/user/user.h"

namespace platform::user {
namespace {

struct Seen {
  uint32_t thread;
  uint32_t message;
  LParam lparam;
};
std::vector<Seen>* g_seen = nullptr;

LResult RecordingProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  // Creation and final destruction messages are not part of what these tests look at.
  bool lifecycle = message == WM_NCCREATE || message == WM_CREATE || message == WM_NCDESTROY;
  if (g_seen && !lifecycle) g_seen->push_back({CurrentThreadId(), message, lparam});
  if (message == WM_USER + 7) return lparam * 2;
  return DefWindowProc(hwnd, message, wparam, lparam);
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    ASSERT_TRUE(RegisterClass("Test Window", RecordingProc));
  }
  void TearDown() override {
    g_seen = nullptr;
    Msg m;
    while (PeekMessage(&m, 0, true)) {
    }
    UnregisterClass("TEST WINDOW");
  }
  std::vector<Seen> seen_;
};

TEST_F(Windows, PostedMessagesRunOnTheOwningThreadInOrder) {
  Hwnd w = CreateWindow("test window", "", 0, 0, 0, 0, 0, 0);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(GetWindowThreadId(w), CurrentThreadId());
  std::thread poster([w] {
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessage(w, WM_USER + 1, 0, i));
  });
  poster.join();
  Msg m;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(GetMessage(&m, 0));
    DispatchMessage(m);
  }
  ASSERT_EQ(seen_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen_[i].thread, CurrentThreadId());
    EXPECT_EQ(seen_[i].lparam, i + 1);
  }
  EXPECT_FALSE(PeekMessage(&m, 0, false));
  EXPECT_FALSE(UnregisterClass("Test Window"));  // a window of the class exists
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  EXPECT_TRUE(DestroyWindow(w));
}

TEST_F(Windows, DestroyDropsQueuedMessagesAndRefusesLaterPosts) {
  Hwnd a = CreateWindow("Test Window", "", 0, 0, 0, 0, 0, 0);
  Hwnd b = CreateWindow("Test Window", "", 0, 0, 0, 0, 0, 0);
  PostMessage(a, WM_USER, 0, 1);
  PostMessage(b, WM_USER, 0, 2);
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(PostMessage(a, WM_USER, 0, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  Msg m;
  ASSERT_TRUE(PeekMessage(&m, 0, true));
  EXPECT_EQ(m.hwnd, b);
  EXPECT_FALSE(PeekMessage(&m, 0, true));
  // WM_CLOSE through the default procedure destroys the window.
  SendMessage(b, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(b));
  ASSERT_EQ(seen_.size(), 3u);  // WM_DESTROY for a, WM_CLOSE and WM_DESTROY for b
  EXPECT_EQ(seen_[0].message, WM_DESTROY);
  EXPECT_EQ(seen_[1].message, WM_CLOSE);
}

TEST_F(Windows, SendFromAnotherThreadRunsWhenTheOwnerTakesMessages) {
  Hwnd w = CreateWindow("Test Window", "", 0, 0, 0, 0, 0, 0);
  std::atomic<LResult> result{0};
  std::thread sender([&] { result = SendMessage(w, WM_USER + 7, 0, 21); });
  Msg m;
  // The sent message runs inside PeekMessage on this thread; no posted message appears.
  while (result.load() == 0) {
    EXPECT_FALSE(PeekMessage(&m, 0, true));
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(result.load(), 42);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].thread, CurrentThreadId());
  DestroyWindow(w);
}

// A message sent to a window whose thread destroys it without taking messages again is answered
// 0 when the window goes: its sender does not wait for good (a program that handed its command
// line to an instance that was just ending hung so).
TEST_F(Windows, SendToAWindowDestroyedBeforeItsOwnerTakesMessagesIsAnswered) {
  Hwnd w = CreateWindow("Test Window", "", 0, 0, 0, 0, 0, 0);
  std::atomic<bool> sending{false}, ended{false};
  std::atomic<LResult> result{-1};
  std::thread sender([&] {
    sending = true;
    result = SendMessage(w, WM_USER + 7, 0, 21);
    ended = true;
  });
  while (!sending.load()) std::this_thread::yield();
  for (int i = 0; i < 10000 && !ended.load(); ++i) std::this_thread::yield();
  EXPECT_FALSE(ended.load());
  DestroyWindow(w);
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(seen_.empty() || seen_.back().message == WM_DESTROY);
}

TEST_F(Windows, QuitEndsGetMessageAfterQueuedMessages) {
  Hwnd w = CreateWindow("Test Window", "", 0, 0, 0, 0, 0, 0);
  PostMessage(w, WM_USER, 0, 5);
  PostQuitMessage(3);
  Msg m;
  EXPECT_TRUE(GetMessage(&m, 0));
  EXPECT_FALSE(GetMessage(&m, 0));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wparam, 3u);
  EXPECT_FALSE(RegisterClass("TEST window", RecordingProc));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  DestroyWindow(w);
}

// WM_COPYDATA hands the receiver its own copy of exactly cbData bytes, and a receiver reading
// text from it never reads past them, even when the sender's text has no terminator.
std::string g_copied_text;
const void* g_copied_at = nullptr;
uint32_t g_copied_size = 0;

LResult CopyDataProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  if (message != WM_COPYDATA) return DefWindowProc(hwnd, message, wparam, lparam);
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  g_copied_text = CopyDataText(data, 299);
  g_copied_at = data->lpData;
  g_copied_size = data->cbData;
  return 1;
}

TEST(CopyData, ReceiverGetsABoundedCopy) {
  ASSERT_TRUE(RegisterClass("Copy Data Window", CopyDataProc));
  Hwnd w = CreateWindow("Copy Data Window", "", 0, 0, 0, 0, 0, 0);
  using namespace std::string_literals;
  struct Case {
    std::string bytes;  // exactly what the sender hands over
    std::string text;
  } cases[] = {
      {"EJECT E:\0"s, "EJECT E:"},   // with its terminator
      {"FORMAT"s, "FORMAT"},          // no terminator: cut at cbData
      {"MOUNT\0E:\0"s, "MOUNT"},     // stops at the first NUL
      {std::string(400, 'x'), std::string(299, 'x')},  // the receiver's limit
      {""s, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> sent(c.bytes.begin(), c.bytes.end());
    COPYDATASTRUCT record{7, static_cast<uint32_t>(sent.size()), sent.empty() ? nullptr : sent.data()};
    std::atomic<LResult> answer{0};
    std::thread sender([&] { answer = SendMessage(w, WM_COPYDATA, 0, reinterpret_cast<LParam>(&record)); });
    Msg m;
    while (answer == 0) {
      PeekMessage(&m, 0, true);
      std::this_thread::yield();
    }
    sender.join();
    EXPECT_EQ(g_copied_text, c.text);
    EXPECT_EQ(g_copied_size, sent.size());
    if (!sent.empty()) {
      EXPECT_NE(g_copied_at, static_cast<const void*>(sent.data()));
    }
  }
  COPYDATASTRUCT missing{0, 5, nullptr};
  EXPECT_EQ(SendMessage(w, WM_COPYDATA, 0, reinterpret_cast<LParam>(&missing)), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  COPYDATASTRUCT posted{0, 2, "x"};
  EXPECT_FALSE(PostMessage(w, WM_COPYDATA, 0, reinterpret_cast<LParam>(&posted)));
  EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
  DestroyWindow(w);
  UnregisterClass("Copy Data Window");
}

TEST(NamedEvents, GlobalNamesCrossSessionsPlainNamesDoNot) {
  Handle mine = CreateEvent(nullptr, false, false, "Global\\QTestShared");
  Handle local = CreateEvent(nullptr, false, false, "QTestLocal");
  ASSERT_NE(mine, 0u);
  ASSERT_NE(local, 0u);
  {
    ScopedIdentity other({"someone", 2, 4242});
    Handle g = OpenEvent(EVENT_ALL_ACCESS, "Global\\QTestShared");
    EXPECT_NE(g, 0u);
    EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, "QTestLocal"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(g);
  }
  Handle again = OpenEvent(EVENT_ALL_ACCESS, "Local\\QTestLocal");
  EXPECT_NE(again, 0u);
  CloseHandle(again);
  CloseHandle(local);
  CloseHandle(mine);
  // The object went with its last handle.
  EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, "Global\\QTestShared"), 0u);
}

TEST(NamedEvents, AccessListLimitsOpenersAndOwnerIsTheCreator) {
  const std::string me = CurrentIdentity().user;
  SecurityAttributes sa{true, {me}};
  Handle h = CreateEvent(&sa, false, false, "Global\\QTestGuarded");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(GetObjectOwner(h), me);
  Handle same = CreateEvent(&sa, false, false, "Global\\QTestGuarded");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  {
    ScopedIdentity other({"intruder", 2, 4243});
    EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, "Global\\QTestGuarded"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateEvent(nullptr, false, false, "Global\\QTestGuarded"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // Auto-reset: one setting releases one wait.
  EXPECT_TRUE(SetEvent(same));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(same);
  CloseHandle(h);
  EXPECT_FALSE(SetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

TEST(Modules, PathOnlyForLoadedModules) {
  EXPECT_FALSE(GetModuleFileName("QTEST.DLL").has_value());
  SetModulePath("qtest.dll", "C:\\Program Files\\Q\\QTEST.DLL");
  EXPECT_FALSE(GetModuleFileName("QTEST.DLL").has_value());
  LoadModule("QTest.dll");
  EXPECT_EQ(GetModuleFileName("QTEST.DLL"), "C:\\Program Files\\Q\\QTEST.DLL");
  LoadModule("QOTHER.DLL");
  auto beside = GetModuleFileName("qother.dll");
  ASSERT_TRUE(beside.has_value());
  EXPECT_TRUE(beside->ends_with("/QOTHER.DLL"));
}

TEST(Launch, CommandLineWordsAndLauncherHook) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\My Programs\\OUM\\VYNWCMD.EXE\" FORMAT E:",
       {"C:\\My Programs\\OUM\\VYNWCMD.EXE", "FORMAT", "E:"}},
      {"  spaced   out ", {"spaced", "out"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;

  std::string seen;
  SetLauncher([&](std::string_view line, int show) {
    seen = std::string(line);
    EXPECT_EQ(show, SW_SHOW);
    return 33u;
  });
  EXPECT_EQ(WinExec("x y", SW_SHOW), 33u);
  EXPECT_EQ(seen, "x y");
  SetLauncher(nullptr);
  EXPECT_LE(WinExec("/nonexistent/quillon-no-such-program arg", SW_SHOW), 31u);
  EXPECT_EQ(SetErrorMode(SEM_NOOPENFILEERRORBOX), 0u);
  EXPECT_EQ(SetErrorMode(0), SEM_NOOPENFILEERRORBOX);
}

}  // namespace
}  // namespace platform::user

namespace platform::user {
namespace {

std::atomic<int> g_released{0};
uint32_t CountRelease(Hwnd, uint32_t message, PROPSHEETPAGEA*) {
  if (message == PSPCB_RELEASE) ++g_released;
  return 1;
}
intptr_t QuietPage(Hwnd, uint32_t, WParam, LParam) { return 0; }

// A page's release callback runs once in its life: when a page that no sheet showed is destroyed,
// and when the sheet that showed it ends (destroying its handle then releases nothing again).
TEST(PropertySheets, APageIsReleasedOnce) {
  DialogTemplate tmpl;
  tmpl.cx = 100;
  tmpl.cy = 60;
  PROPSHEETPAGEA page;
  page.dwFlags = PSP_DLGINDIRECT | PSP_USECALLBACK;
  page.pResource = &tmpl;
  page.pfnDlgProc = QuietPage;
  page.pfnCallback = CountRelease;
  g_released = 0;
  HPropSheetPage unused = CreatePropertySheetPageA(&page);
  ASSERT_NE(unused, 0u);
  EXPECT_TRUE(DestroyPropertySheetPage(unused));
  EXPECT_EQ(g_released, 1);
  EXPECT_FALSE(DestroyPropertySheetPage(unused));
  EXPECT_EQ(g_released, 1);

  g_released = 0;
  HPropSheetPage shown = CreatePropertySheetPageA(&page);
  PROPSHEETHEADERA header;
  header.dwFlags = PSH_MODELESS;
  header.pszCaption = "Sheet";
  header.nPages = 1;
  header.phpage = &shown;
  const auto sheet = static_cast<Hwnd>(PropertySheetA(&header));
  ASSERT_NE(sheet, 0u);
  EXPECT_EQ(g_released, 0);  // still shown
  DestroyWindow(sheet);
  EXPECT_EQ(g_released, 1);
  EXPECT_FALSE(DestroyPropertySheetPage(shown));  // the sheet destroyed it
  EXPECT_EQ(g_released, 1);
}

}  // namespace
}  // namespace platform::user
