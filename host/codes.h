// Small codes of the host's interfaces that do not travel in the control protocol: mount
// answers, the rescan guard's codes and the flag bits the host itself reads on operations that
// the protocol does not name. Operation types, flags, results and user notifications are those
// of the control protocol (host/control/protocol.h).
#pragma once

#include <cstdint>

#include "host/control/protocol.h"

namespace host {

namespace control::opf {
// OP_SHUTDOWN and OP_DISABLE: have the file system write back its data before the disable.
inline constexpr uint16_t OPF_FLUSHFIRST = 0x2;
// OP_REENABLE and OP_ENABLE: do not report a failure of the automatic mount that follows.
inline constexpr uint16_t OPF_QUIETMOUNT = 0x4;
}  // namespace control::opf

// MountResult: a formatter's answer to Mount.
enum MountResult : int32_t {
  MOUNT_NOT_MINE = 2,
  MOUNT_FAILED = 3,
  MOUNT_DONE = 4,
};

// Codes of PnpRescanNotification.
enum PnpRescanCode : int32_t {
  PNP_RESCAN_BEGIN = 1,
  PNP_RESCAN_END = 2,
  PNP_ENTER = 3,
  PNP_LEAVE = 4,
};

}  // namespace host
