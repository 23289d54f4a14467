// A Windows 9x machine's system start: the VMM's folders, the drives on the SCSI ports for the
// driver VxD, and the static VxDs of the system booted in init order (name service, runtime,
// trace service, driver VxD, device driver manager, labels, and any the caller adds), then the
// application-time callbacks (the runtime's start callbacks, the manager's first scan). Each
// drive has its DCB in the I/O supervisor from the start; the system's CD file system is IFSMgr's
// last resort for CD volumes.
// Shutdown sends the exit messages and forgets every VxD.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/driver/registry.h"
#include "devices/driver/target_transport.h"
#include "platform/storage/scsi.h"
#include "platform/vmm/vxd.h"

namespace win9x {

struct Win9xDrive {
  platform::storage::ScsiTarget* target = nullptr;
  uint8_t target_id = 0;
  char letter = 0;
};

struct Win9xBootOptions {
  std::string root;  // the folder that holds drive C: (<root>/C/WINDOWS is the Windows folder)
  std::vector<Win9xDrive> drives;
  std::vector<const platform::vmm::Ddb*> extra_vxds;
  // The file system vynwifs, loaded as the I/O supervisor loads it once the static VxDs are up
  // (Sys_Dynamic_Device_Init), then told that Kernel32 runs.
  bool file_system = false;
  devices::Sleeper sleep = devices::DefaultSleep;  // the driver's pauses
  // The system's own media poll of its CD drives (IOR_MEDIA_CHECK_RESET) every this many
  // milliseconds of the current clock; 0: none (the caller polls with IosPollMedia).
  uint32_t media_poll_ms = 0;
};

class Win9xSystem {
 public:
  // Null with a message when a system runs already or the Windows folder cannot be made.
  static std::unique_ptr<Win9xSystem> Boot(const Win9xBootOptions& options, std::string* error);
  ~Win9xSystem();
  Win9xSystem(const Win9xSystem&) = delete;
  Win9xSystem& operator=(const Win9xSystem&) = delete;

  void Shutdown();
  // The VxDs that stayed loaded at boot, in init order.
  const std::vector<std::string>& booted() const { return booted_; }
  // IOS's DCBs of the drives, in the order of the boot options.
  const std::vector<uint32_t>& dcbs() const { return dcbs_; }

 private:
  Win9xSystem() = default;
  std::unique_ptr<devices::TargetTransport> transport_;
  devices::MemoryRegistry registry_;
  std::vector<std::string> booted_;
  std::vector<uint32_t> dcbs_;
  static void MediaPoll(void* self);
  std::mutex poll_mu_;
  uint32_t poll_ms_ = 0;  // 0 once the poll stops
  uint32_t poll_timeout_ = 0;
  bool down_ = true;
};

}  // namespace win9x
