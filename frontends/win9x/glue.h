// The shell every Windows 9x VxD of the system carries: binders of the named tables it calls,
// slot calls through them, and the once-only start-up skeleton of the formatter and layer VxDs.
// Nothing is linked between VxDs: each finds the others' tables by their published names.
//
//   Binders       BindRuntime keeps its first answer; BindHostServices looks "QUARN Services 4"
//                 up again on each call; BindEdmApi and BindResourceStrings bind on first use and
//                 keep the table once it is there. Each answers null while its table is absent
//                 (or older than the version it needs).
//   Skeleton      ClientOnceInit (Device_Init / Sys_Dynamic_Device_Init): the runtime bound, the
//                 VxD's own name ("vynwboio.vxd") published with its descriptor block, its
//                 notify record given to the runtime. OnRuntimeStart / OnRuntimeStop (the
//                 runtime's start and stop callbacks): the host bound, the VxD's own start or stop
//                 routine run inside a system context.
#pragma once

#include <cstdint>

#include "devices/manager/vxd_manager.h"
#include "frontends/win9x/host_services.h"
#include "platform/vmm/vxd.h"
#include "runtime/notify.h"
#include "runtime/table.h"

namespace win9x {

// ---- Binders --------------------------------------------------------------------------------

const runtime::RuntimeTable* BindRuntime();
const HostServicesInterface* BindHostServices();
const edm::EdmVxdApiTable* BindEdmApi();

// Slot calls of the device manager's table: 0 when the table is absent.
uint32_t EdmApiGetVersion();
uint32_t EdmApiDeviceRefresh(uint32_t type);

// ---- Skeleton of the formatter and layer VxDs -------------------------------------------------

struct SkeletonVxd {
  const char* own_name;                 // the VxD's file name in lower case: "vynwboio.vxd"
  const platform::vmm::Ddb* ddb;        // its descriptor block, published under own_name
  void (*formatter_startup)();          // registers the VxD's formatter through the host table
  void (*formatter_shutdown)();
  runtime::DriverNotifyRecord record;   // {0, stop, start, 0}: trampolines to the two below
  bool once = false;
  bool host_bound = false;
};

// 1 when the VxD may stay loaded, 0 when it must not (already initialised, runtime missing or
// too old, another copy loaded, publishing failed).
uint32_t ClientOnceInit(SkeletonVxd& vxd);
void OnRuntimeStart(SkeletonVxd& vxd);
void OnRuntimeStop(SkeletonVxd& vxd);

// The runtime's callbacks take no argument: one pair of trampolines per skeleton VxD.
template <SkeletonVxd& V>
void StartTrampoline() {
  OnRuntimeStart(V);
}
template <SkeletonVxd& V>
void StopTrampoline() {
  OnRuntimeStop(V);
}

// The default control procedure of a skeleton VxD: Sys_Critical_Init, Init_Complete, Sys_VM_Init
// and Kernel32_Initialized answer 1; Device_Init and Sys_Dynamic_Device_Init run ClientOnceInit;
// W32_DeviceIoControl answers 0 for every code; everything else does nothing.
bool SkeletonControl(SkeletonVxd& vxd, uint32_t message, platform::vmm::DiocParams* dioc,
                     uint32_t* dioc_result);

}  // namespace win9x
