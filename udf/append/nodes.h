// Writing the name tree's changed nodes: a File Entry per node (with a File Times extended
// attribute holding the creation time), and for a directory the File Identifier Descriptors of
// its children, embedded in the entry when they fit, else in data blocks of the virtual
// partition, with allocation extent descriptors when the long_ads overflow the entry.
// Rewriting a node allocates new blocks at the write point and remaps its virtual blocks in the
// VAT; parents and their descriptors stay as they are. The virtual blocks of a node's data
// blocks and allocation extent descriptors are kept in its AED block list and reused by its
// next write, so that the VAT grows only when the node needs more blocks than before.
//
// Locking: WriteDirtyNodes runs under the volume lock; the name tree's own lock guards its
// dirty list and nodes (taken inside each namespace call).
#pragma once

#include <cstdint>

#include "udf/append/volume.h"
#include "udf/common/volume_writers.h"
#include "udf/common/namespace.h"

namespace udf::append {

inline constexpr uint32_t kEaLength = kCreationTimeEaSpace;  // header + File Times attribute
inline constexpr uint32_t kEntryHeaderBytes = 232; // fixed part + extended attributes
inline constexpr uint32_t kFidFixedSize = 38;
inline constexpr uint16_t kPermissionsWritable = 0x3DEF;
inline constexpr uint16_t kPermissionsReadOnly = 0x35AD;
inline constexpr uint8_t kFileTypeFile = 5;

// Bytes the node's identifier descriptor takes (0 for a node without a name).
uint32_t FidSize(UdfNamespace* ns, NodeId node);
// Builds the descriptor of `node` (or, with `parent_entry`, the parent entry naming `node`)
// at `out`, tagged for virtual block `location`. *size gets its bytes.
bool BuildFid(FormatterVolume* volume, UdfNamespace* ns, NodeId node, uint8_t* out,
              uint32_t location, uint32_t* size, bool parent_entry);
// Bytes of a directory's descriptors (parent entry included) and the link count its entry has.
bool DirectorySize(UdfNamespace* ns, NodeId directory, uint64_t* bytes, uint16_t* links);
// Blocks a rewrite of the node takes.
uint32_t NodeWriteBlocks(FormatterVolume* volume, UdfNamespace* ns, NodeId node);
bool WriteNode(FormatterVolume* volume, UdfNamespace* ns, NodeId node, uint32_t* blocks);
// Writes every changed node, the deepest first; stops at the first failure.
bool WriteDirtyNodes(FormatterVolume* volume, UdfNamespace* ns);

}  // namespace udf::append
