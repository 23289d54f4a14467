// Checked readers of the on-disc descriptors both UDF formatters share: the descriptor tag (one
// checking path for every tagged descriptor), allocation descriptor areas and their chains of
// allocation extent descriptors, file identifier descriptors and the fixed part of file entries.
// Everything here reads bytes from a medium and so trusts none of them: each length and count is
// checked against the buffer it indexes before it is used, and chains are walked with bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "udf/common/primitives.h"

namespace udf {

// ---- Descriptor tag (16 bytes at the start of every tagged descriptor) ----
inline constexpr uint32_t kTagSize = 16;
namespace tag_off {
inline constexpr size_t kIdentifier = 0;   // u16
inline constexpr size_t kVersion = 2;      // u16
inline constexpr size_t kChecksum = 4;     // u8
inline constexpr size_t kSerial = 6;       // u16
inline constexpr size_t kCrc = 8;          // u16
inline constexpr size_t kCrcLength = 10;   // u16
inline constexpr size_t kLocation = 12;    // u32
}  // namespace tag_off

enum TagId : uint16_t {
  kTagPvd = 1, kTagAnchor = 2, kTagVdp = 3, kTagIuvd = 4, kTagPd = 5, kTagLvd = 6, kTagUsd = 7,
  kTagTd = 8, kTagLvid = 9, kTagFsd = 256, kTagFid = 257, kTagAed = 258, kTagIe = 259,
  kTagTe = 260, kTagFe = 261, kTagEahd = 262, kTagUse = 263, kTagSbd = 264, kTagPie = 265,
  kTagEfe = 266,
};

enum class TagStatus {
  kOk,
  kTooShort,        // the buffer cannot hold a tag
  kWrongId,         // not the identifier the caller expects
  kBadVersion,      // descriptor version other than 2 or 3
  kBadChecksum,
  kWrongLocation,   // the tag names another block than the one it was read from
  kBadCrcLength,    // the CRC would cover bytes beyond the buffer
  kBadCrc,
};

struct TagCheck {
  uint16_t expected_id = 0;             // 0: any identifier
  uint32_t expected_location = 0;
  bool accept_other_location = false;   // implementations known to write wrong locations
};

// Checks a tag and the CRC of the descriptor bytes it covers, all within `length` bytes.
// On success *id and *version (when given) get the tag's identifier and version.
TagStatus CheckDescriptorTag(const uint8_t* descriptor, size_t length, const TagCheck& check,
                             uint16_t* id = nullptr, uint16_t* version = nullptr);
const char* TagStatusText(TagStatus status);

// Fills the tag of a descriptor of `length` bytes (CRC over length - 16 bytes, checksum last).
// False when the length is below 16 or its CRC length would not fit 16 bits.
bool MakeDescriptorTag(uint8_t* descriptor, size_t length, uint16_t id, uint16_t version,
                       uint16_t serial, uint32_t location);

// ---- Allocation descriptors ----
// Parses the allocation descriptor area [area, area + length) of allocation type `ad_type`
// (0 short_ad, 1 long_ad, 2 ext_ad, 3 data embedded in the entry) and appends one node per
// descriptor to *chain. Short_ads take `partition` as their reference. A descriptor of length 0
// ends the area; a trailing part too short for a whole descriptor is refused. Embedded data
// becomes one extent of reference -2 holding a copy of the bytes. False (chain unchanged) for an
// unknown type or when memory runs out.
bool ParseAllocationDescriptors(const uint8_t* area, size_t length, uint32_t ad_type,
                                int16_t partition, UDF_EXTENT_NODE** chain);

// Reads the block of a continuation extent into `buffer` (block size bytes). False on error.
using AedReader = std::function<bool(const UDF_EXTENT& where, uint8_t* buffer)>;

inline constexpr uint32_t kMaxAedChain = 4096;  // continuation descriptors per allocation

// Replaces every continuation extent (type 3) of *chain by the descriptors of the Allocation
// Extent Descriptor it names, read with `reader`, repeating until none is left. Each AED must
// pass the tag check (identifier 258 at its block) and its L_AD must fit the block. A chain
// that names the same AED twice or more than kMaxAedChain of them is refused. `visit` (when
// given) learns each AED block in the order read. On failure the chain keeps what it had.
bool ResolveAllocationChain(UDF_EXTENT_NODE** chain, uint32_t ad_type, int16_t partition,
                            uint32_t block_size, const AedReader& reader,
                            const std::function<void(uint32_t block)>& visit = nullptr);

// ---- Names read from a medium ----
inline constexpr uint32_t kMaxNameChars = 254;
// Converts a d-string name (compression id byte, then characters) of `length` bytes into a
// NUL-terminated UTF-16 name in out[0..kMaxNameChars]. Names that are empty after conversion,
// "." or "..", or that use another compression id, are refused; '/', '\' and NUL inside a name
// become '_'. Returns the name's length in characters, or -1 when refused.
int32_t DecodeDiscName(const uint8_t* bytes, size_t length, char16_t* out);

// ---- File identifier descriptor ----
struct FileIdentifier {
  uint8_t characteristics = 0;   // bit 0 hidden, 1 directory, 2 deleted, 3 parent
  UDF_EXTENT icb;                // from the ICB long_ad
  uint16_t impl_use_length = 0;
  uint8_t name_length = 0;       // L_FI
  uint32_t size = 0;             // bytes the descriptor occupies, padding included
  int32_t name_chars = -1;       // -1: no usable name (parent, deleted, refused)
  char16_t name[kMaxNameChars + 1] = {};
};
// Parses the descriptor at `bytes` with `available` bytes readable; the tag must pass `check`.
// False when the tag fails or the descriptor's fields run beyond the available bytes.
bool ParseFileIdentifier(const uint8_t* bytes, size_t available, const TagCheck& check,
                         FileIdentifier* fid, TagStatus* status = nullptr);

// ---- File entry and extended file entry (the fixed part) ----
struct FileEntryLayout {
  uint16_t tag_id = 0;           // 261 or 266
  uint8_t file_type = 0;         // ICB tag file type (4 directory, 5 file, 249 real-time file)
  uint16_t icb_flags = 0;        // bits 0-2 allocation type
  uint32_t permissions = 0;
  uint64_t information_length = 0;
  uint64_t unique_id = 0;
  size_t modification_time = 0;  // offset of the modification timestamp
  size_t creation_time = 0;      // offset of the creation timestamp (extended entries), else 0
  size_t impl_id = 0;            // offset of the implementation identifier
  uint32_t ea_length = 0;        // L_EA
  uint32_t ad_length = 0;        // L_AD
  size_t ea_offset = 0;          // first extended attribute byte
  size_t ad_offset = 0;          // first allocation descriptor byte
  uint32_t AdType() const { return icb_flags & 7u; }
};
// Reads the fixed part of a file entry (261) or extended file entry (266) of `length` bytes and
// checks that its extended attributes and allocation descriptors lie within those bytes.
bool ParseFileEntry(const uint8_t* bytes, size_t length, const TagCheck& check,
                    FileEntryLayout* entry, TagStatus* status = nullptr);

// ---- Logical volume descriptor: partition maps ----
struct PartitionMap {
  uint8_t type = 0;    // 1 physical, 2 by identifier (virtual, sparable, metadata)
  uint8_t length = 0;  // bytes of the map (6 for type 1, 64 for type 2)
  size_t offset = 0;   // offset of the map in the descriptor
};
inline constexpr uint32_t kMaxPartitionMaps = 64;
inline constexpr size_t kLvdMapTableOffset = 440;
// Walks the partition map table of a logical volume descriptor of `length` bytes: MT_L (byte
// 264) must lie within the descriptor, N_PM (byte 268) is at most max_maps, and every map is at
// least 2 bytes long and lies within MT_L. The tag is checked by the caller.
bool ParsePartitionMaps(const uint8_t* lvd, size_t length, PartitionMap* maps, uint32_t max_maps,
                        uint32_t* count);

// ---- Logical volume integrity descriptor ----
struct IntegrityLayout {
  uint32_t integrity_type = 0;
  uint32_t partitions = 0;        // N_P
  uint32_t impl_use_length = 0;   // L_IU
  size_t free_space_table = 0;    // N_P u32 free block counts
  size_t size_table = 0;          // N_P u32 partition sizes
  size_t impl_use = 0;            // L_IU bytes
};
// Checks that the tables of N_P entries and the implementation use of L_IU bytes lie within
// the `length` bytes of the descriptor.
bool ParseIntegrityDescriptor(const uint8_t* lvid, size_t length, IntegrityLayout* layout);

}  // namespace udf
