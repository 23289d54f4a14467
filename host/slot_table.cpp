// The slot table with generation handles and registered iterators.
#include "host/slot_table.h"

#include <cstdlib>
#include <cstring>

namespace host {
namespace {

// Keeps pointers in a growable array and hands out handles made of an index and a generation.
// Adding takes the lowest free entry; removing raises that entry's generation, so handles given
// out earlier no longer pass the lookup shared by the calls that take a handle. Growth may move
// the array, so iterators keep an index, not an entry pointer.
constexpr uint32_t kMaxEntries = 0xFFFE;  // index + 1 stays below 0xFFFF

// Handle 0x00020003 means entry 2 at generation 2. Handle 0 has a low half of 0 and fails the
// range test.
const SlotEntry* Lookup(const SlotTable* table, SlotHandle handle) {
  uint32_t index1 = handle & 0xFFFF;
  if (index1 < 1 || index1 > table->capacity) return nullptr;
  const SlotEntry& e = table->entries[index1 - 1];
  if (!e.in_use || e.generation != static_cast<uint16_t>(handle >> 16)) return nullptr;
  return &e;
}

SlotHandle MakeHandle(const SlotTable* table, uint32_t index) {
  return (static_cast<uint32_t>(table->entries[index].generation) << 16) | (index + 1);
}

}  // namespace

void InitSlotTable(SlotTable* table) { *table = SlotTable{}; }

// Capacity 0 makes later lookups fail, and a finished iterator no longer touches the table.
void FreeSlotTable(SlotTable* table) {
  std::free(table->entries);
  table->entries = nullptr;
  table->capacity = 0;
  table->first_free = 0;
  for (SlotIterator* it = table->iterators; it != nullptr; it = it->next) it->finished = true;
  table->iterators = nullptr;
}

SlotHandle SlotTableAdd(SlotTable* table, void* pointer) {
  // Entries below first_free are all in use, so the search can start there.
  uint32_t index = table->first_free;
  while (index < table->capacity && table->entries[index].in_use) ++index;
  if (index == table->capacity) {
    if (index >= kMaxEntries) return 0;
    uint32_t n = table->capacity;
    // Grows by about a tenth plus ten: 0, 10, 21, 33.
    uint32_t grown = n == 0 ? 10 : n + (n + 100) / 10;
    if (grown > kMaxEntries) grown = kMaxEntries;
    void* p = std::realloc(table->entries, grown * sizeof(SlotEntry));
    // A failed realloc leaves the old array valid, so the table and its handles stay as they were.
    if (p == nullptr) return 0;
    table->entries = static_cast<SlotEntry*>(p);
    for (uint32_t i = n; i < grown; ++i) table->entries[i] = SlotEntry{};
    table->capacity = grown;
  }
  // The generation is left alone; resetting it would make stale handles valid again.
  SlotEntry& e = table->entries[index];
  e.in_use = 1;
  e.extra = 0;
  e.pointer = pointer;
  table->first_free = index + 1;
  return MakeHandle(table, index);
}

void SlotTableSet(SlotTable* table, SlotHandle handle, void* pointer) {
  auto* e = const_cast<SlotEntry*>(Lookup(table, handle));
  if (e != nullptr) e->pointer = pointer;
}

void* SlotTableGet(const SlotTable* table, SlotHandle handle) {
  const SlotEntry* e = Lookup(table, handle);
  return e == nullptr ? nullptr : e->pointer;
}

void SlotTableSetFlags(SlotTable* table, SlotHandle handle, uint8_t extra) {
  auto* e = const_cast<SlotEntry*>(Lookup(table, handle));
  if (e != nullptr) e->extra = extra;
}

uint8_t SlotTableGetExtra(const SlotTable* table, SlotHandle handle) {
  const SlotEntry* e = Lookup(table, handle);
  return e == nullptr ? 0 : e->extra;
}

SlotHandle SlotTableFirst(const SlotTable* table) {
  for (uint32_t i = 0; i < table->capacity; ++i) {
    if (table->entries[i].in_use) return MakeHandle(table, i);
  }
  return 0;
}

bool SlotTableRemove(SlotTable* table, SlotHandle handle) {
  auto* e = const_cast<SlotEntry*>(Lookup(table, handle));
  if (e == nullptr) return false;
  e->in_use = 0;
  e->extra = 0;
  e->pointer = nullptr;
  ++e->generation;  // wraps at 16 bits
  uint32_t index = (handle & 0xFFFF) - 1;
  // Keeps the rule that no free entry lies below first_free.
  if (index < table->first_free) table->first_free = index;
  return true;
}

uint32_t SlotTableCount(const SlotTable* table) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < table->capacity; ++i) n += table->entries[i].in_use;
  return n;
}

// The table links to the iterator itself, so it must stay in place until it is ended or the table
// is freed.
void SlotIteratorBegin(SlotIterator* it, SlotTable* table) {
  it->table = table;
  it->finished = false;
  it->position = 0;
  it->next = table->iterators;
  table->iterators = it;
}

SlotHandle SlotIteratorNext(SlotIterator* it, void** pointer) {
  if (it->finished) return 0;
  SlotTable* table = it->table;
  while (it->position < table->capacity && !table->entries[it->position].in_use) ++it->position;
  // The iterator stays registered here, so the caller still has to end it.
  if (it->position >= table->capacity) return 0;
  // Moves on before returning, so the caller may remove this entry during the walk.
  uint32_t index = it->position++;
  if (pointer != nullptr) *pointer = table->entries[index].pointer;
  return MakeHandle(table, index);
}

void SlotIteratorEnd(SlotIterator* it) {
  // After FreeSlotTable or an earlier end there is nothing to unlink.
  if (it->finished) return;
  for (SlotIterator** link = &it->table->iterators; *link != nullptr; link = &(*link)->next) {
    if (*link == it) {
      *link = it->next;
      break;
    }
  }
  it->finished = true;
}

}  // namespace host
