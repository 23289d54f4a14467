// kwdiagv, the trace service's driver: it starts the service (publishing "VDIAG.A"), creates the
// device "\Device\KWDIAGV" with the link "\??\KWDIAGV" for user-mode readers and writers, and
// stops the service at the runtime's stop notification or at unload.
#pragma once

#include <string>

#include "platform/nt/io.h"

namespace diag {

inline constexpr const char* kDeviceName = "\\Device\\KWDIAGV";
inline constexpr const char* kDeviceLink = "\\??\\KWDIAGV";

platform::nt::NTSTATUS KwdiagvEntry(platform::nt::DriverObject* driver, const std::string& registry_path);

}  // namespace diag
