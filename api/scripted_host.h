// A scripted host for the API's tests: a control device that records every request block as it
// was sent and answers from a table of handlers, with the watcher commands (10, 11, 12, 15)
// served the way the hosts serve them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/control_device.h"
#include "host/control/api_request.h"
#include "host/control/records.h"

namespace api::testing {

class ScriptedHost : public ControlDevice {
 public:
  using Handler = std::function<void(host::ApiRequest&)>;

  // The version handshake's answer.
  uint32_t version = 12;
  uint32_t version_bytes = 4;
  bool version_call_fails = false;
  // True for a host that posts messages itself (accepts only DELIVERY_POST); false for the NT
  // hosts (only DELIVERY_POLL).
  bool can_post = false;
  bool accept_registrations = true;
  // Replies of IOCTL_API_REQUEST shorter than 128 bytes.
  uint32_t reply_bytes = 128;

  // Installs the reply of a command; the handler sets the reply fields and Success.
  void On(uint16_t command, Handler handler);
  // The blocks as the API sent them, in order.
  std::vector<host::ApiRequest> Requests();
  std::vector<uint16_t> Commands();
  void ClearRequests();
  int CountOf(uint16_t command);

  // Watchers: fire one (a host that posts posts the message), count the threads waiting in
  // command 15, read the stored registrations.
  void Fire(uint32_t watcher);
  int Waiting();
  std::vector<host::CallbackRegistration> Watchers();
  std::vector<uint32_t> WatcherHandles();
  bool closed();

  bool Control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
               uint32_t* returned) override;
  void Close() override;

 private:
  struct Watcher {
    host::CallbackRegistration rec;
    bool fired = false;
    bool waiter = false;
  };
  void Serve(host::ApiRequest& r);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint16_t, Handler> handlers_;
  std::vector<host::ApiRequest> requests_;
  std::map<uint32_t, Watcher> watchers_;
  uint32_t next_watcher_ = 0x00010001;
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace api::testing
