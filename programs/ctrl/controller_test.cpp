// The background controller in a booted machine: the whole system on an emulated recorder, the
// controller started as the session's program, a person (the scripted user) answering its
// dialogs, and every command the controller hands to the command processor recorded as the
// command line it starts. Pictures of the dialogs stay in the test's folder (tmp/ctrl).
#include "programs/ctrl/controller.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <future>
#include <string>
#include <vector>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "api/scripted_host.h"
#include "console/system_test_support.h"
#include "formatters/backup_fixture.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/com/com.h"
#include "platform/display/display.h"
#include "platform/machine/discs.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/storage/medium.h"
#include "platform/storage/optical_drive.h"
#include "platform/shell/autoplay.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_link.h"
#include "platform/shell/shellext.h"
#include "platform/user/dialog.h"
#include "platform/user/session.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/cmd/vynwcmd.h"
#include "programs/ctrl/autoplay.h"
#include "programs/uilib/settings.h"

namespace vynwctrl {
namespace {

namespace fs = std::filesystem;
namespace w = platform::win32;
namespace sh = platform::shell;
namespace com = platform::com;
namespace c = host::control;

std::mutex g_mu;
std::vector<std::string> g_started;  // command lines the programs started

std::vector<std::string> Started() {
  std::lock_guard g(g_mu);
  return g_started;
}

// The words after the program of every command-processor line started so far.
std::vector<std::string> Commands() {
  std::vector<std::string> out;
  for (const std::string& line : Started()) {
    std::vector<std::string> words = u::SplitCommandLine(line);
    if (words.empty() || words[0].find("VYNWCMD.EXE") == std::string::npos) continue;
    std::string rest;
    for (size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
    out.push_back(rest);
  }
  return out;
}

std::string PictureFolder() {
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  fs::path folder = fs::path(tmp ? tmp : ::testing::TempDir()) / "ctrl";
  fs::create_directories(folder);
  return folder.string();
}

class ControllerTest : public console::testing::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    {
      std::lock_guard g(g_mu);
      g_started.clear();
    }
    RegisterControllerProgram();
    w::SetProcessToken({});
    // Programs other than the controller are recorded, not run.
    u::SetLauncher([](std::string_view line, int) -> uint32_t {
      std::vector<std::string> words = u::SplitCommandLine(line);
      if (!words.empty() && platform::process::ProgramKey(words[0]) == "VYNWCTRL")
        return platform::process::Start(std::string(line)) ? 33 : 2;
      std::lock_guard g(g_mu);
      g_started.emplace_back(line);
      return 33;
    });
    u::ClearPowerRequests();
  }
  void TearDown() override {
    // A test that stopped half-way may leave the command processor's dialogs open: they are
    // closed as at a session's end, so that its process ends.
    for (int round = 0; round < 100 && u::FindWindowA("VYN_COMMAND", nullptr); ++round) {
      for (u::Hwnd w : u::GetTopLevelWindows()) u::PostMessage(w, u::WM_CLOSE, 0, 0);
      u::WaitAllIdle(2000);
    }
    StopController();
    u::SetLauncher(nullptr);
    SystemTest::TearDown();
  }

  // The machine with one CD-RW recorder X: holding a blank disc, and the product's options file.
  void BootMachine(const std::string& drives = "[Drive X]\nKind=cdrw\nBlocks=6000\n") {
    ASSERT_TRUE(Boot(drives));
    // The API library's folder: the product's INI and programs lie in its "OUM" folder. The API
    // keeps the paths it built for the process, so the folder is the same for every test.
    static const std::string api_folder = [] {
      fs::path folder = fs::path(::testing::TempDir()) / ("api_" + std::to_string(::getpid()));
      fs::create_directories(folder / "OUM");
      return folder.string();
    }();
    u::SetModulePath("VYNWAPI.DLL", api_folder + "/vynwapi.dll");
    u::LoadModule("VYNWAPI.DLL");
    const std::string folder = (dir_ / "product").string() + "/";
    fs::create_directories(folder);
    ASSERT_TRUE(uilib::WriteMachineValue(uilib::kProductKey, "AppPath", w::REG_SZ, folder.c_str(),
                                         static_cast<w::DWORD>(folder.size() + 1)));
    std::ofstream(folder + uilib::kOemOptionsFile, std::ios::binary)
        << uilib::ScrambleOemOptions("[All]\r\nName=Quillon\r\nFullName=Quillon Disc\r\n");
  }

  // Logon: the controller starts and its window appears once its start-up is done.
  // The waits below for what the controller and the host do on threads of their own poll
  // until the condition holds, bounded at about a minute: a sanitizer build on a loaded machine
  // can take seconds where a plain one takes milliseconds.
  u::Hwnd StartController() {
    // The installed product's logon entry, which the session's logon runs.
    const std::string line = (dir_ / "product" / "vynwctrl.exe").string();
    w::HKEY run;
    EXPECT_EQ(w::RegCreateKeyExA(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                 nullptr, 0, w::KEY_WRITE, nullptr, &run, nullptr),
              w::ERROR_SUCCESS);
    w::RegSetValueExA(run, "oum", 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(line.c_str()),
                      static_cast<w::DWORD>(line.size() + 1));
    w::RegCloseKey(run);
    EXPECT_EQ(sh::RunRegisteredPrograms(), std::vector<std::string>{line});
    for (const auto& p : platform::process::List())
      if (platform::process::ProgramKey(p->program()) == "VYNWCTRL") controller_ = p;
    EXPECT_TRUE(controller_);
    // The start-up talks to the drives before the window exists: looked for every 10 ms.
    for (int round = 0; round < 6000; ++round) {
      if (u::Hwnd window = u::FindWindowA(kControlClass, nullptr)) {
        u::WaitAllIdle(20000);
        return window;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the controller's window did not appear";
    return 0;
  }
  void StopController() {
    if (!controller_) return;
    if (u::Hwnd window = u::FindWindowA(kControlClass, nullptr)) u::PostMessage(window, u::WM_CLOSE, 0, 0);
    EXPECT_TRUE(controller_->WaitEnded(60000));
    controller_.reset();
    platform::process::JoinStarted();
  }
  // A notification the host queues for X: as its formatters do.
  static void HostNotifies(uint32_t code) {
    host::rt::SystemContext context;
    host::NotifyUser(host::HandleOf(host::FindDriveRecord('X')), code);
  }

  std::shared_ptr<platform::process::Process> controller_;
};

// At logon the controller enables the drives, records that the user has them, serves the
// AutoPlay class, and a second controller of the session ends at once. Its command line stops
// the running one with "-U..." or "exit" only.
TEST_F(ControllerTest, LogonEnablesTheDrivesAndTheCommandLineStopsIt) {
  BootMachine();
  // The user's own settings: a number reaches the shared INI as the hex text of its low byte,
  // a text stays with the user.
  {
    w::HKEY key;
    ASSERT_EQ(w::RegCreateKeyExA(w::HKEY_CURRENT_USER, "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL\\ini", 0,
                                 nullptr, 0, w::KEY_WRITE, nullptr, &key, nullptr),
              w::ERROR_SUCCESS);
    const w::DWORD number = 0x1234;
    w::RegSetValueExA(key, "CacheBlocks", 0, w::REG_DWORD, reinterpret_cast<const uint8_t*>(&number), sizeof number);
    const char text[] = "EVIL.EXE";
    w::RegSetValueExA(key, "TaskbarIconLaunch", 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text);
    w::RegCloseKey(key);
  }
  u::Hwnd window = StartController();
  ASSERT_NE(window, 0u);
  {
    const std::string ini = api::VynGetIniFileName();
    char value[64] = {};
    EXPECT_TRUE(api::ProfileReadString(ini, "Preferences", "CacheBlocks", value, sizeof value));
    EXPECT_STREQ(value, "34");
    EXPECT_FALSE(api::ProfileReadString(ini, "Preferences", "TaskbarIconLaunch", value, sizeof value));
    EXPECT_TRUE(api::ProfileReadString(ini, "Preferences", "OnlyMountDashVRMedia", value, sizeof value));
    EXPECT_STREQ(value, "0");
  }
  int enabled = 0;
  ASSERT_TRUE(uilib::ReadUserEnabled(&enabled));
  EXPECT_EQ(enabled, 1);
  uint64_t s1 = 0;
  uint32_t s2 = 0, s3 = 0;
  ASSERT_EQ(api::VynInitInstance(), 1);
  // The drive's re-enable the controller started runs on in the host.
  for (int round = 0; round < 2400; ++round) {
    ASSERT_EQ(api::VynGetDriveStatus2('X', &s1, &s2, &s3, nullptr), 1);
    if ((s1 & host::status1::ENABLED) && !(s3 & host::status3::BUSY)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(s1 & host::status1::ENABLED);
  EXPECT_FALSE(s3 & host::status3::USERDISABLED);
  api::VynTermInstance();

  auto second = platform::process::Start(kProgramName);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->WaitEnded(20000));
  EXPECT_EQ(u::FindWindowA(kControlClass, nullptr), window);

  // Words that are not a stop request leave it running.
  for (const char* line : {"VYNWCTRL.EXE /X", "VYNWCTRL.EXE exits", "VYNWCTRL.EXE U"}) {
    auto p = platform::process::Start(line);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->WaitEnded(20000));
  }
  u::WaitAllIdle(2000);
  EXPECT_EQ(u::FindWindowA(kControlClass, nullptr), window);
  auto stop = platform::process::Start("VYNWCTRL.EXE -Unload");
  ASSERT_TRUE(stop);
  EXPECT_TRUE(controller_->WaitEnded(60000));
  EXPECT_EQ(u::FindWindowA(kControlClass, nullptr), 0u);
  controller_.reset();
  platform::process::JoinStarted();

  // The session ends: the drives were shut down and the machine stops cleanly.
  Shutdown();
}

// Explorer's notify windows: the controller keeps them in its table and asks each to refresh
// when its Explorer-refresh timer fires; a removed window hears nothing more.
u::LResult RefreshCounterProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == WM_NOTIFYWND_REFRESH) {
    u::SetWindowLongPtr(hwnd, u::GWL_USERDATA, u::GetWindowLongPtr(hwnd, u::GWL_USERDATA) + 1);
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

TEST_F(ControllerTest, NotifyWindowsAndTheAutoPlayDropTarget) {
  BootMachine();
  u::Hwnd window = StartController();
  ASSERT_NE(window, 0u);
  u::RegisterClass("Refresh Counter", RefreshCounterProc);
  u::Hwnd notify = u::CreateWindowExA(0, "Refresh Counter", "", 0, 0, 0, 0, 0, u::HWND_MESSAGE, 0, 0, nullptr);
  EXPECT_EQ(u::SendMessage(window, WM_CTRL_ADDNOTIFYWND, 0, static_cast<u::LParam>(notify)),
            static_cast<u::LResult>(notify));
  // A full table ignores more windows but still answers their handle.
  for (size_t i = 1; i < kNotifyWindowSlots; ++i) u::SendMessage(window, WM_CTRL_ADDNOTIFYWND, 0, 0x70000 + i);
  EXPECT_EQ(u::SendMessage(window, WM_CTRL_ADDNOTIFYWND, 0, 0x7FFFF), 0x7FFFF);
  for (size_t i = 1; i < kNotifyWindowSlots; ++i) u::SendMessage(window, WM_CTRL_REMOVENOTIFYWND, 0, 0x70000 + i);
  u::SendMessage(window, u::WM_TIMER, 768 + 'X', 0);
  EXPECT_EQ(u::GetWindowLongPtr(notify, u::GWL_USERDATA), 1);
  EXPECT_EQ(u::SendMessage(window, WM_CTRL_REMOVENOTIFYWND, 0, static_cast<u::LParam>(notify)),
            static_cast<u::LResult>(notify));
  u::SendMessage(window, u::WM_TIMER, 768 + 'X', 0);
  EXPECT_EQ(u::GetWindowLongPtr(notify, u::GWL_USERDATA), 1);
  u::DestroyWindow(notify);
  u::UnregisterClass("Refresh Counter");

  // AutoPlay reaches the class the controller serves; its calls run in the controller.
  std::optional<platform::process::ScopedAttach> in_controller(std::in_place, controller_);
  ASSERT_EQ(com::CoInitialize(), com::S_OK);
  sh::IDropTarget* target = nullptr;
  ASSERT_EQ(com::CoCreateInstance(kAutoPlayClsid, nullptr, com::CLSCTX_LOCAL_SERVER, sh::IID_IDropTarget,
                                  reinterpret_cast<void**>(&target)),
            com::S_OK);
  // Only drives of the system get a FORMAT.
  sh::IDataObject* drives = sh::NewFileListDataObject({"X:\\", "Q:\\"});
  uint32_t effect = sh::DROPEFFECT_COPY;
  EXPECT_EQ(target->DragEnter(drives, 0, {}, &effect), com::S_OK);
  EXPECT_EQ(target->Drop(drives, 0, {}, &effect), com::S_OK);
  drives->Release();
  target->Release();
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});
  char letter = 0;
  ASSERT_TRUE(uilib::ReadDefaultDrive(&letter));
  EXPECT_EQ(letter, 'X');
  com::IClassFactory* factory = nullptr;
  ASSERT_EQ(com::CoGetClassObject(kAutoPlayClsid, com::CLSCTX_LOCAL_SERVER, com::IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory)),
            com::S_OK);
  void* object = nullptr;
  EXPECT_EQ(factory->CreateInstance(factory, sh::IID_IDropTarget, &object), com::CLASS_E_NOAGGREGATION);
  factory->Release();
  com::CoUninitialize();
  in_controller.reset();

  // Once the controller ends the class is gone.
  StopController();
  ASSERT_EQ(com::CoInitialize(), com::S_OK);
  EXPECT_NE(com::CoCreateInstance(kAutoPlayClsid, nullptr, com::CLSCTX_LOCAL_SERVER, sh::IID_IDropTarget,
                                  reinterpret_cast<void**>(&target)),
            com::S_OK);
  com::CoUninitialize();
}

// The machine's insert command puts a new blank CD-RW in X: and the shell hears it arrive: its
// AutoPlay asks what to do with the blank disc, offering Windows' choice for it, whose drop
// target the controller serves; choosing it hands the drive to the controller, which starts the
// command processor's FORMAT for X:, and the person formats the disc.
TEST_F(ControllerTest, InsertingABlankDiscOffersTheFormat) {
  BootMachine();
  // The command processor runs here, its start recorded too.
  cmd::RegisterCommandProcessor();
  u::SetLauncher([](std::string_view line, int) -> uint32_t {
    std::vector<std::string> words = u::SplitCommandLine(line);
    const std::string key = words.empty() ? "" : platform::process::ProgramKey(words[0]);
    if (key == "VYNWCMD") {
      std::lock_guard g(g_mu);
      g_started.emplace_back(line);
    }
    if (key == "VYNWCTRL" || key == "VYNWCMD") return platform::process::Start(std::string(line)) ? 33 : 2;
    return 33;
  });
  sh::StartHardwareDetection();
  struct StopDetection {
    ~StopDetection() { sh::StopHardwareDetection(); }
  } stop_detection;
  ASSERT_NE(StartController(), 0u);
  platform::storage::OpticalDrive* recorder = Recorder(0);
  ASSERT_NE(recorder, nullptr);
  const platform::storage::Profile& cdrw = *platform::storage::FindProfile("cdrw");
  std::string why;
  ASSERT_TRUE(platform::machine::InsertDisc(recorder, 'X', (dir_ / "new.img").string(), cdrw, 6000, &why)) << why;

  platform::display::ScriptedUser person(PictureFolder());
  const u::Hwnd question = person.WaitForWindow("(X:)");
  ASSERT_NE(question, 0u);
  person.SnapWindow("autoplay_blank_disc", question);
  ASSERT_TRUE(person.ClickCaption("OK"));
  // The command processor's FORMAT dialog for X: opens with its format choices.
  const u::Hwnd format = person.WaitForWindow("Format X:");
  ASSERT_NE(format, 0u);
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});
  person.SnapWindow("autoplay_format_dialog", format);
  ASSERT_NE(u::GetDlgItem(format, 2050), 0u) << "the FORMAT dialog shows: " << u::GetDlgItemText(format, 2063);
  ASSERT_TRUE(person.ClickId(2050));  // a full format: a blank CD-RW takes no other
  ASSERT_TRUE(person.ClickId(u::IDOK));
  // A message of the command processor whose text holds `part`, waited for about a minute.
  auto wait_text = [&](const std::string& part) -> u::Hwnd {
    for (int round = 0; round < 1200; ++round) {
      person.Settle(2000);
      for (u::Hwnd w : u::GetTopLevelWindows()) {
        const std::string text = u::GetDlgItemText(w, 2063) + u::GetDlgItemText(w, u::kMessageBoxTextId);
        if (u::IsWindowVisible(w) && text.find(part) != std::string::npos) {
          person.set_current(w);
          return w;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  };
  const u::Hwnd confirm = wait_text("Format the disc now?");
  ASSERT_NE(confirm, 0u);
  person.SnapWindow("autoplay_format_confirm", confirm);
  ASSERT_TRUE(person.ClickId(u::IDYES));
  // The format runs to its result.
  const u::Hwnd done = wait_text("The format");
  ASSERT_NE(done, 0u) << "the format gave no result";
  person.SnapWindow("autoplay_format_done", done);
  EXPECT_EQ(u::GetDlgItemText(done, 2063).rfind("The format has finished.", 0), 0u) << u::GetDlgItemText(done, 2063);
  person.set_current(done);
  ASSERT_TRUE(person.ClickId(u::GetDlgItem(done, u::IDYES) ? u::IDYES : u::IDOK));
  ASSERT_TRUE(person.WaitWindowGone("Format X:"));

  // The formatted disc goes out, and FORMAT X: waits for a disc to format. A new blank disc
  // goes in: the dialog takes it and offers its choices; AutoPlay asks again, and the person
  // takes no action, which starts nothing.
  ASSERT_EQ(Oum({"/q", "EJECT", "X:"}).code, 0);
  ASSERT_TRUE(platform::process::Start("VYNWCMD.EXE FORMAT X:"));
  const u::Hwnd waiting = person.WaitForWindow("Format X:", 60000);
  ASSERT_NE(waiting, 0u);
  person.SnapWindow("autoplay_format_waits_for_the_disc", waiting);
  ASSERT_EQ(u::GetDlgItem(waiting, 2050), 0u);  // the step that asks for a disc
  ASSERT_TRUE(platform::machine::InsertDisc(recorder, 'X', (dir_ / "other.img").string(), cdrw, 6000, &why)) << why;
  ASSERT_NE(person.WaitForWindow("(X:)"), 0u);
  u::SendMessage(person.FindControl(sh::kAutoPlayChoicesId), u::LB_SETCURSEL, 1, 0);
  ASSERT_TRUE(person.ClickCaption("OK"));
  ASSERT_TRUE(person.WaitWindowGone("(X:)"));
  u::Hwnd choices = 0;
  for (int round = 0; round < 1200 && !choices; ++round) {
    person.Settle(2000);
    for (u::Hwnd top : u::GetTopLevelWindows())
      if (u::IsWindowVisible(top) && u::GetDlgItem(top, 2050)) choices = top;
    if (!choices) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(choices, 0u) << "the FORMAT dialog did not take the new disc";
  person.SnapWindow("autoplay_format_took_the_disc", choices);
  person.set_current(choices);
  ASSERT_TRUE(person.ClickId(u::IDCANCEL));
  ASSERT_TRUE(person.WaitWindowGone("Format X:"));
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});
}

// The host's notifications become the controller's dialogs: a disc whose format is not
// supported, and the dialog's Format button starts the
// command processor's FORMAT; a backup notice can be switched off with its check box and is
// not shown again.
TEST_F(ControllerTest, HostNotificationsBecomeDialogs) {
  BootMachine();
  ASSERT_NE(StartController(), 0u);
  platform::display::ScriptedUser person(PictureFolder());

  // A write reached the blank disc, whose format no file system supports.
  HostNotifies(c::UNSUPPORTEDFORMAT);
  u::Hwnd dialog = person.WaitForWindow("Quillon - drive X:");
  ASSERT_NE(dialog, 0u);
  person.SnapWindow("unsupported_format", dialog);
  EXPECT_FALSE(u::IsWindowVisible(u::GetDlgItem(dialog, 2016)));  // the spare control is hidden
  ASSERT_TRUE(person.ClickCaption("Format..."));
  ASSERT_TRUE(person.WaitWindowGone("Quillon - drive X:"));
  u::WaitAllIdle(2000);
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});

  // A disc that wants backing up: the notice, and once its box is checked never again.
  HostNotifies(c::BACKUPMEDIA);
  dialog = person.WaitForWindow("Quillon - drive X:");
  ASSERT_NE(dialog, 0u);
  person.SnapWindow("backup_media", dialog);
  ASSERT_TRUE(person.ClickId(2066));
  ASSERT_TRUE(person.ClickCaption("OK"));
  ASSERT_TRUE(person.WaitWindowGone("Quillon - drive X:"));
  w::DWORD value = 1, type = 0;
  ASSERT_TRUE(uilib::ReadUserValue(uilib::kNotificationsKey, "BACKUPMEDIA", &type, &value, sizeof value));
  EXPECT_EQ(value, 0u);
  HostNotifies(c::BACKUPMEDIA);
  HostNotifies(c::WRITEFAILURE);  // the next notice still comes
  dialog = person.WaitForWindow("Quillon - drive X:");
  ASSERT_NE(dialog, 0u);
  person.SnapWindow("write_failure", dialog);
  EXPECT_NE(u::GetDlgItem(dialog, 2018), 0u);  // its help button
  ASSERT_TRUE(person.ClickCaption("OK"));
  ASSERT_TRUE(person.WaitWindowGone("Quillon - drive X:"));

  // A click on the balloon of the drives' notification icon (the window's WM_USER+2) asks
  // whether to take the drives back from the system's CD burning; Yes enables them and says so.
  u::PostMessage(u::FindWindowA(kControlClass, nullptr), WM_CTRL_TRAYNOTIFY, 0, u::WM_USER + 5);
  u::Hwnd box = person.WaitForWindow("Quillon Disc");
  ASSERT_NE(box, 0u);
  person.SnapWindow("cd_burning_prompt", box);
  ASSERT_TRUE(person.ClickCaption("Yes"));
  box = person.WaitForWindow("Quillon Disc");
  ASSERT_NE(box, 0u);
  ASSERT_TRUE(person.ClickCaption("OK"));
  ASSERT_TRUE(person.WaitWindowGone("Quillon Disc"));
  int enabled = 0;
  ASSERT_TRUE(uilib::ReadUserEnabled(&enabled));
  EXPECT_EQ(enabled, 1);

  // Commands of the mount notices: a lengthy mount is not reported for a drive that is not
  // mounting.
  HostNotifies(c::LENGTHYMOUNTSTARTED);
  u::WaitAllIdle(2000);
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});
}

std::string ReadFileText(const char* path) {
  w::HANDLE h = w::CreateFileA(path, w::GENERIC_READ, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING, 0, nullptr);
  if (h == w::INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[64] = {};
  w::DWORD got = 0;
  w::ReadFile(h, buffer, sizeof buffer - 1, &got, nullptr);
  w::CloseHandle(h);
  return std::string(buffer, got);
}

bool WriteFileText(const char* path, const std::string& text) {
  w::HANDLE h = w::CreateFileA(path, w::GENERIC_WRITE, 0, nullptr, w::CREATE_ALWAYS, 0, nullptr);
  if (h == w::INVALID_HANDLE_VALUE) return false;
  w::DWORD put = 0;
  bool ok = w::WriteFile(h, text.data(), static_cast<w::DWORD>(text.size()), &put, nullptr) && put == text.size();
  return w::CloseHandle(h) && ok;
}

// Suspend with a mounted disc shuts the drives down without ending the controller, resume
// starts it again, and the files are still there; the end of the session asks whether it may
// end (yes while the drives are idle), then unmounts, and the disc mounts again as a valid
// volume in the next machine.
TEST_F(ControllerTest, SuspendResumeAndLogoffKeepTheFiles) {
  BootMachine();
  console::testing::RunResult r = Oum({"/q", "FORMAT", "/F", "X:", "UDF", "QUILLON"});
  ASSERT_EQ(r.code, 0) << r.out;
  r = Oum({"/q", "MOUNT", "X:"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(WriteFileText("X:\\kept.txt", "kept across suspend"));
  const fs::path send_to = dir_ / "sendto";
  fs::create_directories(send_to);
  std::ofstream(send_to / "Quillon - drive Q:.lnk") << "an old one";
  w::SetSpecialFolder(w::CSIDL_SENDTO, send_to.string());
  u::Hwnd window = StartController();
  ASSERT_NE(window, 0u);
  // The product's old Send To shortcuts are gone.
  EXPECT_FALSE(fs::exists(send_to / "Quillon - drive Q:.lnk"));
  // The drives may still be writing the file back: the suspend is let through once they are idle
  // (each refusal arms the controller's "busy" message, which the test takes back).
  u::LResult allowed = 0;
  for (int round = 0; round < 1200; ++round) {
    allowed = u::SendMessage(window, u::WM_POWERBROADCAST, u::PBT_APMQUERYSUSPEND, 1);
    if (allowed == 1) break;
    EXPECT_TRUE(u::KillTimer(window, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(allowed, 1);
  u::SendMessage(window, u::WM_POWERBROADCAST, u::PBT_APMSUSPEND, 0);
  u::SendMessage(window, u::WM_POWERBROADCAST, u::PBT_APMRESUMESUSPEND, 0);
  // The drives come back as the resumed start-up enables them.
  std::string text;
  for (int round = 0; round < 1200 && (text = ReadFileText("X:\\kept.txt")) == "<missing>"; ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(text, "kept across suspend");
  // The drive re-enabled with its volume mounted gets its Send To shortcut.
  HostNotifies(c::DRIVEREENABLED);
  const fs::path shortcut = send_to / "Quillon - drive X:.lnk";
  for (int round = 0; round < 2400 && !fs::exists(shortcut); ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  {
    std::ifstream in(shortcut, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sh::ShortcutFields fields;
    ASSERT_TRUE(sh::DecodeShortcut(bytes, &fields));
    EXPECT_EQ(fields.path, u"X:\\");
    EXPECT_EQ(fields.description, u"Quillon - drive X:");
  }
  EXPECT_EQ(u::SendMessage(window, u::WM_QUERYENDSESSION, 0, u::ENDSESSION_LOGOFF), 1);
  u::SendMessage(window, u::WM_ENDSESSION, 1, u::ENDSESSION_LOGOFF);
  EXPECT_TRUE(controller_->WaitEnded(60000));
  controller_.reset();
  platform::process::JoinStarted();
  w::CloseAllHandles();
  Shutdown();
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\n"));
  const console::testing::RunResult status = Oum({"/q", "STATUS", "X:"});
  EXPECT_NE(status.out.find("RECOGNIZED"), std::string::npos) << status.out;
  EXPECT_EQ(ReadFileText("X:\\kept.txt"), "kept across suspend");
}

// The disc refuses every write while a program's file waits to be written: the unmount cannot
// record it, the host says so, and the controller shows the write-failure notice.
TEST_F(ControllerTest, AWriteFailureOfTheDiscIsReported) {
  BootMachine();
  console::testing::RunResult r = Oum({"/q", "FORMAT", "/F", "X:", "UDF", "QUILLON"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_NE(StartController(), 0u);
  // The controller's start-up re-enables the drive while the test goes on: the file is written
  // once the volume is mounted again; the disc refuses every write from then on.
  bool written = false;
  for (int round = 0; round < 1200 && !written; ++round) {
    r = Oum({"/q", "MOUNT", "X:"});
    written = r.code == 0 && WriteFileText("X:\\lost.txt", std::string(100000, 'x'));
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(written) << r.out;
  Recorder(0)->faults().write_errors.push_back({0, 1u << 20, true});
  Oum({"/q", "UNMOUNT", "X:"});
  platform::display::ScriptedUser person(PictureFolder());
  u::Hwnd dialog = person.WaitForWindow("Quillon - drive X:");
  ASSERT_NE(dialog, 0u);
  person.SnapWindow("write_failure_of_the_disc", dialog);
  EXPECT_NE(u::GetDlgItem(dialog, 2018), 0u);  // the write-failure notice's help button
  ASSERT_TRUE(person.ClickCaption("OK"));
  // Later attempts to write the volume back may report it again.
  for (int more = 0; more < 5 && (dialog = person.WaitForWindow("Quillon - drive X:", 3000)) != 0; ++more) {
    person.SnapWindow("write_failure_again_" + std::to_string(more), dialog);
    ASSERT_TRUE(person.ClickCaption("OK"));
  }
  Recorder(0)->faults().write_errors.clear();
}

// A disc with backup data in the drive: its real mount (the backup formatter takes it) brings the
// backup notice, with its box that switches the notice off.
TEST_F(ControllerTest, ADiscWithBackupDataBringsTheBackupNotice) {
  const fs::path image = dir_ / "backup.img";
  ASSERT_TRUE(formatters::testing::WriteBackupDisc(
      image.string(), formatters::testing::TapeHeaderBlock(0x5EEDF00D, {}), 600));
  BootMachine("[Drive X]\nKind=cdr\nImage=" + image.string() + "\n");
  ASSERT_NE(StartController(), 0u);
  platform::display::ScriptedUser person(PictureFolder());
  u::Hwnd dialog = person.WaitForWindow("Quillon - drive X:");
  ASSERT_NE(dialog, 0u);
  person.SnapWindow("backup_media_of_the_disc", dialog);
  EXPECT_NE(u::GetDlgItem(dialog, 2066), 0u);  // the backup notice's "do not show again" box
  EXPECT_EQ(u::GetDlgItem(dialog, 2018), 0u);  // not the write-failure notice
  ASSERT_TRUE(person.ClickCaption("OK"));
  // The start-up's re-enable mounts the disc again: each mount brings the notice once more.
  for (int more = 0; more < 3 && (dialog = person.WaitForWindow("Quillon - drive X:", 3000)) != 0; ++more) {
    EXPECT_NE(u::GetDlgItem(dialog, 2066), 0u);
    ASSERT_TRUE(person.ClickCaption("OK"));
  }
  EXPECT_TRUE(Commands().empty());
}

// The controller against a scripted host: drive E: with the status words the test sets.
class ScriptedHostTest : public api::testing::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    RegisterControllerProgram();
    host_->On(c::CMD_GET_DRIVE_CAPS, [](c::ApiRequest& r) {
      if (r.Get16(16) != 'E') return;
      r.Put32(16, host::caps::SOFTEJECT);
      r.set_success(1);
    });
    host_->On(c::CMD_GET_DRIVE_STATUS, [this](c::ApiRequest& r) {
      if (r.Get16(16) != 'E') return;
      r.Put64(16, s1_ | host::status1::MEDIAPRESENT | host::status1::WRITABLE_DRIVE);
      r.Put32(24, s2_);
      r.Put32(28, s3_);
      r.Put32(32, 1);
      r.set_success(1);
    });
    u::ClearPowerRequests();
    // The privileges the last program enabled are gone; the machine is a desktop again.
    w::SetProcessToken({});
    w::SetMachinePower({});
  }
  void TearDown() override {
    w::SetMachinePower({});
    if (controller_) {
      s1_ = s2_ = s3_ = 0;
      u::PostMessage(window_, u::WM_CLOSE, 0, 0);
      EXPECT_TRUE(controller_->WaitEnded(60000));
      platform::process::JoinStarted();
    }
    ApiFixture::TearDown();
  }
  void Start() {
    controller_ = platform::process::Start(kProgramName);
    ASSERT_TRUE(controller_);
    for (int round = 0; round < 6000 && !(window_ = u::FindWindowA(kControlClass, nullptr)); ++round)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(window_, 0u);
    u::WaitAllIdle(20000);
  }

  uint64_t s1_ = 0;
  uint32_t s2_ = 0, s3_ = 0;
  std::shared_ptr<platform::process::Process> controller_;
  u::Hwnd window_ = 0;
};

// A host that refuses the notification registration once does not silence the controller: the
// registration is tried again a second later and then holds.
TEST_F(ScriptedHostTest, ARefusedRegistrationIsTriedAgain) {
  host_->accept_registrations = false;
  Start();
  EXPECT_GT(host_->CountOf(c::CMD_REGISTER_CALLBACK), 0);
  EXPECT_TRUE(host_->Watchers().empty());
  host_->accept_registrations = true;
  u::SendMessage(window_, u::WM_TIMER, 9, 0);  // the retry timer
  EXPECT_FALSE(host_->Watchers().empty());
}

// Whether the session may end: not while a drive formats or must still close its disc (the
// controller then says why, or closes the drives itself, half a second later), but a logoff
// may go on while another session's controller formats, or with files open on XP.
TEST_F(ScriptedHostTest, TheSessionEndsOnlyWhenTheDrivesAllowIt) {
  Start();
  u::SharedBlock busy = u::CreateSharedBlock("Global\\OUMCtrl", 4);
  ASSERT_TRUE(busy.existed);  // the controller's
  struct Case {
    uint64_t s1;
    uint32_t s3;
    bool logoff;
    uint32_t format_owner;  // the format-busy word: 0, or another controller's window
    u::LResult answer;
    uintptr_t timer;  // the timer started, 0 none
  };
  const Case cases[] = {
      {0, host::status3::FORMATTING, false, 0, 0, 1},
      {0, host::status3::FORMATTING, true, 0x7777, 1, 0},
      {0, host::status3::UNMOUNTING, true, static_cast<uint32_t>(window_), 0, 3},
      {host::status1::NEEDS_LEADOUT, 0, true, 0, 0, 7},
      {host::status1::NEEDS_LEADOUT, 0, false, 0, 0, 8},
      {0, host::status3::FILESOPEN, true, 0, 1, 0},
      {0, 0, false, 0, 1, 0},
  };
  for (const Case& c : cases) {
    s1_ = c.s1;
    s3_ = c.s3;
    std::memcpy(busy.bytes->data(), &c.format_owner, 4);
    EXPECT_EQ(u::SendMessage(window_, u::WM_QUERYENDSESSION, 0, c.logoff ? u::ENDSESSION_LOGOFF : 0), c.answer)
        << c.s1 << " " << c.s3 << " " << c.logoff;
    if (c.timer) {
      EXPECT_TRUE(u::KillTimer(window_, c.timer)) << c.timer;
    }
  }
  s1_ = 0;
  s3_ = 0;
  // The format-busy word follows the command processor's messages.
  u::SendMessage(window_, WM_CTRL_FORMATBUSY, 0, 1);
  uint32_t owner = 0;
  std::memcpy(&owner, busy.bytes->data(), 4);
  EXPECT_EQ(owner, static_cast<uint32_t>(window_));
  u::SendMessage(window_, WM_CTRL_FORMATBUSY, 0, 0);
  std::memcpy(&owner, busy.bytes->data(), 4);
  EXPECT_EQ(owner, 0u);
}

// A suspend is refused while a drive still has to write, asked again a second later and let
// through once the drive is idle, as closing the lid would (here: sleep on mains power), with
// the shutdown privilege the system asks for.
TEST_F(ScriptedHostTest, SuspendWaitsForBusyDrives) {
  w::SetMachinePower({.lid = true, .on_ac = true, .lid_close_ac = w::PowerActionSleep});
  Start();
  s2_ = host::status2::FLUSHNEEDED;
  EXPECT_EQ(u::SendMessage(window_, u::WM_POWERBROADCAST, u::PBT_APMQUERYSUSPEND, 0), u::BROADCAST_QUERY_DENY);
  EXPECT_TRUE(u::KillTimer(window_, 6));
  u::SendMessage(window_, u::WM_TIMER, 6, 0);  // still busy: asked again
  EXPECT_TRUE(u::KillTimer(window_, 6));
  EXPECT_TRUE(u::PowerRequests().empty());
  s2_ = 0;
  u::SendMessage(window_, u::WM_TIMER, 6, 0);
  ASSERT_EQ(u::PowerRequests().size(), 1u);
  EXPECT_EQ(u::PowerRequests()[0].kind, u::PowerRequest::kSuspend);
  EXPECT_TRUE(u::PowerRequests()[0].suspend);
  EXPECT_EQ(w::EnabledPrivileges().count("SeShutdownPrivilege"), 1u);
  EXPECT_EQ(u::SendMessage(window_, u::WM_POWERBROADCAST, u::PBT_APMQUERYSUSPEND, 0), 1);
}

// The suspend the controller asks for once the drives are idle is the current power policy's
// lid-close action for the power source the machine runs on; without a lid, or with another
// action, the machine keeps running.
TEST_F(ScriptedHostTest, TheLidCloseActionDecidesTheSuspend) {
  Start();
  struct Case {
    w::MachinePower power;
    int expected;  // 0 nothing, 1 suspend, 2 hibernate
  };
  const Case cases[] = {
      {{.lid = false, .on_ac = true, .lid_close_ac = w::PowerActionSleep}, 0},
      {{.lid = true, .on_ac = true, .lid_close_ac = w::PowerActionSleep, .lid_close_dc = w::PowerActionHibernate}, 1},
      {{.lid = true, .on_ac = false, .lid_close_ac = w::PowerActionSleep, .lid_close_dc = w::PowerActionHibernate}, 2},
      {{.lid = true, .on_ac = true, .lid_close_ac = w::PowerActionHibernate}, 2},
      {{.lid = true, .on_ac = true, .lid_close_ac = w::PowerActionShutdownOff}, 0},
      {{.lid = true, .on_ac = false, .lid_close_ac = w::PowerActionSleep, .lid_close_dc = w::PowerActionNone}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lid " << c.power.lid << " ac " << c.power.on_ac);
    w::SetMachinePower(c.power);
    u::ClearPowerRequests();
    u::SendMessage(window_, u::WM_TIMER, 6, 0);  // the drives are idle
    const std::vector<u::PowerRequest> requests = u::PowerRequests();
    if (c.expected == 0) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, u::PowerRequest::kSuspend);
    EXPECT_EQ(requests[0].suspend, c.expected == 1);
  }
}

}  // namespace
}  // namespace vynwctrl
