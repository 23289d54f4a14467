// The format's view of the block I/O layer, over the layer itself on the scripted optical layer.
#include "udf/rewrite/format_blockio.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"

namespace udf::rewrite {
namespace {

namespace s1 = host::status1;
using io::testing::FakeOptical;

// Just enough bits for a readable medium; the cases below add to it what changes the other
// answers.
constexpr uint64_t kPresent = s1::PHYSMOUNTED | s1::PHYSFORMATTED | s1::FIXEDCAPACITY |
                              s1::PHYSREADABLE;
constexpr uint64_t kRewritable = kPresent | s1::PHYSWRITABLE | s1::REWRITES;

TEST(MediaAnswersTest, FromStatus1) {
  struct Case {
    uint64_t status;
    bool readable, writable, formattable, append_only;
  } cases[] = {
      {0, false, false, false, false},
      {kPresent, true, false, false, false},
      {kRewritable, true, true, false, false},
      {kRewritable | s1::WRITEPROTECTED, true, false, false, false},
      // A formattable medium is written in place only when it takes rewrites.
      {kPresent | s1::PHYSWRITABLE | s1::PHYSFORMATTABLE, true, false, false, false},
      {kRewritable | s1::PHYSFORMATTABLE | s1::DUALDENSITY, true, true, true, false},
      {kPresent | s1::PHYSWRITABLE | s1::APPENDONLY, true, true, false, true},
      {s1::PHYSMOUNTED | s1::PHYSFORMATTABLE | s1::DUALDENSITY, false, false, true, false},
  };
  for (const Case& c : cases) {
    // The expectations do not stop the loop, so the trace tells which status a failure belongs to.
    SCOPED_TRACE(c.status);
    MediaAnswers a = AnswersFromStatus(c.status);
    EXPECT_EQ(a.readable, c.readable);
    EXPECT_EQ(a.writable, c.writable);
    EXPECT_EQ(a.formattable, c.formattable);
    EXPECT_EQ(a.append_only, c.append_only);
  }
}

// The drive starts without a block layer, so a test can check the unbound answers before it calls
// Bind.
class BlockIoMediumTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(io::PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
    drive_ = host::AttachDrive('G', 0);
    ASSERT_NE(drive_, nullptr);
    layer_ = &NewLayer();
    layer_->Attach(drive_);
  }
  // Teardown runs against the order of setup: the drive goes before the optical layer published on
  // it, and the buffer pool, set up first of the three, goes last.
  void TearDown() override {
    host::ReleaseAllDrives();
    optical_.reset();
    io::PoolShutdown();
    HostTest::TearDown();
  }
  // The status is put in place before the layer is published and mounted, so both steps run on the
  // medium the test asked for.
  void Bind(uint64_t status1) {
    layer_->status1 = status1;
    optical_ = std::make_unique<FakeOptical>(2048, 32, 32 * 400);
    ASSERT_TRUE(optical_->Publish(drive_));
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    uint32_t flags = 0;
    ASSERT_EQ(io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr), 4);
  }

  host::DriveHandle drive_ = nullptr;
  host::testing::FakeLayer* layer_ = nullptr;
  // Null until Bind; a test that never binds resets an empty pointer.
  std::unique_ptr<FakeOptical> optical_;
};

TEST_F(BlockIoMediumTest, AnswersThroughTheLayer) {
  {
    BlockIoMedium none(drive_);  // no block layer bound yet
    EXPECT_FALSE(none.Valid());
    EXPECT_FALSE(none.IsWritable());
    // Null outputs are allowed here because the missing handle ends the call before they are used.
    EXPECT_FALSE(none.NextDefect(0, nullptr, nullptr));
  }
  Bind(kRewritable | s1::HARDWARE_DEFECT_MAPPING);
  // A second object is needed, since the first one looked for its handle before the layer was
  // bound.
  BlockIoMedium medium(drive_);
  ASSERT_TRUE(medium.Valid());
  EXPECT_TRUE(medium.IsWritable());
  EXPECT_TRUE(medium.HasHardwareDefectMapping());
  uint32_t start = 0, mask = 0;
  EXPECT_FALSE(medium.NextDefect(0, &start, &mask));  // a medium without defects
  medium.SetFormatRange(800, 9000);
  EXPECT_EQ(medium.FormatRangeStart(), 800u);
  medium.SetFormatRange(0, 0);
  // The medium is valid, so this 0 is the layer's own answer and not the default returned without
  // a handle.
  EXPECT_EQ(medium.FormatRangeStart(), 0u);
  EXPECT_TRUE(medium.CloseDisc());
  // The same object must change its answer while its handle stays open, which shows that the
  // status is not cached.
  layer_->status1 = kRewritable | s1::WRITEPROTECTED;
  EXPECT_FALSE(medium.IsWritable());
}

TEST_F(BlockIoMediumTest, PreparationAndSessionClose) {
  EXPECT_FALSE(PrepareMedia(drive_, 2));  // no block layer
  // This status is both formattable and writable, so PrepareMedia takes its format branch and
  // CloseWritableSession accepts the same medium.
  Bind(kRewritable | s1::PHYSFORMATTABLE | s1::DUALDENSITY);
  EXPECT_TRUE(PrepareMedia(drive_, 2));
  // Starting from 9, neither the raised nor the lowered value, the final 0 proves that the call
  // wrote the byte.
  uint8_t closing = 9;
  EXPECT_TRUE(CloseWritableSession(drive_, &closing));
  EXPECT_EQ(closing, 0);
  // Written once and still open: the session is closed instead of a format.
  layer_->status1 = kPresent | s1::PHYSWRITABLE | s1::APPENDONLY | s1::SESSIONOPEN;
  // Without PHYSFORMATTABLE the medium is not formattable, but it is writable and append-only, so
  // success here comes from CloseSession.
  EXPECT_TRUE(PrepareMedia(drive_, 2));
  // Neither formattable nor an open write-once medium.
  layer_->status1 = kPresent;
  EXPECT_FALSE(PrepareMedia(drive_, 2));
  // Refused at the writable check, before a handle is opened or the byte is raised.
  EXPECT_FALSE(CloseWritableSession(drive_, &closing));
}

}  // namespace
}  // namespace udf::rewrite
