// The VMM's device side: virtual devices (VxDs) described by their device descriptor blocks,
// loaded statically at boot in init order or dynamically by name, driven through the system
// control messages, and called by other VxDs through their services (device id and service
// number). Also the VMM semaphores, the system state and SHELL's message posting, which the
// VxDs of the system use.
//
//   Boot          BootStaticVxds: Sys_Critical_Init, Device_Init and Init_Complete to every VxD in
//                 init order (a VxD that fails one of them is dropped), then Sys_VM_Init and
//                 Kernel32_Initialized; then the application-time callbacks run.
//   Dynamic       LoadDynamicVxd / UnloadDynamicVxd: Sys_Dynamic_Device_Init / _Exit.
//   Shutdown      ShutdownVxds: Kernel32_Shutdown, System_Exit and Sys_Critical_Exit, newest
//                 VxD first, then every VxD is forgotten.
//   Services      VxdCall(device id, service, arguments): nullopt when no loaded VxD has that id
//                 or it has no such service (the caller's "VxD missing").
//   Device I/O    VxdDeviceIoControl: W32_DeviceIoControl to a VxD by name, as a Win32 program's
//                 DeviceIoControl on "\\.\NAME" reaches it.
//
// Locking: the list of loaded VxDs has its own lock, never held while a VxD's control procedure
// or service runs, so a VxD may load another or call services from its handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::vmm {

// ---- System control messages ------------------------------------------------------------------

inline constexpr uint32_t kSysCriticalInit = 0;
inline constexpr uint32_t kDeviceInit = 1;
inline constexpr uint32_t kInitComplete = 2;
inline constexpr uint32_t kSysVmInit = 3;
inline constexpr uint32_t kSysVmTerminate = 4;
inline constexpr uint32_t kSystemExit = 5;
inline constexpr uint32_t kSysCriticalExit = 6;
inline constexpr uint32_t kSysDynamicDeviceInit = 0x1B;
inline constexpr uint32_t kSysDynamicDeviceExit = 0x1C;
inline constexpr uint32_t kW32DeviceIoControl = 0x23;
inline constexpr uint32_t kKernel32Initialized = 0x31;
inline constexpr uint32_t kKernel32Shutdown = 0x32;

// W32_DeviceIoControl parameters.
struct DiocParams {
  uint32_t code;
  const void* in;
  uint32_t in_size;
  void* out;
  uint32_t out_size;
  uint32_t* bytes_returned;
};

// The control procedure: true for success (carry clear), false for failure (carry set). For
// W32_DeviceIoControl the answer is the handler's result in *dioc_result when it is not null.
using ControlProc = bool (*)(uint32_t message, DiocParams* dioc, uint32_t* dioc_result);
// A VxD service: up to three arguments, one result.
using VxdService = uintptr_t (*)(uintptr_t a0, uintptr_t a1, uintptr_t a2);

inline constexpr uint16_t kUndefinedDeviceId = 0;

// The device descriptor block: what the VMM knows of a VxD before it runs any of its code.
struct Ddb {
  char name[8];             // blank-padded
  uint16_t device_id;       // kUndefinedDeviceId: reachable by name only
  uint8_t major, minor;     // version
  uint32_t init_order;
  ControlProc control;
  const VxdService* services;  // service table, or null
  uint32_t service_count;
  uintptr_t reference_data;
};

// The name field as text, without the padding ("VDDMD").
std::string DdbName(const Ddb& ddb);

// ---- Loading ----------------------------------------------------------------------------------

// Loads the static VxDs (order of the list does not matter: they go by init order, ties in list
// order) and sends the boot messages. Returns the names that stayed loaded, in init order.
std::vector<std::string> BootStaticVxds(const std::vector<const Ddb*>& vxds);
// Loads one VxD at run time: false (and not loaded) when a VxD of that name is loaded or its
// Sys_Dynamic_Device_Init fails.
bool LoadDynamicVxd(const Ddb* ddb);
// Sends Sys_Dynamic_Device_Exit and forgets the VxD; false when no such VxD is loaded.
bool UnloadDynamicVxd(const std::string& name);
// The system's end: Kernel32_Shutdown, System_Exit, then the exit state and Sys_Critical_Exit,
// newest VxD first; afterwards no VxD is loaded and the system state is back to running.
void ShutdownVxds();
// The loaded VxD of that name (case-blind, without padding), or null.
const Ddb* FindVxd(const std::string& name);
const Ddb* FindVxdById(uint16_t device_id);
std::vector<std::string> LoadedVxds();

// ---- VXDLDR ----------------------------------------------------------------------------------

// The VxD files the loader knows: a file name ("vynwudfa.vxd", case-blind) and the descriptor of
// the code it holds.
void RegisterVxdImage(const std::string& file_name, const Ddb* ddb);
void ForgetVxdImages();
// VXDLDR_LoadDevice: loads the VxD in the file at the DOS path `path` with
// Sys_Dynamic_Device_Init. False when the file is not on the machine's drives, no image is known
// for its name, or the load fails.
bool VxdLoaderLoadDevice(const std::string& path);

// VXDLDR's record of a loaded VxD's code and data objects: where its routines and data lie.
struct VxdObject {
  uintptr_t base;
  size_t size;
};
// Records the objects of a VxD (before or after it loads); forgotten when it unloads.
void SetVxdObjects(const Ddb* ddb, std::vector<VxdObject> objects);
// The objects of a VxD (empty when none were recorded).
std::vector<VxdObject> VxdObjects(const Ddb* ddb);

// ---- Services and device I/O ------------------------------------------------------------------

std::optional<uintptr_t> VxdCall(uint16_t device_id, uint32_t service, uintptr_t a0 = 0,
                                 uintptr_t a1 = 0, uintptr_t a2 = 0);
// W32_DeviceIoControl to the VxD `name`: the handler's answer, nullopt when no such VxD.
std::optional<uint32_t> VxdDeviceIoControl(const std::string& name, DiocParams* dioc);

// ---- System state -------------------------------------------------------------------------------

// Below kSystemExiting while the system runs; at or above it from Sys_Critical_Exit on.
inline constexpr uint32_t kSystemExiting = 0xA0000000;
uint32_t SystemState();

// ---- VMM semaphores -----------------------------------------------------------------------------

using SemaphoreHandle = uint32_t;  // 0 is none
SemaphoreHandle CreateSemaphore(int32_t count);
void DestroySemaphore(SemaphoreHandle h);
// Waits until a token is there and takes it; false for an unknown handle.
bool WaitSemaphore(SemaphoreHandle h);
void SignalSemaphore(SemaphoreHandle h);
// Failure injection: while set, CreateSemaphore answers 0.
void SetSemaphoresRefused(bool refused);

// ---- SHELL message posting ----------------------------------------------------------------------

struct PostedMessage {
  uint32_t window, message, wparam, lparam;
};
// _SHELL_PostMessage: queues the message for the system's window manager; false when refused.
bool ShellPostMessage(uint32_t window, uint32_t message, uint32_t wparam, uint32_t lparam);
// The messages posted so far (taken out of the queue), oldest first.
std::vector<PostedMessage> TakePostedMessages();

}  // namespace platform::vmm
