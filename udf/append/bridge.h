// The append-only formatter's side of the ISO 9660 bridge: its volume object seen through the
// bridge's interface. Bridge blocks and anchors are taken at the append point through the
// allocator and written through the volume's block target; the append address is adopted from
// the drive through the file operations.
#pragma once

#include "udf/append/files.h"
#include "udf/append/volume.h"
#include "udf/common/namespace.h"

namespace udf::append {

// Writes the ISO 9660 view of the volume's name tree from the volume's session start (which is
// also its next writable block). True when the whole bridge, with the anchors at +256 and +512,
// is written.
bool WriteBridgeSession(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns);

}  // namespace udf::append
