// The other CD file systems of an NT 4 machine: Cdfs (ISO 9660), Udfs (UDF) and the file-system
// recogniser Fs_Rec that loads them on demand.
//
// Fs_Rec is registered at system start. When the I/O manager offers it a new CD volume whose
// recognition area shows ISO 9660 ("CD001") or UDF ("NSR02"/"NSR03") while the file system for
// it is not loaded, it answers STATUS_FS_DRIVER_REQUIRED; the I/O manager then sends it
// IRP_MN_LOAD_FILE_SYSTEM, it loads Cdfs and Udfs (each registers in front of every file system
// already registered) and the mount is offered again from the start, so that the loaded file
// systems are asked first. Cdfs and Udfs try to mount every new CD volume whose recognition
// area is theirs; a mounted volume answers opens of its root and the volume itself, and its
// volume information ("CDFS" or "UDF" with the label from the disc); everything else is refused.
#pragma once

#include <string>

#include "platform/nt/io.h"

namespace platform::cdfs {

nt::NTSTATUS FsRecDriverEntry(nt::DriverObject* driver, const std::string& registry_path);
nt::NTSTATUS CdfsDriverEntry(nt::DriverObject* driver, const std::string& registry_path);
nt::NTSTATUS UdfsDriverEntry(nt::DriverObject* driver, const std::string& registry_path);

// The volumes Cdfs and Udfs have mounted since their load (for tests and the machine's status).
int MountedByCdfs();
int MountedByUdfs();

}  // namespace platform::cdfs
