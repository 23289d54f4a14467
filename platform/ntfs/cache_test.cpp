// Tests of the Cache Manager against a small file system that serves paging I/O from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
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

}  // namespace
}  // namespace platform::nt
