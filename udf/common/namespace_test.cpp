// Tests of the name tree: create, lookup, delete, rename, short names, the dirty-node list,
// lazy loading with bounds, and one namespace per volume.
#include "udf/common/namespace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/names.h"
#include "udf/common/test_support.h"

namespace udf {
namespace {

using test::U;

// A formatter volume stand-in that records what the namespace tells it.
class TestOwner : public NamespaceOwner {
 public:
  void ReportException(uint32_t code) override {
    if (first_error == 0) first_error = code;
  }
  void StatusChange() override {
    ++status_changes;
    if (ns && ns_locked && ns_locked()) ++status_changes_under_lock;
  }
  bool LoadNode(NodeId node, const UDF_EXTENT& icb) override {
    return loader ? loader(node, icb) : false;
  }
  uint32_t NodeWriteBlocks(NodeId node) override { return 1 + node % 3; }
  bool ChangeNodeReservation(NodeId, int64_t delta) override {
    if (delta > 0 && reserved_nodes + delta > node_limit) return false;
    reserved_nodes += delta;
    return true;
  }
  bool ReserveData(uint64_t blocks) override {
    if (reserved_data + blocks > data_limit) {
      ReportException(kResultMediaFull);
      return false;
    }
    reserved_data += blocks;
    return true;
  }
  void ReleaseData(uint64_t blocks) override { reserved_data -= blocks; }
  void NonAllocatableNode(NodeId node) override { non_allocatable = node; }
  void LabelChanged() override { label_changed = true; }
  bool AbortRequested() override { return abort; }

  uint32_t first_error = 0;
  int status_changes = 0;
  int status_changes_under_lock = 0;
  UdfNamespace* ns = nullptr;
  std::function<bool()> ns_locked;
  int64_t reserved_nodes = 0;
  int64_t node_limit = 1 << 30;
  uint64_t reserved_data = 0;
  uint64_t data_limit = 1ull << 40;
  NodeId non_allocatable = 0;
  bool label_changed = false;
  bool abort = false;
  std::function<bool(NodeId, const UDF_EXTENT&)> loader;
};

// Paths as the host hands them over.
class Path {
 public:
  explicit Path(std::initializer_list<const char*> parts) {
    for (const char* p : parts) names_.push_back(U(p));
    Build();
  }
  explicit Path(std::vector<std::u16string> parts) : names_(std::move(parts)) { Build(); }
  operator PathComponents() const { return ptrs_.data(); }

 private:
  void Build() {
    for (auto& n : names_) ptrs_.push_back(n.c_str());
    ptrs_.push_back(nullptr);
  }
  std::vector<std::u16string> names_;
  std::vector<const char16_t*> ptrs_;
};

class NamespaceTest : public ::testing::Test {
 protected:
  NamespaceTest() {
    RecordStoreInit(&store);
    ns = std::make_unique<UdfNamespace>(&owner, &store, policy);
    Format(*ns);
  }
  ~NamespaceTest() override {
    ns.reset();
    RecordStoreDestroy(&store);
  }
  // A new volume: the root as the formatter creates it.
  static void Format(UdfNamespace& n) {
    ASSERT_EQ(n.NamespaceClear(2048), 1);
    ASSERT_EQ(n.NamespaceCreateRoot(u"LABEL", NODE_LOADED, UDF_EXTENT{}, 0), 1);
  }
  NodeId Create(const Path& path, uint8_t kind = kNodeFile) {
    NodeId node = 0;
    bool failure = false;
    UDF_EXTENT icb;
    if (!ns->NamespaceCreate(path, kind, 0, 100, 100, 0, 1, icb, &node, &failure, true)) return 0;
    return node;
  }
  bool Exists(const Path& path) {
    NodeId node;
    return ns->NamespaceResolve(path, &node) == 1;
  }
  std::u16string ShortName(const Path& path) {
    char16_t long_name[256], short_name[host::kShortNameChars];
    NodeInfo info;
    NodeId node;
    EXPECT_EQ(ns->NamespaceGetInfoByPath(path, long_name, 256, short_name, &info, false, &node), 1);
    return short_name;
  }
  uint32_t Slots(NodeId dir) {
    ns->NamespaceLock();
    uint32_t n = ns->NodeChildCount(dir);
    ns->NamespaceUnlock();
    return n;
  }
  std::vector<NodeId> DrainDirty() {
    std::vector<NodeId> out;
    NodeId node;
    uint32_t blocks;
    while (ns->PopDirtyNode(&node, &blocks)) {
      out.push_back(node);
      owner.reserved_nodes -= blocks;  // the commit would write and spend them
    }
    return out;
  }

  test::RuntimeContext context;
  TestOwner owner;
  NamespacePolicy policy;
  PagedRecordStore store;
  std::unique_ptr<UdfNamespace> ns;
};

TEST_F(NamespaceTest, CreateLookupAndCaseBlindClashes) {
  NodeId docs = Create(Path{"Docs"}, kNodeDirectory);
  ASSERT_NE(docs, 0u);
  ASSERT_NE(Create(Path{"Docs", "Readme.txt"}), 0u);
  EXPECT_TRUE(Exists(Path{"DOCS", "README.TXT"}));
  EXPECT_EQ(Create(Path{"docs", "README.txt"}), 0u);  // differs only in case
  EXPECT_EQ(Create(Path{"Docs", "Readme.txt", "x"}), 0u);  // a file is no directory
  EXPECT_EQ(Create(Path{"Nowhere", "x"}), 0u);
  for (const char* bad : {".", "..", "a/b", "a\\b", ""}) EXPECT_EQ(Create(Path{bad}), 0u) << bad;
  EXPECT_TRUE(Exists(Path{}));  // the root
}

TEST_F(NamespaceTest, NameLengthLimits) {
  std::u16string ok(254, u'a'), too_long(255, u'b');
  EXPECT_NE(Create(Path(std::vector<std::u16string>{ok})), 0u);
  EXPECT_EQ(owner.first_error, 0u);
  EXPECT_EQ(Create(Path(std::vector<std::u16string>{too_long})), 0u);
  EXPECT_EQ(owner.first_error, kResultNameTooLong);
  owner.first_error = 0;
  std::u16string wide(128, u'c');
  wide[5] = u'\u4e00';
  EXPECT_EQ(Create(Path(std::vector<std::u16string>{wide})), 0u);
  EXPECT_EQ(owner.first_error, kResultNameTooLong);
  wide.resize(127);
  EXPECT_NE(Create(Path(std::vector<std::u16string>{wide})), 0u);
  // A refused name leaves no half-made node behind.
  EXPECT_FALSE(Exists(Path(std::vector<std::u16string>{too_long})));
}

TEST_F(NamespaceTest, ChildSlotsHolesAndDelete) {
  NodeId a = Create(Path{"a"}), b = Create(Path{"b"}), c = Create(Path{"c"});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(Slots(0), 3u);
  ASSERT_EQ(ns->NamespaceDeletePath(Path{"b"}), 1);
  EXPECT_EQ(Slots(0), 3u);  // a hole in the middle
  EXPECT_FALSE(Exists(Path{"b"}));
  NodeId d = Create(Path{"d"});
  NodeId child;
  char16_t name[32];
  ASSERT_EQ(ns->NamespaceGetChildInfo(0, 1, name, 32, nullptr, nullptr, false, &child), 1);
  EXPECT_EQ(child, d);  // the hole is reused
  ASSERT_EQ(ns->NamespaceDeletePath(Path{"d"}), 1);
  ASSERT_EQ(ns->NamespaceGetChildInfo(0, 1, name, 32, nullptr, nullptr, false, &child), 1);
  EXPECT_EQ(child, 0u);
  ASSERT_EQ(ns->NamespaceDeletePath(Path{"c"}), 1);
  EXPECT_EQ(Slots(0), 1u);  // the last child goes with the holes before it
  EXPECT_EQ(ns->NamespaceGetChildInfo(0, 1, name, 32, nullptr, nullptr, false, &child), 0);
  // A directory with children is not deleted; the root never is.
  ASSERT_NE(Create(Path{"dir"}, kNodeDirectory), 0u);
  ASSERT_NE(Create(Path{"dir", "f"}), 0u);
  EXPECT_EQ(ns->NamespaceDeletePath(Path{"dir"}), 0);
  EXPECT_EQ(ns->NamespaceDeletePath(Path{}), 0);
  ASSERT_EQ(ns->NamespaceDeletePath(Path{"dir", "f"}), 1);
  EXPECT_EQ(ns->NamespaceDeletePath(Path{"dir"}), 1);
}

TEST_F(NamespaceTest, RenameAndMove) {
  ASSERT_NE(Create(Path{"src"}, kNodeDirectory), 0u);
  ASSERT_NE(Create(Path{"src", "sub"}, kNodeDirectory), 0u);
  ASSERT_NE(Create(Path{"dst"}, kNodeDirectory), 0u);
  NodeId f = Create(Path{"src", "old.txt"});
  ASSERT_NE(f, 0u);
  bool memory = false;
  // In place: found by the new name only.
  ASSERT_EQ(ns->NamespaceRename(Path{"src", "new.txt"}, Path{"src", "old.txt"}, &memory), 1);
  EXPECT_FALSE(Exists(Path{"src", "old.txt"}));
  EXPECT_TRUE(Exists(Path{"src", "NEW.TXT"}));
  // A change of case only.
  ASSERT_EQ(ns->NamespaceRename(Path{"src", "New.TXT"}, Path{"src", "new.txt"}, &memory), 1);
  char16_t name[32];
  NodeId node;
  ns->NamespaceResolve(Path{"src", "new.txt"}, &node);
  ns->GetNodeNameCopy(node, name, 32);
  EXPECT_EQ(std::u16string(name), u"New.TXT");
  // Moved under a new name into another directory.
  ASSERT_EQ(ns->NamespaceRename(Path{"dst", "moved"}, Path{"src", "New.TXT"}, &memory), 1);
  EXPECT_FALSE(Exists(Path{"src", "New.TXT"}));
  ASSERT_EQ(ns->NamespaceResolve(Path{"dst", "moved"}, &node), 1);
  EXPECT_EQ(node, f);
  // A clash with an existing name fails and changes nothing.
  ASSERT_NE(Create(Path{"dst", "other"}), 0u);
  EXPECT_EQ(ns->NamespaceRename(Path{"dst", "OTHER"}, Path{"dst", "moved"}, &memory), 0);
  EXPECT_TRUE(Exists(Path{"dst", "moved"}));
  // A directory never moves into itself or below itself.
  EXPECT_EQ(ns->NamespaceRename(Path{"src", "sub", "src2"}, Path{"src"}, &memory), 0);
  EXPECT_EQ(ns->NamespaceRename(Path{"src", "x"}, Path{"src"}, &memory), 0);
  EXPECT_TRUE(Exists(Path{"src", "sub"}));
  // Moving it next to itself works, and the subtree comes along.
  ASSERT_EQ(ns->NamespaceRename(Path{"dst", "src"}, Path{"src"}, &memory), 1);
  EXPECT_TRUE(Exists(Path{"dst", "src", "sub"}));
  EXPECT_FALSE(Exists(Path{"src"}));
}

TEST_F(NamespaceTest, ShortNamesUseTheNodeIdAsTail) {
  NodeId a = Create(Path{"Long File Name One.txt"});
  NodeId b = Create(Path{"Long File Name Two.txt"});
  ASSERT_TRUE(a && b);
  std::u16string sa = ShortName(Path{"Long File Name One.txt"});
  std::u16string sb = ShortName(Path{"Long File Name Two.txt"});
  EXPECT_NE(sa, sb);  // same 8.3 base, told apart by the tail
  EXPECT_EQ(sa, U(("LONGFI~" + std::to_string(a) + ".TXT").c_str()));
  EXPECT_EQ(ShortName(Path{"Long File Name One.txt"}), sa);  // stable
  ASSERT_NE(Create(Path{"readme.txt"}), 0u);
  EXPECT_EQ(ShortName(Path{"readme.txt"}), u"README.TXT");  // legal 8.3 names keep no tail
  NodeId c = Create(Path{"archive.tar.gz"});
  EXPECT_EQ(ShortName(Path{"archive.tar.gz"}), U(("ARCHIV~" + std::to_string(c) + ".GZ").c_str()));
}

TEST_F(NamespaceTest, NonAllocatableSpaceAndLabel) {
  NodeId n = Create(Path{"Non-Allocatable Space"});
  ASSERT_NE(n, 0u);
  NodeInfo info;
  ASSERT_EQ(ns->NamespaceGetInfo(n, nullptr, 0, nullptr, &info, false), 1);
  EXPECT_EQ(info.attributes & kAttrNonAllocatable, kAttrNonAllocatable);
  EXPECT_EQ(owner.non_allocatable, n);
  ASSERT_NE(Create(Path{"d"}, kNodeDirectory), 0u);
  NodeId deeper = Create(Path{"d", "Non-Allocatable Space"});
  ASSERT_EQ(ns->NamespaceGetInfo(deeper, nullptr, 0, nullptr, &info, false), 1);
  EXPECT_EQ(info.attributes & kAttrNonAllocatable, 0);
  ASSERT_EQ(ns->SetVolumeLabel(u"NEW LABEL"), 1);
  EXPECT_TRUE(owner.label_changed);
  char16_t label[32];
  ns->GetNodeNameCopy(0, label, 32);
  EXPECT_EQ(std::u16string(label), u"NEW LABEL");
}

TEST_F(NamespaceTest, DirtyListIsDeepestFirstWithReservations) {
  ASSERT_EQ(owner.status_changes, 0);
  owner.ns = ns.get();
  owner.ns_locked = [this] { return ns->NamespaceLockHeld(); };
  NodeId d1 = Create(Path{"d1"}, kNodeDirectory);
  EXPECT_EQ(owner.status_changes, 1);  // the first entry tells the drive, after the lock is free
  EXPECT_EQ(owner.status_changes_under_lock, 0);
  NodeId d2 = Create(Path{"d1", "d2"}, kNodeDirectory);
  NodeId f = Create(Path{"d1", "d2", "f"});
  EXPECT_EQ(owner.status_changes, 1);
  EXPECT_GT(owner.reserved_nodes, 0);
  std::vector<NodeId> order = DrainDirty();
  ASSERT_EQ(order.size(), 4u);  // f, d2, d1, root
  EXPECT_EQ(order[0], f);
  EXPECT_EQ(order[1], d2);
  EXPECT_EQ(order[2], d1);
  EXPECT_EQ(order[3], 0u);
  EXPECT_EQ(owner.reserved_nodes, 0);
  EXPECT_EQ(ns->NamespaceHasDirtyNodes(), 0);
  // Changing only the hidden attribute dirties the parent, one level up.
  ASSERT_EQ(ns->NamespaceSetAttributes(Path{"d1", "d2", "f"}, 0xff, kAttrHidden, nullptr, nullptr), 1);
  order = DrainDirty();
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], d2);
  // Any other change dirties the node itself.
  ASSERT_EQ(ns->NamespaceSetAttributes(Path{"d1", "d2", "f"}, 0xff, kAttrReadOnly, nullptr, nullptr), 1);
  order = DrainDirty();
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], f);
  // Marking twice keeps one entry; unmarking gives the blocks back.
  ASSERT_EQ(ns->MarkNodeDirty(f, 3), 1);
  ASSERT_EQ(ns->MarkNodeDirty(f, 3), 1);
  ASSERT_EQ(ns->UnmarkNodeDirty(f), 1);
  EXPECT_EQ(ns->NamespaceHasDirtyNodes(), 0);
  EXPECT_EQ(owner.reserved_nodes, 0);
  // A refused reservation fails the mark.
  owner.node_limit = 0;
  EXPECT_EQ(ns->MarkNodeDirty(f, 3), 0);
  EXPECT_EQ(ns->NamespaceHasDirtyNodes(), 0);
}

// The dirty list against a model: deepest first, in the order of marking within a depth; a
// node marked again at its depth keeps its place, at another depth it moves; unmarking takes
// it out wherever it stands (also the last of its depth, whose predecessor then ends it).
TEST_F(NamespaceTest, DirtyListOrderFollowsDepthThenMarking) {
  std::vector<NodeId> nodes;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) nodes.push_back(Create(Path{name}));
  DrainDirty();
  struct Step {
    int node;      // index into nodes
    int depth;     // -1: unmark
  } steps[] = {{0, 2}, {1, 5}, {2, 2}, {3, 1}, {4, 5}, {0, 2}, {2, 7}, {5, 2},
               {4, -1}, {6, 5}, {3, 5}, {5, -1}, {1, 1}, {0, -1}, {4, 2}};
  std::vector<std::pair<NodeId, uint32_t>> model;
  for (const Step& step : steps) {
    NodeId n = nodes[step.node];
    auto at = std::find_if(model.begin(), model.end(), [n](const auto& e) { return e.first == n; });
    if (step.depth < 0) {
      ASSERT_EQ(ns->UnmarkNodeDirty(n), at != model.end() ? 1 : 0);
      if (at != model.end()) model.erase(at);
      continue;
    }
    ASSERT_EQ(ns->MarkNodeDirty(n, step.depth), 1);
    uint32_t depth = static_cast<uint32_t>(step.depth);
    if (at != model.end() && at->second == depth) continue;
    if (at != model.end()) model.erase(at);
    auto before = std::find_if(model.begin(), model.end(),
                               [depth](const auto& e) { return e.second < depth; });
    model.insert(before, {n, depth});
  }
  std::vector<NodeId> expected;
  for (const auto& e : model) expected.push_back(e.first);
  EXPECT_EQ(DrainDirty(), expected);
  EXPECT_EQ(owner.reserved_nodes, 0);
}

// A directory filled at its end and then holed takes new children into its holes first, and
// only then at its end.
TEST_F(NamespaceTest, HolesAreFilledBeforeTheEnd) {
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) ASSERT_NE(Create(Path{name}), 0u);
  ASSERT_EQ(ns->NamespaceDeletePath(Path{"b"}), 1);
  ASSERT_EQ(ns->NamespaceDeletePath(Path{"d"}), 1);
  ASSERT_EQ(ns->NamespaceDeletePath(Path{"f"}), 1);  // the last slot goes, not a hole
  EXPECT_EQ(Slots(0), 5u);
  NodeId x = Create(Path{"x"}), y = Create(Path{"y"}), z = Create(Path{"z"});
  EXPECT_EQ(Slots(0), 6u);
  NodeId child = 0;
  char16_t name[32];
  for (auto [slot, want] : {std::pair{1u, x}, std::pair{3u, y}, std::pair{5u, z}}) {
    ASSERT_EQ(ns->NamespaceGetChildInfo(0, slot, name, 32, nullptr, nullptr, false, &child), 1);
    EXPECT_EQ(child, want) << slot;
  }
}

TEST_F(NamespaceTest, TwoVolumesKeepTheirOwnNames) {
  PagedRecordStore other_store;
  RecordStoreInit(&other_store);
  TestOwner other_owner;
  {
    UdfNamespace other(&other_owner, &other_store);
    Format(other);
    ASSERT_NE(Create(Path{"same"}), 0u);
    NodeId n;
    bool failure;
    UDF_EXTENT icb;
    ASSERT_EQ(other.NamespaceCreate(Path{"zzz"}, kNodeFile, 0, 0, 0, 0, 1, icb, &n, &failure, true), 1);
    ASSERT_EQ(other.NamespaceCreate(Path{"same"}, kNodeFile, 0, 0, 0, 0, 1, icb, &n, &failure, true), 1);
    EXPECT_TRUE(Exists(Path{"same"}));
    EXPECT_FALSE(Exists(Path{"zzz"}));
    EXPECT_EQ(other.NamespaceResolve(Path{"zzz"}, &n), 1);
    EXPECT_EQ(other.NamespaceResolve(Path{"same"}, &n), 1);
  }
  EXPECT_TRUE(Exists(Path{"same"}));
  RecordStoreDestroy(&other_store);
}

// Two volumes used from two threads at once share nothing.
TEST(NamespaceVolumes, TwoThreadsTwoNamespaces) {
  auto work = [](int seed, std::vector<std::u16string>* made) {
    test::RuntimeContext context;
    TestOwner owner;
    PagedRecordStore store;
    RecordStoreInit(&store);
    {
      UdfNamespace ns(&owner, &store);
      ASSERT_EQ(ns.NamespaceClear(2048), 1);
      ASSERT_EQ(ns.NamespaceCreateRoot(u"", NODE_LOADED, UDF_EXTENT{}, 0), 1);
      for (int i = 0; i < 300; ++i) {
        std::u16string name = U(("v" + std::to_string(seed) + "_" + std::to_string(i)).c_str());
        const char16_t* path[] = {name.c_str(), nullptr};
        NodeId node;
        bool failure;
        ASSERT_EQ(ns.NamespaceCreate(path, kNodeFile, 0, 0, 0, 0, 1, UDF_EXTENT{}, &node, &failure,
                                     true),
                  1);
        made->push_back(name);
      }
      for (const auto& name : *made) {
        const char16_t* path[] = {name.c_str(), nullptr};
        NodeId node;
        ASSERT_EQ(ns.NamespaceResolve(path, &node), 1);
      }
      const char16_t* other[] = {seed == 1 ? u"v2_0" : u"v1_0", nullptr};
      NodeId node;
      EXPECT_EQ(ns.NamespaceResolve(other, &node), 0);
    }
    RecordStoreDestroy(&store);
  };
  std::vector<std::u16string> a, b;
  std::thread t1(work, 1, &a), t2(work, 2, &b);
  t1.join();
  t2.join();
  EXPECT_EQ(a.size(), 300u);
  EXPECT_EQ(b.size(), 300u);
}

// A medium read lazily: each directory's children come from the loader on first use.
TEST_F(NamespaceTest, LazyLoadingAndBoundedTreeWalks) {
  ns->NamespaceClear(2048);
  ASSERT_EQ(ns->NamespaceCreateRoot(u"DISC", NODE_UNLOADED, UDF_EXTENT{}, 0), 1);
  int loads = 0;
  owner.loader = [&](NodeId node, const UDF_EXTENT&) {
    ++loads;
    ns->SetNodeState(node, NODE_LOADED);
    UDF_NODE h;
    NodeId child;
    bool failure;
    UDF_EXTENT icb;
    // Every directory holds one directory and one file: an endless tree, as a directory entry
    // that points back at an ancestor would make it.
    ns->NamespaceCreateChild(node, u"sub", kNodeDirectory, 0, 0, 0, 0, kUnknownUniqueId, icb, &h,
                             &child, &failure);
    ns->NamespaceCreateChild(node, u"file", kNodeFile, 0, 0, 0, 0, kUnknownUniqueId, icb, &h,
                             &child, &failure);
    return true;
  };
  EXPECT_TRUE(Exists(Path{"sub", "sub", "file"}));
  EXPECT_EQ(loads, 3);
  // Nodes read from the medium have depth 1; one created below them gets theirs + 1.
  NodeId node;
  uint32_t depth;
  ns->NamespaceResolve(Path{"sub", "sub"}, &node);
  ns->NodeGetIcb(node, nullptr, &depth, nullptr);
  EXPECT_EQ(depth, 1u);
  NodeId made = Create(Path{"sub", "sub", "new"});
  ns->NodeGetIcb(made, nullptr, &depth, nullptr);
  EXPECT_EQ(depth, 2u);
  // The endless tree ends the walk with a failure instead of a hang; so does an abort.
  EXPECT_EQ(ns->NamespaceLoadTree(0), 0);
  owner.abort = true;
  int before = loads;
  EXPECT_EQ(ns->NamespaceLoadTree(0), 0);
  EXPECT_EQ(loads, before);
  owner.abort = false;
  // A loader that fails makes the lookups below it fail.
  ns->NamespaceClear(2048);
  ASSERT_EQ(ns->NamespaceCreateRoot(u"DISC", NODE_UNLOADED, UDF_EXTENT{}, 0), 1);
  owner.loader = [](NodeId, const UDF_EXTENT&) { return false; };
  EXPECT_FALSE(Exists(Path{"sub"}));
  EXPECT_EQ(Create(Path{"x"}), 0u);
}

TEST_F(NamespaceTest, OutOfMemoryLeavesTheTreeConsistent) {
  ASSERT_NE(Create(Path{"keep"}, kNodeDirectory), 0u);
  int created = 0;
  for (int budget = 0; budget < 40; ++budget) {
    std::string name = "n" + std::to_string(budget);
    FailAllocationsAfter(budget);
    NodeId n = Create(Path{"keep", name.c_str()});
    FailAllocationsAfter(-1);
    if (n) {
      ++created;
      EXPECT_TRUE(Exists(Path{"keep", name.c_str()}));
    } else {
      EXPECT_FALSE(Exists(Path{"keep", name.c_str()}));
    }
  }
  EXPECT_GT(created, 0);
  // Whatever failed, every child the directory lists can be found by its name.
  char16_t name[64];
  NodeId child;
  for (uint32_t i = 0; ns->NamespaceGetChildInfo(1, i, name, 64, nullptr, nullptr, false, &child); ++i) {
    if (!child) continue;
    std::vector<std::u16string> parts{u"keep", name};
    EXPECT_TRUE(Exists(Path(parts)));
  }
}

// Nodes with an 8-bit name (which only other systems' records carry): the rewritable
// formatter's form gives it as the short name, and as the name when there is no UTF-16 name.
TEST_F(NamespaceTest, EightBitNames) {
  // The rewritable formatter's view of the tree.
  ns.reset();
  RecordStoreClear(&store);
  NamespacePolicy rewritable;
  rewritable.generated_short_names = false;
  ns = std::make_unique<UdfNamespace>(&owner, &store, rewritable);
  Format(*ns);
  NodeId n = Create(Path{"Long Name.txt"});
  ASSERT_NE(n, 0u);
  auto set_names = [&](const char16_t* wide, const char* ansi) {
    uint8_t raw[kNodeHeaderSize];
    ASSERT_EQ(RecordStoreRead(&store, n, 0, raw, kNodeHeaderSize), 1);
    UDF_NODE h;
    DecodeNodeHeader(raw, &h);
    ASSERT_EQ(RecordStoreResize(&store, n, kNodeHeaderSize), 1);
    size_t wide_chars = std::char_traits<char16_t>::length(wide);
    for (size_t i = 0; i < wide_chars; ++i) {
      uint8_t unit[2] = {static_cast<uint8_t>(wide[i]), static_cast<uint8_t>(wide[i] >> 8)};
      ASSERT_EQ(RecordStoreInsert(&store, n, RecordStoreLength(&store, n), unit, 2), 1);
    }
    ASSERT_EQ(RecordStoreInsert(&store, n, RecordStoreLength(&store, n), ansi,
                                static_cast<uint32_t>(strlen(ansi))),
              1);
    h.name_length = static_cast<uint8_t>(wide_chars);
    h.ansi_name_length = static_cast<uint8_t>(strlen(ansi));
    EncodeNodeHeader(h, raw);
    ASSERT_EQ(RecordStoreWrite(&store, n, 0, raw, kNodeHeaderSize), 1);
  };
  auto names = [&](std::u16string* long_name, std::u16string* short_name) {
    char16_t l[64], sh[host::kShortNameChars];
    NodeInfo info;
    ASSERT_EQ(ns->NamespaceGetInfo(n, l, 64, sh, &info, false), 1);
    *long_name = l;
    *short_name = sh;
  };
  std::u16string l, sh;
  names(&l, &sh);
  EXPECT_EQ(sh, u"");  // this formatter generates no 8.3 names
  set_names(u"Long Name.txt", "LONGNA~1.TXT");
  names(&l, &sh);
  EXPECT_EQ(l, u"Long Name.txt");
  EXPECT_EQ(sh, u"LONGNA~1.TXT");
  set_names(u"", "SHORT.TXT");
  char16_t copy[32];
  ns->GetNodeNameCopy(n, copy, 32);
  EXPECT_EQ(std::u16string(copy), u"SHORT.TXT");
  // Thirteen bytes of 8-bit name make the record unreadable.
  set_names(u"x", "ABCDEFGHIJKLM");
  ns->NamespaceLock();
  EXPECT_EQ(ns->NodeReadHeader(n, nullptr, nullptr, false), 0);
  ns->NamespaceUnlock();
}

// Random operations against a model of the tree (paths compared without case).
TEST_F(NamespaceTest, AgreesWithModelUnderRandomOperations) {
  std::mt19937 rng(2026);
  auto upper = [](std::u16string s) {
    for (auto& c : s) c = Towupper(c);
    return s;
  };
  std::map<std::u16string, bool> model;  // upper-cased path joined by '/' -> is directory
  auto key = [&](const std::vector<std::u16string>& p) {
    std::u16string k;
    for (auto& s : p) k += u"/" + upper(s);
    return k;
  };
  auto random_dir = [&]() {
    std::vector<std::vector<std::u16string>> dirs{{}};
    for (auto& [k, is_dir] : model) {
      if (!is_dir) continue;
      std::vector<std::u16string> parts;
      size_t pos = 1;
      while (pos <= k.size()) {
        size_t next = k.find(u'/', pos);
        if (next == std::u16string::npos) next = k.size();
        parts.push_back(k.substr(pos, next - pos));
        pos = next + 1;
      }
      dirs.push_back(parts);
    }
    return dirs[rng() % dirs.size()];
  };
  const char16_t* names[] = {u"a", u"B", u"c.txt", u"Dd", u"e e", u"Long File Name.doc"};
  for (int step = 0; step < 1500; ++step) {
    auto dir = random_dir();
    auto path = dir;
    std::u16string leaf = names[rng() % 6];
    if (rng() % 2) leaf = upper(leaf);
    path.push_back(leaf);
    int op = rng() % 4;
    if (op <= 1) {
      bool is_dir = rng() % 2;
      bool expect = !model.count(key(path));
      NodeId n = Create(Path(path), is_dir ? kNodeDirectory : kNodeFile);
      ASSERT_EQ(n != 0, expect) << step;
      if (n) model[key(path)] = is_dir;
    } else if (op == 2) {
      bool exists = model.count(key(path));
      bool empty = true;
      for (auto& [k, d] : model)
        if (k.size() > key(path).size() && k.compare(0, key(path).size() + 1, key(path) + u"/") == 0)
          empty = false;
      int got = ns->NamespaceDeletePath(Path(path));
      ASSERT_EQ(got, exists && empty ? 1 : 0) << step;
      if (got) model.erase(key(path));
    } else {
      auto to = random_dir();
      to.push_back(names[rng() % 6]);
      std::u16string from_key = key(path), to_key = key(to);
      bool exists = model.count(from_key);
      bool into_self = to_key.size() > from_key.size() &&
                       to_key.compare(0, from_key.size() + 1, from_key + u"/") == 0;
      bool clash = model.count(to_key) && to_key != from_key;
      bool memory;
      int got = ns->NamespaceRename(Path(to), Path(path), &memory);
      ASSERT_EQ(got, exists && !into_self && !clash ? 1 : 0) << step;
      if (got) {
        std::map<std::u16string, bool> next;
        for (auto& [k, d] : model) {
          if (k == from_key) next[to_key] = d;
          else if (k.compare(0, from_key.size() + 1, from_key + u"/") == 0)
            next[to_key + k.substr(from_key.size())] = d;
          else next[k] = d;
        }
        model.swap(next);
      }
    }
  }
  for (auto& [k, d] : model) {
    std::vector<std::u16string> parts;
    size_t pos = 1;
    while (pos <= k.size()) {
      size_t next = k.find(u'/', pos);
      if (next == std::u16string::npos) next = k.size();
      parts.push_back(k.substr(pos, next - pos));
      pos = next + 1;
    }
    ASSERT_TRUE(Exists(Path(parts)));
  }
}

}  // namespace
}  // namespace udf
