// UdfNamespace: nodes, names, paths and the dirty-node list (see namespace.h).
#include "udf/common/namespace.h"

#include <cstring>
#include <new>
#include <vector>

#include "host/names.h"
#include "host/status.h"
#include "platform/core/bytes.h"

namespace udf {

using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Put16;
using platform::Put32;
using platform::Put64;

namespace {

// An extent takes 12 bytes: length word at 0, block at 4, partition at 8 and two zero bytes at 10.
// GetExtent reads the same offsets, so the two change together.
void PutExtent(uint8_t* p, size_t off, const UDF_EXTENT& e) {
  Put32(p, off, e.length_word);
  Put32(p, off + 4, e.block);
  Put16(p, off + 8, static_cast<uint16_t>(e.partition));
  Put16(p, off + 10, 0);
}

// The partition is stored as 16 unsigned bits and cast back to signed here, so a negative
// partition survives the round trip.
UDF_EXTENT GetExtent(const uint8_t* p, size_t off) {
  UDF_EXTENT e;
  e.length_word = Get32(p, off);
  e.block = Get32(p, off + 4);
  e.partition = static_cast<int16_t>(Get16(p, off + 8));
  return e;
}

// FindSlot reads this many child slots at a time, which is 256 bytes a read.
constexpr uint32_t kSlotBatch = 64;

}  // namespace

void NamespaceOwner::ReportException(uint32_t code) {
  host::ReportException(static_cast<int32_t>(code));
}

uint32_t NamespaceOwner::MakeShortName(char16_t* out, const char16_t* long_name) {
  return host::MakeShortName(out, long_name, 2);
}

void NamespaceOwner::ApplyShortNameTail(char16_t* name, uint32_t number) {
  host::ApplyShortNameTail(name, number);
}

// The fields fill bytes 0 to 71: the two extents start at 32 and 44 because each takes 12 bytes,
// and the state follows at 56. DecodeNodeHeader must mirror every offset, since records written
// here are read back through it.
void EncodeNodeHeader(const UDF_NODE& n, uint8_t* out) {
  out[0] = n.kind;
  out[1] = n.attributes;
  out[2] = n.name_length;
  out[3] = n.ansi_name_length;
  Put32(out, 4, n.modification_time);
  Put32(out, 8, n.creation_time);
  Put32(out, 12, n.reserved);
  Put64(out, 16, n.information_length);
  Put64(out, 24, n.unique_id);
  PutExtent(out, 32, n.icb);
  PutExtent(out, 44, n.second);
  Put32(out, 56, n.state);
  Put32(out, 60, n.extent_list);
  Put32(out, 64, n.parent);
  Put32(out, 68, n.depth);
}

void DecodeNodeHeader(const uint8_t* in, UDF_NODE* n) {
  n->kind = in[0];
  n->attributes = in[1];
  n->name_length = in[2];
  n->ansi_name_length = in[3];
  n->modification_time = Get32(in, 4);
  n->creation_time = Get32(in, 8);
  n->reserved = Get32(in, 12);
  n->information_length = Get64(in, 16);
  n->unique_id = Get64(in, 24);
  n->icb = GetExtent(in, 32);
  n->second = GetExtent(in, 44);
  n->state = Get32(in, 56);
  n->extent_list = Get32(in, 60);
  n->parent = Get32(in, 64);
  n->depth = Get32(in, 68);
}

UdfNamespace::UdfNamespace(NamespaceOwner* owner, PagedRecordStore* node_store,
                           NamespacePolicy policy)
    : owner_(owner), policy_(policy), nodes_(node_store), index_(this) {
  RecordStoreInit(&extents_);
  RecordStoreInit(&aeds_);
}

// The node store came from the caller, so it is emptied here but not destroyed, while the two
// extent stores are this object's own. NamespaceClear still calls the owner, which therefore has
// to be alive at this point.
UdfNamespace::~UdfNamespace() {
  NamespaceClear(0);
  RecordStoreDestroy(&extents_);
  RecordStoreDestroy(&aeds_);
}

// The depth counts nested holds by the same thread. Nesting is normal: NodeDelete holds the lock
// while NodeDiscard calls UnmarkNodeDirty, which takes it again. The counter is changed only with
// the lock held.
void UdfNamespace::NamespaceLock() {
  lock_.Lock();
  ++lock_depth_;
}

// Only the outermost unlock passes on a pending status change. The flag is read and cleared under
// the lock, but StatusChange is called after the release, so the owner's handler does not run
// inside this hold.
void UdfNamespace::NamespaceUnlock() {
  bool notify = false;
  if (--lock_depth_ == 0 && status_change_pending_) {
    status_change_pending_ = false;
    notify = true;
  }
  lock_.Unlock();
  if (notify) owner_->StatusChange();
}

// Returns 1 only for a non-zero block size with a valid lock, so the destructor's call with 0
// empties everything and returns 0. Reservations of dirty nodes are not handed back one by one
// here.
int UdfNamespace::NamespaceClear(uint32_t block_size) {
  Guard g(this);
  FreeDirtyList();
  // What the lists hold is released while their records still exist, since FreeListEmbedded finds
  // it by list number.
  for (uint32_t list = 0; list < RecordStoreCount(&extents_); ++list) FreeListEmbedded(list);
  RecordStoreClear(&extents_);
  RecordStoreClear(&aeds_);
  RecordStoreClear(nodes_);
  index_.NameIndexClear();
  holes_.clear();
  owner_->ForgetDirectories();
  block_size_ = block_size;
  return block_size != 0 && lock_.Valid() ? 1 : 0;
}

// Works only on an empty store, so that the root becomes record 0. That leaves 0 free as the mark
// of an empty child slot in every directory.
int UdfNamespace::NamespaceCreateRoot(const char16_t* label, uint32_t state,
                                      const UDF_EXTENT& icb, uint32_t time) {
  Guard g(this);
  NodeId root;
  if (RecordStoreCount(nodes_) != 0 || !NamespaceAddNode(&root)) return 0;
  UDF_NODE h;
  h.kind = kNodeDirectory;
  h.state = state;
  h.icb = icb;
  h.modification_time = h.creation_time = time;
  // The steps depend on each other: the list number must be in the header before it is written,
  // and the record must have room for a header before the name is inserted behind it.
  if (!NamespaceAddExtentList(&h.extent_list) ||
      !RecordStoreResize(nodes_, root, kNodeHeaderSize) ||
      !NodeWriteHeaderAndName(root, &h, label ? label : u"", nullptr)) {
    RecordStoreClear(nodes_);
    owner_->ForgetDirectories();
    return 0;
  }
  if (state == NODE_DIRTY && !MarkDirtyLocked(root, 0)) return 0;
  return 1;
}

// A node's id is its record's position. NodeDiscard empties records without removing them, so the
// count never shrinks on a deletion and an old id is not given to a new node.
bool UdfNamespace::NamespaceAddNode(NodeId* node) {
  if (!RecordStoreAdd(nodes_)) return false;
  *node = RecordStoreCount(nodes_) - 1;
  return true;
}

// Overwrites the fixed part of the record only. The name lengths in the header must match the name
// bytes already stored, because PayloadStart uses them to find where the children or extents
// begin. The node is not put on the dirty list.
bool UdfNamespace::WriteHeader(NodeId node, const UDF_NODE& header) {
  uint8_t bytes[kNodeHeaderSize];
  EncodeNodeHeader(header, bytes);
  return RecordStoreWrite(nodes_, node, 0, bytes, kNodeHeaderSize) == 1;
}

// Reads and checks a node's header, and with load set first brings in a node that is still
// NODE_UNLOADED. Without load such a node is returned as it stands, and its payload length then
// says nothing about what the medium holds. A missing, discarded or malformed record gives 0 and
// leaves the outputs untouched.
int UdfNamespace::NodeReadHeader(NodeId node, UDF_NODE* header, uint32_t* payload_length,
                                 bool load) {
  for (int pass = 0; pass < 2; ++pass) {
    if (node >= RecordStoreCount(nodes_)) return 0;
    uint32_t length = RecordStoreLength(nodes_, node);
    // A discarded node has a record of length zero, so an id that outlived its node is turned away
    // here.
    if (length < kNodeHeaderSize) return 0;
    uint8_t bytes[kNodeHeaderSize];
    if (!RecordStoreRead(nodes_, node, 0, bytes, kNodeHeaderSize)) return 0;
    UDF_NODE h;
    DecodeNodeHeader(bytes, &h);
    if (h.kind > kNodeFile || h.ansi_name_length > kMaxAnsiName) return 0;
    if (length < PayloadStart(h)) return 0;
    uint32_t payload = length - PayloadStart(h);
    // What follows the names must be whole entries: 4-byte child ids in a directory, 12-byte
    // entries in a file. A remainder of 24 is six children or two file entries, while 20 is
    // accepted only for a directory.
    if (payload % (h.kind == kNodeDirectory ? 4 : 12) != 0) return 0;
    // LoadNode can change both the header and the record's length, so everything read so far is
    // stale after it. The second pass never loads, which keeps a node that stays unloaded from
    // looping.
    if (pass == 0 && load && h.state == NODE_UNLOADED) {
      // A node whose entry (or, for a directory, whose identifiers) cannot be read is damage
      // the caller reports, never an empty or missing node.
      if (!owner_->LoadNode(node, h.icb)) {
        owner_->ReportException(kResultMediaDamaged);
        return 0;
      }
      continue;  // read again after the load
    }
    if (header) *header = h;
    if (payload_length) *payload_length = payload;
    return 1;
  }
  return 0;
}

// The record is emptied rather than removed, since removal would shift the ids of all later nodes.
// Parent slots are not touched, so the deleting callers run NodeRemoveChild first. Unmarking also
// hands back the blocks reserved for writing the node.
void UdfNamespace::NodeDiscard(NodeId node) {
  if (node >= RecordStoreCount(nodes_)) return;
  owner_->ForgetDirectory(node);
  UnmarkNodeDirty(node);
  RecordStoreResize(nodes_, node, 0);
}

// The index counts slots, holes included. A hole gives 1 with *child set to 0, while 0 is returned
// past the last slot, so a caller stepping through a directory skips the first and stops at the
// second.
int UdfNamespace::NodeGetChild(NodeId directory, uint32_t index, NodeId* child) {
  UDF_NODE h;
  uint32_t payload;
  if (!NodeReadHeader(directory, &h, &payload, true) || h.kind != kNodeDirectory) return 0;
  if (index >= payload / 4) return 0;
  uint8_t slot[4];
  if (!RecordStoreRead(nodes_, directory, PayloadStart(h) + 4 * index, slot, 4)) return 0;
  NodeId id = Get32(slot, 0);
  // A slot whose node can no longer be read counts as a hole. The child is checked without
  // loading, so listing a directory does not load all that is in it.
  if (id != 0 && !NodeReadHeader(id, nullptr, nullptr, false)) id = 0;
  *child = id;
  return 1;
}

int UdfNamespace::NodeGetChildAt(NodeId directory, uint32_t index, NodeId* child) {
  return NodeGetChild(directory, index, child);
}

// Counts slots, not live children: taking the middle one of three children away leaves the count
// at 3. A file or a directory that cannot be loaded gives 0.
uint32_t UdfNamespace::NodeChildCount(NodeId directory) {
  UDF_NODE h;
  uint32_t payload;
  if (!NodeReadHeader(directory, &h, &payload, true) || h.kind != kNodeDirectory) return 0;
  return payload / 4;
}

int UdfNamespace::NodeGetParent(NodeId node, NodeId* parent) {
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, true)) return 0;
  *parent = h.parent;
  return 1;
}

int UdfNamespace::NodeGetKind(NodeId node, uint8_t* kind) {
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, true)) return 0;
  *kind = h.kind;
  return 1;
}

// The directory is loaded before the index is asked, because its children enter the index through
// NodeAddChild. The child itself is not loaded, so the returned header may still be in the
// NODE_UNLOADED state.
int UdfNamespace::NodeLookupChild(NodeId directory, const char16_t* name, NodeId* child,
                                  UDF_NODE* header) {
  UDF_NODE h;
  if (!NodeReadHeader(directory, &h, nullptr, true) || h.kind != kNodeDirectory) return 0;
  NodeId found;
  if (!index_.NameIndexLookup(directory, name, &found)) return 0;
  UDF_NODE ch;
  if (!NodeReadHeader(found, &ch, nullptr, false)) return 0;
  if (child) *child = found;
  if (header) *header = ch;
  return 1;
}

// Walks down from the root, loading each directory it passes through. For the path a, b the
// current node goes root, a, b and the parent ends as a. A null or empty path gives the root as
// both node and parent. The last node is not loaded beyond what was needed, so a caller that
// relies on its payload must read it again with load set.
int UdfNamespace::ResolvePath(PathComponents path, UDF_NODE* header, uint32_t* payload_length,
                              NodeId* node, NodeId* parent, NodeId stop_node) {
  NodeId current = NamespaceRoot();
  NodeId above = NamespaceRoot();
  if (current == stop_node) return 0;
  UDF_NODE h;
  if (!NodeReadHeader(current, &h, nullptr, true)) return 0;
  for (size_t i = 0; path && path[i]; ++i) {
    if (h.kind != kNodeDirectory) return 0;
    NodeId child;
    if (!NodeLookupChild(current, path[i], &child, &h)) return 0;
    above = current;
    current = child;
    // Reaching the stop node fails the whole walk, which is how NamespaceRename learns that the
    // target lies inside the directory being moved.
    if (current == stop_node) return 0;
  }
  uint32_t payload;
  if (!NodeReadHeader(current, &h, &payload, false)) return 0;
  if (header) *header = h;
  if (payload_length) *payload_length = payload;
  if (node) *node = current;
  if (parent) *parent = above;
  return 1;
}

// Also returns 1 when the directory cannot be read or is not one, leaving *depth unset;
// NodeAddChild then refuses such a parent. On a clash *holder names the node that has the name,
// otherwise it is 0.
int UdfNamespace::NameIsFree(NodeId directory, const char16_t* name, bool load, uint32_t* depth,
                             NodeId* holder) {
  UDF_NODE h;
  if (holder) *holder = 0;
  if (!NodeReadHeader(directory, &h, nullptr, load) || h.kind != kNodeDirectory) return 1;
  if (depth) *depth = h.depth;
  NodeId found;
  if (index_.NameIndexLookup(directory, name, &found)) {
    if (holder) *holder = found;
    return 0;
  }
  return 1;
}

// Replaces the name between the header and the payload, shifting the payload to fit, then writes
// the header. The header passed in must describe the record as it is now, since its lengths give
// the old name's size. Going from ab to abcd turns 4 name bytes into 8, so 4 bytes are inserted
// after the old ones. A null name writes the header alone.
int UdfNamespace::NodeWriteHeaderAndName(NodeId node, UDF_NODE* header, const char16_t* name,
                                         bool* out_of_memory) {
  if (out_of_memory) *out_of_memory = false;
  if (!name) return WriteHeader(node, *header) ? 1 : 0;
  size_t length = Wcslen(name);
  if (!NameFitsIdentifier(name)) {
    owner_->ReportException(kResultNameTooLong);
    return 0;
  }
  uint32_t old_bytes = NameBytes(*header);
  uint32_t new_bytes = static_cast<uint32_t>(2 * length);
  // Growing comes before anything is written, so running out of memory leaves the old name and
  // header in place. NamespaceRename relies on this to restore the node.
  if (new_bytes > old_bytes) {
    if (!RecordStoreInsert(nodes_, node, kNodeHeaderSize + old_bytes, nullptr,
                           new_bytes - old_bytes)) {
      if (out_of_memory) *out_of_memory = true;
      return 0;
    }
  } else if (new_bytes < old_bytes) {
    RecordStoreDelete(nodes_, node, kNodeHeaderSize + new_bytes, old_bytes - new_bytes);
  }
  uint8_t unit[2];
  for (size_t i = 0; i < length; ++i) {
    Put16(unit, 0, name[i]);
    RecordStoreWrite(nodes_, node, static_cast<uint32_t>(kNodeHeaderSize + 2 * i), unit, 2);
  }
  // The new name replaces an 8-bit name as well, so that length drops to 0. The caller's header is
  // updated too, and can be written again later without bringing back the old lengths.
  header->name_length = static_cast<uint8_t>(length);
  header->ansi_name_length = 0;
  return WriteHeader(node, *header) ? 1 : 0;
}

// Returns the slot number holding the value, -1 when there is none, or -2 when the read buffer
// cannot be allocated. Looking for 0 finds the first hole. With 150 slots the reads cover 64, 64
// and 22 of them, stopping after the batch with a match.
int64_t UdfNamespace::FindSlot(NodeId directory, const UDF_NODE& header, NodeId value) {
  uint32_t length = RecordStoreLength(nodes_, directory);
  uint32_t start = PayloadStart(header);
  uint32_t slots = (length - start) / 4;
  auto* batch = static_cast<uint8_t*>(Malloc(kSlotBatch * 4));
  if (!batch) return -2;
  int64_t found = -1;
  for (uint32_t first = 0; first < slots && found < 0; first += kSlotBatch) {
    uint32_t n = std::min(kSlotBatch, slots - first);
    RecordStoreRead(nodes_, directory, start + 4 * first, batch, 4 * n);
    for (uint32_t i = 0; i < n; ++i) {
      if (Get32(batch, 4 * i) == value) {
        found = first + i;
        break;
      }
    }
  }
  Free(batch);
  return found;
}

// With mark set, the directory is loaded first and made dirty afterwards. A load adds children
// with mark off, which avoids calling LoadNode again from within itself and leaves the directory
// unchanged for writing. With index off, the caller indexes the child itself, as a rename must
// because the node still carries its old name.
int UdfNamespace::NodeAddChild(NodeId directory, NodeId child, bool mark, bool index) {
  UDF_NODE h;
  uint32_t payload;
  if (!NodeReadHeader(directory, &h, &payload, mark) || h.kind != kNodeDirectory) return 0;
  uint32_t start = PayloadStart(h);
  // Only a directory known to have holes is searched for one: a large directory filled by a
  // load or by many creations takes each child at its end.
  auto holes = holes_.find(directory);
  int64_t hole = holes != holes_.end() ? FindSlot(directory, h, 0) : -1;
  // A usable hole was only searched for when the iterator was valid. The erase can invalidate it,
  // and the next line is then kept from using it by testing for -1 first.
  if (hole >= 0 && --holes->second == 0) holes_.erase(holes);
  // The search found no hole although one was noted, so the note is dropped and later additions
  // skip the search.
  if (hole == -1 && holes != holes_.end()) holes_.erase(holes);
  uint8_t id[4];
  Put32(id, 0, child);
  uint32_t slot_offset;
  bool appended = false;
  // Without a search buffer the child goes in front of the others, which moves every existing slot
  // up by one. The shortage is reported, yet the addition carries on.
  if (hole == -2) {
    owner_->ReportException(kResultNoResources);
    if (!RecordStoreInsert(nodes_, directory, start, id, 4)) return 0;
    slot_offset = start;
    appended = true;
  } else if (hole >= 0) {
    slot_offset = start + static_cast<uint32_t>(4 * hole);
    RecordStoreWrite(nodes_, directory, slot_offset, id, 4);
  } else {
    slot_offset = start + payload;
    if (!RecordStoreInsert(nodes_, directory, slot_offset, id, 4)) {
      owner_->ReportException(kResultNoResources);
      return 0;
    }
    appended = true;
  }
  if (index && child != NamespaceRoot() && !index_.NameIndexInsert(directory, child)) {
    // A child that cannot be indexed (its name is taken, or memory ran out) is not added.
    if (appended) {
      // The undo follows how the slot was obtained: a new slot is cut out again, while a reused
      // hole is zeroed and counted once more, because its count was lowered when it was taken.
      RecordStoreDelete(nodes_, directory, slot_offset, 4);
    } else {
      Put32(id, 0, 0);
      RecordStoreWrite(nodes_, directory, slot_offset, id, 4);
      NoteHole(directory, 1);
    }
    return 0;
  }
  // The owner hears of the child only once both slot and index entry stand, so an addition that
  // was undone never enters its counts.
  owner_->ChildAdded(directory, child);
  if (mark) {
    h.state = NODE_DIRTY;
    WriteHeader(directory, h);
    MarkDirtyLocked(directory, h.depth);
  }
  return 1;
}

// Adjusts how many holes are noted for a directory. The entry disappears at zero or below, so
// presence in the map means a search is worth making: a count of 2 changed by -2 is erased, and a
// negative change to a directory without an entry does nothing.
void UdfNamespace::NoteHole(NodeId directory, int64_t delta) {
  auto holes = holes_.find(directory);
  int64_t count = (holes != holes_.end() ? holes->second : 0) + delta;
  if (count <= 0) {
    if (holes != holes_.end()) holes_.erase(holes);
    return;
  }
  try {
    holes_[directory] = static_cast<uint32_t>(count);
  } catch (const std::bad_alloc&) {
    // Only a hint: a hole nobody knows of stays unused, and children go to the end.
  }
}

// Takes the child out of the directory's slots and the name index and marks the directory dirty.
// The child's own record is left alone, so a move can use this too; a deletion follows it with
// NodeDiscard.
int UdfNamespace::NodeRemoveChild(NodeId directory, NodeId child) {
  UDF_NODE h;
  uint32_t payload;
  if (!NodeReadHeader(directory, &h, &payload, false) || h.kind != kNodeDirectory) return 0;
  int64_t slot = FindSlot(directory, h, child);
  if (slot == -2) {
    owner_->ReportException(kResultNoResources);
    return 0;
  }
  if (slot < 0) return 0;
  // The owner is told while the child's record still holds its name, which the owner's directory
  // counts depend on.
  owner_->ChildRemoved(directory, child);
  uint32_t start = PayloadStart(h);
  uint32_t slots = payload / 4;
  // Trimming keeps a hole from ending the list, so a directory whose children have all gone has a
  // payload of 0, the test NamespaceDeletePath makes. With slots 5, 0, 0, 9, removing 9 lowers
  // keep from 3 to 1, deletes three slots and takes two holes off the count.
  if (static_cast<uint32_t>(slot) == slots - 1) {
    // The last slot goes, with every hole that then ends the list.
    uint32_t keep = static_cast<uint32_t>(slot);
    uint8_t id[4];
    while (keep > 0) {
      RecordStoreRead(nodes_, directory, start + 4 * (keep - 1), id, 4);
      if (Get32(id, 0) != 0) break;
      --keep;
    }
    RecordStoreDelete(nodes_, directory, start + 4 * keep, 4 * (slots - keep));
    NoteHole(directory, -int64_t{slot - keep});
  } else {
    // An inner slot is zeroed instead of cut out, so the children behind it keep their slot
    // numbers and a walk by index does not miss one.
    uint8_t zero[4] = {};
    RecordStoreWrite(nodes_, directory, start + static_cast<uint32_t>(4 * slot), zero, 4);
    NoteHole(directory, 1);
  }
  h.state = NODE_DIRTY;
  WriteHeader(directory, h);
  MarkDirtyLocked(directory, h.depth);
  index_.NameIndexRemove(directory, child);
  return 1;
}

// Refuses null, the empty name, a single or double dot and any name with a slash or backslash;
// three dots or a leading dot before other text pass. Length is checked separately by
// NameFitsIdentifier. The root's name is a volume label and does not go through here.
bool UdfNamespace::NameIsLegal(const char16_t* name) {
  if (!name || name[0] == 0) return false;
  if (name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0))) return false;
  for (size_t i = 0; name[i]; ++i)
    if (name[i] == u'/' || name[i] == u'\\') return false;
  return true;
}

// Builds the record, links it into the parent and, for a new node, marks it dirty. *failure
// becomes true only when a step fails after the record was added; an illegal name or one that
// check finds taken returns 0 with it false. Without check, a taken name shows up only when
// NodeAddChild tries to index the child.
int UdfNamespace::NodeCreate(NodeId parent, const char16_t* name, uint8_t kind,
                             uint8_t attributes, uint32_t modification_time,
                             uint32_t creation_time, uint64_t size, uint64_t unique_id,
                             const UDF_EXTENT& icb, UDF_NODE* header, NodeId* node, bool* failure,
                             bool is_new, bool check) {
  if (failure) *failure = false;
  if (!NameIsLegal(name) || kind > kNodeFile) return 0;
  uint32_t parent_depth = 0;
  if (check && !NameIsFree(parent, name, true, &parent_depth)) return 0;
  NodeId id;
  if (!NamespaceAddNode(&id)) {
    owner_->ReportException(kResultNoResources);
    return 0;
  }
  UDF_NODE h;
  h.kind = kind;
  h.attributes = attributes & kAttrUserMask;
  // The name matters only directly under the root; the same name deeper down is an ordinary node.
  // The bit is added after the caller's attributes have been masked.
  if (parent == NamespaceRoot() && IsNonAllocatableName(name)) {
    h.attributes |= kAttrNonAllocatable;
    owner_->NonAllocatableNode(id);
  }
  h.modification_time = modification_time;
  h.creation_time = creation_time;
  h.information_length = size;
  h.unique_id = unique_id;
  h.icb = icb;
  // A node that already exists on the medium starts unloaded, so the first read with load set
  // fetches its contents through the ICB. A new one has nothing to fetch and waits to be written.
  h.state = is_new ? NODE_DIRTY : NODE_UNLOADED;
  h.parent = parent;
  h.depth = check ? parent_depth + 1 : 1;
  // The order matters: the list number goes into the header, the record gets its header space, and
  // the name is stored before NodeAddChild, because indexing the child needs its name.
  bool ok = NamespaceAddExtentList(&h.extent_list) &&
            RecordStoreResize(nodes_, id, kNodeHeaderSize) &&
            NodeWriteHeaderAndName(id, &h, name, nullptr) && NodeAddChild(parent, id, is_new);
  if (ok && is_new) ok = MarkDirtyLocked(id, h.depth);
  if (!ok) {
    if (failure) *failure = true;
    // The parent may list the node that goes: its children are counted afresh.
    owner_->ForgetDirectory(parent);
    // Should the parent still have a slot for this id, the emptied record makes NodeGetChild treat
    // it as a hole.
    NodeDiscard(id);
    return 0;
  }
  if (header) *header = h;
  if (node) *node = id;
  return 1;
}

// Copies the 16-bit name if there is one, otherwise the 8-bit name widened byte by byte. The
// result is cut to count - 1 units and terminated: with a count of 4, report becomes rep and 3 is
// returned. A count of 0 writes nothing, not even the terminator.
uint32_t UdfNamespace::NodeCopyName(NodeId node, const UDF_NODE& h, char16_t* out,
                                    uint32_t count) {
  if (count == 0) return 0;
  uint32_t n = 0;
  if (h.name_length) {
    uint8_t bytes[2 * kMaxNodeName];
    n = std::min<uint32_t>(h.name_length, count - 1);
    RecordStoreRead(nodes_, node, kNodeHeaderSize, bytes, 2 * n);
    for (uint32_t i = 0; i < n; ++i) out[i] = Get16(bytes, 2 * i);
  } else if (h.ansi_name_length) {
    uint8_t bytes[kMaxAnsiName];
    n = std::min<uint32_t>(h.ansi_name_length, count - 1);
    RecordStoreRead(nodes_, node, kNodeHeaderSize, bytes, n);
    for (uint32_t i = 0; i < n; ++i) out[i] = bytes[i];
  }
  out[n] = 0;
  return n;
}

// Node 0 yields an empty string because the root's name is the volume label. The buffer needs room
// for kMaxNodeName + 1 units. No lock is taken here.
void UdfNamespace::GetNodeName(uint32_t node, char16_t* out) {
  if (!out) return;
  out[0] = 0;
  UDF_NODE h;
  if (node == 0 || !NodeReadHeader(node, &h, nullptr, false)) return;
  NodeCopyName(node, h, out, kMaxNodeName + 1);
}

// Fills the long and short name from what the node stores. A node with only an 8-bit name gives it
// as the long name when no short name is asked for; otherwise the long name stays empty. The short
// buffer must take kMaxAnsiName units and a terminator, since no size is passed for it.
void UdfNamespace::NodeGetNames(NodeId node, const UDF_NODE& h, char16_t* long_name,
                                uint32_t count, char16_t* short_name) {
  if (long_name && count) long_name[0] = 0;
  if (short_name) short_name[0] = 0;
  if (h.name_length == 0 && h.ansi_name_length == 0) return;
  char16_t full[kMaxNodeName + 1];
  uint32_t n = 0;
  if (h.name_length) {
    n = NodeCopyName(node, h, full, kMaxNodeName + 1);
  } else if (!short_name) {
    n = NodeCopyName(node, h, full, kMaxNodeName + 1);  // the 8-bit name serves as long name
  } else {
    full[0] = 0;
  }
  // A name that does not fit is left out entirely rather than cut: 8 units need a count of at
  // least 9, and with 8 the long name stays empty.
  if (long_name && count && n < count) std::memcpy(long_name, full, 2 * (n + 1));
  if (!short_name) return;
  if (!policy_.generated_short_names) {
    if (h.ansi_name_length) {
      uint8_t bytes[kMaxAnsiName];
      // The 8-bit name lies right behind the 16-bit one, hence the offset of two bytes for each
      // unit of the latter.
      RecordStoreRead(nodes_, node, kNodeHeaderSize + 2u * h.name_length, bytes,
                      h.ansi_name_length);
      for (uint32_t i = 0; i < h.ansi_name_length; ++i) short_name[i] = bytes[i];
      short_name[h.ansi_name_length] = 0;
    }
    return;
  }
  if (h.name_length == 0) return;
  uint32_t flags = owner_->MakeShortName(short_name, full);
  if (flags & 2) {
    // The node id supplies the number, so a node gets the same tail each time it is asked. It is
    // kept to five digits and never 0: node 234567 gives 34567, and node 100000 gives 1.
    uint32_t tail = node % 100000;
    owner_->ApplyShortNameTail(short_name, tail ? tail : 1);
  }
}

// ---------------------------------------------------------------- file operations

int UdfNamespace::ResolveParentDirectory(PathComponents path, NodeId* parent) {
  const size_t n = PathLength(path);
  if (n == 0) return 0;
  // Copies the pointers of all components but the last, not the strings. A single component leaves
  // only the terminator, which resolves to the root.
  std::vector<const char16_t*> parent_path(path, path + n - 1);
  parent_path.push_back(nullptr);
  UDF_NODE ph;
  return ResolvePath(parent_path.data(), &ph, nullptr, parent, nullptr) && ph.kind == kNodeDirectory;
}

bool UdfNamespace::NamespaceParentIsDirectory(PathComponents path) {
  Guard g(this);
  NodeId parent;
  return ResolveParentDirectory(path, &parent) != 0;
}

// ResolveParentDirectory has refused an empty path by the time the last component is used as the
// new node's name.
int UdfNamespace::NamespaceCreate(PathComponents path, uint8_t kind, uint8_t attributes,
                                  uint32_t modification_time, uint32_t creation_time,
                                  uint64_t size, uint64_t unique_id, const UDF_EXTENT& icb,
                                  NodeId* node, bool* failure, bool is_new) {
  Guard g(this);
  if (failure) *failure = false;
  size_t n = PathLength(path);
  NodeId parent;
  if (!ResolveParentDirectory(path, &parent)) return 0;
  return NodeCreate(parent, path[n - 1], kind, attributes, modification_time, creation_time,
                    size, unique_id, icb, nullptr, node, failure, is_new, true);
}

// Adds a node already known from the medium: the parent is neither loaded nor made dirty, and the
// child starts unloaded. A name that is already indexed comes back as a failure from NodeAddChild.
int UdfNamespace::NamespaceCreateChild(NodeId parent, const char16_t* name, uint8_t kind,
                                       uint8_t attributes, uint32_t modification_time,
                                       uint32_t creation_time, uint64_t size, uint64_t unique_id,
                                       const UDF_EXTENT& icb, UDF_NODE* header, NodeId* node,
                                       bool* failure) {
  Guard g(this);
  if (failure) *failure = false;
  UDF_NODE ph;
  if (!NodeReadHeader(parent, &ph, nullptr, false) || ph.kind != kNodeDirectory) return 0;
  return NodeCreate(parent, name, kind, attributes, modification_time, creation_time, size,
                    unique_id, icb, header, node, failure, false, false);
}

// Takes files only; directories go through NamespaceDeletePath, which checks that they are empty.
// Unlinking comes before discarding because the owner's counts and the index still need the
// child's record.
int UdfNamespace::NodeDelete(NodeId node) {
  Guard g(this);
  UDF_NODE h;
  if (node == NamespaceRoot() || !NodeReadHeader(node, &h, nullptr, false) ||
      h.kind != kNodeFile) {
    return 0;
  }
  if (!NodeRemoveChild(h.parent, node)) return 0;
  NodeDiscard(node);
  return 1;
}

int UdfNamespace::NamespaceDeletePath(PathComponents path) {
  Guard g(this);
  UDF_NODE h;
  uint32_t payload;
  NodeId node, parent;
  if (PathLength(path) == 0 || !ResolvePath(path, &h, &payload, &node, &parent)) return 0;
  // ResolvePath did not load the last node, so a payload of 0 from it may only mean that the
  // directory has not been read yet. This second read loads it.
  if (h.kind == kNodeDirectory) {
    // Only an empty directory goes; its contents must be known to be empty.
    if (!NodeReadHeader(node, &h, &payload, true) || payload != 0) return 0;
  }
  if (!NodeRemoveChild(parent, node)) return 0;
  NodeDiscard(node);
  return 1;
}

// An identifier's length is one byte and its first byte is the compression id. Names that need
// 16-bit characters therefore stop at 127 units, 127 * 2 + 1 = 255, while names that fit 8-bit
// characters may be longer, up to kMaxNodeName.
bool NameFitsIdentifier(const char16_t* name) {
  const size_t length = Wcslen(name);
  return length <= kMaxNodeName && !(length >= 128 && NeedsCs0Wide(name));
}

bool UdfNamespace::NamespaceNameFits(PathComponents path) {
  const size_t n = PathLength(path);
  if (n == 0 || NameFitsIdentifier(path[n - 1])) return true;
  owner_->ReportException(kResultNameTooLong);
  return false;
}

// A move lists the node in the new directory first, then renames it, and only then takes it out of
// the old one, so a failure on the way leaves it listed where it was. The name index is handled
// apart from the slots, because its entry must go under the old name and return under the new one.
// A rename within one directory skips the slot changes.
int UdfNamespace::NamespaceRename(PathComponents new_path, PathComponents old_path,
                                  bool* out_of_memory) {
  if (out_of_memory) *out_of_memory = false;
  size_t new_n = PathLength(new_path);
  size_t old_n = PathLength(old_path);
  if (new_n == 0 || old_n == 0) return 0;
  const char16_t* new_name = new_path[new_n - 1];
  if (!NamespaceNameFits(new_path)) return 0;
  if (!NameIsLegal(new_name)) return 0;
  Guard g(this);
  UDF_NODE h;
  NodeId node, old_parent;
  if (!ResolvePath(old_path, &h, nullptr, &node, &old_parent)) return 0;
  // Only compares the path text, which saves resolving the parent in the common case. The
  // comparison of node ids further down also catches two different paths that lead to the same
  // directory.
  bool same_directory = new_n == old_n && ComparePathPrefixes(new_path, old_path, new_n - 1);
  NodeId new_parent = old_parent;
  if (!same_directory) {
    std::vector<const char16_t*> parent_path(new_path, new_path + new_n - 1);
    parent_path.push_back(nullptr);
    UDF_NODE ph;
    // The node itself is the stop node: a directory never moves into its own subtree.
    if (!ResolvePath(parent_path.data(), &ph, nullptr, &new_parent, nullptr, node) ||
        ph.kind != kNodeDirectory) {
      return 0;
    }
  }
  if (new_parent == old_parent) same_directory = true;
  uint32_t parent_depth = 0;
  NodeId holder = 0;
  if (!NameIsFree(new_parent, new_name, true, &parent_depth, &holder)) {
    // A change of case in place finds the node itself; anything else is a clash.
    if (!same_directory || holder != node) return 0;
  }
  // Marking loads the target and makes it dirty. The index is left out because the node still has
  // its old name here.
  if (!same_directory && !NodeAddChild(new_parent, node, true, false)) return 0;
  UDF_NODE old_header = h;
  h.parent = new_parent;
  h.depth = parent_depth + 1;
  index_.NameIndexRemove(old_parent, node);
  bool memory = false;
  // The node's identifier changes size with its name: it leaves the directories' counts under
  // its old name and comes back under the new one (the move then takes it out of the old one).
  owner_->ChildRemoved(old_parent, node);
  // NodeAddChild has just counted the node in the new directory under its old name, so that has to
  // be taken back as well.
  if (!same_directory) owner_->ChildRemoved(new_parent, node);
  if (!NodeWriteHeaderAndName(node, &h, new_name, &memory)) {
    // The counts were already lowered, so both directories are counted afresh. The old header
    // brings back parent and depth, and the index entry comes last, when the record again
    // describes the node in its old place.
    owner_->ForgetDirectory(old_parent);
    owner_->ForgetDirectory(new_parent);
    if (out_of_memory) *out_of_memory = memory;
    if (!same_directory) NodeRemoveChild(new_parent, node);
    WriteHeader(node, old_header);
    index_.NameIndexInsert(old_parent, node);
    return 0;
  }
  owner_->ChildAdded(old_parent, node);
  if (!same_directory) owner_->ChildAdded(new_parent, node);
  // This comes after the node was counted under its new name, so that the removal subtracts the
  // same size that was just added.
  if (!same_directory) NodeRemoveChild(old_parent, node);
  if (!index_.NameIndexInsert(new_parent, node)) owner_->ReportException(kResultNoResources);
  UDF_NODE ph;
  // A move has already marked both directories through NodeAddChild and NodeRemoveChild. A rename
  // in place went through neither, and its directory must be written because it holds the name.
  if (same_directory && NodeReadHeader(new_parent, &ph, nullptr, false)) {
    ph.state = NODE_DIRTY;
    WriteHeader(new_parent, ph);
    MarkDirtyLocked(new_parent, ph.depth);
  }
  if (!same_directory && h.kind == kNodeDirectory) {
    // A moved directory's entry for its parent changes with it.
    h.state = NODE_DIRTY;
    WriteHeader(node, h);
    MarkDirtyLocked(node, h.depth);
  }
  return 1;
}

int UdfNamespace::NamespaceResolve(PathComponents path, NodeId* node) {
  Guard g(this);
  return ResolvePath(path, nullptr, nullptr, node, nullptr);
}

// Calls back once for each component with the name as stored, which may differ from the caller's
// spelling. The callback runs with the lock held, and its string is overwritten at the next step
// and freed at the end. Components before a missing one have been reported by the time 0 is
// returned.
int UdfNamespace::NamespaceWalkPath(PathComponents path, WalkCallback callback, void* user) {
  Guard g(this);
  auto* name = static_cast<char16_t*>(Malloc(sizeof(char16_t) * 257));
  if (!name) {
    owner_->ReportException(kResultNoResources);
    return 0;
  }
  NodeId current = NamespaceRoot();
  int ok = NodeReadHeader(current, nullptr, nullptr, true);
  for (size_t i = 0; ok && path && path[i]; ++i) {
    UDF_NODE h;
    NodeId child;
    ok = NodeLookupChild(current, path[i], &child, &h);
    if (!ok) break;
    NodeCopyName(child, h, name, 257);
    callback(name, 0, user);
    current = child;
  }
  Free(name);
  return ok;
}

// Asking for the unique id is what makes the node load. Without it the values come from the header
// as it stands, so an unloaded node can be listed without reading the medium.
int UdfNamespace::GetInfoLocked(NodeId node, char16_t* long_name, uint32_t count,
                                char16_t* short_name, NodeInfo* info, bool want_unique_id) {
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, want_unique_id)) return 0;
  NodeGetNames(node, h, long_name, count, short_name);
  if (info) {
    info->kind = h.kind;
    info->attributes = h.attributes;
    info->creation_time = h.creation_time;
    info->modification_time = h.modification_time;
    info->size = h.information_length;
    info->unique_id = h.unique_id;
    info->second = h.second;
  }
  return 1;
}

int UdfNamespace::NamespaceGetInfoByPath(PathComponents path, char16_t* long_name,
                                         uint32_t count, char16_t* short_name, NodeInfo* info,
                                         bool want_unique_id, NodeId* node) {
  Guard g(this);
  NodeId id;
  if (!ResolvePath(path, nullptr, nullptr, &id, nullptr)) return 0;
  if (node) *node = id;
  return GetInfoLocked(id, long_name, count, short_name, info, want_unique_id);
}

int UdfNamespace::NamespaceGetInfo(NodeId node, char16_t* long_name, uint32_t count,
                                   char16_t* short_name, NodeInfo* info, bool want_unique_id) {
  Guard g(this);
  return GetInfoLocked(node, long_name, count, short_name, info, want_unique_id);
}

int UdfNamespace::NamespaceGetChildInfo(NodeId directory, uint32_t index, char16_t* long_name,
                                        uint32_t count, char16_t* short_name, NodeInfo* info,
                                        bool want_unique_id, NodeId* child) {
  Guard g(this);
  NodeId id;
  if (!NodeGetChild(directory, index, &id)) return 0;
  if (child) *child = id;
  // A hole is a success with blank outputs and child 0, so that a caller going through the slots
  // by index can tell it from the end of the directory.
  if (id == 0) {
    if (long_name && count) long_name[0] = 0;
    if (short_name) short_name[0] = 0;
    if (info) *info = NodeInfo{};
    return 1;
  }
  return GetInfoLocked(id, long_name, count, short_name, info, want_unique_id);
}

// The new attributes are the set bits plus those old bits the mask keeps: 0x03 with mask 0xFE and
// set bits 0x20 becomes 0x22. A null time pointer leaves that time alone.
int UdfNamespace::NamespaceSetAttributes(PathComponents path, uint8_t keep_mask,
                                         uint8_t set_bits, const uint32_t* creation_time,
                                         const uint32_t* modification_time) {
  Guard g(this);
  UDF_NODE h;
  NodeId node, parent;
  if (!ResolvePath(path, &h, nullptr, &node, &parent)) return 0;
  uint8_t attributes = static_cast<uint8_t>(set_bits | (h.attributes & keep_mask));
  uint8_t changed = attributes ^ h.attributes;
  bool times = (creation_time && *creation_time != h.creation_time) ||
               (modification_time && *modification_time != h.modification_time);
  h.attributes = attributes;
  if (creation_time) h.creation_time = *creation_time;
  if (modification_time) h.modification_time = *modification_time;
  // In UDF the hidden flag is stored in the parent directory's identifier for the file, not in the
  // file's own entry. A change of that bit alone therefore leaves the node clean and marks the
  // parent below; any other change marks the node.
  if (times || (changed & ~kAttrHidden)) h.state = NODE_DIRTY;
  if (!WriteHeader(node, h)) return 0;
  if (times || (changed & ~kAttrHidden)) MarkDirtyLocked(node, h.depth);
  if ((changed & kAttrHidden) && node != NamespaceRoot()) {
    UDF_NODE ph;
    if (NodeReadHeader(parent, &ph, nullptr, false)) {
      ph.state = NODE_DIRTY;
      WriteHeader(parent, ph);
      // The test for 0 keeps the unsigned depth from wrapping.
      MarkDirtyLocked(parent, h.depth ? h.depth - 1 : 0);
    }
  }
  return 1;
}

// Null pointers leave their fields as they are. If nothing differs, neither the record nor the
// dirty list is touched. With mark off the values change in memory and the state stays as it was,
// which suits values that come from the medium.
int UdfNamespace::SetNodeInfo(NodeId node, uint8_t keep_mask, uint8_t set_bits,
                              const uint32_t* creation_time, const uint32_t* modification_time,
                              const uint64_t* size, const uint64_t* unique_id,
                              const UDF_EXTENT* second, bool mark) {
  Guard g(this);
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, false)) return 0;
  bool changed = false;
  uint8_t attributes = static_cast<uint8_t>(set_bits | (h.attributes & keep_mask));
  auto set = [&changed](auto& field, const auto* value) {
    if (value && field != *value) {
      field = *value;
      changed = true;
    }
  };
  set(h.attributes, &attributes);
  set(h.creation_time, creation_time);
  set(h.modification_time, modification_time);
  set(h.information_length, size);
  set(h.unique_id, unique_id);
  set(h.second, second);
  if (!changed) return 1;
  if (mark) h.state = NODE_DIRTY;
  if (!WriteHeader(node, h)) return 0;
  if (mark) return MarkDirtyLocked(node, h.depth) ? 1 : 0;
  return 1;
}

// Changes the state word alone; the node neither enters nor leaves the dirty list, which
// MarkNodeDirty, UnmarkNodeDirty and PopDirtyNode look after.
int UdfNamespace::SetNodeState(NodeId node, uint32_t state) {
  Guard g(this);
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, false)) return 0;
  h.state = state;
  return WriteHeader(node, h) ? 1 : 0;
}

int UdfNamespace::NodeGetIcb(NodeId node, UDF_EXTENT* icb, uint32_t* depth, uint8_t* kind) {
  Guard g(this);
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, false)) return 0;
  if (icb) *icb = h.icb;
  if (depth) *depth = h.depth;
  if (kind) *kind = h.kind;
  return 1;
}

// Neither the node's state nor the dirty list changes, so a caller that needs the node written has
// to mark it separately.
int UdfNamespace::NodeSetIcb(NodeId node, const UDF_EXTENT& icb) {
  Guard g(this);
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, false)) return 0;
  h.icb = icb;
  return WriteHeader(node, h) ? 1 : 0;
}

// Counts units without the terminator, so GetNodeNameCopy needs one more to return the whole name.
// A nameless node and one that cannot be read both give 0.
uint32_t UdfNamespace::NodeNameLength(NodeId node, uint8_t* kind) {
  Guard g(this);
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, false)) return 0;
  if (kind) *kind = h.kind;
  return h.name_length ? h.name_length : h.ansi_name_length;
}

void UdfNamespace::GetNodeNameCopy(NodeId node, char16_t* buffer, uint32_t count) {
  Guard g(this);
  if (!buffer || count == 0) return;
  buffer[0] = 0;
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, false)) return;
  NodeCopyName(node, h, buffer, count);
}

// The label is stored as the root's name, and null means an empty label. The first write also
// updates the name lengths in h, so writing h again with the dirty state keeps the new label
// intact.
int UdfNamespace::SetVolumeLabel(const char16_t* label) {
  Guard g(this);
  UDF_NODE h;
  NodeId root = NamespaceRoot();
  if (!NodeReadHeader(root, &h, nullptr, false)) return 0;
  if (!NodeWriteHeaderAndName(root, &h, label ? label : u"", nullptr)) return 0;
  owner_->LabelChanged();
  h.state = NODE_DIRTY;
  WriteHeader(root, h);
  return MarkDirtyLocked(root, h.depth) ? 1 : 0;
}

// Loads everything below a node depth first, with its own stack in place of recursion. Each level
// remembers the next slot to visit. A file needs no walk and gives 1; an abort request or a node
// that fails to load ends the walk with 0, leaving what was loaded in place.
int UdfNamespace::NamespaceLoadTree(NodeId node) {
  Guard g(this);
  struct Level {
    NodeId directory;
    uint32_t next_slot;
  };
  UDF_NODE h;
  if (!NodeReadHeader(node, &h, nullptr, true)) return 0;
  if (h.kind != kNodeDirectory) return 1;
  std::vector<Level> stack;
  stack.push_back({node, 0});
  while (!stack.empty()) {
    if (owner_->AbortRequested()) return 0;
    Level& top = stack.back();
    NodeId child;
    if (!NodeGetChild(top.directory, top.next_slot, &child)) {
      stack.pop_back();
      continue;
    }
    // The step is taken before a child is pushed, because push_back can move the levels and leave
    // top dangling.
    ++top.next_slot;
    if (child == 0) continue;
    if (!NodeReadHeader(child, &h, nullptr, true)) return 0;
    if (h.kind == kNodeDirectory) {
      if (stack.size() >= kMaxTreeDepth) return 0;  // deeper than any real tree: damaged
      stack.push_back({child, 0});
    }
  }
  return 1;
}

// ---------------------------------------------------------------- dirty-node list

void UdfNamespace::FreeDirtyList() {
  // Frees the entries without changing any reservation, unlike UnmarkNodeDirty. The index and the
  // tails point into this list, so they are emptied along with it.
  while (dirty_) {
    DirtyNodeEntry* next = dirty_->next;
    Free(dirty_);
    dirty_ = next;
  }
  dirty_index_.clear();
  dirty_tails_.clear();
  dirty_nonempty_.store(false);
}

// Puts the entry after the last entry of its depth or a deeper one, and indexes it.
bool UdfNamespace::LinkDirty(DirtyNodeEntry* entry) {
  // Both map entries are created before any link changes, so running out of memory leaves the list
  // as it was. The new tail may be null for the moment; the final assignment then has no need to
  // allocate.
  try {
    dirty_index_[entry->node] = entry;
    dirty_tails_[entry->depth];
  } catch (const std::bad_alloc&) {
    dirty_index_.erase(entry->node);
    return false;
  }
  // The list runs from deepest to shallowest, and in order of arrival within a depth, so contents
  // come up before the directory that holds them. With depths 3, 3, 1, an entry of depth 2 skips
  // its own null tail, finds the last 3 and goes in behind it. With no such tail it becomes the
  // head.
  auto tail = dirty_tails_.lower_bound(entry->depth);
  while (tail != dirty_tails_.end() && tail->second == nullptr) ++tail;
  DirtyNodeEntry* after = tail != dirty_tails_.end() ? tail->second : nullptr;
  entry->prev = after;
  entry->next = after ? after->next : dirty_;
  if (entry->next) entry->next->prev = entry;
  if (after) after->next = entry;
  else dirty_ = entry;
  dirty_tails_[entry->depth] = entry;
  return true;
}

// Takes the entry out of the list, the tails and the index but does not free it, so callers can
// still read its node, depth and blocks.
void UdfNamespace::UnlinkDirty(DirtyNodeEntry* entry) {
  if (entry->prev) entry->prev->next = entry->next;
  else dirty_ = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  auto tail = dirty_tails_.find(entry->depth);
  if (tail != dirty_tails_.end() && tail->second == entry) {
    // The tail moves back to the previous entry of the same depth, or goes when there is none, so
    // LinkDirty never finds a tail pointing at an entry that has left.
    if (entry->prev && entry->prev->depth == entry->depth) tail->second = entry->prev;
    else dirty_tails_.erase(tail);
  }
  dirty_index_.erase(entry->node);
  entry->next = entry->prev = nullptr;
}

// Puts a node on the dirty list or refreshes its entry, keeping the blocks reserved for it in step
// with what writing it would take. Only the difference is requested: going from 3 to 5 blocks asks
// for 2 more, and a smaller need gives some back. The reservation comes first, so a refusal leaves
// the list unchanged. The header's state is the caller's to set.
bool UdfNamespace::MarkDirtyLocked(NodeId node, uint32_t depth) {
  bool was_empty = dirty_ == nullptr;
  // The node's present entry, if any.
  auto found = dirty_index_.find(node);
  DirtyNodeEntry* entry = found != dirty_index_.end() ? found->second : nullptr;
  uint32_t old_blocks = entry ? entry->blocks : 0;
  uint32_t blocks = owner_->NodeWriteBlocks(node);
  if (blocks != old_blocks &&
      !owner_->ChangeNodeReservation(node, int64_t{blocks} - int64_t{old_blocks})) {
    return false;
  }
  // At the same depth the entry keeps its place in the list, and marking a node repeatedly does
  // not push it back.
  if (entry && entry->depth == depth) {
    entry->blocks = blocks;
    return true;
  }
  if (entry) {
    UnlinkDirty(entry);  // re-entered below at its new depth
  } else {
    entry = static_cast<DirtyNodeEntry*>(Malloc(sizeof(DirtyNodeEntry)));
  }
  if (entry) {
    entry->node = node;
    entry->depth = depth;
    entry->blocks = blocks;
  }
  if (!entry || !LinkDirty(entry)) {
    if (entry) Free(entry);
    // By now the node holds its full new amount, old blocks plus the difference, and has no entry
    // to account for it, so all of it is returned.
    owner_->ChangeNodeReservation(node, -int64_t{blocks});
    owner_->ReportException(kResultNoResources);
    dirty_nonempty_.store(dirty_ != nullptr);
    return false;
  }
  dirty_nonempty_.store(true);
  // Only the change from an empty to a non-empty list is announced, and NamespaceUnlock sends it.
  // Emptiness was noted before any unlinking, so moving the only entry to another depth does not
  // count.
  if (was_empty) status_change_pending_ = true;
  return true;
}

int UdfNamespace::MarkNodeDirty(NodeId node, uint32_t depth) {
  Guard g(this);
  return MarkDirtyLocked(node, depth) ? 1 : 0;
}

// Gives back the node's reserved blocks along with its entry, and returns 0 if it had none. The
// state in the node's header stays as it is.
int UdfNamespace::UnmarkNodeDirty(NodeId node) {
  Guard g(this);
  auto found = dirty_index_.find(node);
  if (found == dirty_index_.end()) return 0;
  DirtyNodeEntry* entry = found->second;
  UnlinkDirty(entry);
  if (entry->blocks) owner_->ChangeNodeReservation(node, -int64_t{entry->blocks});
  Free(entry);
  dirty_nonempty_.store(dirty_ != nullptr);
  return 1;
}

// Hands out the deepest waiting node. Unlike UnmarkNodeDirty it does not return the reservation;
// *blocks tells the caller how much is still held for the node.
int UdfNamespace::PopDirtyNode(NodeId* node, uint32_t* blocks) {
  Guard g(this);
  if (!dirty_) return 0;
  DirtyNodeEntry* entry = dirty_;
  UnlinkDirty(entry);
  if (node) *node = entry->node;
  if (blocks) *blocks = entry->blocks;
  Free(entry);
  dirty_nonempty_.store(dirty_ != nullptr);
  return 1;
}

}  // namespace udf
