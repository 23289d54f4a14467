// vynwifs: start-up, Kernel32 start and end, the control device and the operation tick.
#include "frontends/win9x/vynwifs.h"

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "frontends/win9x/drive_monitor.h"
#include "frontends/win9x/glue.h"
#include "frontends/win9x/host_services.h"
#include "frontends/win9x/ifs_volume.h"
#include "host/control/protocol.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/watchers.h"
#include "platform/vmm/ifsmgr.h"
#include "platform/vmm/vmm.h"
#include "runtime/profile.h"
#include "runtime/thread.h"

namespace win9x {

namespace vmm = platform::vmm;

namespace {

// The formatter and layer VxDs of the product; nothing else is loaded from [VxdList].
constexpr std::array<const char*, 7> kProductVxds = {"vynwudfa.vxd", "vynwudf.vxd",
                                                     "vynwcofs.vxd", "vynwboio.vxd",
                                                     "vynwopio.vxd", "vynwdofs.vxd",
                                                     "vynwdrct.vxd"};
// Room of a VxD's path, as the loader's path buffer.
constexpr size_t kPathRoom = 512;
constexpr uint32_t kListBytes = 2048;

bool g_started = false;
uint32_t g_start_result = 0;
IosRegistrar g_ios_registrar = nullptr;
bool g_ios_registering = false;

// The operation tick; touched under the runtime lock.
uint32_t g_poll_users = 0;
runtime::TIMEOUT_RECORD g_poll_record{};
bool g_poll_pending = false;

// The guard over the VMM's critical section: a runtime thread that holds the runtime lock must
// not wait inside Begin_Critical_Section while the section's owner may need that lock, so it is
// parked (giving the lock up) until the section is left at every level. The hooks touch only
// these words, under their own lock.
constexpr uint32_t kMaxParked = 20;
struct CriticalGuard {
  std::mutex mu;
  uint32_t nesting = 0;
  vmm::ThreadHandle owner = 0;
  std::array<runtime::THREAD_CONTEXT*, kMaxParked> parked{};
  uint32_t parked_count = 0;
  vmm::ServiceProc previous_begin = nullptr;
  vmm::ServiceProc previous_end = nullptr;
};

CriticalGuard& Guard() {
  static CriticalGuard g;
  return g;
}

void GuardedBegin() {
  CriticalGuard& c = Guard();
  runtime::THREAD_CONTEXT* context = runtime::ThreadActive();
  bool park = false;
  vmm::ServiceProc next;
  {
    std::lock_guard g(c.mu);
    if (c.nesting == 0) c.owner = vmm::CurrentThread();
    if (context != nullptr && context->vmm_thread != c.owner && c.parked_count < kMaxParked) {
      c.parked[c.parked_count++] = context;
      park = true;
    }
  }
  // Wake-ups are counted, so an end of the section between the push and the block is not lost.
  if (park) runtime::ThreadBlock();
  {
    std::lock_guard g(c.mu);
    ++c.nesting;
    next = c.previous_begin;
  }
  if (next != nullptr) next();
}

void GuardedEnd() {
  CriticalGuard& c = Guard();
  std::vector<runtime::THREAD_CONTEXT*> wake;
  vmm::ServiceProc next;
  {
    std::lock_guard g(c.mu);
    if (c.nesting != 0) --c.nesting;
    if (c.nesting == 0)
      while (c.parked_count != 0) wake.push_back(c.parked[--c.parked_count]);  // last parked first
    next = c.previous_end;
  }
  for (runtime::THREAD_CONTEXT* t : wake) runtime::ThreadUnblock(t);
  if (next != nullptr) next();
}

void InstallCriticalGuard() {
  CriticalGuard& c = Guard();
  if (c.previous_begin != nullptr) return;
  const vmm::ServiceProc begin = vmm::HookDeviceService(vmm::VmmService::kBeginCriticalSection, &GuardedBegin);
  const vmm::ServiceProc end = vmm::HookDeviceService(vmm::VmmService::kEndCriticalSection, &GuardedEnd);
  std::lock_guard g(c.mu);
  c.previous_begin = begin;
  c.previous_end = end;
}

void RemoveCriticalGuard() {
  CriticalGuard& c = Guard();
  {
    std::lock_guard g(c.mu);
    if (c.previous_begin == nullptr) return;
  }
  vmm::UnhookDeviceService(vmm::VmmService::kBeginCriticalSection, &GuardedBegin);
  vmm::UnhookDeviceService(vmm::VmmService::kEndCriticalSection, &GuardedEnd);
  std::lock_guard g(c.mu);
  c.previous_begin = nullptr;
  c.previous_end = nullptr;
  c.nesting = 0;
  c.owner = 0;
}

void OpPollingTick(uintptr_t) {
  host::rt::SystemContext context;
  g_poll_pending = false;
  host::SignalOpWatchers();
  if (g_poll_users != 0 && !g_poll_pending) {
    g_poll_pending = runtime::ScheduleTimeout(250, &OpPollingTick, 0, &g_poll_record) != nullptr;
  }
}

uint32_t IfsDynamicInit() {
  if (g_started) return g_start_result;
  g_started = true;
  g_start_result = 0;
  InstallCriticalGuard();
  auto fail = [] {
    RemoveCriticalGuard();
    return 0u;
  };
  if (!vmm::ifs::Present()) return fail();
  if (BindRuntime() == nullptr) return fail();
  if (!Win9xHostStart()) return fail();
  {
    host::rt::SystemContext context;
    host::HostBindings& b = host::Host().bindings;
    b.BeginOpPolling = &BeginOpPolling;
    b.EndOpPolling = &EndOpPolling;
  }
  if (!PublishHostServices()) return fail();
  g_start_result = 1;
  LoadVxdList();
  // The product's icon lies beside the VxD, in the I/O supervisor's folder.
  BuildAutorunText(vmm::ConfigDirectory() + "\\SYSTEM\\IOSUBSYS\\");
  return 1;
}

void IfsKernel32Init() {
  const int32_t provider = vmm::ifs::RegisterMount(&MountVolume, vmm::ifs::kIfsVersion);
  SetIfsProvider(provider == -1 ? 0 : static_cast<uint32_t>(provider));
  g_ios_registering = true;
  if (g_ios_registrar != nullptr) g_ios_registrar();
  // Every file call passes the drive monitor's hook, which keeps a foreign CD file system off a
  // drive the host just took back.
  InstallIfsApiHook();
  g_ios_registering = false;
}

void IfsKernel32Shutdown() {
  if (g_start_result == 0) return;
  RemoveCriticalGuard();
  {
    host::rt::SystemContext context;
    host::ReleaseAllDrives();
    ReleaseAllMonitors();
    if (g_poll_pending) runtime::CancelTimeout(&g_poll_record);
    g_poll_pending = false;
    g_poll_users = 0;
  }
  FreeIfsRecords();
  Win9xHostStop();
  SetIfsProvider(0);
}

uint32_t IfsDeviceControl(vmm::DiocParams* dioc) {
  if (dioc == nullptr) return 0;
  if (dioc->bytes_returned != nullptr) *dioc->bytes_returned = 0;
  if (dioc->code == 0 || dioc->code == 0xFFFFFFFFu) return 0;
  if (dioc->code == host::control::IOCTL_API_VERSION) {
    if (dioc->out == nullptr || dioc->out_size < 4) return 0;
    const uint32_t version = host::control::kApiInterfaceVersion;
    std::memcpy(dioc->out, &version, 4);
    if (dioc->bytes_returned != nullptr) *dioc->bytes_returned = 4;
    return 0;
  }
  if (dioc->code == host::control::IOCTL_API_REQUEST) {
    if (dioc->in != dioc->out || dioc->in_size != dioc->out_size) return 0;
    ServeApiRequest(dioc);
  }
  return 0;
}

bool Control(uint32_t message, vmm::DiocParams* dioc, uint32_t* dioc_result) {
  switch (message) {
    case vmm::kSysCriticalInit: return false;  // never loaded statically
    case vmm::kDeviceInit:
    case vmm::kInitComplete:
    case vmm::kSysVmInit: return true;
    case vmm::kSysDynamicDeviceInit: return IfsDynamicInit() != 0;
    case vmm::kKernel32Initialized: IfsKernel32Init(); return true;
    case vmm::kKernel32Shutdown: IfsKernel32Shutdown(); return true;
    case vmm::kW32DeviceIoControl: {
      const uint32_t result = IfsDeviceControl(dioc);
      if (dioc_result != nullptr) *dioc_result = result;
      return true;
    }
    default: return true;
  }
}


std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const vmm::Ddb& VynwifsDdb() {
  // The reference data carries the I/O supervisor's driver registration packet.
  static const vmm::Ddb ddb{{'V', 'Y', 'N', 'W', 'I', 'F', 'S', ' '}, vmm::kUndefinedDeviceId, 0, 0,
                            0x80000000u, &Control, nullptr, 0, DriverRegistrationPacketHandle()};
  return ddb;
}

bool IsProductVxdKey(const std::string& key) {
  if (key.empty() || key.size() >= kPathRoom || key[0] == '\\' || key[0] == '/') return false;
  // Components of letters, digits and '_' only (so no "..", no drive, no device).
  std::string component;
  std::vector<std::string> parts;
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '\\') {
      if (component.empty()) return false;
      parts.push_back(component);
      component.clear();
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (!std::isalnum(c) && c != '_' && c != '.') return false;
    component.push_back(static_cast<char>(c));
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i].find('.') != std::string::npos) return false;
  const std::string name = Lower(parts.back());
  for (const char* known : kProductVxds)
    if (name == known) return true;
  return false;
}

uint32_t LoadVxdList() {
  std::vector<char> list(kListBytes, 0);
  const std::string folder = vmm::ConfigDirectory() + "\\SYSTEM\\";
  {
    host::rt::SystemContext context;
    runtime::GetPrivateProfileString("VxdList", nullptr, "", list.data(), kListBytes,
                                     Win9xIniFileName());
  }
  list[kListBytes - 1] = 0;
  list[kListBytes - 2] = 0;
  uint32_t loaded = 0;
  for (const char* key = list.data(); *key != 0; key += std::strlen(key) + 1) {
    if (!IsProductVxdKey(key)) continue;
    const std::string path = folder + key;
    if (path.size() >= kPathRoom) continue;
    if (vmm::VxdLoaderLoadDevice(path)) ++loaded;
  }
  return loaded;
}

void SetIosRegistrar(IosRegistrar registrar) { g_ios_registrar = registrar; }
bool IosRegistering() { return g_ios_registering; }

void BeginOpPolling(host::DriveRecord*) {
  ++g_poll_users;
  if (!g_poll_pending)
    g_poll_pending = runtime::ScheduleTimeout(250, &OpPollingTick, 0, &g_poll_record) != nullptr;
}

void EndOpPolling(host::DriveRecord*) {
  if (g_poll_users != 0) --g_poll_users;
  if (g_poll_users == 0 && g_poll_pending) {
    runtime::CancelTimeout(&g_poll_record);
    g_poll_pending = false;
  }
}

bool OpPollingScheduled() { return g_poll_pending; }

bool CriticalGuardInstalled() {
  std::lock_guard g(Guard().mu);
  return Guard().previous_begin != nullptr;
}

uint32_t CriticalGuardParked() {
  std::lock_guard g(Guard().mu);
  return Guard().parked_count;
}

void ResetVynwifs() {
  RemoveCriticalGuard();
  g_started = false;
  g_start_result = 0;
}

}  // namespace win9x
