// The one table of console commands.
#include "console/command_table.h"

#include <vector>

namespace console {

// Gathers pointers to the records of six groups on the first call; later calls return a view of
// the same static vector, which stays valid.
std::span<const ConsoleCommand* const> AllCommands() {
  static const std::vector<const ConsoleCommand*> all = [] {
    std::vector<const ConsoleCommand*> v;
    for (auto group : {kBuiltinCommands, kDriveCommands, kStatusCommands, kImageCommands, kPmhCommands,
                       kVersionCommands})
      for (const ConsoleCommand& c : group) v.push_back(&c);
    return v;
  }();
  return all;
}

}  // namespace console
