// The 32-bit address handle table: handle = generation << 16 | (index + 1).
#include "platform/core/handles.h"

namespace platform {

namespace {
// The low 16 bits of a handle hold index + 1, so the last usable index is 0xFFFE.
constexpr size_t kMaxEntries = 0xFFFF;
}

AddrHandle AddressTable::Register(void* addr, size_t length) {
  std::lock_guard g(mu_);
  size_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    if (entries_.size() >= kMaxEntries) return 0;
    index = entries_.size();
    entries_.emplace_back();
  }
  Entry& e = entries_[index];
  e.addr = addr;
  e.length = length;
  e.used = true;
  // A new generation makes the slot's earlier handles stale: slot 0 first yields 0x00010001, then
  // 0x00020001 once freed and reused. Zero is skipped on wrap-around.
  e.generation = static_cast<uint16_t>(e.generation + 1);
  if (e.generation == 0) e.generation = 1;
  return (static_cast<uint32_t>(e.generation) << 16) | static_cast<uint32_t>(index + 1);
}

// Call with mu_ held. The pointer leads into entries_, which a later Register may reallocate, so
// it must not outlive the lock.
const AddressTable::Entry* AddressTable::Find(AddrHandle handle) const {
  uint32_t index = (handle & 0xFFFF);
  if (index == 0 || index > entries_.size()) return nullptr;
  const Entry& e = entries_[index - 1];
  if (!e.used || e.generation != (handle >> 16)) return nullptr;
  return &e;
}

bool AddressTable::Unregister(AddrHandle handle) {
  std::lock_guard g(mu_);
  const Entry* e = Find(handle);
  if (!e) return false;
  size_t index = (handle & 0xFFFF) - 1;
  entries_[index].used = false;
  entries_[index].addr = nullptr;
  entries_[index].length = 0;
  // The slot keeps its generation while free, and the last one freed is reused first.
  free_.push_back(static_cast<uint16_t>(index));
  return true;
}

void* AddressTable::Resolve(AddrHandle handle, size_t offset, size_t length) const {
  std::lock_guard g(mu_);
  const Entry* e = Find(handle);
  if (!e) return nullptr;
  // Subtracting avoids the overflow that offset + length could have. With 16 bytes registered,
  // offset 8 allows up to 8 more.
  if (offset > e->length || length > e->length - offset) return nullptr;
  return static_cast<uint8_t*>(e->addr) + offset;
}

size_t AddressTable::Length(AddrHandle handle) const {
  std::lock_guard g(mu_);
  const Entry* e = Find(handle);
  return e ? e->length : 0;
}

AddressTable& Addresses() {
  static AddressTable table;
  return table;
}

}  // namespace platform
