// DUMPPMH: the physical media header of a QIC floppy-interface tape, and its pieces that tests
// check on their own.
#pragma once

#include <cstdint>
#include <string>

namespace console {

// "part of whole" as a percentage, truncated: "0.350", "33.33", "100.00", "*****" or empty.
std::string PercentText(uint32_t part, uint32_t whole);
const char* CartridgeType(int format_code, int tracks, int segments_per_track);

}  // namespace console
