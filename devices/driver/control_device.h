// The driver's control device "\Device\hydmcdb": the device-control requests through which the
// device driver manager calls the twelve driver operations, and the cleanup of its handles.
// The kernel stand-in's dispatch routines call DeviceControl and Cleanup with the system buffer
// of each buffered request.
#pragma once

#include <cstdint>
#include <span>

#include "devices/driver/driver.h"

namespace devices {

inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusNotImplemented = 0xC0000002;
inline constexpr uint32_t kStatusAccessDenied = 0xC0000022;

inline constexpr const char* kControlDeviceName = "\\Device\\hydmcdb";
inline constexpr const char* kControlLinkName = "\\DosDevices\\hydmcdb";

struct ControlReply {
  uint32_t status = kStatusSuccess;
  uint32_t information = 0;  // bytes returned
};

class ControlDevice {
 public:
  explicit ControlDevice(Driver* driver) : driver_(driver) {}

  // One buffered device-control request. `buffer` is the system buffer (empty when the request
  // has none), `in` and `out` the input and output lengths, `user_mode` the requestor mode and
  // `owner` the handle (file object) the request came through.
  ControlReply DeviceControl(uint32_t code, std::span<uint8_t> buffer, uint32_t in, uint32_t out,
                             bool user_mode, uintptr_t owner);
  // A handle of the control device closes (or the system shuts down).
  ControlReply Cleanup(uintptr_t owner);

  // 2 when the last device-control request came from user mode, 1 from kernel mode.
  uint16_t caller_mode() const { return caller_mode_; }

 private:
  Driver* driver_;
  uint16_t caller_mode_ = 1;
};

}  // namespace devices
