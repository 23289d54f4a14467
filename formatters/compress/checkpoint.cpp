// Checkpoints, timed records and replay: how the node store reaches the log and comes back.
//
// A full checkpoint holds every item; an incremental one the items changed since the last full
// one (and names it as its base); a timed record, written at most every 3000 ms after changes,
// the items changed since the timed record of an earlier block. Every log block's header points
// at the last checkpoint begun before it was closed and at the last timed record begun in it,
// so a mount reads the last block's pointer, loads that checkpoint and rolls forward through the
// timed records after it.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "formatters/compress/volume.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "runtime/thread.h"
#include "runtime/timeconv.h"

namespace cofs {
namespace {

constexpr uint32_t kItemPiece = 512;          // item bytes move through the log in pieces
constexpr uint32_t kFullDirtyLimit = 250001;  // the dirty list's limit after a full checkpoint
constexpr uint32_t kIncrementalLimit = 250000;
constexpr uint64_t kSmallStore = 10000;       // a store this small always gets full checkpoints
constexpr uint32_t kTimedRecordMs = 3000;
constexpr uint32_t kCountYield = 100;
constexpr uint64_t kReserveSlack = 16384;
constexpr uint64_t kReserveStep = 4096;
// Bounds of what a replay accepts from the log: no volume of an optical disc comes near them,
// and a damaged count cannot make the mount allocate without end.
constexpr uint32_t kMaxItems = 1u << 24;
constexpr uint32_t kMaxItemBytes = 1u << 26;
// Steps back to an earlier checkpoint when the last one cannot be used.
constexpr int kReplayTries = 5;

void Yield() { runtime::ThreadSystemYield(); }

uint64_t FullSize(CofsVolume* v) {
  return uint64_t{v->store.TotalBytes()} + 8ull * v->store.ItemCount();
}

// Appends {index, size} and the item's bytes, after a skip record when items were passed over.
bool WriteItemRecord(CofsVolume* v, uint32_t index, uint32_t* expected) {
  Yield();
  uint8_t record[kItemRecordBytes];
  Location at;
  if (index > *expected) {
    platform::Put32(record, 0, kSkipRecord);
    platform::Put32(record, 4, index - *expected);
    if (!v->journal.AppendAll(record, kItemRecordBytes, &at)) return false;
  }
  uint32_t size = v->store.ItemSize(index);
  platform::Put32(record, 0, index);
  platform::Put32(record, 4, size);
  if (!v->journal.AppendAll(record, kItemRecordBytes, &at)) return false;
  uint8_t piece[kItemPiece];
  for (uint32_t done = 0; done < size;) {
    uint32_t n = std::min(kItemPiece, size - done);
    if (!v->store.ReadBytes(index, done, piece, n) || !v->journal.AppendAll(piece, n, &at)) return false;
    done += n;
  }
  *expected = index + 1;
  return true;
}

bool IncrementalIsWorthwhile(CofsVolume* v) {
  NodeStore& s = v->store;
  uint32_t dirty = s.DirtyCount();
  uint64_t full = FullSize(v);
  if (dirty >= kIncrementalLimit || s.Overflowed() || full <= kSmallStore) return false;
  uint64_t cost = kCheckpointHeadBytes;
  uint32_t expected = 0;
  for (uint32_t i = 0; i < dirty; ++i) {
    uint32_t index = s.DirtyItem(i);
    cost += kItemRecordBytes + s.ItemSize(index);
    if (index != expected) cost += kItemRecordBytes;
    expected = index + 1;
  }
  return cost < full / 4;
}

bool AppendHead(CofsVolume* v, const CheckpointHead& head, Location* at) {
  uint8_t raw[kCheckpointHeadBytes];
  EncodeCheckpointHead(head, raw);
  return v->journal.AppendAll(raw, kCheckpointHeadBytes, at);
}

bool WriteIncremental(CofsVolume* v) {
  NodeStore& s = v->store;
  CheckpointHead head;
  head.time = runtime::TimeLocalUnix();
  head.base_block = v->last_full.block;
  head.base_offset = v->last_full.offset;
  head.count = s.DirtyCount();
  Location at;
  if (!AppendHead(v, head, &at)) return false;
  uint32_t expected = 0;
  for (uint32_t i = 0; i < head.count; ++i)
    if (!WriteItemRecord(v, s.DirtyItem(i), &expected)) return false;
  v->journal.set_checkpoint(at);
  s.ResetTransactions();
  // What the incremental holds is written: the store is clean until the next change. (The
  // dirty list goes on collecting towards the next incremental or full checkpoint.)
  s.ClearDirtyFlag();
  return true;
}

bool WriteFull(CofsVolume* v) {
  NodeStore& s = v->store;
  const uint32_t items = s.ItemCount();
  CheckpointHead head;
  head.time = runtime::TimeLocalUnix();
  for (uint32_t i = 0; i < items; ++i) {
    if (i % kCountYield == 0) Yield();
    if (s.ItemSize(i) != 0) ++head.count;
  }
  // The last item goes out even when empty, so that the item count survives.
  bool last_empty = items > 0 && s.ItemSize(items - 1) == 0;
  if (last_empty) ++head.count;
  Location at;
  if (!AppendHead(v, head, &at)) return false;
  uint32_t expected = 0;
  for (uint32_t i = 0; i < items; ++i) {
    if (s.ItemSize(i) == 0 && !(last_empty && i == items - 1)) continue;
    if (!WriteItemRecord(v, i, &expected)) return false;
  }
  s.StartDirtyTracking(kFullDirtyLimit);
  v->last_full = at;
  v->journal.set_checkpoint(at);
  s.ResetTransactions();
  return true;
}

// ---- replay ----

bool ReadCheckpointHead(CofsVolume* v, Location at, CheckpointHead* head, Location* after) {
  uint8_t raw[kCheckpointHeadBytes];
  if (!v->journal.Read(at, raw, kCheckpointHeadBytes, after) || !DecodeCheckpointHead(raw, head))
    return false;
  uint32_t extra = head->head_length - kCheckpointHeadBytes;
  return extra == 0 || v->journal.Read(*after, nullptr, extra, after);
}

enum class Load { kVerify, kApply };

// Reads `count` item records from `at`; applying them replaces each item's content.
bool LoadItemRecords(CofsVolume* v, Location at, uint32_t count, Load mode, Location* end,
                     bool* resource_failure) {
  NodeStore& s = v->store;
  uint64_t expected = 0;
  uint8_t record[kItemRecordBytes];
  uint8_t piece[kItemPiece];
  for (uint32_t k = 0; k < count; ++k) {
    Yield();
    if (!v->journal.Read(at, record, kItemRecordBytes, &at)) return false;
    uint32_t index = platform::Get32(record, 0);
    if (index == kSkipRecord) {
      expected += platform::Get32(record, 4);
      if (!v->journal.Read(at, record, kItemRecordBytes, &at)) return false;
      index = platform::Get32(record, 0);
    }
    uint32_t size = platform::Get32(record, 4);
    if (index != expected || index >= kMaxItems || size > kMaxItemBytes) return false;
    expected = uint64_t{index} + 1;
    if (mode == Load::kVerify) {
      if (!v->journal.Read(at, nullptr, size, &at)) return false;
      continue;
    }
    for (uint32_t n = s.ItemCount(); n <= index; ++n) {
      if (n % kCountYield == 0) Yield();
      if (!s.AppendItem()) {
        *resource_failure = true;
        return false;
      }
    }
    if (!s.SetItemSize(index, 0)) {
      *resource_failure = true;
      return false;
    }
    for (uint32_t done = 0; done < size;) {
      uint32_t n = std::min(kItemPiece, size - done);
      if (!v->journal.Read(at, piece, n, &at)) return false;
      if (!s.InsertBytes(index, done, piece, n)) {
        *resource_failure = true;
        return false;
      }
      done += n;
    }
  }
  *end = at;
  return true;
}

enum class Replay { kDone, kFailed, kDamagedAfter };

// Loads the checkpoint at `at` (an incremental one over its base), then the timed records of
// the blocks after it. Timed records that do not read back whole end the roll-forward: the
// volume then holds the checkpoint and the records before the damage.
Replay ReplayFromCheckpoint(CofsVolume* v, Location at, bool* resource_failure, bool* recovery_told) {
  NodeStore& s = v->store;
  CheckpointHead head;
  Location after;
  if (!ReadCheckpointHead(v, at, &head, &after)) return Replay::kFailed;
  Location loaded;
  s.Reset();
  if (head.base_block != 0) {
    CheckpointHead base;
    Location base_after;
    Location full_at{head.base_block, head.base_offset};
    if (head.base_block > at.block || !ReadCheckpointHead(v, full_at, &base, &base_after) ||
        base.base_block != 0 ||
        !LoadItemRecords(v, base_after, base.count, Load::kApply, &loaded, resource_failure)) {
      s.Reset();
      return Replay::kFailed;
    }
    s.StartDirtyTracking(kFullDirtyLimit);
    if (!LoadItemRecords(v, after, head.count, Load::kApply, &loaded, resource_failure)) {
      s.Reset();
      return Replay::kFailed;
    }
    s.ClearDirtyFlag();
    v->last_full = full_at;
  } else {
    if (!LoadItemRecords(v, after, head.count, Load::kApply, &loaded, resource_failure)) {
      s.Reset();
      return Replay::kFailed;
    }
    s.StartDirtyTracking(kFullDirtyLimit);
    v->last_full = at;
  }
  s.ResetTransactions();
  v->journal.set_checkpoint(at);
  Node root;
  if (!v->tree.ReadNode(0, &root) || root.header.type != kTypeDirectory) {
    s.Reset();
    return Replay::kFailed;
  }

  Replay result = Replay::kDone;
  for (uint32_t block = loaded.block; block < v->journal.end_of_log() && !v->abort; ++block) {
    LogBlockHeader h;
    if (!v->journal.ProbeLogBlock(block, &h)) {
      result = Replay::kDamagedAfter;
      break;
    }
    if (h.timed_offset == kNoTimedRecord) continue;
    Location record{block, h.timed_offset};
    if (block == at.block && record.offset <= at.offset) continue;
    if (block == loaded.block && record.offset < loaded.offset) continue;
    if (!*recovery_told) {
      host::NotifyUser(v->drive, host::RECOVERYMOUNTSTARTED);
      *recovery_told = true;
    }
    v->replay_progress = block;
    CheckpointHead timed;
    Location items;
    Location end;
    if (!ReadCheckpointHead(v, record, &timed, &items)) {
      result = Replay::kDamagedAfter;
      break;
    }
    if (timed.base_block != 0 || timed.base_offset != 0) continue;
    bool unused = false;
    if (!LoadItemRecords(v, items, timed.count, Load::kVerify, &end, &unused)) {
      result = Replay::kDamagedAfter;
      break;
    }
    if (!LoadItemRecords(v, items, timed.count, Load::kApply, &end, resource_failure)) {
      s.Reset();
      v->replay_progress = 0;
      return Replay::kFailed;
    }
  }
  v->replay_progress = 0;
  return result;
}

// The checkpoint pointer block n carries; false when it has none or is no log block.
bool PointerOf(CofsVolume* v, uint32_t n, Location* pointer) {
  LogBlockHeader h;
  if (n == 0 || !v->journal.ProbeLogBlock(n, &h) || h.checkpoint_block == 0) return false;
  *pointer = Location{h.checkpoint_block, h.checkpoint_offset};
  return true;
}

}  // namespace

// ------------------------------------------------------------------ reserve and preparation

bool EstimateCheckpointSpace(CofsVolume* v, OpenFileRecord* file, int64_t delta) {
  uint64_t need;
  if (file == nullptr && delta == 0) {
    uint64_t runs = 0;
    for (uint32_t i = 0; i < v->open_files.count; ++i) {
      auto* r = reinterpret_cast<OpenFileRecord*>(v->open_files.entries[i].value);
      if (r->changed) runs += uint64_t{kFileRunBytes} * r->runs.count();
    }
    v->run_bytes = runs;
    v->checkpoint_estimate = FullSize(v) + runs;
    need = runs;
  } else if (file == nullptr) {
    int64_t move = int64_t{kFileRunBytes} * delta;
    v->run_bytes = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(v->run_bytes) + move));
    v->checkpoint_estimate =
        static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(v->checkpoint_estimate) + move));
    need = v->run_bytes;
  } else {
    int64_t more = file->changed ? 0 : int64_t{kFileRunBytes} * file->runs.count();
    need = static_cast<uint64_t>(
        std::max<int64_t>(0, static_cast<int64_t>(v->run_bytes) + more + int64_t{kFileRunBytes} * delta));
  }
  if (v->reserve_size > need + kReserveSlack) {
    udf::Free(v->reserve);
    v->reserve = nullptr;
    v->reserve_size = 0;
  }
  if (need >= v->reserve_size) {
    udf::Free(v->reserve);
    v->reserve = nullptr;
    v->reserve_size = 0;
    for (uint64_t size = need + kReserveStep; size >= kReserveStep; size -= kReserveStep) {
      if (size > 0x7FFFFFFF) continue;
      if ((v->reserve = udf::Malloc(size)) != nullptr) {
        v->reserve_size = size;
        break;
      }
    }
    if (v->reserve == nullptr || v->reserve_size <= need) {
      if (!v->low_memory_reported) host::NotifyUser(v->drive, host::LOWMEMORY);
      v->low_memory_reported = true;
      return false;
    }
  }
  v->low_memory_reported = false;
  return true;
}

bool PrepareForWrites(CofsVolume* v, bool allow_when_dirty) {
  if (v->reserve_size < v->run_bytes && !EstimateCheckpointSpace(v, nullptr, 0)) {
    host::ReportException(host::OPR_NO_RESOURCES);
    return false;
  }
  if (v->journal.ReserveLogSpace(v->checkpoint_estimate)) return true;
  if (!v->journal.full()) {
    host::ReportException(host::OPR_WRITE_PROTECTED);
    return false;
  }
  if (allow_when_dirty && (v->store.IsDirty() || v->store.DirtyCount() != 0)) return true;
  host::ReportException(host::OPR_MEDIA_FULL);
  return false;
}

// ------------------------------------------------------------------ checkpoints

bool WriteCheckpoint(CofsVolume* v, int kind) {
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  std::lock_guard<udf::RecursiveLock> journal(v->journal.lock());
  NodeStore& s = v->store;
  if (kind == kIncrementalWhenWorthwhile && !s.IsDirty()) return true;
  bool incremental = kind == kIncrementalWhenWorthwhile && v->last_full.block != 0 &&
                     IncrementalIsWorthwhile(v);
  if (!incremental && s.DirtyCount() == 0) return true;
  bool ok = !v->checkpoints_refused && (incremental ? WriteIncremental(v) : WriteFull(v));
  if (!ok) {
    // What the log holds is the last checkpoint and the timed records after it; no later
    // checkpoint may claim more.
    v->checkpoints_refused = true;
    s.StartDirtyTracking(1);
  }
  return ok;
}

bool CommitVolume(CofsVolume* v, bool full) {
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!v->journal.MayBeWritten()) return true;
  bool dirty = v->store.IsDirty() || v->checkpoints_refused;
  if (WriteCheckpoint(v, full ? kFullCheckpoint : kIncrementalWhenWorthwhile) || !dirty) return true;
  v->store.StartDirtyTracking(0);
  v->journal.store().NotifyOnce(host::WRITEBEHINDFAILURE);
  return false;
}

void TimedCheckpoint(CofsVolume* v) {
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  std::lock_guard<udf::RecursiveLock> journal(v->journal.lock());
  uint32_t now = host::rt::GetTimer();
  if (now - v->last_timed_ms <= kTimedRecordMs) return;
  v->last_timed_ms = now;
  if (v->checkpoints_refused || v->journal.read_only()) return;
  uint8_t head[kCheckpointHeadBytes];
  CheckpointHead h;
  h.time = runtime::TimeLocalUnix();
  EncodeCheckpointHead(h, head);
  Location at;
  if (!v->journal.AppendAll(head, kTimedHeadBytes, &at, true)) return;
  uint32_t count = v->store.CollectChanges(at.block);
  uint8_t raw[4];
  platform::Put32(raw, 0, count);
  Location unused;
  if (!v->journal.AppendAll(raw, sizeof raw, &unused)) return;
  uint32_t expected = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (!WriteItemRecord(v, v->store.CollectedItem(i), &expected)) return;
}

// ------------------------------------------------------------------ create and replay

bool CreateContainer(CofsVolume* v, const char16_t* label, bool* not_mine) {
  *not_mine = false;
  if (!v->journal.Open(true, not_mine)) {
    *not_mine = false;
    return false;
  }
  bool ok = !v->abort && !v->journal.aborted();
  if (ok) {
    std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
    NodeStore& s = v->store;
    s.Reset();
    s.EnableTracking();
    s.StartDirtyTracking(1);
    ok = v->tree.CreateRootItem(label ? label : u"", runtime::TimeLocalUnix()) &&
         WriteCheckpoint(v, kFullCheckpoint);
    if (!ok) host::ReportException(host::OPR_NO_RESOURCES);
  }
  if (!ok) {
    *not_mine = false;
    v->journal.Close();
  }
  return ok;
}

bool OpenAndReplay(CofsVolume* v, bool* not_mine) {
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!v->journal.Open(false, not_mine)) return false;
  NodeStore& s = v->store;
  bool resource_failure = false;
  bool recovery_told = false;
  bool damaged = false;
  bool stepped_back = false;
  Replay result = Replay::kFailed;
  uint32_t last = v->journal.end_of_log() - 1;
  Location pointer;
  uint32_t c = last;
  if (last >= 1 && PointerOf(v, last, &pointer)) {
    result = ReplayFromCheckpoint(v, pointer, &resource_failure, &recovery_told);
    c = pointer.block;
  }
  for (int tries = 0; result == Replay::kFailed && !resource_failure && !v->abort &&
                      tries < kReplayTries && c > 0;
       ++tries) {
    if (!recovery_told) {
      host::NotifyUser(v->drive, host::RECOVERYMOUNTSTARTED);
      recovery_told = true;
    }
    // An earlier checkpoint shows less than the log held: nothing is written onto it.
    v->journal.set_checkpoint(Location{});
    v->journal.MakeReadOnly();
    damaged = true;
    if (PointerOf(v, c - 1, &pointer) && pointer.block < c) {
      c = pointer.block;
      result = ReplayFromCheckpoint(v, pointer, &resource_failure, &recovery_told);
      stepped_back = true;
    } else {
      c = c - 1;
    }
  }
  bool ok = result != Replay::kFailed;
  if (result == Replay::kDamagedAfter) damaged = true;
  if (!ok && !resource_failure && !v->abort) {
    // No checkpoint could be used: an empty root, and the user hears that the directory is
    // missing.
    s.Reset();
    s.StartDirtyTracking(1);
    ok = v->tree.CreateRootItem(u"", runtime::TimeLocalUnix());
    resource_failure = !ok;
    if (ok) v->journal.store().NotifyOnce(host::MISSINGDIRECTORY);
  } else if (ok && stepped_back) {
    v->journal.store().NotifyOnce(host::MISSINGDIRECTORY);
  }
  if (ok && damaged && !stepped_back) host::NotifyUser(v->drive, host::MEDIADAMAGED);
  if (ok) {
    s.EnableTracking();
    return true;
  }
  *not_mine = false;
  v->journal.Close();
  if (resource_failure && !v->abort) host::NotifyUser(v->drive, host::LOWMEMORY);
  return false;
}

// ------------------------------------------------------------------ housekeeping

void RecommendFormatCheck(CofsVolume* v) {
  if (v->recommend_format_reported) return;
  uint32_t status2 = 0;
  uint64_t status1 = v->saved.GetStatus ? v->saved.GetStatus(v->drive, &status2) : 0;
  if (status1 & host::status1::WRITEONCE) return;
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (v->store.ItemCount() == 0 || v->store.ItemSize(0) != v->store.TotalBytes()) return;
  if (v->journal.end_of_log() <= std::max<uint32_t>(64, v->journal.block_count() / 20)) return;
  v->recommend_format_reported = true;
  host::NotifyUser(v->drive, host::RECOMMENDFORMAT);
}

bool StorePendingRunLists(CofsVolume* v) {
  bool all = true;
  for (uint32_t i = 0; i < v->open_files.count;) {
    uint32_t id = v->open_files.entries[i].key;
    auto* r = reinterpret_cast<OpenFileRecord*>(v->open_files.entries[i].value);
    if (r->refs != 0) {
      ++i;
      continue;
    }
    if (!r->changed || (PrepareForWrites(v, true) && v->tree.StoreRunList(id, &r->runs))) {
      udf::KeyTableRemove(&v->open_files, id);
      delete r;
      continue;
    }
    all = false;
    ++i;
  }
  return all;
}

}  // namespace cofs
