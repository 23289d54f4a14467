// How the API reaches the host's control device: a device opened by name and asked with
// device-control calls. The process's opener is replaceable, so a program runs against the
// machine's host and a test against a scripted one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace api {

class ControlDevice {
 public:
  virtual ~ControlDevice() = default;
  // One synchronous device-control call; `in` and `out` may be the same buffer. False when the
  // call fails; `returned` receives the number of bytes written to `out`.
  virtual bool Control(uint32_t code, const void* in, uint32_t in_size, void* out,
                       uint32_t out_size, uint32_t* returned) = 0;
  // Closes the handle; calls of this handle still waiting inside the device are released.
  virtual void Close() = 0;
};

// Opens a device by its user-mode name ("\\.\VYNWIFS"); nullptr when it cannot be opened.
using DeviceOpener = std::function<std::shared_ptr<ControlDevice>(std::string_view name)>;
// Installs the opener the API uses from its next instance on (nullptr: no device can be opened).
void SetDeviceOpener(DeviceOpener opener);

}  // namespace api
