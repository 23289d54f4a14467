// Tests of the sorted containers against simple models, with growth and memory failures.
#include "udf/common/sorted.h"

#include <gtest/gtest.h>

#include <map>
#include <cstring>
#include <random>
#include <string>

#include "udf/common/rtl.h"

namespace udf {
namespace {

// Checks the containers with fixed sequences, with a long random run mirrored in std::map, and
// with name lookups through a map-backed NodeNameSource. FailAllocationsAfter drives the
// out-of-memory paths; it stays armed for the thread until disarmed, so the tests that arm it also
// disarm it before they go on. The random run has a fixed seed, so a failing step can be
// reproduced.
TEST(SortedPairArray, CapacityStepsAndOrder) {
  SortedPairArray a;
  std::vector<uint32_t> capacities;
  for (uint32_t i = 0; i < 150; ++i) {
    // 37 and 150 share no factor, so each key from 0 to 149 comes once, in scattered order: 0, 37,
    // 74, 111, 148, 35.
    KeyValue p{(i * 37) % 150, i};
    ASSERT_EQ(a.Insert(&p), 1);
    if (capacities.empty() || capacities.back() != a.Capacity()) capacities.push_back(a.Capacity());
  }
  // The 101st key finds 100 places full and takes the larger step to 200, which holds the rest.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200}));
  EXPECT_EQ(SortedArrayGrowth(1000), 2000u);
  EXPECT_EQ(SortedArrayGrowth(10000), 20000u);
  KeyValue p{5, 0};
  EXPECT_EQ(a.Insert(&p), 0);  // duplicate
  uint32_t last = 149;
  EXPECT_EQ(a.Remove(&last), 1);
  EXPECT_EQ(a.Count(), 149u);
  for (uint32_t i = 0; i < a.Count(); ++i) {
    KeyValue got;
    ASSERT_EQ(a.GetAt(i, &got), 1);
    // With 149 removed the keys are 0 to 148, so each key equals its position.
    EXPECT_EQ(got.key, i);
  }
  EXPECT_EQ(a.GetAt(149, &p), 0);
  EXPECT_EQ(a.GetAt(0, nullptr), 0);
  SortedPairArray copy;
  copy.Assign(a);
  EXPECT_EQ(copy.Count(), 149u);
  // Assign allocates just the count, while the source keeps its capacity of 200.
  EXPECT_EQ(copy.Capacity(), 149u);
}

TEST(SortedPairArray, AgreesWithModelUnderRandomOperations) {
  std::mt19937 rng(3);
  SortedPairArray a;
  KeyTable t;
  KeyTableInit(&t);
  // Each container has its own model: past 100 entries their capacities grow differently, so an
  // armed failure can stop one insert and not the other.
  std::map<uint32_t, uint32_t> model;
  std::map<uint32_t, uint32_t> table_model;
  for (int step = 0; step < 20000; ++step) {
    // Only 500 distinct keys, so duplicates and successful removals are frequent.
    uint32_t key = rng() % 500;
    int op = rng() % 4;
    bool fail_memory = rng() % 50 == 0;
    if (fail_memory) FailAllocationsAfter(0);
    if (op <= 1) {
      KeyValue p{key, static_cast<uint32_t>(step)};
      int got = a.Insert(&p);
      int got_t = KeyTableInsert(&t, key, static_cast<uint64_t>(step));
      FailAllocationsAfter(-1);
      bool absent = !model.count(key);
      bool absent_t = !table_model.count(key);
      // The model follows the reported result, because an insert can still succeed with
      // allocations failing when there is spare capacity.
      if (got) model[key] = static_cast<uint32_t>(step);
      if (got_t) table_model[key] = static_cast<uint32_t>(step);
      if (!fail_memory) {
        ASSERT_EQ(got, absent ? 1 : 0);
        ASSERT_EQ(got_t, absent_t ? 1 : 0);
      }
      // Holds with or without memory, since a duplicate is refused before anything is allocated.
      if (!absent) {
        ASSERT_EQ(got, 0);
      }
    } else if (op == 2) {
      // Disarmed in this branch too, or the failure would carry over into later steps.
      FailAllocationsAfter(-1);
      ASSERT_EQ(a.Remove(&key), model.erase(key) ? 1 : 0);
      ASSERT_EQ(KeyTableRemove(&t, key), table_model.erase(key) ? 1 : 0);
    } else {
      FailAllocationsAfter(-1);
      KeyValue got{};
      uint64_t value = 0;
      int found = a.Find(&key, &got);
      ASSERT_EQ(found, model.count(key) ? 1 : 0);
      int found_t = KeyTableLookup(&t, key, &value);
      ASSERT_EQ(found_t, table_model.count(key) ? 1 : 0);
      if (found) {
        ASSERT_EQ(got.value, model[key]);
      }
      if (found_t) {
        ASSERT_EQ(value, table_model[key]);
      }
    }
    ASSERT_EQ(a.Count(), model.size());
    ASSERT_EQ(t.count, table_model.size());
  }
  KeyTableDestroy(&t);
}

TEST(KeyTable, SearchGivesInsertionPoints) {
  KeyTable t;
  KeyTableInit(&t);
  // A value the search cannot give here, so the check for 0 proves that a miss writes the index.
  uint32_t index = 99;
  EXPECT_EQ(KeyTableSearch(&t, 5, &index), 0);
  EXPECT_EQ(index, 0u);
  for (uint32_t k : {10u, 20u, 30u}) ASSERT_EQ(KeyTableInsert(&t, k, k * 2), 1);
  EXPECT_EQ(KeyTableSearch(&t, 25, &index), 0);
  // 25 belongs between 20 and 30, at position 2. The search for 30 gives the same index, so only
  // the return value tells a hit from an insertion point.
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(KeyTableSearch(&t, 30, &index), 1);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(t.capacity, 10u);
  uint64_t v;
  EXPECT_EQ(KeyTableValueAt(&t, 1, &v), 1);
  EXPECT_EQ(v, 40u);
  // Index 3 lies within the capacity of 10 but past the count of 3, and the count decides.
  EXPECT_EQ(KeyTableValueAt(&t, 3, &v), 0);
  KeyTableFree(&t);
  EXPECT_EQ(t.count, 0u);
}

class Names : public NodeNameSource {
 public:
  void GetNodeName(uint32_t node, char16_t* out) override {
    auto it = names.find(node);
    std::u16string n = it == names.end() || node == 0 ? u"" : it->second;
    // The extra unit is the terminator. The caller's buffer must be large enough, as the length is
    // not checked here.
    std::char_traits<char16_t>::copy(out, n.c_str(), n.size() + 1);
  }
  std::map<uint32_t, std::u16string> names;
};

TEST(NameIndex, CaseBlindLookupAndDuplicates) {
  Names names;
  NameIndex index(&names);
  names.names = {{1, u"a"}, {2, u"A"}, {3, u"beta"}, {4, u"Gamma"}, {5, u"delta"}};
  ASSERT_EQ(index.NameIndexInsert(10, 1), 1);
  EXPECT_EQ(index.NameIndexInsert(10, 2), 0);  // differs only in case
  // Node 5 "delta" arrives after node 4 "Gamma" but sorts before it, so its insert takes the
  // search and not the append shortcut.
  for (uint32_t n : {3u, 4u, 5u}) ASSERT_EQ(index.NameIndexInsert(10, n), 1);
  uint32_t child = 0;
  EXPECT_EQ(index.NameIndexLookup(10, u"A", &child), 1);
  EXPECT_EQ(child, 1u);
  EXPECT_EQ(index.NameIndexLookup(10, u"GAMMA", &child), 1);
  EXPECT_EQ(child, 4u);
  EXPECT_EQ(index.NameIndexLookup(10, u"epsilon", &child), 0);
  EXPECT_EQ(index.NameIndexLookup(11, u"a", &child), 0);
  // Removing needs the node's indexed name; a node of the same name that is not indexed fails.
  EXPECT_EQ(index.NameIndexRemove(10, 2), 0);
  // Removing the only child of a directory deletes its array.
  ASSERT_EQ(index.NameIndexInsert(20, 3), 1);
  EXPECT_EQ(index.DirectoryCount(), 2u);
  EXPECT_EQ(index.NameIndexRemove(20, 3), 1);
  EXPECT_EQ(index.DirectoryCount(), 1u);
  EXPECT_EQ(index.NameIndexLookup(20, u"beta", &child), 0);
  EXPECT_EQ(index.NameIndexRemove(20, 3), 0);
  // Out of memory: the insertion fails and the index keeps what it had.
  names.names[6] = u"zeta";
  FailAllocationsAfter(0);
  // Directory 30 has no array yet, so the failure strikes the allocation of the array itself,
  // before any pair is added.
  EXPECT_EQ(index.NameIndexInsert(30, 6), 0);
  FailAllocationsAfter(-1);
  EXPECT_EQ(index.NameIndexLookup(10, u"beta", &child), 1);
  index.NameIndexClear();
  EXPECT_EQ(index.DirectoryCount(), 0u);
  EXPECT_EQ(index.NameIndexLookup(10, u"beta", &child), 0);
}

}  // namespace
}  // namespace udf
