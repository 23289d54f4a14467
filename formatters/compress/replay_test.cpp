// Mounting after a cut and over damage: the last checkpoint and the timed records after it
// rebuild the tree; incremental checkpoints load over their base; a damaged or truncated log
// mounts what its last whole checkpoint holds and says so; random damage never crashes or
// hangs the mount.
#include <gtest/gtest.h>

#include <random>

#include "formatters/compress/cofs_test_support.h"
#include "formatters/compress/crc32.h"
#include "platform/core/bytes.h"

namespace cofs::testing {
namespace {

class CofsReplay : public CofsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CofsTest::SetUp());
    lower_.capacity = 100 * 65536;
    Format();
  }
  uint8_t* Block(uint32_t n) { return lower_.Container().data() + size_t{n} * 65536; }
  // Writes a file whose Close comes after the timed-record interval, so that a timed record
  // carries its runs.
  void WriteTimed(Path path, const Bytes& data) {
    Path p = P(path);
    Advance(3500);
    FileId id = drive_->Create(drive_, p.data(), 1700000000);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(drive_->SetSize(drive_, id, data.size()));
    ASSERT_TRUE(drive_->Write(drive_, id, 0, data.data(), data.size()));
    Advance(3500);
    drive_->Close(drive_, id, nullptr);
  }
  // A file written and left open: a copy still going on.
  void StartCopy(Path path, const Bytes& data) {
    Path p = P(path);
    FileId id = drive_->Create(drive_, p.data(), 1700000000);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(drive_->SetSize(drive_, id, data.size()));
    ASSERT_TRUE(drive_->Write(drive_, id, 0, data.data(), data.size()));
  }
  bool Has(uint32_t code) {
    std::vector<uint32_t> codes = NotificationCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
};

// A cut in the middle of a copy: what was flushed before it, and what the timed records of
// written blocks carry, is there at the next mount; the mount says it recovered.
TEST_F(CofsReplay, FilesFlushedBeforeACutSurviveIt) {
  ASSERT_TRUE(WriteFile({u"flushed.txt"}, Pattern(80000, 1)));
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_NO_FATAL_FAILURE(WriteTimed({u"timed.txt"}, Pattern(50000, 2)));
  // The copy fills blocks, so the block with the timed record is written.
  ASSERT_NO_FATAL_FAILURE(StartCopy({u"copy.bin"}, Random(300000, 3)));
  lower_.Cut();
  ASSERT_NO_FATAL_FAILURE(StartCopy({u"lost.bin"}, Random(100000, 4)));
  Unmount();
  lower_.lose_writes_after = -1;
  NotificationCodes();
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  EXPECT_TRUE(Has(host::RECOVERYMOUNTSTARTED));
  EXPECT_EQ(ReadFile({u"flushed.txt"}), Pattern(80000, 1));
  EXPECT_EQ(ReadFile({u"timed.txt"}), Pattern(50000, 2));
  EXPECT_FALSE(drive_->Exists(drive_, P({u"lost.bin"}).data()));
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_FALSE(status2 & s2::READONLY);
  // The volume goes on: a new file, a clean unmount, and everything is there.
  ASSERT_TRUE(WriteFile({u"after.txt"}, Pattern(7000, 5)));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(ReadFile({u"after.txt"}), Pattern(7000, 5));
  EXPECT_EQ(ReadFile({u"timed.txt"}), Pattern(50000, 2));
  EXPECT_FALSE(Has(host::RECOVERYMOUNTSTARTED));
}

// An incremental checkpoint over a large store loads over its full base.
TEST_F(CofsReplay, IncrementalCheckpointsLoadOverTheirBase) {
  Path dir = P({u"d"});
  ASSERT_TRUE(drive_->CreateDir(drive_, dir.data(), 1700000000));
  for (int i = 0; i < 300; ++i) {
    std::string n = "file" + std::to_string(i);
    std::u16string name(n.begin(), n.end());
    ASSERT_TRUE(WriteFile({u"d", name.c_str()}, Pattern(50 + i, i)));
  }
  ASSERT_TRUE(drive_->Flush(drive_));
  Location full = V()->last_full;
  ASSERT_TRUE(WriteFile({u"d", u"file7"}, Pattern(999, 77)));
  ASSERT_TRUE(drive_->Flush(drive_));
  EXPECT_EQ(V()->last_full.block, full.block);
  EXPECT_EQ(V()->last_full.offset, full.offset);
  EXPECT_NE(V()->journal.checkpoint().offset + V()->journal.checkpoint().block * 1000000ull,
            full.offset + full.block * 1000000ull)
      << "the second flush wrote an incremental checkpoint";
  Unmount(0x2);
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  EXPECT_EQ(ReadFile({u"d", u"file7"}), Pattern(999, 77));
  EXPECT_EQ(ReadFile({u"d", u"file299"}), Pattern(349, 299));
  EXPECT_EQ(List({u"d"}).size(), 300u);
}

// A block header that does not check out after the checkpoint ends the roll-forward there:
// the timed records before it count, those after it do not, and the user hears of the damage.
TEST_F(CofsReplay, DamageAfterTheCheckpointEndsTheRollForward) {
  ASSERT_TRUE(WriteFile({u"base.txt"}, Pattern(30000, 1)));
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_NO_FATAL_FAILURE(WriteTimed({u"before.txt"}, Pattern(20000, 2)));
  ASSERT_NO_FATAL_FAILURE(StartCopy({u"filler1.bin"}, Random(200000, 3)));
  const uint32_t damaged = V()->journal.end_of_log() - 1;
  ASSERT_NO_FATAL_FAILURE(WriteTimed({u"after.txt"}, Pattern(20000, 4)));
  ASSERT_NO_FATAL_FAILURE(StartCopy({u"filler2.bin"}, Random(200000, 5)));
  Unmount(0x2);
  Block(damaged)[20] ^= 1;  // the header's CRC no longer matches
  NotificationCodes();
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  EXPECT_TRUE(Has(host::MEDIADAMAGED));
  EXPECT_EQ(ReadFile({u"base.txt"}), Pattern(30000, 1));
  EXPECT_EQ(ReadFile({u"before.txt"}), Pattern(20000, 2));
  EXPECT_FALSE(drive_->Exists(drive_, P({u"after.txt"}).data()));
}

// A log cut short (its last blocks never written) mounts from the checkpoint its last whole
// block names.
TEST_F(CofsReplay, ATruncatedLogMountsItsLastCheckpoint) {
  ASSERT_TRUE(WriteFile({u"kept.txt"}, Pattern(60000, 1)));
  ASSERT_TRUE(drive_->Flush(drive_));
  const uint32_t end = V()->journal.end_of_log();
  ASSERT_NO_FATAL_FAILURE(StartCopy({u"big.bin"}, Random(400000, 2)));
  Unmount(0x2);
  Bytes& c = lower_.Container();
  std::fill(c.begin() + size_t{end} * 65536, c.end(), 0);
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  EXPECT_EQ(V()->journal.end_of_log(), end);
  EXPECT_EQ(ReadFile({u"kept.txt"}), Pattern(60000, 1));
  EXPECT_FALSE(drive_->Exists(drive_, P({u"big.bin"}).data()));
}

// The last checkpoint unreadable: the mount steps back to the one before, says the directory
// is missing (what it shows is older than the log) and mounts read-only.
TEST_F(CofsReplay, AnUnreadableCheckpointStepsBackAndMountsReadOnly) {
  ASSERT_TRUE(WriteFile({u"first.txt"}, Pattern(20000, 1)));
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_NO_FATAL_FAILURE(StartCopy({u"filler.bin"}, Random(150000, 2)));
  ASSERT_TRUE(WriteFile({u"second.txt"}, Pattern(20000, 3)));
  ASSERT_TRUE(drive_->Flush(drive_));
  const Location last = V()->journal.checkpoint();
  const Location first = V()->last_full;
  Unmount(0x2);
  ASSERT_GT(last.block, 1u);
  // Its block's payload damaged: the block no longer reads.
  Block(last.block)[64 + 100] ^= 0xFF;
  NotificationCodes();
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  std::vector<uint32_t> codes = NotificationCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), host::RECOVERYMOUNTSTARTED), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), host::MISSINGDIRECTORY), codes.end());
  EXPECT_EQ(ReadFile({u"first.txt"}), Pattern(20000, 1));
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::READONLY);
  (void)first;
}

// No block names a checkpoint: an empty root, the directory reported missing, read-only.
TEST_F(CofsReplay, NoCheckpointGivesAnEmptyRoot) {
  ASSERT_TRUE(WriteFile({u"gone.txt"}, Pattern(1000, 1)));
  Unmount(0x2);
  // Block 1's header names no checkpoint (its CRC made to match).
  platform::Put32(Block(1), log_off::kCheckpointBlock, 0);
  platform::Put32(Block(1), log_off::kHeaderCrc, Crc32(Block(1), log_off::kHeaderCrc));
  NotificationCodes();
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  EXPECT_TRUE(List({}).empty());
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::READONLY);
  std::vector<uint32_t> codes = NotificationCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), host::MISSINGDIRECTORY), codes.end());
}

// A full checkpoint whose last item is empty (the newest file deleted) still carries it, so
// after the mount the next file takes a new index, not the deleted one's.
TEST_F(CofsReplay, ItemIndicesStayUsedAfterTheNewestItemIsDeleted) {
  ASSERT_TRUE(WriteFile({u"a.txt"}, Pattern(1000, 1)));
  Path b = P({u"b.txt"});
  const FileId deleted = drive_->Create(drive_, b.data(), 1700000000);
  ASSERT_NE(deleted, 0u);
  drive_->Close(drive_, deleted, nullptr);
  ASSERT_TRUE(drive_->Delete(drive_, b.data(), 0));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(V()->store.ItemCount(), deleted + 1);
  Path c = P({u"c.txt"});
  const FileId created = drive_->Create(drive_, c.data(), 1700000000);
  EXPECT_GT(created, deleted);
  drive_->Close(drive_, created, nullptr);
  EXPECT_EQ(ReadFile({u"a.txt"}), Pattern(1000, 1));
}

// Damage anywhere in a container: every mount ends (mounted, refused or failed), without a
// read outside the container, and what mounts can be listed and read.
TEST_F(CofsReplay, RandomDamageNeverHangsOrCrashesTheMount) {
  for (int i = 0; i < 4; ++i) {
    std::string n = "f" + std::to_string(i);
    std::u16string name(n.begin(), n.end());
    ASSERT_NO_FATAL_FAILURE(WriteTimed({name.c_str()}, i % 2 ? Random(70000, i) : Pattern(90000, i)));
  }
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_NO_FATAL_FAILURE(WriteTimed({u"late"}, Pattern(30000, 9)));
  Unmount(0x2);
  const uint32_t used = 8;
  const Bytes intact = lower_.Container();
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    lower_.Container() = intact;
    Bytes& c = lower_.Container();
    for (int k = 1 + rng() % 6; k > 0; --k) {
      uint32_t block = rng() % used;
      uint32_t at = rng() % 3 ? rng() % 200 : rng() % 65536;  // mostly headers and heads
      c[size_t{block} * 65536 + at] = static_cast<uint8_t>(rng());
      if (block && rng() % 2)
        platform::Put32(c.data() + size_t{block} * 65536, log_off::kHeaderCrc,
                        Crc32(c.data() + size_t{block} * 65536, log_off::kHeaderCrc));
    }
    int32_t answer = Mount();
    if (answer != host::MOUNT_DONE) continue;
    for (const std::u16string& name : List({})) ReadFile({name.c_str()});
    Unmount(0x2);
  }
}

}  // namespace
}  // namespace cofs::testing
