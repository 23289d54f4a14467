// The Windows 9x system's own CD file system under the IFSMgr stand-in: a read-only ISO 9660
// (and Joliet) reader over the drive's I/O supervisor chain. IFSMgr offers it every volume the
// registered file systems declined; it takes the volume of a CD-ROM, write-once or optical DCB
// whose last session (or, failing that, the first) carries ISO 9660 volume descriptors.
//
//   Reading   IOR_READ requests down the DCB's calldown chain, so the layers in the chain see
//             (and may refuse) every sector it reads; the last session's start comes from a
//             READ TOC pass-through.
//   Volume    open (read access, existing files only), find first/next/close, attributes,
//             directory check, volume query ("CDFS"), free space (none). Changes answer 5.
//   Files     read, seek, close, commit, locks, times (get).
//
// Locking: the volume and handle records have their own lock, never held while a request runs
// down the chain.
#pragma once

#include <cstdint>

#include "platform/vmm/ifsmgr.h"

namespace platform::cdfs {

// The mount routine to give SetCdFileSystem.
int32_t IfsCdMount(vmm::ifs::ioreq* request);
// Forgets every volume and handle (system end).
void ResetIfsCdfs();

}  // namespace platform::cdfs
