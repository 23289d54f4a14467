// File-system control: mount and verify from the I/O manager, and the user controls (oplock
// requests and acknowledgements, volume lock, unlock and dismount, mount and dirty queries,
// volume invalidation).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"

namespace host::nt5 {
namespace {

// Information is set before the request is completed, because the IRP may be gone once
// CompleteRequest returns. Handing back the same status lets a handler end with a single return.
NTSTATUS Finish(RequestContext* ctx, Irp* irp, NTSTATUS status, uint64_t information = 0) {
  irp->IoStatus.Information = information;
  CompleteRequest(ctx, irp, status);
  return status;
}

// Lets unused volumes go before a new one is mounted. Global resource held.
void CollectVolumes(RequestContext* ctx) {
  // Works on a copy of the list so that global_mutex is not held while CheckForDismount runs.
  std::vector<Vcb*> volumes;
  {
    std::lock_guard g(Globals().global_mutex);
    volumes.assign(Globals().volumes.begin(), Globals().volumes.end());
  }
  for (Vcb* vcb : volumes) {
    // A volume that is merely not mounted qualifies only when its count is down to the residual
    // references. The other three states qualify whatever the count is.
    if (vcb->state == VCB_DISMOUNT_PENDING || vcb->state == VCB_DISMOUNTED ||
        vcb->state == VCB_HOST_UNMOUNTED ||
        (vcb->state == VCB_NOT_MOUNTED && vcb->reference_count <= kVcbResidualReferences)) {
      // A true result means the VCB still exists and its resource is held, so it must be released
      // here. After false there is nothing to release, and the VCB must not be touched.
      if (CheckForDismount(ctx, vcb, false)) vcb->resource.Release();
    }
  }
}

NTSTATUS MountVolume(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  VolumeParameters p = GetVolumeParameters(sl);
  Vpb* vpb = p.vpb;
  // With no matching drive the mount is declined as unrecognized, which lets the I/O manager offer
  // the volume to another file system.
  DriveRecord* drive = FindDriveForMount(vpb, p.device);
  if (drive == nullptr) return Finish(ctx, irp, STATUS_UNRECOGNIZED_VOLUME);
  DeviceObject* real = vpb->RealDevice;
  ctx->real_device = real;
  // Remembered because a successful mount clears the verify flag, while a failed one must leave it
  // as it was found.
  bool had_verify = (real->Flags & DO_VERIFY_VOLUME) != 0;
  FsGlobalData& g = Globals();
  g.global_resource.AcquireExclusive(true);
  CollectVolumes(ctx);
  DeviceObject* device = nullptr;
  NTSTATUS status = IoCreateDevice(g.driver, sizeof(VolumeDeviceExtension), "",
                                   FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, &device);
  if (!NT_SUCCESS(status)) {
    g.global_resource.Release();
    return Finish(ctx, irp, status);
  }
  // The VCB lives inside the device extension, so its memory goes with the device object. Being
  // built by placement new, it needs its destructor called by hand before the device is deleted.
  auto* ext = new (device->DeviceExtension) VolumeDeviceExtension;
  Vcb* vcb = &ext->vcb;
  vcb->volume_device = device;
  // These two flags steer the cleanup below: vcb_built picks the kind of teardown, and mounted
  // tells whether one is needed at all.
  bool vcb_built = false;
  bool mounted = false;
  NTSTATUS result = FsRtlTryRequest(
      [&] {
        {
          KIRQL irql;
          IoAcquireVpbSpinLock(&irql);
          vpb->DeviceObject = device;
          IoReleaseVpbSpinLock(irql);
        }
        InitVcb(ctx, vcb, p.device, vpb);
        vcb_built = true;
        // Transfers are passed down to the target device, so the stricter alignment wins: masks of
        // 1 and 3 give 3.
        device->AlignmentRequirement =
            std::max(device->AlignmentRequirement, p.device->AlignmentRequirement);
        // One stack location more than the device below, for this driver's own: a target with 2
        // gives 3.
        device->StackSize = static_cast<int8_t>(p.device->StackSize + 1);
        // A device created outside driver initialization must have this flag cleared by the driver
        // itself, or the I/O manager refuses to open or attach to it.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        ctx->vcb = vcb;
        vcb->resource.AcquireExclusive(true);
        bool found;
        Fcb* root = CreateFcb(ctx, vcb, kRootKeyLow, kRootKeyHigh, NODE_DIRECTORY_FCB, &found);
        root->full_name.assign(1, u'\\');
        root->final_component_length = 0;
        vcb->root_fcb = root;
        Fcb* volume = CreateFcb(ctx, vcb, kVolumeKeyLow, kVolumeKeyHigh, NODE_FILE_FCB, &found);
        vcb->volume_fcb = volume;
        {
          std::lock_guard m(vcb->mutex);
          // The root and volume FCBs each get one lasting reference, mirrored in the VCB totals.
          // These two user references are the 2 that LockVolume allows for beyond the caller's
          // handle.
          for (Fcb* fcb : {root, volume}) {
            ++fcb->reference_count;
            ++fcb->user_reference_count;
            ++vcb->reference_count;
            ++vcb->user_reference_count;
            fcb->attributes = FILE_ATTRIBUTE_DIRECTORY;
            fcb->state |= FCB_SIZES_ESTABLISHED;
          }
          volume->allocation_size = volume->file_size = volume->valid_data_length = 0;
          volume->main_resource = &vcb->file_resource;
          // Replaces the directory attribute that the loop gave both FCBs; the volume FCB is a
          // read-only file of size zero.
          volume->attributes = FILE_ATTRIBUTE_READONLY;
          root->state |= FCB_IN_TABLE;
          volume->state |= FCB_IN_TABLE;
        }
        {
          // Lookups in the FCB table are guarded by the global mutex rather than the VCB's own, so
          // insertion takes it too.
          std::lock_guard t(g.global_mutex);
          vcb->fcb_table[root->Key()] = root;
          vcb->fcb_table[volume->Key()] = volume;
        }
        // Only the volume FCB keeps its sizes as established. The root's mark is withdrawn before
        // its stream file is set up.
        root->state &= ~FCB_SIZES_ESTABLISHED;
        EnsureStreamFile(ctx, vcb, root);
        BindVolumeToDrive(vcb, drive);
        BridgeAttributes a;
        BridgeGetAttribs(vcb, u"\\", &a);
        // The volume FCB has no times of its own, so both FCBs take those of the root directory.
        for (Fcb* fcb : {root, volume}) SetFcbTimes(fcb, a.creation, a.modification);
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        ++vpb->ReferenceCount;
        IoReleaseVpbSpinLock(irql);
        // The state becomes mounted only after the steps that can raise, so a failure earlier
        // never leaves a half-built volume marked as mounted.
        vcb->state = VCB_MOUNTED;
        real->Flags &= ~DO_VERIFY_VOLUME;
        vcb->resource.Release();
        mounted = true;
        return STATUS_SUCCESS;
      },
      [&](NTSTATUS raised) { return raised; });
  if (!mounted) {
    if (had_verify) real->Flags |= DO_VERIFY_VOLUME;
    if (vcb_built) {
      // The context must not keep pointing at a VCB that the dismount may free.
      ctx->vcb = nullptr;
      --vcb->reference_count;
      // The exception may have come before or after the resource was taken in the try block, so
      // ownership is tested first to avoid acquiring it twice.
      if (!vcb->resource.HeldExclusiveByCaller()) vcb->resource.AcquireExclusive(true);
      if (DismountVcb(ctx, vcb)) vcb->resource.Release();
    } else {
      // Without a finished VCB the device is undone by hand. The VPB pointer is cleared first so
      // that nobody can reach the device through it after deletion.
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      vpb->DeviceObject = nullptr;
      IoReleaseVpbSpinLock(irql);
      ext->~VolumeDeviceExtension();
      IoDeleteDevice(device);
    }
  }
  g.global_resource.Release();
  if (mounted) {
    // The notification goes out after the global resource is released, so listeners that call back
    // into the file system do not meet it held.
    FileObject* stream = vcb->root_fcb != nullptr ? vcb->root_fcb->stream_file : nullptr;
    FsRtlNotifyVolumeEvent(stream, FSRTL_VOLUME_MOUNT);
  }
  return Finish(ctx, irp, mounted ? STATUS_SUCCESS : result);
}

NTSTATUS VerifyVolume(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  VolumeParameters p = GetVolumeParameters(sl);
  Vcb* vcb = VcbOfDevice(p.device);
  ctx->real_device = p.vpb->RealDevice;
  FsGlobalData& g = Globals();
  // The global resource is taken before the VCB's, the same order as in DismountVolume and
  // InvalidateVolumes; reversing it could deadlock.
  g.global_resource.AcquireExclusive(true);
  vcb->resource.AcquireExclusive(true);
  bool vcb_held = true;
  NTSTATUS status;
  // The same medium is back, so the volume returns to service and the device no longer asks for
  // verification.
  if (IsMediumRecognized(vcb)) {
    vcb->state = VCB_MOUNTED;
    p.vpb->RealDevice->Flags &= ~DO_VERIFY_VOLUME;
    status = STATUS_SUCCESS;
  } else {
    status = STATUS_WRONG_VOLUME;
    vcb->state = VCB_NOT_MOUNTED;
    // Teardown is tried only when no handles remain and the purge succeeded. The resource is given
    // up first, and the result of CheckForDismount says whether it is held again, which decides
    // the release below.
    if (vcb->cleanup_count == 0 && NT_SUCCESS(PurgeVolume(ctx, vcb, false))) {
      vcb->resource.Release();
      vcb_held = CheckForDismount(ctx, vcb, false);
    }
  }
  if (vcb_held) vcb->resource.Release();
  g.global_resource.Release();
  return Finish(ctx, irp, status);
}

NTSTATUS LockVolumeRequest(RequestContext* ctx, Irp* irp, Vcb* vcb, FileObject* file) {
  // Sent before any lock is taken, so that listeners can close their own handles, which would
  // otherwise make the lock fail.
  FsRtlNotifyVolumeEvent(file, FSRTL_VOLUME_LOCK);
  NTSTATUS status = FsRtlTryRequest(
      [&] {
        AcquireResource(ctx, &vcb->resource, false, kExclusive);
        // The inner try covers the time the resource is held, so it is released even if
        // verification raises. The outer one catches a failure to acquire it, when there is
        // nothing to release.
        NTSTATUS s = FsRtlTryRequest(
            [&] {
              VerifyVcb(ctx, vcb);
              return LockVolume(ctx, vcb, file);
            },
            [&](NTSTATUS raised) { return raised; });
        vcb->resource.Release();
        return s;
      },
      [&](NTSTATUS raised) { return raised; });
  // Tells listeners that let go for the lock announcement that they may reopen the volume.
  if (!NT_SUCCESS(status)) FsRtlNotifyVolumeEvent(file, FSRTL_VOLUME_LOCK_FAILED);
  return Finish(ctx, irp, status);
}

NTSTATUS DismountVolume(RequestContext* ctx, Irp* irp, Vcb* vcb, Ccb* ccb) {
  FsGlobalData& g = Globals();
  g.global_resource.AcquireExclusive(true);
  vcb->resource.AcquireExclusive(true);
  NTSTATUS status;
  // This only marks the volume and the handle; no teardown happens here. A second request finds
  // the state already pending and gets STATUS_VOLUME_DISMOUNTED.
  if (vcb->state == VCB_MOUNTED) {
    std::lock_guard m(vcb->mutex);
    vcb->state = VCB_DISMOUNT_PENDING;
    ccb->flags |= CCB_DISMOUNT_ON_CLOSE;
    status = STATUS_SUCCESS;
  } else {
    status = STATUS_VOLUME_DISMOUNTED;
  }
  vcb->resource.Release();
  g.global_resource.Release();
  return Finish(ctx, irp, status);
}

NTSTATUS IsVolumeDirty(RequestContext* ctx, Irp* irp, OpenType type, Vcb* vcb) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  // The buffered copy is preferred; otherwise the caller's pages are mapped through the MDL.
  void* out = irp->SystemBuffer;
  if (out == nullptr && irp->MdlAddress != nullptr) out = MmGetSystemAddressForMdlSafe(irp->MdlAddress);
  if (out == nullptr) return Finish(ctx, irp, STATUS_INVALID_USER_BUFFER);
  if (sl->Parameters.DeviceIoControl.OutputBufferLength < 4) {
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER);
  }
  // The answer is a 32-bit word of zero, meaning not dirty. The length was checked first, and
  // Information becomes 4 only on success.
  std::memset(out, 0, 4);
  if (type != UserVolumeOpen) return Finish(ctx, irp, STATUS_INVALID_PARAMETER);
  if (vcb->state != VCB_MOUNTED) return Finish(ctx, irp, STATUS_VOLUME_DISMOUNTED);
  return Finish(ctx, irp, STATUS_SUCCESS, 4);
}

NTSTATUS InvalidateVolumes(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  // The request names its target by handle, so it is accepted only on the file system's own device
  // object, not on a volume.
  if (sl->DeviceObject != Globals().file_system_device) {
    return Finish(ctx, irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  // Only kernel-mode callers hold the TCB privilege on this machine.
  if (irp->RequestorMode != KernelMode) return Finish(ctx, irp, STATUS_PRIVILEGE_NOT_HELD);
  // The input is exactly one 32-bit handle value, widened to pointer size below.
  if (sl->Parameters.DeviceIoControl.InputBufferLength != 4 || irp->SystemBuffer == nullptr) {
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER);
  }
  uint32_t word;
  std::memcpy(&word, irp->SystemBuffer, 4);
  Object* object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(uintptr_t{word}),
                                              ObjectType::kFile, &object);
  if (!NT_SUCCESS(status)) return Finish(ctx, irp, status);
  DeviceObject* device = static_cast<FileObject*>(object)->DeviceObject;
  ObDereferenceObject(object);
  FsGlobalData& g = Globals();
  g.global_resource.AcquireExclusive(true);
  std::vector<Vcb*> volumes;
  {
    std::lock_guard l(g.global_mutex);
    volumes.assign(g.volumes.begin(), g.volumes.end());
  }
  for (Vcb* vcb : volumes) {
    if (vcb->vpb->RealDevice != device) continue;
    {
      std::lock_guard m(vcb->mutex);
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      // The swap happens only if the device still uses this VPB and the spare has not been spent.
      // New requests then see an unmounted VPB, while the old one stays with the VCB. The spare
      // was allocated beforehand, so nothing is allocated under the spin lock.
      if (IoGetDeviceVpb(device) == vcb->vpb && vcb->spare_vpb != nullptr) {
        Vpb* spare = new (vcb->spare_vpb) Vpb;
        vcb->spare_vpb = nullptr;
        spare->RealDevice = device;
        // Only the remove-pending bit carries over: an old VPB with mounted and remove-pending set
        // gives a spare with just remove-pending.
        spare->Flags = vcb->vpb->Flags & VPB_REMOVE_PENDING;
        vcb->vpb->Flags &= ~VPB_MOUNTED;
        IoSetDeviceVpb(device, spare);
      }
      IoReleaseVpbSpinLock(irql);
      // A volume that is already dismounted must not be moved back to pending.
      if (vcb->state != VCB_DISMOUNTED) vcb->state = VCB_DISMOUNT_PENDING;
    }
    vcb->resource.AcquireExclusive(true);
    // The purge result is not consulted; CheckForDismount decides whether the volume can go, and
    // files still open can keep it alive.
    PurgeVolume(ctx, vcb, false);
    vcb->resource.Release();
    if (CheckForDismount(ctx, vcb, false)) vcb->resource.Release();
  }
  g.global_resource.Release();
  return Finish(ctx, irp, STATUS_SUCCESS);
}

// An oplock request or acknowledgement. A request counts the file's handles (a level 2
// oplock, whether byte-range locks are held); the oplock package completes the request or
// keeps it pending until its oplock breaks.
NTSTATUS OplockRequest(RequestContext* ctx, Irp* irp, Fcb* fcb, uint32_t code) {
  ctx->flags |= CTX_WAIT;
  bool request = code == FSCTL_REQUEST_OPLOCK_LEVEL_1 || code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
                 code == FSCTL_REQUEST_BATCH_OPLOCK || code == FSCTL_REQUEST_FILTER_OPLOCK;
  Eresource* resource = &fcb->nonpaged->resource;
  // Acknowledgements keep a count of 0 and need only shared access; requests take the resource
  // exclusively before counting.
  uint32_t count = 0;
  if (request) {
    resource->AcquireExclusive(true);
    if (code == FSCTL_REQUEST_OPLOCK_LEVEL_2) {
      // For level 2 the count is only a yes or no: 1 if byte-range locks exist, 0 if there are
      // none or no lock structure.
      count = fcb->file_lock != nullptr && FsRtlAreThereCurrentFileLocks(fcb->file_lock) ? 1 : 0;
    } else {
      count = fcb->cleanup_count;
    }
  } else {
    resource->AcquireShared(true);
  }
  NTSTATUS status = FsRtlTryRequest(
      [&] {
        VerifyFcbOperation(ctx, fcb);
        NTSTATUS answer = FsRtlOplockFsctrl(&fcb->oplock, irp, count);
        AcquireFcbMutex(fcb);
        // The oplock state may just have changed, so whether fast I/O is allowed is worked out
        // again.
        SetFastIoPossible(fcb);
        ReleaseFcbMutex(fcb);
        return answer;
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        resource->Release();
        throw RaisedStatus(raised);
      });
  resource->Release();
  CleanupRequestContext(ctx);  // the oplock package owns the request
  return status;
}

NTSTATUS UserFsControl(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  uint32_t code = sl->Parameters.DeviceIoControl.IoControlCode;
  // Handled before the file object is decoded, because this request needs no opened file or
  // volume.
  if (code == FSCTL_INVALIDATE_VOLUMES) return InvalidateVolumes(ctx, irp);
  FileObject* file = sl->FileObject;
  Fcb* fcb = nullptr;
  Ccb* ccb = nullptr;
  // Without a file object fcb and ccb stay null, so the type checks in the cases below must come
  // before any use of them.
  OpenType type = file != nullptr ? DecodeFileObject(file, &fcb, &ccb) : UnopenedFileObject;
  Vcb* vcb = ctx->vcb;
  switch (code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_REQUEST_FILTER_OPLOCK:
    case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
    case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
    case FSCTL_OPLOCK_BREAK_NOTIFY:
    case FSCTL_OPLOCK_BREAK_ACK_NO_2:
      if (type != UserFileOpen) return Finish(ctx, irp, STATUS_INVALID_PARAMETER);
      return OplockRequest(ctx, irp, fcb, code);
    case FSCTL_LOCK_VOLUME:
      if (type != UserVolumeOpen) return Finish(ctx, irp, STATUS_INVALID_PARAMETER);
      return LockVolumeRequest(ctx, irp, vcb, file);
    case FSCTL_UNLOCK_VOLUME: {
      if (type != UserVolumeOpen) return Finish(ctx, irp, STATUS_INVALID_PARAMETER);
      AcquireResource(ctx, &vcb->resource, false, kExclusive);
      NTSTATUS status = UnlockVolume(ctx, vcb, file);
      vcb->resource.Release();
      if (NT_SUCCESS(status)) FsRtlNotifyVolumeEvent(file, FSRTL_VOLUME_UNLOCK);
      return Finish(ctx, irp, status);
    }
    case FSCTL_DISMOUNT_VOLUME:
      if (type != UserVolumeOpen) return Finish(ctx, irp, STATUS_INVALID_PARAMETER);
      return DismountVolume(ctx, irp, vcb, ccb);
    case FSCTL_IS_VOLUME_MOUNTED:
      // The result is not examined, so a volume that fails verification is reported by an
      // exception. Requests with no opened file or no VCB simply succeed.
      if (type != UnopenedFileObject && vcb != nullptr) {
        ctx->flags |= CTX_NO_POPUP;
        VerifyVcb(ctx, vcb);
      }
      return Finish(ctx, irp, STATUS_SUCCESS);
    // Every path is accepted without looking at the input.
    case FSCTL_IS_PATHNAME_VALID:
      return Finish(ctx, irp, STATUS_SUCCESS);
    case FSCTL_IS_VOLUME_DIRTY:
      return IsVolumeDirty(ctx, irp, type, vcb);
    default:
      return Finish(ctx, irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace

// The caller must hold the VCB resource exclusively and holds it again on return, but it is
// dropped in between, so state read before the call may be stale. A null file asks for a lock
// without an open handle.
NTSTATUS LockVolume(RequestContext* ctx, Vcb* vcb, FileObject* file) {
  NTSTATUS failure = file != nullptr ? STATUS_ACCESS_DENIED : STATUS_DEVICE_BUSY;
  // Purging cached data lets go of references that would make the count test below fail.
  PurgeVolume(ctx, vcb, false);
  vcb->resource.Release();
  ctx->flags |= CTX_WAIT;
  vcb->resource.AcquireExclusive(true);
  // Runs the deferred closes, so that files already closed by their users no longer count as open.
  RunCloses(vcb);
  uint32_t handles = file != nullptr ? 1 : 0;
  KIRQL irql;
  IoAcquireVpbSpinLock(&irql);
  // Nobody but the caller may have the volume open. With a file, one handle and 3 user references
  // are expected; without one, 0 and 2. A second open handle gives a cleanup count of 2 and the
  // lock is refused.
  bool granted = !(vcb->vpb->Flags & VPB_LOCKED) && vcb->cleanup_count == handles &&
                 vcb->user_reference_count == handles + 2;
  if (granted) {
    // Both flags and the owner change together under the VPB spin lock, so UnlockVolume never sees
    // a partial lock.
    vcb->flags |= VCB_LOCKED;
    vcb->vpb->Flags |= VPB_LOCKED;
    vcb->lock_file_object = file;
  }
  IoReleaseVpbSpinLock(irql);
  return granted ? STATUS_SUCCESS : failure;
}

NTSTATUS UnlockVolume(RequestContext*, Vcb* vcb, FileObject* file) {
  KIRQL irql;
  IoAcquireVpbSpinLock(&irql);
  NTSTATUS status = STATUS_NOT_LOCKED;
  // Only the file object that took the lock can undo it; a lock taken with a null file is undone
  // with null. Anyone else gets STATUS_NOT_LOCKED.
  if ((vcb->vpb->Flags & VPB_LOCKED) && vcb->lock_file_object == file) {
    vcb->flags &= ~VCB_LOCKED;
    vcb->vpb->Flags &= ~VPB_LOCKED;
    vcb->lock_file_object = nullptr;
    status = STATUS_SUCCESS;
  }
  IoReleaseVpbSpinLock(irql);
  return status;
}

// Each branch hands over the request for good: the handler completes it, passes it to the oplock
// package or raises, so the IRP must not be touched after a normal return.
NTSTATUS CommonFileSystemControl(RequestContext* ctx, Irp* irp) {
  switch (ctx->minor) {
    case IRP_MN_USER_FS_REQUEST:
      return UserFsControl(ctx, irp);
    case IRP_MN_MOUNT_VOLUME:
      return MountVolume(ctx, irp);
    case IRP_MN_VERIFY_VOLUME:
      return VerifyVolume(ctx, irp);
    default:
      return Finish(ctx, irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace host::nt5
