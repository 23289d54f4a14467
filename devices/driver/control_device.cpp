// Device-control requests of the control device.
#include "devices/driver/control_device.h"

#include <algorithm>

namespace devices {

using namespace edm;

// The same system buffer carries the arguments in and the results out, and results overwrite it
// from offset 0. Each case therefore checks the lengths it needs, then reads its arguments, and
// stores its answer last.
ControlReply ControlDevice::DeviceControl(uint32_t code, std::span<uint8_t> buffer, uint32_t in,
                                          uint32_t out, bool user_mode, uintptr_t owner) {
  // Recorded before any check, so a refused or denied request updates it as well.
  caller_mode_ = user_mode ? 2 : 1;
  const bool has_buffer = !buffer.empty();
  // The lengths can never name bytes the system buffer does not hold.
  in = std::min<uint32_t>(in, static_cast<uint32_t>(buffer.size()));
  out = std::min<uint32_t>(out, static_cast<uint32_t>(buffer.size()));
  // An unknown code gets this answer too, so a caller sees the same status for a short buffer as
  // for a code that does not exist.
  const ControlReply refused{has_buffer ? kStatusNotImplemented : kStatusUnsuccessful, 0};
  // The larger of the two lengths caps the count: a buffer free with in 4 and out 0 still reports
  // 2 bytes.
  auto reply = [&](uint32_t bytes) { return ControlReply{kStatusSuccess, std::min(bytes, std::max(in, out))}; };
  uint8_t* b = buffer.data();
  switch (code) {
    case IOCTL_ZEPI_INSTALL: {
      if (!has_buffer || in < kDriverConfigSize) return refused;
      const uint16_t st = driver_->Install(std::span<uint8_t, kDriverConfigSize>(b, kDriverConfigSize), owner);
      // The result replaces the first two bytes of the caller's configuration block; the rest of
      // the block stays as it was sent.
      platform::Put16(b, 0, st);
      return reply(2);
    }
    case IOCTL_ZEPI_UNINSTALL:
      driver_->Uninstall();
      return reply(0);
    case IOCTL_ZEPI_SET_MODE:
      if (!has_buffer || out < 4) return refused;
      platform::Put16(b, 0, driver_->SetMode(b[0]));
      return reply(2);
    case IOCTL_ZEPI_REQ_IO:
    case IOCTL_ZEPI_WAIT_IO:
      if (!has_buffer || in < 4) return refused;
      // Handles in the buffer name kernel memory: only kernel-mode callers may pass them.
      if (user_mode) return {kStatusAccessDenied, 0};
      if (code == IOCTL_ZEPI_REQ_IO) driver_->ReqIO(platform::Get32(b, 0), true);
      else driver_->WaitIO(platform::Get32(b, 0));
      return reply(0);
    case IOCTL_ZEPI_ABORT_IO:
      // The abort type is only read, so either length may vouch for its two bytes.
      if (!has_buffer || std::max(in, out) < 2) return refused;
      driver_->AbortIO(platform::Get16(b, 0));
      return reply(0);
    case IOCTL_ZEPI_GET_COMPLETED_IO:
      if (!has_buffer || out < 4) return refused;
      if (user_mode) return {kStatusAccessDenied, 0};
      platform::Put32(b, 0, driver_->GetCompletedIO(platform::Get16(b, 0)));
      return reply(4);
    case IOCTL_ZEPI_ACTIVE_IO_COUNT:
      if (!has_buffer || out < 2) return refused;
      platform::Put16(b, 0, driver_->ActiveIOCount());
      return reply(2);
    case IOCTL_ZEPI_PEEK_COMPLETED_IO:
      if (!has_buffer || out < 4) return refused;
      if (user_mode) return {kStatusAccessDenied, 0};
      platform::Put32(b, 0, driver_->PeekCompletedIO());
      return reply(4);
    case IOCTL_ZEPI_BUFFER_ALLOC:
      if (!has_buffer || in < 8) return refused;
      // The size sits at offset 0 and the type at offset 4. The new handle replaces the size, and
      // the owner is passed on so that Cleanup can free the buffer when its handle closes.
      platform::Put32(b, 0, driver_->DriverBufferAlloc(platform::Get32(b, 4), platform::Get32(b, 0), owner));
      return reply(4);
    case IOCTL_ZEPI_BUFFER_FREE:
      if (!has_buffer || in < 4) return refused;
      platform::Put16(b, 0, driver_->DriverBufferFree(platform::Get32(b, 0)));
      return reply(2);
    case IOCTL_ZEPI_IDENTIFY:
      if (!has_buffer || out < 5) return refused;
      // Five bytes are copied because the terminating zero goes along, which is why out must be at
      // least 5, while the reply counts only the four letters.
      std::copy_n("ZEPI", 5, b);
      return reply(4);
    case IOCTL_ZEPI_NOP:
      return reply(0);
    default:
      return refused;
  }
}

ControlReply ControlDevice::Cleanup(uintptr_t owner) {
  driver_->Cleanup(owner);
  return {kStatusSuccess, 0};
}

}  // namespace devices
