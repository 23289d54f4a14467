// Sorted containers (see sorted.h).
#include "udf/common/sorted.h"

#include <cstring>

#include "udf/common/primitives.h"
#include "udf/common/rtl.h"

namespace udf {

// Keeps pairs, node ids and key table entries in contiguous sorted arrays: a binary search gives
// the place of a match or the insertion point, and memmove shifts the tail on insert and removal.
// A full array gets its larger block before anything shifts, so a failed allocation leaves the
// contents as they were. NameIndex joins two of these containers: a directory id leads through
// pairs_ to a slot in arrays_, and the array there is searched by child name. Names are not stored
// but read from NodeNameSource at each comparison, so an indexed node's name must not change its
// sort position.
uint32_t SortedArrayGrowth(uint32_t capacity) {
  // The limits are exclusive, so the step changes at the limit itself: 99 grows to 109, but 100
  // grows to 200.
  if (capacity < 100) return capacity + 10;
  if (capacity < 1000) return capacity + 100;
  if (capacity < 10000) return capacity + 1000;
  return capacity + 10000;
}

namespace {

// Grows a full element array; false (array unchanged) when memory runs out.
template <typename T>
bool Grow(T** entries, uint32_t count, uint32_t* capacity) {
  // Must run before InsertAt, which writes one element past the current count without checking the
  // capacity.
  if (count < *capacity) return true;
  uint32_t next = SortedArrayGrowth(*capacity);
  auto* fresh = static_cast<T*>(Malloc(sizeof(T) * next));
  if (!fresh) return false;
  if (count) std::memcpy(fresh, *entries, sizeof(T) * count);
  Free(*entries);
  *entries = fresh;
  *capacity = next;
  return true;
}

// Needs spare capacity and an index of at most count; at index == count nothing moves and the
// value is appended. Elements move as raw bytes, so T must be trivially copyable.
template <typename T>
void InsertAt(T* entries, uint32_t* count, uint32_t index, const T& value) {
  // The ranges overlap, hence memmove. With count 5 and index 2, elements 2 to 4 move to 3 to 5.
  std::memmove(entries + index + 1, entries + index, sizeof(T) * (*count - index));
  entries[index] = value;
  ++*count;
}

// Needs index below count, or the unsigned length wraps around. The capacity stays, so a later
// insert can reuse the room without allocating.
template <typename T>
void RemoveAt(T* entries, uint32_t* count, uint32_t index) {
  std::memmove(entries + index, entries + index + 1, sizeof(T) * (*count - index - 1));
  --*count;
}

}  // namespace

SortedPairArray::~SortedPairArray() { Free(entries_); }

// Keys before low are smaller than the key and those from high on are larger, so where the two
// meet is the insertion point. Searching 10, 20, 30 for 25 moves low from 0 to 2, then high from 3
// to 2, and gives 2.
bool SortedPairArray::Search(uint32_t key, uint32_t* index) const {
  uint32_t low = 0, high = count_;
  while (low < high) {
    // Written this way because low + high could overflow 32 bits.
    uint32_t mid = low + (high - low) / 2;
    if (entries_[mid].key == key) {
      *index = mid;
      return true;
    }
    if (entries_[mid].key < key) low = mid + 1;
    else high = mid;
  }
  *index = low;
  return false;
}

int SortedPairArray::Insert(const KeyValue* pair) {
  uint32_t index;
  if (Search(pair->key, &index)) return 0;
  // The index stays valid when the block moves, since it is a position and not a pointer.
  if (!Grow(&entries_, count_, &capacity_)) return 0;
  InsertAt(entries_, &count_, index, *pair);
  return 1;
}

int SortedPairArray::Remove(const uint32_t* key) {
  uint32_t index;
  if (!Search(*key, &index)) return 0;
  RemoveAt(entries_, &count_, index);
  return 1;
}

int SortedPairArray::Find(const uint32_t* key, KeyValue* out) const {
  uint32_t index;
  if (count_ == 0 || !Search(*key, &index)) return 0;
  // A null out turns the call into a plain test for presence.
  if (out) *out = entries_[index];
  return 1;
}

int SortedPairArray::GetAt(uint32_t index, KeyValue* out) const {
  if (index >= count_ || !out) return 0;
  *out = entries_[index];
  return 1;
}

void SortedPairArray::Clear() {
  Free(entries_);
  entries_ = nullptr;
  count_ = capacity_ = 0;
}

// The old contents go first, so if the copy cannot be allocated the array ends up empty.
SortedPairArray& SortedPairArray::Assign(const SortedPairArray& other) {
  if (&other == this) return *this;
  Clear();
  if (other.count_ == 0) return *this;
  entries_ = static_cast<KeyValue*>(Malloc(sizeof(KeyValue) * other.count_));
  if (!entries_) return *this;
  std::memcpy(entries_, other.entries_, sizeof(KeyValue) * other.count_);
  // The copy has no spare room, so its next insert of a new key must allocate.
  count_ = capacity_ = other.count_;
  return *this;
}

namespace {
// Holds the 254 characters GetNodeName may copy, plus the terminator.
inline constexpr size_t kNameBuffer = 256;
}

// Equal names give 0 in either order, as a strict ordering requires.
int NodeNameLess(NodeNameSource* names, const uint32_t* a, const uint32_t* b) {
  char16_t name_a[kNameBuffer];
  char16_t name_b[kNameBuffer];
  names->GetNodeName(*a, name_a);
  names->GetNodeName(*b, name_b);
  return Wcscmpi(name_a, name_b) < 0 ? 1 : 0;
}

SortedNameArray::~SortedNameArray() { Free(entries_); }

// The search of SortedPairArray with names as keys; each step asks the name source for the middle
// node's name.
bool SortedNameArray::SearchName(const char16_t* name, uint32_t* index) const {
  uint32_t low = 0, high = count_;
  char16_t probe[kNameBuffer];
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    names_->GetNodeName(entries_[mid], probe);
    int order = Wcscmpi(probe, name);
    if (order == 0) {
      *index = mid;
      return true;
    }
    if (order < 0) low = mid + 1;
    else high = mid;
  }
  *index = low;
  return false;
}

int SortedNameArray::Insert(const uint32_t* node) {
  char16_t name[kNameBuffer];
  names_->GetNodeName(*node, name);
  // Preset to the append position; SearchName overwrites it when the shortcut does not apply.
  uint32_t index = count_;
  // Names that come in order (a directory read back from the medium) go to the end after one
  // comparison.
  bool after_last = false;
  if (count_ > 0) {
    char16_t last[kNameBuffer];
    names_->GetNodeName(entries_[count_ - 1], last);
    after_last = Wcscmpi(last, name) < 0;
  }
  // A name greater than the last one cannot be a duplicate, so the search is skipped.
  if (!after_last && SearchName(name, &index)) return 0;
  if (!Grow(&entries_, count_, &capacity_)) return 0;
  InsertAt(entries_, &count_, index, *node);
  return 1;
}

int SortedNameArray::Remove(const uint32_t* node) {
  char16_t name[kNameBuffer];
  names_->GetNodeName(*node, name);
  uint32_t index;
  // The name may belong to another node: if node 1 "a" is indexed, removing node 2 "A" finds node
  // 1, and the id check keeps it in place.
  if (!SearchName(name, &index) || entries_[index] != *node) return 0;
  RemoveAt(entries_, &count_, index);
  return 1;
}

// Matches by the node's name and not its id, so out can receive a different node with an equal
// name.
int SortedNameArray::Find(const uint32_t* node, uint32_t* out) const {
  char16_t name[kNameBuffer];
  names_->GetNodeName(*node, name);
  return FindName(name, out);
}

int SortedNameArray::FindName(const char16_t* name, uint32_t* out) const {
  uint32_t index;
  if (count_ == 0 || !SearchName(name, &index)) return 0;
  if (out) *out = entries_[index];
  return 1;
}

int SortedNameArray::GetAt(uint32_t index, uint32_t* out) const {
  if (index >= count_ || !out) return 0;
  *out = entries_[index];
  return 1;
}

void SortedNameArray::Clear() {
  Free(entries_);
  entries_ = nullptr;
  count_ = capacity_ = 0;
}

SortedNameArray& SortedNameArray::Assign(const SortedNameArray& other) {
  if (&other == this) return *this;
  Clear();
  if (other.count_ == 0) return *this;
  entries_ = static_cast<uint32_t*>(Malloc(sizeof(uint32_t) * other.count_));
  if (!entries_) return *this;
  std::memcpy(entries_, other.entries_, sizeof(uint32_t) * other.count_);
  count_ = capacity_ = other.count_;
  names_ = other.names_;
  return *this;
}

NameIndex::~NameIndex() { NameIndexClear(); }

// Slot 0 is stored as 1, so a value of 0 denotes no array. Null also covers an unknown directory
// and an emptied slot.
SortedNameArray* NameIndex::ArrayOf(uint32_t directory) const {
  KeyValue pair;
  if (!pairs_.Find(&directory, &pair)) return nullptr;
  if (pair.value == 0 || pair.value > arrays_.size()) return nullptr;
  return arrays_[pair.value - 1];
}

int NameIndex::NameIndexInsert(uint32_t directory, uint32_t child) {
  SortedNameArray* array = ArrayOf(directory);
  if (!array) {
    KeyValue stale;
    // A pair that leads to no array would make pairs_.Insert below refuse the directory as a
    // duplicate.
    if (pairs_.Find(&directory, &stale)) pairs_.Remove(&directory);
    void* p = Malloc(sizeof(SortedNameArray));
    if (!p) return 0;
    // Built in a block from Malloc, so it must be undone by an explicit destructor call and Free,
    // not by delete.
    array = new (p) SortedNameArray(names_);
    uint32_t slot;
    // push_back can throw when the vector cannot grow; that becomes a return of 0 like any other
    // memory failure.
    try {
      if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
        arrays_[slot] = array;
      } else {
        arrays_.push_back(array);
        slot = static_cast<uint32_t>(arrays_.size() - 1);
      }
    } catch (...) {
      array->~SortedNameArray();
      Free(p);
      return 0;
    }
    KeyValue pair{directory, slot + 1};
    if (!pairs_.Insert(&pair)) {
      // A pointer left here would be destroyed a second time by NameIndexClear.
      arrays_[slot] = nullptr;
      free_slots_.push_back(slot);
      array->~SortedNameArray();
      Free(p);
      return 0;
    }
  }
  return array->Insert(&child);
}

int NameIndex::NameIndexLookup(uint32_t directory, const char16_t* name, uint32_t* child) const {
  SortedNameArray* array = ArrayOf(directory);
  if (!array) return 0;
  return array->FindName(name, child);
}

// The child is found by its present name, so a rename must remove it before the name changes.
int NameIndex::NameIndexRemove(uint32_t directory, uint32_t child) {
  SortedNameArray* array = ArrayOf(directory);
  if (!array || !array->Remove(&child)) return 0;
  if (array->Count() == 0) {
    KeyValue pair;
    // Read the slot before removing the pair, which is what records it.
    pairs_.Find(&directory, &pair);
    pairs_.Remove(&directory);
    arrays_[pair.value - 1] = nullptr;
    free_slots_.push_back(pair.value - 1);
    array->~SortedNameArray();
    Free(array);
  }
  return 1;
}

// arrays_ holds raw pointers, so clearing the vector alone would leak the arrays. The index can be
// filled again afterwards.
void NameIndex::NameIndexClear() {
  for (size_t i = arrays_.size(); i-- > 0;) {
    if (!arrays_[i]) continue;
    arrays_[i]->~SortedNameArray();
    Free(arrays_[i]);
  }
  arrays_.clear();
  free_slots_.clear();
  pairs_.Clear();
}

// Overwrites the fields without freeing, so the table must not hold a block.
void KeyTableInit(KeyTable* table) { *table = KeyTable{}; }

void KeyTableDestroy(KeyTable* table) { KeyTableFree(table); }

// The reset makes a repeated call harmless, since it then frees null.
void KeyTableFree(KeyTable* table) {
  Free(table->entries);
  *table = KeyTable{};
}

int KeyTableSearch(const KeyTable* table, uint32_t key, uint32_t* index) {
  uint32_t low = 0, high = table->count;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    uint32_t k = table->entries[mid].key;
    if (k == key) {
      *index = mid;
      return 1;
    }
    if (k < key) low = mid + 1;
    else high = mid;
  }
  *index = low;
  return 0;
}

// A key already present keeps its value and the call returns 0.
int KeyTableInsert(KeyTable* table, uint32_t key, uint64_t value) {
  uint32_t index;
  if (KeyTableSearch(table, key, &index)) return 0;
  if (table->count == table->capacity) {
    uint32_t next = table->capacity + 10;
    auto* fresh = static_cast<KeyTableEntry*>(Malloc(sizeof(KeyTableEntry) * next));
    if (!fresh) return 0;
    if (table->count) std::memcpy(fresh, table->entries, sizeof(KeyTableEntry) * table->count);
    Free(table->entries);
    table->entries = fresh;
    table->capacity = next;
  }
  InsertAt(table->entries, &table->count, index, KeyTableEntry{key, value});
  return 1;
}

int KeyTableLookup(const KeyTable* table, uint32_t key, uint64_t* value) {
  uint32_t index;
  if (!KeyTableSearch(table, key, &index)) return 0;
  if (value) *value = table->entries[index].value;
  return 1;
}

// Positions follow ascending keys, so inserting or removing a smaller key shifts what an index
// returns.
int KeyTableValueAt(const KeyTable* table, uint32_t index, uint64_t* value) {
  if (index >= table->count) return 0;
  if (value) *value = table->entries[index].value;
  return 1;
}

int KeyTableRemove(KeyTable* table, uint32_t key) {
  uint32_t index;
  if (!KeyTableSearch(table, key, &index)) return 0;
  RemoveAt(table->entries, &table->count, index);
  return 1;
}

}  // namespace udf
