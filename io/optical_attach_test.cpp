// Drive attachment by letter and peripheral type, re-attachment across rescans, and the drive
// hooks for capabilities and write enabling.
#include "io/optical_attach.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "host/host_test_support.h"
#include "host/status_bits.h"

namespace io {
namespace {

// Checks which drive letters the attachment layer creates from a device list that the test
// controls. The directory's functions read g_devices and g_version at call time, so a test that
// edits them between two calls changes what the next start or rescan finds. The fixture installs
// that directory before each test and takes it away after the drives and the layer's state are
// gone. Results are read back through the host's drive records, their function slots and the
// queued notifications.
struct ScriptedDevice {
  uint32_t handle;
  uint32_t letter;
  int peripheral;  // -1: config unreadable; 1000: no peripheral-valid bit
};

std::vector<ScriptedDevice> g_devices;
uint32_t g_version = 3;
int g_pnp_registrations = 0;

// The entries are positional and must stay in the member order of DeviceDirectory. Captureless
// lambdas convert to its plain function pointers, which is why the script lives in globals.
const DeviceDirectory kScripted = {
    [] { return g_version; },
    [](uint32_t index) { return index < g_devices.size() ? g_devices[index].handle : 0u; },
    [](uint32_t device, const std::string& name) -> uint32_t {
      for (auto& d : g_devices) {
        if (d.handle == device && name == "DriveLetter") return d.letter;
      }
      return 0;
    },
    [](uint32_t device, edm::DRIVER_CONFIG* out) -> uint16_t {
      for (auto& d : g_devices) {
        if (d.handle != device) continue;
        if (d.peripheral < 0) return edm::EDM_ERR_BAD_DEVICE;
        // With 1000 the call succeeds but leaves the output as the caller passed it, so the type
        // byte means nothing without the valid flag.
        if (d.peripheral != 1000) {
          out->set_setting_flags(edm::CFG_PERIPH_VALID);
          out->set_peripheral_type(static_cast<uint8_t>(d.peripheral));
        }
        return 0;
      }
      return edm::EDM_ERR_BAD_DEVICE;
    },
    [](uint32_t, const std::string&, uint32_t def) { return def; },
    [](edm::EdmPnpCallback) -> uint8_t {
      ++g_pnp_registrations;
      return 1;
    },
    [](uint32_t, const std::string&, const std::string&, char* out, uint32_t) -> uint32_t {
      *out = 0;
      return 0;
    },
    [](uint32_t, const std::string&, const std::string&) -> uint32_t { return 0; },
    [](uint32_t, const std::string&, uint32_t) -> uint32_t { return 0; },
};

class OpticalAttach : public host::testing::HostTest {
 protected:
  // The globals outlive a test, so they are put back here before the directory is installed.
  void SetUp() override {
    HostTest::SetUp();
    g_version = 3;
    g_pnp_registrations = 0;
    g_devices = {
        {11, 'D', edm::PERIPH_CDROM},   {12, 'E', edm::PERIPH_WORM},
        {13, 'E', edm::PERIPH_CDROM},   // same letter: only the first found gets the drive
        {14, 'F', edm::PERIPH_HARD_DISK}, {15, 'G', edm::PERIPH_RW_OPTICAL},
        {16, 'H', -1},                  {17, 'I', 1000},  // tape-like: type 1
    };
    SetDeviceDirectory(&kScripted);
  }
  void TearDown() override {
    // Drives go first, while the layer's state and the scripted directory are still there for
    // their release.
    host::ReleaseAllDrives();
    OpticalIoStopLayer();
    SetDeviceDirectory(nullptr);
    HostTest::TearDown();
  }
  // Asks for A to Z in turn, so the result is sorted by letter whatever the order of attachment.
  static std::vector<uint32_t> Letters() {
    std::vector<uint32_t> letters;
    for (uint32_t l = 'A'; l <= 'Z'; ++l) {
      if (host::FindDriveRecord(l) != nullptr) letters.push_back(l);
    }
    return letters;
  }
};

TEST_F(OpticalAttach, AttachesTheOpticalTypesByLetter) {
  ASSERT_TRUE(OpticalIoStartLayer());
  EXPECT_EQ(Letters(), (std::vector<uint32_t>{'D', 'E', 'G'}));
  // Devices 12 and 13 both claim E; 12 comes first in the list and keeps it.
  EXPECT_EQ(OpticalIoDeviceOf(host::HandleOf(host::FindDriveRecord('E'))), 12u);
  EXPECT_NE(host::GetDriveProperty(host::HandleOf(host::FindDriveRecord('D')), "OPIO DRIVE"), 0u);
  OpticalIoLateStart();
  EXPECT_EQ(g_pnp_registrations, 1);
}

TEST_F(OpticalAttach, OnWindows9xDrivesAreAttachedWithTheFlagThatGivesTheFileSystemTheirVolumes) {
  ASSERT_TRUE(OpticalIoStartLayer());
  EXPECT_EQ(host::FindDriveRecord('D')->auto_mount, 0u);  // NT
  host::ReleaseAllDrives();
  OpticalIoStopLayer();
  // The system type is swapped only after the first attachment is gone, since the second start
  // must attach the drives anew.
  host::Host().bindings.SystemType = [] { return int32_t{1}; };
  ASSERT_TRUE(OpticalIoStartLayer());
  for (uint32_t letter : Letters()) EXPECT_EQ(host::FindDriveRecord(letter)->auto_mount, 1u) << char(letter);
}

TEST_F(OpticalAttach, OldManagerAttachesNothing) {
  g_version = 2;
  EXPECT_FALSE(OpticalIoStartLayer());
  EXPECT_TRUE(Letters().empty());
}

TEST_F(OpticalAttach, RescanPurgesAndAttachesAgain) {
  ASSERT_TRUE(OpticalIoStartLayer());
  // Reading the notifications also empties the queue, so the count after the rescan leaves out
  // what the start queued.
  Notifications();
  EXPECT_EQ(OpticalIoRescan(0), 1);
  EXPECT_TRUE(Letters().empty());
  EXPECT_EQ(OpticalIoDriveCount(), 0u);
  g_devices.erase(g_devices.begin());  // D went away
  EXPECT_EQ(OpticalIoRescan(1), 1);
  EXPECT_EQ(Letters(), (std::vector<uint32_t>{'E', 'G'}));
  auto notes = Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, uint32_t{host::REFRESHDRIVES});

  // No optical device left: no REFRESHDRIVES, and the rescan still ends (the rescan guard is
  // free again, so a later rescan can begin).
  OpticalIoRescan(0);
  g_devices.clear();
  OpticalIoRescan(1);
  EXPECT_TRUE(Letters().empty());
  EXPECT_TRUE(Notifications().empty());
  EXPECT_EQ(host::PnpRescanNotification(host::PNP_ENTER), 1);
  host::PnpRescanNotification(host::PNP_LEAVE);
}

TEST_F(OpticalAttach, CapsAreReadOnlyUntilWritesAreEnabled) {
  ASSERT_TRUE(OpticalIoStartLayer());
  host::DriveHandle d = host::HandleOf(host::FindDriveRecord('D'));
  EXPECT_EQ(d->GetCaps(d), 0x166u);
  EXPECT_TRUE(d->Utility(d, host::OP_ENABLEWRITES, 0, nullptr));
  // 0x166 and 0x66 differ only in bit 0x100, which enabling writes takes away.
  EXPECT_EQ(d->GetCaps(d), 0x66u);
  EXPECT_FALSE(d->Utility(d, host::OP_ENABLE, 0, nullptr));
  uint32_t status2 = 0;
  EXPECT_TRUE(d->GetStatus(d, &status2) & host::status1::WRITABLE_DRIVE);
  EXPECT_TRUE(d->Enable(d));
  EXPECT_TRUE(d->GetStatus(d, &status2) & host::status1::ENABLED);
  // Preset to 7 so that the 0 below proves the call stored a value.
  uint32_t caps = 7;
  EXPECT_EQ(OpticalIoFormatterRecord()->query_format_caps(d, "None", &caps), 1);
  EXPECT_EQ(caps, 0u);  // no medium
  EXPECT_EQ(OpticalIoFormatterRecord()->query_format_caps(d, "udf", &caps), 0);
  // Room for two characters and the terminator, which "no" fills exactly.
  char name[3];
  OpticalIoFormatterRecord()->get_format_name_at(0, name, sizeof name);
  EXPECT_STREQ(name, "no");
}

}  // namespace
}  // namespace io
