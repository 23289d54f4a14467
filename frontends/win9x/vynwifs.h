// vynwifs, the file-system VxD: the formatter host with its Windows 9x bindings, the system's
// Windows 9x file system under IFSMgr, and the control device "\\.\VYNWIFS" of the user-mode API.
//
//   Start         Sys_Dynamic_Device_Init (once; later ones answer the first result): IFSMgr
//                 there, the runtime bound, the host started, "QUARN Services 4" published; then
//                 the formatter and layer VxDs of the INI section [VxdList] and the AUTORUN text.
//   Kernel32      Kernel32_Initialized: the mount routine registered with IFSMgr (its provider
//                 word lets the host accept drive letters), the I/O supervisor registration, the
//                 drive monitor's file-system API hook.
//                 Kernel32_Shutdown: drives released, records and the host freed.
//   Control       W32_DeviceIoControl: the interface version and the 128-byte requests.
//   Polling       While a drive thread runs an operation, operation watchers are signalled every
//                 250 ms.
//   Critical      The start hooks Begin/End_Critical_Section: a runtime thread holding the
//   section       runtime lock that would wait for the section is parked (lock given up) until
//                 the section is left.
#pragma once

#include <cstdint>
#include <string>

#include "platform/vmm/vxd.h"

namespace host {
struct DriveRecord;
}

namespace win9x {

const platform::vmm::Ddb& VynwifsDdb();

// The file names [VxdList] may name: the product's own formatter and layer VxDs. A key is loaded
// only when its last component is one of them and it stays inside the system folder.
bool IsProductVxdKey(const std::string& key);
// Loads the VxDs of [VxdList] from the system folder; the number loaded.
uint32_t LoadVxdList();

// The I/O supervisor's registration of the file system's layer, run at Kernel32_Initialized
// (the I/O supervisor stand-in installs it; none: nothing is registered).
using IosRegistrar = void (*)();
void SetIosRegistrar(IosRegistrar registrar);
// True while the I/O supervisor registration runs.
bool IosRegistering();

void BeginOpPolling(host::DriveRecord* record);
void EndOpPolling(host::DriveRecord* record);
// Whether a 250 ms tick is scheduled.
bool OpPollingScheduled();

// The guard over the VMM's critical section, hooked at the start and removed at Kernel32's end:
// whether it is installed, and how many runtime threads wait in it for the section.
bool CriticalGuardInstalled();
uint32_t CriticalGuardParked();

// Forgets the once-only start (a new system start in the same process).
void ResetVynwifs();

}  // namespace win9x
