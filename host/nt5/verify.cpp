// Volume verification and dismount: requests stop while the storage device wants its volume
// verified, and a volume whose medium went away is torn down once its last user leaves.
#include <new>
#include <vector>

#include "host/nt5/fs_procs.h"

namespace host::nt5 {
namespace {

// For these results PerformVerify completes the request with the status and does not dispatch it
// again.
bool IsVerifyFailure(NTSTATUS s) {
  return s == STATUS_VERIFY_REQUIRED || s == STATUS_WRONG_VOLUME ||
         s == STATUS_NO_MEDIA_IN_DEVICE || s == STATUS_UNRECOGNIZED_MEDIA ||
         s == STATUS_MEDIA_WRITE_PROTECTED || s == STATUS_DEVICE_NOT_READY ||
         s == STATUS_IO_TIMEOUT;
}

// Gives up the mount's holds on the root and volume FCBs and tears them down (the root's stream
// file goes with its close).
void ReleaseBaseFcbs(RequestContext* ctx, Vcb* vcb) {
  for (Fcb** slot : {&vcb->root_fcb, &vcb->volume_fcb}) {
    Fcb* fcb = *slot;
    if (fcb == nullptr) continue;
    {
      std::lock_guard g(vcb->mutex);
      --fcb->reference_count;
      --fcb->user_reference_count;
      --vcb->reference_count;
      --vcb->user_reference_count;
    }
    bool removed;
    TeardownFcb(ctx, fcb, &removed);
    // If something still references the FCB, the pointer stays, and PurgeVolume can still find the
    // volume FCB through it.
    if (removed) *slot = nullptr;
  }
}

// Tears down the FCBs nobody references, pass after pass: a file whose cache map a dismount
// gave up lets go of its directory only then, and the directory of its parent after that.
void TeardownUnreferenced(RequestContext* ctx, Vcb* vcb) {
  // Ends with a pass that removes nothing. With only a file and its directory left, pass one
  // removes the file, which lets the directory's count fall to 0; pass two removes the directory
  // and pass three finds nothing.
  for (bool removed_any = true; removed_any;) {
    removed_any = false;
    // Collected first and torn down after the locks are released, because TeardownFcb erases
    // entries from the very table this loop walks.
    std::vector<Fcb*> idle;
    {
      std::lock_guard g(vcb->mutex);
      std::lock_guard t(Globals().global_mutex);
      for (const auto& entry : vcb->fcb_table)
        if (entry.second->reference_count == 0) idle.push_back(entry.second);
    }
    for (Fcb* fcb : idle) {
      bool removed = false;
      TeardownFcb(ctx, fcb, &removed);
      if (!removed) continue;
      removed_any = true;
      if (vcb->root_fcb == fcb) vcb->root_fcb = nullptr;
      if (vcb->volume_fcb == fcb) vcb->volume_fcb = nullptr;
    }
  }
}

}  // namespace

// Has the volume verified if the device asks for it, then settles the request in one of three
// ways: a create that names the volume directly is sent round again, a verify failure completes
// it, and anything else is dispatched once more.
NTSTATUS PerformVerify(RequestContext* ctx, Irp* irp, DeviceObject* device) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Vcb* vcb = ctx->vcb;
  NTSTATUS status = STATUS_SUCCESS;
  FsGlobalData& g = Globals();
  bool global_held = false;
  if (vcb != nullptr && (device->Flags & DO_VERIFY_VOLUME)) {
    status = IoVerifyVolume(device, IsRawMountAllowed(ctx));
    vcb->resource.AcquireExclusive(true);
    // The VCB's state overrules the verify result both ways: a volume still mounted counts as
    // good, and a success does not help one that is no longer mounted.
    if (status == STATUS_WRONG_VOLUME && vcb->state == VCB_MOUNTED) status = STATUS_SUCCESS;
    else if (NT_SUCCESS(status) && vcb->state != VCB_MOUNTED) status = STATUS_WRONG_VOLUME;
    bool vcb_held = true;
    if ((vcb->state == VCB_NOT_MOUNTED || vcb->state == VCB_DISMOUNT_PENDING ||
         vcb->state == VCB_DISMOUNTED) &&
        vcb->reference_count <= kVcbResidualReferences) {
      // The global resource comes before the VCB's, so the VCB's is let go first and
      // CheckForDismount takes it again itself.
      vcb->resource.Release();
      g.global_resource.AcquireExclusive(true);
      global_held = true;
      // False means that the VCB has been deleted together with its resource, which then must not
      // be released.
      vcb_held = CheckForDismount(ctx, vcb, false);
    }
    if (vcb_held) vcb->resource.Release();
    if (global_held) g.global_resource.Release();
  }
  if (sl->MajorFunction == IRP_MJ_CREATE && sl->FileObject != nullptr &&
      sl->FileObject->RelatedFileObject == nullptr &&
      (NT_SUCCESS(status) || status == STATUS_WRONG_VOLUME)) {
    // The I/O manager answers this reparse by starting the open over, which then reaches whatever
    // volume is mounted by now. An open relative to another file object cannot move to a new
    // volume and is left out.
    irp->IoStatus.Information = IO_REMOUNT;
    CompleteRequest(ctx, irp, STATUS_REPARSE);
    return STATUS_REPARSE;
  }
  if (IsVerifyFailure(status)) {
    IoSetHardErrorOrVerifyDevice(irp, device);
    CompleteRequest(ctx, irp, status);
    return status;
  }
  ctx->flags &= ~CTX_TOP_LEVEL;
  ctx->flags |= CTX_TOP_LEVEL;
  return FsRtlTryRequest([&] { return DispatchByMajor(ctx, irp, false); },
                         [&](NTSTATUS raised) { return ProcessException(ctx, irp, raised); });
}

// Returns true with the VCB's resource held exclusively, which the caller must release. Returns
// false when the VCB is deleted, and then neither it nor its resource may be touched.
bool CheckForDismount(RequestContext* ctx, Vcb* vcb, bool force) {
  vcb->resource.AcquireExclusive(true);
  if (force || vcb->state == VCB_HOST_UNMOUNTED ||
      (vcb->state == VCB_DISMOUNT_PENDING && vcb->user_reference_count <= 2 &&
       vcb->volume_fcb != nullptr)) {
    PurgeVolume(ctx, vcb, false);
  }
  bool exists;
  bool delete_now = false;
  {
    std::unique_lock m(vcb->mutex);
    if (vcb->state == VCB_DISMOUNTED) {
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      // An earlier dismount left this volume to its remaining users. It can go once no reference
      // is left and the VPB's count is at most 1.
      delete_now = vcb->reference_count == 0 && vcb->vpb->ReferenceCount <= 1;
      IoReleaseVpbSpinLock(irql);
      exists = !delete_now;
    } else if (vcb->reference_count <= kVcbResidualReferences || force) {
      // DismountVcb takes the mutex itself and may delete the VCB with the mutex in it. Unlocking
      // here also keeps the guard from touching it on return.
      m.unlock();
      exists = DismountVcb(ctx, vcb);
      if (!exists) return false;
    } else {
      exists = true;
    }
  }
  // Done outside the block above, as the mutex must be released before the VCB that holds it is
  // destroyed.
  if (delete_now) {
    vcb->resource.Release();
    Vpb* vpb = vcb->vpb;
    DeleteVcb(ctx, vcb);
    IoDereferenceVpb(vpb);
    return false;
  }
  return exists;
}

// Returns only if the volume may be used; every other state raises. A pending dismount refuses all
// requests, a finished one all but creates at this point.
void VerifyVcb(RequestContext* ctx, Vcb* vcb) {
  if (vcb->state == VCB_DISMOUNT_PENDING ||
      (vcb->state == VCB_DISMOUNTED && ctx->major != IRP_MJ_CREATE)) {
    RaiseStatus(ctx, STATUS_FILE_INVALID);
  }
  bool create_without_related =
      ctx->major == IRP_MJ_CREATE &&
      IoGetCurrentIrpStackLocation(ctx->irp)->FileObject->RelatedFileObject == nullptr;
  // A direct create on removable media may be meant for a newly inserted medium, so it asks for a
  // verify and does not fail outright.
  if ((vcb->flags & VCB_REMOVABLE_MEDIA) && create_without_related &&
      (vcb->state == VCB_DISMOUNTED || vcb->state == VCB_NOT_MOUNTED)) {
    IoSetHardErrorOrVerifyDevice(ctx->irp, vcb->vpb->RealDevice);
    RaiseStatus(ctx, STATUS_VERIFY_REQUIRED);
  }
  if (vcb->state == VCB_NOT_MOUNTED) {
    IoSetHardErrorOrVerifyDevice(ctx->irp, vcb->vpb->RealDevice);
    RaiseStatus(ctx, STATUS_WRONG_VOLUME);
  }
  // What gets here is a create that is relative to another file object or on a fixed medium.
  if (vcb->state == VCB_DISMOUNTED) RaiseStatus(ctx, STATUS_FILE_INVALID);
}

// With a context, a failed check raises; without one it returns false, so a caller that passes
// null has to look at the result.
bool VerifyFcbOperation(RequestContext* ctx, Fcb* fcb) {
  Vcb* vcb = fcb->vcb;
  if (ctx != nullptr && ctx->irp != nullptr) {
    FileObject* file = IoGetCurrentIrpStackLocation(ctx->irp)->FileObject;
    // After cleanup a handle allows only close, cleanup, information queries and paging I/O. The
    // paging exception is needed because cached data can still be written after the last handle is
    // closed.
    if (file != nullptr && (file->Flags & FO_CLEANUP_COMPLETE) && ctx->major != IRP_MJ_CLOSE &&
        ctx->major != IRP_MJ_QUERY_INFORMATION && ctx->major != IRP_MJ_CLEANUP &&
        !((ctx->major == IRP_MJ_READ || ctx->major == IRP_MJ_WRITE) &&
          (ctx->irp->Flags & IRP_PAGING_IO))) {
      RaiseStatus(ctx, STATUS_FILE_CLOSED);
    }
  }
  if (vcb->state == VCB_DISMOUNT_PENDING || vcb->state == VCB_DISMOUNTED) {
    if (ctx != nullptr) RaiseStatus(ctx, STATUS_FILE_INVALID);
    return false;
  }
  DeviceObject* real = vcb->vpb->RealDevice;
  if (!(real->Flags & DO_VERIFY_VOLUME)) {
    if (vcb->state == VCB_NOT_MOUNTED && ctx != nullptr) {
      // Sets the flag so that the requests that follow stop for a verify as well, not just this
      // one.
      real->Flags |= DO_VERIFY_VOLUME;
      IoSetHardErrorOrVerifyDevice(ctx->irp, real);
      RaiseStatus(ctx, STATUS_WRONG_VOLUME);
    }
    return true;
  }
  if (ctx != nullptr) {
    IoSetHardErrorOrVerifyDevice(ctx->irp, real);
    RaiseStatus(ctx, STATUS_VERIFY_REQUIRED);
  }
  return false;
}

// The caller holds the VCB's resource. True means that others still use the volume and the
// resource is still held; false means that the VCB is gone.
bool DismountVcb(RequestContext* ctx, Vcb* vcb) {
  {
    std::lock_guard g(vcb->mutex);
    // Set before any teardown, so VerifyVcb and VerifyFcbOperation already turn requests away
    // while the FCBs are taken apart.
    vcb->state = VCB_DISMOUNTED;
  }
  ReleaseBaseFcbs(ctx, vcb);
  PurgeVolume(ctx, vcb, true);
  TeardownUnreferenced(ctx, vcb);
  bool others_use_it;
  Vpb* vpb = vcb->vpb;
  {
    std::lock_guard g(vcb->mutex);
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    vcb->reference_count -= 5;  // the base references
    // With 5 references and a VPB count of 1, the subtraction leaves 0 and the VCB can be deleted
    // below. With 6, one is left and the VCB stays until CheckForDismount finds it unused.
    others_use_it = !(vcb->reference_count == 0 && vpb->ReferenceCount <= 1);
    bool on_device = IoGetDeviceVpb(vpb->RealDevice) == vpb;
    // The old VPB stays with its remaining users, while the device gets a blank one so that
    // another volume can be mounted.
    if (on_device && others_use_it && vcb->spare_vpb != nullptr) {
      Vpb* spare = vcb->spare_vpb;
      // Cleared so that DeleteVcb does not free a block that the device now uses.
      vcb->spare_vpb = nullptr;
      new (spare) Vpb;
      spare->RealDevice = vpb->RealDevice;
      spare->Flags = vpb->Flags & VPB_REMOVE_PENDING;
      vpb->Flags &= ~VPB_MOUNTED;
      // The spare's pool block now belongs to the I/O manager, which frees VPBs by their tag.
      IoSetDeviceVpb(vpb->RealDevice, spare);
    } else if (!others_use_it) {
      if (on_device) {
        vpb->DeviceObject = nullptr;
        vpb->Flags &= ~(VPB_MOUNTED | VPB_LOCKED);
      }
    }
    IoReleaseVpbSpinLock(irql);
  }
  if (!others_use_it) {
    // The resource is part of the VCB, so it must be released before the VCB is deleted.
    vcb->resource.Release();
    DeleteVcb(ctx, vcb);
    IoDereferenceVpb(vpb);
    return false;
  }
  return true;
}

}  // namespace host::nt5
