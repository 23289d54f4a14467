// A write-once disc with tape-format backup data in the booted machine: the drive shows one
// placeholder file, the programs see a recognised medium, and every change through the drive
// letter is refused, with one notice per mount. The disc is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/vynwapi.h"
#include "console/system_test_support.h"
#include "formatters/backup_fixture.h"
#include "host/control/protocol.h"
#include "install/steps.h"
#include "platform/machine/programs.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"
#include "platform/winsh/shell_test_support.h"

namespace platform::winsh {
namespace {

namespace fs = std::filesystem;
namespace fx = formatters::testing;
namespace c = host::control;
using testing::ReadHostFile;
using testing::Result;
using testing::RunWinsh;
using testing::WriteHostFile;

// On NT 5 the boot loads every driver of the system; a Windows 9x machine installs the system
// at its first start and gets the backup formatter with the installer's tape group.
class BackupSystemTest : public console::testing::SystemTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    personality_ = GetParam();
    if (personality_ == "WIN9X") start_system_ = &platform::machine::UseInstalledSystem;
  }
  void TearDown() override {
    platform::win32::CloseAllHandles();
    SystemTest::TearDown();
  }
  // Boots the machine with the disc in drive X: and mounts it as winsh does.
  bool BootWithDisc(const fs::path& image) {
    const std::string drives = "[Drive X]\nKind=cdr\nImage=" + image.string() + "\n";
    if (!Boot(drives)) return false;
    if (personality_ == "WIN9X" && !tape_group_) {
      platform::machine::InstallSystem(machine_->config(),
                                       install::SETUP_INSTALL | install::SETUP_TAPE | install::SETUP_FORCEUPGRADE);
      tape_group_ = true;
      Shutdown();
      if (!Boot(drives)) return false;
    }
    MountMachineDrives();
    return true;
  }
  bool tape_group_ = false;
  // The notices the host queued since the last call.
  std::vector<int> Notices() {
    std::vector<int> codes;
    EXPECT_EQ(api::VynInitInstance(), 1);
    int drive = 0, code = 0;
    while (api::VynGetUserNotificationCode(&drive, &code) && code != 0) {
      EXPECT_EQ(drive, 'X');
      codes.push_back(code);
    }
    api::VynTermInstance();
    return codes;
  }
};

TEST_P(BackupSystemTest, DiscWithBackupDataShowsOneFileAndRefusesEveryChange) {
  const fs::path image = dir_ / "backup.img";
  fx::BackupDate date;
  date.year = 2003;
  ASSERT_TRUE(fx::WriteBackupDisc(image.string(), fx::TapeHeaderBlock(0x5EEDF00D, date), 600));
  const std::string before = ReadHostFile(image);
  ASSERT_TRUE(BootWithDisc(image));
  // Each mount of the disc (the session's, then the one for the command) brings the notice.
  std::vector<int> notices = Notices();
  EXPECT_GE(std::count(notices.begin(), notices.end(), int{c::BACKUPMEDIA}), 1);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), int{c::BADWRITEATTEMPT}), 0);

  // The root holds the one file, of no bytes, dated with the backup.
  Result dir = RunWinsh({"dir", "X:\\"});
  ASSERT_EQ(dir.code, 0) << dir.out << dir.err;
  EXPECT_NE(dir.out.find("Backup.Data"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("2003"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("1 File(s)"), std::string::npos) << dir.out;
  Result sub = RunWinsh({"dir", "X:\\Backup.Data\\"});
  EXPECT_NE(sub.code, 0) << sub.out;

  // oum sees the medium as recognised and attached.
  console::testing::RunResult status = Oum({"STATUS", "X:"});
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_NE(status.out.find("RECOGNIZED"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("ATTACHED"), std::string::npos) << status.out;
  char label[50] = {}, format[50] = {};
  uint32_t serial = 0;
  ASSERT_EQ(api::VynInitInstance(), 1);
  EXPECT_TRUE(api::VynGetMediaInfo('X', label, sizeof label, format, sizeof format, &serial));
  api::VynTermInstance();
  EXPECT_STREQ(format, "MTF");
  EXPECT_STREQ(label, "Cint respal");
  EXPECT_EQ(serial, 0x5EEDF00Du);
  EXPECT_TRUE(Notices().empty());

  // Nothing opens, nothing changes; the user hears of it once.
  const fs::path host_file = dir_ / "in" / "note.txt";
  WriteHostFile(host_file, "a note\n");
  const fs::path out = dir_ / "out.bin";
  const std::vector<std::vector<std::string>> refused = {
      {"type", "X:\\Backup.Data"},
      {"copy", "X:\\Backup.Data", out.string()},
      {"copy", host_file.string(), "X:\\note.txt"},
      {"copy", host_file.string(), "X:\\Backup.Data"},
      {"md", "X:\\folder"},
      {"del", "X:\\Backup.Data"},
      {"ren", "X:\\Backup.Data", "Other.Data"},
  };
  for (const std::vector<std::string>& words : refused) {
    Result r = RunWinsh(words);
    EXPECT_NE(r.code, 0) << words[0] << " " << words[1] << "\n" << r.out << r.err;
  }
  EXPECT_FALSE(fs::exists(out));
  notices = Notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), int{c::BADWRITEATTEMPT}), 1);
  dir = RunWinsh({"dir", "X:\\"});
  EXPECT_NE(dir.out.find("1 File(s)"), std::string::npos) << dir.out;

  // A new mount of the same disc tells the user again.
  platform::win32::CloseAllHandles();
  Shutdown();
  ASSERT_TRUE(BootWithDisc(image));
  Notices();
  EXPECT_NE(RunWinsh({"copy", host_file.string(), "X:\\note.txt"}).code, 0);
  notices = Notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), int{c::BADWRITEATTEMPT}), 1);
  platform::win32::CloseAllHandles();
  Shutdown();
  EXPECT_TRUE(ReadHostFile(image) == before);
}

INSTANTIATE_TEST_SUITE_P(Systems, BackupSystemTest, ::testing::Values("NT5", "WIN9X"));

}  // namespace
}  // namespace platform::winsh
