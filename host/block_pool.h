// BlockPool: a reference-counted allocator of fixed-size blocks carved from chunks. Blocks come
// back through a free list and are handed out again; chunks go back to the system only when the
// last reference is released. No lock of its own: callers hold the runtime lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

struct BlockPool;

inline constexpr uint32_t kFreeBlockMark = 0x45455246;  // 'FREE'

// Block sizes are rounded up to 8-byte multiples, at least 16 (room for the mark and the link);
// a count of 0 takes 2000 / size + 1 blocks per chunk. Null when memory runs out.
BlockPool* CreateBlockPool(uint32_t block_size, uint32_t blocks_per_chunk);
void BlockPoolAddRef(BlockPool* pool);
// Drops one reference; the last one frees every chunk and the pool.
void BlockPoolRelease(BlockPool* pool);
// A zeroed block, or null when no chunk can be had.
void* BlockPoolAlloc(BlockPool* pool);
// Returns a block (null is ignored).
void BlockPoolFree(BlockPool* pool, void* block);

// Figures for tests and diagnostics.
uint32_t BlockPoolBlockSize(const BlockPool* pool);
uint32_t BlockPoolBlocksPerChunk(const BlockPool* pool);
size_t BlockPoolChunkBytes(const BlockPool* pool);
uint32_t BlockPoolInUse(const BlockPool* pool);
uint32_t BlockPoolChunks(const BlockPool* pool);

}  // namespace host
