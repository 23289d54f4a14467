// zepimon, the device monitor: it watches the traffic between the device driver manager and the
// device drivers it knows by id, logs every Install, Uninstall, request, abort and completion
// into trace windows of the trace service, and passes each on to the driver unchanged. Per
// driver it keeps one window named after the driver with the whole history (completions decoded
// and checked, runs of identical QCHECKMEDIA completions folded) and one named after the driver
// followed by " pending IO" that holds only the requests not yet completed.
//
// It takes the driver's operations over through the manager's binding watcher (transport.h):
// the monitor's binding calls the record's handler for each watched operation and the driver's
// own operation from there.
//
// Locking: each record has a lock for its counters, its saved request and its windows, never
// held while the driver is called (a driver may block in GetCompletedIO). Trace writes are
// made under it; the trace service takes no lock of ours.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/manager/ddi.h"
#include "devices/manager/transport.h"
#include "diag/interface.h"
#include "platform/nt/io.h"

namespace zepimon {

inline constexpr const char* kMonitorName = "ZEPIMON";
inline constexpr size_t kSavedRequestBytes = 60;

// The trace-window name of a driver id ("HYDWACC" for 0x2202, ...).
std::string DriverName(uint32_t device_id);

// One watched driver.
class MonitorRecord {
 public:
  MonitorRecord(uint32_t device_id, const diag::DiagInterface* trace);
  ~MonitorRecord();

  // The driver's binding appears (the record starts watching: its windows open) or goes.
  void Bind(edm::DriverTransport* driver);
  void Unbind(edm::DriverTransport* driver);
  // The monitor stops: windows released, operations passed straight on from now on.
  void Remove();

  // The handlers.
  uint16_t Install(edm::DRIVER_CONFIG& config);
  void Uninstall();
  bool ReqIO(edm::AddrHandle ioreq);
  // Waits for one request's completion, taking completions through GetCompletedIO; one that
  // belongs to another caller is kept for that caller (its own WaitIO or the next
  // GetCompletedIO) instead of being lost. Null when the driver answers none.
  edm::AddrHandle WaitIO(edm::AddrHandle ioreq);
  void AbortIO(uint16_t type);
  edm::AddrHandle GetCompletedIO(uint16_t wait);

  const std::string& name() const { return name_; }
  uint32_t device_id() const { return device_id_; }
  uint32_t pending() const;
  bool watching() const;

 private:
  edm::AddrHandle Complete(edm::AddrHandle ioreq);  // logs a completion the driver gave back
  void Write(diag::Window w, const std::string& text);

  const uint32_t device_id_;
  const std::string name_;
  const diag::DiagInterface* trace_;
  mutable std::mutex mu_;
  std::condition_variable handed_;
  edm::DriverTransport* driver_ = nullptr;
  bool removed_ = false;
  diag::Window driver_window_ = 0;
  diag::Window pending_window_ = 0;
  diag::Window main_window_ = 0;
  uint32_t pending_ = 0;
  uint32_t last_time_ = 0;
  uint32_t repetitions_ = 0;
  uint8_t last_request_[kSavedRequestBytes] = {};
  // Completions taken by a WaitIO for another caller: for a waiting WaitIO (by request) or for
  // the next GetCompletedIO.
  std::vector<edm::AddrHandle> waiting_;
  std::map<edm::AddrHandle, bool> kept_;  // request -> awaited by a WaitIO
  std::vector<edm::AddrHandle> unclaimed_;
  bool taking_ = false;  // one WaitIO takes completions from the driver at a time
};

// The driver's binding as the manager then uses it: the watched operations go to the record.
class MonitorBinding : public edm::DriverTransport {
 public:
  MonitorBinding(std::shared_ptr<MonitorRecord> record, std::unique_ptr<edm::DriverTransport> driver);
  ~MonitorBinding() override;
  bool connected() const override { return driver_->connected(); }
  uint16_t Install(edm::DRIVER_CONFIG& config) override { return record_->Install(config); }
  void Uninstall() override { record_->Uninstall(); }
  uint16_t SetMode(uint8_t mode) override { return driver_->SetMode(mode); }
  bool ReqIO(edm::AddrHandle ioreq) override { return record_->ReqIO(ioreq); }
  void AbortIO(uint16_t type) override { record_->AbortIO(type); }
  edm::AddrHandle DequeueIO(uint16_t wait) override { return record_->GetCompletedIO(wait); }
  uint16_t ActiveIOCount() override { return driver_->ActiveIOCount(); }
  void Disconnect() override { driver_->Disconnect(); }
  Join StartThread(std::function<void()> body) override { return driver_->StartThread(std::move(body)); }

 private:
  std::shared_ptr<MonitorRecord> record_;
  std::unique_ptr<edm::DriverTransport> driver_;
};

// Start and stop of the monitor: one record per watched driver (0x2201, 0x2202, 0x2203,
// 0x2206), the binding watcher set. False when a monitor runs already ("ZEPIMON" published).
bool StartMonitor();
void StopMonitor();
// The record of a driver id while the monitor runs (tests), else null.
std::shared_ptr<MonitorRecord> FindRecord(uint32_t device_id);

// The monitor's driver ("nzepimon"): starts the monitor, stops it at unload.
platform::nt::NTSTATUS ZepimonEntry(platform::nt::DriverObject* driver, const std::string& registry_path);

}  // namespace zepimon
