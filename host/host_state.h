// Host-wide state of the formatter host and the bindings that each front end supplies.
//
// Locking: everything here is read and changed under the runtime lock. The mount semaphore is
// taken only by drive workers, around a whole mount; the rescan guard before any drive guard.
#pragma once

#include <cstdint>

#include "host/drive_guard.h"
#include "host/rt.h"
#include "host/slot_table.h"

namespace host {

struct DriveRecord;
struct MediaObserver;
struct FormatterRecord;

// Points where the host core calls the kernel front end it is built into (NT 5, NT 4, Windows
// 9x). Every entry may be null; the host then takes the NT 5 answer named with the entry.
struct HostBindings {
  // Letter claim at construction of `record`: the letter, or 0 to make the record invalid (NT 5:
  // the letter).
  uint32_t (*ClaimLetter)(uint32_t letter, DriveRecord* record);
  // Letter release at destruction (NT 5: nothing).
  void (*ReleaseLetter)(uint32_t letter);
  // Whether a file of the file system's volume on the drive is open (NT 5 without a file
  // system: false).
  bool (*FilesOpen)(DriveRecord* record);
  // Open the file system's volume on the drive for an unmount, keeping the handle in the record
  // (true at once when nothing is mounted or a handle is kept already); false when the volume
  // is in use (NT 5 without a file system: true).
  bool (*OpenVolumeForUnmount)(DriveRecord* record);
  // Close the handle the unmount kept (nothing).
  void (*CloseVolumeForUnmount)(DriveRecord* record);
  // Have the file system write back its dirty data for the drive's volume (nothing).
  void (*FlushFileSystem)(DriveRecord* record);
  // Media observer for an enabled drive; *autorun tells whether autorun is on (the host's own
  // observer over the CD-ROM class hook).
  MediaObserver* (*CreateMediaObserver)(uint32_t letter, DriveRecord* record, bool* autorun);
  // Whether a volume device is a locked volume of the front end's own file system; the media
  // observer leaves such a volume alone (none is).
  bool (*VolumeLocked)(void* volume_device);
  // Drive-letter change notice after a format without eject or a label change (nothing).
  void (*MediaInfoChanged)(uint32_t letter);
  // The build query: true when Close and Commit receive the formatters' own file ids (true).
  bool (*FileIdsAreFormatterIds)();
  // Loads a resource string of the default label; false leaves the buffer empty (false).
  bool (*LoadLabelString)(uint32_t id, char16_t* buffer, uint32_t chars);
  // Whether the device driver manager has a device rescan pending (no).
  bool (*RescanPending)();
  // A number from the product INI file's [Preferences] section (the INI file).
  uint32_t (*ReadPreference)(const char* key, uint32_t def);
  // Whether the system is Windows 2000 (NT 5.0), which makes watcher waits poll (no).
  bool (*IsWindows2000)();
  // Whether the drive thread leaves a freshly formatted medium in the drive whatever
  // "EjectAfterFormat" says (no).
  bool (*KeepsMediumAfterFormat)();
  // The system type the formatters and the API read (2, the NT hosts).
  int32_t (*SystemType)();
  // The product INI file (relative to the Windows directory: "SYSTEM32\OUM\OUM.INI").
  const char16_t* (*IniFileName)();
  // Around each operation of a drive's worker: begin and end of operation polling (nothing).
  void (*BeginOpPolling)(DriveRecord* record);
  void (*EndOpPolling)(DriveRecord* record);
  // Posts a fired watcher's message to the client's window; hosts that cannot post leave it
  // null (the NT hosts).
  void (*PostWatcher)(uint32_t window, uint32_t message, uint32_t wparam, uint32_t watcher);
  // Makes a client's buffer of the direct read and write commands reachable for the transfer:
  // its address, or null when the range is not the caller's with the needed access (null).
  void* (*MapUserBuffer)(uint32_t address, uint32_t length, bool write, void** context);
  void (*UnmapUserBuffer)(void* context);
  // The device driver manager's device refresh (commands 67 and 69): its answer
  // (EdmGetVersion, then EdmDeviceRefresh).
  uint32_t (*DeviceRefresh)(uint32_t type);
};

struct HostState {
  bool initialised = false;
  FormatterRecord* formatters = nullptr;  // sorted by ascending priority
  int32_t formatter_count = 0;
  DriveRecord* drives = nullptr;          // newest first
  SlotTable operations;                   // AsyncOp records
  SlotTable watchers;                     // StatusWatcher records
  rt::Queue* notifications = nullptr;     // {code, 0, letter}
  uint32_t notification_count = 0;
  rt::Semaphore* mount_sem = nullptr;
  DriveGuard rescan_guard;
  uint32_t media_arrivals = 0;            // medium arrivals on any drive
  HostBindings bindings{};
  // Runs one queued operation on a drive's worker and finishes its record; installed by the
  // operation runner. Without one, an operation ends at once with result 1.
  void (*run_operation)(DriveRecord* record, int32_t type, uint32_t op_handle) = nullptr;
  uint32_t mount_timeout_ms = 0;  // [Preferences] MountTimeout, read on first use (0 = not yet)
  int32_t dvdram_excluded = -1;   // [Preferences] MeiInstalledDontMountDvdRamMedia, read once
};

HostState& Host();

// Makes the host-wide objects: the operation and watcher tables, the notification queue, the
// mount semaphore and the rescan guard. True only when all exist.
bool InitHostGlobals();
// Frees them again (host stop); forgets the formatter list. Drives must be gone first.
void FreeHostGlobals();

// A number from [Preferences] of the product INI file (GetIniFileName), or `def` when the file
// or the key is missing.
uint32_t ReadPreference(const char* key, uint32_t def);

// Installs the front end's bindings (null entries take the NT 5 answers).
void SetHostBindings(const HostBindings& bindings);

// The notification queue holds at most this many entries; the oldest goes when it is full.
inline constexpr uint32_t kMaxQueuedNotifications = 256;

}  // namespace host
