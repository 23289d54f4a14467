// vyn4ifs in a booted NT 4 machine with emulated drives: which file system mounts which disc,
// and requests on the files of a managed volume that NT 4 programs make.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "console/cdrom_class.h"
#include "console/system_test_support.h"
#include "frontends/nt4/nt4_fs.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status_bits.h"
#include "platform/cdfs/cdfs.h"
#include "platform/core/bytes.h"
#include "platform/hook/hook.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/win32.h"
#include "platform/storage/medium.h"
#include "platform/storage/optical_drive.h"
#include "platform/winsh/session.h"
#include "runtime/test_support.h"

namespace frontends::nt4 {
namespace {

namespace fs = std::filesystem;
namespace w = platform::win32;
using console::testing::SystemTest;

// A pressed ISO 9660 disc: the primary volume descriptor with its label, 2048-byte blocks and an
// empty root directory, and the set terminator.
void WriteIsoImage(const fs::path& path, const std::string& label) {
  constexpr uint32_t kBlocks = 300, kRoot = 18;
  std::vector<char> image(kBlocks * 2048, 0);
  auto* pvd = reinterpret_cast<uint8_t*>(image.data() + 16 * 2048);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  std::memset(pvd + 40, ' ', 32);
  std::memcpy(pvd + 40, label.data(), label.size());
  platform::Put32(pvd, 80, kBlocks);
  platform::PutBe32(pvd, 84, kBlocks);
  platform::Put16(pvd, 128, 2048);
  platform::PutBe16(pvd, 130, 2048);
  // A directory record of 34 bytes with a one-byte name: the root in the descriptor, "." and
  // ".." in the root's block.
  auto record = [](uint8_t* r, uint8_t name) {
    r[0] = 34;
    platform::Put32(r, 2, kRoot);
    platform::PutBe32(r, 6, kRoot);
    platform::Put32(r, 10, 2048);
    platform::PutBe32(r, 14, 2048);
    r[25] = 2;  // a directory
    r[28] = 1;  // volume sequence number
    r[32] = 1;
    r[33] = name;
  };
  record(pvd + 156, 0);
  auto* root = reinterpret_cast<uint8_t*>(image.data() + kRoot * 2048);
  record(root, 0);
  record(root + 34, 1);
  char* end = image.data() + 17 * 2048;
  end[0] = static_cast<char>(0xFF);
  std::memcpy(end + 1, "CD001", 5);
  end[6] = 1;
  std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
}

class Nt4SystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    personality_ = "NT4";
  }
  void TearDown() override {
    w::CloseAllHandles();
    SystemTest::TearDown();
  }
  bool MakeUdfDisc(const fs::path& image, const std::string& label = "MANAGED") {
    std::string command = "mkudffs --media-type=cdrw --udfrev=1.50 --label=" + label + " --new-file " +
                          image.string() + " 8192 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // Waits until `done` holds inside a system context (the host's records change under its lock).
  void Settle(const std::function<bool()>& done) {
    runtime::testing::Await([&] {
      host::rt::SystemContext context;
      return done();
    });
  }
  host::DriveRecord* Drive(char letter) {
    host::rt::SystemContext context;
    return host::FindDriveRecord(static_cast<uint32_t>(letter));
  }
  // The drive's media observer has told the host everything and the host mounted what it found.
  bool Quiet(host::DriveRecord* drive) {
    return drive->observer != nullptr && MediaObserverSettled(drive->observer) && drive->auto_mount_handle == 0 &&
           !(drive->op_status & (host::status3::MOUNTING | host::status3::UNMOUNTING));
  }
  // A read of the drive's first block straight from the CD-ROM class driver.
  NTSTATUS ReadClassDevice(char letter) {
    DeviceObject* device = LetterDevice(static_cast<uint32_t>(letter));
    if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
    std::vector<uint8_t> block(2048);
    KEvent event(NotificationEvent, false);
    IoStatusBlock iosb;
    Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, block.data(), 2048, 16 * 2048, &event, &iosb);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event);
      status = iosb.Status;
    }
    ObDereferenceObject(device);
    return status;
  }
  std::u16string VpbLabel(char letter, bool* mounted_by_us) {
    DeviceObject* device = LetterDevice(static_cast<uint32_t>(letter));
    Vpb* vpb = IoGetDeviceVpb(device);
    *mounted_by_us = (vpb->Flags & VPB_MOUNTED) && vpb->DeviceObject != nullptr &&
                     vpb->DeviceObject->DriverObject == Driver();
    std::u16string label(vpb->VolumeLabel, vpb->VolumeLabelLength / 2);
    ObDereferenceObject(device);
    return label;
  }
  std::string FileSystemOf(const char* root) {
    char label[64] = {}, name[64] = {};
    w::DWORD serial = 0, component = 0, flags = 0;
    if (!w::GetVolumeInformationA(root, label, sizeof label, &serial, &component, &flags, name, sizeof name))
      return "error " + std::to_string(w::GetLastError());
    return std::string(name) + " " + label;
  }
  FileObject* Open(const std::string& path, uint32_t access, uint32_t disposition, uint32_t options,
                   NTSTATUS* status = nullptr) {
    CreateParameters p;
    p.name = path;
    p.desired_access = access | SYNCHRONIZE;
    p.share_access = 7;
    p.options = disposition << 24 | options | 0x20;  // synchronous
    FileObject* file = nullptr;
    IoStatusBlock iosb;
    NTSTATUS st = IoCreateVolumeFileEx(p, &file, &iosb);
    if (status) *status = st;
    return NT_SUCCESS(st) ? file : nullptr;
  }
  uint64_t SizeOf(FileObject* file) {
    uint8_t record[kStandardInformationSize] = {};
    IoStatusBlock iosb;
    EXPECT_EQ(IoQueryInformationFile(file, record, sizeof record, FileStandardInformation, &iosb), STATUS_SUCCESS);
    return platform::Get64(record, 8);
  }
};

// A plain ISO 9660 disc in a CD-ROM drive goes to Cdfs, which the recogniser loads when it first
// sees it; once Cdfs and Udfs stand in front of vyn4ifs, a managed UDF disc still goes to
// vyn4ifs: their entries refuse it.
TEST_F(Nt4SystemTest, CdfsTakesPlainDiscsAndNeverManagedOnes) {
  const fs::path iso = dir_ / "plain.iso", udf = dir_ / "managed.img";
  WriteIsoImage(iso, "PRESSED");
  if (!MakeUdfDisc(udf)) GTEST_SKIP() << "cannot run mkudffs";
  // Two models: the device driver manager keeps one record per model.
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrom\nImage=" + iso.string() + "\nProduct=CD-ROM READER\n[Drive Y]\nKind=cdrw\nImage=" +
                   udf.string() + "\n"));
  platform::winsh::MountMachineDrives();
  EXPECT_EQ(FileSystemOf("X:\\"), "CDFS PRESSED");
  EXPECT_EQ(platform::cdfs::MountedByCdfs(), 1);
  EXPECT_EQ(FileSystemOf("Y:\\"), "UDF MANAGED");
  EXPECT_EQ(platform::cdfs::MountedByCdfs(), 1);
  EXPECT_EQ(platform::cdfs::MountedByUdfs(), 0);
  // A mount of a device that is no drive of the host's passes vyn4ifs's entry in front of Cdfs
  // untouched: Cdfs answers it itself.
  DeviceObject* other = nullptr;
  std::string rest;
  ASSERT_EQ(ObReferenceDeviceByName("\\Device\\kwcdbhook1", &other, &rest), STATUS_SUCCESS);
  DeviceObject* cdfs = nullptr;
  for (DeviceObject* fs : IoFileSystemQueue(FILE_DEVICE_CD_ROM))
    if (fs->DriverObject->DriverName == "\\FileSystem\\Cdfs") cdfs = fs;
  ASSERT_NE(cdfs, nullptr);
  Vpb vpb;
  vpb.RealDevice = other;
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoAllocateIrp(cdfs->StackSize);
  irp->io_manager_owned = true;
  irp->UserEvent = &event;
  irp->UserIosb = &iosb;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  sl->MinorFunction = IRP_MN_MOUNT_VOLUME;
  sl->Parameters.Others.Argument1 = &vpb;
  sl->Parameters.Others.Argument2 = other;
  NTSTATUS status = IoCallDriver(cdfs, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    status = iosb.Status;
  }
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(platform::cdfs::MountedByCdfs(), 1);
  ObDereferenceObject(other);
  // The volume is vyn4ifs's: it takes a new file, which no stand-in could.
  w::HANDLE h = w::CreateFileA("Y:\\new.txt", w::GENERIC_WRITE, 0, nullptr, w::CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, w::INVALID_HANDLE_VALUE);
  w::CloseHandle(h);
  EXPECT_NE(w::GetFileAttributesA("Y:\\new.txt"), w::INVALID_FILE_ATTRIBUTES);
}

// A disc the formatters do not recognise in a managed drive: once the host's mount has found
// nothing, vyn4ifs lets the volume go and Cdfs mounts it.
TEST_F(Nt4SystemTest, UnrecognisedDiscInAManagedDriveGoesToCdfs) {
  const fs::path iso = dir_ / "plain.iso";
  WriteIsoImage(iso, "PRESSED");
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nImage=" + iso.string() + "\n"));
  platform::winsh::MountMachineDrives();
  ASSERT_NE(Drive('X'), nullptr);
  EXPECT_EQ(FileSystemOf("X:\\"), "CDFS PRESSED");
  EXPECT_EQ(platform::cdfs::MountedByCdfs(), 1);
}

// Requests whose answers must say what happened: a rename to a plain name stays in its folder,
// an allocation size leaves the file's data alone, byte-range locks hold against other opens,
// and only a caller with the privilege invalidates the volumes.
TEST_F(Nt4SystemTest, FileRequestsAnswerWhatHappened) {
  const fs::path udf = dir_ / "managed.img";
  if (!MakeUdfDisc(udf)) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nImage=" + udf.string() + "\n"));
  platform::winsh::MountMachineDrives();
  ASSERT_TRUE(w::CreateDirectoryA("X:\\dir", nullptr));
  FileObject* file = Open("\\??\\X:\\dir\\a.txt", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(file, nullptr);
  IoStatusBlock iosb;
  ASSERT_EQ(IoWriteFile(file, "hello", 5, nullptr, 0, &iosb), STATUS_SUCCESS);

  uint8_t allocation[8] = {};
  EXPECT_EQ(IoSetInformationFile(file, allocation, sizeof allocation, FileAllocationInformation, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(SizeOf(file), 5u);

  // Locks: a second open cannot read a range the first holds exclusively.
  ASSERT_EQ(IoLockFile(file, 0, 3, 0, true, true, &iosb), STATUS_SUCCESS);
  FileObject* other = Open("\\??\\X:\\dir\\a.txt", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(other, nullptr);
  char buffer[8] = {};
  const int64_t zero = 0, three = 3;
  EXPECT_EQ(IoReadFile(other, buffer, 2, &zero, 0, &iosb), STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(IoReadFile(other, buffer, 2, &three, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_EQ(IoLockFile(other, 1, 1, 0, true, true, &iosb), STATUS_LOCK_NOT_GRANTED);
  ASSERT_EQ(IoUnlockFile(file, 0, 3, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(IoReadFile(other, buffer, 2, &zero, 0, &iosb), STATUS_SUCCESS);
  IoCloseFile(other);

  std::u16string name = u"b.txt";
  std::vector<uint8_t> rename(kRenameInformationHeader + name.size() * 2);
  platform::Put32(rename.data(), 8, static_cast<uint32_t>(name.size() * 2));
  for (size_t i = 0; i < name.size(); ++i) platform::Put16(rename.data(), kRenameInformationHeader + 2 * i, name[i]);
  EXPECT_EQ(IoSetInformationFile(file, rename.data(), static_cast<uint32_t>(rename.size()), FileRenameInformation, &iosb),
            STATUS_SUCCESS);
  IoCloseFile(file);
  EXPECT_NE(w::GetFileAttributesA("X:\\dir\\b.txt"), w::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w::GetFileAttributesA("X:\\b.txt"), w::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w::GetFileAttributesA("X:\\dir\\a.txt"), w::INVALID_FILE_ATTRIBUTES);

  // A locked volume is unmounted and refuses opens until it is unlocked.
  FileObject* volume = Open("\\??\\X:", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb), STATUS_SUCCESS);
  NTSTATUS refused = STATUS_SUCCESS;
  EXPECT_EQ(Open("\\??\\X:\\dir\\b.txt", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &refused), nullptr);
  EXPECT_EQ(refused, STATUS_ACCESS_DENIED);
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  IoCloseFile(volume);

  FileObject* fs_device = nullptr;
  ASSERT_EQ(IoCreateFile("\\Vynnifs", GENERIC_READ, 0, 0, UserMode, &fs_device), STATUS_SUCCESS);
  uint32_t handle = 0;
  EXPECT_EQ(IoFileSystemControlFile(fs_device, FSCTL_INVALIDATE_VOLUMES, &handle, 4, nullptr, 0, UserMode, &iosb),
            STATUS_PRIVILEGE_NOT_HELD);
  // A caller that holds it (kernel mode) has the mounted volume of the handle's drive unmounted.
  host::DriveRecord* drive = Drive('X');
  Settle([&] { return Quiet(drive) && drive->volume_mounted; });
  HANDLE opened = nullptr;
  ASSERT_EQ(ZwCreateFile(&opened, "\\??\\X:", GENERIC_READ, 7, FILE_OPEN << 24 | FILE_NON_DIRECTORY_FILE, &iosb),
            STATUS_SUCCESS);
  handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(opened));
  EXPECT_EQ(IoFileSystemControlFile(fs_device, FSCTL_INVALIDATE_VOLUMES, &handle, 4, nullptr, 0, KernelMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_FALSE(drive->volume_mounted);
  ZwClose(opened);
  IoCloseFile(fs_device);
}

// The class driver's media polls reach the drive's media observer through the class hook. A
// disc taken out is seen gone; a new one is seen arriving and the host mounts it, and the drive's
// device gets a fresh volume parameter block, so that the next open mounts the new volume
// through vyn4ifs again. While the host has a volume the class driver cannot read the medium.
TEST_F(Nt4SystemTest, MediaObserverFollowsDiscChangesAndDrivesARemount) {
  const fs::path first = dir_ / "first.img", second = dir_ / "second.img";
  if (!MakeUdfDisc(first, "FIRST") || !MakeUdfDisc(second, "SECOND")) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nImage=" + first.string() + "\n"));
  platform::winsh::MountMachineDrives();
  EXPECT_EQ(FileSystemOf("X:\\"), "UDF FIRST");
  host::DriveRecord* drive = Drive('X');
  ASSERT_NE(drive, nullptr);
  ASSERT_NE(drive->observer, nullptr);
  // The observer tells the host of media changes: the drive is not polled on status queries.
  console::testing::RunResult r = Oum({"/q", "STATUS", "X:"});
  EXPECT_EQ(r.out.find("AUTOINSERTDISABLED"), std::string::npos) << r.out;
  EXPECT_EQ(ReadClassDevice('X'), STATUS_DEVICE_NOT_READY);

  r = Oum({"/q", "EJECT", "X:"});
  ASSERT_EQ(r.code, 0) << r.out;
  console::PollCdromMediaNt4();
  Settle([&] { return Quiet(drive) && !(MediaObserverFlags(drive->observer) & observer_flags::kSeenReady); });
  EXPECT_FALSE(drive->volume_mounted);

  std::string why;
  auto medium = platform::storage::Medium::Open(second.string(), *platform::storage::FindProfile("cdrw"), 0, &why);
  ASSERT_NE(medium, nullptr) << why;
  Recorder(0)->Insert(std::move(medium));
  console::PollCdromMediaNt4();
  Settle([&] {
    bool ours = true;
    return Quiet(drive) && drive->volume_mounted && (MediaObserverFlags(drive->observer) & observer_flags::kSettled) &&
           VpbLabel('X', &ours).empty() && !ours;
  });
  EXPECT_EQ(FileSystemOf("X:\\"), "UDF SECOND");
  bool ours = false;
  EXPECT_EQ(VpbLabel('X', &ours), u"SECOND");
  EXPECT_TRUE(ours);
  EXPECT_EQ(MediaObserverFlags(drive->observer) & observer_flags::kRemountPending, 0u);
  w::HANDLE h = w::CreateFileA("X:\\after.txt", w::GENERIC_WRITE, 0, nullptr, w::CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, w::INVALID_HANDLE_VALUE);
  w::CloseHandle(h);
  EXPECT_EQ(ReadClassDevice('X'), STATUS_DEVICE_NOT_READY);
}

// vyn4ifs keeps no cache: its fast I/O entries (and those it gives a CD-ROM class driver that
// has none) refuse every call, so reads, queries and locks travel as requests and answer what
// the formatter has.
TEST_F(Nt4SystemTest, FastIoRefusesSoEveryCallTravelsAsARequest) {
  const fs::path udf = dir_ / "managed.img";
  if (!MakeUdfDisc(udf)) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nImage=" + udf.string() + "\n"));
  platform::winsh::MountMachineDrives();
  FileObject* file = Open("\\??\\X:\\a.txt", GENERIC_READ | GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(file, nullptr);
  IoStatusBlock iosb;
  ASSERT_EQ(IoWriteFile(file, "hello", 5, nullptr, 0, &iosb), STATUS_SUCCESS);

  DeviceObject* volume = IoGetRelatedDeviceObject(file);
  DeviceObject* real = LetterDevice('X');
  ASSERT_NE(real, nullptr);
  struct Table {
    const char* whose;
    FastIoDispatch* fast;
    DeviceObject* device;
  } tables[] = {{"vyn4ifs", volume->DriverObject->FastIoDispatch, volume},
                {"cdrom", real->DriverObject->FastIoDispatch, real}};
  for (const Table& t : tables) {
    SCOPED_TRACE(t.whose);
    ASSERT_NE(t.fast, nullptr);
    EXPECT_EQ(t.fast->SizeOfFastIoDispatch, 0x70u);
    const int64_t zero = 0, two = 2;
    char buffer[8] = {};
    uint8_t record[kNetworkOpenInformationSize] = {};
    EXPECT_FALSE(t.fast->FastIoCheckIfPossible(file, &zero, 5, true, 0, true, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoRead(file, &zero, 5, true, 0, buffer, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoWrite(file, &zero, 2, true, 0, buffer, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoQueryBasicInfo(file, true, record, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoQueryStandardInfo(file, true, record, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoQueryNetworkOpenInfo(file, true, record, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoLock(file, &zero, &two, 0, true, true, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoUnlockSingle(file, &zero, &two, 0, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoUnlockAll(file, &iosb, t.device));
    EXPECT_FALSE(t.fast->FastIoUnlockAllByKey(file, 0, &iosb, t.device));
  }
  ObDereferenceObject(real);

  // The I/O manager tries the fast path first; the requests it sends instead answer.
  char buffer[8] = {};
  const int64_t zero = 0;
  ASSERT_EQ(IoReadFile(file, buffer, 5, &zero, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(SizeOf(file), 5u);
  uint8_t basic[kBasicInformationSize] = {};
  EXPECT_EQ(IoQueryInformationFile(file, basic, sizeof basic, FileBasicInformation, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(platform::Get32(basic, 32) & 0x10, 0u);  // a file, not a directory
  IoCloseFile(file);
}

// An unmount the host refuses (a file is open on the volume) leaves the volume mounted: a lock
// and a dismount say so instead of answering success, and the open file still reads. An eject
// request is answered by vyn4ifs itself while the mounted volume holds the drive's system I/O.
TEST_F(Nt4SystemTest, VolumeControlsAnswerARefusedUnmount) {
  const fs::path udf = dir_ / "managed.img";
  if (!MakeUdfDisc(udf)) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nImage=" + udf.string() + "\n"));
  platform::winsh::MountMachineDrives();
  FileObject* file = Open("\\??\\X:\\a.txt", GENERIC_READ | GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(file, nullptr);
  IoStatusBlock iosb;
  ASSERT_EQ(IoWriteFile(file, "kept", 4, nullptr, 0, &iosb), STATUS_SUCCESS);
  FileObject* volume = Open("\\??\\X:", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(volume, nullptr);
  struct Case {
    const char* name;
    bool device_control;
    uint32_t code;
    NTSTATUS answer;
  } cases[] = {{"lock", false, FSCTL_LOCK_VOLUME, STATUS_ACCESS_DENIED},
               {"dismount", false, FSCTL_DISMOUNT_VOLUME, STATUS_ACCESS_DENIED},
               {"eject", true, IOCTL_STORAGE_EJECT_MEDIA, STATUS_UNSUCCESSFUL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NTSTATUS status = c.device_control
                          ? IoDeviceControlFile(volume, c.code, nullptr, 0, nullptr, 0, UserMode, &iosb)
                          : IoFileSystemControlFile(volume, c.code, nullptr, 0, nullptr, 0, UserMode, &iosb);
    EXPECT_EQ(status, c.answer);
    char buffer[8] = {};
    const int64_t zero = 0;
    EXPECT_EQ(IoReadFile(file, buffer, 4, &zero, 0, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 4), "kept");
  }
  IoCloseFile(file);
  // With the file closed the lock holds, until it is let go.
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  IoCloseFile(volume);
}

// What a drive answers in the commands below, and whether it was asked.
struct FakeDrive {
  uint8_t status = 0;
  uint8_t asc = 0;
  bool asked = false;
};

void AnswerAsFakeDrive(void* context, const uint8_t*, uint32_t, uint8_t* status, uint8_t* sense, uint32_t,
                       uint8_t*) {
  auto* d = static_cast<FakeDrive*>(context);
  d->asked = true;
  *status = d->status;
  sense[0] = 0x70;
  sense[2] = d->status != 0 ? 2 : 0;
  sense[12] = d->asc;
}

// The class driver's commands as the media observer sees them. While the host has the volume
// (and holds the drive's system I/O) the observer answers the polls itself and refuses every
// other command but INQUIRY; once the medium is gone, a medium that is becoming ready is shown
// to the class driver as absent, and the host does not count it as arriving yet.
TEST_F(Nt4SystemTest, MediaObserverAnswersAndHidesForTheHost) {
  const fs::path udf = dir_ / "managed.img";
  if (!MakeUdfDisc(udf)) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nImage=" + udf.string() + "\n"));
  platform::winsh::MountMachineDrives();
  host::DriveRecord* drive = Drive('X');
  ASSERT_NE(drive, nullptr);
  ASSERT_NE(drive->observer, nullptr);
  Settle([&] { return Quiet(drive) && drive->volume_mounted; });
  EXPECT_EQ(FileSystemOf("X:\\"), "UDF MANAGED");
  // vyn4ifs's mount has been answered, and the mounted volume holds the drive's system I/O.
  Settle([&] {
    const uint32_t flags = MediaObserverFlags(drive->observer);
    return Quiet(drive) && (flags & observer_flags::kIoLocked) && !(flags & observer_flags::kRemountPending);
  });
  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    FakeDrive drive;      // the drive's answer
    bool reaches_drive;
    uint8_t status, asc;  // what the class driver gets
  };
  const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
  const Case mounted[] = {
      {"read", {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, {}, false, 2, 0x30},
      {"inquiry", {0x12, 0, 0, 0, 36, 0}, {}, true, 0, 0},
      {"test unit ready", tur, {2, 0x3A}, false, 0, 0},
  };
  for (const Case& c : mounted) {
    SCOPED_TRACE(c.name);
    FakeDrive d = c.drive;
    uint8_t status = 0xFF, sense[18] = {}, data[64] = {};
    platform::hook::PassCommand('X', c.cdb.data(), static_cast<uint32_t>(c.cdb.size()), &status, sense, sizeof sense,
                                data, AnswerAsFakeDrive, &d);
    EXPECT_EQ(d.asked, c.reaches_drive);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(sense[12], c.asc);
  }

  ASSERT_EQ(Oum({"/q", "EJECT", "X:"}).code, 0);
  console::PollCdromMediaNt4();
  Settle([&] { return Quiet(drive) && !(MediaObserverFlags(drive->observer) & observer_flags::kSeenReady); });
  FakeDrive becoming{2, 0x04};
  uint8_t status = 0, sense[18] = {};
  platform::hook::PassCommand('X', tur.data(), 6, &status, sense, sizeof sense, nullptr, AnswerAsFakeDrive, &becoming);
  EXPECT_TRUE(becoming.asked);
  EXPECT_EQ(sense[12], 0x3A);
  EXPECT_NE(MediaObserverFlags(drive->observer) & observer_flags::kBecomingReady, 0u);
  EXPECT_FALSE(drive->observer->ops->MediaArriving(drive->observer));
}

}  // namespace
}  // namespace frontends::nt4
