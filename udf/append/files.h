// The file operations of a mounted write-once volume: opening, creating, reading, writing,
// renaming and deleting files and directories, the label, sizes and media statistics, and the
// rewind that records what they changed.
//
// Everything but file data lives in the name tree until a rewind: the changed nodes, the file
// set descriptor when the label changed and a new VAT as the last recorded block. File data go
// to new blocks at the write point as they are written; a block is mapped into its file only
// once it is recorded, so a failed write loses the block that failed and nothing else.
//
// Locking: the volume lock (a recursive lock held by Write for each block, by Rewind for the
// whole of it) guards the allocator, the VAT and the medium; the name tree's own lock guards
// the tree and the extent lists and is always taken after the volume lock. The open-file table
// has its own lock, taken last and never held across a call out.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "host/rt.h"
#include "udf/append/device.h"
#include "udf/append/volume.h"
#include "udf/common/namespace.h"

namespace udf::append {

// User notifications of write failures.
inline constexpr uint32_t kNotifyWriteFailure = 3;
inline constexpr uint32_t kNotifyWriteBehindFailure = 10;

// Volume flags of write failures.
inline constexpr uint32_t kVolumeWriteFailed = 0x4000;  // some data could not be recorded
inline constexpr uint32_t kVolumeWritesStopped = 0x8000;

// First-error code of a failed read.
inline constexpr int32_t kErrorReadFailure = 5;

// Attribute bits the operations report beyond the name tree's.
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrOpen = 0x40;

// A write that fails is tried again at a new block this many times before it is given up.
inline constexpr uint32_t kWriteAttempts = 3;
// Blocks written between two automatic rewinds.
inline constexpr uint32_t kRewindInterval = 0x6000;
// Space a new file or directory asks for.
inline constexpr uint64_t kCreateSpaceBlocks = 64;

inline constexpr uint32_t kMediaStatsSize = 64;
inline constexpr uint64_t kAppendModeSize = ~0ull;

struct OPEN_FILE {
  uint32_t count = 0;
  uint32_t modify_time = 0;
  NodeId node = 0;
};

// What GetAttribs and FindNext report of a node.
struct FileAttributes {
  uint8_t attributes = 0;
  uint32_t creation_time = 0;
  uint32_t modification_time = 0;
  uint64_t size = 0;
};

// The volume lock: a runtime semaphore for threads of the runtime (so a waiter gives the
// runtime lock up), a plain recursive mutex for code that runs outside it (image tools, tests).
class VolumeLock {
 public:
  VolumeLock() : sem_(host::rt::SemAlloc()) {}
  ~VolumeLock() {
    if (sem_) host::rt::SemFree(sem_);
  }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;
  // True when the runtime semaphore was taken.
  bool Lock() {
    if (sem_ && host::rt::Active()) {
      host::rt::SemLock(sem_);
      return true;
    }
    mutex_.lock();
    return false;
  }
  void Unlock(bool runtime) {
    if (runtime) host::rt::SemUnlock(sem_);
    else mutex_.unlock();
  }

 private:
  host::rt::Semaphore* sem_;
  std::recursive_mutex mutex_;
};

class AppendFiles final : public DeviceHooks {
 public:
  // Both must outlive this object; the name tree's root is the volume's root directory.
  AppendFiles(FormatterVolume* volume, UdfNamespace* ns);

  NodeId Open(PathComponents path);
  NodeId Create(PathComponents path, uint32_t time);
  void Close(NodeId id, const uint32_t* time);
  void Commit(NodeId id, const uint32_t* time);
  bool Delete(PathComponents path, uint8_t allowed_attributes);
  bool Rename(PathComponents new_path, PathComponents old_path);
  bool Read(NodeId id, uint64_t offset, uint8_t* buffer, uint64_t count);
  // A null buffer writes zeros.
  bool Write(NodeId id, uint64_t offset, const uint8_t* buffer, uint64_t count);
  uint64_t GetSize(NodeId id);
  // kAppendModeSize puts the file in append mode.
  bool SetSize(NodeId id, uint64_t size);
  uint32_t GetExtent() { return 0; }
  bool CreateDir(PathComponents path, uint32_t time);
  bool DeleteDir(PathComponents path);
  bool Exists(PathComponents path);
  bool GetAttribs(PathComponents path, char16_t* long_name, uint32_t count, char16_t* short_name,
                  FileAttributes* out);
  bool SetAttribs(PathComponents path, uint8_t keep_mask, uint8_t set_bits);
  bool InitFind(PathComponents path, NodeId* directory, uint32_t* index);
  bool FindNext(NodeId directory, uint32_t* index, char16_t* long_name, uint32_t count,
                char16_t* short_name, FileAttributes* out);
  bool ParseName(PathComponents path, UdfNamespace::WalkCallback callback, void* user);
  void GetMediaInfo(uint32_t* time, char16_t* label, uint32_t label_count, char* format_name,
                    uint32_t format_size);
  bool SetMediaInfo(const char16_t* label);
  void GetMediaStats(uint8_t* stats);

  // Records the changed nodes, the file set descriptor and a new VAT. The changes stay in
  // memory (and the volume unclean) when a write fails, so that a later rewind records them.
  bool Rewind();

  // Moves and writes again the block device's failed packets (nothing without a device).
  bool ProcessRelocations(bool wait);
  // Writes what the device holds, waits for it and takes the drive's append address as the
  // next writable block (the blocks skipped count as used).
  bool SyncAppendAddress();

  // Relocation hooks and failure handlers of the block device.
  bool AllocateRelocation(uint32_t count, uint32_t* block) override;
  void AdoptAppendAddress(uint32_t block) override;
  void SkipTo(uint32_t block) override;
  bool MoveBlocks(uint32_t usage, uint32_t key, uint32_t value, uint32_t old_block,
                  uint32_t new_block, uint32_t count, uint8_t* data) override;
  void RelocationsDone() override;
  void WriteFailed(uint32_t usage, uint32_t key, uint32_t value, uint32_t count,
                   bool hard) override;

  NodeId AppendFileId() const { return append_file_; }
  size_t OpenCount() const;

 private:
  struct BlockWrite {
    uint64_t offset = 0;  // file offset of the block
    bool presized = false;
  };
  class Guard {
   public:
    explicit Guard(VolumeLock& lock) : lock_(lock), runtime_(lock.Lock()) {}
    ~Guard() { lock_.Unlock(runtime_); }

   private:
    VolumeLock& lock_;
    bool runtime_;
  };

  bool Writable();
  bool IsOpen(NodeId id) const;
  bool WriteData(NodeId node, uint64_t offset, const uint8_t* buffer, uint64_t count);
  bool ZeroRange(NodeId node, uint64_t offset, uint64_t count);
  bool FillPartialBlock(NodeId node, uint32_t position, BlockWrite* block, uint32_t count,
                        const uint8_t* source, uint8_t* data);
  bool WriteFileBlock(NodeId node, BlockWrite* block, const uint8_t* data);
  bool RangeIsPresized(NodeId node, uint64_t offset, uint64_t count);
  bool ReadFileBytes(const UDF_EXTENT& extent, uint32_t at, uint8_t* out, uint32_t count);
  // File blocks [first_block, first_block + count) could not be recorded (count 0: nothing
  // was mapped yet).
  void FileWriteFailure(NodeId node, uint32_t first_block, uint32_t count);
  bool MoveFileBlocks(NodeId node, uint32_t old_block, uint32_t new_block,
                      uint32_t first_file_block, uint32_t count);
  void GeneralWriteFailure();
  // Loaded nodes whose entries sat in the virtual blocks [first, first + count), which could
  // not be recorded, are written again by the next rewind.
  void RewriteNodesIn(uint32_t first, uint32_t count);
  // Anchors moved to `block` onwards name their new blocks.
  void RetagAnchors(uint32_t block, uint32_t count, uint8_t* data);
  // VAT data blocks [first, first + count) (partition-relative) moved by `delta`: the VAT's
  // file entry follows them.
  void AdjustIcbAds(uint32_t first, uint32_t delta, uint32_t count);
  // A recorded VAT entry that names moved data is recorded again after them.
  void RewriteVatIcbAfterFixup();

  FormatterVolume* volume_;
  UdfNamespace* ns_;
  VolumeLock volume_lock_;
  mutable std::mutex open_lock_;
  std::unordered_map<NodeId, OPEN_FILE> open_files_;
  NodeId append_file_ = 0;
  uint32_t rewind_threshold_ = 0;
  bool write_behind_told_ = false;
  bool write_failure_told_ = false;
};

}  // namespace udf::append
