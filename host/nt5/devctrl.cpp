// IRP_MJ_DEVICE_CONTROL on a volume handle: the media codes the host answers itself (an eject
// becomes an unmount with eject on the drive's worker), everything else goes down to the CD-ROM
// class device; and IRP_MJ_PNP on a volume device around the removal of the storage device.
#include <cstring>

#include "host/drive.h"
#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "platform/core/bytes.h"

namespace host::nt5 {
namespace {

// The byte count is stored before CompleteRequest because the IRP may be gone once it is
// completed. The status is handed back so that a handler can complete and return in one statement.
NTSTATUS Finish(RequestContext* ctx, Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Information = information;
  CompleteRequest(ctx, irp, status);
  return status;
}

// PassDown returns the lower driver's result as its own, so a pending return from below has to be
// marked in this stack location too. STATUS_SUCCESS lets completion carry on upwards.
NTSTATUS PropagatePending(DeviceObject*, Irp* irp, void*) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Neither ctx nor irp may be used after this call. The context is freed before the IRP goes down
// because completion belongs to the lower driver from then on, and the completion routine gets no
// context to free.
NTSTATUS PassDown(RequestContext* ctx, Irp* irp, DeviceObject* target) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, PropagatePending, nullptr, true, true, true);
  CleanupRequestContext(ctx);
  return IoCallDriver(target, irp);
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the waiting thread,
// which has to complete it itself.
NTSTATUS SignalEvent(DeviceObject*, Irp*, void* context) {
  static_cast<KEvent*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Unlike PassDown, this keeps both the context and the IRP for the caller, who ends the request
// with Finish. The event lives on this stack frame, so the wait must not be left before
// SignalEvent has run. The result is read from the IRP because IoCallDriver may only have said
// STATUS_PENDING.
NTSTATUS PassDownAndWait(Irp* irp, DeviceObject* target) {
  KEvent event;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, true, true, true);
  IoCallDriver(target, irp);
  KeWaitForSingleObject(&event);
  return irp->IoStatus.Status;
}

// The result is null when the request carries neither buffer, so callers test it along with the
// length before they write.
void* OutputBuffer(Irp* irp) {
  if (irp->SystemBuffer != nullptr) return irp->SystemBuffer;
  return irp->UserBuffer;
}

}  // namespace

NTSTATUS CommonDeviceControl(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Fcb* fcb;
  Ccb* ccb;
  if (DecodeFileObject(sl->FileObject, &fcb, &ccb) != UserVolumeOpen) {
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  }
  Vcb* vcb = fcb->vcb;
  uint32_t code = sl->Parameters.DeviceIoControl.IoControlCode;
  uint32_t out_length = sl->Parameters.DeviceIoControl.OutputBufferLength;
  bool recognized = IsMediumRecognized(vcb);
  // For an unrecognized medium an eject goes straight to the device and no unmount is queued. The
  // two exempted codes continue into the switch because their cases call VerifyVcb first.
  if (!recognized && code != IOCTL_CDROM_READ_TOC && code != IOCTL_CDROM_DISK_TYPE) {
    return PassDown(ctx, irp, vcb->target_device);
  }
  switch (code) {
    case IOCTL_CDROM_EJECT_MEDIA:
    case IOCTL_DISK_EJECT_MEDIA:
    case IOCTL_STORAGE_EJECT_MEDIA:
      // The unmount is queued, not awaited, so the request completes without its outcome. With no
      // mounted volume on the drive, the request only sets the handle's flag.
      if (vcb->state == VCB_MOUNTED && vcb->drive != nullptr && vcb->drive->fs_has_volume) {
        QueueVolumeOp(vcb->drive, OP_UNMOUNT, control::opf::OPF_EJECT);
      }
      ccb->flags |= CCB_DISMOUNT_ON_CLOSE;
      return Finish(ctx, irp, STATUS_SUCCESS, 0);
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2: {
      void* out = OutputBuffer(irp);
      if (out == nullptr || out_length < 4) return Finish(ctx, irp, STATUS_UNSUCCESSFUL, 0);
      platform::Put32(out, 0, 1);
      return Finish(ctx, irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_STORAGE_GET_MEDIA_TYPES_EX: {
      void* out = OutputBuffer(irp);
      if (out == nullptr || out_length < 40) return Finish(ctx, irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      control::MediaStats stats;
      // The statistics are fetched before the buffer is touched, so a failure leaves the caller's
      // memory unchanged. Only the capacity at offset 8 comes from the volume; the other fields
      // are constants.
      if (!BridgeGetMediaStats(vcb, &stats)) return Finish(ctx, irp, STATUS_UNSUCCESSFUL, 0);
      std::memset(out, 0, 40);
      platform::Put32(out, 0, 3);
      platform::Put32(out, 4, 1);
      platform::Put64(out, 8, stats.capacity);
      platform::Put32(out, 16, 0x35);
      platform::Put32(out, 20, 1);
      platform::Put32(out, 24, 1);
      platform::Put32(out, 28, 1);
      platform::Put32(out, 32, 1);
      platform::Put32(out, 36, 0x80000009);
      return Finish(ctx, irp, STATUS_SUCCESS, 40);
    }
    case IOCTL_STORAGE_MEDIA_REMOVAL:
      // For a recognized medium the request ends here with success and is not forwarded to the
      // device.
      return Finish(ctx, irp, STATUS_SUCCESS, 0);
    case IOCTL_CDROM_DISK_TYPE: {
      VerifyVcb(ctx, vcb);
      void* out = OutputBuffer(irp);
      if (out == nullptr || out_length < 4) return Finish(ctx, irp, STATUS_BUFFER_TOO_SMALL, 0);
      platform::Put32(out, 0, 2);
      return Finish(ctx, irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_CDROM_READ_TOC:
      // The volume is verified first, then the device itself supplies the table of contents.
      VerifyVcb(ctx, vcb);
      return PassDown(ctx, irp, vcb->target_device);
    default:
      return PassDown(ctx, irp, vcb->target_device);
  }
}

namespace {

constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 1;
constexpr uint8_t IRP_MN_REMOVE_DEVICE = 2;
constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 3;
constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;

// The current stack location is reused for the lower driver, so no completion routine can be
// attached. Use this where nothing is left to do afterwards; the context is freed before the call.
NTSTATUS SkipDown(RequestContext* ctx, Irp* irp, Vcb* vcb) {
  IoSkipCurrentIrpStackLocation(irp);
  CleanupRequestContext(ctx);
  return IoCallDriver(vcb->target_device, irp);
}

// The test and the change share the mutex, so a volume that is already dismounted is not moved
// back to pending.
void MarkDismountPending(Vcb* vcb) {
  std::lock_guard m(vcb->mutex);
  if (vcb->state != VCB_DISMOUNTED) vcb->state = VCB_DISMOUNT_PENDING;
}

}  // namespace

// Locks are taken in one order, the global resource and then the volume's, both exclusive. Every
// branch drops the global resource before it completes the request or skips it down, and the
// remove branches still hold it while they wait for the lower driver.
NTSTATUS CommonPnp(RequestContext* ctx, Irp* irp) {
  FsGlobalData& g = Globals();
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  g.global_resource.AcquireExclusive(true);
  Vcb* vcb = ctx->vcb;
  if (vcb == nullptr || vcb->node_type != NODE_VCB) {
    g.global_resource.Release();
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  }
  ctx->flags |= CTX_WAIT;
  if (vcb->vpb == nullptr) {
    g.global_resource.Release();
    return SkipDown(ctx, irp, vcb);
  }
  DeviceObject* target = vcb->target_device;
  // CheckForDismount may take the Vcb away, so the device is kept in a local with its own
  // reference until the end of the function.
  ObReferenceObject(target);
  NTSTATUS status;
  switch (sl->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      // A refusal here completes the request before the lower driver has seen the query.
      if (!CanRemoveDrive(vcb)) {
        g.global_resource.Release();
        status = Finish(ctx, irp, STATUS_DEVICE_BUSY, 0);
        break;
      }
      {
        std::lock_guard m(vcb->mutex);
        // The extra reference covers LockVolume only. It has to be dropped before the dismount
        // check, since a count above zero there turns the answer into STATUS_DEVICE_BUSY.
        ++vcb->reference_count;
      }
      vcb->resource.AcquireExclusive(true);
      NTSTATUS lock = LockVolume(ctx, vcb, nullptr);
      {
        std::lock_guard m(vcb->mutex);
        --vcb->reference_count;
      }
      if (!NT_SUCCESS(lock)) {
        vcb->resource.Release();
        g.global_resource.Release();
        status = Finish(ctx, irp, lock, 0);
        break;
      }
      // The drive is referenced while the Vcb is still there, because the unmount below runs after
      // the Vcb may have gone.
      DriveRecord* drive = ReferenceVolumeDrive(vcb);
      status = PassDownAndWait(irp, target);
      bool held = true;
      if (NT_SUCCESS(status)) {
        // A false result means that the Vcb must not be touched again, not even to release its
        // resource.
        held = CheckForDismount(ctx, vcb, true);
        if (held) {
          // The volume survives with users: the device may not go yet.
          if (vcb->reference_count > 0) status = STATUS_DEVICE_BUSY;
        }
      }
      if (held) {
        vcb->resource.Release();
        vcb->resource.Release();
      }
      g.global_resource.Release();
      // The wait for the unmount comes after the global resource is released, so requests that
      // need that resource are not held up by it. A query that ended in failure or
      // STATUS_DEVICE_BUSY leaves the volume mounted.
      if (NT_SUCCESS(status)) RunVolumeOpAndWait(drive, OP_UNMOUNT, 0);
      ReleaseVolumeDrive(drive);
      status = Finish(ctx, irp, status, irp->IoStatus.Information);
      break;
    }
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
      vcb->resource.AcquireExclusive(true);
      // A surprise removal marks the volume without trying to unlock it. An ordinary removal first
      // undoes the lock taken by the query, and marks the volume only if that unlock fails.
      if (sl->MinorFunction == IRP_MN_SURPRISE_REMOVAL ||
          !NT_SUCCESS(UnlockVolume(ctx, vcb, nullptr))) {
        MarkDismountPending(vcb);
      }
      DriveRecord* drive = ReferenceVolumeDrive(vcb);
      status = PassDownAndWait(irp, target);
      bool force = sl->MinorFunction == IRP_MN_REMOVE_DEVICE;
      if (CheckForDismount(ctx, vcb, force)) {
        vcb->resource.Release();
        vcb->resource.Release();
      }
      g.global_resource.Release();
      // After a surprise removal the unmount runs even if the lower driver failed the request; an
      // ordinary removal needs success from below.
      if (NT_SUCCESS(status) || sl->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
        RunVolumeOpAndWait(drive, OP_UNMOUNT, 0);
      }
      ReleaseVolumeDrive(drive);
      status = Finish(ctx, irp, status, irp->IoStatus.Information);
      break;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      vcb->resource.AcquireExclusive(true);
      // This undoes the lock from the earlier query. The result is ignored, so a cancel that finds
      // nothing to unlock is still passed down.
      UnlockVolume(ctx, vcb, nullptr);
      vcb->resource.Release();
      g.global_resource.Release();
      status = SkipDown(ctx, irp, vcb);
      break;
    default:
      g.global_resource.Release();
      status = SkipDown(ctx, irp, vcb);
      break;
  }
  ObDereferenceObject(target);
  return status;
}

}  // namespace host::nt5
