// IRP_MJ_QUERY_INFORMATION and IRP_MJ_SET_INFORMATION: answers from the FCB; attribute changes,
// size changes and renames go to the formatter at once; a deletion is only marked here and
// carried out by the last cleanup.
#include <algorithm>
#include <cstring>

#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "platform/core/bytes.h"

namespace host::nt5 {
namespace {

using platform::Get32;
using platform::Get64;
using platform::Get8;
using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

// Answers file queries from the FCB and applies changes to it, to the formatter and to the cache
// in step. Queries come by two ways that share the Fill routines: FastQuery, which may decline,
// and CommonQueryInformation, which waits for the FCB's resource. CommonSetInformation checks the
// handle, breaks oplocks for size changes, takes the volume's resource for renames and deletions
// and then the FCB's, and calls one helper per information class. Helpers return a status or raise
// one; raised ones pass through handlers that release the locks in reverse order. Finish completes
// the IRP after the locks are gone.
uint32_t ReportedAttributes(const Fcb* fcb) {
  return fcb->attributes == 0 ? FILE_ATTRIBUTE_NORMAL : fcb->attributes;
}

void FillBasic(const Fcb* fcb, uint8_t* out) {
  Put64(out, 0, static_cast<uint64_t>(fcb->creation_time));
  // Last access time is reported as zero, since the FCB keeps none; the change time at offset 24
  // repeats the last write time. With the padding at 36 the structure is 40 bytes long, which is
  // why FileAllInformation puts the next part at offset 40.
  Put64(out, 8, 0);
  Put64(out, 16, static_cast<uint64_t>(fcb->last_write_time));
  Put64(out, 24, static_cast<uint64_t>(fcb->last_write_time));
  Put32(out, 32, ReportedAttributes(fcb));
  Put32(out, 36, 0);
}

void FillStandard(const Fcb* fcb, uint8_t* out) {
  bool dir = fcb->IsDirectory();
  // Directories report zero for both sizes, even when the FCB holds sizes for them.
  Put64(out, 0, dir ? 0 : static_cast<uint64_t>(fcb->allocation_size));
  Put64(out, 8, dir ? 0 : static_cast<uint64_t>(fcb->file_size));
  // The link count is fixed at one; hard links are refused by CommonSetInformation.
  Put32(out, 16, 1);
  // Read from the FCB and not from the file object, so a deletion marked through one handle shows
  // through the others.
  Put8(out, 20, (fcb->state & FCB_DELETE_PENDING) ? 1 : 0);
  Put8(out, 21, (fcb->attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0);
  Put16(out, 22, 0);
}

void FillNetworkOpen(const Fcb* fcb, uint8_t* out) {
  Put64(out, 0, static_cast<uint64_t>(fcb->creation_time));
  Put64(out, 8, 0);
  Put64(out, 16, static_cast<uint64_t>(fcb->last_write_time));
  Put64(out, 24, static_cast<uint64_t>(fcb->last_write_time));
  Put64(out, 32, static_cast<uint64_t>(fcb->allocation_size));
  Put64(out, 40, static_cast<uint64_t>(fcb->file_size));
  Put32(out, 48, ReportedAttributes(fcb));
  Put32(out, 52, 0);
}

// The name fitted to `room` bytes after its 4-byte length; answers the bytes written and
// whether it was cut.
uint32_t FillName(const FileObject* file, uint8_t* out, uint32_t room, bool* cut) {
  // The name is the one the handle was opened with, and the caller must supply at least 4 bytes,
  // because the length field is written without a check.
  uint32_t bytes = static_cast<uint32_t>(file->FileName.size() * 2);
  // The full length is stored even when the name is cut, so that the caller can tell how much room
  // it needs.
  Put32(out, 0, bytes);
  // Rounds down to whole UTF-16 units. A 10-character name is 20 bytes; with room for 15 this
  // gives (15 - 4) & ~1 = 10 bytes, so 5 characters are copied, 14 is returned and cut is set.
  uint32_t fit = std::min(bytes, room < 4 ? 0 : (room - 4) & ~1u);
  *cut = fit < bytes;
  for (uint32_t i = 0; i < fit / 2; ++i) Put16(out, 4 + i * 2, file->FileName[i]);
  return 4 + fit;
}

// A fast query: a user file, or a user directory whose sizes are established, answered from
// its FCB as the request would be; false sends the caller to the request path.
template <class Fill>
bool FastQuery(FileObject* file, bool wait, IoStatusBlock* iosb, uint32_t size, Fill fill) {
  KeEnterCriticalRegion();
  Fcb* fcb;
  Ccb* ccb;
  OpenType type = DecodeFileObject(file, &fcb, &ccb);
  bool answered = false;
  // A directory without established sizes is left to CommonQueryInformation, which calls
  // EnsureStreamFile for it.
  if (type == UserFileOpen ||
      (type == UserDirectoryOpen && (fcb->state & FCB_SIZES_ESTABLISHED))) {
    // Not every FCB has a main resource; the one in its nonpaged part stands in, and the request
    // path makes the same choice so that both use the same lock.
    Eresource* resource =
        fcb->main_resource != nullptr ? fcb->main_resource : &fcb->nonpaged->resource;
    // With wait false, a busy resource ends the attempt here; the buffer and the status block then
    // stay as they were.
    if (resource->AcquireShared(wait)) {
      // There is no request context on this path, so the answer itself decides whether the query
      // goes on.
      if (VerifyFcbOperation(nullptr, fcb)) {
        fill(fcb);
        *iosb = {STATUS_SUCCESS, size};
        answered = true;
      }
      resource->Release();
    }
  }
  KeLeaveCriticalRegion();
  return answered;
}

NTSTATUS Finish(RequestContext* ctx, Irp* irp, NTSTATUS status, uint64_t information) {
  // Set before completion, because the IRP must not be touched once CompleteRequest has had it.
  irp->IoStatus.Information = information;
  CompleteRequest(ctx, irp, status);
  return status;
}

// The smallest buffer for each class. Zero means no check, which holds for classes that
// CommonQueryInformation answers with an error without writing to the buffer.
uint32_t MinimumQueryLength(uint32_t cls) {
  switch (cls) {
    case FileBasicInformation: return kBasicInformationSize;
    case FileStandardInformation: return kStandardInformationSize;
    case FileInternalInformation: return 8;
    case FileEaInformation: return 4;
    // Just the length field is required; a name that does not fit is cut and reported as an
    // overflow.
    case FileNameInformation: return 4;
    case FilePositionInformation: return 8;
    case FileAllInformation: return kAllInformationHeader;
    case FileNetworkOpenInformation: return kNetworkOpenInformationSize;
    default: return 0;
  }
}

}  // namespace

bool FastIoQueryBasicInfo(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb,
                          DeviceObject*) {
  // The call brings no buffer length, so the buffer must have room for the whole structure.
  return FastQuery(file, wait, iosb, kBasicInformationSize,
                   [&](const Fcb* fcb) { FillBasic(fcb, static_cast<uint8_t*>(buffer)); });
}

bool FastIoQueryStandardInfo(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb,
                             DeviceObject*) {
  return FastQuery(file, wait, iosb, kStandardInformationSize,
                   [&](const Fcb* fcb) { FillStandard(fcb, static_cast<uint8_t*>(buffer)); });
}

bool FastIoQueryNetworkOpenInfo(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb,
                                DeviceObject*) {
  return FastQuery(file, wait, iosb, kNetworkOpenInformationSize,
                   [&](const Fcb* fcb) { FillNetworkOpen(fcb, static_cast<uint8_t*>(buffer)); });
}

// Checks the handle and the buffer before taking the lock, then fills the buffer under the shared
// resource. Once the lock is held there is one release on the normal path and one in the handler
// for raised statuses.
NTSTATUS CommonQueryInformation(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  Fcb* fcb;
  Ccb* ccb;
  OpenType type = DecodeFileObject(file, &fcb, &ccb);
  if (type != UserDirectoryOpen && type != UserFileOpen) {
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  }
  uint32_t cls = sl->Parameters.QueryFile.FileInformationClass;
  uint32_t length = sl->Parameters.QueryFile.Length;
  auto* out = static_cast<uint8_t*>(irp->SystemBuffer);
  uint32_t minimum = MinimumQueryLength(cls);
  // Also guarantees that the offsets written below lie inside the buffer and that the subtraction
  // for FileAllInformation does not wrap.
  if (minimum != 0 && (out == nullptr || length < minimum)) {
    return Finish(ctx, irp, STATUS_INFO_LENGTH_MISMATCH, 0);
  }
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &fcb->nonpaged->resource;
  resource->AcquireShared(true);
  uint64_t information = 0;
  NTSTATUS status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        // FastQuery turns away directories in this state, so they get their sizes here, before the
        // Fill routines read them.
        if (!(fcb->state & FCB_SIZES_ESTABLISHED)) EnsureStreamFile(ctx, fcb->vcb, fcb);
        VerifyFcbOperation(ctx, fcb);
        bool cut = false;
        switch (cls) {
          case FileBasicInformation:
            FillBasic(fcb, out);
            information = kBasicInformationSize;
            return STATUS_SUCCESS;
          case FileStandardInformation:
            FillStandard(fcb, out);
            information = kStandardInformationSize;
            return STATUS_SUCCESS;
          case FileInternalInformation:
            // The two halves of the FCB's key form the 8-byte file number, low half first;
            // FileAllInformation repeats them at offset 64.
            Put32(out, 0, fcb->key_low);
            Put32(out, 4, static_cast<uint32_t>(fcb->key_high));
            information = 8;
            return STATUS_SUCCESS;
          case FileEaInformation:
            Put32(out, 0, 0);
            information = 4;
            return STATUS_SUCCESS;
          case FileNameInformation:
            information = FillName(file, out, length, &cut);
            return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
          case FilePositionInformation:
            Put64(out, 0, static_cast<uint64_t>(file->CurrentByteOffset));
            information = 8;
            return STATUS_SUCCESS;
          case FileAllInformation:
            // Fields without a value of their own, such as the EA size at 72 and the mode at 88,
            // are left at zero by this.
            std::memset(out, 0, kAllInformationHeader);
            FillBasic(fcb, out);
            FillStandard(fcb, out + 40);
            Put32(out, 64, fcb->key_low);
            Put32(out, 68, static_cast<uint32_t>(fcb->key_high));
            Put64(out, 80, static_cast<uint64_t>(file->CurrentByteOffset));
            // The name part starts at 96 and gets what remains. With a length of 110 and a 20-byte
            // name the room is 14, FillName returns 14, and the answer is 110 bytes with
            // STATUS_BUFFER_OVERFLOW.
            information = 96 + FillName(file, out + 96, length - 96, &cut);
            return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
          case FileAlternateNameInformation:
            return STATUS_NOT_IMPLEMENTED;
          case FileNetworkOpenInformation:
            FillNetworkOpen(fcb, out);
            information = kNetworkOpenInformationSize;
            return STATUS_SUCCESS;
          default:
            return STATUS_INVALID_PARAMETER;
        }
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        // A raised status skips the release below, so it is done here before the status travels on
        // to the handler in FsdDispatch.
        resource->Release();
        throw RaisedStatus(raised);
      });
  resource->Release();
  // STATUS_BUFFER_OVERFLOW is a warning and not an error, so a cut name still reports its byte
  // count; real errors report zero.
  return Finish(ctx, irp, status, NT_ERROR(status) ? 0 : information);
}

namespace {

NTSTATUS SetBasic(Fcb* fcb, FileObject* file, const uint8_t* in, uint32_t length) {
  if (length < kBasicInformationSize) return STATUS_INFO_LENGTH_MISMATCH;
  Vcb* vcb = fcb->vcb;
  if (vcb->flags & VCB_WRITE_PROTECTED) return STATUS_MEDIA_WRITE_PROTECTED;
  // Zero and -1 both mean that the caller leaves this time alone.
  auto given = [](int64_t t) { return t != 0 && t != -1; };
  auto creation = static_cast<int64_t>(Get64(in, 0));
  auto access = static_cast<int64_t>(Get64(in, 8));
  auto write = static_cast<int64_t>(Get64(in, 16));
  uint32_t attributes = Get32(in, 32);
  uint32_t filter = 0;
  // These refusals come before the first change to the FCB, so a rejected request leaves times and
  // attributes as they were.
  if (attributes != 0) {
    if (!fcb->IsDirectory() && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return STATUS_INVALID_PARAMETER;
    }
    if (attributes & FILE_ATTRIBUTE_TEMPORARY) {
      if (fcb->IsDirectory()) return STATUS_INVALID_PARAMETER;
    }
  }
  if (given(creation)) {
    fcb->creation_time = creation;
    filter |= FILE_NOTIFY_CHANGE_CREATION;
  }
  // The access time is announced to watchers but not stored; FillBasic goes on reporting zero.
  if (given(access)) filter |= FILE_NOTIFY_CHANGE_LAST_ACCESS;
  if (given(write)) {
    fcb->last_write_time = given(access) && access == write ? 0 : write;
    filter |= FILE_NOTIFY_CHANGE_LAST_WRITE;
  }
  // Zero attributes mean no change; to clear them a caller passes FILE_ATTRIBUTE_NORMAL.
  if (attributes != 0) {
    // Keeps the bits held on the FCB. FILE_ATTRIBUTE_NORMAL (0x80) becomes 0, which
    // ReportedAttributes turns back into NORMAL; 0x120, temporary and archive, becomes 0x20.
    uint32_t kept = attributes & 0x37;
    // A caller may leave the directory bit out, and the FCB must not lose it.
    if (fcb->IsDirectory()) kept |= FILE_ATTRIBUTE_DIRECTORY;
    if (!fcb->IsDirectory()) {
      if (attributes & FILE_ATTRIBUTE_TEMPORARY) {
        // Being temporary is a property of this open file object, not of the FCB, since the mask
        // above has dropped the bit.
        file->Flags |= FO_TEMPORARY_FILE;
      } else {
        file->Flags &= ~FO_TEMPORARY_FILE;
      }
    }
    fcb->attributes = kept;
    // The cast loses nothing: the mask keeps the value at or below 0x37.
    BridgeSetAttribs(vcb, fcb->full_name, static_cast<uint8_t>(kept));
    filter |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
  }
  // The changes gathered in filter go out as one report; a request that changed nothing sends
  // none.
  if (filter != 0) {
    FsRtlNotifyFullReportChange(&vcb->notify, fcb->full_name, filter, FILE_ACTION_MODIFIED);
  }
  return STATUS_SUCCESS;
}

NTSTATUS SetDisposition(RequestContext* ctx, Fcb* fcb, Ccb* ccb, FileObject* file,
                        const uint8_t* in, uint32_t length) {
  if (length < 1) return STATUS_INFO_LENGTH_MISMATCH;
  Vcb* vcb = fcb->vcb;
  // A zero byte withdraws an earlier deletion; this works for read-only files too, as it comes
  // before the checks below.
  if (Get8(in, 0) == 0) {
    fcb->state &= ~FCB_DELETE_PENDING;
    file->DeletePending = false;
    return STATUS_SUCCESS;
  }
  if ((fcb->attributes & FILE_ATTRIBUTE_READONLY) || (vcb->flags & VCB_WRITE_PROTECTED) ||
      fcb == vcb->root_fcb || fcb == vcb->volume_fcb) {
    return STATUS_CANNOT_DELETE;
  }
  // Not while the file runs as a program, nor while its data is mapped.
  SectionObjectPointers* section = &fcb->nonpaged->section;
  if (!MmFlushImageSection(section, MmFlushForDelete)) return STATUS_CANNOT_DELETE;
  if (section->DataSectionObject != nullptr) {
    // A data section may be no more than cached pages. They are written out and then purged; a
    // purge that fails means that someone still has the data mapped, and the deletion is refused.
    if (!NT_SUCCESS(FlushFile(ctx, fcb)) || !CcPurgeCacheSection(section, nullptr, 0, false)) {
      return STATUS_CANNOT_DELETE;
    }
  }
  if (fcb->IsDirectory()) {
    // A directory goes only when it is empty.
    uint32_t dir_id = 0, cursor = 0;
    BridgeAttributes entry;
    // One successful find is enough to prove that the directory has an entry, so the search stops
    // there.
    if (BridgeInitFind(vcb, true, fcb->full_name, &dir_id, &cursor) &&
        BridgeFindNext(vcb, dir_id, &cursor, &entry)) {
      return STATUS_DIRECTORY_NOT_EMPTY;
    }
  }
  RunCloses(vcb);
  // The mark goes on the FCB for other handles to see and on the file object for the I/O manager;
  // a later request with a zero byte takes back both.
  fcb->state |= FCB_DELETE_PENDING;
  file->DeletePending = true;
  if (fcb->IsDirectory()) {
    FsRtlNotifyFullReportChange(&vcb->notify, fcb->full_name, 0, 0);
  }
  (void)ctx;
  (void)ccb;
  return STATUS_SUCCESS;
}

NTSTATUS SetPosition(FileObject* file, const uint8_t* in, uint32_t length) {
  if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
  auto position = static_cast<int64_t>(Get64(in, 0));
  // The value arrives unsigned and is read as signed, so an offset with the top bit set is refused
  // here.
  if (position < 0) return STATUS_INVALID_PARAMETER;
  // The position belongs to the file object, so other handles to the file keep theirs.
  file->CurrentByteOffset = position;
  return STATUS_SUCCESS;
}

void NotifySize(Fcb* fcb) {
  FsRtlNotifyFullReportChange(&fcb->vcb->notify, fcb->full_name, FILE_NOTIFY_CHANGE_SIZE,
                              FILE_ACTION_MODIFIED);
}

// With a file size of 1000 and an allocation of 2048, a request for 4096 raises the allocation on
// the FCB, 1500 changes neither size, and 500 truncates the file to 500.
NTSTATUS SetAllocation(Fcb* fcb, FileObject* file, const uint8_t* in, uint32_t length) {
  if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
  Vcb* vcb = fcb->vcb;
  if (vcb->flags & VCB_WRITE_PROTECTED) return STATUS_MEDIA_WRITE_PROTECTED;
  if (fcb->IsDirectory()) return STATUS_INVALID_DEVICE_REQUEST;
  auto size = static_cast<int64_t>(Get64(in, 0));
  if (size < 0) return STATUS_INVALID_PARAMETER;
  file->Flags |= FO_FILE_MODIFIED;
  // Growing is recorded on the FCB alone; the formatter is not asked for the space at this point.
  if (size > fcb->allocation_size) {
    fcb->allocation_size = size;
    return STATUS_SUCCESS;
  }
  if (size >= fcb->file_size) return STATUS_SUCCESS;
  // Refused while a user mapping covers the part to be cut off.
  if (!MmCanFileBeTruncated(&fcb->nonpaged->section, &size)) return STATUS_USER_MAPPED_FILE;
  // The formatter goes first: if it declines, the FCB and the cache still hold the old sizes.
  if (!BridgeSetSize(vcb, fcb->key_low, static_cast<uint64_t>(size))) return STATUS_DISK_FULL;
  // Paging I/O reads these sizes under this resource, so the three fields change together while it
  // is held exclusively.
  fcb->paging_resource->AcquireExclusive(true);
  fcb->file_size = size;
  // Valid data must not reach past the end of the file.
  fcb->valid_data_length = std::min(fcb->valid_data_length, size);
  fcb->allocation_size = size;
  fcb->paging_resource->Release();
  // Comes last, so that the cache manager is given sizes the FCB already holds.
  CcSetFileSizes(file, {fcb->allocation_size, fcb->file_size, fcb->valid_data_length});
  NotifySize(fcb);
  return STATUS_SUCCESS;
}

NTSTATUS SetEndOfFile(Fcb* fcb, FileObject* file, const uint8_t* in, uint32_t length,
                      bool advance_only, RequestContext* ctx) {
  if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
  Vcb* vcb = fcb->vcb;
  if (vcb->flags & VCB_WRITE_PROTECTED) return STATUS_MEDIA_WRITE_PROTECTED;
  if (fcb->IsDirectory()) return STATUS_INVALID_DEVICE_REQUEST;
  auto end = static_cast<int64_t>(Get64(in, 0));
  if (end < 0) return STATUS_INVALID_PARAMETER;
  // Raised and not returned, so it leaves through both handlers of CommonSetInformation, which
  // release the locks.
  if (file->Flags & FO_CLEANUP_COMPLETE) RaiseStatus(ctx, STATUS_FILE_CLOSED);
  // An advance-only request changes no size here and just reports one to watchers, unless the file
  // is marked for deletion while handles are still open.
  if (advance_only) {
    if (!((fcb->state & FCB_DELETE_PENDING) && fcb->cleanup_count > 0)) NotifySize(fcb);
    return STATUS_SUCCESS;
  }
  if (GetVolumeFreeBytes(vcb) < static_cast<uint64_t>(end)) return STATUS_DISK_FULL;
  // Only shrinking can clash with a mapping, so growth skips this question.
  if (end < fcb->file_size && !MmCanFileBeTruncated(&fcb->nonpaged->section, &end)) {
    return STATUS_USER_MAPPED_FILE;
  }
  if (end != fcb->file_size) {
    // The formatter sizes the file first; the FCB and the cache follow only when it agreed.
    if (!BridgeSetSize(vcb, fcb->key_low, static_cast<uint64_t>(end))) return STATUS_DISK_FULL;
    fcb->paging_resource->AcquireExclusive(true);
    // Goes to the next multiple of 1024 above the end, even from an exact multiple: 1500 gives
    // 2048, 1024 gives 2048 and 0 gives 1024.
    fcb->allocation_size = (end / 1024 + 1) * 1024;
    fcb->file_size = end;
    // Growing leaves this where it was: from 1000 to 5000 bytes the valid length stays at most
    // 1000, and the bytes after it have not been written yet.
    fcb->valid_data_length = std::min(fcb->valid_data_length, end);
    fcb->paging_resource->Release();
    CcSetFileSizes(file, {fcb->allocation_size, fcb->file_size, fcb->valid_data_length});
    NotifySize(fcb);
  }
  file->Flags |= FO_FILE_MODIFIED;
  return STATUS_SUCCESS;
}

NTSTATUS Rename(RequestContext* ctx, Fcb* fcb, FileObject* file, IoStackLocation* sl,
                const uint8_t* in, uint32_t length) {
  Vcb* vcb = fcb->vcb;
  if (fcb == vcb->root_fcb || fcb == vcb->volume_fcb) return STATUS_INVALID_PARAMETER;
  if (vcb->flags & VCB_WRITE_PROTECTED) return STATUS_MEDIA_WRITE_PROTECTED;
  // Another kind of oplock than a batch one blocks the rename at once; it is not broken from here.
  if (FsRtlOplockIsHeld(&fcb->oplock) && !FsRtlCurrentBatchOplock(&fcb->oplock)) {
    return STATUS_ACCESS_DENIED;
  }
  std::u16string new_name;
  // With a target file object its name is used and the buffer is not read; otherwise the name
  // comes from the rename structure.
  if (sl->Parameters.SetFile.FileObject != nullptr) {
    new_name = sl->Parameters.SetFile.FileObject->FileName;
  } else {
    if (length < kRenameInformationHeader) return STATUS_INVALID_PARAMETER;
    uint32_t bytes = Get32(in, 8);
    // The header was checked first, so the subtraction cannot wrap. Odd lengths are refused, which
    // makes 508 bytes, or 254 characters, the longest name accepted.
    if (bytes > 509 || bytes > length - kRenameInformationHeader || (bytes & 1)) {
      return STATUS_OBJECT_NAME_INVALID;
    }
    for (uint32_t i = 0; i < bytes / 2; ++i) {
      new_name.push_back(static_cast<char16_t>(platform::Get16(in, kRenameInformationHeader + i * 2)));
    }
  }
  // A bare name renames within the same directory.
  if (new_name.empty()) return STATUS_OBJECT_NAME_INVALID;
  // For the file \DIR\A.TXT and the new name B.TXT the last backslash is at index 4, so the first
  // 5 characters are kept and the result is \DIR\B.TXT.
  if (new_name[0] != u'\\') {
    size_t slash = fcb->full_name.rfind(u'\\');
    new_name = fcb->full_name.substr(0, slash + 1) + new_name;
  }
  if (FsRtlDoesNameContainWildCards(new_name)) return STATUS_OBJECT_NAME_INVALID;
  bool replace = sl->Parameters.SetFile.ReplaceIfExists;
  // The plain deletion is tried first; the longer way below is for a target that exists but will
  // not go, as when the formatter still has it open.
  if (replace && BridgeExists(vcb, new_name) && !BridgeDelete(vcb, new_name)) {
    std::lock_guard m(vcb->mutex);
    // Opened to learn its id, by which the FCB of the target can be looked up.
    FileId id = BridgeOpen(vcb, new_name);
    if (id == 0) return STATUS_ACCESS_DENIED;
    Fcb* target = LookupFcb(vcb, id, 0);
    // Without an FCB there are no opens of ours to close, so just the one made here is undone.
    if (target == nullptr) {
      BridgeClose(vcb, id, 0);
      return STATUS_ACCESS_DENIED;
    }
    // Counts the open just made, so that the loop below closes it along with the earlier ones: a
    // target held twice starts that loop at three.
    ++target->formatter_open_count;
    if (!NT_SUCCESS(FlushFile(ctx, target))) return STATUS_ACCESS_DENIED;
    while (target->formatter_open_count > 0) BridgeCloseOnce(vcb, target);
    if (!BridgeDelete(vcb, new_name)) return STATUS_ACCESS_DENIED;
    target->state |= FCB_DELETED;
  }
  // The name the formatter knows the file by is the FCB's current one (a handle may have been
  // renamed before, and its file object keeps the name it was opened with).
  std::u16string old_name = fcb->full_name;
  // The new name comes first and the old one second. The FCB is renamed after the formatter has
  // agreed, so a refusal leaves it as it was.
  if (!BridgeRename(vcb, new_name, old_name)) return STATUS_OBJECT_NAME_INVALID;
  fcb->full_name = new_name;
  size_t slash = new_name.rfind(u'\\');
  // Counted in bytes: \DIR\B.TXT has 10 characters with the last backslash at 4, so 10 - 4 - 1 = 5
  // characters make 10 bytes.
  fcb->final_component_length = static_cast<uint16_t>((new_name.size() - slash - 1) * 2);
  // FCBs opened below a renamed directory carry the new path from now on.
  if (fcb->IsDirectory()) {
    std::lock_guard t(Globals().global_mutex);
    // The trailing backslash keeps neighbours out: after \DIR becomes \NEW, \DIR\A turns into
    // \NEW\A while \DIR2\A is left alone.
    std::u16string prefix = old_name + u"\\";
    for (auto& [key, other] : vcb->fcb_table) {
      if (other->full_name.compare(0, prefix.size(), prefix) == 0) {
        other->full_name = new_name + u"\\" + other->full_name.substr(prefix.size());
      }
    }
  }
  FsRtlNotifyFullReportChange(&vcb->notify, new_name,
                              fcb->IsDirectory() ? FILE_NOTIFY_CHANGE_DIR_NAME
                                                 : FILE_NOTIFY_CHANGE_FILE_NAME,
                              FILE_ACTION_RENAMED_NEW_NAME);
  (void)file;
  return STATUS_SUCCESS;
}

}  // namespace

// Orders its checks so that nothing is locked while a request can still be refused or posted, then
// takes the volume before the file and releases them the other way round.
NTSTATUS CommonSetInformation(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  Fcb* fcb;
  Ccb* ccb;
  OpenType type = DecodeFileObject(file, &fcb, &ccb);
  if (type == UnopenedFileObject || type == StreamFileOpen) {
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  }
  Vcb* vcb = fcb->vcb;
  if (vcb->flags & VCB_WRITE_PROTECTED) return Finish(ctx, irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  if (type == UserVolumeOpen) return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  uint32_t cls = sl->Parameters.SetFile.FileInformationClass;
  if (type == UserFileOpen &&
      (cls == FileEndOfFileInformation || cls == FileAllocationInformation)) {
    // A size change breaks the oplocks of the file's other handles first, waiting for them.
    NTSTATUS oplock = FsRtlCheckOplock(&fcb->oplock, irp, ctx, nullptr, nullptr);
    if (oplock != STATUS_SUCCESS) return Finish(ctx, irp, oplock, 0);
    // The oplock state may have changed, so the fast I/O setting is worked out again under the
    // FCB's mutex; this is repeated after the size change.
    AcquireFcbMutex(fcb);
    SetFastIoPossible(fcb);
    ReleaseFcbMutex(fcb);
  }
  uint32_t length = sl->Parameters.SetFile.Length;
  auto* in = static_cast<const uint8_t*>(irp->SystemBuffer);
  // The helpers read the buffer without testing for null and rely on this; its length is left to
  // each of them.
  if (in == nullptr) return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  // The root and the volume itself take no changes; a deletion gets its own status, as callers
  // expect.
  if (fcb == vcb->root_fcb || fcb == vcb->volume_fcb) {
    return Finish(ctx, irp,
                  cls == FileDispositionInformation ? STATUS_CANNOT_DELETE
                                                    : STATUS_INVALID_PARAMETER,
                  0);
  }
  bool volume_wide = cls == FileRenameInformation || cls == FileDispositionInformation;
  if (volume_wide) {
    // Posted while no lock is held; the request then belongs to whoever resumes it and is not
    // touched again here.
    if (!CanWait(ctx)) return PostRequest(ctx, irp);
    // A rename can rewrite the paths of other FCBs on the volume, and a deletion must not race
    // with opens, so both need the volume to themselves.
    vcb->resource.AcquireExclusive(true);
  }
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &fcb->nonpaged->resource;
  NTSTATUS status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        // Sits outside the inner guard on purpose: if taking the resource raises, the inner
        // handler must not release what was not acquired, and only the volume is given back.
        AcquireResource(ctx, resource, false, kExclusive);
        NTSTATUS s = FsRtlTryRequest(
            [&]() -> NTSTATUS {
              if (!(fcb->state & FCB_SIZES_ESTABLISHED)) EnsureStreamFile(ctx, vcb, fcb);
              VerifyFcbOperation(ctx, fcb);
              switch (cls) {
                case FileBasicInformation:
                  return SetBasic(fcb, file, in, length);
                case FileRenameInformation:
                  return Rename(ctx, fcb, file, sl, in, length);
                case FileLinkInformation:
                  return STATUS_INVALID_DEVICE_REQUEST;
                case FileDispositionInformation:
                  return SetDisposition(ctx, fcb, ccb, file, in, length);
                case FilePositionInformation:
                  return SetPosition(file, in, length);
                case FileAllocationInformation:
                  return SetAllocation(fcb, file, in, length);
                case FileEndOfFileInformation:
                  return SetEndOfFile(fcb, file, in, length, sl->Parameters.SetFile.AdvanceOnly,
                                      ctx);
                default:
                  return STATUS_INVALID_PARAMETER;
              }
            },
            [&](NTSTATUS raised) -> NTSTATUS {
              // Releases the file's resource and throws again, so that the outer handler can
              // release the volume after it.
              resource->Release();
              throw RaisedStatus(raised);
            });
        resource->Release();
        if (type == UserFileOpen &&
            (cls == FileEndOfFileInformation || cls == FileAllocationInformation)) {
          AcquireFcbMutex(fcb);
          SetFastIoPossible(fcb);
          ReleaseFcbMutex(fcb);
        }
        return s;
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        // Tested by the same flag as the acquisition, since other classes never took the volume's
        // resource.
        if (volume_wide) vcb->resource.Release();
        throw RaisedStatus(raised);
      });
  if (volume_wide) vcb->resource.Release();
  // Set requests return no data, so the byte count is zero whatever the status.
  return Finish(ctx, irp, status, 0);
}

}  // namespace host::nt5
