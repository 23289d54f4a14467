// The rewritable formatter mounted on an emulated drive: a volume made by mkudffs sits on a
// scripted optical layer under the real block I/O layer ("BLOCKIO 17"); files are written
// through the drive's slots, read back after a remount, and the image is checked with udfinfo.
#include "udf/rewrite/mount.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"
#include "udf/rewrite/extent_io.h"
#include "udf/rewrite/files.h"
#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using namespace rwtest;  // NOLINT
using host::DriveHandle;

class WrittenMedia : public RewriteDrive, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(WrittenMedia, FilesSurviveARemountAndTheImageStaysValid) {
  if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  const MediumCase& c = GetParam();
  std::vector<uint8_t> image = MakeImage(c, 12000);
  ASSERT_FALSE(image.empty());
  Insert(image, c.status1, c.packet);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);

  const char16_t* dir[] = {u"docs", nullptr};
  const char16_t* big[] = {u"docs", u"big.bin", nullptr};
  const char16_t* small[] = {u"small.txt", nullptr};
  const char16_t* moved[] = {u"docs", u"small-renamed.txt", nullptr};
  const char16_t* gone[] = {u"gone.bin", nullptr};
  std::vector<uint8_t> big_data = Pattern(300000, 1);
  std::vector<uint8_t> small_data = Pattern(3000, 2);
  ASSERT_TRUE(drive_->CreateDir(drive_, dir, 1700000000));
  ASSERT_TRUE(WriteWhole(big, big_data, 50000));
  ASSERT_TRUE(WriteWhole(small, small_data));
  ASSERT_TRUE(WriteWhole(gone, Pattern(70000, 3)));
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_TRUE(drive_->Delete(drive_, gone, 0));
  ASSERT_TRUE(drive_->Rename(drive_, moved, small));
  // A partial overwrite in the middle of a recorded file keeps the bytes around it.
  {
    host::FileId id = drive_->Open(drive_, big);
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> patch = Pattern(777, 9);
    ASSERT_TRUE(drive_->Write(drive_, id, 100001, patch.data(), 777));
    std::copy(patch.begin(), patch.end(), big_data.begin() + 100001);
    drive_->Close(drive_, id, nullptr);
  }
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::FLUSHNEEDED);
  std::vector<uint8_t> after = Eject();

  Insert(after, c.status1, c.packet);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  EXPECT_EQ(ReadWhole(big), big_data);
  EXPECT_EQ(ReadWhole(moved), small_data);
  char16_t label[40] = {};
  drive_->GetMediaInfo(drive_, nullptr, label, 40, nullptr, 0);
  EXPECT_EQ(std::u16string(label), u"QUILLON");
  EXPECT_FALSE(drive_->Exists(drive_, gone));
  EXPECT_FALSE(drive_->Exists(drive_, small));
  drive_->GetStatus(drive_, &status2);
  EXPECT_FALSE(status2 & s2::REWINDNEEDED) << "the volume was closed at unmount";
  std::vector<uint8_t> final_image = Eject();

  if (Have("udfinfo")) {
    std::string path = TempPath(std::string(c.name) + "-out.img");
    WriteFileBytes(path, final_image);
    std::string info = RunCommand("udfinfo '" + path + "' 2>&1");
    std::remove(path.c_str());
    EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
    EXPECT_EQ(InfoValue(info, "numdirs"), 2) << info;
    EXPECT_GE(InfoValue(info, "numfiles"), 2) << info;
    long long free_blocks = InfoValue(info, "freeblocks");
    long long used = InfoValue(info, "usedblocks");
    EXPECT_GT(free_blocks, 0) << info;
    // The files take at least their data's blocks.
    EXPECT_GE(used, static_cast<long long>((300000 + 3000) / kBlock)) << info;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mkudffs, WrittenMedia,
    ::testing::Values(MediumCase{"cdrw150", "cdrw", "1.50", kCdRw, 32},
                      MediumCase{"dvdram200", "dvdram", "2.00", kDvdRam, 16},
                      MediumCase{"dvdram201", "dvdram", "2.01", kDvdRam, 16}),
    [](const ::testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });


// One image per test, made once per case.
class ForeignVolume : public RewriteDrive {
 protected:
  void SetUp() override {
    RewriteDrive::SetUp();
    if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  }
  std::vector<uint8_t> Image(const char* media, const char* revision, uint32_t blocks = 8000) {
    MediumCase c{media, media, revision, 0, 0};
    return MakeImage(c, blocks);
  }
};

TEST_F(ForeignVolume, AnIdleOrReadOnlyUseChangesNoBlock) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* root[] = {nullptr};
  uint32_t dir = 0, position = 0;
  ASSERT_TRUE(drive_->InitFind(drive_, root, &dir, &position));
  char16_t name[256];
  host::FileInfo info;
  while (drive_->FindNext(drive_, dir, &position, name, sizeof(name), nullptr, &info)) {
  }
  host::MediaStats stats;
  drive_->GetMediaStats(drive_, &stats);
  EXPECT_GT(stats.remaining, 0u);
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_FALSE(status2 & (s2::FLUSHNEEDED | s2::REWINDNEEDED | s2::READONLY));
  EXPECT_TRUE(Eject() == image) << "an idle foreign volume was written";
}

TEST_F(ForeignVolume, RewritingTheIntegrityKeepsItsPacketNeighbours) {
  // mkudffs gives a DVD-RAM volume an integrity extent of 4 blocks at 128; its packet of 16
  // blocks also holds blocks of no structure of ours.
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  const uint32_t neighbour = 135;
  std::fill(image.begin() + neighbour * kBlock, image.begin() + (neighbour + 1) * kBlock, 0x5A);
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* file[] = {u"a.txt", nullptr};
  ASSERT_TRUE(WriteWhole(file, Pattern(100, 4)));
  ASSERT_TRUE(drive_->SetMediaInfo(drive_, u"RENAMED"));  // both sequences are rewritten
  std::vector<uint8_t> after = Eject();
  EXPECT_TRUE(std::equal(image.begin() + neighbour * kBlock,
                         image.begin() + (neighbour + 1) * kBlock, after.begin() + neighbour * kBlock));
  EXPECT_NE(std::vector<uint8_t>(after.begin() + 128 * kBlock, after.begin() + 129 * kBlock),
            std::vector<uint8_t>(image.begin() + 128 * kBlock, image.begin() + 129 * kBlock))
      << "the integrity descriptor was rewritten";
  Insert(after, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  char16_t label[40] = {};
  drive_->GetMediaInfo(drive_, nullptr, label, 40, nullptr, 0);
  EXPECT_EQ(std::u16string(label), u"RENAMED");
}

TEST_F(ForeignVolume, AReadOnlyVolumeRefusesChangesWithoutAMediaFullError) {
  // Revisions from 2.00 are written in place only on DVD-RAM: a CD-RW one is read-only.
  std::vector<uint8_t> image = Image("cdrw", "2.01");
  ASSERT_FALSE(image.empty());
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  host::ClearErrCode();
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::READONLY);
  EXPECT_EQ(host::GetErrCode(), 0) << "a status query set an error";
  const char16_t* file[] = {u"x", nullptr};
  EXPECT_EQ(drive_->Create(drive_, file, 1), 0u);
  EXPECT_FALSE(drive_->CreateDir(drive_, file, 1));
  EXPECT_TRUE(Eject() == image);
}

TEST_F(ForeignVolume, MountAnswersByMediumAndName) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* name;
    uint64_t status1;
    const char* format_name;
    int32_t answer;
  } cases[] = {
      {"cd-rw", kCdRw, nullptr, host::MOUNT_DONE},
      {"lower-case name", kCdRw, "udf ew", host::MOUNT_DONE},
      {"append-only formatter's name", kCdRw, "UDF 1.50", host::MOUNT_NOT_MINE},
      {"write-once medium", kCdRw | s1::APPENDONLY, nullptr, host::MOUNT_NOT_MINE},
      {"unreadable medium", kCdRw & ~s1::PHYSREADABLE, nullptr, host::MOUNT_NOT_MINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Insert(image, c.status1, 32);
    uint32_t flags = 0;
    EXPECT_EQ(Mount(drive_, c.format_name, u"", &flags, 0, nullptr), c.answer);
    if (c.answer == host::MOUNT_DONE) {
      // The loop's later passes leave a mounted volume alone.
      EXPECT_EQ(Mount(drive_, nullptr, u"", &flags, 0, nullptr), host::MOUNT_NOT_MINE);
      drive_->Unmount(drive_, 0);
    }
    EXPECT_EQ(VolumeOf(drive_), nullptr);
  }
}

TEST_F(ForeignVolume, FileRulesOfDeleteWriteAndSize) {
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* dir[] = {u"d", nullptr};
  const char16_t* inner[] = {u"d", u"f", nullptr};
  const char16_t* hidden[] = {u"hidden", nullptr};
  const char16_t* locked[] = {u"locked", nullptr};
  const char16_t* sparse[] = {u"sparse", nullptr};
  ASSERT_TRUE(drive_->CreateDir(drive_, dir, 5));
  ASSERT_TRUE(WriteWhole(inner, Pattern(10, 5)));
  ASSERT_TRUE(WriteWhole(hidden, Pattern(10, 6)));
  ASSERT_TRUE(WriteWhole(locked, Pattern(10, 7)));
  ASSERT_TRUE(drive_->SetAttribs(drive_, hidden, 0xFF, 0x02));
  ASSERT_TRUE(drive_->SetAttribs(drive_, locked, 0xFF, 0x01));
  EXPECT_FALSE(drive_->DeleteDir(drive_, dir)) << "not empty";
  EXPECT_FALSE(drive_->Delete(drive_, hidden, 0));
  EXPECT_TRUE(drive_->Delete(drive_, hidden, 0x02));
  EXPECT_FALSE(drive_->Delete(drive_, locked, 0x07)) << "read-only files are never deleted";
  host::FileId open = drive_->Open(drive_, inner);
  ASSERT_NE(open, 0u);
  ASSERT_EQ(drive_->Open(drive_, inner), open);
  drive_->Close(drive_, open, nullptr);
  EXPECT_FALSE(drive_->Delete(drive_, inner, 0)) << "still open once";
  drive_->Close(drive_, open, nullptr);
  EXPECT_TRUE(drive_->Delete(drive_, inner, 0));
  EXPECT_TRUE(drive_->DeleteDir(drive_, dir));

  // A grown file reads zeros until written; a write past its end fails.
  host::FileId id = drive_->Create(drive_, sparse, 9);
  ASSERT_NE(id, 0u);
  uint8_t byte = 1;
  EXPECT_FALSE(drive_->Write(drive_, id, 10, &byte, 1));
  ASSERT_TRUE(drive_->SetSize(drive_, id, 100000));
  std::vector<uint8_t> zeros(100000, 0xCC);
  ASSERT_TRUE(drive_->Read(drive_, id, 0, zeros.data(), 100000));
  EXPECT_EQ(zeros, std::vector<uint8_t>(100000, 0));
  ASSERT_TRUE(drive_->Write(drive_, id, 50000, &byte, 1));
  ASSERT_TRUE(drive_->SetSize(drive_, id, 60000));
  drive_->Close(drive_, id, nullptr);
  EXPECT_FALSE(drive_->GetExtent(drive_, id, nullptr, nullptr, nullptr, nullptr));
  std::vector<uint8_t> after = Eject();

  Insert(after, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  EXPECT_FALSE(drive_->Exists(drive_, dir));
  EXPECT_FALSE(drive_->Exists(drive_, hidden));
  EXPECT_TRUE(drive_->Exists(drive_, locked));
  std::vector<uint8_t> expected(60000, 0);
  expected[50000] = 1;
  EXPECT_EQ(ReadWhole(sparse), expected);
  char format[16] = {};
  drive_->GetMediaInfo(drive_, nullptr, nullptr, 0, format, sizeof(format));
  EXPECT_STREQ(format, "UDF2.00");
}

TEST_F(ForeignVolume, ManySmallFilesMoveTheDirectoryOutOfItsEntry) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  long long files_before = 0;
  if (Have("udfinfo")) {
    std::string path = TempPath("many-before.img");
    WriteFileBytes(path, image);
    files_before = InfoValue(RunCommand("udfinfo '" + path + "' 2>&1"), "numfiles");
    std::remove(path.c_str());
  }
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* dir[] = {u"many", nullptr};
  ASSERT_TRUE(drive_->CreateDir(drive_, dir, 1));
  std::vector<std::u16string> names;
  for (int i = 0; i < 300; ++i) names.push_back(u"file number " + std::u16string(1, u'a' + i % 26) +
                                                 std::u16string(1, u'a' + i / 26));
  for (size_t i = 0; i < names.size(); ++i) {
    const char16_t* path[] = {u"many", names[i].c_str(), nullptr};
    ASSERT_TRUE(WriteWhole(path, Pattern(2048, static_cast<uint32_t>(i))));
  }
  std::vector<uint8_t> after = Eject();
  Insert(after, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  for (size_t i = 0; i < names.size(); i += 37) {
    const char16_t* path[] = {u"many", names[i].c_str(), nullptr};
    EXPECT_EQ(ReadWhole(path), Pattern(2048, static_cast<uint32_t>(i)));
  }
  std::vector<uint8_t> final_image = Eject();
  if (Have("udfinfo")) {
    std::string path = TempPath("many.img");
    WriteFileBytes(path, final_image);
    std::string info = RunCommand("udfinfo '" + path + "' 2>&1");
    std::remove(path.c_str());
    // The count goes on from what mkudffs wrote.
    EXPECT_EQ(InfoValue(info, "numfiles"), files_before + 300) << info;
    EXPECT_EQ(InfoValue(info, "numdirs"), 2) << info;
  }
}

}  // namespace
}  // namespace udf::rewrite
