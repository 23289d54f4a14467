// hydncdb on an NT 4 kernel: filters above the SCSI port devices, the drives found in the
// ports' inquiry data, commands as pass-through requests to an emulated recorder, and the
// claims of a class driver.
#include "devices/driver/nt4_driver.h"

#include <gtest/gtest.h>

#include <scsi/sg.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "devices/driver/control_client_test_support.h"
#include "devices/driver/control_device.h"
#include "platform/core/bytes.h"
#include "platform/ntscsi/storage_stack.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/sg_transport.h"

namespace devices {
namespace {

using namespace platform::nt;
using namespace edm;
namespace ntscsi = platform::ntscsi;
namespace storage = platform::storage;

// A removable drive that answers INQUIRY as a direct-access device of an older standard
// (peripheral byte 0, version 0, response format 0),
// refuses MODE SENSE(10) and answers MODE SENSE(6) with the header and page `page_answer`.
class OldStandardDrive : public storage::ScsiTarget {
 public:
  explicit OldStandardDrive(storage::ScsiTarget* inner) : inner_(inner) {}
  std::string Describe() const override { return "old"; }
  int mode_sense6 = 0;

 protected:
  storage::Outcome Run(std::span<const uint8_t> cdb, storage::DataDirection direction, std::span<uint8_t> data,
                       uint32_t timeout) override {
    if (cdb[0] == 0x5A) return storage::Outcome::Check(storage::Sense{.key = 5, .asc = 0x20});
    if (cdb[0] == 0x1A) {
      ++mode_sense6;
      std::fill(data.begin(), data.end(), 0);
      if (data.size() >= 4) data[0] = 3, data[2] = 0x80;
      return storage::Outcome::Good(static_cast<uint32_t>(std::min<size_t>(data.size(), 4)));
    }
    storage::ScsiRequest r;
    std::copy(cdb.begin(), cdb.end(), r.cdb.begin());
    r.cdb_length = static_cast<uint8_t>(cdb.size());
    r.direction = direction;
    r.data = data.data();
    r.transfer_length = static_cast<uint32_t>(data.size());
    uint8_t sense[storage::kMaxSense] = {};
    r.sense = sense;
    r.sense_capacity = sizeof sense;
    r.timeout_seconds = timeout;
    inner_->Execute(r);
    if (cdb[0] == 0x12 && data.size() > 3) data[0] = 0, data[2] = 0, data[3] = 0;
    storage::Outcome o;
    o.status = r.scsi_status;
    o.transferred = r.transferred;
    std::copy(std::begin(sense), std::end(sense), o.sense.begin());
    o.sense_length = r.sense_length;
    return o;
  }

 private:
  storage::ScsiTarget* inner_;
};

class Nt4DriverTest : public ::testing::Test, public testing::ControlClient {
 protected:
  void SetUp() override {
    ClearKernelFaults();
    std::string error;
    KernelConfig config;
    config.version.major = 4;
    config.version.minor = 0;
    config.version.build = 1381;
    kernel = Kernel::Start(config, &error);
    ASSERT_TRUE(kernel) << error;
    ASSERT_FALSE(ntscsi::PlugAndPlayStacks());
    ASSERT_EQ(ntscsi::StoragePort::Load(), STATUS_SUCCESS);
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir = base ? base : std::filesystem::temp_directory_path();
    dir /= "driver-nt4-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (file) ObDereferenceObject(file);
    if (kernel) {
      kernel->UnloadDriver("hydncdb");
      for (DeviceObject* u : units) ntscsi::StoragePort::RemoveUnit(u);
      ntscsi::StoragePort::Unload();
      kernel->Shutdown();
    }
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(KernelFaults().empty()) << KernelFaults().front();
  }

  storage::ScsiTarget* NewRecorder(const std::string& name) {
    platform::DriveConfig drive_config;
    drive_config.kind = "cdrw";
    drive_config.image = (dir / (name + ".img")).string();
    drive_config.blocks = 40000;
    drives.push_back(storage::OpenDrive(drive_config));
    EXPECT_TRUE(drives.back()) << drives.back().error;
    return drives.back().target.get();
  }
  void AddUnit(storage::ScsiTarget* target, uint8_t port, uint8_t target_id, uint32_t max_transfer = 128 * 1024) {
    ntscsi::StoragePort::Unit unit;
    unit.target = target;
    unit.port = port;
    unit.target_id = target_id;
    unit.max_transfer = max_transfer;
    DeviceObject* d = ntscsi::StoragePort::AddUnit(unit);
    ASSERT_NE(d, nullptr);
    units.push_back(d);
  }
  void LoadDriver() {
    ASSERT_EQ(kernel->LoadDriver("hydncdb", HydncdbEntry), STATUS_SUCCESS);
    ASSERT_EQ(IoGetDeviceObjectPointer("\\Device\\hydncdb", FILE_ALL_ACCESS, &file, &control), STATUS_SUCCESS);
  }

  // The devices the configuration pass reports, with the status that ended it.
  std::vector<DRIVER_CONFIG> Scan() {
    DRIVER_CONFIG c;
    c.set_api_ver(12);
    c.set_api_min(1);
    c.set_tape_card(0xFFFF);
    c.set_io_port(0xFFFF);
    EXPECT_EQ(Install(c), 0);
    std::vector<DRIVER_CONFIG> found;
    for (uint8_t command = QCONFIGFIRST;; command = QCONFIGNEXT) {
      IOREQ pass;
      pass.set_command(command);
      std::vector<uint8_t> cfg(c.raw, c.raw + kDriverConfigSize);
      if (Request(pass, &cfg) != 0) break;
      DRIVER_CONFIG d;
      std::copy(cfg.begin(), cfg.end(), d.raw);
      found.push_back(d);
    }
    Uninstall();
    return found;
  }
  // Installs the driver for `device` and opens the drive.
  void OpenDrive(const DRIVER_CONFIG& device) {
    ASSERT_EQ(Install(device), 0);
    IOREQ open;
    open.set_command(QOPENDRIVE);
    std::vector<uint8_t> block(kDriveOpenBlockSize);
    ASSERT_EQ(Request(open, &block), 0);
  }
  // One SRB from a class driver to the top of port `port`'s stack.
  NTSTATUS SendSrb(uint8_t port, ntscsi::ScsiRequestBlock* srb) {
    DeviceObject* named = nullptr;
    std::string rest;
    EXPECT_EQ(ObReferenceDeviceByName(ntscsi::ScsiPortName(port), &named, &rest), STATUS_SUCCESS);
    NTSTATUS st = ntscsi::SendSrb(IoGetAttachedDevice(named), srb);
    ObDereferenceObject(named);
    return st;
  }

  std::unique_ptr<Kernel> kernel;
  std::filesystem::path dir;
  std::vector<storage::OpenedDrive> drives;
  std::vector<DeviceObject*> units;
  FileObject* file = nullptr;
};

// Ports 0 and 2 and no port 1: both walks look past the missing port, so the drive of port 2 is
// found and has its filter too.
TEST_F(Nt4DriverTest, FiltersAndEnumerationCoverEveryPort) {
  AddUnit(NewRecorder("a"), 0, 1);
  AddUnit(NewRecorder("b"), 2, 3);
  LoadDriver();
  EXPECT_EQ(HydncdbFilteredPorts(), (std::vector<uint8_t>{0, 2}));
  std::vector<DRIVER_CONFIG> found = Scan();
  ASSERT_EQ(found.size(), 2u);
  std::map<uint16_t, uint8_t> targets;
  for (DRIVER_CONFIG& d : found) {
    targets[d.tape_card()] = d.addr();
    EXPECT_EQ(d.io_port(), 0xFFFF);
    EXPECT_EQ(d.device_type(), 11);
  }
  EXPECT_EQ(targets, (std::map<uint16_t, uint8_t>{{0, 1}, {2, 3}}));
}

// Two drives on one port: the walk follows the port's chain of entries to both.
TEST_F(Nt4DriverTest, EnumerationFollowsEveryUnitOfAPort) {
  AddUnit(NewRecorder("a"), 0, 0);
  AddUnit(NewRecorder("b"), 0, 1);
  LoadDriver();
  std::vector<uint8_t> targets;
  for (DRIVER_CONFIG& d : Scan()) targets.push_back(d.addr());
  EXPECT_EQ(targets, (std::vector<uint8_t>{0, 1}));
}

// A real drive through SG_IO (here a fake descriptor that answers as a drive): the port's inquiry
// data, the scan and the commands of an opened drive all reach it as SG_IO requests.
class FakeSgDrive : public storage::SgSystem {
 public:
  int Open(const std::string&, int) override { return 7; }
  int Ioctl(int, unsigned long request, void* arg) override {
    if (request == SG_GET_VERSION_NUM) {
      *static_cast<int*>(arg) = 30536;
      return 0;
    }
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    cdbs.push_back(h->cmdp[0]);
    h->status = 0;
    h->host_status = h->driver_status = 0;
    h->resid = 0;
    if (h->cmdp[0] == 0x12 && h->dxfer_len >= 36) {  // INQUIRY
      auto* d = static_cast<uint8_t*>(h->dxferp);
      std::memset(d, 0, h->dxfer_len);
      d[0] = 5, d[1] = 0x80, d[2] = 5, d[4] = 31;
      std::memcpy(d + 8, "REALDRV SG IO WRITER     1.00", 28);
    } else if (h->dxfer_direction == SG_DXFER_FROM_DEV) {
      std::memset(h->dxferp, 0, h->dxfer_len);
    }
    return 0;
  }
  int Close(int) override { return 0; }
  std::vector<uint8_t> cdbs;
};

TEST_F(Nt4DriverTest, RealDrivesThroughSgIoAreFoundAndReached) {
  FakeSgDrive fake;
  std::string error;
  auto sg = storage::SgTransport::Open("/dev/sg9", &error, fake);
  ASSERT_NE(sg, nullptr) << error;
  AddUnit(sg.get(), 1, 2);
  LoadDriver();
  std::vector<DRIVER_CONFIG> found = Scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].tape_card(), 1);
  EXPECT_EQ(found[0].addr(), 2);
  EXPECT_EQ(std::string(found[0].make_name().substr(0, 7)), "REALDRV");
  fake.cdbs.clear();
  OpenDrive(found[0]);
  IOREQ check;
  check.set_command(QCHECKMEDIA);
  Request(check, nullptr);
  EXPECT_FALSE(fake.cdbs.empty());
}

// The manager's road to the recorder of port 2: commands travel as pass-through requests, and a
// read longer than the port takes is split by the driver.
TEST_F(Nt4DriverTest, CommandsReachTheRecorderAsPassThroughRequests) {
  AddUnit(NewRecorder("a"), 2, 0, 64 * 1024);
  LoadDriver();
  std::vector<DRIVER_CONFIG> found = Scan();
  ASSERT_EQ(found.size(), 1u);
  OpenDrive(found[0]);
  IOREQ media;
  media.set_command(QOPENMEDIA);
  std::vector<uint8_t> mi(kMediaInfoSize);
  ASSERT_EQ(Request(media, &mi), 0);
  EXPECT_TRUE(MediaInfoView(mi.data()).status() & MI_WRITEABLE);
  std::vector<uint8_t> data(64 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  IOREQ write;
  write.set_command(QWRITE);
  write.set_count(32);
  std::vector<uint8_t> first(data.begin(), data.begin() + 32 * 2048);
  ASSERT_EQ(Request(write, &first), 0);
  IOREQ write2;
  write2.set_command(QWRITE);
  write2.set_count(32);
  write2.set_address(32);
  std::vector<uint8_t> second(data.begin() + 32 * 2048, data.end());
  ASSERT_EQ(Request(write2, &second), 0);
  IOREQ read;
  read.set_command(QREAD);
  read.set_count(64);
  std::vector<uint8_t> back(64 * 2048);
  ASSERT_EQ(Request(read, &back), 0);
  EXPECT_EQ(back, data);
  // The drive was not claimed by a user-mode client: its class driver still reaches it.
  ntscsi::ScsiRequestBlock srb;
  srb.TargetId = 0;
  srb.CdbLength = 6;
  uint8_t sense[18] = {};
  srb.SenseInfoBuffer = sense;
  srb.SenseInfoBufferLength = sizeof sense;
  EXPECT_EQ(SendSrb(2, &srb), STATUS_SUCCESS);
  EXPECT_EQ(srb.ScsiStatus, 0);
  Uninstall();
}

// A class driver's claim of a drive the driver serves is redirected to the filter, unless a
// client has the driver installed; a claim of an address without a drive of the driver passes
// down as it is.
TEST_F(Nt4DriverTest, ClaimsOfServedDrivesAreRedirectedToTheFilter) {
  AddUnit(NewRecorder("a"), 0, 4);
  LoadDriver();
  DeviceObject* named = nullptr;
  std::string rest;
  ASSERT_EQ(ObReferenceDeviceByName(ntscsi::ScsiPortName(0), &named, &rest), STATUS_SUCCESS);
  DeviceObject* filter = IoGetAttachedDevice(named);
  ASSERT_NE(filter, named);
  auto claim = [&](uint8_t target) {
    ntscsi::ScsiRequestBlock srb;
    srb.Function = ntscsi::SRB_FUNCTION_CLAIM_DEVICE;
    srb.TargetId = target;
    NTSTATUS st = SendSrb(0, &srb);
    ntscsi::ScsiRequestBlock release;
    release.Function = ntscsi::SRB_FUNCTION_RELEASE_DEVICE;
    release.TargetId = target;
    SendSrb(0, &release);
    return std::make_pair(st, srb.DataBuffer);
  };
  EXPECT_EQ(claim(4), std::make_pair(STATUS_SUCCESS, static_cast<void*>(filter)));
  EXPECT_EQ(claim(5).first, STATUS_NO_SUCH_DEVICE);
  std::vector<DRIVER_CONFIG> found = Scan();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(Install(found[0]), 0);
  EXPECT_EQ(claim(4), std::make_pair(STATUS_SUCCESS, static_cast<void*>(named)));
  Uninstall();
  EXPECT_EQ(HydncdbInstance()->install_count(), 0);
  ObDereferenceObject(named);
}

// MODE SENSE(10) to a drive of an older standard: page 0 falls back to MODE SENSE(6) and keeps
// its device-specific byte, any other page is refused as not supported.
TEST_F(Nt4DriverTest, ModeSenseTenFallsBackOnOldDrives) {
  OldStandardDrive old(NewRecorder("a"));
  AddUnit(&old, 1, 0);
  LoadDriver();
  std::vector<DRIVER_CONFIG> found = Scan();
  ASSERT_EQ(found.size(), 1u);
  OpenDrive(found[0]);
  CommandLayer& layer = HydncdbInstance()->command_layer();
  struct Case {
    uint8_t page;
    DevStatus status;
    int six;
  } cases[] = {{0x2A, 0x2160, 0}, {0x00, 0, 1}};
  for (const Case& c : cases) {
    old.mode_sense6 = 0;
    Cdb ms;
    ms.b[0] = op::kModeSense10;
    ms.b[2] = c.page;
    ms.b[8] = 16;
    ms.len = 10;
    ms.dir = DataDir::kIn;
    ms.data_len = 16;
    std::vector<uint8_t> reply(16);
    EXPECT_EQ(layer.ExecCdb(ms, reply), c.status) << int(c.page);
    EXPECT_EQ(old.mode_sense6, c.six) << int(c.page);
    if (c.six) {
      EXPECT_EQ(reply[3], 0x80);
    }
  }
  Uninstall();
}

}  // namespace
}  // namespace devices
