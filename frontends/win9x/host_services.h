// The formatter host on Windows 9x: the host table "QUARN Services 4" that the file-system VxD
// publishes for the formatter and layer VxDs, and the host's Windows 9x bindings (system type 1,
// the INI file's full path, letters accepted only while IFSMgr took the file system, a trace
// window "?: QUARN" per drive, an open file as an item of the drive's item table, watchers
// posted through SHELL, labels from "VDRES", the device manager through "EDM VxD API", callers'
// buffers checked whole before the host touches them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_api.h"
#include "platform/vmm/vxd.h"

namespace win9x {

inline constexpr const char* kHostServicesName = "QUARN Services 4";
inline constexpr uint32_t kHostServicesVersion = 5;

// Slot n stands where the 32-bit table had byte offset 4n; slots 6, 7 and 22 are empty.
struct HostServicesInterface {
  uint32_t version;
  int32_t (*RegisterFormatter)(host::FormatterRecord*);                          // 1
  host::DriveHandle (*AttachDrive)(int32_t letter, uint32_t auto_mount);         // 2
  void (*ReleaseDrive)(host::DriveHandle);                                       // 3
  void (*PurgeDrive)(host::DriveHandle);                                         // 4
  void (*RefreshDrive)(host::DriveHandle);                                       // 5
  void* empty_6;
  void* empty_7;
  int (*CompareNames)(const char16_t*, const char16_t*);                         // 8
  uint32_t (*MakeShortName)(char16_t*, const char16_t*, int);                    // 9
  int (*CompareShortNames)(const char16_t*, const char16_t*, int32_t*);          // 10
  bool (*ApplyShortNameTail)(char16_t*, uint32_t);                               // 11
  int32_t (*SetDriveProperty)(host::DriveHandle, const char*, uint32_t);         // 12
  uint32_t (*GetDriveProperty)(host::DriveHandle, const char*);                  // 13
  void (*StatusChange)(host::DriveHandle);                                       // 14
  int32_t (*ReportException)(int32_t);                                           // 15
  void (*NotifyUser)(host::DriveHandle, uint32_t);                               // 16
  void (*DisableAutoFlush)(host::DriveHandle);                                   // 17
  void (*EnableAutoFlush)(host::DriveHandle);                                    // 18
  void (*ResetAutoFlush)(host::DriveHandle);                                     // 19
  void (*ConfigDrive)(host::DriveHandle);                                        // 20
  void (*ProgressChange)(host::DriveHandle);                                     // 21
  void* empty_22;
  void (*NotifyUser2)(uint32_t);                                                 // 23
  void (*SetFormatterSlotData)(host::DriveHandle, int32_t, uint32_t);            // 24
  uint32_t (*GetFormatterSlotData)(host::DriveHandle, int32_t);                  // 25
  const char16_t* (*GetIniFileName)();                                           // 26
  void (*MediaRemoved)(host::DriveHandle);                                       // 27
  void (*BlockSystemIo)(host::DriveHandle);                                      // 28
  void (*UnblockSystemIo)(host::DriveHandle);                                    // 29
  int32_t (*GetSystemType)();                                                    // 30
  void (*MediaPhysMounted)(host::DriveHandle);                                   // 31
  int32_t (*PnpRescanNotification)(int32_t);                                     // 32
};
static_assert(offsetof(HostServicesInterface, RegisterFormatter) == 1 * sizeof(void*));
static_assert(offsetof(HostServicesInterface, CompareNames) == 8 * sizeof(void*));
static_assert(offsetof(HostServicesInterface, NotifyUser2) == 23 * sizeof(void*));
static_assert(offsetof(HostServicesInterface, PnpRescanNotification) == 32 * sizeof(void*));
static_assert(sizeof(HostServicesInterface) == 33 * sizeof(void*));

const HostServicesInterface& GetHostServicesInterface();
// Publishes the table under its name; false when the name is taken or cannot be stored.
bool PublishHostServices();

// ---- The host's Windows 9x bindings ---------------------------------------------------------

// IFSMgr's answer to the file system's registration (its provider word); until it is non-zero
// every letter claim fails, so no drive is attached.
void SetIfsProvider(uint32_t provider);

// Starts the host with the Windows 9x bindings: the host-wide objects, then the bindings. False
// when the host-wide objects cannot be made (drives then fail to attach).
bool Win9xHostStart();
// Releases every drive and frees the host-wide objects.
void Win9xHostStop();

// The INI file's full path: the Windows directory and "SYSTEM\OUM\OUM.INI", made at host start.
const char16_t* Win9xIniFileName();
// The trace window a drive letter holds (0 for none).
uint32_t DriveTraceWindow(uint32_t letter);

// One W32_DeviceIoControl request of the control protocol: the 128-byte request is copied in and
// the answer out only when both buffers are there and hold 128 bytes; the bytes returned (0 for a
// refused request).
uint32_t ServeApiRequest(platform::vmm::DiocParams* dioc);

}  // namespace win9x
