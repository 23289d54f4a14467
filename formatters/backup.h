// The backup formatter "dofs": recognises media that carry tape-format backup data and shows
// them as a read-only drive with one placeholder file, "Backup.Data" (short name "BACKUP.DAT"),
// so that the user learns that the medium holds a backup set. Every attempt to change the
// drive is refused; the first of each mount tells the user (BADWRITEATTEMPT).
#pragma once

#include <cstdint>
#include <string>

#include "host/registry.h"
#include "platform/nt/io.h"

namespace formatters {

inline constexpr int32_t kBackupPriority = 100;
inline constexpr const char kBackupProperty[] = "DOFS info";
inline constexpr char16_t kBackupFileName[] = u"Backup.Data";
inline constexpr char16_t kBackupShortName[] = u"BACKUP.DAT";
// The label id of the drive-state texts the drive shows as its volume label.
inline constexpr uint32_t kBackupLabelId = 103;
// Bytes of the volume table read behind the last filemark of partition 1.
inline constexpr uint32_t kBackupTableBytes = 32768;

// Registers the formatter with the host (the answer is not kept).
void BackupFormatterStartup();
// The formatter's driver entry ("vynndofs"): registers the formatter inside a system context;
// fails to load when the host refuses the record.
platform::nt::NTSTATUS BackupDriverEntry(platform::nt::DriverObject* driver,
                                         const std::string& registry_path);
// The registration record and the mount entry (tests call it as the host's mount loop does).
host::FormatterRecord& BackupFormatterRecord();
int32_t BackupMount(host::DriveHandle drive, const char* format_name, const char16_t* label,
                    uint32_t* flags, uint32_t data_length, const void* data);

}  // namespace formatters
