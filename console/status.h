// The names of the status and capability bits, and the STATUS report.
#pragma once

#include <cstdint>
#include <string>

namespace console {

enum class FlagTable { kCaps, kStatus1, kStatus2, kStatus3, kFormatCaps };

// Prints the names of the table's entries whose bits are all set, three to a line, each
// followed by a blank; returns the number printed (the caller ends the last line).
int PrintFlagNames(FlagTable table, int64_t value);
// Decimal with thousands separators and " bytes", or in KB from 2^32 on.
std::string FormatSize(uint64_t value);

}  // namespace console
