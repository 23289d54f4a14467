// The system's drivers as the machine loads them: the catalog that oum and quillon-machine hand
// to the machine's boot. In start order: the device driver (boot); the runtime, the CD-ROM class
// with its drive letters and the class hook (system); the device driver manager, the formatter
// host with its control device, the buffer pool, the optical and block I/O layers and the
// formatters (automatic). Each registers itself from its entry.
#pragma once

#include "platform/machine/machine.h"

namespace console {

platform::machine::DriverCatalog SystemCatalog();

// What the background controller does when a user's session starts, for the programs that boot
// the machine for one command: on every drive of the system writes are enabled and the drive's
// start hold is released, so that its worker mounts, flushes and rewinds.
void StartSession();

}  // namespace console
