// Building and tearing down volumes, FCBs and CCBs; the FCB table; file-object encoding; stream
// files; the volume purge; the counts the host asks for; the host's write-back before an
// unmount.
#include <new>

#include "host/drive.h"
#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "runtime/timeconv.h"

namespace host::nt5 {
namespace {

// Returns null only when the allocation did, so a caller that passes raise as false has to test
// the result. The constructor runs in the pool block itself, and the object must end through
// DeleteInPool, not delete.
template <class T>
T* NewInPool(PoolType type, uint32_t tag, bool raise) {
  void* block = AllocatePool(type, sizeof(T), tag, raise);
  return block == nullptr ? nullptr : new (block) T;
}

// The tag must be the one the block was allocated with. The destructor runs first because it still
// needs the memory.
template <class T>
void DeleteInPool(T* object, uint32_t tag) {
  object->~T();
  ExFreePoolWithTag(object, tag);
}

// Gives the same tag that CreateFcb picked. Index FCBs need no case here, since CreateFcb has
// already turned them into directory FCBs.
uint32_t FcbTag(const Fcb* fcb) {
  return fcb->node_type == NODE_FILE_FCB ? TAG_FILE_FCB : TAG_DIRECTORY_FCB;
}

// Counts bytes, not characters. For "\dir\a.txt" the last backslash is at index 4 of 10
// characters, so 10 - 4 - 1 = 5 characters give 10 bytes. A name without a backslash counts whole,
// and one that ends in a backslash gives 0.
uint16_t FinalComponentBytes(const std::u16string& name) {
  size_t slash = name.rfind(u'\\');
  size_t chars = slash == std::u16string::npos ? name.size() : name.size() - slash - 1;
  return static_cast<uint16_t>(chars * 2);
}

// The caller holds the VCB's mutex. A child holds one reference and one user reference on both its
// parent and the volume, and TeardownFcb takes back exactly these five counts. Without a parent
// nothing is counted, on the volume either.
void LinkToParent(Fcb* fcb, Fcb* parent) {
  if (parent == nullptr) return;
  fcb->parent = parent;
  ++parent->child_count;
  ++parent->reference_count;
  ++parent->user_reference_count;
  ++fcb->vcb->reference_count;
  ++fcb->vcb->user_reference_count;
}

// The flag tells TeardownFcb that there is a table entry to take out again.
void InsertInTable(Fcb* fcb) {
  std::lock_guard g(Globals().global_mutex);
  fcb->vcb->fcb_table[fcb->Key()] = fcb;
  fcb->state |= FCB_IN_TABLE;
}

}  // namespace

// Zero stands for "no time" and stays zero; converted, it would turn into a real date around 1970.
int64_t NtTimeOfLocalUnix(uint32_t t) {
  if (t == 0) return 0;
  return static_cast<int64_t>(runtime::TimeUnixToNt(runtime::TimeUnixLocalToUct(t)));
}

// Keeps the times in both forms: the local Unix values as given, and the NT values derived from
// them.
void SetFcbTimes(Fcb* fcb, uint32_t creation, uint32_t modification) {
  fcb->unix_creation = creation;
  fcb->unix_modification = fcb->unix_modification_copy = modification;
  fcb->creation_time = NtTimeOfLocalUnix(creation);
  fcb->last_write_time = NtTimeOfLocalUnix(modification);
  fcb->last_access_time = 0;
}

void AcquireFcbMutex(Fcb* fcb) {
  // Only the holder can find its own id here, because ReleaseFcbMutex clears the owner before it
  // unlocks. That lets one thread nest calls, as long as each acquire has its release.
  if (fcb->mutex_recursion > 0 && fcb->mutex_owner == std::this_thread::get_id()) {
    ++fcb->mutex_recursion;
    return;
  }
  fcb->nonpaged->fcb_mutex.mutex.lock();
  fcb->mutex_owner = std::this_thread::get_id();
  fcb->mutex_recursion = 1;
}

void ReleaseFcbMutex(Fcb* fcb) {
  // After two nested acquires the first release only takes the count from 2 to 1; the second
  // clears the owner and unlocks. The owner must be cleared before the unlock, or it could wipe
  // out the id of the next holder.
  if (--fcb->mutex_recursion == 0) {
    fcb->mutex_owner = std::thread::id();
    fcb->nonpaged->fcb_mutex.mutex.unlock();
  }
}

// Takes no reference: the lock covers the search, not the use of the returned FCB.
Fcb* LookupFcb(Vcb* vcb, uint32_t key_low, int32_t key_high) {
  std::lock_guard g(Globals().global_mutex);
  auto it = vcb->fcb_table.find({key_high, key_low});
  return it == vcb->fcb_table.end() ? nullptr : it->second;
}

// Walks the table one step per call, holding the lock only within the call. The position is a copy
// of the last key rather than an iterator, so the walk goes on correctly even if that FCB was
// removed in between. At the end it returns null and leaves the key as it was.
Fcb* EnumerateFcbs(Vcb* vcb, FcbKey* restart, bool first) {
  std::lock_guard g(Globals().global_mutex);
  auto it = first ? vcb->fcb_table.begin() : vcb->fcb_table.upper_bound(*restart);
  if (it == vcb->fcb_table.end()) return nullptr;
  *restart = it->first;
  return it->second;
}

// Finds or builds an FCB. A new one is neither in the table nor linked to a parent and has no
// references; InitDirectoryFcb or InitFileFcb must follow before LookupFcb can find it. With an
// existing one, found is true and its type is not compared with the requested one.
Fcb* CreateFcb(RequestContext* ctx, Vcb* vcb, uint32_t key_low, int32_t key_high,
               uint16_t node_type, bool* found) {
  if (Fcb* fcb = LookupFcb(vcb, key_low, key_high)) {
    // The key is in use again, so the mark of an earlier deletion must go; otherwise TeardownFcb
    // would skip the formatter close for it.
    fcb->state &= ~FCB_DELETED;
    *found = true;
    return fcb;
  }
  *found = false;
  if (node_type == NODE_INDEX_FCB) node_type = NODE_DIRECTORY_FCB;
  if (node_type != NODE_DIRECTORY_FCB && node_type != NODE_FILE_FCB) {
    ReportKernelFault("vynnifs: FCB of unknown node type requested");
    RaiseStatus(ctx, STATUS_DRIVER_INTERNAL_ERROR);
  }
  uint32_t tag = node_type == NODE_FILE_FCB ? TAG_FILE_FCB : TAG_DIRECTORY_FCB;
  Fcb* fcb = NewInPool<Fcb>(PagedPool, tag, true);
  fcb->node_type = node_type;
  fcb->node_size = node_type == NODE_FILE_FCB ? 324 : 352;
  fcb->vcb = vcb;
  fcb->key_low = key_low;
  fcb->key_high = key_high;
  // Allocated without raising, so that the half-built FCB can be freed before the status is
  // raised. DeleteFcb cannot do that here, since it expects both the paging resource and the
  // nonpaged part to exist.
  fcb->paging_resource = NewInPool<Eresource>(NonPagedPool, TAG_PAGING_RESOURCE, false);
  if (fcb->paging_resource == nullptr) {
    DeleteInPool(fcb, tag);
    RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
  }
  // The creating request's name (none for the FCBs a mount makes).
  FileObject* file = nullptr;
  // Only a create carries the name of the object being opened; the file object of another request
  // would not name this FCB.
  if (ctx != nullptr && ctx->irp != nullptr && ctx->major == IRP_MJ_CREATE) {
    file = IoGetCurrentIrpStackLocation(ctx->irp)->FileObject;
  }
  if (file != nullptr) {
    fcb->full_name = file->FileName;
    fcb->final_component_length = FinalComponentBytes(fcb->full_name);
  }
  fcb->nonpaged = NewInPool<FcbNonpaged>(NonPagedPool, TAG_FCB_NONPAGED, false);
  if (fcb->nonpaged == nullptr) {
    DeleteInPool(fcb->paging_resource, TAG_PAGING_RESOURCE);
    DeleteInPool(fcb, tag);
    RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
  }
  return fcb;
}

void InitDirectoryFcb(RequestContext*, Fcb* fcb, Fcb* parent, const AttributeBlock& a) {
  // These sizes are provisional: FCB_SIZES_ESTABLISHED is left clear, and EnsureStreamFile then
  // changes them to 1024 when it makes the first stream file.
  fcb->allocation_size = fcb->file_size = fcb->valid_data_length = 2048;
  SetFcbTimes(fcb, a.creation, a.modification);
  fcb->attributes = a.attributes & 0x37;
  {
    std::lock_guard g(fcb->vcb->mutex);
    LinkToParent(fcb, parent);
  }
  // Comes last, so that a lookup cannot find the FCB before its sizes, times and parent are set.
  InsertInTable(fcb);
}

void InitFileFcb(RequestContext*, Fcb* fcb, Fcb* parent, const AttributeBlock& a) {
  AcquireFcbMutex(fcb);
  // Files share the volume's one file resource as their main resource, which is why PurgeVolume
  // can hold them all off by taking it exclusively.
  fcb->main_resource = &fcb->vcb->file_resource;
  fcb->allocation_size = fcb->file_size = fcb->valid_data_length = static_cast<int64_t>(a.size);
  SetFcbTimes(fcb, a.creation, a.modification);
  // Drops the bits outside 0x37; a value of 0x91, for instance, is stored as 0x11.
  fcb->attributes = a.attributes & 0x37;
  fcb->state |= FCB_SIZES_ESTABLISHED;
  ReleaseFcbMutex(fcb);
  {
    std::lock_guard g(fcb->vcb->mutex);
    LinkToParent(fcb, parent);
  }
  InsertInTable(fcb);
}

// Frees the memory only. The FCB must already be out of the table and unlinked from its parent,
// which TeardownFcb sees to.
void DeleteFcb(RequestContext*, Fcb* fcb) {
  DeleteInPool(fcb->paging_resource, TAG_PAGING_RESOURCE);
  DeleteInPool(fcb->nonpaged, TAG_FCB_NONPAGED);
  if (fcb->file_lock != nullptr) DeleteInPool(fcb->file_lock, TAG_FILE_LOCK);
  FsRtlUninitializeOplock(&fcb->oplock);
  Vcb* vcb = fcb->vcb;
  // The volume's own pointers are cleared here, so code that runs after a teardown can test them
  // for null.
  if (vcb->root_fcb == fcb) vcb->root_fcb = nullptr;
  if (vcb->volume_fcb == fcb) vcb->volume_fcb = nullptr;
  // FcbTag reads the node type while the FCB still exists, as arguments are evaluated before the
  // call.
  DeleteInPool(fcb, FcbTag(fcb));
}

// A teardown runs on this thread: a close it causes (a stream file's) must not tear down again.
thread_local bool t_in_teardown = false;

void TeardownFcb(RequestContext* ctx, Fcb* fcb, bool* removed) {
  *removed = false;
  // A nested call does nothing and reports the FCB as not removed; the outer teardown goes on with
  // its own work.
  if (t_in_teardown) return;
  t_in_teardown = true;
  RequestContext* top = ctx != nullptr && ctx->top_level != nullptr ? ctx->top_level : ctx;
  if (top != nullptr) top->flags |= CTX_IN_TEARDOWN;
  // The stream file keeps one reference on its directory (see EnsureStreamFile), so the count
  // cannot reach zero while it is there. It goes only when no user reference is left.
  if (fcb->IsDirectory() && fcb->user_reference_count == 0 && fcb->stream_file != nullptr) {
    DeleteStreamFile(ctx, fcb);
  }
  if (fcb->reference_count == 0) {
    Vcb* vcb = fcb->vcb;
    Fcb* parent = fcb->parent;
    // Taken before the VCB's mutex and held until the child is freed, so the parent's holders do
    // not see a child half removed. The pointer was saved earlier because the FCB may be gone by
    // the time of the release.
    if (parent != nullptr) parent->nonpaged->resource.AcquireExclusive(true);
    bool gone = false;
    {
      std::lock_guard g(vcb->mutex);
      // The first test ran without the mutex, and somebody may have taken a reference since; only
      // this one decides.
      if (fcb->reference_count == 0) {
        if (parent != nullptr) {
          --parent->child_count;
          --parent->reference_count;
          --parent->user_reference_count;
          --vcb->reference_count;
          --vcb->user_reference_count;
        }
        if (fcb->state & FCB_IN_TABLE) {
          // The global mutex is taken inside the VCB's mutex. Other code that needs both must keep
          // this order, or two threads can deadlock.
          std::lock_guard t(Globals().global_mutex);
          auto it = vcb->fcb_table.find(fcb->Key());
          // The key may by now belong to another FCB, whose entry must stay.
          if (it != vcb->fcb_table.end() && it->second == fcb) vcb->fcb_table.erase(it);
        }
        // A file that is not deleted and has exactly one formatter open left gives that one back
        // before its FCB disappears.
        if (!fcb->IsDirectory() && fcb->key_low != 0 && !(fcb->state & FCB_DELETED) &&
            fcb->formatter_open_count == 1) {
          BridgeCloseOnce(vcb, fcb);
        }
        gone = true;
      }
    }
    if (gone) {
      DeleteFcb(ctx, fcb);
      *removed = true;
    }
    if (parent != nullptr) parent->nonpaged->resource.Release();
  }
  if (top != nullptr) top->flags &= ~CTX_IN_TEARDOWN;
  t_in_teardown = false;
}

void FlushAndPurgeFcb(Fcb* fcb) {
  SectionObjectPointers* section = &fcb->nonpaged->section;
  // Without a data section nothing is cached and there is nothing to write. A null offset with
  // length 0 covers the whole file.
  if (section->DataSectionObject != nullptr) {
    // Whatever is still dirty goes to the formatter before the pages are dropped.
    IoStatusBlock iosb;
    CcFlushCache(section, nullptr, 0, &iosb);
    CcPurgeCacheSection(section, nullptr, 0, false);
  }
}

// Flushes and drops the cached data of the volume's FCBs and tears down those that nobody
// references. It returns the first purge failure but carries on with the rest. The VCB's mutex is
// held throughout while TeardownFcb locks it again, so it has to allow recursion.
NTSTATUS PurgeVolume(RequestContext* ctx, Vcb* vcb, bool dismounting) {
  RunCloses(vcb);
  NTSTATUS result = STATUS_SUCCESS;
  vcb->file_resource.AcquireExclusive(true);
  {
    std::unique_lock g(vcb->mutex);
    Fcb* previous = nullptr;
    FcbKey key;
    bool first = true;
    for (Fcb* fcb = EnumerateFcbs(vcb, &key, first); fcb != nullptr;
         fcb = EnumerateFcbs(vcb, &key, first)) {
      first = false;
      // Keeps the FCB from being torn down while it is flushed. The reference is dropped one step
      // later, once the walk has moved on to the next FCB.
      ++fcb->reference_count;
      if (previous != nullptr) {
        --previous->reference_count;
        bool removed;
        TeardownFcb(ctx, previous, &removed);
      }
      previous = fcb;
      if (fcb->key_low != 0 || fcb->key_high != 0) {
        SectionObjectPointers* section = &fcb->nonpaged->section;
        if (section->DataSectionObject != nullptr && fcb != vcb->volume_fcb) {
          IoStatusBlock iosb;
          CcFlushCache(section, nullptr, 0, &iosb);
          // A dismount gives up what could not be written: the cache map (which holds its file
          // object, and so the volume) goes with it.
          if (!CcPurgeCacheSection(section, nullptr, 0, dismounting) && result == STATUS_SUCCESS) {
            result = STATUS_UNABLE_TO_DELETE_SECTION;
          }
        }
      }
      if (dismounting && fcb->IsDirectory() && fcb->stream_file != nullptr) {
        DeleteStreamFile(ctx, fcb);
      }
    }
    // The loop tears down an FCB only on reaching its successor, so the last one is still pinned
    // here.
    if (previous != nullptr) {
      --previous->reference_count;
      bool removed;
      TeardownFcb(ctx, previous, &removed);
    }
    // The loop left the volume FCB's cache alone, so a dismount purges it now, after the others.
    // DeleteFcb clears this pointer, so it is null if the loop already removed the FCB.
    if (dismounting && vcb->volume_fcb != nullptr) {
      Fcb* volume = vcb->volume_fcb;
      ++volume->reference_count;
      SectionObjectPointers* section = &volume->nonpaged->section;
      if (section->DataSectionObject != nullptr &&
          !CcPurgeCacheSection(section, nullptr, 0, false) && result == STATUS_SUCCESS) {
        result = STATUS_UNABLE_TO_DELETE_SECTION;
      }
      --volume->reference_count;
      bool removed;
      TeardownFcb(ctx, volume, &removed);
    }
  }
  vcb->file_resource.Release();
  return result;
}

// Gives a directory a cached stream file. It does nothing if there is one already or if the FCB is
// a file, so callers may repeat it.
void EnsureStreamFile(RequestContext* ctx, Vcb* vcb, Fcb* fcb) {
  AcquireFcbMutex(fcb);
  if (fcb->stream_file != nullptr || !fcb->IsDirectory()) {
    ReleaseFcbMutex(fcb);
    return;
  }
  FileObject* stream = IoCreateStreamFileObject(vcb->vpb->RealDevice);
  if (stream == nullptr) {
    ReleaseFcbMutex(fcb);
    RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
  }
  stream->ReadAccess = true;
  stream->SectionObjectPointer = &fcb->nonpaged->section;
  SetFileObject(stream, StreamFileOpen, fcb, nullptr);
  fcb->stream_file = stream;
  {
    std::lock_guard g(vcb->mutex);
    // Two references go on and one comes off at the end. The one that stays belongs to the stream
    // file; the other pins the FCB and the volume while the cache map is set up.
    fcb->reference_count += 2;
    vcb->reference_count += 2;
  }
  CcFileSizes sizes{fcb->allocation_size, fcb->file_size, fcb->valid_data_length};
  CcInitializeCacheMap(stream, &fcb->nonpaged->section, sizes, true, &Globals().cache_callbacks,
                       fcb);
  // The first stream file brings the provisional 2048 of InitDirectoryFcb down to 1024. The cache
  // map was made with the old size, so it is told the new one and its pages are dropped.
  if (!(fcb->state & FCB_SIZES_ESTABLISHED) && fcb->file_size != 1024) {
    fcb->allocation_size = fcb->file_size = fcb->valid_data_length = 1024;
    CcSetFileSizes(stream, {1024, 1024, 1024});
    CcPurgeCacheSection(&fcb->nonpaged->section, nullptr, 0, false);
  }
  fcb->state |= FCB_SIZES_ESTABLISHED;
  {
    std::lock_guard g(vcb->mutex);
    --fcb->reference_count;
    --vcb->reference_count;
  }
  ReleaseFcbMutex(fcb);
}

void DeleteStreamFile(RequestContext*, Fcb* fcb) {
  AcquireFcbMutex(fcb);
  FileObject* stream = fcb->stream_file;
  // Detached under the mutex, so of two callers only one gets the pointer and the other returns.
  // The mutex is released before the dereference, because that can cause a close of the stream
  // file.
  fcb->stream_file = nullptr;
  ReleaseFcbMutex(fcb);
  if (stream == nullptr) return;
  CcUninitializeCacheMap(stream, nullptr);
  ObDereferenceObject(stream);
}

void InitVcb(RequestContext* ctx, Vcb* vcb, DeviceObject* target, Vpb* vpb) {
  // Allocated first, so a failure leaves nothing to undo. Having it at hand means DismountVcb need
  // not allocate while it holds the VPB spin lock.
  vcb->spare_vpb = NewInPool<Vpb>(NonPagedPool, TAG_SPARE_VPB, false);
  if (vcb->spare_vpb == nullptr) RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
  {
    std::lock_guard g(Globals().global_mutex);
    Globals().volumes.push_front(vcb);
  }
  ObReferenceObject(target);
  vcb->target_device = target;
  vcb->vpb = vpb;
  if (vpb->RealDevice->Characteristics & FILE_REMOVABLE_MEDIA) vcb->flags |= VCB_REMOVABLE_MEDIA;
  vcb->state = VCB_MOUNT_IN_PROGRESS;
  // These are the base references that DismountVcb subtracts again.
  vcb->reference_count = 5;
}

void DeleteVcb(RequestContext*, Vcb* vcb) {
  // Null if DismountVcb has given the spare to the device, which then owns it.
  if (vcb->spare_vpb != nullptr) DeleteInPool(vcb->spare_vpb, TAG_SPARE_VPB);
  UnbindVolumeFromDrive(vcb);
  if (vcb->target_device != nullptr) ObDereferenceObject(vcb->target_device);
  {
    std::lock_guard g(Globals().global_mutex);
    Globals().volumes.remove(vcb);
  }
  // Read out before the destructor runs, since the VCB cannot be used after that. Callers likewise
  // save the VPB pointer before they call DeleteVcb.
  DeviceObject* device = vcb->volume_device;
  VolumeDeviceExtension* ext = ExtensionOf(vcb);
  ext->~VolumeDeviceExtension();
  IoDeleteDevice(device);
}

Ccb* CreateCcb(RequestContext*, Fcb* fcb, uint32_t flags) {
  // Raises when memory runs out, so no null test is needed. No reference is taken on the FCB;
  // counting is up to the caller.
  Ccb* ccb = NewInPool<Ccb>(PagedPool, TAG_CCB, true);
  ccb->flags = flags;
  ccb->fcb = fcb;
  return ccb;
}

void DeleteCcb(Ccb* ccb) { DeleteInPool(ccb, TAG_CCB); }

void SetFileObject(FileObject* file, OpenType type, Fcb* fcb, Ccb* ccb) {
  if (type == UnopenedFileObject) {
    file->FsContext = nullptr;
    file->FsContext2 = nullptr;
    return;
  }
  file->FsContext = static_cast<FsRtlCommonFcbHeader*>(fcb);
  // The open type sits in the low three bits of the CCB pointer, which therefore must be aligned
  // to 8 bytes. A CCB at 0x1230 with type 3 is stored as 0x1233, and DecodeFileObject splits it
  // again with the masks 7 and ~7.
  file->FsContext2 = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(ccb) | type);
  file->SectionObjectPointer = &fcb->nonpaged->section;
}

OpenType DecodeFileObject(FileObject* file, Fcb** fcb, Ccb** ccb) {
  auto word = reinterpret_cast<uintptr_t>(file->FsContext2);
  auto type = static_cast<OpenType>(word & 7);
  if (type == UnopenedFileObject) {
    *fcb = nullptr;
    *ccb = nullptr;
    return type;
  }
  *fcb = static_cast<Fcb*>(static_cast<FsRtlCommonFcbHeader*>(file->FsContext));
  *ccb = reinterpret_cast<Ccb*>(word & ~uintptr_t{7});
  return type;
}

// Counts files, not handles; with stop_at_first the result is 0 or 1. Without a drive or a volume
// on it the result is 0.
uint32_t CountOpenFiles(Vcb* vcb, bool stop_at_first) {
  if (vcb->drive == nullptr || !vcb->drive->fs_has_volume) return 0;
  std::lock_guard g(Globals().global_mutex);
  uint32_t count = 0;
  for (auto& [key, fcb] : vcb->fcb_table) {
    // The volume's own handles are not files: an eject through one may unmount.
    if (fcb->IsDirectory() || fcb->key_low == 0 || fcb == vcb->volume_fcb) continue;
    const ShareAccess& s = fcb->share_access;
    // A file also counts without a handle awaiting cleanup if its share counts still show an
    // access nobody shares: Writers 1 with SharedWrite 0 is enough.
    if (fcb->cleanup_count > 0 || (s.Writers > 0 && s.SharedWrite == 0) ||
        (s.Deleters > 0 && s.SharedDelete == 0)) {
      ++count;
      if (stop_at_first) break;
    }
  }
  return count;
}

uint32_t CountUnsharedHandles(Vcb* vcb) {
  if (vcb->drive == nullptr || !vcb->drive->fs_has_volume) return 0;
  std::lock_guard g(Globals().global_mutex);
  uint32_t count = 0;
  for (auto& [key, fcb] : vcb->fcb_table) {
    // Fewer delete-sharing opens than opens means that at least one refuses it. With OpenCount 3
    // and SharedDelete 2 the FCB counts once, however many handles refuse. Unlike CountOpenFiles,
    // this includes directories and the volume FCB.
    if (fcb->cleanup_count > 0 && fcb->share_access.SharedDelete < fcb->share_access.OpenCount)
      ++count;
  }
  return count;
}

void FlushVolumeForHost(Vcb* vcb) {
  // From here on CheckForDismount purges the volume whatever its reference counts are.
  vcb->state = VCB_HOST_UNMOUNTED;
  RunCloses(vcb);
  if (CcDirtyPages(nullptr) != 0) {
    std::lock_guard g(vcb->mutex);
    FcbKey key;
    for (Fcb* fcb = EnumerateFcbs(vcb, &key, true); fcb != nullptr;
         fcb = EnumerateFcbs(vcb, &key, false)) {
      FlushAndPurgeFcb(fcb);
    }
  }
  RunCloses(vcb);
  std::lock_guard g(vcb->mutex);
  FcbKey key;
  for (Fcb* fcb = EnumerateFcbs(vcb, &key, true); fcb != nullptr;
       fcb = EnumerateFcbs(vcb, &key, false)) {
    if (!fcb->IsDirectory() && fcb->key_low != 0) {
      while (fcb->formatter_open_count > 0) BridgeCloseOnce(vcb, fcb);
      // Runs after the formatter's opens of the file are closed. The flags change only if the
      // formatter did delete it, so a failed delete stays pending.
      if ((fcb->state & FCB_DELETE_PENDING) && !(fcb->state & FCB_DELETED) &&
          BridgeDelete(vcb, fcb->full_name)) {
        fcb->state = (fcb->state & ~FCB_DELETE_PENDING) | FCB_DELETED;
      }
    } else if (fcb->key_high == kDirectoryKeyHigh && (fcb->state & FCB_DELETE_PENDING) &&
               !(fcb->state & FCB_DELETED) && BridgeDeleteDir(vcb, fcb->full_name)) {
      fcb->state = (fcb->state & ~FCB_DELETE_PENDING) | FCB_DELETED;
    }
  }
  // The notification needs a file object on the volume, and the root's stream file serves as one.
  if (vcb->root_fcb != nullptr && vcb->root_fcb->stream_file != nullptr) {
    FsRtlNotifyVolumeEvent(vcb->root_fcb->stream_file, FSRTL_VOLUME_DISMOUNT);
  }
}

}  // namespace host::nt5
