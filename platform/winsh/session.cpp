// Mounting the booted machine's drives for winsh.
#include "platform/winsh/session.h"

#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/worker.h"

namespace platform::winsh {

// Both functions walk the letters A to Z, pass over letters without a drive record, and wait for
// one drive's operation to end before starting the next.
void MountMachineDrives(std::string_view targets) {
  host::rt::SystemContext context;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!targets.empty() && targets.find(letter) == std::string_view::npos) continue;
    if (host::DriveRecord* record = host::FindDriveRecord(letter))
      host::RunAsyncOpAndWait(record, host::control::OP_MOUNT, 0);
  }
}

std::vector<UnmountFailure> UnmountMachineDrives() {
  host::rt::SystemContext context;
  std::vector<UnmountFailure> failures;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    host::DriveRecord* record = host::FindDriveRecord(letter);
    if (!record) continue;
    const int32_t result = host::RunAsyncOpAndWait(record, host::control::OP_UNMOUNT, 0);
    // A failed unmount does not end the walk: its letter and result are kept, and the drives after
    // it still get their turn.
    if (result != host::control::OPR_SUCCESS) failures.push_back({letter, result});
  }
  return failures;
}

}  // namespace platform::winsh
