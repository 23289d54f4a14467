// The completion thread of a driver binding.
#include "devices/manager/transport.h"

namespace edm {

namespace {
std::mutex g_watcher_mu;
BindingWatcher g_watcher;
}  // namespace

void SetBindingWatcher(BindingWatcher watcher) {
  std::lock_guard g(g_watcher_mu);
  g_watcher = std::move(watcher);
}

std::unique_ptr<DriverTransport> WatchBinding(uint32_t driver_id, std::unique_ptr<DriverTransport> binding) {
  BindingWatcher watcher;
  {
    std::lock_guard g(g_watcher_mu);
    // The watcher is copied under the lock and called after its release, so a watcher that itself
    // calls SetBindingWatcher does not deadlock.
    watcher = g_watcher;
  }
  if (!watcher || !binding) return binding;
  return watcher(driver_id, std::move(binding));
}


DriverTransport::Join DriverTransport::StartThread(std::function<void()> body) {
  // std::function needs a copyable target and std::thread can only be moved, so the returned
  // routine shares the thread through a shared_ptr. A second call finds it no longer joinable and
  // does nothing.
  auto thread = std::make_shared<std::thread>(std::move(body));
  return [thread](bool self) {
    if (!thread->joinable()) return;
    if (self)
      thread->detach();
    else
      thread->join();
  };
}

CompletionPump::CompletionPump(DriverTransport& transport, Deliver deliver)
    : transport_(transport), deliver_(std::move(deliver)) {}

CompletionPump::~CompletionPump() { Stop(); }

bool CompletionPump::Start() {
  bool started;
  {
    // Both new threads first block on mu_, so neither looks at the queues until both join routines
    // are stored.
    std::lock_guard<std::mutex> lock(mu_);
    if (join_thread_) return true;
    stop_ = false;
    join_thread_ = transport_.StartThread([this] {
      thread_id_ = std::this_thread::get_id();
      Run();
    });
    join_local_thread_ = transport_.StartThread([this] {
      local_thread_id_ = std::this_thread::get_id();
      RunLocal();
    });
    started = join_thread_ && join_local_thread_;
  }
  // Stop takes mu_ itself, so it runs after the scope above and ends the one thread that may have
  // started.
  if (!started) Stop();
  return started;
}

bool CompletionPump::Reserve() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reserved_ >= kMaxOutstandingRequests) return false;
  ++reserved_;
  return true;
}

void CompletionPump::Sent(bool sent) {
  std::lock_guard<std::mutex> lock(mu_);
  // With one request, Reserve makes reserved_ 1 and Sent(true) makes queued_ 1, which lets Run
  // dequeue. A request that was not sent gives its place back here.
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
  const auto self = std::this_thread::get_id();
  return self == thread_id_ || self == local_thread_id_;
}

void CompletionPump::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // This wakes only waits on cv_. A thread inside DequeueIO comes back only when the transport
    // lets it, as after Disconnect.
    stop_ = true;
    cv_.notify_all();
  }
  const auto self = std::this_thread::get_id();
  if (join_thread_) join_thread_(self == thread_id_.load());
  if (join_local_thread_) join_local_thread_(self == local_thread_id_.load());
  join_thread_ = nullptr;
  join_local_thread_ = nullptr;
}

void CompletionPump::RunLocal() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !local_.empty(); });
    // The queue is tested rather than stop_, so requests already in local_ are still delivered
    // after Stop.
    if (local_.empty()) return;
    AddrHandle h = local_.front();
    local_.pop_front();
    lock.unlock();
    {
      std::lock_guard<std::mutex> deliver(deliver_mu_);
      deliver_(h, false);
    }
    lock.lock();
  }
}

void CompletionPump::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || queued_ > 0; });
    if (stop_ || !transport_.connected()) return;
    lock.unlock();
    // DequeueIO may block for long, so mu_ is released around it to let Reserve, Sent and
    // CompleteLocally go on.
    AddrHandle h = transport_.DequeueIO(DEQ_WAIT);
    lock.lock();
    if (queued_ > 0) --queued_;
    if (h == 0) continue;  // the driver dropped a request; nothing to deliver
    if (reserved_ > 0) --reserved_;
    lock.unlock();
    {
      // Taken without mu_ held, so the delivery may call Reserve or CompleteLocally.
      std::lock_guard<std::mutex> deliver(deliver_mu_);
      deliver_(h, true);
    }
    lock.lock();
  }
}

}  // namespace edm
