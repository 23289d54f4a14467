// Segments of file data with their pages, section objects and mapped views.
#include "platform/nt/section.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/core/bytes.h"

namespace platform::nt {

using PageData = std::shared_ptr<uint8_t[]>;

// Caches file data in page-sized pieces and builds sections and mapped views on top. A file's
// pages live in a segment, found through the file's section object pointers and kept alive by
// counted references. Pages are read in by paging I/O, changed by copies, locked page lists or
// views, and written back by MmSegmentWriteDirty. A view is a separate buffer, filled when it is
// mapped and compared with the pages when it is flushed or unmapped. One mutex guards all this
// state and is released around file I/O, so code looks a page up again after each transfer.
struct View;

// A page is in the LRU list only while it is clean and unlocked, and `lru` is a usable iterator
// only while `in_lru` is set.
struct Page {
  PageData data;
  bool dirty = false;
  platform::Millis dirtied = 0;
  int locks = 0;  // MDLs holding the page
  bool in_lru = false;
  std::list<std::pair<Segment*, int64_t>>::iterator lru;
};

// `dirty` repeats the dirty flags of `pages` as an ordered index, so write-back can go straight to
// a range. Each index in it must have a page, because users fetch it with at().
struct Segment {
  SectionObjectPointers* pointers = nullptr;
  bool image = false;
  FileObject* file = nullptr;  // referenced; paging I/O goes out on it
  int64_t file_size = 0;
  int references = 0;
  std::map<int64_t, Page> pages;  // by page index
  std::set<int64_t> dirty;        // indices of the dirty pages
  std::vector<View*> views;
};

// Holds one reference on its segment and one on its file object; both are dropped when
// `references` reaches zero.
struct Section {
  Segment* segment = nullptr;
  FileObject* file = nullptr;  // for the file system's flush callbacks
  int64_t size = 0;
  bool writable = false;
  int references = 1;  // the section object and each view
};

// `buffer` is a copy of the file's bytes, so changes made through it reach the pages only through
// WriteBackView.
struct View {
  Section* section = nullptr;
  int64_t offset = 0;
  size_t size = 0;
  std::unique_ptr<uint8_t[]> buffer;
};

namespace {

// A page an MDL chain holds: its data stays alive with the entry even when the page goes.
struct LockedPage {
  Segment* segment;
  int64_t index;
  PageData data;
};

// `resident` and `dirty` count pages over all segments. They change only in Insert, MarkDirty,
// MarkClean and Erase, so pages should not be added, removed or flagged in any other way.
struct MemoryManager {
  std::mutex mu;
  std::list<std::pair<Segment*, int64_t>> lru;  // clean unlocked pages, least recent first
  size_t resident = 0;
  size_t dirty = 0;
  std::map<const void*, View*> views;  // by address
  std::map<const Mdl*, LockedPage> locked;
};

MemoryManager& Mm() {
  static MemoryManager mm;
  return mm;
}

// Zeroed so that the part of a page beyond the end of the file, or beyond a short read, reads as
// zeros.
PageData NewPage() {
  PageData data(new uint8_t[PAGE_SIZE]);
  std::memset(data.get(), 0, PAGE_SIZE);
  return data;
}

// ---- page bookkeeping, under the lock

void LruAdd(Segment* s, int64_t index, Page& p) {
  // Refusing dirty and locked pages here lets callers offer any page after a state change without
  // checking it first.
  if (p.in_lru || p.dirty || p.locks > 0) return;
  p.lru = Mm().lru.insert(Mm().lru.end(), {s, index});
  p.in_lru = true;
}

void LruRemove(Page& p) {
  if (!p.in_lru) return;
  Mm().lru.erase(p.lru);
  p.in_lru = false;
}

// Moves a listed page to the most recently used end. Dirty and locked pages are not listed and
// stay as they are.
void Touch(Segment* s, int64_t index, Page& p) {
  if (!p.in_lru) return;
  LruRemove(p);
  LruAdd(s, index, p);
}

// An existing page wins and `data` is ignored, since the page may hold changes newer than what was
// just read from the file.
Page& Insert(Segment* s, int64_t index, PageData data) {
  auto [it, fresh] = s->pages.try_emplace(index);
  if (fresh) {
    it->second.data = std::move(data);
    ++Mm().resident;
    LruAdd(s, index, it->second);
  }
  return it->second;
}

void MarkDirty(Segment* s, int64_t index, Page& p, platform::Millis when) {
  // A page that is already dirty keeps its first time, so its age counts from the oldest unwritten
  // change and repeated writes cannot postpone an age-based write-back.
  if (p.dirty) return;
  LruRemove(p);
  p.dirty = true;
  p.dirtied = when;
  s->dirty.insert(index);
  ++Mm().dirty;
}

void MarkClean(Segment* s, int64_t index, Page& p) {
  if (!p.dirty) return;
  p.dirty = false;
  s->dirty.erase(index);
  --Mm().dirty;
  LruAdd(s, index, p);
}

// Drops the page with any unwritten changes, keeps the counters and lists in step, and answers the
// next iterator so that callers can erase while walking.
std::map<int64_t, Page>::iterator Erase(Segment* s, std::map<int64_t, Page>::iterator it) {
  Page& p = it->second;
  if (p.dirty) {
    s->dirty.erase(it->first);
    --Mm().dirty;
  }
  LruRemove(p);
  --Mm().resident;
  return s->pages.erase(it);
}

// Drops clean pages, least recently used first, down to the limit.
void Trim() {
  MemoryManager& mm = Mm();
  // Dirty and locked pages are not in the list, so the resident count can stay above the limit
  // once the list is empty.
  while (mm.resident > kResidentPageLimit && !mm.lru.empty()) {
    // The pair is copied because Erase removes this very list node through LruRemove.
    auto [s, index] = mm.lru.front();
    auto it = s->pages.find(index);
    if (it == s->pages.end()) {
      mm.lru.pop_front();
      continue;
    }
    Erase(s, it);
  }
}

// ---- paging I/O, outside the lock

// Sends a request on `file` to its file system and waits for it; `fill` sets up the IRP and
// its stack location.
template <class Fill>
NTSTATUS SendAndWait(FileObject* file, IoStatusBlock* iosb, Fill fill) {
  DeviceObject* target = IoGetRelatedDeviceObject(file);
  KEvent event;
  Irp* irp = IoAllocateIrp(target->StackSize);
  irp->io_manager_owned = true;
  irp->UserEvent = &event;
  irp->UserIosb = iosb;
  irp->OriginalFileObject = file;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->FileObject = file;
  fill(irp, sl);
  NTSTATUS status = IoCallDriver(target, irp);
  // The event and the status block live on the stack of this call and its caller, so it must not
  // return before the request has completed. After a wait the result comes from the status block,
  // as the call itself may have answered only STATUS_PENDING.
  if (status == STATUS_PENDING || !event.ReadState()) {
    KeWaitForSingleObject(&event);
    status = iosb->Status;
  }
  return status;
}

NTSTATUS PagingIo(FileObject* file, uint8_t major, int64_t offset, void* buffer,
                  uint32_t length, uint64_t* done) {
  IoStatusBlock iosb;
  NTSTATUS status = SendAndWait(file, &iosb, [&](Irp* irp, IoStackLocation* sl) {
    irp->Flags = IRP_PAGING_IO | IRP_NOCACHE;
    irp->MdlAddress = IoAllocateMdl(buffer, length);
    irp->UserBuffer = buffer;
    sl->MajorFunction = major;
    sl->Parameters.Read.Length = length;
    sl->Parameters.Read.ByteOffset = offset;
  });
  *done = NT_SUCCESS(status) ? std::min<uint64_t>(iosb.Information, length) : 0;
  return status;
}

// Reads page `index` and enters it unless a page came meanwhile; answers the page's data (that
// of the page in the segment, or the one read when it has been dropped again since). The caller
// holds a reference on the segment.
NTSTATUS ReadPage(Segment* s, int64_t index, PageData* out) {
  int64_t size;
  FileObject* file;
  {
    std::lock_guard g(Mm().mu);
    size = s->file_size;
    file = s->file;
  }
  PageData data = NewPage();
  int64_t off = index * PAGE_SIZE;
  // Only bytes inside the file are requested. With 4096-byte pages and a file of 10000 bytes, page
  // 2 starts at 8192 and asks for 1808; a page past the end asks for nothing and stays zero.
  auto length = static_cast<uint32_t>(std::clamp<int64_t>(size - off, 0, PAGE_SIZE));
  uint64_t got = 0;
  NTSTATUS status =
      length > 0 ? PagingIo(file, IRP_MJ_READ, off, data.get(), length, &got) : STATUS_SUCCESS;
  // The file may have become shorter since its size was taken; the page then keeps its zeros.
  if (status == STATUS_END_OF_FILE) status = STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard g(Mm().mu);
  *out = Insert(s, index, data).data;
  // Runs after `out` has taken its share of the data, because trimming may drop the very page that
  // was just entered.
  Trim();
  return STATUS_SUCCESS;
}

// Tells whether [offset, end) leaves some of the page's bytes alone, so that its old contents
// matter. For 4096 to 10000, page 1 is covered whole and page 2, which ends at 12288, is not.
bool WrittenInPart(int64_t index, int64_t offset, int64_t end) {
  int64_t start = index * PAGE_SIZE;
  return offset > start || end < start + PAGE_SIZE;
}

// Copies the bytes a page holds of [offset, end) to `out` (the bytes at `offset` go to out[0]).
void CopyFromPage(const uint8_t* page, int64_t index, int64_t offset, int64_t end, uint8_t* out) {
  // Clips the range to this page. For 5000 to 10000, page 1 gives 3192 bytes from page offset 904
  // to out[0], and page 2 gives 1808 bytes to out[3192]. The page must overlap the range, or the
  // length would be negative.
  int64_t start = std::max(offset, index * PAGE_SIZE);
  int64_t stop = std::min(end, (index + 1) * PAGE_SIZE);
  std::memcpy(out + (start - offset), page + (start - index * PAGE_SIZE),
              static_cast<size_t>(stop - start));
}

void CopyToPage(uint8_t* page, int64_t index, int64_t offset, int64_t end, const uint8_t* in) {
  int64_t start = std::max(offset, index * PAGE_SIZE);
  int64_t stop = std::min(end, (index + 1) * PAGE_SIZE);
  std::memcpy(page + (start - index * PAGE_SIZE), in + (start - offset),
              static_cast<size_t>(stop - start));
}

int64_t FirstPage(int64_t offset) { return offset / PAGE_SIZE; }
// One past the last page touched: 8192 gives 2 and 8193 gives 3.
int64_t EndPage(int64_t end) { return (end + PAGE_SIZE - 1) / PAGE_SIZE; }

bool ViewOverlaps(const Segment* s, int64_t start, int64_t end) {
  for (const View* v : s->views) {
    // Both ranges are half-open, so a view that ends exactly at `start` does not overlap.
    if (v->offset < end && v->offset + static_cast<int64_t>(v->size) > start) return true;
  }
  return false;
}

// Under the lock: takes the segment off its file's anchors and lets its pages go; answers the
// file object whose reference the caller drops outside the lock.
FileObject* RetireLocked(Segment* s) {
  if (s->image) {
    if (s->pointers->ImageSectionObject == s) s->pointers->ImageSectionObject = nullptr;
  } else if (s->pointers->DataSectionObject == s) {
    s->pointers->DataSectionObject = nullptr;
  }
  // Dirty pages are dropped unwritten, so changes must be written before the last reference goes.
  // None of these pages is locked, since each locked page list holds a reference on the segment.
  for (auto it = s->pages.begin(); it != s->pages.end();) it = Erase(s, it);
  FileObject* file = s->file;
  delete s;
  return file;
}

Segment* ReferenceSegmentLocked(SectionObjectPointers* pointers, FileObject* file,
                                int64_t file_size, bool image) {
  // A reference to the pointer itself, so assigning a new segment also installs it for later
  // callers. If one exists already, it keeps its own file object and size, and the arguments are
  // not used.
  Segment*& anchor = image ? pointers->ImageSectionObject : pointers->DataSectionObject;
  if (anchor == nullptr) {
    anchor = new Segment;
    anchor->pointers = pointers;
    anchor->image = image;
    anchor->file = file;
    ObReferenceObject(file);
    anchor->file_size = file_size;
  }
  ++anchor->references;
  return anchor;
}

// The file's size as its file system reports it (FILE_STANDARD_INFORMATION: end of file at
// offset 8).
NTSTATUS QueryFileSize(FileObject* file, int64_t* size) {
  constexpr uint32_t kFileStandardInformation = 5;
  uint8_t record[24] = {};
  IoStatusBlock iosb;
  NTSTATUS status = SendAndWait(file, &iosb, [&](Irp* irp, IoStackLocation* sl) {
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->SystemBuffer = record;
    sl->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    sl->Parameters.QueryFile.Length = sizeof record;
    sl->Parameters.QueryFile.FileInformationClass = kFileStandardInformation;
  });
  if (NT_SUCCESS(status)) *size = static_cast<int64_t>(platform::Get64(record, 8));
  return status;
}

FastIoDispatch* FastIoOf(FileObject* file) {
  DeviceObject* device = IoGetRelatedDeviceObject(file);
  return device != nullptr && device->DriverObject != nullptr ? device->DriverObject->FastIoDispatch
                                                              : nullptr;
}

void DereferenceSection(Section* section) {
  bool last;
  {
    std::lock_guard g(Mm().mu);
    // The count is decided under the lock but the teardown runs outside it, because
    // MmDereferenceSegment takes the same lock.
    last = --section->references == 0;
  }
  if (!last) return;
  MmDereferenceSegment(section->segment);
  ObDereferenceObject(section->file);
  delete section;
}

// Brings what a writable view changed into the pages (as dirty pages) and writes them, with the
// file system's flush callbacks around the writes.
NTSTATUS WriteBackView(View* v) {
  Section* section = v->section;
  Segment* s = section->segment;
  if (!section->writable) return STATUS_SUCCESS;
  int64_t end;
  {
    std::lock_guard g(Mm().mu);
    // If the file has shrunk below the view's end, the view's bytes past the new end are left out.
    end = std::min<int64_t>(v->offset + static_cast<int64_t>(v->size), s->file_size);
  }
  platform::Millis now = platform::CurrentClock().Now();
  for (int64_t index = FirstPage(v->offset); index < EndPage(end); ++index) {
    PageData data;
    {
      std::lock_guard g(Mm().mu);
      auto it = s->pages.find(index);
      if (it != s->pages.end()) data = it->second.data;
    }
    if (!data) {
      NTSTATUS status = ReadPage(s, index, &data);
      if (!NT_SUCCESS(status)) return status;
    }
    int64_t start = index * PAGE_SIZE;
    int64_t stop = std::min(end, start + PAGE_SIZE);
    // View offsets are page-aligned, so this difference is never negative: a view at 4096 finds
    // page 2 at byte 4096 of its buffer.
    const uint8_t* mine = v->buffer.get() + (start - v->offset);
    std::lock_guard g(Mm().mu);
    // The page may have been dropped since it was looked up; this enters it again with the data
    // still held here.
    Page& p = Insert(s, index, data);
    // Only pages that differ become dirty, so flushing an unchanged view adds nothing to write.
    if (std::memcmp(p.data.get(), mine, static_cast<size_t>(stop - start)) != 0) {
      std::memcpy(p.data.get(), mine, static_cast<size_t>(stop - start));
      MarkDirty(s, index, p, now);
    }
  }
  FastIoDispatch* fast = FastIoOf(section->file);
  DeviceObject* device = IoGetRelatedDeviceObject(section->file);
  NTSTATUS acquired = STATUS_SUCCESS;
  if (fast != nullptr && fast->AcquireForCcFlush != nullptr) {
    acquired = fast->AcquireForCcFlush(section->file, device);
  }
  // If the file system refuses, nothing is written and the changed pages stay dirty for a later
  // attempt.
  if (!NT_SUCCESS(acquired)) return acquired;
  int64_t at = v->offset;
  // Writes every dirty page in the view's range whatever its age, including pages made dirty by
  // other users of the segment.
  NTSTATUS status = MmSegmentWriteDirty(s, &at, static_cast<uint32_t>(v->size), kAnyAge,
                                        nullptr, nullptr);
  if (fast != nullptr && fast->ReleaseForCcFlush != nullptr) {
    fast->ReleaseForCcFlush(section->file, device);
  }
  return status;
}

}  // namespace

// ---- sections and views

NTSTATUS MmCreateSection(FileObject* file, int64_t maximum_size, uint32_t protection,
                         uint32_t allocation, Section** section) {
  *section = nullptr;
  bool image = (allocation & SEC_IMAGE) != 0;
  // An image section is never writable, whatever protection was asked for, so its views are not
  // written back.
  bool writable = !image && protection == PAGE_READWRITE;
  if (file == nullptr || maximum_size < 0) return STATUS_INVALID_PARAMETER;
  if (!image && protection != PAGE_READONLY && protection != PAGE_READWRITE) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!file->ReadAccess || (writable && !file->WriteAccess)) return STATUS_ACCESS_DENIED;
  auto* pointers = static_cast<SectionObjectPointers*>(file->SectionObjectPointer);
  if (pointers == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  FastIoDispatch* fast = FastIoOf(file);
  // The size query and the taking of the segment lie between the two callbacks, so the file system
  // can hold the size still meanwhile. The release follows on failure too.
  if (fast != nullptr && fast->AcquireFileForNtCreateSection != nullptr) {
    fast->AcquireFileForNtCreateSection(file);
  }
  int64_t size = 0;
  NTSTATUS status = QueryFileSize(file, &size);
  Segment* segment = nullptr;
  if (NT_SUCCESS(status)) {
    if (size == 0) {
      status = STATUS_MAPPED_FILE_SIZE_ZERO;
    } else if (maximum_size > size) {
      status = STATUS_SECTION_TOO_BIG;
    } else {
      std::lock_guard g(Mm().mu);
      segment = ReferenceSegmentLocked(pointers, file, size, image);
    }
  }
  if (fast != nullptr && fast->ReleaseFileForNtCreateSection != nullptr) {
    fast->ReleaseFileForNtCreateSection(file);
  }
  if (!NT_SUCCESS(status)) return status;
  auto* s = new Section;
  s->segment = segment;
  s->file = file;
  ObReferenceObject(file);
  // A maximum size of zero means the whole file as it is now.
  s->size = maximum_size != 0 ? maximum_size : size;
  s->writable = writable;
  *section = s;
  return STATUS_SUCCESS;
}

void MmCloseSection(Section* section) {
  if (section != nullptr) DereferenceSection(section);
}

NTSTATUS MmMapViewOfSection(Section* section, int64_t offset, size_t size, void** address,
                            size_t* view_size) {
  *address = nullptr;
  // Alignment lets WriteBackView pair each page of the segment with one page of the buffer.
  if (section == nullptr || offset < 0 || offset % PAGE_SIZE != 0) return STATUS_INVALID_PARAMETER;
  if (offset >= section->size) return STATUS_INVALID_VIEW_SIZE;
  if (size == 0) size = static_cast<size_t>(section->size - offset);
  if (static_cast<int64_t>(size) > section->size - offset) return STATUS_INVALID_VIEW_SIZE;
  auto* v = new View;
  v->section = section;
  v->offset = offset;
  v->size = size;
  // The buffer covers whole pages with zeros behind the data: a view of 5000 bytes gets 8192.
  size_t rounded = (size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
  v->buffer.reset(new uint8_t[rounded]);
  std::memset(v->buffer.get(), 0, rounded);
  uint64_t copied = 0;
  NTSTATUS status = MmSegmentCopyOut(section->segment, offset, static_cast<uint32_t>(size), true,
                                     v->buffer.get(), &copied);
  if (!NT_SUCCESS(status)) {
    delete v;
    return status;
  }
  {
    // Registered only once it is filled, so a failed read leaves nothing to undo. The view's own
    // reference lets the section handle be closed while the view stays mapped.
    std::lock_guard g(Mm().mu);
    ++section->references;
    section->segment->views.push_back(v);
    Mm().views[v->buffer.get()] = v;
  }
  *address = v->buffer.get();
  if (view_size != nullptr) *view_size = size;
  return STATUS_SUCCESS;
}

NTSTATUS MmFlushViewOfSection(void* address) {
  View* v;
  {
    std::lock_guard g(Mm().mu);
    // Only the exact address that mapping answered is found, not one inside the view.
    auto it = Mm().views.find(address);
    if (it == Mm().views.end()) return STATUS_NOT_MAPPED_VIEW;
    v = it->second;
  }
  return WriteBackView(v);
}

NTSTATUS MmUnmapViewOfSection(void* address) {
  View* v;
  {
    std::lock_guard g(Mm().mu);
    auto it = Mm().views.find(address);
    if (it == Mm().views.end()) return STATUS_NOT_MAPPED_VIEW;
    v = it->second;
    // Removed first, so a second unmap of the same address is refused. The entry in the segment's
    // own list stays until the write-back is over, so truncation and purge checks still see the
    // view.
    Mm().views.erase(it);
  }
  NTSTATUS status = WriteBackView(v);
  Section* section = v->section;
  {
    std::lock_guard g(Mm().mu);
    auto& views = section->segment->views;
    views.erase(std::remove(views.begin(), views.end(), v), views.end());
  }
  delete v;
  DereferenceSection(section);
  // Reports how the write-back went; the view is gone either way.
  return status;
}

size_t MmMappedViews() {
  std::lock_guard g(Mm().mu);
  return Mm().views.size();
}

bool MmCanFileBeTruncated(SectionObjectPointers* pointers, const int64_t* new_size) {
  if (pointers == nullptr) return true;
  // No size means truncation to nothing. A view of the first 8192 bytes blocks a cut to 5000 but
  // not one to 8192, and a data section without views blocks none.
  int64_t size = new_size != nullptr ? *new_size : 0;
  std::lock_guard g(Mm().mu);
  if (pointers->ImageSectionObject != nullptr) return false;
  Segment* s = pointers->DataSectionObject;
  return s == nullptr || !ViewOverlaps(s, size, INT64_MAX);
}

bool MmFlushImageSection(SectionObjectPointers* pointers, MmFlushType) {
  if (pointers == nullptr) return true;
  std::lock_guard g(Mm().mu);
  // Only answers whether an image segment exists, whatever the flush type; nothing is dropped
  // here.
  return pointers->ImageSectionObject == nullptr;
}

// ---- the pages of a file

Segment* MmReferenceDataSegment(SectionObjectPointers* pointers, FileObject* file,
                                int64_t file_size) {
  std::lock_guard g(Mm().mu);
  // Without a file object no segment can be created, so only an existing one is answered.
  if (file == nullptr && pointers->DataSectionObject == nullptr) return nullptr;
  return ReferenceSegmentLocked(pointers, file, file_size, false);
}

void MmDereferenceSegment(Segment* s) {
  FileObject* file = nullptr;
  {
    std::lock_guard g(Mm().mu);
    // Takes the lock itself, so callers must not hold it.
    if (--s->references == 0) file = RetireLocked(s);
  }
  if (file != nullptr) ObDereferenceObject(file);
}

int64_t MmSegmentFileSize(Segment* s) {
  std::lock_guard g(Mm().mu);
  return s->file_size;
}

void MmSetSegmentFileSize(Segment* s, int64_t file_size) {
  std::lock_guard g(Mm().mu);
  if (file_size < s->file_size) {
    // Pages wholly past the new end go even when dirty or locked; a locked page's data lives on in
    // its LockedPage entry. From 10000 to 5000 bytes, EndPage gives 2, so page 2 is dropped.
    for (auto it = s->pages.lower_bound(EndPage(file_size)); it != s->pages.end();) {
      it = Erase(s, it);
    }
    if (file_size % PAGE_SIZE) {
      auto it = s->pages.find(file_size / PAGE_SIZE);
      if (it != s->pages.end()) {
        // Clears what was cut off within the last page, here from byte 904 of page 1, so that the
        // old bytes do not reappear if the file grows again.
        std::memset(it->second.data.get() + file_size % PAGE_SIZE, 0,
                    PAGE_SIZE - file_size % PAGE_SIZE);
      }
    }
  }
  s->file_size = file_size;
}

NTSTATUS MmSegmentCopyOut(Segment* s, int64_t offset, uint32_t length, bool wait, void* buffer,
                          uint64_t* copied) {
  *copied = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t end;
  {
    std::lock_guard g(Mm().mu);
    end = std::min<int64_t>(offset + length, s->file_size);
    if (end <= offset) return STATUS_SUCCESS;
    // The whole range is checked before the first byte is copied, so STATUS_CANT_WAIT leaves the
    // buffer untouched.
    if (!wait) {
      for (int64_t i = FirstPage(offset); i < EndPage(end); ++i) {
        if (!s->pages.count(i)) return STATUS_CANT_WAIT;
      }
    }
  }
  for (int64_t index = FirstPage(offset); index < EndPage(end); ++index) {
    PageData data;
    {
      std::lock_guard g(Mm().mu);
      auto it = s->pages.find(index);
      if (it != s->pages.end()) {
        Touch(s, index, it->second);
        CopyFromPage(it->second.data.get(), index, offset, end, out);
        continue;
      }
    }
    NTSTATUS status = ReadPage(s, index, &data);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard g(Mm().mu);
    auto it = s->pages.find(index);
    // Prefers the page now in the segment, which may have been changed since the read; the data
    // read is used if the page has been dropped again.
    CopyFromPage(it != s->pages.end() ? it->second.data.get() : data.get(), index, offset, end,
                 out);
  }
  *copied = static_cast<uint64_t>(end - offset);
  return STATUS_SUCCESS;
}

// Does not raise the segment's file size, and MmSegmentWriteDirty writes only up to that size. If
// a read fails part way, the pages already copied keep their new bytes and stay dirty.
NTSTATUS MmSegmentCopyIn(Segment* s, int64_t offset, uint32_t length, bool wait,
                         const void* buffer) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t end = offset + length;
  if (length == 0) return STATUS_SUCCESS;
  if (!wait) {
    std::lock_guard g(Mm().mu);
    for (int64_t i = FirstPage(offset); i < EndPage(end); ++i) {
      if (WrittenInPart(i, offset, end) && i * PAGE_SIZE < s->file_size && !s->pages.count(i)) {
        return STATUS_CANT_WAIT;
      }
    }
  }
  platform::Millis now = platform::CurrentClock().Now();
  for (int64_t index = FirstPage(offset); index < EndPage(end); ++index) {
    PageData data;
    bool read = false;
    {
      std::lock_guard g(Mm().mu);
      // Old contents are needed only if the write leaves part of the page alone, the page begins
      // inside the file and it is not resident. Writing 4096 to 9000 in a file of 10000 bytes
      // reads page 2 but not page 1.
      read = WrittenInPart(index, offset, end) && index * PAGE_SIZE < s->file_size &&
             !s->pages.count(index);
    }
    if (read) {
      NTSTATUS status = ReadPage(s, index, &data);
      if (!NT_SUCCESS(status)) return status;
    }
    std::lock_guard g(Mm().mu);
    Page& p = Insert(s, index, data ? data : NewPage());
    CopyToPage(p.data.get(), index, offset, end, in);
    MarkDirty(s, index, p, now);
  }
  return STATUS_SUCCESS;
}

NTSTATUS MmSegmentWriteDirty(Segment* s, const int64_t* offset, uint32_t length,
                             platform::Millis min_age, uint64_t* bytes, size_t* pages) {
  platform::Millis now = platform::CurrentClock().Now();
  struct Out {
    int64_t index;
    std::vector<uint8_t> data;
    uint32_t length;
    platform::Millis dirtied;
  };
  std::vector<Out> out;
  FileObject* file;
  {
    std::lock_guard g(Mm().mu);
    file = s->file;
    int64_t first = offset != nullptr ? FirstPage(*offset) : 0;
    int64_t last = offset != nullptr ? EndPage(*offset + length) : INT64_MAX;
    for (auto it = s->dirty.lower_bound(first); it != s->dirty.end() && *it < last;) {
      // Advances before MarkClean, which erases this index from the set being walked.
      int64_t index = *it++;
      Page& p = s->pages.at(index);
      if (now - p.dirtied < min_age) continue;
      platform::Millis dirtied = p.dirtied;
      // Cleaned before the write, and written from a copy, so a change made during the I/O marks
      // the page dirty again and is not lost.
      MarkClean(s, index, p);
      int64_t left = s->file_size - index * PAGE_SIZE;
      if (left <= 0) continue;  // past the end of the file: nothing to write
      // The last page is written only up to the end of the file: 1808 bytes of page 2 for a size
      // of 10000.
      auto n = static_cast<uint32_t>(std::min<int64_t>(PAGE_SIZE, left));
      out.push_back({index, std::vector<uint8_t>(p.data.get(), p.data.get() + PAGE_SIZE), n,
                     dirtied});
    }
  }
  NTSTATUS first = STATUS_SUCCESS;
  for (Out& o : out) {
    uint64_t done = 0;
    NTSTATUS status = PagingIo(file, IRP_MJ_WRITE, o.index * PAGE_SIZE, o.data.data(), o.length,
                               &done);
    if (NT_SUCCESS(status)) {
      // Both counters are added to, not reset, so the caller sets their starting values and can
      // total several calls.
      if (bytes != nullptr) *bytes += done;
      if (pages != nullptr) ++*pages;
      continue;
    }
    // The remaining pages are still tried; the first failure is what the caller gets.
    if (NT_SUCCESS(first)) first = status;
    // The page is dirty again, with what the failed write carried when it was dropped since.
    std::lock_guard g(Mm().mu);
    auto it = s->pages.find(o.index);
    Page* p;
    if (it != s->pages.end()) {
      p = &it->second;
    } else {
      PageData data = NewPage();
      std::memcpy(data.get(), o.data.data(), PAGE_SIZE);
      p = &Insert(s, o.index, data);
    }
    // The original time goes back, so a failed write does not make the page look young. If it
    // became dirty again meanwhile, this changes nothing.
    MarkDirty(s, o.index, *p, o.dirtied);
  }
  std::lock_guard g(Mm().mu);
  // Written pages can be dropped again, so the limit is applied once more.
  Trim();
  return first;
}

size_t MmSegmentDirtyPages(Segment* s, platform::Millis min_age) {
  platform::Millis now = platform::CurrentClock().Now();
  std::lock_guard g(Mm().mu);
  if (min_age == kAnyAge) return s->dirty.size();
  size_t n = 0;
  for (int64_t index : s->dirty) n += now - s->pages.at(index).dirtied >= min_age;
  return n;
}

size_t MmDirtyPages() {
  std::lock_guard g(Mm().mu);
  return Mm().dirty;
}

size_t MmResidentPages() {
  std::lock_guard g(Mm().mu);
  return Mm().resident;
}

bool MmSegmentPurge(Segment* s, const int64_t* offset, uint32_t length) {
  std::lock_guard g(Mm().mu);
  int64_t first = offset != nullptr ? FirstPage(*offset) : 0;
  int64_t last = offset != nullptr ? EndPage(*offset + length) : INT64_MAX;
  // Works on whole pages: purging 5000 to 6000 covers page 1 and checks for views over 4096 to
  // 8192.
  int64_t start = first * PAGE_SIZE;
  int64_t end = last == INT64_MAX ? INT64_MAX : last * PAGE_SIZE;
  if (ViewOverlaps(s, start, end)) return false;
  auto from = s->pages.lower_bound(first);
  auto to = last == INT64_MAX ? s->pages.end() : s->pages.lower_bound(last);
  // All pages are checked before any is dropped, so a refusal leaves the range complete. Dirty
  // pages do not cause one; their changes are discarded.
  for (auto it = from; it != to; ++it) {
    if (it->second.locks > 0) return false;
  }
  for (auto it = from; it != to;) it = Erase(s, it);
  return true;
}

NTSTATUS MmSegmentLockPages(Segment* s, int64_t offset, uint32_t length, bool for_write,
                            bool wait, Mdl** chain) {
  *chain = nullptr;
  int64_t end = offset + length;
  if (length == 0) return STATUS_SUCCESS;
  // Reads the page map, so it is called with the lock held. A page about to be overwritten whole
  // is not read and starts as zeros if absent.
  auto needs_read = [&](int64_t i) {
    if (s->pages.count(i) || i * PAGE_SIZE >= s->file_size) return false;
    return !for_write || WrittenInPart(i, offset, end);
  };
  if (!wait) {
    std::lock_guard g(Mm().mu);
    for (int64_t i = FirstPage(offset); i < EndPage(end); ++i) {
      if (needs_read(i)) return STATUS_CANT_WAIT;
    }
  }
  Mdl** tail = chain;
  for (int64_t index = FirstPage(offset); index < EndPage(end); ++index) {
    PageData data;
    bool read;
    {
      std::lock_guard g(Mm().mu);
      read = needs_read(index);
    }
    if (read) {
      NTSTATUS status = ReadPage(s, index, &data);
      if (!NT_SUCCESS(status)) {
        // Undoes the pages locked so far; the chain is null if the first page failed, and then
        // there is nothing to undo.
        MmSegmentUnlockPages(*chain, false);
        *chain = nullptr;
        return status;
      }
    }
    std::lock_guard g(Mm().mu);
    Page& p = Insert(s, index, data ? data : NewPage());
    ++p.locks;
    // Trim drops whatever is in the list without looking at the lock count, so a locked page has
    // to leave it.
    LruRemove(p);
    int64_t start = std::max(offset, index * PAGE_SIZE);
    int64_t stop = std::min(end, (index + 1) * PAGE_SIZE);
    Mdl* mdl = IoAllocateMdl(p.data.get() + (start - index * PAGE_SIZE),
                             static_cast<uint32_t>(stop - start));
    // One reference for each page list, so the segment outlives its locks even if its other users
    // let go.
    ++s->references;
    Mm().locked[mdl] = {s, index, p.data};
    *tail = mdl;
    tail = &mdl->Next;
  }
  return STATUS_SUCCESS;
}

void MmSegmentUnlockPages(Mdl* chain, bool dirty) {
  platform::Millis now = platform::CurrentClock().Now();
  std::vector<Segment*> release;
  {
    std::lock_guard g(Mm().mu);
    for (Mdl* mdl = chain; mdl != nullptr; mdl = mdl->Next) {
      auto entry = Mm().locked.find(mdl);
      if (entry == Mm().locked.end()) {
        ReportKernelFault("unlocking a page list the memory manager did not lock");
        continue;
      }
      LockedPage locked = entry->second;
      // The entry goes before its list is freed below, because the map is keyed by address and a
      // later allocation may reuse it.
      Mm().locked.erase(entry);
      Segment* s = locked.segment;
      auto it = s->pages.find(locked.index);
      // A page cut off meanwhile (the file shrank) takes nothing back.
      if (it != s->pages.end() && it->second.data == locked.data) {
        Page& p = it->second;
        --p.locks;
        if (dirty) MarkDirty(s, locked.index, p, now);
        // Has an effect only when this was the last lock and the page is clean.
        LruAdd(s, locked.index, p);
      }
      release.push_back(s);
    }
  }
  while (chain != nullptr) {
    Mdl* next = chain->Next;
    IoFreeMdl(chain);
    chain = next;
  }
  // Done after the lock is released, since MmDereferenceSegment takes it and may delete the
  // segment. A segment appears once for each page it had locked.
  for (Segment* s : release) MmDereferenceSegment(s);
}

}  // namespace platform::nt
