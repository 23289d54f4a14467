// The shared volume descriptor encoders, read back through the checked descriptor readers: tags
// that pass the one checking path, partition map tables and integrity tables the readers accept,
// and buffers too small for a descriptor refused without a byte written.
#include "udf/common/volume_writers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"

namespace udf {
namespace {

using platform::Get16;
using platform::Get32;

// Runs the encoders on zeroed buffers and checks the bytes through the descriptor readers, so that
// writer and reader must agree on offsets and lengths. Encoders() wraps each encoder in a common
// signature with sample fields, and two tests loop over that list for the tag check and the size
// refusal. The other two read partition maps and integrity tables back in detail. All share this
// stamp, whose values differ from the defaults so that an ignored stamp shows up.
DescriptorStamp Stamp() {
  DescriptorStamp s;
  s.tag_version = 3;
  s.tag_serial = 9;
  s.udf_revision = 0x0201;
  s.domain_flags = 1;
  s.implementation_id = "*Quillon test";
  return s;
}

UDF_EXTENT Extent(int16_t partition, uint32_t block, uint32_t length) {
  UDF_EXTENT e;
  e.partition = partition;
  e.block = block;
  e.SetLength(length);
  return e;
}

using Encoder = std::function<bool(uint8_t* d, size_t size, uint32_t location)>;

// One encoder with its fields already bound, leaving only the buffer, size and location to the
// test; the id is the tag it must record.
struct EncoderCase {
  const char* name;
  uint16_t id;
  Encoder encode;
};

std::vector<EncoderCase> Encoders() {
  // The lambdas copy the stamp because they run after this function has returned.
  const DescriptorStamp s = Stamp();
  return {
      {"primary", kTagPvd,
       [s](uint8_t* d, size_t n, uint32_t at) {
         return EncodePrimaryVolume(d, n, at, {1, u"LABEL", "set", 1000, 60}, s);
       }},
      {"partition", kTagPd,
       [s](uint8_t* d, size_t n, uint32_t at) {
         PartitionFields f;
         f.space_bitmap = Extent(0, 2, 4096);
         f.access_type = 4;
         f.start = 512;
         f.length = 1000;
         return EncodePartition(d, n, at, f, s);
       }},
      {"logical", kTagLvd,
       [s](uint8_t* d, size_t n, uint32_t at) {
         LogicalVolumeFields f;
         // These maps take 6 + 64 = 70 bytes, so the tagged length is 510 and the 512-byte minimum
         // decides the size check.
         f.maps = {{MapKind::kPhysical, 0, 0, 0, {}}, {MapKind::kVirtual, 0, 0, 0, {}}};
         return EncodeLogicalVolume(d, n, at, f, s);
       }},
      {"unallocated", kTagUsd,
       [s](uint8_t* d, size_t n, uint32_t at) { return EncodeUnallocatedSpace(d, n, at, 3, s); }},
      {"implementation use", kTagIuvd,
       [s](uint8_t* d, size_t n, uint32_t at) {
         VolumeInfoFields f;
         f.label = u"LABEL";
         f.info[0] = "one";
         return EncodeImplementationUse(d, n, at, f, s);
       }},
      {"terminating", kTagTd,
       [s](uint8_t* d, size_t n, uint32_t at) { return EncodeTerminating(d, n, at, s); }},
      {"integrity", kTagLvid,
       [s](uint8_t* d, size_t n, uint32_t at) {
         IntegrityFields f;
         // Three partitions give 80 + 8 * 3 + 46 = 150 bytes, the figure the size test relies on.
         f.free_blocks = {10, 20, 30};
         f.partition_sizes = {100, 200, 300};
         return EncodeIntegrity(d, n, at, f, s);
       }},
      {"file set", kTagFsd,
       [s](uint8_t* d, size_t n, uint32_t at) {
         FileSetFields f;
         f.file_set_id = "files";
         f.root_icb = Extent(1, 2, 2048);
         return EncodeFileSet(d, n, at, f, s);
       }},
      {"anchor", kTagAnchor,
       [s](uint8_t* d, size_t n, uint32_t at) {
         // Partition -1 has no effect on the bytes, as an anchor records only the length and block
         // of each extent.
         return EncodeAnchor(d, n, at, Extent(-1, 32, 32768), Extent(-1, 48, 32768), s);
       }},
  };
}

TEST(VolumeWriters, EveryDescriptorPassesTheTagCheck) {
  for (const EncoderCase& c : Encoders()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(2048, 0);
    ASSERT_TRUE(c.encode(block.data(), block.size(), 4711));
    uint16_t id = 0, version = 0;
    // The reader is given the expected id and the same location, so a tag recorded for another
    // block would not pass.
    EXPECT_EQ(CheckDescriptorTag(block.data(), block.size(), {c.id, 4711, false}, &id, &version),
              TagStatus::kOk);
    EXPECT_EQ(version, 3);
    EXPECT_EQ(Get16(block.data(), tag_off::kSerial), 9);
  }
}

TEST(VolumeWriters, TooSmallABufferIsRefusedUntouched) {
  for (const EncoderCase& c : Encoders()) {
    SCOPED_TRACE(c.name);
    // The integrity descriptor of three partitions takes 150 bytes, the others 512.
    size_t size = c.id == kTagLvid ? 149 : 511;
    // The buffer is larger than the size passed to the encoder, so a write beyond the claimed end
    // is caught too and stays within valid memory.
    std::vector<uint8_t> block(2048, 0);
    EXPECT_FALSE(c.encode(block.data(), size, 1));
    EXPECT_TRUE(IsFilledWith(block.data(), block.size(), 0));
  }
}

TEST(VolumeWriters, PartitionMapTablesReadBack) {
  struct Case {
    const char* name;
    std::vector<PartitionMapFields> maps;
    std::vector<uint8_t> lengths;
    uint8_t sparing_tables;  // recorded in the sparable map
  };
  const Case cases[] = {
      {"physical", {{MapKind::kPhysical, 0, 0, 0, {}}}, {6}, 0},
      {"physical and virtual",
       {{MapKind::kPhysical, 0, 0, 0, {}}, {MapKind::kVirtual, 0, 0, 0, {}}}, {6, 64}, 0},
      // At most four sparing tables fit the map.
      {"sparable", {{MapKind::kSparable, 0, 32, 4096, {288, 320, 352, 384, 416}}}, {64}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(2048, 0);
    LogicalVolumeFields f;
    f.maps = c.maps;
    ASSERT_TRUE(EncodeLogicalVolume(block.data(), block.size(), 33, f, Stamp()));
    // The encoder does not return its length, so it is recovered from the tag, whose CRC length
    // counts the bytes behind the tag. A single physical map gives 440 + 6 = 446.
    size_t length = kTagSize + Get16(block.data(), tag_off::kCrcLength);
    PartitionMap maps[kMaxPartitionMaps];
    uint32_t count = 0;
    ASSERT_TRUE(ParsePartitionMaps(block.data(), length, maps, kMaxPartitionMaps, &count));
    ASSERT_EQ(count, c.lengths.size());
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(maps[i].length, c.lengths[i]) << i;
    if (c.sparing_tables != 0) {
      const uint8_t* map = block.data() + maps[0].offset;
      EXPECT_EQ(map[42], c.sparing_tables);
      // The fourth and last location kept is 384; the fifth one given, 416, is dropped.
      EXPECT_EQ(Get32(map, 48 + 4 * 3), 384u);
      EXPECT_EQ(Get32(map, 44), 4096u);
    }
  }
}

TEST(VolumeWriters, IntegrityTablesReadBack) {
  IntegrityFields f;
  f.free_blocks = {10, 20};
  f.partition_sizes = {100, 200};
  f.max_write_revision = 0x0200;
  std::vector<uint8_t> block(2048, 0);
  ASSERT_TRUE(EncodeIntegrity(block.data(), block.size(), 64, f, Stamp()));
  IntegrityLayout layout;
  ASSERT_TRUE(ParseIntegrityDescriptor(block.data(), IntegrityLength(f), &layout));
  EXPECT_EQ(layout.partitions, 2u);
  EXPECT_EQ(layout.impl_use_length, kLvidImplUseSize);
  // Offset 4 selects the second partition in each table, which would read wrongly if free counts
  // and sizes were interleaved.
  EXPECT_EQ(Get32(block.data(), layout.free_space_table + 4), 20u);
  EXPECT_EQ(Get32(block.data(), layout.size_table + 4), 200u);
  // The highest write revision fills the last two of the 46 implementation use bytes, so this also
  // checks where that area starts.
  EXPECT_EQ(Get16(block.data(), layout.impl_use + 44), 0x0200);

  // Tables of different lengths describe no volume.
  f.partition_sizes.pop_back();
  // A fresh buffer is needed, since the first one already holds a descriptor and could not show
  // that nothing was written.
  std::vector<uint8_t> other(2048, 0);
  EXPECT_FALSE(EncodeIntegrity(other.data(), other.size(), 64, f, Stamp()));
  EXPECT_TRUE(IsFilledWith(other.data(), other.size(), 0));
}

}  // namespace
}  // namespace udf
