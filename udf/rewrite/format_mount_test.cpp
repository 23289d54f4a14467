// Formats through the mount entry on a drive with the real block I/O layer, write errors
// injected at chosen blocks, and the results checked after a remount and by udftools.
#include "udf/rewrite/format_mount.h"

#include <gtest/gtest.h>

#include "host/control/protocol.h"
#include "platform/core/bytes.h"
#include "udf/rewrite/format.h"
#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using host::DriveHandle;
using rwtest::kCdRw;
using rwtest::kDvdRam;
namespace s1 = host::status1;
namespace opf = host::control::opf;

constexpr uint32_t kBlocks = 20000;

struct FormatCase {
  const char* name;
  uint64_t status1;
  uint32_t packet;
  uint32_t flags;
  const char* udfrev;  // as udfinfo reports it
};

class FormatMount : public rwtest::RewriteDrive,
                    public ::testing::WithParamInterface<FormatCase> {
 protected:
  std::string Udfinfo(const std::vector<uint8_t>& image, bool* ok) {
    std::string path = rwtest::TempPath("format-mount.img");
    rwtest::WriteFileBytes(path, image);
    std::string out = rwtest::RunCommand("udfinfo --blocksize=2048 '" + path + "' 2>&1; echo rc=$?");
    *ok = out.find("rc=0") != std::string::npos;
    std::remove(path.c_str());
    return out;
  }
};

// A blank medium formats through the mount, takes a file, and after a remount reads it back;
// udfinfo accepts the volume.
TEST_P(FormatMount, BlankMediumFormatsAndRemounts) {
  const FormatCase& c = GetParam();
  Insert(std::vector<uint8_t>(size_t{kBlocks} * rwtest::kBlock), c.status1, c.packet);
  uint32_t flags = c.flags;
  ASSERT_EQ(Mount(drive_, nullptr, u"QUILLON", &flags, 0, nullptr), host::MOUNT_DONE);
  EXPECT_EQ(flags & opf::OPF_FORMAT, 0u);
  const char16_t* path[] = {u"DATA.BIN", nullptr};
  std::vector<uint8_t> data = rwtest::Pattern(300000, 7);
  ASSERT_TRUE(WriteWhole(path, data));
  std::vector<uint8_t> image = Eject();

  Insert(image, c.status1, c.packet);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  EXPECT_EQ(ReadWhole(path), data);
  image = Eject();
  if (!rwtest::Have("udfinfo")) GTEST_SKIP() << "udftools not installed";
  bool ok = false;
  std::string info = Udfinfo(image, &ok);
  EXPECT_TRUE(ok) << info;
  EXPECT_NE(info.find("label=QUILLON"), std::string::npos) << info;
  EXPECT_NE(info.find(std::string("udfrev=") + c.udfrev), std::string::npos) << info;
  EXPECT_EQ(rwtest::InfoValue(info, "numfiles"), c.status1 & s1::HARDWARE_DEFECT_MAPPING ? 1 : 2)
      << info;
}

INSTANTIATE_TEST_SUITE_P(
    Media, FormatMount,
    ::testing::Values(FormatCase{"cdrw", kCdRw, 32, opf::OPF_FORMAT, "1.50"},
                      FormatCase{"dvdram", kDvdRam, 16, opf::OPF_FORMAT, "2.00"},
                      FormatCase{"cdmrw", kCdRw | s1::HARDWARE_DEFECT_MAPPING |
                                              s1::MOUNT_RAINER_DEVICE,
                                 32, opf::OPF_FORMAT | opf::OPF_EASYWRITE, "1.02"}),
    [](const auto& info) { return std::string(info.param.name); });

// A data packet whose write fails is written to a spare packet; the sparing table on the
// medium maps it, and after a remount the file reads back whole.
TEST_F(FormatMount, FailedDataPacketIsSpared) {
  Insert(std::vector<uint8_t>(size_t{kBlocks} * rwtest::kBlock), kCdRw, 32);
  uint32_t flags = opf::OPF_FORMAT;
  ASSERT_EQ(Mount(drive_, nullptr, u"SPARED", &flags, 0, nullptr), host::MOUNT_DONE);
  constexpr uint32_t kBad = 4192 + 512 + 7;  // inside the file's data
  optical_->bad_write_blocks.insert(kBad);
  const char16_t* path[] = {u"BIG.BIN", nullptr};
  std::vector<uint8_t> data = rwtest::Pattern(2 << 20, 11);
  ASSERT_TRUE(WriteWhole(path, data));
  // The first flush meets the failure, the next one spares the packet.
  drive_->Flush(drive_);
  optical_->Drain();
  drive_->Flush(drive_);
  std::vector<uint8_t> image = Eject();
  optical_->bad_write_blocks.clear();

  // Both tables map the failed packet to the first spare.
  for (uint32_t table : {288u, 320u}) {
    const uint8_t* t = image.data() + size_t{table} * rwtest::kBlock;
    EXPECT_EQ(platform::Get32(t, 56), (kBad - 4192) / 32 * 32) << table;
    EXPECT_EQ(platform::Get32(t, 60), 544u) << table;
  }
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  EXPECT_EQ(ReadWhole(path), data);
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->space.read_only);
  image = Eject();
  if (!rwtest::Have("udfinfo")) GTEST_SKIP() << "udftools not installed";
  bool ok = false;
  std::string info = Udfinfo(image, &ok);
  EXPECT_TRUE(ok) << info;
}

// What the progress slot shows while the mount formats: nothing of its own until the drive
// gives an estimate; from then on the blocks done and left follow the seconds spent against it.
struct FormatSeen {
  static platform::VirtualClock*& Clock() {
    static platform::VirtualClock* clock = nullptr;
    return clock;
  }
  static uint32_t& SecondsLeft() {
    static uint32_t left = 0;
    return left;
  }
  static std::vector<host::DriveProgress>& Reports() {
    static std::vector<host::DriveProgress> reports;
    return reports;
  }
};

TEST_F(FormatMount, ProgressOfAFormatFollowsTheDrivesEstimate) {
  Insert(std::vector<uint8_t>(size_t{kBlocks} * rwtest::kBlock), kCdRw, 32);
  // The drive's progress below the volume: seconds left of its format in word 1.
  drive_->GetProgress = [](DriveHandle, host::DriveProgress* p) {
    p->words[1] = FormatSeen::SecondsLeft();
    return FormatSeen::SecondsLeft() != 0;
  };
  FormatSeen::Clock() = &clock_;
  FormatSeen::Reports().clear();
  SetFormatVolume([](RewriteVolume*, DriveHandle h, const char16_t*, uint32_t*, uint32_t,
                     const void*) {
    struct Step {
      uint32_t seconds_left;  // the drive's answer
      uint32_t advance_ms;    // time spent after the call
    };
    const Step steps[] = {{0, 3000}, {100, 25000}, {75, 100000}, {1, 0}};
    for (const Step& s : steps) {
      FormatSeen::SecondsLeft() = s.seconds_left;
      host::DriveProgress p{};
      p.words[2] = p.words[3] = 0xAAAA;
      h->GetProgress(h, &p);
      FormatSeen::Reports().push_back(p);
      FormatSeen::Clock()->Advance(s.advance_ms);
    }
    return false;
  });
  uint32_t flags = opf::OPF_FORMAT;
  EXPECT_EQ(Mount(drive_, nullptr, u"P", &flags, 0, nullptr), host::MOUNT_FAILED);
  SetFormatVolume(nullptr);
  const auto& r = FormatSeen::Reports();
  ASSERT_EQ(r.size(), 4u);
  // No estimate yet: the drive's words pass unchanged.
  EXPECT_EQ(r[0].words[2], 0xAAAAu);
  // The estimate starts the count: nothing done of the whole medium.
  EXPECT_EQ(r[1].words[0], 0u);
  EXPECT_EQ(r[1].words[2], kBlocks);
  EXPECT_EQ(r[1].words[3], kBlocks);
  // A quarter of the estimate spent: a quarter of the blocks done.
  EXPECT_EQ(r[2].words[0], 25u);
  EXPECT_EQ(r[2].words[2], kBlocks);
  EXPECT_EQ(r[2].words[3], kBlocks - kBlocks / 4);
  // Past the estimate the blocks left stop at 0.
  EXPECT_EQ(r[3].words[0], 125u);
  EXPECT_EQ(r[3].words[3], 0u);
  // The mount gave the slot back.
  host::DriveProgress after{};
  FormatSeen::SecondsLeft() = 7;
  drive_->GetProgress(drive_, &after);
  EXPECT_EQ(after.words[1], 7u);
}

}  // namespace
}  // namespace udf::rewrite
