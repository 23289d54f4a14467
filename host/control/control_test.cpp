// Tests of the control protocol codec: the ApiRequest header and fields, and the byte layout of
// every record that crosses the control device.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/control/api_request.h"
#include "host/control/records.h"
#include "platform/core/bytes.h"
#include "platform/core/fuzz_seed.h"

namespace host::control {
namespace {

// Pins the protocol's bytes from both sides: fields are set through the request or record types
// and then read back at literal offsets, so a layout change that Encode and Decode made together
// would still fail. The request tests cover the header, text fields, block bounds and transfer
// size; one test covers device-control and command codes; the record tests check offsets, zeroed
// gaps and round trips. Each test builds its own buffers, so their order does not matter.
TEST(ApiRequest, InitWritesHeaderAndZeroesTheRest) {
  ApiRequest r;
  r.Put32(60, 0xDEADBEEF);
  r.set_success(1);
  r.Init(CMD_START_OP_EX);
  EXPECT_EQ(r.bytes()[0], 3);
  EXPECT_EQ(r.bytes()[1], 0);
  EXPECT_EQ(r.bytes()[2], 68);
  EXPECT_EQ(r.bytes()[3], 0);
  for (size_t i = 4; i < ApiRequest::kSize; ++i) EXPECT_EQ(r.bytes()[i], 0) << i;
  EXPECT_EQ(r.version(), kApiRequestVersion);
  EXPECT_EQ(r.command(), CMD_START_OP_EX);
  EXPECT_EQ(r.success(), 0);
  platform::testing::SaveFuzzSeed("host_control_fuzz", r.bytes().data(), ApiRequest::kSize);
}

// The field starts at byte 20 in a block filled with 0xAA, so bytes 19 and 20 + width act as
// sentinels. With width 16 the field is bytes 20 to 35 and byte 36 must stay 0xAA. With width 1
// the only byte is also the terminator, so "abc" is stored as an empty string.
TEST(ApiRequest, TextFieldsKeepAtMostWidthMinusOneCharactersAndTouchNoNeighbour) {
  struct Case {
    size_t width;
    std::string text;
    std::string stored;
  };
  const Case cases[] = {
      {16, "UDF", "UDF"},
      {16, std::string(15, 'x'), std::string(15, 'x')},
      {16, std::string(16, 'y'), std::string(15, 'y')},
      {16, std::string(40, 'z'), std::string(15, 'z')},
      {1, "abc", ""},
  };
  for (const Case& c : cases) {
    ApiRequest r;
    for (size_t i = 0; i < ApiRequest::kSize; ++i) r.data()[i] = 0xAA;
    r.PutText(20, c.width, c.text);
    EXPECT_EQ(r.GetText(20, c.width), c.stored);
    EXPECT_EQ(r.data()[20 + c.width - 1], 0);
    EXPECT_EQ(r.data()[19], 0xAA);
    EXPECT_EQ(r.data()[20 + c.width], 0xAA);
  }
}

TEST(ApiRequest, AccessPastTheBlockReadsZeroAndWritesNothing) {
  ApiRequest r(CMD_GET_DRIVE_STATUS);
  ApiRequest before = r;
  // Each write starts inside the block or at its end and runs over: 126 + 4 = 130, 121 + 8 = 129,
  // 100 + 40 = 140, 128 + 2 = 130. None may be applied in part, hence the comparison of the whole
  // block.
  r.Put32(126, 0xFFFFFFFF);
  r.Put64(121, ~0ull);
  r.PutText(100, 40, "long text");
  r.Put16(ApiRequest::kSize, 1);
  EXPECT_EQ(r, before);
  EXPECT_EQ(r.Get32(125), 0u);
  EXPECT_EQ(r.Get64(121), 0u);
  EXPECT_EQ(r.GetText(120, 9), "");
  // 124 + 4 = 128 ends exactly at the block's end, the last offset where a 32-bit access is
  // allowed.
  r.Put32(124, 0x01020304);
  EXPECT_EQ(r.Get32(124), 0x01020304u);
}

TEST(ApiRequest, WireBlocksOfOtherLengthOrVersionAreRefused) {
  std::vector<uint8_t> block(128, 0);
  block[0] = 3;
  // The command is little-endian, so 5 in its low byte at offset 2 gives command 5.
  block[2] = 5;
  auto r = ApiRequest::FromWire(block);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->command(), CMD_GET_OP_STATUS);
  block[0] = 2;
  EXPECT_FALSE(ApiRequest::FromWire(block).has_value());
  // The version is made valid again so that the length alone causes the next two refusals.
  block[0] = 3;
  block.pop_back();
  EXPECT_FALSE(ApiRequest::FromWire(block).has_value());
  block.resize(129);
  EXPECT_FALSE(ApiRequest::FromWire(block).has_value());
}

TEST(ApiRequest, DirectTransferBytesDoNotWrap) {
  ApiRequest r(CMD_DIRECT_READ);
  r.Put32(field::kDirectFrameCount, 0x10000);
  r.Put32(field::kDirectBlockSize, 0x800);
  r.Put32(field::kDirectFrameBlocks, 0x20);
  EXPECT_EQ(DirectTransferBytes(r), 0x10000ull * 0x800 * 0x20);  // 4 GiB: wraps to 0 in 32 bits
  r.Put32(field::kDirectFrameCount, 3);
  // 3 frames x 2048 bytes x 32 blocks = 196608 bytes.
  EXPECT_EQ(DirectTransferBytes(r), 3u * 0x800 * 0x20);
  // Beyond 64 bits the count saturates instead of wrapping to something small.
  for (size_t off : {field::kDirectFrameCount, field::kDirectBlockSize, field::kDirectFrameBlocks}) {
    r.Put32(off, 0xFFFFFFFF);
  }
  EXPECT_EQ(DirectTransferBytes(r), UINT64_MAX);
  // The first product, 0xFFFFFFFF squared, is 0xFFFFFFFE00000001 and still fits; multiplying it by
  // 0x10001 is what overflows.
  r.Put32(field::kDirectFrameBlocks, 0x10001);
  EXPECT_EQ(DirectTransferBytes(r), UINT64_MAX);
}

TEST(ControlCodes, DeviceControlCodesAndActingCommands) {
  // Device type 0x42 in bits 16 to 31, function 0x800 and 0x801 in bits 2 to 13.
  EXPECT_EQ(IOCTL_API_VERSION, (0x42u << 16) | (0x800u << 2));
  EXPECT_EQ(IOCTL_API_REQUEST, (0x42u << 16) | (0x801u << 2));
  EXPECT_EQ(ClassifyControlCode(0x00422000), ControlCodeKind::kVersion);
  EXPECT_EQ(ClassifyControlCode(0x00422004), ControlCodeKind::kRequest);
  // Each code misses in its own way: function 0x802, method 1, access bits set with function 1,
  // device type 0x22, and zero. An exact match is needed, not just the right device type.
  for (uint32_t code : {0x00422008u, 0x00422001u, 0x0042C004u, 0x00222004u, 0u})
    EXPECT_EQ(ClassifyControlCode(code), ControlCodeKind::kInvalid) << code;
  std::vector<int> acting;
  // The range runs one past each end of the command codes, so 0 and 70 are shown not to act, like
  // the gaps 16 to 19, 27 to 39 and 47 to 59.
  for (int c = 0; c <= 70; ++c)
    if (IsActingCommand(static_cast<uint16_t>(c))) acting.push_back(c);
  std::vector<int> expected;
  for (int c = 1; c <= 15; ++c) expected.push_back(c);
  for (int c = 20; c <= 26; ++c) expected.push_back(c);
  for (int c = 40; c <= 46; ++c) expected.push_back(c);
  for (int c = 60; c <= 69; ++c) expected.push_back(c);
  EXPECT_EQ(acting, expected);
}

TEST(Records, OpStatusLayout) {
  OpStatus s;
  s.state = OPSTATE_RUNNING;
  s.result = OPR_ABORTED;
  s.abort_requested = 1;
  s.elapsed_seconds = 0x11223344;
  // Each progress word carries its own index, so a swapped or shifted word shows up. Word i lies
  // at byte 12 + 4 * i: word 6 is at 36, the last four of the 40 bytes.
  for (size_t i = 0; i < s.progress.size(); ++i) s.progress[i] = 0xA0000000u + static_cast<uint32_t>(i);
  std::array<uint8_t, OpStatus::kSize> b;
  // The 0xEE fill makes sure that the zero expected at byte 6 is written by Encode and was not
  // there before.
  b.fill(0xEE);
  s.Encode(b);
  EXPECT_EQ(platform::Get16(b.data(), 0), 2);
  EXPECT_EQ(platform::Get16(b.data(), 2), 8);
  EXPECT_EQ(platform::Get16(b.data(), 4), 1);
  EXPECT_EQ(platform::Get16(b.data(), 6), 0);
  EXPECT_EQ(platform::Get32(b.data(), 8), 0x11223344u);
  EXPECT_EQ(platform::Get32(b.data(), 12), 0xA0000000u);
  EXPECT_EQ(platform::Get32(b.data(), 36), 0xA0000006u);
  EXPECT_EQ(s.ProgressAt(OpStatus::kDefectCount), 0xA0000003u);
  EXPECT_EQ(OpStatus::Decode(b), s);
  // A negative result survives as a signed value.
  s.result = -1;
  s.Encode(b);
  EXPECT_EQ(OpStatus::Decode(b).result, -1);
}

TEST(Records, CallbackRegistrationLayoutPerKind) {
  CallbackRegistration k1;
  k1.drive = 'E';
  k1.delivery = DELIVERY_POST;
  k1.kind = CALLBACK_DRIVESTATUS;
  k1.window = 0x10001;
  k1.message = 0x464;
  k1.callback = 0x20002;
  k1.user_data = 77;
  // The 64-bit values have distinct halves to show word order: the low half comes first, so this
  // mask gives 1 at byte 32 and 0x80000000 at byte 36.
  k1.status1_mask = 0x8000000000000001ull;
  k1.status2_mask = 2;
  k1.status3_mask = 3;
  k1.status1_ref = 0x0123456789ABCDEFull;
  k1.status2_ref = 4;
  k1.status3_ref = 5;
  k1.media_instance_ref = 6;
  std::array<uint8_t, CallbackRegistration::kSize> b;
  b.fill(0xEE);
  k1.Encode(b);
  const std::pair<size_t, uint32_t> words[] = {
      {12, 0x10001}, {16, 0x464}, {20, 0}, {24, 0x20002}, {28, 77}, {32, 1}, {36, 0x80000000},
      {40, 2},       {44, 3},     {48, 0}, {52, 0},       {56, 0},  {60, 0}, {64, 0x89ABCDEF},
      {68, 0x01234567}, {72, 4},  {76, 5}, {80, 6},       {84, 0},  {100, 0}};
  for (auto [off, v] : words) EXPECT_EQ(platform::Get32(b.data(), off), v) << off;
  EXPECT_EQ(platform::Get16(b.data(), 0), 'E');
  EXPECT_EQ(platform::Get16(b.data(), 2), 1);
  EXPECT_EQ(platform::Get16(b.data(), 4), 1);
  EXPECT_EQ(CallbackRegistration::Decode(b), k1);

  // For this kind the bytes from 32 on have another meaning: the operation handle is at 32 and an
  // OpStatus starts at 64, which puts progress[6] at 64 + 36 = 100. The buffer still holds the
  // first record, so the zero expected at 36, where 0x80000000 was, proves that Encode clears what
  // this kind leaves unused.
  CallbackRegistration k2;
  k2.kind = CALLBACK_OPSTATUS;
  k2.op_handle = 0x00030001;
  k2.op_status_ref.state = OPSTATE_QUEUED;
  k2.op_status_ref.progress[6] = 99;
  k2.Encode(b);
  EXPECT_EQ(platform::Get32(b.data(), 32), 0x00030001u);
  EXPECT_EQ(platform::Get32(b.data(), 36), 0u);
  EXPECT_EQ(platform::Get16(b.data(), 64), OPSTATE_QUEUED);
  EXPECT_EQ(platform::Get32(b.data(), 100), 99u);
  EXPECT_EQ(CallbackRegistration::Decode(b), k2);
}

TEST(Records, MediaStatsAndMetricsLayout) {
  // The last value needs more than 32 bits, so a counter cut to its low word would read back as 0.
  MediaStats s{1, 2, 3, 4, 5, 0xF00000000ull};
  std::array<uint8_t, MediaStats::kSize> sb;
  sb.fill(0xEE);
  s.Encode(sb);
  EXPECT_EQ(platform::Get64(sb.data(), 8), 2u);
  EXPECT_EQ(platform::Get64(sb.data(), 40), 0xF00000000ull);
  EXPECT_EQ(platform::Get64(sb.data(), 48), 0u);
  EXPECT_EQ(MediaStats::Decode(sb), s);

  MediaMetrics m;
  m.block_size = 2048;
  m.frame_blocks = 32;
  m.data_end_address = 359847;
  // The word at byte 44 must survive a round trip like the named fields around it.
  m.filler44 = 0x41;
  std::array<uint8_t, MediaMetrics::kSize> mb;
  m.Encode(mb);
  EXPECT_EQ(platform::Get32(mb.data(), 0), 2048u);
  EXPECT_EQ(platform::Get32(mb.data(), 8), 32u);
  EXPECT_EQ(platform::Get32(mb.data(), 40), 359847u);
  EXPECT_EQ(platform::Get32(mb.data(), 44), 0x41u);
  EXPECT_EQ(MediaMetrics::Decode(mb), m);
}

// Any bytes decode without fault, and a decoded record re-encodes to the bytes its layout
// interprets.
TEST(Records, ArbitraryBytesDecodeAndReencodeStably) {
  // The fixed seed gives the same blocks on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::array<uint8_t, CallbackRegistration::kSize> b;
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    auto r = CallbackRegistration::Decode(b);
    std::array<uint8_t, CallbackRegistration::kSize> again;
    r.Encode(again);
    // Records are compared, not raw bytes, because positions that Encode writes as zero need not
    // match the random input.
    EXPECT_EQ(CallbackRegistration::Decode(again), r);
    std::array<uint8_t, OpStatus::kSize> ob;
    std::copy_n(b.begin(), ob.size(), ob.begin());
    auto s = OpStatus::Decode(ob);
    std::array<uint8_t, OpStatus::kSize> oagain;
    s.Encode(oagain);
    EXPECT_EQ(OpStatus::Decode(oagain), s);
  }
}

}  // namespace
}  // namespace host::control
