// The rewritable formatter through the whole stack: an emulated recorder (storage stand-in)
// holding a volume made by mkudffs, the device driver over it, the device driver manager, the
// optical and block I/O layers and the host's drive record. An idle mount leaves the image as
// it was; files and directories written, renamed and deleted read back after a remount, and
// the image the recorder keeps stays valid for udfinfo, 7-Zip and wrudf.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/optical_attach.h"
#include "io/stack_test_support.h"
#include "platform/core/bytes.h"
#include "udf/common/primitives.h"
#include "udf/rewrite/partition.h"
#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using namespace rwtest;  // NOLINT
using PathList = std::vector<const char16_t*>;
constexpr uint32_t kCreated = 1700000000;  // creation time of the files the tests write

struct StackCase {
  const char* name;
  const char* drive_kind;  // the emulated recorder
  const char* media;       // mkudffs --media-type
  const char* revision;
};

class RewriteStack : public io::testing::StackTest,
                     public ::testing::WithParamInterface<StackCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(io::testing::StackTest::SetUp());
    dir_ = io::testing::ScratchDir(std::string("udfr-stack-") + GetParam().name);
    image_ = dir_ + "/disc.img";
    ASSERT_EQ(FormatterStartup(), 1);
  }
  void TearDown() override {
    io::testing::StackTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  void StartStack(uint64_t blocks) {
    io::testing::StackTest::StartStack(Drive(GetParam().drive_kind, image_, blocks));
  }
  void UnmountVolume() override {
    if (VolumeOf(drive_)) drive_->Unmount(drive_, 0);
  }

  // Offers the drive as the mount loop does: the optical layer identifies the medium, the
  // block layer binds, then this formatter.
  int32_t MountUdf() {
    uint32_t s2 = 0;
    uint32_t f = 0;
    if (!(drive_->GetStatus(drive_, &s2) & s1::PHYSMOUNTED))
      io::OpticalIoFormatterRecord()->mount(drive_, "none", u"", &f, 0, nullptr);
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &f, 0, nullptr);
    f = 0;
    return Mount(drive_, nullptr, u"", &f, 0, nullptr);
  }
  // The medium taken out and put in again: a new stack over the same image.
  void Reinsert() {
    StopStack();
    io::PoolShutdown();
    HostTest::TearDown();
    HostTest::SetUp();
    ASSERT_TRUE(io::PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
    ASSERT_EQ(FormatterStartup(), 1);
    StartStack(kBlocks);
  }


  static constexpr uint32_t kBlocks = 12000;
  bool MakeVolume() {
    const StackCase& c = GetParam();
    std::string make = std::string("mkudffs --media-type=") + c.media + " --udfrev=" +
                       c.revision + " --blocksize=2048 --label=STACK '" + image_ + "' " +
                       std::to_string(kBlocks) + " >/dev/null 2>&1";
    return std::system(make.c_str()) == 0;
  }

  // udfinfo's lines on the revisions and the access type.
  static std::string Identity(const std::string& info) {
    std::string lines;
    for (const char* key : {"\nudfrev=", "\nudfwriterev=", "\naccesstype="}) {
      size_t at = info.find(key);
      if (at != std::string::npos) lines += info.substr(at + 1, info.find('\n', at + 1) - at);
    }
    return lines;
  }

  std::string dir_, image_;
};

TEST_P(RewriteStack, AnIdleMountedVolumeChangesNoBlock) {
  if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  ASSERT_TRUE(MakeVolume());
  std::vector<uint8_t> made = ReadFile(image_);
  StartStack(kBlocks);
  ASSERT_EQ(MountUdf(), host::MOUNT_DONE);
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_FALSE(status2 & (s2::READONLY | s2::FLUSHNEEDED | s2::REWINDNEEDED));
  host::MediaStats stats;
  drive_->GetMediaStats(drive_, &stats);
  EXPECT_GT(stats.remaining, 0u);
  uint32_t dir = 0, position = 0;
  ASSERT_TRUE(drive_->InitFind(drive_, P({}).data(), &dir, &position));
  drive_->Unmount(drive_, 0);
  StopStack();
  std::vector<uint8_t> idle = ReadFile(image_);
  ASSERT_GE(idle.size(), made.size());
  EXPECT_TRUE(std::equal(made.begin(), made.end(), idle.begin())) << "an idle volume was written";
}

TEST_P(RewriteStack, WrittenRenamedAndDeletedFilesSurviveARemount) {
  if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  const StackCase& c = GetParam();
  ASSERT_TRUE(MakeVolume());
  std::vector<uint8_t> big = Pattern(300000, 1), small = Pattern(5000, 2), gone = Pattern(9000, 3);
  // What the volume says of itself: its revisions and its partition's access type. Writing
  // keeps them.
  std::string identity;
  if (Have("udfinfo")) identity = Identity(RunCommand("udfinfo '" + image_ + "' 2>&1"));
  StartStack(kBlocks);
  ASSERT_EQ(MountUdf(), host::MOUNT_DONE);
  ASSERT_TRUE(drive_->CreateDir(drive_, P({u"docs"}).data(), 1700000000));
  ASSERT_TRUE(WriteFile({u"docs", u"big.bin"}, big, kCreated));
  ASSERT_TRUE(WriteFile({u"small.txt"}, small, kCreated));
  ASSERT_TRUE(WriteFile({u"gone.bin"}, gone, kCreated));
  EXPECT_EQ(ReadAll({u"docs", u"big.bin"}), big);
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_TRUE(drive_->Rename(drive_, P({u"docs", u"moved.txt"}).data(), P({u"small.txt"}).data()));
  ASSERT_TRUE(drive_->Delete(drive_, P({u"gone.bin"}).data(), 0));
  drive_->Unmount(drive_, 0);
  ASSERT_EQ(VolumeOf(drive_), nullptr);

  // Mounted again, the volume is read from the medium.
  Reinsert();
  ASSERT_EQ(MountUdf(), host::MOUNT_DONE);
  EXPECT_EQ(ReadAll({u"docs", u"big.bin"}), big);
  EXPECT_EQ(ReadAll({u"docs", u"moved.txt"}), small);
  EXPECT_FALSE(drive_->Exists(drive_, P({u"gone.bin"}).data()));
  EXPECT_FALSE(drive_->Exists(drive_, P({u"small.txt"}).data()));
  long long our_free = FindPartition(&VolumeOf(drive_)->space, 0)->free;
  drive_->Unmount(drive_, 0);
  StopStack();

  if (Have("udfinfo")) {
    std::string info = RunCommand("udfinfo '" + image_ + "' 2>&1");
    EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
    EXPECT_EQ(InfoValue(info, "freeblocks"), our_free) << info;
    EXPECT_EQ(InfoValue(info, "numdirs"), 2) << info;
    EXPECT_EQ(Identity(info), identity) << info;
  }
  if (Have("7z") && std::string(c.media) == "dvdram") {
    std::string out = dir_ + "/7z";
    RunCommand("7z x -y -o'" + out + "' '" + image_ + "' >/dev/null 2>&1");
    EXPECT_EQ(ReadFile(out + "/docs/big.bin"), big);
    EXPECT_EQ(ReadFile(out + "/docs/moved.txt"), small);
  }
  if (Have("wrudf") && std::string(c.media) == "cdrw") {
    std::string listing = RunCommand("printf 'y\\ncdc docs\\nlsc\\nquit\\n' | timeout 20 wrudf '" +
                                     image_ + "' 2>&1");
    EXPECT_NE(listing.find("moved.txt"), std::string::npos) << listing;
    // wrudf adds a file to the directory this formatter wrote (its entry carries a creation
    // time in its extended attributes); the directory reads whole here afterwards.
    std::vector<uint8_t> added = Pattern(3000, 4);
    WriteFileBytes(dir_ + "/added.bin", added);
    std::string copied = RunCommand("cd '" + dir_ + "' && printf 'y\\ncdc docs\\ncp added.bin " +
                                    "added.bin\\nquit\\n' | timeout 20 wrudf '" + image_ + "' 2>&1");
    EXPECT_NE(copied.find("Wrote dir docs"), std::string::npos) << copied;
    Reinsert();
    ASSERT_EQ(MountUdf(), host::MOUNT_DONE);
    EXPECT_EQ(ReadAll({u"docs", u"big.bin"}), big);
    EXPECT_EQ(ReadAll({u"docs", u"moved.txt"}), small);
    EXPECT_EQ(ReadAll({u"docs", u"added.bin"}), added);
  }
}

// A block of the image as a descriptor: its fields are changed, then its tag is made valid again
// (checksum and CRC), as a writer with a fault of its own would leave it.
struct ImageBlock {
  std::vector<uint8_t>* image;
  uint32_t block;
  uint8_t* at() { return image->data() + size_t{block} * kBlock; }
  uint16_t Tag() { return platform::Get16(at(), 0); }
  uint32_t Get(size_t offset) { return platform::Get32(at(), offset); }
  void Set(size_t offset, uint32_t value) {
    platform::Put32(at(), offset, value);
    uint16_t length = platform::Get16(at(), 10);
    platform::Put16(at(), 8, CrcCcitt(at() + 16, length));
    at()[4] = static_cast<uint8_t>(TagChecksum(at()));
  }
};

// Extents read from a damaged medium are checked before anything is written over them: an
// anchor whose main sequence is as long as the medium (its tag valid) is passed over for
// another, and the volume writes only where the good structures say; with every anchor
// damaged the volume is not mounted; an integrity sequence longer than a sequence can be
// leaves the volume read-only. Nothing outside what the volume owns changes, and the file
// written before the damage stays.
TEST_P(RewriteStack, DamagedExtentsAreNeverWrittenOver) {
  if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  enum Expect { kWritable, kReadOnly, kNotMounted };
  struct Case {
    const char* name;
    bool every_anchor;   // the main sequence of every anchor, else of the one at 256
    bool integrity;      // the logical volume's integrity extent instead
    Expect expect;
  } cases[] = {
      {"one anchor", false, false, kWritable},
      {"every anchor", true, false, kNotMounted},
      {"integrity extent", false, true, kReadOnly},
  };
  const std::vector<uint8_t> before = Pattern(200000, 7), after = Pattern(50000, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MakeVolume());
    StartStack(kBlocks);
    ASSERT_EQ(MountUdf(), host::MOUNT_DONE);
    ASSERT_TRUE(WriteFile({u"before.bin"}, before, kCreated));
    RewriteVolume* v = VolumeOf(drive_);
    // What the volume owns: its partition, its sequences and its integrity sequence.
    std::vector<std::pair<uint32_t, uint32_t>> owned;
    for (const auto& p : v->space.partitions) owned.push_back({p->start, p->start + p->length});
    for (const UDF_EXTENT& e : {v->main_vds, v->reserve_vds, v->integrity})
      owned.push_back({e.block, e.block + BlocksFor(e.Length(), kBlock)});
    const uint32_t main_vds = v->main_vds.block, reserve_vds = v->reserve_vds.block;
    drive_->Unmount(drive_, 0);
    StopStack();

    std::vector<uint8_t> image = ReadFile(image_);
    const uint32_t n = static_cast<uint32_t>(image.size() / kBlock);
    for (uint32_t anchor : {256u, n - 257, n - 1}) {
      ImageBlock b{&image, anchor};
      if (b.Tag() != 2 || (!c.every_anchor && anchor != 256)) continue;
      if (!c.integrity) b.Set(16, 0xFFFFFFFFu);
    }
    if (c.integrity) {
      for (uint32_t start : {main_vds, reserve_vds}) {
        for (uint32_t i = 0; i < 16; ++i) {
          ImageBlock b{&image, start + i};
          if (b.Tag() == 6) b.Set(432, 300 * kBlock);  // 300 blocks: fits, but no sequence
        }
      }
    }
    WriteFileBytes(image_, image);

    Reinsert();
    int32_t mounted = MountUdf();
    if (c.expect == kNotMounted) {
      EXPECT_NE(mounted, host::MOUNT_DONE);
    } else {
      ASSERT_EQ(mounted, host::MOUNT_DONE);
      EXPECT_EQ(ReadAll({u"before.bin"}), before);
      EXPECT_EQ(WriteFile({u"after.bin"}, after, kCreated), c.expect == kWritable);
      ASSERT_TRUE(drive_->Flush(drive_) || c.expect == kReadOnly);
      drive_->Unmount(drive_, 0);
      Reinsert();
      ASSERT_EQ(MountUdf(), host::MOUNT_DONE);
      EXPECT_EQ(ReadAll({u"before.bin"}), before);
      if (c.expect == kWritable) {
        EXPECT_EQ(ReadAll({u"after.bin"}), after);
      }
      drive_->Unmount(drive_, 0);
    }
    StopStack();
    std::vector<uint8_t> now = ReadFile(image_);
    ASSERT_GE(now.size(), image.size());
    for (uint32_t b = 0; b < n; ++b) {
      bool inside = false;
      for (const auto& [first, end] : owned) inside = inside || (b >= first && b < end);
      if (inside && c.expect == kWritable) continue;
      ASSERT_TRUE(std::equal(image.begin() + size_t{b} * kBlock,
                             image.begin() + size_t{b + 1} * kBlock, now.begin() + size_t{b} * kBlock))
          << "block " << b << " was written";
    }
    std::filesystem::remove(image_);
    std::filesystem::remove(image_ + ".state");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mkudffs, RewriteStack,
    ::testing::Values(StackCase{"cdrw150", "cdrw", "cdrw", "1.50"},
                      StackCase{"overwritable150", "cdrw", "hd", "1.50"},
                      StackCase{"dvdram150", "dvdram", "dvdram", "1.50"},
                      StackCase{"dvdram200", "dvdram", "dvdram", "2.00"},
                      StackCase{"dvdram201", "dvdram", "dvdram", "2.01"}),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace udf::rewrite
