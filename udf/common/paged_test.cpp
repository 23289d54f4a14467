// Tests of the segmented buffer, paged buffer, offset tree and record store, each against a
// plain model under seeded random operations, with memory failures injected.
#include "udf/common/paged.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "udf/common/rtl.h"

namespace udf {
namespace {

// Uses EXPECT because the ASSERT macros of googletest need a function that returns void. An empty
// buffer goes through the same path: a read of 0 bytes at offset 0 must also return 1.
std::vector<uint8_t> Contents(PagedBuffer* b) {
  std::vector<uint8_t> out(PagedBufferLength(b));
  EXPECT_EQ(PagedBufferRead(b, 0, out.data(), static_cast<uint32_t>(out.size())), 1);
  return out;
}

// Reads the chunk descriptors below the paged buffer, so a test can pin how bytes are split over
// pages and not just their order.
std::vector<uint32_t> PageLengths(PagedBuffer* b) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < PagedBufferPageCount(b); ++i) {
    SegChunk c;
    SegBufGetChunk(&b->pages, i, &c);
    out.push_back(c.length);
  }
  return out;
}

// The cast keeps the value modulo 256. As 13 is odd, 256 consecutive bytes all differ, so a small
// shift or a swapped run shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Cleanup sits in the destructor so that the pages are released even when a failed ASSERT leaves
// the test body early.
struct PagedBufferTest : ::testing::Test {
  PagedBufferTest() { PagedBufferInit(&b); }
  ~PagedBufferTest() override { PagedBufferDestroy(&b); }
  PagedBuffer b;
};

TEST_F(PagedBufferTest, PageLayoutEdgeCases) {
  auto data = Pattern(5000, 1);
  ASSERT_EQ(PagedBufferInsert(&b, 0, data.data(), 5000), 1);
  EXPECT_EQ(PageLengths(&b), (std::vector<uint32_t>{4096, 904}));
  EXPECT_EQ(Contents(&b), data);
  // Inserting at the end of a full first page starts a new page after it.
  ASSERT_EQ(PagedBufferInsert(&b, 4096, nullptr, 10), 1);
  // The 904 bytes that followed offset 4096 stay in their own page; the insertion neither fills
  // nor splits it.
  EXPECT_EQ(PageLengths(&b), (std::vector<uint32_t>{4096, 10, 904}));
  // Deleting a range that covers whole pages frees them.
  ASSERT_EQ(PagedBufferDelete(&b, 4000, 1000), 1);
  // Of the 5010 bytes, the deletion takes the last 96 of the first page, all 10 of the second and
  // 894 of the third. That leaves 4000 + 10 bytes, so at least the middle page has to go.
  EXPECT_EQ(PagedBufferLength(&b), 4010u);
  EXPECT_LE(PagedBufferPageCount(&b), 2u);
  // Out-of-range requests change nothing.
  uint8_t x[4];
  // Each request passes the end at 4010 by a little: 4008 + 4 = 4012, 4000 + 11 = 4011, and an
  // insertion may start at 4010 at the latest.
  EXPECT_EQ(PagedBufferRead(&b, 4008, x, 4), 0);
  EXPECT_EQ(PagedBufferDelete(&b, 4000, 11), 0);
  EXPECT_EQ(PagedBufferInsert(&b, 4011, x, 1), 0);
  EXPECT_EQ(PagedBufferLength(&b), 4010u);
}

// Small inserts into the middle of full pages (a directory's child list in the node store
// grows so) keep the pages half full at least, and the bytes in order.
TEST_F(PagedBufferTest, SmallInsertsIntoFullPagesShareThePages) {
  std::vector<uint8_t> model = Pattern(3 * 4096, 2);
  ASSERT_EQ(PagedBufferInsert(&b, 0, model.data(), static_cast<uint32_t>(model.size())), 1);
  // Starts 1000 bytes into the second of three full pages, so the first insertion already finds no
  // room in its page.
  uint32_t at = 4096 + 1000;
  for (uint32_t i = 0; i < 5000; ++i) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xA5, 0x5A};
    ASSERT_EQ(PagedBufferInsert(&b, at, bytes, 4), 1);
    model.insert(model.begin() + at, bytes, bytes + 4);
    at += i % 3 == 0 ? 4 : 0;  // now after the new bytes, now before them
  }
  EXPECT_EQ(Contents(&b), model);
  // The model ends at 12288 + 20000 = 32288 bytes, so the bound is 15 + 2 = 17 pages; a page per
  // insertion would far exceed it.
  EXPECT_LE(PagedBufferPageCount(&b), 2 * model.size() / 4096 + 2);
}

TEST_F(PagedBufferTest, CompactionPacksPages) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PagedBufferInsertPages(&b, PagedBufferPageCount(&b), 1), 1);
    // An insertion of 0 bytes succeeds with a null source and must add no page: otherwise the
    // removal of three pages below would leave extra ones in the layout checked later.
    ASSERT_EQ(PagedBufferInsert(&b, PagedBufferLength(&b), nullptr, 0), 1);
  }
  // Three pages holding 100 bytes each.
  PagedBufferRemovePages(&b, 0, 3);
  auto data = Pattern(100, 9);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PagedBufferInsertPages(&b, static_cast<uint32_t>(i), 1), 1);
    // The descriptor is a copy. The bytes go straight into the page through its base, but the new
    // length counts only once SegBufSetChunk stores it, with the same base handed back.
    SegChunk c;
    SegBufGetChunk(&b.pages, i, &c);
    std::memcpy(c.base, data.data(), 100);
    SegBufSetChunk(&b.pages, i, 0, c.base, 100);
  }
  EXPECT_EQ(PageLengths(&b), (std::vector<uint32_t>{100, 100, 100}));
  PagedBufferCompact(&b);
  EXPECT_EQ(PageLengths(&b), (std::vector<uint32_t>{300}));
  auto all = Contents(&b);
  // The third copy of the pattern must land at offset 200, directly behind the first two.
  EXPECT_TRUE(std::equal(all.begin() + 200, all.end(), data.begin()));
}

TEST_F(PagedBufferTest, AgreesWithModelUnderRandomOperations) {
  std::mt19937 rng(11);
  std::vector<uint8_t> model;
  for (int step = 0; step < 4000; ++step) {
    uint32_t len = static_cast<uint32_t>(model.size());
    int op = rng() % 6;
    uint32_t at = len ? rng() % (len + 1) : 0;
    bool fail = rng() % 20 == 0;
    if (op <= 2) {
      uint32_t n = rng() % 3 == 0 ? rng() % 12000 : rng() % 300;
      auto data = Pattern(n, static_cast<uint8_t>(step));
      // An injected failure need not be hit, as an insertion may need fewer allocations than are
      // let through. So success is accepted either way, while a refusal is accepted only when a
      // failure was armed.
      if (fail) FailAllocationsAfter(rng() % 3);
      int ok = PagedBufferInsert(&b, at, rng() % 4 ? data.data() : nullptr, n);
      // Turns the injection off again before the checks and the next steps, which must not fail.
      FailAllocationsAfter(-1);
      if (ok) {
        std::vector<uint8_t> ins(n, 0);
        // Re-read what the buffer holds to learn whether zeros or data went in.
        std::vector<uint8_t> got(n);
        ASSERT_EQ(PagedBufferRead(&b, at, got.data(), n), 1);
        ASSERT_TRUE(got == data || got == ins);
        model.insert(model.begin() + at, got.begin(), got.end());
      } else {
        // The model stays as it was, so the length check below and the next full comparison also
        // prove that a refused insertion changed nothing.
        ASSERT_TRUE(fail);
      }
    } else if (op == 3 && len) {
      uint32_t n = rng() % (len - at + 1);
      ASSERT_EQ(PagedBufferDelete(&b, at, n), 1);
      model.erase(model.begin() + at, model.begin() + at + n);
    } else if (op == 4 && len) {
      uint32_t n = rng() % (len - at + 1);
      auto data = Pattern(n, static_cast<uint8_t>(step * 3));
      ASSERT_EQ(PagedBufferWrite(&b, at, data.data(), n), 1);
      std::copy(data.begin(), data.end(), model.begin() + at);
    } else if (op == 5 && rng() % 10 == 0) {
      PagedBufferCompact(&b);
    }
    ASSERT_EQ(PagedBufferLength(&b), model.size()) << step;
    // The length is compared after each step, the full contents only every 50 steps because that
    // copies the whole buffer.
    if (step % 50 == 0) {
      ASSERT_EQ(Contents(&b), model) << step;
    }
  }
  ASSERT_EQ(Contents(&b), model);
}

TEST(SegmentedBuffer, OffsetsAcrossChunkChanges) {
  SegmentedBuffer s;
  SegBufInit(&s);
  ASSERT_EQ(SegBufInsertChunks(&s, 0, 5), 1);
  EXPECT_EQ(s.capacity, 35u);
  EXPECT_EQ(SegBufInsertChunks(&s, 0, 0), 1);
  uint32_t lengths[5] = {10, 20, 30, 40, 50};
  // The cumulative ends become 10, 30, 60, 100 and 150, so offset 35 lies 5 bytes into chunk 2 and
  // offset 149 lies 49 bytes into chunk 4.
  for (uint32_t i = 0; i < 5; ++i) SegBufSetChunk(&s, i, i, nullptr, lengths[i]);
  EXPECT_EQ(SegBufTotalLength(&s), 150u);
  uint32_t in = 0;
  EXPECT_EQ(SegBufFindOffset(&s, 0, &in), 0u);
  EXPECT_EQ(SegBufFindOffset(&s, 35, &in), 2u);
  EXPECT_EQ(in, 5u);
  EXPECT_EQ(SegBufFindOffset(&s, 149, &in), 4u);
  EXPECT_EQ(in, 49u);
  // A border offset is the end of the first chunk or the start of the second.
  uint32_t c = SegBufFindOffset(&s, 30, &in);
  EXPECT_TRUE((c == 1 && in == 20) || (c == 2 && in == 0));
  // A change in the middle invalidates only the later ends.
  SegBufSetChunk(&s, 1, 1, nullptr, 5);
  EXPECT_EQ(SegBufFindOffset(&s, 35, &in), 2u);
  EXPECT_EQ(in, 20u);
  SegBufRemoveChunks(&s, 0, 2);
  EXPECT_EQ(SegBufTotalLength(&s), 120u);
  SegBufDestroy(&s);
}

TEST(OffsetTree, OffsetsSurviveGrowthPastOnePage) {
  OffsetTree t;
  OffsetTreeInit(&t);
  std::vector<uint32_t> lengths;
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(OffsetTreeAppend(&t), 1);
    uint32_t l = rng() % 100;
    // An appended entry gets its length through this addition; there is no separate call to set
    // it.
    OffsetTreeAdd(&t, i, l);
    lengths.push_back(l);
    // Index 1024 is the 1025th entry, the first that does not fit one page of 1024.
    if (i == 1024) {
      EXPECT_EQ(t.capacity, 2048u);
    }
  }
  for (int k = 0; k < 2000; ++k) {
    uint32_t i = rng() % 3000;
    // Subtracts at most the current length, so no entry drops below zero: a length of 10 gives a
    // delta from -10 to 39.
    int64_t d = static_cast<int64_t>(rng() % 50) - static_cast<int64_t>(std::min<uint32_t>(lengths[i], 25));
    OffsetTreeAdd(&t, i, d);
    lengths[i] = static_cast<uint32_t>(lengths[i] + d);
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    uint32_t off;
    // OffsetTreeGet reports the sum before entry i as its offset, whereas OffsetTreeSum includes
    // entry i; hence sum grows between the two checks.
    ASSERT_EQ(OffsetTreeGet(&t, i, &off), lengths[i]);
    ASSERT_EQ(off, sum);
    sum += lengths[i];
    ASSERT_EQ(OffsetTreeSum(&t, i), sum);
  }
  OffsetTreeDestroy(&t);
}

TEST(RecordStore, OffsetsFollowResizes) {
  PagedRecordStore s;
  RecordStoreInit(&s);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RecordStoreAdd(&s), 1);
  ASSERT_EQ(RecordStoreResize(&s, 0, 3), 1);
  ASSERT_EQ(RecordStoreResize(&s, 2, 7), 1);
  uint32_t off;
  OffsetTreeGet(&s.tree, 2, &off);
  // Record 1 stays empty, so record 2 starts right where record 0 ends.
  EXPECT_EQ(off, 3u);
  ASSERT_EQ(RecordStoreResize(&s, 0, 10), 1);
  OffsetTreeGet(&s.tree, 2, &off);
  EXPECT_EQ(off, 10u);
  uint8_t b[8];
  EXPECT_EQ(RecordStoreRead(&s, 2, 1, b, 7), 0);  // past the record
  EXPECT_EQ(RecordStoreRead(&s, 3, 0, b, 0), 0);  // no such record
  // Record 2 has 7 bytes, so 2 are copied from offset 5 and the other 6 are zero-filled.
  RecordStoreReadZeroFilled(&s, 2, 5, b, 8);
  EXPECT_EQ(b[7], 0);
  RecordStoreDestroy(&s);
}

TEST(RecordStore, AgreesWithModelUnderRandomOperations) {
  std::mt19937 rng(77);
  PagedRecordStore s;
  RecordStoreInit(&s);
  std::vector<std::vector<uint8_t>> model;
  for (int step = 0; step < 6000; ++step) {
    int op = rng() % 7;
    bool fail = rng() % 25 == 0;
    // An empty model forces an addition, since the choice of a record below takes a remainder by
    // its size.
    if (op == 0 || model.empty()) {
      if (fail) FailAllocationsAfter(0);
      int ok = RecordStoreAdd(&s);
      FailAllocationsAfter(-1);
      if (ok) model.emplace_back();
      // Also holds after a failed addition, which must leave the count alone.
      ASSERT_EQ(RecordStoreCount(&s), model.size());
      continue;
    }
    uint32_t id = rng() % model.size();
    auto& rec = model[id];
    uint32_t len = static_cast<uint32_t>(rec.size());
    uint32_t at = rng() % (len + 1);
    if (op == 1) {
      uint32_t n = rng() % 600;
      auto data = Pattern(n, static_cast<uint8_t>(step));
      if (fail) FailAllocationsAfter(0);
      int ok = RecordStoreInsert(&s, id, at, data.data(), n);
      FailAllocationsAfter(-1);
      if (ok) rec.insert(rec.begin() + at, data.begin(), data.end());
      else ASSERT_TRUE(fail);
    } else if (op == 2) {
      uint32_t n = rng() % (len - at + 1);
      ASSERT_EQ(RecordStoreDelete(&s, id, at, n), 1);
      rec.erase(rec.begin() + at, rec.begin() + at + n);
    } else if (op == 3) {
      uint32_t n = rng() % (len - at + 1);
      auto data = Pattern(n, static_cast<uint8_t>(step + 5));
      ASSERT_EQ(RecordStoreWrite(&s, id, at, data.data(), n), 1);
      std::copy(data.begin(), data.end(), rec.begin() + at);
    } else if (op == 4) {
      uint32_t n = rng() % 900;
      if (fail) FailAllocationsAfter(0);
      int ok = RecordStoreResize(&s, id, n);
      FailAllocationsAfter(-1);
      // Growth must append zeros and shrinking must cut the tail, as vector resize does here.
      if (ok) rec.resize(n, 0);
      else ASSERT_TRUE(fail);
    } else {
      std::vector<uint8_t> got(len);
      ASSERT_EQ(RecordStoreRead(&s, id, 0, got.data(), len), 1);
      ASSERT_EQ(got, rec) << step;
    }
    ASSERT_EQ(RecordStoreLength(&s, id), rec.size());
  }
  // The steps above look only at the record they touched; this pass catches a change that spilled
  // into a neighbour.
  for (uint32_t id = 0; id < model.size(); ++id) {
    std::vector<uint8_t> got(model[id].size());
    ASSERT_EQ(RecordStoreRead(&s, id, 0, got.data(), static_cast<uint32_t>(got.size())), 1);
    ASSERT_EQ(got, model[id]);
  }
  RecordStoreClear(&s);
  EXPECT_EQ(RecordStoreCount(&s), 0u);
  RecordStoreDestroy(&s);
}

}  // namespace
}  // namespace udf
