// The host's settings come from [Preferences] of the product INI file under the Windows
// directory; a missing file or key gives the default.
#include <filesystem>
#include <fstream>

#include "host/host_api.h"
#include "host/host_test_support.h"
#include "platform/vmm/vmm.h"
#include "runtime/profile.h"

namespace host {
namespace {

// Runs the settings lookup against a scratch directory tree that stands in for drive C:, so each
// test supplies its own INI text. SetUp builds the tree and points the file root and configuration
// directory at it; WriteIni replaces the file and drops the profile cache, so that later reads
// parse the new text. TearDown detaches the root before the tree is deleted.
class Config : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    root_ = std::filesystem::temp_directory_path() /
            ("host-config-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    // The name comes from the fixture's address, which a later run can repeat, so leftovers go
    // first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "C" / "WINDOWS" / "SYSTEM32" / "OUM");
    platform::vmm::SetFileRoot(root_.string());
    platform::vmm::SetConfigDirectory("C:\\WINDOWS");
    runtime::ClearProfileCache();
  }
  void TearDown() override {
    runtime::ClearProfileCache();
    platform::vmm::SetFileRoot("");
    std::filesystem::remove_all(root_);
    HostTest::TearDown();
  }
  void WriteIni(const std::string& text) {
    // The stream is a temporary: it closes, and so flushes, before the cache is cleared.
    std::ofstream(root_ / "C" / "WINDOWS" / "SYSTEM32" / "OUM" / "OUM.INI") << text;
    runtime::ClearProfileCache();
  }
  std::filesystem::path root_;
};

TEST_F(Config, PreferencesFromTheProductIniFile) {
  EXPECT_EQ(GetIniFileName(), GetIniFileName());
  EXPECT_EQ(std::u16string(GetIniFileName()), u"SYSTEM32\\OUM\\OUM.INI");
  EXPECT_EQ(GetSystemType(), 2);
  EXPECT_EQ(ReadPreference("MountTimeout", 60000), 60000u);  // no file yet
  // The 5 under [Other] comes first, so a lookup that ignored sections would return 5, not 100.
  WriteIni("[Other]\r\nMountTimeout=5\r\n[Preferences]\r\nMountTimeout=100\r\n"
           "CheckMountTimeout=2\r\nEjectAfterFormat=1\r\n");
  EXPECT_EQ(ReadPreference("MountTimeout", 60000), 100u);
  EXPECT_EQ(ReadPreference("EjectAfterFormat", 0), 1u);
  EXPECT_EQ(ReadPreference("NotifyEjectRequest", 0), 0u);
  // CheckMountTimeout 2 leaves the check off; 1 installs it.
  DriveHandle h = AttachDrive('E', 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->IsMountTimedOut, nullptr);
  WriteIni("[Preferences]\r\nCheckMountTimeout=1\r\n");
  DriveHandle g = AttachDrive('G', 0);
  ASSERT_NE(g, nullptr);
  EXPECT_NE(g->IsMountTimedOut, nullptr);
}

}  // namespace
}  // namespace host
