// IRP_MJ_CLEANUP (the last handle of a file object is closed) and IRP_MJ_CLOSE (its last
// reference goes), with the asynchronous close queue (closes that could not take their locks)
// and the delayed close queue (the last close of a file or directory waits there, so that a file
// reopened at once finds its FCB, its cache and its formatter file id).
#include <new>

#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"

namespace host::nt5 {
namespace {

// Takes the volume's resource shared and then the FCB's exclusive. With no_wait a busy resource
// gives false before any count has changed, so the caller can queue the same close with the same
// user_references and have it run later. Without no_wait both locks are waited for. After true the
// FCB may be gone and must not be touched.
bool CloseFcb(RequestContext* ctx, Vcb* vcb, Fcb* fcb, uint32_t user_references, bool no_wait) {
  if (!vcb->resource.AcquireShared(!no_wait)) return false;
  if (!fcb->nonpaged->resource.AcquireExclusive(!no_wait)) {
    vcb->resource.Release();
    return false;
  }
  {
    // The counts of the FCB and the volume fall together under the mutex CompleteOpen raised them
    // under. A close with a Ccb passes user_references 1, so a file opened once goes from 1 and 1
    // to 0 and 0; without a Ccb only the plain references fall.
    std::lock_guard m(vcb->mutex);
    --fcb->reference_count;
    fcb->user_reference_count -= user_references;
    --vcb->reference_count;
    vcb->user_reference_count -= user_references;
  }
  // The resource lives in the FCB: release it before a teardown may free it.
  fcb->nonpaged->resource.Release();
  bool removed;
  TeardownFcb(ctx, fcb, &removed);
  vcb->resource.Release();
  return true;
}

// The null volume makes RunCloses serve the queues of all volumes and clear the worker flag at the
// end.
void CloseWorker(DeviceObject*, void*) { RunCloses(nullptr); }

// There is a single work item for all closes, so the caller must first have turned
// close_worker_queued from false to true under global_mutex; otherwise the item could be queued
// while it is still pending.
void StartWorker() {
  FsGlobalData& g = Globals();
  IoQueueWorkItem(g.close_work_item, CloseWorker, DelayedWorkQueue, nullptr);
}

// Puts a close off in one of two forms: a small entry on the delayed queue, or the request context
// itself on the asynchronous queue, which also serves when no entry can be allocated. Either way
// the context no longer belongs to the caller when this returns.
void QueueClose(RequestContext* ctx, Fcb* fcb, uint32_t user_references, bool delayed) {
  FsGlobalData& g = Globals();
  DelayedCloseEntry* entry = nullptr;
  if (delayed) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(DelayedCloseEntry), TAG_DELAYED_CLOSE);
    if (block != nullptr) entry = new (block) DelayedCloseEntry;
  }
  bool start = false;
  if (entry != nullptr) {
    entry->fcb = fcb;
    entry->user_references = user_references;
    // Copied now, because CleanupRequestContext on the next line may free the context.
    entry->real_device = ctx->real_device;
    CleanupRequestContext(ctx);  // not kept: the entry stands for the close
    std::lock_guard l(g.global_mutex);
    g.delayed_close_queue.push_back(entry);
    // With a maximum of 8, for example, the ninth entry sets the reduce flag, and the worker then
    // closes the oldest entries until min_delayed_closes are left.
    if (g.delayed_close_queue.size() > g.max_delayed_closes) {
      g.reduce_delayed_closes = true;
      if (!g.close_worker_queued) start = g.close_worker_queued = true;
    }
  } else {
    // With this flag CleanupRequestContext takes the context off the thread's top-level records
    // but does not free it, so it can serve as the queue entry. It is pushed last, since a worker
    // may take it as soon as the lock is free.
    ctx->flags |= CTX_DONT_DELETE;
    CleanupRequestContext(ctx);
    ctx->close_fcb = fcb;
    ctx->close_user_references = user_references;
    std::lock_guard l(g.global_mutex);
    g.async_close_queue.push_back(ctx);
    if (!g.close_worker_queued) start = g.close_worker_queued = true;
  }
  if (start) StartWorker();
}

// At most one of the two is set; both null means that nothing is left to close.
struct QueuedClose {
  RequestContext* context = nullptr;
  DelayedCloseEntry* entry = nullptr;
};

// Takes one close off the queues, asynchronous ones first. For a given volume its delayed closes
// are taken whatever the limits say; for the worker they are taken only while the queue is being
// reduced.
QueuedClose RemoveClose(Vcb* vcb) {
  FsGlobalData& g = Globals();
  std::lock_guard l(g.global_mutex);
  QueuedClose out;
  for (auto it = g.async_close_queue.begin(); it != g.async_close_queue.end(); ++it) {
    if (vcb == nullptr || (*it)->close_fcb->vcb == vcb) {
      out.context = *it;
      g.async_close_queue.erase(it);
      return out;
    }
  }
  if (vcb != nullptr ||
      (g.reduce_delayed_closes && g.delayed_close_queue.size() > g.min_delayed_closes)) {
    for (auto it = g.delayed_close_queue.begin(); it != g.delayed_close_queue.end(); ++it) {
      if (vcb == nullptr || (*it)->fcb->vcb == vcb) {
        out.entry = *it;
        g.delayed_close_queue.erase(it);
        return out;
      }
    }
  }
  // The flags are cleared under the same lock that found nothing to do. A close queued afterwards
  // therefore sees no worker and starts one, and none is left behind.
  if (vcb == nullptr) {
    g.close_worker_queued = false;
    g.reduce_delayed_closes = false;
  }
  return out;
}

}  // namespace

size_t QueuedCloses(bool delayed) {
  FsGlobalData& g = Globals();
  std::lock_guard l(g.global_mutex);
  return delayed ? g.delayed_close_queue.size() : g.async_close_queue.size();
}

// Runs queued closes until RemoveClose finds no more, for one volume or for all. CompleteOpen
// calls it for a volume it is about to lock, so that waiting closes give up their references.
void RunCloses(Vcb* for_vcb) {
  FsGlobalData& g = Globals();
  KeEnterCriticalRegion();
  for (QueuedClose item = RemoveClose(for_vcb); item.context || item.entry;
       item = RemoveClose(for_vcb)) {
    RequestContext stack_context;
    RequestContext* ctx;
    Fcb* fcb;
    uint32_t user_references;
    if (item.context != nullptr) {
      ctx = item.context;
      fcb = ctx->close_fcb;
      user_references = ctx->close_user_references;
      // The context came from the asynchronous queue; without the flag the cleanup at the end of
      // the pass frees it.
      ctx->flags &= ~CTX_DONT_DELETE;
    } else {
      ctx = &stack_context;
      // A delayed close kept no context, so one on the stack stands in, and CTX_ON_STACK keeps the
      // cleanup from freeing it.
      ctx->flags = CTX_ON_STACK | CTX_WAIT;
      ctx->major = IRP_MJ_CLOSE;
      fcb = item.entry->fcb;
      user_references = item.entry->user_references;
      ctx->real_device = item.entry->real_device;
      item.entry->~DelayedCloseEntry();
      ExFreePoolWithTag(item.entry, TAG_DELAYED_CLOSE);
    }
    // Read before CloseFcb, which may free the FCB.
    Vcb* vcb = fcb->vcb;
    ctx->vcb = vcb;
    ctx->irp = nullptr;
    ctx->flags |= CTX_IN_WORKER | CTX_TOP_LEVEL | CTX_WAIT;
    // A call for one volume runs inside another request of this thread, so it joins that request's
    // top-level record instead of installing its own as top level.
    if (for_vcb != nullptr) ctx->flags &= ~(CTX_TOP_LEVEL | CTX_TOP_LEVEL_INSTALLED);
    InstallTopLevel(ctx);
    bool global = false;
    // An unmounted volume without handles may be ready to go, which needs the global resource. The
    // state is read without it and again once it is held, because it may change during the wait.
    if (for_vcb == nullptr && vcb->state != VCB_MOUNTED &&
        vcb->state != VCB_MOUNT_IN_PROGRESS && vcb->cleanup_count == 0) {
      g.global_resource.AcquireExclusive(true);
      global = true;
      if (vcb->state == VCB_MOUNTED || vcb->state == VCB_MOUNT_IN_PROGRESS ||
          vcb->cleanup_count != 0) {
        g.global_resource.Release();
        global = false;
      }
    }
    CloseFcb(ctx, vcb, fcb, user_references, false);
    if (global) {
      // On true the volume's resource is still held and is released here; on false the volume is
      // not touched again.
      if (CheckForDismount(ctx, vcb, false)) vcb->resource.Release();
      g.global_resource.Release();
    }
    CleanupRequestContext(ctx);
  }
  KeLeaveCriticalRegion();
}

// Completes the IRP first and then chooses: delay the close, do it now, or queue it when a lock is
// busy. The caller gets success on each path.
NTSTATUS CommonClose(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Vcb* vcb = ctx->vcb;
  Fcb* fcb;
  Ccb* ccb;
  OpenType type = vcb != nullptr ? DecodeFileObject(sl->FileObject, &fcb, &ccb) : UnopenedFileObject;
  if (type == UnopenedFileObject) {
    CompleteRequest(ctx, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  // The request is done with its IRP: the close runs on from the context alone.
  irp->IoStatus.Status = STATUS_SUCCESS;
  // After this the IRP and its stack location must not be used; the file object was decoded
  // before.
  IoCompleteRequest(irp, 1);
  ctx->irp = nullptr;
  uint32_t user_references = 0;
  bool dismounting = false;
  if (ccb != nullptr) {
    user_references = 1;
    dismounting = (ccb->flags & CCB_DISMOUNT_ON_CLOSE) != 0;
    DeleteCcb(ccb);
  }
  if (dismounting && fcb == vcb->volume_fcb && vcb->state != VCB_DISMOUNTED) {
    std::lock_guard m(vcb->mutex);
    // Tested again under the mutex. Leaving VCB_MOUNTED also keeps the close out of the delayed
    // queue and leads it to the global resource below.
    if (vcb->state == VCB_MOUNTED || vcb->state == VCB_DISMOUNT_PENDING) {
      vcb->state = VCB_DISMOUNT_PENDING;
    }
  }
  // The last reference to a file or directory on a mounted volume is not dropped yet: the queue
  // entry keeps it, and with it the FCB.
  if (!dismounting && vcb->state == VCB_MOUNTED && fcb->reference_count == 1 &&
      (type == UserDirectoryOpen || type == UserFileOpen)) {
    QueueClose(ctx, fcb, user_references, true);
    return STATUS_SUCCESS;
  }
  FsGlobalData& g = Globals();
  bool global = false;
  if ((vcb->cleanup_count == 0 || dismounting) && vcb->state != VCB_MOUNTED) {
    g.global_resource.AcquireExclusive(true);
    global = true;
    if (vcb->state == VCB_MOUNTED || vcb->state == VCB_MOUNT_IN_PROGRESS ||
        (vcb->cleanup_count != 0 && !dismounting) || !(ctx->flags & CTX_TOP_LEVEL_INSTALLED)) {
      g.global_resource.Release();
      global = false;
    }
  }
  // The drive is taken before the dismount checks: the volume may be gone after them.
  DriveRecord* drive = dismounting ? ReferenceVolumeDrive(vcb) : nullptr;
  bool queued = false;
  // A close does not wait here for its locks. After QueueClose the context belongs to the queue,
  // which is why the final cleanup is skipped then.
  if (!CloseFcb(ctx, vcb, fcb, user_references, true)) {
    QueueClose(ctx, fcb, user_references, false);
    queued = true;
  } else if (global || dismounting) {
    if (CheckForDismount(ctx, vcb, dismounting)) vcb->resource.Release();
  }
  if (global) g.global_resource.Release();
  if (dismounting) {
    // The unmount's write-back needs the driver's locks: none of them is held while it runs.
    RunVolumeOpAndWait(drive, OP_UNMOUNT, control::opf::OPF_EJECT);
    ReleaseVolumeDrive(drive);
  }
  if (!queued) CleanupRequestContext(ctx);
  return STATUS_SUCCESS;
}

NTSTATUS CommonCleanup(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  Vcb* vcb = ctx->vcb;
  Fcb* fcb = nullptr;
  Ccb* ccb = nullptr;
  OpenType type = vcb != nullptr ? DecodeFileObject(file, &fcb, &ccb) : UnopenedFileObject;
  if (type < UserVolumeOpen) {
    CompleteRequest(ctx, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  if (fcb->main_resource != nullptr) {
    // The exclusive lock waits out requests that hold the main resource, so the flag does not
    // appear in the middle of one.
    fcb->main_resource->AcquireExclusive(true);
    file->Flags |= FO_CLEANUP_COMPLETE;
    fcb->main_resource->Release();
  } else {
    file->Flags |= FO_CLEANUP_COMPLETE;
  }
  fcb->nonpaged->resource.AcquireExclusive(true);
  if (type == UserDirectoryOpen) {
    FsRtlNotifyCleanup(&vcb->notify, ccb);
  } else if (type == UserFileOpen) {
    // The handle's oplock, byte-range locks and cache map end here, and then fast I/O is decided
    // anew, since it depends on them.
    FsRtlCheckOplock(&fcb->oplock, irp, nullptr, nullptr, nullptr);
    if (fcb->file_lock != nullptr) FsRtlFastUnlockAll(fcb->file_lock, file);
    CcUninitializeCacheMap(file, nullptr);
    AcquireFcbMutex(fcb);
    SetFastIoPossible(fcb);
    ReleaseFcbMutex(fcb);
  }
  bool purge = false;
  bool unlocked = false;
  {
    std::lock_guard m(vcb->mutex);
    --fcb->cleanup_count;
    --vcb->cleanup_count;
    if (!fcb->IsDirectory() && fcb->key_low != 0 && fcb != vcb->volume_fcb) {
      // While the formatter has the file open more than once, one open is closed. The last one is
      // only committed and stays open, so that a file reopened at once finds its id.
      if (fcb->formatter_open_count >= 2) {
        BridgeCloseOnce(vcb, fcb);
      } else {
        BridgeCommit(vcb, fcb->key_low, fcb);
      }
    }
    // The deletion waits for the last handle. A file's remaining formatter open is closed before
    // its name is deleted; when the deletion fails, the pending flag stays and nothing is
    // reported.
    if ((fcb->state & FCB_DELETE_PENDING) && !(fcb->state & FCB_DELETED) &&
        fcb->cleanup_count == 0) {
      bool deleted = false;
      if (fcb->key_high == kDirectoryKeyHigh && fcb->key_low != 0) {
        deleted = BridgeDeleteDir(vcb, fcb->full_name);
      } else if (!fcb->IsDirectory() && fcb->key_low != 0 && fcb->formatter_open_count == 1) {
        BridgeCloseOnce(vcb, fcb);
        deleted = BridgeDelete(vcb, fcb->full_name);
      }
      if (deleted) {
        fcb->state = (fcb->state & ~FCB_DELETE_PENDING) | FCB_DELETED;
        FsRtlNotifyFullReportChange(&vcb->notify, fcb->full_name, FILE_NOTIFY_CHANGE_FILE_NAME,
                                    FILE_ACTION_REMOVED);
      }
    }
    if (vcb->cleanup_count == 0 && vcb->state == VCB_NOT_MOUNTED) purge = true;
    // The volume lock ends with the handle that took it, undoing both marks CompleteOpen set: the
    // one in the VPB, under its spin lock, and the volume's own.
    if (vcb->lock_file_object == file) {
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      vcb->vpb->Flags &= ~VPB_LOCKED;
      IoReleaseVpbSpinLock(irql);
      vcb->flags &= ~VCB_LOCKED;
      vcb->lock_file_object = nullptr;
      unlocked = true;
    }
  }
  IoRemoveShareAccess(file, &fcb->share_access);
  fcb->nonpaged->resource.Release();
  if (unlocked) FsRtlNotifyVolumeEvent(file, FSRTL_VOLUME_UNLOCK);
  // The purge comes after the FCB's resource is released, because the global and volume resources
  // are taken before an FCB's, never while one is held here.
  if (purge) {
    FsGlobalData& g = Globals();
    g.global_resource.AcquireExclusive(true);
    vcb->resource.AcquireExclusive(true);
    PurgeVolume(ctx, vcb, false);
    vcb->resource.Release();
    g.global_resource.Release();
  }
  CompleteRequest(ctx, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

}  // namespace host::nt5
