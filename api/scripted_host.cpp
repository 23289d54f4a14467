// The scripted host of the API's tests.
#include "api/scripted_host.h"

#include <cstring>

#include "host/control/protocol.h"
#include "platform/core/bytes.h"
#include "platform/user/user.h"

namespace api::testing {

namespace f = host::field;

void ScriptedHost::On(uint16_t command, Handler handler) {
  std::lock_guard g(mu_);
  handlers_[command] = std::move(handler);
}

std::vector<host::ApiRequest> ScriptedHost::Requests() {
  std::lock_guard g(mu_);
  return requests_;
}

std::vector<uint16_t> ScriptedHost::Commands() {
  std::lock_guard g(mu_);
  std::vector<uint16_t> c;
  for (const auto& r : requests_) c.push_back(r.command());
  return c;
}

void ScriptedHost::ClearRequests() {
  std::lock_guard g(mu_);
  requests_.clear();
}

int ScriptedHost::CountOf(uint16_t command) {
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.command() == command;
  return n;
}

void ScriptedHost::Fire(uint32_t watcher) {
  host::CallbackRegistration rec;
  bool post = false;
  {
    std::lock_guard g(mu_);
    auto it = watchers_.find(watcher);
    if (it == watchers_.end() || it->second.fired) return;
    it->second.fired = true;
    rec = it->second.rec;
    post = rec.delivery == host::DELIVERY_POST;
  }
  cv_.notify_all();
  if (post) platform::user::PostMessage(rec.window, rec.message, rec.wparam, watcher);
}

int ScriptedHost::Waiting() {
  std::lock_guard g(mu_);
  return waiting_;
}

std::vector<host::CallbackRegistration> ScriptedHost::Watchers() {
  std::lock_guard g(mu_);
  std::vector<host::CallbackRegistration> v;
  for (const auto& [h, w] : watchers_) v.push_back(w.rec);
  return v;
}

std::vector<uint32_t> ScriptedHost::WatcherHandles() {
  std::lock_guard g(mu_);
  std::vector<uint32_t> v;
  for (const auto& [h, w] : watchers_) v.push_back(h);
  return v;
}

bool ScriptedHost::closed() {
  std::lock_guard g(mu_);
  return closed_;
}

void ScriptedHost::Close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ScriptedHost::Control(uint32_t code, const void* in, uint32_t in_size, void* out,
                           uint32_t out_size, uint32_t* returned) {
  *returned = 0;
  if (closed()) return false;
  if (code == host::IOCTL_API_VERSION) {
    if (version_call_fails || out_size < 4) return false;
    platform::Put32(out, 0, version);
    *returned = version_bytes;
    return true;
  }
  if (code != host::IOCTL_API_REQUEST || in_size != out_size || in_size != host::ApiRequest::kSize)
    return false;
  host::ApiRequest r;
  std::memcpy(r.data(), in, host::ApiRequest::kSize);
  {
    std::lock_guard g(mu_);
    requests_.push_back(r);
  }
  if (r.version() == host::kApiRequestVersion) {
    r.set_success(0);
    Serve(r);
  }
  std::memcpy(out, r.data(), host::ApiRequest::kSize);
  *returned = reply_bytes;
  return true;
}

void ScriptedHost::Serve(host::ApiRequest& r) {
  std::unique_lock l(mu_);
  const uint32_t handle = r.Get32(f::kWatcherHandle);
  switch (r.command()) {
    case host::CMD_REGISTER_CALLBACK: {
      auto rec = host::CallbackRegistration::Decode(std::span<const uint8_t, host::CallbackRegistration::kSize>(
          r.data() + f::kCallbackRecord, host::CallbackRegistration::kSize));
      bool kind_ok = rec.kind >= 1 && rec.kind <= 3;
      bool delivery_ok = rec.delivery == (can_post ? host::DELIVERY_POST : host::DELIVERY_POLL);
      if (!kind_ok || !delivery_ok || !accept_registrations) return;
      uint32_t h = next_watcher_++;
      watchers_[h] = Watcher{rec};
      r.Put32(f::kWatcherHandle, h);
      r.set_success(1);
      return;
    }
    case host::CMD_GET_CALLBACK: {
      auto it = watchers_.find(handle);
      if (it == watchers_.end()) return;
      host::CallbackRegistration rec = it->second.rec;
      rec.fired = it->second.fired;
      std::array<uint8_t, host::CallbackRegistration::kSize> b;
      rec.Encode(b);
      r.PutBytes(f::kCallbackRecord, b);
      r.set_success(1);
      return;
    }
    case host::CMD_CANCEL_CALLBACK: {
      if (watchers_.erase(handle) == 0) return;
      cv_.notify_all();
      r.set_success(1);
      return;
    }
    case host::CMD_WAIT_CALLBACK: {
      auto it = watchers_.find(handle);
      if (it == watchers_.end() || it->second.rec.delivery != host::DELIVERY_POLL ||
          it->second.waiter)
        return;
      it->second.waiter = true;
      ++waiting_;
      cv_.wait(l, [&] {
        auto w = watchers_.find(handle);
        return closed_ || w == watchers_.end() || w->second.fired;
      });
      --waiting_;
      auto w = watchers_.find(handle);
      if (w != watchers_.end()) w->second.waiter = false;
      if (!closed_) r.set_success(1);
      return;
    }
    default:
      break;
  }
  auto it = handlers_.find(r.command());
  if (it == handlers_.end()) return;
  Handler h = it->second;
  l.unlock();
  h(r);
}

}  // namespace api::testing
