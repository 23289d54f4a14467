// The driver operations, the request queues and the worker thread.
#include "devices/driver/driver.h"

#include <algorithm>

#include "platform/core/clock.h"

namespace devices {

using namespace edm;

// Queues drive requests and runs them one at a time on a worker thread. ReqIO checks a request's
// memory and stores it in live_, which owns it, and in pending_; RunPass sends the front of
// pending_ to Dispatch, and Complete puts it in completed_, where GetCompletedIO picks it up and
// frees the record. queue_mu_ guards these queues and buffer_mu_ the separate list of registered
// buffers. StartWorker must succeed before ReqIO accepts anything, and StopWorker joins the thread
// before it clears the queues. In synchronous mode ReqIO leaves the worker asleep, and a client
// waiting in GetCompletedIO starts the pass.
Driver::Driver(Options options)
    : opt_(options), cmd_(options.transport, &abort_, options.sleep) {}

Driver::~Driver() {
  StopWorker();
  std::lock_guard<std::mutex> l(buffer_mu_);
  for (auto& b : buffers_) platform::Addresses().Unregister(b.handle);
}

// ---- Worker ----------------------------------------------------------------------------------

DevStatus Driver::StartWorker(uint8_t task_mode) {
  stop_ = false;
  abort_ = 0;
  {
    std::lock_guard<std::mutex> l(queue_mu_);
    pending_.clear();
    completed_.clear();
    held_.clear();
    live_.clear();
    waiting_ = false;
    deferred_ = false;
    device_ok_ = true;
    guard_ = false;
  }
  mode_ = task_mode;
  sync_ = task_mode != 0;
  try {
    worker_ = std::thread([this] { WorkerMain(); });
  } catch (...) {
    return kOutOfResource;
  }
  // Set last, because ReqIO drops requests and WorkerMain skips passes until it is true.
  ready_ = true;
  return 0;
}

void Driver::StopWorker() {
  if (!worker_.joinable()) return;
  stop_ = true;
  {
    std::lock_guard<std::mutex> l(queue_mu_);
    // The worker can sleep in two places: AwaitFollowingRequest waits on arrived_, WorkerMain on
    // wake_. Both are signalled, or the join could hang.
    arrived_.notify_all();
  }
  wake_.Set();
  worker_.join();
  ready_ = false;
  std::lock_guard<std::mutex> l(queue_mu_);
  pending_.clear();
  completed_.clear();
  held_.clear();
  live_.clear();
}

void Driver::WorkerMain() {
  for (;;) {
    wake_.Wait();
    if (stop_) return;
    if (ready_) RunPass();
  }
}

void Driver::RunPass() {
  // An abort acts only on the pass it interrupts; a level set before the pass starts is dropped
  // here.
  abort_ = 0;
  Request* q;
  {
    std::lock_guard<std::mutex> l(queue_mu_);
    q = pending_.empty() ? nullptr : pending_.front();
  }
  while (q) {
    cmd_.set_extended_status(0);
    auto v = q->view();
    DevStatus result;
    const uint8_t command = v.command();
    const bool opens_or_closes = command == QOPENDRIVE || command == QCLOSEDRIVE ||
                                 command == QOPENMEDIA || command == QCLOSEMEDIA;
    if (abort_.load() != 0) {
      result = kStatusAborted;
    } else if (!device_ok_ && !(v.options() & CLEAR_ERROR) && !opens_or_closes) {
      result = kStatusErrorPending;
    } else {
      // Reaching this point lifts the error latch, so CLEAR_ERROR, an open or a close lets later
      // requests run again.
      device_ok_ = true;
      // A request ReqIO has already refused carries its final status and never reaches Dispatch.
      result = v.status() == IN_PROGRESS ? Dispatch(q) : v.status();
    }
    const uint32_t ext = cmd_.extended_status();
    // The extended status is split: 0x00031234 stores 0x1234 as the detail, and ApplyStatus packs
    // the 3 from bits 16-19.
    v.set_detail(static_cast<uint16_t>(ext));
    std::lock_guard<std::mutex> l(queue_mu_);
    auto it = std::find(pending_.begin(), pending_.end(), q);
    if (it != pending_.end()) pending_.erase(it);
    // IN_PROGRESS here means a held write: it has left pending_ but is not completed, and live_
    // keeps it alive.
    if (CodeOf(result) != IN_PROGRESS) {
      ApplyStatus(q, result, ext);
      // Held writes are older than the failing request, so they enter completed_ before it.
      if (CodeOf(result) != 0) ReleaseHeldWrites(result);
      Complete(q);
    }
    q = pending_.empty() ? nullptr : pending_.front();
  }
  std::lock_guard<std::mutex> l(queue_mu_);
  // A mode change that SetMode put off takes effect here, once the loop has found pending_ empty.
  if (deferred_) {
    deferred_ = false;
    sync_ = pending_mode_ != 0;
    mode_ = pending_mode_;
    config_[cfg::kTaskMode] = pending_mode_;
  }
}

void Driver::ApplyStatus(Request* q, DevStatus st, uint32_t extended) {
  q->view().PackStatus(st, static_cast<uint8_t>((extended >> 16) & 0x0F));
}

// Caller holds queue_mu_. An open or reopen also refreshes the block size and decides, through
// guard_, whether later failures latch.
void Driver::Complete(Request* q) {
  auto v = q->view();
  if ((v.command() == QOPENMEDIA || v.command() == QREOPENMEDIA) && q->data && q->data_len >= kMediaInfoSize) {
    MediaInfoView mi(q->data);
    block_size_ = static_cast<uint16_t>(mi.block_size());
    const uint8_t periph = config_[cfg::kPeripheralType];
    guard_ = mi.blocks() == 0 || mi.sectors() == 1 || periph == 4 || periph == 5;
  }
  completed_.push_back(q);
  const uint8_t code = v.status();
  // With guard_ set, a bad block latches the device and the next plain read gets
  // kStatusErrorPending without reaching Dispatch; the codes listed here leave the latch alone.
  if (guard_ && code != SUCCESS && code != FILEMARK_ENCOUNTERED && code != INVALID_MEDIA &&
      code != REMOVE_MEDIA && code != BAD_REQUEST && code != ABORTED)
    device_ok_ = false;
  if (waiting_) {
    // Cleared before the release, so several completions during one wait release the semaphore
    // once.
    waiting_ = false;
    done_sem_.Release();
  }
}

// Held streaming writes whose completion was still pending when another request failed (an
// abort, the error latch, a refused request): unless a flush has committed them since they were
// held, their data is not known to be on the medium, so they are reported as not written.
void Driver::ReleaseHeldWrites(DevStatus) {
  for (Request* h : held_) {
    auto v = h->view();
    if (held_flushed_) {
      ApplyStatus(h, 0, 0);
    } else {
      // The whole count is reported as left: a held write of 256 blocks returns 256.
      v.set_count_left(v.count());
      ApplyStatus(h, kStatusHeldUnwritten, 0);
    }
    Complete(h);
  }
  held_.clear();
}

Driver::Request* Driver::FollowingRequest() {
  std::lock_guard<std::mutex> l(queue_mu_);
  // The running request stays at index 0 until its result is known, so index 1 is the next one.
  return pending_.size() >= 2 ? pending_[1] : nullptr;
}

Driver::Request* Driver::AwaitFollowingRequest(uint32_t ms) {
  constexpr uint32_t kStep = 50;
  auto arrived = [this] { return pending_.size() >= 2 || abort_.load() != 0 || stop_.load(); };
  std::unique_lock<std::mutex> l(queue_mu_);
  if (cmd_.SleepsOnClock()) {
    platform::Clock& clock = platform::CurrentClock();
    clock.WaitUntil(l, arrived_, clock.Now() + ms, arrived);
  } else {
    // A sleeper of the caller's own passes the driver's time, in steps with a look between.
    for (uint32_t waited = 0; waited < ms && !arrived(); waited += kStep) {
      // ReqIO needs queue_mu_ to add a request, so the lock is dropped during each sleep. For 120
      // ms the sleeps are 50, 50 and 20.
      l.unlock();
      cmd_.Sleep(std::min(kStep, ms - waited));
      l.lock();
    }
  }
  return pending_.size() >= 2 ? pending_[1] : nullptr;
}

// ---- Operations ------------------------------------------------------------------------------

uint16_t Driver::SetMode(uint8_t mode) {
  // The high four bits choose the action: 0x00 sets the mode, 0x20 returns it in the high byte
  // (mode 1 gives 0x0100), and 0x80 is accepted without effect.
  switch (mode & 0xF0) {
    case 0x00: {
      std::lock_guard<std::mutex> l(queue_mu_);
      pending_mode_ = mode;
      if (!pending_.empty()) {
        deferred_ = true;
      } else {
        sync_ = mode != 0;
        mode_ = mode;
        config_[cfg::kTaskMode] = mode;
      }
      return 0;
    }
    case 0x20:
      return static_cast<uint16_t>(mode_.load() << 8);
    case 0x80:
      return 0;
    default:
      return BAD_REQUEST;
  }
}

void Driver::ReqIO(AddrHandle handle, bool kernel_caller) {
  // A user-mode caller's handle would name memory it does not own: it is never resolved.
  if (!kernel_caller || !ready_) return;
  auto* r = static_cast<uint8_t*>(platform::Addresses().Resolve(handle, 0, kIoreqDriverBytes));
  if (!r) return;
  auto q = std::make_unique<Request>();
  q->handle = handle;
  q->r = r;
  auto v = q->view();
  // A tape in variable-block mode moves one record of `count` bytes.
  const uint32_t bs = block_size_ == 0 && config_[cfg::kPeripheralType] == PERIPH_TAPE ? 1 : block_size_;
  const uint32_t count = v.count();
  uint32_t to = 0, from = 0;
  if (config_[cfg::kByte45] == 0) {
    switch (v.command()) {
      case QDIAG: to = from = platform::Get32(config_, cfg::kMaxBuf); break;
      case QCONFIGFIRST: case QCONFIGNEXT: case QSTEPDOWN: from = kDriverConfigSize; break;
      case QOPENDRIVE: to = kDriveOpenBlockSize; break;
      case QOPENMEDIA: from = kMediaInfoSize; break;
      case QREAD: case QVERIFY: from = count * bs; break;
      case QWRITE: to = count * bs; break;
      case QFORMAT: from = bs; break;
      case QESTIMATE: from = kEstimateInfoSize; break;
      case QTESTDMA: if (v.data()) to = bs; break;
      case QREOPENMEDIA: to = from = kMediaInfoSize; break;
      case QMOVEMEDIA: to = 18; break;
      case QSLOTINFO: to = from = 52; break;
      case QSETNAME: to = count; break;
      case QCHECKMEDIA: if (v.options() & ASYNC_CLOSEMEDIA) from = kCheckMediaAnswerSize; break;
      case QDRIVEPATH: from = count; break;
      case QCHECKDRIVE: from = kDriveInfoSize; break;
      default: break;
    }
  }
  v.set_bytes_to_device(to);
  v.set_bytes_from_device(from);
  v.set_status(IN_PROGRESS);
  v.set_count_left(v.count());
  // One buffer serves both directions, so the larger size must resolve.
  q->data_len = std::max(to, from);
  if (q->data_len) {
    // The whole data range must lie inside one registered range.
    q->data = static_cast<uint8_t*>(platform::Addresses().Resolve(v.data(), 0, q->data_len));
    if (!q->data) {
      q->data_len = 0;
      // The refused request is still queued, so the caller gets it back through GetCompletedIO
      // with a status.
      v.set_status(BAD_REQUEST);
    }
  }
  std::lock_guard<std::mutex> l(queue_mu_);
  pending_.push_back(q.get());
  live_.push_back(std::move(q));
  // A wake is needed only when the queue was empty; a running pass rereads pending_ after each
  // request.
  if (!sync_ && pending_.size() == 1) wake_.Set();
  arrived_.notify_all();
}

AddrHandle Driver::GetCompletedIO(uint16_t wait) {
  std::unique_lock<std::mutex> l(queue_mu_);
  if (wait == 1 && completed_.empty() && !pending_.empty() && ready_) {
    do {
      l.unlock();
      if (sync_) wake_.Set();  // in synchronous mode requests run only while the client waits
      l.lock();
      // Tested again under the lock, as the worker may have finished meanwhile. Setting waiting_
      // under the same lock means Complete cannot miss the waiter.
      if (!pending_.empty() && completed_.empty()) {
        waiting_ = true;
        l.unlock();
        done_sem_.Acquire();
        l.lock();
      }
    } while (sync_ && !pending_.empty() && ready_);
  }
  if (completed_.empty()) return 0;
  Request* q = completed_.front();
  completed_.pop_front();
  AddrHandle h = q->handle;
  auto it = std::find_if(live_.begin(), live_.end(), [q](const auto& p) { return p.get() == q; });
  if (it != live_.end()) live_.erase(it);
  return h;
}

void Driver::WaitIO(AddrHandle ioreq) {
  for (;;) {
    AddrHandle h = GetCompletedIO(1);
    // Completions that come before ioreq are consumed here and not handed out again; 0 means
    // nothing is left to wait for.
    if (h == 0 || h == ioreq) return;
  }
}

void Driver::AbortIO(uint16_t abort_type) {
  abort_ = abort_type;
  std::lock_guard<std::mutex> l(queue_mu_);
  // Ends a wait in AwaitFollowingRequest at once, since its condition also tests abort_.
  arrived_.notify_all();
}

uint16_t Driver::ActiveIOCount() {
  std::lock_guard<std::mutex> l(queue_mu_);
  return static_cast<uint16_t>(pending_.size());
}

AddrHandle Driver::PeekCompletedIO() {
  std::lock_guard<std::mutex> l(queue_mu_);
  // Reads pending_, not completed_: the result is the oldest unfinished request.
  return pending_.empty() ? 0 : pending_.front()->handle;
}

AddrHandle Driver::DriverBufferAlloc(uint32_t, uint32_t size, uintptr_t owner) {
  std::lock_guard<std::mutex> l(buffer_mu_);
  if (buffers_.size() >= kMaxBuffers || size == 0) return 0;
  Buffer b;
  b.bytes.reset(new (std::nothrow) uint8_t[size]());
  if (!b.bytes) return 0;
  b.size = size;
  b.owner = owner;
  b.handle = platform::Addresses().Register(b.bytes.get(), size);
  if (!b.handle) return 0;
  AddrHandle h = b.handle;
  // Moving the Buffer moves only the pointer, so the registered address stays valid as the vector
  // grows.
  buffers_.push_back(std::move(b));
  return h;
}

uint16_t Driver::DriverBufferFree(AddrHandle address) {
  std::lock_guard<std::mutex> l(buffer_mu_);
  auto it = std::find_if(buffers_.begin(), buffers_.end(),
                         [address](const Buffer& b) { return b.handle == address; });
  if (it == buffers_.end() || address == 0) return BAD_REQUEST;
  // Unregistered before the erase frees the bytes, so the handle never resolves to released
  // memory. Only the exact handle matches; handle + 1 gives BAD_REQUEST.
  platform::Addresses().Unregister(it->handle);
  buffers_.erase(it);
  return 0;
}

}  // namespace devices
