// The command processor as a person uses it on the whole system: the scripted user formats discs
// of every rewritable kind through the FORMAT dialog and watches the progress window, makes a
// CD-R compatible, ejects, and sets preferences that a new session reads back. Independent tools
// check what the discs hold; a picture of each window at its key steps is kept in
// tmp/session/ of the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "console/system_test_support.h"
#include "host/status_bits.h"
#include "platform/display/display.h"
#include "platform/process/process.h"
#include "platform/user/dialog.h"
#include "platform/win32/win32.h"
#include "programs/cmd/vynwcmd.h"
#include "programs/uilib/controls.h"
#include "programs/uilib/registry_tree.h"
#include "programs/uilib/settings.h"
#include "udf/iso/tool_test_support.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;
namespace u = platform::user;
using udf::iso::testing::HaveTool;
using udf::iso::testing::RunTool;

// The progress bar of the format progress window: every {range, position} it was given.
std::mutex g_bar_mu;
std::vector<std::pair<uint32_t, uint32_t>> g_bar;
u::WndProc g_bar_proc = nullptr;

u::LResult RecordingBarProc(u::Hwnd h, uint32_t m, u::WParam w, u::LParam l) {
  if (m == uilib::CTL_SETVALUES && l) {
    const uint32_t* v = reinterpret_cast<const uint32_t*>(l);
    std::lock_guard g(g_bar_mu);
    g_bar.emplace_back(v[0], v[1]);
  }
  return u::CallWindowProc(g_bar_proc, h, m, w, l);
}

class CommandSessionTest : public console::testing::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    RegisterCommandProcessor();
    const char* base = std::getenv("QUILLON_TEST_TMP");
    snaps_ = fs::path(base ? base : ::testing::TempDir()) / "session";
    fs::create_directories(snaps_);
    person_ = std::make_unique<platform::display::ScriptedUser>(snaps_.string());
  }
  void TearDown() override {
    // A test that stopped half-way leaves windows open: they are closed as at a session's end.
    for (int round = 0; round < 100 && u::FindWindowA("VYN_COMMAND", nullptr); ++round) {
      for (u::Hwnd w : u::GetTopLevelWindows()) u::PostMessage(w, u::WM_CLOSE, 0, 0);
      person_->Settle(2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    platform::process::JoinStarted();
    platform::process::UnregisterProgram(kProgramFile);
    platform::win32::CloseAllHandles();
    SystemTest::TearDown();
  }

  // Starts the command processor with a command line.
  void Command(const std::string& line) { ASSERT_TRUE(platform::process::Start("VYNWCMD.EXE " + line)); }

  // The first visible top-level window that `match` accepts, waited for while the programs work
  // (at most `seconds`).
  template <typename F>
  u::Hwnd WaitWindow(F match, int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      person_->Settle(2000);
      for (u::Hwnd w : u::GetTopLevelWindows())
        if (u::IsWindowVisible(w) && match(w)) {
          person_->set_current(w);
          return w;
        }
      if (std::chrono::steady_clock::now() > until) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  u::Hwnd WaitTitle(const std::string& part, int seconds = 60) {
    return WaitWindow([&](u::Hwnd w) { return u::GetWindowText(w).find(part) != std::string::npos; }, seconds);
  }
  // A message dialog or box whose text holds `part`.
  u::Hwnd WaitText(const std::string& part, int seconds = 60) {
    return WaitWindow(
        [&](u::Hwnd w) {
          std::string text = u::GetDlgItemText(w, 2063) + u::GetDlgItemText(w, u::kMessageBoxTextId);
          return text.find(part) != std::string::npos;
        },
        seconds);
  }
  // Waits until the command processor has ended.
  bool WaitEnded() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (u::FindWindowA("VYN_COMMAND", nullptr)) {
      if (std::chrono::steady_clock::now() > until) {
        for (u::Hwnd w : u::GetTopLevelWindows())
          ADD_FAILURE() << "still there: " << u::GetClassName(w) << " \"" << u::GetWindowText(w) << "\" visible "
                        << u::IsWindowVisible(w);
        return false;
      }
      person_->Settle(2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  uint64_t Status1(char drive) {
    uint64_t s1 = 0;
    api::VynInitInstance();
    api::VynGetDriveStatus2(drive, &s1, nullptr, nullptr, nullptr);
    api::VynTermInstance();
    return s1;
  }

  // Waits until the drive's disc is out (at most 20 seconds).
  bool WaitGone(char drive) {
    for (int i = 0; i < 1000 && (Status1(drive) & host::status1::MEDIAPRESENT); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !(Status1(drive) & host::status1::MEDIAPRESENT);
  }

  struct FormatChoice {
    bool full = true;
    bool easywrite = false;
    std::string label;
  };
  // FORMAT through the dialogs: the options, the confirmation, the progress window and the
  // result. `name` prefixes the pictures.
  void Format(char drive, const FormatChoice& choice, const std::string& name, bool background = false) {
    const std::string d(1, drive);
    Command("FORMAT " + d + ":");
    u::Hwnd options = WaitTitle("Format " + d + ":");
    ASSERT_TRUE(options);
    person_->SnapWindow(name + "_options", options);
    if (!choice.label.empty()) {
      person_->Click(person_->FindControl(2052));
      person_->Type(choice.label);
    }
    ASSERT_TRUE(u::IsWindowEnabled(u::GetDlgItem(options, choice.full ? 2050 : 2053)));
    person_->ClickId(choice.full ? 2050 : 2053);
    u::Hwnd easywrite = u::GetDlgItem(options, 2021);
    // EasyWrite is offered where the drive reports itself a Mount Rainier drive.
    if (choice.easywrite) {
      ASSERT_TRUE(u::IsWindowVisible(easywrite)) << "EasyWrite is not offered";
      if (u::IsDlgButtonChecked(options, 2021) != u::BST_CHECKED) person_->ClickId(2021);
      EXPECT_EQ(u::IsDlgButtonChecked(options, 2021), u::BST_CHECKED);
    } else if (u::IsWindowVisible(easywrite) && u::IsDlgButtonChecked(options, 2021) == u::BST_CHECKED) {
      person_->ClickId(2021);
    }
    person_->SnapWindow(name + "_chosen", options);
    person_->ClickId(u::IDOK);
    u::Hwnd confirm = WaitText("Format the disc now?");
    ASSERT_TRUE(confirm);
    person_->SnapWindow(name + "_confirm", confirm);
    person_->ClickId(u::IDYES);
    // A quick format may be over before its progress window is seen.
    auto result = [&](u::Hwnd w) { return u::GetDlgItemText(w, 2063).find("The format") != std::string::npos; };
    const std::string progress_title = "Formatting " + d + ":";
    u::Hwnd progress = WaitWindow([&](u::Hwnd w) {
      return u::GetWindowText(w).find(progress_title) != std::string::npos || result(w);
    });
    ASSERT_TRUE(progress);
    if (result(progress)) progress = 0;
    {
      std::lock_guard g(g_bar_mu);
      g_bar.clear();
    }
    if (progress) {
      u::Hwnd bar = u::GetDlgItem(progress, 2037);
      g_bar_proc = reinterpret_cast<u::WndProc>(u::GetWindowLongPtr(bar, u::GWL_WNDPROC));
      u::SetWindowLongPtr(bar, u::GWL_WNDPROC, reinterpret_cast<intptr_t>(RecordingBarProc));
      person_->SnapWindow(name + "_progress", progress);
    }
    // The result, or (a background format goes on) the progress window closes by itself.
    u::Hwnd done = 0;
    for (int i = 0; i < 300 && !done && (!progress || u::IsWindow(progress)); ++i) done = WaitWindow(result, 1);
    ASSERT_TRUE(done || !u::IsWindow(progress));
    if (done) {
      if (u::IsWindow(progress)) person_->SnapWindow(name + "_progress_end", progress);
      EXPECT_EQ(u::GetDlgItemText(done, 2063).rfind("The format has finished.", 0), 0u) << u::GetDlgItemText(done, 2063);
      person_->SnapWindow(name + "_done", done);
      person_->set_current(done);
      // The result of a successful format answers with button 6, a failure's with OK.
      person_->ClickId(u::GetDlgItem(done, u::IDYES) ? u::IDYES : u::IDOK);
    } else {
      EXPECT_TRUE(background) << "the progress window closed without a result";
    }
    ASSERT_TRUE(WaitEnded());
  }

  // udfinfo accepts the image.
  void ExpectUdf(const std::string& image) {
    if (!HaveTool("udfinfo")) return;
    const std::string udfinfo = "udfinfo '" + (dir_ / image).string() + "'";
    EXPECT_EQ(std::system((udfinfo + " >/dev/null 2>&1").c_str()), 0) << RunTool(udfinfo + " 2>&1");
  }

  fs::path snaps_;
  std::unique_ptr<platform::display::ScriptedUser> person_;
};

// A full format of a blank CD-RW: the progress bar is given growing positions up to full, then a
// quick format of the same disc; udfinfo accepts the volume.
TEST_F(CommandSessionTest, FormatsCdrwFullThenQuick) {
  timing_.format_ms = 6000;
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\nImage=x.img\n"));
  ASSERT_NO_FATAL_FAILURE(Format('X', {.full = true, .label = "FIRST"}, "cdrw_full"));
  std::vector<std::pair<uint32_t, uint32_t>> bar;
  {
    std::lock_guard g(g_bar_mu);
    bar = g_bar;
  }
  // Fractions of the bar never shrink, at least three distinct ones, the last one full.
  ASSERT_GE(bar.size(), 3u);
  double last = -1;
  size_t distinct = 0;
  for (auto [range, position] : bar) {
    ASSERT_NE(range, 0u);
    double fraction = static_cast<double>(position) / range;
    EXPECT_GE(fraction + 1e-9, last) << position << " of " << range;
    if (fraction > last + 1e-9) ++distinct;
    last = fraction;
  }
  EXPECT_GE(distinct, 3u);
  EXPECT_EQ(bar.back(), std::make_pair(1u, 1u));
  ASSERT_NO_FATAL_FAILURE(Format('X', {.full = false, .label = "SECOND"}, "cdrw_quick"));
  Shutdown();
  ExpectUdf("x.img");
  if (HaveTool("udfinfo")) {
    EXPECT_NE(RunTool("udfinfo '" + (dir_ / "x.img").string() + "' 2>&1").find("SECOND"), std::string::npos);
  }
}

// DVD+RW (its background format followed by its own window) and DVD-RAM: each ends with a
// volume that udfinfo accepts.
TEST_F(CommandSessionTest, FormatsDvdDiscs) {
  struct Disc {
    char drive;
    const char* kind;
    const char* blocks;
    FormatChoice choice;
    bool background;  // the format goes on in the background: no result dialog
  } discs[] = {
      {'H', "dvdplusrw", "32000", {.full = true, .label = "PLUSRW"}, true},
      {'D', "dvdram", "6000", {.full = true, .label = "RAM"}, false},
      {'M', "cdmrw", "20000", {.full = true, .easywrite = true, .label = "MRW"}, true},
  };
  std::string machine;
  for (const Disc& d : discs)
    machine += std::string("[Drive ") + d.drive + "]\nKind=" + d.kind + "\nBlocks=" + d.blocks + "\nImage=" +
               d.kind + ".img\n";
  ASSERT_TRUE(Boot(machine));
  for (const Disc& d : discs) {
    SCOPED_TRACE(d.kind);
    ASSERT_NO_FATAL_FAILURE(Format(d.drive, d.choice, d.kind, d.background));
    if (d.drive == 'H') {
      // The background format's own window follows it and closes when it ends.
      Command("BACKGROUNDFORMAT H:");
      if (u::Hwnd bg = WaitTitle("Background format H:", 5)) person_->SnapWindow("background_format", bg);
      ASSERT_TRUE(WaitEnded());
    }
  }
  Shutdown();
  for (const Disc& d : discs) ExpectUdf(std::string(d.kind) + ".img");
}

// EJECT takes the disc out of the drive.
TEST_F(CommandSessionTest, Ejects) {
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\nImage=x.img\n"));
  ASSERT_TRUE(Status1('X') & host::status1::MEDIAPRESENT);
  Command("EJECT X:");
  ASSERT_TRUE(WaitEnded());
  EXPECT_TRUE(WaitGone('X'));
}

// LENGTHYMOUNT shows the mount progress; RECOVERYMOUNT for the same drive replaces it at its
// place and, the mount being over, offers OK with the repaired text.
TEST_F(CommandSessionTest, MountProgressGivesWayToRecovery) {
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\nImage=x.img\n"));
  Command("LENGTHYMOUNT X:");
  u::Hwnd plain = WaitTitle("Preparing X:");
  ASSERT_TRUE(plain);
  person_->SnapWindow("mount_lengthy", plain);
  EXPECT_FALSE(u::IsWindowVisible(u::GetDlgItem(plain, u::IDOK)));
  u::RECT before;
  u::GetWindowRect(plain, &before);
  Command("RECOVERYMOUNT X:");
  u::Hwnd recovery = WaitTitle("Repairing X:");
  ASSERT_TRUE(recovery);
  EXPECT_FALSE(u::IsWindow(plain));
  u::RECT after;
  u::GetWindowRect(recovery, &after);
  EXPECT_EQ((before.left + before.right) / 2, (after.left + after.right) / 2);
  EXPECT_EQ(u::GetDlgItemText(recovery, 2062), "The disc was repaired and can be used.");
  EXPECT_TRUE(u::IsWindowVisible(u::GetDlgItem(recovery, u::IDOK)));
  EXPECT_FALSE(u::IsWindowVisible(u::GetDlgItem(recovery, u::IDCANCEL)));
  person_->SnapWindow("mount_recovery", recovery);
  person_->ClickId(u::IDOK);
  ASSERT_TRUE(WaitEnded());
}

// A CD-R formatted through the dialog, a file written, then made compatible: the session is
// closed with the ISO 9660 view that isoinfo lists, and the disc is out of the drive.
TEST_F(CommandSessionTest, MakesCdrCompatible) {
  ASSERT_TRUE(Boot("[Drive R]\nKind=cdr\nBlocks=20000\nImage=r.img\n"));
  ASSERT_NO_FATAL_FAILURE(Format('R', {.full = false, .label = "BRIDGED"}, "cdr"));
  {
    platform::win32::HANDLE f = platform::win32::CreateFileA("R:\\HELLO.TXT", platform::win32::GENERIC_WRITE, 0, nullptr,
                                                             platform::win32::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, platform::win32::INVALID_HANDLE_VALUE);
    platform::win32::DWORD written = 0;
    ASSERT_TRUE(platform::win32::WriteFile(f, "hello", 5, &written, nullptr));
    platform::win32::CloseHandle(f);
  }
  Command("MAKECOMPATIBLE R:");
  u::Hwnd dialog = WaitTitle("Make compatible");
  ASSERT_TRUE(dialog);
  person_->SnapWindow("makecompatible_ready", dialog);
  person_->ClickId(u::IDOK);
  // The append-only format offers finalising, and the close goes on only when it is accepted.
  u::Hwnd question = WaitText("Finalise it?", 20);
  ASSERT_TRUE(question);
  person_->SnapWindow("makecompatible_finalise", question);
  person_->ClickId(u::IDYES);
  u::Hwnd done = WaitText("The disc can now be read in other drives.", 120);
  ASSERT_TRUE(done);
  if (u::IsWindow(dialog)) person_->SnapWindow("makecompatible_running", dialog);
  person_->SnapWindow("makecompatible_done", done);
  person_->ClickId(u::IDOK);
  ASSERT_TRUE(WaitEnded());
  EXPECT_TRUE(WaitGone('R'));
  Shutdown();
  const std::vector<uint32_t> starts =
      udf::iso::testing::SessionStarts(RunTool("cat '" + (dir_ / "r.img.state").string() + "'"));
  ASSERT_GE(starts.size(), 2u);
  if (HaveTool("isoinfo")) {
    const std::string at = " -i '" + (dir_ / "r.img").string() + "' -T " + std::to_string(starts[1]);
    EXPECT_NE(RunTool("isoinfo -d" + at).find("Volume id: BRIDGED"), std::string::npos);
    EXPECT_NE(RunTool("isoinfo -f" + at).find("/HELLO.TXT"), std::string::npos) << RunTool("isoinfo -f" + at);
  }
}


// Preferences saved in one session are what the dialog shows in the next; a notification that
// was switched off is on again once the user asks for every notification.
TEST_F(CommandSessionTest, PreferencesAreKeptForTheNextSession) {
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\nImage=x.img\n"));
  // The product INI beside the API library, as the installed product has it.
  fs::create_directories(dir_ / "system32");
  u::SetModulePath("VYNWAPI.DLL", (dir_ / "system32" / "vynwapi.dll").string());
  u::LoadModule("VYNWAPI.DLL");
  const fs::path ini = api::VynGetIniFileName();
  ASSERT_TRUE(ini.is_absolute()) << ini;
  fs::create_directories(ini.parent_path());
  fs::remove(ini);
  ASSERT_TRUE(uilib::RegistryWriteDword(uilib::kNotificationsKey, "MediaDamaged", 0, platform::win32::HKEY_CURRENT_USER));
  Command("PREFERENCES");
  u::Hwnd prefs = WaitTitle("Preferences");
  ASSERT_TRUE(prefs);
  person_->SnapWindow("preferences_first", prefs);
  EXPECT_EQ(u::IsDlgButtonChecked(prefs, 2080), u::BST_UNCHECKED);
  EXPECT_EQ(u::IsDlgButtonChecked(prefs, 2070), u::BST_CHECKED);
  person_->ClickId(2080);
  person_->ClickId(2070);
  person_->ClickId(u::IDOK);
  ASSERT_TRUE(WaitEnded());
  uint32_t value = 0;
  EXPECT_TRUE(uilib::RegistryReadDword(uilib::kNotificationsKey, "MediaDamaged", &value, platform::win32::HKEY_CURRENT_USER));
  EXPECT_EQ(value, 1u);
  platform::process::JoinStarted();
  Shutdown();

  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\nImage=x.img\n"));
  u::SetModulePath("VYNWAPI.DLL", (dir_ / "system32" / "vynwapi.dll").string());
  Command("PREFERENCES");
  prefs = WaitTitle("Preferences");
  ASSERT_TRUE(prefs);
  person_->SnapWindow("preferences_second", prefs);
  EXPECT_EQ(u::IsDlgButtonChecked(prefs, 2070), u::BST_UNCHECKED);
  EXPECT_EQ(u::IsDlgButtonChecked(prefs, 2080), u::BST_CHECKED);
  EXPECT_FALSE(u::IsWindowEnabled(u::GetDlgItem(prefs, 2080)));
  person_->ClickId(u::IDCANCEL);
  ASSERT_TRUE(WaitEnded());
}

}  // namespace
}  // namespace cmd
