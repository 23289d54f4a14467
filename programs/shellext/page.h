// The property page's texts that follow from the drive's state.
#pragma once

#include <cstdint>
#include <string>

#include "host/control/records.h"

namespace vynwshx {

// The kind of volume: the kind text alone, or the compression ratio "2.00:1 (kind)" with the
// user's decimal separator.
std::string VolumeKindText(uint64_t status1, uint32_t status2, const host::control::MediaStats& stats,
                           const std::string& separator);

}  // namespace vynwshx
