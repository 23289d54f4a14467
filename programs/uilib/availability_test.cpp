// Availability checks against a scripted host: a free drive, a drive another program holds and
// a missing drive; the CD-burning hand-over, device reservation and device rescans.
#include "programs/uilib/availability.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "api/scripted_host.h"
#include "api/vynwapi.h"
#include "host/control/api_request.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/process/process.h"
#include "platform/win32/system.h"
#include "programs/uilib/registry_tree.h"
#include "programs/uilib/settings.h"

namespace uilib {
namespace {

namespace w = platform::win32;
namespace u = platform::user;
namespace hc = host::control;
using hc::ApiRequest;

// Exercises the availability functions through a scripted host, the registry and fake library
// entries, one behaviour to a test. The fixture answers the drive queries for E: alone and gives
// each test an empty product folder, to which the test adds the files, values or replies it needs.
// A ProgramScope attaches the thread to a new process object, so answers kept per process are
// worked out again. A rival program is played the same way: attach to a second process, take the
// shared mutex there, then ask from another one.
class AvailabilityTest : public api::testing::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // Drive E: is the product's, with a medium; every other letter is not.
    host_->On(hc::CMD_GET_DRIVE_CAPS, [](ApiRequest& r) {
      if (r.Get16(16) == 'E') {
        r.Put32(16, host::caps::SOFTEJECT);
        r.set_success(1);
      }
    });
    host_->On(hc::CMD_GET_DRIVE_STATUS, [this](ApiRequest& r) {
      // Other letters return before set_success, so their query fails. E: reports status3_ as it
      // stands at each request, which lets a test change the drive's state midway.
      if (r.Get16(16) != 'E') return;
      r.Put64(16, host::status1::MEDIAPRESENT);
      r.Put32(24, host::status2::ATTACHED);
      r.Put32(28, status3_);
      r.Put32(32, 1);
      r.set_success(1);
    });
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : "/tmp") /
           ("availability-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An options file or setup list left by an earlier run would change the answers, so the folder
    // is emptied first; the test's name in the path keeps the tests apart.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string folder = dir_.string() + "/";
    // The length counts the terminating zero, as REG_SZ data does.
    ASSERT_TRUE(WriteMachineValue(kProductKey, "AppPath", w::REG_SZ, folder.c_str(), static_cast<DWORD>(folder.size() + 1)));
  }
  static std::shared_ptr<platform::process::Process> Program() {
    return platform::process::Create({"vynwcmd.exe", "vynwcmd.exe", "", std::nullopt});
  }
  // A program of its own with the API's instance: the once-per-process answers start fresh.
  struct ProgramScope {
    // A member, so the attach happens before the constructor body calls VynInitInstance and ends
    // after the destructor body has called VynTermInstance: both run inside the new process.
    platform::process::ScopedAttach attach{Program()};
    ProgramScope() { api::VynInitInstance(); }
    ~ProgramScope() { api::VynTermInstance(); }
  };
  uint32_t status3_ = 0;
  std::filesystem::path dir_;
};

// The CD lock library of another product.
int g_lock_answer = 0;
// The owner is written only with a nonzero answer, and the caller's buffer must hold at least 12
// bytes for this name and its terminator.
int QueryCd(char, char* owner) {
  if (g_lock_answer) std::strcpy(owner, "OtherBurner");
  return g_lock_answer;
}
int LockUnlockCd(char, int) { return 1; }

TEST_F(AvailabilityTest, FreeHeldAndMissingDrives) {
  ProgramScope program;
  // A free drive.
  EXPECT_TRUE(IsProductDrive('E'));
  EXPECT_TRUE(DriveIsUsable('E'));
  EXPECT_TRUE(DriveAvailable('E', false));
  EXPECT_TRUE(MediaPresentSinceBoot('E') == false);
  // A missing drive.
  EXPECT_FALSE(IsProductDrive('Q'));
  EXPECT_FALSE(DriveIsUsable('Q'));
  // A drive the user gave to other programs.
  status3_ = host::status3::USERDISABLED;
  EXPECT_FALSE(DriveIsUsable('E'));
  status3_ = 0;

  // Another program is checking at this moment: the drive counts as unavailable.
  {
    platform::process::ScopedAttach other(Program());
    u::SecurityAttributes sa;
    u::Handle held = u::CreateMutex(&sa, true, kAvailabilityMutex);
    ASSERT_NE(held, 0u);
    {
      // Asked from a third process, so the mutex belongs to a program other than the caller. This
      // scope ends before the handle is closed, which has to happen while its owner is attached.
      ProgramScope again;
      EXPECT_FALSE(DriveAvailable('E', false));
    }
    u::CloseHandle(held);
  }
  EXPECT_TRUE(DriveAvailable('E', false));

  // The CD lock library in the product folder: its answer counts.
  w::RegisterModule(kCdLockLibrary, {{"QueryCd", reinterpret_cast<w::FARPROC>(&QueryCd)},
                                     {"LockUnlockCd", reinterpret_cast<w::FARPROC>(&LockUnlockCd)}});
  // This program already called DriveAvailable without the library, and the answer flips twice
  // below with no new registration: both the lookup and the lock state have to be fresh on each
  // call.
  g_lock_answer = 1;
  EXPECT_FALSE(DriveAvailable('E', false));
  g_lock_answer = 0;
  EXPECT_TRUE(DriveAvailable('E', false));
  w::UnregisterModule(kCdLockLibrary);
}

TEST_F(AvailabilityTest, CdBurningHandOverParksAndRestoresTheValues) {
  ProgramScope program;
  const char* key = kCdBurningKey;
  HKEY root = w::HKEY_CURRENT_USER;
  auto setup = [&] {
    // Deleting the whole key also drops the parked values of an earlier round, so each round
    // starts with just the two values Windows would have written.
    RegistryDeleteTree(root, key);
    ASSERT_TRUE(RegistryWriteDword(key, "DriveIndex", 'F' - 'A', root));
    ASSERT_TRUE(RegistryWriteString(key, "CD Recorder Drive", "\\\\?\\recorder", root));
  };
  setup();
  EXPECT_TRUE(CdBurningDriveIs('F'));
  EXPECT_FALSE(CdBurningDriveIs('E'));
  // Windows burns on F: taking E changes nothing.
  EXPECT_TRUE(TakeDriveFromCdBurning('E'));
  uint32_t index = 0;
  EXPECT_TRUE(RegistryReadDword(key, "DriveIndex", &index, root));
  EXPECT_FALSE(RegistryKeyExists((std::string(key) + "\\x").c_str(), root));
  std::string text;
  EXPECT_TRUE(RegistryReadString(key, "CD Recorder Drive", &text, root));

  // Taking F parks both values and clears Windows' choice; giving it back restores them.
  EXPECT_TRUE(TakeDriveFromCdBurning('F'));
  // The two values are cleared differently: the index is gone, while the recorder value can still
  // be read. The index, 5 for F:, now sits under a name that starts with the drive letter.
  EXPECT_FALSE(RegistryReadDword(key, "DriveIndex", &index, root));
  EXPECT_TRUE(RegistryReadDword(key, "F: Saved Drive Index", &index, root));
  EXPECT_EQ(index, static_cast<uint32_t>('F' - 'A'));
  EXPECT_TRUE(RegistryReadString(key, "CD Recorder Drive", &text, root));
  EXPECT_EQ(text, "");  // cleared
  EXPECT_TRUE(GiveDriveBackToCdBurning('F'));
  EXPECT_TRUE(RegistryReadDword(key, "DriveIndex", &index, root));
  EXPECT_EQ(index, static_cast<uint32_t>('F' - 'A'));
  EXPECT_TRUE(RegistryReadString(key, "CD Recorder Drive", &text, root));
  EXPECT_EQ(text, "\\\\?\\recorder");
  // Restoring also removes the parked copy, so a later give-back cannot bring an old index back.
  EXPECT_FALSE(RegistryReadDword(key, "F: Saved Drive Index", &index, root));

  // Windows chose a recorder again meanwhile: its choice stays.
  setup();
  EXPECT_TRUE(TakeDriveFromCdBurning('F'));
  // Written directly, as Windows would between the take and the give-back. The give-back still
  // succeeds but must not overwrite a recorder value that is filled again.
  ASSERT_TRUE(RegistryWriteString(key, "CD Recorder Drive", "\\\\?\\other", root));
  EXPECT_TRUE(GiveDriveBackToCdBurning('F'));
  EXPECT_TRUE(RegistryReadString(key, "CD Recorder Drive", &text, root));
  EXPECT_EQ(text, "\\\\?\\other");

  // Without the key nothing is done.
  RegistryDeleteTree(root, key);
  EXPECT_FALSE(TakeDriveFromCdBurning('F'));
  EXPECT_FALSE(GiveDriveBackToCdBurning('F'));
}

std::string g_reservation_owner;
uint32_t g_reserved_id = 0;
// The three bytes become one device number with the first on top: 1, 2 and 3 give 0x010203, the id
// checked after the reservation.
int GetScsiId(char, uint8_t* a, uint8_t* b, uint8_t* c) {
  *a = 1;
  *b = 2;
  *c = 3;
  return 1;
}
// The return value says that the query worked; whether the device is taken comes back through
// `reserved`, which is 1 as soon as an owner is set.
int QueryReserve(uint32_t, uint32_t* reserved, char* owner) {
  *reserved = !g_reservation_owner.empty();
  std::strcpy(owner, g_reservation_owner.c_str());
  return 1;
}
// Checks the encoded record from the library's side: the id at offset 0, the owner's name as text
// at offset 8 and a 16-bit 1 at offset 88.
int ReserveEx(const uint8_t* record) {
  g_reserved_id = platform::Get32(record, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 8), "Quillon");
  EXPECT_EQ(platform::Get16(record, 88), 1);
  return 1;
}

TEST_F(AvailabilityTest, DeviceReservationInAnotherProductsLibrary) {
  ProgramScope program;
  EXPECT_TRUE(ReserveDevice('E', true, false));  // no library: available
  w::RegisterModule(kReservationLibrary, {{"SessMgrGetSCSIIdForDriveLetter", reinterpret_cast<w::FARPROC>(&GetScsiId)},
                                          {"_CDR4VSDQueryReserve@12", reinterpret_cast<w::FARPROC>(&QueryReserve)},
                                          {"_CDR4VSDReserveDeviceEx@4", reinterpret_cast<w::FARPROC>(&ReserveEx)}});
  // A second program, so nothing the first one concluded while the library was absent can carry
  // over.
  ProgramScope fresh;
  g_reservation_owner = "OtherBurner";
  EXPECT_FALSE(ReserveDevice('E', true, false));
  g_reservation_owner = "Quillon";
  // Cleared first, so the id found below can only come from this call. A reservation already held
  // under our own name is no obstacle, unlike the one by another owner above.
  g_reserved_id = 0;
  EXPECT_TRUE(ReserveDevice('E', true, false));
  EXPECT_EQ(g_reserved_id, 0x010203u);
  // Releases with `unload` set, just before the module is replaced by one with fewer entries; the
  // next call has to notice that the query entry is gone.
  EXPECT_TRUE(ReserveDevice('E', false, true));
  w::UnregisterModule(kReservationLibrary);

  w::RegisterModule(kReservationLibrary, {{"SessMgrGetSCSIIdForDriveLetter", reinterpret_cast<w::FARPROC>(&GetScsiId)}});
  EXPECT_FALSE(ReserveDevice('E', true, false));  // no query entry: not available
  w::UnregisterModule(kReservationLibrary);

  DeviceReservationRecord record;
  record.device_id = 0x00A0B0C;
  auto bytes = record.Encode();
  EXPECT_EQ(bytes.size(), 100u);
  EXPECT_EQ(platform::Get32(bytes.data(), 0), 0x00A0B0Cu);
  EXPECT_EQ(platform::Get32(bytes.data(), 4), 0u);
  EXPECT_EQ(platform::Get16(bytes.data(), 88), 1);
  EXPECT_EQ(bytes[99], 0);
}

TEST_F(AvailabilityTest, RescanIsRefusedWhileAnotherProgramHoldsADrive) {
  ProgramScope program;
  uint32_t fs_status = 0;
  host_->On(hc::CMD_GET_FILE_SYSTEM_STATUS, [&](ApiRequest& r) {
    r.Put32(16, fs_status);
    r.set_success(1);
  });
  EXPECT_EQ(RescanDevicesIfPending(0), 3);  // nothing pending
  fs_status = hc::FSSTATUS_RESCANPENDING;

  // Binary mode keeps the scrambled bytes free of newline translation, and the temporary stream
  // closes at the end of the statement, so the file is complete before PnpSupported reads it.
  std::ofstream(dir_ / kOemOptionsFile, std::ios::binary) << ScrambleOemOptions("[All]\r\nPnpSupport=0\r\n");
  EXPECT_FALSE(PnpSupported());
  EXPECT_EQ(RescanDevicesIfPending(0), 2);
  std::filesystem::remove(dir_ / kOemOptionsFile);
  EXPECT_TRUE(PnpSupported());

  // Kept in a variable because the mutex must stay held after the attach scope ends; the same
  // process is attached again at the end to close its own handle.
  auto other = Program();
  u::Handle held;
  {
    platform::process::ScopedAttach as_other(other);
    u::SecurityAttributes sa;
    held = u::CreateMutex(&sa, true, kAvailabilityMutex);
    ASSERT_NE(held, 0u);
  }
  // Forgets the earlier requests, so the count below covers this refused rescan alone.
  host_->ClearRequests();
  EXPECT_EQ(RescanDevicesIfPending(0), 2);
  EXPECT_EQ(host_->CountOf(hc::CMD_START_OP_EX), 0);  // nothing unmounted
  platform::process::ScopedAttach as_other(other);
  u::CloseHandle(held);
}

TEST_F(AvailabilityTest, FlushGivesUpWhenTheOperationCannotStart) {
  ProgramScope program;
  EXPECT_FALSE(FlushDriveAndWait('E'));  // the host refuses to start it
  host_->On(hc::CMD_START_OP_EX, [](ApiRequest& r) {
    r.Put32(16, 0x77);
    r.set_success(1);
  });
  EXPECT_FALSE(FlushDriveAndWait('E'));  // its status cannot be read
  // The handlers add up: the start reply set above still applies, and now the status can be read
  // and says done, which ends the wait.
  host_->On(hc::CMD_GET_OP_STATUS, [](ApiRequest& r) {
    r.Put16(16, hc::OPSTATE_DONE);
    r.set_success(1);
  });
  EXPECT_TRUE(FlushDriveAndWait('E'));
}

TEST_F(AvailabilityTest, IncompatibleApplicationsFromTheSetupList) {
  // The section names two uninstall keys, neither of them in the registry yet, so the first check
  // finds nothing.
  std::ofstream(dir_ / "SETUPOPT.INI") << "[Other]\r\nBurner\r\n[IncompatibleAppUninstall]\r\n; comment\r\n"
                                          "{644F9DBE-CEDB-45AF-ACB8-E26692B74F62}\r\nBurner\r\n[End]\r\n";
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  {
    ProgramScope program;
    EXPECT_FALSE(IncompatibleAppInstalled());
  }
  // The special key counts only with a "Version" value.
  ASSERT_TRUE(RegistryWriteDword((uninstall + "{644F9DBE-CEDB-45AF-ACB8-E26692B74F62}").c_str(), "Other", 1,
                                 w::HKEY_LOCAL_MACHINE));
  {
    ProgramScope program;
    EXPECT_FALSE(IncompatibleAppInstalled());
  }
  // An ordinary entry counts by its key alone, so the value named "Other" is enough here, though
  // it was not for the special key.
  ASSERT_TRUE(RegistryWriteDword((uninstall + "Burner").c_str(), "Other", 1, w::HKEY_LOCAL_MACHINE));
  {
    ProgramScope program;
    EXPECT_TRUE(IncompatibleAppInstalled());
  }
  std::filesystem::remove(dir_ / "SETUPOPT.INI");
  {
    // Burner's key is still in the registry, but without the list there is nothing to look for.
    ProgramScope program;
    EXPECT_FALSE(IncompatibleAppInstalled());
  }
}

}  // namespace
}  // namespace uilib
