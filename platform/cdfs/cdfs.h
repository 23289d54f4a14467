// The operating system's CD file system ("\FileSystem\Cdfs"): a read-only ISO 9660 file system
// with Joliet names, standing in for the one a real system offers every CD the system does not
// take itself. It registers a CD-ROM file-system device, so the I/O manager offers it the
// volumes of the CD-ROM class devices after the file systems registered later (vynnifs, whose
// mount arbitration also filters its mount and verify requests).
//
// It provides:
//   mount and verify     the volume descriptors of the disc's last session (asked of the class
//                        device with IOCTL_CDROM_GET_LAST_SESSION, else the first); the Joliet
//                        tree when there is one, else the primary one (Rock Ridge names used)
//   create               opens of files, directories and the volume; anything that would change
//                        the disc answers STATUS_MEDIA_WRITE_PROTECTED
//   read                 file data straight from the class device (no cache)
//   directory queries    the directory, full, both and names layouts, DOS wildcards
//   information          basic, standard, position, internal, EA, name, network-open and all
//                        file information; volume, size, device and attribute information
//   fsctl and devctrl    lock, unlock, dismount and is-mounted; device controls go down to the
//                        class device
//
// Synchronization: every request on a volume holds its mutex (a directory read or a data read
// talks to the drive under it); the driver's global mutex guards the list of volumes and is
// never taken under a volume's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/io.h"

namespace platform::cdfs {

inline constexpr char kCdfsDriverName[] = "\\FileSystem\\Cdfs";

// The driver entry (service "cdfs"): the file-system device, its registration, the dispatch.
nt::NTSTATUS CdfsEntry(nt::DriverObject* driver, const std::string& registry_path);

// Mount requests that reached this file system's own code since it loaded (those a filter in
// front of it answered are not counted).
uint64_t CdfsMountAttempts();

}  // namespace platform::cdfs
