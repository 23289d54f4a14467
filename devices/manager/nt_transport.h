// The binding to a device driver on NT: the driver's named device object, opened with all
// access, and each driver operation as a buffered device-control request built with an event
// and a status block and awaited when the driver answers that it is pending.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "devices/manager/manager.h"
#include "devices/manager/transport.h"
#include "platform/nt/io.h"

namespace edm {

class NtTransport : public DriverTransport {
 public:
  NtTransport(platform::nt::FileObject* file, platform::nt::DeviceObject* device)
      : file_(file), device_(device) {}
  ~NtTransport() override;

  bool connected() const override { return connected_; }
  uint16_t Install(DRIVER_CONFIG& config) override;
  void Uninstall() override;
  uint16_t SetMode(uint8_t mode) override;
  bool ReqIO(AddrHandle ioreq) override;
  void AbortIO(uint16_t type) override;
  AddrHandle DequeueIO(uint16_t wait) override;
  uint16_t ActiveIOCount() override;
  void Disconnect() override { connected_ = false; }
  Join StartThread(std::function<void()> body) override;

 private:
  // Sends one request; answers the I/O status and the bytes returned.
  platform::nt::NTSTATUS Send(uint32_t code, const void* in, uint32_t in_length, void* out,
                              uint32_t out_length, uint64_t* returned);

  platform::nt::FileObject* file_;
  platform::nt::DeviceObject* device_;
  std::atomic<bool> connected_{true};
};

// Binds drivers by file name: "HYDMCDB.SYS" to "\Device\hydmcdb", "HYDNCDB.SYS" to
// "\Device\hydncdb", "HYDNPPQT.SYS" to "\Device\hydnppqt", "HYDNQ117.SYS" to "\Device\hydnq117".
class NtDriverLoader : public DriverLoader {
 public:
  std::unique_ptr<DriverTransport> Load(std::string_view file_name, uint16_t* answer) override;
};

}  // namespace edm
