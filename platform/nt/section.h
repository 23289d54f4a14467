// Sections: the memory manager's view of a file's data, shared by the Cache Manager and by the
// views a program maps.
//
// A file system keeps a SectionObjectPointers record with each file (in its FCB) and points its
// file objects' SectionObjectPointer at it. The file's data segment, made by the first section
// or cache map of the file, holds the file's pages: a page that is not resident is read with a
// paging read (IRP_MJ_READ with IRP_PAGING_IO | IRP_NOCACHE) sent into the file system on the
// file object the segment was made with; dirty pages go out with paging writes cut at the
// segment's file size (paging I/O never extends a file). Pages that are neither dirty nor locked
// are dropped, least recently used first, once the resident pages of all segments pass
// kResidentPageLimit, so a file's size does not decide the memory it takes.
//
// Sections and views. MmCreateSection makes a section object of an open file, bracketed by the
// file system's AcquireFileForNtCreateSection / ReleaseFileForNtCreateSection (its fast I/O
// table); a section made with SEC_IMAGE maps the file as a program, on a segment of its own.
// This machine has one address space and no page faults, so a view is a buffer of its own:
// mapping it copies the view's pages in (reading what is not resident), and what a program
// changes through a writable view reaches the pages (as dirty pages, written out at once
// between the file system's AcquireForCcFlush / ReleaseForCcFlush) when the view is flushed or
// unmapped. A view does not see changes made to the file after it was mapped. A section grows
// no file: a view must lie within the file's size when the section was made.
//
// A file system asks MmCanFileBeTruncated before it cuts a file and MmFlushImageSection before it
// deletes one: a mapped view past the new size, or a mapped view of the file as a program, keeps
// the file as it is.
//
// Locks: one memory-manager lock guards the segments, their pages and the views; it is never
// held while a paging request or a file-system callback runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/clock.h"
#include "platform/nt/io.h"

namespace platform::nt {

constexpr uint32_t PAGE_SIZE = 4096;
// The resident pages (of every segment) above which clean pages are dropped.
constexpr size_t kResidentPageLimit = 2048;

constexpr uint32_t IRP_NOCACHE = 0x00000001;
constexpr uint32_t IRP_PAGING_IO = 0x00000002;

// Page protections and the section kind.
constexpr uint32_t PAGE_READONLY = 0x02;
constexpr uint32_t PAGE_READWRITE = 0x04;
constexpr uint32_t SEC_IMAGE = 0x01000000;

constexpr NTSTATUS STATUS_NOT_MAPPED_VIEW = Status(0xC0000019);
constexpr NTSTATUS STATUS_SECTION_TOO_BIG = Status(0xC0000040);
constexpr NTSTATUS STATUS_MAPPED_FILE_SIZE_ZERO = Status(0xC000011E);
constexpr NTSTATUS STATUS_INVALID_VIEW_SIZE = Status(0xC000001F);

struct Segment;
struct SharedCacheMap;
// The anchors of a file's data (kept by the file system with the file).
struct SectionObjectPointers {
  Segment* DataSectionObject = nullptr;
  platform::nt::SharedCacheMap* SharedCacheMap = nullptr;
  Segment* ImageSectionObject = nullptr;
};

// ---- sections and views

struct Section;
// A section of `file` (open with read access; PAGE_READWRITE also needs write access) over the
// whole file; `maximum_size` 0 means the file's size, a larger one answers
// STATUS_SECTION_TOO_BIG. An empty file answers STATUS_MAPPED_FILE_SIZE_ZERO.
NTSTATUS MmCreateSection(FileObject* file, int64_t maximum_size, uint32_t protection,
                         uint32_t allocation, Section** section);
// Closes the section object; its mapped views stay valid until unmapped.
void MmCloseSection(Section* section);
// Maps `size` bytes (0: to the end of the section) from `offset` (a multiple of PAGE_SIZE);
// answers the view's address and size.
NTSTATUS MmMapViewOfSection(Section* section, int64_t offset, size_t size, void** address,
                            size_t* view_size);
// Writes back what was changed through the view holding `address` (the whole view).
NTSTATUS MmFlushViewOfSection(void* address);
// Writes back the view's changes and unmaps it.
NTSTATUS MmUnmapViewOfSection(void* address);
// Views mapped and not yet unmapped (checks after a program's end).
size_t MmMappedViews();

// Whether a file may be cut to `new_size` (null: 0): not while a view maps bytes at or past it,
// nor while the file is mapped as a program.
bool MmCanFileBeTruncated(SectionObjectPointers* pointers, const int64_t* new_size);
enum MmFlushType { MmFlushForDelete = 0, MmFlushForWrite = 1 };
// Lets go of the file's program section: false while a view of it is mapped.
bool MmFlushImageSection(SectionObjectPointers* pointers, MmFlushType type);

// ---- the pages of a file, for the Cache Manager

// The data segment of `pointers`, made on first use with `file` (referenced while the segment
// lives) for its paging I/O and with `file_size`; each call takes a reference. With `file` null
// only an existing segment is answered (null when there is none).
Segment* MmReferenceDataSegment(SectionObjectPointers* pointers, FileObject* file,
                                int64_t file_size);
void MmDereferenceSegment(Segment* segment);
int64_t MmSegmentFileSize(Segment* segment);
// A smaller size drops the pages past it and clears the tail of the last one kept.
void MmSetSegmentFileSize(Segment* segment, int64_t file_size);
// Copies the bytes of [offset, offset + length) below the file size out of the pages (reading
// absent ones first) and answers how many in `*copied`. STATUS_CANT_WAIT, copying nothing, when
// pages would have to be read and `wait` is false; a failed paging read answers its status.
NTSTATUS MmSegmentCopyOut(Segment* segment, int64_t offset, uint32_t length, bool wait,
                          void* buffer, uint64_t* copied);
// Copies into the pages (reading first a page written only in part that holds file data) and
// marks them dirty; statuses as for MmSegmentCopyOut.
NTSTATUS MmSegmentCopyIn(Segment* segment, int64_t offset, uint32_t length, bool wait,
                         const void* buffer);
// Writes the dirty pages of the range (every page when `offset` is null) that have been dirty
// for at least `min_age` on the current clock (kAnyAge: all). Pages whose write fails stay
// dirty; answers the first failure and adds the bytes and pages written.
constexpr platform::Millis kAnyAge = 0;
NTSTATUS MmSegmentWriteDirty(Segment* segment, const int64_t* offset, uint32_t length,
                             platform::Millis min_age, uint64_t* bytes, size_t* pages);
// Dirty pages (dirty for at least `min_age`).
size_t MmSegmentDirtyPages(Segment* segment, platform::Millis min_age);
// Dirty pages of every segment.
size_t MmDirtyPages();
// Drops the pages of the range (all when `offset` is null), dirty or not. False, dropping
// nothing, when a view maps the range or an MDL holds one of its pages.
bool MmSegmentPurge(Segment* segment, const int64_t* offset, uint32_t length);
// Makes the pages of [offset, offset + length) resident (for a write, reading only pages
// written in part that hold file data) and locks them for the caller, who reads or writes them
// directly through the answered chain of MDLs (one per page). STATUS_CANT_WAIT as above.
NTSTATUS MmSegmentLockPages(Segment* segment, int64_t offset, uint32_t length, bool for_write,
                            bool wait, Mdl** chain);
// Unlocks the pages of a chain from MmSegmentLockPages (frees the MDLs); `dirty` marks them
// dirty.
void MmSegmentUnlockPages(Mdl* chain, bool dirty);
// Resident pages of every segment.
size_t MmResidentPages();

}  // namespace platform::nt
