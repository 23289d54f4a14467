// The rewritable formatter mounted on an emulated drive: a volume made by mkudffs sits on a
// scripted optical layer under the real block I/O layer ("BLOCKIO 17"); files are written
// through the drive's slots, read back after a remount, and the image is checked with udfinfo.
#include "udf/rewrite/mount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/host_test_support.h"
#include "runtime/test_support.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"
#include "platform/core/bytes.h"
#include "udf/rewrite/entries.h"
#include "udf/rewrite/extent_io.h"
#include "udf/rewrite/files.h"
#include "udf/rewrite/recognize.h"
#include "udf/rewrite/sparing.h"
#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using namespace rwtest;  // NOLINT
using host::DriveHandle;

class WrittenMedia : public RewriteDrive, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(WrittenMedia, FilesSurviveARemountAndTheImageStaysValid) {
  if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  const MediumCase& c = GetParam();
  std::vector<uint8_t> image = MakeImage(c, 12000);
  ASSERT_FALSE(image.empty());
  Insert(image, c.status1, c.packet);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);

  const char16_t* dir[] = {u"docs", nullptr};
  const char16_t* big[] = {u"docs", u"big.bin", nullptr};
  const char16_t* small[] = {u"small.txt", nullptr};
  const char16_t* moved[] = {u"docs", u"small-renamed.txt", nullptr};
  const char16_t* gone[] = {u"gone.bin", nullptr};
  std::vector<uint8_t> big_data = Pattern(300000, 1);
  std::vector<uint8_t> small_data = Pattern(3000, 2);
  ASSERT_TRUE(drive_->CreateDir(drive_, dir, 1700000000));
  ASSERT_TRUE(WriteWhole(big, big_data, 50000));
  ASSERT_TRUE(WriteWhole(small, small_data));
  ASSERT_TRUE(WriteWhole(gone, Pattern(70000, 3)));
  ASSERT_TRUE(drive_->Flush(drive_));
  ASSERT_TRUE(drive_->Delete(drive_, gone, 0));
  ASSERT_TRUE(drive_->Rename(drive_, moved, small));
  // A partial overwrite in the middle of a recorded file keeps the bytes around it.
  {
    host::FileId id = drive_->Open(drive_, big);
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> patch = Pattern(777, 9);
    ASSERT_TRUE(drive_->Write(drive_, id, 100001, patch.data(), 777));
    std::copy(patch.begin(), patch.end(), big_data.begin() + 100001);
    drive_->Close(drive_, id, nullptr);
  }
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::FLUSHNEEDED);
  std::vector<uint8_t> after = Eject();

  Insert(after, c.status1, c.packet);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  EXPECT_EQ(ReadWhole(big), big_data);
  EXPECT_EQ(ReadWhole(moved), small_data);
  char16_t label[40] = {};
  drive_->GetMediaInfo(drive_, nullptr, label, 40, nullptr, 0);
  EXPECT_EQ(std::u16string(label), u"QUILLON");
  EXPECT_FALSE(drive_->Exists(drive_, gone));
  EXPECT_FALSE(drive_->Exists(drive_, small));
  drive_->GetStatus(drive_, &status2);
  EXPECT_FALSE(status2 & s2::REWINDNEEDED) << "the volume was closed at unmount";
  Partition* p0 = FindPartition(&VolumeOf(drive_)->space, 0);
  ASSERT_NE(p0, nullptr);
  long long our_free = p0->free;
  std::vector<uint8_t> final_image = Eject();
  std::string path = TempPath(std::string(c.name) + "-out.img");
  WriteFileBytes(path, final_image);
  if (Have("7z") && (c.status1 & s1::OPTICAL_RAM)) {
    // An independent reader extracts the file byte for byte.
    std::string out = TempPath(std::string(c.name) + "-7z");
    RunCommand("7z x -y -o'" + out + "' '" + path + "' >/dev/null 2>&1");
    EXPECT_EQ(ReadFile(out + "/docs/big.bin"), big_data);
    EXPECT_EQ(ReadFile(out + "/docs/small-renamed.txt"), small_data);
    RunCommand("rm -rf '" + out + "'");
  }
  if (Have("wrudf") && std::string(c.media) == "cdrw") {  // wrudf takes sparable volumes
    std::string listing =
        RunCommand("printf 'y\\ncdc docs\\nlsc\\nquit\\n' | timeout 20 wrudf '" + path + "' 2>&1");
    EXPECT_NE(listing.find("big.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("small-renamed.txt"), std::string::npos) << listing;
  }

  if (Have("udfinfo")) {
    std::string info = RunCommand("udfinfo '" + path + "' 2>&1");
    EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
    EXPECT_EQ(InfoValue(info, "numdirs"), 2) << info;
    EXPECT_GE(InfoValue(info, "numfiles"), 2) << info;
    long long free_blocks = InfoValue(info, "freeblocks");
    long long used = InfoValue(info, "usedblocks");
    EXPECT_EQ(free_blocks, our_free) << info;
    // The files take at least their data's blocks.
    EXPECT_GE(used, static_cast<long long>((300000 + 3000) / kBlock)) << info;
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Mkudffs, WrittenMedia,
    ::testing::Values(MediumCase{"cdrw150", "cdrw", "1.50", kCdRw, 32},
                      MediumCase{"hd102", "hd", "1.02", kWritable, 32},
                      MediumCase{"hd150", "hd", "1.50", kWritable, 32},
                      MediumCase{"dvdram200", "dvdram", "2.00", kDvdRam, 16},
                      MediumCase{"dvdram201", "dvdram", "2.01", kDvdRam, 16}),
    [](const ::testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });


// One image per test, made once per case.
class ForeignVolume : public RewriteDrive {
 protected:
  void SetUp() override {
    RewriteDrive::SetUp();
    if (!Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  }
  std::vector<uint8_t> Image(const char* media, const char* revision, uint32_t blocks = 8000) {
    MediumCase c{media, media, revision, 0, 0};
    return MakeImage(c, blocks);
  }

  // Flushes on a runtime thread while another thread holds the packet that `extent` begins in,
  // so that the flush waits in the middle of writing it; `meanwhile` runs once it waits, from
  // this thread. Answers the flush's result.
  bool FlushWhileHolding(RewriteVolume* v, UDF_EXTENT extent, const std::function<void()>& meanwhile) {
    UDF_EXTENT packet = extent;
    const uint32_t physical = v->io->LogicalToPhysicalNoSparing(packet);
    const uint32_t into = physical % v->io->packet_blocks();
    if (packet.block >= into) {
      packet.block -= into;
    } else {
      packet.partition = kRefAbsolute;  // the packet begins before the partition
      packet.block = physical - into;
    }
    UdfFrame* frame = v->io->FrameGet(packet, kFrameVolume, 0);
    if (frame == nullptr) return false;
    // This thread looks on from outside the runtime meanwhile.
    auto until = [this](const std::function<bool()>& done) {
      delete context_;
      runtime::testing::Await([&] {
        host::rt::SystemContext context;
        return done();
      });
      context_ = new host::rt::SystemContext;
    };
    struct Job {
      DriveHandle drive;
      UdfFrame* frame;
      host::rt::Thread* holder = nullptr;
      bool locked = false, release = false, released = false, ok = false, done = false;
    } job{drive_, frame};
    if (host::rt::ThreadStart(
            [](uintptr_t arg) {
              auto* j = reinterpret_cast<Job*>(arg);
              j->holder = host::rt::Active();
              host::rt::SemLock(j->frame->lock);
              j->locked = true;
              while (!j->release) host::rt::Block();
              host::rt::SemUnlock(j->frame->lock);
              j->released = true;
            },
            reinterpret_cast<uintptr_t>(&job)) == nullptr) {
      frame->Release();
      return false;
    }
    until([&] { return job.locked; });
    if (host::rt::ThreadStart(
            [](uintptr_t arg) {
              auto* j = reinterpret_cast<Job*>(arg);
              j->ok = j->drive->Flush(j->drive);
              j->done = true;
            },
            reinterpret_cast<uintptr_t>(&job)) == nullptr)
      job.done = true;
    until([&] { return frame->maps > 0 || job.done; });
    const bool waited = !job.done;
    EXPECT_TRUE(waited) << "the flush did not wait for the held packet";
    if (waited) meanwhile();
    job.release = true;
    host::rt::Unblock(job.holder);
    until([&] { return job.done && job.released; });
    frame->Release();
    return job.ok;
  }
};

TEST_F(ForeignVolume, AnIdleOrReadOnlyUseChangesNoBlock) {
  const MediumCase cases[] = {
      {"cdrw150", "cdrw", "1.50", kCdRw, 32},     {"cdrw201", "cdrw", "2.01", kCdRw, 32},
      {"dvdram200", "dvdram", "2.00", kDvdRam, 16}, {"dvdram201", "dvdram", "2.01", kDvdRam, 16},
      {"hd102", "hd", "1.02", kWritable, 32},     {"hd201", "hd", "2.01", kWritable, 32},
  };
  for (const MediumCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = Image(c.media, c.revision, 3000);
    ASSERT_FALSE(image.empty());
    Insert(image, c.status1, c.packet);
    ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
    const char16_t* root[] = {nullptr};
    uint32_t dir = 0, position = 0;
    ASSERT_TRUE(drive_->InitFind(drive_, root, &dir, &position));
    char16_t name[256];
    host::FileInfo info;
    while (drive_->FindNext(drive_, dir, &position, name, sizeof(name), nullptr, &info)) {
    }
    // Revisions from 2.00 are written in place only on DVD-RAM.
    bool read_only = std::string(c.revision) >= "2.00" && !(c.status1 & s1::OPTICAL_RAM);
    host::MediaStats stats;
    drive_->GetMediaStats(drive_, &stats);
    EXPECT_EQ(stats.remaining > 0, !read_only);
    EXPECT_LT(stats.remaining, stats.capacity);
    EXPECT_EQ(stats.used, stats.capacity - stats.remaining);
    // No background format of ours runs on this volume: nothing is handed out for zero-filling.
    const io::BlockIoInterface* table = io::FindBlockIo(drive_);
    io::BlockIoHandle handle = table->Open(drive_);
    uint32_t start = 1, end = 2;
    table->GetFormatRange(handle, 0, &start, &end);
    EXPECT_EQ(start, end);
    table->Close(handle);
    uint32_t status2 = 0;
    drive_->GetStatus(drive_, &status2);
    EXPECT_FALSE(status2 & (s2::FLUSHNEEDED | s2::REWINDNEEDED));
    EXPECT_EQ((status2 & s2::READONLY) != 0, read_only);
    EXPECT_TRUE(Eject() == image) << "an idle foreign volume was written";
  }
}

TEST_F(ForeignVolume, VolumesOnlyARamDriveWritesAreReadElsewhere) {
  // Revisions from 2.00 are written in place only on DVD-RAM: what such a drive wrote reads
  // back on another writable drive, which leaves the volume alone.
  for (const char* revision : {"2.00", "2.01"}) {
    SCOPED_TRACE(revision);
    std::vector<uint8_t> image = Image("hd", revision);
    ASSERT_FALSE(image.empty());
    Insert(image, kDvdRam, 16);
    ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
    const char16_t* dir[] = {u"d", nullptr};
    const char16_t* file[] = {u"d", u"f.bin", nullptr};
    std::vector<uint8_t> data = Pattern(90000, 41);
    ASSERT_TRUE(drive_->CreateDir(drive_, dir, 1));
    ASSERT_TRUE(WriteWhole(file, data));
    std::vector<uint8_t> written = Eject();

    Insert(written, kWritable, 32);
    ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
    EXPECT_EQ(ReadWhole(file), data);
    uint32_t status2 = 0;
    drive_->GetStatus(drive_, &status2);
    EXPECT_TRUE(status2 & s2::READONLY);
    EXPECT_FALSE(drive_->Delete(drive_, file, 0));
    EXPECT_TRUE(Eject() == written);
  }
}

TEST_F(ForeignVolume, RewritingTheIntegrityKeepsItsPacketNeighbours) {
  // mkudffs gives a DVD-RAM volume an integrity extent of 4 blocks at 128; its packet of 16
  // blocks also holds blocks of no structure of ours.
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  const uint32_t neighbour = 135;
  std::fill(image.begin() + neighbour * kBlock, image.begin() + (neighbour + 1) * kBlock, 0x5A);
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* file[] = {u"a.txt", nullptr};
  ASSERT_TRUE(WriteWhole(file, Pattern(100, 4)));
  ASSERT_TRUE(drive_->SetMediaInfo(drive_, u"RENAMED"));  // both sequences are rewritten
  std::vector<uint8_t> after = Eject();
  EXPECT_TRUE(std::equal(image.begin() + neighbour * kBlock,
                         image.begin() + (neighbour + 1) * kBlock, after.begin() + neighbour * kBlock));
  EXPECT_NE(std::vector<uint8_t>(after.begin() + 128 * kBlock, after.begin() + 129 * kBlock),
            std::vector<uint8_t>(image.begin() + 128 * kBlock, image.begin() + 129 * kBlock))
      << "the integrity descriptor was rewritten";
  Insert(after, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  char16_t label[40] = {};
  drive_->GetMediaInfo(drive_, nullptr, label, 40, nullptr, 0);
  EXPECT_EQ(std::u16string(label), u"RENAMED");
}

// A block taken while a flush writes the free-space bitmap (the write waits for the bitmap's
// packet) is not in what that write holds: the bitmap stays marked and the next write-back
// records it, so a later mount does not give the block out again over the file that has it.
TEST_F(ForeignVolume, ABlockTakenWhileTheBitmapIsWrittenIsRecordedByTheNextWrite) {
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* file[] = {u"a.bin", nullptr};
  ASSERT_TRUE(WriteWhole(file, Pattern(100000, 1)));
  ASSERT_TRUE(drive_->Flush(drive_));
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->space_bitmap.Length(), 0u);
  Partition* p = FindPartition(&v->space, 0);
  ASSERT_NE(p, nullptr);
  const uint32_t taken = p->length - 1;
  ASSERT_TRUE(BitmapReadWord(p, taken & ~31u) & (1u << (taken & 31))) << "free before";
  ASSERT_EQ(MarkInUse(&v->space, 0, 10, 1), 0u);  // in use already: the bitmap stays clean
  v->space.bitmap_dirty = true;

  EXPECT_TRUE(FlushWhileHolding(v, v->space_bitmap, [&] { ASSERT_EQ(MarkInUse(&v->space, 0, taken, 1), 1u); }));
  EXPECT_TRUE(v->space.bitmap_dirty) << "the block taken during the write was left unrecorded";

  // The next mount finds the block in use.
  std::vector<uint8_t> written = Eject();
  Insert(written, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  p = FindPartition(&VolumeOf(drive_)->space, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(BitmapReadWord(p, taken & ~31u) & (1u << (taken & 31)));
  EXPECT_EQ(ReadWhole(file), Pattern(100000, 1));
}

// A label given while a flush writes the file set (the write waits for its packet) keeps the
// descriptors marked, so that the next flush writes the new label into every descriptor.
TEST_F(ForeignVolume, ALabelGivenWhileTheFileSetIsWrittenIsWrittenByTheNextFlush) {
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  ASSERT_TRUE(drive_->SetMediaInfo(drive_, u"FIRST"));
  ASSERT_TRUE(drive_->Flush(drive_));
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  v->descriptors_dirty = true;  // the flush's first write is the file set's

  EXPECT_TRUE(FlushWhileHolding(v, v->file_set, [&] { ASSERT_NE(v->tree->SetVolumeLabel(u"SECOND"), 0); }));
  EXPECT_TRUE(v->descriptors_dirty) << "the label given during the write was left unwritten";

  std::vector<uint8_t> written = Eject();
  Insert(written, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  char16_t label[40] = {};
  drive_->GetMediaInfo(drive_, nullptr, label, 40, nullptr, 0);
  EXPECT_EQ(std::u16string(label), u"SECOND");
}

// A packet spared while a flush writes the sparing tables (the write waits for the table's
// packet) keeps the tables marked, so that the next flush records the spare; the medium's
// tables then lead a later mount to the data where it was written again.
TEST_F(ForeignVolume, APacketSparedWhileTheTablesAreWrittenIsRecordedByTheNextFlush) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  ASSERT_TRUE(drive_->Flush(drive_));
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  ASSERT_FALSE(v->sparing_tables.empty());
  Partition* p = FindPartition(&v->space, 0);
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(p->sparing.empty());
  // The partition past its first packet (the file set and the root) fails to write; the
  // spare packets lie before it.
  for (uint32_t block = p->start + 32; block < p->start + p->length; ++block)
    optical_->bad_write_blocks.insert(block);
  const char16_t* file[] = {u"spared.bin", nullptr};
  ASSERT_TRUE(WriteWhole(file, Pattern(20000, 6)));
  // The file's data goes out and fails; the pass that spares it is held back for now.
  const auto pass = v->process_write_errors;
  v->process_write_errors = [](RewriteVolume*) {};
  drive_->Flush(drive_);
  v->saved.Flush(drive_);  // the block I/O layer waits for the medium
  optical_->Drain();
  v->process_write_errors = pass;
  optical_->bad_write_blocks.clear();
  ASSERT_TRUE(v->io_state.write_failed);
  ASSERT_FALSE(v->io->ParkedFrames().empty());
  // The flush writes the tables first, and the file operation that comes while it waits
  // spares the failed packet.
  v->io_state.write_failed = false;
  v->sparing_tables_dirty = true;
  auto spared = [p] {
    return std::count_if(p->sparing.begin(), p->sparing.end(),
                         [](const SparingEntry& e) { return e.original < kSparingFailed; });
  };
  const auto spared_before = spared();
  EXPECT_TRUE(FlushWhileHolding(v, v->sparing_tables.front().extent, [&] {
    v->io_state.write_failed = true;
    ProcessWriteErrors(v);
  }));
  ASSERT_GT(spared(), spared_before) << "no packet was spared during the write";
  EXPECT_TRUE(v->sparing_tables_dirty) << "the spare made during the write was left unrecorded";

  std::vector<uint8_t> written = Eject();
  Insert(written, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  EXPECT_EQ(ReadWhole(file), Pattern(20000, 6));
}

// Background-format progress learned while a flush writes the reserve sequence (the write
// waits for its packet) is not in the main sequence, written before it: the sequences stay
// marked, and the next flush records the progress in both.
TEST_F(ForeignVolume, FormatProgressLearnedWhileTheSequencesAreWrittenIsRecordedInBoth) {
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  ASSERT_TRUE(drive_->Flush(drive_));
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  ASSERT_GT(v->space.media_blocks, kFormatTailBlocks + 2500);
  // The medium's background format has come as far as block 2000, and later to 2500.
  struct Progress : FormatProgress {
    uint32_t FormatRangeStart() override { return 2500; }
    bool NextDefect(uint32_t, uint32_t*, uint32_t*) override { return false; }
    void YieldToBackgroundFormat(uint32_t) override {}
  } later;
  v->space.formatted_up_to = 2000;
  v->space.bg_format_dirty = true;

  EXPECT_TRUE(FlushWhileHolding(v, v->reserve_vds,
                                [&] { ASSERT_TRUE(SyncFormatProgress(&v->space, &later)); }));
  EXPECT_TRUE(v->space.bg_format_dirty) << "the progress learned during the write was lost";

  // Both sequences' second implementation-use descriptor records the progress.
  const UDF_EXTENT sequences[] = {v->main_vds, v->reserve_vds};
  std::vector<uint8_t> written = Eject();
  for (const UDF_EXTENT& sequence : sequences) {
    const size_t at = (size_t{sequence.block} + 5) * kBlock;
    ASSERT_LE(at + kBlock, written.size());
    EXPECT_EQ(platform::Get16(written.data() + at, 0), 4);  // an implementation-use descriptor
    EXPECT_EQ(platform::Get32(written.data() + at, 47), 2500u) << "sequence at " << sequence.block;
  }
}

TEST_F(ForeignVolume, AReadOnlyVolumeRefusesChangesWithoutAMediaFullError) {
  // Revisions from 2.00 are written in place only on DVD-RAM: a CD-RW one is read-only.
  std::vector<uint8_t> image = Image("cdrw", "2.01");
  ASSERT_FALSE(image.empty());
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  host::ClearErrCode();
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::READONLY);
  EXPECT_EQ(host::GetErrCode(), 0) << "a status query set an error";
  const char16_t* file[] = {u"x", nullptr};
  EXPECT_EQ(drive_->Create(drive_, file, 1), 0u);
  EXPECT_FALSE(drive_->CreateDir(drive_, file, 1));
  EXPECT_TRUE(Eject() == image);
}

TEST_F(ForeignVolume, ReinitializingForgetsTheVolumeUntilItIsReadAgain) {
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* file[] = {u"kept.bin", nullptr};
  std::vector<uint8_t> data = Pattern(50000, 31);
  ASSERT_TRUE(WriteWhole(file, data));
  ASSERT_TRUE(drive_->Flush(drive_));
  RewriteVolume* v = VolumeOf(drive_);
  v->stream_file = 7;
  v->space.read_only = true;
  v->descriptors_dirty = true;
  v->tag_serial = 9;
  ASSERT_TRUE(ReinitVolume(v));
  EXPECT_EQ(v->tree, nullptr);
  EXPECT_TRUE(v->space.partitions.empty());
  EXPECT_EQ(v->stream_file, 0u);
  EXPECT_FALSE(v->space.read_only);
  EXPECT_FALSE(v->descriptors_dirty);
  EXPECT_EQ(v->udf_revision, 0);
  EXPECT_EQ(v->tag_serial, 1);
  EXPECT_EQ(v->space.block_size, kBlock);
  // Read again, the volume is what the medium holds.
  bool accepted = false;
  Recognize(v, &accepted);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(v->udf_revision, 0x0200);
  EXPECT_EQ(ReadWhole(file), data);
}

TEST_F(ForeignVolume, MountAnswersByMediumAndName) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* name;
    uint64_t status1;
    const char* format_name;
    int32_t answer;
  } cases[] = {
      {"cd-rw", kCdRw, nullptr, host::MOUNT_DONE},
      {"lower-case name", kCdRw, "udf ew", host::MOUNT_DONE},
      {"append-only formatter's name", kCdRw, "UDF 1.50", host::MOUNT_NOT_MINE},
      {"write-once medium", kCdRw | s1::APPENDONLY, nullptr, host::MOUNT_NOT_MINE},
      {"unreadable medium", kCdRw & ~s1::PHYSREADABLE, nullptr, host::MOUNT_NOT_MINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Insert(image, c.status1, 32);
    uint32_t flags = 0;
    EXPECT_EQ(Mount(drive_, c.format_name, u"", &flags, 0, nullptr), c.answer);
    if (c.answer == host::MOUNT_DONE) {
      // The loop's later passes leave a mounted volume alone.
      EXPECT_EQ(Mount(drive_, nullptr, u"", &flags, 0, nullptr), host::MOUNT_NOT_MINE);
      drive_->Unmount(drive_, 0);
    }
    EXPECT_EQ(VolumeOf(drive_), nullptr);
  }
}

TEST_F(ForeignVolume, FileRulesOfDeleteWriteAndSize) {
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* dir[] = {u"d", nullptr};
  const char16_t* inner[] = {u"d", u"f", nullptr};
  const char16_t* hidden[] = {u"hidden", nullptr};
  const char16_t* locked[] = {u"locked", nullptr};
  const char16_t* sparse[] = {u"sparse", nullptr};
  ASSERT_TRUE(drive_->CreateDir(drive_, dir, 5));
  ASSERT_TRUE(WriteWhole(inner, Pattern(10, 5)));
  ASSERT_TRUE(WriteWhole(hidden, Pattern(10, 6)));
  ASSERT_TRUE(WriteWhole(locked, Pattern(10, 7)));
  ASSERT_TRUE(drive_->SetAttribs(drive_, hidden, 0xFF, 0x02));
  ASSERT_TRUE(drive_->SetAttribs(drive_, locked, 0xFF, 0x01));
  EXPECT_FALSE(drive_->DeleteDir(drive_, dir)) << "not empty";
  EXPECT_FALSE(drive_->Delete(drive_, hidden, 0));
  EXPECT_TRUE(drive_->Delete(drive_, hidden, 0x02));
  EXPECT_FALSE(drive_->Delete(drive_, locked, 0x07)) << "read-only files are never deleted";
  host::FileId open = drive_->Open(drive_, inner);
  ASSERT_NE(open, 0u);
  ASSERT_EQ(drive_->Open(drive_, inner), open);
  drive_->Close(drive_, open, nullptr);
  EXPECT_FALSE(drive_->Delete(drive_, inner, 0)) << "still open once";
  drive_->Close(drive_, open, nullptr);
  EXPECT_TRUE(drive_->Delete(drive_, inner, 0));
  EXPECT_TRUE(drive_->DeleteDir(drive_, dir));

  // A grown file reads zeros until written; a write past its end fails.
  host::FileId id = drive_->Create(drive_, sparse, 9);
  ASSERT_NE(id, 0u);
  uint8_t byte = 1;
  EXPECT_FALSE(drive_->Write(drive_, id, 10, &byte, 1));
  ASSERT_TRUE(drive_->SetSize(drive_, id, 100000));
  std::vector<uint8_t> zeros(100000, 0xCC);
  ASSERT_TRUE(drive_->Read(drive_, id, 0, zeros.data(), 100000));
  EXPECT_EQ(zeros, std::vector<uint8_t>(100000, 0));
  ASSERT_TRUE(drive_->Write(drive_, id, 50000, &byte, 1));
  ASSERT_TRUE(drive_->SetSize(drive_, id, 60000));
  drive_->Close(drive_, id, nullptr);
  EXPECT_FALSE(drive_->GetExtent(drive_, id, nullptr, nullptr, nullptr, nullptr));
  std::vector<uint8_t> after = Eject();

  Insert(after, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  EXPECT_FALSE(drive_->Exists(drive_, dir));
  EXPECT_FALSE(drive_->Exists(drive_, hidden));
  EXPECT_TRUE(drive_->Exists(drive_, locked));
  std::vector<uint8_t> expected(60000, 0);
  expected[50000] = 1;
  EXPECT_EQ(ReadWhole(sparse), expected);
  char format[16] = {};
  drive_->GetMediaInfo(drive_, nullptr, nullptr, 0, format, sizeof(format));
  EXPECT_STREQ(format, "UDF2.00");
}

TEST_F(ForeignVolume, ManySmallFilesMoveTheDirectoryOutOfItsEntry) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  long long files_before = 0;
  if (Have("udfinfo")) {
    std::string path = TempPath("many-before.img");
    WriteFileBytes(path, image);
    files_before = InfoValue(RunCommand("udfinfo '" + path + "' 2>&1"), "numfiles");
    std::remove(path.c_str());
  }
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  const char16_t* dir[] = {u"many", nullptr};
  ASSERT_TRUE(drive_->CreateDir(drive_, dir, 1));
  std::vector<std::u16string> names;
  for (int i = 0; i < 300; ++i) names.push_back(u"file number " + std::u16string(1, u'a' + i % 26) +
                                                 std::u16string(1, u'a' + i / 26));
  for (size_t i = 0; i < names.size(); ++i) {
    const char16_t* path[] = {u"many", names[i].c_str(), nullptr};
    ASSERT_TRUE(WriteWhole(path, Pattern(2048, static_cast<uint32_t>(i))));
  }
  std::vector<uint8_t> after = Eject();
  Insert(after, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  for (size_t i = 0; i < names.size(); i += 37) {
    const char16_t* path[] = {u"many", names[i].c_str(), nullptr};
    EXPECT_EQ(ReadWhole(path), Pattern(2048, static_cast<uint32_t>(i)));
  }
  std::vector<uint8_t> final_image = Eject();
  if (Have("udfinfo")) {
    std::string path = TempPath("many.img");
    WriteFileBytes(path, final_image);
    std::string info = RunCommand("udfinfo '" + path + "' 2>&1");
    std::remove(path.c_str());
    // The count goes on from what mkudffs wrote.
    EXPECT_EQ(InfoValue(info, "numfiles"), files_before + 300) << info;
    EXPECT_EQ(InfoValue(info, "numdirs"), 2) << info;
  }
}

// A directory's entry size is kept as children come and go; after every kind of change it
// equals the size counted child by child.
TEST_F(ForeignVolume, DirectoryEntrySizesFollowCreatesRenamesMovesAndDeletes) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  const char16_t* a[] = {u"a", nullptr};
  const char16_t* b[] = {u"b", nullptr};
  ASSERT_TRUE(drive_->CreateDir(drive_, a, 1));
  ASSERT_TRUE(drive_->CreateDir(drive_, b, 1));
  auto expect_counted = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const char16_t* const* path : {a, b}) {
      NodeId node = 0;
      ASSERT_TRUE(v->tree->NamespaceResolve(path, &node));
      const uint32_t kept = FeSize(v, node);
      v->ForgetDirectory(node);
      EXPECT_EQ(kept, FeSize(v, node)) << "directory " << static_cast<char>(path[0][0]);
    }
  };
  // Enough children for the identifiers to leave the entry; short, long and wide names.
  std::vector<std::u16string> names;
  for (int i = 0; i < 120; ++i) {
    std::u16string name = u"f" + std::u16string(static_cast<size_t>(i % 7) * 9, u'x') + std::u16string(1, u'a' + i % 26) +
                          std::u16string(1, u'a' + i / 26);
    if (i % 5 == 0) name += u"\u4e2d";
    names.push_back(name);
  }
  for (const std::u16string& name : names) {
    const char16_t* path[] = {u"a", name.c_str(), nullptr};
    ASSERT_TRUE(WriteWhole(path, Pattern(100, 1)));
  }
  expect_counted("created");
  for (size_t i = 0; i < names.size(); i += 3) {
    const char16_t* from[] = {u"a", names[i].c_str(), nullptr};
    const std::u16string longer = names[i] + u"-renamed-\u00e9";
    const char16_t* to[] = {u"a", longer.c_str(), nullptr};
    ASSERT_TRUE(drive_->Rename(drive_, to, from));
    names[i] = longer;
  }
  expect_counted("renamed in place");
  for (size_t i = 1; i < names.size(); i += 4) {
    const char16_t* from[] = {u"a", names[i].c_str(), nullptr};
    const char16_t* to[] = {u"b", names[i].c_str(), nullptr};
    ASSERT_TRUE(drive_->Rename(drive_, to, from));
  }
  expect_counted("moved");
  for (size_t i = 1; i < names.size(); i += 8) {
    const char16_t* from[] = {u"b", names[i].c_str(), nullptr};
    const std::u16string shorter = u"m" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26);
    const char16_t* to[] = {u"a", shorter.c_str(), nullptr};
    ASSERT_TRUE(drive_->Rename(drive_, to, from));
    names[i] = shorter;
  }
  expect_counted("moved back under another name");
  for (size_t i = 2; i < names.size(); i += 4) {
    const char16_t* path[] = {u"a", names[i].c_str(), nullptr};
    ASSERT_TRUE(drive_->Delete(drive_, path, 0));
  }
  expect_counted("deleted");
  // Holes the deletions left are taken again.
  for (size_t i = 2; i < names.size(); i += 8) {
    const char16_t* path[] = {u"a", names[i].c_str(), nullptr};
    ASSERT_TRUE(WriteWhole(path, Pattern(100, 2)));
  }
  expect_counted("created again");
}

// What the session close saw of the progress slot.
struct CloseSeen {
  static platform::VirtualClock*& Clock() {
    static platform::VirtualClock* clock = nullptr;
    return clock;
  }
  static std::vector<host::DriveProgress>& Reports() {
    static std::vector<host::DriveProgress> reports;
    return reports;
  }
};

TEST_F(ForeignVolume, ProgressWhileClosingCountsDownFromFiveMinutes) {
  std::vector<uint8_t> image = Image("dvdram", "2.00");
  ASSERT_FALSE(image.empty());
  Insert(image, kDvdRam, 16);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  CloseSeen::Clock() = &clock_;
  CloseSeen::Reports().clear();
  SetCloseSession([](RewriteVolume*, DriveHandle h, uint32_t) {
    for (int i = 0; i < 2; ++i) {
      host::DriveProgress p;
      h->GetProgress(h, &p);
      CloseSeen::Reports().push_back(p);
      CloseSeen::Clock()->Advance(10000);
    }
    return true;
  });
  drive_->Unmount(drive_, host::control::opf::OPF_CLOSESESSION);
  SetCloseSession(nullptr);
  ASSERT_EQ(CloseSeen::Reports().size(), 2u);
  EXPECT_EQ(CloseSeen::Reports()[0].words[1], 300u);
  EXPECT_EQ(CloseSeen::Reports()[1].words[0], 10u);
  EXPECT_EQ(CloseSeen::Reports()[1].words[1], 290u);
  EXPECT_EQ(VolumeOf(drive_), nullptr);
}

TEST_F(ForeignVolume, FragmentedFilesContinueTheirDescriptorsInExtentBlocks) {
  // Two files grown in turn get one extent per step each: more than an entry holds.
  for (const char* revision : {"1.50", "2.00"}) {
    SCOPED_TRACE(revision);
    bool ram = std::string(revision) == "2.00";
    std::vector<uint8_t> image = ram ? Image("dvdram", revision) : Image("cdrw", revision);
    ASSERT_FALSE(image.empty());
    uint64_t status = ram ? kDvdRam : kCdRw;
    uint32_t packet = ram ? 16 : 32;
    Insert(image, status, packet);
    ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
    const char16_t* a[] = {u"a.bin", nullptr};
    const char16_t* b[] = {u"b.bin", nullptr};
    host::FileId fa = drive_->Create(drive_, a, 1), fb = drive_->Create(drive_, b, 1);
    ASSERT_TRUE(fa && fb);
    std::vector<uint8_t> da, db;
    for (uint32_t step = 0; step < 260; ++step) {
      for (auto [id, data] : {std::pair{fa, &da}, std::pair{fb, &db}}) {
        std::vector<uint8_t> piece = Pattern(kBlock, step * 2 + (id == fa ? 0 : 1));
        ASSERT_TRUE(drive_->SetSize(drive_, id, data->size() + kBlock));
        ASSERT_TRUE(drive_->Write(drive_, id, data->size(), piece.data(), kBlock));
        data->insert(data->end(), piece.begin(), piece.end());
      }
    }
    drive_->Close(drive_, fa, nullptr);
    drive_->Close(drive_, fb, nullptr);
    ASSERT_TRUE(drive_->Flush(drive_));
    // A second flush rewrites the entries over the descriptor blocks of the first.
    host::FileId again = drive_->Open(drive_, a);
    std::vector<uint8_t> tail = Pattern(100, 999);
    ASSERT_TRUE(drive_->Write(drive_, again, 5, tail.data(), 100));
    std::copy(tail.begin(), tail.end(), da.begin() + 5);
    drive_->Close(drive_, again, nullptr);
    std::vector<uint8_t> after = Eject();
    Insert(after, status, packet);
    ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
    EXPECT_EQ(ReadWhole(a), da);
    EXPECT_EQ(ReadWhole(b), db);
    {
      host::FileId id = drive_->Open(drive_, a);
      FileHandle handle;
      UdfNamespace* tree = VolumeOf(drive_)->tree.get();
      ASSERT_TRUE(tree->FileHandleOpen(id, &handle));
      EXPECT_GT(tree->FileHandleExtentCount(&handle), 120u) << "descriptors beyond one entry";
      tree->FileHandleClose(&handle, kKeepState);
      drive_->Close(drive_, id, nullptr);
    }
    std::vector<uint8_t> final_image = Eject();
    if (Have("udfinfo")) {
      std::string path = TempPath("fragmented.img");
      WriteFileBytes(path, final_image);
      std::string info = RunCommand("udfinfo '" + path + "' 2>&1");
      std::remove(path.c_str());
      EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
    }
  }
}

TEST_F(ForeignVolume, AFailedDataWriteStopsFurtherChanges) {
  std::vector<uint8_t> image = Image("cdrw", "1.50");
  ASSERT_FALSE(image.empty());
  Insert(image, kCdRw, 32);
  ASSERT_EQ(MountVolume(), host::MOUNT_DONE);
  // Every block of the partition's data area fails to write.
  for (uint32_t block = 1312; block < 8000; ++block) optical_->bad_write_blocks.insert(block);
  const char16_t* file[] = {u"lost.bin", nullptr};
  EXPECT_TRUE(WriteWhole(file, Pattern(70000, 8)));  // the failure shows at the write-back
  drive_->Flush(drive_);
  VolumeOf(drive_)->saved.Flush(drive_);  // the block I/O layer waits for the medium
  optical_->Drain();
  host::ClearErrCode();
  const char16_t* next[] = {u"next.bin", nullptr};
  EXPECT_EQ(drive_->Create(drive_, next, 1), 0u);
  EXPECT_NE(host::GetErrCode(), 0);
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::READONLY);
  optical_->bad_write_blocks.clear();
}

}  // namespace
}  // namespace udf::rewrite
