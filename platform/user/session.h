// The session's end and the machine's power, the terminal-services session notifications and
// named shared memory: what a background program of the desktop asks of Windows around logoff,
// shutdown, suspend and fast user switching. Nothing here ends the machine by itself: the
// desktop (or a test) installs a handler that decides what an exit or a suspend does; every
// request is also recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/user/user.h"

namespace platform::user {

// ---- device-change and power messages

inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000, DBT_DEVICEQUERYREMOVE = 0x8001,
                          DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_VOLUME = 2;
inline constexpr uint16_t DBTF_MEDIA = 0x1;
// The volume record of a device-change message (20 bytes: size, type, reserved, unit mask with
// bit 0 for A:, flags); lparam points at it.
struct DEV_BROADCAST_VOLUME {
  uint32_t dbcv_size = 20;
  uint32_t dbcv_devicetype = DBT_DEVTYP_VOLUME;
  uint32_t dbcv_reserved = 0;
  uint32_t dbcv_unitmask = 0;
  uint16_t dbcv_flags = 0;
};
inline constexpr uint32_t PBT_APMQUERYSUSPEND = 0x0, PBT_APMSUSPEND = 0x4, PBT_APMRESUMESUSPEND = 0x7;
inline constexpr LParam ENDSESSION_LOGOFF = 0x80000000;
inline constexpr WParam WTS_CONSOLE_CONNECT = 0x1;

// ---- ending the session

inline constexpr uint32_t EWX_LOGOFF = 0x0, EWX_SHUTDOWN = 0x1, EWX_REBOOT = 0x2, EWX_FORCE = 0x4,
                          EWX_POWEROFF = 0x8;
struct PowerRequest {
  enum Kind { kExitWindows, kSuspend } kind = kExitWindows;
  uint32_t flags = 0;     // EWX_* for an exit
  bool suspend = false;   // SetSystemPowerState: suspend (true) or hibernate (false)
};
// Asks for the end of the session or the machine; true when the handler (or, without one, the
// record alone) took it. Shutting down, restarting, powering off and suspending need the
// caller's SeShutdownPrivilege enabled where the system asks for it (the check below): without
// it the request fails with ERROR_PRIVILEGE_NOT_HELD and is neither recorded nor handled. A
// logoff needs nothing.
bool ExitWindowsEx(uint32_t flags, uint32_t reason);
bool SetSystemPowerState(bool suspend, bool force);
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
// Whether the calling program holds SeShutdownPrivilege enabled; the Win32 stand-in installs it
// from its process token (Windows 9x has none and always passes). Without a check every request
// passes.
void SetShutdownPrivilegeCheck(std::function<bool()> check);
using PowerHandler = std::function<bool(const PowerRequest&)>;
void SetPowerHandler(PowerHandler handler);
// Every request made so far, oldest first; Clear forgets them.
std::vector<PowerRequest> PowerRequests();
void ClearPowerRequests();

// ---- session notifications ("Wtsapi32.dll": WTSRegisterSessionNotification and
// WTSUnRegisterSessionNotification, loaded by name)

inline constexpr const char* kSessionLibrary = "Wtsapi32.dll";
using WtsRegisterFn = int (*)(Hwnd window, uint32_t flags);
using WtsUnregisterFn = int (*)(Hwnd window);
int WTSRegisterSessionNotification(Hwnd window, uint32_t flags);
int WTSUnRegisterSessionNotification(Hwnd window);
// Sends WM_WTSSESSION_CHANGE with `event` to every registered window.
void AnnounceSessionChange(WParam event);

// ---- named shared memory (the system's page file): one block per name for every process of
// the machine while anyone holds it; zeroed when made.
struct SharedBlock {
  std::shared_ptr<std::vector<uint8_t>> bytes;
  bool existed = false;
};
SharedBlock CreateSharedBlock(const std::string& name, size_t size);

}  // namespace platform::user
