// Names of the device driver interface's values as traces show them. A value outside its table
// is shown as "?(n)" with its number.
#pragma once

#include <cstdint>
#include <string>

namespace edm {

// The command's column text ("READ", "CONFIGFIRST", ...), not padded.
std::string CommandName(uint8_t command);
// The seek mode's name for the trace column; the manager's table knows ABS to ESES only.
std::string SeekModeName(uint8_t mode);
std::string TaskModeName(uint8_t mode);
std::string AbortTypeName(uint16_t type);
std::string AccessModeName(uint8_t mode);
std::string PeripheralTypeName(uint8_t type);
std::string PowerSourceName(uint8_t source);
std::string DriveSelectName(uint8_t select);
// "?(n)" for a value outside its table.
std::string UnknownName(unsigned value);

}  // namespace edm
