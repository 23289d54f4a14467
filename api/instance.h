// The per-process instance of the API and the transport of one request. Internal to vynwapi.
//
// Locking: g_instances_mu (instance.cpp) guards the instance list; ApiInstance::mu guards the
// metrics cache, the callback-window fields and the poll threads. Neither is held across a
// device-control call. Lock order: the list lock before an instance's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/control/api_request.h"
#include "platform/core/sync.h"
#include "platform/user/user.h"
#include "platform/win32/win32.h"

namespace api {

// The media-metrics cache of VynGetMediaMetrics: the geometry of one drive's medium, read and
// written as a whole.
struct MetricsCache {
  uint32_t drive = 0;  // upper-case letter
  uint32_t media_instance = 0;
  uint32_t block_size = 0;
  uint32_t frame_blocks = 0;
};

struct PollThread {
  uint32_t handle = 0;
  std::thread thread;
  std::shared_ptr<bool> done;  // set under ApiInstance::mu when the thread ends
};

struct ApiInstance {
  uint32_t process_id = 0;
  // The open control device; INVALID_HANDLE_VALUE when the open or the handshake failed.
  platform::win32::HANDLE device = platform::win32::INVALID_HANDLE_VALUE;
  bool has_device() const { return device != platform::win32::INVALID_HANDLE_VALUE; }

  std::mutex mu;
  MetricsCache metrics;
  platform::user::Hwnd callback_window = 0;
  bool class_registered = false;
  platform::user::Hwnd owner_window = 0;
  // Registrations are first offered with the host posting the message itself, until the host
  // accepts the waiting form once.
  bool offer_post = true;
  std::vector<PollThread> poll_threads;
  // Set when the instance ends: poll threads stop between waits.
  platform::Event stopping{true, false};

  // An instance dropped without VynTermInstance (the process ends) lets its poll threads go;
  // the last reference may be the poll thread's own.
  ~ApiInstance() {
    for (auto& p : poll_threads)
      if (p.thread.joinable()) p.thread.detach();
  }
};

// The calling process's instance, or nullptr.
std::shared_ptr<ApiInstance> FindApiInstance();

// A zero-filled request with Version 3 and the command code.
inline host::control::ApiRequest InitApiRequest(uint16_t command) { return host::control::ApiRequest(command); }
// Sends the request through the calling process's instance. True only when the call succeeded,
// exactly 128 bytes came back and the reply's Success byte is non-zero.
bool SendApiRequest(host::control::ApiRequest& request);
// The same through a given instance (the poll threads).
bool SendApiRequestOn(ApiInstance& instance, host::control::ApiRequest& request);
// The reply's Success byte as a signed value when the request was sent, else 0.
inline int SuccessOf(bool sent, const host::control::ApiRequest& r) {
  return sent ? static_cast<int8_t>(r.success()) : 0;
}

// Ends the callback machinery of an instance that is going away (callbacks.cpp): cancels the
// registrations that have poll threads, closes the device, joins those threads and destroys
// the window.
void EndCallbacks(ApiInstance& instance);

}  // namespace api
