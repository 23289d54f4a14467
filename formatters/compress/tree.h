// DirectoryTree: the compressed volume's names over the node store. Every directory and file is
// one item: a node header, the name (UTF-16) and a tail, which for a directory lists its
// children's item indices (0 a free slot) and for a file its runs. Item 0 is the root; its name
// is the volume label. New items always take a new index at the end of the store; a removed
// item is emptied and its index never given out again.
//
// Locking: the tree lock (a recursive runtime semaphore) is held through every operation; it
// comes before the journal's lock.
#pragma once

#include <cstdint>

#include "formatters/compress/node_store.h"
#include "formatters/compress/records.h"
#include "host/op_table.h"
#include "udf/common/rtl.h"

namespace cofs {

class RunList;

using host::PathComponents;

// Names of up to this many characters are handled.
inline constexpr uint32_t kMaxNameChars = 299;
inline constexpr uint32_t kNoItem = 0xFFFFFFFF;

// An item as a lookup finds it.
struct Node {
  uint32_t index = 0;
  uint32_t parent = kNoItem;  // none for the root
  NodeHeader header;
  uint32_t tail_offset = 0;
  uint32_t tail_length = 0;
};

class DirectoryTree {
 public:
  explicit DirectoryTree(NodeStore* store);
  bool Valid() const { return lock_.Valid(); }
  udf::RecursiveLock& lock() { return lock_; }
  NodeStore& store() { return *store_; }

  // An item's header and tail; false for an index beyond the store or an invalid item.
  bool ReadNode(uint32_t index, Node* node);
  // The item a path names (the empty path: the root); a component that resolves to `excluded`
  // fails the lookup.
  bool Lookup(PathComponents path, Node* node, uint32_t excluded = kNoItem);
  bool Exists(PathComponents path);

  // Creates a file or directory at `path`. A taken name or a missing parent fails plainly; a
  // store failure sets *resource_failure.
  bool CreateNode(PathComponents path, uint8_t type, uint8_t attributes, uint32_t time,
                  uint32_t* index, bool* resource_failure);
  // Removes a file, or a directory without children, from its parent and empties it.
  bool RemoveNode(const Node& node);
  // Renames or moves; a directory never moves into itself or below itself.
  bool Rename(PathComponents old_path, PathComponents new_path, bool* resource_failure);

  // The item's name (at most chars - 1 characters, then a 0) and header.
  bool GetNode(uint32_t index, char16_t* name, uint32_t chars, NodeHeader* header);
  // The child at a slot position of a directory; a free slot answers true with child 0.
  bool GetChild(uint32_t directory, uint32_t position, uint32_t* child);
  // attributes = (old & keep) | bits; the times replaced when given.
  bool SetAttributes(uint32_t index, uint8_t keep, uint8_t bits, const uint32_t* creation_time,
                     const uint32_t* modification_time);
  // Renames item `index` in place (the label is the root's name).
  bool SetName(uint32_t index, const char16_t* name);

  bool LoadRunList(uint32_t index, RunList* list);
  // Writes the runs into the file's tail, its size and the archive attribute.
  bool StoreRunList(uint32_t index, RunList* list);

  // Walks a path, calling back with each component and its stored spelling.
  bool ParseName(PathComponents path, host::ParseNameCallback callback, void* user);

  // A new store's item 0: the root directory named `label`.
  bool CreateRootItem(const char16_t* label, uint32_t time);

 private:
  bool FindChild(uint32_t directory, const char16_t* name, uint32_t length, uint32_t depth,
                 uint32_t* child);
  bool AddChild(uint32_t directory, uint32_t child);
  bool RemoveChild(uint32_t directory, uint32_t child);
  // Rewrites an item's header, and with `name` its name (resizing the name area).
  bool WriteHeaderAndName(uint32_t index, NodeHeader* header, const char16_t* name,
                          uint32_t name_length);
  bool NameMatches(uint32_t index, const char16_t* name, uint32_t length);

  NodeStore* store_;
  udf::RecursiveLock lock_;
  static constexpr uint32_t kCachedDepths = 16;
  uint32_t cached_position_[kCachedDepths] = {};
};

// The number of UTF-16 units of a zero-terminated name.
uint32_t NameLength(const char16_t* name);

}  // namespace cofs
