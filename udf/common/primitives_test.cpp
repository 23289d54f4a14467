// Tests of the UDF primitives: arithmetic, CRC, extents and chains, strings, timestamps.
#include "udf/common/primitives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/rtl.h"
#include "udf/common/test_support.h"

namespace udf {
namespace {

using test::U;

// Checks the primitives against plain division, a bitwise CRC, fixed byte layouts and round trips.
// Random inputs come from generators with fixed seeds, so a failure repeats on the next run. The
// chain tests build their input with Chain and read it back with Blocks, and they hand nodes over
// as the library's ownership rules demand. The timestamp test sets the zone bias of the system
// itself, which the conversion back to a time reads.
TEST(BlockArithmetic, FastPathsAgreeWithDivision) {
  EXPECT_EQ(BlockRoundDown(0x12345, 2048), 0x12000u);
  EXPECT_EQ(BlockDivide(0x12345, 2048), 0x24u);
  std::mt19937 rng(7);
  // 4096, 8192 and 16384 are powers of two that take the division path, and 2352 is no power of
  // two, so both branches are compared with the operators.
  for (uint32_t size : {256u, 512u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u, 65536u, 2352u}) {
    for (int i = 0; i < 200; ++i) {
      uint32_t v = rng();
      uint64_t v64 = (uint64_t{rng()} << 32) | rng();
      EXPECT_EQ(BlockRoundDown(v, size), v / size * size) << size;
      EXPECT_EQ(BlockDivide(v, size), v / size) << size;
      EXPECT_EQ(BlockDivide64(v64, size), v64 / size) << size;
    }
  }
  EXPECT_EQ(BlocksFor(1, 2048), 1u);
  EXPECT_EQ(BlocksFor(2049, 2048), 2u);
  // The rounding sum exceeds 32 bits here. In 64 bits it is 0x1000007fe, and shifting right by 11
  // gives 0x200000.
  EXPECT_EQ(BlocksFor(0xffffffffu, 2048), 0x200000u);
}

// Table-free reference: the byte enters at the top of the value and is shifted out bit by bit,
// which is the work one table entry does in CrcCcitt.
uint16_t BitwiseCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

TEST(Crc, StandardVectorsAndRandomDataMatchBitwiseReference) {
  const uint8_t ecma[] = {0x70, 0x6A, 0x77};
  EXPECT_EQ(CrcCcitt(ecma, 3), 0x3299);
  EXPECT_EQ(CrcCcitt("123456789", 9), 0x31C3);
  EXPECT_EQ(CrcCcitt(ecma, 0), 0);
  EXPECT_EQ(CrcCcitt(nullptr, 10), 0);
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    // The size can be 0, which both functions answer with 0.
    std::vector<uint8_t> data(rng() % 3000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(CrcCcitt(data.data(), data.size()), BitwiseCrc(data.data(), data.size()));
  }
}

TEST(Crc, TagChecksumIgnoresItsOwnByte) {
  uint8_t tag[16];
  for (int i = 0; i < 16; ++i) tag[i] = static_cast<uint8_t>(i * 17 + 3);
  uint32_t sum = TagChecksum(tag);
  // Byte 4 is outside the sum, so flipping it changes nothing, while one changed bit in byte 5
  // does.
  tag[4] ^= 0xff;
  EXPECT_EQ(TagChecksum(tag), sum);
  tag[5] ^= 1;
  EXPECT_NE(TagChecksum(tag), sum);
  EXPECT_EQ(TagChecksum(nullptr), 0u);
}

TEST(Extents, ConversionsKeepTypeBitsAndNeverWriteEmbeddedHandles) {
  uint8_t ad[20] = {};
  // The top two bits give type 3 and the rest length 0x800. The same buffer is read as a short_ad
  // and then as a long_ad, and just the second reading takes the partition from byte 8.
  platform::Put32(ad, 0, 0xC0000800);
  platform::Put32(ad, 4, 0x20);
  platform::Put16(ad, 8, 1);
  UDF_EXTENT e;
  ExtentFromShortAd(&e, ad);
  EXPECT_EQ(e.Type(), 3u);
  EXPECT_EQ(e.Length(), 0x800u);
  EXPECT_EQ(e.partition, kRefAbsolute);
  ExtentFromLongAd(&e, ad);
  EXPECT_EQ(e.partition, 1);
  uint8_t ext_ad[20] = {};
  // Type 1 with length 0x1000; the comparison of the whole word shows that the type bits survive.
  platform::Put32(ext_ad, 0, 0x40001000);
  platform::Put32(ext_ad, 12, 77);
  platform::Put16(ext_ad, 16, 2);
  ExtentFromExtAd(&e, ext_ad);
  EXPECT_EQ(e.length_word, 0x40001000u);
  EXPECT_EQ(e.block, 77u);
  EXPECT_EQ(e.partition, 2);

  uint8_t out[16];
  uint32_t size = 0;
  ASSERT_NE(ExtentToAd(out, &e, &size, kAdTypeLong), nullptr);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(platform::Get32(out, 4), 77u);
  EXPECT_TRUE(IsFilledWith(out + 10, 6, 0));
  ASSERT_NE(ExtentToAd(out, &e, &size, kAdTypeShort), nullptr);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ExtentToAd(out, &e, &size, kAdTypeExtended), nullptr);

  UDF_EXTENT embedded;
  const char bytes[] = "inline data";
  ASSERT_TRUE(ExtentSetEmbedded(&embedded, bytes, sizeof bytes));
  // ExtentSetEmbedded stores the size in its table and leaves the length word alone, so it is set
  // here.
  embedded.SetLength(sizeof bytes);
  uint32_t length = 0;
  uint8_t* held = ExtentEmbeddedBytes(&embedded, &length);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(length, sizeof bytes);
  EXPECT_EQ(std::memcmp(held, bytes, sizeof bytes), 0);
  EXPECT_EQ(ExtentToAd(out, &embedded, &size, kAdTypeShort), nullptr);
  ExtentToLongAd(out, &embedded);
  EXPECT_EQ(platform::Get32(out, 4), 0u);  // no handle reaches a descriptor
  // Saved now, because freeing clears the block field. The stale extent below then presents the
  // old handle, which must no longer resolve.
  uint32_t handle = embedded.block;
  ExtentFreeEmbedded(&embedded);
  UDF_EXTENT stale;
  stale.partition = kRefEmbedded;
  stale.block = handle;
  EXPECT_EQ(ExtentEmbeddedBytes(&stale, &length), nullptr);
}

std::vector<uint32_t> Blocks(const UDF_EXTENT_NODE* n) {
  std::vector<uint32_t> out;
  for (; n; n = n->next) out.push_back(n->extent.block);
  return out;
}

// Appending clears n, so the node belongs to the chain alone. An empty list returns nullptr, which
// ExtentChainReplace takes as removal without a substitute.
UDF_EXTENT_NODE* Chain(std::initializer_list<uint32_t> blocks) {
  UDF_EXTENT_NODE* head = nullptr;
  for (uint32_t b : blocks) {
    UDF_EXTENT e;
    e.block = b;
    UDF_EXTENT_NODE* n = ExtentNodeNew(e);
    head = ExtentChainAppend(head, &n);
  }
  return head;
}

TEST(Extents, ChainAppendAndReplace) {
  UDF_EXTENT_NODE* head = Chain({1, 2, 3});
  UDF_EXTENT_NODE* other = Chain({4});
  head = ExtentChainAppend(head, &other);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(Blocks(head), (std::vector<uint32_t>{1, 2, 3, 4}));
  // Replacing the head returns the new chain's head.
  head = ExtentChainReplace(head, head, Chain({10, 11}));
  EXPECT_EQ(Blocks(head), (std::vector<uint32_t>{10, 11, 2, 3, 4}));
  // Replacing a middle node; a node that is not in the chain changes nothing.
  head = ExtentChainReplace(head, head->next->next, Chain({20}));
  EXPECT_EQ(Blocks(head), (std::vector<uint32_t>{10, 11, 20, 3, 4}));
  // This node is not in the chain. The replacement is an empty chain, so nothing is left over to
  // free when the call declines it.
  UDF_EXTENT_NODE* stranger = Chain({99});
  head = ExtentChainReplace(head, stranger, Chain({}));
  EXPECT_EQ(Blocks(head), (std::vector<uint32_t>{10, 11, 20, 3, 4}));
  // The fifth node is the tail with block 4, and a null replacement simply removes it.
  head = ExtentChainReplace(head, head->next->next->next->next, nullptr);
  EXPECT_EQ(Blocks(head), (std::vector<uint32_t>{10, 11, 20, 3}));
  // The stranger never joined the chain, so it needs its own free.
  ExtentChainFree(stranger);
  // A chain with embedded bytes frees them with its nodes (checked by the sanitizer build).
  UDF_EXTENT e;
  // The handle passes to the node below, so e must not be freed separately.
  ASSERT_TRUE(ExtentSetEmbedded(&e, "x", 1));
  UDF_EXTENT_NODE* n = ExtentNodeNew(e);
  head = ExtentChainAppend(head, &n);
  ExtentChainFree(head);
}

TEST(Trace, ExtentWritersAndHexDump) {
  test::FakeDiag diag;
  diag.Publish();
  DiagWindow w = DiagOpenWindow(kUdfTraceWindowName);
  ASSERT_NE(w, 0u);
  UDF_EXTENT e;
  e.SetLength(0x800);
  e.SetType(3);
  e.block = 0x20;
  e.partition = 1;
  TraceExtent(w, e);
  EXPECT_EQ(diag.Text(w), "@(00000800@00000020.0001)");
  // Emptied so that the next expectation sees the new output alone.
  diag.Text(w).clear();
  e.SetType(0);
  TraceExtent(w, e);
  EXPECT_EQ(diag.Text(w), "00000800@00000020.0001");
  diag.Text(w).clear();
  // Block in four bytes and partition in two, low byte first.
  uint8_t lb[6] = {0x10, 0, 0, 0, 2, 0};
  TraceLbAddr(w, lb);
  EXPECT_EQ(diag.Text(w), "00000010.0002");

  // The values reach each rule of the character column: 0 prints '.', 0x1f '_', 0x80 '-', and 0x41
  // and 0x7a print as themselves. Ten bytes also pass the '-' written after the eighth.
  const uint8_t bytes[10] = {0, 0x41, 0x1f, 0x80, 1, 2, 3, 4, 0x7a, 0xff};
  char text[10 * 4 + 1];
  FormatHexDump(bytes, 10, text);
  EXPECT_STREQ(text, "00.41 1F.80 01.02 03.04-7A.FF .A_-____z-");
}

struct Cs0Case {
  const char16_t* text;
  uint8_t id;
};

TEST(Cs0, RoundTripsThroughBothCompressions) {
  // U+00E9 still fits one byte, while U+65E5 and U+0416 need two. A single such character makes
  // the whole string wide.
  const Cs0Case cases[] = {{u"README.TXT", 8}, {u"\u00e9t\u00e9", 8}, {u"\u65e5\u672c", 16},
                           {u"mixed \u0416", 16}, {u"", 8}};
  for (const auto& c : cases) {
    uint8_t cs0[64];
    // Both lengths hold 32 characters, one or two bytes apiece.
    uint32_t len = c.id == 8 ? 32 : 64;
    EXPECT_EQ(UnicodeToCs0(cs0, c.text, c.id, len), len);
    char16_t back[64];
    uint32_t n = Cs0ToUnicode(back, cs0, c.id, len);
    // The returned count includes the terminator.
    EXPECT_EQ(n, std::char_traits<char16_t>::length(c.text) + 1);
    EXPECT_EQ(std::u16string(back), std::u16string(c.text));
    EXPECT_EQ(NeedsCs0Wide(c.text), c.id == 16 ? 1 : 0);
    // Counted form: id byte then the characters, no terminator.
    uint8_t counted[80];
    int32_t used = UnicodeStringToCs0(counted, c.text, c.id);
    size_t chars = std::char_traits<char16_t>::length(c.text);
    // The id divided by 8 is the number of bytes per character, after one id byte.
    EXPECT_EQ(used, static_cast<int32_t>(1 + chars * (c.id / 8)));
    EXPECT_EQ(counted[0], c.id);
  }
  uint8_t out[8];
  EXPECT_EQ(UnicodeToCs0Counted(1, 254, u"a", out), -1);
  EXPECT_EQ(UnicodeToCs0(out, u"a", 254, 8), 0u);
  // Filled with a nonzero value so that the zeros checked below must come from the call.
  std::memset(out, 0xee, sizeof out);
  EXPECT_EQ(UnicodeToCs0(out, nullptr, 8, 8), 0u);
  EXPECT_TRUE(IsFilledWith(out, 8, 0));
  char16_t wide[8];
  EXPECT_EQ(Cs0ToUnicode(wide, out, 3, 8), 0u);
}

TEST(Cs0, DstringLimits) {
  uint8_t field[32];
  // Thirty characters is the most a 32-byte field takes beside the id and the size byte; the forty
  // below are cut to the same 30.
  std::string thirty(30, 'a');
  EXPECT_EQ(MakeDstringAnsi(field, 32, thirty.c_str(), 8), 31u);
  EXPECT_EQ(field[0], 8);
  EXPECT_EQ(field[30], 'a');
  EXPECT_EQ(field[31], 31);
  std::string forty(40, 'b');
  EXPECT_EQ(MakeDstringAnsi(field, 32, forty.c_str(), 8), 31u);
  EXPECT_EQ(field[30], 'b');
  EXPECT_EQ(field[31], 31);
  // The field still holds the earlier text, so this also shows that empty input clears it.
  EXPECT_EQ(MakeDstringAnsi(field, 32, "", 8), 0u);
  EXPECT_TRUE(IsFilledWith(field, 32, 0));

  // Fifteen of the 20 characters fit, so the last one lies in bytes 29 and 30, high byte first,
  // and the used size is 1 + 30 = 31.
  std::u16string long_text(20, u'\u4e00');
  EXPECT_EQ(MakeDstringUnicode(field, 32, long_text.c_str()), 31u);
  EXPECT_EQ(field[0], 16);
  EXPECT_EQ(field[29], 0x4e);
  EXPECT_EQ(field[30], 0x00);
  EXPECT_EQ(field[31], 31);
  EXPECT_EQ(MakeDstringUnicode(field, 2, u"x"), 0u);
  EXPECT_EQ(MakeDstringUnicode(nullptr, 32, u"x"), 0u);
  EXPECT_EQ(MakeDstringUnicode(field, 32, nullptr), 0u);

  uint8_t charspec[64];
  MakeCharspec(charspec, 0, "OSTA Compressed Unicode");
  EXPECT_EQ(platform::GetText(charspec, 1, 63), "OSTA Compressed Unicode");
  // The type byte and 23 characters take 24 bytes, which leaves 40 zero bytes of the 64.
  EXPECT_TRUE(IsFilledWith(charspec + 24, 40, 0));

  char16_t w[8];
  // Three characters and the terminator make 8 bytes.
  EXPECT_EQ(AnsiToWide(w, "ab\x90", 16), 8u);
  EXPECT_EQ(w[2], 0xFF90);
  EXPECT_EQ(w[3], 0);
  // Four bytes hold two characters and leave no room for a terminator.
  EXPECT_EQ(AnsiToWide(w, "abcdef", 4), 4u);
}

TEST(Timestamps, ZoneWordsAndRoundTrip) {
  struct Case {
    int32_t bias;
    uint16_t word;
  } cases[] = {{3600, 0x103C}, {0, 0x1801}, {-18000, 0x1ED4}};
  for (const auto& c : cases) {
    uint8_t ts[12];
    MakeUdfTimestamp(ts, 1000000000, c.bias);
    EXPECT_EQ(platform::Get16(ts, 0), c.word);
    EXPECT_EQ(platform::Get16(ts, 2), 2001);
    EXPECT_TRUE(IsFilledWith(ts + 9, 3, 0));
  }
  std::mt19937 rng(99);
  for (int bias : {0, 3600, -18000, 19800}) {
    // With the system's bias equal to the written zone the two shifts cancel, so the time must
    // come back unchanged. For bias 0 the zone is unspecified and no shift is made.
    SetZoneBiasForTest(bias);
    for (int i = 0; i < 500; ++i) {
      // The largest sum stays below 2^32, and the lower limit keeps t away from 0, the failure
      // value.
      uint32_t t = 86400 + rng() % 0xf0000000u;
      uint8_t ts[12];
      MakeUdfTimestamp(ts, t, bias);
      ASSERT_EQ(UdfTimestampToTime(ts), t) << bias;
    }
  }
  // The zone of the timestamp is applied against the local zone of this system.
  SetZoneBiasForTest(0);
  uint8_t ts[12];
  MakeUdfTimestamp(ts, 1000000000, 3600);
  // The stored zone is 60 minutes and the local bias 0, so 3600 seconds are taken off.
  EXPECT_EQ(UdfTimestampToTime(ts), 1000000000u - 3600);
  // A type-0 timestamp ignores its zone field.
  platform::Put16(ts, 0, 0x003C);
  EXPECT_EQ(UdfTimestampToTime(ts), 1000000000u);
  // Fields out of range give 0.
  ts[4] = 13;
  EXPECT_EQ(UdfTimestampToTime(ts), 0u);
  // Leap day.
  uint32_t y, m, d;
  TimeBreakupUnix(TimeBuildUnix(1972, 2, 29, 0, 0, 0), &y, &m, &d, nullptr, nullptr, nullptr);
  EXPECT_EQ(y * 10000 + m * 100 + d, 19720229u);
}

TEST(SmallTests, NonAllocatableNames) {
  EXPECT_EQ(IsNonAllocatableName(u"Non-Allocatable Space"), 1);
  EXPECT_EQ(IsNonAllocatableName(u"Non-Allocatable List"), 1);
  EXPECT_EQ(IsNonAllocatableName(u"Non-Allocatable Spacex"), 0);
  EXPECT_EQ(IsNonAllocatableName(u"non-allocatable space"), 0);
  // The name ends inside the prefix, so the comparison must stop at its NUL.
  EXPECT_EQ(IsNonAllocatableName(u"Non"), 0);
  EXPECT_EQ(IsFilledWith("", 0, 7), 1);
}

}  // namespace
}  // namespace udf
