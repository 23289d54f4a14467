// The Cache Manager: shared cache maps over the files' data segments, copies and MDL transfers,
// flushes and purges, the lazy writer.
#include "platform/ntfs/cache.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/ke.h"

namespace platform::nt {

struct SharedCacheMap {
  SectionObjectPointers* section = nullptr;
  Segment* segment = nullptr;  // referenced while the map lives
  CcFileSizes sizes;
  const CacheManagerCallbacks* callbacks = nullptr;
  void* context = nullptr;
  std::set<const FileObject*> opens;
  bool write_behind_disabled = false;
  int busy = 0;           // users outside the lock
  bool deleting = false;  // freed when the last user leaves
};

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::map<const FileObject*, SharedCacheMap*>& Files() {
  static std::map<const FileObject*, SharedCacheMap*> files;
  return files;
}
std::set<SharedCacheMap*>& Maps() {
  static std::set<SharedCacheMap*> maps;
  return maps;
}

// Under the lock: takes `map` out of service; answers true when the caller must free it now.
bool RetireLocked(SharedCacheMap* map) {
  for (const FileObject* f : map->opens) Files().erase(f);
  map->opens.clear();
  if (map->section && map->section->SharedCacheMap == map) map->section->SharedCacheMap = nullptr;
  map->section = nullptr;
  Maps().erase(map);
  map->deleting = true;
  return map->busy == 0;
}

void Free(SharedCacheMap* map) {
  MmDereferenceSegment(map->segment);
  delete map;
}

// Leaves a use begun under the lock with ++busy.
void Leave(SharedCacheMap* map) {
  bool free;
  {
    std::lock_guard g(Mu());
    free = --map->busy == 0 && map->deleting;
  }
  if (free) Free(map);
}

SharedCacheMap* FindLocked(FileObject* file) {
  auto it = Files().find(file);
  return it == Files().end() ? nullptr : it->second;
}

// The map of a file object's cache map, in use until Leave; null (a fault recorded) when the
// file object has none.
SharedCacheMap* Enter(FileObject* file, const char* what) {
  std::lock_guard g(Mu());
  SharedCacheMap* map = FindLocked(file);
  if (map == nullptr) {
    ReportKernelFault(std::string(what) + " on a file object without a cache map");
    return nullptr;
  }
  ++map->busy;
  return map;
}

// The file's data segment, referenced (through its shared map when it has one); null when the
// file has neither.
Segment* ReferenceSegment(SectionObjectPointers* section) {
  if (section == nullptr) return nullptr;
  return MmReferenceDataSegment(section, nullptr, 0);
}

[[noreturn]] void RaisePagingFailure(NTSTATUS status) {
  ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
}

}  // namespace

void CcInitializeCacheMap(FileObject* file, SectionObjectPointers* section,
                          const CcFileSizes& sizes, bool, const CacheManagerCallbacks* callbacks,
                          void* lazy_write_context) {
  std::lock_guard g(Mu());
  if (FindLocked(file)) return;
  SharedCacheMap* map = section->SharedCacheMap;
  if (!map) {
    map = new SharedCacheMap;
    map->section = section;
    map->segment = MmReferenceDataSegment(section, file, sizes.FileSize);
    MmSetSegmentFileSize(map->segment, sizes.FileSize);
    map->sizes = sizes;
    map->callbacks = callbacks;
    map->context = lazy_write_context;
    section->SharedCacheMap = map;
    Maps().insert(map);
  }
  map->opens.insert(file);
  Files()[file] = map;
  file->Flags |= FO_CACHE_SUPPORTED;
}

bool CcIsFileCached(FileObject* file) {
  std::lock_guard g(Mu());
  return FindLocked(file) != nullptr;
}

void CcSetAdditionalCacheAttributes(FileObject* file, bool, bool disable_write_behind) {
  std::lock_guard g(Mu());
  if (SharedCacheMap* map = FindLocked(file)) map->write_behind_disabled = disable_write_behind;
}

bool CcCopyRead(FileObject* file, int64_t offset, uint32_t length, bool wait, void* buffer,
                IoStatusBlock* iosb) {
  *iosb = {};
  SharedCacheMap* map = Enter(file, "cached read");
  if (map == nullptr) {
    iosb->Status = STATUS_INVALID_DEVICE_REQUEST;
    return true;
  }
  uint64_t copied = 0;
  NTSTATUS status = MmSegmentCopyOut(map->segment, offset, length, wait, buffer, &copied);
  Leave(map);
  if (status == STATUS_CANT_WAIT) return false;
  if (!NT_SUCCESS(status)) RaisePagingFailure(status);
  iosb->Information = copied;
  return true;
}

bool CcCopyWrite(FileObject* file, int64_t offset, uint32_t length, bool wait,
                 const void* buffer) {
  SharedCacheMap* map = Enter(file, "cached write");
  if (map == nullptr) return true;
  NTSTATUS status = MmSegmentCopyIn(map->segment, offset, length, wait, buffer);
  if (status == STATUS_CANT_WAIT) {
    Leave(map);
    return false;
  }
  if (NT_SUCCESS(status) && (file->Flags & FO_WRITE_THROUGH)) {
    status = MmSegmentWriteDirty(map->segment, &offset, length, kAnyAge, nullptr, nullptr);
    Leave(map);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    return true;
  }
  Leave(map);
  if (!NT_SUCCESS(status)) RaisePagingFailure(status);
  return true;
}

namespace {

// Locks the cached pages of an MDL transfer.
void LockForMdl(FileObject* file, int64_t offset, uint32_t length, bool for_write, Mdl** chain,
                IoStatusBlock* iosb) {
  *chain = nullptr;
  *iosb = {};
  SharedCacheMap* map = Enter(file, "MDL transfer");
  if (map == nullptr) {
    iosb->Status = STATUS_INVALID_DEVICE_REQUEST;
    return;
  }
  NTSTATUS status = MmSegmentLockPages(map->segment, offset, length, for_write, true, chain);
  Leave(map);
  if (!NT_SUCCESS(status)) RaisePagingFailure(status);
  iosb->Information = length;
}

}  // namespace

void CcMdlRead(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
               IoStatusBlock* iosb) {
  LockForMdl(file, offset, length, false, chain, iosb);
}

void CcMdlReadComplete(FileObject*, Mdl* chain) { MmSegmentUnlockPages(chain, false); }

void CcPrepareMdlWrite(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
                       IoStatusBlock* iosb) {
  LockForMdl(file, offset, length, true, chain, iosb);
}

void CcMdlWriteComplete(FileObject* file, int64_t offset, Mdl* chain) {
  uint32_t length = 0;
  for (Mdl* mdl = chain; mdl != nullptr; mdl = mdl->Next) length += mdl->ByteCount;
  MmSegmentUnlockPages(chain, true);
  if (!(file->Flags & FO_WRITE_THROUGH)) return;
  SharedCacheMap* map = Enter(file, "MDL write completion");
  if (map == nullptr) return;
  NTSTATUS status = MmSegmentWriteDirty(map->segment, &offset, length, kAnyAge, nullptr, nullptr);
  Leave(map);
  if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

void CcSetFileSizes(FileObject* file, const CcFileSizes& sizes) {
  auto* section = static_cast<SectionObjectPointers*>(file->SectionObjectPointer);
  Segment* segment = nullptr;
  {
    std::lock_guard g(Mu());
    SharedCacheMap* map = FindLocked(file);
    // A file object without a cache map of its own reaches the file's map through its section
    // object pointers.
    if (!map && section) map = section->SharedCacheMap;
    if (map) {
      map->sizes = sizes;
      MmSetSegmentFileSize(map->segment, sizes.FileSize);
      return;
    }
  }
  // No cache map: the sections of the file see the new size all the same.
  segment = ReferenceSegment(section);
  if (segment == nullptr) return;
  MmSetSegmentFileSize(segment, sizes.FileSize);
  MmDereferenceSegment(segment);
}

void CcFlushCache(SectionObjectPointers* section, const int64_t* offset, uint32_t length,
                  IoStatusBlock* iosb) {
  IoStatusBlock local;
  if (!iosb) iosb = &local;
  *iosb = {};
  Segment* segment = ReferenceSegment(section);
  if (segment == nullptr) return;
  uint64_t written = 0;
  iosb->Status = MmSegmentWriteDirty(segment, offset, length, kAnyAge, &written, nullptr);
  iosb->Information = written;
  MmDereferenceSegment(segment);
}

bool CcPurgeCacheSection(SectionObjectPointers* section, const int64_t* offset, uint32_t length,
                         bool uninitialize_cache_maps) {
  Segment* segment = ReferenceSegment(section);
  if (segment == nullptr) return true;
  bool purged = MmSegmentPurge(segment, offset, length);
  MmDereferenceSegment(segment);
  if (uninitialize_cache_maps) {
    SharedCacheMap* free = nullptr;
    {
      std::lock_guard g(Mu());
      SharedCacheMap* map = section->SharedCacheMap;
      if (map && RetireLocked(map)) free = map;
    }
    if (free) Free(free);
  }
  return purged;
}

bool CcUninitializeCacheMap(FileObject* file, const int64_t* truncate_size) {
  SharedCacheMap* map;
  {
    std::lock_guard g(Mu());
    map = FindLocked(file);
    if (!map) return false;
    if (truncate_size && *truncate_size < map->sizes.FileSize) {
      map->sizes.FileSize = *truncate_size;
      MmSetSegmentFileSize(map->segment, *truncate_size);
    }
    map->opens.erase(file);
    Files().erase(file);
    if (!map->opens.empty()) return true;
    ++map->busy;
  }
  // The last cache map of the file: write what is dirty, then free the shared map unless a
  // new cache map came meanwhile. When a write fails the shared map stays with its dirty
  // pages (and its segment) for the lazy writer to try again.
  NTSTATUS status = MmSegmentWriteDirty(map->segment, nullptr, 0, kAnyAge, nullptr, nullptr);
  {
    std::lock_guard g(Mu());
    if (NT_SUCCESS(status) && map->opens.empty() && !map->deleting) RetireLocked(map);
  }
  Leave(map);
  return true;
}

size_t CcDirtyPages(SectionObjectPointers* section) {
  if (section == nullptr) return MmDirtyPages();
  Segment* segment = ReferenceSegment(section);
  if (segment == nullptr) return 0;
  size_t n = MmSegmentDirtyPages(segment, kAnyAge);
  MmDereferenceSegment(segment);
  return n;
}

size_t CcLazyWriteScan() {
  std::vector<SharedCacheMap*> due;
  {
    std::lock_guard g(Mu());
    for (SharedCacheMap* map : Maps()) {
      // A map whose file objects are all gone is looked at even without pages due: a purge
      // may have dropped the dirty pages it lived on for.
      bool orphaned = map->opens.empty() && !map->deleting;
      if (!orphaned && map->write_behind_disabled) continue;
      if (!orphaned && MmSegmentDirtyPages(map->segment, kLazyWriteDelay) == 0) continue;
      ++map->busy;
      due.push_back(map);
    }
  }
  size_t pages = 0;
  for (SharedCacheMap* map : due) {
    const CacheManagerCallbacks* cb = map->callbacks;
    Irp* previous = IoGetTopLevelIrp();
    IoSetTopLevelIrp(TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
    if (!cb || !cb->AcquireForLazyWrite || cb->AcquireForLazyWrite(map->context, true)) {
      MmSegmentWriteDirty(map->segment, nullptr, 0, kLazyWriteDelay, nullptr, &pages);
      if (cb && cb->ReleaseFromLazyWrite) cb->ReleaseFromLazyWrite(map->context);
    }
    IoSetTopLevelIrp(previous);
    {
      // A map whose file objects are all gone lived on only for its dirty pages.
      std::lock_guard g(Mu());
      bool dirty = MmSegmentDirtyPages(map->segment, kAnyAge) != 0;
      if (map->opens.empty() && !dirty && !map->deleting) RetireLocked(map);
    }
    Leave(map);
  }
  return pages;
}

namespace {
struct LazyWriter {
  std::mutex mu;
  std::thread thread;
  KEvent* stop = nullptr;
};
LazyWriter& Writer() {
  static LazyWriter w;
  return w;
}
}  // namespace

void CcStartLazyWriter() {
  LazyWriter& w = Writer();
  std::lock_guard g(w.mu);
  if (w.thread.joinable()) return;
  w.stop = new KEvent;
  KEvent* stop = w.stop;
  w.thread = std::thread([stop] {
    while (KeWaitForSingleObject(stop, kLazyWriteDelay) == STATUS_TIMEOUT) CcLazyWriteScan();
  });
}

void CcStopLazyWriter() {
  LazyWriter& w = Writer();
  std::lock_guard g(w.mu);
  if (!w.thread.joinable()) return;
  w.stop->Set();
  w.thread.join();
  delete w.stop;
  w.stop = nullptr;
}

}  // namespace platform::nt
