// VERSION: the file versions of the system's installed files in the Windows and system
// directories of the machine.
#pragma once

#include <string>

namespace console {

// The machine's Windows and system directories (host paths); the program sets them from the
// machine's folder.
void SetVersionDirectories(const std::string& windows, const std::string& system);

}  // namespace console
