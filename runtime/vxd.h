// The Windows 9x face of the runtime and the name service: the control procedures of the runtime
// VxD ("KWRTLW") and the name service VxD (device 0x221F), the control dispatch every VxD of the
// system carries, and the client binder of the "RTL 9" table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vmm/vxd.h"
#include "runtime/table.h"

namespace runtime {

// System control messages and the device-control parameters are the VMM's.
using platform::vmm::DiocParams;
using platform::vmm::kDeviceInit;
using platform::vmm::kInitComplete;
using platform::vmm::kKernel32Initialized;
using platform::vmm::kKernel32Shutdown;
using platform::vmm::kSysCriticalExit;
using platform::vmm::kSysCriticalInit;
using platform::vmm::kSysDynamicDeviceExit;
using platform::vmm::kSysDynamicDeviceInit;
using platform::vmm::kSystemExit;
using platform::vmm::kSysVmInit;
using platform::vmm::kSysVmTerminate;
using platform::vmm::kW32DeviceIoControl;

// One handler per message; a missing handler succeeds.
struct VxdControlEntry {
  uint32_t message;
  uint32_t (*handler)(DiocParams* dioc);
};
// Runs the handler of `message`. Returns false (carry set) when the handler of Sys_Critical_Init,
// Device_Init, Init_Complete or Sys_Dynamic_Device_Init answers 0; every other message succeeds.
// The handler's answer to W32_DeviceIoControl goes to *dioc_result when that is not null.
bool ControlDispatch(const VxdControlEntry* table, size_t entries, uint32_t message,
                     DiocParams* dioc, uint32_t* dioc_result = nullptr);

// The control procedures of the two VxDs.
bool RuntimeControl(uint32_t message, DiocParams* dioc = nullptr);
bool NameServiceControl(uint32_t message, DiocParams* dioc = nullptr);

// Their device descriptor blocks: "KWRTLW" (init order 2) and "KWPROP" (device 0x221F, version
// 3.10, init order 1, services 0 version, 1 look up, 2 publish).
const platform::vmm::Ddb& RuntimeDdb();
const platform::vmm::Ddb& NameServiceDdb();

// Publishes the runtime table as "RTL 9": fails on a VMM older than 4.00, when the name is
// already published or cannot be stored.
bool PublishRuntimeTable();
// Sys_Critical_Exit: stop callbacks, spare queue nodes, profile cache, heap page runs.
void RuntimeCriticalExit();

// The client binder: the "RTL 9" table when it is published with version 16 or later, else null.
const RuntimeTable* BindRuntime();

}  // namespace runtime
