// Device change, power and session handling: volumes that arrive and go, devices that need a
// rescan or a restart, DVD-RAM media another file system mounted first, suspend and resume,
// logoff and shutdown while a drive must still close or formats, the console's reconnection
// and the sharing of the drives with Windows XP's CD burning.
#include <cstring>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/user/dialog.h"
#include "programs/ctrl/internal.h"
#include "programs/res/vynwcres.h"
#include "programs/uilib/availability.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace vynwctrl {

namespace c = host::control;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace s3 = host::status3;

namespace {

// The option has to be readable, and only the exact text "0" turns it off; an empty value counts
// as on.
bool CheckDvdRam() {
  std::string value;
  return uilib::ReadOemAllOption("CheckDVDRAM", &value, "Preferences") && value != "0";
}

// Bit 0 stands for A:, so a mask of 0x18 gives 'D' and E: is ignored. A mask with none of the low
// 26 bits set gives 0, which callers test as "no letter".
char LowestLetter(uint32_t mask) {
  for (int bit = 0; bit < 26; ++bit)
    if (mask & (1u << bit)) return static_cast<char>('A' + bit);
  return 0;
}

bool IsCdRomRoot(char letter) {
  const char root[4] = {letter, ':', '\\', 0};
  return letter && w::GetDriveTypeA(root) == w::DRIVE_CDROM;
}

// The "Local\" prefix needs the per-session name space that came with Windows 2000; elsewhere the
// backslash would make the name invalid, so the bare name is used.
const char* MutexName(const char* local, const char* old) { return C().win2000 ? local : old; }

// A named mutex that keeps a second box of the same kind off the screen: true when this caller
// made it (it is then closed by the caller).
u::Handle NewMutex(const char* local, const char* old, bool* made) {
  u::SecurityAttributes everyone;
  // The last error tells a new mutex from an existing one, so it must be read before any other
  // system call. The handle can be valid when made is false, and callers close it in that case
  // too.
  u::Handle h = u::CreateMutex(&everyone, true, MutexName(local, old));
  *made = h && u::GetLastError() != u::ERROR_ALREADY_EXISTS;
  return h;
}

// Enables SeShutdownPrivilege for the program on NT before it asks to end or suspend the
// system; a privilege that cannot be enabled is not reported.
void EnableShutdownPrivilege() {
  if (C().win9x) return;
  w::HANDLE token = nullptr;
  if (!w::OpenProcessToken(w::GetCurrentProcess(), w::TOKEN_ADJUST_PRIVILEGES | w::TOKEN_QUERY, &token)) return;
  w::TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  if (w::LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid)) {
    privileges.Privileges[0].Attributes = w::SE_PRIVILEGE_ENABLED;
    w::AdjustTokenPrivileges(token, w::FALSE, &privileges, 0, nullptr, nullptr);
  }
  w::CloseHandle(token);
}

// The first four bytes of the block are compared with this program's main window handle, cut to 32
// bits. Without a block the answer is false.
bool FormatBelongsToOther() {
  const Controller& ctl = C();
  if (!ctl.format_busy.bytes) return false;
  uint32_t value = 0;
  std::memcpy(&value, ctl.format_busy.bytes->data(), 4);
  return value != static_cast<uint32_t>(ctl.main);
}

// Both the suspend query and its retry timer ask this, so a suspend is refused and later carried
// out on the same conditions.
bool DrivesBusyForSuspend() {
  DriveState all = StatusOr();
  return (all.s3 & (s3::BUSY | s3::FILESOPEN)) ||
         (all.s2 & (s2::BACKGROUNDFORMATTING | s2::REWINDNEEDED | s2::FLUSHNEEDED)) || (all.s1 & s1::NEEDS_LEADOUT);
}


int Box(uint32_t text_id, uint32_t type) {
  const Controller& ctl = C();
  std::string text = uilib::FormatInsert(uilib::LoadText(text_id), ctl.name);
  return u::MessageBoxA(0, text, ctl.full_name, type | u::MB_TOPMOST | u::MB_SETFOREGROUND | u::MB_SYSTEMMODAL);
}

// The box runs its own message loop, so another session timer can fire while it is open. The
// shared mutex makes that second call show nothing, whichever of the three messages it was for.
void MessageTimer(uintptr_t id) {
  bool made = false;
  u::Handle mutex = NewMutex("Local\\OUMDeny", "OUMDeny", &made);
  if (made) {
    int answer = 0;
    if (id == kTimerShutdownMessage) {
      // Half a second has passed since the shutdown was refused, so the status is read again.
      // While a format still runs the user is only informed; otherwise a question offers to go
      // ahead.
      DriveState all = StatusOr();
      if (all.s3 & s3::FORMATTING) {
        Box(5008, u::MB_OK | u::MB_ICONINFORMATION);
      } else {
        answer = Box(FormatBelongsToOther() ? 5079 : 5096, u::MB_YESNO | u::MB_DEFBUTTON2 | u::MB_ICONQUESTION);
      }
    } else {
      Box(5099, u::MB_OK | u::MB_ICONINFORMATION);
    }
    if (answer == u::IDYES) {
      EnableShutdownPrivilege();
      // Force ends the programs without asking them, so QueryEndSession cannot refuse a second
      // time. This is reached only by an explicit Yes; the information boxes leave answer at 0,
      // and No is the default button.
      u::ExitWindowsEx(C().win9x ? u::EWX_SHUTDOWN | u::EWX_FORCE : u::EWX_POWEROFF | u::EWX_FORCE, 0);
    }
  }
  if (mutex) u::CloseHandle(mutex);
}

// Suspends or hibernates as closing the lid would: on NT the current global power policy's
// lid-close action for the current power source decides; a machine without a lid, or without
// the power functions, stays running.
void SuspendNow() {
  if (C().win9x) {
    u::SetSystemPowerState(true, true);
    return;
  }
  EnableShutdownPrivilege();
  // The power functions are looked up at run time, so the program still loads on a system that
  // lacks them.
  w::HMODULE powrprof = w::LoadLibraryA(w::kPowerLibrary);
  w::HMODULE kernel = w::LoadLibraryA("kernel32.dll");
  auto policies = powrprof ? reinterpret_cast<w::GetCurrentPowerPoliciesFn>(w::GetProcAddress(powrprof, "GetCurrentPowerPolicies")) : nullptr;
  auto capabilities = powrprof ? reinterpret_cast<w::GetPwrCapabilitiesFn>(w::GetProcAddress(powrprof, "GetPwrCapabilities")) : nullptr;
  auto power_status = kernel ? reinterpret_cast<w::GetSystemPowerStatusFn>(w::GetProcAddress(kernel, "GetSystemPowerStatus")) : nullptr;
  w::SYSTEM_POWER_CAPABILITIES caps{};
  w::SYSTEM_POWER_STATUS status{};
  w::GLOBAL_POWER_POLICY global{};
  w::POWER_POLICY policy{};
  // The order matters: the pointers are tested before any is called, and each structure is filled
  // before it is read. A failure at any point leaves the system running.
  if (policies && capabilities && power_status && capabilities(&caps) && caps.LidPresent && power_status(&status) &&
      policies(&global, &policy)) {
    // Only status 1 means mains power; battery (0) and unknown (255) both use the battery setting.
    const w::DWORD action = status.ACLineStatus == 1 ? global.user.LidCloseAc.Action : global.user.LidCloseDc.Action;
    if (action == w::PowerActionSleep) u::SetSystemPowerState(true, true);
    else if (action == w::PowerActionHibernate) u::SetSystemPowerState(false, true);
  }
  if (kernel) w::FreeLibrary(kernel);
  if (powrprof) w::FreeLibrary(powrprof);
}

// Runs once per timer tick until no drive needs a lead-out. QueryEndSession clears the guard
// before arming the timer, so the first tick sends the shutdown operations and later ticks only
// announce, wait and check again.
void EndOfSessionTimer(uintptr_t id) {
  Controller& ctl = C();
  const std::vector<char> drives = SystemDrives();
  if (!ctl.end_session_guard) {
    ctl.shutting_down = true;
    for (char letter : drives) StartAndFree(letter, c::OP_SHUTDOWN, c::opf::OPF_THISDRIVEONLY | 0x2);
    ctl.end_session_guard = true;
    ctl.drives_shut_down = true;
  }
  for (char letter : drives) AnnounceRemoval(letter);
  PleaseWaitAll();
  uilib::WaitPumping(0, 2000);
  if (StatusOr().s1 & s1::NEEDS_LEADOUT) {
    // SessionTimer has already killed this timer, so it is armed again under the same id, which
    // also keeps the choice between logoff and shutdown.
    u::SetTimer(ctl.main, id, 1000, nullptr);
    return;
  }
  if (ctl.win9x) u::DestroyWindow(ctl.main);
  else EnableShutdownPrivilege();
  if (id == kTimerEndLogoff) u::ExitWindowsEx(u::EWX_LOGOFF, 0);
  else u::ExitWindowsEx(ctl.win9x ? u::EWX_SHUTDOWN : u::EWX_POWEROFF, 0);
}

void SetAllDrivesEnabled(bool enable) {
  for (char letter : SystemDrives()) uilib::SetDriveEnabled(enable, letter);
}

// The text of control 8025 is itself the template: it is read from the dialog, filled with the two
// names and written back.
intptr_t RebootPromptProc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam) {
  if (message == u::WM_INITDIALOG) {
    u::SetWindowTextA(dialog, C().full_name);
    u::SetDlgItemTextA(dialog, 8025,
                       uilib::FormatInsert2(u::GetDlgItemText(dialog, 8025), C().full_name, C().name));
    return 1;
  }
  if (message == u::WM_COMMAND) {
    const int id = static_cast<int>(wparam & 0xFFFF);
    if (id == u::IDYES || id == u::IDNO || id == u::IDCANCEL) {
      // The tick box is stored for No and Cancel as well as Yes; ticked writes 0, clear writes 1.
      uilib::WritePnpRebootPrompt(u::IsDlgButtonChecked(dialog, 2066) ? 0 : 1);
      u::EndDialog(dialog, id);
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Takes the first drive that matches and leaves letter untouched when none does. The second status
// word must be wholly zero, which also rules out an attached drive.
bool DvdRamAtStart(char* letter) {
  for (char drive : SystemDrives()) {
    DriveState d;
    if (ReadStatus(drive, &d) && (d.s1 & s1::MEDIA_AT_BOOTUP) && d.s2 == 0 && FileSystemName(drive) == "FAT32") {
      *letter = drive;
      return true;
    }
  }
  return false;
}

u::LResult DeviceChange(u::WParam event, u::LParam record) {
  Controller& ctl = C();
  const auto* volume = reinterpret_cast<const u::DEV_BROADCAST_VOLUME*>(record);
  // The record can be null or describe another device type, so the type is checked before the
  // volume fields are read.
  const bool is_volume = volume && volume->dbcv_devicetype == u::DBT_DEVTYP_VOLUME;
  const char letter = is_volume ? LowestLetter(volume->dbcv_unitmask) : 0;
  // The media flag separates a disc change in an existing drive from the arrival or removal of the
  // drive itself.
  const bool media = is_volume && (volume->dbcv_flags & u::DBTF_MEDIA);
  uint32_t caps = 0;
  DriveState d;

  // DVD-RAM is recognised over two arrivals. A FAT32 arrival sets the watch; if the next shows UDF
  // on an attached drive, say E:, the watch is cleared, 'E' is remembered and the drive is
  // unmounted and, a second later, mounted again. Any other outcome sets the watch anew from the
  // file system just seen.
  if (CheckDvdRam() && event == u::DBT_DEVICEARRIVAL && media && letter && ReadCaps(letter, &caps)) {
    const std::string fs = FileSystemName(letter);
    if (ReadStatus(letter, &d) && (d.s2 & s2::ATTACHED) && ctl.dvdram_watch && fs == "UDF") {
      ctl.dvdram_watch = false;
      ctl.dvdram_letter = letter;
      StartAndFree(letter, c::OP_UNMOUNT, 0);
      uilib::WaitPumping(0, 1000);
      StartAndFree(letter, c::OP_MOUNT, 0);
    } else {
      ctl.dvdram_watch = fs == "FAT32";
    }
    if (fs == "UDFFS" && ReadStatus(letter, &d) && !(d.s2 & s2::ATTACHED)) StartAndFree(letter, c::OP_MOUNT, 0);
  }

  if (event == u::DBT_DEVICEQUERYREMOVE) {
    if (ctl.win9x && letter && ReadStatus(letter, &d) && (d.s3 & (s3::BUSY | s3::FORMATTING | s3::FILESOPEN)))
      return u::BROADCAST_QUERY_DENY;
    return 1;
  }

  if (event == u::DBT_DEVICEREMOVECOMPLETE && is_volume) {
    if (media) {
      if (ReadStatus(letter, &d)) ctl.last_volume.clear();
    } else {
      char candidate = 0;
      // The mount waits until the loop has ended, because a later drive may still be attached or
      // formatting, and then nothing is mounted. If D: goes, E: is disabled by the user and F: is
      // idle, F: is chosen.
      for (char drive = 'A'; drive <= 'Z'; ++drive) {
        if (!ReadStatus(drive, &d)) continue;
        if ((d.s2 & s2::ATTACHED) || (d.s3 & s3::FORMATTING)) return 1;
        if (!candidate && !(d.s3 & s3::USERDISABLED) && drive != letter) candidate = drive;
      }
      if (candidate) StartAndFree(candidate, c::OP_MOUNT, 0);
    }
  } else if (event == u::DBT_DEVICEARRIVAL && is_volume) {
    if (media) {
      if (ReadStatus(letter, &d)) ctl.last_volume = VolumeIdentity(letter);
    } else if (IsCdRomRoot(letter)) {
      if (ctl.pnp_support) {
        // Adding the letter gives each drive its own timer id. A repeated arrival of the same
        // drive restarts its delay instead of adding a second timer.
        u::SetTimer(ctl.main, kTimerRescan + static_cast<unsigned char>(letter), ctl.win9x ? 2500 : 500, nullptr);
      } else if (ctl.pnp_dialog) {
        bool made = false;
        u::Handle mutex = NewMutex("Local\\OUMDeviceChange", "OUMDeviceChange", &made);
        if (made &&
            u::DialogBoxParamA(vynwcres::GetResourceHandle(), 3041, ctl.main, RebootPromptProc, 0) == u::IDYES) {
          EnableShutdownPrivilege();
          u::ExitWindowsEx(u::EWX_REBOOT, 0);
        }
        if (mutex) u::CloseHandle(mutex);
      }
    }
  }
  return 1;
}

void RescanStep() {
  Controller& ctl = C();
  if (!ctl.pnp_support) return;
  switch (uilib::RescanDevicesIfPending(0)) {
    case 1: {
      // Looks four times, with three waits of 250 ms between, for a pending rescan to show up. If
      // one does, the check timer takes over; if none does, the remembered volume is dropped at
      // once.
      for (int round = 0; round < 4; ++round) {
        uint32_t fs = 0;
        if (api::VynGetFileSystemStatus(&fs) && (fs & c::FSSTATUS_RESCANPENDING)) {
          u::SetTimer(ctl.main, kTimerRescanCheck, 500, nullptr);
          return;
        }
        if (round < 3) uilib::WaitPumping(0, 250);
      }
      ctl.last_volume.clear();
      break;
    }
    case 2:
      u::SetTimer(ctl.main, kTimerRescanCheck, 5000, nullptr);
      break;
    default:
      break;
  }
}

// Returning 0 refuses the end of the session. Boxes and drive closing are left to timers, so the
// query itself is answered without waiting for them.
u::LResult QueryEndSession(u::LParam flags) {
  Controller& ctl = C();
  const bool logoff = (flags & u::ENDSESSION_LOGOFF) != 0;
  const bool other_format = !ctl.format_busy.bytes ? false : FormatBelongsToOther();
  DriveState all;
  bool needs_closing = false;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    DriveState d;
    if (!ReadStatus(letter, &d)) continue;
    all.s1 |= d.s1;
    all.s2 |= d.s2;
    all.s3 |= d.s3;
    // These three bits must meet on one drive, so they are tested before merging. A rewind needed
    // on D: and an open background format on E: do not count together.
    if ((d.s2 & s2::REWINDNEEDED) && (d.s1 & s1::HARDWARE_DEFECT_MAPPING) && (d.s1 & s1::BG_FORMAT_OPEN))
      needs_closing = true;
  }
  if (all.s1 & s1::NEEDS_LEADOUT) needs_closing = true;
  if (all.s3 & (s3::FORMATTING | s3::UNMOUNTING)) {
    if (!logoff) {
      u::SetTimer(ctl.main, kTimerShutdownMessage, 500, nullptr);
      return 0;
    }
    // A format that belongs to another program does not hold up this user's logoff, though it does
    // hold up a shutdown.
    if (other_format) return 1;
    u::SetTimer(ctl.main, kTimerLogoffMessage, 500, nullptr);
    return 0;
  }
  if (needs_closing) {
    ctl.end_session_guard = false;
    u::SetTimer(ctl.main, logoff ? kTimerEndLogoff : kTimerEndShutdown, 500, nullptr);
    return 0;
  }
  // Open files block only a logoff, and not on Windows XP; a shutdown goes through.
  if ((all.s3 & s3::FILESOPEN) && logoff) {
    if (ctl.xp) return 1;
    u::SetTimer(ctl.main, kTimerLogoffMessage, 500, nullptr);
    return 0;
  }
  return 1;
}

u::LResult PowerBroadcast(u::WParam event, u::LParam data) {
  Controller& ctl = C();
  switch (event) {
    case u::PBT_APMQUERYSUSPEND:
      if (!DrivesBusyForSuspend()) return 1;
      // Bit 0 says whether the user may be prompted. If so a message explains the refusal; if not,
      // the suspend is retried silently every second.
      if (data & 1) {
        u::SetTimer(ctl.main, kTimerSuspendMessage, 250, nullptr);
      } else {
        ctl.suspend_retries = 0;
        u::SetTimer(ctl.main, kTimerSuspendRetry, 1000, nullptr);
      }
      return u::BROADCAST_QUERY_DENY;
    case u::PBT_APMSUSPEND:
      // Repeated suspend messages run the shutdown sequence once; the count returns to 0 on
      // resume.
      if (++ctl.suspend_count == 1) ShutdownSequence(false);
      if (ctl.explorer_refresh_timer) u::KillTimer(ctl.main, ctl.explorer_refresh_timer);
      ctl.explorer_refresh_timer = 0;
      return 1;
    case u::PBT_APMRESUMESUSPEND:
      ctl.suspend_count = 0;
      // Mounts from before the suspend are dropped first, so the startup sequence begins with the
      // drives released.
      for (char letter : SystemDrives()) StartAndFree(letter, c::OP_UNMOUNT, 0);
      StartupSequence();
      return 1;
    default:
      return 1;
  }
}

void SessionTimer(uintptr_t id) {
  Controller& ctl = C();
  // Windows timers repeat until killed, so each is stopped before its work and acts as a one-shot.
  // Killing it afterwards would also remove a timer the handler had just armed again.
  u::KillTimer(ctl.main, id);
  switch (id) {
    case kTimerShutdownMessage:
    case kTimerSuspendMessage:
    case kTimerLogoffMessage:
      MessageTimer(id);
      break;
    case kTimerSessionRetry:
      if (!ctl.wts_register || !ctl.wts_register(ctl.main, 0)) u::SetTimer(ctl.main, kTimerSessionRetry, 1000, nullptr);
      break;
    case kTimerRescanCheck:
      if (uilib::RescanDevicesIfPending(0) == 2) u::SetTimer(ctl.main, kTimerRescanCheck, 5000, nullptr);
      else ctl.last_volume.clear();
      break;
    case kTimerSuspendRetry:
      if (DrivesBusyForSuspend()) {
        // The count starts at 0 and rises with each busy tick, so the 61st busy check, about a
        // minute after the query, gives up.
        if (ctl.suspend_retries > 59) break;
        ++ctl.suspend_retries;
        u::SetTimer(ctl.main, kTimerSuspendRetry, 1000, nullptr);
        break;
      }
      SuspendNow();
      break;
    case kTimerEndLogoff:
    case kTimerEndShutdown:
      EndOfSessionTimer(id);
      break;
    case kTimerRegistrationRetry:
      if (!ctl.shutting_down) DispatchNotifications(0);
      break;
    default:
      break;
  }
}

// With no stored choice, systems other than XP get every drive enabled, while XP is treated as
// switched off.
void ConsoleConnect() {
  Controller& ctl = C();
  int enabled = 0;
  if (!uilib::ReadUserEnabled(&enabled)) {
    if (!ctl.xp) {
      SetAllDrivesEnabled(true);
      return;
    }
    enabled = 0;
  }
  if (enabled) {
    for (char letter : SystemDrives()) uilib::SetDriveEnabled(enabled != 0, letter);
    return;
  }
  // Disabling is all or nothing: one drive that is not available leaves them all as they are.
  for (char letter : SystemDrives())
    if (!uilib::DriveAvailable(letter, false)) return;
  SetAllDrivesEnabled(false);
}

// Settles at startup whether the drives are enabled. With low priority and no installed entry they
// are disabled and 0 is stored; later starts repeat that until the stored choice becomes 1, as
// CdBurningPrompt does on Yes.
void CdBurningStartupCheck() {
  uint32_t installed = 0;
  bool is_text = false;
  const bool have_installed = uilib::ReadInstalledUser(&installed, &is_text);
  std::string low;
  // Only the first character counts, so "0" and "01" are off and "1" is on; a missing or empty
  // value is off too.
  const bool low_priority = uilib::ReadOemAllOption("LowPriorityInstall", &low) && !low.empty() && low[0] != '0';
  int enabled = 0;
  if (!uilib::ReadUserEnabled(&enabled)) enabled = 0;
  for (char letter : SystemDrives()) ApplyDrtDm(letter);
  bool store_installed = true;
  if (have_installed) {
    if (enabled != 0 || !low_priority) {
      if (is_text) {
        uilib::WaitPumping(0, 200);
        SetAllDrivesEnabled(true);
        uilib::WriteUserEnabled(1);
      } else {
        // A numeric entry means this step was done before, so the drives and the stored values
        // stay as they are.
        store_installed = false;
      }
    } else {
      SetAllDrivesEnabled(false);
      uilib::WriteUserEnabled(0);
    }
  } else if (low_priority) {
    SetAllDrivesEnabled(false);
    uilib::WriteUserEnabled(0);
  } else {
    SetAllDrivesEnabled(true);
    uilib::WriteUserEnabled(1);
  }
  if (store_installed) {
    w::DWORD one = 1;
    uilib::WriteUserValue(uilib::kProductKey, "InstalledUser", w::REG_DWORD, &one, sizeof one);
  }
}

// Yes enables the drives and stores the choice before the confirming box appears; No stores
// nothing. The mutex is held across both boxes.
void CdBurningPrompt() {
  Controller& ctl = C();
  bool made = false;
  u::Handle mutex = NewMutex("Local\\OUMTrayNotify", "OUMTrayNotify", &made);
  if (made) {
    const uint32_t style = u::MB_TOPMOST | u::MB_SETFOREGROUND | u::MB_ICONINFORMATION;
    if (u::MessageBoxA(ctl.main, uilib::FormatInsert(uilib::LoadText(5080), ctl.full_name), ctl.full_name,
                       u::MB_YESNO | style) == u::IDYES) {
      SetAllDrivesEnabled(true);
      uilib::WriteUserEnabled(1);
      u::MessageBoxA(ctl.main, uilib::FormatInsert(uilib::LoadText(5076), ctl.full_name), ctl.full_name, u::MB_OK | style);
    }
  }
  if (mutex) u::CloseHandle(mutex);
}

}  // namespace vynwctrl
