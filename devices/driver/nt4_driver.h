// hydncdb, the driver's build for NT 4, which has no plug-and-play: its control device
// "\Device\hydncdb", one filter device above every SCSI port device "\Device\ScsiPort<n>"
// attached at load, the claim redirection that makes a class driver address the filter of a
// drive the driver serves, the filter that hides a drive the driver owns from its class
// driver, and the transport that finds the drives in the ports' inquiry data and sends each
// command to the port as a SCSI pass-through request. The driver's core (queues, dispatcher,
// command layer, medium handlers) is the one hydmcdb carries.
#pragma once

#include <string>

#include "devices/driver/driver.h"
#include "platform/nt/nt.h"

namespace devices {

inline constexpr const char* kNt4ControlDeviceName = "\\Device\\hydncdb";
inline constexpr const char* kNt4ControlLinkName = "\\DosDevices\\hydncdb";
// Ports the driver looks at: 0 to 6.
inline constexpr uint32_t kNt4LastPort = 6;

platform::nt::NTSTATUS HydncdbEntry(platform::nt::DriverObject* driver, const std::string& registry_path);

// The driver's core while it is loaded (null otherwise), for diagnostics and tests.
Driver* HydncdbInstance();
// The ports with a filter device, in the order they were attached.
std::vector<uint8_t> HydncdbFilteredPorts();

}  // namespace devices
