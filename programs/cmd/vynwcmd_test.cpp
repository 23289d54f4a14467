// The command processor against a scripted host: the command table, the drive argument, the
// hand-over to a running instance and its keep-alive rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/profile.h"
#include "api/scripted_host.h"
#include "host/control/api_request.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/display/display.h"
#include "platform/process/process.h"
#include "platform/user/dialog.h"
#include "programs/cmd/vynwcmd.h"

namespace cmd {
namespace {

namespace u = platform::user;
namespace hc = host::control;
namespace f = host::control::field;
using hc::ApiRequest;

// Runs the command processor as a process against a scripted host and compares the operations the
// host was asked to start, the texts of the message boxes and the lines handed to the program
// launcher. SetUp scripts the host's answers, Run starts one command line and clicks its boxes
// away, and Ops turns the recorded requests into Op values that compare field by field. Requests
// pile up in host_, so a test clears them before the part it wants to check. The launcher tests
// swap in a recorder and must take it out again before their locals go.
struct Op {
  char drive;
  uint16_t type;
  uint16_t flags;
  uint32_t media_instance;
  friend bool operator==(const Op&, const Op&) = default;
};
std::ostream& operator<<(std::ostream& o, const Op& op) {
  return o << op.drive << ": type " << op.type << " flags " << op.flags << " instance " << op.media_instance;
}

// Waits for a condition another thread brings about (at most 20 seconds).
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the final sleep, so a condition met during that millisecond still counts.
  return done();
}

class CommandProcessorTest : public api::testing::ApiFixture {
 protected:
  // host_ is scripted only after the base set-up has run, and the program is registered so that
  // Start finds it by its file name. A handler that returns without set_success leaves the request
  // failed, which is how a letter other than E becomes an unsupported drive.
  void SetUp() override {
    ApiFixture::SetUp();
    RegisterCommandProcessor();
    // E: is the product's only drive; its medium is instance 7.
    host_->On(hc::CMD_GET_DRIVE_CAPS, [](ApiRequest& r) {
      if (r.Get16(f::kDrive) == 'E') r.set_success(1);
    });
    host_->On(hc::CMD_GET_DRIVE_STATUS, [](ApiRequest& r) {
      if (r.Get16(f::kDrive) != 'E') return;
      r.Put64(16, host::status1::ENABLED | host::status1::MEDIAPRESENT);
      r.Put32(24, host::status2::ATTACHED);
      r.Put32(32, 7);
      r.set_success(1);
    });
    // Both start commands get the same answer. The handle is 0x100 plus the number of start
    // requests recorded, so it is not 0; with start_succeeds_ false the handler returns early and
    // the start fails.
    for (uint16_t c : {hc::CMD_START_OP, hc::CMD_START_OP_EX})
      host_->On(c, [this](ApiRequest& r) {
        if (!start_succeeds_) return;
        r.Put32(f::kOpHandleOut, 0x100 + static_cast<uint32_t>(Ops().size()));
        r.set_success(1);
      });
    host_->On(hc::CMD_FREE_OP_HANDLE, [](ApiRequest& r) { r.set_success(1); });
  }
  void TearDown() override {
    // Programs still running use the host and the registration, so they are joined before either
    // goes away.
    platform::process::JoinStarted();
    platform::process::UnregisterProgram(kProgramFile);
    ApiFixture::TearDown();
  }
  // Keeps only the two start commands, in the order the host recorded them; capability, status and
  // free-handle requests are passed over.
  std::vector<Op> Ops() {
    std::vector<Op> ops;
    for (const ApiRequest& r : host_->Requests())
      if (r.command() == hc::CMD_START_OP || r.command() == hc::CMD_START_OP_EX)
        ops.push_back({static_cast<char>(r.Get16(f::kDrive)), r.Get16(f::kOpType), r.Get16(f::kOpFlags),
                       r.Get32(f::kOpMediaInstance)});
    return ops;
  }
  // Runs a command line to its end, answering the message boxes it is expected to show with OK;
  // their texts in order.
  std::vector<std::string> Run(const std::string& line, size_t expected_boxes) {
    auto p = platform::process::Start("VYNWCMD.EXE " + line);
    EXPECT_TRUE(p);
    std::vector<std::string> boxes;
    platform::display::ScriptedUser person;
    for (size_t i = 0; p && i < expected_boxes; ++i) {
      u::Hwnd box = person.WaitForWindow("Quillon");
      if (!box) break;
      boxes.push_back(u::GetDlgItemText(box, u::kMessageBoxTextId));
      u::SendMessage(box, u::WM_COMMAND, u::IDOK, 0);
      // The box must be gone before the next round, or WaitForWindow could find the same one again
      // and its text would be recorded twice.
      EXPECT_TRUE(WaitFor([box] { return !u::IsWindow(box); }));
    }
    // A box beyond expected_boxes gets no click, so the program would still be waiting on it and
    // this time limit would fail the test.
    EXPECT_TRUE(p && p->WaitEnded(20000));
    EXPECT_EQ(p->exit_code(), 0u);
    return boxes;
  }
  bool start_succeeds_ = true;
};

// Each row gives a line, the operations it must start and the boxes it must show; the number of
// boxes tells Run how many to answer. "EJECT E:" must carry instance 7 from the scripted status
// reply, while "reset e:" must give OP_SHUTDOWN and then OP_REENABLE, both for 'E' with instance
// 0.
TEST_F(CommandProcessorTest, TableStartsEachDriveOperation) {
  using namespace hc::opf;
  struct Case {
    const char* line;
    std::vector<Op> ops;
    std::vector<std::string> boxes;
  } cases[] = {
      {"EJECT E:", {{'E', hc::OP_UNMOUNT, OPF_EJECT, 7}}, {}},
      {"CLOSESESSION E:", {{'E', hc::OP_UNMOUNT, OPF_EJECT | OPF_CLOSESESSION, 7}}, {}},
      {"REWIND E:", {{'E', hc::OP_REWIND, 0, 7}}, {}},
      {"RETENSION E:", {{'E', hc::OP_RETENSION, 0, 7}}, {}},
      {"PREPAREFORWRITES E:", {{'E', hc::OP_PREPAREFORWRITES, 0, 7}}, {}},
      // Lower case finds the word and the letter is upper-cased; shutdown and re-enable carry
      // no medium.
      {"reset e:", {{'E', hc::OP_SHUTDOWN, 0, 0}, {'E', hc::OP_REENABLE, 0, 0}}, {}},
      {"EJECT", {}, {"invalid arguments"}},
      {"EJECT E", {}, {"invalid arguments"}},
      {"EJECT E: F:", {}, {"invalid arguments"}},
      {"EJECT F:", {}, {"not a supported drive"}},
      // RESET tries the re-enable after an unknown drive too.
      {"RESET F:", {}, {"not a supported drive", "not a supported drive"}},
      {"NOSUCHWORD E:", {}, {}},
      {"MOUNT E:", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this, Ops would also return the operations of the rows before.
    host_->ClearRequests();
    EXPECT_EQ(Run(c.line, c.boxes.size()), c.boxes);
    EXPECT_EQ(Ops(), c.ops);
  }
  // From here the host refuses the start, so the same "EJECT E:" that passed above must now show
  // one box.
  start_succeeds_ = false;
  EXPECT_EQ(Run("EJECT E:", 1), std::vector<std::string>{"General failure"});
}

TEST_F(CommandProcessorTest, SecondStartHandsItsLineToTheRunningInstance) {
  auto first = platform::process::Start("VYNWCMD.EXE RESIDENT");
  platform::display::ScriptedUser person;
  // The window shows that the first instance is up; a second start made earlier could become the
  // running instance itself.
  ASSERT_TRUE(WaitFor([] { return u::FindWindowA("VYN_COMMAND", nullptr) != 0; }));
  host_->ClearRequests();
  // The second start ends at once; the first runs its EJECT.
  auto second = platform::process::Start("\"C:\\Program Files\\Quillon Disc\\OUM\\VYNWCMD.EXE\" EJECT E:");
  ASSERT_TRUE(second->WaitEnded(20000));
  EXPECT_EQ(second->exit_code(), 0u);
  // WaitEnded above covers only the second start. The EJECT runs in the first, so its work has to
  // settle before Ops is read.
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(Ops(), (std::vector<Op>{{'E', hc::OP_UNMOUNT, hc::opf::OPF_EJECT, 7}}));
  // A finished EJECT must not end the program while RESIDENT still holds it.
  EXPECT_FALSE(first->ended());
  // RESIDENT twice holds one unit: one EXIT ends the program.
  platform::process::Start("VYNWCMD.EXE RESIDENT")->WaitEnded(20000);
  platform::process::Start("VYNWCMD.EXE EXIT")->WaitEnded(20000);
  ASSERT_TRUE(first->WaitEnded(20000));
  EXPECT_EQ(first->exit_code(), 0u);
  EXPECT_FALSE(u::FindWindowA("VYN_COMMAND", nullptr));
}

TEST_F(CommandProcessorTest, AuxiliaryProgramsStartFromTheProgramsFolder) {
  std::vector<std::string> lines;
  u::SetLauncher([&](std::string_view line, int) {
    lines.emplace_back(line);
    return 2u;  // none of them exists
  });
  auto run = [&](const std::string& words) {
    lines.clear();
    auto p = platform::process::Create({"C:\\OUM\\VYNWCMD.EXE", "C:\\OUM\\VYNWCMD.EXE " + words, "", std::nullopt});
    platform::process::RunOnThread(p, VynwcmdMain);
    p->WaitEnded(20000);
    return lines;
  };
  EXPECT_EQ(run("STARTCONTENTIONMONITOR"), (std::vector<std::string>{"C:\\OUM\\VYNDAUTO.EXE", "C:\\OUM\\VYNWAUTO.EXE"}));
  EXPECT_EQ(run("KILLTASKBARICON"), (std::vector<std::string>{"C:\\OUM\\VYNWTRAY.EXE EXIT"}));
  EXPECT_EQ(run("KILLALL"),
            (std::vector<std::string>{"C:\\OUM\\VYNWTRAY.EXE EXIT", "C:\\OUM\\VYNDAUTO.EXE EXIT", "C:\\OUM\\VYNWAUTO.EXE EXIT",
                                      "C:\\OUM\\VYNWCTRL.EXE EXIT", "C:\\OUM\\VYNWMON.EXE EXIT"}));
  EXPECT_EQ(run("ADDNEWDRIVE"), (std::vector<std::string>{"VYNWPNP.EXE ADDNEWDRIVE",
                                                          "RUNDLL32.EXE SHELL32.DLL,Control_RunDLL hdwwiz.cpl"}));
  // The recorder holds lines by reference, so it is taken out before lines goes out of scope.
  u::SetLauncher(nullptr);
}

// KILLALL also stops the taskbar-icon program the shared settings name, but takes only that
// program's file name from them and runs it from the product's folder: a path elsewhere, a
// second command or a script in the setting runs nothing of its own.
TEST_F(CommandProcessorTest, KillAllRunsOnlyTheProductsOwnTaskbarProgram) {
  // The process number in the folder name keeps test runs at the same time from sharing one INI.
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / ("killall_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "OUM");
  // Places the product library in the test's own folder, so that the shared settings come from
  // OUM\OUM.INI below it, the file each case writes.
  u::SetModulePath("VYNWAPI.DLL", (folder / "vynwapi.dll").string());
  u::LoadModule("VYNWAPI.DLL");
  const std::string ini = (folder / "OUM" / "OUM.INI").string();
  std::vector<std::string> lines;
  u::SetLauncher([&](std::string_view line, int) {
    lines.emplace_back(line);
    return 2u;
  });
  const std::vector<std::string> before = {"C:\\OUM\\VYNWTRAY.EXE EXIT", "C:\\OUM\\VYNDAUTO.EXE EXIT",
                                           "C:\\OUM\\VYNWAUTO.EXE EXIT"};
  const std::vector<std::string> after = {"C:\\OUM\\VYNWCTRL.EXE EXIT", "C:\\OUM\\VYNWMON.EXE EXIT"};
  // The quoted "D:\Other Place\Tray.exe" /quiet loses its folder and its argument and becomes
  // C:\OUM\Tray.exe EXIT. A name without .exe, one with an & in it and an empty setting add no
  // line.
  const struct {
    const char* setting;
    const char* runs;  // the extra line, or null
  } cases[] = {
      {"VYNWTRAY2.EXE", "C:\\OUM\\VYNWTRAY2.EXE EXIT"},
      {"\"D:\\Other Place\\Tray.exe\" /quiet", "C:\\OUM\\Tray.exe EXIT"},
      {"C:\\WINDOWS\\system32\\cmd.exe /c del /q C:\\*", "C:\\OUM\\cmd.exe EXIT"},
      {"..\\..\\evil.bat", nullptr},
      {"calc", nullptr},
      {"a&b.exe", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(api::ProfileWriteString(ini, "Preferences", "TaskbarIconLaunch", c.setting));
    lines.clear();
    auto p = platform::process::Create({"C:\\OUM\\VYNWCMD.EXE", "C:\\OUM\\VYNWCMD.EXE KILLALL", "", std::nullopt});
    platform::process::RunOnThread(p, VynwcmdMain);
    p->WaitEnded(20000);
    // The extra line belongs after the first three programs and before the last two, so the order
    // is checked as well as the names.
    std::vector<std::string> expected = before;
    if (c.runs) expected.push_back(c.runs);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(lines, expected);
  }
  u::SetLauncher(nullptr);
  u::SetModulePath("VYNWAPI.DLL", "");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace cmd
