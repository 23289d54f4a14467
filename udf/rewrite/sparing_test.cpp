// Sparing table changes, translation through it, its on-disc form, and the recovery pass.
#include "udf/rewrite/sparing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/rewrite/format_test_support.h"
#include "udf/rewrite/format_test_writers.h"
#include "udf/rewrite/reader.h"
#include "udf/rewrite/recognize.h"

namespace udf::rewrite {
namespace {

using testing::ImageMedium;
using testing::RecordingWriters;

constexpr uint32_t kBlocks = 20000;
constexpr uint32_t kStart = 4192;
constexpr uint32_t kLength = 15520;
constexpr uint32_t kSpare = 544;

// A formatted sparable volume's space: partition 0 after the spare area, its first blocks in
// use, a sparing table of `entries` entries.
struct Sparable {
  explicit Sparable(uint32_t entries = kSparingEntries) : medium(kBlocks, 32), writers(&medium) {
    v.geometry = medium.geometry;
    v.source = &medium;
    v.udf_revision = 0x0150;
    v.tag_serial = 1;
    SpaceVolume& s = v.space;
    s.block_size = 2048;
    s.packet_blocks = 32;
    s.media_blocks = kBlocks;
    s.highest_used_block = 0;
    s.report = [this](uint32_t code) {
      if (!reported) reported = code;
    };
    s.add_non_allocatable = [this](uint32_t block, uint32_t count) {
      listed.push_back({block, count});
      return true;
    };
    EXPECT_TRUE(AddPartition(&s, 0, kStart, kLength));
    Partition* p = P0();
    for (uint32_t pos = 0; pos < kLength; pos += 32) BitmapSetWord(p, pos, 0xFFFFFFFFu);
    BitmapSetWord(p, 0, 0xFFFFFFE0u);  // entries, file set, root, bitmap
    InitSparingTable(p, kSpare, 32, entries);
    v.main_vds = Absolute(352, 32);
    v.reserve_vds = Absolute(384, 32);
    v.integrity = Absolute(416, 32);
    v.space_bitmap.block = 3;
    v.space_bitmap.SetLength(2 * 2048);
    v.space_bitmap.partition = 0;
    for (uint32_t block : {288u, 320u}) {
      SparingTableRef ref;
      ref.extent = Absolute(block, 0);
      ref.extent.SetLength(968);
      v.sparing_tables.push_back(ref);
    }
    w = writers.Make().volume;
  }
  static UDF_EXTENT Absolute(uint32_t block, uint32_t blocks) {
    UDF_EXTENT e;
    e.block = block;
    e.SetLength(blocks * 2048);
    e.partition = kRefAbsolute;
    return e;
  }
  Partition* P0() { return FindPartition(&v.space, 0); }

  ImageMedium medium;
  RecordingWriters writers;
  RewriteVolume v;
  RecoveryState recovery;
  VolumeWriters w;
  uint32_t reported = 0;
  std::vector<std::pair<uint32_t, uint32_t>> listed;  // Non-Allocatable Space additions
};

TEST(SparingTable, EntriesStaySortedThroughFailures) {
  Sparable s(4);
  Partition* p = s.P0();
  struct Step {
    uint32_t block;
    bool ok;
    std::vector<SparingEntry> table;
  } steps[] = {
      {100, true, {{96, 544}, {kSparingFree, 576}, {kSparingFree, 608}, {kSparingFree, 640}}},
      {5000, true, {{96, 544}, {4992, 576}, {kSparingFree, 608}, {kSparingFree, 640}}},
      // A packet before those in use is inserted in order.
      {40, true, {{32, 608}, {96, 544}, {4992, 576}, {kSparingFree, 640}}},
      // The spare of packet 96 failed: the packet takes the last spare, the old spare is
      // kept out of use.
      {96, true, {{32, 608}, {96, 640}, {4992, 576}, {kSparingFailed, 544}}},
      {7000, false, {{32, 608}, {96, 640}, {4992, 576}, {kSparingFailed, 544}}},  // full
      {kLength, false, {{32, 608}, {96, 640}, {4992, 576}, {kSparingFailed, 544}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.block);
    s.recovery.sparing_tables_dirty = false;
    EXPECT_EQ(AddSparingEntry(&s.v.space, &s.recovery, step.block), step.ok);
    EXPECT_EQ(s.recovery.sparing_tables_dirty, step.ok);
    ASSERT_EQ(p->sparing.size(), step.table.size());
    for (size_t i = 0; i < step.table.size(); ++i) {
      EXPECT_EQ(p->sparing[i].original, step.table[i].original) << i;
      EXPECT_EQ(p->sparing[i].mapped, step.table[i].mapped) << i;
    }
  }
  // Translation follows the table both ways.
  EXPECT_EQ(SparedToPhysical(&s.v.space, p, 100), 644u);
  EXPECT_EQ(SparedToPhysical(&s.v.space, p, 200), kStart + 200);
  EXPECT_EQ(PhysicalToPartition(&s.v.space, 644), 100u);
  EXPECT_EQ(PhysicalToPartition(&s.v.space, kStart + 10), 10u);
  EXPECT_EQ(PhysicalToPartition(&s.v.space, 545), 545u);  // the failed spare stands for nothing
  UDF_EXTENT in_spare;
  in_spare.block = 96;
  in_spare.SetLength(32 * 2048);
  in_spare.partition = 0;
  EXPECT_TRUE(BlockInExtent(&s.v.space, 671, in_spare));
  EXPECT_FALSE(BlockInExtent(&s.v.space, kStart + 96, in_spare));

  Sparable fresh;
  fresh.v.space.hardware_defect_mapping = true;
  EXPECT_FALSE(AddSparingEntry(&fresh.v.space, &fresh.recovery, 100));
  EXPECT_EQ(fresh.P0()->sparing[0].original, kSparingFree);
}

TEST(SparingTable, WrittenTablesReadBack) {
  Sparable s(6);
  ASSERT_TRUE(AddSparingEntry(&s.v.space, &s.recovery, 3210));
  s.v.sparing_sequence = 7;
  ASSERT_TRUE(WriteSparingTables(&s.v, &s.recovery, s.w));
  EXPECT_FALSE(s.recovery.sparing_tables_dirty);
  EXPECT_EQ(s.v.sparing_sequence, 8u);
  for (uint32_t block : {288u, 320u}) {
    const uint8_t* t = s.medium.Block(block);
    TagCheck check;
    check.expected_location = block;
    EXPECT_EQ(CheckDescriptorTag(t, 2048, check), TagStatus::kOk);
    // The reallocation table holds the 6 entries, not as many as 968 bytes would hold.
    EXPECT_EQ(platform::Get16(t, 48), 6);
    EXPECT_EQ(platform::Get16(t, 16 + 24), 0x0150);
    EXPECT_EQ(platform::Get32(t, 52), 7u);
    EXPECT_EQ(platform::Get32(t, 56 + 6 * 8), 0u);  // nothing after the entries
  }
  // The recognition code reads them as they were.
  RewriteVolume r;
  r.source = &s.medium;
  r.geometry = s.medium.geometry;
  ASSERT_TRUE(AddPartition(&r.space, 0, kStart, kLength));
  r.sparing_tables = s.v.sparing_tables;
  ASSERT_TRUE(ReadSparingTables(&r));
  Partition* p = FindPartition(&r.space, 0);
  ASSERT_EQ(p->sparing.size(), 6u);
  EXPECT_EQ(p->sparing[0].original, 3200u);
  EXPECT_EQ(p->sparing[0].mapped, kSpare);
  EXPECT_EQ(p->sparing[5].mapped, kSpare + 5 * 32);
  EXPECT_EQ(r.sparing_sequence, 8u);

  // A table that cannot be written stays dirty and keeps its sequence number.
  s.medium.bad_blocks.insert(320);
  s.recovery.sparing_tables_dirty = true;
  EXPECT_FALSE(WriteSparingTables(&s.v, &s.recovery, s.w));
  EXPECT_TRUE(s.recovery.sparing_tables_dirty);
  EXPECT_EQ(s.v.sparing_sequence, 8u);
}

class FakePackets : public FailedPackets {
 public:
  bool NextFailed(FailedPacket* packet) override {
    if (next >= failed.size()) return false;
    *packet = failed[next++];
    return true;
  }
  void Move(const FailedPacket& packet, uint32_t block) override {
    moves.push_back({packet.block, block});
  }
  void Release(const FailedPacket& packet) override { released.push_back(packet.block); }

  std::vector<FailedPacket> failed;
  size_t next = 0;
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  std::vector<uint32_t> released;
};

FailedPacket Failed(uint32_t block, uint32_t kinds) { return {nullptr, block, kinds, 32}; }

TEST(WriteErrors, FailedDataPacketsTakeSpares) {
  Sparable s;
  FakePackets packets;
  packets.failed = {Failed(kStart + 3200, kPacketFileData)};
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_FALSE(s.recovery.write_failed);
  EXPECT_EQ(packets.moves, (std::vector<std::pair<uint32_t, uint32_t>>{{kStart + 3200, kSpare}}));
  EXPECT_EQ(packets.released, std::vector<uint32_t>{kStart + 3200});
  EXPECT_TRUE(s.recovery.sparing_tables_dirty);
  // The packet's blocks still belong to their file: not listed as non-allocatable.
  EXPECT_TRUE(s.listed.empty());
  EXPECT_FALSE(s.v.space.read_only);
  EXPECT_EQ(s.reported, 0u);

  // Its spare fails too: the packet moves on to the next spare.
  packets.failed.push_back(Failed(kSpare, kPacketFileEntry));
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_EQ(packets.moves.back(), (std::pair<uint32_t, uint32_t>{kSpare, kSpare + 32}));
  EXPECT_EQ(s.P0()->sparing[0].original, 3200u);
  EXPECT_EQ(s.P0()->sparing[0].mapped, kSpare + 32);
  EXPECT_EQ(s.P0()->sparing[1].original, kSparingFailed);
  EXPECT_TRUE(s.listed.empty());

  // Nothing happens without the flag.
  packets.failed.push_back(Failed(kStart + 6400, kPacketFileData));
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_EQ(packets.released.size(), 2u);
}

TEST(WriteErrors, NoSpareLeftMakesTheVolumeReadOnly) {
  Sparable s(1);
  ASSERT_TRUE(AddSparingEntry(&s.v.space, &s.recovery, 0));
  FakePackets packets;
  packets.failed = {Failed(kStart + 3200, kPacketFileData), Failed(kStart + 6400, kPacketFileData)};
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_TRUE(s.v.space.read_only);
  EXPECT_EQ(s.P0()->sparing[0].original, 0u);
  EXPECT_EQ(s.writers.notices, std::vector<uint32_t>{kNoticeWriteFailure});
  EXPECT_EQ(s.reported, kOpResultMediaDamaged);
  EXPECT_TRUE(packets.moves.empty());
  EXPECT_EQ(packets.released.size(), 2u);  // every packet is released
}

// A data packet that lies before the partition has no partition block to spare: it must not
// take the spare of the partition block with the same number.
TEST(WriteErrors, PacketOutsideThePartitionIsNotSpared) {
  Sparable s;
  FakePackets packets;
  packets.failed = {Failed(3200, kPacketFileEntry)};
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_TRUE(s.v.space.read_only);
  EXPECT_EQ(s.P0()->sparing[0].original, kSparingFree);
  EXPECT_TRUE(packets.moves.empty());
}

TEST(WriteErrors, AnchorsCountDown) {
  Sparable s;
  FakePackets packets;
  // Anchor packets: 512, the packet holding N - 1, the packet holding N - 257.
  packets.failed = {Failed(512, kPacketAnchorOrIntegrity)};
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_EQ(s.recovery.anchor_count, 3u);
  packets.failed.push_back(Failed((kBlocks - 1) / 32 * 32, kPacketAnchorOrIntegrity));
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_EQ(s.recovery.anchor_count, 2u);
  EXPECT_FALSE(s.v.space.read_only);
  packets.failed.push_back(Failed((kBlocks - 257) / 32 * 32, kPacketAnchorOrIntegrity));
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_EQ(s.recovery.anchor_count, 1u);
  EXPECT_TRUE(s.v.space.read_only);
  EXPECT_EQ(s.writers.notices, std::vector<uint32_t>{kNoticeWriteFailure});
  EXPECT_EQ(s.reported, kOpResultMediaDamaged);
  EXPECT_TRUE(s.writers.log.empty());  // no anchor is rewritten for it
}

TEST(WriteErrors, VolumeStructuresMove) {
  struct Case {
    const char* what;
    uint32_t failed_block;
    uint64_t status1;
    std::vector<std::string> writes;  // with NEW for the new block
    bool absolute;
  } cases[] = {
      {"integrity sequence", 416, 0, {"lvis NEW 0", "vds 352 0", "vds 384 0"}, true},
      {"main sequence", 352, 0,
       {"vds NEW 0", "avdp 256 2", "avdp 512 2", "avdp 19743 2", "avdp 19999 2"}, true},
      {"reserve sequence, background format open", 384, host::status1::BG_FORMAT_OPEN,
       {"vds NEW 0", "avdp 256 2", "avdp 512 2"}, true},
      {"space bitmap", kStart, 0, {"sbd NEW", "vds 352 0", "vds 384 0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sparable s;
    s.medium.status1 = c.status1;
    s.v.lvid_state = kLvidOpen;
    FakePackets packets;
    packets.failed = {Failed(c.failed_block, kPacketAnchorOrIntegrity)};
    s.recovery.write_failed = true;
    ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
    EXPECT_FALSE(s.v.space.read_only);
    // The new place is the first free run of partition 0, listed as non-allocatable.
    ASSERT_EQ(s.listed.size(), 1u);
    uint32_t relative = s.listed[0].first;
    EXPECT_EQ(relative, 5u);
    uint32_t blocks = c.failed_block == kStart ? 2 : 32;
    EXPECT_EQ(s.listed[0].second, blocks);
    for (uint32_t b = relative; b < relative + blocks; ++b)
      EXPECT_EQ(BitmapReadWord(s.P0(), b) & 1, 0u) << b;
    std::string now = std::to_string(c.absolute ? kStart + relative : relative);
    std::vector<std::string> expected;
    for (std::string line : c.writes) {
      size_t at = line.find("NEW");
      if (at != std::string::npos) line.replace(at, 3, now);
      expected.push_back(line);
    }
    EXPECT_EQ(s.writers.log, expected);
    EXPECT_EQ(s.recovery.anchor_count, c.status1 ? 2u : 4u);
    EXPECT_EQ(packets.released.size(), 1u);
    EXPECT_TRUE(packets.moves.empty());
  }
}

TEST(WriteErrors, FailedRelocationMakesTheVolumeReadOnly) {
  Sparable s;
  s.v.space.add_non_allocatable = [](uint32_t, uint32_t) { return false; };
  UDF_EXTENT before = s.v.integrity;
  FakePackets packets;
  packets.failed = {Failed(416, kPacketAnchorOrIntegrity), Failed(kStart + 3200, kPacketFileData)};
  s.recovery.write_failed = true;
  ProcessWriteErrors(&s.v, &s.recovery, &packets, s.w);
  EXPECT_TRUE(s.v.space.read_only);
  EXPECT_EQ(s.v.integrity, before);  // still where the volume's descriptors say
  EXPECT_TRUE(s.writers.log.empty());
  EXPECT_TRUE(packets.moves.empty());  // read-only: the later packet is only released
  EXPECT_EQ(packets.released.size(), 2u);
  EXPECT_EQ(s.reported, kOpResultMediaDamaged);
}

// Packet writes as the extent I/O makes them: queued whole packets that are written when
// flushed; a failed one is held, marked, until the recovery pass releases it.
class PacketWriter : public FailedPackets {
 public:
  PacketWriter(ImageMedium* m, RecoveryState* r) : medium_(m), recovery_(r) {}
  void Queue(uint32_t block, std::vector<uint8_t> data, uint32_t kinds) {
    queued_.push_back({block, std::move(data), kinds, false});
  }
  void Flush() {
    for (Packet& p : queued_) {
      if (medium_->Write(p.block, 32, p.data.data())) continue;
      p.failed = true;
      recovery_->write_failed = true;
      held_.push_back(p);
    }
    queued_.clear();
  }
  bool NextFailed(FailedPacket* out) override {
    for (size_t i = 0; i < held_.size(); ++i) {
      if (!held_[i].failed) continue;
      held_[i].failed = false;
      *out = {reinterpret_cast<void*>(i + 1), held_[i].block, held_[i].kinds, 32};
      return true;
    }
    return false;
  }
  void Move(const FailedPacket& f, uint32_t block) override {
    held_[reinterpret_cast<size_t>(f.frame) - 1].block = block;
  }
  // The release queues the packet again at its (new) place.
  void Release(const FailedPacket& f) override {
    Packet& p = held_[reinterpret_cast<size_t>(f.frame) - 1];
    if (p.block != f.block) queued_.push_back(p);
  }

 private:
  struct Packet {
    uint32_t block;
    std::vector<uint8_t> data;
    uint32_t kinds;
    bool failed;
  };
  ImageMedium* medium_;
  RecoveryState* recovery_;
  std::vector<Packet> queued_;
  std::vector<Packet> held_;
};

// A file whose second packet cannot be written where it belongs: the packet is spared, the
// tables say so, and after a remount the file's data reads back through them.
TEST(WriteErrors, SparedDataReadsBackAfterRemount) {
  ImageMedium medium(kBlocks, 32);
  RewriteVolume v;
  v.geometry = medium.geometry;
  v.udf_revision = 0x0150;
  FormatState state;
  RecoveryState recovery;
  testing::PlainWriters plain(&v, &medium);
  FormatWriters w = plain.Make();
  ASSERT_TRUE(FormatVolume(&v, &medium, w, &state, &recovery, u"SPARED"));
  Partition* p = FindPartition(&v.space, 0);
  ASSERT_NE(p, nullptr);

  // The file: its entry in block 5, its 64 blocks of data in packets 320 and 352.
  constexpr uint32_t kData = 320;
  BitmapSetWord(p, 0, BitmapReadWord(p, 0) & ~0x20u);
  BitmapSetWord(p, kData, 0);
  BitmapSetWord(p, kData + 32, 0);
  UDF_EXTENT icb;
  icb.block = 5;
  icb.SetLength(2048);
  icb.partition = 0;
  NodeId file = 0;
  bool failure = false;
  ASSERT_TRUE(v.tree->NamespaceCreateChild(0, u"DATA.BIN", kNodeFile, 0, 1, 1, 64 * 2048,
                                           v.next_unique_id++, icb, nullptr, &file, &failure));
  UDF_EXTENT data;
  data.block = kData;
  data.SetLength(64 * 2048);
  data.partition = 0;
  UDF_EXTENT_NODE* chain = ExtentNodeNew(data);
  ASSERT_TRUE(v.tree->SetNodeStateAndExtents(file, chain, NODE_LOADED));
  ExtentChainFree(chain);

  PacketWriter io(&medium, &recovery);
  std::vector<uint8_t> bytes(64 * 2048);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  medium.bad_blocks.insert(p->start + kData + 32 + 5);
  io.Queue(p->start + kData, {bytes.begin(), bytes.begin() + 32 * 2048}, kPacketFileData);
  io.Queue(p->start + kData + 32, {bytes.begin() + 32 * 2048, bytes.end()}, kPacketFileData);
  io.Flush();
  ASSERT_TRUE(recovery.write_failed);
  ProcessWriteErrors(&v, &recovery, &io, w.volume);
  io.Flush();
  EXPECT_FALSE(recovery.write_failed);
  EXPECT_FALSE(v.space.read_only);
  ASSERT_TRUE(recovery.sparing_tables_dirty);
  // What the flush writes afterwards.
  ASSERT_TRUE(w.write_fe(file));
  ASSERT_TRUE(w.write_fe(0));
  ASSERT_TRUE(w.volume.write_sbd(v.space_bitmap));
  ASSERT_TRUE(WriteSparingTables(&v, &recovery, w.volume));

  RewriteVolume r;
  r.source = &medium;
  bool accepted = false;
  ASSERT_TRUE(Recognize(&r, &accepted));
  ASSERT_TRUE(accepted);
  Partition* rp = FindPartition(&r.space, 0);
  ASSERT_NE(rp, nullptr);
  ASSERT_FALSE(rp->sparing.empty());
  EXPECT_EQ(rp->sparing[0].original, kData + 32);
  EXPECT_EQ(rp->sparing[0].mapped, kSpare);
  EXPECT_EQ(rp->free, p->free);
  // The spared packet is no one else's: the Non-Allocatable Space file stays empty.
  NodeInfo info;
  const char16_t* nas[] = {kNonAllocatableName, nullptr};
  ASSERT_TRUE(r.tree->NamespaceGetInfoByPath(nas, nullptr, 0, nullptr, &info, false, nullptr));
  EXPECT_EQ(info.size, 0u);
  // The file's entry names the extent; its blocks read back through the table.
  std::vector<uint8_t> entry(2048);
  ASSERT_TRUE(medium.Read(rp->start + 5, 1, entry.data()));
  EXPECT_EQ(platform::Get32(entry.data(), 176 + 4), kData);
  std::vector<uint8_t> block(2048);
  for (uint32_t b = 0; b < 64; ++b) {
    ASSERT_TRUE(medium.Read(SparedToPhysical(&r.space, rp, kData + b), 1, block.data()));
    ASSERT_EQ(std::memcmp(block.data(), bytes.data() + b * 2048, 2048), 0) << b;
  }
  // Other tools take the volume with its changed table.
  if (!testing::HaveTool("udfinfo") || !testing::HaveTool("wrudf")) return;
  std::string path = testing::TempPath("spared.img");
  ASSERT_TRUE(medium.SaveTo(path));
  bool ok = false;
  std::string out = testing::RunCommand("udfinfo --blocksize=2048 '" + path + "'", &ok);
  EXPECT_TRUE(ok) << out;
  std::string listing = testing::WrudfListing(path);
  EXPECT_NE(listing.find("DATA.BIN"), std::string::npos) << listing;
  std::remove(path.c_str());
}

// A volume formatted on a medium in memory with the plain writers.
struct PlainVolume {
  explicit PlainVolume(uint32_t defect = 0) : medium(kBlocks, 32), plain(&v, &medium) {
    v.geometry = medium.geometry;
    v.source = &medium;
    v.udf_revision = 0x0150;
    if (defect) medium.defects[defect / 32 * 32] = 1;
    w = plain.Make();
    ok = FormatVolume(&v, &medium, w, &state, &recovery, u"DEFECTS");
  }
  ImageMedium medium;
  RewriteVolume v;
  testing::PlainWriters plain;
  FormatWriters w;
  FormatState state;
  RecoveryState recovery;
  bool ok = false;
};

TEST(Defects, ReservedPackets) {
  PlainVolume f;
  ASSERT_TRUE(f.ok);
  ASSERT_TRUE(AddSparingEntry(&f.v.space, &f.recovery, 64));  // spare 544 in use
  ASSERT_TRUE(AddSparingEntry(&f.v.space, &f.recovery, 64));  // ... and failed: now 576
  struct Case {
    uint32_t packet;
    bool reserved;
  } cases[] = {
      {256, true},  {288, true},  {320, true},  {352, true},  {384, true},  {416, true},
      {512, true},  {576, true},  {608, true},  {kSpare + 113 * 32, true},
      {(kBlocks - 257) / 32 * 32, true}, {(kBlocks - 1) / 32 * 32, true},
      {kStart, true},  // the space bitmap's packet
      {544, false},    // a spare that failed
      {448, false},    {kStart + 64, false}, {kStart + 32, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReservedPacket(&f.v, c.packet), c.reserved) << c.packet;
}

TEST(Defects, NonAllocatableSpaceGrows) {
  PlainVolume f;
  ASSERT_TRUE(f.ok);
  ASSERT_TRUE(AddNonAllocatableRange(&f.v, 640, 32));
  ASSERT_TRUE(AddNonAllocatableRange(&f.v, 900, 3));
  EXPECT_EQ(f.v.tree->FileLengthOf(f.state.non_allocatable), 35u * 2048);
  FileHandle h;
  ASSERT_TRUE(f.v.tree->FileHandleOpen(f.state.non_allocatable, &h));
  ASSERT_EQ(f.v.tree->FileHandleExtentCount(&h), 2u);
  UDF_EXTENT e;
  ASSERT_TRUE(f.v.tree->FileHandleGetExtent(&h, 1, &e));
  f.v.tree->FileHandleClose(&h, kKeepState);
  EXPECT_EQ(e.block, 900u);
  EXPECT_EQ(e.Length(), 3u * 2048);
  EXPECT_EQ(e.Type(), kExtentAllocated);
  EXPECT_EQ(e.partition, 0);
  EXPECT_TRUE(f.v.tree->NamespaceHasDirtyNodes());
  // Drives that manage their own defects have no such file.
  f.v.space.hardware_defect_mapping = true;
  EXPECT_TRUE(AddNonAllocatableRange(&f.v, 1000, 1));
  EXPECT_EQ(f.v.tree->FileLengthOf(f.state.non_allocatable), 35u * 2048);
}

// A quick format over a volume whose drive has forgotten its defects: the packets the old
// volume listed as unusable are handed back to the drive, so the new volume lists them again;
// the relocated structure's packet is not a defect and is not handed over.
TEST(Defects, QuickFormatKeepsTheKnownDefects) {
  PlainVolume f(9000);
  ASSERT_TRUE(f.ok);
  FakePackets packets;
  packets.failed = {Failed(416, kPacketAnchorOrIntegrity)};
  f.recovery.write_failed = true;
  ProcessWriteErrors(&f.v, &f.recovery, &packets, f.w.volume);
  ASSERT_FALSE(f.v.space.read_only);
  uint32_t moved_to = f.v.integrity.block;
  ASSERT_GE(moved_to, kStart);
  ASSERT_TRUE(f.w.write_fe(f.state.non_allocatable));
  ASSERT_TRUE(f.w.volume.write_sbd(f.v.space_bitmap));

  f.medium.defects.clear();
  RewriteVolume again;
  again.geometry = f.medium.geometry;
  again.source = &f.medium;
  again.udf_revision = 0x0150;
  ASSERT_TRUE(SyncDefectsAtMount(&again, &f.medium));
  EXPECT_EQ(f.medium.marked, std::vector<uint32_t>{8992});
  FormatState state;
  RecoveryState recovery;
  testing::PlainWriters plain(&again, &f.medium);
  ASSERT_TRUE(FormatVolume(&again, &f.medium, plain.Make(), &state, &recovery, u"AGAIN"));
  EXPECT_EQ(state.unusable_frames, 1u);
  EXPECT_EQ(again.tree->FileLengthOf(state.non_allocatable), 32u * 2048);

  // Drives with their own defect management are not asked.
  f.medium.marked.clear();
  f.medium.hardware_mapping = true;
  EXPECT_TRUE(SyncDefectsAtMount(&again, &f.medium));
  EXPECT_TRUE(f.medium.marked.empty());
}

}  // namespace
}  // namespace udf::rewrite
