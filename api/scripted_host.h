// A scripted host for the API's tests: a driver of the kernel stand-in that creates the
// control device "\\.\VYNWIFS", records every request block as the API sent it and answers
// from a table of handlers, with the watcher commands (10, 11, 12, 15) served the way the
// hosts serve them. ApiFixture boots a kernel with it and starts the API's instance.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/control/api_request.h"
#include "host/control/records.h"
#include "platform/nt/kernel.h"

namespace api::testing {

class ScriptedHost {
 public:
  using Handler = std::function<void(host::control::ApiRequest&)>;

  // The version handshake's answer.
  uint32_t version = 12;
  uint32_t version_bytes = 4;
  bool version_call_fails = false;
  // True for a host that posts messages itself (accepts only DELIVERY_POST); false for the NT
  // hosts (only DELIVERY_POLL).
  bool can_post = false;
  bool accept_registrations = true;
  // Registrations fire as soon as they are made (a reference already out of date).
  bool fire_on_register = false;
  // The length reported for IOCTL_API_REQUEST replies.
  uint32_t reply_bytes = 128;

  // Installs the reply of a command; the handler sets the reply fields and Success.
  void On(uint16_t command, Handler handler);
  // The blocks as the API sent them, in order.
  std::vector<host::control::ApiRequest> Requests();
  std::vector<uint16_t> Commands();
  void ClearRequests();
  int CountOf(uint16_t command);
  // Handles of the control device open now.
  int OpenHandles();

  // Watchers: fire one (a host that posts posts the message), count the threads waiting in
  // command 15, read the stored registrations.
  void Fire(uint32_t watcher);
  int Waiting();
  std::vector<host::control::CallbackRegistration> Watchers();
  std::vector<uint32_t> WatcherHandles();

  // The driver entry; serves the host installed with Install.
  static platform::nt::NTSTATUS DriverEntry(platform::nt::DriverObject* driver,
                                            const std::string& registry_path);
  static void Install(ScriptedHost* host);

  // Runs one request (the device's dispatch); `file` identifies the caller's handle.
  void Serve(host::control::ApiRequest& r, const void* file);
  // The caller's handle is being closed: its waits in command 15 end.
  void Cleanup(const void* file);
  void Opened();

 private:
  struct Watcher {
    host::control::CallbackRegistration rec;
    bool fired = false;
    const void* waiter = nullptr;  // the handle whose thread waits in command 15
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint16_t, Handler> handlers_;
  std::vector<host::control::ApiRequest> requests_;
  std::map<uint32_t, Watcher> watchers_;
  uint32_t next_watcher_ = 0x00010001;
  int waiting_ = 0;
  int open_ = 0;
  std::vector<const void*> closing_;
};

// A kernel with the scripted host loaded and the API's instance started.
class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Ends the instance, shuts the kernel down and boots it again with `version`, the host
  // loaded (unless `with_host` is false), and a new instance.
  void Reboot(const platform::nt::OsVersion& version = {}, bool with_host = true);
  // Ends and starts the API's instance.
  void Restart();
  void StopKernel();

  std::unique_ptr<ScriptedHost> host_ = std::make_unique<ScriptedHost>();
  std::unique_ptr<platform::nt::Kernel> kernel_;
};

}  // namespace api::testing
