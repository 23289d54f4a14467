// Mount, verify and the user's file-system controls of the CD file system.
#include <algorithm>
#include <new>

#include "platform/cdfs/cdfs_struc.h"
#include "platform/core/bytes.h"
#include "platform/nt/ke.h"
#include "platform/nt/pool.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {

using namespace platform::nt;  // NOLINT

namespace {

constexpr uint32_t IOCTL_CDROM_GET_LAST_SESSION = 0x24038;
constexpr size_t kSessionDataSize = 12;  // header 4, first track of the last session 8
constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
constexpr uint32_t FSCTL_IS_VOLUME_MOUNTED = 0x90028;
constexpr uint32_t kSpareVpbTag = PoolTag("CdVp");

// Where the last session of the disc starts, as the class device tells; 0 when it cannot.
uint32_t LastSessionStart(DeviceObject* device) {
  uint8_t data[kSessionDataSize] = {};
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoBuildDeviceIoControlRequest(IOCTL_CDROM_GET_LAST_SESSION, device, nullptr, 0, data,
                                           sizeof data, false, &event, &iosb);
  if (irp == nullptr) return 0;
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    status = iosb.Status;
  }
  if (!NT_SUCCESS(status) || iosb.Information < kSessionDataSize) return 0;
  return GetBe32(data, 8);
}

// The volume descriptors of the last session, or of the disc's first one when the last holds
// none.
bool ReadDisc(Volume* volume) {
  SectorReader read = ReaderOf(volume);
  volume->session_start = LastSessionStart(volume->target);
  if (ReadVolume(read, volume->session_start, &volume->info)) return true;
  if (volume->session_start == 0) return false;
  volume->session_start = 0;
  return ReadVolume(read, 0, &volume->info);
}

void LabelVpb(Vpb* vpb, const VolumeInfo& info) {
  size_t chars = std::min<size_t>(info.label.size(), kMaximumVolumeLabelLength);
  std::copy_n(info.label.begin(), chars, vpb->VolumeLabel);
  vpb->VolumeLabelLength = static_cast<uint16_t>(chars * 2);
  vpb->SerialNumber = info.serial;
}

NTSTATUS Mount(Irp* irp) {
  Globals& g = G();
  {
    std::lock_guard l(g.mu);
    ++g.mount_attempts;
  }
  VolumeParameters p = GetVolumeParameters(IoGetCurrentIrpStackLocation(irp));
  if (p.vpb == nullptr || p.device == nullptr) return Complete(irp, STATUS_UNRECOGNIZED_VOLUME);
  DeviceObject* device = nullptr;
  NTSTATUS status = IoCreateDevice(g.driver, sizeof(Volume), "", FILE_DEVICE_CD_ROM_FILE_SYSTEM,
                                   0, false, &device);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  auto* volume = new (device->DeviceExtension) Volume;
  volume->volume_device = device;
  volume->target = p.device;
  volume->real = p.vpb->RealDevice;
  volume->vpb = p.vpb;
  if (!ReadDisc(volume)) {
    volume->~Volume();
    IoDeleteDevice(device);
    return Complete(irp, STATUS_UNRECOGNIZED_VOLUME);
  }
  device->StackSize = static_cast<int8_t>(p.device->StackSize + 1);
  device->AlignmentRequirement = std::max(device->AlignmentRequirement,
                                          p.device->AlignmentRequirement);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    p.vpb->DeviceObject = device;
    LabelVpb(p.vpb, volume->info);
    IoReleaseVpbSpinLock(irql);
  }
  volume->real->Flags &= ~DO_VERIFY_VOLUME;
  {
    std::lock_guard l(g.mu);
    g.volumes.push_back(volume);
    ++g.mounts;
  }
  return Complete(irp, STATUS_SUCCESS);
}

// The disc in the drive is asked again: the same volume stays, another takes this one off.
NTSTATUS Verify(Irp* irp) {
  VolumeParameters p = GetVolumeParameters(IoGetCurrentIrpStackLocation(irp));
  Volume* volume = p.device ? VolumeOf(p.device) : nullptr;
  if (volume == nullptr) return Complete(irp, STATUS_WRONG_VOLUME);
  std::lock_guard l(volume->mu);
  if (volume->dismounted) return Complete(irp, STATUS_WRONG_VOLUME);
  VolumeInfo now;
  SectorReader read = ReaderOf(volume);
  bool same = (ReadVolume(read, volume->session_start, &now) ||
               (volume->session_start != 0 && ReadVolume(read, 0, &now))) &&
              now.serial == volume->info.serial && now.label == volume->info.label;
  if (!same) {
    DetachVolumeLocked(volume);
    return Complete(irp, STATUS_WRONG_VOLUME);
  }
  volume->real->Flags &= ~DO_VERIFY_VOLUME;
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS UserRequest(Volume* volume, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case FSCTL_LOCK_VOLUME:
    case FSCTL_UNLOCK_VOLUME:
    case FSCTL_IS_VOLUME_MOUNTED:
      return Complete(irp, STATUS_SUCCESS);
    case FSCTL_DISMOUNT_VOLUME: {
      std::lock_guard l(volume->mu);
      if (!volume->dismounted) DetachVolumeLocked(volume);
      return Complete(irp, STATUS_SUCCESS);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace

void DetachVolumeLocked(Volume* volume) {
  volume->dismounted = true;
  void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Vpb), kSpareVpbTag);
  KIRQL irql;
  IoAcquireVpbSpinLock(&irql);
  bool current = IoGetDeviceVpb(volume->real) == volume->vpb;
  volume->vpb->Flags &= ~VPB_MOUNTED;
  volume->vpb->DeviceObject = nullptr;
  IoReleaseVpbSpinLock(irql);
  if (current && block != nullptr) {
    Vpb* spare = new (block) Vpb;
    spare->RealDevice = volume->real;
    IoSetDeviceVpb(volume->real, spare);
  } else if (block != nullptr) {
    ExFreePool(block);
  }
}

NTSTATUS FileSystemControl(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Volume* volume = VolumeOf(device);
  switch (sl->MinorFunction) {
    case IRP_MN_MOUNT_VOLUME:
      if (volume != nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return Mount(irp);
    case IRP_MN_VERIFY_VOLUME:
      return Verify(irp);
    case IRP_MN_USER_FS_REQUEST:
      if (volume == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return UserRequest(volume, irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace platform::cdfs
