// Tests of recognition and descriptor reading: volumes this formatter lays out, images made by
// mkudffs, damaged descriptors and a VAT that has to be searched for.
#include "udf/append/recognize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/core/bytes.h"
#include "udf/append/layout.h"
#include "udf/append/loader.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

constexpr uint32_t kCapacity = 40000;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  return (base / name).string();
}

// A medium with a volume on it and a fresh volume object to recognise it with.
class RecognizeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<MemoryBlockTarget>(2048, kCapacity);
    FormatterVolume writer;
    writer.device = target_.get();
    writer.space.media_flags = kMediaAllocatable | kMediaWritable;
    writer.space.blocks_per_packet = 32;
    ASSERT_TRUE(FormatVolume(&writer, u"Photos"));
  }
  void Fresh() {
    volume_ = std::make_unique<FormatterVolume>();
    volume_->device = target_.get();
    volume_->space.media_flags = kMediaAllocatable | kMediaWritable;
    volume_->space.capacity = target_->Capacity();
    volume_->recorded_end = target_->RecordedEnd();
    volume_->space.next_writable = target_->RecordedEnd();
    volume_->first_recorded_end = target_->RecordedEnd();
    volume_->notify = [this](uint32_t code) { notified_.push_back(code); };
  }
  bool Recognize(bool check_only = false, const RecognitionSettings& settings = {}) {
    Fresh();
    bool found = false;
    bool ran = RecognizeVolume(volume_.get(), &found, check_only, settings);
    return check_only ? ran : ran && found;
  }
  // Rewrites a recorded block in place, as a damaged medium would show it.
  void Corrupt(uint32_t block, uint32_t offset, uint8_t value) {
    target_->write_once = false;
    std::vector<uint8_t> b(2048);
    ASSERT_TRUE(target_->Read(block, 1, b.data()));
    b[offset] = value;
    ASSERT_TRUE(target_->Write(block, 1, b.data(), kUsageFixed));
    target_->write_once = true;
  }
  // Flips the bits of `mask` in a recorded byte: the block changes whatever it held (a
  // checksum over the format's time stamps can hold any value).
  void Flip(uint32_t block, uint32_t offset, uint8_t mask) {
    std::vector<uint8_t> b(2048);
    ASSERT_TRUE(target_->Read(block, 1, b.data()));
    Corrupt(block, offset, static_cast<uint8_t>(b[offset] ^ mask));
  }
  void Retag(uint32_t block, uint16_t id, uint32_t length) {
    target_->write_once = false;
    std::vector<uint8_t> b(2048);
    ASSERT_TRUE(target_->Read(block, 1, b.data()));
    ASSERT_TRUE(udf::MakeDescriptorTag(b.data(), length, id, 2, 1, block));
    ASSERT_TRUE(target_->Write(block, 1, b.data(), kUsageFixed));
    target_->write_once = true;
  }

  std::unique_ptr<MemoryBlockTarget> target_;
  std::unique_ptr<FormatterVolume> volume_;
  std::vector<uint32_t> notified_;
};

TEST_F(RecognizeFixture, OwnVolumeIsLoadedAndContinuable) {
  ASSERT_TRUE(Recognize());
  EXPECT_EQ(volume_->label, u"Photos");
  EXPECT_EQ(volume_->udf_revision, kUdfRevision150);
  EXPECT_TRUE(volume_->own_implementation);
  EXPECT_EQ(volume_->vat.allocator.partition_start, 513u);
  EXPECT_EQ(volume_->vat.entry_count, 2u);
  EXPECT_EQ(VatLookup(&volume_->vat, 1), 1u);
  EXPECT_EQ(volume_->root_icb.partition, kRefVirtual);
  EXPECT_EQ(volume_->root_icb.block, 1u);
  EXPECT_EQ(volume_->file_count, 0u);
  EXPECT_EQ(volume_->directory_count, 1u);
  EXPECT_EQ(volume_->space.next_unique_id, 17u);  // one past the VAT entry's id
  EXPECT_EQ(volume_->clean, 1);
  EXPECT_TRUE(VolumeWritable(volume_.get()));
  EXPECT_TRUE(notified_.empty());
  EXPECT_TRUE(Recognize(true));
}

TEST_F(RecognizeFixture, FormatContinuesAVolumeOfThisLayout) {
  uint32_t end = target_->RecordedEnd();
  FormatterVolume second;
  second.device = target_.get();
  second.space.media_flags = kMediaAllocatable | kMediaWritable;
  second.session_start = second.recorded_end = second.first_recorded_end = end;
  ASSERT_TRUE(FormatVolume(&second, u"Second"));
  // The write-once target refuses rewrites, so the old structures were only read; the new file
  // set descriptor is the first block after them, still virtual block 0.
  EXPECT_EQ(target_->UsageOf(end), kUsageFixed);
  EXPECT_EQ(VatLookup(&second.vat, 0), end - 513);
  ASSERT_TRUE(Recognize());
  EXPECT_EQ(volume_->label, u"Second");
  EXPECT_EQ(volume_->vat.entry_count, 2u);
  EXPECT_EQ(VatLookup(&volume_->vat, 0), end - 513);
  EXPECT_EQ(volume_->main_vds.block, 32u);
}

TEST_F(RecognizeFixture, DamagedDescriptors) {
  struct Case { const char* what; uint32_t block; uint32_t offset; uint8_t mask; bool found; };
  const Case cases[] = {
      {"main PVD checksum, reserve used", 32, 4, 0x55, true},
      {"main LVD body, reserve used", 33, 100, 0x55, true},
      {"LVID body", 64, 100, 0x55, false},
      {"FSD body", 513, 300, 0x55, false},
      {"first anchor, second used", 512, 20, 0x55, true},
      {"VAT trailer", 543, 190, 'x', false},
  };
  for (const Case& c : cases) {
    SetUp();
    Flip(c.block, c.offset, c.mask);
    EXPECT_EQ(Recognize(), c.found) << c.what;
  }
  SetUp();
  Flip(32, 4, 0x55);
  Flip(48, 4, 0x55);
  EXPECT_FALSE(Recognize()) << "both sequences";
}

TEST_F(RecognizeFixture, TagRules) {
  Fresh();
  std::vector<uint8_t> b(2048);
  ASSERT_TRUE(target_->Read(32, 1, b.data()));
  EXPECT_TRUE(CheckTag(volume_.get(), b.data(), 2048, kTagPvd, 32));
  EXPECT_FALSE(CheckTag(volume_.get(), b.data(), 2048, kTagPvd, 33));
  EXPECT_FALSE(CheckTag(volume_.get(), b.data(), 2048, kTagLvd, 32));
  // A wrong location passes only when the last VAT came from a writer known to do that.
  volume_->vat_icb.assign(2048, 0);
  platform::PutText(volume_->vat_icb.data(), 129, 23, "*Adaptec DirectCD");
  EXPECT_TRUE(CheckTag(volume_.get(), b.data(), 2048, kTagPvd, 33));
  // Version 4 is refused even with a correct checksum and CRC.
  ASSERT_TRUE(udf::MakeDescriptorTag(b.data(), 512, kTagPvd, 4, 1, 32));
  EXPECT_FALSE(CheckTag(volume_.get(), b.data(), 2048, kTagPvd, 32));
  ASSERT_TRUE(udf::MakeDescriptorTag(b.data(), 512, kTagPvd, 3, 1, 32));
  EXPECT_TRUE(CheckTag(volume_.get(), b.data(), 2048, kTagPvd, 32));
  EXPECT_EQ(volume_->descriptor_version, 3);
}

TEST_F(RecognizeFixture, SequenceContentsThatAreRefused) {
  // An unallocated space descriptor whose list runs past its block; an LVD of another block
  // size; a file set identifier with an unknown compression id. A listed free extent is fine.
  SetUp();
  Corrupt(35, 20, 1);
  Corrupt(35, 24, 8);
  Retag(35, kTagUsd, 32);
  EXPECT_TRUE(Recognize());
  for (uint32_t block : {35u, 51u}) {
    Corrupt(block, 21, 1);  // 257 descriptors
    Retag(block, kTagUsd, 32);
  }
  EXPECT_FALSE(Recognize());
  SetUp();
  for (uint32_t block : {33u, 49u}) {
    Corrupt(block, 212, 0);
    Corrupt(block, 213, 2);  // 512-byte blocks
    Retag(block, kTagLvd, kLvdSize);
  }
  EXPECT_FALSE(Recognize());
  SetUp();
  Corrupt(513, 112, 254);
  target_->write_once = false;
  std::vector<uint8_t> b(2048);
  ASSERT_TRUE(target_->Read(513, 1, b.data()));
  ASSERT_TRUE(udf::MakeDescriptorTag(b.data(), 512, kTagFsd, 2, 1, 0));
  ASSERT_TRUE(target_->Write(513, 1, b.data(), kUsageFixed));
  EXPECT_FALSE(Recognize());
}

TEST_F(RecognizeFixture, VatSearchedBackwardsWhenTheLastBlockIsNotOne) {
  std::vector<uint8_t> junk(2048, 0x5a);
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(target_->Write(544 + i, 1, junk.data(), kUsageFileData));
  ASSERT_TRUE(Recognize());
  EXPECT_EQ(notified_, std::vector<uint32_t>{kNotifyRecoveryMountStarted});
  EXPECT_EQ(volume_->clean, 0);
  EXPECT_EQ(volume_->vat.entry_count, 2u);
  // The search's progress: every block looked at below the recorded end, none counted twice.
  EXPECT_EQ(volume_->progress_mode, kProgressVatSearch);
  EXPECT_EQ(volume_->progress_total, volume_->recorded_end);
  EXPECT_GE(volume_->progress_done, 40u);
  EXPECT_LE(volume_->progress_done, volume_->progress_total);
  // Check-only mode does not search.
  EXPECT_FALSE(Recognize(true));
}

// The blocks a CD recorder leaves after a packet (run-out, link, run-in) end the recorded
// area without hiding the VAT before them; an abort stops the backward search.
TEST_F(RecognizeFixture, VatBeforeLinkBlocksAndAbortedSearch) {
  struct Case {
    uint32_t after;  // unreadable-as-VAT blocks recorded after the VAT
    bool abort;
    bool recognised;
    bool searched;
  } cases[] = {{7, false, true, false}, {40, true, false, true}};
  std::vector<uint8_t> junk(2048, 0x5a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    SetUp();
    notified_.clear();
    for (uint32_t i = 0; i < c.after; ++i) {
      ASSERT_TRUE(target_->Write(544 + i, 1, junk.data(), kUsageFileData));
    }
    Fresh();
    volume_->abort_requested = c.abort;
    bool found = false;
    bool ran = RecognizeVolume(volume_.get(), &found, false, RecognitionSettings{});
    EXPECT_EQ(ran && found, c.recognised);
    EXPECT_EQ(notified_.size(), c.searched ? 1u : 0u);
    if (c.recognised) {
      EXPECT_EQ(volume_->clean, 1);
      EXPECT_EQ(volume_->vat.entry_count, 2u);
    }
  }
}

TEST_F(RecognizeFixture, Settings) {
  RecognitionSettings exclude;
  exclude.exclude_append_only = true;
  EXPECT_FALSE(Recognize(false, exclude));
  RecognitionSettings dash_vr;
  dash_vr.only_mount_dash_vr = true;
  EXPECT_FALSE(Recognize(false, dash_vr));
  dash_vr.has_dvd_vr_file = [] { return true; };
  EXPECT_TRUE(Recognize(false, dash_vr));
}

bool HaveMkudffs() { return std::system("command -v mkudffs >/dev/null 2>&1") == 0; }

TEST(RecognizeMkudffs, WriteOnceImagesOfBothVatKinds) {
  if (!HaveMkudffs()) GTEST_SKIP() << "mkudffs not installed";
  struct Case { const char* revision; uint16_t expect; bool any_version; bool found; bool writable; };
  const Case cases[] = {{"1.50", 0x150, false, true, true},
                        {"2.01", 0x201, false, false, false},
                        {"2.01", 0x201, true, true, false}};
  for (const Case& c : cases) {
    std::string image = TempPath(std::string("bs2048-udf") + c.revision + "-cdr-mkudffs.img");
    std::filesystem::remove(image);
    std::string cmd = "truncate -s 4M " + image + " && mkudffs --media-type=cdr --udfrev=" +
                      c.revision + " -l ImgLabel " + image + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    MemoryBlockTarget target(2048, 2048);
    ASSERT_TRUE(target.LoadImage(image));
    FormatterVolume volume;
    volume.device = &target;
    volume.space.media_flags = kMediaAllocatable | kMediaWritable;
    volume.space.capacity = target.Capacity();
    volume.recorded_end = volume.first_recorded_end = target.RecordedEnd();
    RecognitionSettings settings;
    settings.mount_any_version = c.any_version;
    bool found = false;
    ASSERT_TRUE(RecognizeVolume(&volume, &found, false, settings));
    EXPECT_EQ(found, c.found) << c.revision;
    EXPECT_EQ(volume.udf_revision, c.expect);
    if (!c.found) continue;
    EXPECT_EQ(volume.label, u"ImgLabel");
    EXPECT_FALSE(volume.own_implementation);
    EXPECT_GE(volume.vat.entry_count, 2u);
    EXPECT_EQ(volume.directory_count, 1u);
    EXPECT_TRUE(TranslateExtent(&volume.vat, volume.root_icb).has_value());
    EXPECT_EQ(VolumeWritable(&volume), c.writable) << c.revision;
    // The root directory (a file entry or, from 2.00 on, an extended one) loads, empty.
    VolumeNamespaceOwner owner(&volume);
    PagedRecordStore store{};
    RecordStoreInit(&store);
    {
      UdfNamespace ns(&owner, &store);
      owner.Attach(&ns);
      ASSERT_EQ(ns.NamespaceClear(2048), 1);
      ASSERT_EQ(ns.NamespaceCreateRoot(volume.label.c_str(), NODE_UNLOADED, volume.root_icb, 0), 1);
      EXPECT_EQ(ns.NamespaceLoadTree(0), 1) << c.revision;
      ns.NamespaceLock();
      EXPECT_EQ(ns.NodeChildCount(0), 0u);
      ns.NamespaceUnlock();
    }
    RecordStoreDestroy(&store);
  }
}

}  // namespace
}  // namespace udf::append
