// The volume handler: the requests on a managed drive's volume device, its readiness checks,
// its own file-system controls, device controls and plug and play, and the first-error mapping.
#include <algorithm>
#include <cstdio>

#include "frontends/nt4/nt4_fs.h"
#include "host/asyncop.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "host/worker.h"
#include "platform/core/bytes.h"
#include "platform/ntscsi/storage_stack.h"
#include "runtime/thread.h"

namespace frontends::nt4 {
namespace {

using host::control::OP_MOUNT;
using host::control::OP_UNMOUNT;
namespace status1 = host::status1;
namespace status2 = host::status2;
namespace status3 = host::status3;

// Upper limit for the wait in WaitReady, which polls every 100 ms, so a mount that never ends
// costs a request at most about 200 rounds.
constexpr uint32_t kMountWaitMs = 20000;

// Callers pass null for a status word they do not need; the host call itself is given real locals
// for both, and only the requested ones are copied out.
uint64_t Query(host::DriveRecord* drive, uint32_t* s2, uint32_t* s3) {
  uint32_t a = 0, b = 0;
  uint64_t s1 = host::QueryDriveStatus(drive, &a, &b, nullptr);
  if (s2) *s2 = a;
  if (s3) *s3 = b;
  return s1;
}

// Runs an unmount to its end; false when the volume is still mounted afterwards (the host
// keeps a volume whose files are open, and says so only to the user).
bool UnmountAndWait(host::DriveRecord* drive, uint32_t flags) {
  return host::RunAsyncOpAndWait(drive, OP_UNMOUNT, flags) == 0 && !drive->volume_mounted;
}

// Queues the operation and returns without waiting, so the caller answers its request before the
// operation has run. The operation is tied to the media instance current at queueing time.
void QueueOp(host::DriveRecord* drive, int32_t type, uint32_t flags) {
  host::QueueAsyncOp(drive, drive->media_instance, type, flags, nullptr, nullptr, 0, nullptr);
}

// Sends a copy of the request's stack location to `target` and waits for it.
NTSTATUS ForwardAndWait(DeviceObject* target, Irp* irp, IoStackLocation* sl) {
  // The target is null before the drive has one and again after DropTargetReferences, so
  // forwarding then ends here rather than in a call on a null device.
  if (target == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // Event and status block live on this stack frame and the lower driver's completion writes to
  // them, so the function must not return while the copy is pending.
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* copy = nullptr;
  if (sl->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    auto& p = sl->Parameters.DeviceIoControl;
    // The request is buffered: one system buffer serves as input and output, so the lower driver's
    // answer lands directly in the original request's buffer and needs no copying back.
    copy = IoBuildDeviceIoControlRequest(p.IoControlCode, target, irp->SystemBuffer, p.InputBufferLength,
                                         irp->SystemBuffer, p.OutputBufferLength, false, &event, &iosb);
  } else {
    // The flush is only a carrier, chosen because it needs no buffer or length. The next stack
    // location is then overwritten with the real major, minor and parameters, which is how plug
    // and play requests pass through here.
    copy = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, target, nullptr, 0, 0, &event, &iosb);
    if (copy) {
      IoStackLocation* next = IoGetNextIrpStackLocation(copy);
      next->MajorFunction = sl->MajorFunction;
      next->MinorFunction = sl->MinorFunction;
      next->Parameters = sl->Parameters;
    }
  }
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st;
  // The runtime lock is given up while the storage stack works.
  uintptr_t token = runtime::ThreadBeginPreemptive(host::rt::Active());
  st = IoCallDriver(target, copy);
  // Only a pending call has to be waited for; its final status is then in the status block.
  // Otherwise the value returned by the driver is already final.
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  runtime::ThreadEndPreemptive(token);
  // The byte count is passed up on success only; after a failure the original request keeps the
  // Information it had.
  if (NT_SUCCESS(st)) irp->IoStatus.Information = iosb.Information;
  return st;
}

// Handles the verify request of the I/O manager and the user's volume controls. Status is read
// once at the start, so the FORMATTING and RECOGNIZED tests below see the state from before any
// unmount or mount started here.
NTSTATUS FileSystemControl(VolumeHandler* v, Irp*, IoStackLocation* sl) {
  host::DriveRecord* drive = v->drive;
  uint32_t s2 = 0, s3 = 0;
  uint64_t s1 = Query(drive, &s2, &s3);
  if (sl->MinorFunction == IRP_MN_VERIFY_VOLUME) {
    if (!(s1 & status1::MEDIAPRESENT)) return STATUS_NO_MEDIA_IN_DEVICE;
    // A failed wait counts as a wrong volume only while automatic mounting is allowed. With
    // auto_mount_disable set the verify goes on, and just needs an existing volume device.
    if (!WaitReadyForMount(drive, IRP_MN_VERIFY_VOLUME, true) && drive->auto_mount_disable == 0)
      return STATUS_WRONG_VOLUME;
    DriveState* s = StateOf(drive);
    if (s->current == nullptr) return STATUS_WRONG_VOLUME;
    VolumeParameters p = GetVolumeParameters(sl);
    // Points the VPB at the volume device that is current now, which may have been created by the
    // mount just waited for.
    if (p.vpb) p.vpb->DeviceObject = s->current->device->device;
    // A request sent to the volume may travel on to the storage target, so it needs one stack
    // location more than the target: a target with 3 gives 4 here.
    if (s->target) s->current->device->device->StackSize = static_cast<int8_t>(s->target->StackSize + 1);
    // Until this flag is cleared the I/O manager goes on asking for verification before it lets
    // requests through to the device.
    if (p.vpb && p.vpb->RealDevice) p.vpb->RealDevice->Flags &= ~DO_VERIFY_VOLUME;
    return STATUS_SUCCESS;
  }
  if (sl->MinorFunction != IRP_MN_USER_FS_REQUEST) return STATUS_INVALID_DEVICE_REQUEST;
  switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case FSCTL_LOCK_VOLUME: {
      if (s3 & status3::FORMATTING) return STATUS_ACCESS_DENIED;
      // The lock holds only once the volume is unmounted: a refused unmount is answered as such.
      const uint8_t reenabled = drive->reenabled;
      // The lock is set before the unmount so that Create already refuses new opens while it runs;
      // an open slipping in could keep the volume mounted. A refused unmount puts both fields
      // back, reenabled to its saved value and not simply to 0.
      drive->volume_locked = 1;
      drive->reenabled = 1;
      if (!UnmountAndWait(drive, 0)) {
        drive->volume_locked = 0;
        drive->reenabled = reenabled;
        return STATUS_ACCESS_DENIED;
      }
      return STATUS_SUCCESS;
    }
    case FSCTL_UNLOCK_VOLUME:
      // Unlocking a volume that is not locked succeeds without queueing a mount. After a real
      // unlock the mount is only queued, so success does not mean that the volume is mounted yet.
      if (!drive->volume_locked) return STATUS_SUCCESS;
      drive->volume_locked = 0;
      drive->reenabled = 1;
      QueueOp(drive, OP_MOUNT, 0);
      return STATUS_SUCCESS;
    case FSCTL_DISMOUNT_VOLUME:
      if (s3 & status3::FORMATTING) return STATUS_UNSUCCESSFUL;
      // A dismount also ends a lock held on the volume, and clears reenabled, where lock and
      // unlock set it.
      drive->volume_locked = 0;
      drive->reenabled = 0;
      return UnmountAndWait(drive, 0) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    case FSCTL_IS_VOLUME_MOUNTED:
      return (s2 & status2::RECOGNIZED) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// Chooses between two ways of answering. When the storage stack cannot be used, a few controls get
// a local answer and the others fail; otherwise nearly everything is passed to the target.
NTSTATUS DeviceControl(VolumeHandler* v, Irp* irp, IoStackLocation* sl) {
  host::DriveRecord* drive = v->drive;
  DriveState* s = StateOf(drive);
  auto& p = sl->Parameters.DeviceIoControl;
  uint32_t s3 = 0;
  uint64_t s1 = Query(drive, nullptr, &s3);
  // Without an observer nothing can block the drive, so the null test must come first.
  bool io_locked = drive->observer != nullptr && drive->observer->ops->IsBlocked(drive->observer);
  auto* out = static_cast<uint8_t*>(irp->SystemBuffer);
  // While the drive is busy, blocked or without a target no control may reach the device. This
  // covers eject as well: it fails here and never gets to the unmount below.
  if ((s3 & status3::BUSY) || s->target == nullptr || io_locked) {
    switch (p.IoControlCode) {
      case IOCTL_STORAGE_GET_MEDIA_TYPES_EX: {
        // The answer has a fixed size of 40 bytes, and a missing or shorter buffer is refused
        // before anything is written.
        if (!out || p.OutputBufferLength < 40) return STATUS_INFO_LENGTH_MISMATCH;
        std::fill(out, out + 40, 0);
        platform::Put32(out, 0, 3);   // device type
        platform::Put32(out, 4, 1);   // one entry
        host::control::MediaStats stats;
        host::DriveGetMediaStats(drive, &stats);
        // With one track and one sector to a cylinder, the cylinder count equals the number of
        // 2048-byte sectors: a capacity of 737280000 gives 360000.
        platform::Put64(out, 8, stats.capacity / 2048);  // cylinders of one 2048-byte sector
        platform::Put32(out, 16, (s1 & status1::WRITEONCE) ? 52 : 53);
        platform::Put32(out, 20, 1);  // tracks per cylinder
        platform::Put32(out, 24, 1);  // sectors per track
        platform::Put32(out, 28, 1);  // bytes per sector
        platform::Put32(out, 32, 1);  // sides
        platform::Put32(out, 36, 0x80000009);
        irp->IoStatus.Information = 40;
        return STATUS_SUCCESS;
      }
      case IOCTL_STORAGE_CHECK_VERIFY:
        // The count is optional: a caller with no buffer, or one under 4 bytes, still gets
        // success, with Information left alone.
        if (out && p.OutputBufferLength >= 4) {
          platform::Put32(out, 0, 1);
          irp->IoStatus.Information = 4;
        }
        return STATUS_SUCCESS;
      case IOCTL_STORAGE_MEDIA_REMOVAL:
        return STATUS_SUCCESS;
      default:
        return STATUS_UNSUCCESSFUL;
    }
  }
  switch (p.IoControlCode) {
    case IOCTL_STORAGE_EJECT_MEDIA:
    case IOCTL_DISK_EJECT_MEDIA:
      // A mounted volume must be unmounted before the medium leaves, so the host does both in one
      // operation and a refusal keeps the disc in. With nothing mounted the eject goes straight to
      // the target.
      if (drive->volume_mounted) {
        return UnmountAndWait(drive, host::control::opf::OPF_EJECT) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
      }
      break;
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
      return STATUS_UNSUCCESSFUL;
    default:
      break;
  }
  return ForwardAndWait(s->target, irp, sl);
}

// Uses removal_pending as a gate: while it is set Create refuses new opens. It is set by a removal
// query or a surprise removal and cleared by the remove or cancel that follows, or by
// CreateVolumeDevice.
NTSTATUS Pnp(VolumeHandler* v, Irp* irp, IoStackLocation* sl) {
  host::DriveRecord* drive = v->drive;
  DriveState* s = StateOf(drive);
  uint32_t s3 = 0;
  Query(drive, nullptr, &s3);
  switch (sl->MinorFunction) {
    case platform::ntscsi::IRP_MN_START_DEVICE:
      return STATUS_SUCCESS;
    case platform::ntscsi::IRP_MN_QUERY_REMOVE_DEVICE:
      // Refused before the gate is set, so a drive in use keeps accepting opens after a failed
      // query.
      if (s3 & (status3::BUSY | status3::FILESOPEN)) return STATUS_DEVICE_BUSY;
      drive->removal_pending = 1;
      return ForwardAndWait(s->target, irp, sl);
    case platform::ntscsi::IRP_MN_REMOVE_DEVICE:
    case platform::ntscsi::IRP_MN_CANCEL_REMOVE_DEVICE:
      drive->removal_pending = 0;
      return ForwardAndWait(s->target, irp, sl);
    case platform::ntscsi::IRP_MN_SURPRISE_REMOVAL: {
      drive->removal_pending = 1;
      // The device is already gone, so the outcome of the unmount is not looked at. The order
      // matters: the target must still be there for the forward, and DropTargetReferences sets it
      // to null afterwards.
      host::RunAsyncOpAndWait(drive, OP_UNMOUNT, 0);
      NTSTATUS st = ForwardAndWait(s->target, irp, sl);
      DropTargetReferences(drive);
      return st;
    }
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

// Routes by major function. The handle is null for requests without a file: those that work on an
// open file are then refused, flush and cleanup succeed because there is nothing to do, and the
// volume-wide ones run either way.
NTSTATUS ByMajor(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  switch (sl->MajorFunction) {
    case IRP_MJ_READ: return h ? CommonRead(v, irp, sl, h) : STATUS_INVALID_DEVICE_REQUEST;
    case IRP_MJ_WRITE: return h ? CommonWrite(v, irp, sl, h) : STATUS_INVALID_DEVICE_REQUEST;
    case IRP_MJ_QUERY_INFORMATION: return h ? CommonQueryInformation(v, irp, sl, h) : STATUS_INVALID_DEVICE_REQUEST;
    case IRP_MJ_SET_INFORMATION: return h ? CommonSetInformation(v, irp, sl, h) : STATUS_INVALID_DEVICE_REQUEST;
    case IRP_MJ_FLUSH_BUFFERS: return h ? CommonFlush(v, irp, sl, h) : STATUS_SUCCESS;
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return CommonQueryVolumeInformation(v, irp, sl, h);
    case IRP_MJ_SET_VOLUME_INFORMATION: return CommonSetVolumeInformation(v, irp, sl, h);
    case IRP_MJ_DIRECTORY_CONTROL: return h ? CommonDirectoryControl(v, irp, sl, h) : STATUS_INVALID_DEVICE_REQUEST;
    case IRP_MJ_FILE_SYSTEM_CONTROL: return FileSystemControl(v, irp, sl);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(v, irp, sl);
    case IRP_MJ_LOCK_CONTROL: return h ? CommonLockControl(v, irp, sl, h) : STATUS_INVALID_DEVICE_REQUEST;
    case IRP_MJ_CLEANUP: return h ? CommonCleanup(v, irp, sl, h) : STATUS_SUCCESS;
    case IRP_MJ_PNP: return Pnp(v, irp, sl);
    default: return STATUS_NOT_IMPLEMENTED;
  }
}

}  // namespace

// Replaces a general failure by a more exact one from the host's error code; success and pending
// pass unchanged. A write that failed while the code is 4 is reported as STATUS_DISK_FULL. Callers
// must clear the code before the work, or an older error would be reported for this request.
NTSTATUS MapFirstError(NTSTATUS status) {
  if (NT_SUCCESS(status) || status == STATUS_PENDING) return status;
  switch (host::GetErrCode()) {
    case 2: return STATUS_INSUFFICIENT_RESOURCES;
    case 3: return STATUS_DEVICE_NOT_READY;
    case 4: return STATUS_DISK_FULL;
    case 5:
    case 6: return STATUS_CRC_ERROR;
    case 7: return STATUS_MEDIA_WRITE_PROTECTED;
    case 10: return STATUS_FILE_CORRUPT_ERROR;  // structures on the medium that do not read
    case 12: return STATUS_NAME_TOO_LONG;
    default: return status;
  }
}

bool VolumeHandler::IsBusyVolume() {
  uint32_t s3 = 0;
  Query(drive, nullptr, &s3);
  // A locked volume is busy too: its refusals stand instead of sending the open to be remounted.
  return drive->volume_mounted || drive->volume_locked || (s3 & status3::FORMATTING);
}

NTSTATUS VolumeHandler::DispatchNoFile(Irp* irp, IoStackLocation* sl) {
  if (sl->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) return STATUS_NOT_IMPLEMENTED;
  // File system controls stay open on a locked volume, since the unlock itself arrives as one.
  if (drive->volume_locked && sl->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL) return STATUS_ACCESS_DENIED;
  host::ClearErrCode();
  return MapFirstError(ByMajor(this, irp, sl, nullptr));
}

// Returns the handle that later comes back to DispatchFile and CloseFile, or null with the reason
// in the request's status.
void* VolumeHandler::Create(Irp* irp, IoStackLocation* sl) {
  if (drive->volume_locked || drive->removal_pending) {
    irp->IoStatus.Status = STATUS_ACCESS_DENIED;
    return nullptr;
  }
  // An open with an empty name and the non-directory option means the volume itself. It skips the
  // readiness wait, so that a disc with no usable file system can still be opened for volume
  // controls.
  const bool volume_open = (sl->Parameters.Create.Options & FILE_NON_DIRECTORY_FILE) &&
                           sl->FileObject->FileName.empty();
  if (!volume_open && !WaitReady(drive, irp)) return nullptr;
  host::ClearErrCode();
  VolumeHandle* h = nullptr;
  irp->IoStatus.Status = MapFirstError(CommonCreate(this, irp, sl, &h));
  return NT_SUCCESS(irp->IoStatus.Status) ? h : nullptr;
}

NTSTATUS VolumeHandler::DispatchFile(Irp* irp, IoStackLocation* sl, void* handle) {
  auto* h = static_cast<VolumeHandle*>(handle);
  // Cleanup passes both this readiness check and the lock check below, so a handle can be given up
  // even when the disc is gone or the volume locked. Handles on the volume itself skip the
  // readiness check only.
  if (h && !(h->flags & handle_flags::kVolume) && sl->MajorFunction != IRP_MJ_CLEANUP &&
      !WaitReady(drive, irp))
    return irp->IoStatus.Status;
  if (sl->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) return STATUS_NOT_IMPLEMENTED;
  if (drive->volume_locked && sl->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL &&
      sl->MajorFunction != IRP_MJ_CLEANUP)
    return STATUS_ACCESS_DENIED;
  host::ClearErrCode();
  return MapFirstError(ByMajor(this, irp, sl, h));
}

void VolumeHandler::CloseFile(void* handle) {
  if (handle != nullptr) CloseHandleObject(drive, static_cast<VolumeHandle*>(handle), true, true);
}

// Returns true when requests on files may go on; on false the request's status is already set. A
// recognized medium is accepted from the stored status without querying the drive.
bool WaitReady(host::DriveRecord* drive, Irp* irp) {
  if (drive->stored_status2 & status2::RECOGNIZED) return true;
  uint32_t s2 = 0, s3 = 0;
  uint64_t s1 = Query(drive, &s2, &s3);
  if (!(s1 & status1::MEDIAPRESENT)) {
    irp->IoStatus.Status = STATUS_NO_MEDIA_IN_DEVICE;
    return false;
  }
  uint32_t start = host::rt::GetTimer();
  // The unsigned difference stays right when the timer wraps: from 0xFFFFFF00 to 0x100 is 0x200,
  // or 512 ms. Formatting ends the wait at once.
  while ((s3 & status3::MOUNTING) && !(s3 & status3::FORMATTING) && host::rt::GetTimer() - start < kMountWaitMs) {
    host::rt::Sleep(100);
    Query(drive, &s2, &s3);
  }
  // Any bit in the second status word is enough here, not RECOGNIZED alone; a word of zero after
  // the wait refuses the request.
  if (s2 != 0) return true;
  irp->IoStatus.Status = STATUS_ACCESS_DENIED;
  return false;
}

// Creates the device and its handler and makes it the drive's current volume. The handler is owned
// by the drive's volume list, and both it and the drive reference taken here are given back in
// ReleaseVolumeDevices. Returns null, with no reference kept, when the device cannot be created.
DeviceObject* CreateVolumeDevice(host::DriveRecord* drive) {
  drive->removal_pending = 0;
  // The I/O manager asks the class driver's fast I/O for opens of the drive itself: one that
  // has none gets a table that sends every such call to the request path.
  if (DeviceObject* real = LetterDevice(drive->letter)) {
    if (real->DriverObject != nullptr && real->DriverObject->FastIoDispatch == nullptr)
      real->DriverObject->FastIoDispatch = RefusingFastIo();
    ObDereferenceObject(real);
  }
  char trace[16];
  std::snprintf(trace, sizeof trace, "Dispatch (%c:)", static_cast<char>(drive->letter));
  DispatchDevice* d = CreateDispatchDevice(Driver(), "", FILE_DEVICE_CD_ROM_FILE_SYSTEM, true, trace);
  if (d == nullptr) return nullptr;
  auto* v = new VolumeHandler(drive, d);
  SetHandler(d, v);
  host::ReferenceDrive(drive);
  DriveState* s = StateOf(drive);
  s->current = v;
  s->volumes.push_back(v);
  return d->device;
}

// Takes down all volume devices of the drive. The list is swapped out first, so the drive's state
// no longer shows the volumes while they are being dismantled.
void ReleaseVolumeDevices(host::DriveRecord* drive) {
  DriveState* s = StateOf(drive);
  std::vector<VolumeHandler*> volumes;
  volumes.swap(s->volumes);
  for (VolumeHandler* v : volumes) {
    for (VolumeHandle* h : v->notify_list) {
      h->on_notify_list = false;
      if (h->pending_notifications.empty()) h->flags |= handle_flags::kChanged;
      while (!h->pending_notifications.empty()) {
        Irp* irp = h->pending_notifications.front();
        // Taken off the queue before completion, because the request may no longer be touched once
        // it is completed. The status tells the waiting caller to read the directory again.
        h->pending_notifications.pop_front();
        CompleteIrp(irp, STATUS_NOTIFY_ENUM_DIR);
      }
    }
    v->notify_list.clear();
    DispatchDevice* d = v->device;
    // The storage device's VPB no longer names the volume: it is unmounted.
    if (DeviceObject* real = s->letter ? LetterDevice(s->letter) : nullptr) {
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      Vpb* vpb = IoGetDeviceVpb(real);
      // Cleared only while the VPB still names this device, since it may already belong to another
      // volume; the spin lock keeps the test and the change together.
      if (vpb != nullptr && vpb->DeviceObject == d->device) {
        vpb->DeviceObject = nullptr;
        vpb->Flags &= ~VPB_MOUNTED;
      }
      IoReleaseVpbSpinLock(irql);
      ObDereferenceObject(real);
    }
    ShutdownDevice(d);
    Release(d);
    // The current pointer must not outlive the handler deleted on the next line.
    if (s->current == v) s->current = nullptr;
    delete v;
    // Balances the reference from CreateVolumeDevice, one for each volume, and comes last because
    // the steps above still use the drive's state.
    host::DereferenceDrive(drive);
  }
}

// Gives back each counted reference to the target, two calls for a count of 2, then forgets it. A
// second call does nothing, and from then on ForwardAndWait refuses and DeviceControl answers
// locally.
void DropTargetReferences(host::DriveRecord* drive) {
  DriveState* s = StateOf(drive);
  for (; s->target_refs > 0; --s->target_refs) ObDereferenceObject(s->target);
  s->target = nullptr;
}

}  // namespace frontends::nt4
