// The kernel services a file system stands on, beside the kernel core of platform/nt.
//
//   fsrtl.h     File-system statuses; ExRaiseStatus (a C++ exception carrying the status) and
//               FsRtlTryRequest, which turns a raise into the request's status at its top
//               level; the thread's top-level request; posting requests to worker threads;
//               share access; DOS wildcard matching and 8.3/OEM and long-name legality.
//   filelock.h  The byte-range lock package (lock-control requests, read/write checks, fast
//               lock and unlock, waiting locks).
//   notify.h    The change-notify package (pending directory-change requests, reports,
//               cleanup).
//   volume.h    VPBs; file-system registration; mounting a volume on a storage device on its
//               first open (IRP_MN_MOUNT_VOLUME to the registered file systems in order);
//               verification (DO_VERIFY_VOLUME, STATUS_VERIFY_REQUIRED, IRP_MN_VERIFY_VOLUME);
//               IoCreateVolumeFile, the create path that opens "\??\X:\path" on the mounted
//               volume with the rest of the name in the file object.
//   fileio.h    The I/O manager's file requests: opens with related file objects and create
//               flags, stream file objects, read, write, flush, information, directory,
//               notify, volume-information and lock requests on open files.
//   cache.h     The Cache Manager: shared cache maps over the files' data segments
//               (platform/nt/section.h, shared with mapped views), cached copy reads and writes
//               and MDL transfers whose absent and dirty pages travel as paging requests back
//               into the file system, file sizes, flush, purge, teardown, and the lazy writer on
//               the current clock.
//   fastio.h    The common FCB header and the fast cached paths FsRtlCopyRead/FsRtlCopyWrite.
//   oplock.h    The oplock package (requests, breaks, acknowledgements, waiting operations).
//
// Not modelled: read-ahead, processes (byte-range locks belong to a file object and a key) and
// the RAW file system (an open of a device no file system recognises opens the device itself).
#pragma once

#include "platform/ntfs/cache.h"
#include "platform/ntfs/fastio.h"
#include "platform/ntfs/fileio.h"
#include "platform/ntfs/filelock.h"
#include "platform/ntfs/fsrtl.h"
#include "platform/ntfs/notify.h"
#include "platform/ntfs/oplock.h"
#include "platform/ntfs/volume.h"
