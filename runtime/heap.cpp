// The runtime heap: small blocks carved first-fit from page arenas, large blocks as page runs of
// their own, every page run recorded in one table of 256 entries.
//
// Arena layout: a chain of blocks, each a 32-byte header followed by its payload; payloads are
// aligned to 16 bytes. A fresh arena holds one free block at offset 0 reaching to a sentinel
// header at the arena's end, which is marked in use and names itself as its next block.
//
// Locking: one leaf mutex over the table and the arenas, so each allocation (finding the table
// entry included) is one atomic step whoever calls it.
#include "runtime/heap.h"

#include <cstring>
#include <mutex>

#include "platform/vmm/vmm.h"

namespace runtime {

namespace vmm = platform::vmm;

namespace {

constexpr uint8_t kBlockMagic = 'M';
constexpr uint32_t kAlign = 16;

struct alignas(16) BlockHeader {
  uint8_t magic;
  uint8_t in_use;
  uint8_t zero[2];
  uint32_t prev;  // offset of the previous block's header
  uint32_t next;  // offset of the next block's header
  uint32_t size;  // requested size of an allocated block
  uint32_t tag;
  uint32_t reserved[3];
};
static_assert(sizeof(BlockHeader) == 32);
constexpr uint32_t kHeader = sizeof(BlockHeader);
constexpr uint32_t kSentinel = kHeapArenaBytes - kHeader;
constexpr uint32_t kArenaPages = kHeapArenaBytes / vmm::kPageSize;
static_assert(kHeapArenaBytes % vmm::kPageSize == 0);

enum Kind : uint32_t { kFree = 0, kLarge = 1, kArena = 2 };

struct Entry {
  Kind kind;
  uint8_t* address;
  uint32_t size;
};

struct Heap {
  std::mutex mu;
  Entry table[kHeapTableEntries] = {};
};

Heap& TheHeap() {
  static Heap* h = new Heap;
  return *h;
}

BlockHeader* At(uint8_t* arena, uint32_t offset) {
  return reinterpret_cast<BlockHeader*>(arena + offset);
}

[[noreturn]] void Corrupt(const char* what) {
  vmm::FatalError(std::string("runtime heap corruption: ") + what);
}

void InitArena(uint8_t* arena) {
  BlockHeader* first = At(arena, 0);
  *first = BlockHeader{};
  first->magic = kBlockMagic;
  first->next = kSentinel;
  BlockHeader* end = At(arena, kSentinel);
  *end = BlockHeader{};
  end->magic = kBlockMagic;
  end->in_use = 1;
  end->prev = 0;
  end->next = kSentinel;
}

// Carves `size` bytes from the arena; null when no free block is large enough.
void* Carve(uint8_t* arena, uint32_t size) {
  uint32_t need = (size + kAlign - 1) / kAlign * kAlign;
  uint32_t offset = 0;
  for (;;) {
    BlockHeader* b = At(arena, offset);
    if (b->magic != kBlockMagic) Corrupt("block header without its mark");
    if (offset == kSentinel) return nullptr;
    if (b->next <= offset || b->next > kSentinel) Corrupt("broken block chain");
    uint32_t payload = b->next - offset - kHeader;
    if (!b->in_use && payload >= need) {
      if (payload - need > kHeader) {
        uint32_t split = offset + kHeader + need;
        BlockHeader* rest = At(arena, split);
        *rest = BlockHeader{};
        rest->magic = kBlockMagic;
        rest->prev = offset;
        rest->next = b->next;
        At(arena, b->next)->prev = split;
        b->next = split;
      }
      b->in_use = 1;
      b->size = size;
      b->tag = 0;
      uint8_t* p = arena + offset + kHeader;
      std::memset(p, 0, b->next - offset - kHeader);
      return p;
    }
    offset = b->next;
  }
}

// Frees a small block; returns true when the arena is empty afterwards.
bool FreeSmall(uint8_t* arena, uint8_t* p) {
  uint64_t payload_offset = static_cast<uint64_t>(p - arena);
  if (payload_offset < kHeader || (payload_offset - kHeader) % kAlign != 0 ||
      payload_offset > kSentinel)
    Corrupt("pointer inside an arena that starts no block");
  uint32_t offset = static_cast<uint32_t>(payload_offset - kHeader);
  BlockHeader* b = At(arena, offset);
  if (b->magic != kBlockMagic) Corrupt("block header without its mark");
  if (!b->in_use) Corrupt("free of a block that is not in use");
  b->in_use = 0;
  b->size = 0;
  // Merge with the free blocks before it.
  while (offset != 0) {
    BlockHeader* prev = At(arena, b->prev);
    if (prev->magic != kBlockMagic) Corrupt("block header without its mark");
    if (prev->in_use) break;
    prev->next = b->next;
    At(arena, b->next)->prev = b->prev;
    offset = b->prev;
    b = prev;
  }
  // Absorb the free blocks after it.
  for (;;) {
    BlockHeader* next = At(arena, b->next);
    if (next->magic != kBlockMagic) Corrupt("block header without its mark");
    if (next->in_use) break;  // the sentinel is always in use
    b->next = next->next;
    At(arena, next->next)->prev = offset;
  }
  return offset == 0 && b->next == kSentinel;
}

Entry* FindEntry(Heap& h, const void* p) {
  auto* q = static_cast<const uint8_t*>(p);
  for (Entry& e : h.table) {
    if (e.kind == kLarge && e.address == q) return &e;
    if (e.kind == kArena && e.address < q && q < e.address + kHeapArenaBytes) return &e;
  }
  return nullptr;
}

Entry* FreeEntry(Heap& h) {
  for (Entry& e : h.table)
    if (e.kind == kFree) return &e;
  return nullptr;
}

void* AllocLocked(Heap& h, uint32_t size) {
  if (size == 0) return nullptr;
  if (size < kHeapSmallLimit) {
    for (Entry& e : h.table)
      if (e.kind == kArena)
        if (void* p = Carve(e.address, size)) return p;
    Entry* e = FreeEntry(h);
    if (e == nullptr) return nullptr;
    auto* arena = static_cast<uint8_t*>(vmm::PageAllocate(kArenaPages, 0));
    if (arena == nullptr) return nullptr;
    *e = Entry{kArena, arena, kHeapArenaBytes};
    InitArena(arena);
    return Carve(arena, size);
  }
  Entry* e = FreeEntry(h);
  if (e == nullptr) return nullptr;
  uint32_t pages = static_cast<uint32_t>((uint64_t{size} + vmm::kPageSize - 1) / vmm::kPageSize);
  auto* run = static_cast<uint8_t*>(vmm::PageAllocate(pages, 0));
  if (run == nullptr) return nullptr;
  *e = Entry{kLarge, run, size};
  return run;
}

void FreeLocked(Heap& h, void* p) {
  if (p == nullptr) return;
  Entry* e = FindEntry(h, p);
  if (e == nullptr) return;
  if (e->kind == kLarge) {
    vmm::PageFree(e->address);
    *e = Entry{};
    return;
  }
  if (FreeSmall(e->address, static_cast<uint8_t*>(p))) {
    vmm::PageFree(e->address);
    *e = Entry{};
  }
}

}  // namespace

void* malloc(uint32_t size) {
  Heap& h = TheHeap();
  std::lock_guard g(h.mu);
  return AllocLocked(h, size);
}

void free(void* p) {
  Heap& h = TheHeap();
  std::lock_guard g(h.mu);
  FreeLocked(h, p);
}

void* realloc(void* p, uint32_t size) {
  Heap& h = TheHeap();
  std::lock_guard g(h.mu);
  if (size == 0) {
    FreeLocked(h, p);
    return nullptr;
  }
  if (p == nullptr) return AllocLocked(h, size);
  Entry* e = FindEntry(h, p);
  if (e == nullptr) return nullptr;
  uint32_t old_size;
  if (e->kind == kLarge) {
    old_size = e->size;
  } else {
    auto* q = static_cast<uint8_t*>(p);
    if (q - e->address < static_cast<ptrdiff_t>(kHeader)) Corrupt("pointer inside an arena");
    BlockHeader* b = reinterpret_cast<BlockHeader*>(q - kHeader);
    if (b->magic != kBlockMagic || !b->in_use) Corrupt("realloc of a block that is not in use");
    old_size = b->size;
  }
  void* n = AllocLocked(h, size);
  if (n == nullptr) return nullptr;
  std::memcpy(n, p, old_size < size ? old_size : size);
  FreeLocked(h, p);
  return n;
}

void* PageAlloc(uint32_t pages, uint32_t flags) { return vmm::PageAllocate(pages, flags); }

void PageFree(void* address) { vmm::PageFree(address); }

uint32_t HeapPageRuns() {
  Heap& h = TheHeap();
  std::lock_guard g(h.mu);
  uint32_t n = 0;
  for (const Entry& e : h.table)
    if (e.kind != kFree) ++n;
  return n;
}

void HeapReleaseAll() {
  Heap& h = TheHeap();
  std::lock_guard g(h.mu);
  for (Entry& e : h.table) {
    if (e.kind != kFree) vmm::PageFree(e.address);
    e = Entry{};
  }
}

}  // namespace runtime
