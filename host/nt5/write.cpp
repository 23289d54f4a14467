// IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS. A cached write goes through the Cache Manager (every
// handle with write access is write-through, so it reaches the formatter before it completes);
// non-cached and paging writes go to the formatter file through the bridge. A write that
// extends a file sizes the formatter file first.
#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"

namespace host::nt5 {

// Carries out write and flush requests against the FCB behind a file object. A write is checked
// first, then runs under the file's main resource, or the volume's file_resource if it has none.
// There its offset is settled, the file is grown if needed, and the data takes one of three
// routes: MDL, cache copy or direct bridge write. File size moves before the data and valid data
// length after it. A flush pushes dirty cached pages out, and these come back here as paging
// writes.
void* TransferBuffer(RequestContext* ctx, Irp* irp);
NTSTATUS TransferFailure(RequestContext* ctx, NTSTATUS fallback);
void InitializeCacheMapOnce(FileObject* file, Fcb* fcb);
void CacheMdlTransfer(RequestContext* ctx, Irp* irp, Fcb* fcb, int64_t offset, uint32_t length,
                      bool write);
bool HeldForOplock(RequestContext* ctx, Irp* irp, Fcb* fcb, OpenType type, NTSTATUS* status);

// Completes the request on each ordinary path and returns the same status. A request held for an
// oplock is returned uncompleted, and a raised status leaves as RaisedStatus once the resource is
// released.
NTSTATUS CommonWrite(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  uint32_t length = sl->Parameters.Write.Length;
  int64_t offset = sl->Parameters.Write.ByteOffset;
  bool paging = (irp->Flags & IRP_PAGING_IO) != 0;
  bool nocache = (irp->Flags & IRP_NOCACHE) != 0 || (file->Flags & FO_NO_INTERMEDIATE_BUFFERING);
  auto finish = [&](NTSTATUS status) {
    CompleteRequest(ctx, irp, status);
    return status;
  };
  // Answered before the file object is decoded, so none of the later checks apply to an empty
  // write.
  if (length == 0) return finish(STATUS_SUCCESS);
  Fcb* fcb;
  Ccb* ccb;
  OpenType type = DecodeFileObject(file, &fcb, &ccb);
  // The type test must come first, because fcb is used only for an object that decoded to an open.
  if (type != UnopenedFileObject && (fcb->vcb->flags & VCB_WRITE_PROTECTED)) {
    return finish(STATUS_MEDIA_WRITE_PROTECTED);
  }
  if (type == UnopenedFileObject || type == UserDirectoryOpen || type == UserVolumeOpen ||
      fcb == fcb->vcb->root_fcb || fcb == fcb->vcb->volume_fcb) {
    return finish(STATUS_INVALID_DEVICE_REQUEST);
  }
  // Paging writes skip this check: they can arrive on a different handle from the one that dirtied
  // the page.
  if (!paging && type == UserFileOpen && !file->WriteAccess) return finish(STATUS_ACCESS_DENIED);
  Vcb* vcb = fcb->vcb;
  // Paging writes are still let through in VCB_HOST_UNMOUNTED, so dirty pages can drain after that
  // change of state.
  if (vcb->state != VCB_MOUNTED && !(paging && vcb->state == VCB_HOST_UNMOUNTED)) {
    return finish(STATUS_TOO_LATE);
  }
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &vcb->file_resource;
  // An ordinary write may grow the file and needs exclusive access. A paging write never changes
  // file_size, and starving exclusive waiters keeps it from queueing behind a thread that may
  // itself be waiting for the page to be written.
  AcquireResource(ctx, resource, false, paging ? kSharedStarveExclusive : kExclusive);
  bool waits_for_oplock = false;
  NTSTATUS status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        NTSTATUS oplock;
        if ((waits_for_oplock = HeldForOplock(ctx, irp, fcb, type, &oplock))) return oplock;
        // Resolved under the resource, so two ordinary appends cannot pick the same offset. With
        // file_size 5000 and length 100, the write covers 5000 to 5099 and end becomes 5100.
        if (offset == FILE_WRITE_TO_END_OF_FILE) offset = fcb->file_size;
        if (offset < 0 || static_cast<uint64_t>(offset) + length > (uint64_t{1} << 62)) {
          return STATUS_INVALID_PARAMETER;
        }
        // The byte-range lock check below reads the offset from the stack location, so the
        // resolved value has to be stored there first.
        sl->Parameters.Write.ByteOffset = offset;
        if (!paging && fcb->file_lock != nullptr &&
            !FsRtlCheckLockForWriteAccess(fcb->file_lock, irp)) {
          return STATUS_FILE_LOCK_CONFLICT;
        }
        int64_t end = offset + length;
        uint32_t n = length;
        if (!paging) {
          if (fcb->file_size < end) {
            // The formatter's file grows first; the FCB's sizes follow only when it did.
            if (!BridgeSetSize(vcb, fcb->key_low, static_cast<uint64_t>(end))) {
              return STATUS_DISK_FULL;
            }
            fcb->last_write_time = KeQuerySystemTime();
            // Both sizes change under the paging resource, so a holder of it never sees one
            // without the other.
            fcb->paging_resource->AcquireExclusive(true);
            // Picks the next multiple of 1024 above end: 5000 / 1024 is 4, which gives 5 * 1024 =
            // 5120.
            if (fcb->allocation_size < end) fcb->allocation_size = (end / 1024 + 1) * 1024;
            fcb->file_size = end;
            fcb->paging_resource->Release();
            if (fcb->nonpaged->section.DataSectionObject != nullptr) {
              // The Cache Manager has to learn the new size before data is copied past the old
              // end.
              CcSetFileSizes(file, {fcb->allocation_size, fcb->file_size, fcb->valid_data_length});
            }
          }
        } else {
          if (offset >= fcb->file_size) return STATUS_SUCCESS;
          // Memory is written in whole pages, so the tail past the end is cut off: with file_size
          // 5000, a 4096-byte write at 4096 moves 904 bytes.
          n = static_cast<uint32_t>(std::min<int64_t>(length, fcb->file_size - offset));
        }
        if (!nocache && (ctx->minor & IRP_MN_MDL)) {
          CacheMdlTransfer(ctx, irp, fcb, offset, n, true);
        } else if (!nocache) {
          InitializeCacheMapOnce(file, fcb);
          void* buffer = TransferBuffer(ctx, irp);
          if (!CcCopyWrite(file, offset, n, CanWait(ctx), buffer)) {
            // The copy returns false only when it would block and the caller cannot wait. Raising
            // runs the handler below, which frees the resource.
            RaiseStatus(ctx, STATUS_CANT_WAIT);
          }
          irp->IoStatus.Information = n;
        } else {
          LockUserBuffer(ctx, n, true);
          void* buffer = TransferBuffer(ctx, irp);
          if (!BridgeWrite(vcb, fcb->key_low, static_cast<uint64_t>(offset), buffer, n)) {
            irp->IoStatus.Information = 0;
            return TransferFailure(ctx, STATUS_DATA_ERROR);
          }
          irp->IoStatus.Information = n;
          // Cached pages of the range would be stale now: drop them.
          if (!paging && fcb->nonpaged->section.DataSectionObject != nullptr) {
            int64_t at = offset;
            CcPurgeCacheSection(&fcb->nonpaged->section, &at, n, false);
          }
        }
        // Reached only after the transfer went through, so a failed write never marks its range as
        // valid.
        if (offset + static_cast<int64_t>(n) > fcb->valid_data_length) {
          fcb->valid_data_length = offset + n;
          if (nocache && fcb->nonpaged->section.DataSectionObject != nullptr) {
            CcSetFileSizes(file, {fcb->allocation_size, fcb->file_size, fcb->valid_data_length});
          }
        }
        FsRtlNotifyFullReportChange(&vcb->notify, fcb->full_name, FILE_NOTIFY_CHANGE_SIZE,
                                    FILE_ACTION_MODIFIED);
        file->Flags |= FO_FILE_SIZE_CHANGED | FO_FILE_MODIFIED;
        if ((file->Flags & FO_SYNCHRONOUS_IO) && !paging) {
          file->CurrentByteOffset = offset + n;
        }
        return STATUS_SUCCESS;
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        resource->Release();
        throw RaisedStatus(raised);
      });
  resource->Release();
  // Held for an oplock break: the request goes on in a worker once the break is over.
  if (waits_for_oplock) return status;
  return finish(status);
}

// A null offset with length 0 flushes the whole section, and the result comes back in the status
// block.
NTSTATUS FlushFile(RequestContext*, Fcb* fcb) {
  IoStatusBlock iosb;
  CcFlushCache(&fcb->nonpaged->section, nullptr, 0, &iosb);
  return iosb.Status;
}

NTSTATUS CommonFlush(RequestContext* ctx, Irp* irp) {
  // The steps below can block, so a request that cannot wait is handed on before anything is
  // acquired.
  if (!CanWait(ctx)) return PostRequest(ctx, irp);
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Fcb* fcb;
  Ccb* ccb;
  OpenType type = DecodeFileObject(sl->FileObject, &fcb, &ccb);
  NTSTATUS status = STATUS_SUCCESS;
  if (type == UserVolumeOpen || type == UserDirectoryOpen) {
    fcb->vcb->resource.AcquireExclusive(true);
    fcb->vcb->resource.Release();
  } else if (type == UserFileOpen) {
    fcb->nonpaged->resource.AcquireExclusive(true);
    status = FsRtlTryRequest(
        [&] {
          // Runs inside the guarded part, so that a status raised by the check still releases the
          // FCB resource.
          VerifyFcbOperation(ctx, fcb);
          return FlushFile(ctx, fcb);
        },
        [&](NTSTATUS raised) -> NTSTATUS {
          fcb->nonpaged->resource.Release();
          throw RaisedStatus(raised);
        });
    fcb->nonpaged->resource.Release();
    if (NT_SUCCESS(status)) sl->FileObject->Flags |= FO_FILE_SIZE_CHANGED;
  }
  CompleteRequest(ctx, irp, status);
  return status;
}

}  // namespace host::nt5
