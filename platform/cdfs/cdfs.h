// The operating system's CD file systems: Cdfs ("\FileSystem\Cdfs"), a read-only ISO 9660 file
// system with Joliet and Rock Ridge names; Udfs, the NT 4 machine's UDF reader, which only
// mounts; and the file-system recogniser Fs_Rec, which loads them on NT 4.
//
// On NT 5 Cdfs starts with the system drivers and registers before vynnifs, so the I/O manager
// offers it a CD volume after vynnifs (whose mount arbitration also filters Cdfs's mount and
// verify requests) declined it. On NT 4 only Fs_Rec starts: when the I/O manager offers it a new
// CD volume whose recognition area shows ISO 9660 ("CD001") or UDF ("NSR02"/"NSR03") while the
// file system for it is not loaded, it answers STATUS_FS_DRIVER_REQUIRED; the I/O manager then
// sends it IRP_MN_LOAD_FILE_SYSTEM, it loads Cdfs and Udfs (each registers in front of every file
// system already registered) and the mount is offered again from the start, so that the loaded
// file systems are asked first.
//
// Cdfs provides:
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
// Udfs mounts every new CD volume with a UDF recognition sequence; its volume answers opens of
// its root and the volume itself, and its volume information ("UDF" with the label Fs_Rec read).
//
// Synchronization: every request on a Cdfs volume holds its mutex (a directory read or a data
// read talks to the drive under it); the driver's global mutex guards the list of volumes and is
// never taken under a volume's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/io.h"

namespace platform::cdfs {

inline constexpr char kCdfsDriverName[] = "\\FileSystem\\Cdfs";

// The driver entries: Cdfs (service "cdfs" on NT 5, loaded by Fs_Rec on NT 4), Udfs and Fs_Rec.
nt::NTSTATUS CdfsDriverEntry(nt::DriverObject* driver, const std::string& registry_path);
nt::NTSTATUS UdfsDriverEntry(nt::DriverObject* driver, const std::string& registry_path);
nt::NTSTATUS FsRecDriverEntry(nt::DriverObject* driver, const std::string& registry_path);

// Mount requests that reached Cdfs's own code since it loaded (those a filter in front of it
// answered are not counted).
uint64_t CdfsMountAttempts();
// The volumes Cdfs and Udfs have mounted since their load (for tests and the machine's status).
int MountedByCdfs();
int MountedByUdfs();

}  // namespace platform::cdfs
