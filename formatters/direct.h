// The direct formatter "directio": raw frame access to a drive's medium through the drive's
// block I/O table. It attaches last, above a mounted volume or, when asked by the format name
// "DirectIo", on an unrecognised medium, and serves the status, metrics and direct slots.
#pragma once

#include <cstdint>
#include <string>

#include "host/registry.h"
#include "platform/nt/io.h"

namespace formatters {

inline constexpr int32_t kDirectPriority = 2000;
inline constexpr const char kDirectProperty[] = "Direct IO";
// Bytes one block I/O transfer of the direct formatter moves at most.
inline constexpr uint32_t kDirectTransferBytes = 65536;

// Registers the formatter with the host (the answer is not kept).
void DirectFormatterStartup();
// The formatter's driver entry ("vynndrct"): registers the formatter inside a system context;
// fails to load when the host refuses the record.
platform::nt::NTSTATUS DirectDriverEntry(platform::nt::DriverObject* driver,
                                         const std::string& registry_path);
// The registration record and the mount entry (tests call it as the host's mount loop does).
host::FormatterRecord& DirectFormatterRecord();
int32_t DirectMount(host::DriveHandle drive, const char* format_name, const char16_t* label,
                    uint32_t* flags, uint32_t data_length, const void* data);

}  // namespace formatters
