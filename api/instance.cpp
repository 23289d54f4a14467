// The per-process instance: the version handshake on the control device, the sending of one
// request, and the library's start and end.
#include "api/instance.h"

#include <algorithm>
#include <new>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "platform/core/bytes.h"

namespace api {

namespace {

namespace w = platform::win32;

std::mutex g_instances_mu;
// Newest first; one instance per process.
std::vector<std::shared_ptr<ApiInstance>> g_instances;

constexpr const char kModuleName[] = "VYNWAPI.DLL";

// Opens the control device and checks the interface version; the instance keeps the device
// only when the host answers exactly 4 bytes holding version 12.
void OpenApiInstance(ApiInstance& inst) {
  w::HANDLE device = w::CreateFileA(host::control::kControlDeviceName, w::GENERIC_READ | w::GENERIC_WRITE, 0,
                                    nullptr, w::OPEN_EXISTING,
                                    w::FILE_ATTRIBUTE_NORMAL | w::FILE_FLAG_OVERLAPPED, nullptr);
  if (device == w::INVALID_HANDLE_VALUE) return;
  uint8_t in[4] = {};
  uint8_t out[4] = {};
  w::DWORD returned = 0;
  bool ok = w::DeviceIoControl(device, host::control::IOCTL_API_VERSION, in, sizeof in, out, sizeof out,
                               &returned, nullptr);
  if (!ok || returned != 4 || platform::Get32(out, 0) != host::control::kApiInterfaceVersion) {
    w::CloseHandle(device);
    return;
  }
  inst.device = device;
}

}  // namespace

std::shared_ptr<ApiInstance> FindApiInstance() {
  uint32_t pid = platform::user::CurrentProcessId();
  std::lock_guard g(g_instances_mu);
  for (const auto& inst : g_instances)
    if (inst->process_id == pid) return inst;
  return nullptr;
}

int VynInitInstance() {
  if (FindApiInstance()) return 1;
  platform::user::LoadModule(kModuleName);
  std::shared_ptr<ApiInstance> inst;
  try {
    inst = std::make_shared<ApiInstance>();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  inst->process_id = platform::user::CurrentProcessId();
  OpenApiInstance(*inst);
  std::lock_guard g(g_instances_mu);
  for (const auto& other : g_instances) {
    if (other->process_id == inst->process_id) {
      // Another thread of the process won the race; keep its instance.
      if (inst->has_device()) w::CloseHandle(inst->device);
      return 1;
    }
  }
  g_instances.insert(g_instances.begin(), std::move(inst));
  return 1;
}

int VynTermInstance() {
  std::shared_ptr<ApiInstance> inst;
  {
    uint32_t pid = platform::user::CurrentProcessId();
    std::lock_guard g(g_instances_mu);
    auto it = std::find_if(g_instances.begin(), g_instances.end(),
                           [&](const auto& i) { return i->process_id == pid; });
    if (it == g_instances.end()) return 0;
    inst = *it;
    g_instances.erase(it);
  }
  // Ends the callback machinery and closes the device.
  EndCallbacks(*inst);
  return 1;
}

int VynLibraryEntry(uint32_t reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return VynInitInstance();
    case DLL_PROCESS_DETACH:
      VynTermInstance();
      return 1;
    default:
      return 1;
  }
}

bool SendApiRequestOn(ApiInstance& instance, host::control::ApiRequest& request) {
  if (!instance.has_device()) return false;
  w::DWORD returned = 0;
  bool ok = w::DeviceIoControl(instance.device, host::control::IOCTL_API_REQUEST, request.data(),
                               host::control::ApiRequest::kSize, request.data(), host::control::ApiRequest::kSize,
                               &returned, nullptr);
  return ok && returned == host::control::ApiRequest::kSize && request.success() != 0;
}

bool SendApiRequest(host::control::ApiRequest& request) {
  std::shared_ptr<ApiInstance> inst = FindApiInstance();
  return inst && SendApiRequestOn(*inst, request);
}

}  // namespace api
