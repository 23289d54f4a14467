// The system's drivers as the machine loads them: the catalog that oum and quillon-machine hand
// to the machine's boot. On NT 5, in start order: the device driver (boot); the runtime, the CD-ROM class
// with its drive letters and the class hook (system); the device driver manager, the formatter
// host with its control device, the buffer pool, the optical and block I/O layers and the
// formatters (automatic). Each registers itself from its entry.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace console {

// The catalog of the machine's personality (NT 5 unless NT 4 is asked for).
platform::machine::DriverCatalog SystemCatalog(
    platform::machine::Personality personality = platform::machine::Personality::kNt5);

// The drivers the machine's registry names: each service of the system's own drivers whose
// Start is boot, system or automatic and whose image file (ImagePath, relative to the Windows
// folder `windows_folder` unless absolute) is there, with the system's own CD-ROM class driver
// and CD file system (NT 4's recogniser) added; ordered by start type, then the group order
// ("SCSI CDROM Class", "Filter", "Base", "File system", the rest), then tag. Needs the
// kernel's registry. Services without a driver the programs carry (another vendor's, an outside
// build) are left out.
platform::machine::DriverCatalog InstalledCatalog(platform::machine::Personality personality,
                                                  const std::string& windows_folder);

// What the background controller does when a user's session starts, for the programs that boot
// the machine for one command: on every drive of the system writes are enabled, the drive's
// start hold is released and its medium is seen. Only one drive at a time carries a mounted
// volume, so only the drives whose letters `targets` holds mount their media (all drives when
// it is empty), as a program mounts the drive it is about to use.
void StartSession(std::string_view targets = {});
// Makes the drives whose letters `targets` holds the ones that carry mounted volumes: every
// other drive's volume is unmounted, and the named drives' media are seen and mounted.
void UseDrives(std::string_view targets);

// The drive letters (upper case, each once) of the words that begin with a letter and a colon:
// the drives a command line names ("X:", "X:\dir\file", "x:name").
std::string DriveLettersIn(int count, char** words);

// A new session of the machine: no changes found unwritten yet. The boot of the system's drivers
// starts one.
void BeginSession();
// What the background controller does at the end of the user's session, as the machine shuts
// down: every drive is shut down (its volume written back and unmounted) and released, and the
// drives whose changes could not all be written are kept for SessionWriteFailures. On NT the
// system's catalog does it at the shutdown; a Windows 9x machine calls it before its system ends.
void EndSession();

// The drives whose changes could not all be written during the program's session, as the
// session's end (the machine's shutdown) found them in the user notifications: one message per
// drive. A program that ends with any says so and fails.
std::vector<std::string> SessionWriteFailures();
// Says so on `err` ("<program>: <message>") for each, and answers the program's exit code:
// `code`, or 1 when the command succeeded but its changes were not all written.
int ReportSessionWriteFailures(const char* program, std::FILE* err, int code);

}  // namespace console
