// The file system's layer of the I/O supervisor on Windows 9x: its driver registration packet,
// its asynchronous-event routine, and one DriveMonitor per enabled drive. A monitor puts a
// calldown routine into the drive's DCB chain, watches every request the system sends to the
// drive, fakes answers while the host holds the drive (so that the system's own CD file system
// and I/O stay off it), and turns media-check results into the drive record's media
// notifications (present, mounted, gone, re-check) from a thread of its own. It is the host's
// media observer on this system: the host creates it when a drive is enabled and blocks and
// unblocks system I/O and forces media changes through it. An IFSMgr API hook refuses one other
// CD recording product's file system after such a forced change.
//
// Threads and locks: the calldown and completion routines run in IOS's context (completions at
// interrupt time); they touch only the monitor's words and nodes under the monitor lock and wake
// the thread. The monitor thread is a runtime thread and tells the drive record under the
// runtime lock. The monitor lock is never held while IOS, the host or IFSMgr is called.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/drive.h"
#include "platform/core/handles.h"
#include "platform/vmm/ifsmgr.h"
#include "platform/vmm/ios.h"

namespace win9x {

// ---- Registration with IOS ------------------------------------------------------------------

// The file system's driver registration packet (IOS's 56-byte layout): "VYNWIFS ", load group
// 0x40, the event routine, the ILB, "HOLLIND OUM     ", interface requirements 0x00FF. The
// file-system VxD puts its address into its DDB's reference data.
uint8_t* DriverRegistrationPacket();
platform::AddrHandle DriverRegistrationPacketHandle();
// IOS_Register with the packet the file system's DDB refers to: IOS's answer. The registration byte stays set, so the DCBs IOS
// announces during the registration start no device refresh, until IosRegistrationDone.
uint16_t RegisterIosLayer();
void IosRegistrationDone();
// Both, as the file system's Kernel32 start registers the layer.
void IosLayerStart();

// IOS's event entry.
void AsyncEventRoutine(uint8_t* aep);

// ---- The media observer -----------------------------------------------------------------------

// The observer of an enabled drive (the host's media-observer binding): null when IOS has no DCB
// of that letter or the monitor cannot be made; *autoinsert false when the DCB's device node has
// "AutoInsertNotification" = 0.
host::MediaObserver* CreateMediaObserver(uint32_t letter, host::DriveRecord* record, bool* autoinsert);
// The mount answer of the file system (its error setter): ends a forced media change; answers
// the request's error.
int32_t MonitorMountAnswered(host::MediaObserver* observer, int32_t ir_error);
// Releases every monitor (Kernel32 shutdown).
void ReleaseAllMonitors();

// Monitor flags.
namespace monitor_flags {
inline constexpr uint32_t kCalldownInserted = 0x01;
inline constexpr uint32_t kAttached = 0x02;
inline constexpr uint32_t kGeometryTurned = 0x04;
inline constexpr uint32_t kMediumPresent = 0x08;
inline constexpr uint32_t kMountReported = 0x10;
inline constexpr uint32_t kIoLocked = 0x20;
inline constexpr uint32_t kChangeForced = 0x40;
inline constexpr uint32_t kRefuseForeignMount = 0x80;
}  // namespace monitor_flags

// For tests: the flags of the monitor of a letter (0 without one), and whether its thread has
// nothing left to do.
uint32_t MonitorFlags(uint32_t letter);
bool MonitorSettled(uint32_t letter);

// ---- Outside VxDs and IFSMgr's file-system API hook -------------------------------------------

// Looks the other CD recording product's file-system VxD ("CDR4VSD...") and the DVD-RAM driver
// ("MKERAM...") up among the loaded VxDs; writes [Preferences] MeiInstalledDontMountDvdRamMedia
// (1 when the DVD-RAM driver is there, else 0) to the product INI file.
void DetectOutsideVxds();

// The place holding the hook below the file system's, as IFSMgr answered the installation.
void SetPreviousIfsApiHook(platform::vmm::ifs::FileSystemApiHook* previous);
// IFSMgr's file-system API hook: a mount (IFSFN_CONNECT with ir_flags 0) on a drive after a forced
// media change, whose driver routine is not the file system's own but lies in the other
// product's VxD, is refused once with error 5. Everything else goes to the previous hook (0
// without one).
int32_t IfsApiHook(platform::vmm::ifs::IfsFunction fsd, int32_t function, int32_t drive,
                   int32_t resource_flags, int32_t code_page, platform::vmm::ifs::ioreq* request);
// Installs the hook with IFSMgr and keeps the previous one (the file system's Kernel32 start).
void InstallIfsApiHook();

// Forgets the registration byte, the outside VxDs and the previous hook (system end).
void ResetIosLayer();

}  // namespace win9x
