// Request contexts: what each request may do (block or not), its volume and its place among the
// thread's top-level requests; raised statuses turned into completions, verifications or
// postings; posting to worker threads with a per-volume limit; user buffers.
#include <algorithm>
#include <new>
#include <vector>

#include "host/nt5/fs_procs.h"

namespace host::nt5 {
namespace {

// The top-level records this thread installed, newest last: a thread's top-level value is one
// of this driver's records only when it is in here.
thread_local std::vector<TopLevelRecord*> t_records;

// The pointer is looked up in this thread's list before its signature is read. A top-level value
// may be a real IRP or a small constant set by another component, which must not be read as a
// record.
bool IsOurRecord(Irp* value) {
  auto* record = reinterpret_cast<TopLevelRecord*>(value);
  return std::find(t_records.begin(), t_records.end(), record) != t_records.end() &&
         record->signature == 0x53464443;
}

// The statuses for which ProcessException looks at the device kept for the thread, to verify the
// volume or show a pop-up; other failures simply complete the request.
bool IsHardError(NTSTATUS s) {
  return s == STATUS_VERIFY_REQUIRED || s == STATUS_WRONG_VOLUME ||
         s == STATUS_NO_MEDIA_IN_DEVICE || s == STATUS_UNRECOGNIZED_MEDIA ||
         s == STATUS_MEDIA_WRITE_PROTECTED || s == STATUS_DEVICE_NOT_READY ||
         s == STATUS_IO_TIMEOUT;
}

void WorkerRoutine(void* parameter);

}  // namespace

// With raise set the result is not null, as a failed allocation leaves by exception; without it
// the caller must test the result.
void* AllocatePool(PoolType type, size_t size, uint32_t tag, bool raise) {
  void* block = ExAllocatePoolWithTag(type, size, tag);
  if (block == nullptr && raise) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  return block;
}

// Builds the context from the IRP's current stack location and raises instead of returning null. A
// request that may not block gets CTX_FORCE_POST, so that STATUS_CANT_WAIT later sends it to a
// worker thread.
RequestContext* CreateRequestContext(Irp* irp, bool wait) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  DeviceObject* device = sl->DeviceObject;
  bool fs_device = device == Globals().file_system_device;
  // Volume invalidation is the one control that comes through a handle of the file-system
  // device.
  bool invalidate = sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
                    sl->MinorFunction == IRP_MN_USER_FS_REQUEST &&
                    sl->Parameters.DeviceIoControl.IoControlCode == FSCTL_INVALIDATE_VOLUMES;
  // A handle of the file-system device serves for create, cleanup, close and the invalidation
  // control. The rest is refused before the context is allocated, so there is nothing to free.
  if (fs_device && sl->FileObject != nullptr && sl->MajorFunction != IRP_MJ_CREATE &&
      sl->MajorFunction != IRP_MJ_CLOSE && sl->MajorFunction != IRP_MJ_CLEANUP && !invalidate) {
    ExRaiseStatus(STATUS_INVALID_DEVICE_REQUEST);
  }
  void* block = AllocatePool(NonPagedPool, sizeof(RequestContext), TAG_REQUEST_CONTEXT, true);
  auto* ctx = new (block) RequestContext;
  ctx->irp = irp;
  if (sl->FileObject != nullptr) ctx->real_device = sl->FileObject->DeviceObject;
  // The volume stays null for the file-system device; create, cleanup and close test for that and
  // complete at once.
  if (!fs_device) ctx->vcb = VcbOfDevice(device);
  ctx->major = sl->MajorFunction;
  ctx->minor = sl->MinorFunction;
  ctx->flags |= wait ? CTX_WAIT : CTX_FORCE_POST;
  return ctx;
}

// Makes the context the thread's current request, or joins it to the one already there. With no
// top-level value it becomes top level and installs its record; over a foreign value it installs a
// record without being top level; over one of this driver's records it only points to that
// record's context.
void InstallTopLevel(RequestContext* ctx) {
  if (ctx->flags & CTX_TOP_LEVEL_INSTALLED) return;
  Irp* current = IoGetTopLevelIrp();
  if (current == nullptr) ctx->flags |= CTX_TOP_LEVEL;
  if ((ctx->flags & CTX_TOP_LEVEL) || !IsOurRecord(current)) {
    // The record lives inside the context, so the context must not be freed before
    // CleanupRequestContext has taken it off the thread.
    TopLevelRecord* record = &ctx->top_level_storage;
    record->signature = 0x53464443;
    record->previous = current;
    record->context = ctx;
    t_records.push_back(record);
    IoSetTopLevelIrp(reinterpret_cast<Irp*>(record));
    ctx->top_level_record = record;
    ctx->flags |= CTX_TOP_LEVEL_INSTALLED;
    ctx->top_level = ctx;
  } else {
    ctx->top_level = reinterpret_cast<TopLevelRecord*>(current)->context;
  }
}

// Restores the thread's former top-level value and then frees the context unless it is on the
// stack or kept. It must run on the thread that installed the record, because t_records belongs to
// the thread. A kept context can be installed again elsewhere.
void CleanupRequestContext(RequestContext* ctx) {
  if (ctx->flags & CTX_TOP_LEVEL_INSTALLED) {
    TopLevelRecord* record = ctx->top_level_record;
    IoSetTopLevelIrp(record->previous);
    auto it = std::find(t_records.begin(), t_records.end(), record);
    if (it != t_records.end()) t_records.erase(it);
    ctx->top_level_record = nullptr;
    ctx->flags &= ~(CTX_TOP_LEVEL_INSTALLED | CTX_TOP_LEVEL);
    ctx->top_level = nullptr;
  }
  if (ctx->flags & (CTX_DONT_DELETE | CTX_ON_STACK)) return;
  ctx->~RequestContext();
  ExFreePoolWithTag(ctx, TAG_REQUEST_CONTEXT);
}

// Ends the context, the IRP or both; either may be null. The context goes first and the IRP is
// completed last, and the caller may use neither afterwards.
void CompleteRequest(RequestContext* ctx, Irp* irp, NTSTATUS status) {
  if (ctx != nullptr) {
    ctx->flags &= ~CTX_DONT_DELETE;
    CleanupRequestContext(ctx);
  }
  if (irp != nullptr) {
    // A failed input operation reports no bytes, whatever count was stored before the failure.
    if (NT_ERROR(status) && (irp->Flags & IRP_INPUT_OPERATION)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, 1);
  }
}

void RaiseStatus(RequestContext* ctx, NTSTATUS status, bool normalize) {
  if (normalize) status = FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR);
  // Kept in the context because ProcessException prefers it to the status it is handed.
  if (ctx != nullptr) ctx->exception_status = status;
  ExRaiseStatus(status);
}

// Returns false only with no_wait. Otherwise a busy resource raises STATUS_CANT_WAIT when the
// request may not block: a create without CTX_WAIT then ends in ProcessException, which posts it,
// and it is tried again in a worker that may wait.
bool AcquireResource(RequestContext* ctx, Eresource* resource, bool no_wait, ResourceKind kind) {
  bool wait = !no_wait && (ctx == nullptr || CanWait(ctx));
  bool ok = kind == kExclusive ? resource->AcquireExclusive(wait) : resource->AcquireShared(wait);
  if (!ok && !no_wait) RaiseStatus(ctx, STATUS_CANT_WAIT);
  return ok;
}

// Turns a raised status into a posting, a retry, a verification, a pop-up or a plain completion,
// tested in that order. After most of these the context is gone, so callers go by the returned
// status alone.
NTSTATUS ProcessException(RequestContext* ctx, Irp* irp, NTSTATUS status) {
  if (ctx == nullptr) {
    if (irp != nullptr) CompleteRequest(nullptr, irp, status);
    return status;
  }
  if (ctx->exception_status == STATUS_SUCCESS) ctx->exception_status = status;
  status = ctx->exception_status;
  // A request nested in another one completes with its failure and leaves recovery to the outer
  // request; writes go through the full handling.
  if (!(ctx->flags & CTX_TOP_LEVEL) && ctx->major != IRP_MJ_WRITE) {
    CompleteRequest(ctx, irp, status);
    return status;
  }
  if (status == STATUS_CANT_WAIT && (ctx->flags & CTX_FORCE_POST)) return PostRequest(ctx, irp);
  // The IRP is not completed here: a pending request has another owner, and STATUS_CANT_WAIT makes
  // the loop in RunPosted dispatch it again.
  if (status == STATUS_PENDING || status == STATUS_CANT_WAIT) return status;
  ctx->flags &= ~CTX_DONT_DELETE;
  if (irp != nullptr) irp->IoStatus.Status = status;
  if (IsHardError(status)) {
    DeviceObject* device = IoGetHardErrorOrVerifyDevice();
    // Cleared once read, so that a later error does not find this device.
    IoSetHardErrorOrVerifyDevice(irp, nullptr);
    if (status == STATUS_VERIFY_REQUIRED) {
      if (device == nullptr) {
        CompleteRequest(ctx, irp, STATUS_DRIVER_INTERNAL_ERROR);
        return STATUS_DRIVER_INTERNAL_ERROR;
      }
      return PerformVerify(ctx, irp, device);
    }
    if (!(ctx->flags & CTX_NO_POPUP) && device != nullptr && irp != nullptr) {
      // The user is told; the pop-up's answer completes the request.
      IoMarkIrpPending(irp);
      irp->IoStatus.Information = 0;
      FileObject* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
      Vpb* vpb = file != nullptr ? IoGetFileObjectVpb(file) : nullptr;
      IoRaiseHardError(irp, vpb != nullptr ? vpb : IoGetDeviceVpb(device), device);
      // Only the context ends here; the null IRP leaves the real one to the pop-up.
      CompleteRequest(ctx, nullptr, status);
      return STATUS_PENDING;
    }
  }
  CompleteRequest(ctx, irp, status);
  return status;
}

namespace {

// Lets go of the FCB a create holds across an oplock break.
void ReleaseFcbBeingOpened(RequestContext* ctx) {
  if (ctx->major != IRP_MJ_CREATE || ctx->fcb_being_opened == nullptr) return;
  bool removed;
  Fcb* fcb = ctx->fcb_being_opened;
  // Cleared before the release, so that a second call, as from OplockPrepost and then
  // OplockComplete, does nothing.
  ctx->fcb_being_opened = nullptr;
  fcb->nonpaged->resource.Release();
  TeardownFcb(ctx, fcb, &removed);
}

// The first half of a posting: what the request needs to go on in another thread.
void PreparePost(RequestContext* ctx, Irp* irp) {
  ReleaseFcbBeingOpened(ctx);
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  bool transfer = (ctx->major == IRP_MJ_READ || ctx->major == IRP_MJ_WRITE) &&
                  !(ctx->minor & IRP_MN_MDL);
  bool listing = ctx->major == IRP_MJ_DIRECTORY_CONTROL &&
                 ctx->minor == IRP_MN_QUERY_DIRECTORY;
  // The caller's buffer is described by an MDL while still in the caller's thread, because a
  // worker runs in another process and could not use the user address.
  if ((transfer || listing) && irp->MdlAddress == nullptr) {
    uint32_t length = transfer ? sl->Parameters.Read.Length : sl->Parameters.QueryDirectory.Length;
    LockUserBuffer(ctx, length, false);
  }
  // The context outlives the cleanup, which only takes its record off this thread; RunPosted
  // installs it on the worker's.
  ctx->flags |= CTX_DONT_DELETE;
  CleanupRequestContext(ctx);
  IoMarkIrpPending(irp);
}

// The second half: onto the volume's overflow queue or a worker thread.
void QueuePost(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->FileObject != nullptr && ctx->vcb != nullptr) {
    ctx->post_queue = ctx->vcb->posting;
    PostQueue& q = *ctx->post_queue;
    std::lock_guard g(q.lock);
    // At most three posted requests per volume run at once: the first three find counts of 0, 1
    // and 2 and go to a worker, the fourth finds 3 and waits in the overflow queue. Requests
    // without a file object or volume are not counted.
    if (q.posted_requests > 2) {
      q.overflow_queue.push_back(ctx);
      ++q.overflow_count;
      return;
    }
    ++q.posted_requests;
  }
  ExInitializeWorkItem(&ctx->work_item, WorkerRoutine, ctx);
  ExQueueWorkItem(&ctx->work_item, CriticalWorkQueue);
}

}  // namespace

// After this the context and the IRP belong to the worker, which may already have completed them.
NTSTATUS PostRequest(RequestContext* ctx, Irp* irp) {
  PreparePost(ctx, irp);
  QueuePost(ctx, irp);
  return STATUS_PENDING;
}

// The oplock package calls this before it makes the request wait; the second half of the posting
// follows in OplockComplete.
void OplockPrepost(void* context, Irp* irp) {
  PreparePost(static_cast<RequestContext*>(context), irp);
}

// Called when the break is over. A failed wait completes the request; otherwise it is queued and
// dispatched again from its start.
void OplockComplete(void* context, Irp* irp) {
  auto* ctx = static_cast<RequestContext*>(context);
  if (NT_ERROR(irp->IoStatus.Status)) {
    CompleteRequest(ctx, irp, irp->IoStatus.Status);
    return;
  }
  ReleaseFcbBeingOpened(ctx);
  QueuePost(ctx, irp);
}

namespace {

// A worker may block, so the flags turn from posting to waiting before the request is dispatched.
void RunPosted(RequestContext* ctx) {
  Irp* irp = ctx->irp;
  ctx->flags |= CTX_IN_WORKER | CTX_TOP_LEVEL | CTX_WAIT;
  ctx->flags &= ~(CTX_FORCE_POST | CTX_DONT_DELETE);
  KeEnterCriticalRegion();
  InstallTopLevel(ctx);
  ctx->flags |= CTX_TOP_LEVEL;
  for (;;) {
    // Reset for each pass, as ProcessException would otherwise report the status of the pass
    // before.
    ctx->exception_status = STATUS_SUCCESS;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    NTSTATUS status = FsRtlTryRequest([&] { return DispatchByMajor(ctx, irp, true); },
                                      [&](NTSTATUS raised) {
                                        return ProcessException(ctx, irp, raised);
                                      });
    if (status != STATUS_CANT_WAIT) break;
  }
  KeLeaveCriticalRegion();
}

// Runs its own request and then those waiting in the overflow queue, keeping its place in
// posted_requests meanwhile. The place is given up under the lock that found the queue empty, so
// no request can slip in between and be left waiting.
void WorkerRoutine(void* parameter) {
  auto* ctx = static_cast<RequestContext*>(parameter);
  // The context may be gone once its request completes: keep the counters at hand.
  std::shared_ptr<PostQueue> q = std::move(ctx->post_queue);
  RunPosted(ctx);
  if (!q) return;
  for (;;) {
    RequestContext* next = nullptr;
    {
      std::lock_guard g(q->lock);
      if (q->overflow_queue.empty()) {
        --q->posted_requests;
        return;
      }
      next = q->overflow_queue.front();
      q->overflow_queue.pop_front();
      --q->overflow_count;
    }
    next->post_queue.reset();
    RunPosted(next);
  }
}

}  // namespace

// Gives the IRP an MDL for its user buffer unless it has one. A known buffer length must cover the
// request: 4096 bytes against a length of 512 are refused, while a length of 0 skips the test. The
// raise flag chooses between raising and returning the failure.
NTSTATUS LockUserBuffer(RequestContext* ctx, uint32_t length, bool raise) {
  Irp* irp = ctx->irp;
  if (irp->MdlAddress != nullptr) return STATUS_SUCCESS;
  void* buffer = irp->UserBuffer;
  if (buffer == nullptr && length != 0) {
    if (raise) RaiseStatus(ctx, STATUS_INVALID_USER_BUFFER);
    return STATUS_INVALID_USER_BUFFER;
  }
  // The buffer is probed for the access the transfer needs: a read writes into it, a write
  // only reads it, so a write's buffer need not be writable.
  if (length > irp->user_buffer_length && irp->user_buffer_length != 0) {
    if (raise) RaiseStatus(ctx, STATUS_INVALID_USER_BUFFER);
    return STATUS_INVALID_USER_BUFFER;
  }
  irp->MdlAddress = IoAllocateMdl(buffer, length);
  if (irp->MdlAddress == nullptr) {
    if (raise) RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// True only for a create with neither a name nor a related file object, that is, an open of the
// volume itself.
bool IsRawMountAllowed(RequestContext* ctx) {
  if (ctx->major != IRP_MJ_CREATE || ctx->irp == nullptr) return false;
  FileObject* file = IoGetCurrentIrpStackLocation(ctx->irp)->FileObject;
  return file != nullptr && file->FileName.empty() && file->RelatedFileObject == nullptr;
}

}  // namespace host::nt5
