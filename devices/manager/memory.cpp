// The manager's memory table.
#include "devices/manager/memory.h"

#include <cstdlib>
#include <cstring>

namespace edm {

// Keeps a dense vector of entries keyed by system address: Allocate and Track append to it, and
// the calls that take an address search it linearly through FindLocked. Those methods hold mu_,
// but destruction takes no lock, so no other thread may still be using the table by then.
// Destruction unregisters the process addresses still set and frees only owned blocks; tracked
// objects are left to their makers.
MemoryTable::~MemoryTable() {
  for (auto& e : entries_) {
    if (e.process_address) platform::Addresses().Unregister(e.process_address);
    if (e.owned) std::free(e.system);
  }
}

void* MemoryTable::Allocate(MemoryKind, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() >= kMemoryTableEntries) return nullptr;
  // A zero size still requests one byte, so null here means failure; the entry keeps the size 0.
  void* p = std::calloc(1, size ? size : 1);
  if (!p) return nullptr;
  entries_.push_back(Entry{p, 0, 0, size, true});
  return p;
}

bool MemoryTable::Track(const void* object, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() >= kMemoryTableEntries) return false;
  entries_.push_back(Entry{const_cast<void*>(object), 0, 0, size, false});
  return true;
}

// The caller must hold mu_; the pointer is valid only until entries_ next changes.
MemoryTable::Entry* MemoryTable::FindLocked(const void* address) {
  if (!address) return nullptr;
  for (auto& e : entries_)
    if (e.system == address) return &e;
  return nullptr;
}

bool MemoryTable::Free(const void* address) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = FindLocked(address);
  if (!e) return false;
  if (e->process_address) platform::Addresses().Unregister(e->process_address);
  if (e->owned) std::free(e->system);
  // Erasing comes last because it shifts later entries down and invalidates e, which the steps
  // above still read.
  entries_.erase(entries_.begin() + (e - entries_.data()));
  return true;
}

bool MemoryTable::SetMapping(const void* address, platform::AddrHandle process_address,
                             uint64_t process) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = FindLocked(address);
  if (!e) return false;
  e->process_address = process_address;
  e->process = process;
  return true;
}

platform::AddrHandle MemoryTable::Mapping(const void* address) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = FindLocked(address);
  return e ? e->process_address : 0;
}

uint64_t MemoryTable::MappingProcess(const void* address) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = FindLocked(address);
  return e ? e->process : 0;
}

size_t MemoryTable::LiveEntries() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace edm
