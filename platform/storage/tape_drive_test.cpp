// Scenario tests of the emulated tape drive: records and filemarks, block positions, spacing,
// fixed and variable modes, partitions, the end of the tape and persistence of a cartridge.
#include "platform/storage/tape_drive.h"

#include <gtest/gtest.h>

#include "platform/core/bytes.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/test_support.h"

namespace platform::storage {
namespace {

using testing::Answer;
using testing::Send;

std::vector<uint8_t> Bytes(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 3);
  return v;
}

class TapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    Load(100);
  }
  void Load(uint64_t blocks, const std::string& name = "tape.img") {
    target_.reset();
    DriveConfig drive_config;
    drive_config.kind = "tape";
    drive_config.image = dir_ + "/" + name;
    drive_config.blocks = blocks;
    OpenedDrive d = OpenDrive(drive_config);
    ASSERT_TRUE(d) << d.error;
    target_ = std::move(d.target);
    EXPECT_EQ(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Code(), "6/28/00");
    EXPECT_TRUE(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Good());
  }
  Answer WriteVariable(const std::vector<uint8_t>& data) {
    uint32_t n = static_cast<uint32_t>(data.size());
    return Send(*target_, {0x0A, 0, int(n >> 16), int(n >> 8 & 0xFF), int(n & 0xFF), 0}, 0, &data);
  }
  Answer ReadVariable(uint32_t n, bool sili = false) {
    return Send(*target_, {0x08, sili ? 2 : 0, int(n >> 16), int(n >> 8 & 0xFF), int(n & 0xFF), 0},
                n);
  }
  Answer Filemarks(int n) { return Send(*target_, {0x10, 0, 0, 0, n, 0}); }
  Answer Space(int code, int32_t count) {
    uint32_t c = static_cast<uint32_t>(count) & 0xFFFFFF;
    return Send(*target_, {0x11, code, int(c >> 16), int(c >> 8 & 0xFF), int(c & 0xFF), 0});
  }
  Answer Rewind() { return Send(*target_, {0x01, 0, 0, 0, 0, 0}); }
  uint32_t Position(uint8_t* partition = nullptr) {
    Answer a = Send(*target_, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
    EXPECT_TRUE(a.Good()) << a.Code();
    if (partition != nullptr) *partition = a.data[1];
    return GetBe32(a.data.data(), 4);
  }
  Answer SelectBlockLength(uint32_t length, std::vector<uint8_t> page = {}) {
    std::vector<uint8_t> p(12, 0);
    p[2] = 0x10;
    p[3] = 8;
    p[4 + 5] = static_cast<uint8_t>(length >> 16);
    p[4 + 6] = static_cast<uint8_t>(length >> 8);
    p[4 + 7] = static_cast<uint8_t>(length);
    p.insert(p.end(), page.begin(), page.end());
    return Send(*target_, {0x15, 0x10, 0, 0, int(p.size()), 0}, 0, &p);
  }

  std::string dir_;
  std::unique_ptr<ScsiTarget> target_;
  VirtualClock clock_;
  ScopedClock scoped_{clock_};
};

TEST_F(TapeTest, RecordsFilemarksAndEndOfData) {
  Answer inq = Send(*target_, {0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(inq.data[0], 0x01);
  ASSERT_TRUE(WriteVariable(Bytes(1000, 1)).Good());
  ASSERT_TRUE(WriteVariable(Bytes(300, 2)).Good());
  ASSERT_TRUE(Filemarks(1).Good());
  ASSERT_TRUE(WriteVariable(Bytes(50, 3)).Good());
  EXPECT_EQ(Position(), 4u);
  ASSERT_TRUE(Rewind().Good());
  EXPECT_EQ(Position(), 0u);
  Answer a = ReadVariable(1000);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Bytes(1000, 1));
  // A longer request reads the short record with ILI; the information is requested - actual.
  a = ReadVariable(512);
  EXPECT_EQ(a.Code(), "0/00/00");
  EXPECT_TRUE(a.sense.ili);
  EXPECT_EQ(static_cast<int32_t>(a.sense.info), 212);
  EXPECT_EQ(a.data, Bytes(300, 2));
  // The filemark stops a read and is passed.
  a = ReadVariable(512);
  EXPECT_EQ(a.Code(), "0/00/01");
  EXPECT_TRUE(a.sense.filemark);
  EXPECT_EQ(a.transferred, 0u);
  // A shorter request than the record: ILI with a negative residue; suppressed never.
  a = ReadVariable(20, true);
  EXPECT_TRUE(a.sense.ili);
  EXPECT_EQ(static_cast<int32_t>(a.sense.info), -30);
  EXPECT_EQ(a.transferred, 20u);
  a = ReadVariable(512);
  EXPECT_EQ(a.Code(), "8/00/05");
  EXPECT_EQ(a.sense.info, 512u);
  // Writing in the middle cuts everything after it.
  ASSERT_TRUE(Rewind().Good());
  ASSERT_TRUE(Space(0, 1).Good());
  ASSERT_TRUE(WriteVariable(Bytes(10, 9)).Good());
  EXPECT_EQ(ReadVariable(10).Code(), "8/00/05");
  ASSERT_TRUE(Send(*target_, {0x2B, 0, 0, 0, 0, 0, 1, 0, 0, 0}).Good());  // LOCATE 1
  a = ReadVariable(10);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Bytes(10, 9));
}

TEST_F(TapeTest, SpacingOverBlocksAndFilemarks) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteVariable(Bytes(100, 1)).Good());
  ASSERT_TRUE(Filemarks(1).Good());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(WriteVariable(Bytes(100, 2)).Good());
  ASSERT_TRUE(Filemarks(1).Good());  // objects: b b b F b b F
  ASSERT_TRUE(Rewind().Good());
  struct Step {
    int code;
    int32_t count;
    const char* result;
    int32_t residue;
    uint32_t position;
  };
  const Step steps[] = {
      {0, 2, "good", 0, 2},      {0, 5, "0/00/01", 4, 4},   {1, 1, "good", 0, 7},
      {1, -1, "good", 0, 6},     {0, -3, "0/00/01", -1, 3}, {1, -2, "0/00/04", 2, 0},
      {1, 3, "8/00/05", 1, 7},   {3, 0, "good", 0, 7},      {0, -1, "0/00/01", -1, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "space " << s.code << " " << s.count);
    Answer a = Space(s.code, s.count);
    EXPECT_EQ(a.Code(), s.result);
    if (!a.Good()) {
      EXPECT_EQ(static_cast<int32_t>(a.sense.info), s.residue);
    }
    EXPECT_EQ(Position(), s.position);
  }
}

TEST_F(TapeTest, FixedBlockMode) {
  // Fixed mode needs a block length.
  std::vector<uint8_t> two(1024);
  EXPECT_EQ(Send(*target_, {0x0A, 1, 0, 0, 2, 0}, 0, &two).Code(), "5/24/00");
  ASSERT_TRUE(SelectBlockLength(512).Good());
  Answer ms = Send(*target_, {0x1A, 0, 0, 0, 12, 0}, 12);
  EXPECT_EQ(ms.data[3], 8);
  EXPECT_EQ(ms.data[4], TapeDrive::kDensity);
  EXPECT_EQ(GetBe16(ms.data.data(), 10), 512);
  std::vector<uint8_t> data = Bytes(3 * 512, 7);
  ASSERT_TRUE(Send(*target_, {0x0A, 1, 0, 0, 3, 0}, 0, &data).Good());
  ASSERT_TRUE(Filemarks(1).Good());
  ASSERT_TRUE(Rewind().Good());
  Answer a = Send(*target_, {0x08, 1, 0, 0, 5, 0}, 5 * 512);
  EXPECT_EQ(a.Code(), "0/00/01");
  EXPECT_EQ(a.sense.info, 2u);  // two blocks not read
  EXPECT_EQ(a.transferred, 3 * 512u);
  a.data.resize(3 * 512);
  EXPECT_EQ(a.data, data);
  // A variable record read in fixed mode of another length: ILI.
  ASSERT_TRUE(SelectBlockLength(0).Good());
  ASSERT_TRUE(WriteVariable(Bytes(700, 1)).Good());
  ASSERT_TRUE(Space(0, -1).Good());
  ASSERT_TRUE(SelectBlockLength(512).Good());
  a = Send(*target_, {0x08, 1, 0, 0, 1, 0}, 512);
  EXPECT_TRUE(a.sense.ili);
  EXPECT_EQ(a.sense.info, 1u);
}

TEST_F(TapeTest, TwoPartitions) {
  ASSERT_TRUE(WriteVariable(Bytes(64, 1)).Good());
  // Medium partition page: one additional partition, select data partitions.
  std::vector<uint8_t> page = {0x11, 0x08, 1, 1, 0x40, 0x03, 0, 0, 0, 0};
  ASSERT_TRUE(SelectBlockLength(0, page).Good());
  Answer ms = Send(*target_, {0x1A, 0x08, 0x11, 0, 20, 0}, 20);
  EXPECT_EQ(ms.data[4 + 3], 1);
  ASSERT_TRUE(Rewind().Good());
  EXPECT_EQ(ReadVariable(64).Code(), "8/00/05");  // partitioning erased the tape
  ASSERT_TRUE(WriteVariable(Bytes(64, 2)).Good());
  ASSERT_TRUE(Send(*target_, {0x2B, 0x02, 0, 0, 0, 0, 0, 0, 1, 0}).Good());  // partition 1
  uint8_t partition = 0;
  EXPECT_EQ(Position(&partition), 0u);
  EXPECT_EQ(partition, 1);
  ASSERT_TRUE(WriteVariable(Bytes(32, 3)).Good());
  EXPECT_EQ(Send(*target_, {0x2B, 0x02, 0, 0, 0, 0, 0, 0, 2, 0}).Code(), "5/24/00");
  ASSERT_TRUE(Send(*target_, {0x2B, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}).Good());
  Answer a = ReadVariable(64);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Bytes(64, 2));
  // The cartridge keeps both partitions in another drive.
  Load(0);
  ASSERT_TRUE(Send(*target_, {0x2B, 0x02, 0, 0, 0, 0, 0, 0, 1, 0}).Good());
  a = ReadVariable(32);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Bytes(32, 3));
}

TEST_F(TapeTest, EarlyWarningOverflowAndInjectedErrors) {
  Load(0);  // the cartridge made by SetUp: 100 x 2048 bytes
  auto* drive = dynamic_cast<TapeDrive*>(target_.get());
  ASSERT_NE(drive, nullptr);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(WriteVariable(Bytes(20000, 1)).Good());
  Answer a = WriteVariable(Bytes(23000, 1));  // into the early-warning zone: written
  EXPECT_EQ(a.Code(), "0/00/02");
  EXPECT_TRUE(a.sense.eom);
  a = WriteVariable(Bytes(10000, 1));  // past the end: nothing written
  EXPECT_EQ(a.Code(), "d/00/02");
  EXPECT_EQ(a.sense.info, 10000u);
  EXPECT_EQ(Position(), 10u);
  ASSERT_TRUE(Rewind().Good());
  drive->faults().FailWriteAt(0, false);
  a = WriteVariable(Bytes(100, 1));
  EXPECT_EQ(a.Code(), "3/0c/00");
  EXPECT_TRUE(WriteVariable(Bytes(100, 1)).Good());
  drive->faults().NotReadyFor(100);
  EXPECT_EQ(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Code(), "2/04/01");
  clock_.Advance(100);
  // Unloading leaves no cartridge until it is loaded again.
  ASSERT_TRUE(Send(*target_, {0x1B, 0, 0, 0, 0, 0}).Good());
  EXPECT_EQ(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Code(), "2/3a/00");
  ASSERT_TRUE(Send(*target_, {0x1B, 0, 0, 0, 1, 0}).Good());
  EXPECT_EQ(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Code(), "6/28/00");
  EXPECT_TRUE(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Good());
}

TEST_F(TapeTest, CapacityLogPage) {
  Load(2048, "4mb.img");
  Answer list = Send(*target_, {0x4D, 0, 0x40, 0, 0, 0, 0, 0, 68, 0}, 68);
  ASSERT_TRUE(list.Good());
  EXPECT_EQ(std::vector<uint8_t>(list.data.begin() + 4, list.data.end()),
            std::vector<uint8_t>({0x00, 0x31}));
  ASSERT_TRUE(WriteVariable(Bytes(200000, 1)).Good());
  Answer cap = Send(*target_, {0x4D, 0, 0x71, 0, 0, 0, 0, 0, 36, 0}, 36);
  ASSERT_TRUE(cap.Good());
  ASSERT_EQ(cap.transferred, 36u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(GetBe16(cap.data.data(), 4 + 8 * i), i + 1);
    EXPECT_EQ(cap.data[4 + 8 * i + 3], 4);
  }
  EXPECT_EQ(GetBe32(cap.data.data(), 8), 3u);   // megabytes remaining in partition 0
  EXPECT_EQ(GetBe32(cap.data.data(), 24), 4u);  // its size
}

TEST_F(TapeTest, ArbitraryCommandsGetWellFormedAnswers) {
  const std::vector<uint8_t> known = {0x00, 0x01, 0x03, 0x05, 0x08, 0x0A, 0x10, 0x11, 0x12,
                                      0x15, 0x19, 0x1A, 0x1B, 0x1E, 0x2B, 0x34, 0x4D, 0x55, 0x5A};
  uint32_t seed = 777;
  testing::SendArbitraryCommands(*target_, known, 4000, &seed, [](ScsiRequest& r) {
    if (r.cdb[0] == 0x1B) r.cdb[4] |= 0x01;  // keep the cartridge loaded
    if (r.cdb[0] == 0x0A || r.cdb[0] == 0x08) r.cdb[2] = 0;  // modest transfers
  });
}

}  // namespace
}  // namespace platform::storage
