// Udfs and the file-system recogniser Fs_Rec of the NT 4 machine.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/cdfs/cdfs.h"
#include "platform/cdfs/cdfs_struc.h"
#include "platform/core/bytes.h"
#include "platform/nt/kernel.h"
#include "platform/ntfs/ntfs.h"

namespace platform::cdfs {
namespace {

using namespace platform::nt;  // NOLINT

// Probes the first sectors of a CD's recognition area and lets two small drivers act on the
// result. Udfs mounts a disc that shows a UDF sequence, then serves opens of the volume or its
// root and two volume queries. Fs_Rec mounts nothing: it answers a mount request with
// STATUS_FS_DRIVER_REQUIRED when the file system for the disc is not loaded, and loads the drivers
// when the load request follows. Both register through RegisterFileSystem, and a non-null g_udfs
// is what tells Fs_Rec that Udfs is there.
constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kRecognitionSector = 16;

enum class Kind { kNone, kIso, kUdf };

bool ReadSector(DeviceObject* target, uint32_t sector, uint8_t* out) {
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, target, out, kBlockSize,
                                          int64_t{sector} * kBlockSize, &event, &iosb);
  if (!irp) return false;
  NTSTATUS st = IoCallDriver(target, irp);
  // The event and the status block live in this stack frame, so a pending request has to finish
  // before the function returns. Its real result is then in the status block, as the call itself
  // only said "pending".
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  return NT_SUCCESS(st);
}

// What the volume recognition area shows: ISO 9660's primary descriptor at sector 16, or a UDF
// recognition sequence (BEA01, NSR02/NSR03) in the sectors from 16 on. `label` gets the ISO
// volume identifier.
Kind Recognise(DeviceObject* target, std::u16string* label) {
  std::vector<uint8_t> sector(kBlockSize);
  bool iso = false;
  // At most sectors 16 to 23 are looked at. An ISO descriptor does not end the search, because a
  // disc can carry both systems: CD001 in 16 and 17, BEA01 in 18 and NSR02 in 19 answers kUdf.
  for (uint32_t s = kRecognitionSector; s < kRecognitionSector + 8; ++s) {
    // A failed read ends the search but keeps what was found, so an ISO descriptor already seen
    // still counts.
    if (!ReadSector(target, s, sector.data())) break;
    const char* id = reinterpret_cast<const char*>(sector.data() + 1);
    if (std::memcmp(id, "NSR02", 5) == 0 || std::memcmp(id, "NSR03", 5) == 0) return Kind::kUdf;
    // Type 1 is the primary descriptor; only the first one sets the label, so a later copy cannot
    // replace it.
    if (std::memcmp(id, "CD001", 5) == 0 && sector[0] == 1 && !iso) {
      iso = true;
      label->clear();
      // The identifier is 32 bytes at offset 40, padded with spaces. Each byte is widened to one
      // UTF-16 unit and the padding is then dropped.
      for (int i = 0; i < 32; ++i) label->push_back(static_cast<char16_t>(sector[40 + i]));
      while (!label->empty() && label->back() == u' ') label->pop_back();
    }
    // These identifiers may stand before or between the ones that decide, so the search goes on
    // past them; a sector with any other identifier ends it.
    bool known = std::memcmp(id, "CD001", 5) == 0 || std::memcmp(id, "BEA01", 5) == 0 ||
                 std::memcmp(id, "TEA01", 5) == 0 || std::memcmp(id, "BOOT2", 5) == 0;
    if (!known) break;
  }
  return iso ? Kind::kIso : Kind::kNone;
}

// ---- Udfs

constexpr char kUdfsDriverName[] = "\\FileSystem\\Udfs";

// The driver's registered device, which receives the mount requests. UdfsDispatch tells it from
// mounted volumes by comparing pointers.
DeviceObject* g_udfs = nullptr;
// Counts successful mounts since the driver was last started. Unloading does not lower it, so it
// is not the number of volumes mounted now.
std::atomic<int> g_udfs_mounts{0};

// Lives in the device extension of a mounted volume: UdfsMount constructs it in place and
// UdfsUnload destroys it by hand.
struct UdfsVolume {
  Vpb* vpb = nullptr;
  DeviceObject* real = nullptr;  // the storage device the volume was mounted from
  std::u16string label;
};

NTSTATUS UdfsMount(Irp* irp, IoStackLocation* sl) {
  VolumeParameters p = GetVolumeParameters(sl);
  if (!p.vpb || !p.device) return Complete(irp, STATUS_UNRECOGNIZED_VOLUME);
  // Recognise fills this only from an ISO primary descriptor, so a disc with UDF structures alone
  // is mounted with an empty label.
  std::u16string label;
  if (Recognise(p.device, &label) != Kind::kUdf) return Complete(irp, STATUS_UNRECOGNIZED_VOLUME);
  DeviceObject* volume = nullptr;
  NTSTATUS st = IoCreateDevice(g_udfs->DriverObject, sizeof(UdfsVolume), "",
                               FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, &volume);
  if (!NT_SUCCESS(st)) return Complete(irp, st);
  auto* e = new (volume->DeviceExtension) UdfsVolume;
  e->vpb = p.vpb;
  e->real = p.vpb->RealDevice;
  e->label = label;
  // One stack location more than the device below, so that a request sent to the volume has room
  // to be passed down.
  volume->StackSize = static_cast<int8_t>(p.device->StackSize + 1);
  volume->Flags &= ~DO_DEVICE_INITIALIZING;
  p.vpb->DeviceObject = volume;
  size_t n = std::min<size_t>(label.size(), kMaximumVolumeLabelLength);
  std::copy_n(label.begin(), n, p.vpb->VolumeLabel);
  // The length is in bytes, not characters: a label of 11 characters gives 22.
  p.vpb->VolumeLabelLength = static_cast<uint16_t>(n * 2);
  ++g_udfs_mounts;
  return Complete(irp, STATUS_SUCCESS);
}

void PutText(uint8_t* out, size_t at, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) Put16(out, at + 2 * i, text[i]);
}

NTSTATUS UdfsVolumeInformation(UdfsVolume* e, Irp* irp, IoStackLocation* sl) {
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  uint32_t length = sl->Parameters.QueryVolume.Length;
  switch (sl->Parameters.QueryVolume.FsInformationClass) {
    case FileFsVolumeInformation: {
      // The text is not cut here: a buffer without room for all of it is left untouched. A label
      // of 5 characters needs 18 + 10 = 28 bytes.
      uint32_t need = 18 + static_cast<uint32_t>(e->label.size() * 2);
      if (!out || length < need) return Complete(irp, STATUS_BUFFER_OVERFLOW);
      std::memset(out, 0, need);
      Put32(out, 8, e->vpb ? e->vpb->SerialNumber : 0);
      Put32(out, 12, static_cast<uint32_t>(e->label.size() * 2));
      PutText(out, 18, e->label);
      return Complete(irp, STATUS_SUCCESS, need);
    }
    case FileFsAttributeInformation: {
      const std::u16string name = u"UDF";
      uint32_t need = 12 + static_cast<uint32_t>(name.size() * 2);
      if (!out || length < need) return Complete(irp, STATUS_BUFFER_OVERFLOW);
      Put32(out, 0, 0x4);  // names are Unicode on disk
      Put32(out, 4, 254);
      Put32(out, 8, static_cast<uint32_t>(name.size() * 2));
      PutText(out, 12, name);
      return Complete(irp, STATUS_SUCCESS, need);
    }
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS UdfsDispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  const bool open_close = sl->MajorFunction == IRP_MJ_CREATE || sl->MajorFunction == IRP_MJ_CLOSE ||
                          sl->MajorFunction == IRP_MJ_CLEANUP;
  if (device == g_udfs) {
    if (sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && sl->MinorFunction == IRP_MN_MOUNT_VOLUME)
      return UdfsMount(irp, sl);
    return Complete(irp, open_close ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
  }
  // Every device of this driver except g_udfs was made by UdfsMount, so its extension holds a
  // UdfsVolume.
  auto* e = static_cast<UdfsVolume*>(device->DeviceExtension);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE: {
      // Only the volume and its root are served.
      const std::u16string& name = sl->FileObject ? sl->FileObject->FileName : std::u16string();
      // An empty name opens the volume itself and a lone backslash its root directory.
      if (!name.empty() && name != u"\\") return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
      return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
    }
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return UdfsVolumeInformation(e, irp, sl);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

void UdfsUnload(DriverObject* driver) {
  // Unregistering comes first, so that no new mount request is sent here while the devices are
  // being deleted.
  if (g_udfs) IoUnregisterFileSystem(g_udfs);
  // IoDeleteDevice takes the device off the driver's list, so reading the head again reaches each
  // one in turn until the list is empty.
  while (DeviceObject* device = driver->DeviceObject) {
    if (device != g_udfs) {
      // The storage device's VPB no longer names the volume: it is unmounted.
      auto* e = static_cast<UdfsVolume*>(device->DeviceExtension);
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      Vpb* vpb = e->real ? IoGetDeviceVpb(e->real) : nullptr;
      // The VPB is changed only while it still names this volume; another volume may have taken
      // its place.
      if (vpb != nullptr && vpb->DeviceObject == device) {
        vpb->DeviceObject = nullptr;
        vpb->Flags &= ~VPB_MOUNTED;
      }
      IoReleaseVpbSpinLock(irql);
      e->~UdfsVolume();
    }
    IoDeleteDevice(device);
  }
  g_udfs = nullptr;
}

// ---- Fs_Rec

DeviceObject* g_recogniser = nullptr;

NTSTATUS RecDispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  if (device != g_recogniser || sl->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL) {
    bool plain = sl->MajorFunction == IRP_MJ_CREATE || sl->MajorFunction == IRP_MJ_CLOSE ||
                 sl->MajorFunction == IRP_MJ_CLEANUP;
    return Complete(irp, plain ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
  }
  if (sl->MinorFunction == IRP_MN_MOUNT_VOLUME) {
    VolumeParameters p = GetVolumeParameters(sl);
    std::u16string label;
    Kind kind = p.device ? Recognise(p.device, &label) : Kind::kNone;
    // When the needed driver is loaded the answer is STATUS_UNRECOGNIZED_VOLUME, which leaves the
    // disc to that driver.
    bool missing = (kind == Kind::kIso && !CdfsLoaded()) || (kind == Kind::kUdf && !g_udfs);
    return Complete(irp, missing ? STATUS_FS_DRIVER_REQUIRED : STATUS_UNRECOGNIZED_VOLUME);
  }
  if (sl->MinorFunction == IRP_MN_LOAD_FILE_SYSTEM) {
    Kernel* kernel = CurrentKernel();
    NTSTATUS st = STATUS_SUCCESS;
    if (kernel && !CdfsLoaded()) st = kernel->LoadDriver("Cdfs", CdfsDriverEntry);
    // Udfs is tried only when Cdfs was already there or has just loaded, so a failure of Cdfs is
    // the status returned.
    if (kernel && !g_udfs && NT_SUCCESS(st)) st = kernel->LoadDriver("Udfs", UdfsDriverEntry);
    return Complete(irp, kernel ? st : STATUS_UNSUCCESSFUL);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

void RecUnload(DriverObject* driver) {
  if (g_recogniser) IoUnregisterFileSystem(g_recogniser);
  while (DeviceObject* device = driver->DeviceObject) IoDeleteDevice(device);
  g_recogniser = nullptr;
}

// Creates and registers a file system's CD-ROM file-system device.
NTSTATUS RegisterFileSystem(DriverObject* driver, const char* device_name, DeviceObject** out) {
  NTSTATUS st = IoCreateDevice(driver, 0, device_name, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, out);
  if (!NT_SUCCESS(st)) return st;
  (*out)->Flags &= ~DO_DEVICE_INITIALIZING;
  st = IoRegisterFileSystem(*out);
  // A device that could not be registered is deleted and the pointer cleared, so g_udfs or
  // g_recogniser does not pass for a loaded driver.
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(*out);
    *out = nullptr;
  }
  return st;
}

}  // namespace

NTSTATUS UdfsDriverEntry(DriverObject* driver, const std::string&) {
  driver->DriverName = kUdfsDriverName;
  for (auto& f : driver->MajorFunction) f = UdfsDispatch;
  driver->DriverUnload = UdfsUnload;
  g_udfs_mounts = 0;
  return RegisterFileSystem(driver, "\\Udfs", &g_udfs);
}

NTSTATUS FsRecDriverEntry(DriverObject* driver, const std::string&) {
  driver->DriverName = "\\FileSystem\\Fs_Rec";
  for (auto& f : driver->MajorFunction) f = RecDispatch;
  driver->DriverUnload = RecUnload;
  return RegisterFileSystem(driver, "\\Cdfs\\Recognizer", &g_recogniser);
}

int MountedByUdfs() { return g_udfs_mounts.load(); }

}  // namespace platform::cdfs
