// The write side of a mounted rewritable volume as the mount wires it: the format run from a
// mount request (physical preparation, defect hand-over, revision, layout), the write-error
// recovery pass over the extent I/O's parked packets, the Non-Allocatable Space bookkeeping,
// the background-format progress record, the sparing tables of the flush and the background
// format's close.
#pragma once

#include <cstdint>

#include "host/op_table.h"
#include "udf/rewrite/volume.h"

namespace udf::rewrite {

// Gives a new volume its recovery pass, its Non-Allocatable Space bookkeeping and the
// background-format progress record; called once the volume has its extent I/O.
void InstallWriteSide(RewriteVolume* v);

// The format of a mount request (OPF_FORMAT, OPF_FULL): clears OPF_FULL once the medium was
// prepared. True when the new volume was written.
bool FormatForMount(RewriteVolume* v, host::DriveHandle drive, const char16_t* label,
                    uint32_t* flags, uint32_t data_length, const void* data);

// Closes the writable session at an unmount that asks for it; the volume's full-format byte is
// raised while the close runs. False when the medium cannot be written or the close failed.
bool CloseSessionAtUnmount(RewriteVolume* v, host::DriveHandle drive, uint32_t flags);

// Writes the sparing tables when they changed (the flush's part).
bool WriteSparingTablesOf(RewriteVolume* v);

// The background format has ended: its record is cleared, the outer anchors written and, with
// `close_disc`, the disc closed. True when both anchors were written.
bool BgFormatCloseVolume(RewriteVolume* v, bool close_disc);

}  // namespace udf::rewrite
