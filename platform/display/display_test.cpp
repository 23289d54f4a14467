// Tests of the display: a program's dialog on its own thread, driven by the scripted user
// through the same queues as a person's input, pictured in PNG files; and the live X11 window
// under Xvfb, where a click sent by xdotool reaches a dialog's button.
#include "platform/display/display.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace platform::display {
namespace {

using namespace platform::user;

std::string ArtefactFolder() {
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  std::string folder = std::string(tmp ? tmp : "/tmp") + "/display_test";
  std::filesystem::create_directories(folder);
  return folder;
}

DialogTemplate SampleDialog() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
  t.x = 20;
  t.y = 20;
  t.cx = 200;
  t.cy = 110;
  t.caption = "Sample settings";
  t.items = {
      {"Static", "&Label:", 100, WS_VISIBLE, 0, 7, 9, 40, 8},
      {"Edit", "", 101, WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 50, 7, 143, 12},
      {"Button", "Options", 102, WS_VISIBLE | BS_GROUPBOX, 0, 7, 24, 186, 48},
      {"Button", "&Quick format", 103, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0, 14, 36, 80, 10},
      {"Button", "&Full format", 104, WS_VISIBLE | BS_AUTORADIOBUTTON, 0, 14, 50, 80, 10},
      {"Button", "&EasyWrite", 105, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 0, 100, 36, 80, 10},
      {"Button", "OK", IDOK, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 0, 88, 89, 50, 14},
      {"Button", "Cancel", IDCANCEL, WS_VISIBLE | WS_TABSTOP, 0, 143, 89, 50, 14},
  };
  return t;
}

std::atomic<int> g_last_command{0};

intptr_t SampleProc(Hwnd dialog, uint32_t message, WParam wparam, LParam) {
  if (message == WM_INITDIALOG) {
    SendDlgItemMessageA(dialog, 101, EM_LIMITTEXT, 8, 0);
    CheckRadioButton(dialog, 103, 104, 103);
    return 1;
  }
  if (message == WM_COMMAND && (wparam & 0xFFFF) != 0) {
    int id = static_cast<int>(wparam & 0xFFFF);
    if (id == IDOK || id == IDCANCEL) {
      g_last_command = id;
      DestroyWindow(dialog);
      PostQuitMessage(0);
    }
    return 1;
  }
  return 0;
}

// A program: the sample dialog and a message loop, on a thread of its own.
class Program {
 public:
  Program() {
    thread_ = std::thread([this] {
      Hwnd d = CreateDialogIndirectParamA(0, SampleDialog(), 0, SampleProc, 0);
      dialog_.set_value(d);
      Msg m;
      while (GetMessage(&m, 0))
        if (!IsDialogMessageA(d, &m)) DispatchMessage(m);
    });
    dialog = dialog_.get_future().get();
  }
  ~Program() {
    if (IsWindow(dialog)) PostMessage(dialog, WM_COMMAND, IDCANCEL, 0);
    thread_.join();
  }
  Hwnd dialog = 0;

 private:
  std::promise<Hwnd> dialog_;
  std::thread thread_;
};

TEST(ScriptedUser, DrivesADialogOfAnotherThreadAndPicturesIt) {
  g_last_command = 0;
  Program program;
  ASSERT_NE(program.dialog, 0u);
  ScriptedUser person(ArtefactFolder());
  ASSERT_EQ(person.WaitForWindow("Sample settings"), program.dialog);
  EXPECT_EQ(GetForegroundWindow(), program.dialog);

  // Typing goes to the focus (the edit, the first tab stop), cut at the limit of 8.
  person.Type("Backup2004");
  EXPECT_EQ(GetDlgItemText(program.dialog, 101), "Backup20");
  ASSERT_TRUE(person.ClickCaption("Full format"));
  EXPECT_EQ(IsDlgButtonChecked(program.dialog, 104), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(program.dialog, 103), BST_UNCHECKED);
  ASSERT_TRUE(person.ClickId(105));
  EXPECT_EQ(IsDlgButtonChecked(program.dialog, 105), BST_CHECKED);
  // The group box lets a click through to the dialog; it has no effect.
  EXPECT_TRUE(person.ClickId(102));
  std::string path = person.SnapWindow("sample_dialog");
  ASSERT_FALSE(path.empty());
  std::string screen = person.SnapScreen("sample_screen");
  ASSERT_FALSE(screen.empty());

  // The picture: the caption bar in the active colour, the button face inside, the edit white.
  auto picture = GetWindowPicture(program.dialog);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->Pixel(picture->width() / 2, 6), gdi::GetSysColor(gdi::COLOR_ACTIVECAPTION));
  RECT edit;
  GetWindowRect(GetDlgItem(program.dialog, 101), &edit);
  RECT dlg;
  GetWindowRect(program.dialog, &dlg);
  EXPECT_EQ(picture->Pixel(edit.right - 4 - dlg.left, edit.top + 3 - dlg.top), gdi::RGB(255, 255, 255));
  EXPECT_EQ(picture->Pixel(dlg.width() - 8, dlg.height() - 5), gdi::GetSysColor(gdi::COLOR_BTNFACE));

  // Enter presses the default button.
  ASSERT_TRUE(person.Key("ENTER"));
  EXPECT_TRUE(person.WaitWindowGone("Sample settings"));
  EXPECT_EQ(g_last_command.load(), IDOK);
}

TEST(ScriptedUser, ScriptStepsAndEscape) {
  g_last_command = 0;
  Program program;
  ScriptedUser person(ArtefactFolder());
  std::string error;
  EXPECT_TRUE(person.RunScript(
      "# a person changes a setting and leaves with Esc\n"
      "wait-window \"Sample settings\"\n"
      "click \"EasyWrite\"\n"
      "key TAB\n"
      "snap-window script_step\n"
      "key ESC\n"
      "wait-gone \"Sample settings\"\n",
      &error))
      << error;
  EXPECT_EQ(g_last_command.load(), IDCANCEL);
  EXPECT_TRUE(std::filesystem::exists(ArtefactFolder() + "/script_step.png"));
  EXPECT_FALSE(person.RunScript("frobnicate", &error));
  EXPECT_EQ(error, "line 1: unknown step frobnicate");
}

// Xvfb and xdotool are Debian's; the test skips when either is missing.
bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// An Xvfb server for one test: it picks a free display and writes its number to a pipe once it
// accepts clients; the server ends with the object.
class Xvfb {
 public:
  Xvfb() {
    if (pipe(ready_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      std::string fd = std::to_string(ready_[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready_[1]);
    char c;
    while (pid_ > 0 && read(ready_[0], &c, 1) == 1 && c != '\n') number_ += c;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(ready_[0]);
  }
  std::string name() const { return number_.empty() ? std::string() : ":" + number_; }

 private:
  int ready_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::string number_;
};

TEST(LiveDisplay, XdotoolClickUnderXvfbReachesTheDialogButton) {
  if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  Xvfb server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb did not start";
  g_last_command = 0;
  {
    LiveDisplay live;  // closed before the server ends
    ASSERT_TRUE(live.Open(server.name()));
    live.Start();
    Program program;
    ScriptedUser person(ArtefactFolder());
    ASSERT_TRUE(person.WaitForWindow("Sample settings"));
    RECT cancel;
    GetWindowRect(GetDlgItem(program.dialog, IDCANCEL), &cancel);
    std::string command = "DISPLAY=" + server.name() + " xdotool mousemove --window " +
                          std::to_string(live.window_id()) + " " +
                          std::to_string(cancel.left + cancel.width() / 2) + " " +
                          std::to_string(cancel.top + cancel.height() / 2) + " click 1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(person.WaitWindowGone("Sample settings", 20000));
  }
  EXPECT_EQ(g_last_command.load(), IDCANCEL);
}

}  // namespace
}  // namespace platform::display
