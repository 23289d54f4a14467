// The transport beneath the command layer: the operations the driver installs when it binds the
// SCSI port interface (type 11). It enumerates the devices the driver is stacked on, claims one
// for the open drive and sends its commands. The plug-and-play build implements it over the
// kernel's storage stack (platform/ntscsi); tests implement it over emulated drives.
#pragma once

#include <cstdint>
#include <string>

#include "devices/driver/command_layer.h"
#include "devices/driver/driver_status.h"

namespace devices {

// One enumerated device as the configuration pass stores it in the driver config.
struct DeviceIdentity {
  uint16_t port = 0;    // Tape Card
  uint16_t path = 0;    // IO Port
  uint8_t target = 0;   // Addr
  uint8_t lun = 0;      // config byte 109
  uint8_t peripheral_type = 0;
  std::string vendor, product, revision;
  uint8_t removable_and_version = 0;  // bit 7 removable, bits 0-2 ANSI version
};

class Transport : public ScsiTransport {
 public:
  // Takes the transport's buffers: 0 or OUT_OF_RESOURCE.
  virtual DevStatus Start() = 0;
  // Releases the claimed device and the buffers.
  virtual void Stop() = 0;
  // Enumeration of the devices the driver is stacked on: 0, or 0x1C95 past the last one.
  virtual DevStatus FirstDevice(DeviceIdentity* out) = 0;
  virtual DevStatus NextDevice(DeviceIdentity* out) = 0;
  // Claims the device with this vendor, product and target: 0 or 0x4195.
  virtual DevStatus Open(const std::string& vendor, const std::string& product, uint8_t target) = 0;
  virtual void Close() = 0;
  // The index-th drive path ("D:\") under which the current device is mounted, or "": the
  // current device is the claimed one, or the one the configuration pass reported last.
  virtual DevStatus DrivePath(uint16_t index, uint8_t peripheral_type, std::string* out) = 0;
};

inline constexpr uint8_t kInterfaceScsiPort = 11;
inline constexpr const char* kInterfaceName = "SCSI";
inline constexpr const char* kBusName = "SCSI PORT";

}  // namespace devices
