// The file system's I/O supervisor layer on a booted Windows 9x system over an emulated drive:
// registration, the drive monitor in the drive's DCB chain, the answers it fakes while the host
// holds the drive, media arrival and removal reaching the drive record, device removal, the
// outside VxDs and the foreign file system's refused mount.
#include "frontends/win9x/drive_monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diag/service.h"
#include "frontends/win9x/host_services.h"
#include "frontends/win9x/ifs_volume.h"
#include "frontends/win9x/system.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/optical_drive.h"
#include "platform/vmm/ios.h"
#include "platform/vmm/vxd.h"
#include "runtime/test_support.h"

namespace win9x {
namespace {

namespace vmm = platform::vmm;
namespace ios = platform::vmm::ios;
namespace ifs = platform::vmm::ifs;
using namespace monitor_flags;  // NOLINT

bool Enabled(host::DriveHandle) { return true; }

// A stand-in of the other CD recording product's file-system VxD: its mount routine lies in it
// and takes every volume offered.
int32_t Denies(ifs::ioreq* r) {
  r->ir_error = 1;
  return 1;
}
const ifs::VolumeFunctions kForeignVolume{0x030A, 0x10, ifs::kVolumeFunctionCount, {&Denies}};
int g_foreign_offers = 0;
int32_t ForeignMount(ifs::ioreq* r) {
  ++g_foreign_offers;
  r->ir_rh = 1;
  r->ir_aux1 = reinterpret_cast<uintptr_t>(&kForeignVolume);
  return 0;
}
const vmm::Ddb kForeignDdb = {{'C', 'D', 'R', '4', 'V', 'S', 'D', '2'}, 0, 1, 0, 0x80000000, nullptr, nullptr, 0, 0};
const vmm::Ddb kDvdRamDdb = {{'M', 'K', 'E', 'R', 'A', 'M', ' ', ' '}, 0, 1, 0, 0x80000000, nullptr, nullptr, 0, 0};

// A hook installed before the file system's: what reaches it.
std::vector<int32_t> g_below;
ifs::FileSystemApiHook* g_below_previous = nullptr;
int32_t HookBelow(ifs::IfsFunction fsd, int32_t function, int32_t drive, int32_t flags, int32_t code_page,
                  ifs::ioreq* r) {
  g_below.push_back(function);
  return (*g_below_previous)(fsd, function, drive, flags, code_page, r);
}

class DriveMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
    root_ = (dir / ("win9x-ios-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())))
                .string();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/C/WINDOWS/SYSTEM/OUM");
    std::vector<char> image(64 * 2048);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i / 2048);
    std::ofstream(root_ + "/x.img", std::ios::binary).write(image.data(), image.size());
    platform::DriveConfig drive;
    drive.letter = 'X';
    drive.kind = "cdrom";
    drive.image = root_ + "/x.img";
    opened_ = platform::storage::OpenDrive(drive);
    ASSERT_TRUE(opened_) << opened_.error;
    drive_ = static_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  }
  void TearDown() override {
    if (record_ != nullptr) {
      host::rt::SystemContext context;
      host::ReleaseDrive(host::HandleOf(record_));
    }
    Win9xHostStop();
    SetIfsProvider(0);
    if (system_) system_->Shutdown();
  }

  void Boot(std::vector<const vmm::Ddb*> extra = {}, uint32_t media_poll_ms = 0) {
    Win9xBootOptions options;
    options.root = root_;
    options.drives = {{drive_, 2, 'X'}};
    options.extra_vxds = std::move(extra);
    options.media_poll_ms = media_poll_ms;
    options.sleep = [this](uint32_t ms) { clock_.Advance(ms); };
    std::string error;
    system_ = Win9xSystem::Boot(options, &error);
    ASSERT_TRUE(system_) << error;
    dcb_ = system_->dcbs().at(0);
    ASSERT_TRUE(Win9xHostStart());
    ASSERT_TRUE(PublishHostServices());
    SetIfsProvider(1);
    ASSERT_EQ(RegisterIosLayer(), ios::kDrpRegistered);
    IosRegistrationDone();
  }

  // Attaches X: with an optical layer that enables it, and enables it.
  void AttachAndEnable(bool* autoinsert_off = nullptr) {
    host::rt::SystemContext context;
    host::DriveHandle d = host::AttachDrive('X', 0);
    ASSERT_NE(d, nullptr);
    record_ = host::RecordFromHandle(d);
    record_->ops.Enable = &Enabled;
    ASSERT_TRUE(host::DriveEnable(record_));
    if (autoinsert_off != nullptr) *autoinsert_off = record_->option_word & host::kOptionAutoInsertDisabled;
  }

  // The system's media poll, then the monitor thread's work done.
  void Poll(int times = 1) {
    for (int i = 0; i < times; ++i) {
      ios::IosPollMedia();
      Settle();
    }
  }
  void Settle() {
    ASSERT_TRUE(runtime::testing::Await([] { return MonitorSettled('X'); }));
    host::rt::SystemContext context;  // the thread's host calls are over once it parks
  }
  bool MediumShown() {
    host::rt::SystemContext context;
    return record_->media_word & host::status1::MEDIAPRESENT;
  }
  uint16_t Read(uint32_t start, std::vector<uint8_t>* data) {
    data->assign(2048, 0xEE);
    ios::Ior ior{.function = ios::IOR_READ, .drive = 23, .start = start, .count = 1, .buffer = data->data()};
    return ios::IosSendRequest(dcb_, ior);
  }
  uint16_t Send(uint16_t function) {
    ios::Ior ior{.function = function, .drive = 23};
    return ios::IosSendRequest(dcb_, ior);
  }
  void Event(uint16_t function) {
    uint8_t aep[ios::kAepSize] = {};
    platform::Put16(aep, ios::kAepFunction, function);
    platform::Put32(aep, ios::kAepDcb, dcb_);
    AsyncEventRoutine(aep);
  }

  platform::VirtualClock clock_;
  platform::ScopedClock use_{clock_};
  std::string root_;
  platform::storage::OpenedDrive opened_;
  platform::storage::OpticalDrive* drive_ = nullptr;
  std::unique_ptr<Win9xSystem> system_;
  uint32_t dcb_ = 0;
  host::DriveRecord* record_ = nullptr;
};

TEST_F(DriveMonitorTest, TheRegistrationPacketCarriesTheLayersNamesAndIosAnswersIt) {
  Boot();
  const uint8_t* drp = DriverRegistrationPacket();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drp), 8), "VYNWIFS ");
  EXPECT_EQ(platform::Get32(drp, 8), 0x40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drp + 20), 16), "HOLLIND OUM     ");
  EXPECT_EQ(platform::Get16(drp, 41), 0x00FFu);
  EXPECT_EQ(platform::Get16(drp, 44), ios::kDrpRegistered);
  // Without a DCB of the letter no monitor is made; the drive then has no auto-insert.
  host::rt::SystemContext context;
  bool autoinsert = true;
  EXPECT_EQ(CreateMediaObserver('Q', nullptr, &autoinsert), nullptr);
}

TEST_F(DriveMonitorTest, MediaArrivalAndRemovalReachTheHostAndTheSystemIsKeptOffWhileTheHostHoldsTheDrive) {
  Boot();
  diag::Reader trace("X: IOS");
  bool autoinsert_off = true;
  AttachAndEnable(&autoinsert_off);
  EXPECT_FALSE(autoinsert_off);
  EXPECT_EQ(MonitorFlags('X'), kCalldownInserted | kAttached);
  EXPECT_EQ(ios::IosCalldownChain(dcb_).size(), 2u);

  // Before the host saw a mount, a system read is answered "no medium" and a GET EVENT STATUS
  // NOTIFICATION succeeds without reaching the drive.
  std::vector<uint8_t> data;
  EXPECT_EQ(Read(16, &data), ios::IORS_NO_MEDIA);
  EXPECT_EQ(data[0], 0xEE);
  ios::Srb gesn;
  gesn.cdb = {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0};
  gesn.cdb_length = 10;
  gesn.scsi_status = 0xAA;
  ios::Ior scsi{.function = ios::IOR_SCSI_REQUEST, .srb = &gesn};
  EXPECT_EQ(ios::IosSendRequest(dcb_, scsi), ios::IORS_SUCCESS);
  EXPECT_EQ(gesn.scsi_status, 0xAA);
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"Attached", "17 0000 READ NO_MEDIA=NO_MEDIA faked",
                                                     "00 0000 SCSI_REQUEST SUCCESS=SUCCESS faked"}));

  // The disc in the drive (its arrival was seen by the system's start): present and mounted.
  Poll();
  EXPECT_TRUE(MediumShown());
  EXPECT_EQ(MonitorFlags('X') & (kMediumPresent | kMountReported), kMediumPresent | kMountReported);
  EXPECT_EQ(Read(16, &data), ios::IORS_SUCCESS);
  EXPECT_EQ(data[0], 16);

  // While a format holds the drive: reads see no medium, media checks succeed, other requests
  // are refused; pass-through commands still reach the drive.
  {
    host::rt::SystemContext context;
    host::BlockSystemIo(host::HandleOf(record_));
  }
  EXPECT_EQ(MonitorFlags('X') & kIoLocked, kIoLocked);
  EXPECT_EQ(Read(16, &data), ios::IORS_NO_MEDIA);
  drive_->PressEject();
  EXPECT_EQ(Send(ios::IOR_MEDIA_CHECK_RESET), ios::IORS_SUCCESS);
  Settle();
  EXPECT_TRUE(MediumShown());
  EXPECT_EQ(Send(ios::IOR_LOCK_MEDIA), ios::IORS_INVALID_COMMAND);
  ios::Srb tur;
  tur.cdb_length = 6;
  ios::Ior pass{.function = ios::IOR_SCSI_PASS_THROUGH, .srb = &tur};
  ios::IosSendRequest(dcb_, pass);
  EXPECT_EQ(tur.scsi_status, platform::storage::scsi_status::kCheckCondition);  // the tray is open
  {
    host::rt::SystemContext context;
    host::UnblockSystemIo(host::HandleOf(record_));
  }

  // A geometry answer of "no medium" while a medium is known is turned into success, and so is
  // the media check after it; the next check tells the truth.
  EXPECT_EQ(Send(ios::IOR_COMPUTE_GEOM), ios::IORS_SUCCESS);
  EXPECT_EQ(MonitorFlags('X') & kGeometryTurned, kGeometryTurned);
  EXPECT_EQ(Send(ios::IOR_MEDIA_CHECK_RESET), ios::IORS_SUCCESS);
  Settle();
  EXPECT_TRUE(MediumShown());

  // The disc taken out: the host hears it is gone.
  Poll();
  EXPECT_FALSE(MediumShown());
  EXPECT_EQ(MonitorFlags('X') & (kMediumPresent | kMountReported), 0u);
  // A disc put in: the first check sees it change, the next one reports it mounted.
  drive_->Insert(drive_->TakeOut());
  Poll();
  EXPECT_TRUE(MediumShown());
  EXPECT_EQ(MonitorFlags('X') & (kMediumPresent | kMountReported), kMediumPresent);
  Poll();
  EXPECT_EQ(MonitorFlags('X') & kMountReported, kMountReported);
}

TEST_F(DriveMonitorTest, TheSystemsOwnMediaPollBringsAnEjectToTheHost) {
  Boot({}, 2000);
  AttachAndEnable();
  // Time runs on in steps of the poll's period until the host has heard.
  auto until = [&](bool shown) {
    return runtime::testing::Await([&] {
      if (MediumShown() == shown) return true;
      clock_.Advance(2000);
      return false;
    });
  };
  EXPECT_TRUE(until(true));
  drive_->PressEject();
  EXPECT_TRUE(until(false));
}

TEST_F(DriveMonitorTest, AfterADeviceRemovalThreeChecksPassBeforeAMountIsReportedAgain) {
  Boot();
  AttachAndEnable();
  Poll(2);
  ASSERT_EQ(MonitorFlags('X') & kMountReported, kMountReported);
  Event(ios::AEP_DCB_LOCK);  // no volume: nothing is forced
  EXPECT_TRUE(MediumShown());
  Event(ios::AEP_UNCONFIG_DCB);
  EXPECT_FALSE(MediumShown());
  EXPECT_EQ(MonitorFlags('X') & (kMediumPresent | kMountReported), 0u);
  Poll();  // seen again, but not mounted
  EXPECT_TRUE(MediumShown());
  Poll(2);
  EXPECT_EQ(MonitorFlags('X') & kMountReported, 0u);
  Poll();
  EXPECT_EQ(MonitorFlags('X') & kMountReported, kMountReported);
}

TEST_F(DriveMonitorTest, AutoInsertFollowsTheDeviceNodeAndAReleasedMonitorLetsRequestsPass) {
  Boot();
  ios::ConfigMgSetValue(ios::IosFindDcb(dcb_)->devnode, "AutoInsertNotification", {0, 0, 0, 0});
  bool autoinsert_off = false;
  AttachAndEnable(&autoinsert_off);
  EXPECT_TRUE(autoinsert_off);
  {
    host::rt::SystemContext context;
    host::DriveDisable(record_, false);
    EXPECT_EQ(record_->observer, nullptr);
  }
  EXPECT_EQ(MonitorFlags('X'), 0u);
  // The calldown stays in the chain and passes everything through.
  EXPECT_EQ(ios::IosCalldownChain(dcb_).size(), 2u);
  std::vector<uint8_t> data;
  EXPECT_EQ(Send(ios::IOR_MEDIA_CHECK_RESET), ios::IORS_SUCCESS);
  EXPECT_EQ(Read(3, &data), ios::IORS_SUCCESS);
  EXPECT_EQ(data[0], 3);
  // Enabled again, the same calldown serves the new monitor.
  {
    host::rt::SystemContext context;
    ASSERT_TRUE(host::DriveEnable(record_));
  }
  EXPECT_EQ(ios::IosCalldownChain(dcb_).size(), 2u);
  EXPECT_EQ(Read(3, &data), ios::IORS_NO_MEDIA);
}

TEST_F(DriveMonitorTest, TheForeignFileSystemIsRefusedOnceAfterAForcedChangeAndTheDvdRamDriverIsNoted) {
  vmm::SetVxdObjects(&kForeignDdb, {{reinterpret_cast<uintptr_t>(&ForeignMount), 1}});
  Boot({&kForeignDdb, &kDvdRamDdb});
  std::ifstream ini(root_ + "/C/WINDOWS/SYSTEM/OUM/OUM.INI");
  std::stringstream text;
  text << ini.rdbuf();
  EXPECT_NE(text.str().find("MeiInstalledDontMountDvdRamMedia=1"), std::string::npos) << text.str();
  AttachAndEnable();
  // The foreign file system registered with IFSMgr; a hook below the file system's sees what
  // passes on.
  ASSERT_GT(ifs::RegisterMount(&ForeignMount, ifs::kIfsVersion), 0);
  g_below.clear();
  g_below_previous = ifs::InstallFileSystemApiHook(&HookBelow);
  InstallIfsApiHook();
  g_foreign_offers = 0;
  uintptr_t rh = 0;
  EXPECT_EQ(ifs::MountedVolume('X', &rh), &kForeignVolume);  // no forced change yet
  {
    host::rt::SystemContext context;
    record_->observer->ops->Recheck(record_->observer, 1);  // the host forces a media change
  }
  EXPECT_NE(ios::IosFindDcb(dcb_)->vrp_event_flags & ios::kVrpMediaChanged, 0u);
  // IFSMgr sees the change and offers the volume again: the foreign mount is refused once, and
  // that offer never reaches the hook below or the foreign routine; the system's CD file system,
  // offered the volume next, finds no medium (the monitor hides it). The next offer is taken.
  EXPECT_EQ(ifs::MountedVolume('X', &rh), nullptr);
  EXPECT_EQ(ios::IosFindDcb(dcb_)->vrp_event_flags & ios::kVrpMediaChanged, 0u);
  EXPECT_EQ(ifs::MountedVolume('X', &rh), &kForeignVolume);
  EXPECT_EQ(g_foreign_offers, 2);
  EXPECT_EQ(g_below, (std::vector<int32_t>{ifs::IFSFN_CONNECT, ifs::IFSFN_CONNECT, ifs::IFSFN_CONNECT}));
  // Calls on the mounted volume pass both hooks.
  EXPECT_EQ(ifs::IfsDelete(u"X:\\a", 0), 1);
  EXPECT_EQ(g_below.back(), ifs::IFSFN_DELETE + ifs::VFN_DELETE);
  // A mount that is not an offer of a new volume, and the file system's own mount routine, pass.
  const size_t below = g_below.size();
  ifs::ioreq other;
  other.ir_flags = ifs::IR_FSD_UNLOAD;
  {
    host::rt::SystemContext context;
    record_->observer->ops->Recheck(record_->observer, 1);
  }
  EXPECT_EQ(IfsApiHook(&ForeignMount, ifs::IFSFN_CONNECT, 'X' - 0x40, 0, 0, &other), 0);
  ifs::ioreq own;
  own.ir_drive = 'X' - 'A';
  IfsApiHook(&MountVolume, ifs::IFSFN_CONNECT, 'X' - 0x40, 0, 0, &own);
  EXPECT_EQ(g_below.size(), below + 2);  // both went on
  EXPECT_EQ(MonitorFlags('X') & kRefuseForeignMount, kRefuseForeignMount);
  // The file system's answer ends the forced change.
  EXPECT_EQ(MonitorFlags('X') & kChangeForced, 0u);
  {
    host::rt::SystemContext context;
    record_->observer->ops->Recheck(record_->observer, 1);
  }
  EXPECT_EQ(MonitorFlags('X') & kChangeForced, kChangeForced);
  ifs::ioreq mount;
  mount.ir_drive = 'X' - 'A';
  MountVolume(&mount);
  EXPECT_EQ(MonitorFlags('X') & kChangeForced, 0u);

  // Kernel32's end releases every monitor; the drive keeps no observer.
  ReleaseAllMonitors();
  EXPECT_EQ(MonitorFlags('X'), 0u);
  host::rt::SystemContext context;
  EXPECT_EQ(record_->observer, nullptr);
}

}  // namespace
}  // namespace win9x
