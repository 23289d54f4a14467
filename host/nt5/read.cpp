// IRP_MJ_READ. A cached read is served by the Cache Manager, whose paging reads come back here
// as non-cached reads; those read the formatter file through the bridge.
#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"

namespace host::nt5 {

namespace {

bool IsDeviceStateStatus(NTSTATUS s) {
  return s == STATUS_DEVICE_NOT_READY || s == STATUS_IO_TIMEOUT ||
         s == STATUS_MEDIA_WRITE_PROTECTED || s == STATUS_NO_MEDIA_IN_DEVICE ||
         s == STATUS_VERIFY_REQUIRED || s == STATUS_UNRECOGNIZED_MEDIA || s == STATUS_WRONG_VOLUME;
}

}  // namespace

// The caller's buffer of a transfer (raises when there is none).
void* TransferBuffer(RequestContext* ctx, Irp* irp) {
  void* buffer = IrpBuffer(irp);
  if (buffer == nullptr) RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
  return buffer;
}

// Answers the status of a failed formatter transfer, raising those the request's top level
// must see (pop-up and verification).
NTSTATUS TransferFailure(RequestContext* ctx, NTSTATUS fallback) {
  NTSTATUS status = fallback;
  if (IsDeviceStateStatus(status)) RaiseStatus(ctx, status);
  return FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR);
}

void InitializeCacheMapOnce(FileObject* file, Fcb* fcb) {
  if (CcIsFileCached(file)) return;
  CcFileSizes sizes{fcb->allocation_size, fcb->file_size, fcb->valid_data_length};
  CcInitializeCacheMap(file, &fcb->nonpaged->section, sizes, false, &Globals().cache_callbacks,
                       fcb);
  CcSetAdditionalCacheAttributes(file, true, false);
}

// An MDL request through the cache: the caller reads or fills the cached pages in place until
// it completes the request.
void CacheMdlTransfer(RequestContext* ctx, Irp* irp, Fcb* fcb, int64_t offset, uint32_t length,
                      bool write) {
  FileObject* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  InitializeCacheMapOnce(file, fcb);
  IoStatusBlock iosb;
  Mdl* chain = nullptr;
  if (write) {
    CcPrepareMdlWrite(file, offset, length, &chain, &iosb);
  } else {
    CcMdlRead(file, offset, length, &chain, &iosb);
  }
  irp->MdlAddress = chain;
  if (!NT_SUCCESS(iosb.Status)) RaiseStatus(ctx, iosb.Status, true);
  irp->IoStatus.Information = iosb.Information;
}

// Lets the file's oplocks see a transfer of a user file open; true when the request waits for
// an oplock break (it goes on in a worker once the break is over).
bool HeldForOplock(RequestContext* ctx, Irp* irp, Fcb* fcb, OpenType type, NTSTATUS* status) {
  if (type != UserFileOpen) return false;
  *status = FsRtlCheckOplock(&fcb->oplock, irp, ctx, OplockComplete, OplockPrepost);
  return *status != STATUS_SUCCESS;
}

NTSTATUS CommonRead(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  uint32_t length = sl->Parameters.Read.Length;
  int64_t offset = sl->Parameters.Read.ByteOffset;
  bool paging = (irp->Flags & IRP_PAGING_IO) != 0;
  bool nocache = (irp->Flags & IRP_NOCACHE) != 0 || (file->Flags & FO_NO_INTERMEDIATE_BUFFERING);
  auto finish = [&](NTSTATUS status) {
    CompleteRequest(ctx, irp, status);
    return status;
  };
  if (length == 0) return finish(STATUS_SUCCESS);
  Fcb* fcb;
  Ccb* ccb;
  OpenType type = DecodeFileObject(file, &fcb, &ccb);
  if (type == UnopenedFileObject || type == UserDirectoryOpen || type == UserVolumeOpen ||
      fcb == fcb->vcb->root_fcb || fcb == fcb->vcb->volume_fcb) {
    return finish(STATUS_INVALID_DEVICE_REQUEST);
  }
  Vcb* vcb = fcb->vcb;
  if (vcb->state != VCB_MOUNTED) return finish(STATUS_UNSUCCESSFUL);
  if (offset < 0) return finish(STATUS_INVALID_PARAMETER);
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &vcb->file_resource;
  AcquireResource(ctx, resource, false, paging ? kSharedStarveExclusive : kShared);
  bool waits_for_oplock = false;
  NTSTATUS status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        VerifyFcbOperation(ctx, fcb);
        NTSTATUS oplock;
        if ((waits_for_oplock = HeldForOplock(ctx, irp, fcb, type, &oplock))) return oplock;
        if (!paging && fcb->file_lock != nullptr &&
            !FsRtlCheckLockForReadAccess(fcb->file_lock, irp)) {
          return STATUS_FILE_LOCK_CONFLICT;
        }
        if (offset >= fcb->file_size) return STATUS_END_OF_FILE;
        uint32_t n = static_cast<uint32_t>(
            std::min<int64_t>(length, fcb->file_size - offset));
        if (!nocache && (ctx->minor & IRP_MN_MDL)) {
          CacheMdlTransfer(ctx, irp, fcb, offset, n, false);
        } else if (!nocache) {
          InitializeCacheMapOnce(file, fcb);
          void* buffer = TransferBuffer(ctx, irp);
          IoStatusBlock iosb;
          if (!CcCopyRead(file, offset, n, CanWait(ctx), buffer, &iosb)) {
            RaiseStatus(ctx, STATUS_CANT_WAIT);
          }
          if (!NT_SUCCESS(iosb.Status)) RaiseStatus(ctx, iosb.Status, true);
          irp->IoStatus.Information = iosb.Information;
        } else {
          LockUserBuffer(ctx, n, true);
          void* buffer = TransferBuffer(ctx, irp);
          if (!BridgeRead(vcb, fcb->key_low, static_cast<uint64_t>(offset), buffer, n)) {
            irp->IoStatus.Information = 0;
            return TransferFailure(ctx, STATUS_CRC_ERROR);
          }
          irp->IoStatus.Information = n;
        }
        if ((file->Flags & FO_SYNCHRONOUS_IO) && !paging) {
          file->CurrentByteOffset = offset + static_cast<int64_t>(irp->IoStatus.Information);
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

NTSTATUS CompleteMdl(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Mdl* chain = irp->MdlAddress;
  irp->MdlAddress = nullptr;
  if (ctx->major == IRP_MJ_READ) {
    CcMdlReadComplete(sl->FileObject, chain);
  } else {
    irp->IoStatus.Status = STATUS_SUCCESS;
    CcMdlWriteComplete(sl->FileObject, sl->Parameters.Write.ByteOffset, chain);
  }
  CompleteRequest(ctx, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

}  // namespace host::nt5
