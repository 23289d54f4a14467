// Packet frames over the block I/O layer: when a packet is built without reading it, the last
// packet of the medium, unrecorded extents, failed writes and frame identity.
#include "udf/rewrite/extent_io.h"

#include <gtest/gtest.h>

#include <vector>

#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using namespace rwtest;  // NOLINT

constexpr uint32_t kPacket = 16;
constexpr uint32_t kCapacity = 1000;  // not a whole number of packets
constexpr uint32_t kStart = 64;       // partition 0
constexpr uint32_t kLength = 900;

class ExtentIoTest : public RewriteDrive {
 protected:
  void SetUp() override {
    RewriteDrive::SetUp();
    Insert(std::vector<uint8_t>(size_t{kCapacity} * kBlock, 0x77), kDvdRam, kPacket);
    space_.block_size = kBlock;
    space_.packet_blocks = kPacket;
    space_.media_blocks = kCapacity;
    ASSERT_TRUE(AddPartition(&space_, 0, kStart, kLength));
    p_ = FindPartition(&space_, 0);
    for (uint32_t pos = 0; pos < kLength; pos += 32) BitmapSetWord(p_, pos, 0xFFFFFFFFu);
    space_.highest_used_block = kLength;  // the bitmap decides
    state_.space = &space_;
    io_ = ExtentIo::OpenExtentIo(drive_, &state_);
    ASSERT_NE(io_, nullptr);
  }
  void TearDown() override {
    if (io_) io_->Release();
    RewriteDrive::TearDown();
  }
  void Use(uint32_t block) {
    uint32_t word = block & ~31u;
    BitmapSetWord(p_, word, BitmapReadWord(p_, word) & ~(1u << (block - word)));
  }
  UDF_EXTENT Extent(uint32_t block, uint32_t blocks, int16_t partition = 0) {
    UDF_EXTENT e;
    e.block = block;
    e.partition = partition;
    e.SetLength(blocks * kBlock);
    return e;
  }
  // Everything queued reaches the medium.
  void Settle() {
    io_->FlushFrames();
    io_->WaitIdle();
    drive_->Flush(drive_);
    optical_->Drain();
  }
  uint8_t MediumByte(uint32_t block) { return optical_->medium()[size_t{block} * kBlock + 5]; }

  SpaceVolume space_;
  Partition* p_ = nullptr;
  ExtentIoVolume state_;
  ExtentIo* io_ = nullptr;
};

TEST_F(ExtentIoTest, APacketIsReadFirstOnlyWhenItsOtherBlocksAreInUse) {
  struct Case {
    const char* name;
    int used;  // partition block in use beside the extent, -1 none
    uint8_t lead, trail;  // what the packet's other blocks hold afterwards
  } cases[] = {
      {"free neighbours: built fresh", -1, 0x00, 0x00},
      {"a used block before", 2, 0x77, 0x77},
      {"a used block after", 10, 0x77, 0x77},
  };
  uint32_t packet = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t first = packet * kPacket;  // partition block of the packet start (physical 64 + ...)
    if (c.used >= 0) Use(first + static_cast<uint32_t>(c.used));
    ExtentFrameList* list = io_->OpenExtent(Extent(first + 4, 4), true, kFrameData, 0, 0);
    ASSERT_NE(list, nullptr);
    std::vector<uint8_t> data(4 * kBlock, 0xA1);
    EXPECT_TRUE(list->ListWrite(0, static_cast<uint32_t>(data.size()), data.data()));
    list->ListRelease();
    Settle();
    uint32_t physical = kStart + first;
    EXPECT_EQ(MediumByte(physical + 1), c.lead);
    EXPECT_EQ(MediumByte(physical + 5), 0xA1);
    EXPECT_EQ(MediumByte(physical + 12), c.trail);
    ++packet;
  }
  EXPECT_FALSE(state_.write_failed);
}

TEST_F(ExtentIoTest, TheLastPacketOfTheMediumIsShortened) {
  // The medium ends 8 blocks into its last packet: the packet is written only up to the end.
  uint32_t last_packet = kCapacity / kPacket * kPacket;
  UDF_EXTENT tail = Extent(last_packet, kCapacity - last_packet, kRefAbsolute);
  ExtentFrameList* list = io_->OpenExtent(tail, true, kFrameVolume, tail.block, 0);
  ASSERT_NE(list, nullptr);
  std::vector<uint8_t> data(tail.Length(), 0x3C);
  EXPECT_TRUE(list->ListWrite(0, tail.Length(), data.data()));
  list->ListRelease();
  Settle();
  EXPECT_FALSE(state_.write_failed);
  EXPECT_FALSE(space_.read_only);
  EXPECT_EQ(MediumByte(kCapacity - 1), 0x3C);
  EXPECT_EQ(MediumByte(last_packet), 0x3C);
  EXPECT_EQ(MediumByte(last_packet - 1), 0x77);
}

TEST_F(ExtentIoTest, UnrecordedExtentsReadAsZerosWithoutTheMedium) {
  optical_->ClearLog();
  UDF_EXTENT e = Extent(100, 3);
  e.SetType(kExtentAllocated);
  std::vector<uint8_t> out(3 * kBlock, 0xFF);
  EXPECT_TRUE(io_->ReadExtent(e, 10, 5000, out.data(), kFrameData, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5000), std::vector<uint8_t>(5000, 0));
  for (const auto& logged : optical_->Log()) EXPECT_NE(logged.op, io::testing::FakeOptical::kRead);
  // A recorded extent reads the medium, and a read past the extent's end is refused.
  e.SetType(kExtentRecorded);
  EXPECT_TRUE(io_->ReadExtent(e, 0, 100, out.data(), kFrameData, 0));
  EXPECT_EQ(out[0], 0x77);
  EXPECT_FALSE(io_->ReadExtent(e, 3 * kBlock - 10, 20, out.data(), kFrameData, 0));
}

// A failed packet waits for the recovery pass to spare it, whatever it holds; on a volume that
// takes no more writes it is given up at once.
TEST_F(ExtentIoTest, AFailedWriteParksThePacketForTheRecoveryPass) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool already_read_only;
    bool parked, read_only;
  } cases[] = {
      {"file data", kFrameData, false, true, false},
      {"entries", kFrameEntry, false, true, false},
      {"volume structure", kFrameVolume, false, true, false},
      {"on a read-only volume", kFrameData, true, false, true},
  };
  uint32_t packet = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.write_failed = false;
    state_.writes_lost = false;
    space_.read_only = false;
    uint32_t first = packet * kPacket;
    optical_->bad_write_blocks = {kStart + first + 3};
    ExtentFrameList* list = io_->OpenExtent(Extent(first, kPacket), true, c.kind, first, 0);
    ASSERT_NE(list, nullptr);
    std::vector<uint8_t> data(kPacket * kBlock, 0x42);
    EXPECT_TRUE(list->ListWrite(0, static_cast<uint32_t>(data.size()), data.data()));
    list->ListRelease();
    space_.read_only = c.already_read_only;
    io_->FlushFrames();
    drive_->Flush(drive_);
    optical_->Drain();
    io_->WaitIdle();
    EXPECT_TRUE(state_.write_failed);
    EXPECT_EQ(io_->ParkedFrames().size(), c.parked ? 1u : 0u);
    EXPECT_EQ(space_.read_only, c.read_only);
    EXPECT_EQ(state_.writes_lost, !c.parked);
    for (UdfFrame* f : io_->ParkedFrames()) io_->DropParkedFrame(f);
    optical_->bad_write_blocks.clear();
    packet += 2;
  }
}

TEST_F(ExtentIoTest, APacketIsOneFrameAndANewLookupKeepsItsData) {
  UDF_EXTENT e = Extent(32, kPacket);
  UdfFrame* a = io_->FrameGet(e, kFrameData, 1);
  UdfFrame* b = io_->FrameGet(e, kFrameEntry, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->kinds, kFrameData | kFrameEntry);
  b->Release();
  a->Release();

  ExtentFrameList* list = io_->OpenExtent(e, true, kFrameData, 0, 0);
  ASSERT_NE(list, nullptr);
  std::vector<uint8_t> data(kBlock, 0x99);
  ASSERT_TRUE(list->ListWrite(kBlock, kBlock, data.data()));
  UdfFrame* again = io_->FrameNew(e, kFrameData, 0, 0);
  ASSERT_NE(again, nullptr);
  std::vector<uint8_t> out(kBlock, 0);
  ASSERT_TRUE(list->ListRead(kBlock, kBlock, out.data()));
  EXPECT_EQ(out, data);
  again->Release();
  list->ListRelease();
  Settle();
  EXPECT_EQ(MediumByte(kStart + 33), 0x99);
  EXPECT_EQ(io_->frame_count(), 0u);
}

TEST_F(ExtentIoTest, WriteAndWaitAnswersOnlyWhenThePacketIsWritten) {
  struct Case {
    const char* name;
    bool fails;
  } cases[] = {{"written", false}, {"refused by the medium", true}};
  uint32_t packet = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDF_EXTENT e = Extent(packet * kPacket, kPacket);
    uint32_t target = kStart + (packet + 1) * kPacket;  // written elsewhere than its own place
    if (c.fails) optical_->bad_write_blocks = {target + 2};
    UdfFrame* frame = io_->FrameGet(e, kFrameData, 0);
    ASSERT_NE(frame, nullptr);
    ExtentFrameList* list = io_->OpenExtent(e, true, kFrameData, 0, 0);
    ASSERT_NE(list, nullptr);
    std::vector<uint8_t> data(kPacket * kBlock, 0x5E);
    ASSERT_TRUE(list->ListWrite(0, static_cast<uint32_t>(data.size()), data.data()));
    EXPECT_EQ(io_->WriteAndWait(frame, target), !c.fails);
    if (!c.fails) {
      EXPECT_EQ(MediumByte(target + 7), 0x5E) << "on the medium before the answer";
    }
    list->ListRelease();
    Settle();
    for (UdfFrame* f : io_->ParkedFrames()) io_->DropParkedFrame(f);
    optical_->bad_write_blocks.clear();
    state_.write_failed = false;
    packet += 4;
  }
}

// A flush writes entries while a program writes its data: the flush's frame may wait for its
// lock (or its packet) while it becomes current, and the program's packet becomes current
// meanwhile. Every packet still reaches the medium, and no frame is left behind.
TEST_F(ExtentIoTest, APacketMadeCurrentWhileAnotherThreadWaitsToMakeItsOwnCurrentIsWritten) {
  const std::vector<uint8_t> a(kPacket * kBlock, 0xA1), b(kBlock, 0xB2), c(kPacket * kBlock, 0xC3);
  ExtentFrameList* first = io_->OpenExtent(Extent(2 * kPacket, kPacket), true, kFrameData, 0, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->ListWrite(0, static_cast<uint32_t>(a.size()), a.data()));
  first->ListRelease();  // left current

  // The other thread's packet is mapped already; its frame's lock is held, so that making it
  // current waits.
  ExtentFrameList* entries = io_->OpenExtent(Extent(4 * kPacket, kPacket), true, kFrameEntry, 0, 0);
  ASSERT_NE(entries, nullptr);
  std::vector<uint8_t> scratch(kBlock);
  ASSERT_TRUE(entries->ListRead(0, kBlock, scratch.data()));
  UdfFrame* held = io_->FrameGet(Extent(4 * kPacket, kPacket), kFrameEntry, 0);
  ASSERT_NE(held, nullptr);
  host::rt::SemLock(held->lock);
  struct Job {
    ExtentFrameList* list;
    const uint8_t* data;
    host::rt::Thread* test;
    bool ok = false, done = false;
  } job{entries, b.data(), host::rt::Active()};
  ASSERT_NE(host::rt::ThreadStart(
                [](uintptr_t arg) {
                  auto* j = reinterpret_cast<Job*>(arg);
                  host::rt::Unblock(j->test);
                  j->ok = j->list->ListWrite(0, kBlock, j->data);
                  j->done = true;
                  host::rt::Unblock(j->test);
                },
                reinterpret_cast<uintptr_t>(&job)),
            nullptr);
  // Its map is counted before it waits for the lock.
  while (held->maps < 2) host::rt::Block();
  ASSERT_FALSE(job.done);

  // Meanwhile this thread's next packet becomes current.
  ExtentFrameList* next = io_->OpenExtent(Extent(6 * kPacket, kPacket), true, kFrameData, 0, 0);
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->ListWrite(0, static_cast<uint32_t>(c.size()), c.data()));
  next->ListRelease();
  host::rt::SemUnlock(held->lock);
  while (!job.done) host::rt::Block();
  EXPECT_TRUE(job.ok);
  held->Release();
  entries->ListRelease();

  Settle();
  EXPECT_EQ(MediumByte(kStart + 2 * kPacket + 3), 0xA1);
  EXPECT_EQ(MediumByte(kStart + 4 * kPacket), 0xB2);
  EXPECT_EQ(MediumByte(kStart + 6 * kPacket + 3), 0xC3) << "the packet made current in between";
  EXPECT_FALSE(io_->HasPendingFrames());
  EXPECT_EQ(io_->frame_count(), 0u);
  EXPECT_FALSE(state_.write_failed);
}

}  // namespace
}  // namespace udf::rewrite
