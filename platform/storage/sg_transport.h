// A real drive through Linux SCSI generic: each request becomes one SG_IO call on /dev/sg* or
// /dev/sr*, and its outcome comes back through the same completion as the emulator's. The system
// calls go through SgSystem so that tests can check the requests built against a fake descriptor.
#pragma once

#include <memory>
#include <string>

#include "platform/storage/scsi.h"

namespace platform::storage {

class SgSystem {
 public:
  virtual ~SgSystem() = default;
  // As open(2), ioctl(2) and close(2); failures return -1 with errno set.
  virtual int Open(const std::string& path, int flags) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int Close(int fd) = 0;
};

// The real system calls.
SgSystem& HostSgSystem();

class SgTransport final : public ScsiTarget {
 public:
  // Opens `device` and checks that it speaks SG_IO (version 3 or later). `system` must outlive
  // the transport. Returns nullptr and fills `error` on failure.
  static std::unique_ptr<SgTransport> Open(const std::string& device, std::string* error,
                                           SgSystem& system = HostSgSystem());
  ~SgTransport() override;

  std::string Describe() const override;

  // Time-out of a request that names none (the SCSI request's timeout_seconds is 0).
  static constexpr uint32_t kDefaultTimeoutSeconds = 120;

 protected:
  Outcome Run(std::span<const uint8_t> cdb, DataDirection direction, std::span<uint8_t> data,
              uint32_t timeout_seconds) override;

 private:
  SgTransport(std::string device, int fd, SgSystem& system)
      : device_(std::move(device)), fd_(fd), system_(system) {}

  std::string device_;
  int fd_;
  SgSystem& system_;
};

}  // namespace platform::storage
