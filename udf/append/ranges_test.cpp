// The list of recorded ranges: additions that extend, insert, join and absorb entries (with
// and without packet rounding), removals that cut, split or drop an entry, and lookups after
// each, as the block device relies on them to size its reads.
#include "udf/append/ranges.h"

#include <gtest/gtest.h>

#include <vector>

namespace udf::append {

void PrintTo(const WrittenRangeList::Range& r, std::ostream* os) {
  *os << "[" << r.first << "+" << r.count << "]";
}

namespace {

using R = WrittenRangeList::Range;

struct Op {
  bool add;
  uint32_t first, count;
};

struct Case {
  const char* name;
  uint32_t align;
  std::vector<Op> ops;
  std::vector<R> expected;
};

class WrittenRangeListTest : public ::testing::TestWithParam<Case> {};

TEST_P(WrittenRangeListTest, AddAndRemove) {
  const Case& c = GetParam();
  WrittenRangeList list(c.align);
  for (const Op& op : c.ops) {
    if (op.add) {
      list.Add(op.first, op.count);
    } else {
      list.Remove(op.first, op.count);
    }
  }
  EXPECT_EQ(list.ranges(), c.expected);
  // Every block of an entry is found in it; the blocks around the entries are not.
  for (const R& r : c.expected) {
    for (uint32_t b : {r.first, r.first + r.count / 2, r.end() - 1}) {
      const R* f = list.Find(b);
      ASSERT_NE(f, nullptr) << b;
      EXPECT_EQ(*f, r);
    }
  }
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const R& r = c.expected[i];
    if (r.first > 0 && (i == 0 || c.expected[i - 1].end() < r.first)) {
      EXPECT_EQ(list.Find(r.first - 1), nullptr) << r.first - 1;
    }
    if (i + 1 == c.expected.size() || c.expected[i + 1].first > r.end()) {
      EXPECT_EQ(list.Find(r.end()), nullptr) << r.end();
    }
  }
}

const Case kCases[] = {
    {"Single", 1, {{true, 10, 5}}, {{10, 5}}},
    {"InsertBelowAndAbove", 1, {{true, 50, 5}, {true, 10, 5}, {true, 90, 1}},
     {{10, 5}, {50, 5}, {90, 1}}},
    {"ExtendHoldingEntry", 1, {{true, 10, 5}, {true, 12, 10}}, {{10, 12}}},
    {"InsideAddsNothing", 1, {{true, 10, 20}, {true, 12, 3}}, {{10, 20}}},
    {"JoinsEntryEndingAtStart", 1, {{true, 10, 5}, {true, 15, 5}}, {{10, 10}}},
    {"AbsorbsReachedEntries", 1,
     {{true, 30, 2}, {true, 40, 2}, {true, 60, 10}, {true, 100, 1}, {true, 20, 45}},
     {{20, 50}, {100, 1}}},
    {"AbsorbsEntryItTouches", 1, {{true, 30, 10}, {true, 20, 10}}, {{20, 20}}},
    {"GrowsOverLaterEntries", 1, {{true, 10, 5}, {true, 20, 5}, {true, 12, 20}}, {{10, 22}}},
    {"StartRoundedToPacket", 32, {{true, 40, 10}}, {{32, 18}}},
    {"RoundedStartJoinsBelow", 32, {{true, 0, 32}, {true, 39, 25}}, {{0, 64}}},
    {"RemoveWhole", 1, {{true, 10, 5}, {true, 30, 5}, {false, 10, 5}}, {{30, 5}}},
    {"RemoveFront", 1, {{true, 10, 10}, {false, 10, 4}}, {{14, 6}}},
    {"RemoveTail", 1, {{true, 10, 10}, {false, 16, 40}}, {{10, 6}}},
    {"RemoveSplits", 1, {{true, 10, 10}, {false, 13, 2}}, {{10, 3}, {15, 5}}},
    {"RemoveOutsideIgnored", 1, {{true, 10, 10}, {false, 5, 10}, {false, 20, 3}}, {{10, 10}}},
    {"AddAfterRemoveRejoins", 1, {{true, 10, 10}, {false, 13, 2}, {true, 13, 2}}, {{10, 10}}},
    {"NearTopOfAddressSpace", 1, {{true, 0xFFFFFFF0u, 0x20}}, {{0xFFFFFFF0u, 0xF}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WrittenRangeListTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lookups walking forward and back over many entries agree with a plain search, whatever
// entry the last lookup left cached.
TEST(WrittenRangeList, LookupsFromAnyCachedEntry) {
  WrittenRangeList list;
  for (uint32_t i = 0; i < 64; ++i) list.Add(i * 10, 4);
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t k = 0; k < 640; ++k) {
      uint32_t b = pass == 0 ? k : 639 - (k * 37) % 640;
      const R* f = list.Find(b);
      if (b % 10 < 4) {
        ASSERT_NE(f, nullptr) << b;
        EXPECT_EQ(f->first, b - b % 10);
      } else {
        EXPECT_EQ(f, nullptr) << b;
      }
    }
  }
}

}  // namespace
}  // namespace udf::append
