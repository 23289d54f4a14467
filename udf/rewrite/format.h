// Formatting a rewritable medium as a new, empty UDF volume. The whole layout is planned in
// memory first (reserved start, anchor packets, unusable frames, spare area, sparing tables,
// both volume descriptor sequences, the integrity sequence, the partition), then the partition
// object gets its free-space bitmap and sparing table, the root directory and the
// Non-Allocatable Space file enter the name tree, and finally every structure is written,
// anchors last.
//
// The old volume is made unrecognisable before anything else is written: a format that stops
// part-way leaves no mountable mixture of old and new structures.
//
// Runs on the drive's worker thread with the name tree's lock held; `abort_requested` of the
// volume ends the layout at the next step boundary.
#pragma once

#include <cstdint>
#include <functional>

#include "udf/rewrite/partition.h"
#include "udf/rewrite/sparing.h"
#include "udf/rewrite/volume.h"

namespace udf::rewrite {

inline constexpr uint32_t kReservedStartBlocks = 256;
inline constexpr uint32_t kSequenceBytes = 32768;  // each sequence extent before rounding
inline constexpr uint32_t kSparingEntries = 114;
inline constexpr uint32_t kSparingTableBytes = kSparingHeaderBytes + 8 * kSparingEntries;
static_assert(kSparingTableBytes == 968);
inline constexpr uint32_t kSparingTableCopies = 2;
inline constexpr uint32_t kSpareAreaPackets = 114;
inline constexpr uint32_t kOpResultWriteProtected = 7;
inline constexpr uint32_t kIntegrityClose = 1;
inline constexpr uint32_t kAnchorAtFormat = 1;

// What the format asks of the medium beyond the writers: the block I/O layer's answers.
class FormatMedium : public FormatProgress {
 public:
  virtual uint64_t Status1() = 0;
  virtual bool IsWritable() = 0;
  virtual bool HasHardwareDefectMapping() = 0;
  // Verifies the whole medium; the drive then knows its defects.
  virtual bool VerifyMedia() = 0;
  // Waits until no write is in flight.
  virtual void WaitIdle() {}
  // Tells the block I/O layer the range a background format still has to format.
  virtual void SetFormatRange(uint32_t start, uint32_t end) = 0;
  // Closes the disc once its background format has ended.
  virtual bool CloseDisc() = 0;
  // Hands the drive a packet it must treat as defective.
  virtual void MarkDefect(uint32_t block) = 0;
};

// The writers of the structures the format lays down (besides those of VolumeWriters).
struct FormatWriters {
  VolumeWriters volume;
  std::function<bool(NodeId node)> write_fe;              // a node's file entry
  std::function<bool()> flush;  // the volume flush, which runs the write-error recovery
};

// What a format records besides the volume's own fields.
struct FormatState {
  bool verify_at_format = false;  // a physical format was asked: verify first
  UDF_EXTENT spare_area;
  uint32_t unusable_frames = 0;
  bool has_non_allocatable = false;
  NodeId non_allocatable = 0;  // the Non-Allocatable Space node
  UDF_EXTENT non_allocatable_icb;
  uint32_t recording_time = 0;
  int32_t zone_bias = 0;       // seconds, local minus UTC
  bool formatted = false;
  uint32_t progress_total = 0;
  uint32_t progress_done = 0;
  uint32_t last_error = 0;     // to be reported at the end of the mount
};

// ---- Placement list: sorted by start block, absolute addresses while planning ----
// Links `node` before the first entry that begins at or after it; refuses (false, the caller
// keeps the node) when it begins inside an entry before that place.
bool InsertExtent(UDF_EXTENT_NODE** list, UDF_EXTENT_NODE* node, uint32_t block_size);
// Places `node` (its length set) at the first gap from block 0 that holds it, packet aligned,
// after merging the defects a background format has found since `formatted_up_to`.
void PlaceExtent(RewriteVolume* v, FormatMedium* medium, UDF_EXTENT_NODE** list,
                 UDF_EXTENT_NODE* node);
// The partition begins after the run of structures that starts at block 512.
uint32_t FindPartitionStart(const UDF_EXTENT_NODE* list, uint32_t block_size,
                            uint32_t packet_blocks);

// Lays out and writes the new volume with the label. True when the volume was written and is
// not read-only.
bool FormatVolume(RewriteVolume* v, FormatMedium* medium, const FormatWriters& w,
                  FormatState* state, RecoveryState* recovery, const char16_t* label);

// The volume recognition sequence at the session start: 16 zero blocks, "BEA01",
// "NSR02"/"NSR03", "TEA01".
bool Write9660(RewriteVolume* v, const VolumeWriters& w);

}  // namespace udf::rewrite
