// Sparing and write-error recovery of the rewritable formatter: the sparable partition's
// sparing table in memory and on the medium, the translation of partition blocks through it,
// and the pass that gives failed packets spare packets, moves failed volume structures to fresh
// blocks and counts failed anchors down.
//
// The pass runs on the calling thread (flush, rewind, unmount, or the start of a file
// operation) under the volume's locks; the writer thread's completions only mark failed packets
// and raise `write_failed`.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "udf/rewrite/volume.h"

namespace udf::rewrite {

inline constexpr uint32_t kSparingFree = 0xFFFFFFFFu;    // entry not in use
inline constexpr uint32_t kSparingFailed = 0xFFFFFFF0u;  // a spare packet that failed itself
inline constexpr uint32_t kSparingHeaderBytes = 56;
inline constexpr uint32_t kOpResultMediaDamaged = 10;
inline constexpr uint32_t kNoticeWriteFailure = 3;
inline constexpr const char16_t* kNonAllocatableName = u"Non-Allocatable Space";

// Kinds of what a packet holds, given by whoever opened it for writing.
inline constexpr uint32_t kPacketVolumeStructure = 1;  // sequences, file set, bitmap, tables
inline constexpr uint32_t kPacketAnchorOrIntegrity = 2;
inline constexpr uint32_t kPacketFileEntry = 4;  // file entries and directory data
inline constexpr uint32_t kPacketFileData = 16;

// The volume's pending write-side work that sparing and recovery consume.
struct RecoveryState {
  bool sparing_tables_dirty = false;  // written at the next flush
  bool write_failed = false;          // a packet write failed and waits for this pass
  uint32_t anchor_count = 4;          // anchors known to be good (2 while a background
                                      // format is open)
};

// The writers of the volume structures (descriptor sequences, integrity sequence, space
// bitmap, anchors) and a plain block writer for absolute blocks; `kind` is what the packet
// holds (kPacket...).
struct VolumeWriters {
  std::function<bool(uint32_t block, uint32_t count, const uint8_t* data, uint32_t kind)>
      write_blocks;  // null data writes zeros
  std::function<bool(const UDF_EXTENT& extent, bool fast_format_state)> write_vds;
  std::function<bool(const UDF_EXTENT& extent, uint32_t integrity_type)> write_lvis;
  std::function<bool(const UDF_EXTENT& extent)> write_sbd;
  std::function<bool(const UDF_EXTENT& extent)> write_fsds;  // file set descriptor sequence
  std::function<bool(uint32_t block, uint32_t kind)> write_avdp;
  std::function<void(uint32_t notice)> notify_user;  // NotifyUser(drive, notice)
  std::function<uint64_t()> status1;                 // the drive's Status1
};

// A packet whose write failed and that is still held (mapped and referenced) for this pass.
struct FailedPacket {
  void* frame = nullptr;  // the extent I/O's own record
  uint32_t block = 0;     // physical first block of the packet
  uint32_t kinds = 0;     // OR of the kinds its openers gave
  uint32_t blocks = 0;    // blocks the failed write requested
};

// The extent I/O's side of the pass.
class FailedPackets {
 public:
  virtual ~FailedPackets() = default;
  // Hands out the next packet marked as failed, clearing its mark; false when none is left.
  virtual bool NextFailed(FailedPacket* packet) = 0;
  // Re-addresses the held packet's data to `block`; its release then writes it there.
  virtual void Move(const FailedPacket& packet, uint32_t block) = 0;
  // Drops the mapping and reference the failure kept.
  virtual void Release(const FailedPacket& packet) = 0;
};

// ---- Translation through the sparing table ----
// Physical block of a block of partition `p` (a spared packet's blocks are in its spare).
uint32_t SparedToPhysical(const SpaceVolume* v, const Partition* p, uint32_t block);
// Physical block of an extent's first block; absolute extents are their block.
uint32_t ExtentToPhysical(SpaceVolume* v, const UDF_EXTENT& extent);
// Partition 0 block of a physical block (a block of a spare packet answers for the packet it
// stands in for); the block itself without partition 0 or before its start.
uint32_t PhysicalToPartition(SpaceVolume* v, uint32_t block);
// One of the extent's blocks lies at the physical block.
bool BlockInExtent(SpaceVolume* v, uint32_t block, const UDF_EXTENT& extent);

// ---- Sparing table ----
// A fresh table: `count` free entries whose spares run through the spare area a packet apart.
void InitSparingTable(Partition* p, uint32_t spare_area_start, uint32_t packet_blocks,
                      uint32_t count);
// Gives the packet holding partition block `block` a spare packet; false without partition 0,
// outside it, with hardware defect mapping, or when no spare is left.
bool AddSparingEntry(SpaceVolume* v, RecoveryState* r, uint32_t block);
// The table as stored: header and entries, `sequence` as its sequence number, the tag at
// `location`. Its reallocation table length is the number of entries.
std::vector<uint8_t> EncodeSparingTable(const Partition* p, uint16_t udf_revision,
                                        uint16_t descriptor_version, uint16_t tag_serial,
                                        uint32_t sequence, uint32_t location);
// Writes every table of the volume's list; on success the sequence number goes up and the
// tables are no longer dirty.
bool WriteSparingTables(RewriteVolume* v, RecoveryState* r, const VolumeWriters& w);

// ---- Packets that must not be used again ----
// The root directory's Non-Allocatable Space file.
bool FindNonAllocatable(RewriteVolume* v, NodeId* node);
// Lists [block, block + count) of partition 0 at the end of the Non-Allocatable Space file, as
// allocated and not recorded; true at once with hardware defect mapping.
bool AddNonAllocatableRange(RewriteVolume* v, uint32_t block, uint32_t count);
// The packet at physical `packet` holds part of the extent (translated without sparing).
bool PacketInExtent(SpaceVolume* v, uint32_t packet, const UDF_EXTENT& extent);
// The packet holds an anchor, a volume structure, a sparing table or a spare packet (in use or
// free).
bool IsReservedPacket(RewriteVolume* v, uint32_t packet);
class FormatMedium;
// Before a format that keeps the medium as it is: reads the volume on `v`'s source and hands
// the drive every packet its Non-Allocatable Space file lists, except the reserved ones, so
// the format's scan finds them again. True when there is a medium to ask.
bool SyncDefectsAtMount(RewriteVolume* v, FormatMedium* medium);

// ---- Write-error recovery ----
bool RelocateVds(RewriteVolume* v, const VolumeWriters& w, UDF_EXTENT* extent);
bool RelocateIntegrity(RewriteVolume* v, const VolumeWriters& w, UDF_EXTENT* extent);
bool RelocateSpaceBitmap(RewriteVolume* v, const VolumeWriters& w, UDF_EXTENT* extent);
// Resolves every failed packet; reports media damage when the volume ends read-only.
void ProcessWriteErrors(RewriteVolume* v, RecoveryState* r, FailedPackets* packets,
                        const VolumeWriters& w);

}  // namespace udf::rewrite
