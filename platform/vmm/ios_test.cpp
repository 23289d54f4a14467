// The I/O supervisor stand-in: a layer's registration and events, the DCB walk and calldown
// insertion, requests down the chain and back up the callback stack, and the port driver's
// answers from an emulated drive.
#include "platform/vmm/ios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/optical_drive.h"

namespace platform::vmm::ios {
namespace {

// The event routine is a bare function pointer with no context argument, so what it sees goes into
// globals. Each pair is the event's function and the packet's DCB field, 0 for events that concern
// no single DCB.
std::vector<std::pair<uint16_t, uint32_t>> g_events;
bool g_refuse_spindown = false;

void TestAer(uint8_t* aep) {
  const uint16_t function = platform::Get16(aep, kAepFunction);
  g_events.push_back({function, platform::Get32(aep, kAepDcb)});
  // All ones in the event's word is the refusal that makes IosQueryCdSpindown return false; left
  // alone, the word counts as consent.
  if (function == AEP_QUERY_CD_SPINDOWN && g_refuse_spindown) platform::Put32(aep, kAepWord, 0xFFFFFFFF);
}

std::vector<std::string> g_seen;

// The callback has to be pushed before the request goes down: the port driver completes in the
// caller's thread, so the request has already come back up when NextCalldown returns.
void Counting(Iop* iop) {
  g_seen.push_back(std::string("down ") + IorFunctionName(iop->ior.function));
  PushCallback(iop, [](Iop* i) {
    g_seen.push_back(std::string("up ") + IorStatusName(i->ior.status));
    // Each callback must pass the completion on, or the callbacks above it and IOS's own would not
    // run.
    NextCallback(i);
  }, 0);
  NextCalldown(iop);
}

void Answering(Iop* iop) {
  if (iop->ior.function == IOR_SPIN_DOWN) {
    iop->ior.status = IORS_BUSY;  // answered here, never reaches the drive
    NextCallback(iop);
    return;
  }
  NextCalldown(iop);
}

class IosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / "ios-test";
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<char> image(32 * 2048);
    // Every byte of a sector holds the sector's number, so a read shows which sectors it got:
    // bytes 10240 to 12287 are sector 5 and hold 5.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i / 2048);
    std::ofstream((dir_ / "d.img").string(), std::ios::binary).write(image.data(), image.size());
    platform::DriveConfig drive;
    drive.letter = 'D';
    drive.kind = "cdrom";
    drive.image = (dir_ / "d.img").string();
    opened_ = storage::OpenDrive(drive);
    ASSERT_TRUE(opened_) << opened_.error;
    // The globals outlive a test, so what an earlier one recorded is dropped here.
    g_events.clear();
    g_seen.clear();
  }
  // IOS holds raw pointers to the drive's target and handles to this fixture's holder and ILB. The
  // reset runs before the members are destroyed, so none of them is left behind for the next test.
  void TearDown() override { IosReset(); }

  // A layer's DRP with its event routine and ILB.
  void Register() {
    Put32(drp_, kDrpAer, aer_.handle());
    Put32(drp_, kDrpIlb, ilb_handle_.handle());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(IosRegister(drp_), kDrpRegistered);
  }

  std::filesystem::path dir_;
  storage::OpenedDrive opened_;
  uint8_t drp_[kDrpSize] = {};
  AerHolder holder_{&TestAer};
  // Declared after the holder it refers to, so it is built later and destroyed earlier; the same
  // goes for the ILB and its handle.
  ScopedAddress aer_{&holder_, sizeof holder_};
  Ilb ilb_;
  ScopedAddress ilb_handle_{&ilb_, sizeof ilb_};
};

TEST_F(IosTest, ALayerRegistersWalksTheDcbsAndSeesEveryDriveEvent) {
  // Both DCBs exist before the layer registers, so their AEP_CONFIG_DCB events come from the
  // registration itself. A DCB added later is announced at once.
  const uint32_t disk = IosAddDcb(nullptr, 'C', DCB_TYPE_DISK);
  const uint32_t cd = IosAddDcb(opened_.target.get(), 'd');
  Register();
  EXPECT_EQ(Get16(drp_, kDrpResult), kDrpRegistered);
  ASSERT_NE(ilb_.service, nullptr);
  EXPECT_EQ(g_events, (std::vector<std::pair<uint16_t, uint32_t>>{
                          {AEP_CONFIG_DCB, disk}, {AEP_CONFIG_DCB, cd}, {AEP_BOOT_COMPLETE, 0}}));
  // The lower-case 'd' gives the same number as 'D': A is 0, so D is 3.
  EXPECT_EQ(IosFindDcb(cd)->drive_letter, 3);

  // The walk: every DCB, or those of one type.
  std::vector<uint32_t> all;
  // The loop has no step of its own: the packet's dcb field carries the walk. It starts at 0,
  // comes back as the next DCB and goes in again as the previous one, until a non-zero result ends
  // the walk.
  for (Isp isp{.function = ISP_GET_FRST_NXT_DCB};;) {
    ilb_.service(&isp);
    if (isp.result != 0) break;
    all.push_back(isp.dcb);
  }
  EXPECT_EQ(all, (std::vector<uint32_t>{disk, cd}));
  // The disk comes first in the table, so getting the CD drive on the first call shows that the
  // type filter skips entries.
  Isp cds{.function = ISP_GET_FRST_NXT_DCB, .device_type = DCB_TYPE_CDROM};
  ilb_.service(&cds);
  EXPECT_EQ(cds.dcb, cd);

  g_events.clear();
  // A drive without a letter is still announced to the layers.
  const uint32_t late = IosAddDcb(nullptr, 0, DCB_TYPE_WORM);
  IosLockDcb(cd);
  g_refuse_spindown = true;
  EXPECT_FALSE(IosQueryCdSpindown());
  g_refuse_spindown = false;
  EXPECT_TRUE(IosQueryCdSpindown());
  IosRemoveDcb(late);
  EXPECT_EQ(IosFindDcb(late), nullptr);
  EXPECT_EQ(g_events, (std::vector<std::pair<uint16_t, uint32_t>>{{AEP_CONFIG_DCB, late},
                                                                  {AEP_DCB_LOCK, cd},
                                                                  {AEP_QUERY_CD_SPINDOWN, 0},
                                                                  {AEP_QUERY_CD_SPINDOWN, 0},
                                                                  {AEP_UNCONFIG_DCB, late}}));
}

TEST_F(IosTest, ARegistrationWithoutItsRoutineOrBlockIsRefused) {
  uint8_t drp[kDrpSize] = {};
  // Each half of the test leaves one handle at 0 and gives the other, so either one missing is
  // enough for a refusal.
  Put32(drp, kDrpIlb, ilb_handle_.handle());
  EXPECT_EQ(IosRegister(drp), kDrpRefused);
  EXPECT_EQ(Get16(drp, kDrpResult), kDrpRefused);
  Put32(drp, kDrpAer, aer_.handle());
  Put32(drp, kDrpIlb, 0);
  EXPECT_EQ(IosRegister(drp), kDrpRefused);
  // A refused layer must not stay on the list: a DCB added afterwards brings it no event.
  IosAddDcb(nullptr, 'C');
  EXPECT_TRUE(g_events.empty());
}

TEST_F(IosTest, RequestsPassTheChainInLoadGroupOrderAndComeBackUpTheirCallbacks) {
  const uint32_t cd = IosAddDcb(opened_.target.get(), 'D');
  Register();
  // The layer meant to be lower goes in first, so the order checked below can't come from
  // insertion order. Load groups 6, 0x10 and the port driver's 0x16 run from top to bottom.
  Isp low{.function = ISP_INSERT_CALLDOWN, .dcb = cd, .routine = &Answering, .load_group = 0x10};
  Isp high{.function = ISP_INSERT_CALLDOWN, .dcb = cd, .routine = &Counting, .load_group = 6};
  ilb_.service(&low);
  ilb_.service(&high);
  EXPECT_EQ(low.result, 0);
  Isp nowhere{.function = ISP_INSERT_CALLDOWN, .dcb = 999, .routine = &Counting, .load_group = 6};
  ilb_.service(&nowhere);
  EXPECT_NE(nowhere.result, 0);
  const auto chain = IosCalldownChain(cd);
  // Two inserted layers and the port driver.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], &Counting);
  EXPECT_EQ(chain[1], &Answering);

  // The disc's arrival shows in the first answer; a read then reaches the drive through both
  // layers.
  Ior check{.function = IOR_MEDIA_CHECK_RESET};
  EXPECT_EQ(IosSendRequest(cd, check), IORS_UNCERTAIN_MEDIA);
  std::vector<uint8_t> buffer(2 * 2048, 0xEE);
  // The buffer starts as 0xEE, so the 5 at its start and the 6 one sector later must come from the
  // drive.
  Ior read{.function = IOR_READ, .start = 5, .count = 2, .buffer = buffer.data()};
  EXPECT_EQ(IosSendRequest(cd, read), IORS_SUCCESS);
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(buffer[2048], 6);
  // A layer that answers itself keeps the request from the drive; callbacks above still run.
  Ior spin{.function = IOR_SPIN_DOWN};
  EXPECT_EQ(IosSendRequest(cd, spin), IORS_BUSY);
  // Counting sits above Answering, so it records SPIN_DOWN both ways although the request never
  // got below Answering.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"down MEDIA_CHECK_RESET", "up UNCERTAIN_MEDIA", "down READ", "up SUCCESS", "down SPIN_DOWN", "up BUSY"}));
  EXPECT_EQ(IosSendRequest(999, spin), IORS_NO_DEVICE);
}

TEST_F(IosTest, ThePortDriverAnswersFromTheDrive) {
  auto* drive = static_cast<storage::OpticalDrive*>(opened_.target.get());
  const uint32_t cd = IosAddDcb(drive, 'D');
  Ior geom{.function = IOR_COMPUTE_GEOM};
  // The first command after the disc went in sees the change.
  EXPECT_EQ(IosSendRequest(cd, geom), IORS_UNCERTAIN_MEDIA);
  // The change is reported once; the same request then succeeds.
  EXPECT_EQ(IosSendRequest(cd, geom), IORS_SUCCESS);
  EXPECT_EQ(geom.total_sectors, 32u);
  Ior check{.function = IOR_MEDIA_CHECK_RESET};
  EXPECT_EQ(IosSendRequest(cd, check), IORS_SUCCESS);
  std::vector<uint8_t> one(2048);
  // The image has 32 sectors, 0 to 31, so sector 40 lies beyond its end.
  Ior past{.function = IOR_READ, .start = 40, .count = 1, .buffer = one.data()};
  EXPECT_EQ(IosSendRequest(cd, past), IORS_INVALID_SECTOR);
  Ior no_buffer{.function = IOR_READ, .start = 0, .count = 1};
  EXPECT_EQ(IosSendRequest(cd, no_buffer), IORS_INVALID_COMMAND);
  // A pass-through command gives the drive's status and sense.
  Srb srb;
  // The 8 near the end of the ten-byte command is its transfer length and matches the event
  // buffer.
  srb.cdb = {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0};
  srb.cdb_length = 10;
  uint8_t event[8] = {};
  srb.direction = storage::DataDirection::kIn;
  srb.data = event;
  srb.data_length = sizeof event;
  Ior pass{.function = IOR_SCSI_PASS_THROUGH, .srb = &srb};
  EXPECT_EQ(IosSendRequest(cd, pass), IORS_SUCCESS);
  EXPECT_EQ(srb.scsi_status, 0);
  Ior bad_srb{.function = IOR_SCSI_REQUEST};
  EXPECT_EQ(IosSendRequest(cd, bad_srb), IORS_INVALID_CMD_PTR);

  // The eject comes last because every later command finds the drive empty.
  Ior eject{.function = IOR_EJECT_MEDIA};
  EXPECT_EQ(IosSendRequest(cd, eject), IORS_SUCCESS);
  EXPECT_EQ(IosSendRequest(cd, check), IORS_NO_MEDIA);
  Ior write{.function = IOR_WRITE, .start = 0, .count = 1, .buffer = one.data()};
  EXPECT_EQ(IosSendRequest(cd, write), IORS_NO_MEDIA);
}

TEST_F(IosTest, DeviceNodeValuesAreKeptByName) {
  std::vector<uint8_t> v;
  EXPECT_FALSE(ConfigMgReadValue(7, "AutoInsertNotification", &v));
  ConfigMgSetValue(7, "AutoInsertNotification", {0});
  ASSERT_TRUE(ConfigMgReadValue(7, "AutoInsertNotification", &v));
  EXPECT_EQ(v, std::vector<uint8_t>{0});
  // Values belong to one device node: what was set for 7 is not found under 8.
  EXPECT_FALSE(ConfigMgReadValue(8, "AutoInsertNotification", &v));
}

}  // namespace
}  // namespace platform::vmm::ios
