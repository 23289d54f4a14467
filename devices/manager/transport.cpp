// The completion thread of a driver binding.
#include "devices/manager/transport.h"

namespace edm {

CompletionPump::CompletionPump(DriverTransport& transport, Deliver deliver)
    : transport_(transport), deliver_(std::move(deliver)) {}

CompletionPump::~CompletionPump() { Stop(); }

void CompletionPump::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  thread_id_ = thread_.get_id();
}

bool CompletionPump::Reserve() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reserved_ >= kMaxOutstandingRequests) return false;
  ++reserved_;
  return true;
}

void CompletionPump::Sent(bool sent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sent)
    ++queued_;
  else if (reserved_ > 0)
    --reserved_;
  cv_.notify_all();
}

void CompletionPump::CompleteLocally(AddrHandle ioreq) {
  std::lock_guard<std::mutex> lock(mu_);
  local_.push_back(ioreq);
  cv_.notify_all();
}

bool CompletionPump::OnCompletionThread() const {
  return std::this_thread::get_id() == thread_id_;
}

void CompletionPump::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void CompletionPump::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !local_.empty() || queued_ > 0; });
    if (!local_.empty()) {
      AddrHandle h = local_.front();
      local_.pop_front();
      lock.unlock();
      deliver_(h, false);
      lock.lock();
      continue;
    }
    if (stop_ || !transport_.connected()) return;
    lock.unlock();
    AddrHandle h = transport_.DequeueIO(DEQ_WAIT);
    lock.lock();
    if (queued_ > 0) --queued_;
    if (h == 0) continue;  // the driver dropped a request; nothing to deliver
    if (reserved_ > 0) --reserved_;
    lock.unlock();
    deliver_(h, true);
    lock.lock();
  }
}

}  // namespace edm
