// Encoders of the volume descriptors both UDF formatters record: the descriptor tag, entity
// identifiers, the primary, partition, logical volume, unallocated space, implementation use
// and terminating descriptors, the integrity descriptor with its implementation use, the file
// set descriptor and the anchor. Each fills a zeroed buffer at fixed offsets from a small record
// of field values and tags it; what differs between the formatters (revision, tag version and
// serial, implementation identifier, partition maps, domain flags) comes in through the records,
// and where the bytes go is left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "udf/common/primitives.h"

namespace udf {

inline constexpr uint32_t kEntityIdSize = 32;
inline constexpr uint32_t kVolumeDescriptorSize = 512;  // tagged length of the fixed descriptors
inline constexpr uint32_t kLvidImplUseSize = 46;
inline constexpr uint8_t kOsClassWindows = 5;
inline constexpr char kOstaCharsetInfo[] = "OSTA Compressed Unicode";
inline constexpr char kOstaDomainId[] = "*OSTA UDF Compliant";
inline constexpr char kLvInfoId[] = "*UDF LV Info";
inline constexpr char kVirtualPartitionId[] = "*UDF Virtual Partition";
inline constexpr char kSparablePartitionId[] = "*UDF Sparable Partition";

// Local time as volumes record it: seconds since 1970 of the local wall clock.
uint32_t TimeLocalUnix();

// The suffix an entity identifier carries: the domain's revision and flags, a UDF identifier's
// revision and operating system class, or an implementation's operating system class.
enum class EntityKind { kDomain = 0, kUdf = 1, kImplementation = 2 };

// How one volume stamps every descriptor it records.
struct DescriptorStamp {
  uint16_t tag_version = 2;
  uint16_t tag_serial = 0;
  uint16_t udf_revision = 0x0150;
  uint8_t domain_flags = 0;  // suffix byte of the domain identifier
  const char* implementation_id = "";
};

// Fills the 32-byte entity identifier at `at`.
void PutEntityId(uint8_t* at, const char* text, EntityKind kind, const DescriptorStamp& stamp);
// Tags a descriptor of `length` bytes recorded at `location` with the stamp's version and serial.
bool PutStampedTag(uint8_t* descriptor, uint16_t id, uint32_t location, uint32_t length,
                   const DescriptorStamp& stamp);
void PutExtentAd(uint8_t* at, const UDF_EXTENT& extent);

// The extended attribute space both formatters give a File Entry: the header (its tag is added
// when the entry is written) and one File Times attribute holding the creation time. No
// implementation or application attributes follow, which the header says with locations beyond
// the space (a location inside it would name attributes that readers and writers then look for
// in the bytes after the space).
inline constexpr uint32_t kCreationTimeEaSpace = 56;
inline constexpr uint32_t kNoAttributesLocation = 0xFFFFFFFFu;
void PutCreationTimeEa(uint8_t* ea, uint32_t creation_time, int32_t zone_bias_seconds);

// Every encoder below expects a zeroed buffer of `size` bytes and returns false, writing
// nothing, when the descriptor does not fit it.

struct PrimaryVolumeFields {
  uint32_t sequence = 0;
  std::u16string label;
  std::string volume_set_id;  // 8-bit text
  uint32_t recording_time = 0;
  int32_t zone_bias = 0;
};
bool EncodePrimaryVolume(uint8_t* d, size_t size, uint32_t location,
                         const PrimaryVolumeFields& fields, const DescriptorStamp& stamp);

struct PartitionFields {
  uint32_t sequence = 0;
  uint16_t number = 0;
  const char* contents = "+NSR02";
  UDF_EXTENT space_bitmap;  // length 0: none
  uint32_t access_type = 0;
  uint32_t start = 0;
  uint32_t length = 0;
};
bool EncodePartition(uint8_t* d, size_t size, uint32_t location, const PartitionFields& fields,
                     const DescriptorStamp& stamp);

enum class MapKind { kPhysical, kVirtual, kSparable };
struct PartitionMapFields {
  MapKind kind = MapKind::kPhysical;
  uint16_t partition = 0;
  uint16_t packet_length = 0;           // sparable
  uint32_t table_size = 0;              // sparable: bytes of each sparing table
  std::vector<uint32_t> table_blocks;   // sparable: where the tables are (at most 4)
};
struct LogicalVolumeFields {
  uint32_t sequence = 0;
  std::u16string label;
  uint32_t block_size = 2048;
  UDF_EXTENT file_set;
  UDF_EXTENT integrity;
  std::vector<PartitionMapFields> maps;
};
bool EncodeLogicalVolume(uint8_t* d, size_t size, uint32_t location,
                         const LogicalVolumeFields& fields, const DescriptorStamp& stamp);

bool EncodeUnallocatedSpace(uint8_t* d, size_t size, uint32_t location, uint32_t sequence,
                            const DescriptorStamp& stamp);

struct VolumeInfoFields {
  uint32_t sequence = 0;
  std::u16string label;
  const char* info[3] = {"", "", ""};  // three lines of 8-bit text about the implementation
};
bool EncodeImplementationUse(uint8_t* d, size_t size, uint32_t location,
                             const VolumeInfoFields& fields, const DescriptorStamp& stamp);

bool EncodeTerminating(uint8_t* d, size_t size, uint32_t location, const DescriptorStamp& stamp);

struct IntegrityFields {
  uint32_t recording_time = 0;
  int32_t zone_bias = 0;
  uint32_t integrity_type = 0;
  uint64_t next_unique_id = 0;
  std::vector<uint32_t> free_blocks;      // one per partition
  std::vector<uint32_t> partition_sizes;  // one per partition
  uint32_t files = 0;
  uint32_t directories = 0;
  uint16_t min_read_revision = 0;
  uint16_t min_write_revision = 0;
  uint16_t max_write_revision = 0;
};
// Tagged length: 80 + 8 per partition + the implementation use.
uint32_t IntegrityLength(const IntegrityFields& fields);
bool EncodeIntegrity(uint8_t* d, size_t size, uint32_t location, const IntegrityFields& fields,
                     const DescriptorStamp& stamp);

struct FileSetFields {
  uint32_t recording_time = 0;
  int32_t zone_bias = 0;
  std::u16string label;
  const char* file_set_id = "";
  UDF_EXTENT root_icb;
};
bool EncodeFileSet(uint8_t* d, size_t size, uint32_t location, const FileSetFields& fields,
                   const DescriptorStamp& stamp);

bool EncodeAnchor(uint8_t* d, size_t size, uint32_t location, const UDF_EXTENT& main_vds,
                  const UDF_EXTENT& reserve_vds, const DescriptorStamp& stamp);

}  // namespace udf
