// The file handlers the compression formatter puts into slots 18 to 27 and 29 to 39 of a
// drive's operation table: names from the directory tree, contents as runs of the log stream,
// every change made in memory and kept by checkpoints and timed records. File ids are the item
// indices of the files.
#pragma once

#include "host/op_table.h"

namespace cofs {

// Fills the file and media slots of `table` with the handlers.
void InstallFileHandlers(host::DriveOpTable* table);

// The largest size a file of the compressed volume may have (below 2 GiB).
inline constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;

}  // namespace cofs
