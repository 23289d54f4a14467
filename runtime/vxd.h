// The Windows 9x face of the runtime and the name service: the control procedures of the runtime
// VxD ("KWRTLW") and the name service VxD (device 0x221F), the control dispatch every VxD of the
// system carries, and the client binder of the "RTL 9" table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/table.h"

namespace runtime {

// System control messages.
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

// One handler per message; a missing handler succeeds.
struct VxdControlEntry {
  uint32_t message;
  uint32_t (*handler)(DiocParams* dioc);
};
// Runs the handler of `message`. Returns false (carry set) when the handler of Sys_Critical_Init,
// Device_Init, Init_Complete or Sys_Dynamic_Device_Init answers 0; every other message succeeds.
bool ControlDispatch(const VxdControlEntry* table, size_t entries, uint32_t message,
                     DiocParams* dioc);

// The control procedures of the two VxDs.
bool RuntimeControl(uint32_t message, DiocParams* dioc = nullptr);
bool NameServiceControl(uint32_t message, DiocParams* dioc = nullptr);

// Publishes the runtime table as "RTL 9": fails on a VMM older than 4.00, when the name is
// already published or cannot be stored.
bool PublishRuntimeTable();
// Sys_Critical_Exit: stop callbacks, spare queue nodes, profile cache, heap page runs.
void RuntimeCriticalExit();

// The client binder: the "RTL 9" table when it is published with version 16 or later, else null.
const RuntimeTable* BindRuntime();

}  // namespace runtime
