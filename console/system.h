// The system's drivers as the machine loads them: the catalog that oum and quillon-machine hand
// to the machine's boot. In start order: the device driver (boot); the runtime, the CD-ROM class
// with its drive letters and the class hook (system); the device driver manager, the formatter
// host with its control device, the buffer pool, the optical and block I/O layers and the
// formatters (automatic). Each registers itself from its entry.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace console {

platform::machine::DriverCatalog SystemCatalog();

// What the background controller does when a user's session starts, for the programs that boot
// the machine for one command: on every drive of the system writes are enabled and the drive's
// start hold is released, so that its worker mounts, flushes and rewinds.
void StartSession();

// The drives whose changes could not all be written during the program's session, as the
// session's end (the machine's shutdown) found them in the user notifications: one message per
// drive. A program that ends with any says so and fails.
std::vector<std::string> SessionWriteFailures();
// Says so on `err` ("<program>: <message>") for each, and answers the program's exit code:
// `code`, or 1 when the command succeeded but its changes were not all written.
int ReportSessionWriteFailures(const char* program, std::FILE* err, int code);

}  // namespace console
