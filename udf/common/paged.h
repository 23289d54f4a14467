// Growable in-memory storage of the UDF library: a segmented buffer of chunk descriptors with
// cumulative offsets, a byte sequence kept in 4096-byte pages with insertion and deletion
// anywhere, a Fenwick tree of record lengths, and a store of variable-length records numbered
// from 0 built from the last two. None of these layers locks; the owning namespace serialises
// access.
#pragma once

#include <cstdint>

namespace udf {

// ---- SegmentedBuffer ----
struct SegChunk {
  uint32_t key = 0;
  uint8_t* base = nullptr;
  uint32_t length = 0;
  uint32_t end = 0;  // cumulative end (valid for the chunks below the valid count)
};

struct SegmentedBuffer {
  SegChunk* chunks = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t valid = 0;   // chunks 0..valid-1 have a correct cumulative end
  uint32_t cached = 0;  // chunk found by the last offset search
  uint32_t total = 0;   // the sum of every chunk's length
};

void SegBufInit(SegmentedBuffer* buffer);
void SegBufFree(SegmentedBuffer* buffer);
void SegBufDestroy(SegmentedBuffer* buffer);
int SegBufInsertChunks(SegmentedBuffer* buffer, uint32_t index, uint32_t count);
void SegBufRemoveChunks(SegmentedBuffer* buffer, uint32_t index, uint32_t count);
void SegBufGetChunk(const SegmentedBuffer* buffer, uint32_t index, SegChunk* out);
void SegBufSetChunk(SegmentedBuffer* buffer, uint32_t index, uint32_t key, uint8_t* base,
                    uint32_t length);
uint32_t SegBufChunkCount(const SegmentedBuffer* buffer);
uint32_t SegBufTotalLength(SegmentedBuffer* buffer);
// The chunk that holds `offset` (at most the total length) and the offset inside it. An offset
// on the border of two chunks may be reported as the end of the first.
uint32_t SegBufFindOffset(SegmentedBuffer* buffer, uint32_t offset, uint32_t* in_chunk);

// ---- PagedBuffer: every chunk is one page, length = bytes used in it (1 to 4096) ----
struct PagedBuffer {
  SegmentedBuffer pages;
};

void PagedBufferInit(PagedBuffer* buffer);
void PagedBufferDestroy(PagedBuffer* buffer);
void PagedBufferFree(PagedBuffer* buffer);
uint32_t PagedBufferLength(PagedBuffer* buffer);
// The ranges of these calls must lie within the buffer (0 otherwise, nothing changed).
int PagedBufferRead(PagedBuffer* buffer, uint32_t offset, void* destination, uint32_t count);
int PagedBufferInsert(PagedBuffer* buffer, uint32_t offset, const void* source, uint32_t count);
int PagedBufferDelete(PagedBuffer* buffer, uint32_t offset, uint32_t count);
// Overwrites in place, page by page; needs no memory.
int PagedBufferWrite(PagedBuffer* buffer, uint32_t offset, const void* source, uint32_t count);
int PagedBufferInsertPages(PagedBuffer* buffer, uint32_t index, uint32_t count);
void PagedBufferRemovePages(PagedBuffer* buffer, uint32_t index, uint32_t count);
void PagedBufferCompact(PagedBuffer* buffer);
uint32_t PagedBufferPageCount(const PagedBuffer* buffer);

// ---- OffsetTree: 0-based Fenwick tree of record lengths, 1024 entries per page ----
struct OffsetTree {
  uint32_t count = 0;
  uint32_t* entries = nullptr;
  uint32_t capacity = 0;
};

void OffsetTreeInit(OffsetTree* tree);
void OffsetTreeDestroy(OffsetTree* tree);
int OffsetTreeAppend(OffsetTree* tree);
uint32_t OffsetTreeSum(const OffsetTree* tree, uint32_t index);
uint32_t OffsetTreeGet(const OffsetTree* tree, uint32_t index, uint32_t* offset);
void OffsetTreeAdd(OffsetTree* tree, uint32_t index, int64_t delta);

// ---- PagedRecordStore ----
struct PagedRecordStore {
  PagedBuffer buffer;
  OffsetTree tree;
  int64_t cached_id = -1;
  uint32_t cached_length = 0;
  uint32_t cached_offset = 0;
};

void RecordStoreInit(PagedRecordStore* store);
void RecordStoreDestroy(PagedRecordStore* store);
void RecordStoreClear(PagedRecordStore* store);
uint32_t RecordStoreCount(const PagedRecordStore* store);
int RecordStoreAdd(PagedRecordStore* store);
// The record's length; 0 for an id at or above the count.
uint32_t RecordStoreLength(PagedRecordStore* store, uint32_t id);
int RecordStoreResize(PagedRecordStore* store, uint32_t id, uint32_t length);
// Offsets and counts must lie within the record (0 otherwise, nothing changed); a count of 0
// succeeds and does nothing.
int RecordStoreInsert(PagedRecordStore* store, uint32_t id, uint32_t offset, const void* source,
                      uint32_t count);
int RecordStoreWrite(PagedRecordStore* store, uint32_t id, uint32_t offset, const void* source,
                     uint32_t count);
int RecordStoreDelete(PagedRecordStore* store, uint32_t id, uint32_t offset, uint32_t count);
int RecordStoreRead(PagedRecordStore* store, uint32_t id, uint32_t offset, void* destination,
                    uint32_t count);
// Copies what the record holds from `offset` and fills the rest of `count` bytes with zeros.
void RecordStoreReadZeroFilled(PagedRecordStore* store, uint32_t id, uint32_t offset,
                               void* destination, uint32_t count);

}  // namespace udf
