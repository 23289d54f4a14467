// IRP_MJ_CREATE: opens the volume, the root, a directory or a file, or creates a file or a
// directory. The driver never walks the path: the full name from the volume root goes to the
// formatter, whose answer decides existence, type, attributes, times and size. Every FCB hangs
// directly under the root FCB; a file's FCB is keyed by the formatter's file id.
#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "runtime/timeconv.h"

namespace host::nt5 {
namespace {

// What the create holds and must give back whatever happens.
struct CreateState {
  Fcb* current = nullptr;          // its FCB resource is held
  FileId opened_id = 0;            // a formatter file id this create opened or created
  int created = 0;                 // 1 file, 2 directory made in the formatter
  std::u16string cut_name;         // the full name before a target-directory cut
  // Set while the file object holds only the parent's name; it also keeps a missing parent from
  // being created.
  bool name_cut = false;
  // Set after the acquisition has returned, so that a raise from it does not lead EndCreate to
  // release a lock never taken.
  bool vcb_held = false;
};

// Replaces the file object's name with the full path from the volume root, joined with the related
// object's name when there is one. The new name is stored only after the whole path has passed its
// checks.
NTSTATUS BuildFullName(RequestContext* ctx, FileObject* file, OpenType related_type,
                       Fcb* related_fcb, FileObject* related) {
  // A posted create runs again from the start with its name already full; joining it to the
  // related name once more would double the path.
  if (ctx->flags & CTX_NAMES_REBUILT) return STATUS_SUCCESS;
  std::u16string& name = file->FileName;
  // One extra leading backslash is forgiven: \\dir\a becomes \dir\a, while three in a row are
  // refused.
  if (name.size() > 1 && name[0] == u'\\' && name[1] == u'\\') {
    if (name.size() > 2 && name[2] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    name.erase(0, 1);
  }
  if (!name.empty() && name.back() == u'\\' &&
      (name.size() > 1 || related_type == UserDirectoryOpen)) {
    name.pop_back();
    ctx->flags |= CTX_TRAILING_BACKSLASH;
  }
  std::u16string full;
  if (related != nullptr) {
    // An empty name reopens the related object itself, whatever its type. A name that is not empty
    // must be relative, and the related object must be a directory.
    if (!name.empty()) {
      if (related_type <= UserVolumeOpen) return STATUS_INVALID_PARAMETER;
      if (name[0] == u'\\') return STATUS_INVALID_PARAMETER;
      if (related_type == UserFileOpen) return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    full = related->FileName;
    bool root = related_fcb != nullptr && related_fcb == related_fcb->vcb->root_fcb;
    if (!name.empty() && !root) full.push_back(u'\\');
    if (root && !name.empty() && (full.empty() || full.back() != u'\\')) full.push_back(u'\\');
    full += name;
  } else {
    if (!name.empty() && name[0] != u'\\') return STATUS_INVALID_PARAMETER;
    full = name;
  }
  // The length in bytes must fit 16 bits: 32767 characters make 65534 bytes and pass, 32768 make
  // 65536 and do not.
  if (full.size() * 2 > 0xFFFF) return STATUS_INVALID_PARAMETER;
  size_t start = full.rfind(u'\\');
  std::u16string_view remaining =
      start == std::u16string::npos ? std::u16string_view(full) : std::u16string_view(full).substr(start + 1);
  if (FsRtlDoesNameContainWildCards(remaining)) return STATUS_OBJECT_NAME_INVALID;
  // Every component must be a name: no empty components inside the path.
  if (full.find(u"\\\\") != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
  // The whole path is checked, not just its last component. Refusing the colon also refuses names
  // of the form file:stream.
  for (char16_t c : full) {
    if (c < 0x20 || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|' ||
        c == u':' || c == u'/') {
      return STATUS_OBJECT_NAME_INVALID;
    }
  }
  name = std::move(full);
  ctx->flags |= CTX_NAMES_REBUILT;
  return STATUS_SUCCESS;
}

// First refuses rights outside the supported set, then rights that would change something marked
// read-only. FILE_READ_DATA with SYNCHRONIZE, 0x00100001, meets no bit of the mask and passes;
// GENERIC_READ meets it but is taken out again; 0x00000200 is refused.
bool CheckAccess(uint32_t attributes, uint32_t desired) {
  if (desired & 0xFEE0FE00u) {
    // Generic and standard rights the system maps are allowed; the rest is refused.
    uint32_t mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | 0x20000000u /*execute*/ |
                                  0x10000000u /*all*/ | 0x02000000u /*maximum allowed*/);
    if (mapped & 0xFEE0FE00u) return false;
  }
  uint32_t write_like = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | GENERIC_WRITE |
                        0x10000000u;
  // DELETE and FILE_WRITE_ATTRIBUTES are not among the refused rights, so a caller can still open
  // a read-only file to clear its attribute.
  if ((attributes & FILE_ATTRIBUTE_READONLY) && (desired & write_like)) return false;
  return true;
}

// The last step of volume, root, directory and file opens, run with the FCB's resource held
// exclusive. What can refuse the open comes before share access and counts change, so a refusal
// leaves nothing to undo. STATUS_PENDING means that the oplock package now has the request.
NTSTATUS CompleteOpen(RequestContext* ctx, IoStackLocation* sl, Vcb* vcb, Fcb* fcb,
                      OpenType type) {
  FileObject* file = sl->FileObject;
  uint32_t access = sl->Parameters.Create.DesiredAccess;
  uint32_t share = sl->Parameters.Create.ShareAccess;
  bool locking = false;
  // A volume open that does not share reading is a lock request. Other handles refuse it; then the
  // cache is purged and the volume's queued closes are run, in this order because a purge can let
  // go of file objects whose closes then land in the queues.
  if (type == UserVolumeOpen && !(share & FILE_SHARE_READ)) {
    if (CountUnsharedHandles(vcb) != 0) return STATUS_SHARING_VIOLATION;
    if (!CanWait(ctx)) RaiseStatus(ctx, STATUS_CANT_WAIT);
    NTSTATUS purge = PurgeVolume(ctx, vcb, false);
    if (!NT_SUCCESS(purge)) return purge;
    RunCloses(vcb);
    locking = true;
  }
  if (fcb->cleanup_count != 0 && type == UserFileOpen) {
    // The file's oplocks see the open first: a batch oplock's owner may close its handle,
    // which changes what there is to share. While a break is awaited the FCB is remembered,
    // so that the posting can let go of it.
    ctx->fcb_being_opened = fcb;
    if (FsRtlCurrentBatchOplock(&fcb->oplock)) {
      NTSTATUS s = FsRtlCheckOplock(&fcb->oplock, ctx->irp, ctx, OplockComplete, OplockPrepost);
      if (s == STATUS_PENDING) return s;
      if (s == STATUS_OPLOCK_BREAK_IN_PROGRESS) {
        // The break goes on without this request waiting for it, and the opener is told so.
        ctx->irp->IoStatus.Information = FILE_OPBATCH_BREAK_UNDERWAY;
      }
    }
    // The last argument false makes this a test only; the share counts change further down, after
    // the steps that can still fail.
    NTSTATUS s = IoCheckShareAccess(access, share, file, &fcb->share_access, false);
    if (!NT_SUCCESS(s)) {
      ctx->fcb_being_opened = nullptr;
      return s;
    }
    // The other oplocks are broken only once sharing permits the open, so a refused open does not
    // cost their owners anything.
    s = FsRtlCheckOplock(&fcb->oplock, ctx->irp, ctx, OplockComplete, OplockPrepost);
    if (s == STATUS_PENDING) return s;
    ctx->fcb_being_opened = nullptr;
  } else if (fcb->cleanup_count != 0) {
    NTSTATUS s = IoCheckShareAccess(access, share, file, &fcb->share_access, false);
    if (!NT_SUCCESS(s)) return s;
  }
  // Files of a volume share one main resource; CommonCleanup takes it through this pointer.
  if (type == UserFileOpen) fcb->main_resource = &vcb->file_resource;
  uint32_t ccb_flags = (sl->Flags & SL_CASE_SENSITIVE) ? 0 : CCB_IGNORE_CASE;
  if (type == UserDirectoryOpen && fcb == vcb->root_fcb) ccb_flags |= CCB_ROOT_DIRECTORY;
  Ccb* ccb = CreateCcb(ctx, fcb, ccb_flags);
  // With other handles open this one is added to their share counts; the first handle sets them
  // afresh.
  if (fcb->cleanup_count != 0) {
    IoUpdateShareAccess(file, &fcb->share_access);
  } else {
    IoSetShareAccess(access, share, file, &fcb->share_access);
  }
  SetFileObject(file, type, fcb, ccb);
  if (type == UserFileOpen) {
    if (sl->Parameters.Create.Options & FILE_NO_INTERMEDIATE_BUFFERING) {
      file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    } else {
      file->Flags |= FO_CACHE_SUPPORTED;
    }
  } else if (type == UserVolumeOpen) {
    file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
  }
  {
    // Three counts rise on the FCB and the same three on the volume. CommonCleanup takes back the
    // cleanup counts when the handle closes, CloseFcb the two kinds of reference when the file
    // object goes.
    std::lock_guard m(vcb->mutex);
    ++fcb->cleanup_count;
    ++fcb->reference_count;
    ++fcb->user_reference_count;
    ++vcb->cleanup_count;
    ++vcb->reference_count;
    ++vcb->user_reference_count;
    if (locking) {
      vcb->flags |= VCB_LOCKED;
      // Remembering the file object lets CommonCleanup tell the locking handle from others and
      // unlock only for it.
      vcb->lock_file_object = file;
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      vcb->vpb->Flags |= VPB_LOCKED;
      IoReleaseVpbSpinLock(irql);
    }
  }
  if (type == UserFileOpen) {
    // A new handle can change whether fast I/O is possible, so it is worked out again under the
    // FCB's mutex.
    AcquireFcbMutex(fcb);
    SetFastIoPossible(fcb);
    ReleaseFcbMutex(fcb);
  }
  return STATUS_SUCCESS;
}

// Takes back what CompleteOpen counted (an overwrite that failed after the open).
void UndoOpen(Vcb* vcb, Fcb* fcb, FileObject* file) {
  Fcb* f;
  Ccb* ccb;
  // The Ccb is fetched first, since SetFileObject below detaches it from the file object.
  DecodeFileObject(file, &f, &ccb);
  std::lock_guard m(vcb->mutex);
  --fcb->cleanup_count;
  --fcb->reference_count;
  --fcb->user_reference_count;
  --vcb->cleanup_count;
  --vcb->reference_count;
  --vcb->user_reference_count;
  IoRemoveShareAccess(file, &fcb->share_access);
  // Marked as unopened, the file object passes through cleanup and close without being counted
  // down a second time.
  SetFileObject(file, UnopenedFileObject, nullptr, nullptr);
  if (ccb != nullptr) DeleteCcb(ccb);
}

// Finds or builds the FCB of the key and makes it the current FCB (its resource held, the
// previous current FCB's released).
NTSTATUS OpenExisting(RequestContext* ctx, IoStackLocation* sl, Vcb* vcb, CreateState* st,
                      const AttributeBlock& a, bool directory) {
  // The mutex is held from the lookup until the FCB is filled in, so that another create cannot
  // find it half built.
  std::unique_lock m(vcb->mutex);
  bool found;
  Fcb* fcb = CreateFcb(ctx, vcb, a.key_low, a.key_high,
                       directory ? NODE_DIRECTORY_FCB : NODE_FILE_FCB, &found);
  if (!found) {
    if (directory) {
      InitDirectoryFcb(ctx, fcb, st->current, a);
      fcb->directory_id = a.key_low;
    } else {
      InitFileFcb(ctx, fcb, st->current, a);
    }
  }
  Fcb* previous = st->current;
  // Only a try is allowed under the mutex: a thread that holds the FCB's resource, as in
  // CommonCleanup, takes the mutex too, and waiting here could block both for good.
  if (fcb->nonpaged->resource.AcquireExclusive(false)) {
    m.unlock();
    previous->nonpaged->resource.Release();
  } else {
    // The extra reference keeps the FCB from being torn down while neither the mutex nor its
    // resource is held.
    ++fcb->reference_count;
    m.unlock();
    previous->nonpaged->resource.Release();
    // Nothing is held during the wait, and EndCreate must not release the previous FCB's resource
    // again.
    st->current = nullptr;
    fcb->nonpaged->resource.AcquireExclusive(true);
    std::lock_guard again(vcb->mutex);
    --fcb->reference_count;
  }
  st->current = fcb;
  NTSTATUS status = CompleteOpen(ctx, sl, vcb, fcb, directory ? UserDirectoryOpen : UserFileOpen);
  // Waiting for an oplock break: the posting let go of the FCB.
  if (status == STATUS_PENDING) st->current = nullptr;
  return status;
}

NTSTATUS Overwrite(RequestContext* ctx, FileObject* file, Fcb* fcb, uint32_t reported,
                   uint32_t disposition) {
  SectionObjectPointers* section = &fcb->nonpaged->section;
  // Tested before anything changes: a file that is mapped by a user cannot be emptied and keeps
  // its contents.
  if (!MmCanFileBeTruncated(section, nullptr)) return STATUS_USER_MAPPED_FILE;
  // Drops the cached pages of the old contents, which must neither be read nor written back after
  // the file is emptied.
  if (section->DataSectionObject != nullptr) CcPurgeCacheSection(section, nullptr, 0, false);
  // Paging I/O is kept out while the sizes change, so that it does not see some old and some new;
  // the cache manager is told afterwards.
  fcb->paging_resource->AcquireExclusive(true);
  fcb->file_size = fcb->valid_data_length = 0;
  fcb->allocation_size = 0;
  fcb->paging_resource->Release();
  CcSetFileSizes(file, {fcb->allocation_size, 0, 0});
  // The mask 0x37 keeps read-only, hidden, system, directory and archive. A reported 0x02 gives
  // 0x22, as the archive bit is always added.
  uint32_t attributes = (reported & 0x37) | FILE_ATTRIBUTE_ARCHIVE;
  if (disposition == FILE_SUPERSEDE) {
    fcb->attributes = attributes;
  } else {
    fcb->attributes |= attributes;
  }
  BridgeSetAttribs(fcb->vcb, fcb->full_name, static_cast<uint8_t>(fcb->attributes));
  FsRtlNotifyFullReportChange(&fcb->vcb->notify, fcb->full_name,
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                                  FILE_NOTIFY_CHANGE_SIZE,
                              FILE_ACTION_MODIFIED);
  (void)ctx;
  return STATUS_SUCCESS;
}

// Why the formatter made no new file or directory: a full volume, a name longer than a file
// identifier holds, or (as for everything else) a path that cannot be made.
NTSTATUS CreateFailure(Vcb* vcb) {
  // To be called right after the failed call, because BridgeLastError tells of this thread's last
  // call with a path and another one would replace its answer. A full volume is reported ahead of
  // a long name.
  if (IsVolumeFull(vcb)) return STATUS_DISK_FULL;
  if (BridgeLastError() == OPR_NAME_TOO_LONG) return STATUS_NAME_TOO_LONG;
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

// Asks the formatter about the name, lets the disposition decide whether to open, create or
// refuse, gets the formatter's id and hands it to OpenExisting as the FCB's key. What it opens or
// creates is noted in st, so that EndCreate can close or report it on whichever way out. It is
// entered with the root FCB's resource held as st->current.
NTSTATUS OpenPath(RequestContext* ctx, Irp* irp, IoStackLocation* sl, Vcb* vcb,
                  CreateState* st) {
  FileObject* file = sl->FileObject;
  uint32_t options = sl->Parameters.Create.Options;
  // The top byte is the disposition and the rest are option bits: 0x01000040 is FILE_OPEN with
  // FILE_NON_DIRECTORY_FILE.
  uint32_t disposition = options >> 24;
  // Bits outside read-only, hidden, system, directory and archive are dropped, so
  // FILE_ATTRIBUTE_NORMAL, 0x80, becomes 0.
  uint32_t requested_attributes = sl->Parameters.Create.FileAttributes & 0x37;
  bool want_dir = (options & FILE_DIRECTORY_FILE) != 0;
  bool want_file = (options & FILE_NON_DIRECTORY_FILE) != 0;
  bool write_protected = (vcb->flags & VCB_WRITE_PROTECTED) != 0;

  if (sl->Flags & SL_OPEN_TARGET_DIRECTORY) {
    st->cut_name = file->FileName;
    st->name_cut = true;
    size_t slash = file->FileName.rfind(u'\\');
    // \a\b becomes \a, and \b becomes \, since the root's backslash has to stay. EndCreate puts
    // the name back, so a create that runs again can cut it again.
    file->FileName.resize(slash == 0 || slash == std::u16string::npos ? 1 : slash);
    want_dir = true;
  }
  const std::u16string& full = file->FileName;
  // The root is there without asking the formatter, and its FCB is the current one already.
  if (full == u"\\") {
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_ACCESS_DENIED;
    if (want_file) return STATUS_FILE_IS_A_DIRECTORY;
    NTSTATUS s = CompleteOpen(ctx, sl, vcb, st->current, UserDirectoryOpen);
    if (NT_SUCCESS(s)) irp->IoStatus.Information = FILE_OPENED;
    return s;
  }

  BridgeAttributes found;
  AttributeBlock a;
  bool exists = BridgeGetAttribs(vcb, full, &found);
  bool is_dir;
  // Asked straight after the failed lookup, so that a damaged medium is not taken for a missing
  // name, which could lead to creating it anew.
  if (!exists && BridgeFoundDamage()) return STATUS_FILE_CORRUPT_ERROR;
  if (!exists) {
    switch (disposition) {
      case FILE_OPEN:
      case FILE_OVERWRITE:
        irp->IoStatus.Information = FILE_DOES_NOT_EXIST;
        return want_dir ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
      case FILE_SUPERSEDE:
      case FILE_CREATE:
      case FILE_OPEN_IF:
      case FILE_OVERWRITE_IF:
        break;
      default:
        return STATUS_ACCESS_DENIED;
    }
    // A create for the target directory does not make the missing directory.
    if (st->name_cut) return STATUS_OBJECT_PATH_NOT_FOUND;
    // A directory can be created or opened, but not superseded or overwritten.
    if (want_dir && disposition != FILE_CREATE && disposition != FILE_OPEN_IF) {
      return STATUS_INVALID_PARAMETER;
    }
    if (write_protected) return STATUS_MEDIA_WRITE_PROTECTED;
    uint32_t now = runtime::TimeLocalUnix();
    if (want_dir) {
      if (!BridgeCreateDir(vcb, full)) return CreateFailure(vcb);
      // The new directory is read back, so that its FCB starts with the attributes and times the
      // formatter gave it.
      if (!BridgeGetAttribs(vcb, full, &found)) {
        return IsVolumeFull(vcb) ? STATUS_DISK_FULL : STATUS_OBJECT_PATH_NOT_FOUND;
      }
      st->created = 2;
      is_dir = true;
    } else {
      FileId id = BridgeCreate(vcb, full);
      if (id == 0) return CreateFailure(vcb);
      // Noted at once, so that EndCreate closes the id if a later step fails.
      st->opened_id = id;
      st->created = 1;
      // A new file is not read back: it starts with size 0, no attributes and the time taken
      // before its creation.
      found = {};
      found.creation = found.modification = now;
      is_dir = false;
    }
    irp->IoStatus.Information = FILE_CREATED;
  } else {
    is_dir = (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (want_dir && !is_dir) return STATUS_NOT_A_DIRECTORY;
    if (want_file && is_dir) return STATUS_FILE_IS_A_DIRECTORY;
    if (!CheckAccess(found.attributes, sl->Parameters.Create.DesiredAccess)) {
      return STATUS_ACCESS_DENIED;
    }
    switch (disposition) {
      case FILE_SUPERSEDE:
        irp->IoStatus.Information = FILE_SUPERSEDED;
        break;
      case FILE_OPEN:
      case FILE_OPEN_IF:
        irp->IoStatus.Information = FILE_OPENED;
        break;
      case FILE_CREATE:
        // CommonCreate lets this value through together with the collision status, while it clears
        // the value for most other failures.
        irp->IoStatus.Information = FILE_EXISTS;
        return STATUS_OBJECT_NAME_COLLISION;
      case FILE_OVERWRITE:
      case FILE_OVERWRITE_IF:
        irp->IoStatus.Information = FILE_OVERWRITTEN;
        break;
      default:
        return STATUS_ACCESS_DENIED;
    }
  }
  bool overwrite = exists && (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                              disposition == FILE_OVERWRITE_IF);
  a.attributes = found.attributes;
  a.creation = found.creation;
  a.modification = found.modification;
  a.size = found.size;

  if (!is_dir) {
    // CheckAccess looks only at the rights asked for; a caller that asks just to read could still
    // overwrite by its disposition, so the read-only attribute is tested again here.
    if (overwrite && (found.attributes & FILE_ATTRIBUTE_READONLY)) {
      irp->IoStatus.Information = 0;
      return STATUS_ACCESS_DENIED;
    }
    if (overwrite && write_protected) return STATUS_MEDIA_WRITE_PROTECTED;
    // A file just created has its id from BridgeCreate; an existing one is opened here.
    if (st->opened_id == 0) {
      st->opened_id = BridgeOpen(vcb, full);
      if (st->opened_id == 0) {
        irp->IoStatus.Information = 0;
        return BridgeFoundDamage() ? STATUS_FILE_CORRUPT_ERROR : STATUS_OBJECT_NAME_NOT_FOUND;
      }
    }
    a.key_low = st->opened_id;
    a.key_high = 0;
    NTSTATUS s = OpenExisting(ctx, sl, vcb, st, a, false);
    // STATUS_PENDING counts as a success code and so needs its own test. The FCB is no longer held
    // then, and st->current is null.
    if (!NT_SUCCESS(s) || s == STATUS_PENDING) return s;
    Fcb* fcb = st->current;
    if (file->WriteAccess) file->Flags |= FO_WRITE_THROUGH;
    if (st->created != 0 || overwrite) {
      fcb->attributes |= requested_attributes;
      BridgeSetAttribs(vcb, full, static_cast<uint8_t>(fcb->attributes));
    }
    if (overwrite) {
      s = Overwrite(ctx, file, fcb, found.attributes, disposition);
      // The FCB is emptied first and the formatter's file after it. If either step fails, the
      // finished open is taken back, because the create itself will report failure.
      if (NT_SUCCESS(s) && !BridgeSetSize(vcb, st->opened_id, 0)) s = STATUS_DISK_FULL;
      if (!NT_SUCCESS(s)) {
        UndoOpen(vcb, fcb, file);
        irp->IoStatus.Information = 0;
        return s;
      }
      if (irp->AllocationSize > fcb->allocation_size) fcb->allocation_size = irp->AllocationSize;
    }
  } else {
    if (overwrite) {
      irp->IoStatus.Information = 0;
      return STATUS_ACCESS_DENIED;
    }
    // The directory's id comes from starting a search in it, with the whole name kept as the
    // directory; the cursor is not used further.
    uint32_t dir_id = 0, cursor = 0;
    if (!BridgeInitFind(vcb, true, full, &dir_id, &cursor)) {
      irp->IoStatus.Information = 0;
      return BridgeFoundDamage() ? STATUS_FILE_CORRUPT_ERROR : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // The high part of the key keeps directories and files apart: directory 5 and file 5 share the
    // low part but get different FCBs.
    a.key_low = dir_id;
    a.key_high = kDirectoryKeyHigh;
    NTSTATUS s = OpenExisting(ctx, sl, vcb, st, a, true);
    if (!NT_SUCCESS(s) || s == STATUS_PENDING) return s;
    if (st->created != 0 && requested_attributes != 0) {
      st->current->attributes |= requested_attributes;
      BridgeSetAttribs(vcb, full, static_cast<uint8_t>(st->current->attributes));
    }
  }
  // Delete on close marks the file; the formatter deletes it at the last cleanup.
  if (options & FILE_DELETE_ON_CLOSE) {
    Fcb* fcb = st->current;
    if (fcb->attributes & FILE_ATTRIBUTE_READONLY) return STATUS_CANNOT_DELETE;
    fcb->state |= FCB_DELETE_PENDING;
    file->DeletePending = true;
  }
  return STATUS_SUCCESS;
}

// The end of every create: names put back, additions reported, formatter ids counted or
// closed, resources released.
void EndCreate(RequestContext* ctx, Vcb* vcb, FileObject* file, CreateState* st,
               NTSTATUS status) {
  // The name is restored before the addition is reported, so that the notification carries the
  // full name.
  if (st->name_cut) file->FileName = st->cut_name;
  // Reported even when the open failed after the creation, since the new file or directory is
  // there all the same.
  if (st->created != 0) {
    FsRtlNotifyFullReportChange(&vcb->notify, file->FileName,
                                st->created == 1 ? FILE_NOTIFY_CHANGE_FILE_NAME
                                                 : FILE_NOTIFY_CHANGE_DIR_NAME,
                                FILE_ACTION_ADDED);
  }
  if (st->opened_id != 0) {
    // A create that waits for an oplock break opens the file again when it goes on.
    Fcb* fcb = st->current;
    // The FCB takes over the id only when the open succeeded and the key matches; CommonCleanup
    // relies on this count to know when one open is left. In the other cases this create's own
    // open is closed again, so that none is left over.
    if (NT_SUCCESS(status) && status != STATUS_PENDING && fcb != nullptr && !fcb->IsDirectory() &&
        fcb->key_low == st->opened_id) {
      ++fcb->formatter_open_count;
    } else {
      BridgeClose(vcb, st->opened_id, runtime::TimeLocalUnix());
    }
  }
  // Released in the reverse of the order taken: the FCB's resource, then the volume's.
  if (st->current != nullptr) st->current->nonpaged->resource.Release();
  st->current = nullptr;
  if (st->vcb_held) vcb->resource.Release();
  st->vcb_held = false;
  (void)ctx;
}

}  // namespace

// Checks the request and builds the full name without locks, then opens under the volume's
// resource. EndCreate runs once on each way out of the locked part, by return or by raise, before
// the request is completed, posted or left pending.
NTSTATUS CommonCreate(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Vcb* vcb = ctx->vcb;
  auto finish = [&](NTSTATUS status) {
    CompleteRequest(ctx, irp, status);
    return status;
  };
  // Without a volume this is an open of the file-system device itself, which simply succeeds.
  if (vcb == nullptr) return finish(STATUS_SUCCESS);
  FileObject* file = sl->FileObject;
  FileObject* related = file->RelatedFileObject;
  uint32_t options = sl->Parameters.Create.Options;
  if ((sl->Flags & SL_OPEN_PAGING_FILE) || (options & FILE_OPEN_BY_FILE_ID)) {
    return finish(STATUS_ACCESS_DENIED);
  }
  // An initial allocation must fit 32 bits: 0xFFFFFFFF passes, 0x100000000 does not. Asking for a
  // directory and for a file at once is a contradiction.
  if ((static_cast<uint64_t>(irp->AllocationSize) >> 32) != 0 ||
      ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE))) {
    return finish(STATUS_INVALID_PARAMETER);
  }
  if ((options & FILE_DELETE_ON_CLOSE) && (vcb->flags & VCB_WRITE_PROTECTED)) {
    DeviceObject* real = vcb->vpb->RealDevice;
    // The device is stored for ProcessException, which needs it for the pop-up about write
    // protection. No lock is held yet, so the raise has nothing to give back.
    IoSetHardErrorOrVerifyDevice(irp, real);
    real->Flags |= DO_VERIFY_VOLUME;
    RaiseStatus(ctx, STATUS_MEDIA_WRITE_PROTECTED);
  }
  // The volume is looked at again before the next line judges its state.
  if (vcb->state == VCB_HOST_UNMOUNTED) BridgeObserverRecheck(vcb);
  if (vcb->state != VCB_MOUNTED) return finish(STATUS_ACCESS_DENIED);

  OpenType related_type = UnopenedFileObject;
  Fcb* related_fcb = nullptr;
  if (related != nullptr) {
    Ccb* related_ccb;
    related_type = DecodeFileObject(related, &related_fcb, &related_ccb);
    if (related_type < UserVolumeOpen) return finish(STATUS_INVALID_PARAMETER);
  }
  NTSTATUS status = BuildFullName(ctx, file, related_type, related_fcb, related);
  if (!NT_SUCCESS(status)) return finish(status);
  // An empty name means the volume when nothing, or the volume itself, is related; relative to a
  // directory or a file it means that object.
  bool volume_open = file->FileName.empty() && related_type < UserDirectoryOpen;

  CreateState st;
  status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        // A volume open may lock the volume and so takes it exclusive; opens of files and
        // directories can run side by side.
        AcquireResource(ctx, &vcb->resource, false, volume_open ? kExclusive : kShared);
        st.vcb_held = true;
        VerifyVcb(ctx, vcb);
        // Tested under the volume's resource, because CompleteOpen sets the flag while it is held
        // exclusive; no open can slip past a lock being taken.
        if (vcb->flags & VCB_LOCKED) return STATUS_ACCESS_DENIED;
        uint32_t disposition = options >> 24;
        if (volume_open) {
          if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_ACCESS_DENIED;
          if (options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
          Fcb* volume = vcb->volume_fcb;
          volume->nonpaged->resource.AcquireExclusive(true);
          st.current = volume;
          NTSTATUS s = CompleteOpen(ctx, sl, vcb, volume, UserVolumeOpen);
          if (NT_SUCCESS(s)) irp->IoStatus.Information = FILE_OPENED;
          return s;
        }
        Fcb* root = vcb->root_fcb;
        AcquireResource(ctx, &root->nonpaged->resource, false, kExclusive);
        st.current = root;
        if (!(root->attributes & FILE_ATTRIBUTE_DIRECTORY)) return STATUS_OBJECT_PATH_NOT_FOUND;
        // The calls to the formatter that follow can block, so a request that may not wait leaves
        // here, before anything is opened or created, and is posted.
        if (!CanWait(ctx)) RaiseStatus(ctx, STATUS_CANT_WAIT);
        return OpenPath(ctx, irp, sl, vcb, &st);
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        // The locks are given back before the status goes on to ProcessException, so that a posted
        // request does not leave them with this thread.
        EndCreate(ctx, vcb, file, &st, raised);
        throw RaisedStatus(raised);
      });
  EndCreate(ctx, vcb, file, &st, status);
  // The context and the IRP now belong to the waiting oplock break or to a worker and must not be
  // touched.
  if (status == STATUS_PENDING) return status;
  // Two failures keep their information value: the name that exists already and the name that does
  // not exist.
  if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION &&
      irp->IoStatus.Information != FILE_DOES_NOT_EXIST) {
    irp->IoStatus.Information = 0;
  }
  return finish(status);
}

}  // namespace host::nt5
