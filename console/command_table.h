// The records of every console command, gathered by one explicit table (command_table.cpp) so
// that the set does not depend on the order of static initialisers or on which objects the
// linker keeps.
#pragma once

#include <span>

#include "console/console.h"

namespace console {

// The records each file defines.
extern const std::span<const ConsoleCommand> kBuiltinCommands;  // interpreter.cpp
extern const std::span<const ConsoleCommand> kDriveCommands;    // commands.cpp
extern const std::span<const ConsoleCommand> kStatusCommands;   // status.cpp
extern const std::span<const ConsoleCommand> kImageCommands;    // image.cpp
extern const std::span<const ConsoleCommand> kPmhCommands;      // pmh.cpp
extern const std::span<const ConsoleCommand> kVersionCommands;  // version.cpp

// Every record, in no particular order; the interpreter sorts its table from this.
std::span<const ConsoleCommand* const> AllCommands();

// The start-up step that opens the user-mode API (commands.cpp); false clears the
// drivers-loaded flag.
void StartApi();

}  // namespace console
