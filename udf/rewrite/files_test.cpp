// File operations of the rewritable formatter on an emulated drive: streaming, where one file
// takes the free space ahead of its writes, and files whose data is held in their entry.
#include "udf/rewrite/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "udf/rewrite/mount.h"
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
  std::vector<uint8_t> image = MakeImage(c, 4000);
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


// Small files written by other tools keep their data inside the file entry. The fixture writes
// such a file: made through the name tree, flushed in that form, and read back from the medium
// after a remount, so that every case starts from an entry with embedded data on the disc.
class EmbeddedData : public RewriteDrive, public ::testing::WithParamInterface<MediumCase> {
 protected:
  static constexpr const char16_t* kPath[] = {u"small.txt", nullptr};

  void SetUp() override {
    RewriteDrive::SetUp();
    if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
    const MediumCase& c = GetParam();
    image_ = MakeImage(c, 4000);
    ASSERT_FALSE(image_.empty());
    Remount(image_);
    MakeEmbedded();
  }

  // Gives the file data held in its entry, as a volume read from the medium holds the data of
  // such a file. A volume mounted with such a file on it is only read, so the data is made in
  // the session.
  void MakeEmbedded() {
    host::FileId id = drive_->Create(drive_, kPath, 1700000000);
    ASSERT_NE(id, 0u);
    UdfNamespace* tree = VolumeOf(drive_)->tree.get();
    FileHandle h;
    ASSERT_TRUE(tree->FileHandleOpen(id, &h));
    UDF_EXTENT_NODE* cut = nullptr;
    ASSERT_TRUE(tree->SetFileLength(&h, content_.size(), &cut));
    ExtentChainFree(cut);
    UDF_EXTENT e;
    e.SetLength(static_cast<uint32_t>(content_.size()));
    ASSERT_TRUE(ExtentSetEmbedded(&e, content_.data(), static_cast<uint32_t>(content_.size())));
    UDF_EXTENT_NODE* replaced = nullptr;
    ASSERT_TRUE(tree->FileReplaceRange(&h, 0, e, &replaced));
    ExtentFreeEmbedded(&e);
    ExtentChainFree(replaced);
    ASSERT_TRUE(tree->FileHandleClose(&h, NODE_DIRTY));
    drive_->Close(drive_, id, nullptr);
    ASSERT_TRUE(HeldInEntry());
  }

  void Remount(const std::vector<uint8_t>& image) {
    Insert(image, GetParam().status1, GetParam().packet);
    ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  }

  // True when the file's data is one extent held in memory (read from its entry).
  bool HeldInEntry() {
    host::FileId id = drive_->Open(drive_, kPath);
    if (!id) return false;
    UdfNamespace* tree = VolumeOf(drive_)->tree.get();
    FileHandle h;
    bool embedded = false;
    if (tree->FileHandleOpen(id, &h)) {
      UDF_EXTENT e;
      embedded = tree->FileHandleExtentCount(&h) == 1 && tree->FileHandleGetExtent(&h, 0, &e) &&
                 e.IsEmbedded();
      tree->FileHandleClose(&h, kKeepState);
    }
    drive_->Close(drive_, id, nullptr);
    return embedded;
  }

  // Checks the file after a remount, and the image with the independent tools (7-Zip declines
  // files with allocated, unrecorded extents: `recorded` says the file has none).
  void CheckMedium(const std::vector<uint8_t>& expected, const std::string& tag,
                   bool recorded = true) {
    std::vector<uint8_t> after = Eject();
    Remount(after);
    EXPECT_EQ(ReadWhole(kPath), expected) << tag;
    Partition* p0 = FindPartition(&VolumeOf(drive_)->space, 0);
    ASSERT_NE(p0, nullptr);
    long long our_free = p0->free;
    std::string path = TempPath(std::string(GetParam().name) + "-embedded.img");
    WriteFileBytes(path, Eject());
    if (Have("udfinfo")) {
      std::string info = RunCommand("udfinfo '" + path + "' 2>&1");
      EXPECT_EQ(InfoValue(info, "freeblocks"), our_free) << tag << "\n" << info;
    }
    if (recorded && Have("7z") && (GetParam().status1 & s1::OPTICAL_RAM)) {
      std::string out = TempPath(std::string(GetParam().name) + "-embedded-7z");
      RunCommand("7z x -y -o'" + out + "' '" + path + "' >/dev/null 2>&1");
      EXPECT_EQ(ReadFile(out + "/small.txt"), expected) << tag;
      RunCommand("rm -rf '" + out + "'");
    }
    std::remove(path.c_str());
  }

  std::vector<uint8_t> content_ = Pattern(300, 41);
  std::vector<uint8_t> image_;
};

TEST_P(EmbeddedData, WritesAndSizeChangesMoveTheDataIntoABlock) {
  struct Case {
    const char* name;
    uint64_t size;      // SetSize first, or kKeep
    uint64_t offset;    // then a write of `length` bytes there (length 0: none)
    uint32_t length;
    bool recorded;      // no allocated, unrecorded block left
  };
  constexpr uint64_t kKeep = ~0ull;
  const Case cases[] = {
      {"overwrite inside", kKeep, 100, 50, true},
      {"overwrite the first byte", kKeep, 0, 1, true},
      {"grow inside the block", 1500, 1400, 100, true},
      {"grow past the block", 9000, 7000, 2000, false},
      {"grow without writing", 5000, 0, 0, false},
      {"shrink", 120, 0, 0, true},
      {"shrink and write", 200, 150, 50, true},
  };
  for (const Case& c : cases) {
    if (&c != cases) {
      Remount(image_);
      MakeEmbedded();
    }
    std::vector<uint8_t> expected = content_;
    host::FileId id = drive_->Open(drive_, kPath);
    ASSERT_NE(id, 0u) << c.name;
    if (c.size != kKeep) {
      ASSERT_TRUE(drive_->SetSize(drive_, id, c.size)) << c.name;
      expected.resize(c.size, 0);
    }
    std::vector<uint8_t> data = Pattern(c.length, 43);
    if (c.length) {
      ASSERT_TRUE(drive_->Write(drive_, id, c.offset, data.data(), c.length)) << c.name;
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(c.offset));
    }
    ASSERT_EQ(drive_->GetSize(drive_, id), expected.size()) << c.name;
    std::vector<uint8_t> read(expected.size());
    ASSERT_TRUE(drive_->Read(drive_, id, 0, read.data(), static_cast<uint32_t>(read.size())))
        << c.name;
    EXPECT_EQ(read, expected) << c.name;
    drive_->Close(drive_, id, nullptr);
    EXPECT_FALSE(HeldInEntry()) << c.name;
    CheckMedium(expected, c.name, c.recorded);
  }
}

TEST_P(EmbeddedData, AnEntryChangeKeepsTheDataInTheEntry) {
  // Read-only lives in the entry itself, so the entry is written anew.
  ASSERT_TRUE(drive_->SetAttribs(drive_, kPath, 0xFF, 0x01));
  host::FileId id = drive_->Open(drive_, kPath);
  ASSERT_NE(id, 0u);
  host::FileTimes times{1700000500, 0};
  drive_->Close(drive_, id, &times);
  ASSERT_TRUE(drive_->Flush(drive_));
  EXPECT_TRUE(VolumeOf(drive_)->Writable()) << "the entry was written";
  std::vector<uint8_t> after = Eject();
  Remount(after);
  EXPECT_TRUE(HeldInEntry());
  // Once such an entry is read from the medium, the volume is only read.
  EXPECT_FALSE(VolumeOf(drive_)->Writable());
  FileAttributes attributes;
  ASSERT_TRUE(GetAttribs(VolumeOf(drive_), kPath, nullptr, 0, nullptr, &attributes));
  EXPECT_EQ(attributes.attributes & 0x01u, 0x01u);
  EXPECT_EQ(attributes.modification_time, 1700000500u);
  CheckMedium(content_, "entry change");
}

TEST_P(EmbeddedData, GrowingTriesAgainAfterAFlushReturnsFreedSpace) {
  // The allocator may not flush by itself here: only the second try of the growth can take
  // the blocks that wait to be freed.
  RewriteVolume* v = VolumeOf(drive_);
  v->space.flush = nullptr;
  Partition* p0 = FindPartition(&v->space, 0);
  ASSERT_NE(p0, nullptr);
  std::vector<UDF_EXTENT> held;
  uint32_t block = 0, got = 0;
  for (uint32_t ask = 64; ask > 0;) {
    if (!AllocateRun(&v->space, p0, ask * kBlock, &block, &got, kKindUnreserved, false, false)) {
      ask /= 2;
      continue;
    }
    UDF_EXTENT e;
    e.SetLength(got);
    e.block = block;
    e.partition = 0;
    held.push_back(e);
  }
  ASSERT_GT(held.size(), 2u);
  ASSERT_EQ(GetFree(&v->space, p0, kKindUnreserved), 0u);
  // Half of the taken space waits to be freed; the bitmap has no free block.
  UDF_EXTENT_NODE* waiting = nullptr;
  for (size_t i = 0; i < held.size() / 2; ++i) {
    UDF_EXTENT_NODE* n = ExtentNodeNew(held[i]);
    n->next = waiting;
    waiting = n;
  }
  AddPendingFrees(&v->space, waiting);
  host::FileId id = drive_->Open(drive_, kPath);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(drive_->SetSize(drive_, id, 20000));
  std::vector<uint8_t> expected = content_;
  expected.resize(20000, 0);
  std::vector<uint8_t> read(expected.size());
  ASSERT_TRUE(drive_->Read(drive_, id, 0, read.data(), 20000));
  EXPECT_EQ(read, expected);
  drive_->Close(drive_, id, nullptr);
  UDF_EXTENT_NODE* back = nullptr;
  for (size_t i = held.size() / 2; i < held.size(); ++i) {
    UDF_EXTENT_NODE* n = ExtentNodeNew(held[i]);
    n->next = back;
    back = n;
  }
  AddPendingFrees(&v->space, back);
  v->space.flush = [v] { FlushVolume(v); };
  CheckMedium(expected, "second try", false);
}

INSTANTIATE_TEST_SUITE_P(
    Mkudffs, EmbeddedData,
    ::testing::Values(MediumCase{"cdrw150", "cdrw", "1.50", kCdRw, 32},
                      MediumCase{"dvdram200", "dvdram", "2.00", kDvdRam, 16}),
    [](const ::testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace udf::rewrite
