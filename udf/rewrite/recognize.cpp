// Recognition of rewritable UDF volumes.
#include "udf/rewrite/recognize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "udf/rewrite/reader.h"
#include "udf/rewrite/sparing.h"

namespace udf::rewrite {

namespace {

// The anchor places in the order tried: session-relative first, then the absolute ones.
bool FindAnchor(RewriteVolume* v, uint8_t* buffer) {
  const MediaGeometry& g = v->geometry;
  uint32_t last = g.last_block;
  struct Place { bool usable; uint64_t block; } places[] = {
      {last >= 256, static_cast<uint64_t>(g.session_start) + 256},
      {last != 0, static_cast<uint64_t>(last) - 1},
      {last > 256, static_cast<uint64_t>(last) - 257},
      {last > 511, 512},
  };
  for (const Place& place : places) {
    if (v->abort_requested) return false;
    if (!place.usable || place.block >= last) continue;
    if (ReadAnchor(v, static_cast<uint32_t>(place.block), buffer)) return true;
  }
  return false;
}

bool ReadStructures(RewriteVolume* v, uint8_t* buffer) {
  if (!FindAnchor(v, buffer)) return false;
  if (!ReadVolumeSequence(v, v->main_vds, buffer)) {
    if (v->abort_requested) return false;
    // Start again from what the reserve sequence says.
    DropPartitions(&v->space);
    v->sparing_tables.clear();
    if (!ReadVolumeSequence(v, v->reserve_vds, buffer)) return false;
  }
  // Every block inside the partition is read where the sparing tables put it.
  if (!ReadSparingTables(v) || v->abort_requested) return false;
  if (!ReadSpaceBitmap(v) || v->abort_requested) return false;
  if (v->integrity.Length() != 0) {
    if (!ReadVolumeSequence(v, v->integrity, buffer)) return false;
    v->integrity.SetType(0);
  }
  if (!ReadFileSet(v, buffer) || v->abort_requested) return false;
  return ReadRootEntry(v) && !v->abort_requested;
}

// Marks in use every block a loaded node's entry, descriptor blocks and data take.
void MarkNodeBlocks(RewriteVolume* v, NodeId node, const UDF_NODE& h) {
  const uint32_t size = v->geometry.block_size;
  auto mark = [v, size](const UDF_EXTENT& e) {
    if (e.partition < 0 || e.IsEmbedded() || e.Type() == kExtentUnallocated) return;
    MarkInUse(&v->space, static_cast<uint16_t>(e.partition), e.block,
              std::max<uint32_t>(1, BlocksFor(e.Length(), size)));
  };
  if (h.icb.Type() == kExtentRecorded) mark(h.icb);
  FileHandle handle;
  if (!v->tree->FileHandleOpen(node, &handle)) return;
  for (uint32_t i = 0; i < v->tree->FileHandleExtentCount(&handle); ++i) {
    UDF_EXTENT e;
    if (v->tree->FileHandleGetExtent(&handle, i, &e)) mark(e);
  }
  for (uint32_t i = 0; i < handle.aed_count; ++i) {
    uint32_t block = 0;
    if (!v->tree->AedListGet(&handle, i, &block)) continue;
    UDF_EXTENT one;
    one.block = block;
    one.partition = h.icb.partition;
    one.SetLength(size);
    mark(one);
  }
  v->tree->FileHandleClose(&handle, kKeepState);
}

// A volume whose integrity descriptor was left open may hold any mix of what its last changes
// wrote. Every node is read; an entry that cannot be read (never written, or a stale entry of
// another file) costs that entry alone: it leaves its directory, which is written without it.
// The space bitmap on the medium may be older than the tree, so every block the tree uses is
// taken out of the free space before anything is allocated. Blocks the bitmap holds that the
// tree does not use stay held: nothing is given out twice.
bool RecoverTree(RewriteVolume* v) {
  UdfNamespace* t = v->tree.get();
  struct Level {
    NodeId directory;
    uint32_t next_slot;
  };
  t->NamespaceLock();
  UDF_NODE h;
  bool ok = t->NodeReadHeader(t->NamespaceRoot(), &h, nullptr, true) != 0;
  if (ok) MarkNodeBlocks(v, t->NamespaceRoot(), h);
  std::vector<Level> stack;
  if (ok) stack.push_back({t->NamespaceRoot(), 0});
  uint32_t lost = 0;
  std::vector<NodeId> changed;
  while (ok && !stack.empty()) {
    if (v->abort_requested) {
      ok = false;
      break;
    }
    Level& top = stack.back();
    NodeId child = 0;
    if (!t->NodeGetChild(top.directory, top.next_slot, &child)) {
      stack.pop_back();
      continue;
    }
    ++top.next_slot;
    if (child == 0) continue;
    if (!t->NodeReadHeader(child, &h, nullptr, true)) {
      t->NodeRemoveChild(top.directory, child);
      t->NodeDiscard(child);
      changed.push_back(top.directory);
      ++lost;
      continue;
    }
    MarkNodeBlocks(v, child, h);
    if (h.kind == kNodeDirectory) {
      if (stack.size() >= kMaxTreeDepth) {
        ok = false;  // deeper than any real tree: damaged
        break;
      }
      stack.push_back({child, 0});
    }
  }
  if (!v->space.writable || v->space.read_only) {
    // A volume that takes no writes keeps its repairs in memory only.
    for (NodeId d : changed) t->UnmarkNodeDirty(d);
    v->space.bitmap_dirty = false;
  }
  t->NamespaceUnlock();
  DiagPrintf(v->space.trace, " Recovery mount: %u unreadable entries dropped\n", lost);
  return ok;
}

bool Exists(RewriteVolume* v, PathComponents path) {
  NodeInfo info;
  return v->tree && v->tree->NamespaceGetInfoByPath(path, nullptr, 0, nullptr, &info, false,
                                                    nullptr) != 0;
}

}  // namespace

bool IsIso9660(RewriteVolume* v, uint8_t* buffer) {
  if (!v->source->Read(v->geometry.session_start + 16, 1, buffer)) return false;
  return buffer[0] == 1 && std::memcmp(buffer + 1, "CD001", 5) == 0 && buffer[6] == 1 &&
         buffer[7] == 0;
}

bool HasDvdVideoOrAudio(RewriteVolume* v) {
  const char16_t* video[] = {u"VIDEO_TS", u"VIDEO_TS.IFO", nullptr};
  const char16_t* audio[] = {u"AUDIO_TS", u"AUDIO_TS.IFO", nullptr};
  return Exists(v, video) || Exists(v, audio);
}

bool HasDvdVr(RewriteVolume* v) {
  const char16_t* vr[] = {u"DVD_RTAV", u"VR_MANGR.IFO", nullptr};
  return Exists(v, vr);
}

bool CountNonAllocatable(RewriteVolume* v) {
  v->non_allocatable_blocks = 0;
  NodeId node = 0;
  FileHandle h;
  if (!FindNonAllocatable(v, &node) || !v->tree->FileHandleOpen(node, &h)) return false;
  const Partition* p0 = FindPartition(&v->space, 0);
  const uint64_t block_size = std::max<uint32_t>(1, v->space.block_size);
  uint64_t blocks = 0;
  UDF_EXTENT e;
  for (uint32_t i = 0; p0 && i < v->tree->FileHandleExtentCount(&h); ++i) {
    if (!v->tree->FileHandleGetExtent(&h, i, &e)) break;
    if (e.partition != 0 || e.block >= p0->length) continue;
    blocks += std::min<uint64_t>((e.Length() + block_size - 1) / block_size, p0->length - e.block);
  }
  v->tree->FileHandleClose(&h, kKeepState);
  v->non_allocatable_blocks = static_cast<uint32_t>(std::min<uint64_t>(blocks, p0 ? p0->length : 0));
  DiagPrintf(v->space.trace, " Non-allocatable blocks: %u\n", v->non_allocatable_blocks);
  return true;
}

bool Recognize(RewriteVolume* v, bool* accepted) {
  *accepted = false;
  if (!v->source) return true;
  // A mount whose time ran out reads nothing and takes nothing.
  if (v->mount_timed_out && v->mount_timed_out()) return true;
  v->geometry = v->source->Geometry();
  if (v->geometry.block_size < 512) return true;
  v->space.block_size = v->geometry.block_size;
  v->space.packet_blocks = v->geometry.packet_blocks;
  v->space.media_blocks = v->geometry.last_block;
  v->space.hardware_defect_mapping = v->geometry.optical_ram;
  std::vector<uint8_t> buffer(v->geometry.block_size);
  bool ok = ReadStructures(v, buffer.data()) && !v->abort_requested;
  if (ok && v->lvid_state == kLvidOpen) {
    // Not closed: the counts and the space bitmap may be stale; the whole tree is read.
    if (v->notify) v->notify(kNoticeRecoveryMountStarted);
    DiagPrintf(v->space.trace, " Recovery mount: reading the whole tree\n");
    ok = RecoverTree(v) && !v->abort_requested;
  }
  // Blocks kept out of use (defects, spare area) do not count as the volume's capacity.
  NodeId non_allocatable = 0;
  if (ok && !(v->mount_timed_out && v->mount_timed_out()) && FindNonAllocatable(v, &non_allocatable))
    CountNonAllocatable(v);
  bool declined =
      (v->policy.dont_mount_iso_bridged && v->udf_revision == 0x0102 &&
       IsIso9660(v, buffer.data()) && HasDvdVideoOrAudio(v)) ||
      (!v->policy.mount_any_version &&
       (v->udf_revision < kLowestRevision || v->udf_revision > kHighestRevision)) ||
      (v->policy.only_mount_dash_vr && !HasDvdVr(v));
  *accepted = ok && !declined;
  DiagPrintf(v->space.trace, " Recognize: read %s, revision %x, %s\n", ok ? "ok" : "failed",
             v->udf_revision, *accepted ? "accepted" : "declined");
  return true;
}

}  // namespace udf::rewrite
