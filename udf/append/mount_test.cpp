// Tests of the mount entry and the operation-table takeover: a drive of the host with a
// scripted layer below, an in-memory write-once medium, and the file slots called directly.
#include "udf/append/mount.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host_test_support.h"

namespace udf::append {
namespace {

namespace s1 = host::status1;
namespace opf = host::control::opf;

// Holds no ownership: it points at the fixture's target_ or at a test's local target. It is a
// global because MediumSource is a plain function pointer, which cannot capture the fixture.
MemoryBlockTarget* g_target = nullptr;

// RecordedEnd is read on each call, so a remount sees what the previous mount appended. g_target
// must not be null when a mount asks for the medium.
MediumBinding Medium(host::DriveHandle) { return {g_target, g_target->RecordedEnd()}; }

constexpr uint64_t kCdR = s1::PHYSMOUNTED | s1::PHYSFORMATTED | s1::FIXEDCAPACITY |
                          s1::PHYSREADABLE | s1::PHYSWRITABLE | s1::APPENDONLY | s1::WRITEONCE;

class MountTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(FormatterStartup(), 1);
    target_ = std::make_unique<MemoryBlockTarget>(2048, 30000);
    g_target = target_.get();
    SetMediumSource(Medium);
    h_ = host::AttachDrive('R', 0);
    ASSERT_NE(h_, nullptr);
    layer_ = &NewLayer();
    layer_->Attach(h_);
    layer_->status1 = kCdR;
  }
  // The volume is unmounted while target_ still exists and before g_target is cleared, because
  // unmounting can still write to the medium.
  void TearDown() override {
    if (VolumeOf(h_)) h_->Unmount(h_, 0);
    HostTest::TearDown();
    g_target = nullptr;
  }
  // flags is a copy, so whatever Mount changes in it is lost here. A test that checks the returned
  // flags calls Mount itself.
  int32_t DoMount(const char* name, uint32_t flags, const char16_t* label = u"") {
    return Mount(h_, name, label, &flags, 0, nullptr);
  }

  std::unique_ptr<MemoryBlockTarget> target_;
  host::DriveHandle h_ = nullptr;
  host::testing::FakeLayer* layer_ = nullptr;
};

TEST_F(MountTest, FormatServeUnmountAndRemount) {
  uint32_t flags = opf::OPF_FORMAT;
  // The layer's entry is kept to show both halves of the takeover: the slot differs from it while
  // mounted and equals it again after the unmount.
  auto* below_open = h_->Open;
  ASSERT_EQ(Mount(h_, "udf 1.50", u"Disc", &flags, 0, nullptr), host::MOUNT_DONE);
  EXPECT_EQ(flags & opf::OPF_FORMAT, 0u);
  EXPECT_NE(h_->Open, below_open);

  // Paths are arrays of components from the root down, ended by a null pointer.
  const char16_t* dir[] = {u"Photos", nullptr};
  const char16_t* file[] = {u"Photos", u"a.jpg", nullptr};
  ASSERT_TRUE(h_->CreateDir(h_, dir, 100));
  host::FileId id = h_->Create(h_, file, 200);
  ASSERT_NE(id, 0u);
  // 5000 bytes take two full 2048-byte blocks and 904 bytes of a third, so the read back also
  // covers a partly filled last block.
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(h_->Write(h_, id, 0, data.data(), 5000));
  h_->Close(h_, id, nullptr);
  uint32_t status2 = 0;
  h_->GetStatus(h_, &status2);
  EXPECT_EQ(status2 & (host::status2::RECOGNIZED | host::status2::REWINDNEEDED),
            host::status2::RECOGNIZED | host::status2::REWINDNEEDED);
  EXPECT_EQ(status2 & host::status2::READONLY, 0u);
  EXPECT_FALSE(h_->Utility(h_, host::control::OP_PREPAREFORWRITES, 0, ""));
  host::MediaStats stats;
  h_->GetMediaStats(h_, &stats);
  // Capacity is in bytes: 30000 blocks of 2048 give 61440000.
  EXPECT_EQ(stats.capacity, 30000ull * 2048);

  uint32_t end_before = target_->RecordedEnd();
  h_->Unmount(h_, 0);
  EXPECT_GT(target_->RecordedEnd(), end_before);
  EXPECT_EQ(VolumeOf(h_), nullptr);
  EXPECT_EQ(h_->Open, below_open);
  EXPECT_EQ(layer_->calls["Unmount"], 1);

  // With neither a name nor the format flag, Mount has to recognise the volume, so the file and
  // label checked below come from the medium and not from the first mount's memory.
  ASSERT_EQ(DoMount(nullptr, 0), host::MOUNT_DONE);
  host::FileId again = h_->Open(h_, file);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(h_->GetSize(h_, again), 5000u);
  std::vector<uint8_t> back(5000);
  ASSERT_TRUE(h_->Read(h_, again, 0, back.data(), 5000));
  EXPECT_EQ(back, data);
  h_->Close(h_, again, nullptr);
  uint32_t serial = 0;
  char16_t label[32];
  char format[8];
  h_->GetMediaInfo(h_, &serial, label, 32, format, 8);
  EXPECT_EQ(std::u16string(label), u"Disc");
  // A second mount while one is in place is not this formatter's.
  EXPECT_EQ(DoMount(nullptr, 0), host::MOUNT_NOT_MINE);
}

TEST_F(MountTest, DeclinedMountsLeaveNothingBehind) {
  struct Case {
    const char* name;
    uint64_t status1;
    uint32_t flags;
    int32_t answer;
  };
  const uint64_t blank_rw = s1::PHYSMOUNTED | s1::PHYSFORMATTABLE | s1::DUALDENSITY;
  // The blank-medium row relies on the rows before it: target_ is shared, so a declined format
  // that wrote a volume would let recognition find one there.
  const Case cases[] = {
      {"UDF RW", kCdR, opf::OPF_FORMAT, host::MOUNT_NOT_MINE},
      {"UDF", kCdR, opf::OPF_FORMAT | opf::OPF_FULL, host::MOUNT_NOT_MINE},
      {"UDF", blank_rw, opf::OPF_FORMAT, host::MOUNT_NOT_MINE},
      {"UDF AO", kCdR, 0, host::MOUNT_NOT_MINE},  // blank: recognition finds no volume
      {"UDF", kCdR & ~s1::PHYSREADABLE, 0, host::MOUNT_NOT_MINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layer_->status1 = c.status1;
    auto* open_before = h_->Open;
    EXPECT_EQ(DoMount(c.name, c.flags), c.answer);
    EXPECT_EQ(VolumeOf(h_), nullptr);
    EXPECT_EQ(h_->Open, open_before);
  }
  EXPECT_TRUE(AcceptedFormatName("udf 1.50 r"));
  // Letter case is ignored but the length is not: this is only the beginning of an accepted name.
  EXPECT_FALSE(AcceptedFormatName("UDF 1.5"));
  char name[8];
  host::FormatterRecord* r = host::FirstFormatter();
  while (r && std::string(r->name) != "udfa") r = r->next;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->priority, 60);
  // The size counts the terminator, so 3 leaves room for two characters and the name is cut to
  // "UD".
  r->get_format_name_at(0, name, 3);
  EXPECT_STREQ(name, "UD");
}

// A user's abort while the format runs: it reaches the layers below too, the format stops and
// no volume is left; afterwards the drive's abort entry is the layer's again.
TEST_F(MountTest, AbortDuringFormatReachesTheLayersAndLeavesNoVolume) {
  struct AbortingTarget : MemoryBlockTarget {
    using MemoryBlockTarget::MemoryBlockTarget;
    bool Write(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage) override {
      if (block >= 256 && drive) {
        host::DriveHandle h = drive;
        // Cleared before the call so that later writes do not abort again; the null pointer also
        // proves to the test that the abort was sent.
        drive = nullptr;
        h->Abort(h);
      }
      // The write itself still goes through, so the failed mount comes from the abort and not from
      // a medium error.
      return MemoryBlockTarget::Write(block, count, data, usage);
    }
    host::DriveHandle drive = nullptr;
  };
  AbortingTarget target(2048, 30000);
  target.drive = h_;
  g_target = &target;
  auto* below_abort = h_->Abort;
  EXPECT_EQ(DoMount("UDF", opf::OPF_FORMAT), host::MOUNT_FAILED);
  EXPECT_EQ(target.drive, nullptr);
  EXPECT_EQ(layer_->calls["Abort"], 1);
  EXPECT_EQ(VolumeOf(h_), nullptr);
  EXPECT_EQ(h_->Abort, below_abort);
  // The local target dies with this test, so the global must stop pointing at it. The EXPECT
  // checks above do not return early, so this line is reached even when one fails.
  g_target = target_.get();
}

}  // namespace
}  // namespace udf::append
