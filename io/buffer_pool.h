// The buffer pool: one system-wide store of 64 KB data buffers, each with a 256-byte header
// area, shared by every drive's block I/O layer. A client creates its own pool with a minimum, a
// reserve and a maximum number of buffers; buffers no pool needs sit on one global free list,
// and buffers released with a key (partition, first block) stay on one global cache list, so a
// later lookup with the same key finds their data again.
//
// Locking: every entry runs under the runtime lock (host/rt.h) of the calling runtime thread;
// the store keeps no lock of its own. PoolAlloc without the no-wait flag gives the lock up while
// it waits for a release or PoolWake. A buffer is on exactly one list at a time: the global free
// list, a pool's free list, a pool's in-use list or the global cache.
#pragma once

#include <cstdint>

namespace io {

struct Pool;
struct BufferRef;  // a handle to a buffer; several may name one buffer

inline constexpr uint32_t kPoolBufferBytes = 0x10000;
inline constexpr uint32_t kPoolHeaderBytes = 256;
inline constexpr uint32_t kPoolNoWait = 0x1;
inline constexpr uint32_t kPoolNoKey = 0xFFFFFFFF;

// Settings of the store, read from [CachePool] of the product INI file, and the probe that tells
// how many bytes of memory can still be locked (replaceable for tests).
struct PoolSettings {
  uint32_t prealloc_size = 0;
  uint32_t dma_aligned = 1;
  uint64_t (*lockable_bytes)() = nullptr;  // null: the machine's available memory
};

// Number of buffers the store aims to keep, from PreallocSize (bytes, rounded to buffers).
// A PreallocSize that asks for more than `budget` buffers is held to the budget (never below
// the default of 8), so that an INI value cannot make the store take the machine's memory.
uint32_t PoolTargetBuffers(uint32_t prealloc_size, uint32_t budget);
// One buffer per 768 KB of lockable memory above 4 MB, clamped to 2..96.
uint32_t PoolMemoryBudget(uint64_t lockable_bytes);

// Builds the store. Returns false when it already exists.
bool PoolInit(const PoolSettings& settings);
// Tears the store down (the stop callback): frees the global free and cached buffers.
void PoolShutdown();

Pool* PoolCreate(uint32_t buffer_bytes, uint32_t header_bytes, uint32_t minimum,
                 uint32_t reserve, uint32_t maximum, uint32_t (*reclaim)(uint32_t),
                 uint32_t context);
// The client has released all its buffers first.
void PoolDestroy(Pool* pool);
// Takes the pool's buffers out of the global cache (their keyed data is forgotten).
void PoolPurge(Pool* pool);
BufferRef* PoolAlloc(Pool* pool, void** data, void** header, uint32_t flags);
void PoolSetKey(BufferRef* ref, uint32_t key_a, uint32_t key_b, uint32_t value_c,
                uint32_t value_d);
BufferRef* PoolLookup(Pool* pool, uint32_t key_a, uint32_t key_b, void** data, uint32_t* value_c,
                      uint32_t* value_d);
void PoolRelease(BufferRef* ref);
// available = the pool's free buffers + global free + global cache; returns the pool's in-use.
uint32_t PoolStats(Pool* pool, uint32_t* available, uint32_t* in_use);
// Wakes every thread waiting in PoolAlloc.
void PoolWake();

// Figures of the whole store, for tests and the benchmark.
struct PoolTotals {
  uint32_t buffers = 0;      // created and not destroyed
  uint32_t global_free = 0;
  uint32_t cached = 0;
  uint32_t references = 0;   // live references
  uint32_t target = 0;
};
PoolTotals PoolGetTotals();

}  // namespace io
