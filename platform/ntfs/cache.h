// The Cache Manager. A file system gives each cached file a SectionObjectPointers record (kept
// with the file's FCB) and calls CcInitializeCacheMap for every file object that reads or
// writes through the cache. The first such call makes the file's shared cache map over the
// file's data segment (platform/nt/section.h), whose pages it shares with the views programs
// map: a page that is not resident is read with a paging read sent back into the file system on
// the segment's file object; dirty pages go out with paging writes, cut at the file size (paging
// I/O never extends a file), when the file system flushes (CcFlushCache), when a write-through
// file object writes, when the last cache map of the file goes, or when the lazy writer finds
// them dirty for kLazyWriteDelay on the current clock. The lazy writer runs with the file
// system's lazy-write callbacks held and the thread's top-level request set to
// FSRTL_CACHE_TOP_LEVEL_IRP. A transfer touches only the pages it names, and clean pages are
// dropped once many are resident, so large files cost neither quadratic time nor their size in
// memory.
//
// MDL transfers: CcMdlRead locks the cached pages of a range and answers a chain of MDLs (one
// per page) through which the caller reads them in place, until CcMdlReadComplete; a write
// prepares the pages with CcPrepareMdlWrite, the caller fills them through the chain, and
// CcMdlWriteComplete marks them dirty (and writes them at once for a write-through file
// object).
//
// Failures: a paging read that fails raises its status from the copy and MDL calls (the file
// system's top level turns it into the request's status). A paging write that fails leaves the
// page dirty and reports the status through CcFlushCache's status block; the lazy writer tries
// again on its next pass. When the last cache map of a file goes and its dirty pages cannot be
// written, the shared map stays (holding its segment and file object) until the lazy writer has
// written them or a purge drops them.
//
// Locks: one Cache Manager lock guards the maps, taken before the memory manager's lock and
// never held while a paging request or a callback runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/clock.h"
#include "platform/nt/io.h"
#include "platform/nt/section.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::nt {

constexpr uint32_t FO_WRITE_THROUGH = 0x00000010;
constexpr uint32_t FO_CACHE_SUPPORTED = 0x00000040;
constexpr uint32_t FO_FILE_MODIFIED = 0x00001000;
constexpr uint32_t FO_FILE_SIZE_CHANGED = 0x00002000;

constexpr platform::Millis kLazyWriteDelay = 1000;

struct CcFileSizes {
  int64_t AllocationSize = 0;
  int64_t FileSize = 0;
  int64_t ValidDataLength = 0;
};

// The file system's callbacks around the lazy writer's and read-ahead's paging I/O.
struct CacheManagerCallbacks {
  bool (*AcquireForLazyWrite)(void* context, bool wait) = nullptr;
  void (*ReleaseFromLazyWrite)(void* context) = nullptr;
  bool (*AcquireForReadAhead)(void* context, bool wait) = nullptr;
  void (*ReleaseFromReadAhead)(void* context) = nullptr;
};

// Gives `file` a cache map on the file's `section` (making the shared map on first use, with
// `sizes`, the callbacks and their context). The file's data segment keeps the file object it
// was made with referenced for its paging I/O while it lives.
void CcInitializeCacheMap(FileObject* file, SectionObjectPointers* section,
                          const CcFileSizes& sizes, bool pin_access,
                          const CacheManagerCallbacks* callbacks, void* lazy_write_context);
bool CcIsFileCached(FileObject* file);
// Read-ahead is not done here; write-behind may be switched off (dirty data is then written
// only by flushes and the map's teardown).
void CcSetAdditionalCacheAttributes(FileObject* file, bool disable_read_ahead,
                                    bool disable_write_behind);
// Copies from the cache, reading absent pages first. Bytes at or past the file size are not
// copied (the status block's information says how many were). Answers false, copying nothing,
// when absent pages would have to be read and `wait` is false.
bool CcCopyRead(FileObject* file, int64_t offset, uint32_t length, bool wait, void* buffer,
                IoStatusBlock* iosb);
// Copies into the cache (reading partly written pages that hold file data first) and marks the
// pages dirty; a write-through file object flushes the range before the answer. False as for
// reads.
bool CcCopyWrite(FileObject* file, int64_t offset, uint32_t length, bool wait,
                 const void* buffer);
// MDL transfers of the range (which must lie within the file for a read). The read and the
// write preparation raise a failed paging read's status; the status block's information is the
// length. The completions give the chain back (and free it).
void CcMdlRead(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
               IoStatusBlock* iosb);
void CcMdlReadComplete(FileObject* file, Mdl* chain);
void CcPrepareMdlWrite(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
                       IoStatusBlock* iosb);
// Raises the status of a write-through file object's write when it fails.
void CcMdlWriteComplete(FileObject* file, int64_t offset, Mdl* chain);
// New sizes of the file's shared map (found through the file object's section object pointers
// when it has no cache map of its own); a smaller file size drops the pages past it and clears
// the tail of the last.
void CcSetFileSizes(FileObject* file, const CcFileSizes& sizes);
// Writes the dirty pages of the range (all of them when `offset` is null); the pages that
// mapped views changed are the file's too, with or without a cache map.
void CcFlushCache(SectionObjectPointers* section, const int64_t* offset, uint32_t length,
                  IoStatusBlock* iosb);
// Drops the range's pages, dirty or not (all when `offset` is null); false, dropping none,
// while a mapped view covers the range or an MDL transfer holds one of its pages. With
// `uninitialize_cache_maps` every file object's cache map goes and the shared map with them.
bool CcPurgeCacheSection(SectionObjectPointers* section, const int64_t* offset, uint32_t length,
                         bool uninitialize_cache_maps);
// Takes `file`'s cache map away (at cleanup). With `truncate_size` the pages past it are
// dropped first. The last map of a file writes the remaining dirty pages and frees the shared
// map. Answers whether the file had a cache map.
bool CcUninitializeCacheMap(FileObject* file, const int64_t* truncate_size);
// Dirty pages of a file, or of every file when `section` is null.
size_t CcDirtyPages(SectionObjectPointers* section);

// One pass of the lazy writer: writes the pages dirty for at least kLazyWriteDelay. Answers
// how many pages it wrote.
size_t CcLazyWriteScan();
// The lazy writer's thread: a pass every kLazyWriteDelay on the current clock.
void CcStartLazyWriter();
void CcStopLazyWriter();

}  // namespace platform::nt
