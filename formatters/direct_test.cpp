// Tests of the direct formatter on a host drive over a fake block I/O table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formatters/direct.h"
#include "host/codes.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"
#include "platform/core/handles.h"

namespace formatters {
namespace {

using host::DriveHandle;
namespace s1 = host::status1;
namespace s2 = host::status2;

// A medium of blocks behind io's block I/O table; it counts transfers and can fail or shorten
// them.
struct Geometry {
  // The order matters, because the tests fill this by position, for example {2048, 16, 16, 100,
  // {0, 0, 0}}.
  uint32_t block_size, frame_address_increment, frame_blocks, track_frames, mfm[3];
};

struct FakeBlocks {
  // One-block frames by default, so frame counts and block counts are equal unless a test sets
  // larger frames.
  Geometry geometry{2048, 1, 1, 0, {0, 0, 0}};
  // Reaches the formatter only when the layer's status has FIXEDCAPACITY, as CreateObject does not
  // ask for it otherwise.
  uint32_t capacity = 0;
  std::vector<uint8_t> medium;
  std::vector<uint32_t> read_frames;   // frames asked for by each read
  std::vector<uint32_t> write_frames;  // frames of each queued write
  bool fail_read = false;
  int32_t short_blocks = -1;  // blocks a read or a write reports, when not -1
  // Goes up with Open and down with Close, so zero at the end of a test proves that every session
  // was closed, on failure paths too.
  int opened = 0;
  // Noted by GetWriteBuffer, because WriteAsync is not given an address.
  uint32_t pending_address = 0;
  // One buffer serves reads and writes alike, so the fake can carry one transfer at a time. That
  // suffices, as the formatter finishes each transfer before it starts the next.
  std::vector<uint8_t> buffer;

  // The table holds plain function pointers, so its lambdas cannot capture a fixture and reach the
  // running test's object through this pointer. It returns a reference so that SetUp can set it
  // and TearDown can clear it.
  static FakeBlocks*& Current() {
    static FakeBlocks* current = nullptr;
    return current;
  }
  static FakeBlocks& F() { return *Current(); }
  static io::BlockIoHandle Session() { return reinterpret_cast<io::BlockIoHandle>(&F()); }
  static io::BLOCKIO_BUFFER Buffer() { return &F().buffer; }
  size_t FrameBytes() const { return size_t{geometry.block_size} * geometry.frame_blocks; }
  // Addresses count blocks, not frames: with 64-block frames, the second frame starts at address
  // 64.
  size_t Offset(uint32_t address) const { return size_t{address} * geometry.block_size; }

  static const io::BlockIoInterface& Table() {
    // Built on first use and then shared by all tests; what differs between tests is kept in the
    // current FakeBlocks, not here.
    static const io::BlockIoInterface table = [] {
      io::BlockIoInterface t{};
      t.version = io::kBlockIoVersion;
      t.GetGeometry = [](DriveHandle, uint32_t* size, uint32_t* increment, uint32_t* frame,
                         uint32_t* track, uint32_t* a, uint32_t* b, uint32_t* c) -> uint32_t {
        const Geometry& g = F().geometry;
        *size = g.block_size;
        *increment = g.frame_address_increment;
        *frame = g.frame_blocks;
        *track = g.track_frames;
        *a = g.mfm[0];
        *b = g.mfm[1];
        *c = g.mfm[2];
        return 0;
      };
      t.Open = [](DriveHandle) {
        ++F().opened;
        return Session();
      };
      t.Close = [](io::BlockIoHandle) { --F().opened; };
      // The two partitions start at different blocks, so the metrics test can tell the data
      // address from the directory address.
      t.GetStartBlock = [](io::BlockIoHandle, uint32_t partition, uint32_t* first) -> uint32_t {
        *first = partition == 0 ? 0x10u : 0x20u;
        return 1;
      };
      t.GetCapacity = [](io::BlockIoHandle, uint32_t, uint32_t* capacity) -> uint32_t {
        *capacity = F().capacity;
        return 1;
      };
      // Adds to the caller's value instead of setting it, so 77 comes out only if the value was
      // zero on entry. The answer is success only when no second address is asked for, which is
      // how the formatter must call it.
      t.GetAppendAddress = [](io::BlockIoHandle, uint32_t, uint32_t* next,
                              uint32_t* end) -> uint32_t {
        *next += 77;
        return end == nullptr ? 1 : 0;
      };
      // The sum depends on all three arguments, so a dropped one changes the result.
      t.FindFilemark = [](io::BlockIoHandle, uint32_t a, uint32_t b, uint32_t c,
                          uint32_t* out) -> uint32_t {
        *out = a + b + c;
        return 1;
      };
      t.DirectQuery = [](io::BlockIoHandle) -> uint32_t { return 5; };
      t.ReadBuffer = [](io::BlockIoHandle, uint32_t, uint32_t address, uint32_t frames,
                        void** data, uint32_t* blocks) -> io::BLOCKIO_BUFFER {
        FakeBlocks& f = F();
        // Logged before the failure switch is looked at, so failed reads are counted as well.
        f.read_frames.push_back(frames);
        if (f.fail_read) return nullptr;
        f.buffer.assign(frames * f.FrameBytes(), 0);
        size_t at = f.Offset(address);
        // Blocks past the end of the vector stay zero from the assign above, and the copy never
        // runs over the medium.
        size_t n = std::min(f.buffer.size(), f.medium.size() > at ? f.medium.size() - at : 0);
        std::memcpy(f.buffer.data(), f.medium.data() + at, n);
        *data = f.buffer.data();
        *blocks = f.short_blocks >= 0 ? static_cast<uint32_t>(f.short_blocks)
                                      : frames * f.geometry.frame_blocks;
        return Buffer();
      };
      t.ReleaseReadBuffer = [](io::BlockIoHandle, io::BLOCKIO_BUFFER) {};
      t.GetWriteBuffer = [](io::BlockIoHandle, uint32_t, uint32_t, uint32_t address,
                            uint32_t frames, void** data, uint32_t* blocks) -> io::BLOCKIO_BUFFER {
        FakeBlocks& f = F();
        f.buffer.assign(frames * f.FrameBytes(), 0);
        f.pending_address = address;
        *data = f.buffer.data();
        *blocks = frames * f.geometry.frame_blocks;
        return Buffer();
      };
      // Copies the whole buffer to the medium even when short_blocks is set: only the reported
      // count is short. The copy is not clamped, so tests must write inside the medium.
      t.WriteAsync = [](io::BlockIoHandle, io::BLOCKIO_BUFFER buffer, uint32_t frames,
                        io::BlockIoWriteDone done, void* ctx) -> uint32_t {
        FakeBlocks& f = F();
        f.write_frames.push_back(frames);
        std::memcpy(f.medium.data() + f.Offset(f.pending_address), f.buffer.data(),
                    f.buffer.size());
        uint32_t requested = frames * f.geometry.frame_blocks;
        uint32_t written =
            f.short_blocks >= 0 ? static_cast<uint32_t>(f.short_blocks) : requested;
        // Completed before WriteAsync returns, as the layer does for a write it refuses.
        done(ctx, buffer, 0, 0, f.pending_address, requested, written, 0, 0, 0);
        return 1;
      };
      t.Flush = [](io::BlockIoHandle) {};
      t.FreeWriteBuffer = [](io::BlockIoHandle, io::BLOCKIO_BUFFER) {};
      return t;
    }();
    return table;
  }
};

class DirectFormatter : public host::testing::HostTest {
 protected:
  // The order counts: the current object is set before any mount can call the table, and the
  // table's handle is stored as the drive property through which the formatter finds it.
  void SetUp() override {
    HostTest::SetUp();
    FakeBlocks::Current() = &blocks_;
    blocks_.medium.resize(256 * 2048);
    // Block k begins with the byte k, since 2048 is a multiple of 256. With 256 blocks each start
    // is different, so a read from the wrong block shows up in a comparison.
    for (size_t i = 0; i < blocks_.medium.size(); ++i) blocks_.medium[i] = static_cast<uint8_t>(i / 2048 + i);
    drive_ = host::AttachDrive('E', 0);
    ASSERT_NE(drive_, nullptr);
    layer_ = &NewLayer();
    layer_->status1 = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED;
    layer_->Attach(drive_);
    // The cast only satisfies the registration call, which takes a pointer to non-const.
    table_handle_ = platform::Addresses().Register(const_cast<io::BlockIoInterface*>(&FakeBlocks::Table()),
                                                   sizeof(io::BlockIoInterface));
    host::SetDriveProperty(drive_, io::kBlockIoProperty, table_handle_);
  }
  void TearDown() override {
    // A test may end while still attached. The detach closes the session through the fake table,
    // so it must come before the table's handle and the current object go away.
    if (host::GetDriveProperty(drive_, kDirectProperty)) drive_->Unmount(drive_, 0);
    platform::Addresses().Unregister(table_handle_);
    FakeBlocks::Current() = nullptr;
    HostTest::TearDown();
  }
  // Calls the mount entry directly, without going through the host's list of formatters.
  int32_t Mount(const char* name) { return DirectMount(drive_, name, u"", &flags_, 0, nullptr); }

  FakeBlocks blocks_;
  DriveHandle drive_ = nullptr;
  host::testing::FakeLayer* layer_ = nullptr;
  uint32_t table_handle_ = 0;
  uint32_t flags_ = 0;
};

TEST_F(DirectFormatter, AttachesAboveAVolumeOrWhenAskedByName) {
  struct Case {
    uint64_t status1;
    uint32_t status2;
    const char* name;
    int32_t result;
  };
  // The three bits DirectMount requires together; the last case leaves one out and is declined
  // despite the attached volume and the right name.
  const uint64_t ready = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED;
  const Case cases[] = {
      {ready, s2::ATTACHED, nullptr, host::MOUNT_DONE},
      {ready, 0, nullptr, host::MOUNT_NOT_MINE},
      {ready, 0, "UDF", host::MOUNT_NOT_MINE},
      {ready, 0, "directio", host::MOUNT_DONE},
      {ready, 0, "DIRECTIO", host::MOUNT_DONE},
      {ready, s2::ATTACHED | s2::DIRECTIO, nullptr, host::MOUNT_NOT_MINE},
      {s1::MEDIAPRESENT | s1::PHYSMOUNTED, s2::ATTACHED, "DirectIo", host::MOUNT_NOT_MINE},
  };
  for (const Case& c : cases) {
    // The mount reads its status through this layer, so each case is set up by changing the layer,
    // not the drive.
    layer_->status1 = c.status1;
    layer_->status2 = c.status2;
    EXPECT_EQ(Mount(c.name), c.result) << (c.name ? c.name : "(none)");
    if (c.result == host::MOUNT_DONE) {
      uint32_t status2 = 0;
      drive_->GetStatus(drive_, &status2);
      // Must hold for the cases where the layer itself reports 0 as well, so the bits have to come
      // from the formatter's own GetStatus.
      EXPECT_EQ(status2 & 0xA000u, 0xA000u);
      EXPECT_EQ(Mount("directio"), host::MOUNT_NOT_MINE);  // a second offer
      // Detaches so that the next case starts from a plain drive; otherwise the property alone
      // would have it declined.
      drive_->Unmount(drive_, 0);
    }
  }
  // Covers the declined cases too: they must not leave a session open.
  EXPECT_EQ(blocks_.opened, 0);
}

TEST_F(DirectFormatter, MetricsAndDetachRestoresEverySlot) {
  layer_->status1 |= s1::FIXEDCAPACITY | s1::DUALPARTITION;
  blocks_.geometry = {2048, 16, 16, 100, {0, 0, 0}};
  // Three tracks of 1600 blocks and 5 blocks over, counted from the data start at 0x10; the
  // remainder must not produce a fourth track.
  blocks_.capacity = 0x10 + 16 * 100 * 3 + 5;
  // A snapshot of the whole table, compared byte by byte after the detach, so that a slot which
  // was not put back is found whichever one it is.
  const host::DriveOpTable before = *drive_;
  ASSERT_EQ(Mount("DirectIo"), host::MOUNT_DONE);
  host::MediaMetrics m;
  drive_->GetMediaMetrics(drive_, &m);
  EXPECT_EQ(m.block_size, 2048u);
  EXPECT_EQ(m.frame_blocks, 16u);
  EXPECT_EQ(m.track_frames, 100u);
  EXPECT_EQ(m.first_data_address, 0x10u);
  EXPECT_EQ(m.first_dir_address, 0x20u);
  EXPECT_EQ(m.data_end_address, blocks_.capacity);
  EXPECT_EQ(m.tracks, 3u);
  uint32_t v = 0;
  EXPECT_TRUE(drive_->GetAppendAddress(drive_, 0, &v));
  EXPECT_EQ(v, 77u);
  EXPECT_TRUE(drive_->FindFilemark(drive_, 1, 2, 3, &v));
  EXPECT_EQ(v, 6u);
  // The 4 is not passed on; the fake answers 5 from the session alone.
  EXPECT_EQ(drive_->DirectQuery(drive_, 4, &v), 5u);
  drive_->Unmount(drive_, 0x21);
  EXPECT_EQ(std::memcmp(&before, drive_, sizeof before), 0);
  // The formatter hands the detach down to the layer below exactly once.
  EXPECT_EQ(layer_->calls["Unmount"], 1);
  EXPECT_EQ(host::GetDriveProperty(drive_, kDirectProperty), 0u);
  EXPECT_EQ(blocks_.opened, 0);
}

TEST_F(DirectFormatter, MountFailuresReportNoResources) {
  // The session is already open when the zero block size is found, so this also checks that the
  // failure path closes it again.
  blocks_.geometry.block_size = 0;
  EXPECT_EQ(Mount("directio"), host::MOUNT_FAILED);
  EXPECT_EQ(host::GetErrCode(), 2);
  EXPECT_EQ(blocks_.opened, 0);
  host::SetDriveProperty(drive_, io::kBlockIoProperty, 0);
  // A valid size again, so the second failure can only come from the missing table.
  blocks_.geometry.block_size = 2048;
  EXPECT_EQ(Mount("directio"), host::MOUNT_FAILED);
}

TEST_F(DirectFormatter, ReadsInTransfersOfAtMost64KiBAndWithinTheBuffer) {
  ASSERT_EQ(Mount("directio"), host::MOUNT_DONE);
  std::vector<uint8_t> buf(40 * 2048);
  uint32_t moved = 0;
  ASSERT_TRUE(drive_->DirectRead(drive_, 0, 3, 40, buf.data(), buf.size(), &moved));
  EXPECT_EQ(moved, 40u);
  // 65536 / 2048 gives 32 frames per transfer, so 40 frames are split into 32 and 8.
  EXPECT_EQ(blocks_.read_frames, (std::vector<uint32_t>{32, 8}));
  EXPECT_EQ(std::memcmp(buf.data(), blocks_.medium.data() + 3 * 2048, buf.size()), 0);
  // A caller's buffer of two frames gets two frames, whatever the count asks for.
  blocks_.read_frames.clear();
  // The 100 extra bytes lie behind the size given to the call and must keep their 0xEE.
  std::vector<uint8_t> small(2 * 2048 + 100, 0xEE);
  ASSERT_TRUE(drive_->DirectRead(drive_, 0, 0, 40, small.data(), 2 * 2048, &moved));
  EXPECT_EQ(moved, 2u);
  EXPECT_EQ(small[2 * 2048], 0xEE);
  // A short transfer ends the read successfully; a failed one fails it.
  blocks_.short_blocks = 5;
  ASSERT_TRUE(drive_->DirectRead(drive_, 0, 0, 40, buf.data(), buf.size(), &moved));
  // The first transfer asks for 32 frames and gets 5 blocks; no second one follows.
  EXPECT_EQ(moved, 5u);
  // short_blocks is still 5 here, but the fake returns null before it looks at it.
  blocks_.fail_read = true;
  EXPECT_FALSE(drive_->DirectRead(drive_, 0, 0, 1, buf.data(), buf.size(), &moved));
}

TEST_F(DirectFormatter, FramesOver64KiBMoveOneFramePerTransfer) {
  // 65536 / 131072 is 0 in whole numbers, which the formatter must raise to 1, or its loop would
  // never advance.
  blocks_.geometry = {2048, 64, 64, 0, {0, 0, 0}};  // 128 KiB frames
  blocks_.medium.resize(4 * 64 * 2048);
  ASSERT_EQ(Mount("directio"), host::MOUNT_DONE);
  std::vector<uint8_t> buf(3 * 64 * 2048);
  uint32_t moved = 0;
  ASSERT_TRUE(drive_->DirectRead(drive_, 0, 0, 3, buf.data(), buf.size(), &moved));
  EXPECT_EQ(moved, 3u * 64);
  EXPECT_EQ(blocks_.read_frames, (std::vector<uint32_t>{1, 1, 1}));
  std::fill(buf.begin(), buf.end(), 0x5A);
  // Address 64 is the second frame, so the write covers blocks 64 to 191; the checks below look at
  // the first and the last byte of that range.
  ASSERT_TRUE(drive_->DirectWrite(drive_, 0, 64, 2, buf.data(), buf.size(), &moved));
  EXPECT_EQ(moved, 2u * 64);
  EXPECT_EQ(blocks_.write_frames, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(blocks_.medium[64 * 2048], 0x5A);
  EXPECT_EQ(blocks_.medium[3 * 64 * 2048 - 1], 0x5A);
}

TEST_F(DirectFormatter, WritesOnlyWritableMediaAndReportsShortWrites) {
  ASSERT_EQ(Mount("directio"), host::MOUNT_DONE);
  std::vector<uint8_t> buf(3 * 2048, 0xC3);
  uint32_t moved = 0;
  ASSERT_TRUE(drive_->DirectWrite(drive_, 0, 10, 3, buf.data(), buf.size(), &moved));
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(blocks_.medium[10 * 2048], 0xC3);
  EXPECT_EQ(blocks_.medium[13 * 2048 - 1], 0xC3);
  // Four frames need 8192 bytes and the buffer has 6144, so the call is refused before any
  // transfer.
  EXPECT_FALSE(drive_->DirectWrite(drive_, 0, 10, 4, buf.data(), buf.size(), &moved));  // past the buffer
  // The fake now reports 0 blocks written where 1 was expected.
  blocks_.short_blocks = 0;
  EXPECT_FALSE(drive_->DirectWrite(drive_, 0, 10, 1, buf.data(), buf.size(), &moved));
  EXPECT_EQ(host::GetErrCode(), 6);
  // Whether the medium is writable is decided once at mount, so the changed status takes effect
  // only after a new mount.
  drive_->Unmount(drive_, 0);
  host::ClearErrCode();
  layer_->status1 |= s1::APPENDONLY;
  ASSERT_EQ(Mount("directio"), host::MOUNT_DONE);
  EXPECT_FALSE(drive_->DirectWrite(drive_, 0, 0, 1, buf.data(), buf.size(), &moved));
  EXPECT_EQ(host::GetErrCode(), 7);
}

TEST_F(DirectFormatter, RegistersAsDirectioWithPriority2000) {
  const host::FormatterRecord& r = DirectFormatterRecord();
  EXPECT_EQ(r.version, 8u);
  EXPECT_EQ(r.priority, 2000);
  EXPECT_STREQ(r.name, "directio");
  // The record lists no format names; DirectMount compares the name itself.
  EXPECT_EQ(r.format_name_count, 0u);
  DirectFormatterStartup();
  // The startup call returns nothing, so success is read from the host's list.
  EXPECT_EQ(host::FirstFormatter(), &DirectFormatterRecord());
}

// The direct formatter over the real block I/O layer, which runs over a scripted optical layer.
class DirectOverBlockIo : public host::testing::HostTest {
 protected:
  // Packet size in blocks, and also the frame size the block I/O layer reports. With 2048-byte
  // blocks a frame is exactly 64 KiB, so each frame is a transfer of its own.
  static constexpr uint32_t kPacket = 32;
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(io::PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
    drive_ = host::AttachDrive('G', 0);
    ASSERT_NE(drive_, nullptr);
    layer_ = &NewLayer();
    // The hooks are virtual so that a derived fixture can change the medium. Calling them here
    // works because SetUp runs after construction is complete.
    layer_->status1 =
        s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED | s1::PHYSWRITABLE | ExtraStatus();
    layer_->Attach(drive_);
    optical_ = std::make_unique<io::testing::FakeOptical>(2048, kPacket, Capacity());
    ASSERT_TRUE(optical_->Publish(drive_));
    // The block I/O formatter is configured and then mounted by hand; each test mounts the direct
    // formatter on top of it.
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    uint32_t flags = 0;
    ASSERT_EQ(io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr),
              host::MOUNT_DONE);
  }
  // Taken down from the top: the direct formatter, then the drives, then the optical layer they
  // run on, and the buffer pool last.
  void TearDown() override {
    if (host::GetDriveProperty(drive_, kDirectProperty)) drive_->Unmount(drive_, 0);
    host::ReleaseAllDrives();
    optical_.reset();
    io::PoolShutdown();
    HostTest::TearDown();
  }
  virtual uint32_t Capacity() const { return kPacket * 20; }
  virtual uint64_t ExtraStatus() const { return 0; }

  DriveHandle drive_ = nullptr;
  host::testing::FakeLayer* layer_ = nullptr;
  std::unique_ptr<io::testing::FakeOptical> optical_;
};

TEST_F(DirectOverBlockIo, FramesWrittenReachTheMediumAndReadBack) {
  uint32_t flags = 0;
  ASSERT_EQ(DirectMount(drive_, "DirectIo", u"", &flags, 0, nullptr), host::MOUNT_DONE);
  host::MediaMetrics m;
  drive_->GetMediaMetrics(drive_, &m);
  EXPECT_EQ(m.block_size, 2048u);
  EXPECT_EQ(m.frame_blocks, kPacket);
  uint32_t v = 0;
  EXPECT_EQ(drive_->DirectQuery(drive_, 0, &v), kPacket);
  EXPECT_FALSE(drive_->FindFilemark(drive_, 0, 0, 1, &v));  // the optical layer has none

  const size_t frame = size_t{kPacket} * 2048;
  std::vector<uint8_t> out(3 * frame);
  // Each 2048-byte block starts with its own number, so swapped or repeated frames fail the
  // comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  uint32_t moved = 0;
  ASSERT_TRUE(drive_->DirectWrite(drive_, 0, 2 * kPacket, 3, out.data(), out.size(), &moved));
  EXPECT_EQ(moved, 3 * kPacket);
  // Compares with the optical medium itself, because a read through the block I/O layer alone
  // would not prove that the data got that far.
  EXPECT_EQ(std::memcmp(optical_->medium().data() + 2 * frame, out.data(), out.size()), 0);

  std::vector<uint8_t> in(3 * frame);
  ASSERT_TRUE(drive_->DirectRead(drive_, 0, 2 * kPacket, 3, in.data(), in.size(), &moved));
  EXPECT_EQ(moved, 3 * kPacket);
  EXPECT_EQ(in, out);

  // A write that the medium takes short fails with error 6.
  optical_->bad_write_blocks.insert(10 * kPacket + 3);
  host::ClearErrCode();
  // The frame covers blocks 320 to 351, and block 323 in it is bad. A partly written frame adds
  // nothing to the moved count.
  EXPECT_FALSE(drive_->DirectWrite(drive_, 0, 10 * kPacket, 1, out.data(), out.size(), &moved));
  EXPECT_EQ(host::GetErrCode(), 6);
  EXPECT_EQ(moved, 0u);

  // Past the end of the medium the layer writes nothing: error 6, not success.
  host::ClearErrCode();
  // Block 640 is the first one past the 20 packets. This fixture does not set FIXEDCAPACITY, so
  // the formatter never asks for the end and relies on the layer's written count.
  EXPECT_FALSE(drive_->DirectWrite(drive_, 0, 20 * kPacket, 1, out.data(), out.size(), &moved));
  EXPECT_EQ(host::GetErrCode(), 6);
}

// A medium of a fixed capacity that ends inside its last frame, as a disc loaded from an image
// of another tool does.
class DirectAtMediumEnd : public DirectOverBlockIo {
 protected:
  static constexpr uint32_t kTail = 12;  // blocks of the last frame that the medium has
  // 108 blocks: three full packets and a tail, so the end falls inside the frame that starts at
  // 96.
  uint32_t Capacity() const override { return kPacket * 3 + kTail; }
  // Makes the formatter fetch the capacity, without which it could not tell a frame cut by the end
  // from a failed write.
  uint64_t ExtraStatus() const override { return s1::FIXEDCAPACITY; }
};

// The frame that holds the end moves the blocks up to the end, in both directions, and counts as
// done; past the end nothing moves.
TEST_F(DirectAtMediumEnd, LastFrameMovesTheBlocksUpToTheEnd) {
  uint32_t flags = 0;
  ASSERT_EQ(DirectMount(drive_, "DirectIo", u"", &flags, 0, nullptr), host::MOUNT_DONE);
  host::MediaMetrics m;
  drive_->GetMediaMetrics(drive_, &m);
  ASSERT_EQ(m.data_end_address, Capacity());
  const size_t frame = size_t{kPacket} * 2048;
  std::vector<uint8_t> out(2 * frame);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 5 + i / 2048 + 1);
  uint32_t moved = 0;
  host::ClearErrCode();
  // The frame at 64 has 44 blocks before the end and moves whole; the one at 96 has 12 left, which
  // are written and counted, 44 in all.
  ASSERT_TRUE(drive_->DirectWrite(drive_, 0, 2 * kPacket, 2, out.data(), out.size(), &moved));
  EXPECT_EQ(moved, kPacket + kTail);
  // The shortened last frame must not leave error 6 behind.
  EXPECT_EQ(host::GetErrCode(), 0);
  EXPECT_EQ(std::memcmp(optical_->medium().data() + 2 * frame, out.data(), (kPacket + kTail) * 2048), 0);

  std::vector<uint8_t> in(2 * frame, 0xEE);
  ASSERT_TRUE(drive_->DirectRead(drive_, 0, 2 * kPacket, 2, in.data(), in.size(), &moved));
  EXPECT_EQ(moved, kPacket + kTail);
  EXPECT_EQ(std::memcmp(in.data(), out.data(), (kPacket + kTail) * 2048), 0);
  // The tail frame read on its own gives the same 12 blocks as it did at the end of a longer read.
  ASSERT_TRUE(drive_->DirectRead(drive_, 0, 3 * kPacket, 1, in.data(), in.size(), &moved));
  EXPECT_EQ(moved, kTail);

  // Address 128 lies past the end, so the allowance for a cut frame does not apply and the missing
  // blocks count as a failure.
  EXPECT_FALSE(drive_->DirectWrite(drive_, 0, 4 * kPacket, 1, out.data(), out.size(), &moved));
  EXPECT_EQ(host::GetErrCode(), 6);
}

}  // namespace
}  // namespace formatters
