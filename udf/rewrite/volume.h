// The rewritable formatter's per-volume record as far as the descriptor readers and the
// recognition fill it: the extents of the volume structures, what the integrity descriptor and
// the identifiers say, the sparing tables, and the partition space.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/op_table.h"
#include "host/rt.h"

#include "udf/common/namespace.h"
#include "udf/common/paged.h"
#include "udf/common/primitives.h"
#include "udf/rewrite/block_source.h"
#include "udf/rewrite/extent_io.h"
#include "udf/rewrite/partition.h"

namespace udf::rewrite {

inline constexpr uint32_t kLvidOpen = 0;
// The most blocks a descriptor sequence, file set sequence or sparing table may take: far more
// than any writer lays out, and what the volume ever writes as a whole. A longer extent read
// from the medium is damage, and nothing is written over it.
inline constexpr uint32_t kMaxStructureBlocks = 256;
// User notices (the host's NotifyUser codes).
inline constexpr uint32_t kNoticeRecoveryMountStarted = 18;
inline constexpr uint32_t kNoticeInvalidData = 24;
inline constexpr uint32_t kNoticeMtRainierReadOnly = 31;
inline constexpr uint32_t kNoticeVolumeReadOnly = 32;
inline constexpr uint32_t kLvidClose = 1;

// [Preferences] values that recognition obeys, read from the product INI file by the mount.
struct RecognizePolicy {
  long dont_mount_iso_bridged = 0;  // DontMountIsoBridgedMedia
  long mount_any_version = 0;       // MountAnyVersionUDFMedia
  long only_mount_dash_vr = 0;      // OnlyMountDashVRMedia
  std::string exclude_udf102;   // FSExcludeWriteUdf102
  std::string exclude_udf15;    // FSExcludeWriteUdf15
  std::string exclude_udf2;     // FSExcludeWriteUdf2
};

struct SparingTableRef {
  UDF_EXTENT extent;       // absolute (partition -1), length = the map's table size
  uint16_t partition = 0;  // the sparable map's partition number
};

// The volume owns its name tree; the tree asks it to read entries and directories on demand.
struct RewriteVolume : public NamespaceOwner {
  RewriteVolume();
  ~RewriteVolume() override;
  RewriteVolume(const RewriteVolume&) = delete;
  RewriteVolume& operator=(const RewriteVolume&) = delete;

  // ---- NamespaceOwner ----
  DiagWindow TraceWindow() override { return space.trace; }
  void ReportException(uint32_t code) override;
  bool LoadNode(NodeId node, const UDF_EXTENT& icb) override;
  bool AbortRequested() override { return abort_requested; }
  void StatusChange() override;
  uint32_t NodeWriteBlocks(NodeId node) override;
  bool ChangeNodeReservation(NodeId node, int64_t delta_blocks) override;
  void LabelChanged() override { descriptors_dirty = true; }
  void ChildAdded(NodeId directory, NodeId child) override;
  void ChildRemoved(NodeId directory, NodeId child) override;
  void ForgetDirectory(NodeId directory) override { directory_entry_bytes.erase(directory); }
  void ForgetDirectories() override { directory_entry_bytes.clear(); }

  BlockSource* source = nullptr;
  MediaGeometry geometry;
  SpaceVolume space;  // partitions, bitmaps, counters; space.read_only is VOLF_READONLY
  RecognizePolicy policy;
  bool content_read_only = false;  // VOLF_CONTENTREADONLY
  bool abort_requested = false;
  std::function<void(uint32_t notice)> notify;  // the host's NotifyUser for the drive
  std::function<bool()> mount_timed_out;        // the drive's mount time-out
  bool mounted = false;             // recognition is over: the slots are the volume's
  bool invalid_data_armed = true;   // INVALID_DATA is raised once per volume

  uint16_t descriptor_version = 0;  // learned from the first valid tag
  uint16_t tag_serial = 0;
  UDF_EXTENT main_vds, reserve_vds, integrity, file_set, root_icb, stream_icb, space_bitmap;
  uint16_t udf_revision = 0;
  uint32_t lvid_state = kLvidOpen;
  uint64_t next_unique_id = 0;
  bool own_implementation = false;
  uint32_t lvid_files = 0;
  uint32_t lvid_dirs = 0;
  // What the volume recorded of itself when it was read (0: nothing, as on a new volume): the
  // integrity descriptor's revisions, which a write may raise but never lower, and the
  // partition's access type, which a write keeps.
  uint16_t recorded_min_read = 0;
  uint16_t recorded_min_write = 0;
  uint16_t recorded_max_write = 0;
  uint32_t recorded_access_type = 0;
  std::vector<SparingTableRef> sparing_tables;
  uint32_t sparing_sequence = 0;
  bool usd_known = false;  // an unallocated space descriptor worth rewriting was found
  uint32_t usd_block = 0;
  uint32_t usd_sequence = 0;
  uint32_t anchor_block = 0;
  uint32_t non_allocatable_blocks = 0;  // blocks of "Non-Allocatable Space" in partition 0
  uint32_t file_set_time = 0;
  char16_t file_set_name[kMaxNodeName + 1] = {};

  // The unique ids (low 32 bits) the directories' identifiers give nodes not yet read.
  std::map<NodeId, uint32_t> fid_unique_ids;
  // The bytes of the identifiers of each directory's children, once counted, kept as children
  // come and go: a directory's entry size is not counted again child by child on each create.
  std::unordered_map<NodeId, uint64_t> directory_entry_bytes;
  PagedRecordStore nodes;
  std::unique_ptr<UdfNamespace> tree;  // created when the file set has been read

  // ---- Mounted on a drive ----
  host::DriveHandle drive = nullptr;
  uint64_t media_status = 0;  // Status1 as the mount saw it
  ExtentIo* io = nullptr;    // one reference, released when the volume goes
  ExtentIoVolume io_state;   // what the completions report (WriteFailed, read-only content)
  std::unique_ptr<ExtentIoSource> io_source;
  std::unique_ptr<FormatProgress> format_progress;  // the block I/O layer's format range
  bool sparing_tables_dirty = false;
  bool descriptors_dirty = false;  // the file set and both sequences are written at the flush
  uint32_t anchor_count = 2;
  uint32_t last_error = 0;
  uint32_t busy_count = 0;
  bool full_format = false;
  // Progress of a format (mode 1) or a session close (mode 16), for the progress slot.
  // Set by the mount and unmount, read by the progress slot on other threads.
  std::atomic<uint32_t> progress_mode{0};
  std::atomic<uint32_t> progress_start{0};     // ms of the runtime timer
  std::atomic<uint32_t> progress_estimate{0};  // seconds
  std::atomic<uint32_t> progress_phase{0};
  std::atomic<uint32_t> progress_total{0};     // blocks (the capacity)
  bool verify_at_format = false;
  bool mt_rainier_writable = true;
  int32_t zone_bias = 0;         // seconds, for the recording times written
  uint32_t recording_time = 0;   // local seconds of the last integrity or file set write
  host::DriveOpTable saved{};    // the drive's entries this volume replaced
  uint32_t slot_word = 0;        // the volume's handle as the drive's formatter slot data
  // The write-error recovery pass; the default gives parked packets up (read-only volume).
  std::function<void(RewriteVolume*)> process_write_errors;

  // Open files by node id: open count and modification time at open.
  struct OpenFile {
    uint32_t count = 0;
    uint32_t modification_time = 0;
  };
  std::map<NodeId, OpenFile> open_files;
  NodeId stream_file = 0;
  uint32_t stream_start_count = 0;
  uint32_t write_count = 0;
  host::rt::Semaphore* volume_lock = nullptr;

  bool ContentReadOnly() const { return content_read_only || io_state.content_read_only; }
  // The volume takes writes: medium writable and VOLF_READONLY clear.
  bool Writable() const { return io && io->IsWritable() && space.writable && !space.read_only; }
};

// How the rewritable formatter keeps its tree and lists.
inline constexpr NamespacePolicy kRewritePolicy{false, false, true};

}  // namespace udf::rewrite
