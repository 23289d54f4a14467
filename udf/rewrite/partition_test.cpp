// Tests of the partition objects, counters and the free-space bitmap allocator.
#include "udf/rewrite/partition.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "udf/common/test_support.h"

namespace udf::rewrite {
namespace {

// A background format that has reached `range_start` and knows some defective packets.
class FakeFormat : public FormatProgress {
 public:
  uint32_t range_start = 0;
  std::map<uint32_t, uint32_t> defects;  // packet start -> mask
  std::vector<uint32_t> yields;
  uint32_t advance_on_yield = 0;  // the range start after a wait (0: the format stalls)

  uint32_t FormatRangeStart() override { return range_start; }
  bool NextDefect(uint32_t block, uint32_t* start, uint32_t* mask) override {
    auto it = defects.lower_bound(block);
    if (it == defects.end()) return false;
    *start = it->first;
    *mask = it->second;
    return true;
  }
  void YieldToBackgroundFormat(uint32_t block) override {
    yields.push_back(block);
    if (advance_on_yield) range_start = advance_on_yield;
  }
};

class SpaceTest : public ::testing::Test {
 protected:
  // A volume with partition 0 of `length` blocks starting at `start`, every block free.
  void Make(uint32_t length, uint32_t packet_blocks = 32, uint32_t start = 272) {
    v.packet_blocks = packet_blocks;
    v.media_blocks = start + length + 16;
    v.highest_used_block = length;
    v.report = [this](uint32_t r) { reports.push_back(r); };
    v.flush = [this] { ++flushes; };
    ASSERT_TRUE(AddPartition(&v, 0, start, length));
    p = FindPartition(&v, 0);
    for (uint32_t pos = 0; pos < length; pos += 32) BitmapSetWord(p, pos, 0xFFFFFFFFu);
  }
  void Use(uint32_t first, uint32_t count) {
    for (uint32_t b = first; b < first + count; ++b)
      BitmapSetWord(p, b & ~7u, BitmapReadWord(p, b & ~7u) & ~(1u << (b & 7)));
  }
  udf::test::RuntimeContext context;  // the partition lock is a runtime semaphore
  SpaceVolume v;
  Partition* p = nullptr;
  std::vector<uint32_t> reports;
  int flushes = 0;
};

TEST_F(SpaceTest, PartitionListKeepsOrderAndRefusesConflicts) {
  ASSERT_TRUE(AddPartition(&v, 3, 100, 50));
  ASSERT_TRUE(AddPartition(&v, 1, 10, 50));
  EXPECT_TRUE(AddPartition(&v, 3, 100, 50));   // the same partition again
  EXPECT_FALSE(AddPartition(&v, 3, 100, 51));  // another place under the same number
  EXPECT_FALSE(AddPartition(&v, kAbsolutePartition, 0, 1));
  ASSERT_EQ(v.partitions.size(), 2u);
  EXPECT_EQ(v.partitions[0]->number, 1);
  EXPECT_EQ(PartitionToPhysical(FindPartition(&v, 3), 7), 107u);
  DropPartitions(&v);
  EXPECT_EQ(FindPartition(&v, 1), nullptr);
}

TEST_F(SpaceTest, WordsCountFreeBitsAndNeverPastTheEnd) {
  Make(40);
  EXPECT_EQ(p->free, 40u);  // the word at 32 holds only 8 blocks of the partition
  EXPECT_EQ(BitmapReadWord(p, 32), 0xFFu);
  EXPECT_EQ(BitmapReadWord(p, 40), 0u);
  EXPECT_EQ(BitmapReadWord(p, 36), 0xFu);
  BitmapSetWord(p, 8, 0x0000FF00u);  // blocks 8..39: only 16..23 stay free
  EXPECT_EQ(p->free, 8u + 8u);
  EXPECT_EQ(BitmapReadWord(p, 0), 0x00FF00FFu);
  EXPECT_TRUE(BitmapAllFree(p, 16, 8));
  EXPECT_FALSE(BitmapAllFree(p, 15, 2));
  EXPECT_TRUE(BitmapAllFree(p, 39, 0));
  EXPECT_FALSE(BitmapAllFree(p, 0, 41));
  BitmapSetWord(p, 48, 0xFFFFFFFFu);  // beyond the partition: ignored
  EXPECT_EQ(p->free, 16u);
}

TEST_F(SpaceTest, FreeWordsOfANewLayout) {
  Make(40);
  UDF_EXTENT a, b;
  a.block = 2; a.SetLength(2 * 2048);
  b.block = 31; b.SetLength(2 * 2048 - 100);
  UDF_EXTENT_NODE nb{b, nullptr}, na{a, &nb};
  EXPECT_EQ(BuildFreeWord(p, 0, &na, 2048), 0x7FFFFFF3u);
  EXPECT_EQ(BuildFreeWord(p, 32, &na, 2048), 0xFEu);
}

TEST_F(SpaceTest, CountersByKindNeverWrap) {
  Make(64);
  p->reserved = 10;
  p->consumed = 3;
  EXPECT_EQ(GetFree(&v, p, kKindUnreserved), 57u);
  EXPECT_EQ(GetFree(&v, p, kKindReserved), 67u);
  EXPECT_EQ(GetFree(&v, p, 2), 0u);
  p->reserved = 100;  // more promised than there is: nothing free, not 4 billion
  EXPECT_EQ(GetFree(&v, p, kKindUnreserved), 0u);
  ASSERT_TRUE(AddPartition(&v, 1, 0, 8));
  EXPECT_EQ(GetFree(&v, FindPartition(&v, 1), kKindReserved), 67u);  // partition 1 is 0's
}

TEST_F(SpaceTest, ReservationsFlushOnceThenReportMediaFull) {
  Make(64);
  EXPECT_EQ(ReserveBlocks(&v, p, 40, false), 40u);
  EXPECT_EQ(ReserveBlocks(&v, p, 20, false), 60u);
  EXPECT_EQ(flushes, 0);
  EXPECT_EQ(ReserveBlocks(&v, p, 10, false), 0u);  // 70 > 64 even after the flush
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(reports, std::vector<uint32_t>{kOpResultMediaFull});
  EXPECT_EQ(p->reserved, 60u);
  v.busy_count = 1;  // a flush in progress is not started again
  EXPECT_EQ(ReserveBlocks(&v, p, 0xFFFFFFF0u, false), 0u);
  EXPECT_EQ(flushes, 1);
  v.busy_count = 0;
  EXPECT_EQ(ReserveBlocks(&v, p, 5, true), 1u);
  EXPECT_EQ(p->reserved, 5u);
  // Partition 1 reserves on partition 0.
  ASSERT_TRUE(AddPartition(&v, 1, 0, 8));
  EXPECT_EQ(ReserveBlocks(&v, FindPartition(&v, 1), 3, false), 8u);
  EXPECT_EQ(p->reserved, 8u);
}

TEST_F(SpaceTest, UnreserveGivesBackConsumedThenReserved) {
  Make(64);
  struct Case { uint32_t r, q, n, result, r_after, q_after; } cases[] = {
      {10, 5, 0, 1, 10, 5},   // nothing to give back
      {10, 5, 3, 1, 10, 2},   // covered by the consumed count
      {10, 5, 5, 10, 10, 0},  // exactly the consumed count
      {10, 5, 8, 1, 7, 0},    // three more come off the reservation
      {2, 1, 50, 1, 0, 0},    // more than both: the reservation ends at 0, not wrapped
  };
  for (const Case& c : cases) {
    p->reserved = c.r;
    p->consumed = c.q;
    EXPECT_EQ(Unreserve(&v, p, c.n), c.result) << c.n;
    EXPECT_EQ(p->reserved, c.r_after) << c.n;
    EXPECT_EQ(p->consumed, c.q_after) << c.n;
  }
}

TEST_F(SpaceTest, RunsSpanWordsAndShorterRunsOnlyWhenAccepted) {
  Make(256);
  Use(0, 20);
  Use(30, 2);   // a 10-block hole at 20
  Use(100, 1);  // 68 free blocks from 32
  uint32_t block = 0, got = 0;
  // 40 blocks: the hole is too small, the run from 32 spans two words.
  ASSERT_TRUE(AllocateRun(&v, p, 40 * 2048 - 5, &block, nullptr, kKindUnreserved, false, true));
  EXPECT_EQ(block, 32u);
  EXPECT_FALSE(BitmapAllFree(p, 32, 1));
  EXPECT_FALSE(BitmapAllFree(p, 71, 1));
  EXPECT_TRUE(BitmapAllFree(p, 72, 28));
  EXPECT_TRUE(v.bitmap_dirty);
  // With an out-bytes argument the first run is taken even when it is shorter.
  p->cursor = 0;
  ASSERT_TRUE(AllocateRun(&v, p, 64 * 2048, &block, &got, kKindUnreserved, false, true));
  EXPECT_EQ(block, 20u);
  EXPECT_EQ(got, 10u * 2048);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SpaceTest, SearchWrapsOnceThenFailsWithMediaFull) {
  Make(256);
  Use(0, 256);
  for (uint32_t b : {3u, 4u, 5u}) BitmapSetWord(p, 0, BitmapReadWord(p, 0) | (1u << b));
  p->cursor = 6;  // block 192: the free run lies before the cursor
  uint32_t block = 0;
  ASSERT_TRUE(AllocateRun(&v, p, 3 * 2048, &block, nullptr, kKindUnreserved, false, true));
  EXPECT_EQ(block, 3u);
  EXPECT_FALSE(AllocateRun(&v, p, 2048, &block, nullptr, kKindUnreserved, false, false));
  EXPECT_TRUE(reports.empty());  // not waiting: no first error
  EXPECT_EQ(flushes, 1);         // the second attempt flushed first
  EXPECT_FALSE(AllocateRun(&v, p, 2048, &block, nullptr, kKindUnreserved, false, true));
  EXPECT_EQ(reports, std::vector<uint32_t>{kOpResultMediaFull});
}

TEST_F(SpaceTest, ReservedAllocationsMoveTheCounters) {
  Make(256);
  p->reserved = 3;
  uint32_t block = 0;
  ASSERT_TRUE(AllocateRun(&v, p, 2 * 2048, &block, nullptr, kKindReserved, false, true));
  EXPECT_EQ(p->reserved, 1u);
  EXPECT_EQ(p->consumed, 2u);
  ASSERT_TRUE(AllocateRun(&v, p, 4 * 2048, &block, nullptr, kKindReserved, false, true));
  EXPECT_EQ(p->reserved, 0u);
  EXPECT_EQ(p->consumed, 5u);  // one block came off the reservation, three beyond it
  EXPECT_EQ(p->free, 250u);
}

// Whole-word searches with packet sizes at and above the word size end, take only what was
// granted, and do not join a run at the partition's end to one at its start.
TEST_F(SpaceTest, WholeWordSearchEndsAndTakesOnlyWhatIsGranted) {
  for (uint32_t packet : {16u, 32u, 64u}) {
    SCOPED_TRACE(packet);
    SpaceVolume fresh;
    std::swap(v.partitions, fresh.partitions);
    Make(512, packet);
    Use(32, 32 * 13);  // free: words 0 and 14, 15; the run at the end meets the one at 0
    p->cursor = 448 / packet;
    uint32_t block = 0, got = 0;
    EXPECT_FALSE(AllocateRun(&v, p, 96 * 2048, &block, nullptr, kKindUnreserved, true, false));
    ASSERT_TRUE(AllocateRun(&v, p, 40 * 2048, &block, nullptr, kKindUnreserved, true, false));
    EXPECT_EQ(block, 448u);
    EXPECT_EQ(p->free, 96u - 40u);  // 64 found, 40 granted and taken
    EXPECT_TRUE(BitmapAllFree(p, 488, 24));
    ASSERT_TRUE(AllocateRun(&v, p, 96 * 2048, &block, &got, kKindUnreserved, true, false));
    EXPECT_EQ(block, 0u);
    EXPECT_EQ(got, 32u * 2048);
  }
}

TEST_F(SpaceTest, FormatProgressClearsOnlyTheDefectBits) {
  Make(1024, 16, 0);
  v.media_blocks = 100000;
  FakeFormat format;
  format.range_start = 512;
  format.defects = {{64, 0x0003u}, {96, 0x8000u}, {600, 0xFFFFu}};  // 600: not formatted yet
  v.format = &format;
  v.formatted_up_to = 0;
  std::vector<std::pair<uint32_t, uint32_t>> non_allocatable;
  v.add_non_allocatable = [&](uint32_t b, uint32_t n) {
    non_allocatable.push_back({b, n});
    return true;
  };
  uint32_t block = 0;
  ASSERT_TRUE(AllocateRun(&v, p, 2048, &block, nullptr, kKindUnreserved, false, false));
  EXPECT_EQ(block, 0u);
  EXPECT_EQ(v.formatted_up_to, 512u);
  EXPECT_TRUE(v.bg_format_dirty);
  EXPECT_EQ(BitmapReadWord(p, 64), 0xFFFFFFFCu);  // the packet's neighbours stay free
  EXPECT_EQ(BitmapReadWord(p, 96), 0xFFFF7FFFu);
  EXPECT_EQ(p->free, 1024u - 1 - 3);
  EXPECT_EQ(non_allocatable, (std::vector<std::pair<uint32_t, uint32_t>>{{64, 2}, {96, 1}}));
  // Beyond the formatted area: without waiting the attempt ends, with waiting it yields.
  p->cursor = 600 / 16;
  v.highest_used_block = 1024;
  EXPECT_FALSE(AllocateRun(&v, p, 2048, &block, nullptr, kKindUnreserved, true, false));
  EXPECT_TRUE(format.yields.empty());
  format.advance_on_yield = 2048;
  p->cursor = 600 / 16;
  ASSERT_TRUE(AllocateRun(&v, p, 2048, &block, nullptr, kKindUnreserved, false, true));
  EXPECT_FALSE(format.yields.empty());
  EXPECT_EQ(BitmapReadWord(p, 600) & 0xFFFF, 0u);  // the defect found meanwhile
  EXPECT_EQ(v.formatted_up_to, 2048u);
}

TEST_F(SpaceTest, SmallMediaNeverWaitForTheFormat) {
  Make(1024, 16, 0);
  v.media_blocks = 2000;  // below the format's tail: N - 4992 must not wrap
  FakeFormat format;
  v.format = &format;
  v.formatted_up_to = 0;
  uint32_t block = 0;
  ASSERT_TRUE(AllocateRun(&v, p, 300 * 2048, &block, nullptr, kKindUnreserved, false, true));
  EXPECT_TRUE(format.yields.empty());
}

TEST_F(SpaceTest, FreeSpaceCheckNeedsMoreThanAsked) {
  Make(64);
  p->reserved = 4;  // 60 free for unreserved use
  EXPECT_TRUE(CheckFreeSpace(&v, 59));
  EXPECT_FALSE(CheckFreeSpace(&v, 60));
  EXPECT_EQ(reports.size(), 1u);
  UDF_EXTENT freed;
  freed.block = 0;
  freed.partition = 0;
  freed.SetLength(2048);
  AddPendingFrees(&v, ExtentNodeNew(freed));
  EXPECT_TRUE(CheckFreeSpace(&v, 60));
  EXPECT_TRUE(CheckFreeSpace(&v, 0));
  v.read_only = true;
  EXPECT_FALSE(CheckFreeSpace(&v, 0));
  EXPECT_EQ(reports.size(), 2u);
  v.writable = false;
  EXPECT_FALSE(CheckFreeSpace(&v, 0));
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(SpaceTest, PendingFreesReturnToTheBitmap) {
  Make(128);
  Use(0, 128);
  UDF_EXTENT kept, unallocated, embedded;
  kept.partition = 0;
  kept.block = 13;
  kept.SetLength(40 * 2048 - 1);
  unallocated = kept;
  unallocated.block = 100;
  unallocated.SetType(kExtentUnallocated);
  embedded.partition = kRefEmbedded;
  UDF_EXTENT_NODE* list = ExtentNodeNew(kept);
  list->next = ExtentNodeNew(unallocated);
  list->next->next = ExtentNodeNew(embedded);
  AddPendingFrees(&v, list);
  ASSERT_NE(v.pending_frees, nullptr);
  EXPECT_EQ(v.pending_frees->next, nullptr);
  ReturnPendingFrees(&v);
  EXPECT_EQ(v.pending_frees, nullptr);
  EXPECT_EQ(p->free, 40u);
  EXPECT_TRUE(BitmapAllFree(p, 13, 40));
  EXPECT_FALSE(BitmapAllFree(p, 12, 1));
  EXPECT_FALSE(BitmapAllFree(p, 53, 1));
}

// A DVD-RAM-sized partition that is full but for a few blocks behind the cursor: every
// allocation passes the full groups whole instead of reading each of their words.
TEST_F(SpaceTest, NearlyFullLargeBitmapKeepsAllocating) {
  constexpr uint32_t kBlocks = 2295104;
  Make(kBlocks, 16, 0);
  Use(0, kBlocks);
  constexpr uint32_t kFree = 3000;
  for (uint32_t i = 0; i < kFree; ++i) {
    uint32_t b = (i * 7919u) % kBlocks;
    BitmapSetWord(p, b & ~7u, BitmapReadWord(p, b & ~7u) | (1u << (b & 7)));
  }
  uint32_t free_before = p->free;
  uint32_t taken = 0, block = 0;
  while (AllocateRun(&v, p, 2048, &block, nullptr, kKindUnreserved, false, false)) ++taken;
  EXPECT_EQ(taken, free_before);
  EXPECT_EQ(p->free, 0u);
}

}  // namespace
}  // namespace udf::rewrite
