// Builds the drive a machine file's [Drive X] section describes: an emulated recorder holding the
// medium of Image= as a medium of Kind=, the emulated tape drive, or a real drive through Linux
// SCSI generic when Device= is given. The machine calls this through its drive-factory callback.
#pragma once

#include <memory>
#include <string>

#include "platform/core/drive_config.h"
#include "platform/storage/optical_drive.h"
#include "platform/storage/scsi.h"

namespace platform::storage {

struct OpenedDrive {
  std::unique_ptr<ScsiTarget> target;
  std::string error;  // why there is no target
  explicit operator bool() const { return target != nullptr; }
};

// Arms the faults a machine file describes.
void ArmFaults(const platform::DriveFaultPlan& plan, Faults* faults);

// `timing` sets how long an emulated recorder's formats, blanks and session closes take.
OpenedDrive OpenDrive(const platform::DriveConfig& drive_config, const DriveTiming& timing = {});

}  // namespace platform::storage
