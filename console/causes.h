// Why a drive command failed, where the console can tell it from the drive's status: the line
// printed under the command's error. Each cause is read from what the drive reported before the
// command ran, so a command that changed the status does not hide what stood in its way.
#pragma once

#include <cstdint>
#include <string>

namespace console {

struct DriveSnapshot {
  char drive = 0;
  bool read = false;     // the status words could be read
  uint64_t status1 = 0;
  uint32_t status2 = 0;
  uint32_t status3 = 0;
  uint32_t blocks = 0;   // the medium's blocks (the end of its data), 0 when not known
  std::string mounted_elsewhere;  // the other drives that carry a mounted volume ("R:")
};

DriveSnapshot Snapshot(char drive);

// Why nothing can be written on the drive's medium, or "" when it can (or nothing is known).
std::string ReadOnlyCause(const DriveSnapshot& before);
// Why a FORMAT with `op_flags` failed with `result`, or "".
std::string FormatFailureCause(const DriveSnapshot& before, uint16_t op_flags, int result);
// Why another operation failed with `result`, or "".
std::string OperationFailureCause(const DriveSnapshot& before, int result);

}  // namespace console
