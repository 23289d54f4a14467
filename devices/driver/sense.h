// Decoding of fixed-format sense data into the 16-bit device status (origin 0x23).
#pragma once

#include <cstdint>
#include <span>

#include "devices/driver/driver_status.h"

namespace devices {

// What the decoder needs to know of the drive and the driver's state.
struct SenseContext {
  uint8_t peripheral_type = 0;  // driver config: 1 for tape
  uint8_t drive_class = 0;      // 1 tape, 4 write-once, 5 CD-ROM, 7 rewritable
  int subclass = 0;             // DriveSubclass 0 to 4
  uint8_t drive_mode_version = 0;  // Drive Mode bits 0-2
  bool tape_read = false;
  uint8_t tape_format_code = 0;
};

struct SenseResult {
  DevStatus status = 0;
  uint8_t key = 0, asc = 0, ascq = 0;
  uint16_t extended = 0;          // ASC << 8 | ASCQ (or sense bytes 8-9 for Drive Mode 1)
  bool info_valid = false;
  uint32_t information = 0;       // sense bytes 3-6
  bool media_changed = false;     // the decoder saw a medium change or removal
};

SenseResult DecodeSense(std::span<const uint8_t> sense, const SenseContext& ctx);

}  // namespace devices
