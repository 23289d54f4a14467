// The format's layout plan, bitmap and write order on media held in memory.
#include "udf/rewrite/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "udf/rewrite/format_test_support.h"
#include "udf/rewrite/format_test_writers.h"
#include "udf/rewrite/recognize.h"

namespace udf::rewrite {
namespace {

using testing::ImageMedium;
using testing::RecordingWriters;

constexpr uint32_t kBlocks = 20000;

struct Formatter {
  explicit Formatter(uint32_t packet = 32, bool ram = false, uint32_t blocks = kBlocks)
      : medium(blocks, packet, ram), writers(&medium) {
    v.geometry = medium.geometry;
    v.source = &medium;
    v.udf_revision = ram ? 0x0200 : 0x0150;
    v.space.report = [this](uint32_t code) {
      if (!reported) reported = code;
    };
  }
  bool Run(const char16_t* label = u"QUILLON") {
    return FormatVolume(&v, &medium, writers.Make(), &state, &recovery, label);
  }
  Partition* P0() { return FindPartition(&v.space, 0); }
  bool Allocated(uint32_t partition_block) {
    return (BitmapReadWord(P0(), partition_block) & 1) == 0;
  }
  uint64_t NasLength() { return v.tree->FileLengthOf(state.non_allocatable); }

  ImageMedium medium;
  RecordingWriters writers;
  RewriteVolume v;
  FormatState state;
  RecoveryState recovery;
  uint32_t reported = 0;
};

struct LayoutCase {
  const char* name;
  uint32_t packet;
  bool ram;
  uint32_t tables[2];  // 0 when none
  uint32_t main_vds, reserve_vds, integrity, spare;
  uint32_t partition_start, partition_length;
  uint32_t file_set, root, bitmap, bitmap_blocks;
};

class FormatLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FormatLayout, PlacesEveryStructure) {
  const LayoutCase& c = GetParam();
  Formatter f(c.packet, c.ram);
  ASSERT_TRUE(f.Run());
  RewriteVolume& v = f.v;
  uint32_t vds_bytes = (32768 + c.packet * 2048 - 1) / (c.packet * 2048) * c.packet * 2048;
  EXPECT_EQ(v.main_vds.block, c.main_vds);
  EXPECT_EQ(v.main_vds.Length(), vds_bytes);
  EXPECT_EQ(v.main_vds.partition, kRefAbsolute);
  EXPECT_EQ(v.reserve_vds.block, c.reserve_vds);
  EXPECT_EQ(v.integrity.block, c.integrity);
  ASSERT_EQ(v.sparing_tables.size(), c.tables[0] ? 2u : 0u);
  for (size_t i = 0; i < v.sparing_tables.size(); ++i) {
    EXPECT_EQ(v.sparing_tables[i].extent.block, c.tables[i]);
    EXPECT_EQ(v.sparing_tables[i].extent.Length(), kSparingTableBytes);
  }
  Partition* p = f.P0();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->start, c.partition_start);
  EXPECT_EQ(p->length, c.partition_length);
  EXPECT_EQ(v.file_set.block, c.file_set);
  EXPECT_EQ(v.root_icb.block, c.root);
  EXPECT_EQ(v.space_bitmap.block, c.bitmap);
  EXPECT_EQ(v.space_bitmap.partition, 0);
  EXPECT_EQ(v.space_bitmap.Length(), c.bitmap_blocks * 2048);
  EXPECT_EQ(v.stream_icb.block, 0u);
  // Everything before the bitmap's end is in use, the rest free.
  uint32_t used = c.bitmap + c.bitmap_blocks;
  EXPECT_EQ(p->free, c.partition_length - used);
  for (uint32_t b = 0; b < used; ++b) EXPECT_TRUE(f.Allocated(b)) << b;
  EXPECT_FALSE(f.Allocated(used));
  EXPECT_EQ(v.space.highest_used_block, 0u);
  if (c.spare) {
    EXPECT_EQ(f.state.spare_area.block, c.spare);
    ASSERT_EQ(p->sparing.size(), kSparingEntries);
    EXPECT_EQ(p->sparing[0].original, kSparingFree);
    EXPECT_EQ(p->sparing[0].mapped, c.spare);
    EXPECT_EQ(p->sparing[113].mapped, c.spare + 113 * c.packet);
    ASSERT_TRUE(f.state.has_non_allocatable);
    EXPECT_EQ(f.state.non_allocatable_icb.block, 0u);
    EXPECT_EQ(f.NasLength(), 0u);
    EXPECT_EQ(v.lvid_files, 1u);
  } else {
    EXPECT_TRUE(p->sparing.empty());
    EXPECT_FALSE(f.state.has_non_allocatable);
    EXPECT_EQ(v.lvid_files, 0u);
    EXPECT_FALSE(f.writers.Logged("fe 1"));
  }
  EXPECT_EQ(v.lvid_dirs, 1u);
  EXPECT_TRUE(f.state.formatted);
  EXPECT_EQ(f.state.progress_done, f.state.progress_total);
  // The structures in the order they are written, anchors last.
  std::vector<std::string> expected;
  if (c.spare) expected.push_back("fe " + std::to_string(f.state.non_allocatable));
  expected.push_back("fe 0");
  expected.push_back("fsds " + std::to_string(c.file_set));
  expected.push_back("sbd " + std::to_string(c.bitmap));
  expected.push_back("lvis " + std::to_string(c.integrity) + " 1");
  expected.push_back("vds " + std::to_string(c.main_vds) + " 0");
  expected.push_back("vds " + std::to_string(c.reserve_vds) + " 0");
  for (uint32_t a : {256u, 512u, kBlocks - 257, kBlocks - 1})
    expected.push_back("avdp " + std::to_string(a) + " 1");
  EXPECT_EQ(f.writers.log, expected);
  EXPECT_EQ(f.recovery.anchor_count, 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Media, FormatLayout,
    ::testing::Values(
        // 15520 = (20000 - 4192 - 257) rounded down to 32; the bitmap needs 24 + 2468 bytes.
        LayoutCase{"sparable", 32, false, {288, 320}, 352, 384, 416, 544, 4192, 15520, 1, 2, 3, 2},
        // The reserve sequence ends where the packet of the anchor at 19743 begins (19728); the
        // partition ends before it: 19184 = 19712 - 528.
        LayoutCase{"hardware", 16, true, {0, 0}, 272, 19712, 288, 0, 528, 19184, 0, 1, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatPlan, SparingTablesOnTheMedium) {
  Formatter f;
  ASSERT_TRUE(f.Run());
  EXPECT_FALSE(f.recovery.sparing_tables_dirty);
  EXPECT_EQ(f.v.sparing_sequence, 1u);
  // Both tables hold the fresh table: 114 free entries through the spare area.
  for (uint32_t block : {288u, 320u}) {
    const uint8_t* t = f.medium.Block(block);
    EXPECT_EQ(platform::Get16(t, 0), 0);
    EXPECT_EQ(platform::Get32(t, 12), block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 17)), "*UDF Sparing Table");
    EXPECT_EQ(platform::Get16(t, 48), kSparingEntries);
    EXPECT_EQ(platform::Get32(t, 52), 0u);
    EXPECT_EQ(platform::Get32(t, 56), kSparingFree);
    EXPECT_EQ(platform::Get32(t, 60), 544u);
    EXPECT_EQ(platform::Get32(t, 56 + 8 * 113 + 4), 544u + 113 * 32);
    EXPECT_TRUE(f.medium.IsZero(block + 1));
  }
}

TEST(FormatPlan, RecognitionSequence) {
  for (uint16_t revision : {0x0150, 0x0200}) {
    Formatter f;
    f.v.udf_revision = revision;
    for (uint32_t b = 0; b < 19; ++b) std::memset(f.medium.Block(b), 0xAA, 2048);
    ASSERT_TRUE(f.Run());
    for (uint32_t b = 0; b < 16; ++b) EXPECT_TRUE(f.medium.IsZero(b));
    const char* expected[] = {"BEA01", revision < 0x0200 ? "NSR02" : "NSR03", "TEA01"};
    for (uint32_t i = 0; i < 3; ++i) {
      const uint8_t* d = f.medium.Block(16 + i);
      EXPECT_EQ(d[0], 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 1), 5), expected[i]);
      EXPECT_EQ(d[6], 1);
      EXPECT_EQ(d[7], 0);
    }
  }
}

// Defects the drive reports become unusable frames: whole packets kept out of the partition's
// free space and listed in the Non-Allocatable Space file.
TEST(FormatPlan, UnusableFrames) {
  struct Case {
    const char* what;
    uint32_t defect, mask;
    uint32_t spare;       // where the spare area lands
    uint32_t partition;   // partition start
    uint32_t frames;
    uint64_t nas_bytes;
    int64_t allocated;    // partition block that must be in use, -1 none
  } cases[] = {
      {"inside the partition", 8001, 0x4, 544, 4192, 1, 32 * 2048, 8000 - 4192},
      {"last packet of the partition", 19680, 0x80000000u, 544, 4192, 1, 32 * 2048, 19680 - 4192},
      {"inside the reserved start", 100, 0x1, 544, 4192, 1, 0, -1},
      // The spare area moves past the defect; the partition then begins before it, and the
      // defect and the spare area are allocated, listed space inside it.
      {"where the spare area would go", 1000, 0x1, 1024, 544, 1, (32 + 3648) * 2048ull,
       1024 - 544},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Formatter f;
    f.medium.defects[c.defect - c.defect % 32] = c.mask;
    ASSERT_TRUE(f.Run());
    EXPECT_EQ(f.state.unusable_frames, c.frames);
    EXPECT_EQ(f.state.spare_area.block, c.spare);
    ASSERT_NE(f.P0(), nullptr);
    EXPECT_EQ(f.P0()->start, c.partition);
    EXPECT_EQ(f.NasLength(), c.nas_bytes);
    if (c.allocated >= 0) {
      uint32_t packet = static_cast<uint32_t>(c.allocated) / 32 * 32;
      for (uint32_t b = packet; b < packet + 32; ++b) EXPECT_TRUE(f.Allocated(b)) << b;
    }
  }
}

TEST(FormatPlan, HardwareDefectMappingSkipsTheScan) {
  Formatter f(16, true);
  f.medium.defects[8000] = 1;
  ASSERT_TRUE(f.Run());
  EXPECT_EQ(f.state.unusable_frames, 0u);
  EXPECT_EQ(f.P0()->free, f.P0()->length - 4);
  EXPECT_EQ(f.medium.verifies, 0u);
}

TEST(FormatPlan, BackgroundFormatOpenWritesInnerAnchorsOnly) {
  Formatter f;
  f.medium.status1 = host::status1::BG_FORMAT_OPEN | host::status1::BACKGROUNDFORMATTABLE;
  f.v.space.formatted_up_to = 1024;
  // The format has moved on meanwhile and found a defect where the spare area would go.
  f.medium.range_start = 6000;
  f.medium.defects[1536] = 0x3;
  f.state.verify_at_format = true;
  ASSERT_TRUE(f.Run());
  EXPECT_EQ(f.medium.verifies, 0u);  // the background format verifies as it goes
  EXPECT_EQ(f.v.space.formatted_up_to, 6000u);
  EXPECT_EQ(f.state.spare_area.block, 1568u);
  EXPECT_TRUE(f.writers.Logged("vds 352 1"));  // with the format's progress
  EXPECT_TRUE(f.writers.Logged("avdp 512 1"));
  EXPECT_FALSE(f.writers.Logged("avdp " + std::to_string(kBlocks - 257) + " 1"));
  EXPECT_FALSE(f.writers.Logged("avdp " + std::to_string(kBlocks - 1) + " 1"));
  EXPECT_EQ(f.recovery.anchor_count, 2u);
}

TEST(FormatFailures, RefusedMedia) {
  {
    Formatter f;
    f.medium.writable = false;
    EXPECT_FALSE(f.Run());
    EXPECT_EQ(f.reported, kOpResultWriteProtected);
    EXPECT_TRUE(f.medium.written.empty());
  }
  {
    Formatter f;
    f.state.verify_at_format = true;
    f.medium.verify_ok = false;
    EXPECT_FALSE(f.Run());
    EXPECT_EQ(f.medium.verifies, 1u);
    EXPECT_EQ(f.state.last_error, kOpResultMediaDamaged);
    EXPECT_EQ(f.reported, kOpResultMediaDamaged);
    EXPECT_TRUE(f.medium.written.empty());
  }
  {
    Formatter f;
    f.v.abort_requested = true;
    EXPECT_FALSE(f.Run());
    EXPECT_TRUE(f.medium.written.empty());
  }
  {
    Formatter f(32, false, 700);  // no room for a partition
    EXPECT_FALSE(f.Run());
    EXPECT_TRUE(f.medium.written.empty());
  }
}

// A format that stops part-way leaves no anchor of the old volume behind and none of the new.
TEST(FormatFailures, StoppedFormatLeavesNoAnchor) {
  struct Case {
    const char* what;
    const char* fail;   // writer that fails
    const char* abort;  // writer after which an abort is requested
  } cases[] = {
      {"failed root entry", "fe 0", nullptr},
      {"failed sequence", "vds", nullptr},
      {"abort after the file set", nullptr, "fsds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Formatter f;
    for (uint32_t b : {256u, 512u, kBlocks - 257, kBlocks - 1})
      std::memset(f.medium.Block(b), 0x5A, 2048);
    if (c.fail) f.writers.fail_prefix = c.fail;
    if (c.abort) {
      const std::string prefix = c.abort;
      f.writers.on_write = [&f, prefix](const std::string& line) {
        if (line.rfind(prefix, 0) == 0) f.v.abort_requested = true;
      };
    }
    EXPECT_FALSE(f.Run());
    for (uint32_t b : {256u, 512u, kBlocks - 257, kBlocks - 1}) EXPECT_TRUE(f.medium.IsZero(b)) << b;
    for (const std::string& line : f.writers.log) EXPECT_NE(line.rfind("avdp", 0), 0u) << line;
    EXPECT_FALSE(f.state.formatted);
  }
}

TEST(FormatFailures, WriteErrorsAreResolvedByFlushes) {
  {
    Formatter f;
    f.writers.on_write = [&f](const std::string& line) {
      if (line.rfind("sbd", 0) == 0) f.recovery.write_failed = true;
    };
    f.writers.on_flush = [&f] { f.recovery.write_failed = false; };
    EXPECT_TRUE(f.Run());
    EXPECT_EQ(f.writers.flushes, 1u);
  }
  {
    // Failures that no flush resolves end the format, after a bounded number of passes.
    Formatter f;
    f.recovery.write_failed = true;
    EXPECT_FALSE(f.Run());
    EXPECT_GT(f.writers.flushes, 1u);
    EXPECT_LT(f.writers.flushes, 200u);
  }
  {
    // A flush that leaves the volume read-only fails the format.
    Formatter f;
    f.recovery.write_failed = true;
    f.writers.on_flush = [&f] {
      f.recovery.write_failed = false;
      f.v.space.read_only = true;
    };
    EXPECT_FALSE(f.Run());
  }
}

TEST(Placement, InsertAndPlace) {
  ImageMedium medium(kBlocks, 32);
  RewriteVolume v;
  v.space.block_size = 2048;
  v.space.packet_blocks = 32;
  UDF_EXTENT_NODE* list = nullptr;
  auto entry = [](uint32_t block, uint32_t blocks) {
    UDF_EXTENT e;
    e.block = block;
    e.SetLength(blocks * 2048);
    return ExtentNodeNew(e);
  };
  ASSERT_TRUE(InsertExtent(&list, entry(256, 32), 2048));
  ASSERT_TRUE(InsertExtent(&list, entry(0, 256), 2048));
  UDF_EXTENT_NODE* inside = entry(100, 1);  // begins inside the reserved start
  EXPECT_FALSE(InsertExtent(&list, inside, 2048));
  ExtentChainFree(inside);
  UDF_EXTENT_NODE* across = entry(250, 64);  // begins inside the reserved start too
  EXPECT_FALSE(InsertExtent(&list, across, 2048));
  ExtentChainFree(across);
  UDF_EXTENT_NODE* placed = entry(0, 40);  // two packets' worth after rounding the gap
  PlaceExtent(&v, &medium, &list, placed);
  EXPECT_EQ(placed->extent.block, 288u);
  UDF_EXTENT_NODE* next = entry(0, 32);
  PlaceExtent(&v, &medium, &list, next);
  EXPECT_EQ(next->extent.block, 352u);  // 288 + 40 rounded up to the packet
  uint32_t previous = 0;
  for (UDF_EXTENT_NODE* n = list; n; n = n->next) {
    EXPECT_GE(n->extent.block, previous);
    previous = n->extent.block;
  }
  EXPECT_EQ(FindPartitionStart(list, 2048, 32), 512u);  // nothing begins near 512
  ExtentChainFree(list);
}

long Field(const std::string& out, const std::string& key) {
  size_t at = out.find("\n" + key + "=");
  if (at == std::string::npos) return -1;
  return std::atol(out.c_str() + at + key.size() + 2);
}

struct RoundTripCase {
  const char* name;
  uint32_t packet;
  bool ram;
  uint16_t revision;
  uint32_t defect;  // 0: none
  bool background;  // formatted while the drive's background format runs
};

class FormatRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// A formatted medium is recognised by this formatter's own reader with the space the format
// left, and accepted by udfinfo with the same free space and label.
TEST_P(FormatRoundTrip, RecognisedAndAcceptedByUdfinfo) {
  const RoundTripCase& c = GetParam();
  Formatter f(c.packet, c.ram);
  f.v.udf_revision = c.revision;
  if (c.defect) f.medium.defects[c.defect / c.packet * c.packet] = 0x1;
  if (c.background) {
    f.medium.status1 = host::status1::BG_FORMAT_OPEN | host::status1::BACKGROUNDFORMATTABLE;
    f.v.space.formatted_up_to = 8192;
  }
  testing::PlainWriters plain(&f.v, &f.medium);
  ASSERT_TRUE(FormatVolume(&f.v, &f.medium, plain.Make(), &f.state, &f.recovery, u"QUILLON"));
  uint32_t free_blocks = f.P0()->free;

  RewriteVolume r;
  r.source = &f.medium;
  bool accepted = false;
  ASSERT_TRUE(Recognize(&r, &accepted));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(r.udf_revision, c.revision);
  Partition* p = FindPartition(&r.space, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->start, f.P0()->start);
  EXPECT_EQ(p->free, free_blocks);
  EXPECT_EQ(r.sparing_tables.size(), c.ram ? 0u : 2u);
  EXPECT_EQ(p->sparing.size(), c.ram ? 0u : kSparingEntries);
  EXPECT_EQ(r.space.formatted_up_to, c.background ? 8192u : kFullyFormatted);
  NodeInfo info;
  const char16_t* nas[] = {kNonAllocatableName, nullptr};
  EXPECT_EQ(r.tree->NamespaceGetInfoByPath(nas, nullptr, 0, nullptr, &info, false, nullptr) != 0,
            !c.ram);

  if (!testing::HaveTool("udfinfo")) GTEST_SKIP() << "udftools not installed";
  std::string path = testing::TempPath(std::string("format-") + c.name + ".img");
  ASSERT_TRUE(f.medium.SaveTo(path));
  bool ok = false;
  std::string out = testing::RunCommand("udfinfo --blocksize=2048 '" + path + "'", &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(Field(out, "freeblocks"), static_cast<long>(free_blocks)) << out;
  EXPECT_NE(out.find("label=QUILLON"), std::string::npos) << out;
  // Other systems keep off a volume whose background format is incomplete.
  EXPECT_NE(out.find(c.background ? "hardwriteprotect=yes" : "hardwriteprotect=no"),
            std::string::npos) << out;
  // udftools' writer reads the sparable volumes (it refuses overwritable ones) and lists the
  // root directory.
  if (!c.ram && testing::HaveTool("wrudf")) {
    std::string listing = testing::WrudfListing(path);
    EXPECT_NE(listing.find("Non-Allocatable Space"), std::string::npos) << listing;
  }
  if (!std::getenv("QUILLON_KEEP_IMAGES")) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Media, FormatRoundTrip,
    ::testing::Values(RoundTripCase{"cdrw", 32, false, 0x0150, 0, false},
                      RoundTripCase{"cdrw_defect", 32, false, 0x0150, 9000, false},
                      RoundTripCase{"dvdrw_background", 32, false, 0x0150, 0, true},
                      RoundTripCase{"mrw_easywrite", 32, true, 0x0102, 0, true},
                      RoundTripCase{"dvdram", 16, true, 0x0200, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace udf::rewrite
