// The checks the desktop programs make before they use a drive: Windows version and drive
// tests, availability (another program checking at the same moment, the optional CD lock
// library), device rescans, the hand-over of a drive to and from the Windows XP CD-burning
// feature, device reservation in another recording product's library, incompatible
// applications, drive enabling and the shared error and warning boxes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/core/bytes.h"
#include "platform/user/user.h"

namespace uilib {

inline constexpr const char* kAvailabilityMutex = "Local\\OUMDriveAvailability";
inline constexpr const char* kAvailabilityMutexOld = "OUMDriveAvailability";
inline constexpr const char* kCdBurningKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CD Burning";
inline constexpr const char* kCdLockLibrary = "QzBlock.dll";
inline constexpr const char* kReservationLibrary = "CDRTC.DLL";
inline constexpr const char* kReservationOwner = "Quillon";

// ---- Windows and drive tests

bool IsWindows2000OrLater();
bool AnyDriveUserDisabled();
bool IsProductDrive(char drive);
bool DriveIsUsable(char drive);
bool MediaPresentSinceBoot(char drive);
bool ForceReadOnly();
bool PnpSupported();
// (major << 16) | minor of a library's DllGetVersion, 0 without one.
uint32_t DllVersion(const char* library);

// Handles the calling thread's messages (through IsDialogMessage for `dialog`) for about
// `milliseconds`: it returns after (milliseconds + 100) / 100 idle waits of 100 ms on the
// current clock.
void WaitPumping(platform::user::Hwnd dialog, int milliseconds);

// ---- availability

// False when another program is checking a drive at the same moment, or the CD lock library
// reports the drive locked by another program; `show` shows the drive error then.
bool DriveAvailable(char drive, bool show);
// 1 rescanned, 2 refused (a drive is busy or plug and play is off), 3 nothing pending.
int RescanDevicesIfPending(int flag);

// ---- Windows XP CD burning

bool TakeDriveFromCdBurning(char letter);
bool GiveDriveBackToCdBurning(char letter);
bool CdBurningDriveIs(char letter);
// The conflict handling is switched off: no conflict, nothing cleared, no monitor.
bool CdBurningConflict(char letter, bool ask);
bool ClearCdBurningDrive();
bool StartCdBurningMonitor(platform::user::Hwnd window);
void StopCdBurningMonitor();

// ---- device reservation

// The record handed to the reservation library (100 bytes, little-endian).
struct DeviceReservationRecord {
  static constexpr size_t kSize = 100;
  uint32_t device_id = 0;
  std::array<uint8_t, kSize> Encode() const;
};
// False when another program has reserved the drive's device, or the library lacks its query
// entries; true when the library is absent.
bool ReserveDevice(char letter, bool reserve, bool unload);

// ---- drive state and installed programs

bool SetDriveEnabled(bool enable, char drive);
bool SetDrtDm(bool on, char drive);
// Flushes the drive and waits for the flush; false when it could not be started or its status
// could not be read.
bool FlushDriveAndWait(char drive);
bool IncompatibleAppInstalled();

// ---- error and warning boxes (one of each at a time per process)

void ShowDriveError();
void ShowVolumeInUseError(bool with_detail);
void ShowMediaReadOnlyWarning();
void ShowVolumeReadOnlyWarning();
void ResetNotificationSwitches();

}  // namespace uilib
