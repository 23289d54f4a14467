// The CD-ROM class hook driver ("kwcdbhook1"). It publishes its table at the start of the
// extension of "\Device\kwcdbhook1": 32-bit words, the signature, the version and eight entry
// handles (each a platform::Addresses() handle of the function). Observers watch, and may
// answer, the SCSI commands that pass the hook; the device driver manager registers its refresh
// routine. Emulated drives and tests add drives and pass commands through PassCommand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/handles.h"
#include "platform/nt/io.h"

namespace platform::hook {

inline constexpr std::string_view kHookDeviceName = "\\Device\\kwcdbhook1";
inline constexpr uint32_t kCdbHookSignature = 0x48424443;  // "CDBH"
inline constexpr int32_t kCdbHookVersion = 2;

// Offsets of the table's words.
inline constexpr size_t kTableSignature = 0;
inline constexpr size_t kTableVersion = 4;
inline constexpr size_t kTableRegisterObserver = 8;
inline constexpr size_t kTableUnregisterObserver = 12;
inline constexpr size_t kTableGetScsiAddress = 16;
inline constexpr size_t kTableGetHookedDevice = 20;
inline constexpr size_t kTableAttachHook = 24;
inline constexpr size_t kTableDetachHook = 28;
inline constexpr size_t kTableRegisterRescanCallback = 32;
inline constexpr size_t kTableStartHook = 36;
inline constexpr size_t kCdbHookTableSize = 40;

// Phase flags of an observer call.
inline constexpr uint32_t kPhaseBeforeSend = 0x0;
inline constexpr uint32_t kPhaseWatchOnly = 0x1;
inline constexpr uint32_t kPhaseCompleted = 0x2;

// True before sending: the observer filled status and sense and the command must not reach the
// drive.
using ObserverCallback = bool (*)(uint32_t phase, nt::DeviceObject* device, uint8_t port,
                                  uint8_t path, uint8_t target, uint8_t lun, const uint8_t* cdb,
                                  uint32_t cdb_length, uint8_t* status, uint8_t* sense,
                                  uint32_t sense_length, uint8_t* data);
using RescanCallback = void (*)(int mode);

// The entries' types; a caller resolves an entry handle and casts to these.
using RegisterObserverFn = uint32_t (*)(ObserverCallback);
using UnregisterObserverFn = void (*)(ObserverCallback);
using GetScsiAddressFn = bool (*)(char letter, uint8_t* port, uint8_t* path, uint8_t* target,
                                  uint8_t* lun);
using GetHookedDeviceFn = bool (*)(char letter, nt::DeviceObject** device);
using AttachHookFn = uint32_t (*)();
using DetachHookFn = void (*)();
// A null callback withdraws the registered one.
using RegisterRescanCallbackFn = void (*)(RescanCallback);
using StartHookFn = void (*)();

uint32_t Get32Entry(const void* table, size_t offset);
// The function an entry handle names, or nullptr for an unknown handle.
template <typename Fn>
Fn ResolveEntry(const void* table, size_t offset) {
  void* p = Addresses().Resolve(Get32Entry(table, offset), 0, 1);
  return reinterpret_cast<Fn>(p);
}

// Driver entry of the hook driver.
nt::NTSTATUS HookDriverEntry(nt::DriverObject* driver, const std::string& registry_path);

// For emulated drives and tests: a drive the hook carries commands for. `device` may be null
// (GetHookedDevice then answers false and observers go by the SCSI address).
bool AddHookedDrive(char letter, nt::DeviceObject* device, uint8_t port, uint8_t path,
                    uint8_t target, uint8_t lun);
// The drive goes away (its device is about to be deleted).
bool RemoveHookedDrive(char letter);
// Passes one command through the observers: first the before-send phase; when no observer
// answers, `send` (may be null) carries it to the drive and the observers see the completed
// phase. Returns true when an observer answered it. Without a loaded hook that is attached and
// started, or for a drive it does not carry, the command goes straight to `send`. Once
// UnregisterObserver returns (or the hook unloads) the observer is not called again.
using DriveSend = void (*)(void* context, const uint8_t* cdb, uint32_t cdb_length,
                           uint8_t* status, uint8_t* sense, uint32_t sense_length, uint8_t* data);
bool PassCommand(char letter, const uint8_t* cdb, uint32_t cdb_length, uint8_t* status,
                 uint8_t* sense, uint32_t sense_length, uint8_t* data, DriveSend send,
                 void* context);
// Calls the registered refresh routine as the hook does when it sees a drive change; false
// when none is registered.
bool CallRescan(int mode);

}  // namespace platform::hook
