/*
 * Narrows a 32-bit exit code to 0 to 125, 200 to 251, 254 or 255, taking the first range that
 * matches.
 */
#include "platform/core/exit_status.h"

namespace platform {

int LinuxExitStatus(uint32_t exit_code) {
  if (exit_code <= 125) return static_cast<int>(exit_code);
  if (exit_code >= 1600 && exit_code <= 1649) return static_cast<int>(200 + (exit_code - 1600));
  if (exit_code == 3010) return 250;
  if (exit_code == 0x70669) return 251;
  if (exit_code >= 0x80000000u) return 254;
  return 255;
}

}  // namespace platform
