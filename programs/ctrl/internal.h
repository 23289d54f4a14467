// The controller's program-wide state and the routines its parts share. Everything runs on the
// controller's one user-interface thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/user/session.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/ctrl/controller.h"

namespace vynwctrl {

namespace w = platform::win32;

// Timers of the main window.
inline constexpr uintptr_t kTimerShutdownMessage = 1, kTimerSuspendMessage = 2, kTimerLogoffMessage = 3,
                           kTimerSessionRetry = 4, kTimerRescanCheck = 5, kTimerSuspendRetry = 6,
                           kTimerEndLogoff = 7, kTimerEndShutdown = 8, kTimerRegistrationRetry = 9;
inline constexpr uintptr_t kTimerRescan = 256, kTimerRemountCheck = 512, kTimerExplorerRefresh = 768,
                           kTimerReservationRetry = 1024;
inline constexpr uintptr_t kTimerWaitForMount = 1678;

struct Controller {
  u::Hwnd main = 0;
  bool win9x = false, nt4 = false, win2000 = false, xp = false;
  std::array<u::Hwnd, kNotifyWindowSlots> notify_windows{};
  u::Handle mutex = 0;
  bool another_controller = false;
  platform::user::SharedBlock format_busy;  // the shared word, when mapped
  w::HMODULE wts = nullptr;
  platform::user::WtsRegisterFn wts_register = nullptr;
  platform::user::WtsUnregisterFn wts_unregister = nullptr;
  uint32_t autoplay_cookie = 0;
  bool com_started = false;
  std::string name, full_name;
  bool pnp_support = false, pnp_dialog = false, no_explorer_save = false;
  uint32_t registration = 0;
  bool registered_once = false;
  bool shutting_down = false, drives_shut_down = false;
  std::string last_volume;
  // Notifications.
  int reservation_retries = 0;
  w::HANDLE eject_handle = w::INVALID_HANDLE_VALUE;
  char eject_drive = 0;
  bool eject_locked = false;
  uintptr_t explorer_refresh_timer = 0;
  // Device, power and session.
  bool dvdram_watch = false;
  char dvdram_letter = 0;
  int suspend_count = 0;
  bool end_session_guard = false;
  int suspend_retries = 0;
};
Controller& C();

// ---- drives

struct DriveState {
  uint64_t s1 = 0;
  uint32_t s2 = 0, s3 = 0, instance = 0;
};
bool ReadStatus(char letter, DriveState* state);
bool ReadCaps(char letter, uint32_t* caps);
// The letters 'A' to 'Z' whose capabilities can be read: the system's drives.
std::vector<char> SystemDrives();
// The OR of the status words over the drives whose status can be read.
DriveState StatusOr();
// A drive root of the system's kind ("E:\").
bool IsSystemCdDrive(char letter);
std::string FileSystemName(char letter);
void StartAndFree(char letter, uint16_t op, uint16_t flags);
void EnableDrives();

// ---- notifications (notify.cpp)

void DispatchNotifications(uint32_t user_data);
void PleaseWaitAll();
void PleaseWaitDrive(char letter, int delay_ms);
std::string VolumeIdentity(char letter);
void AnnounceArrival(char letter);
void AnnounceRemoval(char letter);
void EjectLock(char letter, bool lock);
void ApplyDrtDm(char letter);
// A per-drive timer of the dispatcher; true when `id` was one.
bool DriveTimer(uintptr_t id);
// The notification dialog of a template for a drive (name: the switch's registry value).
void NotificationDialog(uint32_t template_id, char letter, const char* name);

// ---- device, power and session (device.cpp)

u::LResult DeviceChange(u::WParam event, u::LParam record);
u::LResult QueryEndSession(u::LParam flags);
u::LResult PowerBroadcast(u::WParam event, u::LParam data);
void ConsoleConnect();
void RescanStep();
void CdBurningPrompt();
void SessionTimer(uintptr_t id);
void CdBurningStartupCheck();
bool DvdRamAtStart(char* letter);

// ---- the sequences (controller.cpp)

// Keeps one Send To shortcut for each writable drive of the system that holds a mounted volume.
void RefreshSendTo();

int StartupSequence();
void ShutdownSequence(bool end_instance);

// ---- AutoPlay (autoplay.cpp)

void RegisterAutoPlay();
void RevokeAutoPlay();

}  // namespace vynwctrl
