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

// Where the last session of the disc starts: the session information of READ TOC (a header of
// four bytes and the last session's first track, whose start is bytes 8 to 11, big-endian).
inline constexpr uint32_t IOCTL_CDROM_GET_LAST_SESSION = 0x24038;
inline constexpr uint32_t kLastSessionDataSize = 12;

platform::nt::NTSTATUS CdromClassEntry(platform::nt::DriverObject* driver,
                                       const std::string& registry_path);
// The CD-ROM class driver of an NT 4 machine (no plug and play): it claims the CD-ROM units it
// finds in the SCSI ports' inquiry data, reads and answers IOCTL_CDROM_GET_LAST_SESSION with
// SCSI commands of its own and sends every command through the CD-ROM class hook.
platform::nt::NTSTATUS CdromClassNt4Entry(platform::nt::DriverObject* driver,
                                          const std::string& registry_path);
// One media-change poll of every drive of the NT 4 class driver, as its timer makes it.
void PollCdromMediaNt4();

}  // namespace console
