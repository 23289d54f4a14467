// The CD file system's driver entry, its dispatch and the requests too small for a file of
// their own (cleanup, close, writes and volume labels refused, device controls passed down).
#include <new>

#include "platform/cdfs/cdfs.h"
#include "platform/cdfs/cdfs_struc.h"
#include "platform/nt/ke.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {

using namespace platform::nt;  // NOLINT

Globals& G() {
  static Globals g;
  return g;
}

NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
  return status;
}

Volume* VolumeOf(DeviceObject* device) {
  if (device == G().file_system_device || device->DeviceExtension == nullptr) return nullptr;
  return static_cast<Volume*>(device->DeviceExtension);
}

SectorReader ReaderOf(Volume* volume) {
  DeviceObject* target = volume->target;
  return [target](uint32_t sector, uint32_t count, uint8_t* out) {
    KEvent event(NotificationEvent, false);
    IoStatusBlock iosb;
    Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, target, out, count * kSectorSize,
                                            static_cast<int64_t>(sector) * kSectorSize, &event,
                                            &iosb);
    if (irp == nullptr) return false;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event);
      status = iosb.Status;
    }
    return NT_SUCCESS(status) && iosb.Information == uint64_t{count} * kSectorSize;
  };
}

bool WantsChange(uint32_t access) {
  // Data, append, EA, child deletion and attributes; delete, DAC and owner; generic write and
  // all.
  constexpr uint32_t kChanging = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 | 0x00010000 |
                                 0x00040000 | 0x00080000 | GENERIC_WRITE | 0x10000000;
  return (access & kChanging) != 0;
}

uint32_t AttributesOf(const Entry& entry) {
  uint32_t a = FILE_ATTRIBUTE_READONLY;
  if (entry.directory) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (entry.hidden) a |= FILE_ATTRIBUTE_HIDDEN;
  return a;
}

uint64_t AllocationOf(const Entry& entry) {
  return (entry.size + kSectorSize - 1) / kSectorSize * kSectorSize;
}

namespace {

NTSTATUS Dispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) return FileSystemControl(device, irp);
  Volume* volume = VolumeOf(device);
  if (volume == nullptr) {
    // The file-system device itself opens and closes; nothing else is asked of it.
    bool open_close = sl->MajorFunction == IRP_MJ_CREATE || sl->MajorFunction == IRP_MJ_CLEANUP ||
                      sl->MajorFunction == IRP_MJ_CLOSE;
    return Complete(irp, open_close ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
  }
  auto* ccb = sl->FileObject ? static_cast<Ccb*>(sl->FileObject->FsContext2) : nullptr;
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
      return Create(volume, irp);
    case IRP_MJ_CLEANUP:
      if (sl->FileObject) sl->FileObject->Flags |= FO_CLEANUP_COMPLETE;
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
      if (ccb != nullptr) {
        sl->FileObject->FsContext = sl->FileObject->FsContext2 = nullptr;
        delete ccb;
      }
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
      return Read(volume, irp);
    case IRP_MJ_WRITE:
    case IRP_MJ_SET_VOLUME_INFORMATION:
    case IRP_MJ_SET_EA:
      return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED);
    case IRP_MJ_FLUSH_BUFFERS:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_QUERY_INFORMATION:
      return QueryInformation(volume, irp);
    case IRP_MJ_SET_INFORMATION:
      return SetInformation(volume, irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return QueryVolumeInformation(volume, irp);
    case IRP_MJ_DIRECTORY_CONTROL:
      return DirectoryControl(volume, irp);
    case IRP_MJ_DEVICE_CONTROL:
      // A volume's device controls (eject, media checks) are the drive's.
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(volume->target, irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

void Unload(DriverObject*) {
  Globals& g = G();
  std::vector<Volume*> volumes;
  {
    std::lock_guard l(g.mu);
    volumes.swap(g.volumes);
  }
  for (Volume* v : volumes) {
    {
      std::lock_guard l(v->mu);
      if (!v->dismounted) DetachVolumeLocked(v);
    }
    DeviceObject* device = v->volume_device;
    v->~Volume();
    IoDeleteDevice(device);
  }
  if (g.file_system_device != nullptr) {
    IoUnregisterFileSystem(g.file_system_device);
    IoDeleteDevice(g.file_system_device);
    g.file_system_device = nullptr;
  }
  g.driver = nullptr;
}

}  // namespace

NTSTATUS CdfsDriverEntry(DriverObject* driver, const std::string&) {
  // The I/O manager names a file system's driver under \FileSystem, where the other file
  // systems (and vynnifs's arbitration) look for it.
  driver->DriverName = kCdfsDriverName;
  for (int mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj) driver->MajorFunction[mj] = Dispatch;
  driver->DriverUnload = Unload;
  Globals& g = G();
  DeviceObject* device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, "\\Cdfs", FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false,
                                   &device);
  if (!NT_SUCCESS(status)) return status;
  g.driver = driver;
  g.file_system_device = device;
  g.mount_attempts = 0;
  g.mounts = 0;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  status = IoRegisterFileSystem(device);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    g.file_system_device = nullptr;
    return status;
  }
  return STATUS_SUCCESS;
}

uint64_t CdfsMountAttempts() {
  std::lock_guard l(G().mu);
  return G().mount_attempts;
}

int MountedByCdfs() {
  std::lock_guard l(G().mu);
  return G().mounts;
}

bool CdfsLoaded() {
  std::lock_guard l(G().mu);
  return G().file_system_device != nullptr;
}

}  // namespace platform::cdfs
