// The compressed volume's directory tree (see tree.h).
#include "formatters/compress/tree.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "formatters/compress/run_list.h"
#include "host/names.h"
#include "platform/core/bytes.h"

namespace cofs {
namespace {

// Resolves paths to items by walking from item 0 through the child slots in each directory's tail,
// and edits those items through the node store. ReadNode checks an item and locates its tail;
// FindChild and Lookup build on it, and the changing operations build on those two. Header and
// name changes go through WriteHeaderAndName, and parent links through AddChild and RemoveChild.
// The public operations that combine steps hold the recursive lock, so they can call one another.
// A Node is a snapshot: its tail offset and length go stale once the item's name or tail is
// resized.
constexpr uint32_t kSlotBytes = 4;
// Child slots read at a time.
constexpr uint32_t kSlotBatch = 64;

// A path is an array of component pointers ended by a null one; a null path counts as having no
// components.
uint32_t PathLength(PathComponents path) {
  uint32_t n = 0;
  while (path && path[n]) ++n;
  return n;
}

// The path without its last component, as a copy the caller keeps.
struct ParentPath {
  // Copies the component pointers, not their characters, so the original path must stay alive. The
  // zeroed array keeps a null after the copied parts, which lets parts serve as a path itself. The
  // empty path has no last component and leaves ok false, as do more than 256 components.
  explicit ParentPath(PathComponents path) {
    uint32_t n = PathLength(path);
    for (uint32_t i = 0; i + 1 < n && i < kMaxDepth; ++i) parts[i] = path[i];
    ok = n > 0 && n <= kMaxDepth;
    last = n ? path[n - 1] : nullptr;
  }
  static constexpr uint32_t kMaxDepth = 256;
  const char16_t* parts[kMaxDepth + 1] = {};
  const char16_t* last = nullptr;
  bool ok = false;
};

}  // namespace

uint32_t NameLength(const char16_t* name) {
  uint32_t n = 0;
  while (name && name[n]) ++n;
  return n;
}

DirectoryTree::DirectoryTree(NodeStore* store) : store_(store) {}

// Fills everything except node->parent, which only Lookup knows. An item emptied by RemoveNode has
// size 0 and so fails the header size check, which is how a removed index is recognised.
bool DirectoryTree::ReadNode(uint32_t index, Node* node) {
  if (index >= store_->ItemCount()) return false;
  uint32_t size = store_->ItemSize(index);
  if (size < kNodeHeaderBytes) return false;
  uint8_t raw[kNodeHeaderBytes];
  if (!store_->ReadBytes(index, 0, raw, kNodeHeaderBytes)) return false;
  DecodeNodeHeader(raw, &node->header);
  const NodeHeader& h = node->header;
  uint32_t tail = kNodeHeaderBytes + 2 * uint32_t{h.name_length};
  if (size < tail || h.type > kTypeFile) return false;
  uint32_t tail_length = size - tail;
  // The tail must hold whole entries, so later code can divide its length by the entry size
  // without a remainder.
  if (tail_length % (h.type == kTypeDirectory ? kSlotBytes : kFileRunBytes) != 0) return false;
  node->index = index;
  node->tail_offset = tail;
  node->tail_length = tail_length;
  return true;
}

// Lengths are compared first, so names of different length are rejected without reading the stored
// characters. CompareNames answers nonzero for a match.
bool DirectoryTree::NameMatches(uint32_t index, const char16_t* name, uint32_t length) {
  Node node;
  if (!ReadNode(index, &node) || node.header.name_length != length) return false;
  char16_t stored[kMaxNameChars + 1];
  if (length > kMaxNameChars) {
    // Longer than any name that can be asked for: compare piecewise.
    for (uint32_t at = 0; at < length; at += kMaxNameChars) {
      // A length of 700 is compared in pieces of 299, 299 and 102, each copied and given its own
      // terminating zero.
      uint32_t n = std::min(kMaxNameChars, length - at);
      if (!store_->ReadBytes(index, kNodeHeaderBytes + 2 * at, stored, 2 * n)) return false;
      stored[n] = 0;
      char16_t asked[kMaxNameChars + 1];
      std::memcpy(asked, name + at, 2 * n);
      asked[n] = 0;
      if (!host::CompareNames(stored, asked)) return false;
    }
    return true;
  }
  if (!store_->ReadBytes(index, kNodeHeaderBytes, stored, 2 * length)) return false;
  stored[length] = 0;
  return host::CompareNames(stored, name) != 0;
}

// Searches all slots once, starting where the last match at this depth was found and wrapping
// round. The cached position is kept per depth, not per directory, so it is only a hint: it is
// used if it lies within this directory's slots, and the name is still compared. Passing
// kCachedDepths as the depth searches from slot 0 and leaves the hints alone.
bool DirectoryTree::FindChild(uint32_t directory, const char16_t* name, uint32_t length,
                              uint32_t depth, uint32_t* child) {
  Node dir;
  if (!ReadNode(directory, &dir) || dir.header.type != kTypeDirectory) return false;
  uint32_t slots = dir.tail_length / kSlotBytes;
  if (slots == 0) return false;
  uint32_t start = depth < kCachedDepths && cached_position_[depth] < slots ? cached_position_[depth] : 0;
  for (uint32_t k = 0; k < slots; ++k) {
    // With 5 slots and start 3 the order is 3, 4, 0, 1, 2.
    uint32_t position = (start + k) % slots;
    uint8_t raw[kSlotBytes];
    if (!store_->ReadBytes(directory, dir.tail_offset + position * kSlotBytes, raw, kSlotBytes)) return false;
    uint32_t c = platform::Get32(raw, 0);
    // Skips free slots and an entry that names the directory itself; a child that cannot be read
    // does not match either.
    if (c == 0 || c == directory || !NameMatches(c, name, length)) continue;
    if (depth < kCachedDepths) cached_position_[depth] = position;
    *child = c;
    return true;
  }
  return false;
}

// On failure *node may already hold the root or some item along the path, so it is meaningful only
// when the answer is true.
bool DirectoryTree::Lookup(PathComponents path, Node* node, uint32_t excluded) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  uint32_t current = 0, parent = kNoItem;
  if (!ReadNode(0, node) || node->header.type != kTypeDirectory) return false;
  for (uint32_t i = 0; path && path[i]; ++i) {
    if (node->header.type != kTypeDirectory) return false;
    uint32_t child = 0;
    // The check applies to every component, the last included. Rename relies on this to refuse a
    // target parent that is the moved item or lies below it.
    if (!FindChild(current, path[i], NameLength(path[i]), i, &child) || child == excluded) return false;
    parent = current;
    current = child;
    if (!ReadNode(current, node)) return false;
  }
  node->parent = parent;
  return true;
}

bool DirectoryTree::Exists(PathComponents path) {
  Node node;
  return Lookup(path, &node);
}

// Takes the first free slot and extends the tail only when there is none, so existing children
// keep their slot positions. It does not check whether the child is already listed.
bool DirectoryTree::AddChild(uint32_t directory, uint32_t child) {
  Node dir;
  if (!ReadNode(directory, &dir)) return false;
  uint32_t slots = dir.tail_length / kSlotBytes;
  uint8_t raw[kSlotBatch * kSlotBytes];
  for (uint32_t at = 0; at < slots; at += kSlotBatch) {
    uint32_t n = std::min(kSlotBatch, slots - at);
    if (!store_->ReadBytes(directory, dir.tail_offset + at * kSlotBytes, raw, n * kSlotBytes)) return false;
    for (uint32_t k = 0; k < n; ++k) {
      if (platform::Get32(raw, k * kSlotBytes) != 0) continue;
      uint8_t slot[kSlotBytes];
      platform::Put32(slot, 0, child);
      return store_->WriteBytes(directory, dir.tail_offset + (at + k) * kSlotBytes, slot, kSlotBytes);
    }
  }
  uint8_t slot[kSlotBytes];
  platform::Put32(slot, 0, child);
  return store_->InsertBytes(directory, dir.tail_offset + dir.tail_length, slot, kSlotBytes);
}

// Keeps the rule that the last slot of a directory is in use. A child in the middle is only
// zeroed, so the others keep their positions, while removing the last one shortens the tail. A
// directory without children therefore has an empty tail, which RemoveNode tests for.
bool DirectoryTree::RemoveChild(uint32_t directory, uint32_t child) {
  Node dir;
  if (!ReadNode(directory, &dir)) return false;
  uint32_t slots = dir.tail_length / kSlotBytes;
  uint32_t found = kNoItem;
  uint8_t raw[kSlotBatch * kSlotBytes];
  for (uint32_t at = 0; at < slots && found == kNoItem; at += kSlotBatch) {
    uint32_t n = std::min(kSlotBatch, slots - at);
    if (!store_->ReadBytes(directory, dir.tail_offset + at * kSlotBytes, raw, n * kSlotBytes)) return false;
    for (uint32_t k = 0; k < n; ++k) {
      if (platform::Get32(raw, k * kSlotBytes) == child) {
        found = at + k;
        break;
      }
    }
  }
  // A child its parent does not list: the tree is inconsistent, and the list stays as it is.
  if (found == kNoItem) return false;
  if (found + 1 < slots) {
    uint8_t zero[kSlotBytes] = {};
    return store_->WriteBytes(directory, dir.tail_offset + found * kSlotBytes, zero, kSlotBytes);
  }
  // The last slot goes, with every free slot before it.
  uint32_t keep = found;
  // With slots 5, 0, 0, 9, removing 9 starts keep at 3 and brings it down to 1, so 12 bytes are
  // deleted and only the 5 is left.
  while (keep > 0) {
    uint8_t slot[kSlotBytes];
    if (!store_->ReadBytes(directory, dir.tail_offset + (keep - 1) * kSlotBytes, slot, kSlotBytes)) return false;
    if (platform::Get32(slot, 0) != 0) break;
    --keep;
  }
  return store_->DeleteBytes(directory, dir.tail_offset + keep * kSlotBytes, (slots - keep) * kSlotBytes);
}

// The item must already pass ReadNode when a name is given, and name_length must not exceed
// kMaxNameChars, the limit of the local buffer. With a null name, header->name_length must match
// the stored name, since the tail is located from it.
bool DirectoryTree::WriteHeaderAndName(uint32_t index, NodeHeader* header, const char16_t* name,
                                       uint32_t name_length) {
  if (name != nullptr) {
    Node node;
    if (!ReadNode(index, &node)) return false;
    uint32_t old_bytes = 2 * uint32_t{node.header.name_length};
    uint32_t new_bytes = 2 * name_length;
    // Bytes are inserted or deleted at the end of the name area, which shifts the tail without
    // altering it. Going from 5 to 8 characters inserts 6 bytes at offset 10 of the name.
    if (new_bytes > old_bytes) {
      if (!store_->InsertBytes(index, kNodeHeaderBytes + old_bytes, nullptr, new_bytes - old_bytes)) return false;
    } else if (new_bytes < old_bytes) {
      if (!store_->DeleteBytes(index, kNodeHeaderBytes + new_bytes, old_bytes - new_bytes)) return false;
    }
    uint8_t raw[2 * (kMaxNameChars + 1)];
    for (uint32_t i = 0; i < name_length; ++i) platform::Put16(raw, 2 * i, name[i]);
    if (!store_->WriteBytes(index, kNodeHeaderBytes, raw, new_bytes)) return false;
    // The caller's header is updated too, so that the encoded header below agrees with the new
    // name.
    header->name_length = static_cast<uint16_t>(name_length);
  }
  uint8_t raw[kNodeHeaderBytes];
  EncodeNodeHeader(*header, raw);
  return store_->WriteBytes(index, 0, raw, kNodeHeaderBytes);
}

bool DirectoryTree::CreateNode(PathComponents path, uint8_t type, uint8_t attributes,
                               uint32_t time, uint32_t* index, bool* resource_failure) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  *resource_failure = false;
  ParentPath parts(path);
  uint32_t length = NameLength(parts.last);
  if (!parts.ok || length == 0 || length > kMaxNameChars) return false;
  Node parent;
  if (!Lookup(parts.parts, &parent) || parent.header.type != kTypeDirectory) return false;
  uint32_t taken = 0;
  // Probes for a taken name without touching the position hints.
  if (FindChild(parent.index, parts.last, length, kCachedDepths, &taken)) return false;
  // The index is taken before appending, because the new item lands at the old count.
  uint32_t item = store_->ItemCount();
  if (!store_->AppendItem()) {
    *resource_failure = true;
    return false;
  }
  NodeHeader h;
  h.type = type;
  h.attributes = attributes & kStoredAttributes;
  h.modification_time = h.creation_time = time;
  // The item needs its header bytes before WriteHeaderAndName can read it. Linking it into the
  // parent comes last, so the directory does not list an item whose header and name are not yet
  // written.
  bool ok = store_->SetItemSize(item, kNodeHeaderBytes) &&
            WriteHeaderAndName(item, &h, parts.last, length) && AddChild(parent.index, item);
  if (!ok) {
    // The appended item stays in the store but is emptied, so ReadNode rejects it.
    store_->SetItemSize(item, 0);
    *resource_failure = true;
    return false;
  }
  *index = item;
  return true;
}

// Relies on the caller's Node, which must come from a current Lookup: one filled by ReadNode alone
// has no parent and is refused, like the root. The child is unlinked first, so that no slot of its
// parent is left pointing at an emptied item.
bool DirectoryTree::RemoveNode(const Node& node) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  if (node.index == 0 || node.parent == kNoItem) return false;
  if (node.header.type == kTypeDirectory && node.tail_length != 0) return false;
  if (!RemoveChild(node.parent, node.index)) return false;
  return store_->SetItemSize(node.index, 0);
}

bool DirectoryTree::Rename(PathComponents old_path, PathComponents new_path, bool* resource_failure) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  *resource_failure = false;
  Node item;
  if (!Lookup(old_path, &item) || item.index == 0) return false;
  ParentPath from(old_path), to(new_path);
  uint32_t length = NameLength(to.last);
  if (!from.ok || !to.ok || length == 0 || length > kMaxNameChars) return false;
  // The same parent when both parent paths name equal components.
  bool same_parent = PathLength(from.parts) == PathLength(to.parts);
  // Equal component counts guarantee that to.parts[i] exists wherever from.parts[i] does.
  for (uint32_t i = 0; same_parent && from.parts[i]; ++i)
    same_parent = NameLength(from.parts[i]) == NameLength(to.parts[i]) &&
                  host::CompareNames(from.parts[i], to.parts[i]);
  uint32_t parent = item.parent;
  if (!same_parent) {
    Node target;
    // Moving A to A\B\C looks up the parent A\B, meets A as the excluded item and fails.
    if (!Lookup(to.parts, &target, item.index) || target.header.type != kTypeDirectory) return false;
    parent = target.index;
  }
  uint32_t taken = 0;
  if (FindChild(parent, to.last, length, kCachedDepths, &taken)) return false;
  // The item is linked into the new parent before it leaves the old one, so a failure on the way
  // never leaves it without a parent. The indices are compared, not same_parent, because differing
  // paths might still lead to the same directory.
  if (parent != item.parent && !AddChild(parent, item.index)) {
    *resource_failure = true;
    return false;
  }
  NodeHeader h = item.header;
  if (!WriteHeaderAndName(item.index, &h, to.last, length)) {
    // Takes back the new link; the old parent still lists the item.
    if (parent != item.parent) RemoveChild(parent, item.index);
    *resource_failure = true;
    return false;
  }
  if (parent != item.parent) RemoveChild(item.parent, item.index);
  return true;
}

// A name that does not fit is cut, while header->name_length still gives the full length: 12
// characters with chars 9 yield 8 and a zero. With a null name or chars 0 only the header is
// returned.
bool DirectoryTree::GetNode(uint32_t index, char16_t* name, uint32_t chars, NodeHeader* header) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  Node node;
  if (!ReadNode(index, &node)) return false;
  *header = node.header;
  if (name && chars) {
    uint32_t n = std::min<uint32_t>(node.header.name_length, chars - 1);
    uint8_t raw[2 * kMaxNameChars];
    uint32_t done = 0;
    while (done < n) {
      uint32_t piece = std::min(n - done, kMaxNameChars);
      if (!store_->ReadBytes(index, kNodeHeaderBytes + 2 * done, raw, 2 * piece)) return false;
      for (uint32_t i = 0; i < piece; ++i) name[done + i] = platform::Get16(raw, 2 * i);
      done += piece;
    }
    name[n] = 0;
  }
  return true;
}

// Callers can list a directory by counting position up until the answer is false, skipping
// children of 0.
bool DirectoryTree::GetChild(uint32_t directory, uint32_t position, uint32_t* child) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  Node dir;
  if (!ReadNode(directory, &dir) || dir.header.type != kTypeDirectory) return false;
  if (position >= dir.tail_length / kSlotBytes) return false;
  uint8_t raw[kSlotBytes];
  if (!store_->ReadBytes(directory, dir.tail_offset + position * kSlotBytes, raw, kSlotBytes)) return false;
  *child = platform::Get32(raw, 0);
  return true;
}

bool DirectoryTree::SetAttributes(uint32_t index, uint8_t keep, uint8_t bits,
                                  const uint32_t* creation_time, const uint32_t* modification_time) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  Node node;
  if (!ReadNode(index, &node)) return false;
  NodeHeader h = node.header;
  // An old value of 0x23 with keep 0xF0 and bits 0x01 becomes 0x21.
  h.attributes = static_cast<uint8_t>((h.attributes & keep) | bits);
  if (creation_time) h.creation_time = *creation_time;
  if (modification_time) h.modification_time = *modification_time;
  return WriteHeaderAndName(index, &h, nullptr, 0);
}

// An empty string removes the stored name, but a null pointer leaves it as it is, since
// WriteHeaderAndName then rewrites only the header.
bool DirectoryTree::SetName(uint32_t index, const char16_t* name) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  uint32_t length = NameLength(name);
  Node node;
  if (length > kMaxNameChars || !ReadNode(index, &node)) return false;
  NodeHeader h = node.header;
  return WriteHeaderAndName(index, &h, name, length);
}

// The list is cleared only once the item proves to be a file. A failure after that leaves the runs
// read so far in it, so the list must not be used when the answer is false.
bool DirectoryTree::LoadRunList(uint32_t index, RunList* list) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  Node node;
  if (!ReadNode(index, &node) || node.header.type != kTypeFile) return false;
  list->Clear();
  uint8_t raw[kSlotBatch * kFileRunBytes];
  uint32_t runs = node.tail_length / kFileRunBytes;
  for (uint32_t at = 0; at < runs; at += kSlotBatch) {
    uint32_t n = std::min(kSlotBatch, runs - at);
    if (!store_->ReadBytes(index, node.tail_offset + at * kFileRunBytes, raw, n * kFileRunBytes)) return false;
    for (uint32_t k = 0; k < n; ++k) {
      FileRun run;
      DecodeFileRun(raw + k * kFileRunBytes, &run);
      if (!list->Insert(list->count(), run)) return false;
    }
  }
  return true;
}

bool DirectoryTree::StoreRunList(uint32_t index, RunList* list) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  Node node;
  if (!ReadNode(index, &node) || node.header.type != kTypeFile) return false;
  uint64_t wanted = uint64_t{list->count()} * kFileRunBytes;
  // Keeps the whole item, header and name included, within a 32-bit size.
  if (wanted > 0xFFFFFFFFu - node.tail_offset) return false;
  uint32_t want = static_cast<uint32_t>(wanted);
  if (want > node.tail_length) {
    // Resizing at the front of the tail is enough, because every run is written anew below.
    if (!store_->InsertBytes(index, node.tail_offset, nullptr, want - node.tail_length)) return false;
  } else if (want < node.tail_length) {
    if (!store_->DeleteBytes(index, node.tail_offset, node.tail_length - want)) return false;
  }
  NodeHeader h = node.header;
  h.attributes |= kAttrArchive;
  // Size() brings stale ends up to date, which is why the list is not const.
  h.size = list->Size();
  // The null name leaves the name area alone, so node.tail_offset still holds for the runs written
  // next.
  if (!WriteHeaderAndName(index, &h, nullptr, 0)) return false;
  uint8_t raw[kSlotBatch * kFileRunBytes];
  for (uint32_t at = 0; at < list->count(); at += kSlotBatch) {
    uint32_t n = std::min(kSlotBatch, list->count() - at);
    for (uint32_t k = 0; k < n; ++k) EncodeFileRun(list->at(at + k), raw + k * kFileRunBytes);
    if (!store_->WriteBytes(index, node.tail_offset + at * kFileRunBytes, raw, n * kFileRunBytes)) return false;
  }
  return true;
}

// Walks like Lookup but reports each component as it is resolved, so a failure further down comes
// after callbacks for the earlier ones. The root gets no callback. The callback runs with the tree
// lock held, and answering false ends the walk with false.
bool DirectoryTree::ParseName(PathComponents path, host::ParseNameCallback callback, void* user) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  uint32_t current = 0;
  Node node;
  if (!ReadNode(0, &node)) return false;
  for (uint32_t i = 0; path && path[i]; ++i) {
    if (node.header.type != kTypeDirectory) return false;
    uint32_t child = 0;
    if (!FindChild(current, path[i], NameLength(path[i]), i, &child)) return false;
    current = child;
    if (!ReadNode(current, &node)) return false;
    // A name too long for the buffer is passed as empty.
    char16_t stored[kMaxNameChars + 1] = {};
    NodeHeader h;
    if (node.header.name_length <= kMaxNameChars) GetNode(current, stored, kMaxNameChars + 1, &h);
    if (callback && !callback(path[i], stored, user)) return false;
  }
  return true;
}

bool DirectoryTree::CreateRootItem(const char16_t* label, uint32_t time) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  // A label longer than 299 characters is cut, not refused.
  uint32_t length = std::min(NameLength(label), kMaxNameChars);
  if (store_->ItemCount() == 0 && !store_->AppendItem()) return false;
  // Shrinking to 0 first drops any previous name and child slots, so the root starts without
  // children.
  if (!store_->SetItemSize(0, 0) || !store_->SetItemSize(0, kNodeHeaderBytes)) return false;
  NodeHeader h;
  h.type = kTypeDirectory;
  h.modification_time = h.creation_time = time;
  return WriteHeaderAndName(0, &h, label, length);
}

}  // namespace cofs
