// Tests of the file extent lists: lookups with lazy offsets, range replacement, length changes,
// merging, both formatters' policies, and agreement with a per-block model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "udf/common/namespace.h"
#include "udf/common/test_support.h"

namespace udf {
namespace {

// Counts reserved blocks against a limit and keeps the last error code, so tests can check what
// the list code reserves, releases and reports.
class Owner : public NamespaceOwner {
 public:
  bool ReserveData(uint64_t blocks) override {
    if (reserved + blocks > limit) {
      ReportException(kResultMediaFull);
      return false;
    }
    reserved += blocks;
    return true;
  }
  void ReleaseData(uint64_t blocks) override { reserved -= blocks; }
  void ReportException(uint32_t code) override { error = code; }
  uint64_t reserved = 0;
  // Half the 64-bit range, so adding a test's block count to reserved cannot wrap around.
  uint64_t limit = ~0ull >> 1;
  uint32_t error = 0;
};

UDF_EXTENT Ext(uint32_t length, uint32_t block, uint32_t type = kExtentRecorded, int16_t part = 0) {
  UDF_EXTENT e;
  e.SetLength(length);
  e.SetType(type);
  e.block = block;
  e.partition = part;
  return e;
}

// Runs each test under both policies. True means strict replacement with cut extents handed back;
// false means reserving and releasing space on length changes.
class ExtentListTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each test starts with a root and one empty file, on blocks of 2048 bytes.
  void SetUp() override {
    policy.reserve_on_length_change = !GetParam();
    policy.strict_replace = GetParam();
    policy.generated_short_names = !GetParam();
    RecordStoreInit(&store);
    ns = std::make_unique<UdfNamespace>(&owner, &store, policy);
    ASSERT_EQ(ns->NamespaceClear(2048), 1);
    ASSERT_EQ(ns->NamespaceCreateRoot(u"", NODE_LOADED, UDF_EXTENT{}, 0), 1);
    const char16_t* path[] = {u"file", nullptr};
    bool failure;
    ASSERT_EQ(ns->NamespaceCreate(path, kNodeFile, 0, 0, 0, 0, 1, UDF_EXTENT{}, &file, &failure,
                                  true),
              1);
  }
  void TearDown() override {
    // The namespace works on the store through a pointer, so it must go first.
    ns.reset();
    RecordStoreDestroy(&store);
  }
  bool Rewritable() const { return GetParam(); }
  // Swaps the whole list without touching reservations or the node's length; tests that depend on
  // those set them separately.
  void SetExtents(std::initializer_list<UDF_EXTENT> extents) {
    UDF_EXTENT_NODE* chain = nullptr;
    for (const auto& e : extents) {
      UDF_EXTENT_NODE* n = ExtentNodeNew(e);
      chain = ExtentChainAppend(chain, &n);
    }
    ASSERT_EQ(ns->SetNodeStateAndExtents(file, chain, NODE_LOADED), 1);
    ExtentChainFree(chain);
  }
  // Copies the entries as they stand. In-memory data in them still belongs to the list and is
  // valid only until the list changes.
  std::vector<UDF_EXTENT> Entries() {
    FileHandle h;
    EXPECT_EQ(ns->FileHandleOpen(file, &h), 1);
    std::vector<UDF_EXTENT> out;
    for (uint32_t i = 0; i < ns->FileHandleExtentCount(&h); ++i) {
      UDF_EXTENT e;
      ns->FileHandleGetExtent(&h, i, &e);
      out.push_back(e);
    }
    ns->FileHandleClose(&h, kKeepState);
    return out;
  }
  // Opens a new handle for each lookup, so the cache and offsets of one lookup reach the next just
  // through the header written to the store.
  int Find(uint64_t offset, FILE_EXTENT_ENTRY* e) {
    FileHandle h;
    EXPECT_EQ(ns->FileHandleOpen(file, &h), 1);
    int got = ns->FileExtentFind(&h, offset, e);
    ns->FileHandleClose(&h, kKeepState);
    return got;
  }
  int SetLength(uint64_t n, UDF_EXTENT_NODE** cut = nullptr) {
    FileHandle h;
    EXPECT_EQ(ns->FileHandleOpen(file, &h), 1);
    int got = ns->SetFileLength(&h, n, cut);
    // The handle is closed after a failed length change too, since the lock would otherwise stay
    // held.
    ns->FileHandleClose(&h, NODE_DIRTY);
    return got;
  }
  int Replace(uint64_t offset, const UDF_EXTENT& e, UDF_EXTENT_NODE** replaced) {
    return ns->ReplaceRangeOf(file, offset, e, replaced, NODE_DIRTY);
  }

  test::RuntimeContext context;
  Owner owner;
  NamespacePolicy policy;
  PagedRecordStore store;
  std::unique_ptr<UdfNamespace> ns;
  NodeId file = 0;
};

TEST_P(ExtentListTest, LookupsFindTheEntryHoldingTheOffset) {
  SetExtents({Ext(2048, 10), Ext(4096, 20), Ext(1000, 30)});
  FILE_EXTENT_ENTRY e;
  // 2048 + 4096 = 6144, so this is the first byte of the third extent.
  ASSERT_EQ(Find(6144, &e), 1);
  EXPECT_EQ(e.extent.block, 30u);
  EXPECT_EQ(e.offset, 6144u);
  // The three lengths add up to 7144, which is one past the last byte.
  EXPECT_EQ(Find(7144, &e), 0);
  // The cache still names the third entry, so this lookup has to go back to the front.
  ASSERT_EQ(Find(2047, &e), 1);
  EXPECT_EQ(e.extent.block, 10u);
  ASSERT_EQ(Find(0, &e), 1);
  EXPECT_EQ(e.extent.block, 10u);
  // Five extents, then an extension: a lookup inside the third still finds the third.
  SetExtents({Ext(2048, 1), Ext(2048, 5), Ext(4096, 9), Ext(2048, 20), Ext(2048, 30)});
  ASSERT_EQ(SetLength(20000), 1);
  ASSERT_EQ(Find(5000, &e), 1);
  EXPECT_EQ(e.extent.block, 9u);
  EXPECT_EQ(e.offset, 4096u);
  // The five extents hold 12288 bytes; the other 7712 are the unrecorded space added by the
  // extension.
  EXPECT_EQ(ns->FileLengthOf(file), 20000u);
  EXPECT_EQ(ns->RecordedBytesOf(file), 12288u);
}

TEST_P(ExtentListTest, ExtendAndCut) {
  SetExtents({Ext(1000, 40)});
  ASSERT_EQ(SetLength(5000), 1);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The first extent grows to the end of its block before unrecorded space is added.
  EXPECT_EQ(entries[0].Length(), 2048u);
  EXPECT_EQ(entries[1].Length(), 2952u);
  EXPECT_EQ(entries[1].Type(), kExtentUnallocated);
  // 2952 bytes need 2 blocks. The 1048 bytes that went into the first block need no reservation.
  EXPECT_EQ(owner.reserved, Rewritable() ? 0u : 2u);
  UDF_EXTENT_NODE* cut = nullptr;
  // 1500 bytes still need the first extent's one block, so just the unrecorded extent is cut off.
  ASSERT_EQ(SetLength(1500, &cut), 1);
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Length(), 1500u);
  EXPECT_EQ(owner.reserved, 0u);
  if (Rewritable()) {
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->extent.Length(), 2952u);
  } else {
    EXPECT_EQ(cut, nullptr);
  }
  ExtentChainFree(cut);
  NodeInfo info;
  ns->NamespaceGetInfo(file, nullptr, 0, nullptr, &info, false);
  // The length is stored in the node as well as in the list.
  EXPECT_EQ(info.size, 1500u);
  // An extension the space accounting refuses fails with media full.
  if (!Rewritable()) {
    owner.limit = 1;
    // After 548 bytes fill the last block, 97952 bytes remain, which need 48 blocks where the
    // limit allows 1.
    EXPECT_EQ(SetLength(100000), 0);
    EXPECT_EQ(owner.error, kResultMediaFull);
  }
}

TEST_P(ExtentListTest, CutInsideAnExtent) {
  SetExtents({Ext(10000, 100)});
  UDF_EXTENT_NODE* cut = nullptr;
  ASSERT_EQ(SetLength(3000, &cut), 1);
  EXPECT_EQ(Entries()[0].Length(), 3000u);
  if (Rewritable()) {
    // The whole blocks beyond the new end come back to be freed.
    ASSERT_NE(cut, nullptr);
    // 3000 bytes keep 2 blocks, so 10000 - 4096 bytes come back, starting two blocks after block
    // 100.
    EXPECT_EQ(cut->extent.Length(), 5904u);
    EXPECT_EQ(cut->extent.block, 102u);
    EXPECT_EQ(cut->next, nullptr);
  } else {
    // Recorded data of a write-once medium stays where it is; nothing is handed back.
    EXPECT_EQ(cut, nullptr);
    EXPECT_EQ(owner.reserved, 0u);
  }
  ExtentChainFree(cut);
  // A cut unrecorded extent gives back the blocks it no longer needs.
  SetExtents({Ext(2048, 100), Ext(8192, 0, kExtentUnallocated)});
  // SetExtents reserves nothing, so the 4 blocks behind the 8192 unrecorded bytes are entered by
  // hand.
  owner.reserved = 4;
  ASSERT_EQ(SetLength(3000, &cut), 1);
  // 952 unrecorded bytes remain, which need 1 block; the other 3 are released. The rewritable
  // policy does not touch the count.
  EXPECT_EQ(owner.reserved, Rewritable() ? 4u : 1u);
  ExtentChainFree(cut);
}

TEST_P(ExtentListTest, ReplacingUnrecordedSpace) {
  SetExtents({Ext(4096, 0, kExtentUnallocated)});
  UDF_EXTENT_NODE* replaced = nullptr;
  ASSERT_EQ(Replace(0, Ext(2048, 77), &replaced), 1);
  auto entries = Entries();
  // The write covers half of the unrecorded extent, so that extent splits and the front half comes
  // back as replaced.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], Ext(2048, 77));
  EXPECT_EQ(entries[1].Type(), kExtentUnallocated);
  EXPECT_EQ(entries[1].Length(), 2048u);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->extent.Type(), kExtentUnallocated);
  EXPECT_EQ(replaced->extent.Length(), 2048u);
  EXPECT_EQ(replaced->next, nullptr);
  ExtentChainFree(replaced);
  // Writing where the list already maps the bytes changes nothing and replaces nothing.
  ASSERT_EQ(Replace(0, Ext(2048, 77), &replaced), 1);
  EXPECT_EQ(replaced, nullptr);
  // The next block right behind merges with it.
  ASSERT_EQ(Replace(2048, Ext(2048, 78), &replaced), 1);
  ExtentChainFree(replaced);
  entries = Entries();
  // Block 78 follows block 77, and both entries are recorded whole blocks, so they join.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], Ext(4096, 77));
  // Beyond the end of the list: refused.
  EXPECT_EQ(Replace(4096, Ext(2048, 90), nullptr), 0);
}

TEST_P(ExtentListTest, StrictReplacementRules) {
  SetExtents({Ext(6144, 10)});
  // Offset 1000 is not on a block boundary, which just the strict policy refuses.
  EXPECT_EQ(Replace(1000, Ext(2048, 50), nullptr), Rewritable() ? 0 : 1);
  // The list is reset because the append-only run has just changed it.
  SetExtents({Ext(6144, 10)});
  EXPECT_EQ(Replace(2048, Ext(4096, 50), nullptr), 1);
  // The piece ends at 3048, which is neither a whole number of blocks nor the end of the 6144-byte
  // file.
  EXPECT_EQ(Replace(2048, Ext(1000, 60), nullptr), Rewritable() ? 0 : 1);
  SetExtents({Ext(3048, 10)});
  // The same length is accepted here because the range ends exactly at the end of the file.
  EXPECT_EQ(Replace(2048, Ext(1000, 60), nullptr), 1);
}

TEST_P(ExtentListTest, InMemoryDataIsReplacedWholeAndNeverLeaks) {
  UDF_EXTENT embedded;
  ASSERT_TRUE(ExtentSetEmbedded(&embedded, "tiny file", 9));
  // The extent's length is set separately from its bytes and must match them, since the list goes
  // by the length for offsets and totals.
  embedded.SetLength(9);
  UDF_EXTENT_NODE* chain = ExtentNodeNew(embedded);
  ASSERT_EQ(ns->SetNodeStateAndExtents(file, chain, NODE_LOADED), 1);
  ExtentChainFree(chain);  // the list keeps its own copy
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  uint32_t length = 0;
  uint8_t* bytes = ExtentEmbeddedBytes(&entries[0], &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), "tiny file");
  // The strict policy refuses the partial block before the end of the file; the other one gets as
  // far as the rule for in-memory data.
  EXPECT_EQ(Replace(0, Ext(4, 5), nullptr), 0);  // part of it: refused
  UDF_EXTENT_NODE* replaced = nullptr;
  // All 9 bytes are covered, so the range ends at the end of the file and the partial block is
  // accepted.
  ASSERT_EQ(Replace(0, Ext(9, 5), &replaced), 1);
  ASSERT_NE(replaced, nullptr);
  EXPECT_TRUE(replaced->extent.IsEmbedded());
  // The list has handed the old in-memory data over, so freeing the chain must free it too.
  ExtentChainFree(replaced);
  EXPECT_EQ(Entries()[0], Ext(9, 5));
  // A list cleared with in-memory data frees it (the sanitizer build checks).
  ASSERT_TRUE(ExtentSetEmbedded(&embedded, "again", 5));
  embedded.SetLength(5);
  chain = ExtentNodeNew(embedded);
  ASSERT_EQ(ns->SetNodeStateAndExtents(file, chain, NODE_LOADED), 1);
  ExtentChainFree(chain);
}

TEST_P(ExtentListTest, MergingStopsAtTheLargestExtent) {
  // Leaves room for two more blocks in the first extent, while the write below brings three.
  uint32_t first = kMaxExtentLength - 4096;
  SetExtents({Ext(first, 100)});
  UDF_EXTENT_NODE* replaced = nullptr;
  // The first extent ends on a block boundary, so the 6144 new bytes become an entry of their own.
  ASSERT_EQ(SetLength(uint64_t{first} + 6144), 1);
  ASSERT_EQ(Replace(first, Ext(6144, 100 + first / 2048), &replaced), 1);
  ExtentChainFree(replaced);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Length(), kMaxExtentLength);
  // 4096 of the 6144 bytes fill up the first extent, which leaves 2048.
  EXPECT_EQ(entries[1].Length(), 2048u);
  EXPECT_EQ(entries[1].block, 100 + kMaxExtentLength / 2048);
  FILE_EXTENT_ENTRY e;
  ASSERT_EQ(Find(kMaxExtentLength, &e), 1);
  // The offset of the second entry must move along with the bytes it gave away.
  EXPECT_EQ(e.offset, kMaxExtentLength);
  // Contiguous, but the first does not end on a block boundary: they stay apart.
  SetExtents({});
  // SetExtents emptied the list but not the node's length; this brings the two back into
  // agreement.
  ASSERT_EQ(SetLength(0), 1);
  // FileHandleOpen takes the lock again on the same thread, so the lock has to nest, and it is
  // released once for each time it was taken.
  ns->NamespaceLock();
  FileHandle h;
  ASSERT_EQ(ns->FileHandleOpen(file, &h), 1);
  EXPECT_EQ(ns->AppendExtent(h.list, &h.header, Ext(1000, 7)), 1);
  EXPECT_EQ(ns->AppendExtent(h.list, &h.header, Ext(2048, 8)), 0);  // total not block-aligned
  ns->FileHandleClose(&h, kKeepState);
  ns->NamespaceUnlock();
}

TEST_P(ExtentListTest, AllocationExtentDescriptorBlocks) {
  FileHandle h;
  ASSERT_EQ(ns->FileHandleOpen(file, &h), 1);
  for (uint32_t b : {500u, 600u, 700u}) ASSERT_EQ(ns->AedListAppend(&h, b), 1);
  uint32_t block;
  ASSERT_EQ(ns->AedListGet(&h, 1, &block), 1);
  EXPECT_EQ(block, 600u);
  EXPECT_EQ(ns->AedListGet(&h, 3, &block), 0);
  // Removing the first number moves 600 to index 0 and leaves two.
  ASSERT_EQ(ns->AedListRemove(&h, 0), 1);
  ASSERT_EQ(ns->AedListGet(&h, 0, &block), 1);
  EXPECT_EQ(block, 600u);
  ns->FileHandleClose(&h, kKeepState);
  // A new handle counts from the stored record, so this shows that the append and remove calls
  // reached the store.
  ASSERT_EQ(ns->FileHandleOpen(file, &h), 1);
  EXPECT_EQ(h.aed_count, 2u);
  ns->FileHandleClose(&h, kKeepState);
  FileHandle closed;
  // A handle that was never opened holds no lock, so closing it must be harmless.
  EXPECT_EQ(ns->FileHandleClose(&closed, NODE_DIRTY), 1);
  EXPECT_EQ(ns->FileHandleOpen(12345, &h), 0);
}

// Per-block model of a file: what each 2048-byte block of the file maps to.
struct BlockMap {
  uint32_t type;
  // Compared just for recorded blocks; unrecorded ones have 0 here.
  uint32_t block;
};

// Applies random length changes and writes to both the list and a simple per-block array, then
// compares them after every step. The seeds are fixed, so a failure repeats.
TEST_P(ExtentListTest, AgreesWithBlockModelUnderRandomOperations) {
  std::mt19937 rng(Rewritable() ? 17 : 18);
  std::vector<BlockMap> model;
  uint64_t length = 0;
  SetExtents({});
  uint32_t next_block = 1000;
  for (int step = 0; step < 600; ++step) {
    int op = rng() % 3;
    if (op == 0) {
      // About a third of the lengths are whole blocks; the others mostly leave a partial last
      // block, which takes different paths through growing and cutting.
      uint64_t n = rng() % 3 == 0 ? (rng() % 40) * 2048 : rng() % 80000;
      UDF_EXTENT_NODE* cut = nullptr;
      ASSERT_EQ(SetLength(n, &cut), 1);
      ExtentChainFree(cut);
      size_t blocks = static_cast<size_t>((n + 2047) / 2048);
      // Growing adds unrecorded blocks and shrinking drops them. A partial last block keeps its
      // mapping when the file grows, because the list extends it in place.
      model.resize(blocks, BlockMap{kExtentUnallocated, 0});
      length = n;
    } else if (length > 0) {
      uint64_t blocks = (length + 2047) / 2048;
      uint64_t first = rng() % blocks;
      uint64_t count = 1 + rng() % std::min<uint64_t>(8, blocks - first);
      uint64_t bytes = count * 2048;
      // A write that reaches the last block stops at the end of the file: with length 5000, first
      // 1 and count 2 it covers 2952 bytes, which the strict policy accepts.
      if ((first + count) * 2048 > length) bytes = length - first * 2048;
      // Half of the writes go to the blocks that follow the last write, so merges happen.
      uint32_t where = rng() % 2 ? next_block : 5000 + rng() % 100000;
      UDF_EXTENT_NODE* replaced = nullptr;
      ASSERT_EQ(Replace(first * 2048, Ext(static_cast<uint32_t>(bytes), where), &replaced), 1)
          << step;
      uint64_t replaced_bytes = 0;
      for (auto* r = replaced; r; r = r->next) {
        replaced_bytes += r->extent.Length();
        // The data writer gives back the space promised to the unrecorded parts it replaced.
        if (!Rewritable() && r->extent.Type() == kExtentUnallocated)
          owner.ReleaseData(BlocksFor(r->extent.Length(), 2048));
      }
      // The sum may be smaller than the write, because bytes that already lay at the target are
      // not replaced.
      EXPECT_LE(replaced_bytes, bytes);
      ExtentChainFree(replaced);
      for (uint64_t i = 0; i < count; ++i) model[first + i] = BlockMap{kExtentRecorded, uint32_t(where + i)};
      next_block = where + static_cast<uint32_t>(count);
    }
    // Every block of the file maps as the model says.
    ASSERT_EQ(ns->FileLengthOf(file), length) << step;
    // The random stride changes how far each lookup is from the cached entry.
    for (size_t b = 0; b < model.size(); b += 1 + rng() % 3) {
      FILE_EXTENT_ENTRY e;
      ASSERT_EQ(Find(b * 2048, &e), 1) << step << " block " << b;
      ASSERT_EQ(e.extent.Type(), model[b].type) << step << " block " << b;
      if (model[b].type == kExtentRecorded) {
        // Merging may put several blocks in one entry, so the block is worked out from the
        // distance to the entry's offset.
        ASSERT_EQ(e.extent.block + (b * 2048 - e.offset) / 2048, model[b].block)
            << step << " block " << b;
      }
    }
  }
  if (!Rewritable()) {
    // Reserved blocks equal the unrecorded blocks the list still holds.
    uint64_t unrecorded = 0;
    for (auto& e : Entries())
      if (e.Type() == kExtentUnallocated) unrecorded += BlocksFor(e.Length(), 2048);
    // Holds because SetLength reserves and releases for unrecorded space and the loop above
    // releases what the writes replaced.
    EXPECT_EQ(owner.reserved, unrecorded);
  }
}

// The parameter is the value Rewritable() returns, so false selects the append-only policy.
INSTANTIATE_TEST_SUITE_P(Formatters, ExtentListTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rewritable" : "AppendOnly"; });

}  // namespace
}  // namespace udf
