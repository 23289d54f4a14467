// NodeStore: the compressed volume's whole directory in memory. Every directory and file is
// one variable-size item, numbered from 0; the items lie back to back in 4096-byte pages (the
// UDF library's paged record store, whose writes go in place and whose inserts fill pages from
// the real source), found through a prefix-sum index of their sizes.
//
// The store records which items changed, for the log engine: the dirty list (every item
// changed since the last full checkpoint, up to a limit past which only "many" is known), and
// two transaction lists for timed records (the items changed since the last timed record, and
// those collected for the timed records begun in one log block). The change callback runs when
// the store turns from clean to dirty.
//
// Locking: none of its own; every user holds the volume's tree lock.
#pragma once

#include <cstdint>

#include "udf/common/paged.h"

namespace cofs {

// A sorted array of distinct item indices, grown 250 entries at a time.
class IndexList {
 public:
  IndexList() = default;
  ~IndexList();
  IndexList(const IndexList&) = delete;
  IndexList& operator=(const IndexList&) = delete;
  // False when memory runs out (the list is unchanged).
  bool Insert(uint32_t index);
  // Adds every index of `other`; false when memory runs out.
  bool Merge(const IndexList& other);
  void Clear() { count_ = 0; }
  uint32_t count() const { return count_; }
  uint32_t at(uint32_t i) const { return entries_[i]; }

 private:
  bool Grow(uint32_t needed);
  uint32_t* entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

class NodeStore {
 public:
  using ChangeCallback = void (*)(void* context);
  NodeStore(ChangeCallback callback, void* context);
  ~NodeStore();
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // Empties the store, its lists and turns tracking off.
  void Reset();
  uint32_t ItemCount() const;
  uint32_t TotalBytes();
  // Adds an empty item at the end; false when memory runs out.
  bool AppendItem();
  uint32_t ItemSize(uint32_t index);
  // Grows with zeros or shrinks at the item's end.
  bool SetItemSize(uint32_t index, uint32_t size);
  bool InsertBytes(uint32_t index, uint32_t offset, const void* source, uint32_t length);
  // Overwrites bytes in place (needs no memory).
  bool WriteBytes(uint32_t index, uint32_t offset, const void* source, uint32_t length);
  bool DeleteBytes(uint32_t index, uint32_t offset, uint32_t length);
  bool ReadBytes(uint32_t index, uint32_t offset, void* destination, uint32_t length);

  // Empties the dirty list with a new limit.
  void StartDirtyTracking(uint32_t limit);
  // The limit while the list overflowed, else the list's count.
  uint32_t DirtyCount() const;
  uint32_t DirtyItem(uint32_t i) const { return dirty_.at(i); }
  bool Overflowed() const { return overflow_; }
  void ClearDirtyFlag();
  bool IsDirty() const { return dirty_changed_; }
  void ResetTransactions();
  // Gathers the items changed since the last call into the collected list, which starts over
  // when `log_block` differs from the last call's; answers the collected count.
  uint32_t CollectChanges(uint32_t log_block);
  uint32_t CollectedItem(uint32_t i) const { return collected_.at(i); }
  void EnableTracking();
  bool tracking() const { return tracking_; }

 private:
  void Changed(uint32_t index);

  udf::PagedRecordStore records_;
  IndexList dirty_, recent_, collected_;
  uint32_t dirty_limit_ = 0;
  bool overflow_ = false;
  bool dirty_changed_ = false;
  uint32_t marker_ = 0;
  bool tracking_ = false;
  int64_t marked_ = -1;  // the item whose change is already recorded
  ChangeCallback callback_;
  void* context_;
};

}  // namespace cofs
