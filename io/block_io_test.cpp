// The block I/O layer over the scripted optical layer: binding, write-behind order and holes,
// reads from the write cache, append-only padding, flush, verification thresholds and read-ahead.
#include "io/block_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include "host/host_test_support.h"
#include "io/buffer_pool.h"
#include "host/status_bits.h"
#include "io/fake_optical.h"

namespace io {
namespace {

using host::DriveHandle;
using testing::FakeOptical;
namespace s1 = host::status1;

constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kPacket = 32;

struct Written {
  uint32_t position, requested, written, retry, hard;
};

class BlockIoTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
    drive_ = host::AttachDrive('G', 0);
    ASSERT_NE(drive_, nullptr);
    layer_ = &NewLayer();
    layer_->Attach(drive_);
  }
  void TearDown() override {
    host::ReleaseAllDrives();
    optical_.reset();
    PoolShutdown();
    HostTest::TearDown();
  }

  // Publishes a scripted optical layer with the given Status1 bits and binds the block layer.
  void Bind(uint64_t status1, uint32_t capacity = 32 * 200) {
    layer_->status1 = status1;
    optical_ = std::make_unique<FakeOptical>(kBlockSize, kPacket, capacity);
    ASSERT_TRUE(optical_->Publish(drive_));
    BlockIoFormatterRecord()->configure_drive(drive_);
    uint32_t flags = 0;
    ASSERT_EQ(BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr), 4);
    table_ = FindBlockIo(drive_);
    ASSERT_NE(table_, nullptr);
    io_ = table_->Open(drive_);
    ASSERT_NE(io_, nullptr);
  }

  static void OnWritten(void* context, BLOCKIO_BUFFER buffer, uint32_t, uint32_t,
                        uint32_t position, uint32_t requested, uint32_t written, uint32_t retry,
                        uint32_t, uint32_t hard) {
    auto* self = static_cast<BlockIoTest*>(context);
    self->written_.push_back({position, requested, written, retry, hard});
    self->table_->FreeWriteBuffer(self->io_, buffer);
  }

  // Queues one packet at `block` filled with `fill`.
  void QueuePacket(uint32_t block, uint8_t fill) {
    void* data = nullptr;
    uint32_t blocks = 0;
    BLOCKIO_BUFFER b = table_->GetWriteBuffer(io_, 0, 0, block, 1, &data, &blocks);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(blocks, kPacket);
    std::memset(data, fill, size_t{blocks} * kBlockSize);
    ASSERT_NE(table_->WriteAsync(io_, b, 1, OnWritten, this), 0u);
  }

  bool Flush() { return drive_->Flush(drive_); }

  std::vector<FakeOptical::Logged> Ops(FakeOptical::Op op) {
    std::vector<FakeOptical::Logged> out;
    for (auto& l : optical_->Log()) {
      if (l.op == op) out.push_back(l);
    }
    return out;
  }

  DriveHandle drive_ = nullptr;
  host::testing::FakeLayer* layer_ = nullptr;
  std::unique_ptr<FakeOptical> optical_;
  const BlockIoInterface* table_ = nullptr;
  BlockIoHandle io_ = nullptr;
  std::vector<Written> written_;
};

TEST_F(BlockIoTest, ProbeBindsOnceAndNeedsTheOpticalLayer) {
  BlockIoFormatterRecord()->configure_drive(drive_);
  uint32_t flags = 0;
  // No optical layer: not mine, nothing published.
  EXPECT_EQ(BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr), 2);
  EXPECT_EQ(host::GetDriveProperty(drive_, kBlockIoProperty), 0u);
  Bind(s1::PHYSWRITABLE);
  EXPECT_EQ(BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr), 2);
  uint32_t size = 0, pb = 0, pb2 = 0, a = 1, b = 1, c = 1, d = 1;
  table_->GetGeometry(drive_, &size, &pb, &pb2, &a, &b, &c, &d);
  EXPECT_EQ(size, kBlockSize);
  EXPECT_EQ(pb, kPacket);
  EXPECT_EQ(pb2, kPacket);
  EXPECT_EQ(a + b + c + d, 0u);
  EXPECT_EQ(table_->DirectQuery(io_), kPacket);
  EXPECT_EQ(table_->FindFilemark(io_, 0, 0, 1, &a), 0u);
  // Unmount gives the interface up; the next mount binds again.
  drive_->Unmount(drive_, 0);
  EXPECT_EQ(host::GetDriveProperty(drive_, kBlockIoProperty), 0u);
  EXPECT_EQ(BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr), 4);
}

TEST_F(BlockIoTest, WritesQueuedOutOfOrderGoToTheMediumInBlockOrder) {
  Bind(s1::PHYSWRITABLE);
  // Queued in one stretch of the runtime lock, so the writer sees them all at once.
  for (uint32_t packet : {3u, 0u, 2u, 1u}) QueuePacket(packet * kPacket, uint8_t(0x10 + packet));
  ASSERT_TRUE(Flush());
  auto writes = Ops(FakeOptical::kWrite);
  ASSERT_EQ(writes.size(), 4u);  // one device request per packet
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(writes[i].block, i * kPacket);
  ASSERT_EQ(written_.size(), 4u);
  for (auto& w : written_) EXPECT_EQ(w.written, kPacket);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(optical_->medium()[size_t{i} * kPacket * kBlockSize], 0x10 + i);
  }
  EXPECT_EQ(GetBlockIoCounters(io_).write_passes, 1u);
}

TEST_F(BlockIoTest, AHoleEndsThePassAndTheRestFollowsInTheNext) {
  Bind(s1::PHYSWRITABLE);
  for (uint32_t packet : {5u, 0u, 1u}) QueuePacket(packet * kPacket, 1);
  ASSERT_TRUE(Flush());
  auto writes = Ops(FakeOptical::kWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].block, 0u);
  EXPECT_EQ(writes[1].block, kPacket);
  EXPECT_EQ(writes[2].block, 5 * kPacket);
  EXPECT_EQ(GetBlockIoCounters(io_).write_passes, 1u);
  // The run before the hole reports sequential positions; the later packet its own.
  ASSERT_EQ(written_.size(), 3u);
  EXPECT_EQ(written_[0].position, 2 * kPacket);
  EXPECT_EQ(written_[2].position, 6 * kPacket);
}

TEST_F(BlockIoTest, AReadRightAfterAWriteIsServedFromTheCache) {
  Bind(s1::PHYSWRITABLE);
  QueuePacket(7 * kPacket, 0x5A);
  // Still queued (the writer has not run): the read finds the write buffer by its key.
  void* data = nullptr;
  uint32_t blocks = 0;
  BLOCKIO_BUFFER r = table_->ReadBuffer(io_, 0, 7 * kPacket, 1, &data, &blocks);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(blocks, kPacket);
  EXPECT_EQ(static_cast<uint8_t*>(data)[kBlockSize * 3], 0x5A);
  table_->ReleaseReadBuffer(io_, r);
  ASSERT_TRUE(Flush());
  // And after it was written and released, from the keyed cache.
  r = table_->ReadBuffer(io_, 0, 7 * kPacket, 1, &data, &blocks);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(data)[0], 0x5A);
  table_->ReleaseReadBuffer(io_, r);
  EXPECT_TRUE(Ops(FakeOptical::kRead).empty());
}

TEST_F(BlockIoTest, AReadMissGoesToTheDeviceAndReadsAhead) {
  Bind(s1::PHYSWRITABLE);
  std::memset(optical_->medium().data() + size_t{10} * kPacket * kBlockSize, 0x77, kBlockSize);
  void* data = nullptr;
  uint32_t blocks = 0;
  BLOCKIO_BUFFER r = table_->ReadBuffer(io_, 0, 10 * kPacket, 1, &data, &blocks);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(blocks, kPacket);
  EXPECT_EQ(static_cast<uint8_t*>(data)[0], 0x77);
  table_->ReleaseReadBuffer(io_, r);
  ASSERT_TRUE(Flush());
  optical_->Drain();
  auto reads = Ops(FakeOptical::kRead);
  ASSERT_GE(reads.size(), 1u);
  EXPECT_EQ(reads[0].block, 10 * kPacket);
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].block, reads[i - 1].block + kPacket);
  EXPECT_LE(reads.size(), 5u + 1u);
}

TEST_F(BlockIoTest, AHookThatEndsReadAheadLimitsItToTheWantedChunk) {
  Bind(s1::PHYSWRITABLE);
  ReadAheadHook* hook = table_->AddReadAheadHook(
      io_, [](void*, uint32_t, uint32_t, uint32_t*, uint32_t* count) { *count = 0; }, nullptr);
  ASSERT_NE(hook, nullptr);
  void* data = nullptr;
  uint32_t blocks = 0;
  BLOCKIO_BUFFER r = table_->ReadBuffer(io_, 0, 4 * kPacket, 1, &data, &blocks);
  ASSERT_NE(r, nullptr);
  table_->ReleaseReadBuffer(io_, r);
  optical_->Drain();
  EXPECT_EQ(Ops(FakeOptical::kRead).size(), 1u);
  table_->RemoveReadAheadHook(io_, hook);
}

TEST_F(BlockIoTest, AppendOnlyGapsOfUpTo32BlocksArePaddedLargerOnesRefused) {
  Bind(s1::PHYSWRITABLE | s1::APPENDONLY);
  QueuePacket(0, 1);
  ASSERT_TRUE(Flush());
  // 10 blocks past the end of data: padded first.
  QueuePacket(kPacket + 10, 2);
  ASSERT_TRUE(Flush());
  auto pads = Ops(FakeOptical::kPad);
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_EQ(pads[0].block, kPacket);
  EXPECT_EQ(pads[0].count, 10u);
  // Exactly 32 blocks is still padded.
  QueuePacket(optical_->next_writable() + 32, 3);
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Ops(FakeOptical::kPad).size(), 2u);
  // 33 blocks past it fails at once with nothing written, and the flush says so.
  uint32_t end = optical_->next_writable();
  QueuePacket(end + 33, 4);
  EXPECT_FALSE(Flush());
  ASSERT_FALSE(written_.empty());
  EXPECT_EQ(written_.back().written, 0u);
  EXPECT_EQ(Ops(FakeOptical::kPad).size(), 2u);
  // Below the next writable block is refused as well.
  QueuePacket(0, 5);
  EXPECT_FALSE(Flush());
  EXPECT_EQ(written_.back().written, 0u);
}

TEST_F(BlockIoTest, FlushWaitsForTheMediumAndReportsShortWrites) {
  Bind(s1::PHYSWRITABLE);
  optical_->bad_write_blocks = {2 * kPacket + 5};
  for (uint32_t packet = 0; packet < 4; ++packet) QueuePacket(packet * kPacket, 9);
  EXPECT_FALSE(Flush());
  // Every queued write has completed by the time the flush returns.
  ASSERT_EQ(written_.size(), 4u);
  EXPECT_EQ(written_[2].written, 5u);
  // Nothing queued: returns at once and succeeds.
  EXPECT_TRUE(Flush());
  table_->Flush(io_);  // the interface's flush does not wait and changes nothing
  EXPECT_EQ(written_.size(), 4u);
}

TEST_F(BlockIoTest, VerificationGivesUpPastTheDefectThreshold) {
  struct Case {
    uint64_t status1;
    uint32_t bad_packets;
    uint32_t threshold;
    uint32_t result;
  } cases[] = {
      {s1::OPTICAL_CD, 10, 10, 1},   // at the threshold: still verified to the end
      {s1::OPTICAL_CD, 20, 10, 0},   // past it: aborted
      {s1::OPTICAL_DVD, 20, 70, 1},
      {0, 40, 0, 1},                 // no limit on other media
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status1);
    Bind(s1::PHYSWRITABLE | c.status1);
    for (uint32_t i = 0; i < c.bad_packets; ++i) optical_->bad_verify_blocks.insert(i * 3 * kPacket);
    optical_->cancel_aborts_queued = true;
    ASSERT_EQ(table_->PrepareMedia(io_, host::control::opf::OPF_FULL), 1u);
    EXPECT_EQ(GetBlockIoCounters(io_).defect_threshold, c.threshold);
    EXPECT_EQ(table_->VerifyMedia(io_), c.result);
    if (c.result == 0) {
      // The requests the abort cancelled are not defects: only the bad packets are counted.
      EXPECT_GT(GetBlockIoCounters(io_).defects, c.threshold);
      EXPECT_LE(GetBlockIoCounters(io_).defects, c.bad_packets);
      EXPECT_EQ(optical_->defects_marked(), GetBlockIoCounters(io_).defects);
      EXPECT_LT(Ops(FakeOptical::kVerify).size(), 200u);
    } else {
      EXPECT_EQ(GetBlockIoCounters(io_).defects, c.bad_packets);
      EXPECT_EQ(Ops(FakeOptical::kVerify).size(), 200u);
    }
    host::DriveProgress progress;
    drive_->GetProgress(drive_, &progress);
    EXPECT_EQ(progress.words[7], 32u * 200u);
    drive_->Unmount(drive_, 0);
    host::ReleaseAllDrives();
    optical_.reset();
    drive_ = host::AttachDrive('G', 0);
    ASSERT_NE(drive_, nullptr);
    layer_ = &NewLayer();
    layer_->Attach(drive_);
  }
}

TEST_F(BlockIoTest, BackgroundFormatProgressReportsTheRange) {
  Bind(s1::PHYSWRITABLE);
  table_->SetFormatRange(io_, 0, 100, 600);
  host::DriveProgress progress;
  EXPECT_TRUE(drive_->GetProgress(drive_, &progress));
  EXPECT_EQ(progress.words[2], 500u);
  EXPECT_EQ(progress.words[3], 500u);
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & host::status2::BACKGROUNDFORMATTING);
  table_->SetFormatRange(io_, 0, 0, 0);
}

TEST_F(BlockIoTest, WriteMarkOnlyOnDvdBackgroundFormatMedia) {
  Bind(s1::PHYSWRITABLE);
  uint32_t next = 0, mask = 1;
  EXPECT_EQ(table_->NextDefect(io_, 0, 0, &next, &mask), 0u);
  EXPECT_EQ(next, 32u * 200u);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(table_->CloseSession(io_, 0), 1u);
}

}  // namespace
}  // namespace io

namespace io {
namespace {

TEST_F(BlockIoTest, DrtDmCompletionsFollowTheirReadBackInBlockOrder) {
  Bind(s1::PHYSWRITABLE | s1::DRTDM);
  optical_->bad_verify_blocks = {2 * kPacket + 1};
  for (uint32_t packet : {2u, 0u, 1u}) QueuePacket(packet * kPacket, 3);
  ASSERT_FALSE(Flush());  // the read-back of packet 2 failed
  auto log = optical_->Log();
  // All writes first, then one read-back per packet, in block order.
  std::vector<std::pair<int, uint32_t>> ops;
  for (auto& l : log) ops.emplace_back(l.op, l.block);
  ASSERT_EQ(ops.size(), 6u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ops[i], std::make_pair(int(FakeOptical::kWrite), i * kPacket));
    EXPECT_EQ(ops[3 + i], std::make_pair(int(FakeOptical::kVerify), i * kPacket));
  }
  ASSERT_EQ(written_.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(written_[i].position, i * kPacket);  // the buffer's own first block
    EXPECT_EQ(written_[i].written, i == 2 ? 0u : kPacket);
  }
}

}  // namespace
}  // namespace io

namespace io {
namespace {

TEST_F(BlockIoTest, FullPreparationOfBackgroundFormattableMediaFormatsBothEnds) {
  Bind(s1::PHYSWRITABLE | s1::BACKGROUNDFORMATTABLE | s1::OPTICAL_DVD);
  std::memset(optical_->medium().data(), 0xAB, optical_->medium().size());
  optical_->bad_write_blocks = {33 * kPacket + 1};
  ASSERT_EQ(table_->PrepareMedia(io_, host::control::opf::OPF_FULL), 1u);
  // The first 800 packets (all 200 of this medium) and the 4992 tail blocks, in zeros.
  auto writes = Ops(FakeOptical::kWrite);
  auto verifies = Ops(FakeOptical::kVerify);
  EXPECT_EQ(writes.size(), 200u + 4992u / kPacket);
  EXPECT_EQ(verifies.size(), writes.size());
  EXPECT_EQ(optical_->medium()[0], 0);
  EXPECT_EQ(optical_->medium()[size_t{6399} * kBlockSize], 0);
  // The short write marked its packet; the verification read-backs did not land in the zeros:
  // a second run still writes zeros over the 0xAB left behind the bad block.
  EXPECT_GE(optical_->defects_marked(), 1u);
  optical_->bad_write_blocks.clear();
  ASSERT_EQ(table_->PrepareMedia(io_, host::control::opf::OPF_FULL), 1u);
  for (size_t i = 0; i < optical_->medium().size(); i += 4096) {
    ASSERT_EQ(optical_->medium()[i], 0) << i;
  }
}

}  // namespace
}  // namespace io

namespace io {
namespace {

TEST_F(BlockIoTest, IdleWriterFormatsTheBackgroundRangeAndReleasesParkedThreads) {
  Bind(s1::PHYSWRITABLE);
  table_->SetFormatRange(io_, 0, 4 * kPacket, 14 * kPacket);
  // The writer first waits a second of idleness; a helper moves the clock on meanwhile.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock_.Advance(100);
      std::this_thread::yield();
    }
  });
  table_->YieldToBackgroundFormat(io_, 0, 14 * kPacket);
  done = true;
  ticker.join();
  uint32_t start = 1, end = 2;
  table_->GetFormatRange(io_, 0, &start, &end);
  EXPECT_EQ(start, end);
  auto writes = Ops(FakeOptical::kWrite);
  ASSERT_EQ(writes.size(), 10u);
  EXPECT_EQ(writes.front().block, 4 * kPacket);
  EXPECT_EQ(Ops(FakeOptical::kVerify).size(), 10u);
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_FALSE(status2 & host::status2::BACKGROUNDFORMATTING);
}

}  // namespace
}  // namespace io
