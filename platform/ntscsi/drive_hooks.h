// The machine's drive hooks for the storage stack: each drive of the machine file becomes an
// emulated (or real) SCSI target behind the port driver, with its own device stack, before the
// drivers load; the hooks take them down again after the drivers have unloaded.
#pragma once

#include "platform/machine/machine.h"

namespace platform::ntscsi {

// Drives are numbered as SCSI targets 0, 1, ... on port 0 in the machine file's order.
machine::DriveHooks StorageDriveHooks();

}  // namespace platform::ntscsi
