// Tests of the checked descriptor readers: the tag check, allocation descriptor areas and AED
// chains, names from a medium, file identifiers and file entries.
#include "udf/common/descriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/core/bytes.h"

namespace udf {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;

// Exercises the readers on descriptors built in memory, mostly by making one field wrong and
// expecting a refusal. Tagged, Fid and the AedChain fixture produce descriptors whose tags pass
// the check; a test that edits bytes under the checksum or CRC has to renew them to reach the
// checks behind the tag. AedChain keeps its blocks in a map that plays the medium for the reader
// callback. The tests own the extent chains they get and release them with ExtentChainFree.
std::vector<uint8_t> Tagged(uint16_t id, size_t length, uint32_t location) {
  std::vector<uint8_t> d(length);
  for (size_t i = kTagSize; i < length; ++i) d[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(MakeDescriptorTag(d.data(), length, id, 2, 1, location));
  return d;
}

// Each case starts from a fresh valid descriptor of 512 bytes at block 9, so only the listed
// damage or check setting can cause the result.
TEST(DescriptorTag, OneCheckRefusesEachKindOfDamage) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    TagCheck check;
    TagStatus expected;
  } cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, {0, 9, false}, TagStatus::kOk},
      {"expected id", [](std::vector<uint8_t>&) {}, {kTagFe, 9, false}, TagStatus::kWrongId},
      {"version 4",
       [](std::vector<uint8_t>& d) {
         Put16(d.data(), 2, 4);
         // The checksum is renewed so that the version is the only fault in the tag.
         d[4] = static_cast<uint8_t>(TagChecksum(d.data()));
       },
       {0, 9, false}, TagStatus::kBadVersion},
      {"checksum", [](std::vector<uint8_t>& d) { d[4] ^= 1; }, {0, 9, false},
       TagStatus::kBadChecksum},
      {"location one off", [](std::vector<uint8_t>&) {}, {0, 10, false},
       TagStatus::kWrongLocation},
      {"location accepted for known writers", [](std::vector<uint8_t>&) {}, {0, 10, true},
       TagStatus::kOk},
      {"body byte", [](std::vector<uint8_t>& d) { d[100] ^= 0x40; }, {0, 9, false},
       TagStatus::kBadCrc},
      {"CRC length beyond buffer",
       [](std::vector<uint8_t>& d) {
         Put16(d.data(), 10, 0xffff);
         // With the checksum valid again the check reaches the CRC length, where 65535 exceeds the
         // 496 bytes after the tag.
         d[4] = static_cast<uint8_t>(TagChecksum(d.data()));
       },
       {0, 9, false}, TagStatus::kBadCrcLength},
  };
  for (const auto& c : cases) {
    auto d = Tagged(kTagFsd, 512, 9);
    c.damage(d);
    EXPECT_EQ(CheckDescriptorTag(d.data(), d.size(), c.check), c.expected) << c.what;
  }
  auto d = Tagged(kTagFsd, 512, 9);
  EXPECT_EQ(CheckDescriptorTag(d.data(), 15, {}), TagStatus::kTooShort);
  EXPECT_EQ(CheckDescriptorTag(nullptr, 512, {}), TagStatus::kTooShort);
  // A CRC length of 0 checks no body bytes.
  Put16(d.data(), 10, 0);
  d[4] = static_cast<uint8_t>(TagChecksum(d.data()));
  // This byte was under the CRC before its length became 0, so the change now goes unnoticed.
  d[200] ^= 1;
  EXPECT_EQ(CheckDescriptorTag(d.data(), d.size(), {0, 9, false}), TagStatus::kOk);
}

// Continuation extents are listed too, so one comparison shows both the order and any continuation
// left in the chain.
std::vector<uint32_t> Blocks(const UDF_EXTENT_NODE* n) {
  std::vector<uint32_t> out;
  for (; n; n = n->next) out.push_back(n->extent.block);
  return out;
}

TEST(AllocationDescriptors, AreasStopAtZeroLengthAndRefuseCutDescriptors) {
  uint8_t area[40] = {};
  Put32(area, 0, 2048);
  Put32(area, 4, 100);
  // The top two bits hold type 1, the low 30 bits the length 2048.
  Put32(area, 8, 0x40000800);
  Put32(area, 12, 200);
  UDF_EXTENT_NODE* chain = nullptr;
  // Bytes 16 to 39 are zero, so the third descriptor has length 0 and ends the area after two
  // nodes.
  ASSERT_TRUE(ParseAllocationDescriptors(area, 40, kAdTypeShort, 3, &chain));
  EXPECT_EQ(Blocks(chain), (std::vector<uint32_t>{100, 200}));
  EXPECT_EQ(chain->extent.partition, 3);
  EXPECT_EQ(chain->next->extent.Type(), 1u);
  ExtentChainFree(chain);
  chain = nullptr;
  // 12 bytes hold one whole short_ad and 4 bytes of the next, so the node already built for the
  // first must be dropped as well.
  EXPECT_FALSE(ParseAllocationDescriptors(area, 12, kAdTypeShort, 0, &chain));
  EXPECT_EQ(chain, nullptr);
  EXPECT_FALSE(ParseAllocationDescriptors(area, 16, 7, 0, &chain));
  // Long_ads whose reference reads as negative are not taken as special references.
  Put16(area, 8, 0xfffe);
  // Read as a long_ad, bytes 8 and 9 are the partition reference. As a signed value 0xfffe is -2,
  // the reference of embedded data, and the parser turns it into 0.
  ASSERT_TRUE(ParseAllocationDescriptors(area, 16, kAdTypeLong, 0, &chain));
  EXPECT_GE(chain->extent.partition, 0);
  ExtentChainFree(chain);
  chain = nullptr;
  // Embedded data is copied and held by handle.
  ASSERT_TRUE(ParseAllocationDescriptors(area, 24, kAdTypeEmbedded, 0, &chain));
  uint32_t length = 0;
  uint8_t* bytes = ExtentEmbeddedBytes(&chain->extent, &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 24u);
  EXPECT_EQ(std::memcmp(bytes, area, 24), 0);
  ExtentChainFree(chain);
}

class AedChain : public ::testing::Test {
 protected:
  static constexpr uint32_t kBlock = 512;
  // An AED at `block` holding short_ads to the given blocks; a negative value is a continuation
  // to that (negated) block.
  void Aed(uint32_t block, std::initializer_list<int> targets) {
    std::vector<uint8_t> b(kBlock);
    uint32_t n = 0;
    for (int t : targets) {
      uint32_t len = t < 0 ? 0xC0000000u | kBlock : 2048;
      Put32(b.data(), 24 + 8 * n, len);
      Put32(b.data(), 28 + 8 * n, static_cast<uint32_t>(t < 0 ? -t : t));
      ++n;
    }
    Put32(b.data(), 20, 8 * n);
    // L_AD and the descriptors must be in place before this call because the CRC covers them.
    // Three targets give 48 bytes, so the CRC runs over 32.
    MakeDescriptorTag(b.data(), 24 + 8 * n, kTagAed, 2, 1, block);
    disc[block] = b;
  }
  bool Resolve(UDF_EXTENT_NODE** chain) {
    return ResolveAllocationChain(chain, kAdTypeShort, 0, kBlock,
                                  [this](const UDF_EXTENT& where, uint8_t* buffer) {
                                    auto it = disc.find(where.block);
                                    // A block absent from the map acts as an unreadable one.
                                    if (it == disc.end()) return false;
                                    std::memcpy(buffer, it->second.data(), kBlock);
                                    return true;
                                  });
  }
  // Builds the chain as a file entry's short_ad area would give it, with the sign convention of
  // Aed. The caller owns the result.
  UDF_EXTENT_NODE* Start(std::initializer_list<int> targets) {
    std::vector<uint8_t> area;
    for (int t : targets) {
      uint8_t ad[8];
      Put32(ad, 0, t < 0 ? 0xC0000000u | kBlock : 2048);
      Put32(ad, 4, static_cast<uint32_t>(t < 0 ? -t : t));
      area.insert(area.end(), ad, ad + 8);
    }
    UDF_EXTENT_NODE* chain = nullptr;
    EXPECT_TRUE(ParseAllocationDescriptors(area.data(), area.size(), kAdTypeShort, 0, &chain));
    return chain;
  }
  std::map<uint32_t, std::vector<uint8_t>> disc;
};

TEST_F(AedChain, FollowsContinuationsInOrder) {
  Aed(50, {3, 4, -60});
  Aed(60, {5});
  UDF_EXTENT_NODE* chain = Start({1, 2, -50});
  // The chain grows from 1, 2, 50 to 1, 2, 3, 4, 60, and replacing 60 gives 1, 2, 3, 4, 5.
  ASSERT_TRUE(Resolve(&chain));
  EXPECT_EQ(Blocks(chain), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  ExtentChainFree(chain);
}

TEST_F(AedChain, RefusesCyclesDamageAndMissingBlocksKeepingTheChain) {
  Aed(50, {3, -60});
  Aed(60, {4, -50});  // cycle
  UDF_EXTENT_NODE* chain = Start({1, -50});
  EXPECT_FALSE(Resolve(&chain));
  // The working copy had already taken in blocks 3 and 4, but the caller's chain still shows its
  // original continuation to 50.
  EXPECT_EQ(Blocks(chain), (std::vector<uint32_t>{1, 50}));
  disc.clear();
  EXPECT_FALSE(Resolve(&chain));  // unreadable
  Aed(50, {3});
  // Byte 30 is part of the target block number and lies under the CRC, so the tag check fails.
  disc[50][30] ^= 1;  // damaged
  EXPECT_FALSE(Resolve(&chain));
  Aed(50, {3});
  Put32(disc[50].data(), 20, kBlock);  // L_AD beyond the block
  disc[50][4] = static_cast<uint8_t>(TagChecksum(disc[50].data()));
  EXPECT_FALSE(Resolve(&chain));
  EXPECT_EQ(Blocks(chain), (std::vector<uint32_t>{1, 50}));
  ExtentChainFree(chain);
}

TEST_F(AedChain, LongChainsAreBounded) {
  // Each AED names the next block, so none repeats, and the block of the 4097th continuation
  // exists too. Only the count limit can refuse this chain.
  for (uint32_t b = 100; b < 100 + kMaxAedChain + 5; ++b) Aed(b, {1, -static_cast<int>(b + 1)});
  UDF_EXTENT_NODE* chain = Start({-100});
  EXPECT_FALSE(Resolve(&chain));
  ExtentChainFree(chain);
}

TEST(DiscNames, UnsafeNamesAreRefusedOrMadeSafe) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t chars;
    std::u16string name;
  } cases[] = {
      {{8, 'a', '/', 'b'}, 3, u"a_b"},
      {{8, 'a', '\\', 0, 'c'}, 4, u"a__c"},
      {{16, 0, 'x', 0x4e, 0x00}, 2, u"x\u4e00"},
      {{8, '.'}, -1, u""},
      {{8, '.', '.'}, -1, u""},
      {{8, '.', '.', '.'}, 3, u"..."},
      {{8}, -1, u""},
      {{16, 0}, -1, u""},
      {{254, 'a', 'b'}, -1, u""},
  };
  for (const auto& c : cases) {
    char16_t out[kMaxNameChars + 1];
    EXPECT_EQ(DecodeDiscName(c.bytes.data(), c.bytes.size(), out), c.chars);
    // For refused names only the return value is compared.
    if (c.chars > 0) {
      EXPECT_EQ(std::u16string(out), c.name);
    }
  }
  std::vector<uint8_t> long_name(1 + 300, 'z');
  long_name[0] = 8;
  char16_t out[kMaxNameChars + 1];
  // 300 characters are cut to 254, which leaves room for the terminating NUL.
  EXPECT_EQ(DecodeDiscName(long_name.data(), long_name.size(), out), 254);
}

// Puts compression id 8 in front of the name, so L_FI is one more than the text length. The tag
// covers the used bytes but not the padding.
std::vector<uint8_t> Fid(const char* name, uint16_t impl_use, uint8_t characteristics,
                         uint32_t location) {
  size_t name_len = std::strlen(name) + 1;
  size_t used = 38 + impl_use + name_len;
  std::vector<uint8_t> d((used + 3) & ~size_t{3});
  d[18] = characteristics;
  d[19] = static_cast<uint8_t>(name_len);
  Put32(d.data(), 20, 2048);
  Put32(d.data(), 24, 77);
  Put16(d.data(), 36, impl_use);
  d[38 + impl_use] = 8;
  std::memcpy(d.data() + 39 + impl_use, name, name_len - 1);
  MakeDescriptorTag(d.data(), used, kTagFid, 2, 1, location);
  return d;
}

TEST(FileIdentifiers, SizesNamesAndBounds) {
  auto d = Fid("hello.txt", 6, 2, 5);
  FileIdentifier fid;
  ASSERT_TRUE(ParseFileIdentifier(d.data(), d.size(), {0, 5, false}, &fid));
  // The used bytes are 38 + 6 + 10 = 54, padded to 56.
  EXPECT_EQ(fid.size, d.size());
  EXPECT_EQ(fid.size % 4, 0u);
  EXPECT_EQ(std::u16string(fid.name), u"hello.txt");
  EXPECT_EQ(fid.icb.block, 77u);
  EXPECT_EQ(fid.characteristics, 2);
  // Truncated: the name runs past the available bytes.
  EXPECT_FALSE(ParseFileIdentifier(d.data(), 40, {0, 5, true}, &fid));
  // A parent entry has no name to use.
  auto parent = Fid("", 0, 8, 5);
  ASSERT_TRUE(ParseFileIdentifier(parent.data(), parent.size(), {0, 5, false}, &fid));
  EXPECT_EQ(fid.name_chars, -1);
  // L_IU claiming more than there is.
  Put16(d.data(), 36, 60000);
  // The new tag makes the CRC valid again, so the refusal comes from the field lengths: 38 + 60000
  // + 10 is far beyond the 56 bytes available.
  MakeDescriptorTag(d.data(), d.size(), kTagFid, 2, 1, 5);
  EXPECT_FALSE(ParseFileIdentifier(d.data(), d.size(), {0, 5, false}, &fid));
}

TEST(FileEntries, LengthsMustFitTheBlock) {
  std::vector<uint8_t> fe(2048);
  fe[27] = 5;
  Put16(fe.data(), 34, 1);
  Put64(fe.data(), 56, 12345);
  Put64(fe.data(), 160, 99);
  Put32(fe.data(), 168, 24);
  Put32(fe.data(), 172, 32);
  MakeDescriptorTag(fe.data(), 176 + 24 + 32, kTagFe, 2, 1, 40);
  FileEntryLayout entry;
  ASSERT_TRUE(ParseFileEntry(fe.data(), fe.size(), {0, 40, false}, &entry));
  EXPECT_EQ(entry.file_type, 5);
  EXPECT_EQ(entry.AdType(), 1u);
  EXPECT_EQ(entry.information_length, 12345u);
  EXPECT_EQ(entry.unique_id, 99u);
  // The allocation descriptors follow the 176 fixed bytes and 24 bytes of extended attributes.
  EXPECT_EQ(entry.ad_offset, 200u);
  // The first two rows end exactly at byte 2048 and one byte past it. The last two would wrap to a
  // small end in 32-bit arithmetic and be accepted.
  struct Case {
    uint32_t l_ea, l_ad;
    bool ok;
  } cases[] = {{0, 2048 - 176, true}, {0, 2048 - 175, false}, {0xffffffffu, 0xffffffffu, false},
               {0x80000000u, 0x80000000u, false}};
  for (const auto& c : cases) {
    Put32(fe.data(), 168, c.l_ea);
    Put32(fe.data(), 172, c.l_ad);
    // Both length fields lie below byte 200, so this tag covers them; the CRC need not reach the
    // end of the entry.
    MakeDescriptorTag(fe.data(), 200, kTagFe, 2, 1, 40);
    EXPECT_EQ(ParseFileEntry(fe.data(), fe.size(), {0, 40, false}, &entry), c.ok);
  }
  auto other = Tagged(kTagFsd, 512, 40);
  // The check names no identifier, yet the parser itself refuses a tag that is neither 261 nor
  // 266.
  EXPECT_FALSE(ParseFileEntry(other.data(), other.size(), {0, 40, false}, &entry));
}

TEST(VolumeDescriptors, PartitionMapTablesAndIntegrityTablesAreBounded) {
  std::vector<uint8_t> lvd(512);
  Put32(lvd.data(), 264, 6 + 64);
  Put32(lvd.data(), 268, 2);
  lvd[440] = 1;
  lvd[441] = 6;
  lvd[446] = 2;
  lvd[447] = 64;
  PartitionMap maps[4];
  uint32_t count = 0;
  ASSERT_TRUE(ParsePartitionMaps(lvd.data(), lvd.size(), maps, 4, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(maps[1].offset, 446u);
  EXPECT_EQ(maps[1].type, 2);
  // The refused rows have a third map with no bytes left, a table of 73 bytes where 72 follow
  // offset 440, a map of 65 bytes where 64 remain, a map of length 0, and a huge table length or
  // map count. An empty table is valid.
  struct Case {
    uint32_t mt_l, n_pm;
    uint8_t second_length;
    bool ok;
  } cases[] = {{70, 2, 64, true},  {70, 3, 64, false}, {73, 2, 64, false},
               {70, 2, 65, false}, {70, 2, 0, false},  {0, 0, 64, true},
               {0xffffffffu, 1, 64, false}, {70, 0xffffffffu, 64, false}};
  for (const auto& c : cases) {
    Put32(lvd.data(), 264, c.mt_l);
    Put32(lvd.data(), 268, c.n_pm);
    lvd[447] = c.second_length;
    EXPECT_EQ(ParsePartitionMaps(lvd.data(), lvd.size(), maps, 4, &count), c.ok)
        << c.mt_l << " " << c.n_pm << " " << int(c.second_length);
  }

  std::vector<uint8_t> lvid(512);
  IntegrityLayout layout;
  Put32(lvid.data(), 72, 2);
  Put32(lvid.data(), 76, 46);
  ASSERT_TRUE(ParseIntegrityDescriptor(lvid.data(), lvid.size(), &layout));
  EXPECT_EQ(layout.size_table, 88u);
  EXPECT_EQ(layout.impl_use, 96u);
  // 80 + 2 * 8 + 46 = 142, so this is an exact fit and one byte less is refused.
  EXPECT_TRUE(ParseIntegrityDescriptor(lvid.data(), 142, &layout));
  EXPECT_FALSE(ParseIntegrityDescriptor(lvid.data(), 141, &layout));
  // 8 * 0x40000000 is 2^33, which is 0 in 32 bits and would leave an end of 126, so the refusal
  // depends on the 64-bit sum.
  Put32(lvid.data(), 72, 0x40000000u);
  EXPECT_FALSE(ParseIntegrityDescriptor(lvid.data(), lvid.size(), &layout));
}

}  // namespace
}  // namespace udf
