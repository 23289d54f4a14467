// File operations of the rewritable formatter.
#include "udf/rewrite/files.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/asyncop.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "udf/rewrite/entries.h"
#include "udf/rewrite/mount.h"
#include "udf/rewrite/writers.h"

namespace udf::rewrite {

namespace {

constexpr uint32_t kCreateReserve = 32;
constexpr uint32_t kSizeReserve = 31;
constexpr uint64_t kAllSizes = ~0ull;
constexpr uint32_t kMaxPiece = kMaxExtentLength;
constexpr uint32_t kStreamPiece = 0x200000;

class VolumeGuard {
 public:
  explicit VolumeGuard(RewriteVolume* v) : sem_(v->volume_lock) {
    if (sem_) host::rt::SemLock(sem_);
  }
  ~VolumeGuard() {
    if (sem_) host::rt::SemUnlock(sem_);
  }
  VolumeGuard(const VolumeGuard&) = delete;
  VolumeGuard& operator=(const VolumeGuard&) = delete;

 private:
  host::rt::Semaphore* sem_;
};

// The open file list of a node for the life of a scope.
class OpenList {
 public:
  OpenList(UdfNamespace* ns, NodeId node) : ns_(ns) { ok_ = ns_->FileHandleOpen(node, &h_) != 0; }
  ~OpenList() { Close(kKeepState); }
  OpenList(const OpenList&) = delete;
  OpenList& operator=(const OpenList&) = delete;
  bool ok() const { return ok_; }
  FileHandle* handle() { return &h_; }
  bool Close(uint32_t state) {
    if (!ok_) return true;
    ok_ = false;
    return ns_->FileHandleClose(&h_, state) != 0;
  }

 private:
  UdfNamespace* ns_;
  FileHandle h_;
  bool ok_ = false;
};

Partition* Zero(RewriteVolume* v) { return FindPartition(&v->space, 0); }

bool IsOpen(RewriteVolume* v, NodeId id) { return v->open_files.count(id) != 0; }

void Report(RewriteVolume* v, uint32_t code) { v->ReportException(code); }

// Writes each component of a path after a backslash, or "NULL".
void TracePath(RewriteVolume* v, PathComponents path) {
  if (!path) {
    DiagWriteString(v->space.trace, "NULL");
    return;
  }
  for (; *path; ++path) {
    DiagWriteChar(v->space.trace, '\\');
    DiagWriteWideString(v->space.trace, *path);
  }
}

unsigned long long Ull(uint64_t value) { return static_cast<unsigned long long>(value); }

UDF_EXTENT_NODE* Chain(const std::vector<UDF_EXTENT>& extents) {
  UDF_EXTENT_NODE* head = nullptr;
  for (auto it = extents.rbegin(); it != extents.rend(); ++it) {
    if (UDF_EXTENT_NODE* n = ExtentNodeNew(*it)) {
      n->next = head;
      head = n;
    }
  }
  return head;
}

// Takes `bytes` (whole blocks) from partition 0; fewer may come back.
bool AllocateData(RewriteVolume* v, uint64_t bytes, UDF_EXTENT* out, uint32_t type,
                  bool may_wait = true) {
  Partition* p = Zero(v);
  if (!p || bytes == 0) return false;
  uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(bytes, kMaxPiece));
  uint32_t block = 0, got = 0;
  if (!AllocateRun(&v->space, p, ask, &block, &got, kKindUnreserved, false, may_wait) ||
      got == 0)
    return false;
  out->length_word = 0;
  out->SetLength(got);
  out->SetType(type);
  out->block = block;
  out->partition = static_cast<int16_t>(p->number);
  return true;
}

// Overwrites a piece inside a recorded (type 0) or allocated (type 1) extent.
bool OverwriteInPlace(RewriteVolume* v, OpenList* list, const FILE_EXTENT_ENTRY& entry,
                      uint64_t* offset, const uint8_t** buffer, uint64_t* length) {
  uint32_t b = v->space.block_size;
  uint32_t p = v->space.packet_blocks;
  UDF_EXTENT e = entry.extent;
  bool allocated = e.Type() == kExtentAllocated;
  uint64_t in = *offset - entry.offset;  // byte offset of the piece in the extent
  uint64_t rounded = (uint64_t{e.Length()} + b - 1) / b * b;
  if (in >= rounded) return false;
  uint64_t piece = std::min<uint64_t>(*length, rounded - in);
  // The part of the extent the write touches: whole blocks, whole packets for an allocated one.
  uint64_t first = in / b;
  uint64_t last = (in + piece + b - 1) / b;  // exclusive
  uint64_t blocks = (uint64_t{e.Length()} + b - 1) / b;
  if (allocated && *buffer) {
    uint64_t start = e.block + first;
    uint64_t aligned = start / p * p;
    if (aligned >= e.block) first = aligned - e.block;
    uint64_t end = (e.block + last + p - 1) / p * p;
    last = std::min<uint64_t>(end - e.block, blocks);
  }
  UDF_EXTENT part = e;
  part.block = e.block + static_cast<uint32_t>(first);
  uint64_t part_bytes = std::min<uint64_t>(last * b, e.Length()) - first * b;
  part.length_word = 0;
  part.SetLength(static_cast<uint32_t>(part_bytes));
  part.SetType(e.Type());
  uint64_t lead = in - first * b;
  bool whole = lead == 0 && (piece == part_bytes);
  ExtentFrameList* frames = v->io->OpenExtent(part, allocated || whole, kFrameData, part.block,
                                              part.Length());
  if (!frames) return false;
  bool ok = true;
  if (allocated && *buffer) ok = frames->ListWrite(0, static_cast<uint32_t>(lead), nullptr);
  ok = frames->ListWrite(static_cast<uint32_t>(lead), static_cast<uint32_t>(piece), *buffer) && ok;
  if (allocated && *buffer) {
    uint64_t tail = lead + piece;
    if (tail < part_bytes)
      ok = frames->ListWrite(static_cast<uint32_t>(tail), static_cast<uint32_t>(part_bytes - tail),
                             nullptr) && ok;
  }
  frames->ListRelease();
  if (!ok) return false;
  if (allocated && *buffer) {
    UDF_EXTENT recorded = part;
    recorded.SetType(kExtentRecorded);
    UDF_EXTENT_NODE* replaced = nullptr;
    if (!v->tree->FileReplaceRange(list->handle(), entry.offset + first * b, recorded, &replaced))
      return false;
    ExtentChainFree(replaced);  // the same blocks: nothing to give back
  }
  *offset += piece;
  if (*buffer) *buffer += piece;
  *length -= piece;
  return true;
}

// Puts new blocks under a piece of a not-allocated range and writes it.
bool AppendPiece(RewriteVolume* v, OpenList* list, const FILE_EXTENT_ENTRY& entry,
                 uint64_t* offset, const uint8_t** buffer, uint64_t* length) {
  uint32_t b = v->space.block_size;
  uint64_t at = *offset / b * b;
  uint64_t lead = *offset - at;
  uint64_t entry_end = entry.offset + entry.extent.Length();
  if (*offset >= entry_end) return false;
  uint64_t piece = std::min<uint64_t>(*length, entry_end - *offset);
  uint64_t need = (lead + piece + b - 1) / b * b;
  UDF_EXTENT fresh;
  if (!AllocateData(v, need, &fresh, kExtentRecorded)) return false;
  if (fresh.Length() < need) {
    if (fresh.Length() <= lead) {
      AddPendingFrees(&v->space, Chain({fresh}));
      return false;
    }
    piece = fresh.Length() - lead;
  }
  DiagPrintf(v->space.trace, ": Appending:%llx@%llx\n", static_cast<unsigned long long>(piece),
             static_cast<unsigned long long>(*offset));
  ExtentFrameList* frames = v->io->OpenExtent(fresh, true, kFrameData, fresh.block, fresh.Length());
  if (!frames) {
    AddPendingFrees(&v->space, Chain({fresh}));
    return false;
  }
  bool ok = true;
  if (lead) ok = frames->ListWrite(0, static_cast<uint32_t>(lead), nullptr);
  ok = frames->ListWrite(static_cast<uint32_t>(lead), static_cast<uint32_t>(piece), *buffer) && ok;
  uint64_t tail = lead + piece;
  if (tail < fresh.Length())
    ok = frames->ListWrite(static_cast<uint32_t>(tail),
                           static_cast<uint32_t>(fresh.Length() - tail), nullptr) && ok;
  frames->ListRelease();
  uint64_t total = list->handle()->header.total;
  UDF_EXTENT placed = fresh;
  if (at + placed.Length() > total) {
    // The file ends inside the new extent: its blocks beyond the end go back.
    uint64_t keep = total - at;
    uint64_t keep_blocks = (keep + b - 1) / b;
    uint64_t have_blocks = placed.Length() / b;
    if (have_blocks > keep_blocks) {
      UDF_EXTENT spare = placed;
      spare.block = placed.block + static_cast<uint32_t>(keep_blocks);
      spare.SetLength(static_cast<uint32_t>((have_blocks - keep_blocks) * b));
      AddPendingFrees(&v->space, Chain({spare}));
    }
    placed.SetLength(static_cast<uint32_t>(keep));
  }
  UDF_EXTENT_NODE* replaced = nullptr;
  if (!ok || !v->tree->FileReplaceRange(list->handle(), at, placed, &replaced)) {
    placed.SetLength(static_cast<uint32_t>((uint64_t{placed.Length()} + b - 1) / b * b));
    AddPendingFrees(&v->space, Chain({placed}));
    return false;
  }
  AddPendingFrees(&v->space, replaced);
  list->Close(NODE_DIRTY);
  *offset += piece;
  if (*buffer) *buffer += piece;
  *length -= piece;
  return true;
}

// A file whose data is still held in its entry (a single in-memory extent) gets a block of its
// own first, written with the appending step: a write, a cut or growth then works on blocks.
bool MoveDataOut(RewriteVolume* v, NodeId id) {
  OpenList list(v->tree.get(), id);
  if (!list.ok()) return false;
  if (v->tree->FileHandleExtentCount(list.handle()) != 1) return true;
  FILE_EXTENT_ENTRY entry;
  if (v->tree->FileExtentFind(list.handle(), 0, &entry) != 1) return false;
  if (!entry.extent.IsEmbedded()) return true;
  if (entry.extent.Length() == 0) {
    // No bytes to move: the empty entry goes.
    UDF_EXTENT_NODE* cut = nullptr;
    bool ok = v->tree->SetFileLength(list.handle(), 0, &cut) != 0;
    ExtentChainFree(cut);
    return list.Close(NODE_DIRTY) && ok;
  }
  // A copy of the bytes: the list gives up the in-memory block when the new extent replaces it.
  uint32_t have = 0;
  const uint8_t* bytes = ExtentEmbeddedBytes(&entry.extent, &have);
  if (!bytes) return false;
  std::vector<uint8_t> data(entry.extent.Length(), 0);
  std::memcpy(data.data(), bytes, std::min<uint32_t>(have, entry.extent.Length()));
  uint64_t offset = 0, length = data.size();
  const uint8_t* buffer = data.data();
  return AppendPiece(v, &list, entry, &offset, &buffer, &length) && length == 0;
}

// The stream file's size counts the space that became free since streaming began as its own.
uint64_t StreamSize(RewriteVolume* v, NodeId id, uint64_t size) {
  if (id != v->stream_file || !Zero(v)) return size;
  uint32_t available = GetFree(&v->space, Zero(v), kKindUnreserved);
  if (available > v->stream_start_count)
    size += uint64_t{available - v->stream_start_count} * v->space.block_size;
  return size;
}

// Puts `extent` (whole blocks, allocated and not yet recorded) at the end of the stream file:
// the list grows by the extent, which then fills the new range. Streaming takes its blocks
// ahead of the writes; they stay "allocated, not recorded" until data is written into them, so
// that whatever they held before (a deleted file's data) never shows as file content. The
// blocks go back when the extent cannot be placed.
bool AppendToStream(RewriteVolume* v, NodeId id, const UDF_EXTENT& extent) {
  uint32_t b = v->space.block_size;
  OpenList list(v->tree.get(), id);
  bool ok = list.ok();
  if (ok) {
    uint64_t old = list.handle()->header.total;
    uint64_t end = (old + b - 1) / b * b;
    UDF_EXTENT_NODE* cut = nullptr;
    ok = v->tree->SetFileLength(list.handle(), end + extent.Length(), &cut) != 0;
    AddPendingFrees(&v->space, cut);
    UDF_EXTENT_NODE* replaced = nullptr;
    ok = ok && v->tree->FileReplaceRange(list.handle(), end, extent, &replaced) != 0;
    AddPendingFrees(&v->space, replaced);
    if (!ok) {
      cut = nullptr;
      v->tree->SetFileLength(list.handle(), old, &cut);
      AddPendingFrees(&v->space, cut);
    }
    ok = list.Close(NODE_DIRTY) && ok;
  }
  if (!ok) AddPendingFrees(&v->space, Chain({extent}));
  return ok;
}

// Free blocks of partition 0 in bitmap words that are neither all free nor all in use.
uint32_t PartlyUsedWordsFree(Partition* p) {
  uint32_t count = 0;
  for (uint32_t at = 0; at < p->length; at += 32) {
    uint32_t word = BitmapReadWord(p, at);
    if (word != 0 && word != 0xFFFFFFFFu) count += BitCount(word);
  }
  return count;
}

// Makes `id` the stream file (when there is none yet) and takes the free space of partition 0
// for it, 2 MiB at a time, until the allocator has nothing more to give.
bool StartStreaming(RewriteVolume* v, NodeId id) {
  Partition* p = Zero(v);
  if (!p) return false;
  if (v->stream_file == 0) {
    v->stream_start_count = PartlyUsedWordsFree(p);
    v->stream_file = id;
  }
  if (id != v->stream_file) return false;
  uint32_t b = v->space.block_size;
  // On a medium still formatting in the background the descriptors of all the space to come
  // are set aside first, so that the file's entry can still be written at the end.
  UDF_EXTENT descriptors;
  bool holding = false;
  uint32_t status2 = 0;
  uint64_t status1 = v->drive ? v->drive->GetStatus(v->drive, &status2) : v->media_status;
  if (v->tree->FileLengthOf(id) == 0 && (status1 & host::status1::BG_FORMAT_OPEN)) {
    uint64_t blocks = DescriptorBlocks(v, GetFree(&v->space, p, kKindUnreserved));
    holding = AllocateData(v, blocks * b, &descriptors, kExtentRecorded, false);
  }
  bool any = false;
  UDF_EXTENT piece;
  for (;;) {
    // The allocator takes no run longer than the free space: the last piece is what is left.
    uint64_t left = uint64_t{GetFree(&v->space, p, kKindUnreserved)} * b;
    if (left == 0 ||
        !AllocateData(v, std::min<uint64_t>(kStreamPiece, left), &piece, kExtentAllocated, false))
      break;
    if (!AppendToStream(v, id, piece)) break;
    any = true;
    if (holding) {
      AddPendingFrees(&v->space, Chain({descriptors}));
      holding = false;
    }
  }
  if (holding) AddPendingFrees(&v->space, Chain({descriptors}));
  p->cursor = 0;
  return any || GetFree(&v->space, p, kKindUnreserved) == 0;
}

// Grows the stream file until it covers [offset, offset + length): one run per step, which may
// be shorter than asked.
bool GrowStream(RewriteVolume* v, NodeId id, uint64_t offset, uint64_t length) {
  uint32_t b = v->space.block_size;
  for (;;) {
    uint64_t recorded = v->tree->FileLengthOf(id);
    if (offset + length <= recorded) return true;
    uint64_t end = (recorded + b - 1) / b * b;
    uint64_t missing = offset + length > end ? offset + length - end : 0;
    UDF_EXTENT piece;
    if (missing == 0) {
      // Only the last block's tail is missing: the list grows inside it.
      OpenList list(v->tree.get(), id);
      if (!list.ok() || !v->tree->SetFileLength(list.handle(), offset + length, nullptr))
        return false;
      return list.Close(NODE_DIRTY);
    }
    if (!AllocateData(v, (missing + b - 1) / b * b, &piece, kExtentAllocated)) return false;
    if (!AppendToStream(v, id, piece)) return false;
  }
}

// Reads the node's entry from the medium when that has not happened yet.
bool LoadNode(RewriteVolume* v, NodeId node) {
  v->tree->NamespaceLock();
  UDF_NODE h;
  bool loaded = v->tree->NodeReadHeader(node, &h, nullptr, true) != 0;
  v->tree->NamespaceUnlock();
  return loaded;
}

// Finds the node of a path and reads its entry from the medium when that has not happened yet
// (its size, times and extents come from there).
bool ResolveNode(RewriteVolume* v, PathComponents path, NodeId* node, NodeInfo* info) {
  if (!v->tree->NamespaceGetInfoByPath(path, nullptr, 0, nullptr, info, false, node)) return false;
  return LoadNode(v, *node) && v->tree->NamespaceGetInfo(*node, nullptr, 0, nullptr, info, false) != 0;
}

// The extents of a node's data, its entry block and its descriptor blocks.
UDF_EXTENT_NODE* NodeBlocks(RewriteVolume* v, NodeId node) {
  std::vector<UDF_EXTENT> all;
  UDF_EXTENT icb;
  if (v->tree->NodeGetIcb(node, &icb, nullptr, nullptr) && icb.Type() == kExtentRecorded &&
      icb.Length() != 0)
    all.push_back(icb);
  OpenList list(v->tree.get(), node);
  if (list.ok()) {
    uint32_t count = v->tree->FileHandleExtentCount(list.handle());
    for (uint32_t i = 0; i < count; ++i) {
      UDF_EXTENT e;
      if (v->tree->FileHandleGetExtent(list.handle(), i, &e) && !e.IsEmbedded() &&
          e.Type() != kExtentUnallocated) {
        e.SetLength(static_cast<uint32_t>(
            (uint64_t{e.Length()} + v->space.block_size - 1) / v->space.block_size *
            v->space.block_size));
        all.push_back(e);
      }
    }
    for (uint32_t i = 0; i < list.handle()->aed_count; ++i) {
      uint32_t block = 0;
      if (!v->tree->AedListGet(list.handle(), i, &block)) continue;
      UDF_EXTENT one;
      one.block = block;
      one.partition = icb.partition;
      one.SetLength(v->space.block_size);
      all.push_back(one);
    }
  }
  return Chain(all);
}

bool DeleteNode(RewriteVolume* v, PathComponents path, bool directory, uint32_t mask) {
  if (!BeginChange(v, 0)) return false;
  NodeId node = 0;
  NodeInfo info;
  if (!ResolveNode(v, path, &node, &info) || node == v->tree->NamespaceRoot()) return false;
  if (directory) {
    if (info.kind != kNodeDirectory) return false;
    uint32_t slots = v->tree->NodeChildCount(node);
    for (uint32_t i = 0; i < slots; ++i) {
      NodeId child = 0;
      if (v->tree->NodeGetChild(node, i, &child) && child) return false;
    }
  } else {
    if (info.kind != kNodeFile) return false;
    // A read-only file is never deleted; hidden and system ones only when the mask allows.
    if (info.attributes & kAttrReadOnly) return false;
    if ((info.attributes & (kAttrHidden | kAttrSystem)) & ~mask) return false;
    if (IsOpen(v, node)) return false;
  }
  UDF_EXTENT_NODE* blocks = NodeBlocks(v, node);
  v->tree->UnmarkNodeDirty(node);
  if (!v->tree->NamespaceDeletePath(path)) {
    ExtentChainFree(blocks);
    return false;
  }
  // The blocks return to the bitmap after the flush that wrote the parent without the entry.
  AddPendingFrees(&v->space, blocks);
  if (node == v->stream_file) v->stream_file = 0;
  if (directory) {
    if (v->lvid_dirs) --v->lvid_dirs;
  } else if (v->lvid_files) {
    --v->lvid_files;
  }
  return true;
}

}  // namespace

void ProcessWriteErrors(RewriteVolume* v) {
  if (!v->io_state.write_failed) return;
  if (v->process_write_errors) {
    v->process_write_errors(v);
    return;
  }
  // Without a relocation pass the parked packets cannot be placed elsewhere: the volume stops
  // taking writes so that nothing is built on data that did not reach the medium.
  if (v->io) {
    std::vector<UdfFrame*> parked = v->io->ParkedFrames();
    if (!parked.empty()) {
      v->space.read_only = true;
      v->io_state.content_read_only = true;
      v->io_state.writes_lost = true;
      v->ReportException(kOpResultWriteFailure);
    }
    for (UdfFrame* f : parked) v->io->DropParkedFrame(f);
  }
  v->io_state.write_failed = false;
}

bool BeginChange(RewriteVolume* v, uint32_t reserve) {
  ProcessWriteErrors(v);
  // The medium may have become write-protected; a volume refused at mount stays refused.
  if (!v->io || !v->io->IsWritable()) v->space.writable = false;
  if (!CheckFreeSpace(&v->space, reserve)) return false;
  if (v->drive) host::ResetAutoFlush(v->drive);
  if (v->lvid_state == kLvidClose) {
    // The medium says "open" before anything changes: no change is written before it.
    if (!WriteLVIS(v, v->integrity, kLvidOpen)) return false;
    v->io->FlushFrames();
    v->io->WaitIdle();
    // A failed write is moved now; a volume that could not take it takes no change.
    ProcessWriteErrors(v);
    if (v->space.read_only) return false;
    v->io->FlushFrames();
    v->io->WaitIdle();
  }
  return true;
}

NodeId FileOpen(RewriteVolume* v, PathComponents path) {
  VolumeGuard g(v);
  ProcessWriteErrors(v);
  NodeId node = 0;
  NodeInfo info;
  NodeId id = 0;
  if (ResolveNode(v, path, &node, &info) && info.kind == kNodeFile &&
      !(info.attributes & kAttrNonAllocatable)) {
    auto& f = v->open_files[node];
    if (f.count++ == 0) f.modification_time = info.modification_time;
    id = node;
  }
  DiagWriteString(v->space.trace, "Open(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, "):%x\n", id);
  return id;
}

namespace {
NodeId CreateLocked(RewriteVolume* v, PathComponents path, uint32_t time);
}  // namespace

NodeId FileCreate(RewriteVolume* v, PathComponents path, uint32_t time) {
  VolumeGuard g(v);
  NodeId node = CreateLocked(v, path, time);
  DiagWriteString(v->space.trace, "Create(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, ",%x):%x\n", time, node);
  return node;
}

namespace {

NodeId CreateLocked(RewriteVolume* v, PathComponents path, uint32_t time) {
  NodeId existing = 0;
  if (!v->tree->NamespaceNameFits(path) || !v->tree->NamespaceParentIsDirectory(path) ||
      v->tree->NamespaceResolve(path, &existing) || !BeginChange(v, kCreateReserve))
    return 0;
  UDF_EXTENT icb;
  icb.SetLength(v->space.block_size);
  icb.SetType(kExtentUnallocated);
  icb.block = 0xFFFFFFFFu;
  icb.partition = 0;
  NodeId node = 0;
  bool failure = false;
  uint64_t unique = TakeUniqueId(v);
  if (!v->tree->NamespaceCreate(path, kNodeFile, kAttrArchive, time, time, 0, unique, icb, &node,
                                &failure, true)) {
    if (failure) Report(v, kOpResultNoResources);
    return 0;
  }
  v->open_files[node] = RewriteVolume::OpenFile{1, time};
  ++v->lvid_files;
  return node;
}

}  // namespace

namespace {

// The time update of Close and Commit: the modification time as an own change.
void CommitTime(RewriteVolume* v, NodeId id, const uint32_t* time) {
  ProcessWriteErrors(v);
  auto it = v->open_files.find(id);
  if (it == v->open_files.end() || !time || !v->Writable()) return;
  NodeInfo info;
  if (!v->tree->NamespaceGetInfo(id, nullptr, 0, nullptr, &info, false)) return;
  if (info.modification_time == *time) return;
  v->tree->SetNodeInfo(id, 0xFF, kAttrArchive, nullptr, time, nullptr, nullptr, nullptr, true);
}

void TraceIdTime(RewriteVolume* v, const char* what, NodeId id, const uint32_t* time) {
  if (time) DiagPrintf(v->space.trace, "%s(%x,%x)\n", what, id, *time);
  else DiagPrintf(v->space.trace, "%s(%x,NULL)\n", what, id);
}

}  // namespace

void FileCommit(RewriteVolume* v, NodeId id, const uint32_t* time) {
  VolumeGuard g(v);
  CommitTime(v, id, time);
  TraceIdTime(v, "Commit", id, time);
}

void FileClose(RewriteVolume* v, NodeId id, const uint32_t* time) {
  VolumeGuard g(v);
  CommitTime(v, id, time);
  TraceIdTime(v, "Close", id, time);
  auto it = v->open_files.find(id);
  if (it == v->open_files.end()) return;
  if (--it->second.count == 0) v->open_files.erase(it);
}

bool FileDelete(RewriteVolume* v, PathComponents path, uint32_t mask) {
  VolumeGuard g(v);
  bool ok = DeleteNode(v, path, false, mask);
  DiagWriteString(v->space.trace, "Delete(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, ",%x):%d\n", mask, ok ? 1 : 0);
  return ok;
}

bool DirDelete(RewriteVolume* v, PathComponents path) {
  VolumeGuard g(v);
  bool ok = DeleteNode(v, path, true, 0);
  DiagWriteString(v->space.trace, "DeleteDir(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, "):%d\n", ok ? 1 : 0);
  return ok;
}

bool FileRename(RewriteVolume* v, PathComponents new_path, PathComponents old_path) {
  VolumeGuard g(v);
  bool oom = false;
  bool ok = BeginChange(v, 0) && v->tree->NamespaceRename(new_path, old_path, &oom) != 0;
  if (oom) Report(v, kOpResultNoResources);
  DiagWriteString(v->space.trace, "Rename(");
  TracePath(v, new_path);
  DiagWriteChar(v->space.trace, ',');
  TracePath(v, old_path);
  DiagPrintf(v->space.trace, "):%d\n", ok ? 1 : 0);
  return ok;
}

bool FileRead(RewriteVolume* v, NodeId id, uint64_t offset, uint8_t* buffer, uint32_t length) {
  VolumeGuard g(v);
  ProcessWriteErrors(v);
  uint64_t start = offset;
  uint32_t total = length;
  bool ok = IsOpen(v, id);
  while (length > 0 && ok) {
    if (id == v->stream_file) {
      uint64_t recorded = v->tree->FileLengthOf(id);
      if (offset >= recorded) {
        // Space freed since streaming began counts as the stream file's, not yet written.
        ok = offset + length <= StreamSize(v, id, recorded);
        if (ok) std::memset(buffer, 0, length);
        break;
      }
    }
    FILE_EXTENT_ENTRY entry;
    {
      OpenList list(v->tree.get(), id);
      if (!list.ok() || v->tree->FileExtentFind(list.handle(), offset, &entry) != 1) {
        ok = false;
        break;
      }
    }
    uint64_t in = offset - entry.offset;
    if (in >= entry.extent.Length()) {
      ok = false;
      break;
    }
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(entry.extent.Length() - in, length));
    ok = v->io->ReadExtent(entry.extent, static_cast<uint32_t>(in), n, buffer, kFrameData,
                           entry.extent.block);
    if (ok) {
      // Data moved by the write-error recovery meanwhile is read again from its new place.
      FILE_EXTENT_ENTRY again;
      OpenList list(v->tree.get(), id);
      if (list.ok() && v->tree->FileExtentFind(list.handle(), offset, &again) == 1 &&
          again.extent.block != entry.extent.block) {
        list.Close(kKeepState);
        ok = v->io->ReadExtent(again.extent, static_cast<uint32_t>(offset - again.offset), n,
                               buffer, kFrameData, again.extent.block);
      }
    } else {
      DiagPrintf(v->space.trace, " Read(%x) from %x:%d+%x+%llx):FAILED\n", id,
                 entry.extent.block, entry.extent.partition, entry.extent.Length(), Ull(in));
    }
    buffer += n;
    offset += n;
    length -= n;
  }
  DiagPrintf(v->space.trace, "  -Read(%x,%08x%08x,%08x):%x \n", id,
             static_cast<uint32_t>(start >> 32), static_cast<uint32_t>(start), total, ok ? 1 : 0);
  return ok;
}

bool FileWrite(RewriteVolume* v, NodeId id, uint64_t offset, const uint8_t* buffer,
               uint64_t length) {
  VolumeGuard g(v);
  if (!IsOpen(v, id) || !BeginChange(v, 0)) return false;
  ++v->write_count;
  uint32_t b = v->space.block_size;
  uint64_t start = offset, total = length;
  bool ok = id != v->stream_file || length == 0 || GrowStream(v, id, offset, length);
  while (length > 0 && ok) {
    if (!MoveDataOut(v, id)) {
      ok = false;
      break;
    }
    OpenList list(v->tree.get(), id);
    FILE_EXTENT_ENTRY entry;
    if (!list.ok() || v->tree->FileExtentFind(list.handle(), offset / b * b, &entry) != 1 ||
        entry.extent.IsEmbedded()) {
      ok = false;
      break;
    }
    uint32_t type = entry.extent.Type();
    if (type == kExtentRecorded || type == kExtentAllocated) {
      ok = OverwriteInPlace(v, &list, entry, &offset, &buffer, &length);
      if (ok && type == kExtentAllocated && buffer) list.Close(NODE_DIRTY);
    } else if (!buffer) {
      uint64_t end = entry.offset + entry.extent.Length();
      if (offset + length > end) {
        length -= end - offset;
        offset = end;
      } else {
        // A zero write that ends inside a hole has nothing to write: done.
        length = 0;
      }
    } else {
      ok = AppendPiece(v, &list, entry, &offset, &buffer, &length);
    }
  }
  if (ok) {
    v->tree->SetNodeInfo(id, 0xFF, kAttrArchive, nullptr, nullptr, nullptr, nullptr, nullptr,
                         true);
  }
  --v->write_count;
  DiagPrintf(v->space.trace, "-Write(%x,%llx,%llx):%s\n", id, Ull(start), Ull(total),
             ok ? "Ok" : "Error");
  return ok;
}

uint64_t FileGetSize(RewriteVolume* v, NodeId id) {
  VolumeGuard g(v);
  uint64_t size = IsOpen(v, id) ? StreamSize(v, id, v->tree->FileLengthOf(id)) : 0;
  DiagPrintf(v->space.trace, "GetSize(%x):%llx\n", id, Ull(size));
  return size;
}

uint32_t DescriptorBlocks(const RewriteVolume* v, uint64_t n) {
  uint64_t b = v->space.block_size;
  uint64_t per = kMaxExtentLength / b;
  uint64_t d = (n + per - 1) / per * 16;
  uint64_t h = v->udf_revision < 0x0200 ? kFeHeader : kEfeHeader;
  if (b >= d + h) return 1;
  uint64_t e = (d + h) / (b - 40);
  return static_cast<uint32_t>((h + b + d + 40 * e - 1) / b);
}

namespace {
bool SetSizeLocked(RewriteVolume* v, NodeId id, uint64_t size);
}  // namespace

bool FileSetSize(RewriteVolume* v, NodeId id, uint64_t size) {
  VolumeGuard g(v);
  bool ok = SetSizeLocked(v, id, size);
  DiagPrintf(v->space.trace, "SetSize(%x,%llx):%d\n", id, Ull(size), ok ? 1 : 0);
  return ok;
}

namespace {

bool SetSizeLocked(RewriteVolume* v, NodeId id, uint64_t size) {
  if (!IsOpen(v, id)) return false;
  uint32_t b = v->space.block_size;
  bool stream = id == v->stream_file;
  if (size == kAllSizes) {
    // The medium says "open" before the stream file takes the space.
    if (v->stream_file != 0 && !stream) return false;
    return BeginChange(v, 0) && StartStreaming(v, id);
  }
  if (!BeginChange(v, stream ? 0 : kSizeReserve)) return false;
  uint64_t old = v->tree->FileLengthOf(id);
  if (size == old) return true;
  if (size < old) {
    if (!MoveDataOut(v, id)) return false;
    OpenList list(v->tree.get(), id);
    if (!list.ok()) return false;
    UDF_EXTENT_NODE* cut = nullptr;
    bool ok = v->tree->SetFileLength(list.handle(), size, &cut) != 0;
    AddPendingFrees(&v->space, cut);
    return list.Close(NODE_DIRTY) && ok;
  }
  uint64_t new_blocks = (size + b - 1) / b, old_blocks = (old + b - 1) / b;
  uint64_t need = new_blocks - old_blocks + kSizeReserve;
  if (need > 0xFFFFFFFFu) return false;
  // Two tries: a flush between them returns the space that deleted and cut files gave up.
  for (int attempt = 0;; ++attempt) {
    bool grown = CheckFreeSpace(&v->space, static_cast<uint32_t>(need)) && MoveDataOut(v, id);
    if (grown) {
      OpenList list(v->tree.get(), id);
      grown = list.ok() && v->tree->SetFileLength(list.handle(), size, nullptr) != 0;
      grown = list.Close(NODE_DIRTY) && grown;
    }
    if (grown) break;
    if (attempt == 1) {
      // A length set before a refused reservation goes back.
      OpenList list(v->tree.get(), id);
      UDF_EXTENT_NODE* cut = nullptr;
      if (list.ok() && list.handle()->header.total != old)
        v->tree->SetFileLength(list.handle(), old, &cut);
      AddPendingFrees(&v->space, cut);
      return false;
    }
    FlushVolume(v);
  }
  OpenList list(v->tree.get(), id);
  if (!list.ok()) return false;
  bool ok = true;
  {
    uint64_t at = old_blocks * b;
    while (ok && at < size) {
      UDF_EXTENT e;
      uint64_t want = std::min<uint64_t>((size - at + b - 1) / b * b, kMaxPiece / b * b);
      if (!AllocateData(v, want, &e, kExtentAllocated)) {
        ok = false;
        break;
      }
      if (at + e.Length() > size) {
        uint64_t keep = size - at;
        uint64_t keep_blocks = (keep + b - 1) / b;
        if (e.Length() / b > keep_blocks) {
          UDF_EXTENT spare = e;
          spare.block = e.block + static_cast<uint32_t>(keep_blocks);
          spare.SetLength(static_cast<uint32_t>(e.Length() - keep_blocks * b));
          AddPendingFrees(&v->space, Chain({spare}));
        }
        e.SetLength(static_cast<uint32_t>(keep));
      }
      UDF_EXTENT_NODE* replaced = nullptr;
      if (!v->tree->FileReplaceRange(list.handle(), at, e, &replaced)) {
        e.SetLength(static_cast<uint32_t>((uint64_t{e.Length()} + b - 1) / b * b));
        AddPendingFrees(&v->space, Chain({e}));
        ok = false;
        break;
      }
      AddPendingFrees(&v->space, replaced);
      at += e.Length();
    }
    if (!ok) {
      // Back to the old size; what was allocated goes back.
      UDF_EXTENT_NODE* cut = nullptr;
      v->tree->SetFileLength(list.handle(), old, &cut);
      AddPendingFrees(&v->space, cut);
    }
    ok = list.Close(NODE_DIRTY) && ok;
  }
  return ok;
}

}  // namespace

namespace {
bool CreateDirLocked(RewriteVolume* v, PathComponents path, uint32_t time);
}  // namespace

bool DirCreate(RewriteVolume* v, PathComponents path, uint32_t time) {
  VolumeGuard g(v);
  bool ok = CreateDirLocked(v, path, time);
  DiagWriteString(v->space.trace, "CreateDir(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, ",%x):%d\n", time, ok ? 1 : 0);
  return ok;
}

namespace {

bool CreateDirLocked(RewriteVolume* v, PathComponents path, uint32_t time) {
  NodeId existing = 0;
  if (!v->tree->NamespaceNameFits(path) || !v->tree->NamespaceParentIsDirectory(path) ||
      v->tree->NamespaceResolve(path, &existing) || !BeginChange(v, kCreateReserve))
    return false;
  UDF_EXTENT icb;
  icb.SetLength(v->space.block_size);
  icb.SetType(kExtentUnallocated);
  icb.block = 0xFFFFFFFFu;
  icb.partition = 0;
  NodeId node = 0;
  bool failure = false;
  uint64_t unique = TakeUniqueId(v);
  bool ok = v->tree->NamespaceCreate(path, kNodeDirectory, kAttrArchive, time, time, 0, unique,
                                     icb, &node, &failure, true) != 0;
  if (!ok && failure) Report(v, kOpResultNoResources);
  if (ok) ++v->lvid_dirs;
  return ok;
}

}  // namespace

bool PathExists(RewriteVolume* v, PathComponents path) {
  VolumeGuard g(v);
  NodeId node = 0;
  bool ok = v->tree->NamespaceResolve(path, &node) != 0;
  DiagWriteString(v->space.trace, "Exists(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, "):%d\n", ok ? 1 : 0);
  return ok;
}

bool GetAttribs(RewriteVolume* v, PathComponents path, char16_t* name, uint32_t count,
                char16_t* short_name, FileAttributes* out) {
  VolumeGuard g(v);
  NodeInfo info;
  NodeId node = 0;
  bool ok = ResolveNode(v, path, &node, &info) &&
            v->tree->NamespaceGetInfo(node, name, count, nullptr, &info, false);
  DiagWriteString(v->space.trace, "GetAttribs(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, "):%d\n", ok ? 1 : 0);
  if (!ok) return false;
  if (short_name) short_name[0] = 0;
  out->attributes = info.attributes;
  if (info.kind == kNodeDirectory) out->attributes |= kAttrDirectory;
  if (IsOpen(v, node)) out->attributes |= kAttrOpen;
  out->creation_time = info.creation_time;
  out->modification_time = info.modification_time;
  out->size = StreamSize(v, node, info.size);
  return true;
}

bool SetAttribs(RewriteVolume* v, PathComponents path, uint8_t keep, uint8_t set) {
  VolumeGuard g(v);
  bool ok = BeginChange(v, 0) &&
            v->tree->NamespaceSetAttributes(path, keep, set, nullptr, nullptr) != 0;
  DiagWriteString(v->space.trace, "SetAttribs(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, ",%x,%x):%d\n", keep, set, ok ? 1 : 0);
  return ok;
}

bool InitFind(RewriteVolume* v, PathComponents path, uint32_t* directory, uint32_t* position) {
  VolumeGuard g(v);
  NodeInfo info;
  NodeId node = 0;
  bool ok = ResolveNode(v, path, &node, &info) && info.kind == kNodeDirectory;
  if (ok) {
    *directory = node;
    *position = 0;
  }
  DiagWriteString(v->space.trace, "InitFind(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, ",%x,0):%d\n", ok ? node : 0, ok ? 1 : 0);
  return ok;
}

namespace {

bool FindNextLocked(RewriteVolume* v, uint32_t directory, uint32_t* position, char16_t* name,
                    uint32_t count, char16_t* short_name, FileAttributes* out) {
  for (;;) {
    NodeInfo info;
    NodeId child = 0;
    if (!v->tree->NamespaceGetChildInfo(directory, (*position)++, name, count, nullptr, &info,
                                        false, &child))
      return false;
    if (child == 0) continue;
    // A child whose entry cannot be read is still listed, with what its parent's identifier
    // says of it; opening it reports the damage.
    LoadNode(v, child);
    if (!v->tree->NamespaceGetInfo(child, name, count, nullptr, &info, false)) return false;
    if (info.attributes & kAttrNonAllocatable) continue;
    if (short_name) short_name[0] = 0;
    out->attributes = info.attributes;
    if (info.kind == kNodeDirectory) out->attributes |= kAttrDirectory;
    out->creation_time = info.creation_time;
    out->modification_time = info.modification_time;
    out->size = StreamSize(v, child, info.size);
    return true;
  }
}

}  // namespace

bool FindNext(RewriteVolume* v, uint32_t directory, uint32_t* position, char16_t* name,
              uint32_t count, char16_t* short_name, FileAttributes* out) {
  VolumeGuard g(v);
  uint32_t from = *position;
  bool ok = FindNextLocked(v, directory, position, name, count, short_name, out);
  DiagPrintf(v->space.trace, "FindNext(%x,%x..%x):%d\n", directory, from, *position, ok ? 1 : 0);
  return ok;
}

bool ParseName(RewriteVolume* v, PathComponents path, host::ParseNameCallback callback,
               void* user) {
  VolumeGuard g(v);
  struct Pass {
    host::ParseNameCallback callback;
    void* user;
  } pass{callback, user};
  bool ok = v->tree->NamespaceWalkPath(
                path,
                [](const char16_t* name, uint32_t, void* u) -> int {
                  auto* p = static_cast<Pass*>(u);
                  return p->callback(name, name, p->user) ? 1 : 0;
                },
                &pass) != 0;
  DiagWriteString(v->space.trace, "ParseName(");
  TracePath(v, path);
  DiagPrintf(v->space.trace, ",%x(%x)):%d\n", callback ? 1u : 0u,
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)), ok ? 1 : 0);
  return ok;
}

void GetMediaInfo(RewriteVolume* v, uint32_t* serial, char16_t* label, uint32_t label_count,
                  char* format_name, uint32_t format_size) {
  VolumeGuard g(v);
  if (serial) *serial = v->file_set_time;
  if (label && label_count) {
    std::u16string text = VolumeLabel(v);
    size_t n = std::min<size_t>(text.size(), label_count - 1);
    std::copy(text.begin(), text.begin() + n, label);
    label[n] = 0;
  }
  if (format_name && format_size) {
    const char* name = "UDF";
    namespace s1 = host::status1;
    if (v->udf_revision == 0x0102) {
      uint32_t status2 = 0;
      uint64_t status = v->drive ? v->drive->GetStatus(v->drive, &status2) : v->media_status;
      name = (status & s1::HARDWARE_DEFECT_MAPPING) && (status & s1::MOUNT_RAINER_DEVICE)
                 ? "UDF EW" : "UDF1.02";
    } else if (v->udf_revision == 0x0200) {
      name = "UDF2.00";
    } else if (v->udf_revision == 0x0201) {
      name = "UDF2.01";
    }
    size_t n = std::min<size_t>(std::strlen(name), format_size - 1);
    std::memcpy(format_name, name, n);
    format_name[n] = 0;
  }
  DiagPrintf(v->space.trace, "GetMediaInfo(%x,", serial ? *serial : 0);
  DiagWriteWideString(v->space.trace, label && label_count ? label : u"");
  DiagPrintf(v->space.trace, ",%x,%s,%x)\n", label_count,
             format_name && format_size ? format_name : "", format_size);
}

bool SetMediaInfo(RewriteVolume* v, const char16_t* label) {
  VolumeGuard g(v);
  bool ok = BeginChange(v, 0) && v->tree->SetVolumeLabel(label) != 0;
  DiagWriteString(v->space.trace, "SetMediaInfo(");
  DiagWriteWideString(v->space.trace, label ? label : u"NULL");
  DiagPrintf(v->space.trace, "):%d\n", ok ? 1 : 0);
  return ok;
}

void GetMediaStats(RewriteVolume* v, host::MediaStats* stats) {
  VolumeGuard g(v);
  *stats = host::MediaStats{};
  uint64_t b = v->space.block_size;
  stats->capacity = uint64_t{v->space.media_blocks} * b;
  Partition* p = Zero(v);
  if (v->Writable() && p) {
    // The blocks of the Non-Allocatable Space file are not capacity.
    const uint64_t unusable = v->non_allocatable_blocks;
    stats->capacity = (uint64_t{p->length} - std::min<uint64_t>(unusable, p->length)) * b;
    uint64_t free = uint64_t{GetFree(&v->space, p, kKindUnreserved)} * b;
    int64_t remaining = static_cast<int64_t>(free) - static_cast<int64_t>(b);
    for (UDF_EXTENT_NODE* n = v->space.pending_frees; n; n = n->next)
      remaining += static_cast<int64_t>((uint64_t{n->extent.Length()} + b - 1) / b * b);
    remaining -= static_cast<int64_t>(32 * b);
    stats->remaining = remaining > 0 ? static_cast<uint64_t>(remaining) : 0;
  }
  stats->used = stats->capacity > stats->remaining ? stats->capacity - stats->remaining : 0;
  DiagPrintf(v->space.trace, "GetMediaStats(T:%llx R:%llx U:%llx\n", Ull(stats->capacity),
             Ull(stats->remaining), Ull(stats->used));
}

// ---- What the name tree asks of its volume ----

void RewriteVolume::StatusChange() {
  if (drive) host::StatusChange(drive);
}

uint32_t RewriteVolume::NodeWriteBlocks(NodeId node) { return FeSize(this, node); }

// A child whose identifier size cannot be told (its entry is not readable) has the directory
// counted afresh.
void RewriteVolume::ChildAdded(NodeId directory, NodeId child) {
  auto known = directory_entry_bytes.find(directory);
  if (known == directory_entry_bytes.end()) return;
  const uint64_t bytes = FidSize(this, child);
  if (bytes != 0) known->second += bytes;
  else directory_entry_bytes.erase(known);
}

void RewriteVolume::ChildRemoved(NodeId directory, NodeId child) {
  auto known = directory_entry_bytes.find(directory);
  if (known == directory_entry_bytes.end()) return;
  const uint64_t bytes = FidSize(this, child);
  if (bytes != 0 && bytes <= known->second) known->second -= bytes;
  else directory_entry_bytes.erase(known);
}

bool RewriteVolume::ChangeNodeReservation(NodeId node, int64_t delta) {
  UDF_EXTENT icb;
  Partition* p = nullptr;
  if (tree->NodeGetIcb(node, &icb, nullptr, nullptr) && icb.partition >= 0)
    p = FindPartition(&space, static_cast<uint16_t>(icb.partition));
  if (!p) return false;
  if (delta < 0) {
    Unreserve(&space, p, static_cast<uint32_t>(-delta));
    return true;
  }
  // The tree is in the middle of changing its dirty list: no flush may run from here.
  ++space.busy_count;
  bool ok = ReserveBlocks(&space, p, static_cast<uint32_t>(delta), false) != 0;
  --space.busy_count;
  return ok;
}

}  // namespace udf::rewrite
