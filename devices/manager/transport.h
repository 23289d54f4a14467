// The binding of the manager to one device driver: the driver operations as the manager sends
// them, and the completion thread that takes finished requests back with DequeueIO and hands
// them to the manager. On NT the operations travel as buffered device-control requests to the
// driver's named device object (nt_transport.h); tests may bind a driver directly.
//
// Locking: the pump's counters are guarded by its own lock; the operations themselves are
// called without any manager lock held, since a driver may block in them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
};

// The completion thread of one driver. Forwarded requests are counted against the limit of
// outstanding requests; the thread takes each back with DequeueIO(DEQ_WAIT) and delivers it.
// Requests the manager itself ends (refused by the limit or by the validation layer) are
// delivered by the same thread, so every completion of a driver runs on one thread.
class CompletionPump {
 public:
  using Deliver = std::function<void(AddrHandle ioreq, bool from_driver)>;

  CompletionPump(DriverTransport& transport, Deliver deliver);
  ~CompletionPump();  // stops the thread

  void Start();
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

  DriverTransport& transport_;
  Deliver deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t reserved_ = 0;  // forwarded and not yet delivered
  uint32_t queued_ = 0;    // queued by the driver and not yet taken back
  std::deque<AddrHandle> local_;
  bool stop_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace edm
