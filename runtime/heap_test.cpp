// Tests of the runtime heap: arenas and large blocks, realloc, the table limit, page runs and
// allocation from many threads at once.
#include "runtime/heap.h"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "runtime/test_support.h"

namespace runtime {
namespace {

using testing::Context;
namespace vmm = platform::vmm;

// Drives the runtime heap through its public calls and judges it by block contents, by the
// platform's count of pages in use and by the heap's own count of recorded page runs. The fixture
// empties the heap before and after a test, so tests can expect exact run counts. Exhaustion is
// simulated by setting the page budget to the pages already in use, and the fixture lifts that
// budget afterwards because it outlives the test. The single-threaded tests hold a Context, while
// the threaded one deliberately has none.
class HeapTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    HeapReleaseAll();  // every test starts from an empty table
  }
  void TearDown() override {
    HeapReleaseAll();
    vmm::SetPageBudget(vmm::kUnlimited);
    RuntimeTest::TearDown();
  }
};

TEST_F(HeapTest, SmallBlocksComeFromArenasLargeOnesArePageRuns) {
  Context c;
  EXPECT_EQ(malloc(0), nullptr);
  uint64_t pages = vmm::PagesInUse();
  void* small = malloc(0x3FFF);
  // The first small request has to open an arena: 0x15000 / 0x1000 = 21 pages for one block of
  // 0x3FFF bytes, the largest size still below the small limit.
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(vmm::PagesInUse() - pages, kHeapArenaBytes / vmm::kPageSize);
  EXPECT_EQ(HeapPageRuns(), 1u);
  void* large = malloc(0x4000);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % vmm::kPageSize, 0u);
  // 0x4000 bytes cost exactly 4 pages, 25 in total with the arena. Bookkeeping stored inside the
  // run would push it to a fifth page.
  EXPECT_EQ(vmm::PagesInUse() - pages, kHeapArenaBytes / vmm::kPageSize + 4);
  EXPECT_EQ(HeapPageRuns(), 2u);
  free(large);
  free(small);  // the arena's last block: its pages go back
  EXPECT_EQ(vmm::PagesInUse(), pages);
  EXPECT_EQ(HeapPageRuns(), 0u);
}

TEST_F(HeapTest, SmallBlocksAreZeroedAlignedAndDoNotOverlap) {
  Context c;
  std::vector<uint8_t*> blocks;
  for (uint32_t size : {1u, 3u, 16u, 17u, 100u, 1000u, 5000u}) {
    auto* p = static_cast<uint8_t*>(malloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // Earlier blocks are already filled with 0xAB, so a block that overlapped one of them would
    // show a nonzero byte here.
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size;
    std::memset(p, 0xAB, size);
    blocks.push_back(p);
  }
  // This is the 16-byte block, still full of 0xAB, so the zero check after reuse proves that
  // malloc clears recycled memory and not only fresh pages.
  free(blocks[2]);
  auto* again = static_cast<uint8_t*>(malloc(16));
  EXPECT_EQ(again, blocks[2]);  // first fit reuses the hole
  for (int i = 0; i < 16; ++i) EXPECT_EQ(again[i], 0);
  blocks[2] = again;
  for (auto* p : blocks) free(p);
  EXPECT_EQ(HeapPageRuns(), 0u);
}

TEST_F(HeapTest, ReallocCopiesTheSmallerOfOldAndNewSize) {
  Context c;
  // The inner block must be freed by the size 0 call, since nothing else holds its pointer; a leak
  // would show in the run count at the end of the test.
  EXPECT_EQ(realloc(malloc(10), 0), nullptr);
  auto* p = static_cast<uint8_t*>(realloc(nullptr, 10));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  std::memset(p, 7, 10);
  auto* grown = static_cast<uint8_t*>(realloc(p, 0x5000));  // a large block
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(grown[i], 7);
  // Fills the whole large block, so that copying more than the 4 bytes asked for below would leave
  // 9s after them.
  std::memset(grown, 9, 0x5000);
  auto* shrunk = static_cast<uint8_t*>(realloc(grown, 4));
  ASSERT_NE(shrunk, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shrunk[i], 9);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(shrunk[i], 0);  // only the new size was copied
  free(shrunk);
  EXPECT_EQ(HeapPageRuns(), 0u);
}

TEST_F(HeapTest, FailedReallocKeepsTheOldBlock) {
  Context c;
  auto* p = static_cast<uint8_t*>(malloc(100));
  p[0] = 42;
  // With the budget equal to the current use, not one more page can be had, and 0x8000 bytes need
  // a run of 8.
  vmm::SetPageBudget(vmm::PagesInUse());
  EXPECT_EQ(realloc(p, 0x8000), nullptr);
  EXPECT_EQ(p[0], 42);
  vmm::SetPageBudget(vmm::kUnlimited);
  free(p);
}

TEST_F(HeapTest, TableOf256PageRunsLimitsNewArenasAndLargeBlocks) {
  Context c;
  std::vector<void*> runs;
  for (uint32_t i = 0; i < kHeapTableEntries; ++i) {
    void* p = malloc(0x4000);
    ASSERT_NE(p, nullptr) << i;
    runs.push_back(p);
  }
  // The 256 large blocks have filled the table while pages remain available, so it is the table
  // and not memory that refuses. No arena exists yet, which is why the small request fails too.
  EXPECT_EQ(malloc(0x4000), nullptr);
  EXPECT_EQ(malloc(16), nullptr);  // would need a new arena
  free(runs.back());
  runs.pop_back();
  // The one entry released above is enough for an arena, and the small block is then carved from
  // it.
  void* small = malloc(16);
  EXPECT_NE(small, nullptr);
  free(small);
  for (void* p : runs) free(p);
  EXPECT_EQ(HeapPageRuns(), 0u);
}

TEST_F(HeapTest, ExhaustedPagesGiveNull) {
  Context c;
  vmm::SetPageBudget(vmm::PagesInUse());
  // The fixture left no arena behind, so even 16 bytes need new pages.
  EXPECT_EQ(malloc(16), nullptr);
  EXPECT_EQ(malloc(0x4000), nullptr);
  EXPECT_EQ(PageAlloc(1, 0), nullptr);
}

TEST_F(HeapTest, ForeignPointersAreIgnoredAndDoubleFreeIsAFatalStop) {
  Context c;
  int local = 0;
  free(&local);
  free(nullptr);
  // A foreign pointer has no known old size to copy, so realloc gives null and does not fall back
  // to a plain allocation.
  EXPECT_EQ(realloc(&local, 10), nullptr);
  // Without this block the first free of p would give the arena back, and the second would see a
  // foreign pointer and ignore it instead of stopping.
  void* keep = malloc(32);  // keeps the arena alive
  void* p = malloc(32);
  free(p);
  EXPECT_THROW(free(p), testing::FatalStop);
  free(keep);
}

TEST_F(HeapTest, PageRunsAreAlignedAsAsked) {
  Context c;
  void* p = PageAlloc(8, vmm::kPageContiguous);
  ASSERT_NE(p, nullptr);
  // A contiguous run of 8 pages has to start on a multiple of 8 * 4096 = 0x8000.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (8 * vmm::kPageSize), 0u);
  PageFree(p);
}

// Two threads must never take the same table entry: each allocation is one atomic step, even
// when callers do not hold the runtime lock.
TEST_F(HeapTest, ConcurrentAllocationsNeverShareATableEntry) {
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<void*>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread appends only to its own vector, so the test needs no lock. At most 4 * 40 =
        // 160 large blocks live at once, well below 256 entries even with arenas added, so a null
        // can't be blamed on a full table.
        got[t].push_back(malloc(0x4000 + 16 * i));
        void* small = malloc(64);
        free(small);
      }
    });
  for (auto& th : threads) th.join();
  std::set<void*> distinct;
  for (auto& v : got)
    for (void* p : v) {
      ASSERT_NE(p, nullptr);
      distinct.insert(p);
    }
  // A table entry or page run handed out twice would shrink the set below 160, or the run count
  // below it.
  EXPECT_EQ(distinct.size(), size_t{kThreads * kEach});
  EXPECT_EQ(HeapPageRuns(), uint32_t{kThreads * kEach});
  for (void* p : distinct) free(p);
  EXPECT_EQ(HeapPageRuns(), 0u);
}

}  // namespace
}  // namespace runtime
