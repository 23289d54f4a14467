// Sorted containers of the UDF library: a sorted array of 32-bit key and value pairs, the same
// over node ids ordered by node name, the per-volume name index built from both, and a plain
// sorted key table (the formatters' open-file tables). None of them locks; their owners
// serialise access.
#pragma once

#include <cstdint>
#include <vector>

namespace udf {

struct KeyValue {
  uint32_t key;
  uint32_t value;
};

// Capacity after growing a full array of `capacity` elements.
uint32_t SortedArrayGrowth(uint32_t capacity);

// Unique keys in ascending unsigned order.
class SortedPairArray {
 public:
  SortedPairArray() = default;
  SortedPairArray(const SortedPairArray&) = delete;
  SortedPairArray& operator=(const SortedPairArray&) = delete;
  virtual ~SortedPairArray();
  virtual uint32_t Count() const { return count_; }
  // 0 when the key exists or memory runs out.
  virtual int Insert(const KeyValue* pair);
  virtual int Remove(const uint32_t* key);
  virtual int Find(const uint32_t* key, KeyValue* out) const;
  virtual int GetAt(uint32_t index, KeyValue* out) const;
  virtual void Clear();
  virtual SortedPairArray& Assign(const SortedPairArray& other);
  uint32_t Capacity() const { return capacity_; }

 private:
  // Position of the key, or its insertion point; true when found.
  bool Search(uint32_t key, uint32_t* index) const;
  KeyValue* entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// Where sorted name arrays read node names: the namespace that owns the index.
class NodeNameSource {
 public:
  virtual ~NodeNameSource() = default;
  // Copies the node's name (at most 254 characters) and terminates it; an empty name for node 0,
  // an unreadable node or one without a name. Never loads a node from the medium.
  virtual void GetNodeName(uint32_t node, char16_t* out) = 0;
};

// Node ids in ascending order of their names compared without regard to case; two nodes whose
// names compare equal cannot both be present.
class SortedNameArray {
 public:
  explicit SortedNameArray(NodeNameSource* names) : names_(names) {}
  SortedNameArray(const SortedNameArray&) = delete;
  SortedNameArray& operator=(const SortedNameArray&) = delete;
  virtual ~SortedNameArray();
  virtual uint32_t Count() const { return count_; }
  virtual int Insert(const uint32_t* node);
  virtual int Remove(const uint32_t* node);
  virtual int Find(const uint32_t* node, uint32_t* out) const;
  virtual int GetAt(uint32_t index, uint32_t* out) const;
  virtual void Clear();
  virtual SortedNameArray& Assign(const SortedNameArray& other);
  // The child whose name equals `name` ignoring case.
  int FindName(const char16_t* name, uint32_t* out) const;

 private:
  bool SearchName(const char16_t* name, uint32_t* index) const;
  NodeNameSource* names_;
  uint32_t* entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// 1 when the first node's name sorts before the second's (case-blind).
int NodeNameLess(NodeNameSource* names, const uint32_t* a, const uint32_t* b);

// Finds a directory's child by name in logarithmic time.
class NameIndex {
 public:
  explicit NameIndex(NodeNameSource* names) : names_(names) {}
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;
  virtual ~NameIndex();
  int NameIndexInsert(uint32_t directory, uint32_t child);
  int NameIndexLookup(uint32_t directory, const char16_t* name, uint32_t* child) const;
  int NameIndexRemove(uint32_t directory, uint32_t child);
  void NameIndexClear();
  // Number of directories that have indexed children.
  uint32_t DirectoryCount() const { return pairs_.Count(); }

 private:
  SortedNameArray* ArrayOf(uint32_t directory) const;
  NodeNameSource* names_;
  SortedPairArray pairs_;                 // directory id -> slot + 1 in arrays_
  std::vector<SortedNameArray*> arrays_;  // owned
  std::vector<uint32_t> free_slots_;
};

// A plain sorted table of key and value pairs; grows by 10 pairs at a time. Values are wide
// enough for the owner's record reference.
struct KeyTableEntry {
  uint32_t key;
  uint64_t value;
};
struct KeyTable {
  uint32_t count = 0;
  KeyTableEntry* entries = nullptr;
  uint32_t capacity = 0;
};
void KeyTableInit(KeyTable* table);
void KeyTableDestroy(KeyTable* table);
void KeyTableFree(KeyTable* table);
int KeyTableSearch(const KeyTable* table, uint32_t key, uint32_t* index);
int KeyTableInsert(KeyTable* table, uint32_t key, uint64_t value);
int KeyTableLookup(const KeyTable* table, uint32_t key, uint64_t* value);
int KeyTableValueAt(const KeyTable* table, uint32_t index, uint64_t* value);
int KeyTableRemove(KeyTable* table, uint32_t key);

}  // namespace udf
