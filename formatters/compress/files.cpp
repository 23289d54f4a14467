// File operations over the compressed volume (see files.h).
#include "formatters/compress/files.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "formatters/compress/volume.h"
#include "host/asyncop.h"
#include "host/status.h"

namespace cofs {
namespace {

using host::DriveHandle;
using host::FileId;
using host::FileInfo;
using host::FileTimes;

// Attribute bits SetAttribs always keeps: those no caller may set.
constexpr uint8_t kAttributesKept = 0xD8;

// Finds the record without counting a reference, so the result is good only while the tree lock is
// held.
OpenFileRecord* Open(CofsVolume* v, FileId id) { return v ? v->FindOpen(id) : nullptr; }

void Reported(int32_t code) { host::ReportException(code); }

// The outputs of GetAttribs and FindNext for one item.
bool Describe(CofsVolume* v, uint32_t index, char16_t* name, uint32_t name_bytes,
              char16_t* short_name, FileInfo* info) {
  // The buffer size arrives in bytes and GetNode takes UTF-16 units, hence the half. A node that
  // does not read fails the whole description, which FindNext uses to skip it.
  NodeHeader h;
  if (!v->tree.GetNode(index, name, name_bytes / 2, &h)) return false;
  if (short_name) short_name[0] = 0;
  if (info) {
    // The directory bit is derived from the item type here, so it need not be among the stored
    // attributes.
    info->attributes = h.attributes | (h.type == kTypeDirectory ? kAttrDirectory : 0);
    info->time_a = h.creation_time;
    info->time_b = h.modification_time;
    info->size = h.type == kTypeFile ? h.size : 0;
  }
  return true;
}

// ---------------------------------------------------------------- open, create, close

FileId HandleOpen(DriveHandle h, PathComponents path) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  Node node;
  if (!v->tree.Lookup(path, &node) || node.header.type != kTypeFile) return 0;
  // Opens of one file share a record, and with it any runs not yet stored. The id is the item
  // index, so both callers get the same one.
  if (OpenFileRecord* r = v->FindOpen(node.index)) {
    ++r->refs;
    return node.index;
  }
  auto* r = new (std::nothrow) OpenFileRecord;
  // The table insert comes last: when any step fails, the table holds no pointer to the record and
  // deleting it is enough.
  if (r == nullptr || !v->tree.LoadRunList(node.index, &r->runs) ||
      !udf::KeyTableInsert(&v->open_files, node.index, reinterpret_cast<uint64_t>(r))) {
    delete r;
    Reported(host::OPR_NO_RESOURCES);
    return 0;
  }
  // CloseOrCommit compares the caller's write time with this one to decide whether it needs
  // storing.
  r->time = node.header.modification_time;
  return node.index;
}

FileId HandleCreate(DriveHandle h, PathComponents path, uint32_t time) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!PrepareForWrites(v, true)) return 0;
  uint32_t index = 0;
  bool resource_failure = false;
  if (!v->tree.CreateNode(path, kTypeFile, 0, time, &index, &resource_failure)) {
    // Other refusals return 0 without a report; only a lack of resources raises one.
    if (resource_failure) Reported(host::OPR_NO_RESOURCES);
    return 0;
  }
  auto* r = new (std::nothrow) OpenFileRecord;
  // Without a record the caller could not use the new file, so the node is taken out again. It is
  // looked up by path because CreateNode gave back an index and RemoveNode wants a whole Node.
  if (r == nullptr || !udf::KeyTableInsert(&v->open_files, index, reinterpret_cast<uint64_t>(r))) {
    delete r;
    Node node;
    if (v->tree.Lookup(path, &node)) v->tree.RemoveNode(node);
    Reported(host::OPR_NO_RESOURCES);
    return 0;
  }
  r->time = time;
  TimedCheckpoint(v);
  EstimateCheckpointSpace(v, nullptr, 0);
  v->journal.ResetCompressionRetries();
  return index;
}

// Stores the runs of a changed file. A refusal keeps the record changed, so that the runs are
// stored by a later Commit, Close or flush; the cause is reported.
bool StoreChanges(CofsVolume* v, uint32_t id, OpenFileRecord* r, bool* prepared) {
  *prepared = PrepareForWrites(v, true);
  // The outcome goes back to CloseOrCommit, which can then store a new time without preparing
  // again.
  bool stored = false;
  if (*prepared) {
    stored = v->tree.StoreRunList(id, &r->runs);
    if (!stored) {
      // The memory held back for this moment goes, and the runs are tried once more.
      udf::Free(v->reserve);
      // Pointer and size are cleared together, so that nothing takes the freed reserve for memory
      // still held back.
      v->reserve = nullptr;
      v->reserve_size = 0;
      stored = v->tree.StoreRunList(id, &r->runs);
      if (!stored) Reported(host::OPR_NO_RESOURCES);
    }
  }
  // While this flag stays set, CloseOrCommit keeps the record in the table, and with it the one
  // copy of the new runs.
  if (stored) r->changed = false;
  EstimateCheckpointSpace(v, nullptr, 0);
  return stored;
}

void CloseOrCommit(DriveHandle h, FileId id, const FileTimes* times, bool close) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  OpenFileRecord* r = Open(v, id);
  // A record with no references is one a failed Close left behind. Closing it again would take the
  // count below zero, but a Commit may still store its runs.
  if (r == nullptr || (close && r->refs == 0)) return;
  bool prepared = false, stored = false, timed = false;
  if (r->changed) stored = StoreChanges(v, id, r, &prepared);
  // Times are compared in steps of two seconds: 1000 and 1001 both halve to 500 and store nothing,
  // while 1002 gives 501 and does. A time of 0 means none was given.
  if (times != nullptr && times->last_write != 0 &&
      static_cast<int32_t>(times->last_write / 2) != static_cast<int32_t>(r->time / 2) &&
      (prepared || PrepareForWrites(v, true))) {
    r->time = times->last_write;
    // Keeping 0xFF and adding 0 leaves the attributes as they are, so just the time changes.
    timed = v->tree.SetAttributes(id, 0xFF, 0, nullptr, &r->time);
  }
  if (stored || timed) TimedCheckpoint(v);
  // The count drops for a Close alone, since a Commit returns before the decrement. With two
  // opens, the first Close stores the runs and leaves the record for the second.
  if (!close || --r->refs != 0) return;
  // A file whose runs could not be stored stays listed without references until a flush
  // stores them (an Open takes it up again).
  if (r->changed) return;
  // The entry leaves the table before the record is freed, so FindOpen cannot return a dead
  // pointer.
  udf::KeyTableRemove(&v->open_files, id);
  delete r;
}

void HandleClose(DriveHandle h, FileId id, const FileTimes* times) { CloseOrCommit(h, id, times, true); }
void HandleCommit(DriveHandle h, FileId id, const FileTimes* times) { CloseOrCommit(h, id, times, false); }

// ---------------------------------------------------------------- names

bool HandleDelete(DriveHandle h, PathComponents path, uint32_t allowed) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!PrepareForWrites(v, true)) return false;
  Node node;
  if (!v->tree.Lookup(path, &node) || node.header.type != kTypeFile) return false;
  uint8_t a = node.header.attributes;
  // The allowed mask can lift the hidden and system bits but not read-only. With a mask of 0x02 a
  // hidden file is deleted and a system file is refused.
  if ((a & kAttrReadOnly) || (a & (kAttrHidden | kAttrSystem) & ~allowed)) return false;
  if (OpenFileRecord* r = v->FindOpen(node.index)) {
    if (r->refs != 0) return false;
    // The runs a failed Close left are no longer wanted.
    udf::KeyTableRemove(&v->open_files, node.index);
    delete r;
  }
  if (!v->tree.RemoveNode(node)) return false;
  TimedCheckpoint(v);
  // A removal can leave a volume with little but its log, so both delete handlers ask whether to
  // recommend a format.
  RecommendFormatCheck(v);
  EstimateCheckpointSpace(v, nullptr, 0);
  return true;
}

bool HandleRename(DriveHandle h, PathComponents new_path, PathComponents old_path) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!PrepareForWrites(v, true)) return false;
  bool resource_failure = false;
  // The slot receives the new path first while the tree wants the old one first. Both have the
  // same type, so a mix-up would compile and rename the wrong way round.
  if (!v->tree.Rename(old_path, new_path, &resource_failure)) {
    if (resource_failure) Reported(host::OPR_NO_RESOURCES);
    return false;
  }
  TimedCheckpoint(v);
  EstimateCheckpointSpace(v, nullptr, 0);
  return true;
}

bool HandleCreateDir(DriveHandle h, PathComponents path, uint32_t time) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!PrepareForWrites(v, true)) return false;
  uint32_t index = 0;
  bool resource_failure = false;
  // Unlike HandleCreate, this makes no open record: the index is dropped and the caller has
  // nothing to close.
  if (!v->tree.CreateNode(path, kTypeDirectory, 0, time, &index, &resource_failure)) {
    if (resource_failure) Reported(host::OPR_NO_RESOURCES);
    return false;
  }
  TimedCheckpoint(v);
  EstimateCheckpointSpace(v, nullptr, 0);
  return true;
}

bool HandleDeleteDir(DriveHandle h, PathComponents path) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!PrepareForWrites(v, true)) return false;
  Node node;
  // No children are looked for here, so RemoveNode has to refuse a directory that is not empty. It
  // stands last in the chain and runs once type and attributes have passed. Hidden and system bits
  // do not stop it, unlike for files.
  if (!v->tree.Lookup(path, &node) || node.header.type != kTypeDirectory ||
      (node.header.attributes & kAttrReadOnly) || !v->tree.RemoveNode(node))
    return false;
  TimedCheckpoint(v);
  EstimateCheckpointSpace(v, nullptr, 0);
  RecommendFormatCheck(v);
  return true;
}

bool HandleExists(DriveHandle h, PathComponents path) { return VolumeOf(h)->tree.Exists(path); }

bool HandleGetAttribs(DriveHandle h, PathComponents path, char16_t* name, uint32_t name_bytes,
                      char16_t* short_name, FileInfo* info) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  Node node;
  // The name is the stored one, not the one asked for: looking up ONE.TXT may answer One.txt.
  return v->tree.Lookup(path, &node) && Describe(v, node.index, name, name_bytes, short_name, info);
}

bool HandleSetAttribs(DriveHandle h, PathComponents path, uint32_t keep, uint8_t attributes) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  if (!PrepareForWrites(v, true)) return false;
  Node node;
  // The caller's keep mask is widened by the fixed bits, so a mask of 0 becomes 0xD8 and leaves
  // just the bits of 0x27 open to change. The new value is cut to the stored attributes, which
  // keeps the derived directory bit out.
  if (!v->tree.Lookup(path, &node) ||
      !v->tree.SetAttributes(node.index, static_cast<uint8_t>(keep | kAttributesKept),
                             attributes & kStoredAttributes, nullptr, nullptr))
    return false;
  TimedCheckpoint(v);
  return true;
}

// The directory index and the cursor are the whole state of a search, held by the caller, so
// ending one early leaves nothing to release.
bool HandleInitFind(DriveHandle h, PathComponents path, uint32_t* dir, uint32_t* cursor) {
  CofsVolume* v = VolumeOf(h);
  Node node;
  if (!v->tree.Lookup(path, &node) || node.header.type != kTypeDirectory) return false;
  *dir = node.index;
  *cursor = 0;
  return true;
}

bool HandleFindNext(DriveHandle h, uint32_t dir, uint32_t* cursor, char16_t* name,
                    uint32_t name_bytes, char16_t* short_name, FileInfo* info) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  for (;;) {
    uint32_t child = 0;
    if (!v->tree.GetChild(dir, *cursor, &child)) return false;
    // The cursor moves on before the child is examined. A child that does not read would otherwise
    // be met again on each turn and the listing would not end.
    ++*cursor;
    // Free slots, and children that do not read, are passed over.
    if (child != 0 && child != dir && Describe(v, child, name, name_bytes, short_name, info)) return true;
  }
}

bool HandleParseName(DriveHandle h, PathComponents path, host::ParseNameCallback callback, void* user) {
  return VolumeOf(h)->tree.ParseName(path, callback, user);
}

// ---------------------------------------------------------------- contents

bool HandleRead(DriveHandle h, FileId id, uint64_t position, void* buffer, uint32_t length) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  OpenFileRecord* r = Open(v, id);
  // A null buffer is accepted when no bytes are asked for.
  if (r == nullptr || (length != 0 && buffer == nullptr)) return false;
  RunList& runs = r->runs;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t size = runs.Size();
  // Bytes past the end read as zeros.
  uint64_t inside = position >= size ? 0 : std::min<uint64_t>(length, size - position);
  // Reading 200 bytes at 9050 of a 9100 byte file gives inside = 50 and clears the last 150 here.
  std::memset(out + inside, 0, length - inside);
  uint32_t i = 0;
  uint64_t offset = 0;
  // Find gives the run holding the position and the distance into it. That distance counts for the
  // first run; the loop resets it to 0 for those after.
  if (inside) runs.Find(position, &i, &offset);
  for (uint64_t left = inside; left > 0; ++i, offset = 0) {
    const FileRun& run = runs.at(i);
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left, run.length - offset));
    // Block 0 marks a hole. It has no place in the log, so its offset stays 0 however far into the
    // run the read begins.
    Location at{run.block, run.block ? static_cast<uint32_t>(run.offset + offset) : 0};
    // A failure here may leave the buffer partly filled, so its contents mean nothing after a
    // false result.
    if (!v->journal.Read(at, out, take, nullptr)) return false;
    out += take;
    left -= take;
  }
  return true;
}

// Puts `piece` (a location in the log, or a hole) at the insertion point, merging it into the
// run before when that one ends where it begins, then takes as many bytes of old data away.
bool PlacePiece(CofsVolume* v, OpenFileRecord* r, uint32_t* insert_at, Location at, uint64_t length) {
  RunList& runs = r->runs;
  uint32_t& i = *insert_at;
  bool merged = false;
  // Two holes always join. Logged pieces join when they share a block and touch: a run at offset
  // 100 of length 50 takes in a piece at 150. The sum is made in 64 bits so that it cannot wrap.
  if (i > 0) {
    const FileRun& before = runs.at(i - 1);
    if (before.block == at.block &&
        (at.block == 0 || uint64_t{before.offset} + before.length == at.offset)) {
      runs.Change(i - 1).length += length;
      merged = true;
    }
  }
  if (!merged) {
    // Room for one more run is secured before the list is touched. On failure no old data has been
    // cut away, and the file still reads as before this piece.
    if (!EstimateCheckpointSpace(v, r, 1) || !runs.Insert(i, FileRun{at.block, at.offset, length})) {
      Reported(host::OPR_NO_RESOURCES);
      return false;
    }
    // The insertion point moves past the new run, so the next piece of the same write follows it.
    // After a merge it is already there.
    ++i;
  }
  uint64_t remove = length;
  // Removing a run brings the next one to index i, so i stays put. For 5000 new bytes over old
  // runs of 3000 and 4000, the first goes and 2000 bytes are left to cut from the second.
  while (remove > 0 && i < runs.count() && runs.at(i).length <= remove) {
    remove -= runs.at(i).length;
    runs.Remove(i, 1);
  }
  // The run partly covered loses its front: its offset moves up by what is cut and its length
  // shrinks. If the runs end first, the remainder is ignored, and that is how a write lengthens
  // the file.
  if (remove > 0 && i < runs.count()) {
    FileRun& next = runs.Change(i);
    if (next.block != 0) next.offset += static_cast<uint32_t>(remove);
    next.length -= remove;
  }
  return true;
}

bool HandleWrite(DriveHandle h, FileId id, uint64_t position, const void* buffer, uint32_t length) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  OpenFileRecord* r = Open(v, id);
  if (r == nullptr) return false;
  // An empty write succeeds before anything is prepared, and leaves the size alone even at a
  // position past the end.
  if (length == 0) return true;
  // Positions and counts that reach past the largest file are refused, not wrapped.
  if (position > kMaxFileSize || length > kMaxFileSize - position) return false;
  if (!PrepareForWrites(v, false)) return false;
  if (!r->changed) v->journal.ResetCompressionRetries();
  RunList& runs = r->runs;
  // Kept for the end, where the change in the number of runs is passed to EstimateCheckpointSpace.
  const uint32_t runs_before = runs.count();
  bool ok = true;
  uint64_t size = runs.Size();
  uint32_t i = 0;
  uint64_t offset = 0;
  if (position > size) {
    // A write past the end: the gap becomes a hole first.
    i = runs.count();
    // With the insertion point at the end there is no old data to take away. Writing at 9000 in a
    // 5000 byte file adds a hole of 4000, or lengthens a hole already at the end.
    ok = PlacePiece(v, r, &i, Location{}, position - size);
  } else {
    runs.Find(position, &i, &offset);
    if (offset != 0 && i < runs.count()) {
      // The write begins inside run i: the run keeps its first part, the rest follows it.
      FileRun rest = runs.at(i);
      rest.length -= offset;
      if (rest.block != 0) rest.offset += static_cast<uint32_t>(offset);
      // The second part is inserted before the first is shortened, so a failed insert leaves the
      // run whole and no bytes are lost.
      ok = EstimateCheckpointSpace(v, r, 1) && runs.Insert(i + 1, rest);
      if (ok) runs.Change(i).length = offset;
      else Reported(host::OPR_NO_RESOURCES);
      // The new data goes between the two parts. Writing 1000 bytes at 12000 into one run of 30000
      // gives 12000 and 18000 here, and PlacePiece then makes it 12000, 1000 and 17000.
      ++i;
    }
  }
  const auto* source = static_cast<const uint8_t*>(buffer);
  for (uint64_t left = length; ok && left > 0;) {
    Location at;
    // This stands for a hole, which is placed in one piece. Append replaces it with the number of
    // bytes it took, which may be fewer than offered, and the loop goes round for the rest.
    uint32_t written = static_cast<uint32_t>(left);
    if (source == nullptr) {
      // No bytes given: the range becomes a hole (zeros).
      at = Location{};
    } else if (!v->journal.Append(source, static_cast<uint32_t>(left), &at, &written)) {
      Reported(v->journal.full() ? host::OPR_MEDIA_FULL : host::OPR_WRITE_FAILURE);
      ok = false;
      break;
    }
    // Runs change after the log has accepted the bytes, so a failed Append leaves the old contents
    // from that point on. Pieces placed earlier in the same call stay.
    ok = PlacePiece(v, r, &i, at, written);
    if (source) source += written;
    left -= written;
  }
  host::ResetAutoFlush(h);
  // Set even when the write failed, because a split or an earlier piece may already have changed
  // the runs.
  r->changed = true;
  // The difference is signed, since a write over several runs can leave fewer: going from 3 to 1
  // passes -2.
  EstimateCheckpointSpace(v, nullptr, static_cast<int64_t>(runs.count()) - runs_before);
  return ok;
}

uint64_t HandleGetSize(DriveHandle h, FileId id) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  OpenFileRecord* r = Open(v, id);
  // The size comes from the runs in memory, so it includes writes not yet stored. An id that is
  // not open gives 0, the same as an empty file.
  return r ? r->runs.Size() : 0;
}

bool HandleSetSize(DriveHandle h, FileId id, uint64_t size) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  OpenFileRecord* r = Open(v, id);
  if (r == nullptr) return false;
  RunList& runs = r->runs;
  uint64_t old = runs.Size();
  // An unchanged size returns before anything is prepared or marked changed.
  if (size == old) return true;
  if (size > kMaxFileSize) return false;
  if (!PrepareForWrites(v, true)) return false;
  const uint32_t runs_before = runs.count();
  if (size > old) {
    uint32_t i = runs.count();
    // Growing writes nothing to the log: one hole covers the new range and reads as zeros.
    if (!EstimateCheckpointSpace(v, r, 1) || !runs.Insert(i, FileRun{0, 0, size - old})) {
      Reported(host::OPR_NO_RESOURCES);
      return false;
    }
  } else {
    uint32_t i = 0;
    uint64_t offset = 0;
    runs.Find(size, &i, &offset);
    // A cut inside a run keeps its first part. With runs of 4000 and 6000 and a new size of 5000,
    // the second run is shortened to 1000 and whatever follows it is removed.
    if (offset != 0) {
      runs.Change(i).length = offset;
      ++i;
    }
    runs.Remove(i, runs.count() - i);
  }
  // The new size lives in the record until a Commit, Close or flush stores the runs.
  r->changed = true;
  EstimateCheckpointSpace(v, nullptr, static_cast<int64_t>(runs.count()) - runs_before);
  return true;
}

// ---------------------------------------------------------------- the medium

void HandleGetMediaInfo(DriveHandle h, uint32_t* serial, char16_t* label, uint32_t label_chars,
                        char* format_name, uint32_t format_size) {
  CofsVolume* v = VolumeOf(h);
  // The lower handler fills in the format name but gets no label buffer, because the label is the
  // name of item 0 in this volume's own tree. Its serial is replaced by the journal's creation
  // time.
  if (v->saved.GetMediaInfo) v->saved.GetMediaInfo(h, serial, nullptr, 0, format_name, format_size);
  if (serial) *serial = v->journal.creation_time();
  if (label && label_chars) {
    NodeHeader header;
    // If item 0 does not read, the caller gets an empty label, not whatever the buffer held.
    if (!v->tree.GetNode(0, label, label_chars, &header)) label[0] = 0;
  }
}

bool HandleSetMediaInfo(DriveHandle h, const char16_t* label) {
  CofsVolume* v = VolumeOf(h);
  if (label == nullptr) return false;
  {
    std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
    if (!PrepareForWrites(v, true)) return false;
    if (!v->tree.SetName(0, label)) {
      Reported(host::OPR_NO_RESOURCES);
      return false;
    }
    TimedCheckpoint(v);
  }
  // The tree lock is released before this call into the lower formatter. The lower result is not
  // looked at: success means the label is set in the tree.
  if (v->saved.SetMediaInfo) v->saved.SetMediaInfo(h, label);
  return true;
}

void HandleGetMediaStats(DriveHandle h, host::MediaStats* stats) {
  CofsVolume* v = VolumeOf(h);
  std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
  Journal& j = v->journal;
  const uint64_t block = j.block_size();
  const uint64_t end = j.end_of_log();
  *stats = host::MediaStats{};
  // Capacity counts the bytes compression has saved so far. 100 blocks of 65536 with 300000 bytes
  // stored as 100000 give 6553600 + 200000 = 6753600.
  stats->capacity = uint64_t{j.block_count()} * block + (j.stream_total() - j.payload_total());
  // The comparison comes first because the subtraction is unsigned and would wrap if the log ended
  // beyond the block count.
  stats->remaining = j.full() || j.block_count() < end ? 0 : (j.block_count() - end) * block;
  stats->used = end * block;
  // One block carries the container header and the others a log header each, so end must be at
  // least 1.
  stats->header = uint64_t{kLogHeaderBytes} * (end - 1) + kContainerHeaderBytes;
  // Filler is what neither payload nor headers account for. The minimum stops it from wrapping
  // when those add up to more than the blocks used.
  stats->filler = stats->used - std::min(stats->used, j.payload_total() + stats->header);
  stats->directory = v->store.TotalBytes();
}

}  // namespace

// The lower handlers in v->saved must be copied before these slots are overwritten. Copied
// afterwards, the media info handlers would find themselves there and call themselves without end.
void InstallFileHandlers(host::DriveOpTable* t) {
  t->Open = HandleOpen;
  t->Create = HandleCreate;
  t->Close = HandleClose;
  t->Commit = HandleCommit;
  t->Delete = HandleDelete;
  t->Rename = HandleRename;
  t->Read = HandleRead;
  t->Write = HandleWrite;
  t->GetSize = HandleGetSize;
  t->SetSize = HandleSetSize;
  t->CreateDir = HandleCreateDir;
  t->DeleteDir = HandleDeleteDir;
  t->Exists = HandleExists;
  t->GetAttribs = HandleGetAttribs;
  t->SetAttribs = HandleSetAttribs;
  t->InitFind = HandleInitFind;
  t->FindNext = HandleFindNext;
  t->ParseName = HandleParseName;
  t->GetMediaInfo = HandleGetMediaInfo;
  t->SetMediaInfo = HandleSetMediaInfo;
  t->GetMediaStats = HandleGetMediaStats;
}

}  // namespace cofs
