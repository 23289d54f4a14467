// Mounting the booted machine's drives for winsh.
#include "platform/winsh/session.h"

#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/worker.h"

namespace platform::winsh {

void MountMachineDrives(std::string_view targets) {
  host::rt::SystemContext context;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!targets.empty() && targets.find(letter) == std::string_view::npos) continue;
    if (host::DriveRecord* record = host::FindDriveRecord(letter))
      host::RunAsyncOpAndWait(record, host::control::OP_MOUNT, 0);
  }
}

}  // namespace platform::winsh
