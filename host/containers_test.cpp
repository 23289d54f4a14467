// The slot table, the block pool and the drive guard.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/block_pool.h"
#include "host/drive_guard.h"
#include "host/rt.h"
#include "host/slot_table.h"

namespace host {
namespace {

int g_items[70000];

TEST(SlotTable, StaleHandlesAreRefused) {
  SlotTable t;
  InitSlotTable(&t);
  SlotHandle first = SlotTableAdd(&t, &g_items[0]);
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(SlotTableRemove(&t, first));
  SlotHandle second = SlotTableAdd(&t, &g_items[1]);
  EXPECT_EQ(second, 65537u);  // generation 1, same index
  EXPECT_EQ(SlotTableGet(&t, first), nullptr);
  EXPECT_FALSE(SlotTableRemove(&t, first));
  EXPECT_EQ(SlotTableGet(&t, second), &g_items[1]);
  // Handles out of range, with index 0, or naming a free entry.
  EXPECT_EQ(SlotTableGet(&t, 11), nullptr);
  EXPECT_EQ(SlotTableGet(&t, 0xFFFF), nullptr);
  EXPECT_EQ(SlotTableGet(&t, 0x10000), nullptr);
  EXPECT_EQ(SlotTableGet(&t, 2), nullptr);
  FreeSlotTable(&t);
}

TEST(SlotTable, GrowsByATenthPlusTen) {
  SlotTable t;
  InitSlotTable(&t);
  std::vector<uint32_t> capacities;
  for (int i = 0; i < 60; ++i) {
    SlotTableAdd(&t, &g_items[i]);
    if (capacities.empty() || capacities.back() != t.capacity) capacities.push_back(t.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{10, 21, 33, 46, 60}));
  FreeSlotTable(&t);
}

TEST(SlotTable, GenerationWrapsAndFirstIsLowestInUse) {
  SlotTable t;
  InitSlotTable(&t);
  SlotHandle h = 0;
  for (int i = 0; i < 65536; ++i) {
    h = SlotTableAdd(&t, &g_items[0]);
    SlotTableRemove(&t, h);
  }
  EXPECT_EQ(h, 0xFFFF0001u);
  EXPECT_EQ(SlotTableAdd(&t, &g_items[0]), 1u);  // generation back to 0
  SlotHandle b = SlotTableAdd(&t, &g_items[1]);
  SlotTableRemove(&t, 1);
  EXPECT_EQ(SlotTableFirst(&t), b);
  SlotTableSetFlags(&t, b, 1);
  EXPECT_EQ(SlotTableGetExtra(&t, b), 1);
  FreeSlotTable(&t);
}

TEST(SlotTable, FullAt65534Entries) {
  SlotTable t;
  InitSlotTable(&t);
  SlotHandle last = 0;
  for (int i = 0; i < 65534; ++i) last = SlotTableAdd(&t, &g_items[i]);
  EXPECT_EQ(last, 0xFFFEu);
  EXPECT_EQ(SlotTableAdd(&t, &g_items[0]), 0u);
  SlotTableRemove(&t, 500);
  EXPECT_EQ(SlotTableAdd(&t, &g_items[0]), 0x10000u | 500);
  FreeSlotTable(&t);
}

// A walk sees every entry that stays in use exactly once, whatever is added behind or ahead of
// it, and removals during the walk are honoured.
TEST(SlotIterator, NeverSkipsOrRepeatsEntries) {
  SlotTable t;
  InitSlotTable(&t);
  std::vector<SlotHandle> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(SlotTableAdd(&t, &g_items[i]));
  SlotTableRemove(&t, handles[1]);  // a hole behind the walk
  SlotIterator it;
  SlotIteratorBegin(&it, &t);
  std::vector<void*> seen;
  void* p;
  SlotHandle h;
  while ((h = SlotIteratorNext(&it, &p)) != 0) {
    seen.push_back(p);
    if (p == &g_items[4]) {
      SlotTableAdd(&t, &g_items[100]);  // fills the hole at index 1, behind the walk
      SlotTableAdd(&t, &g_items[101]);  // lands at index 8, ahead of it
      SlotTableRemove(&t, handles[6]);  // leaves before the walk reaches it
    }
  }
  SlotIteratorEnd(&it);
  EXPECT_EQ(seen, (std::vector<void*>{&g_items[0], &g_items[2], &g_items[3], &g_items[4],
                                      &g_items[5], &g_items[7], &g_items[101]}));
  EXPECT_EQ(t.iterators, nullptr);
  FreeSlotTable(&t);
}

TEST(SlotIterator, FreeingTheTableFinishesRegisteredWalks) {
  SlotTable t;
  InitSlotTable(&t);
  SlotTableAdd(&t, &g_items[0]);
  SlotTableAdd(&t, &g_items[1]);
  SlotIterator a, b;
  SlotIteratorBegin(&a, &t);
  SlotIteratorBegin(&b, &t);
  void* p;
  EXPECT_NE(SlotIteratorNext(&a, &p), 0u);
  FreeSlotTable(&t);
  EXPECT_EQ(SlotIteratorNext(&a, &p), 0u);
  EXPECT_EQ(SlotIteratorNext(&b, &p), 0u);
  SlotIteratorEnd(&a);
  SlotIteratorEnd(&b);
}

TEST(BlockPool, ChunksBlocksAndReuse) {
  BlockPool* pool = CreateBlockPool(1068, 20);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(BlockPoolBlockSize(pool), 1072u);  // 8-byte multiples
  EXPECT_EQ(BlockPoolChunkBytes(pool), 20u * 1072 + sizeof(void*));
  std::vector<void*> blocks;
  for (int i = 0; i < 21; ++i) {
    auto* b = static_cast<unsigned char*>(BlockPoolAlloc(pool));
    ASSERT_NE(b, nullptr);
    for (int k = 0; k < 1072; ++k) ASSERT_EQ(b[k], 0) << k;
    std::fill(b, b + 1072, 0xAB);
    blocks.push_back(b);
  }
  EXPECT_EQ(BlockPoolChunks(pool), 2u);
  EXPECT_EQ(BlockPoolInUse(pool), 21u);
  BlockPoolFree(pool, blocks[5]);
  BlockPoolFree(pool, nullptr);
  EXPECT_EQ(BlockPoolInUse(pool), 20u);
  void* again = BlockPoolAlloc(pool);
  EXPECT_EQ(again, blocks[5]);
  EXPECT_EQ(static_cast<unsigned char*>(again)[100], 0);
  BlockPoolAddRef(pool);
  BlockPoolRelease(pool);
  BlockPoolRelease(pool);  // the last reference frees every chunk
}

TEST(BlockPool, SizeAndCountDefaults) {
  BlockPool* small = CreateBlockPool(1, 0);
  EXPECT_EQ(BlockPoolBlockSize(small), 16u);
  EXPECT_EQ(BlockPoolBlocksPerChunk(small), 2000u / 16 + 1);
  BlockPoolRelease(small);
  BlockPool* huge = CreateBlockPool(0x10000000, 100);
  EXPECT_EQ(BlockPoolBlocksPerChunk(huge), 0x7FFFFFFFu / 0x10000000);
  BlockPoolRelease(huge);
}

// Shared users are turned away from the moment an exclusive user asks, even while it still waits
// for those inside; it gets the guard when the last one leaves.
TEST(DriveGuard, ExclusiveTurnsSharedAwayAndWaitsForThoseInside) {
  rt::SystemContext context;
  DriveGuard guard;
  ASSERT_TRUE(InitDriveGuard(&guard));
  rt::Queue* events = rt::QueueAlloc();
  ASSERT_TRUE(GuardTryShared(&guard));
  ASSERT_TRUE(GuardTryShared(&guard));
  std::thread exclusive([&] {
    rt::SystemContext inner;
    rt::QueueWrite(events, 1, 0, 0);
    GuardEnterExclusive(&guard);
    rt::QueueWrite(events, 2, guard.shared, 0);
    GuardLeaveExclusive(&guard);
  });
  uint32_t code = 0, shared = 0;
  ASSERT_TRUE(rt::QueueRead(events, rt::kQueueWait, rt::kWaitForever, &code, nullptr, nullptr));
  EXPECT_EQ(code, 1u);
  // The other thread now waits inside GuardEnterExclusive.
  EXPECT_FALSE(GuardTryShared(&guard));
  GuardLeaveShared(&guard);
  EXPECT_FALSE(rt::QueueRead(events, 0, 0, &code, nullptr, nullptr));  // still one inside
  GuardLeaveShared(&guard);
  ASSERT_TRUE(rt::QueueRead(events, rt::kQueueWait, rt::kWaitForever, &code, &shared, nullptr));
  EXPECT_EQ(code, 2u);
  EXPECT_EQ(shared, 0u);
  exclusive.join();  // it left the runtime lock before our read could return
  EXPECT_TRUE(GuardTryShared(&guard));
  GuardLeaveShared(&guard);
  rt::QueueFree(events);
  FreeDriveGuard(&guard);
}

TEST(DriveGuard, ExclusiveNestsAndClosedGuardTurnsEveryoneAway) {
  rt::SystemContext context;
  DriveGuard guard;
  ASSERT_TRUE(InitDriveGuard(&guard));
  GuardEnterExclusive(&guard);
  GuardEnterExclusive(&guard);
  GuardLeaveExclusive(&guard);
  EXPECT_FALSE(GuardTryShared(&guard));  // still held by the outer level
  EXPECT_TRUE(GuardHeldExclusively(&guard));
  GuardLeaveExclusive(&guard);
  EXPECT_TRUE(GuardTryShared(&guard));
  GuardLeaveShared(&guard);
  GuardClose(&guard);
  EXPECT_FALSE(GuardTryShared(&guard));
  FreeDriveGuard(&guard);
}

}  // namespace
}  // namespace host
