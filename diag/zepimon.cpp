// The device monitor's records, handlers and start.
#include "diag/zepimon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/zepimon_decode.h"
#include "platform/core/handles.h"
#include "runtime/names.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace zepimon {

namespace nt = platform::nt;
using edm::AddrHandle;

namespace {

// Puts a logging record between the device manager and the drivers whose ids are listed here.
// StartMonitor creates the records and sets a watcher that wraps a driver's binding in a
// MonitorBinding, whose calls land in the record's handlers. A request goes in through ReqIO,
// which counts and logs it, and comes back through GetCompletedIO or WaitIO, which hand what the
// driver returned to Complete for decoding. Handlers copy driver_ under mu_, release the lock for
// the driver call and take it again afterwards, so counters and windows may change in between.
constexpr uint32_t kWatched[] = {edm::DRIVER_ID_Q117, edm::DRIVER_ID_MCDB, edm::DRIVER_ID_CDB,
                                 edm::DRIVER_ID_PPQT};

// The driver-visible part of a request, or null when the handle does not name one.
uint8_t* RequestBytes(AddrHandle h) {
  return h ? static_cast<uint8_t*>(platform::Addresses().Resolve(h, 0, edm::kIoreqDriverBytes)) : nullptr;
}

// The request and the data block it names. The block's size is what the command's record
// needs (8 bytes for transfers and names); a block that does not resolve for that many bytes is
// treated as missing, so nothing is read from it.
Request Describe(const uint8_t* q) {
  // Without a data handle the block stays null with length 0, the two values the decoders test
  // before they read a record.
  Request r{q, nullptr, 0};
  AddrHandle data = platform::Get32(q, edm::ioreq::kData);
  if (data == 0) return r;
  uint32_t need = 8;
  switch (q[edm::ioreq::kCommand]) {
    case edm::QCONFIGFIRST: case edm::QCONFIGNEXT: case edm::QSTEPDOWN: need = edm::kDriverConfigSize; break;
    case edm::QOPENMEDIA: case edm::QREOPENMEDIA: need = edm::kMediaInfoSize; break;
    case edm::QESTIMATE: need = edm::kEstimateInfoSize; break;
    case edm::QCHECKDRIVE: need = edm::kDriveInfoSize; break;
    default: break;
  }
  if (void* p = platform::Addresses().Resolve(data, 0, need)) {
    r.data = static_cast<const uint8_t*>(p);
    r.data_length = need;
  }
  return r;
}

struct Monitor {
  std::mutex mu;
  bool running = false;
  std::vector<std::shared_ptr<MonitorRecord>> records;  // newest first
  uint32_t mark = 0;
};

// Allocated once and never deleted, so the mutex and the published mark keep their address until
// the process ends.
Monitor& Mon() {
  static Monitor* m = new Monitor;
  return *m;
}

}  // namespace

std::string DriverName(uint32_t device_id) {
  switch (device_id) {
    case edm::DRIVER_ID_Q117: return "HYDWQ117";
    case edm::DRIVER_ID_MCDB: return "HYDWACC";
    case edm::DRIVER_ID_CDB: return "HYDWCDB";
    case edm::DRIVER_ID_PPQT: return "HYDWPPQT";
    // An unlisted id keeps its number: 0x2204 gives "HYDW?(0x2204)". The longest result has 17
    // characters, so 32 bytes suffice.
    default: {
      char name[32];
      std::snprintf(name, sizeof name, "HYDW?(0x%x)", device_id);
      return name;
    }
  }
}

MonitorRecord::MonitorRecord(uint32_t device_id, const diag::DiagInterface* trace)
    : device_id_(device_id), name_(DriverName(device_id)), trace_(trace) {}

// Remove does nothing the second time, so a record that StopMonitor already removed can be
// destroyed without releasing its windows twice.
MonitorRecord::~MonitorRecord() { Remove(); }

// Call with mu_ held, since the window handles are guarded by it. A null trace, a zero window or
// empty text is dropped here, which lets ReqIO write before Install has opened the pending window.
void MonitorRecord::Write(diag::Window w, const std::string& text) {
  if (trace_ != nullptr && w != 0 && !text.empty()) trace_->WriteString(w, text.c_str());
}

// The pointer is borrowed: MonitorBinding owns the driver and calls Unbind before destroying it.
// Counts from an earlier binding are cleared, while windows that are already open are reused.
void MonitorRecord::Bind(edm::DriverTransport* driver) {
  std::lock_guard g(mu_);
  if (removed_) return;
  driver_ = driver;
  pending_ = repetitions_ = 0;
  std::memset(last_request_, 0, sizeof last_request_);
  if (trace_ != nullptr && driver_window_ == 0) {
    driver_window_ = trace_->OpenWindow(name_.c_str());
    main_window_ = trace_->OpenWindow(nullptr);
  }
}

void MonitorRecord::Unbind(edm::DriverTransport* driver) {
  std::lock_guard g(mu_);
  // A newer binding may have replaced this one, and its pointer must survive the older binding's
  // destructor.
  if (driver_ == driver) driver_ = nullptr;
}

// Removal is final, because Bind returns early once removed_ is set. driver_ stays, so the
// handlers still forward operations without logging them.
void MonitorRecord::Remove() {
  std::lock_guard g(mu_);
  if (removed_) return;
  removed_ = true;
  if (trace_ != nullptr) {
    for (diag::Window* w : {&driver_window_, &main_window_, &pending_window_}) {
      if (*w != 0) trace_->ReleaseWindow(*w);
      *w = 0;
    }
  }
  // Callers asleep in WaitIO must wake to see removed_, or they would wait for a handover that may
  // not come.
  handed_.notify_all();
}

uint32_t MonitorRecord::pending() const {
  std::lock_guard g(mu_);
  return pending_;
}

bool MonitorRecord::watching() const {
  std::lock_guard g(mu_);
  return driver_ != nullptr && !removed_;
}

uint16_t MonitorRecord::Install(edm::DRIVER_CONFIG& config) {
  edm::DriverTransport* driver;
  {
    std::lock_guard g(mu_);
    driver = driver_;
  }
  if (driver == nullptr) return edm::MISSING_COMPONENT;
  uint16_t status = driver->Install(config);
  std::lock_guard g(mu_);
  if (removed_) return status;
  // The pending window opens at the first successful install and is kept by later ones until
  // Uninstall zeroes the handle.
  if (status == edm::SUCCESS && trace_ != nullptr && pending_window_ == 0)
    pending_window_ = trace_->OpenWindow((name_ + " pending IO").c_str());
  Write(driver_window_, InstallText(status, config.raw));
  return status;
}

void MonitorRecord::Uninstall() {
  edm::DriverTransport* driver;
  {
    std::lock_guard g(mu_);
    driver = driver_;
    if (!removed_) Write(driver_window_, "\nUninstall");
  }
  if (driver != nullptr) driver->Uninstall();
  std::lock_guard g(mu_);
  // Released after the driver call, so completions that arrive during Uninstall can still update
  // the window.
  if (trace_ != nullptr && pending_window_ != 0) trace_->ReleaseWindow(pending_window_);
  pending_window_ = 0;
}

bool MonitorRecord::ReqIO(AddrHandle ioreq) {
  edm::DriverTransport* driver;
  {
    std::lock_guard g(mu_);
    driver = driver_;
    if (driver == nullptr) return false;
    if (!removed_) {
      // Counted before the driver sees the request, since its completion may reach Complete before
      // ReqIO returns. The clock restarts when the driver was idle: a request at 100 ms with
      // completions logged at 130 and 150 shows 30ms, then 20ms.
      if (pending_++ == 0) last_time_ = runtime::GetTimer();
      if (const uint8_t* q = RequestBytes(ioreq)) {
        Request r = Describe(q);
        Write(pending_window_, Warnings(r, true) + RequestLine(r));
      }
    }
  }
  bool queued = driver->ReqIO(ioreq);
  if (!queued) {
    // The driver refused it: it will not come back through GetCompletedIO, so it is no longer
    // pending.
    std::lock_guard g(mu_);
    if (!removed_ && pending_ > 0) {
      --pending_;
      if (trace_ != nullptr && pending_window_ != 0) trace_->KeepLines(pending_window_, pending_);
    }
  }
  return queued;
}

void MonitorRecord::AbortIO(uint16_t type) {
  edm::DriverTransport* driver;
  {
    std::lock_guard g(mu_);
    driver = driver_;
    if (!removed_) Write(driver_window_, "\nAbortIO(" + AbortName(type) + ")");
  }
  if (driver != nullptr) driver->AbortIO(type);
}

AddrHandle MonitorRecord::GetCompletedIO(uint16_t wait) {
  edm::DriverTransport* driver;
  {
    std::lock_guard g(mu_);
    // These went through Complete when a WaitIO took them, so they are returned directly, oldest
    // first, without being counted or logged again.
    if (!unclaimed_.empty()) {
      AddrHandle h = unclaimed_.front();
      unclaimed_.erase(unclaimed_.begin());
      return h;
    }
    driver = driver_;
  }
  if (driver == nullptr) return 0;
  AddrHandle h = driver->DequeueIO(wait);
  if (h == 0) return 0;
  return Complete(h);
}

AddrHandle MonitorRecord::Complete(AddrHandle h) {
  std::lock_guard g(mu_);
  if (removed_) return h;
  if (pending_ > 0) --pending_;
  const uint8_t* q = RequestBytes(h);
  if (q == nullptr) return h;
  uint32_t previous = repetitions_;
  // Folds repeated polls. Of four identical QCHECKMEDIA completions the first is logged and the
  // next three raise repetitions_ to 3 without a history entry; the next different completion
  // finds previous at 3 and reports it before its own text. A single repetition goes unreported
  // there.
  if (std::memcmp(q, last_request_, kSavedRequestBytes) == 0 && q[edm::ioreq::kCommand] == edm::QCHECKMEDIA) {
    ++repetitions_;
  } else {
    repetitions_ = 0;
    std::memcpy(last_request_, q, kSavedRequestBytes);
  }
  if (trace_ != nullptr && pending_window_ != 0) {
    trace_->KeepLines(pending_window_, pending_);
    if (pending_ == 0 && repetitions_ != 0)
      Write(pending_window_, "QCHECKMEDIA repetition: " + std::to_string(repetitions_) + "\n");
  }
  if (repetitions_ == 0) {
    if (previous >= 2) Write(driver_window_, "\nabove QCHECKMEDIA " + std::to_string(previous) + " repetitions.");
    Request r = Describe(q);
    std::string warnings = Warnings(r, false);
    // The last newline is cut because the completion text that follows starts with its own.
    if (!warnings.empty()) Write(driver_window_, "\n" + warnings.substr(0, warnings.size() - 1));
    Write(driver_window_, CompletionText(r));
    uint32_t now = runtime::GetTimer();
    Write(driver_window_, "-" + std::to_string(pending_) + " " + std::to_string(now - last_time_) + "ms ");
    last_time_ = now;
  }
  return h;
}

// Waiters share one taker. If A waits for request 5 and B for 7, and A dequeues 7, A finds it in
// waiting_, stores it in kept_ and wakes B, which returns it. Had nobody waited for 7, it would go
// to unclaimed_.
AddrHandle MonitorRecord::WaitIO(AddrHandle ioreq) {
  std::unique_lock lock(mu_);
  if (driver_ == nullptr) return 0;
  waiting_.push_back(ioreq);
  auto done = [&](AddrHandle h) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ioreq));
    // The leaving caller may have been the taker, so a sleeper has to wake and take over the
    // driver calls.
    handed_.notify_all();
    return h;
  };
  for (;;) {
    auto kept = kept_.find(ioreq);
    if (kept != kept_.end()) {
      kept_.erase(kept);
      return done(ioreq);
    }
    // The completion may have been taken by another waiter before this call was registered in
    // waiting_.
    auto unclaimed = std::find(unclaimed_.begin(), unclaimed_.end(), ioreq);
    if (unclaimed != unclaimed_.end()) {
      unclaimed_.erase(unclaimed);
      return done(ioreq);
    }
    if (removed_) return done(0);
    if (taking_) {
      handed_.wait(lock);
      continue;
    }
    // This caller takes completions from the driver until its own comes back.
    taking_ = true;
    edm::DriverTransport* driver = driver_;
    lock.unlock();
    AddrHandle h = driver ? driver->DequeueIO(edm::DEQ_WAIT) : 0;
    // Complete locks mu_ itself, so it has to run before the lock is taken back.
    if (h != 0) Complete(h);
    lock.lock();
    taking_ = false;
    if (h == ioreq) return done(h);
    if (!removed_) Write(driver_window_, "\tWarning WaitIO() called");
    if (h == 0) return done(0);
    // Another caller's completion: kept for its own waiter, or for the next GetCompletedIO.
    if (std::find(waiting_.begin(), waiting_.end(), h) != waiting_.end()) kept_[h] = true;
    else unclaimed_.push_back(h);
    handed_.notify_all();
  }
}

MonitorBinding::MonitorBinding(std::shared_ptr<MonitorRecord> record, std::unique_ptr<edm::DriverTransport> driver)
    : record_(std::move(record)), driver_(std::move(driver)) {
  // The parameters have been moved from by now, so the members are used.
  record_->Bind(driver_.get());
}

MonitorBinding::~MonitorBinding() { record_->Unbind(driver_.get()); }

bool StartMonitor() {
  Monitor& m = Mon();
  std::lock_guard g(m.mu);
  // The runtime is linked in here (the name service must be up); the table is looked for by name
  // only to refuse a second monitor.
  if (m.running) return false;
  if (runtime::FindTable(kMonitorName, 1) != nullptr) return false;
  if (!runtime::PublishTable(kMonitorName, &m.mark, sizeof m.mark)) return false;
  const diag::DiagInterface* trace = runtime::BindDiag();
  for (uint32_t id : kWatched) m.records.insert(m.records.begin(), std::make_shared<MonitorRecord>(id, trace));
  m.running = true;
  edm::SetBindingWatcher([](uint32_t id, std::unique_ptr<edm::DriverTransport> binding)
                             -> std::unique_ptr<edm::DriverTransport> {
    std::shared_ptr<MonitorRecord> record = FindRecord(id);
    // Ids outside kWatched have no record, and their bindings go back unwrapped.
    if (!record) return binding;
    return std::make_unique<MonitorBinding>(std::move(record), std::move(binding));
  });
  return true;
}

void StopMonitor() {
  Monitor& m = Mon();
  std::vector<std::shared_ptr<MonitorRecord>> records;
  {
    std::lock_guard g(m.mu);
    if (!m.running) return;
    m.running = false;
    edm::SetBindingWatcher({});
    records.swap(m.records);
  }
  // Done outside m.mu, so the list lock is not held while a record's lock is taken. Bindings still
  // in use share ownership of their records, which therefore outlive the list.
  for (auto& r : records) r->Remove();
  runtime::WithdrawTable(kMonitorName);
}

std::shared_ptr<MonitorRecord> FindRecord(uint32_t device_id) {
  Monitor& m = Mon();
  std::lock_guard g(m.mu);
  for (auto& r : m.records)
    if (r->device_id() == device_id) return r;
  return nullptr;
}

namespace {
void Unload(nt::DriverObject*) { StopMonitor(); }
}  // namespace

nt::NTSTATUS ZepimonEntry(nt::DriverObject* driver, const std::string&) {
  if (!StartMonitor()) return nt::STATUS_UNSUCCESSFUL;
  // Set only after a successful start, so a refused second instance does not stop the running
  // monitor through its unload routine.
  driver->DriverUnload = Unload;
  return nt::STATUS_SUCCESS;
}

}  // namespace zepimon
