// Tests of the VAT table and the sequential allocator with its reserve classes.
#include "udf/append/vat.h"

#include <gtest/gtest.h>

#include <vector>

namespace udf::append {
namespace {

// Gives each test a medium of 100000 blocks with 99000 still free, a partition starting at block
// 513 and a list of the reported error codes. Tests that need a nearly full medium move
// next_writable and call VatSetup again, since free_blocks is computed only there.
class VatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    space_.capacity = 100000;
    space_.next_writable = 1000;
    space_.media_flags = kMediaAllocatable;
    space_.blocks_per_packet = 32;
    space_.report = [this](int32_t code) { reports_.push_back(code); };
    VatInit(&table_, &space_, 2048);
    uint32_t start = 513;
    ASSERT_TRUE(VatSetup(&table_, &start));
  }
  void TearDown() override { VatDestroy(&table_); }

  AppendSpace space_;
  VatTable table_;
  std::vector<int32_t> reports_;
};

// Checks the block count around each size where it changes, and that RESERVE_VAT follows it.
TEST_F(VatFixture, VatBlocksCountsFileEntryEntriesAndTrailer) {
  // One block holds the 176-byte entry, the entries and the 36-byte trailer: 459 entries fit,
  // 460 do not, and 467 (which fills a block once the trailer is forgotten) need two blocks.
  struct Case { uint32_t entries; uint32_t blocks; };
  // The further limits come from data blocks filling up: 503 entries give 2012 + 36 = 2048 bytes,
  // one full data block plus the file entry, and 504 need a second. 1015 entries fill two data
  // blocks exactly.
  const Case cases[] = {{0, 1}, {459, 1}, {460, 2}, {467, 2}, {468, 2}, {503, 2}, {504, 3},
                        {1015, 3}, {1016, 4}};
  for (const Case& c : cases) {
    ASSERT_TRUE(VatReset(&table_));
    if (c.entries) {
      ASSERT_TRUE(VatSetEntries(&table_, 0, 7, c.entries));
    }
    EXPECT_EQ(VatBlocks(&table_), c.blocks) << c.entries;
    // With no entries VatSetEntries is not called, so the counter still holds the value of an
    // earlier case and is not checked.
    if (c.entries) {
      EXPECT_EQ(Counter(&table_, RESERVE_VAT), c.blocks) << c.entries;
    }
  }
  VatDestroy(&table_);
  EXPECT_FALSE(VatBlocks(&table_).has_value());
}

// Follows free_entries and the search hint through gap filling, reuse, appending and freeing
// again.
TEST_F(VatFixture, EntriesTrackUnusedSlotsAndReuseTheLowest) {
  ASSERT_TRUE(VatSetEntries(&table_, 5, 100, 2));  // 0..4 become unused gap entries
  EXPECT_EQ(table_.entry_count, 7u);
  EXPECT_EQ(table_.free_entries, 5u);
  EXPECT_EQ(VatLookup(&table_, 2), kVatUnused);
  EXPECT_EQ(VatLookup(&table_, 6), 101u);
  // Index 7 is past the last entry, which looks the same to the caller as an unused one.
  EXPECT_EQ(VatLookup(&table_, 7), kVatUnused);
  EXPECT_EQ(VatReverseLookup(&table_, 101), 6u);
  EXPECT_FALSE(VatReverseLookup(&table_, 99).has_value());
  // Writing unused over unused entries does not count them twice.
  ASSERT_TRUE(VatSetEntries(&table_, 0, kVatUnused, 3));
  EXPECT_EQ(table_.free_entries, 5u);
  // Each call must return the next gap in rising order, which shows that the placeholder block 0
  // counts as used.
  for (uint32_t expect = 0; expect < 5; ++expect) EXPECT_EQ(VatNewEntry(&table_), expect);
  EXPECT_EQ(table_.free_entries, 0u);
  EXPECT_EQ(VatNewEntry(&table_), 7u);  // appended
  // Freeing entry 3 in a full table must set the hint again, so that the single block below lands
  // there and is not appended.
  ASSERT_TRUE(VatSetEntries(&table_, 3, kVatUnused, 1));
  uint32_t v = 0;
  uint32_t next = space_.next_writable;
  ASSERT_TRUE(VatAllocateNew(&table_, 1, &v, UNRESERVED, false));
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(VatLookup(&table_, 3), next - 513);
  ASSERT_TRUE(VatAllocateNew(&table_, 3, &v, UNRESERVED, false));
  // Three blocks need consecutive numbers and go to the end, entries 8 to 10. Block `next` went to
  // entry 3, so entry 10 holds next + 3.
  EXPECT_EQ(v, 8u);
  EXPECT_EQ(VatLookup(&table_, 10), next + 3 - 513);
}

TEST_F(VatFixture, TranslateAndRemap) {
  uint32_t v = 0;
  // Entries 0 and 1 now map to partition blocks 487 and 488, absolute 1000 and 1001.
  ASSERT_TRUE(VatAllocateNew(&table_, 2, &v, UNRESERVED, false));
  struct Case { int16_t ref; uint32_t block; std::optional<uint32_t> absolute; };
  // Virtual block 2 has no entry, 5 is no known partition reference, and 100000 is the first block
  // past the medium.
  const Case cases[] = {{kRefAbsolute, 17, 17u}, {kRefPhysical, 4, 517u},
                        {kRefVirtual, 1, 1001u}, {kRefVirtual, 2, std::nullopt},
                        {5, 1, std::nullopt},   {kRefAbsolute, 100000, std::nullopt}};
  for (const Case& c : cases) {
    UDF_EXTENT e;
    e.partition = c.ref;
    e.block = c.block;
    e.SetLength(2048);
    EXPECT_EQ(TranslateExtent(&table_, e), c.absolute) << c.ref << " " << c.block;
  }
  UDF_EXTENT e;
  e.partition = kRefVirtual;
  e.block = 0;
  e.SetLength(4096);
  // 4096 bytes are two blocks, so both entries move to the next free addresses, 1002 and 1003.
  ASSERT_TRUE(VatRemap(&table_, e, UNRESERVED));
  EXPECT_EQ(VatLookup(&table_, 0), 1002u - 513);
  EXPECT_EQ(VatLookup(&table_, 1), 1003u - 513);
  e.block = 1;  // runs past the last entry
  EXPECT_FALSE(VatRemap(&table_, e, UNRESERVED));
  e.partition = kRefPhysical;
  EXPECT_FALSE(VatRemap(&table_, e, UNRESERVED));
}

// Shows which setup conditions fail the call and which only switch off partition-relative
// allocation.
TEST_F(VatFixture, SetupRules) {
  // A start equal to the capacity is already outside, as the last block is 99999.
  uint32_t beyond = 100000;
  EXPECT_TRUE(VatSetup(&table_, &beyond));
  EXPECT_FALSE(table_.allocator.valid);
  EXPECT_TRUE(VatSetup(&table_, nullptr));
  uint32_t b = 0;
  EXPECT_FALSE(AllocatePartitionBlocks(&table_, 1, &b, UNRESERVED, false));
  EXPECT_TRUE(Allocate(&table_, 1, &b, UNRESERVED, false));
  space_.media_flags = 0;
  EXPECT_FALSE(VatSetup(&table_, nullptr));
  EXPECT_EQ(Amount(&table_, UNRESERVED, false), 0u);
  // Even stealing is refused, because the failed setup left allocator_valid false.
  EXPECT_FALSE(Allocate(&table_, 1, &b, UNRESERVED, true));
  UDF_EXTENT e;
  EXPECT_FALSE(TranslateExtent(&table_, e).has_value());
}

TEST_F(VatFixture, ReservationsAndAllocationFromClasses) {
  EXPECT_EQ(Unreserved(&table_), 99000u);
  // Neither UNRESERVED nor RESERVE_ALL has a counter to reserve into.
  EXPECT_FALSE(Reserve(&table_, 10, UNRESERVED));
  EXPECT_FALSE(Reserve(&table_, 10, RESERVE_ALL));
  ASSERT_TRUE(Reserve(&table_, 100, RESERVE_NODE));
  EXPECT_EQ(Amount(&table_, RESERVE_NODE, true), 100u);
  EXPECT_EQ(Amount(&table_, RESERVE_NODE, false), 100u + 98900u);
  uint32_t b = 0;
  // The 40 blocks come out of the class's own 100, leaving 60, so the request for 61 fails without
  // stealing.
  ASSERT_TRUE(Allocate(&table_, 40, &b, RESERVE_NODE, false));
  EXPECT_EQ(b, 1000u);
  EXPECT_EQ(space_.next_writable, 1040u);
  EXPECT_EQ(Counter(&table_, RESERVE_NODE), 60u);
  EXPECT_FALSE(Allocate(&table_, 61, &b, RESERVE_NODE, false));
  // With steal: own counter first, then the unreserved blocks.
  ASSERT_TRUE(Allocate(&table_, 61, &b, RESERVE_NODE, true));
  // The 61 blocks were the 60 reserved ones and 1 unreserved.
  EXPECT_EQ(Counter(&table_, RESERVE_NODE), 0u);
  EXPECT_EQ(table_.reserved, 0u);
  EXPECT_FALSE(Release(&table_, 1, RESERVE_NODE));
  EXPECT_FALSE(Allocate(&table_, 0, &b, UNRESERVED, false));
}

// Of 1000 free blocks 900 are reserved, which leaves 100 unreserved before the first theft.
TEST_F(VatFixture, StealingTakesFromOtherClassesInOrder) {
  space_.next_writable = space_.capacity - 1000;
  uint32_t start = 513;
  ASSERT_TRUE(VatSetup(&table_, &start));
  ASSERT_TRUE(Reserve(&table_, 300, RESERVE_VAT));
  ASSERT_TRUE(Reserve(&table_, 500, RESERVE_MARGIN));
  ASSERT_TRUE(Reserve(&table_, 100, RESERVE_RELOCATION));
  uint32_t b = 0;
  EXPECT_FALSE(Allocate(&table_, 150, &b, UNRESERVED, false));
  ASSERT_TRUE(Allocate(&table_, 150, &b, UNRESERVED, true));  // 100 unreserved + 50 margin
  EXPECT_EQ(Counter(&table_, RESERVE_MARGIN), 450u);
  // RESERVE_ALL does not need the steal flag. Nothing is unreserved by now, so all 500 come from
  // the counters.
  ASSERT_TRUE(Allocate(&table_, 500, &b, RESERVE_ALL, false));  // margin 450, relocation 50
  EXPECT_EQ(Counter(&table_, RESERVE_MARGIN), 0u);
  EXPECT_EQ(Counter(&table_, RESERVE_RELOCATION), 50u);
  EXPECT_EQ(Counter(&table_, RESERVE_VAT), 300u);
  EXPECT_EQ(table_.reserved, 350u);
  EXPECT_EQ(table_.free_blocks, 350u);
  // Stealing cannot go beyond the 350 blocks left on the medium.
  EXPECT_FALSE(Allocate(&table_, 351, &b, RESERVE_ALL, true));
}

// Contrasts a forced class, which locks up what is left when it does not fit, with an ordinary
// one, which only leaves the short mark.
TEST_F(VatFixture, ForcedReservationOnANearlyFullMedium) {
  space_.next_writable = space_.capacity - 5000;
  uint32_t start = 513;
  ASSERT_TRUE(VatSetup(&table_, &start));
  ASSERT_TRUE(Reserve(&table_, 1000, RESERVE_NODE));
  EXPECT_FALSE(Reserve(&table_, kReserveSessionCloseBlocks, RESERVE_SESSION_CLOSE));
  EXPECT_EQ(space_.volume_flags, kVolumeReserveShort | kVolumeReserveForced);
  EXPECT_EQ(reports_, std::vector<int32_t>{kErrorMediaFull});
  EXPECT_EQ(Counter(&table_, RESERVE_LOST), 4000u);
  EXPECT_EQ(Unreserved(&table_), 0u);
  EXPECT_FALSE(RequireSpace(&table_, true, 1));
  // An ordinary class is not forced.
  space_.volume_flags = 0;
  // Giving back the lost blocks makes 4000 unreserved again, one fewer than the next request asks
  // for.
  ASSERT_TRUE(Release(&table_, 4000, RESERVE_LOST));
  EXPECT_FALSE(Reserve(&table_, 4001, RESERVE_DATA));
  EXPECT_EQ(space_.volume_flags, kVolumeReserveShort);
  EXPECT_EQ(Counter(&table_, RESERVE_DATA), 0u);
  // Unreserved blocks again clear the marks at the next recompute.
  RecomputeReserves(&table_, false, true, ReserveState{});
  EXPECT_EQ(space_.volume_flags, 0u);
}

// Checks a rebuild from nothing, where each fixed reserve fits, and then the adjustment of
// relocation alone.
TEST_F(VatFixture, FullRecomputeReservesEveryClass) {
  space_.bridge_on_close = true;
  ASSERT_TRUE(RecomputeReserves(&table_, true, false, ReserveState{}));
  EXPECT_EQ(Counter(&table_, RESERVE_MARGIN), 768u);
  EXPECT_EQ(Counter(&table_, RESERVE_SESSION_CLOSE), 11402u);
  EXPECT_EQ(Counter(&table_, RESERVE_ANCHORS), 256u);
  EXPECT_EQ(Counter(&table_, RESERVE_BRIDGE), 4867u);
  // One block for the empty table and two packets of 32 blocks.
  EXPECT_EQ(Counter(&table_, RESERVE_VAT), 1u + 64u);
  uint32_t before = 99000 - (768 + 11402 + 256 + 4867 + 65);
  EXPECT_EQ(Counter(&table_, RESERVE_RELOCATION), (before + 15) / 16);
  // A partial recompute after allocations moves the relocation reserve to 1/16 of what is left.
  uint32_t b = 0;
  ASSERT_TRUE(Allocate(&table_, 16000, &b, UNRESERVED, false));
  // 60539 unreserved and 5103 relocation blocks give a target of 65657 / 16 = 4103, so 1000 blocks
  // are released.
  ASSERT_TRUE(RecomputeReserves(&table_, false, true, ReserveState{}));
  uint32_t reloc = Counter(&table_, RESERVE_RELOCATION);
  EXPECT_EQ(reloc, (Unreserved(&table_) + reloc + 15) / 16);
}

// Goes through the stages of the fallback on a medium with 100 free blocks, 90 of them reserved.
TEST_F(VatFixture, FallbackTakesRelocationAndMarginThenEverything) {
  space_.next_writable = space_.capacity - 100;
  uint32_t start = 513;
  ASSERT_TRUE(VatSetup(&table_, &start));
  ASSERT_TRUE(Reserve(&table_, 20, RESERVE_RELOCATION));
  ASSERT_TRUE(Reserve(&table_, 30, RESERVE_MARGIN));
  ASSERT_TRUE(Reserve(&table_, 40, RESERVE_SESSION_CLOSE));
  uint32_t b = 0;
  ASSERT_TRUE(AllocateWithFallback(&table_, 5, &b));  // unreserved 10
  EXPECT_EQ(b, space_.capacity - 100);
  EXPECT_TRUE(reports_.empty());
  ASSERT_TRUE(AllocateWithFallback(&table_, 30, &b));  // 5 unreserved, 20 relocation, 5 margin
  // The run starts at the unreserved piece and continues through the reserved ones without a gap.
  EXPECT_EQ(b, space_.capacity - 95);
  EXPECT_EQ(space_.next_writable, space_.capacity - 65);
  EXPECT_EQ(Counter(&table_, RESERVE_RELOCATION), 0u);
  EXPECT_EQ(Counter(&table_, RESERVE_MARGIN), 25u);
  EXPECT_EQ(reports_, std::vector<int32_t>{kErrorMediaFull});
  // Only the margin's 25 and the session close's 40 blocks remain, so the request empties the
  // margin and takes 35 from the session close.
  ASSERT_TRUE(AllocateWithFallback(&table_, 60, &b));  // last resort: every class
  EXPECT_EQ(table_.free_blocks, 5u);
  // Six blocks exceed the 5 left on the medium, so the last stage fails too and the volume is
  // marked full.
  EXPECT_FALSE(AllocateWithFallback(&table_, 6, &b));
  EXPECT_TRUE(space_.volume_flags & kVolumeMediumFull);
}

}  // namespace
}  // namespace udf::append
