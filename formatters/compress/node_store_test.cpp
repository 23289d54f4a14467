// The node store and the directory tree on their own: bytes that cross pages, writes that need
// no memory, the dirty list and its limit, the changes gathered for timed records, and the
// tree's rules for names, children and indices.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "formatters/compress/node_store.h"
#include "formatters/compress/tree.h"
#include "host/rt.h"
#include "udf/common/rtl.h"

namespace cofs {
namespace {

using Bytes = std::vector<uint8_t>;

class NodeStoreTest : public ::testing::Test {
 protected:
  static void Count(void* self) { ++static_cast<NodeStoreTest*>(self)->changes_; }
  Bytes Item(uint32_t index) {
    Bytes b(store_.ItemSize(index));
    EXPECT_TRUE(store_.ReadBytes(index, 0, b.data(), b.size()));
    return b;
  }
  host::rt::SystemContext context_;
  int changes_ = 0;
  NodeStore store_{Count, this};
};

// An insert that fills a page takes only the bytes its source holds, and a write across a page
// end goes in place: it needs no memory and keeps the other bytes whatever happens.
TEST_F(NodeStoreTest, BytesAcrossPagesComeFromTheirSourceAndWritesNeedNoMemory) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_.AppendItem());
  Bytes first(4000), last(3000);
  std::iota(first.begin(), first.end(), 0);
  std::iota(last.begin(), last.end(), 100);
  ASSERT_TRUE(store_.InsertBytes(0, 0, first.data(), first.size()));
  ASSERT_TRUE(store_.InsertBytes(2, 0, last.data(), last.size()));
  // 100 bytes into the middle of a nearly full page: the page overflows into a new one.
  auto small = std::make_unique<uint8_t[]>(100);
  std::memset(small.get(), 0xAB, 100);
  ASSERT_TRUE(store_.InsertBytes(0, 3990, small.get(), 100));
  Bytes want = first;
  want.insert(want.begin() + 3990, 100, 0xAB);
  EXPECT_EQ(Item(0), want);
  EXPECT_EQ(Item(2), last);
  // A write across the page end with every allocation failing.
  Bytes patch(109, 0x5A);
  udf::FailAllocationsAfter(0);
  bool written = store_.WriteBytes(0, 3990, patch.data(), patch.size());
  udf::FailAllocationsAfter(-1);
  ASSERT_TRUE(written);
  std::copy(patch.begin(), patch.end(), want.begin() + 3990);
  EXPECT_EQ(Item(0), want);
  EXPECT_EQ(Item(2), last);
  // Emptying an item keeps its index.
  ASSERT_TRUE(store_.SetItemSize(0, 0));
  EXPECT_EQ(store_.ItemCount(), 3u);
  EXPECT_EQ(Item(2), last);
  EXPECT_EQ(store_.TotalBytes(), last.size());
}

// The dirty list: changes while tracking, the callback once per clean-to-dirty turn, and past
// its limit the limit as its count (so that the next checkpoint is a full one).
TEST_F(NodeStoreTest, DirtyListAndItsLimit) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store_.AppendItem());
  uint8_t b = 1;
  ASSERT_TRUE(store_.InsertBytes(0, 0, &b, 1));
  EXPECT_FALSE(store_.IsDirty()) << "no tracking yet";
  store_.EnableTracking();
  store_.StartDirtyTracking(4);
  ASSERT_TRUE(store_.InsertBytes(3, 0, &b, 1));
  ASSERT_TRUE(store_.InsertBytes(1, 0, &b, 1));
  ASSERT_TRUE(store_.WriteBytes(3, 0, &b, 1));
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(store_.DirtyCount(), 2u);
  EXPECT_EQ(store_.DirtyItem(0), 1u);
  EXPECT_EQ(store_.DirtyItem(1), 3u);
  ASSERT_TRUE(store_.InsertBytes(4, 0, &b, 1));
  ASSERT_TRUE(store_.InsertBytes(5, 0, &b, 1));
  EXPECT_TRUE(store_.Overflowed());
  EXPECT_EQ(store_.DirtyCount(), 4u);
  store_.ClearDirtyFlag();
  EXPECT_FALSE(store_.IsDirty());
  ASSERT_TRUE(store_.InsertBytes(2, 0, &b, 1));
  EXPECT_EQ(changes_, 2);
}

// Timed records: changes gathered for records begun in the same log block add up; a record in
// a new block starts from the changes since the last one.
TEST_F(NodeStoreTest, ChangesGatheredPerLogBlock) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_.AppendItem());
  store_.EnableTracking();
  store_.StartDirtyTracking(100);
  uint8_t b = 1;
  auto change = [&](uint32_t i) { ASSERT_TRUE(store_.InsertBytes(i, 0, &b, 1)); };
  auto collected = [&](uint32_t block) {
    std::vector<uint32_t> items;
    uint32_t n = store_.CollectChanges(block);
    for (uint32_t i = 0; i < n; ++i) items.push_back(store_.CollectedItem(i));
    return items;
  };
  change(2);
  EXPECT_EQ(collected(7), (std::vector<uint32_t>{2}));
  change(4);
  change(1);
  EXPECT_EQ(collected(7), (std::vector<uint32_t>{1, 2, 4}));
  change(3);
  EXPECT_EQ(collected(8), (std::vector<uint32_t>{3}));
  store_.ResetTransactions();
  EXPECT_TRUE(collected(8).empty());
}

class TreeTest : public NodeStoreTest {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.CreateRootItem(u"ROOT", 1)); }
  bool Create(std::vector<const char16_t*> path, uint8_t type, uint32_t* index = nullptr) {
    path.push_back(nullptr);
    uint32_t i = 0;
    bool resource = false;
    bool ok = tree_.CreateNode(path.data(), type, 0, 1, &i, &resource);
    EXPECT_FALSE(resource);
    if (index) *index = i;
    return ok;
  }
  bool Find(std::vector<const char16_t*> path, Node* node) {
    path.push_back(nullptr);
    return tree_.Lookup(path.data(), node);
  }
  DirectoryTree tree_{&store_};
};

// Names compare without case; indices only grow; a directory's list drops its trailing free
// slots, after which the directory can go.
TEST_F(TreeTest, NamesIndicesAndChildSlots) {
  ASSERT_TRUE(Create({u"Dir"}, kTypeDirectory));
  EXPECT_FALSE(Create({u"DIR"}, kTypeFile));
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(Create({u"dir", u"a"}, kTypeFile, &a));
  ASSERT_TRUE(Create({u"dir", u"b"}, kTypeFile, &b));
  ASSERT_TRUE(Create({u"dir", u"c"}, kTypeFile, &c));
  Node node;
  ASSERT_TRUE(Find({u"dir", u"a"}, &node));
  ASSERT_TRUE(tree_.RemoveNode(node));
  ASSERT_TRUE(Find({u"dir", u"b"}, &node));
  ASSERT_TRUE(tree_.RemoveNode(node));
  uint32_t d = 0;
  ASSERT_TRUE(Create({u"dir", u"d"}, kTypeFile, &d));
  EXPECT_GT(d, c) << "a removed index is never given out again";
  Node dir;
  ASSERT_TRUE(Find({u"dir"}, &dir));
  EXPECT_EQ(dir.tail_length, 12u) << "d took the first free slot";
  ASSERT_TRUE(Find({u"dir", u"d"}, &node));
  ASSERT_TRUE(tree_.RemoveNode(node));
  ASSERT_TRUE(Find({u"dir", u"c"}, &node));
  ASSERT_TRUE(tree_.RemoveNode(node));
  ASSERT_TRUE(Find({u"dir"}, &dir));
  EXPECT_EQ(dir.tail_length, 0u);
  EXPECT_TRUE(tree_.RemoveNode(dir));
  // A child its parent does not list fails to go and changes nothing.
  ASSERT_TRUE(Create({u"x"}, kTypeFile));
  ASSERT_TRUE(Find({u"x"}, &node));
  Node stray = node;
  stray.parent = node.index;
  EXPECT_FALSE(tree_.RemoveNode(stray));
  EXPECT_TRUE(Find({u"x"}, &node));
}

// Paths deeper than the lookup's position cache still resolve.
TEST_F(TreeTest, DeepPaths) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 20; ++i) names.push_back(u"level" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
  std::vector<const char16_t*> path;
  for (const std::u16string& n : names) {
    path.push_back(n.c_str());
    ASSERT_TRUE(Create(path, kTypeDirectory));
    for (int k = 0; k < 3; ++k) {
      std::u16string sibling = n + static_cast<char16_t>(u'0' + k);
      std::vector<const char16_t*> p = path;
      p.back() = sibling.c_str();
      ASSERT_TRUE(Create(p, kTypeFile));
    }
  }
  Node node;
  ASSERT_TRUE(Find(path, &node));
  path.back() = u"missing";
  EXPECT_FALSE(Find(path, &node));
}

}  // namespace
}  // namespace cofs
