// hydmcdb on the kernel stand-in: the device driver manager's road (named control device,
// buffered device controls) down the storage stack's request blocks to an emulated recorder.
#include "devices/driver/nt_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "devices/driver/control_client_test_support.h"
#include "devices/driver/control_device.h"
#include "platform/ntscsi/storage_stack.h"
#include "platform/storage/open_drive.h"

namespace devices {
namespace {

using namespace platform::nt;
using namespace edm;
namespace ntscsi = platform::ntscsi;

// Exercises the driver through its control device, with an emulated recorder at the bottom of the
// storage stack. The fixture builds the world from the bottom up: kernel, storage port, recorder
// unit, driver, then a reference to the control object, which the inherited client helpers use to
// send requests. A small class driver defined here supplies a drive letter for the tests that ask
// for one. TearDown undoes everything in reverse and fails the test if the kernel recorded a
// fault. The last test does without the fixture and boots a whole machine instead.
class NtDriverTest : public ::testing::Test, public testing::ControlClient {
 protected:
  void SetUp() override {
    // Faults are collected kernel-wide, so they are cleared first; otherwise TearDown would blame
    // this test for an earlier one's leftovers.
    ClearKernelFaults();
    std::string error;
    kernel = Kernel::Start(KernelConfig{}, &error);
    ASSERT_TRUE(kernel) << error;
    ASSERT_EQ(ntscsi::StoragePort::Load(), STATUS_SUCCESS);
    const char* base = std::getenv("QUILLON_TEST_TMP");
    std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
    dir /= "driver-nt";
    // A disc image left by the previous test would still hold its written data, so each test
    // starts from an empty directory.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    platform::DriveConfig drive_config;
    drive_config.kind = "cdrw";
    drive_config.image = (dir / "disc.img").string();
    drive_config.blocks = 40000;
    drive = platform::storage::OpenDrive(drive_config);
    ASSERT_TRUE(drive) << drive.error;
    ntscsi::StoragePort::Unit unit;
    unit.target = drive.target.get();
    unit.target_id = 2;
    unit.bus_type = ntscsi::kBusAtapi;
    // The unit is added before the driver is loaded, so the driver has to find an existing stack
    // at load time; the filter count of 1 in the tests below relies on that.
    pdo = ntscsi::StoragePort::AddUnit(unit);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(kernel->LoadDriver("hydmcdb", HydmcdbEntry), STATUS_SUCCESS);
    ASSERT_EQ(IoGetDeviceObjectPointer("\\Device\\hydmcdb", FILE_ALL_ACCESS, &file, &control), STATUS_SUCCESS);
  }
  // This runs even when an ASSERT in SetUp stopped halfway, hence the null checks. The file
  // reference is dropped before the unload because it keeps the control device in use.
  void TearDown() override {
    if (file) ObDereferenceObject(file);
    if (kernel) {
      kernel->UnloadDriver("hydmcdb");
      if (pdo) ntscsi::StoragePort::RemoveUnit(pdo);
      ntscsi::StoragePort::Unload();
      kernel->Shutdown();
    }
    // The driver left no device, name, thread or pool block behind.
    EXPECT_TRUE(KernelFaults().empty()) << KernelFaults().front();
  }

  std::unique_ptr<Kernel> kernel;
  platform::storage::OpenedDrive drive;
  DeviceObject* pdo = nullptr;
  FileObject* file = nullptr;
};

TEST_F(NtDriverTest, ManagerRoadToTheEmulatedRecorder) {
  EXPECT_EQ(HydmcdbFilterCount(), 1);
  // Five bytes are offered for a four-byte answer: an output length of exactly four is refused, as
  // UnknownCodesAndShortBuffers checks.
  std::vector<uint8_t> id(5);
  uint64_t info = 0;
  ASSERT_EQ(Ioctl(IOCTL_ZEPI_IDENTIFY, id, 0, 5, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 4u);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 4), "ZEPI");

  // Installation takes two rounds. This first configuration only serves the configuration pass;
  // the record that the pass returns is installed after an uninstall, and the drive is opened on
  // that second installation.
  DRIVER_CONFIG c;
  c.set_api_ver(12);
  c.set_api_min(1);
  c.set_io_port(0xFFFF);
  ASSERT_EQ(Install(c), 0);
  IOREQ pass;
  pass.set_command(QCONFIGFIRST);
  // The buffer goes both ways: it carries the installed configuration in and comes back describing
  // the device found.
  std::vector<uint8_t> cfg(c.raw, c.raw + kDriverConfigSize);
  ASSERT_EQ(Request(pass, &cfg), 0);
  DriverConfigView dev(cfg.data());
  // Matches the target_id given to the unit in SetUp.
  EXPECT_EQ(dev.addr(), 2);
  EXPECT_EQ(dev.peripheral_type(), 4);
  std::vector<uint8_t> none(4);
  ASSERT_EQ(Ioctl(IOCTL_ZEPI_UNINSTALL, none, 0, 0), STATUS_SUCCESS);
  DRIVER_CONFIG device;
  std::copy(cfg.begin(), cfg.end(), device.raw);
  ASSERT_EQ(Install(device), 0);

  IOREQ open;
  open.set_command(QOPENDRIVE);
  std::vector<uint8_t> block(kDriveOpenBlockSize);
  ASSERT_EQ(Request(open, &block), 0);
  IOREQ media;
  media.set_command(QOPENMEDIA);
  std::vector<uint8_t> mi(kMediaInfoSize);
  ASSERT_EQ(Request(media, &mi), 0);
  EXPECT_TRUE(MediaInfoView(mi.data()).status() & MI_WRITEABLE);

  // Neither transfer sets an address, so the read covers the same 16 blocks as the write, 16 *
  // 2048 = 32768 bytes. The read buffer starts as zeros, so a read that delivered nothing could
  // not pass for the 0x77 pattern.
  IOREQ write;
  write.set_command(QWRITE);
  write.set_count(16);
  std::vector<uint8_t> data(16 * 2048, 0x77);
  ASSERT_EQ(Request(write, &data), 0);
  IOREQ read;
  read.set_command(QREAD);
  read.set_count(16);
  std::vector<uint8_t> back(16 * 2048);
  ASSERT_EQ(Request(read, &back), 0);
  EXPECT_EQ(back, data);

  // The recorder reported the new medium to the driver; the class driver learns of it at its
  // next TEST UNIT READY, once.
  DeviceObject* top = IoGetAttachedDevice(pdo);
  // The first pass expects CHECK CONDITION (2) with sense key 6, unit attention, and code 0x28,
  // medium may have changed. The second expects good status, which proves that the condition was
  // reported once and then cleared.
  for (int i = 0; i < 2; ++i) {
    ntscsi::ScsiRequestBlock srb;
    srb.CdbLength = 6;
    uint8_t sense[18] = {};
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof sense;
    KEvent event(NotificationEvent, false);
    IoStatusBlock iosb;
    // A flush request needs no data buffer, so it serves as an empty shell; the next stack
    // location is then rewritten into a SCSI request that carries the block.
    Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, top, nullptr, 0, 0, &event, &iosb);
    IoStackLocation* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Others.Argument1 = &srb;
    // The request block, sense buffer and event live on this stack frame, so the loop must not go
    // on while the request is still pending. The outcome is read from the block, since the IRP is
    // gone once it completes.
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event);
    if (i == 0) {
      EXPECT_EQ(srb.ScsiStatus, 2);
      EXPECT_EQ(sense[2], 6);
      EXPECT_EQ(sense[12], 0x28);
    } else {
      EXPECT_EQ(srb.ScsiStatus, 0);
    }
  }
  ASSERT_EQ(Ioctl(IOCTL_ZEPI_UNINSTALL, none, 0, 0), STATUS_SUCCESS);
}

// A stand-in CD-ROM class driver: one named device over the recorder, reachable through a
// drive letter, that answers the SCSI address the way the class driver passes it down.
DeviceObject* g_class_pdo = nullptr;
// Set by ClassEntry and deleted by ClassUnload.
DeviceObject* g_class_device = nullptr;

// Device controls are repeated to g_class_pdo in a new IRP without input data, and the answer is
// copied back. The other registered requests just succeed with no data, which is enough to open
// and close the device.
NTSTATUS ClassDispatch(DeviceObject*, Irp* irp) {
  IoStackLocation* s = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = STATUS_SUCCESS;
  uint64_t info = 0;
  if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    // Sized to the caller's output length, so the lower device is never offered more room than the
    // caller has.
    std::vector<uint8_t> out(s->Parameters.DeviceIoControl.OutputBufferLength);
    KEvent event(NotificationEvent, false);
    IoStatusBlock iosb;
    Irp* down = IoBuildDeviceIoControlRequest(s->Parameters.DeviceIoControl.IoControlCode, g_class_pdo, nullptr,
                                              0, out.data(), static_cast<uint32_t>(out.size()), false, &event, &iosb);
    st = IoCallDriver(g_class_pdo, down);
    if (st == STATUS_PENDING) {
      KeWaitForSingleObject(&event);
      st = iosb.Status;
    }
    info = iosb.Information;
    // Only a successful answer is copied, and only the bytes that the lower device reported.
    if (st == STATUS_SUCCESS) std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(info),
                                        static_cast<uint8_t*>(irp->SystemBuffer));
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp);
  // The status comes from the local variable because the IRP must not be touched after its
  // completion.
  return st;
}

// The link goes before the device it names; either one left behind would be a leftover of this
// driver.
void ClassUnload(DriverObject*) {
  IoDeleteSymbolicLink("\\??\\E:");
  IoDeleteDevice(g_class_device);
}

NTSTATUS ClassEntry(DriverObject* driver, const std::string&) {
  for (uint8_t mj : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL})
    driver->MajorFunction[mj] = ClassDispatch;
  driver->DriverUnload = ClassUnload;
  NTSTATUS st = IoCreateDevice(driver, 0, "\\Device\\CdRom0", 2, 1, false, &g_class_device);
  if (st != STATUS_SUCCESS) return st;
  return IoCreateSymbolicLink("\\??\\E:", "\\Device\\CdRom0");
}

TEST_F(NtDriverTest, DrivePathFindsTheLetterOfTheClaimedDrive) {
  // Must be set before the class driver can receive a request, since ClassDispatch sends to it
  // unconditionally.
  g_class_pdo = pdo;
  ASSERT_EQ(kernel->LoadDriver("cdromtest", ClassEntry), STATUS_SUCCESS);
  DRIVER_CONFIG c;
  c.set_api_ver(12);
  c.set_api_min(1);
  c.set_io_port(0xFFFF);
  ASSERT_EQ(Install(c), 0);
  IOREQ pass;
  pass.set_command(QCONFIGFIRST);
  std::vector<uint8_t> cfg(c.raw, c.raw + kDriverConfigSize);
  ASSERT_EQ(Request(pass, &cfg), 0);
  std::vector<uint8_t> none(4);
  ASSERT_EQ(Ioctl(IOCTL_ZEPI_UNINSTALL, none, 0, 0), STATUS_SUCCESS);
  DRIVER_CONFIG device;
  std::copy(cfg.begin(), cfg.end(), device.raw);
  ASSERT_EQ(Install(device), 0);
  IOREQ open;
  open.set_command(QOPENDRIVE);
  std::vector<uint8_t> block(kDriveOpenBlockSize);
  ASSERT_EQ(Request(open, &block), 0);
  for (uint16_t index : {0, 1}) {
    IOREQ path;
    path.set_command(QDRIVEPATH);
    path.set_count(8);
    path.set_address(index);
    // The nonzero fill shows that the driver writes the terminator itself, for the empty answer
    // too.
    std::vector<uint8_t> text(8, 0x55);
    ASSERT_EQ(Request(path, &text), 0);
    // A write-once drive has one letter at most: any other index is empty.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data())), index == 0 ? "E:\\" : "");
  }
  ASSERT_EQ(Ioctl(IOCTL_ZEPI_UNINSTALL, none, 0, 0), STATUS_SUCCESS);
  // The class driver sends to the recorder's device object, so it is unloaded before TearDown
  // removes that unit.
  kernel->UnloadDriver("cdromtest");
}

// The manager asks for the letter of each device while the configuration pass reports it, with
// no drive opened: the answer belongs to the device just reported. A second recorder without a
// letter gets none, and once the pass has ended no device is current.
TEST_F(NtDriverTest, DrivePathDuringTheConfigurationPassNamesTheReportedDevice) {
  // Both units share one emulated drive and differ in target id, so the pass reports two devices
  // that only the address tells apart.
  ntscsi::StoragePort::Unit second;
  second.target = drive.target.get();
  second.target_id = 3;
  second.bus_type = ntscsi::kBusAtapi;
  DeviceObject* second_pdo = ntscsi::StoragePort::AddUnit(second);
  ASSERT_NE(second_pdo, nullptr);
  // The class device answers with the address of target 2, which is why target 3 must end up
  // without a letter.
  g_class_pdo = pdo;
  ASSERT_EQ(kernel->LoadDriver("cdromtest", ClassEntry), STATUS_SUCCESS);
  // Four bytes hold "E:\" and its terminator exactly. The lambda returns a value, so it has to use
  // EXPECT: ASSERT needs a void function.
  auto drive_path = [&] {
    IOREQ path;
    path.set_command(QDRIVEPATH);
    path.set_count(4);
    std::vector<uint8_t> text(4, 0);
    EXPECT_EQ(Request(path, &text), 0);
    return std::string(reinterpret_cast<char*>(text.data()));
  };
  DRIVER_CONFIG c;
  c.set_api_ver(12);
  c.set_api_min(1);
  c.set_io_port(0xFFFF);
  ASSERT_EQ(Install(c), 0);
  std::map<uint8_t, std::string> letters;  // by SCSI target
  // The pass starts with QCONFIGFIRST and goes on with QCONFIGNEXT until a nonzero answer ends it.
  // The buffer is filled afresh from the installed configuration each time.
  for (uint8_t command = QCONFIGFIRST;; command = QCONFIGNEXT) {
    IOREQ pass;
    pass.set_command(command);
    std::vector<uint8_t> cfg(c.raw, c.raw + kDriverConfigSize);
    if (Request(pass, &cfg) != 0) break;
    DRIVER_CONFIG found;
    std::copy(cfg.begin(), cfg.end(), found.raw);
    letters[found.addr()] = drive_path();
  }
  // Comparing the whole map also catches a device that is missing or reported in excess.
  EXPECT_EQ(letters, (std::map<uint8_t, std::string>{{2, "E:\\"}, {3, ""}}));
  EXPECT_EQ(drive_path(), "");
  std::vector<uint8_t> none(4);
  ASSERT_EQ(Ioctl(IOCTL_ZEPI_UNINSTALL, none, 0, 0), STATUS_SUCCESS);
  kernel->UnloadDriver("cdromtest");
  // TearDown only knows the first unit, so this one is removed here.
  ntscsi::StoragePort::RemoveUnit(second_pdo);
}

// Units that arrive while the driver is loaded are judged too. The count starts at 1 for the
// recorder, stays there for the fixed disk, rises to 2 for the removable one and drops back when
// that is removed.
TEST_F(NtDriverTest, FixedDisksAreNotFiltered) {
  ntscsi::StoragePort::Unit disk;
  disk.target = drive.target.get();
  disk.target_id = 5;
  disk.device_type = 0;
  disk.removable = false;
  DeviceObject* fixed = ntscsi::StoragePort::AddUnit(disk);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(HydmcdbFilterCount(), 1);
  // Copied from the fixed disk, so apart from the target id only the removable flag can explain
  // the different outcome.
  ntscsi::StoragePort::Unit removable = disk;
  removable.removable = true;
  removable.target_id = 6;
  DeviceObject* stick = ntscsi::StoragePort::AddUnit(removable);
  EXPECT_EQ(HydmcdbFilterCount(), 2);
  ntscsi::StoragePort::RemoveUnit(stick);
  EXPECT_EQ(HydmcdbFilterCount(), 1);
  ntscsi::StoragePort::RemoveUnit(fixed);
}

// An unknown code and an identify request with too little room both end in 0xC0000002,
// STATUS_NOT_IMPLEMENTED.
TEST_F(NtDriverTest, UnknownCodesAndShortBuffers) {
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(Ioctl(0x222420, buf, 8, 8), static_cast<NTSTATUS>(0xC0000002));
  std::vector<uint8_t> four(4);
  EXPECT_EQ(Ioctl(IOCTL_ZEPI_IDENTIFY, four, 0, 4), static_cast<NTSTATUS>(0xC0000002));
}

}  // namespace
}  // namespace devices

#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"

namespace devices {
namespace {

// The driver is loaded as a boot-start entry of the catalog and the drives come from the machine's
// configuration, so this covers the boot order that the fixture otherwise sets up by hand.
TEST(MachineBoot, DriverStacksOnTheMachinesDrives) {
  platform::nt::ClearKernelFaults();
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= "driver-machine";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  platform::machine::MachineConfig config = platform::machine::DefaultMachine(dir.string());
  platform::machine::DriverCatalog catalog;
  catalog.Add("hydmcdb", HydmcdbEntry, platform::machine::StartType::kBoot);
  platform::machine::BootOptions options;
  options.drives = platform::ntscsi::StorageDriveHooks();
  std::string error;
  auto machine = platform::machine::Machine::Boot(config, catalog, options, &error);
  ASSERT_TRUE(machine) << error;
  ASSERT_TRUE(machine->drives_attached());
  // Expects one filter for each drive of the default machine.
  EXPECT_EQ(HydmcdbFilterCount(), static_cast<int>(config.drives.size()));
  ASSERT_NE(HydmcdbInstance(), nullptr);
  EXPECT_TRUE(machine->Shutdown(&error)) << error;
  // Shutdown has to unload the driver, which clears its instance.
  EXPECT_EQ(HydmcdbInstance(), nullptr);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(platform::nt::KernelFaults().empty()) << platform::nt::KernelFaults().front();
}

}  // namespace
}  // namespace devices
