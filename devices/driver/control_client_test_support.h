// The device driver manager's side of the driver's control device, for the kernel stand-in's
// tests: buffered device controls, one request through ReqIO and GetCompletedIO as the manager
// sends it, and the install and uninstall controls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/driver/control_device.h"
#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "platform/nt/nt.h"

namespace devices::testing {

struct ControlClient {
  platform::nt::DeviceObject* control = nullptr;

  platform::nt::NTSTATUS Ioctl(uint32_t code, std::vector<uint8_t>& buf, uint32_t in, uint32_t out,
                               uint64_t* info = nullptr) {
    using namespace platform::nt;
    KEvent event(NotificationEvent, false);
    IoStatusBlock iosb;
    Irp* irp = IoBuildDeviceIoControlRequest(code, control, buf.data(), in, buf.data(), out, false, &event, &iosb);
    NTSTATUS st = IoCallDriver(control, irp);
    if (st == STATUS_PENDING) {
      KeWaitForSingleObject(&event);
      st = iosb.Status;
    }
    if (info) *info = iosb.Information;
    return st;
  }

  // Sends the request and collects completions until it is among them; 0xFFFF when the driver
  // reports none left without it.
  uint16_t Request(edm::IOREQ& req, std::vector<uint8_t>* data) {
    platform::ScopedAddress r(req.raw, sizeof req.raw);
    std::unique_ptr<platform::ScopedAddress> d;
    if (data && !data->empty()) {
      d = std::make_unique<platform::ScopedAddress>(data->data(), data->size());
      req.set_data(d->handle());
    }
    std::vector<uint8_t> buf(4);
    platform::Put32(buf.data(), 0, r.handle());
    EXPECT_EQ(Ioctl(edm::IOCTL_ZEPI_REQ_IO, buf, 4, 0), platform::nt::STATUS_SUCCESS);
    for (;;) {
      platform::Put16(buf.data(), 0, 1);
      EXPECT_EQ(Ioctl(edm::IOCTL_ZEPI_GET_COMPLETED_IO, buf, 2, 4), platform::nt::STATUS_SUCCESS);
      const uint32_t h = platform::Get32(buf.data(), 0);
      if (h == r.handle()) return req.StatusWord();
      if (h == 0) return 0xFFFF;
    }
  }

  uint16_t Install(edm::DRIVER_CONFIG c) {
    std::vector<uint8_t> buf(c.raw, c.raw + edm::kDriverConfigSize);
    EXPECT_EQ(Ioctl(edm::IOCTL_ZEPI_INSTALL, buf, edm::kDriverConfigSize, edm::kDriverConfigSize),
              platform::nt::STATUS_SUCCESS);
    return platform::Get16(buf.data(), 0);
  }

  void Uninstall() {
    std::vector<uint8_t> none(4);
    EXPECT_EQ(Ioctl(edm::IOCTL_ZEPI_UNINSTALL, none, 0, 0), platform::nt::STATUS_SUCCESS);
  }
};

}  // namespace devices::testing
