// The compression formatter "cofs" (driver vynncofs, priority 70): it stacks over a volume a
// UDF formatter has mounted, keeps every file of the drive letter compressed inside the lower
// volume's file "compdata.bin", and takes over the drive's file slots. It reaches the container
// only through the lower formatter's slots, saved before it replaces them.
#pragma once

#include <cstdint>

#include "host/registry.h"

namespace cofs {

inline constexpr int32_t kCofsPriority = 70;

// Registers the formatter; false when the host refuses the record.
bool FormatterStartup();
void FormatterShutdown();
// The registration number the host gave (0 before registration).
int32_t RegistrationNumber();
host::FormatterRecord& CofsFormatterRecord();

// The mount entry, as the host's mount loop calls it.
int32_t CofsMount(host::DriveHandle drive, const char* format_name, const char16_t* label,
                  uint32_t* flags, uint32_t data_length, const void* data);

}  // namespace cofs
