// Fixed-size block pool. A chunk is one allocation: a link word to the next chunk, then the
// blocks. A free block holds the mark 'FREE' in its first word and the next free block after it.
#include "host/block_pool.h"

#include <cstdlib>
#include <cstring>

namespace host {

// Hands out equal-sized blocks from chunks that stay allocated until the last reference goes.
// BlockPoolAlloc takes the head of the free list and adds a chunk when the list is empty;
// BlockPoolFree puts a block back at the head, so the block freed last is reused first. Releasing
// the last reference frees the chunks whatever in_use says, so blocks still held by callers become
// invalid then.
struct BlockPool {
  int32_t refs = 1;
  void* chunks = nullptr;
  void* free_list = nullptr;
  uint32_t in_use = 0;
  uint32_t block_size = 0;
  uint32_t per_chunk = 0;
  uint32_t chunk_count = 0;
};

namespace {

constexpr size_t kChunkHeader = sizeof(void*);
constexpr size_t kLinkOffset = 8;  // the free-list link, after the mark

void* NextOf(void* block) {
  void* next;
  std::memcpy(&next, static_cast<char*>(block) + kLinkOffset, sizeof next);
  return next;
}

void PushFree(BlockPool* pool, void* block) {
  uint32_t mark = kFreeBlockMark;
  std::memcpy(block, &mark, sizeof mark);
  std::memcpy(static_cast<char*>(block) + kLinkOffset, &pool->free_list, sizeof(void*));
  pool->free_list = block;
}

}  // namespace

BlockPool* CreateBlockPool(uint32_t block_size, uint32_t blocks_per_chunk) {
  uint32_t size = block_size < 16 ? 16 : block_size;
  if (size > 0x7FFFFFF0) return nullptr;
  size = (size + 7) & ~7u;
  // With block_size 20 and a count of 0, size becomes 24 and a chunk gets 2000 / 24 + 1 = 84
  // blocks. The cap below keeps the blocks of one chunk within 0x7FFFFFFF bytes.
  uint32_t count = blocks_per_chunk == 0 ? 2000 / size + 1 : blocks_per_chunk;
  if (count > 0x7FFFFFFF / size) count = 0x7FFFFFFF / size;
  auto* pool = static_cast<BlockPool*>(std::malloc(sizeof(BlockPool)));
  if (pool == nullptr) return nullptr;
  *pool = BlockPool{};
  pool->block_size = size;
  pool->per_chunk = count;
  return pool;
}

void BlockPoolAddRef(BlockPool* pool) { ++pool->refs; }

void BlockPoolRelease(BlockPool* pool) {
  if (--pool->refs > 0) return;
  void* chunk = pool->chunks;
  while (chunk != nullptr) {
    void* next;
    std::memcpy(&next, chunk, sizeof next);
    std::free(chunk);
    chunk = next;
  }
  std::free(pool);
}

void* BlockPoolAlloc(BlockPool* pool) {
  if (pool->free_list == nullptr) {
    void* chunk = std::calloc(1, BlockPoolChunkBytes(pool));
    if (chunk == nullptr) return nullptr;
    std::memcpy(chunk, &pool->chunks, sizeof(void*));
    pool->chunks = chunk;
    ++pool->chunk_count;
    char* first = static_cast<char*>(chunk) + kChunkHeader;
    // Pushing from the last block down leaves the first at the head, so a new chunk is handed out
    // in address order.
    for (uint32_t i = pool->per_chunk; i > 0; --i) PushFree(pool, first + size_t{i - 1} * pool->block_size);
  }
  void* block = pool->free_list;
  pool->free_list = NextOf(block);
  // Clearing 16 bytes is enough: they cover the mark and the link, and the rest is still zero from
  // calloc or BlockPoolFree.
  std::memset(block, 0, 16);
  ++pool->in_use;
  return block;
}

void BlockPoolFree(BlockPool* pool, void* block) {
  if (block == nullptr) return;
  std::memset(block, 0, pool->block_size);
  PushFree(pool, block);
  --pool->in_use;
}

uint32_t BlockPoolBlockSize(const BlockPool* pool) { return pool->block_size; }
uint32_t BlockPoolBlocksPerChunk(const BlockPool* pool) { return pool->per_chunk; }
size_t BlockPoolChunkBytes(const BlockPool* pool) {
  return kChunkHeader + size_t{pool->per_chunk} * pool->block_size;
}
uint32_t BlockPoolInUse(const BlockPool* pool) { return pool->in_use; }
uint32_t BlockPoolChunks(const BlockPool* pool) { return pool->chunk_count; }

}  // namespace host
