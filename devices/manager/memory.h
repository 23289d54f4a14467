// The manager's memory table: every block the manager holds (records, driver contexts,
// transports, property nodes, client buffers, the trace ring) has one entry, and at most 170
// live blocks exist at once. Blocks given to clients are registered in platform::Addresses() so
// that they can be named in requests.
//
// Locking: the table has its own lock; it may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/core/handles.h"

namespace edm {

inline constexpr size_t kMemoryTableEntries = 170;

enum class MemoryKind {
  kPool = 1,            // non-paged pool
  kContiguous = 3,      // contiguous at any address, else pool
  kContiguousLow = 4,   // contiguous below 16 MB, else pool
};

class MemoryTable {
 public:
  ~MemoryTable();

  // Zeroed bytes, or nullptr when the table is full.
  void* Allocate(MemoryKind kind, size_t size);
  // Enters an object the caller made itself (records, contexts, property nodes) so that it
  // counts against the limit. False when the table is full.
  bool Track(const void* object, size_t size);
  // Frees a block (or forgets a tracked object) by its address or its process mapping. False
  // when the address is in no entry; nothing is freed then.
  bool Free(const void* address);
  // Maps a block for a process: remembers the process address (a handle usable there) and the
  // process that made the mapping.
  bool SetMapping(const void* address, platform::AddrHandle process_address, uint64_t process);
  // The block's process mapping, 0 when unmapped.
  platform::AddrHandle Mapping(const void* address);
  uint64_t MappingProcess(const void* address);
  size_t LiveEntries();

 private:
  struct Entry {
    void* system = nullptr;
    platform::AddrHandle process_address = 0;
    uint64_t process = 0;
    size_t size = 0;
    bool owned = false;  // bytes the table allocated (else a tracked object)
  };
  Entry* FindLocked(const void* address);

  std::mutex mu_;
  std::vector<Entry> entries_;  // dense: a freed entry closes its gap
};

}  // namespace edm
