// The bytes the append-only formatter records for each volume descriptor, compared with the
// bytes a known-good build recorded for the same volume, clock and zone. A change in any field,
// tag or checksum shows as a changed line of the descriptor's dump.
#include "udf/append/writers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/core/clock.h"
#include "udf/append/block.h"
#include "udf/common/golden_bytes.h"
#include "udf/common/rtl.h"

namespace udf::append {
namespace {

constexpr uint32_t kCapacity = 2000;
constexpr uint32_t kPartitionStart = 300;

struct VolumeCase {
  const char* name;
  std::u16string label;
  uint16_t descriptor_version;  // 0: the writers pick theirs
  uint16_t tag_serial;
  uint32_t integrity_type;
  uint32_t files;
  uint32_t directories;
};

// "case/descriptor": the bytes recorded before the encoding moved to the shared encoders.
const test::GoldenBytes kGolden[] = {
#include "udf/append/writers_test_golden.inc"
};

UDF_EXTENT Extent(int16_t partition, uint32_t block, uint32_t blocks) {
  UDF_EXTENT e;
  e.partition = partition;
  e.block = block;
  e.SetLength(blocks * 2048);
  return e;
}

// Writes every volume descriptor of `c` into a fresh target and returns each block's dump by
// "case/descriptor".
std::map<std::string, std::string> Record(const VolumeCase& c) {
  platform::VirtualClock clock(1767225600);  // 2026-01-01
  platform::ScopedClock scoped(clock);
  int32_t saved_bias = TimeUnixZoneBias();
  SetZoneBiasForTest(3600);

  MemoryBlockTarget target(2048, kCapacity);
  target.write_once = false;
  FormatterVolume volume;
  volume.device = &target;
  volume.space.capacity = kCapacity;
  volume.space.media_flags = kMediaAllocatable;
  volume.space.blocks_per_packet = 32;
  uint32_t start = kPartitionStart;
  EXPECT_TRUE(VatSetup(&volume.vat, &start));
  volume.space.next_unique_id = 0x123456789;
  volume.label = c.label;
  volume.root_create_time = 0x6953a1b2;
  volume.root_modify_time = 0x6953a2c3;
  volume.modify_zone = -7200;
  volume.descriptor_version = c.descriptor_version;
  volume.tag_serial = c.tag_serial;
  volume.main_vds = Extent(kRefAbsolute, 32, 16);
  volume.reserve_vds = Extent(kRefAbsolute, 48, 16);
  volume.integrity = Extent(kRefAbsolute, 64, 4);
  volume.fsd = Extent(kRefPhysical, 0, 1);
  volume.root_icb = Extent(kRefVirtual, 1, 1);
  volume.file_count = c.files;
  volume.directory_count = c.directories;

  EXPECT_TRUE(WriteVDS(&volume, volume.main_vds));
  EXPECT_TRUE(WriteLVIS(&volume, c.integrity_type));
  EXPECT_TRUE(WriteAVDPs(&volume, 256, kUsageFixed, 1));
  EXPECT_TRUE(WriteFSDS(&volume, true));
  SetZoneBiasForTest(saved_bias);

  std::map<std::string, std::string> out;
  auto dump = [&](const char* what, uint32_t block) {
    const uint8_t* bytes = target.BlockBytes(block);
    EXPECT_NE(bytes, nullptr) << what;
    if (bytes) out[std::string(c.name) + "/" + what] = test::NonZeroSpans(bytes, 2048);
  };
  const char* sequence[] = {"pvd", "lvd", "pd", "usd", "iuvd", "td"};
  for (uint32_t i = 0; i < 6; ++i) dump(sequence[i], 32 + i);
  dump("lvid", 64);
  dump("lvis-td", 65);
  // The rest of each sequence extent is recorded as zeros.
  for (uint32_t b : {38u, 47u, 66u, 67u}) {
    const uint8_t* bytes = target.BlockBytes(b);
    EXPECT_NE(bytes, nullptr) << b;
    if (bytes) {
      EXPECT_EQ(test::NonZeroSpans(bytes, 2048), "") << b;
    }
  }
  dump("avdp", 256);
  dump("fsd", kPartitionStart);
  return out;
}

TEST(AppendDescriptorBytes, MatchTheRecordedVolumes) {
  const VolumeCase cases[] = {
      {"plain", u"Backup 2026", 0, 1, 1, 0, 1},
      // Characters beyond 8 bits become '_' in the volume set identifier; tags keep the
      // version and serial the volume was read with.
      {"wide-v3", u"Daten \u00e4\u4e2d\u6587", 3, 7, 0, 12345, 678},
  };
  std::map<std::string, std::string> recorded;
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.merge(Record(c));
  }
  test::ExpectGoldenBytes(kGolden, recorded);
}

}  // namespace
}  // namespace udf::append
