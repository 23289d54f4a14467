// The notification dispatcher: drains the host's user notifications and turns each code into a
// dialog, a command of the command processor, a timer or a direct action; the notification
// dialog, the please-wait window, the volume announcements, the eject lock and the per-drive
// timers it arms.
#include <cstdio>
#include <cstring>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/core/clock.h"
#include "platform/user/dialog.h"
#include "platform/win32/drive_files.h"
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

// EjectLock sends the ejection code; DismountVolume sends the three volume codes below, in a fixed
// order.
constexpr uint32_t IOCTL_STORAGE_EJECTION_CONTROL = 0x2D0940;
constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018, FSCTL_UNLOCK_VOLUME = 0x9001C, FSCTL_DISMOUNT_VOLUME = 0x90020;
// Attribute access is enough to open a drive's device for the ejection control or as a probe,
// without asking to read its data.
constexpr w::DWORD FILE_READ_ATTRIBUTES = 0x80;

// Ties a notification code to its dialog template and to the registry value that switches the
// dialog off.
struct DialogRow {
  int code;
  const char* name;
  uint32_t template_id;
};
// HandleCode searches this table before its switch, so a code listed here ends in its dialog and
// does not reach a case there.
constexpr DialogRow kDialogs[] = {
    {c::LOWMEMORY, "LOWMEMORY", 3024},
    {c::UNEXPECTEDENDOFMEDIA, "UNEXPECTEDENDOFMEDIA", 3030},
    {c::WRITEFAILURE, "WRITEFAILURE", 3034},
    {c::MEDIADAMAGED, "MEDIADAMAGED", 3025},
    {c::DMAFAILURE, "DMAFAILURE", 3019},
    {c::UNSUPPORTEDFORMAT, "UNSUPPORTEDFORMAT", 3031},
    {c::MISSINGDIRECTORY, "MISSINGDIRECTORY", 3026},
    {c::NEWFORMATREADONLY, "NEWFORMATREADONLY", 3027},
    {c::WRITEBEHINDFAILURE, "WRITEBEHINDFAILURE", 3033},
    {c::RECOMMENDFORMAT, "RECOMMENDFORMAT", 3029},
    {c::BACKUPMEDIA, "BACKUPMEDIA", 3017},
    {c::BADWRITEATTEMPT, "BADWRITEATTEMPT", 3018},
    {c::NEWFORMATUNREADABLE, "NEWFORMATUNREADABLE", 3028},
    {c::INVALID_DATA, "INVALID_DATA", 3023},
    {c::WAITFORMOUNT, "WAITFORMOUNT", 3032},
    {c::DUALLAYERMEDIA, "DUALLAYERMEDIA", 3043},
};

// The control a template does not use.
int SpareControl(uint32_t template_id) {
  // Zero means that the template has no control to hide; 3032, 3033, 3034 and 3043 end up there.
  switch (template_id) {
    case 3017: return 2001;
    case 3018: return 2002;
    case 3019: return 2003;
    case 3023: return 2007;
    case 3024: return 2009;
    case 3025: return 2010;
    case 3026: return 2011;
    case 3027: return 2012;
    case 3028: return 2005;
    case 3029: return 2014;
    case 3030: return 2004;
    case 3031: return 2016;
    default: return 0;
  }
}

// Lives on the stack of NotificationDialog for as long as the modal dialog runs. The dialog keeps
// a pointer to it in its DWL_USER slot, and name is borrowed, not owned.
struct DialogRecord {
  uint32_t template_id = 0;
  char letter = 0;
  const char* name = nullptr;
  bool shown = false;
};

// A stored 0 silences the dialog of that name, any other value lets it appear; NotificationDialog
// reads it back.
void StoreSwitch(const char* name, w::DWORD value) {
  uilib::WriteUserValue(uilib::kNotificationsKey, name, w::REG_DWORD, &value, sizeof value);
}

// The record pointer is null for messages that arrive before WM_INITDIALOG stores it, which is why
// the timer and help branches test it first.
intptr_t NotificationProc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam lparam) {
  auto* record = reinterpret_cast<DialogRecord*>(u::GetWindowLongPtr(dialog, u::DWL_USER));
  switch (message) {
    case u::WM_INITDIALOG: {
      record = reinterpret_cast<DialogRecord*>(lparam);
      u::SetWindowLongPtr(dialog, u::DWL_USER, lparam);
      u::HMenu system = u::GetSystemMenu(dialog, false);
      // Minimize stays available; the WM_SYSCOMMAND branch enables Restore once the dialog is
      // minimized.
      for (uint32_t item : {u::SC_SIZE, u::SC_MAXIMIZE, u::SC_RESTORE})
        u::EnableMenuItem(system, item, u::MF_BYCOMMAND | u::MF_GRAYED);
      u::SetWindowTextA(dialog, uilib::FormatInsert2(uilib::LoadText(5094), C().name, std::string(1, record->letter)));
      if (record->template_id == 3043) {
        std::string text;
        // The option picks one of two texts: "1" gives 6001, while a missing, non-numeric or other
        // value such as "7" falls back to 6000.
        long id = uilib::ReadOemAllOption("DualLayerTextId", &text) ? std::strtol(text.c_str(), nullptr, 10) : 0;
        if (id != 0 && id != 1) id = 0;
        u::SetDlgItemTextA(dialog, 2105, uilib::LoadText(static_cast<uint32_t>(6000 + id)));
      }
      uilib::ShowControl(dialog, 2019, true);
      uilib::CentreOnDesktop(dialog);
      u::SetForegroundWindow(dialog);
      uilib::SetTopmost(dialog, true);
      // This template polls the drive once a second, so that the dialog closes by itself when the
      // mount is over.
      if (record->template_id == 3032) u::SetTimer(dialog, kTimerWaitForMount, 1000, nullptr);
      if (int spare = SpareControl(record->template_id)) {
        uilib::ShowControl(dialog, spare, false);
        uilib::EnableControl(dialog, spare, false);
      }
      record->shown = true;
      return 1;
    }
    case u::WM_TIMER:
      if (wparam == kTimerWaitForMount && record) {
        DriveState d;
        // A failed status read does not count as the end of the mount: the dialog stays and the
        // next tick asks again.
        if (ReadStatus(record->letter, &d) && !(d.s3 & s3::MOUNTING)) {
          u::KillTimer(dialog, kTimerWaitForMount);
          u::EndDialog(dialog, u::IDCANCEL);
        }
      }
      return 1;
    case u::WM_COMMAND: {
      const int id = static_cast<int>(wparam & 0xFFFF);
      // The three buttons share one path so that the check box is honoured whichever is pressed.
      // Cancel and the close box leave the switch untouched.
      if (id == u::IDOK || id == 2065 || id == 2067) {
        // Storing 0 makes NotificationDialog return early the next time this name comes up.
        if (u::IsDlgButtonChecked(dialog, 2066)) StoreSwitch(record->name, 0);
        if (id == 2065) api::VynCommand("ADDNEWDRIVE");
        if (id == 2067) {
          std::string command = "FORMAT ?:";
          // Index 7 is the question mark, so for drive E the command becomes "FORMAT E:". A change
          // to the text must keep this index in step.
          command[7] = record->letter;
          api::VynCommand(command.c_str());
          uilib::WriteDefaultDrive(record->letter);
        }
        u::EndDialog(dialog, id);
        return 1;
      }
      if (id == u::IDCANCEL) {
        u::EndDialog(dialog, id);
        return 1;
      }
      if (id == 2017) uilib::ShowHelpTopic(dialog, 908);
      if (id == 2018) uilib::ShowHelpTopic(dialog, 904);
      return 0;
    }
    case u::WM_HELP:
      // F1 opens the same topics as the buttons 2017 and 2018, chosen here by template.
      if (record && record->template_id == 3033) uilib::ShowHelpTopic(dialog, 908);
      if (record && record->template_id == 3034) uilib::ShowHelpTopic(dialog, 904);
      return 1;
    case u::WM_CLOSE:
      u::EndDialog(dialog, u::IDCANCEL);
      return 1;
    case u::WM_SYSCOMMAND: {
      u::HMenu system = u::GetSystemMenu(dialog, false);
      // Windows uses the low four bits of a system command internally, so they are masked off
      // before comparing.
      if ((wparam & 0xFFF0) == u::SC_MINIMIZE) {
        u::EnableMenuItem(system, u::SC_RESTORE, u::MF_BYCOMMAND | u::MF_ENABLED);
        u::EnableMenuItem(system, u::SC_MINIMIZE, u::MF_BYCOMMAND | u::MF_GRAYED);
      } else if ((wparam & 0xFFF0) == u::SC_RESTORE) {
        u::EnableMenuItem(system, u::SC_RESTORE, u::MF_BYCOMMAND | u::MF_GRAYED);
        u::EnableMenuItem(system, u::SC_MINIMIZE, u::MF_BYCOMMAND | u::MF_ENABLED);
      }
      // Returning 0 leaves the minimize or restore itself to the default handling; only the menu
      // items were adjusted here.
      return 0;
    }
    default:
      return 0;
  }
}

// Starts the timed retries after a refused reservation. The letter is part of the timer id, so
// drive E uses 1024 + 69 = 1093, and DriveTimer recovers the letter from it.
void ReservationSeries(char letter) {
  C().reservation_retries = 0;
  u::SetTimer(C().main, kTimerReservationRetry + static_cast<unsigned char>(letter), 500, nullptr);
}

// Brings the reservation, and on XP also the CD burning ownership and the eject lock, into line
// with whether the medium is recognized. If the status cannot be read, only the Send To shortcuts
// are refreshed.
void DriveReenabled(char letter) {
  RefreshSendTo();
  DriveState d;
  if (!ReadStatus(letter, &d)) return;
  const bool recognized = d.s2 & s2::RECOGNIZED;
  if (C().xp) {
    if (!recognized) {
      uilib::GiveDriveBackToCdBurning(letter);
      EjectLock(letter, false);
    } else {
      uilib::TakeDriveFromCdBurning(letter);
      EjectLock(letter, true);
    }
  }
  if (recognized) {
    if (!uilib::ReserveDevice(letter, true, false)) ReservationSeries(letter);
  } else {
    uilib::ReserveDevice(letter, false, false);
  }
}

// Settles who owns the drive after a medium change. XP gets a delayed refresh of the notify
// windows; other systems get an arrival or removal broadcast, unless the drive is being enabled,
// disabled or formatted.
void NewMedium(char letter) {
  Controller& ctl = C();
  DriveState d;
  if (ReadStatus(letter, &d)) {
    ApplyDrtDm(letter);
    const bool recognized = d.s2 & s2::RECOGNIZED;
    const uintptr_t slot = static_cast<unsigned char>(letter);
    if (ctl.xp) {
      if (recognized) {
        uilib::TakeDriveFromCdBurning(letter);
        EjectLock(letter, true);
        u::SetTimer(ctl.main, kTimerExplorerRefresh + slot, 1000, nullptr);
      } else {
        uilib::GiveDriveBackToCdBurning(letter);
        EjectLock(letter, false);
        ctl.explorer_refresh_timer = u::SetTimer(ctl.main, kTimerExplorerRefresh + slot, 1000, nullptr);
      }
    } else if (!(d.s3 & (s3::ENABLING | s3::DISABLING | s3::FORMATTING))) {
      // The arrival waits for the timer because the volume may still be mounting, and DriveTimer
      // checks that before announcing. A removal has nothing to wait for and is broadcast at once.
      if (recognized) u::SetTimer(ctl.main, kTimerRemountCheck + slot, 4000, nullptr);
      else AnnounceRemoval(letter);
    }
    // The reservation follows recognition on every platform, and only a refused reservation is
    // retried; giving one up is tried once.
    if (!recognized) {
      uilib::ReserveDevice(letter, false, false);
    } else if (!uilib::ReserveDevice(letter, true, false)) {
      ReservationSeries(letter);
    }
  }
  // Runs even when the status could not be read, so shortcuts also follow a drive that has stopped
  // answering.
  RefreshSendTo();
}

// The status and capabilities are read only as a test that the drive answers; their values are not
// used.
void DismountVolume(char letter) {
  DriveState d;
  uint32_t caps = 0;
  if (!ReadStatus(letter, &d) || !ReadCaps(letter, &caps)) return;
  char path[8];
  std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
  // Sharing both reading and writing lets the open succeed while other programs hold the volume
  // open that way.
  w::HANDLE h = w::CreateFileA(path, w::GENERIC_READ, w::FILE_SHARE_READ | w::FILE_SHARE_WRITE, nullptr,
                               w::OPEN_EXISTING, 0, nullptr);
  if (h == w::INVALID_HANDLE_VALUE) return;
  w::DWORD returned = 0;
  // The lock belongs to the handle, so all three codes must go through the same one, in this
  // order. Each is sent whatever the one before returned.
  for (uint32_t code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME})
    w::DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr);
  w::CloseHandle(h);
}

void HandleCode(char letter, int code) {
  Controller& ctl = C();
  // A dialog is modal, so the rest of the queue waits until the user has closed it.
  for (const DialogRow& row : kDialogs) {
    if (row.code == code) {
      NotificationDialog(row.template_id, letter, row.name);
      return;
    }
  }
  DriveState d;
  uint32_t caps = 0;
  switch (code) {
    case c::DRIVEREENABLED:
      DriveReenabled(letter);
      break;
    case c::LENGTHYMOUNTSTARTED:
    case c::RECOVERYMOUNTSTARTED:
      // The notification alone is not enough: the command is started only if the drive is still
      // automounting now and is not read-only.
      if (ReadStatus(letter, &d) && ReadCaps(letter, &caps) && (d.s3 & s3::AUTOMOUNTING) &&
          !(caps & host::caps::READONLY)) {
        char command[32];
        std::snprintf(command, sizeof command,
                      code == c::LENGTHYMOUNTSTARTED ? "LENGTHYMOUNT %c:" : "RECOVERYMOUNT %c:", letter);
        api::VynCommand(command);
      }
      break;
    case c::BACKGROUNDFORMATSTARTED:
      if (ReadStatus(letter, &d) && ReadCaps(letter, &caps) && (d.s2 & s2::BACKGROUNDFORMATTING) &&
          !(caps & host::caps::READONLY)) {
        char command[32];
        std::snprintf(command, sizeof command, "BACKGROUNDFORMAT %c:", letter);
        api::VynCommand(command);
      }
      break;
    case c::MEDIACHANGED:
      NewMedium(letter);
      break;
    case c::RESCANPENDING:
      // Setting a timer with the same id restarts it, so a burst of these codes for one drive
      // leads to a single rescan after the last. Drive E uses 256 + 69 = 325.
      u::SetTimer(ctl.main, kTimerRescan + static_cast<unsigned char>(letter), ctl.win9x ? 2500 : 1500, nullptr);
      break;
    case c::REFRESHDRIVES:
      EnableDrives();
      break;
    case c::WAITFORUNMOUNT:
      // The wait runs inside the dispatcher, so it is skipped at shutdown and when the unmount has
      // already finished.
      if (!ctl.shutting_down && ReadStatus(letter, &d) && (d.s3 & s3::UNMOUNTING)) PleaseWaitDrive(letter, 2000);
      break;
    case c::AUTOMOUNTFAILED:
      // This mark cannot equal a real identity, which is "none" or starts with a drive root.
      // AnnounceArrival therefore will not take the volume for one already announced, and
      // DriveTimer lets an unrecognized medium through.
      if (ctl.win9x) ctl.last_volume = "REMOUNT";
      if (!ctl.xp) u::SetTimer(ctl.main, kTimerRemountCheck + static_cast<unsigned char>(letter), 4000, nullptr);
      break;
    case c::VOLUMEINUSE:
      uilib::ShowDriveError();
      break;
    case c::MTRAINIERREADONLY:
      if (!uilib::MediaPresentSinceBoot(letter)) uilib::ShowMediaReadOnlyWarning();
      break;
    case c::VOLUMEREADONLY:
      if (!uilib::MediaPresentSinceBoot(letter)) uilib::ShowVolumeReadOnlyWarning();
      break;
    case c::DISMOUNTVOLUME:
      DismountVolume(letter);
      break;
    case c::EJECTREQUEST:
      api::VynProcessEjectRequestNotify(letter);
      break;
    default:
      break;
  }
}

// A drive whose status cannot be read counts as not busy, so the wait loops end if it disappears.
bool StillBusy(char letter) {
  DriveState d;
  return ReadStatus(letter, &d) && (d.s3 & s3::BUSY);
}

}  // namespace

void DispatchNotifications(uint32_t) {
  Controller& ctl = C();
  int drive = 0, code = 0;
  // The queue is emptied before registering again; the loop ends when the call fails or delivers
  // the empty code.
  while (api::VynGetUserNotificationCode(&drive, &code) && code != c::NOTIFICATION_NONE)
    HandleCode(static_cast<char>(drive), code);
  // The registration is one-shot: every delivery registers again. A refused registration is
  // tried again a second later, so that one refusal does not silence every later notification.
  if (ctl.shutting_down) return;
  ctl.registration = api::VynCallOnUserNotification(DispatchNotifications, 0);
  ctl.registered_once = true;
  if (ctl.registration == 0) u::SetTimer(ctl.main, kTimerRegistrationRetry, 1000, nullptr);
}

// Shows the dialog unless its switch is 0. It returns only after the dialog has closed.
void NotificationDialog(uint32_t template_id, char letter, const char* name) {
  w::DWORD value = 1, type = 0;
  // A missing switch is created as 1, so the first notification is shown and the value then exists
  // in the registry. The local value is set again in case the failed read changed it.
  if (!uilib::ReadUserValue(uilib::kNotificationsKey, name, &type, &value, sizeof value)) {
    value = 1;
    StoreSwitch(name, 1);
  }
  if (value == 0) return;
  DialogRecord record{template_id, letter, name, false};
  u::DialogBoxParamA(vynwcres::GetResourceHandle(), template_id, 0, NotificationProc,
                     reinterpret_cast<u::LParam>(&record));
}

namespace {

intptr_t PleaseWaitProc(u::Hwnd dialog, uint32_t message, u::WParam, u::LParam) {
  if (message == u::WM_INITDIALOG) {
    u::SetCursor(u::LoadCursorA(0, u::IDC_WAIT));
    uilib::CentreOnDesktop(dialog);
    return 1;
  }
  return 0;
}

// Creates the window without showing it, so that PleaseWaitDrive can hold it back during a short
// wait. The caller destroys it.
u::Hwnd CreatePleaseWait() {
  u::Hwnd dialog = u::CreateDialogParamA(vynwcres::GetResourceHandle(), 3038, 0, PleaseWaitProc, 0);
  if (dialog) u::SetWindowTextA(dialog, C().full_name);
  return dialog;
}

// Accepts a null dialog, so a wait still runs when the window could not be created.
void ShowPleaseWait(u::Hwnd dialog) {
  if (!dialog) return;
  uilib::SetTopmost(dialog, true);
  u::ShowWindow(dialog, u::SW_SHOWNORMAL);
  u::SetForegroundWindow(dialog);
}

}  // namespace

void PleaseWaitAll() {
  // The status is combined over the drives, so a format on one drive suppresses this wait even if
  // another drive is busy.
  DriveState all = StatusOr();
  if (!(all.s3 & s3::BUSY) || (all.s3 & s3::FORMATTING)) return;
  u::Hwnd active = u::GetActiveWindow();
  u::Hwnd dialog = CreatePleaseWait();
  ShowPleaseWait(dialog);
  platform::Clock& clock = platform::CurrentClock();
  // The wait gives up after four seconds, unlike PleaseWaitDrive, which has no limit.
  const platform::Millis start = clock.Now();
  while ((StatusOr().s3 & s3::BUSY) && clock.Now() - start < 4000) uilib::WaitPumping(0, 0);
  if (dialog) u::DestroyWindow(dialog);
  // Messages are handled during the wait, so the window that was active may be gone by now.
  if (active && u::IsWindow(active)) u::SetForegroundWindow(active);
}

// Waits until the drive is no longer busy, however long that takes. With a delay of 2000, a wait
// of 1.5 seconds shows no window and one of 3 seconds shows it from about the second second on.
void PleaseWaitDrive(char letter, int delay_ms) {
  DriveState d;
  uint32_t caps = 0;
  if (!ReadStatus(letter, &d) || (d.s3 & s3::FORMATTING) || !(d.s3 & s3::BUSY)) return;
  // If this read fails, caps stays 0 and the drive is treated as not read-only.
  ReadCaps(letter, &caps);
  // Drives that cannot be written are waited for without a window.
  if (!(d.s1 & s1::WRITABLE_DRIVE) || (caps & host::caps::READONLY)) {
    while (StillBusy(letter)) uilib::WaitPumping(0, 0);
    return;
  }
  u::Hwnd active = u::GetActiveWindow();
  u::Hwnd dialog = CreatePleaseWait();
  platform::Clock& clock = platform::CurrentClock();
  const platform::Millis start = clock.Now();
  bool shown = false;
  while (StillBusy(letter)) {
    uilib::WaitPumping(0, 0);
    if (!shown && clock.Now() - start >= static_cast<platform::Millis>(delay_ms)) {
      ShowPleaseWait(dialog);
      shown = true;
    }
  }
  if (dialog) u::DestroyWindow(dialog);
  if (active && u::IsWindow(active)) u::SetForegroundWindow(active);
}

// Builds the text by which AnnounceArrival tells volumes apart, for example E:\UDF\BACKUP\1a2b3c4d
// from root, file system, label and hexadecimal serial.
std::string VolumeIdentity(char letter) {
  if (!IsSystemCdDrive(letter)) return "none";
  char root[4] = {letter, ':', '\\', 0};
  // The buffers and the serial start zeroed because the result of the query is not checked; they
  // must hold valid text in any case.
  char label[64] = {}, fs_name[32] = {};
  w::DWORD serial = 0;
  w::GetVolumeInformationA(root, label, sizeof label, &serial, nullptr, nullptr, fs_name, sizeof fs_name);
  char text[256];
  std::snprintf(text, sizeof text, "%s%s\\%s\\%x", root, fs_name, label, serial);
  return text;
}

namespace {

void Broadcast(char letter, uint32_t event) {
  u::DEV_BROADCAST_VOLUME volume;
  // Bit 0 stands for A, so E gives 1 << 4 = 0x10. The letter must be a capital from A to Z.
  volume.dbcv_unitmask = 1u << (letter - 'A');
  // Tells receivers that the medium changed, not the drive itself.
  volume.dbcv_flags = u::DBTF_MEDIA;
  u::BroadcastSystemMessage(0, nullptr, u::WM_DEVICECHANGE, event, reinterpret_cast<u::LParam>(&volume));
}

}  // namespace

// One identity is remembered for all drives together, so only an immediate repeat of the same
// volume is suppressed.
void AnnounceArrival(char letter) {
  std::string identity = VolumeIdentity(letter);
  if (identity == C().last_volume) return;
  C().last_volume = identity;
  Broadcast(letter, u::DBT_DEVICEARRIVAL);
}

// Every platform hears of the removal the same way: as a broadcast of the volume record.
void AnnounceRemoval(char letter) { Broadcast(letter, u::DBT_DEVICEREMOVECOMPLETE); }

// Each path leaves the handle, the drive and the locked flag in agreement: either all describe one
// locked drive or all are cleared. The handle stays open for as long as the lock is held.
void EjectLock(char letter, bool lock) {
  Controller& ctl = C();
  if (lock) {
    if (ctl.eject_handle != w::INVALID_HANDLE_VALUE) {
      // One drive can be locked at a time; the lock held stays with its drive.
      if (ctl.eject_locked || ctl.eject_drive != letter) return;
    } else {
      char path[8];
      std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
      ctl.eject_handle = w::CreateFileA(path, FILE_READ_ATTRIBUTES, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING, 0, nullptr);
      if (ctl.eject_handle == w::INVALID_HANDLE_VALUE) return;
      ctl.eject_drive = letter;
    }
    // The input is a single byte: 1 prevents removal of the medium, 0 allows it again.
    uint8_t prevent = 1;
    w::DWORD returned = 0;
    if (w::DeviceIoControl(ctl.eject_handle, IOCTL_STORAGE_EJECTION_CONTROL, &prevent, 1, nullptr, 0, &returned, nullptr)) {
      ctl.eject_locked = true;
    } else {
      // After a refused lock the handle is given up, so that a later call can try again, for this
      // drive or another.
      w::CloseHandle(ctl.eject_handle);
      ctl.eject_handle = w::INVALID_HANDLE_VALUE;
      ctl.eject_drive = 0;
    }
    return;
  }
  // Unlocking releases the drive that was locked, and only for that drive.
  if (ctl.eject_handle == w::INVALID_HANDLE_VALUE || letter != ctl.eject_drive) return;
  uint8_t prevent = 0;
  w::DWORD returned = 0;
  if (w::DeviceIoControl(ctl.eject_handle, IOCTL_STORAGE_EJECTION_CONTROL, &prevent, 1, nullptr, 0, &returned, nullptr))
    ctl.eject_locked = false;
  // The handle is closed and the state cleared even if the unlock request failed, so another drive
  // can be locked next.
  w::CloseHandle(ctl.eject_handle);
  ctl.eject_handle = w::INVALID_HANDLE_VALUE;
  ctl.eject_drive = 0;
  ctl.eject_locked = false;
}

void ApplyDrtDm(char letter) {
  std::string display;
  // Only the first character is examined: a missing or empty option, or one starting with 0,
  // leaves the drive unchanged.
  if (!uilib::ReadOemAllOption("DisplayDRTDM", &display, "Preferences") || display.empty() || display[0] == '0') return;
  int value = 0;
  if (uilib::ReadEnableDrtDm(&value)) uilib::SetDrtDm(value != 0, letter);
}

// An id is a base plus the letter: 581 = 512 + 69 is the remount check of drive E. The four bases
// cover 256 to 1279, so the main window's small ids and kTimerWaitForMount fall outside.
bool DriveTimer(uintptr_t id) {
  if (id < kTimerRescan || id >= kTimerReservationRetry + 256) return false;
  Controller& ctl = C();
  const char letter = static_cast<char>(id & 0xFF);
  // Window timers repeat until killed. Stopping it first makes each one-shot, and a branch that
  // needs another round sets the same id again.
  u::KillTimer(ctl.main, id);
  DriveState d;
  switch (id & ~uintptr_t{0xFF}) {
    case kTimerRescan:
      u::SendMessage(ctl.main, WM_CTRL_RESCAN, 0, 0);
      break;
    case kTimerRemountCheck:
      if (!ReadStatus(letter, &d) || (d.s3 & (s3::ENABLING | s3::DISABLING | s3::FORMATTING))) break;
      // Announcing now would describe a volume not yet mounted, so the check is repeated every
      // four seconds until mounting ends.
      if (d.s3 & s3::MOUNTING) {
        u::SetTimer(ctl.main, id, 4000, nullptr);
        break;
      }
      // An unrecognized medium is announced only after a failed automount left its mark in
      // last_volume.
      if (!(d.s2 & s2::RECOGNIZED) && ctl.last_volume != "REMOUNT") break;
      AnnounceArrival(letter);
      break;
    case kTimerExplorerRefresh: {
      if (ctl.explorer_refresh_timer == id) ctl.explorer_refresh_timer = 0;
      char path[8];
      std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
      // The open is only a probe: the windows are refreshed if the device can be opened, and the
      // handle is closed before they are told.
      w::HANDLE h = w::CreateFileA(path, FILE_READ_ATTRIBUTES, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING, 0, nullptr);
      if (h == w::INVALID_HANDLE_VALUE) break;
      w::CloseHandle(h);
      for (u::Hwnd window : ctl.notify_windows)
        if (window) u::SendMessage(window, WM_NOTIFYWND_REFRESH, 0, 0);
      break;
    }
    case kTimerReservationRetry:
      // The count starts at 0 and the timer is set again while it is below 10, so an undisturbed
      // series makes at most eleven timed attempts, half a second apart.
      if (!uilib::ReserveDevice(letter, true, false) && ctl.reservation_retries < 10) {
        ++ctl.reservation_retries;
        u::SetTimer(ctl.main, id, 500, nullptr);
      }
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace vynwctrl
