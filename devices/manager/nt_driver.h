// The manager as an NT driver ("hydnddm"): its device "\Device\hydnddm" with the link
// "\DosDevices\hydnddm" through which a trace viewer maps the trace ring, the device store in
// the registry, the scan at start, and the closing of everything at shutdown and unload. The
// Edm functions (edm.h) serve the manager this driver starts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/io.h"

namespace edm {

inline constexpr std::string_view kManagerDeviceName = "\\Device\\hydnddm";
inline constexpr std::string_view kManagerLinkName = "\\DosDevices\\hydnddm";

inline constexpr uint32_t IOCTL_DDM_MAP_TRACE = 0x222800;
inline constexpr uint32_t IOCTL_DDM_UNMAP_TRACE = 0x222804;
// The answer of the two trace requests.
inline constexpr platform::nt::NTSTATUS kTraceRequestStatus = 0x40000012;

platform::nt::NTSTATUS DdmDriverEntry(platform::nt::DriverObject* driver,
                                      const std::string& registry_path);

}  // namespace edm
