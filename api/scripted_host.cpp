// The scripted host of the API's tests, as a driver of the kernel stand-in.
#include "api/scripted_host.h"

#include <algorithm>
#include <cstring>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "platform/core/bytes.h"
#include "platform/nt/io.h"
#include "platform/user/user.h"
#include "platform/win32/win32.h"

namespace api::testing {

namespace f = host::control::field;
namespace nt = platform::nt;

namespace {

// The dispatch routines get no pointer to the host and use this one without a check, so it must be
// set before the driver can receive a request. It does not own the host.
ScriptedHost* g_host = nullptr;

// The result goes in before IoCompleteRequest, after which the IRP must not be touched. That is
// why the local status is returned and not read back.
nt::NTSTATUS Complete(nt::Irp* irp, nt::NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  nt::IoCompleteRequest(irp);
  return status;
}

// Cleanup arrives when the last handle closes, even with a request still pending, while close
// waits for such requests to finish. Waits must therefore end at cleanup, or a thread blocked in
// command 15 would hold up the close for good.
nt::NTSTATUS CreateClose(nt::DeviceObject*, nt::Irp* irp) {
  nt::IoStackLocation* sl = nt::IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction == nt::IRP_MJ_CREATE) g_host->Opened();
  if (sl->MajorFunction == nt::IRP_MJ_CLEANUP) g_host->Cleanup(sl->FileObject);
  return Complete(irp, nt::STATUS_SUCCESS, 0);
}

nt::NTSTATUS DeviceControl(nt::DeviceObject*, nt::Irp* irp) {
  nt::IoStackLocation* sl = nt::IoGetCurrentIrpStackLocation(irp);
  auto& p = sl->Parameters.DeviceIoControl;
  auto* buffer = static_cast<uint8_t*>(irp->SystemBuffer);
  if (p.IoControlCode == host::control::IOCTL_API_VERSION) {
    if (g_host->version_call_fails || p.OutputBufferLength < 4)
      return Complete(irp, nt::STATUS_INVALID_DEVICE_REQUEST, 0);
    platform::Put32(buffer, 0, g_host->version);
    // The reported length is scripted apart from the four bytes written, so a test can present a
    // reply of the wrong length.
    return Complete(irp, nt::STATUS_SUCCESS, g_host->version_bytes);
  }
  if (p.IoControlCode != host::control::IOCTL_API_REQUEST || p.InputBufferLength != p.OutputBufferLength)
    return Complete(irp, nt::STATUS_INVALID_DEVICE_REQUEST, 0);
  // A block of another size succeeds with 0 bytes returned and is not recorded, so the caller can
  // notice it only by the length.
  if (p.InputBufferLength != host::control::ApiRequest::kSize) return Complete(irp, nt::STATUS_SUCCESS, 0);
  host::control::ApiRequest r;
  std::memcpy(r.data(), buffer, host::control::ApiRequest::kSize);
  // This may block for as long as a callback wait lasts. The IRP stays pending on this thread, and
  // the reply is copied back afterwards.
  g_host->Serve(r, sl->FileObject);
  std::memcpy(buffer, r.data(), host::control::ApiRequest::kSize);
  return Complete(irp, nt::STATUS_SUCCESS, g_host->reply_bytes);
}

void Unload(nt::DriverObject* driver) {
  // The name goes first so that no new open finds the device. The loop ends because IoDeleteDevice
  // takes each device off the driver's list.
  nt::IoDeleteSymbolicLink("\\??\\VYNWIFS");
  while (nt::DeviceObject* d = driver->DeviceObject) nt::IoDeleteDevice(d);
}

}  // namespace

void ScriptedHost::Install(ScriptedHost* host) { g_host = host; }

nt::NTSTATUS ScriptedHost::DriverEntry(nt::DriverObject* driver, const std::string&) {
  nt::DeviceObject* device;
  nt::NTSTATUS status = nt::IoCreateDevice(driver, 0, "\\Device\\VYNWIFS", nt::FILE_DEVICE_UNKNOWN,
                                           0, false, &device);
  if (!nt::NT_SUCCESS(status)) return status;
  status = nt::IoCreateSymbolicLink("\\??\\VYNWIFS", "\\Device\\VYNWIFS");
  if (!nt::NT_SUCCESS(status)) {
    // The unload routine is not run for a driver whose entry fails, so the device has to be
    // deleted here.
    nt::IoDeleteDevice(device);
    return status;
  }
  driver->MajorFunction[nt::IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLEANUP] = CreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[nt::IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  driver->DriverUnload = Unload;
  return nt::STATUS_SUCCESS;
}

// A later handler for the same command replaces the earlier one. The four callback commands never
// reach this table, because Serve answers them itself.
void ScriptedHost::On(uint16_t command, Handler handler) {
  std::lock_guard g(mu_);
  handlers_[command] = std::move(handler);
}

std::vector<host::control::ApiRequest> ScriptedHost::Requests() {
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
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const host::control::ApiRequest& r) { return r.command() == command; }));
}

int ScriptedHost::OpenHandles() {
  std::lock_guard g(mu_);
  return open_;
}

void ScriptedHost::Opened() {
  std::lock_guard g(mu_);
  ++open_;
}

void ScriptedHost::Cleanup(const void* file) {
  {
    std::lock_guard g(mu_);
    --open_;
    // The handle is recorded under the lock before the wake-up, so a waiter that checks its
    // condition again is sure to see it.
    closing_.push_back(file);
  }
  cv_.notify_all();
}

// A watcher fires at most once, and an unknown or cancelled handle is ignored. The registration is
// copied under the lock and the message posted after its release, with the watcher's handle as the
// last argument.
void ScriptedHost::Fire(uint32_t watcher) {
  host::control::CallbackRegistration rec;
  bool post = false;
  {
    std::lock_guard g(mu_);
    auto it = watchers_.find(watcher);
    if (it == watchers_.end() || it->second.fired) return;
    it->second.fired = true;
    rec = it->second.rec;
    post = rec.delivery == host::control::DELIVERY_POST;
  }
  cv_.notify_all();
  if (post) platform::user::PostMessage(rec.window, rec.message, rec.wparam, watcher);
}

int ScriptedHost::Waiting() {
  std::lock_guard g(mu_);
  return waiting_;
}

std::vector<host::control::CallbackRegistration> ScriptedHost::Watchers() {
  std::lock_guard g(mu_);
  std::vector<host::control::CallbackRegistration> v;
  for (const auto& [h, w] : watchers_) v.push_back(w.rec);
  return v;
}

std::vector<uint32_t> ScriptedHost::WatcherHandles() {
  std::lock_guard g(mu_);
  std::vector<uint32_t> v;
  for (const auto& [h, w] : watchers_) v.push_back(h);
  return v;
}

void ScriptedHost::Serve(host::control::ApiRequest& r, const void* file) {
  std::unique_lock l(mu_);
  // Recorded before any check or change, so refused requests are listed too, exactly as they were
  // sent.
  requests_.push_back(r);
  if (r.version() != host::control::kApiRequestVersion) return;
  // Failure is the default, and every early return below relies on it. A block of another version
  // has already gone back unchanged.
  r.set_success(0);
  const uint32_t handle = r.Get32(f::kWatcherHandle);
  switch (r.command()) {
    case host::control::CMD_REGISTER_CALLBACK: {
      auto rec = host::control::CallbackRegistration::Decode(std::span<const uint8_t, host::control::CallbackRegistration::kSize>(
          r.data() + f::kCallbackRecord, host::control::CallbackRegistration::kSize));
      bool kind_ok = rec.kind >= 1 && rec.kind <= 3;
      bool delivery_ok = rec.delivery == (can_post ? host::control::DELIVERY_POST : host::control::DELIVERY_POLL);
      if (!kind_ok || !delivery_ok || !accept_registrations) return;
      // Handles count up from 0x00010001 and are not reused, so a cancelled one stays unknown.
      uint32_t h = next_watcher_++;
      watchers_[h] = Watcher{rec};
      r.Put32(f::kWatcherHandle, h);
      r.set_success(1);
      if (fire_on_register) {
        // Fire takes the same mutex, which is not recursive, so holding it here would deadlock.
        // The reply is already complete.
        l.unlock();
        Fire(h);
      }
      return;
    }
    case host::control::CMD_GET_CALLBACK: {
      auto it = watchers_.find(handle);
      if (it == watchers_.end()) return;
      host::control::CallbackRegistration rec = it->second.rec;
      // The fired state is merged into this copy only, so the stored registration remains as the
      // caller made it.
      rec.fired = it->second.fired;
      std::array<uint8_t, host::control::CallbackRegistration::kSize> b;
      rec.Encode(b);
      r.PutBytes(f::kCallbackRecord, b);
      r.set_success(1);
      return;
    }
    case host::control::CMD_CANCEL_CALLBACK: {
      if (watchers_.erase(handle) == 0) return;
      // A thread waiting on this watcher wakes, finds the entry gone and returns with success.
      cv_.notify_all();
      r.set_success(1);
      return;
    }
    case host::control::CMD_WAIT_CALLBACK: {
      auto it = watchers_.find(handle);
      // Only a polled watcher can be waited on, and by one thread at a time. A second waiter fails
      // at once.
      if (it == watchers_.end() || it->second.rec.delivery != host::control::DELIVERY_POLL ||
          it->second.waiter)
        return;
      it->second.waiter = file;
      ++waiting_;
      bool closing = false;
      cv_.wait(l, [&] {
        closing = std::find(closing_.begin(), closing_.end(), file) != closing_.end();
        // The wait releases the lock, so a cancel may erase the entry meanwhile and leave `it`
        // invalid. The watcher is therefore looked up by handle each time, here and after the
        // wait.
        auto w = watchers_.find(handle);
        return closing || w == watchers_.end() || w->second.fired;
      });
      --waiting_;
      auto w = watchers_.find(handle);
      if (w != watchers_.end()) w->second.waiter = nullptr;
      // Firing and cancelling both end the wait with success. A closing handle ends it with
      // failure, even if the watcher has fired as well.
      if (!closing) r.set_success(1);
      return;
    }
    default:
      break;
  }
  auto it = handlers_.find(r.command());
  if (it == handlers_.end()) return;
  // The handler runs as a copy without the lock, so it may call On, Requests or Fire on this host
  // without deadlock.
  Handler h = it->second;
  l.unlock();
  h(r);
}

void ApiFixture::SetUp() { Reboot(); }

// The instance ends first, while its device still exists, and remaining handles are closed before
// the shutdown. Without a kernel, as on the first boot, only the instance is ended.
void ApiFixture::StopKernel() {
  VynTermInstance();
  if (!kernel_) return;
  platform::win32::CloseAllHandles();
  kernel_->Shutdown();
  kernel_.reset();
  // Checked after the shutdown, so faults raised while unloading count too.
  EXPECT_EQ(platform::nt::KernelFaults(), std::vector<std::string>{});
}

void ApiFixture::TearDown() {
  StopKernel();
  // The host is detached last, since stopping the kernel can still send cleanup requests to it.
  ScriptedHost::Install(nullptr);
}

// The same host object serves the new kernel, so its handlers, settings and recorded requests
// outlast a reboot.
void ApiFixture::Reboot(const platform::nt::OsVersion& version, bool with_host) {
  StopKernel();
  platform::nt::ClearKernelFaults();
  std::string error;
  platform::nt::KernelConfig config;
  config.version = version;
  kernel_ = platform::nt::Kernel::Start(config, &error);
  ASSERT_TRUE(kernel_) << error;
  ScriptedHost::Install(host_.get());
  if (with_host) {
    ASSERT_EQ(kernel_->LoadDriver("vynwifs", ScriptedHost::DriverEntry), platform::nt::STATUS_SUCCESS);
  }
  // The instance must start even when no host is loaded and the device is missing.
  ASSERT_EQ(VynInitInstance(), 1);
}

void ApiFixture::Restart() {
  VynTermInstance();
  ASSERT_EQ(VynInitInstance(), 1);
}

}  // namespace api::testing
