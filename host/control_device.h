// The host's start and stop as part of a driver of the NT stand-in: the host-wide objects and the
// control device "\Device\VYNWIFS" (user mode opens "\\.\VYNWIFS"), whose device-control
// requests carry the control protocol.
#pragma once

#include "platform/nt/io.h"

namespace host {

// Attaches and starts the CD-ROM class hook, makes the host-wide objects and, only when they all
// exist, the control device and its name; installs the driver's create, close, cleanup and
// device-control entries.
platform::nt::NTSTATUS HostStart(platform::nt::DriverObject* driver);
// Deletes the control device, destroys every drive record, frees the host-wide objects and lets
// the CD-ROM class hook go.
void HostStop(platform::nt::DriverObject* driver);

}  // namespace host
