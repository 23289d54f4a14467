// Callbacks and the eject rendezvous: registrations with the host, the hidden callback window
// that runs each program callback once on the registering thread, the poll threads that wait
// in the host where it cannot post, and the named eject events.
#include <cctype>
#include <string>

#include "api/instance.h"
#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "platform/core/handles.h"
#include "platform/process/process.h"
#include "platform/win32/win32.h"

namespace api {

namespace f = host::control::field;
namespace u = platform::user;
using host::control::ApiRequest;
using host::control::CallbackRegistration;

namespace {

constexpr platform::Millis kPollPause = 500;

// Callback functions travel to the host and back as 32-bit address handles, one per function,
// kept for the life of the process (functions do not go away).
std::mutex g_callbacks_mu;
std::vector<std::pair<VynCallback, platform::AddrHandle>> g_callbacks;

platform::AddrHandle CallbackHandle(VynCallback cb) {
  if (!cb) return 0;
  std::lock_guard g(g_callbacks_mu);
  for (const auto& [fn, h] : g_callbacks)
    if (fn == cb) return h;
  platform::AddrHandle h = platform::Addresses().Register(reinterpret_cast<void*>(cb), 0);
  if (h) g_callbacks.emplace_back(cb, h);
  return h;
}

VynCallback CallbackFromHandle(platform::AddrHandle h) {
  std::lock_guard g(g_callbacks_mu);
  for (const auto& [fn, handle] : g_callbacks)
    if (handle == h) return fn;
  return nullptr;
}

bool GetRegistration(ApiInstance& inst, uint32_t handle, CallbackRegistration* out) {
  ApiRequest r = InitApiRequest(host::control::CMD_GET_CALLBACK);
  r.Put32(f::kWatcherHandle, handle);
  if (!SendApiRequestOn(inst, r)) return false;
  *out = CallbackRegistration::Decode(std::span<const uint8_t, CallbackRegistration::kSize>(
      r.data() + f::kCallbackRecord, CallbackRegistration::kSize));
  return true;
}

bool CancelRegistration(ApiInstance& inst, uint32_t handle) {
  ApiRequest r = InitApiRequest(host::control::CMD_CANCEL_CALLBACK);
  r.Put32(f::kWatcherHandle, handle);
  return SendApiRequestOn(inst, r);
}

// Waits in the host until the registration fires, then posts the callback message to the
// registration's window. Ends without posting once the registration is gone (cancelled before
// it fired) or the instance ends.
// The thread belongs to the registering program's process, whose handle table holds the
// instance's device handle.
void CallbackPollThread(std::shared_ptr<ApiInstance> inst, uint32_t handle, std::shared_ptr<bool> done,
                        std::shared_ptr<platform::process::Process> process) {
  platform::process::ScopedAttach attach(std::move(process));
  for (;;) {
    ApiRequest wait = InitApiRequest(host::control::CMD_WAIT_CALLBACK);
    wait.Put32(f::kWatcherHandle, handle);
    bool fired = SendApiRequestOn(*inst, wait);
    if (inst->stopping.Wait(kPollPause)) break;
    CallbackRegistration rec;
    if (!GetRegistration(*inst, handle, &rec)) break;
    if (fired) {
      u::PostMessage(rec.window, rec.message, rec.wparam, static_cast<u::LParam>(handle));
      break;
    }
  }
  std::lock_guard g(inst->mu);
  *done = true;
}

// Joins the poll threads that have ended. Called with inst.mu held.
void ReapPollThreadsLocked(ApiInstance& inst, std::vector<std::thread>* finished) {
  for (auto it = inst.poll_threads.begin(); it != inst.poll_threads.end();) {
    if (*it->done) {
      finished->push_back(std::move(it->thread));
      it = inst.poll_threads.erase(it);
    } else {
      ++it;
    }
  }
}

// Sends the registration: first offered for the host to post while the instance still offers
// that, else (and from the first refusal on) in the waiting form, which needs a poll thread.
uint32_t RegisterCallbackRecord(ApiInstance& inst, CallbackRegistration rec, bool* needs_poll) {
  *needs_poll = false;
  bool offer_post;
  {
    std::lock_guard g(inst.mu);
    offer_post = inst.offer_post;
  }
  auto send = [&](uint16_t delivery) -> uint32_t {
    rec.delivery = delivery;
    ApiRequest r = InitApiRequest(host::control::CMD_REGISTER_CALLBACK);
    std::array<uint8_t, CallbackRegistration::kSize> bytes;
    rec.Encode(bytes);
    r.PutBytes(f::kCallbackRecord, bytes);
    return SendApiRequestOn(inst, r) ? r.Get32(f::kWatcherHandle) : 0;
  };
  if (offer_post) {
    if (uint32_t h = send(host::control::DELIVERY_POST)) return h;
  }
  uint32_t h = send(host::control::DELIVERY_POLL);
  if (h) {
    std::lock_guard g(inst.mu);
    inst.offer_post = false;
    *needs_poll = true;
  }
  return h;
}

uint32_t Register(CallbackRegistration rec, VynCallback callback, uint32_t user_data) {
  std::shared_ptr<ApiInstance> inst = FindApiInstance();
  if (!inst) return 0;
  {
    std::lock_guard g(inst->mu);
    rec.window = inst->callback_window;
  }
  rec.message = WM_API_CALLBACK;
  rec.wparam = 0;
  rec.callback = CallbackHandle(callback);
  rec.user_data = user_data;
  bool needs_poll = false;
  uint32_t handle = RegisterCallbackRecord(*inst, rec, &needs_poll);
  if (!handle || !needs_poll) return handle;

  std::vector<std::thread> finished;
  bool started = false;
  {
    std::lock_guard g(inst->mu);
    ReapPollThreadsLocked(*inst, &finished);
    if (!inst->stopping.IsSet()) {
      auto done = std::make_shared<bool>(false);
      try {
        std::thread t(CallbackPollThread, inst, handle, done, platform::process::CurrentShared());
        inst->poll_threads.push_back(PollThread{handle, std::move(t), done});
        started = true;
      } catch (const std::system_error&) {
      }
    }
  }
  for (auto& t : finished) t.join();
  if (!started) {
    CancelRegistration(*inst, handle);
    return 0;
  }
  return handle;
}

u::LResult CallbackWindowProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  std::shared_ptr<ApiInstance> inst = FindApiInstance();
  if (inst && (message == u::WM_CLOSE || message == u::WM_ENDSESSION)) {
    u::Hwnd owner;
    {
      std::lock_guard g(inst->mu);
      owner = inst->owner_window;
    }
    if (owner) u::SendMessage(owner, message, wparam, lparam);
  } else if (inst && message == WM_API_CALLBACK) {
    uint32_t handle = static_cast<uint32_t>(lparam);
    CallbackRegistration rec;
    // The registration is cancelled before its callback runs: only the delivery whose cancel
    // succeeded calls, so a repeated message or a message loop inside the callback cannot
    // deliver it twice.
    if (GetRegistration(*inst, handle, &rec) && CancelRegistration(*inst, handle)) {
      if (VynCallback cb = CallbackFromHandle(rec.callback)) cb(rec.user_data);
    }
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

std::string MakeEjectEventName(int drive) {
  platform::win32::OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  bool global = platform::win32::GetVersionExA(&v) &&
                v.dwPlatformId == platform::win32::VER_PLATFORM_WIN32_NT && v.dwMajorVersion >= 5;
  std::string name = global ? "Global\\OumApiEject?" : "OumApiEject?";
  name[name.size() - 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(drive)));
  return name;
}

// True when the object behind `h` was created by the calling session's user, so that an event
// another user planted under the name is not taken for the rendezvous.
bool OwnedByMe(u::Handle h) { return u::GetObjectOwner(h) == u::CurrentIdentity().user; }

}  // namespace

void EndCallbacks(ApiInstance& inst) {
  inst.stopping.Set();
  std::vector<uint32_t> live;
  u::Hwnd window;
  bool class_registered;
  {
    std::lock_guard g(inst.mu);
    for (const auto& p : inst.poll_threads)
      if (!*p.done) live.push_back(p.handle);
    window = inst.callback_window;
    class_registered = inst.class_registered;
    inst.callback_window = 0;
    inst.class_registered = false;
  }
  // Cancelling releases the poll threads waiting in the host for these registrations.
  for (uint32_t h : live) CancelRegistration(inst, h);
  std::vector<PollThread> threads;
  {
    std::lock_guard g(inst.mu);
    threads.swap(inst.poll_threads);
  }
  for (auto& p : threads) p.thread.join();
  // Closed once no poll thread can use the handle any more.
  if (inst.has_device()) platform::win32::CloseHandle(inst.device);
  if (window) u::DestroyWindow(window);
  if (class_registered) u::UnregisterClass(kCallbackWindowClass);
}

int VynInitCallbacks1(Hwnd owner_window) {
  std::shared_ptr<ApiInstance> inst = FindApiInstance();
  if (!inst) return 0;
  std::lock_guard g(inst->mu);
  inst->owner_window = owner_window;
  if (!inst->has_device()) return 0;
  if (!inst->class_registered) {
    if (!u::RegisterClass(kCallbackWindowClass, CallbackWindowProc)) return 0;
    inst->class_registered = true;
  }
  if (!inst->callback_window) {
    inst->callback_window = u::CreateWindow(kCallbackWindowClass, "", 0, 0, 0, 0, 0, 0);
    if (!inst->callback_window) return 0;
  }
  return 1;
}

uint32_t VynCallOnDriveStatusChange2(int drive, uint64_t status1_ref, uint32_t status2_ref,
                                     uint32_t status3_ref, uint32_t media_instance_ref,
                                     uint64_t status1_mask, uint32_t status2_mask,
                                     uint32_t status3_mask, VynCallback callback,
                                     uint32_t user_data) {
  CallbackRegistration rec;
  rec.kind = host::control::CALLBACK_DRIVESTATUS;
  rec.drive = static_cast<int16_t>(drive);
  rec.status1_ref = status1_ref;
  rec.status2_ref = status2_ref;
  rec.status3_ref = status3_ref;
  rec.media_instance_ref = media_instance_ref;
  rec.status1_mask = status1_mask;
  rec.status2_mask = status2_mask;
  rec.status3_mask = status3_mask;
  return Register(rec, callback, user_data);
}

uint32_t VynCallOnDriveStatusChange(int drive, uint32_t status1_ref, uint32_t status2_ref,
                                    uint32_t status3_ref, uint32_t media_instance_ref,
                                    uint32_t status1_mask, uint32_t status2_mask,
                                    uint32_t status3_mask, VynCallback callback,
                                    uint32_t user_data) {
  // The 32-bit Status1 words are widened with their sign.
  auto widen = [](uint32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); };
  return VynCallOnDriveStatusChange2(drive, widen(status1_ref), status2_ref, status3_ref,
                                     media_instance_ref, widen(status1_mask), status2_mask,
                                     status3_mask, callback, user_data);
}

uint32_t VynCallOnDriveStatusChange1(int drive, uint32_t status1_ref, uint32_t status2_ref,
                                     uint32_t status3_ref, uint32_t media_instance_ref,
                                     uint32_t status1_mask, uint32_t status2_mask,
                                     uint32_t status3_mask, VynCallback callback,
                                     uint32_t user_data) {
  return VynCallOnDriveStatusChange(drive, status1_ref, status2_ref, status3_ref,
                                    media_instance_ref, status1_mask, status2_mask, status3_mask,
                                    callback, user_data);
}

uint32_t VynCallOnOpStatusChange(uint32_t op_handle, const host::control::OpStatus* reference,
                                 VynCallback callback, uint32_t user_data) {
  CallbackRegistration rec;
  rec.kind = host::control::CALLBACK_OPSTATUS;
  rec.op_handle = op_handle;
  if (reference) rec.op_status_ref = *reference;
  return Register(rec, callback, user_data);
}

uint32_t VynCallOnUserNotification(VynCallback callback, uint32_t user_data) {
  CallbackRegistration rec;
  rec.kind = host::control::CALLBACK_USERNOTIFICATION;
  return Register(rec, callback, user_data);
}

int VynCancelCallback(uint32_t handle) {
  ApiRequest r = InitApiRequest(host::control::CMD_CANCEL_CALLBACK);
  r.Put32(f::kWatcherHandle, handle);
  return SendApiRequest(r) ? 1 : 0;
}

int VynEjectRequestNotify(int drive) {
  // Only the session's user may open the event: no other session can fake or swallow ejects.
  u::SecurityAttributes sa{true, {u::CurrentIdentity().user}};
  u::Handle h = u::CreateEvent(&sa, false, false, MakeEjectEventName(drive));
  if (!h) return 0;
  if (u::GetLastError() == u::ERROR_ALREADY_EXISTS) {
    if (!OwnedByMe(h)) {
      u::CloseHandle(h);
      return 0;
    }
    // An event that was there already may hold an old request; a new one starts clear, and
    // resetting it could swallow a request that arrived since its creation.
    u::ResetEvent(h);
  }
  u::WaitForSingleObject(h, platform::kForever);
  u::CloseHandle(h);
  return 1;
}

int VynProcessEjectRequestNotify(int drive) {
  u::Handle h = u::OpenEvent(u::EVENT_ALL_ACCESS, MakeEjectEventName(drive));
  if (h && OwnedByMe(h)) {
    u::SetEvent(h);
    u::CloseHandle(h);
    return 1;
  }
  if (h) u::CloseHandle(h);
  // Nobody waits: eject now, without asking again.
  uint32_t op = VynStartAsyncOp(drive, 0, host::control::OP_UNMOUNT,
                                host::control::opf::OPF_EJECT | host::control::opf::OPF_NOEJECTREQUEST, nullptr,
                                nullptr);
  if (op) VynFreeOpHandle(op);
  return 0;
}

int VynEjectRequestTerminateNotify(int drive) { return VynProcessEjectRequestNotify(drive); }

}  // namespace api
