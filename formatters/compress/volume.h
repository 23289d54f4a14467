// CofsVolume: one compressed volume, kept as the formatter's slot data word of its drive while
// mounted: the node store, the directory tree over it, the journal with its container, the
// lower formatter's slots the mount replaced, the open files, and the checkpoint bookkeeping.
//
// Locking: the tree lock, then the journal lock. The open-file map and the bookkeeping change
// only in the file handlers, which the host's drive guard serialises, and under the tree lock.
#pragma once

#include <cstdint>

#include "formatters/compress/journal.h"
#include "formatters/compress/node_store.h"
#include "formatters/compress/records.h"
#include "formatters/compress/run_list.h"
#include "formatters/compress/tree.h"
#include "host/op_table.h"
#include "udf/common/sorted.h"

namespace cofs {

// One open file: its references, whether its runs differ from those its item holds, the
// modification time last stored, and the runs.
struct OpenFileRecord {
  uint32_t refs = 1;
  bool changed = false;
  uint32_t time = 0;
  RunList runs;
};

struct CofsVolume {
  explicit CofsVolume(host::DriveHandle drive);
  ~CofsVolume();
  CofsVolume(const CofsVolume&) = delete;
  CofsVolume& operator=(const CofsVolume&) = delete;

  // The locks and buffers could be had.
  bool Valid() const;
  // The open file with this id (its item index), or null.
  OpenFileRecord* FindOpen(uint32_t id) const;

  host::DriveHandle drive;
  NodeStore store;
  DirectoryTree tree;
  Journal journal;
  uint32_t last_timed_ms = 0;
  // The entries the mount replaced (slots 6, 7, 12, 14 to 27 and 29 to 39); during the mount
  // slots 16 and 17.
  host::DriveOpTable saved{};
  // Where the last full checkpoint begins.
  Location last_full;
  // Item index -> OpenFileRecord*. A record whose last Close could not store its runs stays
  // here with no references until a flush stores them.
  udf::KeyTable open_files;
  // Log bytes a checkpoint may need, and the part of it the changed open files' runs take.
  uint64_t checkpoint_estimate = 0;
  uint64_t run_bytes = 0;
  // Memory held back so that run lists can still be stored when memory runs short.
  void* reserve = nullptr;
  uint64_t reserve_size = 0;
  bool low_memory_reported = false;
  bool recommend_format_reported = false;
  // The log block being replayed, 0 when no replay runs.
  uint32_t replay_progress = 0;
  bool abort = false;
  // A checkpoint failed: the log holds no further checkpoints this mount.
  bool checkpoints_refused = false;
  // The address handle of this object: the formatter's slot data word.
  uint32_t slot_word = 0;
};

// The volume of a drive, or null.
CofsVolume* VolumeOf(host::DriveHandle drive);

// ---- The log engine's volume side (checkpoint.cpp) ----

// Kinds of WriteCheckpoint.
inline constexpr int kFullCheckpoint = 1;
inline constexpr int kIncrementalWhenWorthwhile = 2;

// Makes room in the log for a checkpoint before a change; false (with the cause reported)
// when the change may not be made.
bool PrepareForWrites(CofsVolume* v, bool allow_when_dirty);
// Recomputes (no file, delta 0) or moves by `delta` runs the checkpoint estimate and keeps the
// memory reserve in step; with a file, checks that `delta` more runs of it can be stored.
bool EstimateCheckpointSpace(CofsVolume* v, OpenFileRecord* file, int64_t delta);
bool WriteCheckpoint(CofsVolume* v, int kind);
// A checkpoint of the changes (full, or incremental when that is worthwhile).
bool CommitVolume(CofsVolume* v, bool full);
// After every change: a timed record of the changed items, at most one per 3000 ms.
void TimedCheckpoint(CofsVolume* v);
// A new container with an empty root named `label`.
bool CreateContainer(CofsVolume* v, const char16_t* label, bool* not_mine);
// Opens the container and rebuilds the tree from its last checkpoint and the timed records.
bool OpenAndReplay(CofsVolume* v, bool* not_mine);
// Once per mount: the user is told to format when nothing is left but the log is long.
void RecommendFormatCheck(CofsVolume* v);
// Stores the runs of the files whose last Close could not; false when some are still left.
bool StorePendingRunLists(CofsVolume* v);

}  // namespace cofs
