// Background format: continuation, learning its progress, recording it, and the close.
#include "udf/rewrite/bgformat.h"

#include <gtest/gtest.h>

#include "udf/rewrite/format_test_support.h"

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
    ResumeBgFormat(&b.v, &b.state, &b.medium);
    EXPECT_EQ(b.state.recorded_up_to, c.recorded);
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
  EXPECT_TRUE(SyncBgFormatProgress(&b.v, &b.medium));
  uint32_t l = 6016 - kStart;
  EXPECT_EQ(BitmapReadWord(b.P0(), l), 0xFFFFFFF9u);  // the neighbours stay free
  EXPECT_EQ(b.listed, (std::vector<std::pair<uint32_t, uint32_t>>{{l, 2}}));
  EXPECT_EQ(b.v.space.formatted_up_to, 9000u);
  EXPECT_TRUE(b.v.space.bg_format_dirty);
  EXPECT_FALSE(SyncBgFormatProgress(&b.v, &b.medium));  // nothing new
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
  ResumeBgFormat(&b.v, &b.state, &b.medium);
  b.v.space.run_taken = [&b](uint32_t block, uint32_t count) {
    BeforeRunUsed(&b.v, &b.state, b.w, block, count);
  };
  Partition* p = b.P0();
  // Below the recorded progress: nothing to record.
  p->cursor = 0;
  uint32_t block = 0;
  ASSERT_TRUE(AllocateRun(&b.v.space, p, 64 * 2048, &block, nullptr, kKindUnreserved, false,
                          false));
  EXPECT_TRUE(b.writers.log.empty());
  // The format moves on; a flush learns it but does not record it yet.
  b.medium.range_start = 12000;
  ASSERT_TRUE(SyncBgFormatProgress(&b.v, &b.medium));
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
  ResumeBgFormat(&b.v, &b.state, &b.medium);
  b.recovery.anchor_count = 2;
  b.medium.range_start = kEnd;
  b.medium.defects[12000] = 0x1;
  EXPECT_TRUE(BgFormatClose(&b.v, &b.state, &b.recovery, &b.medium, b.w));
  EXPECT_EQ(b.writers.log, (std::vector<std::string>{"vds 352 0", "vds 384 0", "avdp 19743 2",
                                                     "avdp 19999 2"}));
  EXPECT_FALSE(BgFormatIncomplete(&b.v.space));  // the domain flag is written clear
  EXPECT_FALSE(b.v.space.bg_format_dirty);
  EXPECT_EQ(b.v.space.format, nullptr);
  EXPECT_EQ(b.listed.size(), 1u);  // the last defects were learnt first
  EXPECT_EQ(b.recovery.anchor_count, 4u);
  EXPECT_EQ(b.medium.closes, 1u);

  // An anchor that cannot be written fails the close; the disc is closed all the same.
  BgVolume c(kFullyFormatted);
  c.writers.fail_prefix = "avdp 19999";
  EXPECT_FALSE(BgFormatClose(&c.v, &c.state, &c.recovery, &c.medium, c.w));
  EXPECT_TRUE(c.writers.Logged("avdp 19743 2"));
  EXPECT_EQ(c.medium.closes, 1u);
}

}  // namespace
}  // namespace udf::rewrite
