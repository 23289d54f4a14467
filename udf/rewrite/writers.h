// Descriptor writers of the rewritable formatter: anchors, both volume descriptor sequences, the
// integrity sequence, the file set descriptor sequence and the space bitmap. Each gives the
// shared descriptor encoders what this volume records (revision, tag version, partition map,
// background-format flags), encodes its descriptor in a block buffer and writes it through an
// ExtentFrameList of the volume's extent I/O, so it reaches the medium with its packet (the
// packet's other blocks are read first unless they are known to be unused).
#pragma once

#include <cstdint>

#include "udf/common/volume_writers.h"
#include "udf/rewrite/volume.h"

namespace udf::rewrite {

inline constexpr char kImplementationId[] = "*Vantorix Solutions OUM";
inline constexpr char kFastFormatId[] = "*Vantorix Fast Format00";

void MakeTag(RewriteVolume* v, uint8_t* descriptor, uint16_t id, uint32_t location,
             uint32_t total);
void MakeEntityId(RewriteVolume* v, uint8_t* entity, const char* text, EntityKind kind);
// The volume label (the root node's name), empty when it has none.
std::u16string VolumeLabel(RewriteVolume* v);
// The background format has not yet passed N - 4992.
bool BackgroundFormatIncomplete(const RewriteVolume* v);

// Single descriptors at `offset` of `list` (whose extent begins at `extent`).
bool WritePVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence);
bool WritePD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list, uint32_t offset,
             uint32_t sequence);
bool WriteLVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence);
bool WriteUSD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence);
bool WriteIUVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
               uint32_t offset, uint32_t sequence);
bool WriteIUVD2(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
                uint32_t offset, uint32_t sequence);
bool WriteTD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list, uint32_t offset);
bool Write0s(RewriteVolume* v, ExtentFrameList* list, uint32_t offset);
bool WriteLVID(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
               uint32_t type);
bool WriteFSD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list);

// Whole structures.
bool WriteVDS(RewriteVolume* v, const UDF_EXTENT& extent, bool second_iuvd);
bool WriteLVIS(RewriteVolume* v, const UDF_EXTENT& extent, uint32_t type);
bool WriteAVDP(RewriteVolume* v, uint32_t block, uint32_t kind);
bool WriteFSDS(RewriteVolume* v, const UDF_EXTENT& extent);
bool WriteSBD(RewriteVolume* v, const UDF_EXTENT& extent);
uint64_t TakeUniqueId(RewriteVolume* v);

}  // namespace udf::rewrite
