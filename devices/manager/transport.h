// The binding of the manager to one device driver: the driver operations as the manager sends
// them, and the completion thread that takes finished requests back with DequeueIO and hands
// them to the manager. On NT the operations travel as buffered device-control requests to the
// driver's named device object (nt_transport.h); tests may bind a driver directly.
//
// Locking: the pump's counters are guarded by its own lock; the operations themselves are
// called without any manager lock held, since a driver may block in them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "devices/manager/ddi.h"

namespace edm {

// Requests one driver may hold at once before the manager refuses more.
inline constexpr uint32_t kMaxOutstandingRequests = 200;

class DriverTransport {
 public:
  virtual ~DriverTransport() = default;
  // True while the driver can be reached. The other operations do nothing (or answer
  // OUT_OF_RESOURCE) while it is false.
  virtual bool connected() const = 0;
  virtual uint16_t Install(DRIVER_CONFIG& config) = 0;
  virtual void Uninstall() = 0;
  virtual uint16_t SetMode(uint8_t mode) = 0;
  // Hands the request to the driver; true when the driver has queued it.
  virtual bool ReqIO(AddrHandle ioreq) = 0;
  virtual void AbortIO(uint16_t type) = 0;
  virtual AddrHandle DequeueIO(uint16_t wait) = 0;
  virtual uint16_t ActiveIOCount() = 0;
  // Disconnects: later operations send nothing and a waiting DequeueIO is not needed any more.
  virtual void Disconnect() = 0;
  // Starts a thread of the binding running `body` and answers the routine that waits for its
  // end (called with `self` true from that thread itself, when it must not wait). The default
  // is a plain thread; the NT binding starts system threads.
  using Join = std::function<void(bool self)>;
  virtual Join StartThread(std::function<void()> body);
};

// A watcher of the traffic between the manager and its drivers (the device monitor). While one
// is set, each driver's binding passes through it when the manager loads the driver, and the
// manager uses the binding it answers (the same one, or one that passes every operation on).
using BindingWatcher = std::function<std::unique_ptr<DriverTransport>(
    uint32_t driver_id, std::unique_ptr<DriverTransport> binding)>;
void SetBindingWatcher(BindingWatcher watcher);  // an empty one removes it
std::unique_ptr<DriverTransport> WatchBinding(uint32_t driver_id, std::unique_ptr<DriverTransport> binding);

// The completion thread of one driver. Forwarded requests are counted against the limit of
// outstanding requests; the thread takes each back with DequeueIO(DEQ_WAIT) and delivers it.
// Requests the manager itself ends (refused by the limit or by the validation layer) are
// delivered by a second thread of the binding, since the completion thread may be waiting
// inside DequeueIO; deliveries of one driver never overlap.
class CompletionPump {
 public:
  using Deliver = std::function<void(AddrHandle ioreq, bool from_driver)>;

  CompletionPump(DriverTransport& transport, Deliver deliver);
  ~CompletionPump();  // stops the thread

  // Starts the completion threads; false when they cannot be started.
  bool Start();
  // Reserves room for one more request at the driver; false when the limit is reached.
  bool Reserve();
  // The reserved request has been queued by the driver (or was not sent: `sent` false).
  void Sent(bool sent);
  // Delivers a request the manager ended itself, on the completion thread.
  void CompleteLocally(AddrHandle ioreq);
  // Ends the thread once nothing more can be delivered.
  void Stop();
  bool OnCompletionThread() const;

 private:
  void Run();
  void RunLocal();

  DriverTransport& transport_;
  Deliver deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t reserved_ = 0;  // forwarded and not yet delivered
  uint32_t queued_ = 0;    // queued by the driver and not yet taken back
  std::deque<AddrHandle> local_;
  bool stop_ = false;
  std::mutex deliver_mu_;  // one delivery at a time
  DriverTransport::Join join_thread_;
  DriverTransport::Join join_local_thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<std::thread::id> local_thread_id_{};
};

}  // namespace edm
