// One request as the device driver manager prepares it for the driver's tests: the record and
// its data area, both registered so that the driver can resolve their handles.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/driver/driver.h"
#include "platform/core/handles.h"

namespace devices::testing {

struct Io {
  edm::IOREQ req;
  std::vector<uint8_t> data;
  platform::AddrHandle handle = 0, data_handle = 0;
  Io(uint8_t command, size_t data_len) : data(data_len) {
    req.set_command(command);
    handle = platform::Addresses().Register(req.raw, sizeof req.raw);
    if (data_len) {
      data_handle = platform::Addresses().Register(data.data(), data.size());
      req.set_data(data_handle);
    }
  }
  ~Io() {
    platform::Addresses().Unregister(handle);
    if (data_handle) platform::Addresses().Unregister(data_handle);
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  uint16_t status() const { return req.StatusWord(); }
};

}  // namespace devices::testing
