// Partition objects of a mounted rewritable volume and the free-space bitmap allocator: the
// partition list, the free / reserved / consumed counters, word-wise bitmap access, the search
// for runs of free blocks from a moving packet cursor, and the cooperation with a background
// format that is still running on the medium.
//
// Locking: each partition's `lock` (a runtime semaphore) is held while a found run is verified and taken and while a
// defect update changes the bitmap; the search itself reads the bitmap without it. The caller
// serialises allocations and reservations of one volume (the volume's locks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "udf/common/primitives.h"
#include "udf/common/rtl.h"
#include "udf/common/trace.h"

namespace udf::rewrite {

inline constexpr uint16_t kAbsolutePartition = 0xFFFF;  // never a partition: absolute addresses
inline constexpr uint32_t kKindUnreserved = 1;  // space not covered by a reservation
inline constexpr uint32_t kKindReserved = 16;   // space that consumes a reservation
inline constexpr uint32_t kOpResultMediaFull = 4;
// Blocks at the end of the medium that a background format never has to reach before use.
inline constexpr uint32_t kFormatTailBlocks = 4992;
// FormattedUpTo of a volume without a background format of ours in progress.
inline constexpr uint32_t kFullyFormatted = 0xFFFFFFFFu;
// Bits per summary group of the bitmap: groups without a free bit are skipped whole.
inline constexpr uint32_t kGroupBits = 4096;

struct SparingEntry {
  uint32_t original = 0;  // packet location, 0xFFFFFFF0 for a free spare packet
  uint32_t mapped = 0;    // location of its spare packet
};

struct Partition {
  uint16_t number = 0;
  uint32_t start = 0;   // physical block
  uint32_t length = 0;  // blocks
  std::vector<SparingEntry> sparing;
  RecursiveLock lock;   // guards the bitmap while a run is taken or defects are entered
  uint32_t cursor = 0;  // in packets: the search starts at block cursor * P
  // One bit per block, bit i of byte k = block 8k + i, set = free. Empty until first written;
  // then sized to the partition (plus 3 bytes so a word may be written at the last byte).
  std::vector<uint8_t> bitmap;
  std::vector<uint32_t> group_free;  // free bits per kGroupBits-bit group
  uint32_t free = 0;      // F: set bits of the bitmap
  uint32_t reserved = 0;  // R: blocks promised to pending writes
  uint32_t consumed = 0;  // Q: blocks allocated against reservations
};

// What the allocator asks of the block I/O layer while a background format runs.
class FormatProgress {
 public:
  virtual ~FormatProgress() = default;
  // Physical block at which the background format's remaining range starts.
  virtual uint32_t FormatRangeStart() = 0;
  // The first defective packet at or after `block`: its first block and the mask of its
  // defective blocks (bit i = block start + i). False when there is none.
  virtual bool NextDefect(uint32_t block, uint32_t* start, uint32_t* mask) = 0;
  // Waits until the background format has passed `block`.
  virtual void YieldToBackgroundFormat(uint32_t block) = 0;
};

// The volume fields the space code works with.
struct SpaceVolume {
  uint32_t packet_blocks = 32;  // P
  uint32_t block_size = 2048;   // B
  uint32_t media_blocks = 0;    // N
  uint32_t formatted_up_to = kFullyFormatted;  // physical; everything below is formatted
  bool bg_format_dirty = false;
  uint32_t busy_count = 0;      // non-zero while a volume flush runs
  uint32_t highest_used_block = 0;
  bool bitmap_dirty = false;
  bool read_only = false;             // VOLF_READONLY
  bool writable = true;               // the extent I/O accepts writes
  bool hardware_defect_mapping = false;
  UDF_EXTENT_NODE* pending_frees = nullptr;  // owned; returned to the bitmap by the flush
  std::vector<std::unique_ptr<Partition>> partitions;  // sorted by number
  FormatProgress* format = nullptr;   // present while a background format runs
  DiagWindow trace = 0;
  std::function<void()> flush;                      // the volume flush
  std::function<void(uint32_t result)> report;      // sets the operation's first error
  std::function<bool(uint32_t block, uint32_t count)> add_non_allocatable;
  // Told of every run the allocator has taken (after the bitmap's lock is released).
  std::function<void(uint32_t block, uint32_t count)> run_taken;

  SpaceVolume() = default;
  SpaceVolume(const SpaceVolume&) = delete;
  SpaceVolume& operator=(const SpaceVolume&) = delete;
  ~SpaceVolume();
};

// ---- Partition list ----
bool AddPartition(SpaceVolume* volume, uint16_t number, uint32_t start, uint32_t length);
void DropPartitions(SpaceVolume* volume);
Partition* FindPartition(SpaceVolume* volume, uint16_t number);
uint32_t PartitionToPhysical(const Partition* partition, uint32_t block);

// ---- Counters ----
uint32_t GetFree(SpaceVolume* volume, Partition* partition, uint32_t kind);
// Relative calls return the new reserved total, absolute calls 1; 0 = failure (media full).
uint32_t ReserveBlocks(SpaceVolume* volume, Partition* partition, uint32_t n, bool absolute);
uint32_t Unreserve(SpaceVolume* volume, Partition* partition, uint32_t n);

// ---- Bitmap ----
uint32_t BitmapReadWord(const Partition* partition, uint32_t position);
void BitmapSetWord(Partition* partition, uint32_t position, uint32_t value);
bool BitmapAllFree(const Partition* partition, uint32_t start, uint32_t count);
// All ones except blocks inside an extent of the sorted partition-relative list or at or beyond
// the partition's end.
uint32_t BuildFreeWord(const Partition* partition, uint32_t start, const UDF_EXTENT_NODE* list,
                       uint32_t block_size);

// ---- Allocation ----
bool AllocateRun(SpaceVolume* volume, Partition* partition, uint32_t bytes, uint32_t* out_block,
                 uint32_t* out_bytes, uint32_t kind, bool whole_words, bool may_wait);
bool CheckFreeSpace(SpaceVolume* volume, uint32_t blocks);
// As CheckFreeSpace for a status query: answers without reporting anything.
bool AcceptsWrites(const SpaceVolume* volume);
// Takes the background format's progress up to the range start its layer reports: defects of
// the newly formatted area become allocated blocks. `from` asks another source than the
// volume's own (the close of a format that is no longer running). False when nothing changed.
bool SyncFormatProgress(SpaceVolume* volume, FormatProgress* from = nullptr);
// Takes over the list: drops unallocated and embedded extents, queues the rest.
void AddPendingFrees(SpaceVolume* volume, UDF_EXTENT_NODE* list);
// Returns the pending frees to their partitions' bitmaps (the flush's part of the space work).
void ReturnPendingFrees(SpaceVolume* volume);
// Marks a run of a partition in use whatever the bitmap said (a volume that was not closed
// rebuilds its free space from its tree); answers the blocks that were free before.
uint32_t MarkInUse(SpaceVolume* volume, uint16_t partition, uint32_t block, uint32_t count);

uint32_t BitCount(uint32_t value);

}  // namespace udf::rewrite
