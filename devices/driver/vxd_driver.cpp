// The driver VxD stand-in: the table entries over the driver's core.
#include "devices/driver/vxd_driver.h"

#include <memory>
#include <mutex>
#include <span>

#include "devices/manager/vxd_table.h"

namespace devices {

namespace vmm = platform::vmm;

namespace {

// Puts one process-wide driver behind plain functions that carry no context argument: each table
// entry that needs the driver looks it up in the shared state on every call. The binding has to be
// set first; an init message then builds the driver from it, and an exit message detaches it and
// cleans it up. The two services answer 0 while no driver exists, so a client can tell that the
// table is not available.
struct Hydwcdb {
  std::mutex mu;
  Transport* transport = nullptr;
  DriverRegistry* registry = nullptr;
  Sleeper sleep = DefaultSleep;
  std::unique_ptr<Driver> driver;
};

// Allocated on first use and never deleted, so no static destructor tears the state down at
// process exit.
Hydwcdb& State() {
  static Hydwcdb* s = new Hydwcdb;
  return *s;
}

Driver* Core() {
  std::lock_guard g(State().mu);
  return State().driver.get();
}

uint32_t TInstall(uint8_t* config) {
  Driver* d = Core();
  if (d == nullptr || config == nullptr) return edm::MISSING_COMPONENT;
  // The span's extent is fixed, so the caller must pass a full 192-byte record; a bare pointer
  // gives no length to check.
  return d->Install(std::span<uint8_t, edm::kDriverConfigSize>(config, edm::kDriverConfigSize));
}
uint32_t TUninstall() {
  if (Driver* d = Core()) d->Uninstall();
  return 0;
}
uint32_t TSetMode(uint32_t mode) {
  Driver* d = Core();
  // Only the low byte of the mode is passed on: 0x181 would arrive as 0x81, TASK_BURST.
  return d ? d->SetMode(static_cast<uint8_t>(mode)) : uint32_t{edm::MISSING_COMPONENT};
}
uint32_t TReqIO(AddrHandle ioreq) {
  if (Driver* d = Core()) d->ReqIO(ioreq);
  return 0;
}
uint32_t TWaitIO(AddrHandle ioreq) {
  if (Driver* d = Core()) d->WaitIO(ioreq);
  return 0;
}
uint32_t TAbortIO(uint32_t type) {
  if (Driver* d = Core()) d->AbortIO(static_cast<uint16_t>(type));
  return 0;
}
// Answers without a driver, unlike ServiceVersion.
uint32_t TIdentify() { return kHydwcdbVersion; }
AddrHandle TGetCompletedIO(uint32_t wait) {
  Driver* d = Core();
  return d ? d->GetCompletedIO(static_cast<uint16_t>(wait)) : 0;
}
uint32_t TActiveIOCount() {
  Driver* d = Core();
  return d ? d->ActiveIOCount() : 0;
}
AddrHandle TPeekCompletedIO() {
  Driver* d = Core();
  return d ? d->PeekCompletedIO() : 0;
}
AddrHandle TDriverBufferAlloc(uint32_t type, uint32_t size) {
  Driver* d = Core();
  return d ? d->DriverBufferAlloc(type, size) : 0;
}
uint32_t TDriverBufferFree(AddrHandle buffer) {
  Driver* d = Core();
  return d ? d->DriverBufferFree(buffer) : 0;
}

// The entries are positional and must keep the member order of DriverVxdTable.
const edm::DriverVxdTable kTable{
    kHydwcdbVersion, &TInstall,       &TUninstall,     &TSetMode,          &TReqIO,
    &TWaitIO,        &TAbortIO,       &TIdentify,      &TGetCompletedIO,   &TActiveIOCount,
    &TPeekCompletedIO, &TDriverBufferAlloc, &TDriverBufferFree,
};

uintptr_t ServiceVersion(uintptr_t, uintptr_t, uintptr_t) {
  return Core() != nullptr ? kHydwcdbVersion : 0;
}
uintptr_t ServiceTable(uintptr_t, uintptr_t, uintptr_t) {
  return Core() != nullptr ? reinterpret_cast<uintptr_t>(&kTable) : 0;
}
const vmm::VxdService kServices[] = {&ServiceVersion, &ServiceTable};

bool Start() {
  Hydwcdb& s = State();
  std::lock_guard g(s.mu);
  // A repeated init message keeps the running driver, so a binding changed meanwhile takes effect
  // only after a Stop and a new Start.
  if (s.driver) return true;
  if (s.transport == nullptr || s.registry == nullptr) return false;
  Driver::Options options;
  options.transport = s.transport;
  options.registry = s.registry;
  options.sleep = s.sleep;
  s.driver = std::make_unique<Driver>(options);
  return true;
}

void Stop() {
  std::unique_ptr<Driver> driver;
  {
    std::lock_guard g(State().mu);
    // Moving the pointer out under the lock makes Core() return null from here on and a second
    // Stop do nothing. Cleanup then runs unlocked, because the mutex is not recursive and a call
    // back into Core() would deadlock. The binding stays, so a later Start can succeed.
    driver = std::move(State().driver);
  }
  if (driver) driver->Cleanup();
}

bool Control(uint32_t message, vmm::DiocParams*, uint32_t*) {
  switch (message) {
    case vmm::kDeviceInit:
    case vmm::kSysDynamicDeviceInit:
      return Start();
    case vmm::kSysCriticalExit:
    case vmm::kSysDynamicDeviceExit:
      Stop();
      return true;
    // Other messages are accepted; only a failed Start gives false.
    default:
      return true;
  }
}

}  // namespace

// Keeps the raw pointers without taking ownership.
void SetHydwcdbBinding(Transport* transport, DriverRegistry* registry, Sleeper sleep) {
  std::lock_guard g(State().mu);
  State().transport = transport;
  State().registry = registry;
  State().sleep = std::move(sleep);
}

const vmm::Ddb& HydwcdbDdb() {
  // Loaded before the manager, whose Device_Init does not call it yet.
  static const vmm::Ddb ddb{{'H', 'Y', 'D', 'W', 'C', 'D', 'B', ' '}, edm::kCdbVxdId, 2, 0,
                            0x80000010, &Control, kServices, 2, 0};
  return ddb;
}

Driver* HydwcdbInstance() { return Core(); }

}  // namespace devices
