// Tests of the reuse of a node's metadata blocks: a rewritten directory or file keeps the
// virtual blocks of its data blocks and allocation extent descriptors (only their places on the
// medium change), so the VAT does not grow with every rewind, before or after a remount.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/append/files.h"
#include "udf/append/layout.h"
#include "udf/append/loader.h"
#include "udf/append/mounted_test_support.h"
#include "udf/append/nodes.h"
#include "udf/append/recognize.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

using Path = std::vector<const char16_t*>;
constexpr uint32_t kBs = 2048;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 241);
  return v;
}

std::u16string Name(const char* prefix, uint32_t i, size_t length = 12) {
  std::string text = prefix + std::to_string(100000 + i);
  text.resize(std::max(length, text.size()), 'x');
  return std::u16string(text.begin(), text.end());
}

using testing::Mounted;

// A node of the mounted volume by its path.
NodeId Resolve(Mounted* m, Path path) {
  path.push_back(nullptr);
  NodeId node = 0;
  EXPECT_EQ(m->ns->NamespaceResolve(path.data(), &node), 1);
  return node;
}

// The node's AED block list as the name tree keeps it.
std::vector<uint32_t> AedList(Mounted* m, NodeId node) {
  FileHandle handle;
  EXPECT_EQ(m->ns->FileHandleOpen(node, &handle), 1);
  std::vector<uint32_t> blocks(handle.aed_count);
  for (uint32_t i = 0; i < handle.aed_count; ++i) m->ns->AedListGet(&handle, i, &blocks[i]);
  m->ns->FileHandleClose(&handle, kKeepState);
  return blocks;
}

// What the medium holds for a node: its data extents (long_ads, the AED chain resolved) and the
// virtual blocks of its allocation extent descriptors.
struct Recorded {
  bool embedded = false;
  uint64_t information_length = 0;
  std::vector<UDF_EXTENT> extents;
  std::vector<uint32_t> aeds;
  // The virtual blocks of the data extents, one per block.
  std::vector<uint32_t> DataBlocks() const {
    std::vector<uint32_t> out;
    for (const UDF_EXTENT& e : extents) {
      for (uint32_t i = 0; i < BlocksFor(e.Length(), kBs); ++i) out.push_back(e.block + i);
    }
    return out;
  }
};

class IcbReuseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<MemoryBlockTarget>(kBs, 60000);
    m_ = Mounted::Format(target_.get(), u"Reuse");
  }

  // Recognises the medium afresh and loads its whole tree; the remount becomes the volume the
  // test works on.
  void Remount() { m_ = Mounted::Recognize(target_.get()); }
  AppendFiles* f() { return m_->files.get(); }
  uint32_t Entries() const { return m_->volume.vat.entry_count; }

  void MakeDir(Path path) {
    path.push_back(nullptr);
    ASSERT_TRUE(f()->CreateDir(path.data(), 3000));
  }
  void MakeFiles(const std::u16string& dir, uint32_t first, uint32_t count, size_t length = 12) {
    for (uint32_t i = first; i < first + count; ++i) {
      std::u16string name = Name("f", i, length);
      Path p = {dir.c_str(), name.c_str(), nullptr};
      NodeId id = f()->Create(p.data(), 4000);
      ASSERT_NE(id, 0u) << i;
      f()->Close(id, nullptr);
    }
  }
  void DeleteFiles(const std::u16string& dir, uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
      std::u16string name = Name("f", i);
      Path p = {dir.c_str(), name.c_str(), nullptr};
      ASSERT_TRUE(f()->Delete(p.data(), 0xff)) << i;
    }
  }
  // Renames a child to a name of the same length and back on the next call: the directory
  // changes, its size does not.
  void Touch(const std::u16string& dir) {
    std::u16string a = Name("f", 0), b = Name("g", 0);
    Path from = {dir.c_str(), a.c_str(), nullptr};
    Path to = {dir.c_str(), b.c_str(), nullptr};
    if (f()->Rename(to.data(), from.data())) return;
    ASSERT_TRUE(f()->Rename(from.data(), to.data()));
  }
  std::vector<std::u16string> List(const std::u16string& dir) {
    Path p = {dir.c_str(), nullptr};
    NodeId node = 0;
    uint32_t index = 0;
    std::vector<std::u16string> names;
    EXPECT_TRUE(f()->InitFind(p.data(), &node, &index));
    char16_t name[256];
    char16_t short_name[16];
    FileAttributes a;
    while (f()->FindNext(node, &index, name, 256, short_name, &a)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::u16string> Expected(uint32_t first, uint32_t count,
                                              size_t length = 12) {
    std::vector<std::u16string> names;
    for (uint32_t i = first; i < first + count; ++i) names.push_back(Name("f", i, length));
    std::sort(names.begin(), names.end());
    return names;
  }

  Recorded Read(NodeId node) {
    Recorded r;
    UDF_NODE h;
    EXPECT_EQ(m_->ns->NodeReadHeader(node, &h, nullptr, true), 1);
    std::vector<uint8_t> e(kBs);
    std::optional<uint32_t> at = TranslateExtent(&m_->volume.vat, h.icb);
    EXPECT_TRUE(at && target_->Read(*at, 1, e.data()));
    FileEntryLayout layout;
    EXPECT_TRUE(ParseFileEntry(e.data(), kBs, TagCheck{kTagFe, h.icb.block, false}, &layout));
    r.information_length = layout.information_length;
    r.embedded = layout.AdType() == kAdTypeEmbedded;
    if (r.embedded || layout.ad_length == 0) return r;
    UDF_EXTENT_NODE* chain = nullptr;
    EXPECT_TRUE(ParseAllocationDescriptors(e.data() + layout.ad_offset, layout.ad_length,
                                           layout.AdType(), h.icb.partition, &chain));
    AedReader reader = [this](const UDF_EXTENT& where, uint8_t* out) {
      std::optional<uint32_t> block = TranslateExtent(&m_->volume.vat, where);
      return block && target_->Read(*block, 1, out);
    };
    EXPECT_TRUE(ResolveAllocationChain(&chain, layout.AdType(), h.icb.partition, kBs, reader,
                                       [&](uint32_t block) { r.aeds.push_back(block); }));
    for (UDF_EXTENT_NODE* n = chain; n; n = n->next) r.extents.push_back(n->extent);
    ExtentChainFree(chain);
    return r;
  }

  std::unique_ptr<MemoryBlockTarget> target_;
  std::unique_ptr<Mounted> m_;
};

// ---- A directory rewritten without changing size ----

struct RewriteCase {
  uint32_t children;
  uint32_t data_blocks;  // 0: embedded in its entry
  int rewrites;
};

class RewrittenDirectory : public IcbReuseFixture,
                           public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewrittenDirectory, KeepsItsVirtualBlocksAndTheVatItsSize) {
  const RewriteCase c = GetParam();
  MakeDir({u"Big"});
  MakeFiles(u"Big", 0, c.children);
  ASSERT_TRUE(f()->Rewind());
  const uint32_t entries = Entries();
  const uint32_t free_entries = m_->volume.vat.free_entries;
  NodeId big = Resolve(m_.get(), {u"Big"});
  Recorded first = Read(big);
  ASSERT_EQ(first.DataBlocks().size(), c.data_blocks);
  EXPECT_EQ(AedList(m_.get(), big), first.DataBlocks());
  std::vector<uint32_t> places;
  for (uint32_t v : first.DataBlocks()) places.push_back(VatLookup(&m_->volume.vat, v));

  for (int round = 0; round < c.rewrites; ++round) {
    Touch(u"Big");
    ASSERT_TRUE(f()->Rewind()) << round;
    EXPECT_EQ(Entries(), entries) << round;
    EXPECT_EQ(m_->volume.vat.free_entries, free_entries) << round;
    Recorded again = Read(big);
    EXPECT_EQ(again.DataBlocks(), first.DataBlocks()) << round;
    EXPECT_EQ(again.information_length, first.information_length);
    EXPECT_EQ(AedList(m_.get(), big), first.DataBlocks()) << round;
  }
  // The blocks were written again at new places, not left where they were.
  for (size_t i = 0; i < places.size(); ++i) {
    EXPECT_NE(VatLookup(&m_->volume.vat, first.DataBlocks()[i]), places[i]) << i;
  }
  Remount();
  std::vector<std::u16string> want = Expected(0, c.children);
  if (c.rewrites % 2) std::replace(want.begin(), want.end(), Name("f", 0), Name("g", 0));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(u"Big"), want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RewrittenDirectory,
                         ::testing::Values(RewriteCase{5, 0, 3}, RewriteCase{100, 3, 4},
                                           RewriteCase{300, 8, 3}));

// ---- A directory that grows, then is rewritten after a remount ----

struct GrowCase {
  uint32_t initial;
  uint32_t added;
};

class GrowingDirectory : public IcbReuseFixture,
                         public ::testing::WithParamInterface<GrowCase> {};

TEST_P(GrowingDirectory, TakesNewEntriesOnlyForNewBlocksAndReusesLoadedOnes) {
  const GrowCase c = GetParam();
  MakeDir({u"Grow"});
  MakeFiles(u"Grow", 0, c.initial);
  ASSERT_TRUE(f()->Rewind());
  NodeId dir = Resolve(m_.get(), {u"Grow"});
  std::vector<uint32_t> before = Read(dir).DataBlocks();
  uint32_t entries = Entries();

  MakeFiles(u"Grow", c.initial, c.added);
  ASSERT_TRUE(f()->Rewind());
  std::vector<uint32_t> after = Read(dir).DataBlocks();
  ASSERT_GE(after.size(), before.size());
  // One entry per new file, one per new data block; the old blocks stay the first ones.
  EXPECT_EQ(Entries(), entries + c.added + (after.size() - before.size()));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(AedList(m_.get(), dir), after);

  // Remounted, every child is there, and the directory's loaded blocks are its AED list.
  Remount();
  EXPECT_EQ(List(u"Grow"), Expected(0, c.initial + c.added));
  dir = Resolve(m_.get(), {u"Grow"});
  EXPECT_EQ(AedList(m_.get(), dir), after);
  // The next rewrite reuses them: no new VAT entry, the same virtual blocks.
  entries = Entries();
  Touch(u"Grow");
  ASSERT_TRUE(f()->Rewind());
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(Read(dir).DataBlocks(), after);
  Remount();
  std::vector<std::u16string> want = Expected(0, c.initial + c.added);
  std::replace(want.begin(), want.end(), Name("f", 0), Name("g", 0));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(u"Grow"), want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GrowingDirectory,
                         ::testing::Values(GrowCase{3, 100},    // embedded, then 3 blocks
                                           GrowCase{60, 100},   // 2 blocks, then 5
                                           GrowCase{100, 1}));  // 3 blocks stay 3

// ---- A directory that shrinks ----

struct ShrinkCase {
  uint32_t before;
  uint32_t after;
  uint32_t blocks_after;
};

class ShrinkingDirectory : public IcbReuseFixture,
                           public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(ShrinkingDirectory, DropsThePreviousBlocksItNoLongerUses) {
  const ShrinkCase c = GetParam();
  MakeDir({u"Dir"});
  MakeFiles(u"Dir", 0, c.before);
  ASSERT_TRUE(f()->Rewind());
  NodeId dir = Resolve(m_.get(), {u"Dir"});
  std::vector<uint32_t> before = AedList(m_.get(), dir);
  uint32_t entries = Entries();
  DeleteFiles(u"Dir", c.after, c.before - c.after);
  ASSERT_TRUE(f()->Rewind());
  EXPECT_EQ(Entries(), entries);
  std::vector<uint32_t> now = AedList(m_.get(), dir);
  ASSERT_EQ(now.size(), c.blocks_after);
  EXPECT_TRUE(std::equal(now.begin(), now.end(), before.begin()));
  EXPECT_EQ(Read(dir).DataBlocks(), now);
  EXPECT_EQ(Read(dir).embedded, c.blocks_after == 0);
  Remount();
  EXPECT_EQ(List(u"Dir"), Expected(0, c.after));
  EXPECT_EQ(AedList(m_.get(), Resolve(m_.get(), {u"Dir"})), now);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShrinkingDirectory,
                         ::testing::Values(ShrinkCase{100, 50, 2}, ShrinkCase{300, 100, 3},
                                           ShrinkCase{100, 2, 0}));

// A write that fails part way leaves the node's list as it was: the next write takes the same
// virtual blocks again, and the VAT does not grow.
TEST_F(IcbReuseFixture, FailedWriteKeepsTheListForTheNextAttempt) {
  MakeDir({u"Dir"});
  MakeFiles(u"Dir", 0, 100);
  ASSERT_TRUE(f()->Rewind());
  NodeId dir = Resolve(m_.get(), {u"Dir"});
  std::vector<uint32_t> list = AedList(m_.get(), dir);
  ASSERT_EQ(list.size(), 3u);
  uint32_t entries = Entries();
  // The three data blocks go to the write point in one run; the second of them fails.
  target_->FailWritesAt(m_->volume.space.next_writable + 1);
  uint32_t written = 0;
  EXPECT_FALSE(WriteNode(&m_->volume, m_->ns.get(), dir, &written));
  EXPECT_EQ(AedList(m_.get(), dir), list);
  ASSERT_TRUE(WriteNode(&m_->volume, m_->ns.get(), dir, &written));
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(AedList(m_.get(), dir), list);
  EXPECT_EQ(Read(dir).DataBlocks(), list);
  ASSERT_TRUE(f()->Rewind());
  Remount();
  EXPECT_EQ(List(u"Dir"), Expected(0, 100));
}

// ---- Extents that overflow the entry ----

// A directory whose previous blocks are scattered (no two in a row): every data block is an
// extent of its own, and the long_ads that do not fit the entry go into an allocation extent
// descriptor, itself a previous block. Long names make descriptors cross block boundaries.
TEST_F(IcbReuseFixture, FragmentedDirectoryGetsAnAedChainAndReadsBack) {
  const uint32_t children = 1095;  // 40 + 1095 x 240 bytes: 129 blocks, not quite full
  MakeDir({u"Frag"});
  MakeFiles(u"Frag", 0, children, 200);
  NodeId dir = Resolve(m_.get(), {u"Frag"});
  uint32_t first = 0;
  ASSERT_TRUE(VatAllocateNew(&m_->volume.vat, 140, &first, UNRESERVED, true));
  std::vector<uint32_t> seeded;
  {
    FileHandle handle;
    ASSERT_EQ(m_->ns->FileHandleOpen(dir, &handle), 1);
    for (uint32_t i = 140; i-- > 0;) {
      seeded.push_back(first + i);
      ASSERT_EQ(m_->ns->AedListAppend(&handle, first + i), 1);
    }
    m_->ns->FileHandleClose(&handle, kKeepState);
  }
  uint32_t estimate = NodeWriteBlocks(&m_->volume, m_->ns.get(), dir);
  uint32_t entries = Entries();
  uint32_t written = 0;
  ASSERT_TRUE(WriteNode(&m_->volume, m_->ns.get(), dir, &written));
  EXPECT_EQ(written, 1u + 129 + 1);
  EXPECT_LE(written, estimate);
  EXPECT_EQ(Entries(), entries);
  Recorded r = Read(dir);
  EXPECT_EQ(r.information_length, 40u + children * 240);
  EXPECT_EQ(r.extents.size(), 129u);
  EXPECT_EQ(r.DataBlocks(), std::vector<uint32_t>(seeded.begin(), seeded.begin() + 129));
  EXPECT_EQ(r.aeds, std::vector<uint32_t>{seeded[129]});
  // Every block taken is the node's list now; the eleven it did not need are dropped.
  std::vector<uint32_t> list = AedList(m_.get(), dir);
  EXPECT_EQ(list, std::vector<uint32_t>(seeded.begin(), seeded.begin() + 130));

  // The rewind writes it again in the same blocks; a remount reads the chain back.
  ASSERT_TRUE(f()->Rewind());
  entries = Entries();
  EXPECT_EQ(Read(dir).DataBlocks(), r.DataBlocks());
  EXPECT_EQ(Read(dir).aeds, r.aeds);
  Remount();
  EXPECT_EQ(List(u"Frag"), Expected(0, children, 200));
  dir = Resolve(m_.get(), {u"Frag"});
  EXPECT_EQ(AedList(m_.get(), dir), list);
  MakeFiles(u"Frag", children, 1, 200);  // one more descriptor, still 129 blocks
  ASSERT_TRUE(f()->Rewind());
  EXPECT_EQ(Entries(), entries + 1);
  EXPECT_EQ(Read(dir).aeds, r.aeds);
  Remount();
  EXPECT_EQ(List(u"Frag"), Expected(0, children + 1, 200));
}

// Two files written a block at a time in turn have 300 extents each: two allocation extent
// descriptors, which keep their virtual blocks through rewrites and remounts.
TEST_F(IcbReuseFixture, FileKeepsItsAedBlocksThroughRewritesAndRemounts) {
  const uint32_t pieces = 300;
  Path a_path = {u"a.bin", nullptr};
  Path b_path = {u"b.bin", nullptr};
  std::vector<uint8_t> a_data = Pattern(size_t{pieces + 2} * kBs, 5);
  std::vector<uint8_t> b_data = Pattern(size_t{pieces + 2} * kBs, 6);
  auto write = [&](uint32_t from, uint32_t to) {
    NodeId a = f()->Open(a_path.data());
    NodeId b = f()->Open(b_path.data());
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    for (uint32_t i = from; i < to; ++i) {
      ASSERT_TRUE(f()->Write(a, uint64_t{i} * kBs, a_data.data() + size_t{i} * kBs, kBs));
      ASSERT_TRUE(f()->Write(b, uint64_t{i} * kBs, b_data.data() + size_t{i} * kBs, kBs));
    }
    f()->Close(a, nullptr);
    f()->Close(b, nullptr);
  };
  f()->Close(f()->Create(a_path.data(), 1), nullptr);
  f()->Close(f()->Create(b_path.data(), 1), nullptr);
  write(0, pieces);
  ASSERT_TRUE(f()->Rewind());
  NodeId a = Resolve(m_.get(), {u"a.bin"});
  Recorded first = Read(a);
  ASSERT_EQ(first.aeds.size(), 2u);
  EXPECT_EQ(AedList(m_.get(), a), first.aeds);
  uint32_t entries = Entries();

  write(pieces, pieces + 1);
  ASSERT_TRUE(f()->Rewind());
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(Read(a).aeds, first.aeds);
  EXPECT_EQ(Read(a).extents.size(), first.extents.size() + 1);

  Remount();
  a = Resolve(m_.get(), {u"a.bin"});
  EXPECT_EQ(AedList(m_.get(), a), first.aeds);
  write(pieces + 1, pieces + 2);
  ASSERT_TRUE(f()->Rewind());
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(Read(a).aeds, first.aeds);
  Remount();
  for (auto [path, data] : {std::pair{a_path, a_data}, std::pair{b_path, b_data}}) {
    NodeId id = f()->Open(path.data());
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> out(f()->GetSize(id));
    EXPECT_TRUE(f()->Read(id, 0, out.data(), out.size()));
    f()->Close(id, nullptr);
    EXPECT_EQ(out, data);
  }
}

// A damaged volume whose two directories name the same data blocks: rewriting one of them
// takes new blocks for it, so the other still shows what the medium gave it.
TEST_F(IcbReuseFixture, BlocksTwoDirectoriesShareAreNotReused) {
  MakeDir({u"A"});
  MakeDir({u"B"});
  MakeFiles(u"A", 0, 60);
  MakeFiles(u"B", 500, 60);
  ASSERT_TRUE(f()->Rewind());
  Recorded a = Read(Resolve(m_.get(), {u"A"}));
  ASSERT_FALSE(a.embedded);
  ASSERT_EQ(a.extents.size(), 1u);
  // B's entry now names A's blocks.
  UDF_NODE hb;
  ASSERT_EQ(m_->ns->NodeReadHeader(Resolve(m_.get(), {u"B"}), &hb, nullptr, true), 1);
  std::optional<uint32_t> at = TranslateExtent(&m_->volume.vat, hb.icb);
  ASSERT_TRUE(at);
  std::vector<uint8_t> e(kBs);
  ASSERT_TRUE(target_->Read(*at, 1, e.data()));
  FileEntryLayout layout;
  ASSERT_TRUE(ParseFileEntry(e.data(), kBs, TagCheck{kTagFe, hb.icb.block, false}, &layout));
  ASSERT_EQ(layout.ad_length, kLongAdSize);
  ExtentToLongAd(e.data() + layout.ad_offset, &a.extents[0]);
  platform::Put64(e.data(), 56, a.information_length);
  MakeDescriptorTag(&m_->volume, e.data(), kTagFe, hb.icb.block,
                    kFileEntryFixedSize + layout.ea_length + layout.ad_length);
  target_->write_once = false;
  ASSERT_TRUE(target_->Write(*at, 1, e.data(), kUsageFixed));
  target_->write_once = true;

  Remount();
  const std::vector<std::u16string> shown = List(u"B");
  ASSERT_EQ(shown, Expected(0, 60));
  EXPECT_EQ(List(u"A"), shown);
  Touch(u"A");
  ASSERT_TRUE(f()->Rewind());
  Remount();
  EXPECT_NE(List(u"A"), shown);
  EXPECT_EQ(List(u"B"), shown);
}

}  // namespace
}  // namespace udf::append
