// SG_IO request building and outcome mapping.
#include "platform/storage/sg_transport.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::storage {
namespace {

// Turns a SCSI request into an SG_IO call and the kernel's answer into an Outcome. Open queries
// the driver version on a fresh descriptor before a transport takes ownership of it; the
// destructor closes it. Run fills the header, issues the call and checks for failure in order,
// first the call itself, then the host status, then the driver status, and reads the SCSI status,
// residual and sense once those have passed.
class Host final : public SgSystem {
 public:
  int Open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
  int Ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  int Close(int fd) override { return ::close(fd); }
};

// Host adapter outcomes (sg_io_hdr host_status) as SRB statuses.
uint8_t HostStatusToSrb(uint16_t host) {
  switch (host) {
    case 0x00: return 0;                                 // DID_OK
    case 0x01: return srb_status::kSelectionTimeout;     // DID_NO_CONNECT
    case 0x02: return srb_status::kBusReset;             // DID_BUS_BUSY
    case 0x03: return srb_status::kTimeout;              // DID_TIME_OUT
    case 0x04: return srb_status::kNoDevice;             // DID_BAD_TARGET
    case 0x05: return srb_status::kAborted;              // DID_ABORT
    case 0x08: return srb_status::kBusReset;             // DID_RESET
    // Codes not listed still count as failures, since 0 is what lets Run go on to the SCSI status.
    default: return srb_status::kError;
  }
}

constexpr uint16_t kDriverTimeout = 0x06;
constexpr uint16_t kDriverStatusMask = 0x0F;

}  // namespace

SgSystem& HostSgSystem() {
  static Host host;
  return host;
}

std::unique_ptr<SgTransport> SgTransport::Open(const std::string& device, std::string* error,
                                               SgSystem& system) {
  // Non-blocking, so that a drive without a medium opens too.
  int fd = system.Open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + device + ": " + std::strerror(errno);
    return nullptr;
  }
  int version = 0;
  if (system.Ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
    *error = device + " is not a SCSI generic device with SG_IO";
    // No transport owns the descriptor yet, so it has to be closed by hand here.
    system.Close(fd);
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<SgTransport>(new SgTransport(device, fd, system));
}

SgTransport::~SgTransport() { system_.Close(fd_); }

std::string SgTransport::Describe() const { return "real drive at " + device_; }

Outcome SgTransport::Run(std::span<const uint8_t> cdb, DataDirection direction,
                         std::span<uint8_t> data, uint32_t timeout_seconds) {
  uint8_t cdb_copy[kMaxCdb];
  // Execute rejects a CDB longer than kMaxCdb, so the copy fits.
  std::memcpy(cdb_copy, cdb.data(), cdb.size());
  uint8_t sense[kMaxSense] = {};
  sg_io_hdr_t h;
  // Zeroing also settles the no-data case, which leaves the transfer length 0 and the data pointer
  // null.
  std::memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  h.cmd_len = static_cast<unsigned char>(cdb.size());
  h.cmdp = cdb_copy;
  h.mx_sb_len = sizeof sense;
  h.sbp = sense;
  if (data.empty() || direction == DataDirection::kNone) {
    h.dxfer_direction = SG_DXFER_NONE;
  } else {
    h.dxfer_direction = direction == DataDirection::kIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    h.dxfer_len = static_cast<unsigned int>(data.size());
    h.dxferp = data.data();
  }
  // The product is formed in 64 bits because 4294968 seconds already exceeds 32 bits in
  // milliseconds; the result is then capped.
  uint64_t ms = static_cast<uint64_t>(timeout_seconds != 0 ? timeout_seconds
                                                            : kDefaultTimeoutSeconds) * 1000;
  h.timeout = static_cast<unsigned int>(std::min<uint64_t>(ms, 0xFFFFFFFFu));

  Outcome o;
  if (system_.Ioctl(fd_, SG_IO, &h) != 0) {
    o.transport_failure = (errno == ENODEV || errno == ENXIO) ? srb_status::kNoDevice
                                                              : srb_status::kError;
    return o;
  }
  if (uint8_t srb = HostStatusToSrb(h.host_status); srb != 0) {
    o.transport_failure = srb;
    return o;
  }
  // A driver status of 0x08 passes this test, so a check condition that carries it keeps its
  // sense.
  if ((h.driver_status & kDriverStatusMask) == kDriverTimeout) {
    o.transport_failure = srb_status::kTimeout;
    return o;
  }
  o.status = h.status;
  // A residual outside the transfer would wrap the subtraction: 1000 against 36 bytes is clamped
  // to 36, giving 0 transferred.
  int resid = std::clamp<int>(h.resid, 0, static_cast<int>(h.dxfer_len));
  o.transferred = h.dxfer_len - static_cast<unsigned int>(resid);
  o.sense_length = std::min<uint8_t>(h.sb_len_wr, sizeof sense);
  std::memcpy(o.sense.data(), sense, o.sense_length);
  return o;
}

}  // namespace platform::storage
