// The buffer pool over the runtime's lock and thread blocking.
#include "io/buffer_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/rt.h"

namespace io {

namespace {

constexpr uint32_t kListMagic = 0x54534C42;    // 'BLST'
constexpr uint32_t kBufferMagic = 0x46465542;  // 'BUFF'
constexpr uint32_t kRefMagic = 0x46524642;     // 'BFRF'
// Marks a BufferRef parked on g.free_refs, so ValidRef turns it away until MakeRef stamps it
// again.
constexpr uint32_t kFreeMagic = 0x45455246;    // 'FREE'
constexpr uint32_t kPoolMagic = 0x4C4F4F50;    // 'POOL'

struct Buffer;

struct BufferList {
  uint32_t magic = kListMagic;
  Buffer* head = nullptr;
  Buffer* tail = nullptr;
  uint32_t count = 0;
};

// Outside a move between lists, a buffer sits on one list, recorded in `on`: a pool's free or
// in_use, g.global_free or g.cache. `refs` chains the references held on it; the last one released
// decides where it goes next.
struct Buffer {
  uint32_t magic = kBufferMagic;
  void* data = nullptr;
  void* header = nullptr;
  Pool* owner = nullptr;
  uint32_t key_a = kPoolNoKey, key_b = kPoolNoKey;
  uint32_t value_c = 0, value_d = 0;
  BufferList* on = nullptr;
  Buffer* next = nullptr;
  Buffer* prev = nullptr;
  BufferRef* refs = nullptr;
};

// Lives on the stack of the thread blocked in PoolAlloc, so it must be off g.waiters before that
// loop iteration ends.
struct Waiter {
  host::rt::Thread* thread;
  bool woken;
  Waiter* next;
};

}  // namespace

struct BufferRef {
  uint32_t magic = kRefMagic;
  Buffer* buffer = nullptr;
  BufferRef* next = nullptr;  // next reference of the same buffer, or of the free list
};

struct Pool {
  uint32_t magic = kPoolMagic;
  BufferList free;
  BufferList in_use;
  // Buffers on g.cache whose owner is this pool. Whatever takes one off the cache must lower this,
  // or TakeCached misjudges the pool as over its maximum.
  uint32_t cached = 0;
  uint32_t minimum = 0, reserve = 0, maximum = 0, spare = 0;
  uint32_t (*reclaim)(uint32_t) = nullptr;
  uint32_t context = 0;
  Pool* next = nullptr;
};

namespace {

struct Store {
  uint32_t total = 0;
  uint32_t references = 0;
  BufferRef* free_refs = nullptr;
  BufferList global_free;
  BufferList cache;
  Waiter* waiters = nullptr;
  Pool* pools = nullptr;
  bool initialised = false;
  PoolSettings settings;
  uint32_t target = 0;
};

Store g;

// Returns 0 when sysconf cannot tell, which PoolMemoryBudget turns into its floor of 2 buffers.
uint64_t MachineLockableBytes() {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// Asked afresh on each call, so the cap can move as memory comes and goes.
uint32_t Budget() {
  return PoolMemoryBudget(g.settings.lockable_bytes ? g.settings.lockable_bytes()
                                                    : MachineLockableBytes());
}

void Append(BufferList* list, Buffer* b) {
  b->on = list;
  b->next = nullptr;
  b->prev = list->tail;
  if (list->tail) list->tail->next = b; else list->head = b;
  list->tail = b;
  ++list->count;
}

void Unlink(Buffer* b) {
  BufferList* list = b->on;
  // A buffer on no list is left alone, which lets DestroyBuffer take popped and still linked
  // buffers alike.
  if (list == nullptr) return;
  if (b->prev) b->prev->next = b->next; else list->head = b->next;
  if (b->next) b->next->prev = b->prev; else list->tail = b->prev;
  --list->count;
  b->on = nullptr;
  b->next = b->prev = nullptr;
}

Buffer* PopHead(BufferList* list) {
  Buffer* b = list->head;
  if (b) Unlink(b);
  return b;
}

Buffer* CreateBuffer() {
  void* data = std::aligned_alloc(4096, kPoolBufferBytes);
  void* header = std::malloc(kPoolHeaderBytes);
  Buffer* b = new (std::nothrow) Buffer;
  // free and delete accept null, so one path undoes whichever of the three allocations succeeded.
  if (data == nullptr || header == nullptr || b == nullptr) {
    std::free(data);
    std::free(header);
    delete b;
    return nullptr;
  }
  // Headers are zeroed only here; a recycled buffer keeps what its last user wrote.
  std::memset(header, 0, kPoolHeaderBytes);
  b->data = data;
  b->header = header;
  ++g.total;
  return b;
}

void DestroyBuffer(Buffer* b) {
  Unlink(b);
  std::free(b->data);
  std::free(b->header);
  b->magic = 0;
  delete b;
  --g.total;
}

uint32_t SumMinimums() {
  uint32_t sum = 0;
  for (Pool* p = g.pools; p; p = p->next) sum += p->minimum;
  return sum;
}

// Buffers not promised to any pool's minimum (may go below zero while pools are being built).
int64_t FreeBudget() { return int64_t{g.total} - int64_t{SumMinimums()}; }

// Reserves are not added up: pools with reserves 3 and 5 need a shared surplus of 5, not 8.
uint32_t LargestReserve() {
  uint32_t r = 0;
  for (Pool* p = g.pools; p; p = p->next) r = std::max(r, p->reserve);
  return r;
}

// Aims for the largest of the target and the pools' spares, held down by the budget but not below
// the largest reserve or the target. With target 8, spare 20 and reserve 4, a budget of 12 gives
// 12 and a budget of 2 gives 8.
uint32_t Cap() {
  uint32_t upper = g.target, lower = g.target;
  for (Pool* p = g.pools; p; p = p->next) {
    upper = std::max(upper, p->spare);
    lower = std::max(lower, p->reserve);
  }
  uint32_t budget = Budget();
  return upper <= budget ? upper : std::max(budget, lower);
}

// The buffer must already be unlinked, or it would count against its own pool's maximum and then
// sit on two lists. Clearing the keys keeps PoolLookup from matching it.
void GiveBack(Pool* pool, Buffer* b) {
  b->key_a = b->key_b = kPoolNoKey;
  b->value_c = b->value_d = 0;
  if (pool != nullptr && pool->free.count + pool->in_use.count < pool->maximum) {
    b->owner = pool;
    Append(&pool->free, b);
  } else {
    b->owner = nullptr;
    Append(&g.global_free, b);
  }
}

// The first cached buffer owned by `pool`, or by a pool holding more than its maximum.
Buffer* TakeCached(Pool* pool) {
  // PoolRelease appends to the tail, so walking from the head gives up the longest cached contents
  // first.
  for (Buffer* b = g.cache.head; b; b = b->next) {
    Pool* owner = b->owner;
    bool take = (pool != nullptr && owner == pool) ||
                owner == nullptr ||
                owner->free.count + owner->in_use.count + owner->cached > owner->maximum;
    if (!take) continue;
    Unlink(b);
    if (owner) --owner->cached;
    b->owner = nullptr;
    return b;
  }
  return nullptr;
}

// Frees global or cached buffers while the cap is below the free budget.
void TrimToCap() {
  // Each destroyed buffer lowers g.total and so the free budget by one, until it meets the cap or
  // nothing can be taken.
  while (FreeBudget() > int64_t{Cap()}) {
    Buffer* b = PopHead(&g.global_free);
    if (b == nullptr) b = TakeCached(nullptr);
    if (b == nullptr) break;
    DestroyBuffer(b);
  }
}

BufferRef* MakeRef(Buffer* b) {
  BufferRef* r = g.free_refs;
  if (r) {
    g.free_refs = r->next;
  } else {
    r = new (std::nothrow) BufferRef;
    if (r == nullptr) return nullptr;
  }
  r->magic = kRefMagic;
  r->buffer = b;
  r->next = b->refs;
  b->refs = r;
  ++g.references;
  return r;
}

// Waiters are not tied to a pool, so all are woken and each retries PoolAlloc from the top,
// blocking again if it still finds nothing.
void WakeAll() {
  Waiter* w = g.waiters;
  g.waiters = nullptr;
  for (; w; w = w->next) {
    w->woken = true;
    host::rt::Unblock(w->thread);
  }
}

// References are recycled rather than deleted until PoolShutdown, so a second release reads
// kFreeMagic and is ignored, as long as the reference has not been handed out again.
bool ValidRef(BufferRef* ref) {
  return ref != nullptr && ref->magic == kRefMagic && ref->buffer != nullptr &&
         ref->buffer->magic == kBufferMagic;
}

}  // namespace

uint32_t PoolMemoryBudget(uint64_t lockable_bytes) {
  // The test keeps the unsigned subtraction from wrapping. 64 MiB less 4 MiB, at 768 KiB a buffer,
  // gives 80; the result is held between 2 and 96.
  uint64_t budget = lockable_bytes > 0x400000 ? (lockable_bytes - 0x400000) / 0xC0000 : 0;
  return static_cast<uint32_t>(std::clamp<uint64_t>(budget, 2, 96));
}

uint32_t PoolTargetBuffers(uint32_t prealloc_size, uint32_t budget) {
  // Rounds to the nearest 64 KiB, in 64 bits so the addition cannot overflow. 1 MiB asks for 16
  // buffers, and a budget of 10 cuts that to 10; the result is at least 8.
  uint64_t wanted = (uint64_t{prealloc_size} + 0x8000) >> 16;
  if (prealloc_size == 0 || wanted < 8) return 8;
  return static_cast<uint32_t>(std::min<uint64_t>(wanted, std::max<uint32_t>(budget, 8)));
}

bool PoolInit(const PoolSettings& settings) {
  if (g.initialised) return false;
  g = Store{};
  g.settings = settings;
  g.target = PoolTargetBuffers(settings.prealloc_size, Budget());
  // Goes four buffers past the target and then frees up to four, so a full run with target 8 makes
  // 12 and keeps 8, with memory for four more handed back. Running out early is not an error; the
  // store just starts smaller.
  while (g.global_free.count < g.target + 4) {
    Buffer* b = CreateBuffer();
    if (b == nullptr) break;
    Append(&g.global_free, b);
  }
  for (int i = 0; i < 4 && g.global_free.count > 0; ++i) DestroyBuffer(g.global_free.tail);
  g.initialised = true;
  return true;
}

// Drains the store's own lists only. Buffers on a pool's lists get there through PoolDestroy, so
// pools are destroyed first.
void PoolShutdown() {
  if (!g.initialised) return;
  while (Buffer* b = PopHead(&g.global_free)) DestroyBuffer(b);
  while (Buffer* b = PopHead(&g.cache)) DestroyBuffer(b);
  while (BufferRef* r = g.free_refs) {
    g.free_refs = r->next;
    delete r;
  }
  g.initialised = false;
}

Pool* PoolCreate(uint32_t buffer_bytes, uint32_t header_bytes, uint32_t minimum,
                 uint32_t reserve, uint32_t maximum, uint32_t (*reclaim)(uint32_t),
                 uint32_t context) {
  if (!g.initialised) return nullptr;
  // Raising the maximum keeps the `spare` subtraction below from wrapping: minimum 4, reserve 2
  // and maximum 3 become maximum 6 and spare 4.
  maximum = std::max(maximum, minimum + reserve);
  if (buffer_bytes > kPoolBufferBytes || header_bytes > kPoolHeaderBytes) return nullptr;
  Pool* pool = new (std::nothrow) Pool;
  if (pool == nullptr) return nullptr;
  pool->reclaim = reclaim;
  pool->context = context;
  pool->maximum = maximum;
  pool->next = g.pools;
  // Linked while its limits are still 0, so it does not yet alter the sums over all pools, and
  // PoolDestroy can undo a failed fill.
  g.pools = pool;
  while (pool->free.count < minimum) {
    Buffer* b = nullptr;
    // Shared buffers are used only while the free budget exceeds the largest reserve of the
    // existing pools; otherwise the minimum is met with new memory.
    if (int64_t{LargestReserve()} < FreeBudget()) {
      b = PopHead(&g.global_free);
      if (b == nullptr) b = TakeCached(nullptr);
    }
    if (b == nullptr) b = CreateBuffer();
    if (b == nullptr) {
      PoolDestroy(pool);
      return nullptr;
    }
    b->owner = pool;
    Append(&pool->free, b);
  }
  // From here the minimum counts as promised, and FreeBudget drops by that amount.
  pool->minimum = minimum;
  pool->reserve = reserve;
  pool->spare = maximum - reserve;
  // Grow the store to the cap while memory lasts; when it runs out, give back what the others
  // can spare so that this pool's reserve stays covered.
  void* headroom = std::malloc(0x80000);
  // The block is held during growth and freed after it, so growing until memory runs out still
  // leaves 512 KiB to return to the heap. If even this fails, the store is not grown.
  if (headroom != nullptr) {
    while (FreeBudget() < int64_t{Cap()}) {
      Buffer* b = CreateBuffer();
      if (b == nullptr) {
        uint32_t limit = std::max(minimum + reserve, 4u);
        // Stops once the free budget is down to this pool's reserve, as going lower would fail the
        // final check.
        for (uint32_t i = 0; i < limit && FreeBudget() > int64_t{reserve}; ++i) {
          Buffer* spare = PopHead(&g.global_free);
          if (spare == nullptr) spare = TakeCached(nullptr);
          if (spare == nullptr) break;
          DestroyBuffer(spare);
        }
        break;
      }
      Append(&g.global_free, b);
    }
    std::free(headroom);
  }
  // The reserve must be covered by buffers beyond all the minimums, this pool's included;
  // otherwise the creation is undone.
  if (FreeBudget() >= int64_t{reserve}) return pool;
  PoolDestroy(pool);
  return nullptr;
}

void PoolDestroy(Pool* pool) {
  if (pool == nullptr || pool->magic != kPoolMagic) return;
  // Cached buffers come back first, so none keeps an owner pointer to the deleted pool.
  PoolPurge(pool);
  // The pool is still linked while its lists drain, so its limits are zeroed to drop out of Cap
  // and FreeBudget.
  pool->minimum = pool->reserve = pool->maximum = pool->spare = 0;
  // Buffers still in use (a client that did not release them) are disowned onto the global
  // free list rather than left pointing at a freed pool.
  while (Buffer* b = PopHead(&pool->in_use)) {
    for (BufferRef* r = b->refs; r;) {
      BufferRef* next = r->next;
      r->magic = kFreeMagic;
      r->buffer = nullptr;
      r->next = g.free_refs;
      g.free_refs = r;
      --g.references;
      r = next;
    }
    b->refs = nullptr;
    GiveBack(nullptr, b);
  }
  while (Buffer* b = PopHead(&pool->free)) {
    if (int64_t{Cap()} < FreeBudget()) {
      DestroyBuffer(b);
    } else {
      GiveBack(nullptr, b);
    }
  }
  for (Pool** p = &g.pools; *p; p = &(*p)->next) {
    if (*p == pool) {
      *p = pool->next;
      break;
    }
  }
  pool->magic = 0;
  delete pool;
  // The disowned in-use buffers went to the global list without a look at the cap, so the surplus
  // is freed now.
  TrimToCap();
}

void PoolPurge(Pool* pool) {
  if (pool == nullptr || pool->magic != kPoolMagic) return;
  for (Buffer* b = g.cache.head; b;) {
    // Saved first because Unlink clears b->next and GiveBack links the buffer into another list.
    Buffer* next = b->next;
    if (b->owner == pool) {
      Unlink(b);
      --pool->cached;
      GiveBack(pool, b);
    }
    b = next;
  }
}

// Tries the pool's free list, the global list, then the cache. Failing that, it asks the pools to
// reclaim and retries, and finally returns null under kPoolNoWait or blocks until woken. Data and
// header contents are whatever the last user left.
BufferRef* PoolAlloc(Pool* pool, void** data, void** header, uint32_t flags) {
  if (pool == nullptr || pool->magic != kPoolMagic) return nullptr;
  for (;;) {
    if (pool->in_use.count < pool->maximum) {
      Buffer* b = PopHead(&pool->free);
      if (b == nullptr) b = PopHead(&g.global_free);
      if (b == nullptr) b = TakeCached(pool);
      if (b != nullptr) {
        // The reference is made before the buffer joins in_use, so a failure only has to give the
        // buffer back.
        BufferRef* ref = MakeRef(b);
        if (ref == nullptr) {
          GiveBack(pool, b);
          return nullptr;
        }
        b->owner = pool;
        b->key_a = b->key_b = kPoolNoKey;
        b->value_c = b->value_d = 0;
        Append(&pool->in_use, b);
        if (data) *data = b->data;
        if (header) *header = b->header;
        return ref;
      }
    }
    uint32_t again = 0;
    for (Pool* p = g.pools; p; p = p->next) {
      // A nonzero result means retry at once, so a callback that frees nothing yet reports success
      // keeps this loop spinning. It must not destroy its own pool, as p->next is read afterwards.
      if (p->reclaim) again |= p->reclaim(p->context);
    }
    if (again != 0) continue;
    if (flags & kPoolNoWait) return nullptr;
    Waiter w{host::rt::Active(), false, g.waiters};
    g.waiters = &w;
    host::rt::Block();
    // WakeAll has already detached a woken waiter. After any other wake-up `w` is still linked and
    // must be removed before it goes out of scope.
    if (!w.woken) {
      for (Waiter** p = &g.waiters; *p; p = &(*p)->next) {
        if (*p == &w) {
          *p = w.next;
          break;
        }
      }
    }
  }
}

// Keys belong to the buffer, not the reference, so all holders share them. Setting either one
// sends the buffer to the cache on its last release instead of a free list.
void PoolSetKey(BufferRef* ref, uint32_t key_a, uint32_t key_b, uint32_t value_c,
                uint32_t value_d) {
  if (!ValidRef(ref)) return;
  Buffer* b = ref->buffer;
  b->key_a = key_a;
  b->key_b = key_b;
  b->value_c = value_c;
  b->value_d = value_d;
}

BufferRef* PoolLookup(Pool* pool, uint32_t key_a, uint32_t key_b, void** data, uint32_t* value_c,
                      uint32_t* value_d) {
  if (pool == nullptr || pool->magic != kPoolMagic) return nullptr;
  // Unkeyed buffers carry this pair, so searching for it would match any of them.
  if (key_a == kPoolNoKey && key_b == kPoolNoKey) return nullptr;
  Buffer* found = nullptr;
  // Searching from the tail finds the most recently added buffer when several share a key. A hit
  // here adds a reference to data another holder may be using.
  for (Buffer* b = pool->in_use.tail; b; b = b->prev) {
    if (b->key_a == key_a && b->key_b == key_b) {
      found = b;
      break;
    }
  }
  bool from_cache = false;
  if (found == nullptr) {
    for (Buffer* b = g.cache.tail; b; b = b->prev) {
      if (b->key_a == key_a && b->key_b == key_b) {
        found = b;
        from_cache = true;
        break;
      }
    }
  }
  if (found == nullptr) return nullptr;
  // Made before the buffer moves, so on failure a cached buffer stays cached and its owner's count
  // stays right.
  BufferRef* ref = MakeRef(found);
  if (ref == nullptr) return nullptr;
  if (from_cache) {
    Unlink(found);
    // The cache is shared, so the buffer may come from another pool, whose count drops before
    // ownership changes.
    if (found->owner) --found->owner->cached;
    found->owner = pool;
    Append(&pool->in_use, found);
  }
  if (data) *data = found->data;
  if (value_c) *value_c = found->value_c;
  if (value_d) *value_d = found->value_d;
  return ref;
}

void PoolRelease(BufferRef* ref) {
  if (!ValidRef(ref)) return;
  Buffer* b = ref->buffer;
  for (BufferRef** p = &b->refs; *p; p = &(*p)->next) {
    if (*p == ref) {
      *p = ref->next;
      break;
    }
  }
  ref->magic = kFreeMagic;
  ref->buffer = nullptr;
  ref->next = g.free_refs;
  g.free_refs = ref;
  --g.references;
  // Other references remain, so the buffer stays in use and no waiter could gain from a wake-up.
  if (b->refs != nullptr) return;
  Pool* pool = b->owner;
  // Must precede GiveBack: with maximum 4, 3 free and this one in use, the count is then 3 and the
  // buffer stays with its pool.
  Unlink(b);
  if (b->key_a == kPoolNoKey && b->key_b == kPoolNoKey) {
    GiveBack(pool, b);
  } else {
    Append(&g.cache, b);
    if (pool) ++pool->cached;
  }
  WakeAll();
}

uint32_t PoolStats(Pool* pool, uint32_t* available, uint32_t* in_use) {
  if (pool == nullptr || pool->magic != kPoolMagic) return 0;
  // The global list and the whole cache are counted for every pool, so the figures of several
  // pools overlap and must not be added up.
  if (available) *available = pool->free.count + g.global_free.count + g.cache.count;
  if (in_use) *in_use = pool->in_use.count;
  return pool->in_use.count;
}

// Lets waiters retry without a release having taken place.
void PoolWake() { WakeAll(); }

PoolTotals PoolGetTotals() {
  return {g.total, g.global_free.count, g.cache.count, g.references, g.target};
}

}  // namespace io
