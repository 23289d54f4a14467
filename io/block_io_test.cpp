// The block I/O layer over the scripted optical layer: binding, write-behind order and holes,
// reads from the write cache, append-only padding, flush, verification thresholds and read-ahead.
#include "io/block_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <memory>
#include <vector>

#include "host/host_test_support.h"
#include "host/rt.h"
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
    BeforeMount();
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

  // Lets a fixture change what the block layer finds published before it binds.
  virtual void BeforeMount() {}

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

// Wake-ups are counted per thread: one meant for another wait of the flushing thread ends its
// block early. However many come, the flush goes on waiting for the medium, never for a clock
// that nothing advances.
TEST_F(BlockIoTest, FlushOutlastsWakeUpsMeantForOtherWaits) {
  Bind(s1::PHYSWRITABLE);
  for (uint32_t packet = 0; packet < 4; ++packet) QueuePacket(packet * kPacket, 9);
  for (int i = 0; i < 20; ++i) host::rt::Unblock(host::rt::Active());
  EXPECT_TRUE(Flush());
  EXPECT_EQ(written_.size(), 4u);
}

// A read asked for while a shortage of buffers has put the queued writes first is served once
// those writes are done, also when nothing is queued after them: the writer must not sleep on
// the read it put off.
TEST_F(BlockIoTest, AReadPutOffByAShortageOfBuffersIsServedAfterTheWrites) {
  constexpr uint32_t kPoolBuffers = 40;  // the most buffers the drive's pool hands out
  Bind(s1::PHYSWRITABLE);
  QueuePacket(0, 1);
  uint32_t status2 = 0;
  while (drive_->GetStatus(drive_, &status2), !(status2 & host::status2::READWRITEACTIVE))
    host::rt::Sleep(0);
  // The writer is in its pass. One more packet than the pool holds: a buffer runs short while
  // the pass goes on, and the caller waits until a write gives one back.
  for (uint32_t packet = 1; packet <= kPoolBuffers + 1; ++packet) QueuePacket(packet * kPacket, 2);
  void* data = nullptr;
  uint32_t blocks = 0;
  BLOCKIO_BUFFER r = table_->ReadBuffer(io_, 0, 100 * kPacket, 1, &data, &blocks);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(blocks, kPacket);
  table_->ReleaseReadBuffer(io_, r);
  EXPECT_TRUE(Flush());
  EXPECT_EQ(written_.size(), kPoolBuffers + 2);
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

// Reads the optical layer cannot serve in full. The scripted layer's table is wrapped so that
// reads covering a chosen block fail without retry (an unrecorded or link block), and so that
// the recorded range it reports may end below the blocks a reader wants. Every read runs on a
// runtime thread of its own while the test thread waits on the virtual clock; a watchdog moves
// the clock on only when the read is still unanswered after seconds of real time, so a reader
// left waiting fails the test instead of hanging it.
class BlockIoUnreadableTest : public BlockIoTest {
 protected:
  void TearDown() override {
    BlockIoTest::TearDown();
    if (wrapped_handle_) platform::Addresses().Unregister(wrapped_handle_);
    wrapped_handle_ = 0;
    self_ = nullptr;
  }

  void BeforeMount() override {
    auto* inner = static_cast<const OpticalIoInterface*>(platform::Addresses().Resolve(
        host::GetDriveProperty(drive_, kOpticalIoProperty), 0, sizeof(OpticalIoInterface)));
    ASSERT_NE(inner, nullptr);
    inner_ = wrapped_ = *inner;
    self_ = this;
    wrapped_.ReadAsync = [](OpticalHandle h, uint32_t block, uint32_t count, void* buffer,
                            OpticalRequestBlock* request, OpticalReadDone done, void* context) {
      auto it = self_->unreadable_.lower_bound(block);
      if (it == self_->unreadable_.end() || *it >= block + count) {
        self_->inner_.ReadAsync(h, block, count, buffer, request, done, context);
        return;
      }
      auto* failing = new Failing{done, context};
      self_->inner_.ReadAsync(h, block, count, buffer, request,
                              [](void* c, uint32_t, bool, bool) {
                                Failing f = *static_cast<Failing*>(c);
                                delete static_cast<Failing*>(c);
                                f.done(f.context, 0, false, false);
                              },
                              failing);
    };
    wrapped_.GetEndOfData = [](OpticalHandle h, uint32_t* next, uint32_t* end) -> uint32_t {
      uint32_t ok = self_->inner_.GetEndOfData(h, next, end);
      if (ok && self_->reported_end_ != 0) *end = self_->reported_end_;
      return ok;
    };
    wrapped_handle_ = platform::Addresses().Register(&wrapped_.version, sizeof(wrapped_));
    ASSERT_NE(wrapped_handle_, 0u);
    ASSERT_NE(host::SetDriveProperty(drive_, kOpticalIoProperty, wrapped_handle_), 0u);
  }

  struct Answer {
    BLOCKIO_BUFFER buffer = nullptr;
    uint8_t first_byte = 0;
    uint32_t blocks = 0;
  };

  // ReadBuffer(block, packets) on a runtime thread; fails the test when it is never answered.
  Answer Read(uint32_t block, uint32_t packets) {
    struct Job {
      BlockIoUnreadableTest* test;
      uint32_t block, packets;
      host::rt::Thread* waiter;
      Answer answer;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } job{this, block, packets, host::rt::Active(), {}, {}, {}, false};
    auto reader = [](uintptr_t arg) {
      auto* j = reinterpret_cast<Job*>(arg);
      void* data = nullptr;
      j->answer.buffer = j->test->table_->ReadBuffer(j->test->io_, 0, j->block, j->packets,
                                                     &data, &j->answer.blocks);
      if (j->answer.buffer != nullptr && j->answer.blocks > 0) {
        j->answer.first_byte = *static_cast<uint8_t*>(data);
      }
      std::lock_guard l(j->mu);
      j->done = true;
      j->cv.notify_all();
      host::rt::Unblock(j->waiter);
    };
    constexpr uint32_t kGuardMs = 1000;
    std::thread watchdog([&job, this] {
      std::unique_lock l(job.mu);
      if (!job.cv.wait_for(l, std::chrono::seconds(20), [&job] { return job.done; })) {
        clock_.Advance(kGuardMs + 1);
      }
    });
    EXPECT_NE(host::rt::ThreadStart(reader, reinterpret_cast<uintptr_t>(&job)), nullptr);
    bool answered = false;
    for (;;) {
      {
        std::lock_guard l(job.mu);
        answered = job.done;
      }
      if (answered || !host::rt::BlockTimeout(kGuardMs)) break;
    }
    watchdog.join();
    if (!answered) {
      // The reader thread stays blocked inside the layer, so the drive cannot be torn down.
      std::fprintf(stderr, "read of block %u was never answered\n", block);
      std::abort();
    }
    return job.answer;
  }

  struct Failing {
    OpticalReadDone done;
    void* context;
  };
  static BlockIoUnreadableTest* self_;
  OpticalIoInterface inner_{}, wrapped_{};
  platform::AddrHandle wrapped_handle_ = 0;
  std::set<uint32_t> unreadable_;
  uint32_t reported_end_ = 0;  // 0: the end of data as the scripted layer reports it
};

BlockIoUnreadableTest* BlockIoUnreadableTest::self_ = nullptr;

TEST_F(BlockIoUnreadableTest, EveryReadIsAnsweredWithWhatCanBeRead) {
  constexpr uint32_t kCapacity = 32 * 200;
  struct Case {
    const char* what;
    bool append_only;
    uint32_t unreadable;    // 0: none
    uint32_t reported_end;  // 0: as the scripted layer reports it
    uint32_t block, packets;
    bool answered_with_data;
    uint32_t blocks;
  } cases[] = {
      {"an unrecorded block in the wanted chunk", false, 10 * kPacket + 5, 0, 10 * kPacket, 1,
       false, 0},
      {"a wanted chunk that runs past the end of the medium", false, 0, 0, kCapacity - kPacket,
       2, true, kPacket},
      {"a block at the end of the medium", false, 0, 0, kCapacity, 1, false, 0},
      {"a recorded range that ends below the wanted block", true, 0, kPacket, 4 * kPacket, 1,
       true, kPacket},
      {"a recorded range that ends at the wanted block", true, 0, kPacket, kPacket, 1, true,
       kPacket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    unreadable_.clear();
    if (c.unreadable) unreadable_.insert(c.unreadable);
    reported_end_ = c.reported_end;
    Bind(s1::PHYSWRITABLE | (c.append_only ? s1::APPENDONLY : 0), kCapacity);
    if (c.append_only) {
      // A written packet makes the layer take the recorded range from the device.
      QueuePacket(0, 0x11);
      ASSERT_TRUE(Flush());
      optical_->Drain();
    }
    std::memset(optical_->medium().data() + size_t{c.block % kCapacity} * kBlockSize, 0x77, 1);
    Answer a = Read(c.block, c.packets);
    EXPECT_EQ(a.buffer != nullptr, c.answered_with_data);
    if (a.buffer != nullptr) {
      EXPECT_EQ(a.blocks, c.blocks);
      EXPECT_EQ(a.first_byte, 0x77);
      table_->ReleaseReadBuffer(io_, a.buffer);
    }
    // The layer keeps serving: a failed read fails again, and a readable block is read.
    if (!c.answered_with_data) {
      EXPECT_EQ(Read(c.block, c.packets).buffer, nullptr);
    }
    std::memset(optical_->medium().data() + size_t{20} * kPacket * kBlockSize, 0x42, 1);
    Answer next = Read(20 * kPacket, 1);
    ASSERT_NE(next.buffer, nullptr);
    EXPECT_EQ(next.first_byte, 0x42);
    table_->ReleaseReadBuffer(io_, next.buffer);
  }
}

}  // namespace
}  // namespace io
