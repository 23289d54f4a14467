// The node store (see node_store.h).
#include "formatters/compress/node_store.h"

#include <algorithm>
#include <cstring>

#include "udf/common/rtl.h"

namespace cofs {
namespace {
// Spare entries added on top of what is needed, so single inserts seldom reallocate: the first
// insert gives room for 251, and the next copy comes at the 252nd.
constexpr uint32_t kListGrowth = 250;
}  // namespace

// ------------------------------------------------------------------------------ IndexList

IndexList::~IndexList() { udf::Free(entries_); }

bool IndexList::Grow(uint32_t needed) {
  if (needed <= capacity_) return true;
  uint64_t capacity = uint64_t{needed} + kListGrowth;
  // Keeps the byte size, four per entry, below 4 GiB. On this or a failed allocation the old list
  // stays intact.
  if (capacity > 0x3FFFFFFF) return false;
  auto* fresh = static_cast<uint32_t*>(udf::Malloc(sizeof(uint32_t) * capacity));
  if (fresh == nullptr) return false;
  if (count_) std::memcpy(fresh, entries_, sizeof(uint32_t) * count_);
  udf::Free(entries_);
  entries_ = fresh;
  capacity_ = static_cast<uint32_t>(capacity);
  return true;
}

// Keeps the list sorted and free of duplicates, which the binary search here and Merge both rely
// on. An index already present succeeds before Grow, so it needs no memory.
bool IndexList::Insert(uint32_t index) {
  uint32_t* end = entries_ + count_;
  uint32_t* at = std::lower_bound(entries_, end, index);
  if (at != end && *at == index) return true;
  uint32_t position = static_cast<uint32_t>(at - entries_);
  if (!Grow(count_ + 1)) return false;
  std::memmove(entries_ + position + 1, entries_ + position, sizeof(uint32_t) * (count_ - position));
  entries_[position] = index;
  ++count_;
  return true;
}

// Room is reserved for the plain sum of both counts, so the backward merge never overwrites an
// entry it has yet to read. Merging {5,7} into {2,5} writes 7 and one 5 at the back, leaving i = 1
// and out = 2; closing that gap gives {2,5,7}.
bool IndexList::Merge(const IndexList& other) {
  if (!Grow(count_ + other.count_)) return false;
  // Merged from the back, in place.
  uint32_t i = count_, j = other.count_, out = count_ + other.count_;
  while (j > 0) {
    if (i > 0 && entries_[i - 1] > other.entries_[j - 1]) entries_[--out] = entries_[--i];
    else if (i > 0 && entries_[i - 1] == other.entries_[j - 1]) entries_[--out] = entries_[--i], --j;
    else entries_[--out] = other.entries_[--j];
  }
  // Duplicates left a gap at the front: close it.
  if (out > 0) std::memmove(entries_ + i, entries_ + out, sizeof(uint32_t) * (count_ + other.count_ - out));
  count_ = i + (count_ + other.count_ - out);
  return true;
}

// ------------------------------------------------------------------------------ NodeStore

NodeStore::NodeStore(ChangeCallback callback, void* context) : callback_(callback), context_(context) {
  udf::RecordStoreInit(&records_);
}

NodeStore::~NodeStore() { udf::RecordStoreDestroy(&records_); }

// Also turns tracking off, so later changes go unrecorded until EnableTracking.
void NodeStore::Reset() {
  udf::RecordStoreClear(&records_);
  dirty_.Clear();
  recent_.Clear();
  collected_.Clear();
  overflow_ = dirty_changed_ = tracking_ = false;
  marker_ = 0;
  marked_ = -1;
}

uint32_t NodeStore::ItemCount() const { return udf::RecordStoreCount(&records_); }

uint32_t NodeStore::TotalBytes() { return udf::PagedBufferLength(&records_.buffer); }

bool NodeStore::AppendItem() { return udf::RecordStoreAdd(&records_) != 0; }

uint32_t NodeStore::ItemSize(uint32_t index) {
  // Touching another item drops the mark, so marked_ stands only for the item in use.
  if (marked_ != index) marked_ = -1;
  return udf::RecordStoreLength(&records_, index);
}

// Puts the index in both the checkpoint list and the transaction list. marked_ lets a run of
// changes to one item skip the searches, so whatever empties a list or clears the dirty flag must
// reset it, or the next change to that item would be missed.
void NodeStore::Changed(uint32_t index) {
  if (!tracking_ || marked_ == index) return;
  bool was_clean = !dirty_changed_;
  dirty_changed_ = true;
  // With a limit of 100, the 100th distinct index drops the list; DirtyCount then answers 100
  // until tracking restarts.
  if (!overflow_ && (!dirty_.Insert(index) || dirty_.count() >= dirty_limit_)) {
    overflow_ = true;
    dirty_.Clear();
  }
  // A change the transaction list cannot hold makes the timed records miss it; the next
  // checkpoint still has it (the dirty list, or its overflow, covers every change).
  recent_.Insert(index);
  marked_ = index;
  // Called only on the step from clean to dirty, after the lists are updated.
  if (was_clean && callback_) callback_(context_);
}

bool NodeStore::SetItemSize(uint32_t index, uint32_t size) {
  if (index >= ItemCount()) return false;
  // An unchanged size succeeds without marking the item dirty.
  if (udf::RecordStoreLength(&records_, index) == size) return true;
  if (!udf::RecordStoreResize(&records_, index, size)) return false;
  Changed(index);
  return true;
}

bool NodeStore::InsertBytes(uint32_t index, uint32_t offset, const void* source, uint32_t length) {
  if (!udf::RecordStoreInsert(&records_, index, offset, source, length)) return false;
  if (length) Changed(index);
  return true;
}

bool NodeStore::WriteBytes(uint32_t index, uint32_t offset, const void* source, uint32_t length) {
  if (!udf::RecordStoreWrite(&records_, index, offset, source, length)) return false;
  if (length) Changed(index);
  return true;
}

bool NodeStore::DeleteBytes(uint32_t index, uint32_t offset, uint32_t length) {
  if (!udf::RecordStoreDelete(&records_, index, offset, length)) return false;
  if (length) Changed(index);
  return true;
}

bool NodeStore::ReadBytes(uint32_t index, uint32_t offset, void* destination, uint32_t length) {
  if (marked_ != index) marked_ = -1;
  return udf::RecordStoreRead(&records_, index, offset, destination, length) != 0;
}

void NodeStore::StartDirtyTracking(uint32_t limit) {
  dirty_.Clear();
  dirty_changed_ = false;
  overflow_ = false;
  marked_ = -1;
  dirty_limit_ = limit;
}

uint32_t NodeStore::DirtyCount() const { return overflow_ ? dirty_limit_ : dirty_.count(); }

// The dirty list stays; only the flag is cleared, so the next change calls the callback again.
void NodeStore::ClearDirtyFlag() {
  dirty_changed_ = false;
  marked_ = -1;
}

void NodeStore::ResetTransactions() {
  recent_.Clear();
  collected_.Clear();
  marker_ = 0;
  marked_ = -1;
}

// Changes add up while the log block stays the same: {3} then {5} for block 7 answers 1, then 2;
// {9} for block 8 starts over and answers 1.
uint32_t NodeStore::CollectChanges(uint32_t log_block) {
  marked_ = -1;
  if (log_block != marker_) {
    collected_.Clear();
    marker_ = log_block;
  }
  // Without memory for the merge the record covers what it has; the next checkpoint has all.
  collected_.Merge(recent_);
  recent_.Clear();
  return collected_.count();
}

void NodeStore::EnableTracking() {
  marked_ = -1;
  tracking_ = true;
}

}  // namespace cofs
