// hydmcdb as a driver of the kernel stand-in: its entry, the control device, the lower-filter
// devices it adds to every storage stack, the SCSI-request filter that hides a drive the driver
// owns from the class driver, and the transport that sends the driver's commands down the
// claimed stack as SCSI request blocks.
#pragma once

#include <string>

#include "devices/driver/driver.h"
#include "platform/nt/nt.h"

namespace devices {

// The driver entry, as the kernel's LoadDriver calls it.
platform::nt::NTSTATUS HydmcdbEntry(platform::nt::DriverObject* driver, const std::string& registry_path);

// The waits of the driver loaded next (DefaultSleep unless set; null restores it): a test on
// emulated drives, whose long operations it shortens, shortens the driver's settling waits too.
void SetHydmcdbSleeper(Sleeper sleep);

// The driver's state while it is loaded (null otherwise), for diagnostics and tests.
Driver* HydmcdbInstance();
// Number of filter devices in the filter device table.
int HydmcdbFilterCount();

}  // namespace devices
