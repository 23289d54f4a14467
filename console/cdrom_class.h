// The machine's CD-ROM class driver ("cdrom"): one class device "\Device\CdRomN" on top of the
// storage stack of every optical drive, named by the drive letter the machine file gives it
// ("\??\X:"). It serves what a CD file system asks of it, reads of whole 2048-byte blocks and
// IOCTL_CDROM_GET_LAST_SESSION, as SCSI commands down the stack; device controls and everything
// else go down the stack as they are, so a letter leads to the drive's SCSI address as on the
// real system, where the device driver looks up a drive's letters.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/io.h"

namespace console {

platform::nt::NTSTATUS CdromClassEntry(platform::nt::DriverObject* driver,
                                       const std::string& registry_path);

}  // namespace console
