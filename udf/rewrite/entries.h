// File entry and directory writers of the rewritable formatter: the on-disc form of one node of
// the name tree, its File Entry (revisions below 2.00) or Extended File Entry, the allocation
// descriptors of its data with Allocation Extent Descriptors where they do not fit, and for a
// directory its File Identifier Descriptors, embedded in the entry's block when they fit.
//
// A node's entry block is allocated at its first write and kept. Its descriptor blocks (AEDs,
// and a directory's data blocks) are recorded on the node and written anew each time: the old
// ones are given back through the pending frees, which return to the bitmap only after the
// flush that wrote their successors.
#pragma once

#include <cstdint>

#include "udf/common/volume_writers.h"
#include "udf/rewrite/volume.h"

namespace udf::rewrite {

inline constexpr uint32_t kFeHeader = 176;
inline constexpr uint32_t kEfeHeader = 216;
inline constexpr uint32_t kFeEaLength = kCreationTimeEaSpace;

// Bytes of the node's FID (0 for a node without a name); *kind gets the node's kind.
uint32_t FidSize(RewriteVolume* v, NodeId node, uint8_t* kind = nullptr);
// Builds the node's FID at `out` (tag location `location`); a node without a block gets one.
bool MakeFid(RewriteVolume* v, NodeId node, uint8_t* out, uint32_t location, uint32_t* size,
             bool parent);
// Blocks the node's descriptors need (for reservations).
uint32_t FeSize(RewriteVolume* v, NodeId node);
// Writes the node's entry, descriptors and (for a directory) identifiers.
bool WriteFE(RewriteVolume* v, NodeId node);

}  // namespace udf::rewrite
