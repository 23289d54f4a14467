// The kernel as a whole: start, driver loading and unloading, and shutdown. One kernel runs
// in a process at a time (the machine starts it); the I/O manager, the pool, the registry and
// the dispatcher are process-wide, as in the system the stand-in replaces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/nt/io.h"
#include "platform/nt/status.h"

namespace platform::nt {

// The version the kernel reports (RtlGetVersion).
struct OsVersion {
  uint32_t major = 5;
  uint32_t minor = 1;
  uint32_t build = 2600;
  uint32_t platform_id = 2;  // 2: Windows NT
  std::string service_pack;
};

struct KernelConfig {
  // The registry file ("" keeps the registry in memory only).
  std::string registry_file;
  OsVersion version;
};

class Kernel {
 public:
  // Starts the kernel: loads the registry. Answers null (and `error`) when the registry file
  // cannot be read or another kernel runs in the process.
  static std::unique_ptr<Kernel> Start(const KernelConfig& config, std::string* error);
  // Shuts down when Shutdown was not called.
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Creates the driver object "\Driver\<service>" and the service key
  // "\Registry\Machine\System\CurrentControlSet\Services\<service>", and calls `entry` with
  // both. A failing entry leaves nothing loaded (the driver must have deleted its devices).
  NTSTATUS LoadDriver(const std::string& service, DriverInitialize entry);
  // Calls the driver's unload routine; the driver must delete its devices there.
  // STATUS_INVALID_DEVICE_REQUEST for a driver without one, STATUS_OBJECT_NAME_NOT_FOUND for a
  // service that is not loaded.
  NTSTATUS UnloadDriver(const std::string& service);
  // Service names of the loaded drivers, in load order.
  std::vector<std::string> LoadedDrivers() const;
  DriverObject* FindDriver(const std::string& service) const;
  const OsVersion& version() const { return config_.version; }

  // Sends IRP_MJ_SHUTDOWN to the registered devices, unloads the drivers newest first, runs
  // the queued work items, waits for the system threads and stores the registry. Faults found
  // on the way (devices, names or kernel handles left behind, threads still running) are
  // recorded with ReportKernelFault. Answers the registry store's status.
  NTSTATUS Shutdown();

 private:
  explicit Kernel(const KernelConfig& config) : config_(config) {}
  struct Loaded {
    std::string service;
    DriverObject* driver;
  };
  void ReleaseDriver(const Loaded& loaded);

  KernelConfig config_;
  std::vector<Loaded> drivers_;
  bool shut_down_ = false;
};

// The running kernel, or null.
Kernel* CurrentKernel();
// The running kernel's version (the default when none runs).
OsVersion RtlGetVersion();

}  // namespace platform::nt
