// Scenario tests of the emulated tape drive: records and filemarks, block positions, spacing,
// fixed and variable modes, partitions, the end of the tape and persistence of a cartridge.
#include "platform/storage/tape_drive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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
  // Loads the cartridge `name` (made with `blocks` x 2048 bytes when new) into a drive of the
  // model that `vendor` and `product` select (the default drive when empty).
  void Load(uint64_t blocks, const std::string& name = "tape.img", const std::string& vendor = "",
            const std::string& product = "") {
    target_.reset();
    DriveConfig drive_config;
    drive_config.kind = "tape";
    drive_config.image = dir_ + "/" + name;
    drive_config.blocks = blocks;
    drive_config.vendor = vendor;
    drive_config.product = product;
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
  Answer WriteFixed(uint32_t blocks, uint32_t length, uint8_t seed) {
    std::vector<uint8_t> data = Bytes(blocks * length, seed);
    return Send(*target_, {0x0A, 1, int(blocks >> 16), int(blocks >> 8 & 0xFF), int(blocks & 0xFF), 0},
                0, &data);
  }
  Answer ReadFixed(uint32_t blocks, uint32_t length) {
    return Send(*target_, {0x08, 1, int(blocks >> 16), int(blocks >> 8 & 0xFF), int(blocks & 0xFF), 0},
                blocks * length);
  }
  // LOCATE to `address`; `how` holds the BT (4), CP (2) and IMMED (1) bits.
  Answer Locate(uint32_t address, int how = 0, int partition = 0) {
    return Send(*target_, {0x2B, how, 0, int(address >> 24), int(address >> 16 & 0xFF),
                           int(address >> 8 & 0xFF), int(address & 0xFF), 0, partition, 0});
  }
  // READ POSITION in the form with logical object numbers, or with the drive's block addresses.
  Answer ReadPosition(bool device) {
    return Send(*target_, {0x34, device ? 1 : 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
  }
  TapeDrive* Drive() { return dynamic_cast<TapeDrive*>(target_.get()); }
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
  EXPECT_EQ(ms.data[4], 0x26);  // DDS-4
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
            std::vector<uint8_t>({0x00, 0x2E, 0x31}));
  ASSERT_TRUE(WriteVariable(Bytes(200000, 1)).Good());
  Answer cap = Send(*target_, {0x4D, 0, 0x71, 0, 0, 0, 0, 0, 36, 0}, 36);
  ASSERT_TRUE(cap.Good());
  ASSERT_EQ(cap.transferred, 36u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(GetBe16(cap.data.data(), 4 + 8 * i), i + 1);
    EXPECT_EQ(cap.data[4 + 8 * i + 3], 4);
  }
  // Kilobytes, as DDS drives report them: remaining in partition 0, then its size.
  EXPECT_EQ(GetBe32(cap.data.data(), 8), (4u * 1024 * 1024 - 200000) / 1024);
  EXPECT_EQ(GetBe32(cap.data.data(), 24), 4096u);
}

TEST_F(TapeTest, ArbitraryCommandsGetWellFormedAnswers) {
  const std::vector<uint8_t> known = {0x00, 0x01, 0x03, 0x05, 0x08, 0x0A, 0x10, 0x11, 0x12,
                                      0x15, 0x19, 0x1A, 0x1B, 0x1E, 0x2B, 0x34, 0x4D, 0x55, 0x5A};
  uint32_t seed = 777;
  testing::SendArbitraryCommands(*target_, known, 4000, &seed, [](ScsiRequest& r) {
    // Keep the cartridge loaded, and leave out the motions that take time (retension, the
    // long erase), which wait for the clock.
    if (r.cdb[0] == 0x1B) r.cdb[4] = static_cast<uint8_t>((r.cdb[4] | 0x01) & ~0x02);
    if (r.cdb[0] == 0x19) r.cdb[1] &= ~0x01;
    if (r.cdb[0] == 0x0A || r.cdb[0] == 0x08) r.cdb[2] = 0;  // modest transfers
  });
}

}  // namespace
}  // namespace platform::storage

namespace platform::storage {
namespace {

TEST_F(TapeTest, SetmarksAreSeenOnlyWhenReported) {
  ASSERT_TRUE(WriteVariable(Bytes(40, 1)).Good());
  ASSERT_TRUE(Send(*target_, {0x10, 0x02, 0, 0, 1, 0}).Good());  // a setmark
  ASSERT_TRUE(WriteVariable(Bytes(40, 2)).Good());
  ASSERT_TRUE(Filemarks(1).Good());
  ASSERT_TRUE(WriteVariable(Bytes(40, 3)).Good());
  ASSERT_TRUE(Rewind().Good());
  // Not reported: reads and block spacing pass the setmark as if it were not there.
  ASSERT_TRUE(ReadVariable(40).Good());
  Answer a = ReadVariable(40);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Bytes(40, 2));
  ASSERT_TRUE(Rewind().Good());
  EXPECT_TRUE(Space(0, 2).Good());
  EXPECT_EQ(Position(), 3u);
  // Reported (device configuration page, RSmk): a read stops after it with "setmark detected".
  std::vector<uint8_t> config(16, 0);
  config[0] = 0x10;
  config[1] = 0x0E;
  config[8] = 0x20;
  ASSERT_TRUE(SelectBlockLength(0, config).Good());
  ASSERT_TRUE(Rewind().Good());
  ASSERT_TRUE(ReadVariable(40).Good());
  a = ReadVariable(40);
  EXPECT_EQ(a.Code(), "0/00/03");
  EXPECT_TRUE(a.sense.filemark);
  EXPECT_EQ(Position(), 2u);
  ASSERT_TRUE(Rewind().Good());
  EXPECT_EQ(Space(1, 1).Code(), "0/00/03");  // spacing over filemarks stops at it as well
  // Spacing over setmarks counts them; the end of data ends the move.
  ASSERT_TRUE(Rewind().Good());
  EXPECT_TRUE(Space(4, 1).Good());
  EXPECT_EQ(Position(), 2u);
  a = Space(4, 1);
  EXPECT_EQ(a.Code(), "8/00/05");
  EXPECT_EQ(a.sense.info, 1u);
  // A fresh drive holding the cartridge finds the setmark again.
  Load(0);
  ASSERT_TRUE(Space(4, 1).Good());
  EXPECT_EQ(Position(), 2u);
}

// READ POSITION, LOCATE and the vendor block-address commands of each drive family: the
// logical object numbers, and the drive's own block addresses that skip the QIC formats'
// reference area and error-correction blocks.
TEST_F(TapeTest, PositionsInEachFamilysForms) {
  struct Case {
    const char* vendor;
    const char* product;
    uint32_t block;           // fixed block length written
    bool logical, device, vendor_commands;
    uint32_t address_at_30;   // the drive's address after 30 blocks
    uint32_t address_at_31;   // ... and after the filemark that follows them
  };
  const Case cases[] = {
      {"HP", "C5683A", 2048, true, true, false, 30, 31},
      {"WANGTEK", "5525ES SCSI", 1024, false, true, false, 30 + 16 + 2 * 2, 31 + 16 + 2 * 2},
      {"ARCHIVE", "VIPER 150  21531", 512, false, false, true, 30 + 2, 31 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    Load(200, std::string(c.vendor) + ".img", c.vendor, c.product);
    ASSERT_TRUE(SelectBlockLength(c.block).Good());
    ASSERT_TRUE(WriteFixed(30, c.block, 1).Good());
    ASSERT_TRUE(Filemarks(1).Good());
    ASSERT_TRUE(WriteFixed(5, c.block, 2).Good());
    auto address = [&](bool device) -> int64_t {
      Answer a = ReadPosition(device);
      if (!a.Good()) return -1;
      return GetBe32(a.data.data(), 4);
    };
    auto vendor_address = [&]() -> int64_t {
      Answer a = Send(*target_, {0x02, 0, 0, 0, 3, 0}, 3);
      if (!a.Good()) return -1;
      return (a.data[0] << 16) | (a.data[1] << 8) | a.data[2];
    };
    auto locate = [&](uint32_t to, bool device) {
      if (c.vendor_commands) {
        return Send(*target_, {0x0C, 0, int(to >> 16), int(to >> 8 & 0xFF), int(to & 0xFF), 0});
      }
      return Locate(to, device ? 4 : 0);
    };
    const bool device = !c.logical;
    ASSERT_TRUE(locate(c.vendor_commands ? c.address_at_30 : device ? c.address_at_30 : 30, device).Good());
    if (c.logical) {
      EXPECT_EQ(address(false), 30);
    } else {
      EXPECT_EQ(ReadPosition(false).Code(), "5/24/00");
    }
    if (c.device) {
      EXPECT_EQ(address(true), c.address_at_30);
    }
    if (c.vendor_commands) {
      EXPECT_EQ(vendor_address(), c.address_at_30);
      EXPECT_EQ(ReadPosition(true).Code(), "5/24/00");
    } else {
      EXPECT_EQ(Send(*target_, {0x02, 0, 0, 0, 3, 0}, 3).Code(), "5/20/00");
    }
    // The filemark is next: reading it moves one object on.
    Answer a = ReadFixed(1, c.block);
    EXPECT_EQ(a.Code(), "0/00/01");
    const int64_t after = c.vendor_commands ? vendor_address() : address(c.device);
    EXPECT_EQ(after, c.device || c.vendor_commands ? c.address_at_31 : 31);
    // Back to the start of the second file by the drive's address; the data follow.
    ASSERT_TRUE(locate(c.vendor_commands || device ? c.address_at_31 : 31, device).Good());
    a = ReadFixed(5, c.block);
    ASSERT_TRUE(a.Good()) << a.Code();
    EXPECT_EQ(a.data, Bytes(5 * c.block, 2));
  }
}

TEST_F(TapeTest, PartitionsOfSizesChosenByTheCaller) {
  Load(4096, "8mb.img");  // 8 MB
  // Medium partition page: IDP, sizes in megabytes, partition 1 of 2 MB.
  std::vector<uint8_t> page = {0x11, 0x0A, 1, 1, 0x20 | 0x10, 0x03, 0, 0, 0, 0, 0, 2};
  ASSERT_TRUE(SelectBlockLength(0, page).Good());
  Answer ms = Send(*target_, {0x1A, 0x08, 0x11, 0, 20, 0}, 20);
  EXPECT_EQ(ms.data[4 + 3], 1);
  EXPECT_EQ(GetBe16(ms.data.data(), 4 + 8), 6);
  EXPECT_EQ(GetBe16(ms.data.data(), 4 + 10), 2);
  Answer cap = Send(*target_, {0x4D, 0, 0x71, 0, 0, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(GetBe32(cap.data.data(), 4 + 8 * 2 + 4), 6u * 1024);  // maximum of partition 0, KB
  EXPECT_EQ(GetBe32(cap.data.data(), 4 + 8 * 3 + 4), 2u * 1024);  // of partition 1
  // Partition 1 reaches its own early warning and end.
  ASSERT_TRUE(Locate(0, 2, 1).Good());
  Answer a;
  int records = 0;
  for (; records < 100; ++records) {
    a = WriteVariable(Bytes(64 * 1024, 1));
    if (!a.Good()) break;
  }
  EXPECT_EQ(records, 31);
  EXPECT_EQ(a.Code(), "0/00/02");  // early warning, written
  EXPECT_TRUE(a.sense.eom);
  a = WriteVariable(Bytes(64 * 1024, 1));
  EXPECT_EQ(a.Code(), "d/00/02");
  cap = Send(*target_, {0x4D, 0, 0x71, 0, 0, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(GetBe32(cap.data.data(), 4 + 8 * 0 + 4), 6u * 1024);  // partition 0 untouched
  EXPECT_LT(GetBe32(cap.data.data(), 4 + 8 * 1 + 4), 64u);
  // A caller's partition as large as the tape is refused; FDP gives two halves.
  page[11] = 8;
  EXPECT_EQ(SelectBlockLength(0, page).Code(), "5/26/00");
  page[4] = 0x80;
  ASSERT_TRUE(SelectBlockLength(0, page).Good());
  ms = Send(*target_, {0x1A, 0x08, 0x11, 0, 20, 0}, 20);
  EXPECT_EQ(GetBe16(ms.data.data(), 4 + 10), 4);
}

TEST_F(TapeTest, PartitionCommandOfQicDrives) {
  Load(200, "qic.img", "WANGTEK", "5525ES SCSI");
  EXPECT_EQ(Send(*target_, {0x1A, 0x08, 0x11, 0, 148, 0}, 148).Code(), "5/24/00");
  ASSERT_TRUE(SelectBlockLength(1024).Good());
  ASSERT_TRUE(WriteFixed(3, 1024, 1).Good());
  ASSERT_TRUE(Send(*target_, {0x0D, 2, 0, 0, 0, 0}).Good());  // one partition: nothing changes
  ASSERT_TRUE(Send(*target_, {0x0D, 6, 0, 0, 0, 0}).Good());  // two, partition 1 in use
  uint8_t partition = 9;
  ReadPosition(true);
  Answer p = ReadPosition(true);
  partition = p.data[1];
  EXPECT_EQ(partition, 1);
  ASSERT_TRUE(WriteFixed(2, 1024, 2).Good());
  ASSERT_TRUE(Send(*target_, {0x0D, 10, 0, 0, 0, 0}).Good());  // partition 0
  EXPECT_EQ(ReadFixed(1, 1024).Code(), "8/00/05");             // made by the formatting
  ASSERT_TRUE(Send(*target_, {0x0D, 6, 0, 0, 0, 0}).Good());
  Answer a = ReadFixed(2, 1024);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Bytes(2048, 2));
  // Shown as one partition, partition 1 cannot be reached.
  ASSERT_TRUE(Send(*target_, {0x0D, 2, 0, 0, 0, 0}).Good());
  EXPECT_EQ(Locate(16, 4 | 2, 1).Code(), "5/24/00");
  EXPECT_EQ(Send(*target_, {0x0D, 3, 0, 0, 0, 0}).Code(), "5/24/00");
}

TEST_F(TapeTest, QicDensitiesAndBlockLengths) {
  Load(200, "qic.img", "WANGTEK", "5525ES SCSI");
  Answer ms = Send(*target_, {0x1A, 0, 0, 0, 12, 0}, 12);
  EXPECT_EQ(ms.data[4], 0x11);                 // QIC-525
  EXPECT_EQ(GetBe16(ms.data.data(), 10), 512);
  EXPECT_EQ(SelectBlockLength(0).Code(), "5/26/00");     // no variable blocks
  EXPECT_EQ(SelectBlockLength(2048).Code(), "5/26/00");  // nor blocks over 1024
  EXPECT_EQ(ReadVariable(512).Code(), "5/24/00");
  // An unwritten tape takes another density of the same physical format; a written one not.
  std::vector<uint8_t> p(12, 0);
  p[3] = 8;
  p[4] = 0x15;  // QIC-1000
  p[4 + 6] = 4;
  ASSERT_TRUE(Send(*target_, {0x15, 0x10, 0, 0, 12, 0}, 0, &p).Good());
  ASSERT_TRUE(WriteFixed(1, 1024, 1).Good());
  p[4] = 0x11;
  EXPECT_EQ(Send(*target_, {0x15, 0x10, 0, 0, 12, 0}, 0, &p).Code(), "5/26/00");
  p[4] = 0x7F;  // no change
  EXPECT_TRUE(Send(*target_, {0x15, 0x10, 0, 0, 12, 0}, 0, &p).Good());
  Load(0, "qic.img", "WANGTEK", "5525ES SCSI");
  ms = Send(*target_, {0x1A, 0, 0, 0, 12, 0}, 12);
  EXPECT_EQ(ms.data[4], 0x15);  // kept by the cartridge
}

TEST_F(TapeTest, WriteProtectedCartridge) {
  ASSERT_TRUE(WriteVariable(Bytes(100, 1)).Good());
  target_.reset();
  const std::string image = dir_ + "/tape.img";
  std::filesystem::permissions(image, std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_write |
                                          std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  Load(0);
  Answer ms = Send(*target_, {0x1A, 0, 0, 0, 12, 0}, 12);
  EXPECT_EQ(ms.data[2] & 0x80, 0x80);
  EXPECT_EQ(WriteVariable(Bytes(10, 1)).Code(), "7/27/00");
  EXPECT_EQ(Filemarks(1).Code(), "7/27/00");
  EXPECT_EQ(Send(*target_, {0x19, 0, 0, 0, 0, 0}).Code(), "7/27/00");
  Answer a = ReadVariable(100);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Bytes(100, 1));
}

TEST_F(TapeTest, MotionsTakeTimeOnTheClock) {
  // With the immediate bit the drive is NOT READY, becoming ready, until the retension is over.
  ASSERT_TRUE(Send(*target_, {0x1B, 1, 0, 0, 3, 0}).Good());
  EXPECT_EQ(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Code(), "2/04/01");
  clock_.Advance(TapeTiming{}.retension_ms);
  EXPECT_TRUE(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Good());
  // Without it the command itself takes that long.
  const Millis start = clock_.Now();
  std::thread mover([&] {
    while (clock_.Now() - start < TapeTiming{}.retension_ms) {
      if (!clock_.AdvanceToNextDeadline()) std::this_thread::yield();
    }
  });
  EXPECT_TRUE(Send(*target_, {0x1B, 0, 0, 0, 3, 0}).Good());
  mover.join();
  EXPECT_GE(clock_.Now() - start, TapeTiming{}.retension_ms);
}

TEST_F(TapeTest, TapeAlertFlags) {
  Drive()->RaiseTapeAlert(3);
  Drive()->RaiseTapeAlert(64);
  Answer a = Send(*target_, {0x4D, 0, 0x6E, 0, 0, 0, 0, 0x01, 0x44, 0}, 324);
  ASSERT_TRUE(a.Good());
  ASSERT_EQ(a.transferred, 324u);
  auto flag = [&](int n) { return a.data[4 + 5 * (n - 1) + 4]; };
  EXPECT_EQ(GetBe16(a.data.data(), 4 + 5 * 2), 3);
  EXPECT_EQ(flag(3), 1);
  EXPECT_EQ(flag(64), 1);
  EXPECT_EQ(flag(4), 0);
  a = Send(*target_, {0x4D, 0, 0x6E, 0, 0, 0, 0, 0x01, 0x44, 0}, 324);
  EXPECT_EQ(a.data[4 + 5 * 2 + 4], 0);  // reading cleared them
}

TEST_F(TapeTest, RemainingCapacityInTheSenseDataOfSonyDrives) {
  Load(2048, "sony.img", "SONY", "SDT-9000");  // 4 MB
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(WriteVariable(Bytes(256 * 1024, 1)).Good());
  Answer a = Send(*target_, {0x03, 0, 0, 0, 26, 0}, 26);
  ASSERT_EQ(a.transferred, 26u);
  EXPECT_EQ(GetBe16(a.data.data(), 23), 12);  // 3 MB in units of 256 KB
  EXPECT_EQ(Send(*target_, {0x4D, 0, 0x71, 0, 0, 0, 0, 0, 36, 0}, 36).Code(), "5/24/00");
}

// An ATAPI drive of the floppy-interface formats: the capabilities and geometry pages, sectors
// written in place, the write buffer, formatting track by track.
TEST_F(TapeTest, FormattedCartridgeOfAnAtapiDrive) {
  Load(0, "qic80.img", "HP", "T4000s");
  Answer inq = Send(*target_, {0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(inq.data[2], 0);
  Answer caps = Send(*target_, {0x1A, 0, 0x2A, 0, 32, 0}, 32);
  ASSERT_TRUE(caps.Good());
  const uint8_t* c = caps.data.data() + 12;
  EXPECT_EQ(c[0], 0x2A);
  EXPECT_EQ(c[4] & 0x03, 0x02);                // geometry page, writable
  EXPECT_EQ(GetBe16(c, 16), 128);              // 64 sectors of buffer in 512-byte units
  Answer geo = Send(*target_, {0x1A, 0, 0x2B, 0, 28, 0}, 28);
  ASSERT_TRUE(geo.Good());
  const uint8_t* g = geo.data.data() + 12;
  EXPECT_EQ(g[2], 15);                         // QIC-80
  EXPECT_EQ(g[5], 32);
  EXPECT_EQ(GetBe16(g, 6), 150);
  EXPECT_EQ(GetBe16(g, 8), 28);
  EXPECT_EQ(GetBe16(geo.data.data(), 10), 1024);
  // Segment 5 written, then rewritten in place.
  const uint32_t segment5 = 5 * 32;
  ASSERT_TRUE(Locate(segment5).Good());
  ASSERT_TRUE(WriteFixed(32, 1024, 1).Good());
  Answer pos = ReadPosition(false);
  EXPECT_EQ(GetBe32(pos.data.data(), 4), segment5 + 32);
  EXPECT_EQ((pos.data[13] << 16) | (pos.data[14] << 8) | pos.data[15], 32);  // in the buffer
  clock_.Advance(20);
  pos = ReadPosition(false);
  EXPECT_EQ(pos.data[15], 12);
  ASSERT_TRUE(Send(*target_, {0x10, 1, 0, 0, 0, 0}).Good());  // write the buffer out
  EXPECT_EQ(ReadPosition(false).data[15], 0);
  ASSERT_TRUE(Locate(segment5 + 4).Good());
  ASSERT_TRUE(WriteFixed(2, 1024, 9).Good());
  ASSERT_TRUE(Locate(segment5).Good());
  Answer a = ReadFixed(32, 1024);
  ASSERT_TRUE(a.Good());
  std::vector<uint8_t> expect = Bytes(32 * 1024, 1);
  const std::vector<uint8_t> patch = Bytes(2048, 9);
  std::copy(patch.begin(), patch.end(), expect.begin() + 4 * 1024);
  EXPECT_EQ(a.data, expect);
  // Format mode (geometry page byte 15 bit 1): ERASE formats the track at the position.
  std::vector<uint8_t> sel(4 + 8 + 16, 0);
  sel[3] = 8;
  sel[4 + 6] = 4;  // 1024-byte blocks
  std::copy(g, g + 16, sel.begin() + 12);
  sel[12 + 15] = 0x02;
  ASSERT_TRUE(Send(*target_, {0x15, 0, 0, 0, int(sel.size()), 0}, 0, &sel).Good());
  ASSERT_TRUE(Locate(0).Good());
  ASSERT_TRUE(Send(*target_, {0x19, 0x02, 0, 0, 0, 0}).Good());
  EXPECT_EQ(Send(*target_, {0x00, 0, 0, 0, 0, 0}).Code(), "2/04/01");
  clock_.Advance(TapeTiming{}.format_track_ms);
  ASSERT_TRUE(Locate(segment5).Good());
  a = ReadFixed(1, 1024);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(Space(0, 1).Code(), "5/20/00");  // no marks or spacing on a formatted tape
}

}  // namespace
}  // namespace platform::storage
