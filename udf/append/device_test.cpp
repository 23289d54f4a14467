// The block device over the real block I/O layer and a scripted optical layer with an
// append-only medium: packets gathered per write unit, reads of data still in memory, packets
// moved after failed writes with their owners told, and the bounded number of moves; sector
// buffers: views keeping their packets, packets written once their views are let go, views of
// one owner merged, and the read cache's slots holding and letting go of packets.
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

// A packet of a large write unit that holds only a few blocks moves with just those blocks:
// the allocator's next block lies right after them, and a write there, while the moved packet
// is still on its way to the medium, makes a packet of its own.
TEST_F(DeviceTest, MovedPartPacketLeavesTheBlocksAfterItToTheNextWrite) {
  Bind(1);
  ASSERT_EQ(device_->write_unit(), 32u);
  optical_->bad_write_blocks = {0};
  auto first = Blocks(12, 6);
  ASSERT_TRUE(device_->WriteOwned(0, 12, first.data(), kUsageFileData, 4, 0));
  device_->WaitIdle(true);
  ASSERT_EQ(device_->waiting_reissue(), 1u);
  optical_->bad_write_blocks.clear();
  ASSERT_TRUE(device_->ProcessReissues(false));
  ASSERT_EQ(hooks_.moves.size(), 1u);
  const uint32_t moved_to = hooks_.moves[0].to;
  EXPECT_EQ(hooks_.next, moved_to + 12);
  auto second = Blocks(4, 8);
  ASSERT_TRUE(device_->WriteOwned(hooks_.next, 4, second.data(), kUsageFileData, 5, 0));
  device_->WaitIdle(true);
  EXPECT_EQ(device_->waiting_reissue(), 0u);
  EXPECT_TRUE(hooks_.failures.empty());
  EXPECT_EQ(std::memcmp(OnMedium(moved_to), first.data(), first.size()), 0);
  EXPECT_EQ(std::memcmp(OnMedium(moved_to + 12), second.data(), second.size()), 0);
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

// ---- sector buffers ----

// The views of a packet that record whose blocks they are (the reading view excluded).
struct ViewRecord {
  uint32_t first, count, usage, key, value;
  bool operator==(const ViewRecord&) const = default;
};
std::vector<ViewRecord> RecordsBeside(const SectorBuffer* reader) {
  std::vector<ViewRecord> out;
  for (const SectorBuffer* v : reader->parent()->views()) {
    if (v == reader) continue;
    out.push_back({v->first_block(), v->block_count(), v->usage(), v->key(), v->value()});
  }
  return out;
}

// Four recorded write units of 32 blocks each; reads of them make one read packet per unit.
class ReadCacheTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Bind(16);
    base_references_ = io::PoolGetTotals().references;
    data_ = Blocks(128, 11);
    ASSERT_TRUE(device_->WriteOwned(0, 128, data_.data(), kUsageFileData, 5, 0));
    device_->WaitIdle(true);
    ASSERT_FALSE(device_->HasUnwrittenChanges());
  }
  // A view of the block, checked against what was written.
  SectorBuffer* View(uint32_t block) {
    uint32_t bytes = 0;
    SectorBuffer* v = device_->GetReadBuffer(block, kUsageFixed, 0, &bytes);
    EXPECT_NE(v, nullptr);
    if (!v) return nullptr;
    // The view runs to the end of its write unit.
    EXPECT_EQ(bytes, (32 - block % 32) * kBlock);
    CheckBytes(v, block);
    return v;
  }
  void CheckBytes(const SectorBuffer* v, uint32_t block) {
    std::vector<uint8_t> back(kBlock);
    ASSERT_TRUE(v->ReadBytes(0, kBlock, back.data()));
    EXPECT_EQ(std::memcmp(back.data(), data_.data() + size_t{block} * kBlock, kBlock), 0) << block;
  }
  // Once the device is gone every buffer it took from the pool is back.
  void ExpectNoBuffersHeld() {
    device_->Release();
    device_ = nullptr;
    EXPECT_EQ(io::PoolGetTotals().references, base_references_);
  }
  uint32_t base_references_ = 0;
  std::vector<uint8_t> data_;
};

TEST_F(ReadCacheTest, ViewKeepsItsPacketAndBytesAfterTheCacheLetsItGo) {
  SectorBuffer* a = View(3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->parent()->references(), 2u);  // the cache slot and the view
  // Reading beyond the view's packet fails; within it the bytes are there.
  std::vector<uint8_t> big(30 * kBlock);
  EXPECT_FALSE(a->ReadBytes(0, 30 * kBlock, big.data()));
  EXPECT_TRUE(a->ReadBytes(0, 29 * kBlock, big.data()));
  for (uint32_t block : {40u, 70u, 100u}) {
    SectorBuffer* v = View(block);
    ASSERT_NE(v, nullptr);
    v->Release();
  }
  // The fourth packet took the oldest slot: only the view holds the first packet now.
  EXPECT_EQ(a->parent()->references(), 1u);
  CheckBytes(a, 3);
  std::vector<uint8_t> back(kBlock);
  ASSERT_TRUE(device_->Read(3, 1, back.data()));
  EXPECT_EQ(std::memcmp(back.data(), data_.data() + 3 * kBlock, kBlock), 0);
  a->Release();
  ExpectNoBuffersHeld();
}

TEST_F(ReadCacheTest, TheOldestSlotIsEvictedAndAnUnusedSlotAgesOut) {
  SectorBuffer* a = View(0);
  SectorBuffer* b = View(32);
  SectorBuffer* c = View(64);
  ASSERT_TRUE(a && b && c);
  // Using the first packet again makes the second the oldest.
  std::vector<uint8_t> back(kBlock);
  ASSERT_TRUE(device_->Read(5, 1, back.data()));
  SectorBuffer* d = View(96);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(a->parent()->references(), 2u);
  EXPECT_EQ(b->parent()->references(), 1u);
  EXPECT_EQ(c->parent()->references(), 2u);
  EXPECT_EQ(d->parent()->references(), 2u);
  // A slot whose age reaches 0xFFFF is let go (the first packet's is 1 now).
  for (uint32_t i = 0; i < 0xFFFD; ++i) {
    ASSERT_TRUE(device_->Read(i % 2 ? 70 : 100, 1, back.data()));
  }
  EXPECT_EQ(a->parent()->references(), 2u);
  ASSERT_TRUE(device_->Read(70, 1, back.data()));
  EXPECT_EQ(a->parent()->references(), 1u);
  EXPECT_EQ(c->parent()->references(), 2u);
  for (SectorBuffer* v : {a, b, c, d}) v->Release();
  ExpectNoBuffersHeld();
}

TEST_F(DeviceTest, WritePacketWaitsUntilItsViewsAreReleased) {
  Bind(16);
  auto data = Blocks(4, 6);
  // A view the writer holds on to.
  uint32_t bytes = 2 * kBlock;
  SectorBuffer* held = device_->GetWriteView(0, &bytes, kUsageFixed, 0, 0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(bytes, 2 * kBlock);
  ASSERT_TRUE(held->WriteBytes(0, bytes, data.data()));
  // VAT data whose views the caller keeps.
  std::vector<SectorBuffer*> kept;
  ASSERT_TRUE(device_->WriteKeepingViews(2, 2, data.data() + 2 * kBlock, kUsageVatData, 0, 0,
                                         &kept));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->block_count(), 2u);
  device_->WaitIdle(true);
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(device_->HasUnwrittenChanges());
  held->Release();
  device_->WaitIdle(false);
  EXPECT_TRUE(Writes().empty());
  kept[0]->Release();
  device_->WaitIdle(false);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].block, 0u);
  EXPECT_FALSE(device_->HasUnwrittenChanges());
  EXPECT_EQ(std::memcmp(OnMedium(0), data.data(), data.size()), 0);
}

// A packet whose write failed moves with a view still held; it is written at its new place
// only once the view is let go, and the bytes written through the view go with it.
TEST_F(DeviceTest, MovedPacketWaitsForItsHeldViewBeforeItIsWrittenAgain) {
  Bind(16);
  optical_->bad_write_blocks = {0};
  hooks_.next = 16;
  auto data = Blocks(3, 4);
  ASSERT_TRUE(device_->WriteOwned(0, 2, data.data(), kUsageFileData, 6, 0));
  uint32_t bytes = kBlock;
  SectorBuffer* held = device_->GetWriteView(2, &bytes, kUsageVirtual, 40, 0);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->WriteBytes(0, kBlock, data.data() + 2 * kBlock));
  device_->WaitIdle(true);
  EXPECT_TRUE(Writes().empty());
  held->Release();
  device_->WaitIdle(false);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(device_->waiting_reissue(), 1u);
  // A view held while the packet moves: the move repairs the owners and shifts the view, the
  // write waits for it.
  bytes = 0;
  SectorBuffer* reader = device_->GetReadBuffer(1, kUsageFixed, 0, &bytes);
  ASSERT_NE(reader, nullptr);
  device_->ProcessReissues(false);
  ASSERT_EQ(hooks_.moves.size(), 2u);
  EXPECT_EQ(hooks_.moves[1].usage, kUsageVirtual);
  EXPECT_EQ(hooks_.moves[1].key, 40u);
  EXPECT_EQ(reader->first_block(), hooks_.moves[0].to + 1);
  EXPECT_EQ(Writes().size(), 1u);
  reader->Release();
  device_->WaitIdle(false);
  ASSERT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Writes()[1].block, hooks_.moves[0].to);
  EXPECT_EQ(std::memcmp(OnMedium(hooks_.moves[0].to), data.data(), data.size()), 0);
  EXPECT_EQ(device_->waiting_reissue(), 0u);
}

// The VAT file entry written after the VAT data takes the views their writer kept: they learn
// the entry's block (what a move of them reports) and their packet goes out.
TEST_F(DeviceTest, VatEntryLinksAndLetsGoTheKeptVatDataViews) {
  Bind(16);
  optical_->bad_write_blocks = {0};
  hooks_.next = 16;
  auto data = Blocks(4, 8);
  std::vector<SectorBuffer*> kept;
  ASSERT_TRUE(device_->WriteKeepingViews(0, 3, data.data(), kUsageVatData, 0, 0, &kept));
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(device_->Write(3, 1, data.data() + 3 * kBlock, kUsageVatEntry));
  device_->WaitIdle(true);
  ASSERT_EQ(Writes().size(), 1u);
  device_->ProcessReissues(true);
  device_->WaitIdle(false);
  ASSERT_EQ(hooks_.moves.size(), 2u);
  EXPECT_EQ(hooks_.moves[0].usage, kUsageVatData);
  EXPECT_EQ(hooks_.moves[0].count, 3u);
  EXPECT_EQ(hooks_.moves[0].key, 3u);
  EXPECT_EQ(hooks_.moves[0].value, 1u);
  EXPECT_EQ(hooks_.moves[1].usage, kUsageVatEntry);
  EXPECT_EQ(hooks_.moves[1].value, 0u);
  EXPECT_EQ(std::memcmp(OnMedium(hooks_.moves[0].to), data.data(), data.size()), 0);
}

// Two writes of neighbouring blocks, and whether their views became one.
TEST_F(DeviceTest, ViewsOfOneOwnerMerge) {
  struct Case {
    uint32_t usage, key1, value1, usage2, key2, value2;
    bool merged;
  } cases[] = {
      {kUsageFixed, 0, 0, kUsageFixed, 9, 9, true},
      {kUsageFiller, 0, 0, kUsageFiller, 0, 0, true},
      {kUsageVatData, 0, 0, kUsageVatData, 0, 0, true},
      {kUsageVirtual, 10, 0, kUsageVirtual, 11, 0, true},
      {kUsageVirtual, 10, 0, kUsageVirtual, 12, 0, false},
      {kUsageFileData, 7, 3, kUsageFileData, 7, 4, true},
      {kUsageFileData, 7, 3, kUsageFileData, 8, 4, false},
      {kUsageFileData, 7, 3, kUsageFileData, 7, 5, false},
      {kUsageVatEntry, 0, 0, kUsageVatEntry, 0, 0, false},
      {kUsageFixed, 0, 0, kUsageFiller, 0, 0, false},
  };
  Bind(16);
  auto data = Blocks(2, 1);
  uint32_t block = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usage << " " << c.key2 << " " << c.value2);
    ASSERT_TRUE(device_->WriteOwned(block, 1, data.data(), c.usage, c.key1, c.value1));
    ASSERT_TRUE(device_->WriteOwned(block + 1, 1, data.data(), c.usage2, c.key2, c.value2));
    uint32_t bytes = 0;
    SectorBuffer* reader = device_->GetReadBuffer(block, kUsageFixed, 0, &bytes);
    ASSERT_NE(reader, nullptr);
    std::vector<ViewRecord> expected;
    if (c.merged) {
      expected = {{block, 2, c.usage, c.key1, c.value1}};
    } else {
      expected = {{block, 1, c.usage, c.key1, c.value1},
                  {block + 1, 1, c.usage2, c.key2, c.value2}};
    }
    auto records = RecordsBeside(reader);
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const ViewRecord& r) { return r.first < block; }),
                  records.end());
    EXPECT_EQ(records, expected);
    reader->Release();
    block += 2;
  }
}

// A view still held is not absorbed (its caller has it); once released it joins its neighbour.
TEST_F(DeviceTest, HeldViewMergesOnlyOnceReleased) {
  Bind(16);
  auto data = Blocks(2, 1);
  ASSERT_TRUE(device_->WriteOwned(0, 1, data.data(), kUsageFileData, 7, 3));
  uint32_t bytes = kBlock;
  SectorBuffer* held = device_->GetWriteView(1, &bytes, kUsageFileData, 7, 4);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->WriteBytes(0, kBlock, data.data() + kBlock));
  SectorBuffer* reader = device_->GetReadBuffer(0, kUsageFixed, 0, &bytes);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(RecordsBeside(reader), (std::vector<ViewRecord>{{0, 1, kUsageFileData, 7, 3},
                                                            {1, 1, kUsageFileData, 7, 4}}));
  held->Release();
  EXPECT_EQ(RecordsBeside(reader), (std::vector<ViewRecord>{{0, 2, kUsageFileData, 7, 3}}));
  reader->Release();
  std::vector<uint8_t> back(2 * kBlock);
  ASSERT_TRUE(device_->Read(0, 2, back.data()));
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace udf::append
