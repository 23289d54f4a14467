// The volume-level descriptors of the append-only formatter and the identifier conventions
// every descriptor this system writes follows: tag version and serial, entity identifier
// suffixes, the implementation identifier, the implementation-use texts and the integrity
// descriptor's implementation use. Each writer builds one zeroed block and writes it through
// the volume's block target; offsets count bytes inside the target extent.
#pragma once

#include <cstdint>

#include "udf/append/volume.h"

namespace udf::append {

inline constexpr const char* kImplementationId = "*Vantorix Solutions OUM";
inline constexpr const char* kDomainId = "*OSTA UDF Compliant";
inline constexpr const char* kVirtualPartitionId = "*UDF Virtual Partition";
inline constexpr const char* kLvInfoId = "*UDF LV Info";
inline constexpr const char* kVatId = "*UDF Virtual Alloc Tbl";
inline constexpr const char* kNsr02 = "+NSR02";
inline constexpr const char* kFileSetId = "UDF Quillon";
inline constexpr const char* kLvInfo1 = "Quillon 5.0.1";
inline constexpr const char* kLvInfo2 = "1.04.08a";
inline constexpr const char* kLvInfo3 = "support@quillon.example";

enum class EntityKind { kDomain = 0, kUdf = 1, kImplementation = 2 };

inline constexpr uint32_t kEntityIdSize = 32;
inline constexpr uint32_t kLvidSize = 142;
inline constexpr uint32_t kLvidImplUseSize = 46;
inline constexpr uint32_t kLvdSize = 510;
inline constexpr uint32_t kVdsBytes = 32768;  // each sequence extent

// Local time as the volume records it (seconds since 1970 of the local wall clock).
uint32_t TimeLocalUnix();

// Fills the 16-byte tag of a descriptor of `length` bytes at `location`.
void MakeDescriptorTag(FormatterVolume* volume, uint8_t* descriptor, uint16_t id,
                       uint32_t location, uint32_t length);
void MakeEntityId(FormatterVolume* volume, uint8_t* entity_id, const char* text, EntityKind kind);

bool WritePVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence);
bool WritePD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
             uint32_t sequence);
bool WriteLVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence);
bool WriteUSD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence);
bool WriteIUVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
               uint32_t sequence);
bool WriteTD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset);
bool Write0s(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
             uint32_t count, uint32_t usage);
bool WriteVDS(FormatterVolume* volume, const UDF_EXTENT& extent);
bool WriteLVID(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
               uint32_t integrity_type);
bool WriteLVIS(FormatterVolume* volume, uint32_t integrity_type);
void MarkModified(FormatterVolume* volume);
bool WriteAVDPs(FormatterVolume* volume, uint32_t first_block, uint32_t usage, uint32_t count);
bool WriteFSD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t usage);
bool WriteFSDS(FormatterVolume* volume, bool at_format);
bool WriteFsdIfDirty(FormatterVolume* volume);
uint64_t TakeUniqueId(FormatterVolume* volume);

// Writes one block of `extent` at byte `offset` (which must be block aligned) and advances the
// offset by a block.
bool WriteExtentBlock(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
                      const uint8_t* block, uint32_t usage);

}  // namespace udf::append
