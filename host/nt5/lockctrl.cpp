// Byte-range locks (IRP_MJ_LOCK_CONTROL through the system's lock package), each file's
// IsFastIoPossible, and the Cache Manager's acquire and release callbacks around the lazy
// writer's paging writes.
#include <new>

#include "host/nt5/fs_procs.h"

namespace host::nt5 {

bool EnsureFileLock(RequestContext* ctx, Fcb* fcb, bool raise) {
  AcquireFcbMutex(fcb);
  if (fcb->file_lock == nullptr) {
    void* block = ExAllocatePoolWithTag(PagedPool, sizeof(FileLock), TAG_FILE_LOCK);
    if (block == nullptr) {
      ReleaseFcbMutex(fcb);
      if (raise) RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
      return false;
    }
    fcb->file_lock = new (block) FileLock;
  }
  ReleaseFcbMutex(fcb);
  return true;
}

void SetFastIoPossible(Fcb* fcb) {
  if (fcb->IsDirectory() || fcb->vcb->state != VCB_MOUNTED) {
    fcb->is_fast_io_possible = 0;
  } else if (fcb->file_lock != nullptr && FsRtlAreThereCurrentFileLocks(fcb->file_lock)) {
    fcb->is_fast_io_possible = 2;
  } else {
    fcb->is_fast_io_possible = 1;
  }
}

NTSTATUS CommonLockControl(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Fcb* fcb;
  Ccb* ccb;
  if (DecodeFileObject(sl->FileObject, &fcb, &ccb) != UserFileOpen) {
    CompleteRequest(ctx, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  VerifyFcbOperation(ctx, fcb);
  EnsureFileLock(ctx, fcb, true);
  CleanupRequestContext(ctx);  // the lock package completes the request
  NTSTATUS status = FsRtlProcessFileLock(fcb->file_lock, irp);
  AcquireFcbMutex(fcb);
  SetFastIoPossible(fcb);
  ReleaseFcbMutex(fcb);
  return status;
}

bool AcquireForLazyWrite(void* context, bool wait) {
  auto* fcb = static_cast<Fcb*>(context);
  IoSetTopLevelIrp(TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &fcb->vcb->file_resource;
  bool ok = resource->AcquireShared(wait);
  if (!ok) IoSetTopLevelIrp(nullptr);
  return ok;
}

void ReleaseFromLazyWrite(void* context) {
  auto* fcb = static_cast<Fcb*>(context);
  IoSetTopLevelIrp(nullptr);
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &fcb->vcb->file_resource;
  resource->Release();
}

}  // namespace host::nt5
