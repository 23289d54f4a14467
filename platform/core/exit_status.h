// The exit code of a program of the machine is 32 bits wide (Windows Installer codes such as
// 1603, restart codes such as 3010 and 0x70669, HRESULTs); a Linux process carries only 8 bits.
// The machine keeps the whole code (GetExitCodeProcess); a program maps it to its Linux exit
// status only when it ends as a Linux process, with this one mapping (docs/EXIT_CODES.md):
//
//   0 .. 125            the same value
//   1600 .. 1649        200 + (code - 1600): the Windows Installer's codes (1602 -> 202,
//                       1603 -> 203, 1618 -> 218, 1633 -> 233, 1639 -> 239, 1641 -> 241)
//   3010                250 (success, a restart is required)
//   0x70669 (460393)    251 (an intermediate restart: the run resumes after it)
//   0x80000000 and up   254 (an HRESULT failure)
//   any other code      255
#pragma once

#include <cstdint>

namespace platform {

int LinuxExitStatus(uint32_t exit_code);

}  // namespace platform
