// Mount arbitration: the file-system device's mount, verify and volume-invalidation requests,
// and the entries put in front of the file-system controls of Cdfs, Udfs and the recogniser
// Fs_Rec, which keep those file systems off the volumes of managed drives.
#include <cstring>
#include <map>
#include <mutex>

#include "frontends/nt4/nt4_fs.h"
#include "host/codes.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "host/worker.h"

namespace frontends::nt4 {
namespace {

namespace status1 = host::status1;
namespace status2 = host::status2;
namespace status3 = host::status3;

// Bounds the polling loop in WaitReadyForMount to 90 seconds; when it runs out, the last status
// read decides the answer.
constexpr uint32_t kMountWaitMs = 90000;

enum class Kind { kFsRec, kUdfs, kCdfs };

// What Filter needs for one taken-over driver: the entry it hands requests on to, which
// RemoveReplacementEntries also puts back, and which refusal rule applies.
struct Replaced {
  DriverDispatch kept;
  Kind kind;
};

// Guards the map below. The mutex is not recursive, so Filter must let go of it before it calls a
// kept entry or InstallReplacementEntries, which locks it again through Replace.
std::mutex g_replaced_mu;
// Keyed by driver and not by device, because all devices of a driver share one table of entry
// points.
std::map<DriverObject*, Replaced>& ReplacedEntries() {
  static std::map<DriverObject*, Replaced> entries;
  return entries;
}

uint64_t Query(host::DriveRecord* drive, uint32_t* s2, uint32_t* s3) {
  return host::QueryDriveStatus(drive, s2, s3, nullptr);
}

// The drive whose "\??\X:" device has `top` as the top of its stack (or, with `remembered`, the
// one that remembered `top` at its last mount).
host::DriveRecord* DriveOfTop(DeviceObject* top, bool remembered) {
  if (top == nullptr) return nullptr;
  // The remembered target is tried first and matches only the exact device. When nothing matches,
  // the search falls through to the stacks of the drive letters, even with `remembered` set.
  for (host::DriveRecord* r = host::Host().drives; r != nullptr; r = r->next) {
    if (r->destroyed || r->letter == 0) continue;
    if (remembered && r->front_end && StateOf(r)->target == top) return r;
  }
  for (host::DriveRecord* r = host::Host().drives; r != nullptr; r = r->next) {
    if (r->destroyed || r->letter == 0) continue;
    DeviceObject* device = LetterDevice(r->letter);
    if (device == nullptr) continue;
    // Comparing the tops of both stacks lets `top` be a device at any level of the drive's stack.
    bool match = IoGetAttachedDevice(device) == IoGetAttachedDevice(top);
    ObDereferenceObject(device);
    if (match) return r;
  }
  return nullptr;
}

NTSTATUS Filter(DeviceObject* device, Irp* irp);

// The observer lets the class driver's polls be answered for the drive again.
void TellMountAnswered(host::DriveRecord* drive) {
  if (drive->observer != nullptr) drive->observer->ops->EndPollWindow(drive->observer);
}

void Replace(const char* name, Kind kind) {
  for (DeviceObject* fs : IoFileSystemQueue(FILE_DEVICE_CD_ROM)) {
    DriverObject* driver = fs->DriverObject;
    if (driver == nullptr || driver->DriverName != name) continue;
    std::lock_guard g(g_replaced_mu);
    // A second replacement would save Filter as its own kept entry, and Filter would then call
    // itself without end.
    if (ReplacedEntries().count(driver) != 0) return;
    ReplacedEntries()[driver] = {driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL], kind};
    // The switch comes after the save and under the same lock, so a request that enters Filter at
    // once waits and then finds its entry.
    driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = Filter;
    return;
  }
}

NTSTATUS Filter(DeviceObject* device, Irp* irp) {
  Replaced entry;
  {
    std::lock_guard g(g_replaced_mu);
    auto it = ReplacedEntries().find(device->DriverObject);
    // Reached by a request that entered Filter but looked up its driver only after
    // RemoveReplacementEntries had cleared the map.
    if (it == ReplacedEntries().end()) return IopInvalidDeviceRequest(device, irp);
    // Copied so that the lock is free during the calls below, which can wait a long time.
    entry = it->second;
  }
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  if (entry.kind == Kind::kFsRec) {
    // Read before the call, because the request may be completed and gone when the kept entry
    // returns.
    const uint8_t minor = sl->MinorFunction;
    NTSTATUS status = entry.kept(device, irp);
    // The recogniser may just have loaded Cdfs or Udfs.
    if (minor == IRP_MN_LOAD_FILE_SYSTEM) InstallReplacementEntries();
    return status;
  }
  // Only mounts are arbitrated; verifies and the other controls go straight to the file system.
  if (sl->MinorFunction != IRP_MN_MOUNT_VOLUME) return entry.kept(device, irp);
  bool refuse = false;
  {
    host::rt::SystemContext context;
    // A nonzero result must be paired with PNP_LEAVE. On zero the drive is not looked at, and the
    // mount goes on to the file system.
    if (host::PnpRescanNotification(host::PNP_ENTER) != 0) {
      host::DriveRecord* drive = DriveOfTop(GetVolumeParameters(sl).device, false);
      // A drive the host does not manage is none of our business.
      if (drive != nullptr) {
        // With `strict` false, an enabled drive without a medium also counts as ready and is
        // refused to Udfs.
        refuse = WaitReadyForMount(drive, IRP_MN_MOUNT_VOLUME, false);
        // Cdfs is refused only while a medium is present. For an empty enabled drive
        // WaitReadyForMount gives true, MEDIAPRESENT is clear, so `refuse` turns false and Cdfs
        // gets the mount.
        if (refuse && entry.kind == Kind::kCdfs)
          refuse = (Query(drive, nullptr, nullptr) & status1::MEDIAPRESENT) != 0;
        if (!refuse) drive->fs_has_volume = 0;
      }
      host::PnpRescanNotification(host::PNP_LEAVE);
    }
  }
  // This status makes the I/O manager offer the volume to the next registered file system.
  if (refuse) return CompleteIrp(irp, STATUS_UNRECOGNIZED_VOLUME);
  return entry.kept(device, irp);
}

// Serves both mount and verify. `preset` is the answer whenever the volume is not taken; only the
// block that fills the VPB turns it into success.
NTSTATUS Mount(Irp* irp, IoStackLocation* sl, NTSTATUS preset) {
  VolumeParameters p = GetVolumeParameters(sl);
  if (p.device == nullptr) return preset;
  const bool verify = sl->MinorFunction == IRP_MN_VERIFY_VOLUME;
  host::DriveRecord* drive = DriveOfTop(p.device, true);
  if (drive == nullptr) return preset;
  DriveState* s = StateOf(drive);
  drive->fs_has_volume = 1;
  TellMountAnswered(drive);
  NTSTATUS status = preset;
  // The wait stands first in the condition, so it runs even if auto_mount_disable alone decides.
  // In that case WaitReadyForMount starts no mount of its own.
  const bool takes = WaitReadyForMount(drive, sl->MinorFunction, verify) || drive->auto_mount_disable != 0;
  if (takes) {
    DeviceObject* volume = s->current ? s->current->device->device : nullptr;
    // A mount makes a new volume device unless the VPB already points to the current one. A verify
    // never makes one: without a current device, `volume` stays null and the preset is returned.
    if (!verify && (p.vpb == nullptr || volume == nullptr || p.vpb->DeviceObject != volume)) {
      volume = CreateVolumeDevice(drive);
      if (volume != nullptr) {
        if (s->target != p.device) {
          // The counted references belong to the old target, so they are dropped before the target
          // changes.
          DropTargetReferences(drive);
          s->target = p.device;
        }
        // Each volume device made here adds one reference on the target, counted in target_refs
        // for DropTargetReferences.
        ObReferenceObject(p.device);
        ++s->target_refs;
      }
    }
    if (volume != nullptr && p.vpb != nullptr) {
      p.vpb->DeviceObject = volume;
      // Requests need one stack location more than the device below: a target with a stack size of
      // 2 gives 3.
      volume->StackSize = static_cast<int8_t>(p.device->StackSize + 1);
      if (p.vpb->RealDevice) p.vpb->RealDevice->Flags &= ~DO_VERIFY_VOLUME;
      s->vpb = p.vpb;
      uint32_t serial = 0;
      char16_t label[kMaximumVolumeLabelLength + 1] = {};
      host::DriveGetMediaInfo(drive, &serial, label, kMaximumVolumeLabelLength + 1, nullptr, 0);
      p.vpb->SerialNumber = serial;
      size_t n = 0;
      // The label is copied without its terminator and its length is kept in bytes: "DISC" is 4
      // characters, so the length is 8.
      for (; n < kMaximumVolumeLabelLength && label[n] != 0; ++n) p.vpb->VolumeLabel[n] = label[n];
      p.vpb->VolumeLabelLength = static_cast<uint16_t>(n * 2);
      status = STATUS_SUCCESS;
      TellMountAnswered(drive);
    }
  }
  // Undoes the claim set before the wait, so that a volume not taken does not stay marked as held.
  if (!NT_SUCCESS(status)) {
    drive->fs_has_volume = 0;
    ReleaseVolumeDevices(drive);
  }
  (void)irp;
  return status;
}

NTSTATUS InvalidateVolumes(Irp* irp, IoStackLocation* sl) {
  // Only kernel-mode callers hold the privilege on this machine.
  if (irp->RequestorMode != KernelMode) return STATUS_PRIVILEGE_NOT_HELD;
  // Anything but a 4-byte buffer, which holds one 32-bit handle, is answered with success and
  // invalidates nothing.
  if (sl->Parameters.DeviceIoControl.InputBufferLength != 4 || irp->SystemBuffer == nullptr) return STATUS_SUCCESS;
  uint32_t word;
  std::memcpy(&word, irp->SystemBuffer, 4);
  Object* object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(uintptr_t{word}), ObjectType::kFile, &object);
  if (!NT_SUCCESS(status)) return status;
  DeviceObject* device = static_cast<FileObject*>(object)->DeviceObject;
  host::DriveRecord* drive = DriveOfTop(device, false);
  // The file object is held until the drive has been found, since its device pointer is read from
  // it.
  ObDereferenceObject(object);
  if (drive == nullptr) return STATUS_SUCCESS;
  if (drive->volume_mounted) {
    DriveState* s = StateOf(drive);
    if (s->vpb) s->vpb->Flags |= VPB_REMOVE_PENDING;
    host::RunAsyncOpAndWait(drive, host::control::OP_UNMOUNT, 0);
  }
  // Runs for a drive without a mounted volume too, because references to the target can outlive
  // the volume.
  DropTargetReferences(drive);
  return STATUS_SUCCESS;
}

}  // namespace

// Tells whether the volume belongs to this host. It may start a mount and, for a mount request,
// polls until the drive comes to rest; a verify is judged at once.
bool WaitReadyForMount(host::DriveRecord* drive, uint8_t kind, bool strict) {
  uint32_t s2 = 0, s3 = 0;
  uint64_t s1 = Query(drive, &s2, &s3);
  if ((s1 & status1::MEDIAPRESENT) && !(s2 & status2::RECOGNIZED) && !(s3 & status3::BUSY) &&
      !drive->mount_finished && drive->auto_mount_disable == 0) {
    host::RunAsyncOpAndWait(drive, host::control::OP_MOUNT, 0);
    // The status read before the mount is stale now, and the tests below rely on all three words.
    s1 = Query(drive, &s2, &s3);
  }
  if (kind == IRP_MN_MOUNT_VOLUME) {
    const uint32_t start = host::rt::GetTimer();
    for (;;) {
      if (drive->mount_finished) break;
      const bool settled = !(s3 & (status3::MOUNTING | status3::AUTOMOUNTING)) && drive->auto_mount_handle == 0;
      const bool arriving = drive->observer != nullptr && drive->observer->ops->MediaArriving(drive->observer);
      // Waiting ends once no mount is under way, or the drive is formatting, and the medium is
      // either recognised or no longer arriving. A medium still arriving keeps the loop going even
      // if nothing is mounting yet.
      if ((settled || (s3 & status3::FORMATTING)) && ((s2 & status2::RECOGNIZED) || !arriving)) break;
      if (host::rt::GetTimer() - start >= kMountWaitMs) break;
      host::rt::Sleep(100);
      s1 = Query(drive, &s2, &s3);
    }
    // An enabled drive without a medium is claimed here, so an empty managed drive is ready
    // although nothing is recognised.
    if (!strict && (s1 & status1::ENABLED) && !(s1 & status1::MEDIAPRESENT)) return true;
  }
  return (s2 & status2::RECOGNIZED) || drive->volume_locked;
}

// Mount and verify share one routine and differ in the answer for a volume not taken: unrecognised
// lets another file system try, wrong volume fails the verify.
NTSTATUS FileSystemDeviceControl(Irp* irp, IoStackLocation* sl) {
  switch (sl->MinorFunction) {
    case IRP_MN_MOUNT_VOLUME:
      return Mount(irp, sl, STATUS_UNRECOGNIZED_VOLUME);
    case IRP_MN_VERIFY_VOLUME:
      return Mount(irp, sl, STATUS_WRONG_VOLUME);
    case IRP_MN_USER_FS_REQUEST:
      if (sl->Parameters.DeviceIoControl.IoControlCode == FSCTL_INVALIDATE_VOLUMES) return InvalidateVolumes(irp, sl);
      return STATUS_INVALID_DEVICE_REQUEST;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// May be called again at any time: drivers not yet loaded are skipped, and those already replaced
// are left as they are. Filter relies on this after each load by the recogniser.
void InstallReplacementEntries() {
  Replace("\\FileSystem\\Fs_Rec", Kind::kFsRec);
  Replace("\\FileSystem\\Udfs", Kind::kUdfs);
  Replace("\\FileSystem\\Cdfs", Kind::kCdfs);
}

void RemoveReplacementEntries() {
  // Only drivers still registered are touched: one that unloaded took its entries with it.
  std::lock_guard g(g_replaced_mu);
  for (DeviceObject* fs : IoFileSystemQueue(FILE_DEVICE_CD_ROM)) {
    DriverObject* driver = fs->DriverObject;
    auto it = ReplacedEntries().find(driver);
    // An entry that no longer points to Filter was changed by someone else since and is left
    // alone.
    if (it != ReplacedEntries().end() && driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] == Filter)
      driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = it->second.kept;
  }
  ReplacedEntries().clear();
}

}  // namespace frontends::nt4
