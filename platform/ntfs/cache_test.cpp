// Tests of the Cache Manager and the memory manager's sections against a small file system that
// serves paging I/O from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/nt/section.h"
#include "platform/ntfs/cache.h"

namespace platform::nt {
namespace {

struct Disk {
  std::vector<uint8_t> data;
  int paging_reads = 0, paging_writes = 0, other_requests = 0;
  uint32_t last_write_length = 0;
  NTSTATUS fail_reads = STATUS_SUCCESS, fail_writes = STATUS_SUCCESS;
  Irp* top_level_seen = nullptr;
  KEvent written;
};

Disk* DiskOf(DeviceObject* d) { return *static_cast<Disk**>(d->DeviceExtension); }

NTSTATUS Transfer(DeviceObject* device, Irp* irp) {
  Disk* disk = DiskOf(device);
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t info = 0;
  if ((irp->Flags & (IRP_PAGING_IO | IRP_NOCACHE)) != (IRP_PAGING_IO | IRP_NOCACHE)) {
    ++disk->other_requests;
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    auto* buffer = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress));
    auto off = static_cast<size_t>(sl->Parameters.Read.ByteOffset);
    size_t len = sl->Parameters.Read.Length;
    if (sl->MajorFunction == IRP_MJ_READ) {
      ++disk->paging_reads;
      status = disk->fail_reads;
      if (NT_SUCCESS(status)) {
        size_t n = off < disk->data.size() ? std::min(len, disk->data.size() - off) : 0;
        std::memcpy(buffer, disk->data.data() + off, n);
        info = len;
      }
    } else {
      ++disk->paging_writes;
      disk->top_level_seen = IoGetTopLevelIrp();
      status = disk->fail_writes;
      if (NT_SUCCESS(status)) {
        if (disk->data.size() < off + len) disk->data.resize(off + len);
        std::memcpy(disk->data.data() + off, buffer, len);
        disk->last_write_length = static_cast<uint32_t>(len);
        info = len;
        disk->written.Set();
      }
    }
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp);
  return status;
}

// The file's size for the memory manager's sections (FILE_STANDARD_INFORMATION).
NTSTATUS Query(DeviceObject* device, Irp* irp) {
  Disk* disk = DiskOf(device);
  auto* record = static_cast<uint8_t*>(irp->SystemBuffer);
  std::memset(record, 0, 24);
  uint64_t size = disk->data.size();
  std::memcpy(record + 8, &size, 8);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 24;
  IoCompleteRequest(irp);
  return STATUS_SUCCESS;
}

struct Callbacks {
  int acquires = 0, releases = 0;
  void* context_seen = nullptr;
};
Callbacks callbacks_seen;
bool AcquireLazy(void* context, bool wait) {
  EXPECT_TRUE(wait);
  ++callbacks_seen.acquires;
  callbacks_seen.context_seen = context;
  return true;
}
void ReleaseLazy(void*) { ++callbacks_seen.releases; }
const CacheManagerCallbacks kCallbacks{AcquireLazy, ReleaseLazy, AcquireLazy, ReleaseLazy};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearKernelFaults();
    callbacks_seen = {};
    driver_ = new DriverObject;
    driver_->DriverName = "\\FileSystem\\Mem";
    driver_->MajorFunction[IRP_MJ_READ] = Transfer;
    driver_->MajorFunction[IRP_MJ_WRITE] = Transfer;
    driver_->MajorFunction[IRP_MJ_QUERY_INFORMATION] = Query;
    ASSERT_EQ(IoCreateDevice(driver_, sizeof(Disk*), "", FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false,
                             &device_),
              STATUS_SUCCESS);
    *static_cast<Disk**>(device_->DeviceExtension) = &disk_;
    for (size_t i = 0; i < 10000; ++i) disk_.data.push_back(static_cast<uint8_t>(i * 7));
    file_ = NewFile();
    sizes_ = {12288, 10000, 10000};
    CcInitializeCacheMap(file_, &section_, sizes_, false, &kCallbacks, this);
  }
  FileObject* NewFile() {
    auto* f = new FileObject;
    ObReferenceObject(device_);
    ObReferenceObject(device_);
    f->DeviceObject = device_;
    f->target = device_;
    f->ReadAccess = f->WriteAccess = true;
    f->SectionObjectPointer = &section_;
    return f;
  }
  void TearDown() override {
    CcUninitializeCacheMap(file_, nullptr);
    EXPECT_EQ(section_.SharedCacheMap, nullptr);
    ObDereferenceObject(file_);
    IoDeleteDevice(device_);
    ObDereferenceObject(driver_);
    EXPECT_TRUE(KernelFaults().empty());
  }
  std::vector<uint8_t> Read(int64_t offset, uint32_t length, uint64_t* got = nullptr) {
    std::vector<uint8_t> out(length);
    IoStatusBlock iosb;
    EXPECT_TRUE(CcCopyRead(file_, offset, length, true, out.data(), &iosb));
    out.resize(iosb.Information);
    if (got) *got = iosb.Information;
    return out;
  }
  void Write(int64_t offset, std::string_view text) {
    EXPECT_TRUE(CcCopyWrite(file_, offset, static_cast<uint32_t>(text.size()), true, text.data()));
  }

  DriverObject* driver_ = nullptr;
  DeviceObject* device_ = nullptr;
  Disk disk_;
  FileObject* file_ = nullptr;
  SectionObjectPointers section_;
  CcFileSizes sizes_;
};

TEST_F(CacheTest, ReadsAbsentPagesOnceAndStopsAtTheFileSize) {
  std::vector<uint8_t> out(100);
  IoStatusBlock iosb;
  EXPECT_FALSE(CcCopyRead(file_, 0, 100, false, out.data(), &iosb));
  EXPECT_EQ(disk_.paging_reads, 0);
  auto got = Read(4000, 3000);
  ASSERT_EQ(got.size(), 3000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>((4000 + i) * 7));
  EXPECT_EQ(disk_.paging_reads, 2);
  // Resident now: no more paging reads, and a no-wait read succeeds.
  EXPECT_TRUE(CcCopyRead(file_, 4096, 100, false, out.data(), &iosb));
  EXPECT_EQ(disk_.paging_reads, 2);
  uint64_t n;
  Read(9000, 4000, &n);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(disk_.paging_reads, 3);
  EXPECT_EQ(disk_.other_requests, 0);
}

TEST_F(CacheTest, WritesStayCachedUntilFlushedAndPagingWritesStopAtTheFileSize) {
  Write(100, "hello");
  EXPECT_EQ(disk_.paging_reads, 1);  // the partly written page held file data
  EXPECT_EQ(CcDirtyPages(&section_), 1u);
  EXPECT_NE(disk_.data[100], 'h');
  IoStatusBlock iosb;
  CcFlushCache(&section_, nullptr, 0, &iosb);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, PAGE_SIZE);
  EXPECT_EQ(std::string(disk_.data.begin() + 100, disk_.data.begin() + 105), "hello");
  EXPECT_EQ(CcDirtyPages(&section_), 0u);
  // The last page is written only up to the file size.
  Write(8192, "tail");
  int64_t at = 8192;
  CcFlushCache(&section_, &at, 4, &iosb);
  EXPECT_EQ(disk_.last_write_length, 10000u - 8192u);
  EXPECT_EQ(disk_.data.size(), 10000u);
  // A flush of another range leaves a dirty page alone.
  Write(0, "x");
  CcFlushCache(&section_, &at, 4, &iosb);
  EXPECT_EQ(CcDirtyPages(&section_), 1u);
}

TEST_F(CacheTest, WriteThroughReachesTheFileSystemAtOnce) {
  file_->Flags |= FO_WRITE_THROUGH;
  std::string page(PAGE_SIZE, 'w');
  Write(PAGE_SIZE, page);
  EXPECT_EQ(disk_.paging_reads, 0);  // a whole page needs no read
  EXPECT_EQ(disk_.paging_writes, 1);
  EXPECT_EQ(disk_.data[PAGE_SIZE + 17], 'w');
  EXPECT_EQ(CcDirtyPages(&section_), 0u);
}

TEST_F(CacheTest, FailedPagingIoKeepsDataAndRaisesReads) {
  Write(0, "keep");
  disk_.fail_writes = STATUS_IO_DEVICE_ERROR;
  IoStatusBlock iosb;
  CcFlushCache(&section_, nullptr, 0, &iosb);
  EXPECT_EQ(iosb.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(CcDirtyPages(&section_), 1u);
  disk_.fail_writes = STATUS_SUCCESS;
  CcFlushCache(&section_, nullptr, 0, &iosb);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(disk_.data.begin(), disk_.data.begin() + 4), "keep");

  disk_.fail_reads = STATUS_DEVICE_NOT_READY;
  std::vector<uint8_t> out(10);
  NTSTATUS s = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        IoStatusBlock r;
        CcCopyRead(file_, 8192, 10, true, out.data(), &r);
        return STATUS_SUCCESS;
      },
      [](NTSTATUS raised) { return raised; });
  EXPECT_EQ(s, STATUS_DEVICE_NOT_READY);
  s = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        CcCopyWrite(file_, 8200, 3, true, "abc");
        return STATUS_SUCCESS;
      },
      [](NTSTATUS raised) { return raised; });
  EXPECT_EQ(s, STATUS_DEVICE_NOT_READY);
}

TEST_F(CacheTest, DirtyDataOutlivesTheLastCacheMapWhenItsWriteFails) {
  platform::VirtualClock clock;
  platform::ScopedClock scoped(clock);
  Write(0, "survive");
  disk_.fail_writes = STATUS_DEVICE_NOT_READY;
  CcUninitializeCacheMap(file_, nullptr);
  EXPECT_FALSE(CcIsFileCached(file_));
  EXPECT_NE(section_.SharedCacheMap, nullptr);
  EXPECT_EQ(CcDirtyPages(&section_), 1u);
  clock.Advance(kLazyWriteDelay);
  EXPECT_EQ(CcLazyWriteScan(), 0u);
  EXPECT_NE(section_.SharedCacheMap, nullptr);
  disk_.fail_writes = STATUS_SUCCESS;
  EXPECT_EQ(CcLazyWriteScan(), 1u);
  EXPECT_EQ(section_.SharedCacheMap, nullptr);
  EXPECT_EQ(std::string(disk_.data.begin(), disk_.data.begin() + 7), "survive");
  // Dirty data that cannot be written and is then purged leaves nothing to keep the map for:
  // the next pass lets it go (and the file object it held), though no page was due.
  FileObject* other = NewFile();
  CcInitializeCacheMap(other, &section_, sizes_, false, &kCallbacks, this);
  EXPECT_TRUE(CcCopyWrite(other, 0, 4, true, "lost"));
  disk_.fail_writes = STATUS_DEVICE_NOT_READY;
  CcUninitializeCacheMap(other, nullptr);
  ASSERT_NE(section_.SharedCacheMap, nullptr);
  EXPECT_TRUE(CcPurgeCacheSection(&section_, nullptr, 0, false));
  EXPECT_EQ(CcDirtyPages(&section_), 0u);
  EXPECT_EQ(CcLazyWriteScan(), 0u);
  EXPECT_EQ(section_.SharedCacheMap, nullptr);
  EXPECT_EQ(section_.DataSectionObject, nullptr);
  disk_.fail_writes = STATUS_SUCCESS;
  ObDereferenceObject(other);
  CcInitializeCacheMap(file_, &section_, sizes_, false, &kCallbacks, this);
}

TEST_F(CacheTest, SizesPurgeAndTeardown) {
  Write(0, "0123456789abcdef");
  // Shrinking clears the cached bytes past the new end; growing again shows zeros there.
  CcSetFileSizes(file_, {12288, 10, 10});
  CcSetFileSizes(file_, {12288, 16, 16});
  auto got = Read(0, 16);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 10), "0123456789");
  EXPECT_EQ(got[12], 0);
  // A purge drops dirty data: the next read comes from the file system again.
  CcPurgeCacheSection(&section_, nullptr, 0, false);
  EXPECT_EQ(CcDirtyPages(&section_), 0u);
  int reads = disk_.paging_reads;
  got = Read(0, 4);
  EXPECT_EQ(disk_.paging_reads, reads + 1);
  EXPECT_EQ(got[1], 7);
  // Two file objects share the map; the last one's teardown writes what is dirty.
  FileObject* second = NewFile();
  CcInitializeCacheMap(second, &section_, sizes_, false, &kCallbacks, this);
  EXPECT_TRUE(CcCopyWrite(second, 0, 2, true, "zz"));
  EXPECT_TRUE(CcUninitializeCacheMap(second, nullptr));
  EXPECT_FALSE(CcIsFileCached(second));
  EXPECT_NE(section_.SharedCacheMap, nullptr);
  EXPECT_NE(disk_.data[0], 'z');
  CcUninitializeCacheMap(file_, nullptr);
  EXPECT_EQ(disk_.data[0], 'z');
  EXPECT_EQ(section_.SharedCacheMap, nullptr);
  ObDereferenceObject(second);
  // Purging with uninitialise takes every map away.
  CcInitializeCacheMap(file_, &section_, sizes_, false, &kCallbacks, this);
  CcPurgeCacheSection(&section_, nullptr, 0, true);
  EXPECT_FALSE(CcIsFileCached(file_));
  EXPECT_FALSE(CcUninitializeCacheMap(file_, nullptr));
}

TEST_F(CacheTest, LazyWriterWritesAgedPagesWithTheCallbacksHeld) {
  platform::VirtualClock clock;
  platform::ScopedClock scoped(clock);
  Write(0, "lazy");
  clock.Advance(500);
  Write(PAGE_SIZE, "later");
  EXPECT_EQ(CcLazyWriteScan(), 0u);
  clock.Advance(500);
  EXPECT_EQ(CcLazyWriteScan(), 1u);  // only the page dirty for a full delay
  EXPECT_EQ(callbacks_seen.acquires, 1);
  EXPECT_EQ(callbacks_seen.releases, 1);
  EXPECT_EQ(callbacks_seen.context_seen, this);
  EXPECT_EQ(disk_.top_level_seen, TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
  EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
  EXPECT_EQ(std::string(disk_.data.begin(), disk_.data.begin() + 4), "lazy");
  // With write-behind off only flushes write.
  CcSetAdditionalCacheAttributes(file_, true, true);
  clock.Advance(1000);
  EXPECT_EQ(CcLazyWriteScan(), 0u);
  CcSetAdditionalCacheAttributes(file_, true, false);

  // The lazy writer's thread does the same on its own once the clock moves on.
  disk_.written.Reset();
  CcStartLazyWriter();
  while (clock.Waiters() == 0) std::this_thread::yield();
  clock.Advance(kLazyWriteDelay);
  KeWaitForSingleObject(&disk_.written);
  CcStopLazyWriter();
  EXPECT_EQ(CcDirtyPages(&section_), 0u);
  EXPECT_EQ(std::string(disk_.data.begin() + PAGE_SIZE, disk_.data.begin() + PAGE_SIZE + 5),
            "later");
}

// A file far larger than the pages the memory manager keeps: writes through write only the
// pages they name, the clean pages go again, and what was dropped reads back from the file
// system.
TEST_F(CacheTest, LargeFilesKeepOnlySomePagesResident) {
  const int64_t pages = static_cast<int64_t>(kResidentPageLimit) * 2;
  disk_.data.assign(static_cast<size_t>(pages * PAGE_SIZE), 0);
  CcSetFileSizes(file_, {pages * PAGE_SIZE, pages * PAGE_SIZE, pages * PAGE_SIZE});
  file_->Flags |= FO_WRITE_THROUGH;
  std::vector<uint8_t> page(PAGE_SIZE);
  for (int64_t i = 0; i < pages; ++i) {
    std::memset(page.data(), static_cast<int>(i & 0xFF), PAGE_SIZE);
    ASSERT_TRUE(CcCopyWrite(file_, i * PAGE_SIZE, PAGE_SIZE, true, page.data()));
    ASSERT_EQ(disk_.paging_writes, i + 1);
  }
  EXPECT_EQ(disk_.paging_reads, 0);
  EXPECT_LE(MmResidentPages(), kResidentPageLimit);
  EXPECT_EQ(CcDirtyPages(&section_), 0u);
  auto got = Read(0, 2);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(disk_.paging_reads, 1);
  got = Read((pages - 1) * PAGE_SIZE, 1);
  EXPECT_EQ(got[0], static_cast<uint8_t>((pages - 1) & 0xFF));
}

// MDL transfers lock the cached pages: a read sees them in place (one descriptor per page)
// and a purge leaves them until the read is completed; a prepared write fills them in place and
// its completion leaves them dirty.
TEST_F(CacheTest, MdlTransfersUseTheCachedPagesInPlace) {
  Mdl* chain = nullptr;
  IoStatusBlock iosb;
  CcMdlRead(file_, 4090, 20, &chain, &iosb);
  EXPECT_EQ(iosb.Information, 20u);
  ASSERT_NE(chain, nullptr);
  ASSERT_NE(chain->Next, nullptr);
  EXPECT_EQ(chain->Next->Next, nullptr);
  EXPECT_EQ(chain->ByteCount, 6u);
  EXPECT_EQ(chain->Next->ByteCount, 14u);
  EXPECT_EQ(static_cast<uint8_t*>(chain->StartVa)[0], static_cast<uint8_t>(4090 * 7));
  EXPECT_EQ(static_cast<uint8_t*>(chain->Next->StartVa)[0], static_cast<uint8_t>(4096 * 7));
  EXPECT_FALSE(CcPurgeCacheSection(&section_, nullptr, 0, false));
  CcMdlReadComplete(file_, chain);
  EXPECT_TRUE(CcPurgeCacheSection(&section_, nullptr, 0, false));

  int reads = disk_.paging_reads;
  CcPrepareMdlWrite(file_, 8192, PAGE_SIZE, &chain, &iosb);
  EXPECT_EQ(disk_.paging_reads, reads);  // a whole page needs no read
  ASSERT_NE(chain, nullptr);
  std::memcpy(chain->StartVa, "mdl", 3);
  CcMdlWriteComplete(file_, 8192, chain);
  EXPECT_EQ(CcDirtyPages(&section_), 1u);
  EXPECT_NE(disk_.data[8192], 'm');
  CcFlushCache(&section_, nullptr, 0, &iosb);
  EXPECT_EQ(std::string(disk_.data.begin() + 8192, disk_.data.begin() + 8195), "mdl");
}

// Mapped views and the cache see the same pages: a view shows what the cache holds, and what a
// program writes through a view reaches the file when the view goes. While a view is mapped
// the file cannot be cut below it nor purged; a section of the file as a program keeps the file
// from being deleted until it goes.
TEST_F(CacheTest, MappedViewsShareThePagesOfTheCache) {
  Write(5000, "cached");
  Section* section = nullptr;
  ASSERT_EQ(MmCreateSection(file_, 0, PAGE_READWRITE, 0, &section), STATUS_SUCCESS);
  void* view = nullptr;
  size_t size = 0;
  ASSERT_EQ(MmMapViewOfSection(section, PAGE_SIZE, 0, &view, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 10000u - PAGE_SIZE);
  auto* bytes = static_cast<uint8_t*>(view);
  EXPECT_EQ(std::string(bytes + 5000 - PAGE_SIZE, bytes + 5006 - PAGE_SIZE), "cached");
  std::memcpy(bytes + 9000 - PAGE_SIZE, "mapped", 6);
  int64_t inside = 6000, below = 4000, at_end = 10000;
  EXPECT_FALSE(MmCanFileBeTruncated(&section_, &inside));
  EXPECT_FALSE(MmCanFileBeTruncated(&section_, &below));
  EXPECT_FALSE(MmCanFileBeTruncated(&section_, nullptr));
  EXPECT_TRUE(MmCanFileBeTruncated(&section_, &at_end));
  EXPECT_FALSE(CcPurgeCacheSection(&section_, nullptr, 0, false));
  int64_t first_page = 0;
  EXPECT_TRUE(CcPurgeCacheSection(&section_, &first_page, 100, false));
  EXPECT_EQ(MmMappedViews(), 1u);
  int writes = disk_.paging_writes;
  ASSERT_EQ(MmUnmapViewOfSection(view), STATUS_SUCCESS);
  EXPECT_GT(disk_.paging_writes, writes);
  EXPECT_EQ(std::string(disk_.data.begin() + 9000, disk_.data.begin() + 9006), "mapped");
  auto got = Read(9000, 6);
  EXPECT_EQ(std::string(got.begin(), got.end()), "mapped");
  EXPECT_EQ(MmUnmapViewOfSection(view), STATUS_NOT_MAPPED_VIEW);
  MmCloseSection(section);
  EXPECT_TRUE(MmCanFileBeTruncated(&section_, nullptr));

  // The file as a program.
  EXPECT_TRUE(MmFlushImageSection(&section_, MmFlushForDelete));
  ASSERT_EQ(MmCreateSection(file_, 0, PAGE_READONLY, SEC_IMAGE, &section), STATUS_SUCCESS);
  ASSERT_EQ(MmMapViewOfSection(section, 0, PAGE_SIZE, &view, &size), STATUS_SUCCESS);
  MmCloseSection(section);
  EXPECT_FALSE(MmFlushImageSection(&section_, MmFlushForDelete));
  EXPECT_FALSE(MmCanFileBeTruncated(&section_, nullptr));
  ASSERT_EQ(MmUnmapViewOfSection(view), STATUS_SUCCESS);
  EXPECT_TRUE(MmFlushImageSection(&section_, MmFlushForDelete));
  EXPECT_EQ(section_.ImageSectionObject, nullptr);
}

TEST_F(CacheTest, SectionsOfWhatCannotBeMapped) {
  Section* section = nullptr;
  struct Case {
    const char* what;
    int64_t maximum;
    uint32_t protection;
    bool write_access;
    NTSTATUS status;
  } cases[] = {
      {"larger than the file", 20000, PAGE_READONLY, true, STATUS_SECTION_TOO_BIG},
      {"writable without write access", 0, PAGE_READWRITE, false, STATUS_ACCESS_DENIED},
      {"readable without write access", 0, PAGE_READONLY, false, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    file_->WriteAccess = c.write_access;
    EXPECT_EQ(MmCreateSection(file_, c.maximum, c.protection, 0, &section), c.status) << c.what;
    if (section != nullptr) {
      void* view = nullptr;
      EXPECT_EQ(MmMapViewOfSection(section, 100, 0, &view, nullptr), STATUS_INVALID_PARAMETER);
      EXPECT_EQ(MmMapViewOfSection(section, 12288, 0, &view, nullptr), STATUS_INVALID_VIEW_SIZE);
      MmCloseSection(section);
      section = nullptr;
    }
  }
  disk_.data.clear();
  EXPECT_EQ(MmCreateSection(file_, 0, PAGE_READONLY, 0, &section), STATUS_MAPPED_FILE_SIZE_ZERO);
}

}  // namespace
}  // namespace platform::nt
