// Driver start and stop notification, DebugAssert and GetOsTypeAndVersion.
//
// Components register a DriverNotifyRecord once while they start (it lives as long as the
// system). The start callbacks run once, on the first NotifyIfsStarted (the host's first control
// request from user mode) or the application-time callback queued at Kernel32_Initialized,
// whichever comes first; then the late-start callbacks of every record, those registered during
// the first pass included. Stop callbacks run at system exit.
#pragma once

#include <cstdint>

namespace runtime {

struct DriverNotifyRecord {
  DriverNotifyRecord* next;  // written by the runtime
  void (*stop)();
  void (*start)();
  void (*late_start)();
};

// Puts the record at the head of the list and returns it.
DriverNotifyRecord* RegisterDriverNotifyInfo(DriverNotifyRecord* record);
void NotifyIfsStarted();
void RunStartCallbacks();
void RunStopCallbacks();

// Reports a failed internal check: with Kernel32 up, a system-modal OK/Cancel box ("Debug
// Assert"), returning 0 for OK and 1 for Cancel; before that a fatal stop with the message.
int DebugAssert(const char* text, int number);

// Each pointer may be null. Windows 9x: type 1, version 0.0; NT: the NT version.
void GetOsTypeAndVersion(uint32_t* type, uint32_t* major, uint32_t* minor);
// Which system the runtime serves (the machine sets it; Windows 9x by default).
void SetOsTypeAndVersion(uint32_t type, uint32_t major, uint32_t minor);
inline constexpr uint32_t kOsWin9x = 1;
inline constexpr uint32_t kOsNt = 2;

// The Kernel32 flag (set by Kernel32_Initialized, cleared by Kernel32_Shutdown).
bool Kernel32Up();
void SetKernel32Up(bool up);

// Forgets every record and the start flag (system exit of the machine and tests).
void ResetDriverNotify();

}  // namespace runtime
