// The Cache Manager: shared cache maps, paging I/O back into the file system, the lazy writer.
#include "platform/ntfs/cache.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/nt/ke.h"

namespace platform::nt {

struct SharedCacheMap {
  struct Page {
    std::vector<uint8_t> data = std::vector<uint8_t>(PAGE_SIZE, 0);
    bool dirty = false;
    platform::Millis dirtied = 0;
  };
  SectionObjectPointers* section = nullptr;
  FileObject* file = nullptr;  // referenced; paging I/O goes out on it
  CcFileSizes sizes;
  const CacheManagerCallbacks* callbacks = nullptr;
  void* context = nullptr;
  std::set<const FileObject*> opens;
  std::map<int64_t, Page> pages;  // key: page index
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
  ObDereferenceObject(map->file);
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

NTSTATUS PagingIo(SharedCacheMap* map, uint8_t major, int64_t offset, void* buffer,
                  uint32_t length, uint64_t* done) {
  DeviceObject* target = IoGetRelatedDeviceObject(map->file);
  KEvent event;
  IoStatusBlock iosb;
  Irp* irp = IoAllocateIrp(target->StackSize);
  irp->io_manager_owned = true;
  irp->UserEvent = &event;
  irp->UserIosb = &iosb;
  irp->Flags = IRP_PAGING_IO | IRP_NOCACHE;
  irp->MdlAddress = IoAllocateMdl(buffer, length);
  irp->UserBuffer = buffer;
  irp->OriginalFileObject = map->file;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = major;
  sl->FileObject = map->file;
  sl->Parameters.Read.Length = length;
  sl->Parameters.Read.ByteOffset = offset;
  NTSTATUS status = IoCallDriver(target, irp);
  if (status == STATUS_PENDING || !event.ReadState()) {
    KeWaitForSingleObject(&event);
    status = iosb.Status;
  }
  *done = NT_SUCCESS(status) ? std::min<uint64_t>(iosb.Information, length) : 0;
  return status;
}

// Reads page `index` of `map` outside the lock (the map is in use) and enters it unless a page
// came meanwhile. Answers the read's status.
NTSTATUS ReadPage(SharedCacheMap* map, int64_t index, int64_t file_size) {
  SharedCacheMap::Page page;
  int64_t off = index * PAGE_SIZE;
  auto length = static_cast<uint32_t>(std::min<int64_t>(PAGE_SIZE, file_size - off));
  uint64_t got = 0;
  NTSTATUS status = length > 0 ? PagingIo(map, IRP_MJ_READ, off, page.data.data(), length, &got)
                               : STATUS_SUCCESS;
  if (status == STATUS_END_OF_FILE) status = STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard g(Mu());
  if (!map->deleting) map->pages.try_emplace(index, std::move(page));
  return STATUS_SUCCESS;
}

SharedCacheMap* FindLocked(FileObject* file) {
  auto it = Files().find(file);
  return it == Files().end() ? nullptr : it->second;
}

// Writes the dirty pages `pick` selects. Answers the first failure (pages whose write failed
// stay dirty) and adds the bytes written to `*written`.
template <class Pick>
NTSTATUS WritePages(SharedCacheMap* map, Pick pick, uint64_t* written, size_t* pages_written) {
  struct Out {
    int64_t index;
    std::vector<uint8_t> data;
    uint32_t length;
    platform::Millis dirtied;
  };
  std::vector<Out> out;
  {
    std::lock_guard g(Mu());
    for (auto& [index, page] : map->pages) {
      if (!page.dirty || !pick(index, page)) continue;
      page.dirty = false;
      int64_t left = map->sizes.FileSize - index * PAGE_SIZE;
      if (left <= 0) continue;  // past the end of the file: nothing to write
      out.push_back({index, page.data, static_cast<uint32_t>(std::min<int64_t>(PAGE_SIZE, left)),
                     page.dirtied});
    }
  }
  NTSTATUS first = STATUS_SUCCESS;
  for (Out& o : out) {
    uint64_t done = 0;
    NTSTATUS status = PagingIo(map, IRP_MJ_WRITE, o.index * PAGE_SIZE, o.data.data(), o.length,
                               &done);
    if (NT_SUCCESS(status)) {
      if (written) *written += done;
      if (pages_written) ++*pages_written;
      continue;
    }
    if (NT_SUCCESS(first)) first = status;
    std::lock_guard g(Mu());
    auto it = map->pages.find(o.index);
    if (it != map->pages.end() && !it->second.dirty) {
      it->second.dirty = true;
      it->second.dirtied = o.dirtied;
    }
  }
  return first;
}

NTSTATUS FlushRange(SharedCacheMap* map, const int64_t* offset, uint32_t length,
                    uint64_t* written) {
  int64_t first = offset ? *offset / PAGE_SIZE : 0;
  int64_t last = offset ? (*offset + length + PAGE_SIZE - 1) / PAGE_SIZE : INT64_MAX;
  return WritePages(
      map, [&](int64_t index, const SharedCacheMap::Page&) { return index >= first && index < last; },
      written, nullptr);
}

// Drops pages from `from` on (byte offset) and clears the tail of a partly kept page.
void TruncateLocked(SharedCacheMap* map, int64_t from) {
  int64_t keep = (from + PAGE_SIZE - 1) / PAGE_SIZE;
  map->pages.erase(map->pages.lower_bound(keep), map->pages.end());
  if (from % PAGE_SIZE) {
    auto it = map->pages.find(from / PAGE_SIZE);
    if (it != map->pages.end())
      std::fill(it->second.data.begin() + from % PAGE_SIZE, it->second.data.end(), 0);
  }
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
    map->file = file;
    ObReferenceObject(file);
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
  for (;;) {
    SharedCacheMap* map;
    std::vector<int64_t> missing;
    int64_t file_size;
    {
      std::lock_guard g(Mu());
      map = FindLocked(file);
      if (!map) {
        ReportKernelFault("cached read on a file object without a cache map");
        iosb->Status = STATUS_INVALID_DEVICE_REQUEST;
        return true;
      }
      file_size = map->sizes.FileSize;
      int64_t end = std::min<int64_t>(offset + length, file_size);
      for (int64_t i = offset / PAGE_SIZE; i * PAGE_SIZE < end; ++i)
        if (!map->pages.count(i)) missing.push_back(i);
      if (missing.empty()) {
        uint64_t copied = 0;
        for (int64_t at = offset; at < end;) {
          int64_t index = at / PAGE_SIZE;
          auto in_page = static_cast<size_t>(at % PAGE_SIZE);
          size_t n = std::min<size_t>(PAGE_SIZE - in_page, static_cast<size_t>(end - at));
          std::memcpy(static_cast<uint8_t*>(buffer) + copied,
                      map->pages[index].data.data() + in_page, n);
          copied += n;
          at += static_cast<int64_t>(n);
        }
        iosb->Information = copied;
        return true;
      }
      if (!wait) return false;
      ++map->busy;
    }
    for (int64_t index : missing) {
      NTSTATUS status = ReadPage(map, index, file_size);
      if (!NT_SUCCESS(status)) {
        Leave(map);
        ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
      }
    }
    Leave(map);
  }
}

bool CcCopyWrite(FileObject* file, int64_t offset, uint32_t length, bool wait,
                 const void* buffer) {
  SharedCacheMap* map;
  for (;;) {
    std::vector<int64_t> missing;
    int64_t file_size;
    {
      std::lock_guard g(Mu());
      map = FindLocked(file);
      if (!map) {
        ReportKernelFault("cached write on a file object without a cache map");
        return true;
      }
      file_size = map->sizes.FileSize;
      int64_t end = offset + length;
      for (int64_t i = offset / PAGE_SIZE; i * PAGE_SIZE < end; ++i) {
        int64_t page_start = i * PAGE_SIZE;
        bool whole = offset <= page_start && end >= page_start + PAGE_SIZE;
        if (!whole && page_start < file_size && !map->pages.count(i)) missing.push_back(i);
      }
      if (missing.empty()) {
        platform::Millis now = platform::CurrentClock().Now();
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (int64_t at = offset; at < end;) {
          auto& page = map->pages[at / PAGE_SIZE];
          auto in_page = static_cast<size_t>(at % PAGE_SIZE);
          size_t n = std::min<size_t>(PAGE_SIZE - in_page, static_cast<size_t>(end - at));
          std::memcpy(page.data.data() + in_page, in, n);
          if (!page.dirty) page.dirtied = now;
          page.dirty = true;
          in += n;
          at += static_cast<int64_t>(n);
        }
        ++map->busy;
        break;
      }
      if (!wait) return false;
      ++map->busy;
    }
    for (int64_t index : missing) {
      NTSTATUS status = ReadPage(map, index, file_size);
      if (!NT_SUCCESS(status)) {
        Leave(map);
        ExRaiseStatus(FsRtlNormalizeNtstatus(status, STATUS_UNEXPECTED_IO_ERROR));
      }
    }
    Leave(map);
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (file->Flags & FO_WRITE_THROUGH) status = FlushRange(map, &offset, length, nullptr);
  Leave(map);
  if (!NT_SUCCESS(status)) ExRaiseStatus(status);
  return true;
}

void CcSetFileSizes(FileObject* file, const CcFileSizes& sizes) {
  std::lock_guard g(Mu());
  SharedCacheMap* map = FindLocked(file);
  // A file object without a cache map of its own reaches the file's map through its section
  // object pointers.
  if (!map && file->SectionObjectPointer)
    map = static_cast<SectionObjectPointers*>(file->SectionObjectPointer)->SharedCacheMap;
  if (!map) return;
  if (sizes.FileSize < map->sizes.FileSize) TruncateLocked(map, sizes.FileSize);
  map->sizes = sizes;
}

void CcFlushCache(SectionObjectPointers* section, const int64_t* offset, uint32_t length,
                  IoStatusBlock* iosb) {
  IoStatusBlock local;
  if (!iosb) iosb = &local;
  *iosb = {};
  SharedCacheMap* map;
  {
    std::lock_guard g(Mu());
    map = section ? section->SharedCacheMap : nullptr;
    if (!map) return;
    ++map->busy;
  }
  uint64_t written = 0;
  iosb->Status = FlushRange(map, offset, length, &written);
  iosb->Information = written;
  Leave(map);
}

bool CcPurgeCacheSection(SectionObjectPointers* section, const int64_t* offset, uint32_t length,
                         bool uninitialize_cache_maps) {
  SharedCacheMap* free = nullptr;
  {
    std::lock_guard g(Mu());
    SharedCacheMap* map = section ? section->SharedCacheMap : nullptr;
    if (!map) return true;
    if (!offset) {
      map->pages.clear();
    } else {
      int64_t first = *offset / PAGE_SIZE;
      int64_t last = (*offset + length + PAGE_SIZE - 1) / PAGE_SIZE;
      map->pages.erase(map->pages.lower_bound(first), map->pages.lower_bound(last));
    }
    if (uninitialize_cache_maps && RetireLocked(map)) free = map;
  }
  if (free) Free(free);
  return true;
}

bool CcUninitializeCacheMap(FileObject* file, const int64_t* truncate_size) {
  SharedCacheMap* map;
  {
    std::lock_guard g(Mu());
    map = FindLocked(file);
    if (!map) return false;
    if (truncate_size) TruncateLocked(map, *truncate_size);
    map->opens.erase(file);
    Files().erase(file);
    if (!map->opens.empty()) return true;
    ++map->busy;
  }
  // The last cache map of the file: write what is dirty, then free the shared map unless a
  // new cache map came meanwhile. When a write fails the shared map stays with its dirty
  // pages (and its file object) for the lazy writer to try again.
  NTSTATUS status =
      WritePages(map, [](int64_t, const SharedCacheMap::Page&) { return true; }, nullptr, nullptr);
  {
    std::lock_guard g(Mu());
    if (NT_SUCCESS(status) && map->opens.empty() && !map->deleting) RetireLocked(map);
  }
  Leave(map);
  return true;
}

size_t CcDirtyPages(const SectionObjectPointers* section) {
  std::lock_guard g(Mu());
  size_t n = 0;
  for (SharedCacheMap* map : Maps()) {
    if (section && map->section != section) continue;
    for (auto& [index, page] : map->pages) n += page.dirty;
  }
  return n;
}

size_t CcLazyWriteScan() {
  platform::Millis now = platform::CurrentClock().Now();
  auto aged = [now](int64_t, const SharedCacheMap::Page& page) {
    return now - page.dirtied >= kLazyWriteDelay;
  };
  std::vector<SharedCacheMap*> due;
  {
    std::lock_guard g(Mu());
    for (SharedCacheMap* map : Maps()) {
      if (map->write_behind_disabled) continue;
      bool any = false;
      for (auto& [index, page] : map->pages) any |= page.dirty && aged(index, page);
      if (!any) continue;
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
      WritePages(map, aged, nullptr, &pages);
      if (cb && cb->ReleaseFromLazyWrite) cb->ReleaseFromLazyWrite(map->context);
    }
    IoSetTopLevelIrp(previous);
    {
      // A map whose file objects are all gone lived on only for its dirty pages.
      std::lock_guard g(Mu());
      bool dirty = false;
      for (auto& [index, page] : map->pages) dirty |= page.dirty;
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
