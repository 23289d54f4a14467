// The system's drivers as the machine loads them: the catalog that oum and quillon-machine hand
// to the machine's boot. On NT 5, in start order: the device driver (boot); the runtime, the CD-ROM class
// with its drive letters and the class hook (system); the device driver manager, the formatter
// host with its control device, the buffer pool, the optical and block I/O layers and the
// formatters (automatic). Each registers itself from its entry.
#pragma once

#include "platform/machine/machine.h"

namespace console {

// The catalog of the machine's personality (NT 5 unless NT 4 is asked for).
platform::machine::DriverCatalog SystemCatalog(
    platform::machine::Personality personality = platform::machine::Personality::kNt5);

// What the background controller does when a user's session starts, for the programs that boot
// the machine for one command: on every drive of the system writes are enabled and the drive's
// start hold is released, so that its worker mounts, flushes and rewinds.
void StartSession();

}  // namespace console
