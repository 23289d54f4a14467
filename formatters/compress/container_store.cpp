// The container file's block store (see container_store.h).
#include "formatters/compress/container_store.h"

#include <algorithm>

#include "host/status.h"
#include "host/status_bits.h"
#include "runtime/timeconv.h"
#include "udf/common/rtl.h"

namespace cofs {
namespace {

namespace s1 = host::status1;
namespace s2 = host::status2;

// Asks the lower formatter to grow a file over all the free space it can give.
constexpr uint64_t kGrowOverFreeSpace = ~uint64_t{0};
// The file is committed every this many blocks written.
constexpr uint32_t kCommitEvery = 20;
// The file is grown again once fewer than this many blocks are left beyond the one written.
constexpr uint32_t kGrowMargin = 50;

// The lower slots take a path as a list of components; the null pointer ends it.
const char16_t* const kContainerPath[] = {kContainerName, nullptr};
// Creating replaces a file of that name whatever its attributes.
constexpr uint32_t kAnyAttributes = 0x07;

}  // namespace

ContainerStore::ContainerStore(host::DriveHandle drive)
    : drive_(drive),
      get_caps_(drive->GetCaps),
      get_status_(drive->GetStatus),
      open_(drive->Open),
      create_(drive->Create),
      close_(drive->Close),
      commit_(drive->Commit),
      delete_(drive->Delete),
      read_(drive->Read),
      write_(drive->Write),
      get_size_(drive->GetSize),
      set_size_(drive->SetSize) {}

// Close still calls into the lower formatter, so the drive must outlive the store.
ContainerStore::~ContainerStore() {
  Close();
  FreeBuffers();
}

// A pointer handed out by ReadBlock or GetWriteBuffer is dead after this. Clearing the busy flags
// lets the next pair of buffers start unheld.
void ContainerStore::FreeBuffers() {
  udf::Free(read_buffer_);
  udf::Free(write_buffer_);
  read_buffer_ = write_buffer_ = nullptr;
  read_busy_ = write_busy_ = false;
}

// A file_ of 0 stands for no file, which makes a second Close harmless and turns later reads and
// writes into refusals.
void ContainerStore::Close() {
  if (file_ != 0) close_(drive_, file_, nullptr);
  file_ = 0;
}

bool ContainerStore::Open(bool create, uint32_t* block_size) {
  Close();
  file_size_ = 0;
  block_count_ = 0;
  status1_ = get_status_(drive_, &status2_);
  caps_ = get_caps_(drive_);
  read_only_ = extended_ = notified_ = false;
  if (create) {
    delete_(drive_, kContainerPath, kAnyAttributes);
    file_ = create_(drive_, kContainerPath, runtime::TimeLocalUnix());
    if (file_ == 0) return false;
    // A new file that cannot be grown is removed again, so that a failed create leaves no
    // container behind for a later Open to find.
    if (!set_size_(drive_, file_, kGrowOverFreeSpace)) {
      Close();
      delete_(drive_, kContainerPath, 0);
      return false;
    }
  } else {
    // An absent file gives a store of no blocks.
    file_ = open_(drive_, kContainerPath);
  }
  file_present_ = file_ != 0;
  // Zero forces SetBlockSize past its early return, so a reopened store gets fresh buffers with no
  // block held.
  block_size_ = 0;
  if (!SetBlockSize(kStoreBlockSize)) {
    Close();
    if (create) delete_(drive_, kContainerPath, 0);
    return false;
  }
  if (file_ != 0) {
    file_size_ = get_size_(drive_, file_);
    // SetBlockSize counted blocks while file_size_ was still 0, so the count is taken here. A
    // partial last block is left out: 200000 bytes give 3 blocks of 65536. The cap keeps the count
    // within 32 bits.
    block_count_ = static_cast<uint32_t>(std::min<uint64_t>(file_size_ / block_size_, 0xFFFFFFFFu));
  }
  // Thresholds of 0 make the first GetWriteBuffer both commit and grow.
  next_commit_ = next_size_check_ = 0;
  // A store just created starts writable whatever the status says, since creating and growing the
  // file has already succeeded.
  read_only_ = !create && ((status1_ & s1::WRITEPROTECTED) || !(status1_ & s1::PHYSWRITABLE) ||
                           (status2_ & (s2::READONLY | s2::MEDIADAMAGED)) ||
                           (status1_ & s1::OPTICAL_DVD));
  *block_size = block_size_;
  return true;
}

bool ContainerStore::SetBlockSize(uint32_t bytes) {
  if (bytes == block_size_) return true;
  if (bytes == 0) return false;
  block_size_ = bytes;
  block_count_ = static_cast<uint32_t>(std::min<uint64_t>(file_size_ / bytes, 0xFFFFFFFFu));
  next_commit_ = next_size_check_ = 0;
  // The old buffers have the wrong length for the new block size. If an allocation fails, its
  // pointer stays null and the matching ReadBlock or GetWriteBuffer refuses.
  FreeBuffers();
  read_buffer_ = static_cast<uint8_t*>(udf::Malloc(bytes));
  write_buffer_ = static_cast<uint8_t*>(udf::Malloc(bytes));
  return read_buffer_ != nullptr && write_buffer_ != nullptr;
}

uint8_t* ContainerStore::ReadBlock(uint32_t n) {
  if (read_busy_ || read_buffer_ == nullptr || n >= block_count_ || file_ == 0) return nullptr;
  // The block number is widened before multiplying, because block 65536 already begins at 4 GiB.
  // The buffer is marked held after the read succeeds, so a failed read can be tried again.
  if (!read_(drive_, file_, uint64_t{n} * block_size_, read_buffer_, block_size_)) return nullptr;
  read_busy_ = true;
  return read_buffer_;
}

void ContainerStore::ReleaseReadBuffer() { read_busy_ = false; }

void ContainerStore::Grow() {
  // A refused growth keeps the old count, and the blocks already in the file stay usable.
  if (file_ == 0 || !set_size_(drive_, file_, kGrowOverFreeSpace)) return;
  file_size_ = get_size_(drive_, file_);
  block_count_ = static_cast<uint32_t>(std::min<uint64_t>(file_size_ / block_size_, 0xFFFFFFFFu));
}

uint8_t* ContainerStore::GetWriteBuffer(uint32_t n) {
  extended_ = true;
  if (n >= next_commit_) {
    Commit();
    next_commit_ = n + kCommitEvery;
  }
  if (n >= next_size_check_) {
    Grow();
    // The next check comes halfway to the margin. With n = 100 of 1000 blocks it is 100 + 850 / 2
    // = 525, then 737. Within 50 blocks of the end it becomes 0, so each call tries to grow.
    next_size_check_ = n + kGrowMargin < block_count_ ? n + (block_count_ - n - kGrowMargin) / 2 : 0;
  }
  if (write_busy_ || write_buffer_ == nullptr || n >= block_count_ || file_ == 0) return nullptr;
  write_busy_ = true;
  held_block_ = n;
  return write_buffer_;
}

void ContainerStore::WriteBlock() {
  bool ok = held_block_ < block_count_ && file_ != 0 &&
            write_(drive_, file_, uint64_t{held_block_} * block_size_, write_buffer_, block_size_);
  if (!ok) NotifyOnce(host::WRITEBEHINDFAILURE);
  // The buffer is released after a failure too. The caller gets no result and learns of the
  // failure from read_only().
  write_busy_ = false;
}

void ContainerStore::Commit() {
  if (file_ != 0) commit_(drive_, file_, nullptr);
}

void ContainerStore::NotifyOnce(uint32_t code) {
  if (notified_) return;
  read_only_ = notified_ = true;
  host::NotifyUser(drive_, code);
}

bool ContainerStore::MayWrite() {
  // This test comes before extended_, so a store that failed a write refuses even though its file
  // was grown earlier.
  if (read_only_) return false;
  if (extended_) return true;
  if (file_ != 0 && set_size_(drive_, file_, kGrowOverFreeSpace)) {
    file_size_ = get_size_(drive_, file_);
    block_count_ = static_cast<uint32_t>(std::min<uint64_t>(file_size_ / block_size_, 0xFFFFFFFFu));
    extended_ = true;
    return true;
  }
  read_only_ = true;
  return false;
}

}  // namespace cofs
