// The block device over the real block I/O layer and a scripted optical layer with an
// append-only medium: packets gathered per write unit, reads of data still in memory, packets
// moved after failed writes with their owners told, and the bounded number of moves.
#include "udf/append/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/drive.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"

namespace udf::append {
namespace {

namespace s1 = host::status1;
constexpr uint32_t kBlock = 2048;
constexpr uint64_t kAppendMedium = s1::PHYSMOUNTED | s1::PHYSFORMATTED | s1::FIXEDCAPACITY |
                                   s1::PHYSREADABLE | s1::PHYSWRITABLE | s1::APPENDONLY |
                                   s1::WRITEONCE | s1::SESSIONS;

// The formatter's side: an allocator at the append point and a log of what was reported.
struct Hooks : DeviceHooks {
  uint32_t next = 0;
  struct Move {
    uint32_t usage, key, value, from, to, count;
  };
  std::vector<Move> moves;
  std::vector<Move> failures;
  std::vector<uint32_t> adopted;
  bool AllocateRelocation(uint32_t count, uint32_t* block) override {
    *block = next;
    next += count;
    return true;
  }
  void AdoptAppendAddress(uint32_t block) override {
    adopted.push_back(block);
    next = block;
  }
  void SkipTo(uint32_t block) override { next = std::max(next, block); }
  bool MoveBlocks(uint32_t usage, uint32_t key, uint32_t value, uint32_t from, uint32_t to,
                  uint32_t count, uint8_t*) override {
    moves.push_back({usage, key, value, from, to, count});
    return true;
  }
  void WriteFailed(uint32_t usage, uint32_t key, uint32_t value, uint32_t count,
                   bool) override {
    failures.push_back({usage, key, value, 0, 0, count});
  }
};

std::vector<uint8_t> Blocks(uint32_t count, uint8_t seed) {
  std::vector<uint8_t> v(size_t{count} * kBlock);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i / kBlock * 3 + i);
  return v;
}

class DeviceTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(io::PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
    drive_ = host::AttachDrive('G', 0);
    ASSERT_NE(drive_, nullptr);
    NewLayer().Attach(drive_);
  }
  void TearDown() override {
    if (device_) device_->Release();
    host::ReleaseAllDrives();
    optical_.reset();
    io::PoolShutdown();
    HostTest::TearDown();
  }
  void Bind(uint32_t packet_blocks, uint64_t status1 = kAppendMedium) {
    host::testing::FakeLayer::Get().status1 = status1;
    optical_ = std::make_unique<io::testing::FakeOptical>(kBlock, packet_blocks, 4096);
    optical_->append_only = true;
    ASSERT_TRUE(optical_->Publish(drive_));
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    uint32_t flags = 0;
    ASSERT_EQ(io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr), 4);
    device_ = BlockDevice::Create(drive_);
    ASSERT_NE(device_, nullptr);
    device_->SetHooks(&hooks_);
  }
  std::vector<io::testing::FakeOptical::Logged> Writes() {
    std::vector<io::testing::FakeOptical::Logged> out;
    for (auto& l : optical_->Log()) {
      if (l.op == io::testing::FakeOptical::kWrite) out.push_back(l);
    }
    return out;
  }
  const uint8_t* OnMedium(uint32_t block) { return optical_->medium().data() + size_t{block} * kBlock; }

  host::DriveHandle drive_ = nullptr;
  std::unique_ptr<io::testing::FakeOptical> optical_;
  BlockDevice* device_ = nullptr;
  Hooks hooks_;
};

TEST_F(DeviceTest, WriteUnitIsTheSmallestPowerOfTwoOfPacketsAbove32K) {
  struct Case {
    uint32_t packet_blocks, unit;
  } cases[] = {{32, 1}, {1, 32}, {16, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet_blocks);
    Bind(c.packet_blocks);
    EXPECT_EQ(device_->packet_blocks(), c.packet_blocks);
    EXPECT_EQ(device_->write_unit(), c.unit);
    device_->Release();
    device_ = nullptr;
    drive_->Unmount(drive_, 0);
  }
}

TEST_F(DeviceTest, NoBlockLayerOrNoReadableMediumGivesNoDevice) {
  EXPECT_EQ(BlockDevice::Create(drive_), nullptr);
  Bind(16);
  device_->Release();
  device_ = nullptr;
  host::testing::FakeLayer::Get().status1 = kAppendMedium & ~s1::PHYSREADABLE;
  EXPECT_EQ(BlockDevice::Create(drive_), nullptr);
}

TEST_F(DeviceTest, WritesGoOutInWholeUnitsAndReadBackBeforeAndAfter) {
  Bind(16);
  auto data = Blocks(40, 1);
  ASSERT_TRUE(device_->WriteOwned(0, 40, data.data(), kUsageFileData, 7, 0));
  // The first unit (32 blocks) was full and is on its way; the rest waits in memory.
  EXPECT_TRUE(device_->HasUnwrittenChanges());
  EXPECT_TRUE(device_->WritesBeyond(38));
  EXPECT_FALSE(device_->WritesBeyond(39));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(device_->Read(0, 40, back.data()));
  EXPECT_EQ(back, data);
  device_->WaitIdle(true);
  EXPECT_FALSE(device_->HasUnwrittenChanges());
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].block, 0u);
  EXPECT_EQ(writes[0].count, 32u);
  EXPECT_EQ(writes[1].block, 32u);
  EXPECT_EQ(writes[1].count, 16u);  // whole packets, the unwritten tail as zeros
  EXPECT_EQ(std::memcmp(OnMedium(0), data.data(), data.size()), 0);
  std::fill(back.begin(), back.end(), 0);
  ASSERT_TRUE(device_->Read(0, 40, back.data()));
  EXPECT_EQ(back, data);
  EXPECT_TRUE(hooks_.moves.empty());
  EXPECT_TRUE(hooks_.failures.empty());
}

// Recorded packets join the list of recorded ranges (touching packets as one range), and
// reads sized by the list give the recorded bytes anywhere in the range.
TEST_F(DeviceTest, RecordedPacketsSizeLaterReads) {
  Bind(16);
  auto data = Blocks(40, 9);
  ASSERT_TRUE(device_->WriteOwned(0, 40, data.data(), kUsageFileData, 7, 0));
  device_->WaitIdle(true);
  using R = WrittenRangeList::Range;
  EXPECT_EQ(device_->written_ranges().ranges(), (std::vector<R>{{0, 48}}));
  struct Case {
    uint32_t block;
  } cases[] = {{38}, {5}, {33}, {0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    std::vector<uint8_t> back(kBlock);
    ASSERT_TRUE(device_->Read(c.block, 1, back.data()));
    EXPECT_EQ(std::memcmp(back.data(), data.data() + size_t{c.block} * kBlock, kBlock), 0);
  }
}

TEST_F(DeviceTest, FailedPacketMovesToTheAppendPointWithItsOwnersRepaired) {
  Bind(16);
  optical_->bad_write_blocks = {40};
  hooks_.next = 32;
  auto fixed = Blocks(32, 5);
  auto file = Blocks(16, 9);
  ASSERT_TRUE(device_->Write(0, 32, fixed.data(), kUsageFixed));
  ASSERT_TRUE(device_->WriteOwned(32, 8, file.data(), kUsageFileData, 7, 100));
  ASSERT_TRUE(device_->WriteOwned(40, 8, file.data() + 8 * kBlock, kUsageVirtual, 50, 0));
  device_->WaitIdle(true);
  EXPECT_EQ(device_->waiting_reissue(), 1u);
  // The waiting packet lands beyond whatever is written now.
  EXPECT_TRUE(device_->WritesBeyond(1000));
  for (int round = 0; round < 4 && device_->waiting_reissue(); ++round) {
    EXPECT_TRUE(device_->ProcessReissues(true));
    device_->WaitIdle(false);
  }
  EXPECT_EQ(device_->waiting_reissue(), 0u);
  EXPECT_FALSE(device_->WritesBeyond(56));
  // Eight blocks reached the medium before the bad one: the packet goes after them, and when
  // nothing at all could be written at the new place, one block further.
  EXPECT_EQ(hooks_.adopted, (std::vector<uint32_t>{40, 41}));
  ASSERT_EQ(hooks_.moves.size(), 4u);
  const Hooks::Move& file_move = hooks_.moves[2];
  EXPECT_EQ(file_move.usage, kUsageFileData);
  EXPECT_EQ(file_move.key, 7u);
  EXPECT_EQ(file_move.value, 100u);
  EXPECT_EQ(file_move.from, 40u);
  EXPECT_EQ(file_move.to, 41u);
  EXPECT_EQ(file_move.count, 8u);
  EXPECT_EQ(hooks_.moves[0].from, 32u);
  EXPECT_EQ(hooks_.moves[3].usage, kUsageVirtual);
  EXPECT_EQ(hooks_.moves[3].key, 50u);
  EXPECT_EQ(hooks_.moves[3].to, 49u);
  EXPECT_EQ(std::memcmp(OnMedium(41), file.data(), file.size()), 0);
  std::vector<uint8_t> back(file.size());
  ASSERT_TRUE(device_->Read(41, 16, back.data()));
  EXPECT_EQ(back, file);
  EXPECT_TRUE(hooks_.failures.empty());
}

TEST_F(DeviceTest, PacketGivenUpAfterEightMovesAndFixedDataNeverMoves) {
  struct Case {
    uint32_t usage;
    uint32_t writes;  // attempts that reach the layer
  } cases[] = {{kUsageFileData, 1 + kReissueBudget}, {kUsageFixed, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    Bind(16);
    for (uint32_t b = 0; b < 4096; ++b) optical_->bad_write_blocks.insert(b);
    auto data = Blocks(16, 3);
    ASSERT_TRUE(device_->WriteOwned(0, 16, data.data(), c.usage, 9, 0));
    device_->WaitIdle(true);
    for (int round = 0; round < 20 && (device_->waiting_reissue() || device_->outstanding());
         ++round) {
      device_->WaitIdle(true);
      device_->ProcessReissues(true);
    }
    EXPECT_EQ(Writes().size(), c.writes);
    ASSERT_EQ(hooks_.failures.size(), 1u);
    EXPECT_EQ(hooks_.failures[0].usage, c.usage);
    EXPECT_EQ(hooks_.failures[0].count, 16u);
    EXPECT_EQ(device_->lost_packets(), 1u);
    hooks_ = Hooks{};
    device_->Release();
    device_ = nullptr;
    drive_->Unmount(drive_, 0);
  }
}

// A passing condition (the drive answers "try again") sends the same packet to the same place
// a bounded number of times; past the bound the packet counts as failed and moves on.
TEST_F(DeviceTest, RetryableFailuresAreResentAtTheSamePlaceABoundedNumberOfTimes) {
  struct Case {
    uint32_t failures;    // retryable failures in a row
    uint32_t same_place;  // writes of the packet at its first place
    bool moved;
  } cases[] = {{3, 4, false}, {kRetryLimit, kRetryLimit + 1, false},
               {kRetryLimit + 1, kRetryLimit + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    Bind(16);
    hooks_ = Hooks{};
    hooks_.next = 32;
    optical_->retryable_write_failures = c.failures;
    auto data = Blocks(32, 4);
    ASSERT_TRUE(device_->WriteOwned(0, 32, data.data(), kUsageFileData, 3, 0));
    device_->WaitIdle(true);
    for (int round = 0; round < 4 && (device_->waiting_reissue() || device_->outstanding());
         ++round) {
      device_->ProcessReissues(true);
      device_->WaitIdle(false);
    }
    EXPECT_EQ(device_->waiting_reissue(), 0u);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), c.same_place + (c.moved ? 1 : 0));
    for (uint32_t i = 0; i < c.same_place; ++i) EXPECT_EQ(writes[i].block, 0u) << i;
    uint32_t at = 0;
    if (c.moved) {
      ASSERT_FALSE(hooks_.moves.empty());
      at = hooks_.moves[0].to;
      EXPECT_NE(at, 0u);
      EXPECT_EQ(writes.back().block, at);
    } else {
      EXPECT_TRUE(hooks_.moves.empty());
    }
    EXPECT_TRUE(hooks_.failures.empty());
    EXPECT_EQ(std::memcmp(OnMedium(at), data.data(), data.size()), 0);
    device_->Release();
    device_ = nullptr;
    drive_->Unmount(drive_, 0);
  }
}

TEST_F(DeviceTest, PendingFileBlockIsClaimedUntilItsPacketIsWrittenAndDisownedBlocksDoNotMove) {
  Bind(16);
  auto data = Blocks(4, 2);
  ASSERT_TRUE(device_->WriteOwned(10, 4, data.data(), kUsageFileData, 3, 20));
  uint32_t block = 0;
  EXPECT_TRUE(device_->ClaimPendingWrite(3, 22, &block));
  EXPECT_EQ(block, 12u);
  EXPECT_FALSE(device_->ClaimPendingWrite(3, 24, &block));
  EXPECT_FALSE(device_->ClaimPendingWrite(4, 22, &block));
  // Blocks the file no longer owns move as filler when their packet fails.
  device_->DisownFileBlocks(3, 20, 2);
  EXPECT_FALSE(device_->ClaimPendingWrite(3, 21, &block));
  optical_->bad_write_blocks = {10};
  hooks_.next = 26;
  device_->WaitIdle(true);
  device_->ProcessReissues(true);
  device_->WaitIdle(false);
  ASSERT_EQ(hooks_.moves.size(), 1u);
  EXPECT_EQ(hooks_.moves[0].value, 22u);
  EXPECT_EQ(hooks_.moves[0].count, 2u);
}

}  // namespace
}  // namespace udf::append
