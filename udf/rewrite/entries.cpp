// File entry and directory writers of the rewritable formatter.
#include "udf/rewrite/entries.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/rewrite/writers.h"

namespace udf::rewrite {

using platform::Get32;
using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

namespace {

// Writes a node's file entry with its allocation descriptors and, for a directory, the identifiers
// that make up its data. WriteFE takes the tree lock, places the entry's block, fills the common
// fields and passes the buffer to the file or directory path. That path adds descriptors through
// AdWriter, which spills into AED blocks when the entry is full. AED blocks and directory data are
// written and waited for before the entry that names them. Blocks a write replaces go to the
// volume's pending frees, and the handle's AED list takes the new ones.
constexpr uint32_t kFidFixed = 38;
constexpr uint32_t kAedHeader = 24;
constexpr uint32_t kMaxDescriptorExtent = 65536;
constexpr uint32_t kPermissionsBase = 0x35AD;
constexpr uint32_t kPermissionsWrite = 0x842;

// Holds the namespace lock for the life of a write.
class TreeLock {
 public:
  // WriteFE holds this lock while the FidSize and MakeFid calls beneath it take it again, so the
  // namespace lock has to be re-entrant within a thread.
  explicit TreeLock(UdfNamespace* ns) : ns_(ns) { ns_->NamespaceLock(); }
  ~TreeLock() { ns_->NamespaceUnlock(); }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  UdfNamespace* ns_;
};

// The older entry carries its creation time in an attribute that BuildEntry writes each time, so
// its size counts here. LayoutOf leaves it out, because its users add the attribute length stored
// in the entry.
uint32_t HeaderSize(const RewriteVolume* v) {
  return v->udf_revision >= 0x0200 ? kEfeHeader : kFeHeader + kFeEaLength;
}

bool ReadHeader(RewriteVolume* v, NodeId node, UDF_NODE* h, bool load = false) {
  return v->tree->NodeReadHeader(node, h, nullptr, load) != 0;
}

std::u16string NodeName(RewriteVolume* v, NodeId node, const UDF_NODE& h) {
  char16_t name[kMaxNodeName + 1] = {};
  v->tree->NodeCopyName(node, h, name, kMaxNodeName + 1);
  return std::u16string(name);
}

// One block (or a run) for a descriptor in the ICB's partition.
bool AllocateDescriptor(RewriteVolume* v, int16_t partition, uint32_t bytes, UDF_EXTENT* out,
                        bool shorter_ok) {
  if (partition < 0) return false;
  Partition* p = FindPartition(&v->space, static_cast<uint16_t>(partition));
  if (!p) return false;
  uint32_t block = 0, got = 0;
  if (!AllocateRun(&v->space, p, bytes, &block, shorter_ok ? &got : nullptr, kKindReserved,
                   false, true))
    return false;
  out->length_word = 0;
  out->SetLength(shorter_ok ? got : bytes);
  out->block = block;
  out->partition = partition;
  // A run of no length counts as failure; otherwise the allocation loop in WriteDirectory could
  // spin without progress.
  return out->Length() != 0;
}

// Gives the node a block when it has none yet.
bool PlaceIcb(RewriteVolume* v, NodeId node, UDF_EXTENT* icb) {
  // A recorded ICB keeps its block. Otherwise one is taken in the ICB's own partition and stored
  // in the node, so a directory's identifier and the child's later entry agree on the place,
  // whichever is made first.
  if (icb->Type() == kExtentRecorded) return true;
  UDF_EXTENT placed;
  if (!AllocateDescriptor(v, icb->partition, icb->Length(), &placed, false)) return false;
  *icb = placed;
  return v->tree->NodeSetIcb(node, placed) != 0;
}

uint32_t Pad4(uint32_t n) { return (n + 3) & ~3u; }

// Waits until every write queued so far has reached the medium (or failed and been parked).
void WaitForWrites(RewriteVolume* v) {
  v->io->FlushFrames();
  v->io->WaitIdle();
}

// True means the frame list took the data, which may still be queued; a caller that depends on the
// order calls WaitForWrites.
bool WriteBlockOut(RewriteVolume* v, const UDF_EXTENT& extent, const uint8_t* data,
                   uint32_t length) {
  ExtentFrameList* list = v->io->OpenExtent(extent, true, kFrameEntry, extent.block, length);
  if (!list) return false;
  bool ok = list->ListWrite(0, length, data);
  list->ListRelease();
  return ok;
}

// Tags and writes one descriptor block: the entry itself or an AED.
bool WriteIcbBlock(RewriteVolume* v, bool entry, const UDF_EXTENT& extent, uint8_t* buffer) {
  uint32_t size = v->space.block_size;
  if (entry) {
    if (v->udf_revision < 0x0200) {
      // The attribute header's tag is made first because it lies within the bytes the entry's own
      // tag covers. Both length fields must be final by now, since they set how far that tag
      // reaches.
      MakeTag(v, buffer + kFeHeader, kTagEahd, extent.block, 24);
      MakeTag(v, buffer, kTagFe, extent.block, kFeHeader + Get32(buffer, 168) + Get32(buffer, 172));
    } else {
      MakeTag(v, buffer, kTagEfe, extent.block, kEfeHeader + Get32(buffer, 208) + Get32(buffer, 212));
    }
  } else {
    // The tag of an AED covers its 24-byte header up to revision 0x0200 and its descriptors as
    // well after that: two of them at 0x0201 make 24 + 32 = 56.
    uint32_t ad = Get32(buffer, 20);
    MakeTag(v, buffer, kTagAed, extent.block, v->udf_revision <= 0x0200 ? 24 : 24 + ad);
  }
  UDF_EXTENT one = extent;
  one.length_word = 0;
  one.SetLength(size);
  return WriteBlockOut(v, one, buffer, size);
}

// The defaults fit the older entry. From revision 0x0200 LayoutOf replaces all but the information
// length's offset, which is 56 in both. `header` stops before the attributes, so descriptors begin
// at `header` plus the stored attribute length.
struct EntryLayout {
  uint32_t information = 56;  // offsets of the fields that differ between FE and EFE
  uint32_t object_size = 0;   // 0: none
  uint32_t blocks_recorded = 64;
  uint32_t ea_length = 168;
  uint32_t ad_length = 172;
  uint32_t header = kFeHeader;
};

EntryLayout LayoutOf(const RewriteVolume* v) {
  EntryLayout l;
  if (v->udf_revision >= 0x0200) {
    l.object_size = 64;
    l.blocks_recorded = 72;
    l.ea_length = 208;
    l.ad_length = 212;
    l.header = kEfeHeader;
  }
  return l;
}

// Fills what does not depend on the data and relies on a zeroed buffer for the fields it skips.
// Lengths, block counts, descriptors and the tag are added later; the link count and descriptor
// form set here may be overwritten then.
void BuildEntry(RewriteVolume* v, const UDF_NODE& h, uint8_t* e) {
  bool extended = v->udf_revision >= 0x0200;
  Put32(e, 16, 0);
  Put16(e, 20, 4);
  Put16(e, 24, 1);
  Put8(e, 27, h.kind == kNodeDirectory ? 4 : 5);
  uint16_t flags = 1;  // long_ad
  if (h.attributes & kAttrArchive) flags |= 0x20;
  if (h.attributes & kAttrSystem) flags |= 0x400;
  Put16(e, 34, flags);
  Put32(e, 36, 0xFFFFFFFFu);
  Put32(e, 40, 0xFFFFFFFFu);
  // A read-only node gets the base alone; others also get the write bits: 0x35AD | 0x842 = 0x3DEF.
  Put32(e, 44, kPermissionsBase | ((h.attributes & kAttrReadOnly) ? 0 : kPermissionsWrite));
  Put16(e, 48, 1);
  uint64_t unique = h.unique_id == kUnknownUniqueId ? 0 : h.unique_id;
  if (!extended) {
    MakeUdfTimestamp(e + 72, h.modification_time, v->zone_bias);
    MakeUdfTimestamp(e + 84, h.modification_time, v->zone_bias);
    MakeUdfTimestamp(e + 96, h.creation_time, v->zone_bias);
    Put32(e, 108, 1);
    MakeEntityId(v, e + 128, kImplementationId, EntityKind::kImplementation);
    Put64(e, 160, unique);
    Put32(e, 168, kFeEaLength);
    PutCreationTimeEa(e + kFeHeader, h.creation_time, v->zone_bias);
  } else {
    MakeUdfTimestamp(e + 80, h.modification_time, v->zone_bias);
    MakeUdfTimestamp(e + 92, h.modification_time, v->zone_bias);
    MakeUdfTimestamp(e + 104, h.creation_time, v->zone_bias);
    MakeUdfTimestamp(e + 116, h.creation_time, v->zone_bias);
    Put32(e, 128, 1);
    if (h.second.Length() != 0) ExtentToLongAd(e + 152, &h.second);
    MakeEntityId(v, e + 168, kImplementationId, EntityKind::kImplementation);
    Put64(e, 200, unique);
  }
}

// Writes long_ads into the entry and, when they do not fit, into AED blocks.
class AdWriter {
 public:
  // Starts in the entry, after its attributes and any descriptors already counted, so BuildEntry
  // must have run. The writer keeps pointers to `entry` and `new_blocks`, and both must outlive
  // it.
  AdWriter(RewriteVolume* v, const UDF_EXTENT& icb, uint8_t* entry, const EntryLayout& layout,
           std::vector<UDF_EXTENT>* new_blocks)
      : v_(v), icb_(icb), entry_(entry), layout_(layout), new_blocks_(new_blocks),
        block_(entry), block_extent_(icb), is_entry_(true) {
    offset_ = layout.header + Get32(entry, layout.ea_length) + Get32(entry, layout.ad_length);
    aed_.assign(v->space.block_size, 0);
  }

  bool Append(const UDF_EXTENT& extent, bool last) {
    uint32_t size = v_->space.block_size;
    ExtentToLongAd(block_ + offset_, &extent);
    GrowLength(16);
    offset_ += 16;
    // Room for one more descriptor and a link is kept unless this was the last. In a 2048-byte
    // AED, 125 descriptors leave 24 bytes, so the link takes 16 and the other 8 are zeroed.
    if (last || size - offset_ >= 32) return true;
    // Fewer than two slots left: continue in an AED.
    UDF_EXTENT next;
    if (!AllocateDescriptor(v_, icb_.partition, size, &next, false)) return false;
    // Listed before the steps below can fail, so the caller knows of the block in either case.
    new_blocks_->push_back(next);
    UDF_EXTENT link = next;
    link.SetType(kExtentContinuation);
    ExtentToLongAd(block_ + offset_, &link);
    GrowLength(16);
    offset_ += 16;
    std::memset(block_ + offset_, 0, size - offset_);
    // The entry itself is written by the caller once everything else is in place.
    if (!is_entry_ && !WriteIcbBlock(v_, false, block_extent_, block_)) return false;
    // One buffer serves the AEDs in turn, so a finished block has to be handed on before this
    // clears it.
    block_ = aed_.data();
    std::memset(block_, 0, size);
    block_extent_ = next;
    is_entry_ = false;
    offset_ = kAedHeader;
    return true;
  }

  // Zero-fills the rest and writes the last AED (the caller writes the entry).
  bool Finish() {
    uint32_t size = v_->space.block_size;
    std::memset(block_ + offset_, 0, size - offset_);
    if (is_entry_) return true;
    return WriteIcbBlock(v_, false, block_extent_, block_);
  }

 private:
  // The entry counts its descriptor bytes at the layout's offset, an AED at byte 20. WriteIcbBlock
  // sizes the tag from these same fields, so links must be counted too.
  void GrowLength(uint32_t n) {
    if (is_entry_) Put32(entry_, layout_.ad_length, Get32(entry_, layout_.ad_length) + n);
    else Put32(block_, 20, Get32(block_, 20) + n);
  }

  RewriteVolume* v_;
  UDF_EXTENT icb_;
  uint8_t* entry_;
  EntryLayout layout_;
  std::vector<UDF_EXTENT>* new_blocks_;
  uint8_t* block_;
  UDF_EXTENT block_extent_;
  bool is_entry_;
  uint32_t offset_;
  std::vector<uint8_t> aed_;
};

// Gives the node's recorded descriptor blocks up and records the new ones.
bool FinishDescriptorBlocks(RewriteVolume* v, FileHandle* handle, int16_t partition,
                            const std::vector<UDF_EXTENT>& fresh) {
  uint32_t size = v->space.block_size;
  UDF_EXTENT_NODE* freed = nullptr;
  // Removal goes from the end, so the remaining indices do not shift. The callers come here after
  // writing the new entry, and the old blocks are queued as pending rather than freed on the spot.
  while (handle->aed_count > 0) {
    uint32_t block = 0;
    if (!v->tree->AedListGet(handle, handle->aed_count - 1, &block)) break;
    UDF_EXTENT one;
    one.block = block;
    one.partition = partition;
    one.SetLength(size);
    if (UDF_EXTENT_NODE* n = ExtentNodeNew(one)) {
      n->next = freed;
      freed = n;
    }
    v->tree->AedListRemove(handle, handle->aed_count - 1);
  }
  AddPendingFrees(&v->space, freed);
  for (const UDF_EXTENT& e : fresh) {
    // A directory's data runs arrive here too, so an extent can span several blocks, and each is
    // listed singly: 8192 bytes from block 100 at 2048 list 100 to 103.
    uint32_t blocks = BlocksFor(e.Length(), size);
    for (uint32_t i = 0; i < blocks; ++i)
      if (!v->tree->AedListAppend(handle, e.block + i)) return false;
  }
  return true;
}

// Writes no file data except bytes embedded in the entry, just the descriptors that map it. The
// extents are collected before any is appended, so the recorded block count is complete and
// AdWriter can be told which one is last. On failure the handle keeps its old AED list and the new
// AED blocks are given back.
bool WriteFileAllocation(RewriteVolume* v, NodeId node, const UDF_NODE& h, const UDF_EXTENT& icb,
                         std::vector<uint8_t>& entry) {
  EntryLayout layout = LayoutOf(v);
  uint32_t size = v->space.block_size;
  FileHandle handle;
  if (!v->tree->FileHandleOpen(node, &handle)) return false;
  // A non-allocatable node records length 0, while its extents are still listed below.
  uint64_t length = (h.attributes & kAttrNonAllocatable) ? 0 : handle.header.total;
  Put64(entry.data(), layout.information, length);
  if (layout.object_size) Put64(entry.data(), layout.object_size, length);
  uint64_t recorded = 0;
  uint32_t count = v->tree->FileHandleExtentCount(&handle);
  UDF_EXTENT first;
  uint32_t ad_offset = layout.header + Get32(entry.data(), layout.ea_length);
  // Embedding needs a sole extent that covers the whole length and ends within the ICB. An
  // embedded extent that misses this has no block for a descriptor to name, and the loop further
  // down fails on it.
  if (count == 1 && v->tree->FileHandleGetExtent(&handle, 0, &first) && first.IsEmbedded() &&
      first.Length() == length && ad_offset + length <= icb.Length()) {
    // Data still held in the entry (read that way from the medium) stays embedded in it.
    uint32_t have = 0;
    const uint8_t* bytes = ExtentEmbeddedBytes(&first, &have);
    bool ok = bytes && have >= length;
    if (ok) {
      uint16_t flags = platform::Get16(entry.data(), 34);
      // Just the low three bits, the descriptor form, change, so the attribute flags survive:
      // 0x421 becomes 0x423.
      Put16(entry.data(), 34, static_cast<uint16_t>((flags & ~7u) | 3));
      std::memcpy(entry.data() + ad_offset, bytes, length);
      Put32(entry.data(), layout.ad_length, static_cast<uint32_t>(length));
      Put64(entry.data(), layout.blocks_recorded, 0);
      ok = WriteIcbBlock(v, true, icb, entry.data());
    }
    v->tree->FileHandleClose(&handle, kKeepState);
    return ok;
  }
  std::vector<UDF_EXTENT> extents;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) {
    UDF_EXTENT e;
    ok = v->tree->FileHandleGetExtent(&handle, i, &e) != 0 && !e.IsEmbedded();
    if (ok && e.Type() == kExtentRecorded) recorded += BlocksFor(e.Length(), size);
    if (ok) extents.push_back(e);
  }
  Put64(entry.data(), layout.blocks_recorded, recorded);
  std::vector<UDF_EXTENT> fresh;
  if (ok) {
    AdWriter ads(v, icb, entry.data(), layout, &fresh);
    for (size_t i = 0; i < extents.size() && ok; ++i)
      ok = ads.Append(extents[i], i + 1 == extents.size());
    ok = ok && ads.Finish();
    // The entry must not overtake new AED blocks, or an interruption could leave it pointing at
    // blocks never written. Without any there is nothing to wait for.
    if (ok && !fresh.empty()) WaitForWrites(v);
    ok = ok && WriteIcbBlock(v, true, icb, entry.data());
  }
  if (ok) {
    ok = FinishDescriptorBlocks(v, &handle, icb.partition, fresh);
  } else {
    UDF_EXTENT_NODE* back = nullptr;
    for (const UDF_EXTENT& e : fresh) {
      if (UDF_EXTENT_NODE* n = ExtentNodeNew(e)) {
        n->next = back;
        back = n;
      }
    }
    AddPendingFrees(&v->space, back);
  }
  v->tree->FileHandleClose(&handle, kKeepState);
  return ok;
}

// Works in a fixed order: sizes, space, identifiers, then writing. An identifier's tag holds the
// block it begins in, which is known only once space is allocated, and the space needed depends on
// the summed sizes.
bool WriteDirectory(RewriteVolume* v, NodeId node, const UDF_NODE& h, const UDF_EXTENT& icb,
                    std::vector<uint8_t>& entry) {
  EntryLayout layout = LayoutOf(v);
  uint32_t size = v->space.block_size;
  // The children, their FID sizes and the link count.
  std::vector<NodeId> children;
  uint32_t slots = v->tree->NodeChildCount(node);
  uint64_t length = Pad4(kFidFixed);
  uint16_t links = 1;
  for (uint32_t i = 0; i < slots; ++i) {
    NodeId child = 0;
    if (!v->tree->NodeGetChild(node, i, &child) || child == 0) continue;
    uint8_t kind = 0;
    uint32_t fid = FidSize(v, child, &kind);
    // Zero means the child could not be read or has no name. It is left out of both the list and
    // the sum, which must describe the same identifiers.
    if (fid == 0) continue;
    children.push_back(child);
    length += fid;
    if (kind == kNodeDirectory) ++links;
  }
  Put16(entry.data(), 48, links);
  FileHandle handle;
  if (!v->tree->FileHandleOpen(node, &handle)) return false;
  // The directory is written anew: its old data goes back at the end of the flush.
  UDF_EXTENT_NODE* cut = nullptr;
  if (handle.header.total != 0) v->tree->SetFileLength(&handle, 0, &cut);
  AddPendingFrees(&v->space, cut);
  uint32_t ad_offset = layout.header + Get32(entry.data(), layout.ea_length);
  bool embedded = ad_offset + length <= icb.Length();
  std::vector<UDF_EXTENT> data_extents;
  bool ok = true;
  if (!embedded) {
    uint64_t want = (length + size - 1) / size * size;
    // The allocator may grant less than asked, so the data can end up in several runs. For
    // example, 5000 bytes round up to 6144, which may come as 4096 and 2048.
    while (want > 0 && ok) {
      UDF_EXTENT e;
      uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(want, kMaxDescriptorExtent));
      ok = AllocateDescriptor(v, icb.partition, ask, &e, true);
      if (ok) {
        data_extents.push_back(e);
        want -= e.Length();
      }
    }
  }
  std::vector<uint8_t> data(embedded ? length : (length + size - 1) / size * size, 0);
  // Tag location of the FID that begins at byte `at` of the directory's data.
  auto location = [&](uint64_t at) -> uint32_t {
    if (embedded) return icb.block;
    // Walks the runs in order, taking off each one's length. With 4096 bytes at block 100 and 2048
    // at block 300, byte 3000 lies in block 101 and byte 5000 in block 300.
    for (const UDF_EXTENT& e : data_extents) {
      if (at < e.Length()) return e.block + static_cast<uint32_t>(at / size);
      at -= e.Length();
    }
    return 0;
  };
  uint64_t at = 0;
  if (ok) {
    UDF_NODE parent_header;
    NodeId parent = h.parent;
    uint32_t fid = 0;
    ok = ReadHeader(v, parent, &parent_header) &&
         MakeFid(v, parent, data.data(), location(0), &fid, true);
    // The parent entry's characteristics name it a directory and the parent.
    at = fid;
    // MakeFid places a child that has no block yet, so the directory can name entries not written
    // so far. What it writes must add up to the FidSize sum that sized `data`; the lock WriteFE
    // holds keeps names from changing in between.
    for (NodeId child : children) {
      if (!ok) break;
      ok = MakeFid(v, child, data.data() + at, location(at), &fid, false);
      at += fid;
    }
  }
  std::vector<UDF_EXTENT> fresh;
  if (ok && embedded) {
    uint16_t flags = platform::Get16(entry.data(), 34);
    Put16(entry.data(), 34, static_cast<uint16_t>((flags & ~7u) | 3));
    std::memcpy(entry.data() + ad_offset, data.data(), length);
    Put32(entry.data(), layout.ad_length, static_cast<uint32_t>(length));
    Put64(entry.data(), layout.information, length);
    if (layout.object_size) Put64(entry.data(), layout.object_size, length);
    Put64(entry.data(), layout.blocks_recorded, 0);
    ok = WriteIcbBlock(v, true, icb, entry.data());
  } else if (ok) {
    Put64(entry.data(), layout.information, length);
    if (layout.object_size) Put64(entry.data(), layout.object_size, length);
    Put64(entry.data(), layout.blocks_recorded, (length + size - 1) / size);
    uint64_t done = 0;
    for (const UDF_EXTENT& e : data_extents) {
      if (!ok) break;
      ok = WriteBlockOut(v, e, data.data() + done, e.Length());
      done += e.Length();
    }
    AdWriter ads(v, icb, entry.data(), layout, &fresh);
    uint64_t left = length;
    for (size_t i = 0; i < data_extents.size() && ok; ++i) {
      UDF_EXTENT e = data_extents[i];
      // Whole blocks were written, but the descriptors carry the bytes in use: 5000 bytes in runs
      // of 4096 and 2048 give lengths 4096 and 904.
      e.SetLength(static_cast<uint32_t>(std::min<uint64_t>(left, e.Length())));
      left -= e.Length();
      ok = ads.Append(e, i + 1 == data_extents.size());
    }
    ok = ok && ads.Finish();
    // The entry names the new blocks only once they are on the medium: an interrupted write
    // leaves the directory as it was, not an entry that names blocks never written.
    if (ok) WaitForWrites(v);
    ok = ok && WriteIcbBlock(v, true, icb, entry.data());
    fresh.insert(fresh.end(), data_extents.begin(), data_extents.end());
  }
  if (ok) {
    // For an embedded directory `fresh` is empty, so this just gives the old blocks up.
    ok = FinishDescriptorBlocks(v, &handle, icb.partition, fresh);
  } else {
    // Blocks taken for a write that did not happen are given back.
    UDF_EXTENT_NODE* back = nullptr;
    for (const UDF_EXTENT& e : data_extents) {
      if (UDF_EXTENT_NODE* n = ExtentNodeNew(e)) {
        n->next = back;
        back = n;
      }
    }
    AddPendingFrees(&v->space, back);
  }
  v->tree->FileHandleClose(&handle, kKeepState);
  return ok;
}

}  // namespace

// Must agree with the size MakeFid produces, which adds a compression byte to the name and pads to
// four. A five-character narrow name gives (6 + 41) & ~3 = 44, a wide one (12 + 41) & ~3 = 52. The
// root and nameless nodes give 0.
uint32_t FidSize(RewriteVolume* v, NodeId node, uint8_t* kind) {
  TreeLock lock(v->tree.get());
  UDF_NODE h;
  if (!ReadHeader(v, node, &h)) return 0;
  if (kind) *kind = h.kind;
  std::u16string name = NodeName(v, node, h);
  if (name.empty() || node == v->tree->NamespaceRoot()) return 0;
  uint32_t k = NeedsCs0Wide(name.c_str()) ? 2 : 1;
  return (static_cast<uint32_t>(name.size() + 1) * k + 41) & ~3u;
}

// Writes one identifier at `out`, which must have room for its padded size, and may give the node
// its block on the way. With `parent` set the identifier has no name and is marked as the link
// upwards.
bool MakeFid(RewriteVolume* v, NodeId node, uint8_t* out, uint32_t location, uint32_t* size,
             bool parent) {
  TreeLock lock(v->tree.get());
  UDF_NODE h;
  if (!ReadHeader(v, node, &h)) return false;
  // The identifier carries the unique id, so an unknown one prompts a second read with `load` set.
  // If it is still unknown, 0 is stored.
  if (h.unique_id == kUnknownUniqueId && !ReadHeader(v, node, &h, true)) return false;
  UDF_EXTENT icb = h.icb;
  if (!PlaceIcb(v, node, &icb)) return false;
  uint8_t name[2 * kMaxNodeName + 2] = {};
  uint32_t name_length = 0;
  if (!parent && node != v->tree->NamespaceRoot()) {
    std::u16string text = NodeName(v, node, h);
    uint8_t compression = NeedsCs0Wide(text.c_str()) ? kCs0Wide : kCs0Narrow;
    int32_t n = UnicodeStringToCs0(name, text.c_str(), compression);
    // The name's length is stored in one byte, hence the limit of 255.
    if (n < 0 || n > 255) return false;
    name_length = static_cast<uint32_t>(n);
  }
  uint32_t total = Pad4(kFidFixed + name_length);
  std::memset(out, 0, total);
  Put16(out, 16, 1);
  uint8_t characteristics = 0;
  if (!parent && (h.attributes & kAttrHidden)) characteristics |= 1;
  if (h.kind == kNodeDirectory) characteristics |= 2;
  if (parent) characteristics |= 8;
  Put8(out, 18, characteristics);
  Put8(out, 19, static_cast<uint8_t>(name_length));
  icb.length_word = 0;
  icb.SetLength(v->space.block_size);
  ExtentToLongAd(out + 20, &icb);
  uint64_t unique = h.unique_id == kUnknownUniqueId ? 0 : h.unique_id;
  Put16(out, 30, 0);
  // The field holds the low 32 bits of the id: 0x100000010 is stored as 0x10.
  Put32(out, 32, static_cast<uint32_t>(unique));
  Put16(out, 36, 0);
  std::memcpy(out + kFidFixed, name, name_length);
  // The tag comes last because it covers the identifier's finished bytes, padding included.
  MakeTag(v, out, kTagFid, location, total);
  *size = total;
  return true;
}

uint32_t FeSize(RewriteVolume* v, NodeId node) {
  TreeLock lock(v->tree.get());
  UDF_NODE h;
  if (!ReadHeader(v, node, &h)) return 0;
  uint64_t b = v->space.block_size;
  uint64_t header = HeaderSize(v);
  if (h.kind == kNodeFile) {
    FileHandle handle;
    uint64_t n = 0;
    if (v->tree->FileHandleOpen(node, &handle)) {
      n = v->tree->FileHandleExtentCount(&handle);
      v->tree->FileHandleClose(&handle, kKeepState);
    }
    uint64_t d = header + 16 * n;
    if (d <= b) return 1;
    // Each AED costs 40 bytes, its 24-byte header and the 16-byte link to it. With a 216-byte
    // header, 200 extents and 2048-byte blocks, d is 3416 and a is 1, which gives 2 blocks.
    uint64_t a = d / (b - 40);
    return static_cast<uint32_t>((header + 16 * n + 40 * a + b - 1) / b);
  }
  if (h.kind == kNodeDirectory) {
    // Counting the children loads an unread directory; its sum is kept from then on.
    uint32_t slots = v->tree->NodeChildCount(node);
    uint64_t children = 0;
    // A stored sum is used as it stands, so code that adds, removes or renames a child has to keep
    // it in step.
    auto known = v->directory_entry_bytes.find(node);
    if (known != v->directory_entry_bytes.end()) {
      children = known->second;
    } else {
      for (uint32_t i = 0; i < slots; ++i) {
        NodeId child = 0;
        if (v->tree->NodeGetChild(node, i, &child) && child) children += FidSize(v, child);
      }
      v->directory_entry_bytes[node] = children;
    }
    uint64_t bytes = 40 + children;
    if (bytes + header <= b) return 1;
    uint64_t e = (bytes + b - 1) / b;
    // Assumes one descriptor for each data block, as if no two were adjacent. With 9960 bytes of
    // children and 2048-byte blocks, e is 5 and hh is 0, so the result is 5 data blocks, 1 for
    // descriptors and 1 for the entry: 7.
    uint64_t hh = 16 * e / (b - 16);
    return static_cast<uint32_t>(e + (16 * e + 16 * hh + b - 1) / b + 1);
  }
  return 0;
}

bool WriteFE(RewriteVolume* v, NodeId node) {
  TreeLock lock(v->tree.get());
  UDF_NODE h;
  if (!v->io || !ReadHeader(v, node, &h)) return false;
  UDF_EXTENT icb = h.icb;
  // An ICB without length has nothing to write, which counts as success.
  if (icb.Length() == 0) return true;
  if (!PlaceIcb(v, node, &icb)) return false;
  if (node == v->tree->NamespaceRoot()) v->root_icb = icb;
  DiagPrintf(v->space.trace, "%x %x:%d+%x: WriteFE(%x):", v->io->LogicalToPhysical(icb),
             icb.block, icb.partition, icb.Length(), node);
  if (h.kind != kNodeFile && h.kind != kNodeDirectory) return false;
  // At least a whole block, because AdWriter zero-fills up to the block size, and at least the
  // ICB's length, because embedded data may reach that far.
  std::vector<uint8_t> entry(std::max<size_t>({icb.Length(), v->space.block_size, 2048}), 0);
  BuildEntry(v, h, entry.data());
  bool ok = h.kind == kNodeFile ? WriteFileAllocation(v, node, h, icb, entry)
                                : WriteDirectory(v, node, h, icb, entry);
  DiagPrintf(v->space.trace, "%d\n", ok ? 1 : 0);
  return ok;
}

}  // namespace udf::rewrite
