// A device driver for tests of the manager's NT driver: it creates "\Device\hydmcdb" and
// answers the driver operations as buffered device-control requests, served by a FakeDriver.
// Requests that carry request addresses are refused from user-mode callers.
#pragma once

#include "devices/manager/fake_driver.h"
#include "platform/nt/io.h"

namespace edm::testing {

// The FakeDriver the next loaded fake driver serves (kept by the test).
void SetFakeNtDriver(FakeDriver* driver);
platform::nt::NTSTATUS FakeZepiDriverEntry(platform::nt::DriverObject* driver,
                                           const std::string& registry_path);

}  // namespace edm::testing
