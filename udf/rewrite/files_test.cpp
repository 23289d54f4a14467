// File operations of the rewritable formatter on an emulated drive: streaming, where one file
// takes the free space ahead of its writes.
#include "udf/rewrite/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using namespace rwtest;  // NOLINT

constexpr uint64_t kStream = ~0ull;

class Streaming : public RewriteDrive, public ::testing::WithParamInterface<MediumCase> {
 protected:
  // The bytes of an open file from 0 to `size`.
  std::vector<uint8_t> ReadOpen(host::FileId id, uint64_t size) {
    std::vector<uint8_t> out(size);
    for (uint64_t at = 0; at < size; at += 1 << 20) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 << 20, size - at));
      if (!drive_->Read(drive_, id, at, out.data() + at, n)) return {};
    }
    return out;
  }
  // True when no block of `haystack` equals a block of `secret`.
  static bool ShowsNoBlockOf(const std::vector<uint8_t>& haystack,
                             const std::vector<uint8_t>& secret) {
    std::set<std::string> blocks;
    for (size_t s = 0; s + kBlock <= secret.size(); s += kBlock)
      blocks.emplace(secret.begin() + static_cast<long>(s),
                     secret.begin() + static_cast<long>(s + kBlock));
    for (size_t h = 0; h + kBlock <= haystack.size(); h += kBlock) {
      if (blocks.count(std::string(haystack.begin() + static_cast<long>(h),
                                   haystack.begin() + static_cast<long>(h + kBlock))))
        return false;
    }
    return true;
  }
};

TEST_P(Streaming, TheStreamFileNeverShowsADeletedFilesBytes) {
  if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  const MediumCase& c = GetParam();
  std::vector<uint8_t> image = MakeImage(c, 6000);
  ASSERT_FALSE(image.empty());
  Insert(image, c.status1, c.packet);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);

  const char16_t* secret[] = {u"secret.bin", nullptr};
  const char16_t* later[] = {u"later.bin", nullptr};
  const char16_t* stream[] = {u"stream.bin", nullptr};
  const char16_t* other[] = {u"other.bin", nullptr};
  std::vector<uint8_t> secret_data = Pattern(400000, 11);
  std::vector<uint8_t> later_data = Pattern(200000, 12);
  ASSERT_TRUE(WriteWhole(secret, secret_data));
  ASSERT_TRUE(WriteWhole(later, later_data));
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_TRUE(drive_->Delete(drive_, secret, 0));
  ASSERT_TRUE(drive_->Flush(drive_));  // the deleted blocks are free again

  host::FileId id = drive_->Create(drive_, stream, 1700000000);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(drive_->SetSize(drive_, id, kStream));
  EXPECT_FALSE(drive_->SetSize(drive_, drive_->Create(drive_, other, 1), kStream))
      << "one stream file per volume";
  uint64_t size = drive_->GetSize(drive_, id);
  ASSERT_GE(size, secret_data.size()) << "the free space, the deleted file's blocks with it";
  host::MediaStats stats;
  drive_->GetMediaStats(drive_, &stats);
  EXPECT_LT(stats.remaining, 64u * kBlock) << "the stream file holds the free space";

  // Taken ahead of the writes, the space reads as zeros until written.
  std::vector<uint8_t> expected(size, 0);
  EXPECT_EQ(ReadOpen(id, size), expected);
  std::vector<uint8_t> head = Pattern(5000, 21), middle = Pattern(3000, 22);
  ASSERT_TRUE(drive_->Write(drive_, id, 0, head.data(), 5000));
  ASSERT_TRUE(drive_->Write(drive_, id, 100001, middle.data(), 3000));
  std::copy(head.begin(), head.end(), expected.begin());
  std::copy(middle.begin(), middle.end(), expected.begin() + 100001);
  EXPECT_EQ(ReadOpen(id, size), expected);

  // Space freed while streaming: the stream file grows into it as it is written.
  ASSERT_TRUE(drive_->Delete(drive_, later, 0));
  ASSERT_TRUE(drive_->Flush(drive_));
  EXPECT_GE(drive_->GetSize(drive_, id), size);
  std::vector<uint8_t> tail = Pattern(70000, 23);
  ASSERT_TRUE(drive_->Write(drive_, id, size + 1000, tail.data(), 70000));
  expected.resize(size + 1000 + tail.size(), 0);
  EXPECT_GE(drive_->GetSize(drive_, id), expected.size());
  std::copy(tail.begin(), tail.end(), expected.begin() + size + 1000);
  EXPECT_EQ(ReadOpen(id, expected.size()), expected);
  drive_->Close(drive_, id, nullptr);
  std::vector<uint8_t> after = Eject();

  Insert(after, c.status1, c.packet);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  std::vector<uint8_t> read = ReadWhole(stream);
  ASSERT_GE(read.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), read.begin()));
  EXPECT_TRUE(std::all_of(read.begin() + static_cast<long>(expected.size()), read.end(),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(ShowsNoBlockOf(read, secret_data));
  EXPECT_TRUE(ShowsNoBlockOf(read, later_data));
  Partition* p0 = FindPartition(&VolumeOf(drive_)->space, 0);
  ASSERT_NE(p0, nullptr);
  long long our_free = p0->free;
  std::vector<uint8_t> final_image = Eject();

  std::string path = TempPath(std::string(c.name) + "-stream.img");
  WriteFileBytes(path, final_image);
  if (Have("udfinfo")) {
    std::string info = RunCommand("udfinfo '" + path + "' 2>&1");
    EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
    EXPECT_EQ(InfoValue(info, "freeblocks"), our_free) << info;
  }
  if (Have("7z") && (c.status1 & s1::OPTICAL_RAM)) {
    // An independent reader never sees the deleted bytes either: 7-Zip declines files with
    // allocated, unrecorded extents; what it does give matches ours.
    std::string out = TempPath(std::string(c.name) + "-stream-7z");
    RunCommand("7z x -y -o'" + out + "' '" + path + "' >/dev/null 2>&1");
    std::vector<uint8_t> extracted = ReadFile(out + "/stream.bin");
    if (extracted.size() == read.size()) {
      EXPECT_EQ(extracted, read);
    }
    EXPECT_TRUE(ShowsNoBlockOf(extracted, secret_data));
    RunCommand("rm -rf '" + out + "'");
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Mkudffs, Streaming,
    ::testing::Values(MediumCase{"cdrw150", "cdrw", "1.50", kCdRw, 32},
                      MediumCase{"dvdram200", "dvdram", "2.00", kDvdRam, 16}),
    [](const ::testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace udf::rewrite
