// The bridge on an emulated CD-R: a write-once UDF volume is formatted and filled in a first
// session, the session is closed, and the bridge opens a second session followed by the anchor
// run and the VAT. Independent tools then read the image: isoinfo and xorriso at the bridge's
// session start list the tree and extract every file byte for byte; udfinfo still reads the UDF
// volume, and so does a fresh mount of the medium by the append-only formatter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "udf/append/bridge.h"
#include "udf/append/files.h"
#include "udf/append/layout.h"
#include "udf/append/loader.h"
#include "udf/append/mounted_test_support.h"
#include "udf/append/recognize.h"
#include "udf/append/writers.h"
#include "udf/append/entries.h"
#include "udf/iso/iso_bridge.h"
#include "udf/iso/tool_test_support.h"

namespace udf::iso {
namespace {

using testing::HaveTool;
using testing::Pattern;
using testing::RunTool;

using append::AppendFiles;
using append::FormatterVolume;
using append::MemoryBlockTarget;
using Path = std::vector<const char16_t*>;

constexpr uint32_t kBlock = 2048;
// A CD-R's lead-out, the next session's lead-in and its first track's pre-gap.
constexpr uint32_t kSessionGap = 6750 + 4500 + 150;

using append::testing::Mounted;

class BridgeDisc : public ::testing::Test {
 protected:
  struct Written {
    Path path;
    std::string iso_path;  // without ";1"
    std::vector<uint8_t> bytes;
  };

  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = (std::filesystem::path(base ? base : "/tmp") /
            ("iso_bridge_" + std::to_string(::getpid())))
               .string();
    std::filesystem::create_directories(dir_);
    image_path_ = dir_ + "/bs2048-udf0150-vat-bridge-2sessions.img";
    target_ = std::make_unique<MemoryBlockTarget>(kBlock, 360000);
    m_ = Mounted::Format(target_.get(), u"Bridge Disc", true);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  AppendFiles* f() { return m_->files.get(); }

  NodeId Create(Path path) {
    path.push_back(nullptr);
    NodeId id = f()->Create(path.data(), 1700000000);
    EXPECT_NE(id, 0u);
    return id;
  }
  void Dir(Path path) {
    path.push_back(nullptr);
    ASSERT_TRUE(f()->CreateDir(path.data(), 1700000000));
  }
  // The ISO path the bridge gives a node under `iso_dir`.
  static std::string IsoName(const std::string& iso_dir, const char16_t* name, NodeId id) {
    char out[32] = {};
    MakeIsoName(out, name, id);
    return iso_dir + "/" + out;
  }
  void AddFile(Path path, const std::string& iso_dir, size_t size, uint32_t seed) {
    NodeId id = Create(path);
    Written w{path, IsoName(iso_dir, path.back(), id), Pattern(size, seed)};
    if (size) {
      ASSERT_TRUE(f()->Write(id, 0, w.bytes.data(), size));
    }
    f()->Close(id, nullptr);
    written_.push_back(std::move(w));
  }

  // The first session's VAT was recorded by the rewind; the drive closes the session and the
  // next one starts after the lead-out, the lead-in and the pre-gap.
  void CloseFirstSession() {
    FormatterVolume& v = m_->volume;
    ASSERT_TRUE(f()->Rewind());
    ASSERT_LT(v.space.next_writable + kSessionGap, target_->Capacity());
    v.space.next_writable += kSessionGap;
    v.vat.free_blocks -= kSessionGap;
    v.recorded_end = v.session_start = v.space.next_writable;
  }

  std::unique_ptr<Mounted> Remount() {
    return Mounted::Recognize(target_.get(), m_->volume.session_start);
  }

  std::string dir_, image_path_;
  std::unique_ptr<MemoryBlockTarget> target_;
  std::unique_ptr<Mounted> m_;
  std::vector<Written> written_;
};

TEST_F(BridgeDisc, ToolsReadTheBridgeSessionAndTheUdfVolume) {
  Dir({u"Docs"});
  Dir({u"Docs", u"Nested"});
  Dir({u"Docs", u"Nested", u"Deeper"});
  AddFile({u"empty.txt"}, "", 0, 1);
  AddFile({u"one_block.bin"}, "", kBlock, 2);
  AddFile({u"Docs", u"many_blocks.dat"}, "/Docs", 37 * kBlock + 123, 3);
  AddFile({u"Docs", u"Nested", u"A file name well beyond thirty bytes.txt"}, "/Docs/Nested",
          4000, 4);
  AddFile({u"Docs", u"Nested", u"Deeper", u"x"}, "/Docs/Nested/Deeper", 1, 5);
  // Two files written a block at a time in turn: each is held in several extents.
  NodeId a = Create({u"Docs", u"interleaved_a.bin"});
  NodeId b = Create({u"Docs", u"interleaved_b.bin"});
  std::vector<uint8_t> da = Pattern(5 * kBlock + 17, 6), db = Pattern(4 * kBlock, 7);
  for (uint32_t i = 0; i < 5; ++i) {
    size_t length = i == 4 ? da.size() - 4 * kBlock : kBlock;
    ASSERT_TRUE(f()->Write(a, uint64_t{i} * kBlock, da.data() + i * kBlock, length));
    if (i < 4) {
      ASSERT_TRUE(f()->Write(b, uint64_t{i} * kBlock, db.data() + i * kBlock, kBlock));
    }
  }
  f()->Close(a, nullptr);
  f()->Close(b, nullptr);
  for (NodeId id : {a, b}) {
    FileHandle handle;
    ASSERT_EQ(m_->ns->FileHandleOpen(id, &handle), 1);
    EXPECT_GE(m_->ns->FileHandleExtentCount(&handle), 4u);
    m_->ns->FileHandleClose(&handle, kKeepState);
  }
  written_.push_back({{u"Docs", u"interleaved_a.bin"}, "/Docs/interleaved_a.bin", da});
  written_.push_back({{u"Docs", u"interleaved_b.bin"}, "/Docs/interleaved_b.bin", db});
  // Sized but never written: reads as zeros in both views.
  NodeId p = Create({u"presized.bin"});
  ASSERT_TRUE(f()->SetSize(p, 3 * kBlock + 100));
  f()->Close(p, nullptr);
  written_.push_back({{u"presized.bin"}, "/presized.bin", std::vector<uint8_t>(3 * kBlock + 100)});

  CloseFirstSession();
  const uint32_t start = m_->volume.session_start;
  // The close's progress: the walk adds five units per extent to both counts, the written
  // blocks add to the done count, always short of the share kept for the drive's close.
  m_->volume.progress_total = append::kProgressCloseUnits;
  m_->volume.progress_done = 0;
  ASSERT_TRUE(append::WriteBridgeSession(&m_->volume, f(), m_->ns.get()));
  EXPECT_GT(m_->volume.progress_total, append::kProgressCloseUnits + 5 * written_.size());
  EXPECT_GE(m_->volume.progress_done, 240u + 224u);
  EXPECT_LE(m_->volume.progress_done + append::kReserveSessionCloseBlocks,
            m_->volume.progress_total);
  EXPECT_EQ(target_->UsageOf(start + 16), append::kUsageBridge);
  EXPECT_EQ(target_->UsageOf(start + 256), append::kUsageFixed);
  EXPECT_EQ(target_->UsageOf(start + 512), append::kUsageFixed);
  // The new session ends with the anchor run and the VAT.
  ASSERT_TRUE(append::WriteVat(&m_->volume, true));
  ASSERT_TRUE(target_->SaveImage(image_path_));

  // This system reads the UDF view after a remount.
  std::unique_ptr<Mounted> again = Remount();
  for (const Written& w : written_) {
    SCOPED_TRACE(w.iso_path);
    Path path = w.path;
    path.push_back(nullptr);
    NodeId id = again->files->Open(path.data());
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> back(again->files->GetSize(id));
    ASSERT_TRUE(back.empty() || again->files->Read(id, 0, back.data(), back.size()));
    again->files->Close(id, nullptr);
    EXPECT_EQ(back, w.bytes);
  }

  if (!HaveTool("isoinfo") || !HaveTool("xorriso")) GTEST_SKIP() << "isoinfo or xorriso missing";
  const std::string at = " -T " + std::to_string(start);
  std::string listing = RunTool("isoinfo -i " + image_path_ + at + " -f 2>&1");
  EXPECT_NE(listing.find("/Docs/Nested/Deeper\n"), std::string::npos) << listing;
  EXPECT_NE(RunTool("isoinfo -d -i " + image_path_ + at).find("Volume id: Bridge Disc"),
            std::string::npos);
  const std::string load = "xorriso -indev " + image_path_ + " -load sbsector " +
                           std::to_string(start);
  std::string xls = RunTool(load + " -find / -exec lsdl 2>/dev/null");
  std::string out = dir_ + "/extracted";
  RunTool(load + " -osirrox on -extract / " + out + " >/dev/null 2>&1");
  for (const Written& w : written_) {
    SCOPED_TRACE(w.iso_path);
    EXPECT_NE(listing.find(w.iso_path + ";1\n"), std::string::npos);
    EXPECT_NE(xls.find("'" + w.iso_path + "'"), std::string::npos);
    std::string data = RunTool("isoinfo -i " + image_path_ + at + " -x '" + w.iso_path + ";1'");
    EXPECT_TRUE(std::vector<uint8_t>(data.begin(), data.end()) == w.bytes)
        << "isoinfo gave " << data.size() << " bytes";
    std::ifstream in(out + w.iso_path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == w.bytes) << "xorriso gave " << got.size() << " bytes";
  }

  if (!HaveTool("udfinfo")) GTEST_SKIP() << "udfinfo missing";
  std::string udf = RunTool("udfinfo --startblock=" + std::to_string(start) + " " + image_path_ +
                            " 2>&1");
  EXPECT_NE(udf.find("label=Bridge Disc"), std::string::npos) << udf;
  // The VAT that ends the bridge's session, and the anchor the bridge left at +256.
  EXPECT_NE(udf.find("vatblock=" + std::to_string(target_->RecordedEnd() - 1) + "\n"),
            std::string::npos) << udf;
  EXPECT_NE(udf.find("start=" + std::to_string(start + 256) + ", blocks=1, type=ANCHOR"),
            std::string::npos) << udf;
}

}  // namespace
}  // namespace udf::iso
