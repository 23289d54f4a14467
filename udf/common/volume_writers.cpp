// Encoders of the shared volume descriptors (see volume_writers.h).
#include "udf/common/volume_writers.h"

#include <algorithm>
#include <cstring>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "udf/common/descriptors.h"
#include "udf/common/rtl.h"

namespace udf {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

// Builds volume descriptors by writing each field at its fixed byte offset in a buffer the caller
// has zeroed, so reserved and unused bytes need no writes. An encoder first checks the size, then
// writes the body and finally calls PutStampedTag, whose result it returns. That order matters
// because the tag carries a CRC of the body. The stamp supplies what one volume's descriptors have
// in common, while the field records supply the rest. No state is kept between calls.
constexpr uint32_t kPhysicalMapSize = 6;
constexpr uint32_t kIdentifiedMapSize = 64;
// Four 32-bit locations starting at offset 48 end exactly at byte 64, the end of the map.
constexpr uint32_t kMaxSparingTables = 4;

void PutCharspec(uint8_t* at) { MakeCharspec(at, 0, kOstaCharsetInfo); }

// A d-string of the label; an empty label leaves the field zero.
void PutLabel(uint8_t* field, uint32_t length, const std::u16string& label) {
  MakeDstringUnicode(field, length, label.empty() ? nullptr : label.c_str());
}

// Must agree with the length byte PutPartitionMap records: EncodeLogicalVolume sums these sizes
// for the table length and steps by them from map to map.
uint32_t MapSize(const PartitionMapFields& map) {
  return map.kind == MapKind::kPhysical ? kPhysicalMapSize : kIdentifiedMapSize;
}

// Writes a type 1 map of 6 bytes or a type 2 map of 64, told apart by an entity identifier at
// offset 4. A virtual map ends with its partition number; its remaining bytes keep the caller's
// zeros.
void PutPartitionMap(uint8_t* at, const PartitionMapFields& map, const DescriptorStamp& stamp) {
  if (map.kind == MapKind::kPhysical) {
    Put8(at, 0, 1);
    Put8(at, 1, kPhysicalMapSize);
    Put16(at, 2, 1);  // volume sequence number
    Put16(at, 4, map.partition);
    return;
  }
  Put8(at, 0, 2);
  Put8(at, 1, kIdentifiedMapSize);
  bool sparable = map.kind == MapKind::kSparable;
  PutEntityId(at + 4, sparable ? kSparablePartitionId : kVirtualPartitionId, EntityKind::kUdf,
              stamp);
  Put16(at, 36, 1);  // volume sequence number
  Put16(at, 38, map.partition);
  if (!sparable) return;
  Put16(at, 40, map.packet_length);
  // Locations past the fourth are dropped without an error: five given are recorded as a count of
  // 4 and the first four blocks.
  uint32_t tables =
      static_cast<uint32_t>(std::min<size_t>(map.table_blocks.size(), kMaxSparingTables));
  Put8(at, 42, static_cast<uint8_t>(tables));
  Put32(at, 44, map.table_size);
  for (uint32_t i = 0; i < tables; ++i) Put32(at, 48 + 4 * i, map.table_blocks[i]);
}

}  // namespace

uint32_t TimeLocalUnix() {
  int64_t t = platform::CurrentClock().UnixTime() + TimeUnixZoneBias();
  // A local time before 1970 becomes 0. A clock of 1000 with a bias of -3600 gives -2600, which
  // the cast alone would turn into a date in 2106.
  return t < 0 ? 0 : static_cast<uint32_t>(t);
}

// Clears all 32 bytes itself, so the target need not be zeroed. The text gets the 23 bytes from
// offset 1 and the suffix starts at 24; the flags byte at 0 and the suffix bytes a kind does not
// use stay 0.
void PutEntityId(uint8_t* at, const char* text, EntityKind kind, const DescriptorStamp& stamp) {
  std::memset(at, 0, kEntityIdSize);
  platform::PutText(at, 1, 23, text);
  switch (kind) {
    case EntityKind::kDomain:
      Put16(at, 24, stamp.udf_revision);
      Put8(at, 26, stamp.domain_flags);
      break;
    case EntityKind::kUdf:
      Put16(at, 24, stamp.udf_revision);
      Put8(at, 26, kOsClassWindows);
      break;
    case EntityKind::kImplementation:
      // This suffix has no revision in front, so the class sits at 24 and not at 26 as in a UDF
      // identifier.
      Put8(at, 24, kOsClassWindows);
      break;
  }
}

// The 24-byte header and the 32-byte attribute (20 bytes of fields and a 12-byte timestamp) fill
// kCreationTimeEaSpace exactly. Nothing is cleared here, so the space must be zeroed beforehand.
void PutCreationTimeEa(uint8_t* ea, uint32_t creation_time, int32_t zone_bias_seconds) {
  Put32(ea, 16, kNoAttributesLocation);  // implementation attributes
  Put32(ea, 20, kNoAttributesLocation);  // application attributes
  uint8_t* times = ea + 24;
  Put32(times, 0, 5);   // File Times
  Put8(times, 4, 1);    // subtype
  Put32(times, 8, 32);  // attribute length
  Put32(times, 12, 12); // data length: one timestamp
  Put32(times, 16, 1);  // existence: creation time
  MakeUdfTimestamp(times + 20, creation_time, zone_bias_seconds);
}

// Call this last: a later change to the tagged bytes would no longer match the CRC. The length
// includes the tag itself.
bool PutStampedTag(uint8_t* descriptor, uint16_t id, uint32_t location, uint32_t length,
                   const DescriptorStamp& stamp) {
  return MakeDescriptorTag(descriptor, length, id, stamp.tag_version, stamp.tag_serial, location);
}

// The extent's partition number is not recorded, so the field it is written to must tell what the
// block number counts from.
void PutExtentAd(uint8_t* at, const UDF_EXTENT& extent) {
  Put32(at, 0, extent.Length());
  Put32(at, 4, extent.block);
}

bool EncodePrimaryVolume(uint8_t* d, size_t size, uint32_t location,
                         const PrimaryVolumeFields& fields, const DescriptorStamp& stamp) {
  if (size < kVolumeDescriptorSize) return false;
  Put32(d, 16, fields.sequence);
  PutLabel(d + 24, 32, fields.label);
  Put16(d, 56, 1);  // volume sequence number
  Put16(d, 58, 1);  // maximum volume sequence number
  Put16(d, 60, 2);  // interchange level
  Put16(d, 62, 3);  // maximum interchange level
  Put32(d, 64, 1);  // character set list
  Put32(d, 68, 1);  // maximum character set list
  MakeDstringAnsi(d + 72, 128, fields.volume_set_id.c_str(), kCs0Narrow);
  PutCharspec(d + 200);
  PutCharspec(d + 264);
  // The application identifier repeats the implementation's text; the implementation identifier
  // proper follows at 388.
  PutEntityId(d + 344, stamp.implementation_id, EntityKind::kImplementation, stamp);
  MakeUdfTimestamp(d + 376, fields.recording_time, fields.zone_bias);
  PutEntityId(d + 388, stamp.implementation_id, EntityKind::kImplementation, stamp);
  return PutStampedTag(d, kTagPvd, location, kVolumeDescriptorSize, stamp);
}

bool EncodePartition(uint8_t* d, size_t size, uint32_t location, const PartitionFields& fields,
                     const DescriptorStamp& stamp) {
  if (size < kVolumeDescriptorSize) return false;
  Put32(d, 16, fields.sequence);
  Put16(d, 20, 1);  // flags: space allocated
  Put16(d, 22, fields.number);
  PutEntityId(d + 24, fields.contents, EntityKind::kUdf, stamp);
  // This is the unallocated space bitmap entry of the partition header. Skipping an empty extent
  // keeps a leftover block number out of the descriptor.
  if (fields.space_bitmap.Length() != 0) PutExtentAd(d + 64, fields.space_bitmap);
  Put32(d, 184, fields.access_type);
  Put32(d, 188, fields.start);
  Put32(d, 192, fields.length);
  PutEntityId(d + 196, stamp.implementation_id, EntityKind::kImplementation, stamp);
  return PutStampedTag(d, kTagPd, location, kVolumeDescriptorSize, stamp);
}

bool EncodeLogicalVolume(uint8_t* d, size_t size, uint32_t location,
                         const LogicalVolumeFields& fields, const DescriptorStamp& stamp) {
  uint32_t table_length = 0;
  for (const PartitionMapFields& map : fields.maps) table_length += MapSize(map);
  uint32_t length = static_cast<uint32_t>(kLvdMapTableOffset) + table_length;
  // At least 512 bytes are required even when the tagged length is shorter: one physical map gives
  // 440 + 6 = 446. Larger tables raise the requirement.
  if (size < std::max(length, kVolumeDescriptorSize)) return false;
  Put32(d, 16, fields.sequence);
  PutCharspec(d + 20);
  PutLabel(d + 84, 128, fields.label);
  Put32(d, 212, fields.block_size);
  PutEntityId(d + 216, kOstaDomainId, EntityKind::kDomain, stamp);
  ExtentToLongAd(d + 248, &fields.file_set);
  Put32(d, 264, table_length);
  Put32(d, 268, static_cast<uint32_t>(fields.maps.size()));
  PutEntityId(d + 272, stamp.implementation_id, EntityKind::kImplementation, stamp);
  PutExtentAd(d + 432, fields.integrity);
  uint8_t* at = d + kLvdMapTableOffset;
  for (const PartitionMapFields& map : fields.maps) {
    PutPartitionMap(at, map, stamp);
    // Maps differ in size and are packed without gaps, so the position advances by the size of the
    // map just written.
    at += MapSize(map);
  }
  return PutStampedTag(d, kTagLvd, location, length, stamp);
}

bool EncodeUnallocatedSpace(uint8_t* d, size_t size, uint32_t location, uint32_t sequence,
                            const DescriptorStamp& stamp) {
  if (size < kVolumeDescriptorSize) return false;
  Put32(d, 16, sequence);
  Put32(d, 20, 0);  // no allocation descriptors
  // The tag covers only the 16-byte tag, the sequence number and the zero count, 24 bytes in all,
  // although the buffer must hold 512.
  return PutStampedTag(d, kTagUsd, location, 24, stamp);
}

bool EncodeImplementationUse(uint8_t* d, size_t size, uint32_t location,
                             const VolumeInfoFields& fields, const DescriptorStamp& stamp) {
  if (size < kVolumeDescriptorSize) return false;
  Put32(d, 16, fields.sequence);
  PutEntityId(d + 20, kLvInfoId, EntityKind::kUdf, stamp);
  uint8_t* info = d + 52;  // the logical volume information
  PutCharspec(info);
  PutLabel(info + 64, 128, fields.label);
  // The three 36-byte fields lie at 192, 228 and 264 and end at 300, where the identifier begins.
  for (uint32_t i = 0; i < 3; ++i) MakeDstringAnsi(info + 192 + 36 * i, 36, fields.info[i], kCs0Narrow);
  PutEntityId(info + 300, stamp.implementation_id, EntityKind::kImplementation, stamp);
  return PutStampedTag(d, kTagIuvd, location, kVolumeDescriptorSize, stamp);
}

// Has no fields beyond the tag, but all 512 bytes are tagged, so the zeros must already be in
// place.
bool EncodeTerminating(uint8_t* d, size_t size, uint32_t location, const DescriptorStamp& stamp) {
  if (size < kVolumeDescriptorSize) return false;
  return PutStampedTag(d, kTagTd, location, kVolumeDescriptorSize, stamp);
}

uint32_t IntegrityLength(const IntegrityFields& fields) {
  return 80 + 8 * static_cast<uint32_t>(fields.free_blocks.size()) + kLvidImplUseSize;
}

bool EncodeIntegrity(uint8_t* d, size_t size, uint32_t location, const IntegrityFields& fields,
                     const DescriptorStamp& stamp) {
  // The sum is made in 64 bits, so a huge partition count cannot wrap to a small length and pass.
  // Both tables need one entry per partition because a single count describes them.
  if (fields.partition_sizes.size() != fields.free_blocks.size() ||
      80 + 8 * uint64_t{fields.free_blocks.size()} + kLvidImplUseSize > size) {
    return false;
  }
  uint32_t partitions = static_cast<uint32_t>(fields.free_blocks.size());
  uint32_t length = IntegrityLength(fields);
  MakeUdfTimestamp(d + 16, fields.recording_time, fields.zone_bias);
  Put32(d, 28, fields.integrity_type);
  Put64(d, 40, fields.next_unique_id);
  Put32(d, 72, partitions);
  Put32(d, 76, kLvidImplUseSize);
  for (uint32_t i = 0; i < partitions; ++i) {
    Put32(d, 80 + 4 * i, fields.free_blocks[i]);
    // The size table follows the whole free space table, not each entry: with two partitions the
    // free counts are at 80 and 84, the sizes at 88 and 92, and the implementation use at 96.
    Put32(d, 80 + 4 * partitions + 4 * i, fields.partition_sizes[i]);
  }
  uint8_t* use = d + 80 + 8 * partitions;
  PutEntityId(use, stamp.implementation_id, EntityKind::kImplementation, stamp);
  Put32(use, 32, fields.files);
  Put32(use, 36, fields.directories);
  Put16(use, 40, fields.min_read_revision);
  Put16(use, 42, fields.min_write_revision);
  Put16(use, 44, fields.max_write_revision);
  return PutStampedTag(d, kTagLvid, location, length, stamp);
}

bool EncodeFileSet(uint8_t* d, size_t size, uint32_t location, const FileSetFields& fields,
                   const DescriptorStamp& stamp) {
  if (size < kVolumeDescriptorSize) return false;
  MakeUdfTimestamp(d + 16, fields.recording_time, fields.zone_bias);
  Put16(d, 28, 3);  // interchange level
  Put16(d, 30, 3);  // maximum interchange level
  Put32(d, 32, 1);  // character set list
  Put32(d, 36, 1);  // maximum character set list
  Put32(d, 40, 1);  // file set number
  Put32(d, 44, 1);  // file set descriptor number
  PutCharspec(d + 48);
  PutLabel(d + 112, 128, fields.label);
  PutCharspec(d + 240);
  MakeDstringAnsi(d + 304, 32, fields.file_set_id, kCs0Narrow);
  ExtentToLongAd(d + 400, &fields.root_icb);
  PutEntityId(d + 416, kOstaDomainId, EntityKind::kDomain, stamp);
  return PutStampedTag(d, kTagFsd, location, kVolumeDescriptorSize, stamp);
}

// The tag records the location, so an anchor repeated at another block has to be encoded again for
// that block.
bool EncodeAnchor(uint8_t* d, size_t size, uint32_t location, const UDF_EXTENT& main_vds,
                  const UDF_EXTENT& reserve_vds, const DescriptorStamp& stamp) {
  if (size < kVolumeDescriptorSize) return false;
  PutExtentAd(d + 16, main_vds);
  PutExtentAd(d + 24, reserve_vds);
  return PutStampedTag(d, kTagAnchor, location, kVolumeDescriptorSize, stamp);
}

}  // namespace udf
