// Value tables of the device driver interface, by number.
#include "devices/manager/names.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace edm {
namespace {

// Turns numeric codes into short display text. Most value sets are small arrays of value and name
// pairs that Lookup scans from the front, while command codes index their array directly. Both
// routes fall back to UnknownName, so a number without an entry still yields readable text. The
// tables are constant and hold views of string literals; callers receive their own std::string
// copies.
struct Named {
  unsigned value;
  std::string_view name;
};

// Matching by value allows gaps: in kPeripheralTypes 4 finds "WORM", while 2 has no entry and
// gives "?(2)". The first match wins, so a repeated value would hide the later name.
template <size_t N>
std::string Lookup(const std::array<Named, N>& table, unsigned value) {
  for (const auto& n : table)
    if (n.value == value) return std::string(n.name);
  return UnknownName(value);
}

// Position is the command code: 0 is DIAG, 7 is READ, 31 is CHECKDRIVE. Inserting or reordering a
// name relabels the codes after it.
constexpr std::array<std::string_view, 32> kCommandNames = {
    "DIAG",      "CONFIGFIRST", "CONFIGNEXT", "OPENDRIVE",  "CLOSEDRIVE", "OPENMEDIA",
    "CLOSEMEDIA", "READ",       "WRITE",      "VERIFY",     "BULKERASE",  "PREFORMAT",
    "FORMAT",    "RETENSION",   "ESTIMATE",   "TESTDMA",    "PARTITION",  "SELPARTTN",
    "WRITEFMARK", "REMCAP",     "READPOS",    "REOPENMEDIA", "MOVEMEDIA", "SLOTINFO",
    "SETNAME",   "STEPDOWN",    "CHECKMEDIA", "DRIVEPATH",  "TESTED",     "CLOSESESS",
    "PREVENT",   "CHECKDRIVE"};

constexpr std::array<Named, 8> kSeekModes = {{{0, "ABS"}, {1, "RLBK"}, {2, "RLFM"}, {3, "EOD"},
                                              {4, "BOT"}, {5, "NONE"}, {6, "SESS"}, {7, "ESES"}}};
constexpr std::array<Named, 5> kTaskModes = {
    {{0, "Async"}, {1, "Sync"}, {2, "Sloth"}, {0x80, "No Burst"}, {0x81, "Burst"}}};
constexpr std::array<Named, 3> kAbortTypes = {{{0, "None"}, {1, "Soft"}, {2, "Hard"}}};
constexpr std::array<Named, 4> kAccessModes = {
    {{0, "-"}, {1, "DASD"}, {2, "APPEND"}, {3, "PKT_APPEND"}}};
constexpr std::array<Named, 6> kPeripheralTypes = {{{0, "Hard Disk"}, {1, "Tape"}, {4, "WORM"},
                                                    {5, "CD-ROM"}, {7, "RW Optical"},
                                                    {0x80, "File"}}};
// Values are compared whole, not as bit flags: 3 gives "?(3)", not AC plus Battery.
constexpr std::array<Named, 4> kPowerSources = {
    {{1, "AC"}, {2, "Battery"}, {4, "Dry Battery"}, {8, "Host"}}};
constexpr std::array<Named, 5> kDriveSelects = {{{0, "-"}, {1, "B"}, {2, "C"}, {3, "D"}, {4, "U"}}};

}  // namespace

std::string UnknownName(unsigned value) {
  // With a 32-bit unsigned, the longest text is "?(4294967295)", 13 characters plus the
  // terminator, so it fits.
  char buf[24];
  std::snprintf(buf, sizeof buf, "?(%u)", value);
  return buf;
}

std::string CommandName(uint8_t command) {
  if (command < kCommandNames.size()) return std::string(kCommandNames[command]);
  return UnknownName(command);
}
std::string SeekModeName(uint8_t mode) { return Lookup(kSeekModes, mode); }
std::string TaskModeName(uint8_t mode) { return Lookup(kTaskModes, mode); }
std::string AbortTypeName(uint16_t type) { return Lookup(kAbortTypes, type); }
std::string AccessModeName(uint8_t mode) { return Lookup(kAccessModes, mode); }
std::string PeripheralTypeName(uint8_t type) { return Lookup(kPeripheralTypes, type); }
std::string PowerSourceName(uint8_t source) { return Lookup(kPowerSources, source); }
std::string DriveSelectName(uint8_t select) { return Lookup(kDriveSelects, select); }

}  // namespace edm
