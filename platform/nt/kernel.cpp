// Kernel start, driver loading and unloading, and shutdown.
#include "platform/nt/kernel.h"

#include <atomic>

#include "platform/nt/mm.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/nt/timer.h"

namespace platform::nt {

namespace {
// Points at the one running kernel without owning it; the caller of Start holds the owner. Start
// claims it, and it returns to null when the registry fails to load or as the last step of
// Shutdown.
std::atomic<Kernel*> g_kernel{nullptr};
const char kServicesKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
}  // namespace

Kernel* CurrentKernel() { return g_kernel.load(); }

OsVersion RtlGetVersion() {
  Kernel* k = g_kernel.load();
  return k ? k->version() : OsVersion{};
}

std::unique_ptr<Kernel> Kernel::Start(const KernelConfig& config, std::string* error) {
  std::unique_ptr<Kernel> kernel(new Kernel(config));
  Kernel* expected = nullptr;
  // The slot is claimed before the registry is loaded, so a second Start cannot replace the
  // process-wide registry under a kernel that is running.
  if (!g_kernel.compare_exchange_strong(expected, kernel.get())) {
    if (error) *error = "a kernel is already running in this process";
    // Keeps the destructor from calling Shutdown, which would stop the running kernel's timers and
    // workers and clear its slot.
    kernel->shut_down_ = true;
    return nullptr;
  }
  std::string why;
  if (!NT_SUCCESS(RegistryLoad(config.registry_file, &why))) {
    if (error) *error = why;
    kernel->shut_down_ = true;
    g_kernel.store(nullptr);
    return nullptr;
  }
  return kernel;
}

Kernel::~Kernel() {
  if (!shut_down_) Shutdown();
}

NTSTATUS Kernel::LoadDriver(const std::string& service, DriverInitialize entry) {
  if (shut_down_) return STATUS_INVALID_DEVICE_STATE;
  // The service name becomes one component of both the registry path and the driver name, so a
  // backslash in it would create a nested key.
  if (service.empty() || service.find('\\') != std::string::npos || !entry)
    return STATUS_INVALID_PARAMETER;
  if (FindDriver(service)) return STATUS_OBJECT_NAME_COLLISION;
  std::string registry_path = kServicesKey + service;
  HANDLE key;
  NTSTATUS status = ZwCreateKey(&key, registry_path);
  if (!NT_SUCCESS(status)) return status;
  // The entry gets the path, not this handle, and a handle kept open would be counted at shutdown.
  ZwClose(key);

  auto* driver = new DriverObject;
  driver->DriverName = "\\Driver\\" + service;
  driver->RegistryPath = registry_path;
  for (DriverDispatch& d : driver->MajorFunction) d = IopInvalidDeviceRequest;
  status = entry(driver, registry_path);
  if (!NT_SUCCESS(status)) {
    if (driver->DeviceObject)
      ReportKernelFault("driver " + service + " failed to load and left devices behind");
    // The driver was not added to drivers_, so Shutdown would not find it and it has to be
    // released here.
    ReleaseDriver(Loaded{service, driver});
    return status;
  }
  // Devices made during the entry are ready once it returns.
  for (DeviceObject* d = driver->DeviceObject; d; d = d->NextDevice)
    d->Flags &= ~DO_DEVICE_INITIALIZING;
  drivers_.push_back(Loaded{service, driver});
  return status;
}

void Kernel::ReleaseDriver(const Loaded& loaded) {
  // Devices the driver did not delete are deleted here, so that nothing points at a driver
  // that is gone.
  while (loaded.driver->DeviceObject) {
    DeviceObject* d = loaded.driver->DeviceObject;
    // IoDetachDevice takes the lower device of the pair, not the attached one. The loop relies on
    // IoDeleteDevice taking the head off the driver's list.
    if (d->lower) IoDetachDevice(d->lower);
    IoDeleteDevice(d);
  }
  ObDereferenceObject(loaded.driver);
}

NTSTATUS Kernel::UnloadDriver(const std::string& service) {
  for (auto it = drivers_.begin(); it != drivers_.end(); ++it) {
    if (it->service != service) continue;
    // Checked before anything changes, so such a driver stays loaded until Shutdown, which
    // releases it without an unload call.
    if (!it->driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
    it->driver->DriverUnload(it->driver);
    if (it->driver->DeviceObject)
      ReportKernelFault("driver " + service + " unloaded without deleting its devices");
    Loaded loaded = *it;
    drivers_.erase(it);
    ReleaseDriver(loaded);
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::vector<std::string> Kernel::LoadedDrivers() const {
  std::vector<std::string> names;
  for (const Loaded& l : drivers_) names.push_back(l.service);
  return names;
}

DriverObject* Kernel::FindDriver(const std::string& service) const {
  for (const Loaded& l : drivers_)
    if (l.service == service) return l.driver;
  return nullptr;
}

NTSTATUS Kernel::Shutdown() {
  if (shut_down_) return STATUS_SUCCESS;
  // Set before any driver code runs, so LoadDriver refuses from here on and a repeated Shutdown
  // returns at once.
  shut_down_ = true;
  IopShutdownNotify();
  while (!drivers_.empty()) {
    // Newest first, so a filter loaded after the driver below it goes before that driver.
    Loaded loaded = drivers_.back();
    drivers_.pop_back();
    if (loaded.driver->DriverUnload) {
      loaded.driver->DriverUnload(loaded.driver);
      if (loaded.driver->DeviceObject)
        ReportKernelFault("driver " + loaded.service + " unloaded without deleting its devices");
    }
    ReleaseDriver(loaded);
  }
  if (size_t timers = KeStopTimers())
    ReportKernelFault(std::to_string(timers) + " timer(s) still set at shutdown");
  ExStopSystemWorkers();
  if (size_t running = PsReapSystemThreads(false))
    ReportKernelFault(std::to_string(running) + " system thread(s) still run at shutdown");
  PsReapSystemThreads(true);
  if (size_t mappings = MmOutstandingMappings())
    ReportKernelFault(std::to_string(mappings) + " page mapping(s) left at shutdown");
  if (size_t handles = ObOpenHandleCount())
    ReportKernelFault(std::to_string(handles) + " kernel handle(s) left open at shutdown");
  for (const std::string& name : IopNamespaceEntries()) {
    ReportKernelFault("name left in the namespace at shutdown: " + name);
    IoDeleteSymbolicLink(name);
  }
  // The store comes before the reset, which clears what it would write.
  NTSTATUS status = RegistrySave();
  RegistryReset();
  g_kernel.store(nullptr);
  return status;
}

}  // namespace platform::nt
