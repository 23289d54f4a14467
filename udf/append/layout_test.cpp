// Tests of the new volume layout, the descriptor writers and the recorded VAT: the plan, the
// blocks a format writes into a write-once memory target, and udfinfo's view of the image.
#include "udf/append/layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/core/bytes.h"
#include "udf/append/entries.h"
#include "udf/append/recognize.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

using platform::Get16;
using platform::Get32;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  return (base / name).string();
}

// Runs udfinfo on an image; empty when the tool is missing. Keys map to their values.
std::map<std::string, std::string> UdfInfo(const std::string& image, const std::string& extra) {
  std::map<std::string, std::string> out;
  std::string command = "udfinfo " + extra + " " + image + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t eq = text.find('=');
    if (eq != std::string::npos && !out.count(text.substr(0, eq))) {
      out[text.substr(0, eq)] = text.substr(eq + 1);
    } else {
      out["message"] += text + "\n";
    }
  }
  int status = pclose(pipe);
  out["status"] = std::to_string(status);
  return out;
}

bool HaveUdfInfo() { return std::system("command -v udfinfo >/dev/null 2>&1") == 0; }

TEST(VolumeLayoutPlan, CoversTheFirst513BlocksInOrder) {
  struct Case { uint32_t start; uint32_t block_size; uint32_t sequence_blocks; };
  const Case cases[] = {{0, 2048, 16}, {11736, 2048, 16}, {0, 4096, 8}, {300, 512, 64}};
  for (const Case& c : cases) {
    std::vector<LayoutExtent> plan = PlanVolumeLayout(c.start, c.block_size);
    uint32_t next = c.start;
    std::map<LayoutContent, uint32_t> at;
    for (const LayoutExtent& x : plan) {
      EXPECT_EQ(x.first, next) << c.start;
      ASSERT_GT(x.count, 0u);
      next = x.first + x.count;
      if (!at.count(x.content)) at[x.content] = x.first - c.start;
    }
    EXPECT_EQ(next, c.start + 513);
    EXPECT_EQ(at[LayoutContent::kBea01], 16u);
    EXPECT_EQ(at[LayoutContent::kTea01], 18u);
    EXPECT_EQ(at[LayoutContent::kMainVds], 32u);
    EXPECT_EQ(at[LayoutContent::kReserveVds], 32u + c.sequence_blocks);
    EXPECT_EQ(at[LayoutContent::kIntegrity], 32u + 2 * c.sequence_blocks);
    EXPECT_EQ(at[LayoutContent::kAnchor], 256u);
    EXPECT_EQ(plan.back(), (LayoutExtent{c.start + 512, 1, LayoutContent::kAnchor, kUsageFixed}));
  }
}

class FormatFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kCapacity = 40000;
  void SetUp() override { Make(kCapacity, 32); }
  void Make(uint32_t capacity, uint32_t packet) {
    volume_ = std::make_unique<FormatterVolume>();
    target_ = std::make_unique<MemoryBlockTarget>(2048, capacity);
    volume_->device = target_.get();
    volume_->space.media_flags = kMediaAllocatable;
    volume_->space.blocks_per_packet = packet;
  }
  const uint8_t* Block(uint32_t b) { return target_->BlockBytes(b); }
  void ExpectTag(uint32_t block, uint16_t id, uint32_t location, uint16_t version = 2) {
    const uint8_t* bytes = Block(block);
    ASSERT_NE(bytes, nullptr) << block;
    TagCheck check{id, location, false};
    uint16_t got_version = 0;
    EXPECT_EQ(CheckDescriptorTag(bytes, 2048, check, nullptr, &got_version), TagStatus::kOk)
        << "block " << block << " id " << id;
    EXPECT_EQ(got_version, version) << block;
  }

  std::unique_ptr<FormatterVolume> volume_;
  std::unique_ptr<MemoryBlockTarget> target_;
};

TEST_F(FormatFixture, BlankDiscGetsTheWholeLayout) {
  ASSERT_TRUE(FormatVolume(volume_.get(), u"Backup 2026"));
  EXPECT_EQ(std::memcmp(Block(16) + 1, "BEA01", 5), 0);
  EXPECT_EQ(std::memcmp(Block(17) + 1, "NSR02", 5), 0);
  EXPECT_EQ(std::memcmp(Block(18) + 1, "TEA01", 5), 0);
  const uint16_t sequence[] = {kTagPvd, kTagLvd, kTagPd, kTagUsd, kTagIuvd, kTagTd};
  for (uint32_t i = 0; i < 6; ++i) {
    ExpectTag(32 + i, sequence[i], 32 + i);
    ExpectTag(48 + i, sequence[i], 48 + i);
  }
  ExpectTag(64, kTagLvid, 64);
  ExpectTag(65, kTagTd, 65);
  for (uint32_t b = 256; b <= 512; ++b) ExpectTag(b, kTagAnchor, b);
  EXPECT_EQ(target_->UsageOf(256), kUsageFixed);
  EXPECT_EQ(target_->UsageOf(300), kUsageFiller);
  EXPECT_EQ(target_->UsageOf(100), kUsageFiller);
  ExpectTag(513, kTagFsd, 0);
  EXPECT_EQ(target_->UsageOf(513), kUsageFixed);
  ExpectTag(514, kTagFe, 1);
  EXPECT_EQ(target_->UsageOf(514), kUsageVirtual);
  // With 32 blocks per packet the VAT entry is the last block of its packet.
  EXPECT_EQ(target_->UsageOf(520), kUsageFiller);
  ExpectTag(543, kTagFe, 543 - 513);
  EXPECT_EQ(target_->UsageOf(543), kUsageVatEntry);
  EXPECT_EQ(target_->RecordedEnd(), 544u);
  EXPECT_EQ(volume_->clean, 1);
  // The VAT maps the file set descriptor and the root.
  const uint8_t* vat = Block(543);
  EXPECT_EQ(Get32(vat, 172), 2u * 4 + 36);
  EXPECT_EQ(Get32(vat, 176), 0u);
  EXPECT_EQ(Get32(vat, 180), 1u);
  EXPECT_EQ(std::memcmp(vat + 185, kVatId, std::strlen(kVatId)), 0);
  // PD: write-once partition starting after the second anchor.
  EXPECT_EQ(Get32(Block(34), 184), 2u);
  EXPECT_EQ(Get32(Block(34), 188), 513u);
  EXPECT_EQ(Get32(Block(34), 192), kCapacity - 513);
  // Reserves are in place for the life of the volume.
  EXPECT_EQ(Counter(&volume_->vat, RESERVE_SESSION_CLOSE), kReserveSessionCloseBlocks);
  EXPECT_GT(Counter(&volume_->vat, RESERVE_RELOCATION), 0u);
}

TEST_F(FormatFixture, ImageIsAcceptedByUdfinfo) {
  if (!HaveUdfInfo()) GTEST_SKIP() << "udfinfo not installed";
  struct Case { uint32_t packet; const char16_t* label; const char* expect_label; };
  const Case cases[] = {{32, u"Quillon Disc", "Quillon Disc"}, {1, u"X", "X"}};
  for (const Case& c : cases) {
    Make(kCapacity, c.packet);
    ASSERT_TRUE(FormatVolume(volume_.get(), c.label));
    std::string image = TempPath("bs2048-udf0150-vat-p" + std::to_string(c.packet) + ".img");
    ASSERT_TRUE(target_->SaveImage(image));
    std::map<std::string, std::string> info = UdfInfo(image, "");
    EXPECT_EQ(info["status"], "0") << info["message"];
    EXPECT_EQ(info["udfrev"], "1.50");
    EXPECT_EQ(info["accesstype"], "writeonce");
    EXPECT_EQ(info["label"], c.expect_label);
    EXPECT_EQ(info["lvid"], c.expect_label);
    EXPECT_EQ(info["numdirs"], "1");
    EXPECT_EQ(info["numfiles"], "0");
    EXPECT_EQ(info["blocksize"], "2048");
    EXPECT_EQ(info["impid"], kImplementationId);
    EXPECT_EQ(info["message"].find("rror"), std::string::npos) << info["message"];
    // udfinfo finds the VAT where the image ends; naming the block must give the same answer.
    std::string vat = std::to_string(target_->RecordedEnd() - 1);
    std::map<std::string, std::string> named = UdfInfo(image, "--vatblock=" + vat);
    EXPECT_EQ(named["udfrev"], "1.50");
    EXPECT_EQ(named["numdirs"], "1");
  }
}

TEST_F(FormatFixture, LargeVatIsWrittenAsDataBlocks) {
  ASSERT_TRUE(FormatVolume(volume_.get(), u"Big"));
  // 600 more entries: 2440 bytes of table no longer fit beside the file entry.
  uint32_t v = 0;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(VatAllocateNew(&volume_->vat, 1, &v, UNRESERVED, true));
  for (uint32_t b = volume_->space.next_writable - 600; b < volume_->space.next_writable; ++b) {
    std::vector<uint8_t> zeros(2048, 0);
    ASSERT_TRUE(target_->Write(b, 1, zeros.data(), kUsageFileData));
  }
  EXPECT_EQ(VatBlocks(&volume_->vat), 3u);
  MarkModified(volume_.get());
  ASSERT_TRUE(WriteVat(volume_.get()));
  uint32_t entry_block = target_->RecordedEnd() - 1;
  const uint8_t* fe = Block(entry_block);
  ExpectTag(entry_block, kTagFe, entry_block - 513);
  EXPECT_EQ(Get16(fe, 34) & 7, kAdTypeLong);
  EXPECT_EQ(Get32(fe, 172), 2u * kLongAdSize);
  uint64_t length = 602 * 4 + 36;
  EXPECT_EQ(platform::Get64(fe, 56), length);
  UDF_EXTENT first, second;
  ExtentFromLongAd(&first, fe + 176);
  ExtentFromLongAd(&second, fe + 192);
  EXPECT_EQ(first.Length(), 2048u);
  EXPECT_EQ(second.Length(), length - 2048);
  EXPECT_EQ(target_->UsageOf(513 + first.block), kUsageVatData);
  // Entry 600 straddles nothing; the trailer starts in the second block.
  const uint8_t* data2 = Block(513 + second.block);
  EXPECT_EQ(std::memcmp(data2 + (602 * 4 - 2048) + 1, kVatId, std::strlen(kVatId)), 0);
  EXPECT_EQ(Get32(Block(513 + first.block), 4), 1u);
  if (HaveUdfInfo()) {
    std::string image = TempPath("bs2048-udf0150-vat-extent.img");
    ASSERT_TRUE(target_->SaveImage(image));
    std::map<std::string, std::string> info = UdfInfo(image, "");
    EXPECT_EQ(info["status"], "0") << info["message"];
    EXPECT_EQ(info["udfrev"], "1.50");
    EXPECT_EQ(info["numdirs"], "1");
  }
}

// A table too large for one descriptor per block in its entry (about 60,000 entries with
// 2 KB blocks) is one run of blocks named by one descriptor, and reads back whole.
TEST_F(FormatFixture, VatBeyondOneDescriptorPerBlockIsOneRun) {
  Make(120000, 32);
  ASSERT_TRUE(FormatVolume(volume_.get(), u"Huge"));
  constexpr uint32_t kMore = 70000;
  uint32_t v = 0;
  ASSERT_TRUE(VatAllocateNew(&volume_->vat, kMore, &v, UNRESERVED, true));
  const uint32_t entries = volume_->vat.entry_count;
  ASSERT_EQ(entries, kMore + 2);
  MarkModified(volume_.get());
  ASSERT_TRUE(WriteVat(volume_.get()));
  uint32_t entry_block = target_->RecordedEnd() - 1;
  const uint8_t* fe = Block(entry_block);
  ExpectTag(entry_block, kTagFe, entry_block - 513);
  EXPECT_EQ(Get32(fe, 172), kLongAdSize);
  UDF_EXTENT run;
  ExtentFromLongAd(&run, fe + 176);
  EXPECT_EQ(run.Length(), entries * 4u + 36);

  FormatterVolume back;
  back.device = target_.get();
  back.space.media_flags = kMediaAllocatable;
  back.space.capacity = target_->Capacity();
  back.recorded_end = back.first_recorded_end = back.space.next_writable = target_->RecordedEnd();
  bool found = false;
  ASSERT_TRUE(RecognizeVolume(&back, &found, false, RecognitionSettings{}));
  ASSERT_TRUE(found);
  EXPECT_EQ(back.clean, 1);
  ASSERT_EQ(back.vat.entry_count, entries);
  for (uint32_t i : {0u, 1u, 2u, entries / 2, entries - 1}) {
    EXPECT_EQ(VatLookup(&back.vat, i), VatLookup(&volume_->vat, i)) << i;
  }
  if (HaveUdfInfo()) {
    std::string image = TempPath("bs2048-udf0150-vat-run.img");
    ASSERT_TRUE(target_->SaveImage(image));
    std::map<std::string, std::string> info = UdfInfo(image, "");
    EXPECT_EQ(info["status"], "0") << info["message"];
    EXPECT_EQ(info["vatblock"], std::to_string(entry_block));
  }
}

TEST_F(FormatFixture, SessionCloseVatFollows256Anchors) {
  ASSERT_TRUE(FormatVolume(volume_.get(), u"Closed"));
  uint32_t first = volume_->space.next_writable;
  std::vector<uint8_t> old_entry = volume_->vat_icb;
  ASSERT_TRUE(WriteVat(volume_.get(), true));
  for (uint32_t b = first; b < first + 256; ++b) ExpectTag(b, kTagAnchor, b);
  // Nothing changed: the same entry again, tagged for its new block, after the packet padding.
  uint32_t vat = target_->RecordedEnd() - 1;
  EXPECT_EQ(vat % 32, 31u);
  EXPECT_GE(vat, first + 256);
  ExpectTag(vat, kTagFe, vat - 513);
  EXPECT_EQ(std::memcmp(Block(vat) + 16, old_entry.data() + 16, 2048 - 16), 0);
  if (HaveUdfInfo()) {
    std::string image = TempPath("bs2048-udf0150-vat-closed.img");
    ASSERT_TRUE(target_->SaveImage(image));
    std::map<std::string, std::string> info = UdfInfo(image, "");
    EXPECT_EQ(info["status"], "0") << info["message"];
    EXPECT_EQ(info["vatblock"], std::to_string(vat));
    EXPECT_EQ(info["numdirs"], "1");
  }
  // With one block per packet the VAT lands right after the 256 anchors.
  Make(kCapacity, 1);
  ASSERT_TRUE(FormatVolume(volume_.get(), u"P1"));
  first = volume_->space.next_writable;
  MarkModified(volume_.get());
  ASSERT_TRUE(WriteVat(volume_.get(), true));
  EXPECT_EQ(target_->RecordedEnd(), first + 257);
  ExpectTag(first + 256, kTagFe, first + 256 - 513);
  // A volume of another revision is never recorded.
  volume_->udf_revision = 0x200;
  EXPECT_FALSE(WriteVat(volume_.get()));
}

TEST_F(FormatFixture, FailedWriteFailsTheFormat) {
  const uint32_t failing[] = {17, 40, 64, 256, 512, 513, 514};
  for (uint32_t block : failing) {
    Make(kCapacity, 32);
    target_->FailWritesAt(block);
    EXPECT_FALSE(FormatVolume(volume_.get(), u"L")) << block;
  }
  Make(kCapacity, 32);
  volume_->space.media_flags = 0;
  EXPECT_FALSE(FormatVolume(volume_.get(), u"L"));
}

TEST_F(FormatFixture, DescriptorConventions) {
  ASSERT_TRUE(FormatVolume(volume_.get(), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  const uint8_t* pvd = Block(32);
  EXPECT_EQ(pvd[24], 16);           // plain ASCII still written as 16-bit characters
  EXPECT_EQ(pvd[24 + 31], 31);      // 15 characters in the 32-byte identifier
  EXPECT_EQ(pvd[24 + 29], 0);
  EXPECT_EQ(pvd[24 + 30], 'O');
  EXPECT_EQ(pvd[72], 8);            // volume set identifier: time, mark, label
  std::string set_id(reinterpret_cast<const char*>(pvd + 73), pvd[72 + 127] - 1);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", volume_->root_create_time);
  EXPECT_EQ(set_id.substr(0, std::strlen(hex)), hex);
  EXPECT_EQ(set_id.substr(std::strlen(hex)), "VANTORIXABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const uint8_t* lvd = Block(33);
  EXPECT_EQ(lvd[84 + 127], 1 + 2 * 26);
  EXPECT_EQ(Get16(lvd, 440 + 6 + 4 + 24), kUdfRevision150);
  EXPECT_EQ(std::memcmp(lvd + 440 + 6 + 5, kVirtualPartitionId, 22), 0);
  const uint8_t* lvid = Block(64);
  EXPECT_EQ(Get16(lvid, 10), kLvidSize - 16);
  EXPECT_EQ(Get32(lvid, 76), kLvidImplUseSize);
  EXPECT_EQ(Get32(lvid, 96 + 32), 0u);  // files
  EXPECT_EQ(Get32(lvid, 96 + 36), 1u);  // directories
  EXPECT_EQ(Get16(lvid, 96 + 44), kUdfRevision150);

  // Writers on a volume read with version-3 tags keep version 3; an empty label is all zeros.
  volume_->descriptor_version = 3;
  volume_->label.clear();
  MemoryBlockTarget scratch(2048, kCapacity);
  volume_->device = &scratch;
  UDF_EXTENT at;
  at.partition = kRefAbsolute;
  at.block = 100;
  at.SetLength(32768);
  uint32_t offset = 0;
  ASSERT_TRUE(WritePVD(volume_.get(), at, &offset, 0));
  EXPECT_EQ(offset, 2048u);
  EXPECT_EQ(Get16(scratch.BlockBytes(100), 2), 3);
  EXPECT_TRUE(IsFilledWith(scratch.BlockBytes(100) + 24, 32, 0));
  at.partition = kRefVirtual;
  at.block = 0;
  EXPECT_FALSE(WritePD(volume_.get(), at, &offset, 2));
}

}  // namespace
}  // namespace udf::append
