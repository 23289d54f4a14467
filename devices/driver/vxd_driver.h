// hydwcdb, the driver VxD on the SCSI ports that the Windows 9x device driver manager binds
// (device id 0x2203, file "HYDWCDB.VXD"). It is outside this system; here it stands in with the
// driver's own core over a transport the machine gives it: VxD service 0 answers its version,
// service 1 its `DriverVxdTable`, and each table entry is the core's driver operation.
#pragma once

#include "devices/driver/driver.h"
#include "devices/driver/registry.h"
#include "devices/driver/transport.h"
#include "platform/vmm/vxd.h"

namespace devices {

inline constexpr uint16_t kHydwcdbVersion = 0x0200;

// What the VxD runs on, set before it is loaded (the machine's drives and the driver's settings).
void SetHydwcdbBinding(Transport* transport, DriverRegistry* registry, Sleeper sleep = DefaultSleep);
const platform::vmm::Ddb& HydwcdbDdb();
// The driver's core while the VxD is loaded (null otherwise).
Driver* HydwcdbInstance();

}  // namespace devices
