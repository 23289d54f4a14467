// Executive resources over a mutex and a condition variable.
#include "platform/nt/ex.h"

#include "platform/nt/status.h"

namespace platform::nt {

// Lets one thread hold a resource exclusively or several hold it shared, counting levels per
// thread. Exclusive ownership is an owner with a depth; shared ownership is a map from thread to
// depth, whose entries go at zero so that an empty map means no readers. Both acquire methods
// sleep on one condition variable, and Release wakes the sleepers once the exclusive depth or the
// map runs out.
bool Eresource::AcquireExclusive(bool wait) {
  auto self = std::this_thread::get_id();
  std::unique_lock l(mu_);
  if (exclusive_depth_ > 0 && exclusive_owner_ == self) {
    ++exclusive_depth_;
    return true;
  }
  auto free = [&] { return exclusive_depth_ == 0 && shared_.empty(); };
  if (!free()) {
    if (!wait) return false;
    // Counted only while the request really waits. A count above zero holds back new readers, so a
    // steady flow of them cannot starve the writer.
    ++exclusive_waiters_;
    cv_.wait(l, free);
    --exclusive_waiters_;
  }
  exclusive_owner_ = self;
  exclusive_depth_ = 1;
  return true;
}

bool Eresource::AcquireShared(bool wait) {
  auto self = std::this_thread::get_id();
  std::unique_lock l(mu_);
  if (exclusive_depth_ > 0 && exclusive_owner_ == self) {
    ++exclusive_depth_;
    return true;
  }
  // This test has to come before the check for waiting writers: such a writer waits for this
  // thread's levels to go, so blocking here would deadlock both.
  auto it = shared_.find(self);
  if (it != shared_.end()) {
    ++it->second;
    return true;
  }
  auto grantable = [&] { return exclusive_depth_ == 0 && exclusive_waiters_ == 0; };
  if (!grantable()) {
    if (!wait) return false;
    cv_.wait(l, grantable);
  }
  shared_[self] = 1;
  return true;
}

bool Eresource::Release() {
  auto self = std::this_thread::get_id();
  std::lock_guard g(mu_);
  if (exclusive_depth_ > 0 && exclusive_owner_ == self) {
    if (--exclusive_depth_ == 0) {
      exclusive_owner_ = std::thread::id();
      cv_.notify_all();
    }
    return true;
  }
  auto it = shared_.find(self);
  if (it == shared_.end()) return false;
  if (--it->second == 0) {
    shared_.erase(it);
    // A reader that leaves others behind wakes nobody, since a writer needs the map empty.
    if (shared_.empty()) cv_.notify_all();
  }
  return true;
}

bool Eresource::HeldExclusiveByCaller() {
  std::lock_guard g(mu_);
  return exclusive_depth_ > 0 && exclusive_owner_ == std::this_thread::get_id();
}

int Eresource::HeldByCaller() {
  auto self = std::this_thread::get_id();
  std::lock_guard g(mu_);
  if (exclusive_depth_ > 0 && exclusive_owner_ == self) return exclusive_depth_;
  auto it = shared_.find(self);
  return it == shared_.end() ? 0 : it->second;
}

void ExReleaseResourceLite(Eresource* r) {
  if (!r->Release()) ReportKernelFault("resource released by a thread that does not hold it");
}

}  // namespace platform::nt
