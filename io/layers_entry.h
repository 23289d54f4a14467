// The I/O layers as one driver of the system: the driver entry starts the buffer pool service,
// registers the block I/O layer ("boio") with the formatter host and starts the optical I/O
// layer ("opio", which attaches the device driver manager's optical drives); its late start,
// when the runtime runs its start callbacks, configures the attached drives and follows the
// manager's rescans. The stop callback tears the layers down again at system exit.
#pragma once

#include <cstdint>

namespace io {

inline constexpr uint32_t kIoStatusSuccess = 0;
inline constexpr uint32_t kIoStatusInsufficientResources = 0xC000009A;

// DriverEntry of the I/O layers: success, or insufficient resources when the buffer pool or the
// block layer cannot start (the driver then does not load). A missing device driver manager
// leaves the optical layer without drives but does not stop the load.
uint32_t IoLayersDriverEntry();
// The stop callback's work: drives released by the layers, the pool service withdrawn.
void IoLayersDriverExit();

}  // namespace io
