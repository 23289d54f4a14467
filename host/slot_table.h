// SlotTable: a growable table whose handles carry a generation count, so that a stale handle is
// refused. A handle is (generation << 16) | (index + 1); it is never 0 and its low half never
// 0xFFFF. Used for the operation and watcher tables and each drive's table of open items.
//
// Walks that may block use a registered iterator: freeing the table finishes every registered
// iterator, and entries added during a walk never make it skip or repeat an entry (an entry
// added ahead of the walk's position is seen, one added behind it is not).
// No lock of its own: callers hold the runtime lock.
#pragma once

#include <cstdint>

namespace host {

using SlotHandle = uint32_t;

struct SlotEntry {
  uint8_t in_use = 0;
  uint8_t extra = 0;  // flag bits kept with the entry for its owner
  uint16_t generation = 0;
  void* pointer = nullptr;
};

struct SlotTable;

struct SlotIterator {
  SlotTable* table = nullptr;
  bool finished = false;
  uint32_t position = 0;  // next index to examine
  SlotIterator* next = nullptr;
};

struct SlotTable {
  SlotEntry* entries = nullptr;
  uint32_t capacity = 0;
  uint32_t first_free = 0;  // no entry below this index is free
  SlotIterator* iterators = nullptr;
};

void InitSlotTable(SlotTable* table);
// Frees the entry array (not what the entries point to) and finishes every registered iterator.
void FreeSlotTable(SlotTable* table);

// Stores `pointer` in the first free entry. Returns its handle, or 0 when memory runs out or
// 65534 entries are in use.
SlotHandle SlotTableAdd(SlotTable* table, void* pointer);
// Replaces the pointer of a handle just added (a reserved entry).
void SlotTableSet(SlotTable* table, SlotHandle handle, void* pointer);
// The entry's pointer, or null when the handle is out of range, free or stale.
void* SlotTableGet(const SlotTable* table, SlotHandle handle);
void SlotTableSetFlags(SlotTable* table, SlotHandle handle, uint8_t extra);
// The entry's extra flag bits, 0 for an invalid handle.
uint8_t SlotTableGetExtra(const SlotTable* table, SlotHandle handle);
// Handle of the lowest-index entry in use, 0 when empty.
SlotHandle SlotTableFirst(const SlotTable* table);
// Frees the entry; its handle becomes stale. Returns false for an invalid handle.
bool SlotTableRemove(SlotTable* table, SlotHandle handle);
// Number of entries in use.
uint32_t SlotTableCount(const SlotTable* table);

void SlotIteratorBegin(SlotIterator* it, SlotTable* table);
// The next entry in use: its handle (and *pointer), or 0 at the end.
SlotHandle SlotIteratorNext(SlotIterator* it, void** pointer);
void SlotIteratorEnd(SlotIterator* it);

}  // namespace host
