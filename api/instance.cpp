// The per-process instance: the version handshake on the control device, the sending of one
// request, and the library's start and end.
#include "api/instance.h"

#include <algorithm>

#include "api/vynwapi.h"
#include "host/control/protocol.h"

namespace api {

namespace {

std::mutex g_instances_mu;
// Newest first; one instance per process.
std::vector<std::shared_ptr<ApiInstance>> g_instances;
DeviceOpener g_opener;

constexpr const char kModuleName[] = "VYNWAPI.DLL";

// Opens the control device and checks the interface version; the instance keeps the device
// only when the host answers exactly 4 bytes holding version 12.
void OpenApiInstance(ApiInstance& inst) {
  DeviceOpener opener;
  {
    std::lock_guard g(g_instances_mu);
    opener = g_opener;
  }
  std::shared_ptr<ControlDevice> device = opener ? opener(host::kControlDeviceName) : nullptr;
  if (!device) return;
  uint8_t in[4] = {};
  uint8_t out[4] = {};
  uint32_t returned = 0;
  bool ok = device->Control(host::IOCTL_API_VERSION, in, sizeof in, out, sizeof out, &returned);
  uint32_t version = static_cast<uint32_t>(out[0]) | (static_cast<uint32_t>(out[1]) << 8) |
                     (static_cast<uint32_t>(out[2]) << 16) | (static_cast<uint32_t>(out[3]) << 24);
  if (!ok || returned != 4 || version != host::kApiInterfaceVersion) {
    device->Close();
    return;
  }
  inst.device = std::move(device);
}

}  // namespace

void SetDeviceOpener(DeviceOpener opener) {
  std::lock_guard g(g_instances_mu);
  g_opener = std::move(opener);
}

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
  auto inst = std::make_shared<ApiInstance>();
  inst->process_id = platform::user::CurrentProcessId();
  OpenApiInstance(*inst);
  std::lock_guard g(g_instances_mu);
  for (const auto& other : g_instances) {
    if (other->process_id == inst->process_id) {
      // Another thread of the process won the race; keep its instance.
      if (inst->device) inst->device->Close();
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

bool SendApiRequestOn(ApiInstance& instance, host::ApiRequest& request) {
  std::shared_ptr<ControlDevice> device = instance.device;
  if (!device) return false;
  uint32_t returned = 0;
  bool ok = device->Control(host::IOCTL_API_REQUEST, request.data(), host::ApiRequest::kSize,
                            request.data(), host::ApiRequest::kSize, &returned);
  return ok && returned == host::ApiRequest::kSize && request.success() != 0;
}

bool SendApiRequest(host::ApiRequest& request) {
  std::shared_ptr<ApiInstance> inst = FindApiInstance();
  return inst && SendApiRequestOn(*inst, request);
}

}  // namespace api
