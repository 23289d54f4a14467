// Background format: continuation, learning its progress, recording it, and the close.
#include "udf/rewrite/bgformat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/status_bits.h"
#include "udf/rewrite/format_test_support.h"
#include "udf/rewrite/format_test_writers.h"
#include "udf/rewrite/recognize.h"

namespace udf::rewrite {
namespace {

using testing::ImageMedium;
using testing::RecordingWriters;

constexpr uint32_t kBlocks = 20000;
constexpr uint32_t kStart = 4192;
constexpr uint32_t kLength = 15520;
constexpr uint32_t kEnd = kBlocks - kFormatTailBlocks;

// A volume on a medium whose background format had come to `recorded` when the sequences were
// last written.
struct BgVolume {
  explicit BgVolume(uint32_t recorded) : medium(kBlocks, 32), writers(&medium) {
    SpaceVolume& s = v.space;
    s.block_size = 2048;
    s.packet_blocks = 32;
    s.media_blocks = kBlocks;
    s.formatted_up_to = recorded;
    s.highest_used_block = 0;
    s.add_non_allocatable = [this](uint32_t block, uint32_t count) {
      listed.push_back({block, count});
      return true;
    };
    EXPECT_TRUE(AddPartition(&s, 0, kStart, kLength));
    for (uint32_t pos = 0; pos < kLength; pos += 32) BitmapSetWord(P0(), pos, 0xFFFFFFFFu);
    v.main_vds.block = 352;
    v.reserve_vds.block = 384;
    w = writers.Make().volume;
  }
  Partition* P0() { return FindPartition(&v.space, 0); }

  ImageMedium medium;
  RecordingWriters writers;
  RewriteVolume v;
  BgFormatState state;
  RecoveryState recovery;
  VolumeWriters w;
  std::vector<std::pair<uint32_t, uint32_t>> listed;
};

TEST(BgFormat, ContinuesFromTheRecordedBlock) {
  struct Case {
    const char* what;
    uint32_t recorded;
    bool writable;
    bool continues;
  } cases[] = {
      {"incomplete", 8192, true, true},
      {"no record of ours", kFullyFormatted, true, false},
      {"complete", kEnd, true, false},
      {"write-protected", 8192, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BgVolume b(c.recorded);
    b.medium.writable = c.writable;
    ResumeBgFormat(&b.v, &b.state, &b.medium, b.w);
    EXPECT_EQ(b.state.recorded_up_to, c.recorded);
    EXPECT_EQ(static_cast<bool>(b.v.space.run_taken), c.continues);
    EXPECT_EQ(b.medium.range_sets, c.continues ? 1u : 0u);
    EXPECT_EQ(b.v.space.format, c.continues ? &b.medium : nullptr);
    if (c.continues) {
      EXPECT_EQ(b.medium.range_start, c.recorded);
      EXPECT_EQ(b.medium.range_end, kEnd);
    }
  }
}

TEST(BgFormat, ProgressTurnsDefectsIntoAllocatedBlocks) {
  BgVolume b(5000);
  b.medium.range_start = 9000;
  b.medium.defects[6016] = 0x6;   // blocks 6017 and 6018
  b.medium.defects[9600] = 0x1;   // not formatted yet
  EXPECT_TRUE(SyncFormatProgress(&b.v.space, &b.medium));
  uint32_t l = 6016 - kStart;
  EXPECT_EQ(BitmapReadWord(b.P0(), l), 0xFFFFFFF9u);  // the neighbours stay free
  EXPECT_EQ(b.listed, (std::vector<std::pair<uint32_t, uint32_t>>{{l, 2}}));
  EXPECT_EQ(b.v.space.formatted_up_to, 9000u);
  EXPECT_TRUE(b.v.space.bg_format_dirty);
  EXPECT_TRUE(b.v.space.bitmap_dirty);  // the flush writes the allocated defects
  EXPECT_FALSE(SyncFormatProgress(&b.v.space, &b.medium));  // nothing new
}

TEST(BgFormat, RecordedOnceIn256FlushesWhileRunning) {
  BgVolume b(5000);
  EXPECT_FALSE(BgFormatRecordDue(&b.v, &b.state, true));  // nothing changed
  b.v.space.bg_format_dirty = true;
  uint32_t due = 0;
  for (uint32_t i = 0; i < 512; ++i) due += BgFormatRecordDue(&b.v, &b.state, true) ? 1 : 0;
  EXPECT_EQ(due, 2u);
  EXPECT_TRUE(BgFormatRecordDue(&b.v, &b.state, false));
  EXPECT_TRUE(BgFormatRecordDue(&b.v, &b.state, false));
}

// Data may be written only where a remount will not format again: a run above the recorded
// progress has the progress written first.
TEST(BgFormat, RunsAboveTheRecordedProgressRecordItFirst) {
  BgVolume b(8192);
  ResumeBgFormat(&b.v, &b.state, &b.medium, b.w);
  Partition* p = b.P0();
  // Below the recorded progress: nothing to record.
  p->cursor = 0;
  uint32_t block = 0;
  ASSERT_TRUE(AllocateRun(&b.v.space, p, 64 * 2048, &block, nullptr, kKindUnreserved, false,
                          false));
  EXPECT_TRUE(b.writers.log.empty());
  // The format moves on; a flush learns it but does not record it yet.
  b.medium.range_start = 12000;
  ASSERT_TRUE(SyncFormatProgress(&b.v.space, &b.medium));
  b.v.space.highest_used_block = kLength - 1;  // keeps the cursor where it is put
  p->cursor = (9000 - kStart) / 32;
  ASSERT_TRUE(AllocateRun(&b.v.space, p, 64 * 2048, &block, nullptr, kKindUnreserved, false,
                          false));
  uint32_t physical_end = kStart + block + 64;
  ASSERT_GT(physical_end, 8192u);
  EXPECT_EQ(b.writers.log, (std::vector<std::string>{"vds 352 1", "vds 384 1"}));
  EXPECT_EQ(b.state.recorded_up_to, 12000u);
  EXPECT_GE(b.state.recorded_up_to, physical_end);  // a remount formats only above the data
  EXPECT_FALSE(b.v.space.bg_format_dirty);
  // Runs past the format's end are never formatted again.
  b.writers.log.clear();
  EXPECT_TRUE(BeforeRunUsed(&b.v, &b.state, b.w, kEnd - kStart, 32));
  EXPECT_TRUE(b.writers.log.empty());
  // A record that cannot be written stays due.
  b.writers.fail_prefix = "vds";
  b.v.space.formatted_up_to = 13000;
  EXPECT_FALSE(BeforeRunUsed(&b.v, &b.state, b.w, 12500 - kStart, 32));
  EXPECT_TRUE(b.v.space.bg_format_dirty);
  EXPECT_EQ(b.state.recorded_up_to, 12000u);
}

TEST(BgFormat, CloseWritesOuterAnchorsAndClearsTheRecord) {
  BgVolume b(9000);
  ResumeBgFormat(&b.v, &b.state, &b.medium, b.w);
  b.recovery.anchor_count = 2;
  b.medium.range_start = kEnd;
  b.medium.defects[12000] = 0x1;
  EXPECT_TRUE(BgFormatClose(&b.v, &b.state, &b.recovery, &b.medium, b.w, true));
  EXPECT_EQ(b.writers.log, (std::vector<std::string>{"vds 352 0", "vds 384 0", "fsds 0",
                                                     "avdp 19743 2", "avdp 19999 2"}));
  EXPECT_FALSE(BgFormatIncomplete(&b.v.space));  // the domain flag is written clear
  EXPECT_FALSE(b.v.space.bg_format_dirty);
  EXPECT_EQ(b.v.space.format, nullptr);
  EXPECT_EQ(b.listed.size(), 1u);  // the last defects were learnt first
  EXPECT_EQ(b.recovery.anchor_count, 4u);
  EXPECT_EQ(b.medium.closes, 1u);

  // An anchor that cannot be written fails the close; the disc is closed all the same.
  BgVolume c(kFullyFormatted);
  c.writers.fail_prefix = "avdp 19999";
  EXPECT_FALSE(BgFormatClose(&c.v, &c.state, &c.recovery, &c.medium, c.w, true));
  EXPECT_TRUE(c.writers.Logged("avdp 19743 2"));
  EXPECT_EQ(c.medium.closes, 1u);
}

// The udfinfo line `key=...` of an image, "" without udfinfo.
std::string UdfinfoLine(ImageMedium* medium, const std::string& key) {
  if (std::system("command -v udfinfo >/dev/null 2>&1") != 0) return "";
  const char* dir = std::getenv("QUILLON_TEST_TMP");
  std::string path = std::string(dir ? dir : "/tmp");
  if (std::system(("mkdir -p '" + path + "'").c_str()) != 0) path = "/tmp";
  path += "/bgformat.img";
  if (!medium->SaveTo(path)) return "?";
  FILE* pipe = popen(("udfinfo --blocksize=2048 '" + path + "' 2>&1").c_str(), "r");
  std::string value = "?";
  char line[512];
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    std::string l = line;
    if (l.rfind(key + "=", 0) == 0) value = l.substr(key.size() + 1, l.size() - key.size() - 2);
  }
  if (pipe) pclose(pipe);
  std::remove(path.c_str());
  return value;
}

// A medium formatted while its background format runs, ejected, re-inserted: the volume mounts
// write-protected for other systems, the format continues from the recorded block, and its
// close leaves a volume with all four anchors and no domain flag.
TEST(BgFormat, InterruptedFormatContinuesAndCompletes) {
  ImageMedium medium(kBlocks, 32);
  medium.status1 = host::status1::BG_FORMAT_OPEN | host::status1::BACKGROUNDFORMATTABLE;
  {
    RewriteVolume v;
    v.geometry = medium.geometry;
    v.udf_revision = 0x0150;
    v.space.formatted_up_to = 8192;
    FormatState state;
    RecoveryState recovery;
    testing::PlainWriters plain(&v, &medium);
    ASSERT_TRUE(FormatVolume(&v, &medium, plain.Make(), &state, &recovery, u"BG"));
    EXPECT_TRUE(medium.IsZero(kBlocks - 1));
    EXPECT_TRUE(medium.IsZero(kBlocks - 257));
  }
  // Re-inserted.
  RewriteVolume r;
  r.source = &medium;
  bool accepted = false;
  ASSERT_TRUE(Recognize(&r, &accepted));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(r.space.formatted_up_to, 8192u);
  std::string protect = UdfinfoLine(&medium, "hardwriteprotect");
  if (!protect.empty()) {
    EXPECT_EQ(protect, "yes");
  }
  BgFormatState state;
  RecoveryState recovery;
  recovery.anchor_count = 2;
  {
    testing::PlainWriters plain(&r, &medium);
    ResumeBgFormat(&r, &state, &medium, plain.Make().volume);
    EXPECT_EQ(medium.range_start, 8192u);
    EXPECT_EQ(medium.range_end, kEnd);
    // The format moves on, the volume learns it and puts data above the recorded block.
    medium.range_start = 11008;  // a packet boundary
    ASSERT_TRUE(SyncFormatProgress(&r.space, &medium));
    Partition* p = FindPartition(&r.space, 0);
    ASSERT_NE(p, nullptr);
    r.space.highest_used_block = p->length - 1;
    p->cursor = (9600 - p->start) / 32;
    uint32_t block = 0;
    ASSERT_TRUE(AllocateRun(&r.space, p, 64 * 2048, &block, nullptr, kKindUnreserved, false,
                            false));
    uint32_t data_end = p->start + block + 64;
    ASSERT_GT(data_end, 8192u);
    std::vector<uint8_t> data(64 * 2048, 0xD7);
    ASSERT_TRUE(medium.Write(p->start + block, 64, data.data()));
    // Removed without a flush, re-inserted: the format continues above the data.
    RewriteVolume again;
    again.source = &medium;
    ASSERT_TRUE(Recognize(&again, &accepted));
    ASSERT_TRUE(accepted);
    EXPECT_GE(again.space.formatted_up_to, data_end);
  }
  RewriteVolume last;
  last.source = &medium;
  ASSERT_TRUE(Recognize(&last, &accepted));
  testing::PlainWriters plain(&last, &medium);
  ResumeBgFormat(&last, &state, &medium, plain.Make().volume);
  EXPECT_EQ(medium.range_start, 11008u);
  // The drive finishes the format.
  medium.range_start = kEnd;
  medium.status1 = host::status1::BACKGROUNDFORMATTABLE;
  ASSERT_TRUE(BgFormatClose(&last, &state, &recovery, &medium, plain.Make().volume, true));
  EXPECT_EQ(recovery.anchor_count, 4u);

  RewriteVolume done;
  done.source = &medium;
  ASSERT_TRUE(Recognize(&done, &accepted));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(done.space.formatted_up_to, kFullyFormatted);
  protect = UdfinfoLine(&medium, "hardwriteprotect");
  if (!protect.empty()) {
    EXPECT_EQ(protect, "no");
  }
  EXPECT_FALSE(medium.IsZero(kBlocks - 1));
  EXPECT_FALSE(medium.IsZero(kBlocks - 257));
}

}  // namespace
}  // namespace udf::rewrite
