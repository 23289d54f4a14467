// Tests of mounting, verification and the volume create path, with a storage device and two
// small file systems built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/nt/pool.h"
#include "platform/ntfs/volume.h"

namespace platform::nt {
namespace {

// Exercises mounting, verification and opens against one CD-ROM storage device and two scripted
// file systems that run on the same dispatch routines. The control and volume devices hold a
// pointer to their file system's FsState, where the routines find the answers to give and the
// counters to raise. The fixture makes the devices but registers neither file system; a test
// registers what it needs, sets the answers and opens names through the X: link. TearDown
// dismounts, deletes the devices and checks that no VPB, pool block or kernel fault is left.
constexpr uint64_t FILE_OPENED = 1;
constexpr uint32_t kFsctlEcho = CTL_CODE(9, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct FsState {
  std::string name;
  bool recognise = true;
  NTSTATUS verify_answer = STATUS_SUCCESS;
  int reparse_creates = 0;  // creates still to answer with a remount
  int mounts = 0, verifies = 0, creates = 0, closes = 0;
  std::u16string last_name;
  DeviceObject* control = nullptr;
  DeviceObject* volume = nullptr;  // the latest mounted volume device
  std::vector<DeviceObject*> volumes;
};

// The extension holds a pointer, not the state, so a control device and the volumes mounted from
// it share one FsState. The device must have been made with an extension of that size; the storage
// device has none.
FsState* StateOf(DeviceObject* device) { return *static_cast<FsState**>(device->DeviceExtension); }

// The status block is filled first because the IRP may be gone once IoCompleteRequest returns.
// Callers therefore return their own copy of the status instead of reading it back.
void Complete(Irp* irp, NTSTATUS status, uint64_t information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
}

NTSTATUS FsControl(DeviceObject* device, Irp* irp) {
  FsState* st = StateOf(device);
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  VolumeParameters p = GetVolumeParameters(sl);
  if (sl->MinorFunction == IRP_MN_MOUNT_VOLUME) {
    // Counted before the decision, so a refused offer counts too: the first test expects one mount
    // on both file systems although one of them refused.
    ++st->mounts;
    // Volume devices share this routine through their driver; a mount offered to one of them is
    // refused, as it belongs to the control device.
    if (!st->recognise || device != st->control) {
      Complete(irp, STATUS_UNRECOGNIZED_VOLUME);
      return STATUS_UNRECOGNIZED_VOLUME;
    }
    DeviceObject* volume;
    EXPECT_EQ(IoCreateDevice(device->DriverObject, sizeof(FsState*), "",
                             FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, &volume),
              STATUS_SUCCESS);
    *static_cast<FsState**>(volume->DeviceExtension) = st;
    // One stack location more than the storage stack needs, the usual rule for a device layered on
    // another, though these file systems complete every request themselves.
    volume->StackSize = static_cast<int8_t>(p.device->StackSize + 1);
    // A device made outside the driver's entry routine has to clear this flag itself.
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    // Set before the request completes, since a success answer promises that the VPB names its
    // volume device.
    p.vpb->DeviceObject = volume;
    st->volume = volume;
    // A second mount overwrites `volume`, so the list keeps the earlier devices for TearDown to
    // delete.
    st->volumes.push_back(volume);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  if (sl->MinorFunction == IRP_MN_VERIFY_VOLUME) {
    ++st->verifies;
    NTSTATUS answer = st->verify_answer;
    DeviceObject* real = p.vpb->RealDevice;
    if (NT_SUCCESS(answer)) {
      // While this flag stays set, FsCreate answers STATUS_VERIFY_REQUIRED, so the retried create
      // would be refused again.
      real->Flags &= ~DO_VERIFY_VOLUME;
    } else if (answer == STATUS_WRONG_VOLUME) {
      // Another medium: dismount by swapping a fresh VPB into the device.
      void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Vpb), kVpbTag);
      // Allocated from pool because the I/O manager takes the block over and frees it. Its Flags
      // start at 0, so the device carries an unmounted VPB afterwards and IoVerifyVolume goes on
      // to mount the new medium.
      Vpb* spare = new (block) Vpb;
      spare->RealDevice = real;
      KIRQL irql;
      // The flag and the swap change under one hold of the lock, so another holder cannot see the
      // old VPB dismounted but still on the device.
      IoAcquireVpbSpinLock(&irql);
      p.vpb->Flags &= ~VPB_MOUNTED;
      IoSetDeviceVpb(real, spare);
      IoReleaseVpbSpinLock(irql);
    }
    Complete(irp, answer);
    return answer;
  }
  if (sl->MinorFunction == IRP_MN_USER_FS_REQUEST && sl->FileObject &&
      sl->Parameters.DeviceIoControl.IoControlCode == kFsctlEcho) {
    // Answers the input reversed.
    uint32_t n = std::min(sl->Parameters.DeviceIoControl.InputBufferLength,
                          sl->Parameters.DeviceIoControl.OutputBufferLength);
    // With METHOD_BUFFERED, input and output share the system buffer, so reversing in place
    // produces the answer. "abc" with a 4-byte output gives n = min(3, 4) = 3 and "cba".
    auto* b = static_cast<char*>(irp->SystemBuffer);
    std::reverse(b, b + n);
    Complete(irp, STATUS_SUCCESS, n);
    return STATUS_SUCCESS;
  }
  Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS FsCreate(DeviceObject* device, Irp* irp) {
  FsState* st = StateOf(device);
  // Opens of the control device succeed without touching the counters or last_name, which describe
  // volume opens.
  if (device == st->control) {
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  ++st->creates;
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  // Recorded before an answer is chosen, so a refused create leaves its name here as well.
  st->last_name = sl->FileObject->FileName;
  if (st->reparse_creates > 0) {
    --st->reparse_creates;
    Complete(irp, STATUS_REPARSE, IO_REMOUNT);
    return STATUS_REPARSE;
  }
  Vpb* vpb = IoGetFileObjectVpb(sl->FileObject);
  // Asks for a verify until FsControl clears the flag on the storage device. The file object's VPB
  // leads to that device through RealDevice.
  if (vpb && (vpb->RealDevice->Flags & DO_VERIFY_VOLUME)) {
    Complete(irp, STATUS_VERIFY_REQUIRED);
    return STATUS_VERIFY_REQUIRED;
  }
  Complete(irp, STATUS_SUCCESS, FILE_OPENED);
  return STATUS_SUCCESS;
}

NTSTATUS FsClose(DeviceObject* device, Irp* irp) {
  ++StateOf(device)->closes;
  Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS FsSucceed(DeviceObject*, Irp* irp) {
  Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// A global because the storage device has no extension to keep a counter in; SetUp resets it. It
// shows whether an open reached the storage device itself or went to a volume.
int storage_opens = 0;
NTSTATUS StorageCreate(DeviceObject*, Irp* irp) {
  ++storage_opens;
  Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults are global, so those of an earlier test would fail the check at the end of TearDown.
    ClearKernelFaults();
    storage_opens = 0;
    storage_driver_ = new DriverObject;
    storage_driver_->DriverName = "\\Driver\\cdrom";
    storage_driver_->MajorFunction[IRP_MJ_CREATE] = StorageCreate;
    storage_driver_->MajorFunction[IRP_MJ_CLEANUP] = FsSucceed;
    storage_driver_->MajorFunction[IRP_MJ_CLOSE] = FsSucceed;
    ASSERT_EQ(IoCreateDevice(storage_driver_, 0, "\\Device\\CdRom0", FILE_DEVICE_CD_ROM,
                             FILE_REMOVABLE_MEDIA, false, &cdrom_),
              STATUS_SUCCESS);
    cdrom_->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(IoCreateSymbolicLink("\\??\\X:", "\\Device\\CdRom0"), STATUS_SUCCESS);
    MakeFileSystem(&first_, "\\FileSystem\\First");
    MakeFileSystem(&second_, "\\FileSystem\\Second");
  }

  void MakeFileSystem(FsState* st, const std::string& name) {
    auto* driver = new DriverObject;
    driver->DriverName = name;
    driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = FsControl;
    driver->MajorFunction[IRP_MJ_CREATE] = FsCreate;
    // Cleanup goes to FsSucceed and close to FsClose, so closing a file raises `closes` once, not
    // twice.
    driver->MajorFunction[IRP_MJ_CLEANUP] = FsSucceed;
    driver->MajorFunction[IRP_MJ_CLOSE] = FsClose;
    st->name = name;
    ASSERT_EQ(IoCreateDevice(driver, sizeof(FsState*), name + "Control",
                             FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, &st->control),
              STATUS_SUCCESS);
    *static_cast<FsState**>(st->control->DeviceExtension) = st;
    drivers_.push_back(driver);
  }

  void TearDown() override {
    // Dismount whatever is mounted, then remove every device.
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    // IoGetDeviceVpb makes a VPB on first use, so this also works after a test that opened
    // nothing.
    if (Vpb* vpb = IoGetDeviceVpb(cdrom_)) vpb->Flags &= ~VPB_MOUNTED;
    IoReleaseVpbSpinLock(irql);
    for (FsState* st : {&first_, &second_}) {
      for (DeviceObject* v : st->volumes) IoDeleteDevice(v);
      IoUnregisterFileSystem(st->control);
      IoDeleteDevice(st->control);
    }
    IoDeleteSymbolicLink("\\??\\X:");
    IoDeleteDevice(cdrom_);
    // The count reaches 0 only if the storage device is deleted and the test has closed its files,
    // since a referenced VPB remains.
    EXPECT_EQ(IoReleaseVpbs(), 0u);
    // Drivers go after their devices, and the leak report comes last, when everything the test
    // made has been released.
    for (DriverObject* d : drivers_) ObDereferenceObject(d);
    ObDereferenceObject(storage_driver_);
    EXPECT_EQ(leaks_.Report(), "");
    EXPECT_TRUE(KernelFaults().empty());
  }

  // Opens an existing file: the disposition FILE_OPEN sits in the top byte of the options and the
  // create options below it are 0.
  NTSTATUS Open(std::string_view name, FileObject** file) {
    IoStatusBlock iosb;
    return IoCreateVolumeFile(name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN << 24, 0, UserMode,
                              file, &iosb);
  }

  // Constructed with the fixture, before SetUp allocates, so the report covers the whole test.
  PoolLeakChecker leaks_;
  DriverObject* storage_driver_ = nullptr;
  DeviceObject* cdrom_ = nullptr;
  FsState first_, second_;
  std::vector<DriverObject*> drivers_;
};

TEST_F(VolumeTest, FirstOpenMountsThroughTheFileSystemsInOrder) {
  // Registered second is asked first; it refuses, the other mounts.
  ASSERT_EQ(IoRegisterFileSystem(second_.control), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterFileSystem(first_.control), STATUS_SUCCESS);
  EXPECT_EQ(IoRegisterFileSystem(first_.control), STATUS_OBJECT_NAME_COLLISION);
  auto queue = IoFileSystemQueue(FILE_DEVICE_CD_ROM);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0], first_.control);
  EXPECT_TRUE(IoFileSystemQueue(FILE_DEVICE_DISK).empty());
  first_.recognise = false;

  FileObject* a;
  IoStatusBlock iosb;
  ASSERT_EQ(IoCreateVolumeFile("\\??\\X:\\dir\\file.txt", GENERIC_READ, 0, FILE_OPEN << 24, 0,
                               UserMode, &a, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_OPENED);
  EXPECT_EQ(first_.mounts, 1);
  EXPECT_EQ(second_.mounts, 1);
  EXPECT_EQ(second_.last_name, u"\\dir\\file.txt");
  EXPECT_EQ(IoGetRelatedDeviceObject(a), second_.volume);
  // The file object keeps naming the storage device; the volume device is found through the VPB.
  EXPECT_EQ(a->DeviceObject, cdrom_);
  Vpb* vpb = IoGetFileObjectVpb(a);
  ASSERT_EQ(vpb, IoGetDeviceVpb(cdrom_));
  EXPECT_TRUE(vpb->Flags & VPB_MOUNTED);
  EXPECT_EQ(vpb->ReferenceCount, 1u);

  // A second open finds the volume mounted; "\DosDevices" spelling and the volume itself.
  FileObject* b;
  ASSERT_EQ(Open("\\DosDevices\\X:", &b), STATUS_SUCCESS);
  EXPECT_EQ(second_.mounts, 1);
  EXPECT_EQ(second_.last_name, u"");
  EXPECT_EQ(vpb->ReferenceCount, 2u);
  // A file-system-control request on the volume reaches the volume device.
  char out[4] = {};
  IoStatusBlock fsctl;
  EXPECT_EQ(IoFileSystemControlFile(b, kFsctlEcho, "abc", 3, out, sizeof(out), UserMode, &fsctl),
            STATUS_SUCCESS);
  EXPECT_EQ(fsctl.Information, 3u);
  EXPECT_STREQ(out, "cba");
  // The function number of a control code starts at bit 2, so adding 4 gives function 0x801 with
  // the same method, which FsControl refuses.
  EXPECT_EQ(IoFileSystemControlFile(b, kFsctlEcho + 4, nullptr, 0, nullptr, 0, UserMode, &fsctl),
            STATUS_INVALID_DEVICE_REQUEST);
  IoCloseFile(a);
  IoCloseFile(b);
  EXPECT_EQ(second_.closes, 2);
  // The VPB can still be read with no references left because it is still the one on the device.
  EXPECT_EQ(vpb->ReferenceCount, 0u);
  EXPECT_EQ(storage_opens, 0);
}

TEST_F(VolumeTest, UnrecognisedMediumOpensOnlyTheDevice) {
  ASSERT_EQ(IoRegisterFileSystem(first_.control), STATUS_SUCCESS);
  first_.recognise = false;
  FileObject* f;
  EXPECT_EQ(Open("\\??\\X:\\file", &f), STATUS_UNRECOGNIZED_VOLUME);
  // The failed open above may or may not have touched the storage device; the test compares
  // against the count after it.
  int before = storage_opens;
  ASSERT_EQ(Open("\\??\\X:", &f), STATUS_SUCCESS);
  EXPECT_EQ(storage_opens, before + 1);
  EXPECT_EQ(IoGetFileObjectVpb(f), nullptr);
  IoCloseFile(f);
  EXPECT_EQ(Open("\\??\\Y:\\file", &f), STATUS_OBJECT_PATH_NOT_FOUND);
  // A deleted device cannot be registered.
  DeviceObject* gone;
  ASSERT_EQ(IoCreateDevice(first_.control->DriverObject, 0, "", FILE_DEVICE_CD_ROM_FILE_SYSTEM,
                           0, false, &gone),
            STATUS_SUCCESS);
  // The extra reference keeps the object's memory valid after the deletion, so the registration
  // can be tried on it.
  ObReferenceObject(gone);
  IoDeleteDevice(gone);
  EXPECT_EQ(IoRegisterFileSystem(gone), STATUS_NO_SUCH_DEVICE);
  ObDereferenceObject(gone);
}

TEST_F(VolumeTest, VerifyRequiredIsVerifiedAndRetried) {
  ASSERT_EQ(IoRegisterFileSystem(first_.control), STATUS_SUCCESS);
  FileObject* a;
  ASSERT_EQ(Open("\\??\\X:\\a", &a), STATUS_SUCCESS);
  // Stands for a medium change noticed by the storage driver. The next open is refused once,
  // verified and sent again, so FsCreate sees three creates in all: one for a and two for b.
  cdrom_->Flags |= DO_VERIFY_VOLUME;
  FileObject* b;
  ASSERT_EQ(Open("\\??\\X:\\b", &b), STATUS_SUCCESS);
  EXPECT_EQ(first_.verifies, 1);
  EXPECT_EQ(first_.mounts, 1);
  EXPECT_FALSE(cdrom_->Flags & DO_VERIFY_VOLUME);
  IoCloseFile(a);
  IoCloseFile(b);
}

TEST_F(VolumeTest, WrongVolumeMountsTheNewMediumAndFreesTheOldVpbLater) {
  ASSERT_EQ(IoRegisterFileSystem(first_.control), STATUS_SUCCESS);
  FileObject* old_file;
  ASSERT_EQ(Open("\\??\\X:\\a", &old_file), STATUS_SUCCESS);
  Vpb* old_vpb = IoGetFileObjectVpb(old_file);
  DeviceObject* old_volume = first_.volume;
  first_.verify_answer = STATUS_WRONG_VOLUME;
  // The answer is the verify's status even though the new mount succeeded; that mount is the
  // second one counted below.
  EXPECT_EQ(IoVerifyVolume(cdrom_, false), STATUS_WRONG_VOLUME);
  EXPECT_EQ(first_.mounts, 2);
  Vpb* new_vpb = IoGetDeviceVpb(cdrom_);
  EXPECT_NE(new_vpb, old_vpb);
  EXPECT_TRUE(new_vpb->Flags & VPB_MOUNTED);
  FileObject* new_file;
  ASSERT_EQ(Open("\\??\\X:\\b", &new_file), STATUS_SUCCESS);
  EXPECT_EQ(IoGetRelatedDeviceObject(new_file), first_.volume);
  EXPECT_NE(first_.volume, old_volume);
  // The old file still works through its old VPB; closing it frees that VPB (the leak check
  // of the fixture sees it).
  EXPECT_EQ(old_vpb->ReferenceCount, 1u);
  IoCloseFile(old_file);
  IoCloseFile(new_file);
}

TEST_F(VolumeTest, ReparseParsesTheNameAgain) {
  ASSERT_EQ(IoRegisterFileSystem(first_.control), STATUS_SUCCESS);
  // Two remount answers are used up before the third create succeeds, hence three creates.
  first_.reparse_creates = 2;
  FileObject* f;
  ASSERT_EQ(Open("\\??\\X:\\a", &f), STATUS_SUCCESS);
  EXPECT_EQ(first_.creates, 3);
  EXPECT_EQ(first_.closes, 0);  // refused creates get no close
  IoCloseFile(f);
  // A file system that always answers a remount does not keep the create looping.
  first_.reparse_creates = 100;
  // FsCreate would accept the 101st create, so a failure here shows that the I/O manager gave up
  // before the scripted answers ran out.
  EXPECT_EQ(Open("\\??\\X:\\a", &f), STATUS_UNRECOGNIZED_VOLUME);
}

}  // namespace
}  // namespace platform::nt
