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

}  // namespace
}  // namespace udf::rewrite
