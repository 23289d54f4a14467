// The compression formatter's mount and unmount over a lower volume in memory: which offers it
// takes, the container it makes, the slots it borrows and gives back, its status bits.
#include <gtest/gtest.h>

#include "formatters/compress/cofs_test_support.h"

namespace cofs::testing {
namespace {

// Offers the formatter leaves to others, and the one that makes a container.
TEST_F(CofsTest, MountOffersItTakesAndLeaves) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t status1;   // added to the lower volume's
    uint32_t status2;   // the lower volume's Status2 (RECOGNIZED unless stated)
    int32_t answer;
  };
  const uint32_t recognized = s2::RECOGNIZED | s2::ATTACHED;
  const Case cases[] = {
      {"no container on the volume", 0, 0, recognized, host::MOUNT_NOT_MINE},
      {"nothing recognised", opf::OPF_FILTERCOMP, 0, s2::ATTACHED, host::MOUNT_NOT_MINE},
      {"another layer compresses", opf::OPF_FILTERCOMP, 0, recognized | s2::SOFTCOMP, host::MOUNT_NOT_MINE},
      {"the drive compresses", opf::OPF_FILTERCOMP, s1::HARDCOMP, recognized, host::MOUNT_NOT_MINE},
      {"filters refused", opf::OPF_FILTERCOMP | opf::OPF_NOFILTERS, 0, recognized, host::MOUNT_NOT_MINE},
      {"a format still to run", opf::OPF_FILTERCOMP | opf::OPF_FORMAT, 0, recognized, host::MOUNT_NOT_MINE},
      {"a full format still to run", opf::OPF_FILTERCOMP | opf::OPF_FULL, 0, recognized, host::MOUNT_NOT_MINE},
      {"compression asked for", opf::OPF_FILTERCOMP, 0, recognized, host::MOUNT_DONE},
  };
  const uint64_t plain1 = lower_.status1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lower_.files.clear();
    lower_.status1 = plain1 | c.status1;
    lower_.status2 = c.status2;
    uint32_t left = 0;
    EXPECT_EQ(Mount(c.flags, u"LABEL", &left), c.answer);
    EXPECT_EQ(V() != nullptr, c.answer == host::MOUNT_DONE);
    EXPECT_EQ(lower_.files.count(u"compdata.bin") != 0, c.answer == host::MOUNT_DONE);
    // Only the formatter that served the flag clears it.
    EXPECT_EQ(left & opf::OPF_FILTERCOMP, c.answer == host::MOUNT_DONE ? 0u : c.flags & opf::OPF_FILTERCOMP);
    if (V()) Unmount();
  }
}

// A new container fills the lower volume's free space, starts with its header and holds the
// label as the root's name; a later plain mount finds it and nothing is made again.
TEST_F(CofsTest, FormatMakesAContainerThatLaterMountsOpen) {
  Format(u"MY LABEL");
  Bytes& c = lower_.Container();
  ASSERT_EQ(c.size(), lower_.capacity);
  EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "$COF");
  char16_t label[64];
  uint32_t serial = 0;
  char format[16];
  drive_->GetMediaInfo(drive_, &serial, label, 64, format, sizeof format);
  EXPECT_EQ(std::u16string(label), u"MY LABEL");
  EXPECT_EQ(std::string(format), "UDF");
  EXPECT_EQ(serial, V()->journal.creation_time());
  ASSERT_TRUE(WriteFile({u"kept.txt"}, Pattern(5000, 1)));
  Unmount();
  int creates = lower_.calls["Create"];
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  EXPECT_EQ(lower_.calls["Create"], creates);
  drive_->GetMediaInfo(drive_, &serial, label, 64, format, sizeof format);
  EXPECT_EQ(std::u16string(label), u"MY LABEL");
  EXPECT_EQ(ReadFile({u"kept.txt"}), Pattern(5000, 1));
}

// Asking for compression on a volume that already holds a container opens it: a mount never
// deletes an existing container (or any file of its name) and the volume it holds.
TEST_F(CofsTest, CompressionAskedForAgainKeepsTheExistingContainer) {
  Format();
  ASSERT_TRUE(WriteFile({u"precious.bin"}, Pattern(70000, 2)));
  Unmount();
  uint32_t left = opf::OPF_FILTERCOMP;
  ASSERT_EQ(Mount(opf::OPF_FILTERCOMP, u"NEW", &left), host::MOUNT_DONE);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(ReadFile({u"precious.bin"}), Pattern(70000, 2));
  Unmount();

  // A file of that name that is no container stays as it is, and nothing mounts over it.
  lower_.files.clear();
  lower_.files[u"compdata.bin"] = Bytes(200000, 'x');
  lower_.calls.clear();
  EXPECT_EQ(Mount(opf::OPF_FILTERCOMP), host::MOUNT_NOT_MINE);
  EXPECT_EQ(lower_.Container(), Bytes(200000, 'x'));
  EXPECT_EQ(lower_.calls["Delete"], 0);
}

// The mount borrows the abort and progress slots only while it runs; the volume's slots go
// back at unmount exactly as they were, and GetExtent always reaches the lower volume.
TEST_F(CofsTest, UnmountPutsBackEverySlotItTook) {
  const host::DriveOpTable before = *drive_;
  Format();
  EXPECT_EQ(drive_->Abort, before.Abort);
  EXPECT_EQ(drive_->GetProgress, before.GetProgress);
  EXPECT_EQ(drive_->GetExtent, before.GetExtent);
  EXPECT_NE(drive_->Open, before.Open);
  EXPECT_NE(drive_->GetStatus, before.GetStatus);
  uint32_t a = 0, b = 0, c = 0, d = 0;
  drive_->GetExtent(drive_, 1, &a, &b, &c, &d);
  EXPECT_EQ(lower_.calls["GetExtent"], 1);
  Unmount();
  EXPECT_EQ(std::memcmp(drive_, &before, sizeof before), 0);
  EXPECT_EQ(V(), nullptr);
  EXPECT_EQ(lower_.calls["Unmount"], 1);
  // A second offer while mounted is refused.
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  EXPECT_EQ(Mount(opf::OPF_FILTERCOMP), host::MOUNT_NOT_MINE);
}

// Unmount writes a full checkpoint and the lower volume's rewind; with flag 0x2 (the volume is
// being replaced) it writes nothing.
TEST_F(CofsTest, UnmountRewindsUnlessTheVolumeIsReplaced) {
  Format();
  ASSERT_TRUE(WriteFile({u"a.txt"}, Pattern(3000, 3)));
  int rewinds = lower_.calls["Rewind"];
  Unmount(0x2);
  EXPECT_EQ(lower_.calls["Rewind"], rewinds);
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  Unmount();
  EXPECT_EQ(lower_.calls["Rewind"], rewinds + 1);
}

// Status: the compression bits over the lower volume's, FLUSHNEEDED while changes wait,
// READONLY and MEDIAFULL from the journal, SESSIONCLOSABLE from the lower medium.
TEST_F(CofsTest, StatusShowsTheCompressedVolume) {
  Format();
  uint32_t status2 = 0;
  uint64_t status1 = drive_->GetStatus(drive_, &status2);
  EXPECT_EQ(status1, lower_.status1);
  EXPECT_EQ(status2 & 0x48123u, 0x48123u);
  EXPECT_TRUE(status2 & s2::KNOWNCAPACITY);
  EXPECT_FALSE(status2 & (s2::FLUSHNEEDED | s2::READONLY | s2::MEDIAFULL | s2::SESSIONCLOSABLE));
  Path p = P({u"d"});
  ASSERT_TRUE(drive_->CreateDir(drive_, p.data(), 1700000000));
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::FLUSHNEEDED);
  ASSERT_TRUE(drive_->Flush(drive_));
  drive_->GetStatus(drive_, &status2);
  EXPECT_FALSE(status2 & s2::FLUSHNEEDED);
  lower_.status1 |= s1::SESSIONS | s1::SESSIONOPEN;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::SESSIONCLOSABLE);
  V()->journal.MakeReadOnly();
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::READONLY);
}

// The statistics count the container's blocks, and the capacity grows by what compression
// saved, so that the ratio the console prints is that of the data written.
TEST_F(CofsTest, MediaStatsShowWhatCompressionSaves) {
  Format();
  ASSERT_TRUE(WriteFile({u"text.txt"}, Bytes(1000000, 'a')));
  ASSERT_TRUE(drive_->Flush(drive_));
  host::MediaStats stats;
  drive_->GetMediaStats(drive_, &stats);
  const uint64_t blocks = lower_.capacity / 65536;
  EXPECT_GT(stats.capacity, blocks * 65536 + 900000);
  EXPECT_EQ(stats.used, uint64_t{V()->journal.end_of_log()} * 65536);
  EXPECT_EQ(stats.remaining, (blocks - V()->journal.end_of_log()) * 65536);
  EXPECT_EQ(stats.header, 64 * (V()->journal.end_of_log() - 1) + 128);
  EXPECT_EQ(stats.directory, V()->store.TotalBytes());
  EXPECT_EQ(stats.filler, stats.used - V()->journal.payload_total() - stats.header);
  // Logical bytes against bytes used: far above 1 for a run of one letter.
  EXPECT_GT((stats.capacity - stats.remaining) / stats.used, 3u);
}

// OP_PREPAREFORWRITES is the formatter's own; other utilities reach the lower volume.
TEST_F(CofsTest, UtilityPreparesWritesAndPassesTheRest) {
  Format();
  EXPECT_TRUE(drive_->Utility(drive_, host::OP_PREPAREFORWRITES, 0, nullptr));
  EXPECT_TRUE(V()->journal.writes_prepared());
  EXPECT_EQ(lower_.calls["Utility"], 0);
  EXPECT_TRUE(drive_->Utility(drive_, host::OP_RETENSION, 0, nullptr));
  EXPECT_EQ(lower_.calls["Utility"], 1);
}

}  // namespace
}  // namespace cofs::testing
