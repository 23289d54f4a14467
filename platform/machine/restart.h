// What a restart of the machine does before any driver starts: it carries out the file
// operations that programs scheduled for it. On NT the Session Manager's multi-string
// "PendingFileRenameOperations" holds pairs of source and destination ("\??\" before each
// name; an empty destination deletes the source, a folder too when it is empty); on Windows 9x
// the [Rename] section of WININIT.INI in the Windows folder holds destination=source lines
// ("NUL" deletes), after which the file is kept as WININIT.BAK. Each operation is tried once,
// in order; the list is then cleared.
#pragma once

#include <string>
#include <vector>

#include "platform/machine/machine_file.h"

namespace platform::machine {

// Needs the kernel's registry; `windows` is the Windows folder (host path) whose WININIT.INI a
// Windows 9x machine reads. Answers a line for each operation that could not be carried out.
std::vector<std::string> CarryOutPendingOperations(Personality personality, const std::string& windows);

}  // namespace platform::machine
