// The volume-level descriptors of the append-only formatter: what this volume puts into the
// shared descriptor encoders (tag version and serial, revision, implementation identifier and
// texts, partition maps, integrity tables) and how the blocks reach the volume's block target.
// Each writer encodes one zeroed block; offsets count bytes inside the target extent.
#pragma once

#include <cstdint>

#include "udf/append/volume.h"
#include "udf/common/volume_writers.h"

namespace udf::append {

inline constexpr const char* kImplementationId = "*Vantorix Solutions OUM";
inline constexpr const char* kVatId = "*UDF Virtual Alloc Tbl";
inline constexpr const char* kNsr02 = "+NSR02";
inline constexpr const char* kFileSetId = "UDF Quillon";
inline constexpr const char* kLvInfo1 = "Quillon 5.0.1";
inline constexpr const char* kLvInfo2 = "1.04.08a";
inline constexpr const char* kLvInfo3 = "support@quillon.example";

inline constexpr uint32_t kLvidSize = 80 + 2 * 8 + kLvidImplUseSize;  // two partitions
inline constexpr uint32_t kLvdSize = 440 + 6 + 64;  // physical and virtual partition maps
inline constexpr uint32_t kVdsBytes = 32768;  // each sequence extent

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
