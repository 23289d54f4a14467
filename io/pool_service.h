// The buffer pool as a system service: at start it reads [CachePool] of the product INI file,
// builds the store and publishes its table BufferPoolInterface under the name
// "BUFPOOL Services 6" (the name holds a handle from platform::Addresses() to the table's
// version word); the store is torn down at system exit. Clients bind the table by name.
#pragma once

#include <cstdint>

#include "io/buffer_pool.h"

namespace io {

inline constexpr const char* kBufferPoolServiceName = "BUFPOOL Services 6";
inline constexpr uint32_t kBufferPoolVersion = 6;

struct BufferPoolInterface {
  uint32_t version;
  /* 1 */ Pool* (*PoolCreate)(uint32_t buffer_bytes, uint32_t header_bytes, uint32_t minimum,
                              uint32_t reserve, uint32_t maximum, uint32_t (*reclaim)(uint32_t),
                              uint32_t context);
  /* 2 */ void (*PoolDestroy)(Pool* pool);
  /* 3 */ void (*PoolPurge)(Pool* pool);
  /* 4 */ BufferRef* (*PoolAlloc)(Pool* pool, void** data, void** header, uint32_t flags);
  /* 5 */ void (*PoolSetKey)(BufferRef* ref, uint32_t key_a, uint32_t key_b, uint32_t value_c,
                             uint32_t value_d);
  /* 6 */ BufferRef* (*PoolLookup)(Pool* pool, uint32_t key_a, uint32_t key_b, void** data,
                                   uint32_t* value_c, uint32_t* value_d);
  /* 7 */ void (*PoolRelease)(BufferRef* ref);
  /* 8 */ uint32_t (*PoolStats)(Pool* pool, uint32_t* available, uint32_t* in_use);
  /* 9 */ void (*PoolWake)();
  /* 10 */ void (*PoolNoOp)(Pool* pool);
};

// The INI file read for [CachePool] when the formatter host is not there to name its own.
inline constexpr const char16_t* kPoolFallbackIni = u"system\\oum\\oum.ini";

// [CachePool] PreallocSize (0) and DmaAligned (1) of `ini_file`.
PoolSettings ReadPoolSettings(const char16_t* ini_file);

// Start of the service (once): reads the settings from the host's INI file, builds the store,
// publishes the table and registers the teardown for system exit. False, with nothing kept,
// when the name is already taken or cannot be published. `lockable_bytes` replaces the
// machine's figure of lockable memory (tests).
bool PoolServiceStart(uint64_t (*lockable_bytes)() = nullptr);
// Tears the store down and withdraws the name.
void PoolServiceStop();
// The published table when its version is 6 or later, else null.
const BufferPoolInterface* BindBufferPool();

}  // namespace io
