// The optical I/O layer's drive attachment: at start it attaches a host drive record for every
// optical device of the device driver manager (write-once, CD-ROM and optical-memory peripheral
// types, found by their "DriveLetter" property), keeps one per-drive object that hooks the
// drive's configuration (the device's saved settings in the manager's store), status,
// capabilities, enable and utility slots, and follows the manager's device
// rescans (all drives purged before, attached again after). Its formatter record is "opio",
// priority 10.
//
// Locking: all entries run under the runtime lock (host/rt.h); the rescan callback creates a
// system context when the manager's thread has none.
#pragma once

#include <cstdint>
#include <string>

#include "devices/manager/ddi.h"
#include "devices/manager/edm.h"
#include "host/op_table.h"
#include "host/registry.h"

namespace io {

// The manager calls the layer makes to find devices; the Edm API by default, scripted in tests.
struct DeviceDirectory {
  uint32_t (*get_version)();
  uint32_t (*get_device_handle)(uint32_t index);
  uint32_t (*get_property)(uint32_t device, const std::string& name);
  uint16_t (*get_device_config)(uint32_t device, edm::DRIVER_CONFIG* out);
  uint32_t (*get_config_value)(uint32_t device, const std::string& key, uint32_t def);
  uint8_t (*register_pnp_callback)(edm::EdmPnpCallback callback);
  // The device's saved settings, which the drive's configuration slots read and write.
  uint32_t (*get_config_string)(uint32_t device, const std::string& key, const std::string& def,
                                char* out, uint32_t size);
  uint32_t (*set_config_string)(uint32_t device, const std::string& key, const std::string& value);
  uint32_t (*set_config_value)(uint32_t device, const std::string& key, uint32_t value);
};
const DeviceDirectory& EdmDeviceDirectory();
// Replaces the directory (null: the Edm API again).
void SetDeviceDirectory(const DeviceDirectory* directory);

host::FormatterRecord* OpticalIoFormatterRecord();

// Start: requires manager version 3 or later, registers the record and attaches the drives.
bool OpticalIoStartLayer();
// Late start: ConfigDrive for every attached drive, then the rescan callback is registered.
void OpticalIoLateStart();
// The rescan callback: phase 0 before, 1 after a device rescan. Returns 1.
int OpticalIoRescan(int phase);
// Drops the layer's state (host stop).
void OpticalIoStopLayer();

// Number of per-drive objects, and the device handle a drive was attached for (0 for none).
uint32_t OpticalIoDriveCount();
uint32_t OpticalIoDeviceOf(host::DriveHandle drive);

}  // namespace io
