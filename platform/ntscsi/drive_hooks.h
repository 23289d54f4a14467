// The machine's drive hooks for the storage stack: each drive of the machine file becomes an
// emulated (or real) SCSI target behind the port driver, with its own device stack, before the
// drivers load; the hooks take them down again after the drivers have unloaded.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/optical_drive.h"
#include "platform/storage/scsi.h"

namespace platform::ntscsi {

struct StorageHookOptions {
  // How long the emulated drives' long operations take.
  storage::DriveTiming timing;
  // What the port sends each drive's commands to: a test's watcher in front of the drive, or
  // the drive itself when empty. The hooks own the drive, the caller what it puts in front.
  std::function<storage::ScsiTarget*(storage::ScsiTarget* drive)> front;
};

// The drives the hooks attached, in the machine file's order, until they detach.
using AttachedDrives = std::vector<storage::ScsiTarget*>;

// Drives are numbered as SCSI targets 0, 1, ... on port 0 in the machine file's order. When
// `attached` is given it lists the drives while they are attached.
machine::DriveHooks StorageDriveHooks(const StorageHookOptions& options = {},
                                      std::shared_ptr<AttachedDrives> attached = nullptr);

}  // namespace platform::ntscsi
