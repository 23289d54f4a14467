// The bytes the rewritable formatter records for each volume descriptor, compared with the bytes
// a known-good build recorded for the same volume, clock and zone. The cases cover the choices
// the writers make from the volume: revision and tag version, partition access type, space
// bitmap, plain or sparable partition map, background-format flags and the second
// implementation-use descriptor.
#include "udf/rewrite/writers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "udf/common/golden_bytes.h"
#include "udf/common/rtl.h"
#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using namespace rwtest;  // NOLINT

constexpr uint32_t kCapacity = 6000;
constexpr uint32_t kPartitionStart = 512;
constexpr uint32_t kPartitionLength = 5400;

struct VolumeCase {
  const char* name;
  uint64_t status1;
  uint32_t packet;
  uint16_t udf_revision;
  uint16_t descriptor_version;  // 0: the writers pick theirs
  uint16_t tag_serial;
  const char16_t* label;
  bool hardware_defect_mapping;
  bool space_bitmap;
  uint32_t sparing_tables;
  uint32_t formatted_up_to;
  bool second_partition;
  bool second_iuvd;
  uint32_t integrity_type;
};

// "case/descriptor": the bytes recorded before the encoding moved to the shared encoders.
const test::GoldenBytes kGolden[] = {
#include "udf/rewrite/writers_test_golden.inc"
};

UDF_EXTENT Extent(int16_t partition, uint32_t block, uint32_t blocks) {
  UDF_EXTENT e;
  e.partition = partition;
  e.block = block;
  e.SetLength(blocks * kBlock);
  return e;
}

class RewriteDescriptorBytes : public RewriteDrive {
 protected:
  // Writes every volume descriptor of `c` onto a fresh medium and returns each block's dump by
  // "case/descriptor".
  std::map<std::string, std::string> Record(const VolumeCase& c) {
    std::map<std::string, std::string> out;
    Insert(std::vector<uint8_t>(size_t{kCapacity} * kBlock, 0), c.status1, c.packet);
    if (::testing::Test::HasFatalFailure()) return out;
    platform::VirtualClock clock(1767225600);  // 2026-01-01
    platform::ScopedClock scoped(clock);
    int32_t saved_bias = TimeUnixZoneBias();
    SetZoneBiasForTest(3600);

    RewriteVolume v;
    v.space.block_size = kBlock;
    v.space.packet_blocks = c.packet;
    v.space.media_blocks = kCapacity;
    v.space.hardware_defect_mapping = c.hardware_defect_mapping;
    v.space.formatted_up_to = c.formatted_up_to;
    EXPECT_TRUE(AddPartition(&v.space, 0, kPartitionStart, kPartitionLength));
    if (c.second_partition) {
      EXPECT_TRUE(AddPartition(&v.space, 1, kPartitionStart, 64));
    }
    Partition* p = FindPartition(&v.space, 0);
    // A few blocks in use, so that the free counts are not the partition's length.
    for (uint32_t pos = 0; pos < kPartitionLength; pos += 32) BitmapSetWord(p, pos, 0xFFFFFFFFu);
    BitmapSetWord(p, 0, 0xFFFFFF00u);
    v.space.highest_used_block = kPartitionLength;
    v.io_state.space = &v.space;
    v.io = ExtentIo::OpenExtentIo(drive_, &v.io_state);
    EXPECT_NE(v.io, nullptr);
    if (!v.io) return out;

    v.media_status = c.status1;
    v.udf_revision = c.udf_revision;
    v.descriptor_version = c.descriptor_version;
    v.tag_serial = c.tag_serial;
    std::u16string label(c.label);
    std::copy(label.begin(), label.end(), v.file_set_name);
    v.file_set_time = 0x6953a1b2;
    v.main_vds = Extent(kRefAbsolute, 32, 16);
    v.reserve_vds = Extent(kRefAbsolute, 48, 16);
    v.integrity = Extent(kRefAbsolute, 64, 3);
    v.file_set = Extent(0, 0, 2);
    v.root_icb = Extent(0, 2, 1);
    if (c.space_bitmap) v.space_bitmap = Extent(0, 8, 1);
    for (uint32_t i = 0; i < c.sparing_tables; ++i) {
      SparingTableRef table;
      table.extent = Extent(kRefAbsolute, 288 + 32 * i, 1 + i);
      v.sparing_tables.push_back(table);
    }
    v.next_unique_id = 0x123456789;
    v.lvid_files = 12345;
    v.lvid_dirs = 678;

    EXPECT_TRUE(WriteVDS(&v, v.main_vds, c.second_iuvd));
    EXPECT_TRUE(WriteLVIS(&v, v.integrity, c.integrity_type));
    EXPECT_TRUE(WriteAVDP(&v, 256, kFrameAnchor));
    EXPECT_TRUE(WriteFSDS(&v, v.file_set));
    v.io->FlushFrames();
    v.io->WaitIdle();
    v.io->Release();
    v.io = nullptr;
    SetZoneBiasForTest(saved_bias);
    drive_->Flush(drive_);
    optical_->Drain();

    const std::vector<uint8_t>& medium = optical_->medium();
    auto block = [&](uint32_t b) { return medium.data() + size_t{b} * kBlock; };
    auto dump = [&](const std::string& what, uint32_t b) {
      out[std::string(c.name) + "/" + what] = test::NonZeroSpans(block(b), kBlock);
    };
    std::vector<std::string> sequence = {"pvd", "lvd", "pd", "usd", "iuvd"};
    if (c.second_iuvd || c.formatted_up_to < kCapacity - kFormatTailBlocks)
      sequence.push_back("iuvd2");
    sequence.push_back("td");
    for (uint32_t i = 0; i < sequence.size(); ++i) dump(sequence[i], 32 + i);
    dump("lvid", 64);
    dump("lvis-td", 65);
    dump("avdp", 256);
    dump("fsd", kPartitionStart);
    // The rest of each sequence extent is recorded as zeros.
    for (uint32_t b : {32 + static_cast<uint32_t>(sequence.size()), 47u, 66u, kPartitionStart + 1})
      EXPECT_EQ(test::NonZeroSpans(block(b), kBlock), "") << b;
    return out;
  }
};

TEST_F(RewriteDescriptorBytes, MatchTheRecordedVolumes) {
  const VolumeCase cases[] = {
      // Defect-managed drive at 1.50: the integrity descriptor asks readers for 1.02.
      {"cd-150", kCdRw, 32, 0x0150, 0, 1, u"QUILLON", true, false, 0, kCapacity, false, false,
       kLvidClose},
      // Version-3 tags, a space bitmap, two partitions in the integrity tables, a wide label and
      // the fast-format descriptor of a finished format.
      {"ram-200", kDvdRam, 16, 0x0200, 0, 5, u"Daten \u00e4\u4e2d", false, true, 0, kCapacity,
       true, true, kLvidOpen},
      // Sparable map with two tables, a background format still running, and tags kept at the
      // version the volume was read with.
      {"cd-102-sparable", kCdRw, 32, 0x0102, 3, 9, u"Backup 2026", false, false, 2, 700, false,
       false, kLvidOpen},
  };
  std::map<std::string, std::string> recorded;
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.merge(Record(c));
  }
  test::ExpectGoldenBytes(kGolden, recorded);
}

}  // namespace
}  // namespace udf::rewrite
