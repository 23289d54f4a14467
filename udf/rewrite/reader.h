// Readers of the on-disc descriptors of a rewritable volume: anchors, the volume descriptor
// sequence with its partition maps, the integrity sequence, the file set, the root entry, the
// space bitmap and the sparing tables. Every tag passes the library's tag check at the block it
// was read from; every count read from the medium is checked before it indexes anything.
#pragma once

#include <cstdint>

#include "udf/rewrite/volume.h"

namespace udf::rewrite {

// The tag check of this formatter: the library's full check, plus the descriptor version the
// volume learned from its first valid tag (a tag of the other version is refused).
bool CheckTag(RewriteVolume* v, const uint8_t* descriptor, size_t length, uint16_t expected_id,
              uint32_t expected_location, uint16_t* id = nullptr);

// Reads the anchor at `block`; takes both sequence extents and the tag serial.
bool ReadAnchor(RewriteVolume* v, uint32_t block, uint8_t* buffer);
// Whether `block` holds an anchor (nothing of the volume is learned from it).
bool HasAnchorAt(RewriteVolume* v, uint32_t block);
// Reads a volume descriptor sequence or integrity sequence (absolute extent) up to its
// terminating descriptor, dispatching every descriptor.
bool ReadVolumeSequence(RewriteVolume* v, const UDF_EXTENT& extent, uint8_t* buffer);
// Reads the file set descriptor (partition-relative extent).
bool ReadFileSet(RewriteVolume* v, uint8_t* buffer);
// Creates the name tree with its root and reads the root directory's entry and names.
bool ReadRootEntry(RewriteVolume* v);
// Reads a node's file entry into the tree; a directory's identifiers become its children.
bool ReadNodeEntry(RewriteVolume* v, NodeId node, const UDF_EXTENT& icb);
bool ReadSpaceBitmap(RewriteVolume* v);
bool ReadSparingTables(RewriteVolume* v);
// Makes foreign volumes whose writer is on the revision's exclusion list read-only.
void CheckExcludedWriter(RewriteVolume* v, const uint8_t* entity);

}  // namespace udf::rewrite
