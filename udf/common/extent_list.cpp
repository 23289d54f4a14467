// File extent lists of UdfNamespace: the mapping of each file's bytes onto extents, with lazily
// computed file offsets, range replacement, length changes and merging (see namespace.h).
#include <algorithm>
#include <cstring>

#include "platform/core/bytes.h"
#include "udf/common/namespace.h"

namespace udf {

using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Put16;
using platform::Put32;
using platform::Put64;

namespace {

// A list record is one header followed by packed entries, so inserting or deleting whole entries
// in the record moves the later ones without rewriting them.
uint32_t EntryAt(uint32_t index) { return kExtentListHeaderSize + index * kFileExtentEntrySize; }

// Blocks from an extent's start to the block where the next contiguous extent would begin.
uint32_t BlocksSpanned(uint32_t length, uint32_t block_size) {
  return BlocksFor(length, block_size);
}

}  // namespace

// A list id is also the index of the file's record in aeds_, so both stores must grow in step and
// hold equal counts before a list is added.
bool UdfNamespace::NamespaceAddExtentList(uint32_t* list) {
  if (RecordStoreCount(&extents_) != RecordStoreCount(&aeds_)) return false;
  if (!RecordStoreAdd(&extents_)) return false;
  uint32_t id = RecordStoreCount(&extents_) - 1;
  if (!RecordStoreAdd(&aeds_)) return false;  // the two stores now differ: no further lists
  if (!RecordStoreResize(&extents_, id, kExtentListHeaderSize)) return false;
  *list = id;
  return true;
}

// The count is checked against the record length. Inserts and deletes change the length at once
// but the count just in the caller's header, so this fails until WriteListHeader has run.
bool UdfNamespace::ReadListHeader(uint32_t list, ExtentListHeader* h) {
  uint32_t length = RecordStoreLength(&extents_, list);
  if (list >= RecordStoreCount(&extents_) || length < kExtentListHeaderSize) return false;
  uint8_t b[kExtentListHeaderSize];
  RecordStoreRead(&extents_, list, 0, b, kExtentListHeaderSize);
  h->cached = Get32(b, 0);
  h->count = Get32(b, 4);
  h->total = Get64(b, 8);
  h->last_known = Get32(b, 16);
  return h->count == (length - kExtentListHeaderSize) / kFileExtentEntrySize;
}

void UdfNamespace::WriteListHeader(uint32_t list, const ExtentListHeader& h) {
  uint8_t b[kExtentListHeaderSize];
  Put32(b, 0, h.cached);
  Put32(b, 4, h.count);
  Put64(b, 8, h.total);
  Put32(b, 16, h.last_known);
  RecordStoreWrite(&extents_, list, 0, b, kExtentListHeaderSize);
}

// The offset read here is valid for entries up to last_known; behind that it may be stale until
// FileExtentLookup computes it.
bool UdfNamespace::ReadEntry(uint32_t list, uint32_t index, FILE_EXTENT_ENTRY* e) {
  uint8_t b[kFileExtentEntrySize];
  if (!RecordStoreRead(&extents_, list, EntryAt(index), b, kFileExtentEntrySize)) return false;
  e->extent.length_word = Get32(b, 0);
  e->extent.block = Get32(b, 4);
  e->extent.partition = static_cast<int16_t>(Get16(b, 8));
  e->offset = Get64(b, 12);
  return true;
}

void UdfNamespace::WriteEntry(uint32_t list, uint32_t index, const FILE_EXTENT_ENTRY& e) {
  uint8_t b[kFileExtentEntrySize];
  Put32(b, 0, e.extent.length_word);
  Put32(b, 4, e.extent.block);
  Put16(b, 8, static_cast<uint16_t>(e.extent.partition));
  Put16(b, 10, 0);
  Put64(b, 12, e.offset);
  RecordStoreWrite(&extents_, list, EntryAt(index), b, kFileExtentEntrySize);
}

// Makes room, then writes the entry; the header changes in memory and the caller must write it
// back. If index is at or below last_known, the new entry counts as known, so e.offset must
// already be right.
bool UdfNamespace::InsertEntry(uint32_t list, ExtentListHeader* h, uint32_t index,
                               const FILE_EXTENT_ENTRY& e) {
  if (!RecordStoreInsert(&extents_, list, EntryAt(index), nullptr, kFileExtentEntrySize))
    return false;
  WriteEntry(list, index, e);
  h->count++;
  // cached and last_known follow the entries they named: with cached 2, an insert at 1 makes it 3.
  // The count test, made after the increment, keeps both at 0 for the first entry of an empty
  // list.
  if (h->cached >= index && h->count > 1) h->cached++;
  if (h->last_known >= index && h->count > 1) h->last_known++;
  return true;
}

void UdfNamespace::DeleteEntries(uint32_t list, ExtentListHeader* h, uint32_t index,
                                 uint32_t count) {
  if (count == 0) return;
  RecordStoreDelete(&extents_, list, EntryAt(index), count * kFileExtentEntrySize);
  h->count -= count;
  // An index behind the deleted range moves down by count, and one inside it falls back to the
  // entry before the range. Deleting 2 entries at index 2 turns 5 into 3, and 3 into 1.
  auto adjust = [&](uint32_t& i) {
    if (i >= index + count) i -= count;
    else if (i >= index) i = index ? index - 1 : 0;
  };
  adjust(h->cached);
  adjust(h->last_known);
  if (h->count == 0) h->cached = h->last_known = 0;
}

// The entries in the record still refer to the freed data afterwards, so the caller must overwrite
// or drop them at once.
void UdfNamespace::FreeListEmbedded(uint32_t list) {
  ExtentListHeader h;
  if (!ReadListHeader(list, &h)) return;
  for (uint32_t i = 0; i < h.count; ++i) {
    FILE_EXTENT_ENTRY e;
    if (ReadEntry(list, i, &e) && e.extent.IsEmbedded()) ExtentFreeEmbedded(&e.extent);
  }
}

// On success the namespace lock stays held until FileHandleClose, so each successful open needs
// its close. The handle works on its own copy of the list header, and changes to the list must go
// through that copy while it is open.
int UdfNamespace::FileHandleOpen(NodeId node, FileHandle* handle) {
  NamespaceLock();
  *handle = FileHandle{};
  UDF_NODE h;
  if (NodeReadHeader(node, &h, nullptr, false) && ReadListHeader(h.extent_list, &handle->header)) {
    handle->node = node;
    handle->list = h.extent_list;
    handle->current = 0;
    // The AED record has no header: its length divided by four bytes per block number is the
    // count.
    handle->aed_count = RecordStoreLength(&aeds_, h.extent_list) / 4;
    return 1;
  }
  *handle = FileHandle{};
  NamespaceUnlock();
  return 0;
}

// Closing a handle that is not open succeeds and leaves the lock alone. For an open one the lock
// is released even if storing the state fails, so the caller must not close again.
int UdfNamespace::FileHandleClose(FileHandle* handle, uint32_t state) {
  if (!handle->IsOpen()) return 1;
  int ok = 1;
  if (state != kKeepState) {
    UDF_NODE h;
    // The node header is read afresh, since SetFileLength may have stored a new information_length
    // while the handle was open.
    if (NodeReadHeader(handle->node, &h, nullptr, false)) {
      h.state = state;
      ok = WriteHeader(handle->node, h) ? 1 : 0;
      if (ok && state == NODE_DIRTY) ok = MarkDirtyLocked(handle->node, h.depth) ? 1 : 0;
    } else {
      ok = 0;
    }
  }
  *handle = FileHandle{};
  NamespaceUnlock();
  return ok;
}

// Finds the entry whose half-open range holds byte t, starting from the cached entry when its
// offset is known and from the front otherwise. With lengths 2048, 4096 and 1000, byte 6144 is in
// entry 2 and byte 7144 is past the end, which gives 0.
int UdfNamespace::FileExtentLookup(uint32_t list, uint64_t t, ExtentListHeader* h,
                                   FILE_EXTENT_ENTRY* out, uint32_t* out_index) {
  if (h->count == 0) return 0;
  bool header_changed = false;
  FILE_EXTENT_ENTRY e;
  uint32_t start = 0;
  uint64_t r = 0;
  int64_t answer = -1;
  // Entry 0 starts at offset 0 whatever its record says, so it can be used when the cache is of no
  // help or no longer names an entry.
  if (t == 0 || h->cached == 0 || h->cached >= h->count) {
    if (!ReadEntry(list, 0, &e)) return 0;
    e.offset = 0;
    if (t < e.extent.Length()) answer = 0;
    r = e.extent.Length();
    start = 1;
  } else if (h->cached <= h->last_known) {
    if (!ReadEntry(list, h->cached, &e)) return 0;
    // The cached entry lies behind t, so the walk begins again at the front with a running offset
    // of 0.
    if (t < e.offset) {
      start = 0;
      r = 0;
    } else if (t < e.offset + e.extent.Length()) {
      answer = h->cached;
    } else {
      r = e.offset + e.extent.Length();
      start = h->cached + 1;
    }
  }
  for (uint32_t i = start; answer < 0 && i < h->count; ++i) {
    if (!ReadEntry(list, i, &e)) return 0;
    // The walk starts no later than last_known + 1 and goes entry by entry, so r is the true
    // offset here and last_known advances without gaps. Storing both spares later lookups the sum.
    if (i > h->last_known) {
      e.offset = r;
      WriteEntry(list, i, e);
      h->last_known = i;
      header_changed = true;
    }
    if (t < r + e.extent.Length()) answer = i;
    r += e.extent.Length();
  }
  if (answer < 0) {
    // A lookup past the end still keeps the offsets it worked out on the way.
    if (header_changed) WriteListHeader(list, *h);
    return 0;
  }
  if (h->cached != answer) {
    h->cached = static_cast<uint32_t>(answer);
    header_changed = true;
  }
  if (header_changed) WriteListHeader(list, *h);
  if (out) *out = e;
  if (out_index) *out_index = static_cast<uint32_t>(answer);
  return 1;
}

// The found index becomes the handle's current entry; a failed lookup leaves current as it was.
int UdfNamespace::FileExtentFind(FileHandle* handle, uint64_t offset, FILE_EXTENT_ENTRY* entry) {
  if (!handle->IsOpen()) return 0;
  return FileExtentLookup(handle->list, offset, &handle->header, entry, &handle->current);
}

// Gives out the extent without its offset, which may not have been computed yet. In-memory data is
// not duplicated: it still belongs to the list, and the caller must not free it.
int UdfNamespace::FileHandleGetExtent(FileHandle* handle, uint32_t index, UDF_EXTENT* extent) {
  if (!handle->IsOpen() || index >= handle->header.count) return 0;
  FILE_EXTENT_ENTRY e;
  if (!ReadEntry(handle->list, index, &e)) return 0;
  if (extent) *extent = e.extent;
  handle->current = index;
  return 1;
}

// Begins one entry before start, so that the entry at start can join its predecessor, and goes on
// while neighbours join. The header is changed in memory; the caller writes it.
void UdfNamespace::MergeExtents(uint32_t list, ExtentListHeader* h, uint32_t start) {
  uint32_t i = start ? start - 1 : 0;
  FILE_EXTENT_ENTRY a, b;
  if (!ReadEntry(list, i, &a)) return;
  if (a.extent.Length() > kMaxExtentLength - 1) {
    ++i;  // a full entry is passed over once
    if (!ReadEntry(list, i, &a)) return;
  }
  while (i + 1 < h->count) {
    if (!ReadEntry(list, i + 1, &b)) return;
    uint32_t bs = block_size_;
    // Only whole blocks can be joined: a partial last block would shift the next extent's bytes.
    if (a.extent.Type() != b.extent.Type() || a.extent.IsEmbedded() || b.extent.IsEmbedded() ||
        a.extent.Length() % bs != 0 ||
        b.extent.block != a.extent.block + BlocksSpanned(a.extent.Length(), bs)) {
      // The first pair that cannot be joined ends the pass. Unrecorded entries that all have block
      // 0 fail the contiguity test and so stay separate.
      return;
    }
    uint64_t combined = uint64_t{a.extent.Length()} + b.extent.Length();
    if (combined <= kMaxExtentLength) {
      a.extent.SetLength(static_cast<uint32_t>(combined));
      WriteEntry(list, i, a);
      // If the cache or last_known named the deleted entry, DeleteEntries moves it to entry i,
      // which now holds those bytes.
      DeleteEntries(list, h, i + 1, 1);
      // Entry i is kept, so that the next neighbour is tried against the grown extent.
      continue;
    }
    // Too long for one extent, so the first is filled up and the second gives from its front. With
    // 4096 bytes of room and 6144 bytes following, 4096 move, and the second keeps 2048 bytes two
    // blocks (of 2048) further on. This relies on kMaxExtentLength being a multiple of the block
    // size.
    uint32_t moved = kMaxExtentLength - a.extent.Length();
    a.extent.SetLength(kMaxExtentLength);
    WriteEntry(list, i, a);
    b.offset += moved;
    b.extent.SetLength(b.extent.Length() - moved);
    b.extent.block += BlocksFor(moved, bs);
    WriteEntry(list, i + 1, b);
    ++i;
    a = b;
  }
}

// Entries must start on a block boundary of the file, so a list whose total ends inside a block
// takes no further extent. A failed insert leaves the header unchanged.
int UdfNamespace::AppendExtent(uint32_t list, ExtentListHeader* h, const UDF_EXTENT& extent) {
  if (block_size_ == 0 || h->total % block_size_ != 0) return 0;
  FILE_EXTENT_ENTRY e;
  e.extent = extent;
  e.offset = h->total;
  uint32_t index = h->count;
  // The new entry's offset is right in any case, as it equals the total, but last_known may move
  // to it only if no entry before it still lacks an offset.
  bool follows_known = h->count == 0 || h->last_known + 1 == index;
  if (!RecordStoreInsert(&extents_, list, EntryAt(index), nullptr, kFileExtentEntrySize)) {
    owner_->ReportException(kResultNoResources);
    return 0;
  }
  WriteEntry(list, index, e);
  h->count++;
  h->total += extent.Length();
  h->cached = index;
  if (follows_known) h->last_known = index;
  if (h->count > 1) MergeExtents(list, h, index);
  WriteListHeader(list, *h);
  return 1;
}

// Splits the length into pieces of at most kMaxExtentLength. It reserves no space itself;
// SetFileLength does that beforehand. If a piece fails, the ones already appended stay and are
// counted in the header's total.
int UdfNamespace::AppendUnrecordedExtents(uint32_t list, ExtentListHeader* h, uint64_t length) {
  while (length > 0) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, kMaxExtentLength));
    UDF_EXTENT e;
    e.SetLength(piece);
    e.SetType(kExtentUnallocated);
    e.block = 0;
    e.partition = 0;
    if (!AppendExtent(list, h, e)) return 0;
    length -= piece;
  }
  return 1;
}

// Cuts the list, or grows it with unrecorded space, and then stores the length in the node as
// well. With n equal to the present total just the headers are written. Whole blocks cut off are
// given back through the owner's reservation or through *cut, as the policy says.
int UdfNamespace::SetFileLength(FileHandle* handle, uint64_t n, UDF_EXTENT_NODE** cut) {
  if (cut) *cut = nullptr;
  if (!handle->IsOpen() || block_size_ == 0) return 0;
  uint32_t list = handle->list;
  ExtentListHeader* h = &handle->header;
  uint32_t bs = block_size_;
  uint64_t t = h->total;
  int ok = 1;
  if (n < t) {
    FILE_EXTENT_ENTRY e;
    uint32_t i;
    // Byte n is the first one to go, so this finds the entry where the cut falls and makes sure
    // the offsets up to it are known.
    if (!FileExtentLookup(list, n, h, &e, &i)) return 0;
    UDF_EXTENT_NODE* dropped = nullptr;
    UDF_EXTENT_NODE** tail = &dropped;
    auto hand_back = [&](UDF_EXTENT x) {
      // Under this policy just the reservation behind unrecorded blocks is returned; recorded
      // extents are dropped without a word to the caller.
      if (policy_.reserve_on_length_change) {
        if (x.Type() == kExtentUnallocated) owner_->ReleaseData(BlocksFor(x.Length(), bs));
        ExtentFreeEmbedded(&x);
        return;
      }
      UDF_EXTENT_NODE* node = ExtentNodeNew(x);
      if (!node) {
        ExtentFreeEmbedded(&x);
        ok = 0;
        return;
      }
      *tail = node;
      // Appending at the tail keeps the chain in file order.
      tail = &node->next;
    };
    uint32_t keep = i;  // entries kept: 0..keep-1, plus entry i when it keeps bytes
    if (n > e.offset) {
      uint32_t kept = static_cast<uint32_t>(n - e.offset);
      UDF_EXTENT x = e.extent;
      if (x.IsEmbedded()) {
        uint32_t have = 0;
        uint8_t* bytes = ExtentEmbeddedBytes(&x, &have);
        UDF_EXTENT shorter = x;
        // The shorter copy must not refer to the old data, which is freed only after the copy has
        // succeeded; on failure the list is still as it was.
        shorter.block = 0;
        if (!bytes || !ExtentSetEmbedded(&shorter, bytes, std::min(kept, have))) return 0;
        ExtentFreeEmbedded(&x);
        e.extent = shorter;
        e.extent.SetLength(kept);
      } else {
        uint32_t keep_blocks = BlocksFor(kept, bs);
        uint32_t all_blocks = BlocksFor(x.Length(), bs);
        // The block that holds the new end stays with the file. Cutting 10000 bytes at block 100
        // to 3000, with 2048-byte blocks, keeps 2 of 5 blocks and hands back 5904 bytes at block
        // 102.
        if (all_blocks > keep_blocks) {
          UDF_EXTENT rest = x;
          rest.SetLength(x.Length() - keep_blocks * bs);
          // Unrecorded space with block 0 has no place on the medium, so its block number must not
          // be advanced.
          if (x.Type() != kExtentUnallocated || x.block != 0) rest.block = x.block + keep_blocks;
          hand_back(rest);
        }
        e.extent.SetLength(kept);
      }
      WriteEntry(list, i, e);
      keep = i + 1;
    }
    // If entry i keeps its first bytes, dropping starts behind it; if n is exactly its start,
    // entry i goes as well.
    for (uint32_t j = keep == i + 1 ? i + 1 : i; j < h->count; ++j) {
      FILE_EXTENT_ENTRY d;
      if (ReadEntry(list, j, &d)) hand_back(d.extent);
    }
    DeleteEntries(list, h, keep, h->count - keep);
    h->total = n;
    // The lookup computed offsets up to entry i, so the last kept entry is known and can serve as
    // the cache too.
    h->cached = h->last_known = keep ? keep - 1 : 0;
    // The chain is passed on even if a node could not be allocated and the call returns 0, so the
    // caller must free it in that case as well.
    if (cut) *cut = dropped;
    else ExtentChainFree(dropped);
  } else if (n > t) {
    if (t % bs != 0 && h->count > 0) {
      FILE_EXTENT_ENTRY last;
      if (ReadEntry(list, h->count - 1, &last) && !last.extent.IsEmbedded()) {
        // The file already has the rest of its last block, so growth fills that first and reserves
        // nothing for it. From 1000 to 5000 bytes, 1048 go into the old block and 2952 become
        // unrecorded space of 2 blocks.
        uint64_t grow = std::min<uint64_t>(bs - t % bs, n - t);
        last.extent.SetLength(static_cast<uint32_t>(last.extent.Length() + grow));
        WriteEntry(list, h->count - 1, last);
        h->total += grow;
        t += grow;
      }
    }
    if (n > t) {
      if (h->total % bs != 0) {
        ok = 0;  // an in-memory last extent cannot be followed by unrecorded space
      } else {
        // Space is reserved before the list grows, so a refusal adds no unrecorded entry.
        uint64_t blocks = BlockDivide64(n - t + bs - 1, bs);
        if (policy_.reserve_on_length_change && !owner_->ReserveData(blocks)) {
          ok = 0;
        } else if (!AppendUnrecordedExtents(list, h, n - t)) {
          ok = 0;
        }
      }
    }
  }
  // Written on failure too: entries may have been added or removed, and the stored count must
  // match the record length.
  WriteListHeader(list, *h);
  if (!ok) return 0;
  UDF_NODE node;
  if (!NodeReadHeader(handle->node, &node, nullptr, false)) return 0;
  node.information_length = n;
  return WriteHeader(handle->node, node) ? 1 : 0;
}

// Maps a range inside the file onto extent, one list entry per round, splitting entries at the
// ends of the range. The old mappings go to *replaced, which the caller frees. The file's length
// does not change.
int UdfNamespace::FileReplaceRange(FileHandle* handle, uint64_t offset, const UDF_EXTENT& extent,
                                   UDF_EXTENT_NODE** replaced) {
  if (replaced) *replaced = nullptr;
  if (!handle->IsOpen() || block_size_ == 0) return 0;
  uint32_t list = handle->list;
  ExtentListHeader* h = &handle->header;
  uint32_t bs = block_size_;
  uint64_t length = extent.Length();
  // Comparing with total - offset avoids the overflow that offset + length could have.
  if (length == 0 || offset > h->total || length > h->total - offset) return 0;
  if (policy_.strict_replace) {
    if (offset % bs != 0) return 0;
    // A length that is not whole blocks is accepted just at the end of the file, where the last
    // block is partial anyway.
    if (length % bs != 0 && offset + length != h->total) return 0;
  }
  if (extent.IsEmbedded() && (offset != 0 || length != h->total)) return 0;

  UDF_EXTENT_NODE* chain = nullptr;
  bool ok = true;
  // The node takes over the extent as it stands, including its in-memory data, so the entry must
  // be overwritten afterwards.
  auto give_back = [&](const UDF_EXTENT& x) {
    UDF_EXTENT_NODE* node = ExtentNodeNew(x);
    if (!node) return false;
    node->next = chain;  // most recently replaced first
    chain = node;
    return true;
  };
  // The piece still to be mapped.
  UDF_EXTENT p = extent;
  uint64_t p_offset = offset;
  uint64_t p_length = length;
  int64_t first_touched = -1;
  bool embedded_stored = false;
  for (int guard = 0; ok && p_length > 0; ++guard) {
    FILE_EXTENT_ENTRY e;
    uint32_t i;
    // Each round looks the position up again, because splits and inserts in the round before shift
    // the indexes. The guard bounds the number of rounds.
    if (guard > 0x100000 || !FileExtentLookup(list, p_offset, h, &e, &i)) {
      ok = false;
      break;
    }
    if (first_touched < 0) first_touched = i;
    uint64_t e_end = e.offset + e.extent.Length();
    if (!e.extent.IsEmbedded() && !p.IsEmbedded() && p.Type() == e.extent.Type() &&
        p.partition == e.extent.partition &&
        p.block == e.extent.block + BlockDivide64(p_offset - e.offset, bs)) {
      // These bytes already lie where the list maps them.
      uint64_t covered = e_end - p_offset;
      // The rest of the piece lies in this entry as it is, so nothing is written and nothing
      // counts as replaced.
      if (covered >= p_length) break;
      p_offset += covered;
      p_length -= covered;
      p.block += static_cast<uint32_t>(BlockDivide64(covered, bs));
      continue;
    }
    if (e.extent.IsEmbedded() && (p_offset != e.offset || p_length < e.extent.Length())) {
      ok = false;  // in-memory data is replaced whole
      break;
    }
    if (p_offset > e.offset) {
      // E keeps its first part in place; its tail follows as an entry of its own.
      uint64_t head = p_offset - e.offset;
      FILE_EXTENT_ENTRY tail = e;
      tail.offset = p_offset;
      tail.extent.SetLength(static_cast<uint32_t>(e.extent.Length() - head));
      if (!(e.extent.Type() == kExtentUnallocated && e.extent.block == 0))
        tail.extent.block = e.extent.block + static_cast<uint32_t>(BlockDivide64(head, bs));
      // For 6144 bytes at block 10 and a write at 2048, entry i keeps 2048 bytes at block 10 and
      // the tail becomes 4096 bytes at block 11.
      e.extent.SetLength(static_cast<uint32_t>(head));
      WriteEntry(list, i, e);
      if (!InsertEntry(list, h, i + 1, tail)) {
        // The tail found no room, so the entry gets its full length back.
        e.extent.SetLength(static_cast<uint32_t>(head + tail.extent.Length()));
        WriteEntry(list, i, e);
        ok = false;
        break;
      }
      ++i;
      e = tail;
    }
    FILE_EXTENT_ENTRY mapped;
    mapped.offset = e.offset;
    mapped.extent = p;
    if (p.IsEmbedded()) {
      // The list stores its own copy and the caller keeps the one passed in. In-memory data fills
      // a single entry, so a second round with it is refused.
      if (embedded_stored || !ExtentDuplicateEmbedded(&mapped.extent, &p)) {
        ok = false;
        break;
      }
      embedded_stored = true;
    }
    if (p_length < e.extent.Length()) {
      // The piece ends inside this entry, which splits into a replaced front and a kept rest.
      // Writing 2048 bytes over 4096 unrecorded ones gives back 2048 and leaves 2048 unrecorded
      // behind the new entry.
      UDF_EXTENT covered = e.extent;
      covered.SetLength(static_cast<uint32_t>(p_length));
      FILE_EXTENT_ENTRY rest = e;
      rest.offset = e.offset + p_length;
      rest.extent.SetLength(static_cast<uint32_t>(e.extent.Length() - p_length));
      if (!(e.extent.Type() == kExtentUnallocated && e.extent.block == 0))
        rest.extent.block = e.extent.block + static_cast<uint32_t>(BlockDivide64(p_length, bs));
      mapped.extent.SetLength(static_cast<uint32_t>(p_length));
      // The node is allocated before anything is written, so a failure here leaves the entry
      // whole.
      if (!give_back(covered)) {
        ok = false;
        break;
      }
      WriteEntry(list, i, mapped);
      if (!InsertEntry(list, h, i + 1, rest)) {
        // Put the old mapping back as it was.
        WriteEntry(list, i, e);
        // Just the node added in this round is unhooked and freed; those of earlier rounds stay in
        // the chain.
        UDF_EXTENT_NODE* first = chain;
        chain = chain->next;
        first->next = nullptr;
        first->extent.partition = kRefAbsolute;
        ExtentChainFree(first);
        ok = false;
        break;
      }
      p_length = 0;
    } else {
      if (!give_back(e.extent)) {
        ok = false;
        break;
      }
      // The new mapping takes the old entry's exact length, so the offsets of later entries stay
      // valid.
      mapped.extent.SetLength(e.extent.Length());
      WriteEntry(list, i, mapped);
      uint64_t advance = e.extent.Length();
      p_offset += advance;
      p_length -= advance;
      p.block += static_cast<uint32_t>(BlockDivide64(advance, bs));
    }
  }
  // Merging starts next to the first entry touched: 2048 bytes at block 78, written behind 2048
  // bytes at block 77, become one entry of 4096.
  if (ok && h->count > 1 && first_touched >= 0)
    MergeExtents(list, h, static_cast<uint32_t>(first_touched));
  // Needed after a failure as well, since splits may have changed the number of entries.
  WriteListHeader(list, *h);
  if (!ok) {
    ExtentChainFree(chain);
    return 0;
  }
  if (replaced) *replaced = chain;
  else ExtentChainFree(chain);
  return 1;
}

// Replaces the whole list with copies of the chain, which still belongs to the caller. A handle
// open on the same file would be left with an outdated header. The node's information_length is
// not changed here.
int UdfNamespace::SetNodeStateAndExtents(NodeId node, const UDF_EXTENT_NODE* chain,
                                         uint32_t state) {
  Guard g(this);
  UDF_NODE nh;
  if (!NodeReadHeader(node, &nh, nullptr, false)) return 0;
  nh.state = state;
  if (!WriteHeader(node, nh)) return 0;
  uint32_t list = nh.extent_list;
  ExtentListHeader h;
  if (!ReadListHeader(list, &h)) return 0;
  uint32_t count = 0;
  for (const UDF_EXTENT_NODE* c = chain; c; c = c->next) ++count;
  // Size the record first, so that running out of memory leaves the old list in place.
  if (count > h.count) {
    if (!RecordStoreInsert(&extents_, list, EntryAt(h.count), nullptr,
                           (count - h.count) * kFileExtentEntrySize)) {
      owner_->ReportException(kResultNoResources);
      return 0;
    }
  }
  // The old in-memory data goes only now that the record is large enough; the loop below
  // overwrites the entries that referred to it.
  FreeListEmbedded(list);
  if (count < h.count)
    RecordStoreDelete(&extents_, list, EntryAt(count), (h.count - count) * kFileExtentEntrySize);
  uint64_t offset = 0;
  uint32_t i = 0;
  bool ok = true;
  for (const UDF_EXTENT_NODE* c = chain; c; c = c->next, ++i) {
    FILE_EXTENT_ENTRY e;
    e.offset = offset;
    if (!ExtentDuplicateEmbedded(&e.extent, &c->extent)) {
      e.extent = c->extent;
      e.extent.block = 0;  // an in-memory extent whose copy failed holds nothing
      ok = false;
    }
    WriteEntry(list, i, e);
    offset += c->extent.Length();
  }
  h.cached = 0;
  h.count = count;
  h.total = offset;
  // The loop stored every offset, so the whole list counts as known; an empty chain leaves all
  // fields 0.
  h.last_known = count ? count - 1 : 0;
  WriteListHeader(list, h);
  if (!ok) owner_->ReportException(kResultNoResources);
  return ok ? 1 : 0;
}

// Nothing needs writing at close, because the count is taken from the record length at the next
// open.
int UdfNamespace::AedListAppend(FileHandle* handle, uint32_t block) {
  if (!handle->IsOpen()) return 0;
  uint8_t b[4];
  Put32(b, 0, block);
  if (!RecordStoreInsert(&aeds_, handle->list, handle->aed_count * 4, b, 4)) {
    owner_->ReportException(kResultNoResources);
    return 0;
  }
  handle->aed_count++;
  return 1;
}

int UdfNamespace::AedListGet(FileHandle* handle, uint32_t index, uint32_t* block) {
  if (!handle->IsOpen() || index >= handle->aed_count) return 0;
  uint8_t b[4];
  if (!RecordStoreRead(&aeds_, handle->list, index * 4, b, 4)) return 0;
  *block = Get32(b, 0);
  return 1;
}

// The block numbers behind the removed one move down by one index.
int UdfNamespace::AedListRemove(FileHandle* handle, uint32_t index) {
  if (!handle->IsOpen() || index >= handle->aed_count) return 0;
  if (!RecordStoreDelete(&aeds_, handle->list, index * 4, 4)) return 0;
  handle->aed_count--;
  return 1;
}

// Takes the length from the extent list, not from the node. A node that cannot be opened gives 0,
// just like an empty file.
uint64_t UdfNamespace::FileLengthOf(NodeId node) {
  FileHandle handle;
  if (!FileHandleOpen(node, &handle)) return 0;
  uint64_t total = handle.header.total;
  FileHandleClose(&handle, kKeepState);
  return total;
}

// Leaves out unrecorded parts: a file of 20000 bytes with 12288 recorded gives 12288.
uint64_t UdfNamespace::RecordedBytesOf(NodeId node) {
  FileHandle handle;
  if (!FileHandleOpen(node, &handle)) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < handle.header.count; ++i) {
    FILE_EXTENT_ENTRY e;
    if (ReadEntry(handle.list, i, &e) && e.extent.Type() == kExtentRecorded)
      sum += e.extent.Length();
  }
  FileHandleClose(&handle, kKeepState);
  return sum;
}

// The state is stored even if the replacement failed, and a failure of either step gives 0. If
// just the close failed, *replaced still holds a chain to free.
int UdfNamespace::ReplaceRangeOf(NodeId node, uint64_t offset, const UDF_EXTENT& extent,
                                 UDF_EXTENT_NODE** replaced, uint32_t state) {
  FileHandle handle;
  if (!FileHandleOpen(node, &handle)) return 0;
  int ok = FileReplaceRange(&handle, offset, extent, replaced);
  if (!FileHandleClose(&handle, state)) ok = 0;
  return ok;
}

}  // namespace udf
