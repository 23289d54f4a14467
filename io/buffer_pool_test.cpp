// The buffer pool: sizing, keyed release and lookup, references, purge and waiting.
#include "io/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/rt.h"
#include "platform/core/sync.h"

namespace io {
namespace {

// Each fixture test builds a fresh store over a scripted amount of lockable memory, drives it
// through pools and buffer handles, and checks the store-wide totals or the pool's own figures.
// The runtime lock is taken before the store is built and given up after it is torn down, since
// the pool's entries run under it. The amount is a global because the probe is a plain function
// pointer with no context argument.
uint64_t g_lockable = 0x400000 + 30 * 0xC0000;
uint64_t Lockable() { return g_lockable; }

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lockable = 0x400000 + 30 * 0xC0000;
    context_ = new host::rt::SystemContext;
    // A PreallocSize of 0 leaves the target at the default of 8, well inside the budget of 30 that
    // the probe gives here.
    ASSERT_TRUE(PoolInit({0, 1, Lockable}));
  }
  void TearDown() override {
    PoolShutdown();
    delete context_;
  }
  host::rt::SystemContext* context_ = nullptr;
};

TEST(PoolSizing, BudgetAndTarget) {
  struct {
    uint64_t lockable;
    uint32_t budget;
  } budgets[] = {{0, 2}, {0x400000, 2}, {0x400000 + 30 * 0xC0000, 30},
                 {0x400000 + 40 * 0xC0000, 40}, {0x400000 + 72 * 0x100000, 96},
                 {uint64_t{1} << 40, 96}};
  for (auto& c : budgets) EXPECT_EQ(PoolMemoryBudget(c.lockable), c.budget) << c.lockable;
  struct {
    // 0x100000 bytes are 16 buffers and pass unchanged under a budget of 96, but are cut to 10
    // under a budget of 10. 0x50000 bytes are only 5 buffers and rise to 8. With a budget of 2 the
    // default of 8 still wins.
    uint32_t prealloc, budget, target;
  } targets[] = {{0, 96, 8}, {0x100000, 96, 16}, {0x50000, 96, 8}, {0x7FFFFF, 96, 128 > 96 ? 96 : 128},
                 {0xFFFFFFFF, 40, 40}, {0xFFFFFFFF, 2, 8}, {0x100000, 10, 10}};
  for (auto& c : targets) {
    EXPECT_EQ(PoolTargetBuffers(c.prealloc, c.budget), c.target) << c.prealloc << " " << c.budget;
  }
}

TEST_F(PoolTest, RefusesOversizedBuffersAndHeaders) {
  // One byte over either limit is refused, while a pool at exactly 64 KB and 256 bytes is
  // accepted.
  EXPECT_EQ(PoolCreate(0x10001, 184, 4, 2, 40, nullptr, 0), nullptr);
  EXPECT_EQ(PoolCreate(0x10000, 257, 4, 2, 40, nullptr, 0), nullptr);
  Pool* pool = PoolCreate(0x10000, 256, 4, 2, 40, nullptr, 0);
  ASSERT_NE(pool, nullptr);
  PoolDestroy(pool);
}

TEST_F(PoolTest, KeyedReleaseIsFoundUntilPurged) {
  Pool* pool = PoolCreate(0x10000, 184, 4, 2, 40, nullptr, 0);
  ASSERT_NE(pool, nullptr);
  void* data = nullptr;
  void* header = nullptr;
  BufferRef* ref = PoolAlloc(pool, &data, &header, kPoolNoWait);
  ASSERT_NE(ref, nullptr);
  static_cast<uint8_t*>(data)[100] = 0xA5;
  // The key must be set before the release: it is what sends the buffer to the global cache rather
  // than to a free list.
  PoolSetKey(ref, 0, 640, 32, 31);
  PoolRelease(ref);
  EXPECT_EQ(PoolGetTotals().cached, 1u);

  void* found = nullptr;
  uint32_t c = 0, d = 0;
  BufferRef* again = PoolLookup(pool, 0, 640, &found, &c, &d);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(found, data);
  EXPECT_EQ(static_cast<uint8_t*>(found)[100], 0xA5);
  EXPECT_EQ(c, 32u);
  EXPECT_EQ(d, 31u);
  EXPECT_EQ(PoolLookup(pool, 1, 640, &found, &c, &d), nullptr);  // other partition
  // The buffer keeps its key through the lookup, so this release puts it back in the cache and the
  // purge has something to remove.
  PoolRelease(again);

  PoolPurge(pool);
  EXPECT_EQ(PoolGetTotals().cached, 0u);
  EXPECT_EQ(PoolLookup(pool, 0, 640, &found, &c, &d), nullptr);
  PoolDestroy(pool);
}

TEST_F(PoolTest, BufferStaysInUseUntilEveryReferenceIsReleased) {
  Pool* pool = PoolCreate(0x10000, 184, 4, 2, 40, nullptr, 0);
  ASSERT_NE(pool, nullptr);
  void* data = nullptr;
  BufferRef* first = PoolAlloc(pool, &data, nullptr, kPoolNoWait);
  ASSERT_NE(first, nullptr);
  PoolSetKey(first, 0, 7, 1, 1);
  // The lookup also finds a keyed buffer that is still in use and returns a second handle to it;
  // the outputs the caller does not want may be null.
  BufferRef* second = PoolLookup(pool, 0, 7, nullptr, nullptr, nullptr);
  ASSERT_NE(second, nullptr);
  uint32_t available = 0, in_use = 0;
  PoolRelease(first);
  // One handle is still live, so the buffer counts as in use and is not yet cached. Only the
  // second release moves it.
  EXPECT_EQ(PoolStats(pool, &available, &in_use), 1u);
  EXPECT_EQ(PoolGetTotals().cached, 0u);
  PoolRelease(second);
  EXPECT_EQ(PoolStats(pool, &available, &in_use), 0u);
  EXPECT_EQ(PoolGetTotals().cached, 1u);
  EXPECT_EQ(PoolGetTotals().references, 0u);
  PoolDestroy(pool);
}

TEST_F(PoolTest, AllocationStopsAtTheMaximumAndWaitsForARelease) {
  Pool* pool = PoolCreate(0x10000, 184, 2, 1, 3, nullptr, 0);
  ASSERT_NE(pool, nullptr);
  BufferRef* refs[3];
  for (auto& r : refs) {
    r = PoolAlloc(pool, nullptr, nullptr, kPoolNoWait);
    ASSERT_NE(r, nullptr);
  }
  // All 3 buffers of the maximum are out, so the no-wait call returns null instead of blocking.
  EXPECT_EQ(PoolAlloc(pool, nullptr, nullptr, kPoolNoWait), nullptr);

  // Another runtime thread releases one while this one waits.
  platform::Event go(true, false);
  std::thread other([&] {
    go.Wait();
    // The context needs the runtime lock, which the test thread holds until PoolAlloc starts to
    // wait. The release therefore comes after the wait has begun, even though the event is set
    // earlier.
    host::rt::SystemContext context;
    PoolRelease(refs[0]);
  });
  go.Set();
  BufferRef* waited = PoolAlloc(pool, nullptr, nullptr, 0);
  other.join();
  EXPECT_NE(waited, nullptr);
  // This handle takes the place of refs[0], which the other thread has already released and which
  // must not be released again.
  PoolRelease(waited);
  PoolRelease(refs[1]);
  PoolRelease(refs[2]);
  PoolDestroy(pool);
}

TEST_F(PoolTest, StoreStaysWithinTheMemoryBudget) {
  // A huge PreallocSize asks for thousands of buffers; the store keeps only what the budget of
  // the machine's lockable memory allows.
  PoolShutdown();
  // The amount has to change between shutdown and init, because PoolInit refuses to build a second
  // store over the one from SetUp.
  g_lockable = 0x400000 + 12 * 0xC0000;  // budget 12
  ASSERT_TRUE(PoolInit({0xFFFFFFFF, 1, Lockable}));
  EXPECT_EQ(PoolGetTotals().target, 12u);
  EXPECT_LE(PoolGetTotals().buffers, 12u);
  Pool* pool = PoolCreate(0x10000, 184, 4, 2, 40, nullptr, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_LE(PoolGetTotals().buffers, 4u + 38u);
  PoolDestroy(pool);
  // While the pool exists the test accepts up to 42 buffers; once it is destroyed the store must
  // be back within its target of 12.
  EXPECT_LE(PoolGetTotals().buffers, 12u);
}

}  // namespace
}  // namespace io
