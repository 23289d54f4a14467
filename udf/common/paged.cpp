// Segmented buffer, paged buffer, offset tree and paged record store (see paged.h).
#include "udf/common/paged.h"

#include <algorithm>
#include <cstring>

#include "udf/common/rtl.h"

namespace udf {

// ---------------------------------------------------------------- SegmentedBuffer

void SegBufInit(SegmentedBuffer* buffer) { *buffer = SegmentedBuffer{}; }

// Releases the chunk array and resets the struct, so the buffer can be filled again. The memory
// behind each chunk's base is left alone; PagedBufferDestroy has to free its pages before it calls
// down here.
void SegBufFree(SegmentedBuffer* buffer) {
  Free(buffer->chunks);
  *buffer = SegmentedBuffer{};
}

void SegBufDestroy(SegmentedBuffer* buffer) { SegBufFree(buffer); }

// Opens a gap of empty chunks before index; index equal to the count appends. The new chunks have
// length 0, so the total stays as it is. Returns 0 with the buffer unchanged if the index is out
// of range, the array would grow past 0x10000000 chunks, or memory runs out.
int SegBufInsertChunks(SegmentedBuffer* buffer, uint32_t index, uint32_t count) {
  if (count == 0) return 1;
  if (index > buffer->count || count > 0x10000000u - buffer->count) return 0;
  if (buffer->capacity - buffer->count < count) {
    // Thirty spare slots keep a run of single-chunk inserts from reallocating at each call. The
    // move to a new array invalidates any SegChunk reference held across this call, though not the
    // base pointers stored in the chunks.
    uint32_t capacity = buffer->count + count + 30;
    auto* fresh = static_cast<SegChunk*>(Malloc(sizeof(SegChunk) * capacity));
    if (!fresh) return 0;
    if (buffer->count) std::memcpy(fresh, buffer->chunks, sizeof(SegChunk) * buffer->count);
    Free(buffer->chunks);
    buffer->chunks = fresh;
    buffer->capacity = capacity;
  }
  std::memmove(buffer->chunks + index + count, buffer->chunks + index,
               sizeof(SegChunk) * (buffer->count - index));
  for (uint32_t i = 0; i < count; ++i) buffer->chunks[index + i] = SegChunk{};
  buffer->count += count;
  // The end fields are right only for chunks below valid. Chunks from index on have shifted, so
  // the prefix is cut back here and rebuilt on demand by SegBufFindOffset.
  buffer->valid = std::min(buffer->valid, index);
  return 1;
}

// Takes the chunks out of the array and their lengths out of the total. An index past the end does
// nothing and a count that runs past the end is clipped. Whoever owns the base memory must free it
// first, as DropPages does.
void SegBufRemoveChunks(SegmentedBuffer* buffer, uint32_t index, uint32_t count) {
  if (index >= buffer->count) return;
  count = std::min(count, buffer->count - index);
  for (uint32_t i = 0; i < count; ++i) buffer->total -= buffer->chunks[index + i].length;
  std::memmove(buffer->chunks + index, buffer->chunks + index + count,
               sizeof(SegChunk) * (buffer->count - index - count));
  buffer->count -= count;
  buffer->valid = std::min(buffer->valid, index);
}

void SegBufGetChunk(const SegmentedBuffer* buffer, uint32_t index, SegChunk* out) {
  *out = index < buffer->count ? buffer->chunks[index] : SegChunk{};
}

// Replaces one chunk and adjusts the total by the change in length. The old base pointer is
// overwritten, not freed.
void SegBufSetChunk(SegmentedBuffer* buffer, uint32_t index, uint32_t key, uint8_t* base,
                    uint32_t length) {
  if (index >= buffer->count) return;
  SegChunk& c = buffer->chunks[index];
  buffer->total = buffer->total - c.length + length;
  c.key = key;
  c.base = base;
  c.length = length;
  // A chunk inside or directly after the valid prefix gets its end computed now, and the prefix
  // stops behind it because later ends may have moved. Setting chunks in ascending order therefore
  // keeps the prefix growing; a chunk further out waits for ExtendValid.
  if (index <= buffer->valid) {
    c.end = (index ? buffer->chunks[index - 1].end : 0) + length;
    buffer->valid = index + 1;
  }
}

uint32_t SegBufChunkCount(const SegmentedBuffer* buffer) { return buffer->count; }

namespace {

// Extends the valid prefix by one chunk.
void ExtendValid(SegmentedBuffer* buffer) {
  // Needs valid below count. The end is the running sum of lengths up to and including this chunk.
  uint32_t i = buffer->valid;
  buffer->chunks[i].end = (i ? buffer->chunks[i - 1].end : 0) + buffer->chunks[i].length;
  buffer->valid = i + 1;
}

}  // namespace

uint32_t SegBufTotalLength(SegmentedBuffer* buffer) { return buffer->total; }

// Finds the chunk for an offset by cached guess, then by binary search over the running ends. An
// offset on a boundary may come back as the end of one chunk or, through the cache, as the start
// of the next, so callers must handle both. An offset past the total is clamped to the end of the
// last chunk.
uint32_t SegBufFindOffset(SegmentedBuffer* buffer, uint32_t offset, uint32_t* in_chunk) {
  *in_chunk = 0;
  if (offset == 0 || buffer->count == 0) return 0;
  // The cached index may be left over from before an insert or removal; it is usable because its
  // end is checked to lie in the valid prefix and its range is tested again.
  if (buffer->cached < buffer->valid) {
    const SegChunk& c = buffer->chunks[buffer->cached];
    if (c.end - c.length <= offset && offset <= c.end) {
      *in_chunk = offset - (c.end - c.length);
      return buffer->cached;
    }
  }
  if (buffer->valid == 0) ExtendValid(buffer);
  // Computes ends just far enough to reach the offset, so lookups near the front don't pay for the
  // whole array.
  while (buffer->chunks[buffer->valid - 1].end < offset && buffer->valid < buffer->count)
    ExtendValid(buffer);
  // First valid chunk whose end reaches the offset.
  uint32_t low = 0, high = buffer->valid - 1;
  // With ends 100, 150 and 400 and offset 150, mid 1 reaches the offset and becomes high, mid 0
  // does not, and low stops at 1. That chunk starts at 100, which gives an offset of 50 within it.
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (buffer->chunks[mid].end < offset) low = mid + 1;
    else high = mid;
  }
  const SegChunk& c = buffer->chunks[low];
  uint32_t start = c.end - c.length;
  *in_chunk = offset > start ? std::min(offset - start, c.length) : 0;
  buffer->cached = low;
  return low;
}

// ---------------------------------------------------------------- PagedBuffer

namespace {

SegChunk& Page(PagedBuffer* buffer, uint32_t index) { return buffer->pages.chunks[index]; }

// Changes the length while keeping the page's memory. It writes to the chunk in place, so
// references from Page stay usable across it.
void SetPageLength(PagedBuffer* buffer, uint32_t index, uint32_t length) {
  SegBufSetChunk(&buffer->pages, index, 0, Page(buffer, index).base, length);
}

// Frees the pages of chunks [index, index + count) and removes the chunks.
void DropPages(PagedBuffer* buffer, uint32_t index, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) PageFree(Page(buffer, index + i).base);
  SegBufRemoveChunks(&buffer->pages, index, count);
}

// The page holding byte `offset` and the offset in it; the end of a page is taken as the
// start of the next one when there is one.
uint32_t Locate(PagedBuffer* buffer, uint32_t offset, uint32_t* in_page) {
  uint32_t page = SegBufFindOffset(&buffer->pages, offset, in_page);
  // Readers and deleters need a byte at the position found. The last page has no successor, so
  // there the end position is returned as it is.
  if (page + 1 < buffer->pages.count && *in_page == Page(buffer, page).length) {
    ++page;
    *in_page = 0;
  }
  return page;
}

// Fills freshly inserted pages [first, first + pages) with `count` bytes of source (or zeros).
void FillNewPages(PagedBuffer* buffer, uint32_t first, const uint8_t* source, uint32_t count) {
  uint32_t done = 0;
  for (uint32_t i = first; done < count; ++i) {
    uint32_t take = std::min(kPageSize, count - done);
    if (source) std::memcpy(Page(buffer, i).base, source + done, take);
    else std::memset(Page(buffer, i).base, 0, take);
    // Pages are filled in ascending order, which lets SegBufSetChunk extend the valid prefix along
    // with them.
    SetPageLength(buffer, i, take);
    done += take;
  }
}

}  // namespace

void PagedBufferInit(PagedBuffer* buffer) { SegBufInit(&buffer->pages); }

void PagedBufferDestroy(PagedBuffer* buffer) {
  for (uint32_t i = 0; i < buffer->pages.count; ++i) PageFree(Page(buffer, i).base);
  SegBufDestroy(&buffer->pages);
}

void PagedBufferFree(PagedBuffer* buffer) { PagedBufferDestroy(buffer); }

uint32_t PagedBufferLength(PagedBuffer* buffer) { return SegBufTotalLength(&buffer->pages); }

uint32_t PagedBufferPageCount(const PagedBuffer* buffer) { return buffer->pages.count; }

// Adds allocated pages of length 0, leaving the byte count unchanged; the caller then sets the
// lengths. If one allocation fails, the pages already obtained are freed and the whole gap is
// closed again, so the buffer holds what it held before.
int PagedBufferInsertPages(PagedBuffer* buffer, uint32_t index, uint32_t count) {
  if (!SegBufInsertChunks(&buffer->pages, index, count)) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto* page = static_cast<uint8_t*>(PageAlloc(1));
    if (!page) {
      for (uint32_t j = 0; j < i; ++j) PageFree(Page(buffer, index + j).base);
      SegBufRemoveChunks(&buffer->pages, index, count);
      return 0;
    }
    SegBufSetChunk(&buffer->pages, index + i, 0, page, 0);
  }
  return 1;
}

void PagedBufferRemovePages(PagedBuffer* buffer, uint32_t index, uint32_t count) {
  if (index >= buffer->pages.count) return;
  DropPages(buffer, index, std::min(count, buffer->pages.count - index));
}

// Copies a range that may span pages. The whole range must lie inside the buffer, otherwise 0 is
// returned and nothing is copied; a count of 0 succeeds whatever the offset.
int PagedBufferRead(PagedBuffer* buffer, uint32_t offset, void* destination, uint32_t count) {
  if (count == 0) return 1;
  uint32_t total = PagedBufferLength(buffer);
  // Comparing count with total - offset avoids the wrap that offset + count could have in 32 bits.
  if (offset > total || count > total - offset) return 0;
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t in_page;
  uint32_t page = Locate(buffer, offset, &in_page);
  while (count) {
    const SegChunk& c = Page(buffer, page);
    uint32_t take = std::min(count, c.length - in_page);
    std::memcpy(out, c.base + in_page, take);
    out += take;
    count -= take;
    ++page;
    in_page = 0;
  }
  return 1;
}

// Overwrites existing bytes and does not extend the buffer; PagedBufferInsert is the call that
// makes it longer. A range that fails the check leaves the buffer untouched.
int PagedBufferWrite(PagedBuffer* buffer, uint32_t offset, const void* source, uint32_t count) {
  if (count == 0) return 1;
  uint32_t total = PagedBufferLength(buffer);
  if (offset > total || count > total - offset) return 0;
  auto* in = static_cast<const uint8_t*>(source);
  uint32_t in_page;
  uint32_t page = Locate(buffer, offset, &in_page);
  while (count) {
    const SegChunk& c = Page(buffer, page);
    uint32_t take = std::min(count, c.length - in_page);
    std::memcpy(c.base + in_page, in, take);
    in += take;
    count -= take;
    ++page;
    in_page = 0;
  }
  return 1;
}

// Inserts count bytes before offset, or zeros if source is null. The new pages are obtained before
// any byte moves, so a failed allocation leaves the contents intact. The total must still fit in
// 32 bits.
int PagedBufferInsert(PagedBuffer* buffer, uint32_t offset, const void* source, uint32_t count) {
  if (count == 0) return 1;
  uint32_t total = PagedBufferLength(buffer);
  if (offset > total || uint64_t{total} + count > 0xffffffffu) return 0;
  const auto* src = static_cast<const uint8_t*>(source);
  uint32_t needed = static_cast<uint32_t>((uint64_t{count} + kPageSize - 1) / kPageSize);
  if (buffer->pages.count == 0) {
    if (!PagedBufferInsertPages(buffer, 0, needed)) return 0;
    FillNewPages(buffer, 0, src, count);
    return 1;
  }
  uint32_t v;
  // The lookup is direct rather than through Locate, because an insert at the end of a partly
  // filled page should use the room left there instead of pushing into the next page.
  uint32_t p = SegBufFindOffset(&buffer->pages, offset, &v);
  if (v == kPageSize) {
    // At the end of a full page: the bytes start a new page after it.
    if (!PagedBufferInsertPages(buffer, p + 1, needed)) return 0;
    FillNewPages(buffer, p + 1, src, count);
    return 1;
  }
  // The base pointer is copied out, not held through a SegChunk reference, because inserting pages
  // below may reallocate the chunk array.
  uint8_t* base = Page(buffer, p).base;
  uint32_t length = Page(buffer, p).length;
  uint32_t tail = length - v;
  uint64_t packed = uint64_t{v} + count + tail;
  if (packed <= kPageSize) {
    std::memmove(base + v + count, base + v, tail);
    if (src) std::memcpy(base + v, src, count);
    else std::memset(base + v, 0, count);
    SetPageLength(buffer, p, static_cast<uint32_t>(packed));
    return 1;
  }
  // The number of pages needed for the packed bytes, less page p itself. It is at least 1 here,
  // since packed exceeds one page.
  uint32_t extra = static_cast<uint32_t>((packed + kPageSize - 1) / kPageSize - 1);
  if (!PagedBufferInsertPages(buffer, p + 1, extra)) return 0;
  // Page p's bytes with the new ones among them, packed over p and the new pages. A page that
  // overflows by a few bytes is split in halves: both keep room, so that the next small inserts
  // there need no page of their own (a full page and one holding only the overflow would take
  // a page per insert). Larger inserts fill whole pages.
  const uint64_t share = extra == 1 ? (packed + 1) / 2 : kPageSize;
  auto page_base = [&](uint32_t j) { return Page(buffer, p + j).base; };
  // The head of page p beyond its share moves out first; then the tail, from the last page
  // backwards, so that nothing is overwritten before it has been read; then the new bytes.
  for (uint32_t j = 1; j <= extra; ++j) {
    // Packed positions run head [0, v), new bytes [v, v + count), then tail. Were a page 8 bytes
    // and full, inserting 3 at v = 7 gives packed 11, extra 1 and share 6: head byte 6 goes to the
    // start of the new page, the new bytes to its positions 1 to 3 and the tail byte to 4, leaving
    // lengths 6 and 5.
    uint64_t lo = uint64_t{j} * share;
    uint64_t hi = std::min<uint64_t>(v, uint64_t{j + 1} * share);
    if (lo < hi) std::memcpy(page_base(j) + (lo - uint64_t{j} * share), base + lo, hi - lo);
  }
  uint64_t tail_start = uint64_t{v} + count;
  for (uint32_t j = extra + 1; j-- > 0;) {
    uint64_t lo = std::max<uint64_t>(tail_start, uint64_t{j} * share);
    uint64_t hi = std::min<uint64_t>(packed, uint64_t{j + 1} * share);
    if (lo >= hi) continue;
    const uint8_t* from = base + v + (lo - tail_start);
    // For j = 0 the tail moves within page p itself, so source and target can overlap and memmove
    // is required.
    std::memmove(page_base(j) + (lo - uint64_t{j} * share), from, hi - lo);
  }
  for (uint32_t j = 0; j <= extra; ++j) {
    uint64_t lo = std::max<uint64_t>(v, uint64_t{j} * share);
    uint64_t hi = std::min<uint64_t>(tail_start, uint64_t{j + 1} * share);
    if (lo >= hi) continue;
    uint8_t* to = page_base(j) + (lo - uint64_t{j} * share);
    if (src) std::memcpy(to, src + (lo - v), hi - lo);
    else std::memset(to, 0, hi - lo);
  }
  for (uint32_t j = 0; j < extra; ++j) SetPageLength(buffer, p + j, static_cast<uint32_t>(share));
  // The last page takes the remainder, which is above zero because extra was rounded up from
  // packed.
  SetPageLength(buffer, p + extra, static_cast<uint32_t>(packed - uint64_t{extra} * share));
  return 1;
}

// Removes a range and closes the gap, dropping pages that become empty. With pages of 10, 20 and
// 30 bytes, deleting 40 at offset 5 leaves 35 to remove after the first page; the second goes
// whole, the third loses 15, and the two remainders of 5 and 15 are joined if they fit in one
// page.
int PagedBufferDelete(PagedBuffer* buffer, uint32_t offset, uint32_t count) {
  if (count == 0) return 1;
  uint32_t total = PagedBufferLength(buffer);
  if (offset > total || count > total - offset) return 0;
  uint32_t v;
  uint32_t p = Locate(buffer, offset, &v);
  uint32_t length = Page(buffer, p).length;
  if (uint64_t{v} + count <= length) {
    uint8_t* base = Page(buffer, p).base;
    std::memmove(base + v, base + v + count, length - v - count);
    if (length == count) DropPages(buffer, p, 1);
    else SetPageLength(buffer, p, length - count);
    return 1;
  }
  uint32_t remaining = count - (length - v);
  uint32_t j = p + 1;
  // The range check above guarantees that page j exists while remaining is not zero.
  while (remaining && remaining >= Page(buffer, j).length) {
    remaining -= Page(buffer, j).length;
    ++j;
  }
  if (remaining) {
    SegChunk& last = Page(buffer, j);
    std::memmove(last.base, last.base + remaining, last.length - remaining);
    SetPageLength(buffer, j, last.length - remaining);
  }
  // Pages p+1 .. j-1 lie wholly inside the range.
  DropPages(buffer, p + 1, j - (p + 1));
  // Bytes from v on belong to the range, so shortening the page is enough. If the range began at
  // the page start, v is 0 and the page is empty for the moment.
  SetPageLength(buffer, p, v);
  uint32_t next = p + 1;
  if (next < buffer->pages.count && v + Page(buffer, next).length <= kPageSize) {
    // The rest of the range's last page moves up behind the range start.
    std::memcpy(Page(buffer, p).base + v, Page(buffer, next).base, Page(buffer, next).length);
    SetPageLength(buffer, p, v + Page(buffer, next).length);
    DropPages(buffer, next, 1);
  }
  // An empty page p with a successor was filled by the merge above, so this catches the case where
  // the range reached the end of the buffer.
  if (Page(buffer, p).length == 0) DropPages(buffer, p, 1);
  return 1;
}

// Pulls bytes forward until all pages but the last are full, freeing the ones that run empty.
// Contents and offsets of the bytes stay the same.
void PagedBufferCompact(PagedBuffer* buffer) {
  uint32_t p = 0;
  while (p + 1 < buffer->pages.count) {
    SegChunk& page = Page(buffer, p);
    SegChunk& next = Page(buffer, p + 1);
    if (page.length < kPageSize) {
      uint32_t take = std::min(kPageSize - page.length, next.length);
      std::memcpy(page.base + page.length, next.base, take);
      std::memmove(next.base, next.base + take, next.length - take);
      uint32_t next_length = next.length - take;
      SetPageLength(buffer, p, page.length + take);
      SetPageLength(buffer, p + 1, next_length);
      if (next_length == 0) {
        DropPages(buffer, p + 1, 1);
        // Stays on the same page, which may still have room for bytes from the page that has now
        // moved up.
        continue;
      }
    }
    ++p;
  }
}

// ---------------------------------------------------------------- OffsetTree

namespace {
// Capacity grows by one page's worth of entries at a time, so capacity / kEntriesPerPage is a
// whole page count.
constexpr uint32_t kEntriesPerPage = kPageSize / sizeof(uint32_t);

// Sum of the lengths of records 0..index (index may be -1).
uint32_t Prefix(const OffsetTree* tree, int64_t index) {
  uint32_t sum = 0;
  while (index >= 0) {
    sum += tree->entries[index];
    // A binary indexed tree counted from 0: entry i holds the sum of records i & (i + 1) to i, and
    // this steps to the record before that span. For index 5, entry 5 covers records 4 and 5, then
    // entry 3 covers 0 to 3, then the index is -1.
    index = (index & (index + 1)) - 1;
  }
  return sum;
}
}  // namespace

void OffsetTreeInit(OffsetTree* tree) { *tree = OffsetTree{}; }

void OffsetTreeDestroy(OffsetTree* tree) {
  PageFree(tree->entries);
  *tree = OffsetTree{};
}

// Adds a record of length 0 at the end. On failure the old entries stay in place.
int OffsetTreeAppend(OffsetTree* tree) {
  if (tree->count == tree->capacity) {
    if (tree->capacity >= 0x40000000u) return 0;
    uint32_t capacity = tree->capacity + kEntriesPerPage;
    auto* fresh = static_cast<uint32_t*>(PageAlloc(capacity / kEntriesPerPage));
    if (!fresh) return 0;
    if (tree->count) std::memcpy(fresh, tree->entries, sizeof(uint32_t) * tree->count);
    PageFree(tree->entries);
    tree->entries = fresh;
    tree->capacity = capacity;
  }
  int64_t n = tree->count;
  int64_t low = n - ((n + 1) & -(n + 1));  // entry n covers records low+1 .. n
  // The new entry may span older records, so it must start with their sum; zero would make later
  // prefix sums too small. For n = 5, low is 3 and the entry becomes the length of record 4, since
  // record 5 is still empty.
  tree->entries[n] = Prefix(tree, n - 1) - Prefix(tree, low);
  tree->count++;
  return 1;
}

// Gives the length of records 0 to index together. An index at or past the count gives 0, not the
// grand total.
uint32_t OffsetTreeSum(const OffsetTree* tree, uint32_t index) {
  if (index >= tree->count) return 0;
  return Prefix(tree, index);
}

uint32_t OffsetTreeGet(const OffsetTree* tree, uint32_t index, uint32_t* offset) {
  if (index >= tree->count) {
    if (offset) *offset = 0;
    return 0;
  }
  // The tree stores no single lengths, so a record's length is the difference of two neighbouring
  // prefix sums; the smaller one is also its start offset.
  uint32_t before = Prefix(tree, int64_t{index} - 1);
  if (offset) *offset = before;
  return Prefix(tree, index) - before;
}

void OffsetTreeAdd(OffsetTree* tree, uint32_t index, int64_t delta) {
  // Visits just the entries whose span includes the record: from index 4 these are 4, 5, 7, 15 and
  // so on. The 64-bit index cannot wrap at the top of the 32-bit range.
  for (uint64_t i = index; i < tree->count; i |= i + 1)
    tree->entries[i] = static_cast<uint32_t>(tree->entries[i] + delta);
}

// ---------------------------------------------------------------- PagedRecordStore

namespace {

// Makes `id` the cached record. False for an id at or above the count.
bool Seek(PagedRecordStore* store, uint32_t id) {
  // Checking the count first means an id past the end leaves the cache as it was.
  if (id >= store->tree.count) return false;
  if (store->cached_id != id) {
    store->cached_length = OffsetTreeGet(&store->tree, id, &store->cached_offset);
    store->cached_id = id;
  }
  return true;
}

// Call this after the bytes have changed and with id as the cached record. A record's own growth
// does not move its start, so cached_offset stays right; changing another record without Seek
// first would leave it stale.
void Grew(PagedRecordStore* store, uint32_t id, int64_t delta) {
  OffsetTreeAdd(&store->tree, id, delta);
  store->cached_length = static_cast<uint32_t>(store->cached_length + delta);
}

}  // namespace

// Frees nothing, so a store that holds records must go through RecordStoreClear instead.
void RecordStoreInit(PagedRecordStore* store) {
  PagedBufferInit(&store->buffer);
  OffsetTreeInit(&store->tree);
  store->cached_id = -1;
  store->cached_length = store->cached_offset = 0;
}

void RecordStoreDestroy(PagedRecordStore* store) {
  OffsetTreeDestroy(&store->tree);
  PagedBufferDestroy(&store->buffer);
  store->cached_id = -1;
}

void RecordStoreClear(PagedRecordStore* store) {
  RecordStoreDestroy(store);
  RecordStoreInit(store);
}

uint32_t RecordStoreCount(const PagedRecordStore* store) { return store->tree.count; }

// The new record's id is the count before the call; the return value reports success, not the id.
// The record starts empty and takes no bytes in the buffer.
int RecordStoreAdd(PagedRecordStore* store) { return OffsetTreeAppend(&store->tree); }

uint32_t RecordStoreLength(PagedRecordStore* store, uint32_t id) {
  return Seek(store, id) ? store->cached_length : 0;
}

// Changes a record's length at its end: growth appends zeros, shrinking cuts the last bytes. The
// tree is updated after the buffer succeeds, so a failed insert leaves lengths and bytes in
// agreement.
int RecordStoreResize(PagedRecordStore* store, uint32_t id, uint32_t length) {
  if (!Seek(store, id)) return 0;
  uint32_t old = store->cached_length;
  uint32_t at = store->cached_offset;
  if (length > old) {
    if (!PagedBufferInsert(&store->buffer, at + old, nullptr, length - old)) return 0;
  } else if (length < old) {
    if (!PagedBufferDelete(&store->buffer, at + length, old - length)) return 0;
  }
  Grew(store, id, int64_t{length} - old);
  return 1;
}

// Inserts inside the record or at its end, shifting all later records. A null source inserts
// zeros, as PagedBufferInsert does.
int RecordStoreInsert(PagedRecordStore* store, uint32_t id, uint32_t offset, const void* source,
                      uint32_t count) {
  if (!Seek(store, id) || offset > store->cached_length) return 0;
  if (count == 0) return 1;
  if (!PagedBufferInsert(&store->buffer, store->cached_offset + offset, source, count)) return 0;
  Grew(store, id, count);
  return 1;
}

// Overwrites within the record's present length. The bound matters because records lie back to
// back, and a longer write would run into the next one.
int RecordStoreWrite(PagedRecordStore* store, uint32_t id, uint32_t offset, const void* source,
                     uint32_t count) {
  if (!Seek(store, id) || offset > store->cached_length || count > store->cached_length - offset)
    return 0;
  return PagedBufferWrite(&store->buffer, store->cached_offset + offset, source, count);
}

int RecordStoreDelete(PagedRecordStore* store, uint32_t id, uint32_t offset, uint32_t count) {
  if (!Seek(store, id) || offset > store->cached_length || count > store->cached_length - offset)
    return 0;
  if (count == 0) return 1;
  if (!PagedBufferDelete(&store->buffer, store->cached_offset + offset, count)) return 0;
  // The count is widened before it is negated; in 32 unsigned bits the result would be a large
  // positive number.
  Grew(store, id, -int64_t{count});
  return 1;
}

int RecordStoreRead(PagedRecordStore* store, uint32_t id, uint32_t offset, void* destination,
                    uint32_t count) {
  if (!Seek(store, id) || offset > store->cached_length || count > store->cached_length - offset)
    return 0;
  return PagedBufferRead(&store->buffer, store->cached_offset + offset, destination, count);
}

// Reads what the record has and fills the rest with zeros, so the destination is completely
// written even for an unknown id. A record of 10 bytes read at offset 6 for 8 yields 4 stored
// bytes and 4 zeros.
void RecordStoreReadZeroFilled(PagedRecordStore* store, uint32_t id, uint32_t offset,
                               void* destination, uint32_t count) {
  uint32_t have = 0;
  if (Seek(store, id) && offset < store->cached_length)
    have = std::min(count, store->cached_length - offset);
  if (have) PagedBufferRead(&store->buffer, store->cached_offset + offset, destination, have);
  std::memset(static_cast<uint8_t*>(destination) + have, 0, count - have);
}

}  // namespace udf
