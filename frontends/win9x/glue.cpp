// Binders, slot calls and the start-up skeleton of the Windows 9x VxDs.
#include "frontends/win9x/glue.h"

#include <atomic>

#include "runtime/names.h"
#include "runtime/vxd.h"

namespace win9x {

namespace {

// Finds the tables other VxDs publish by name, and takes a skeleton VxD through loading, runtime
// start and runtime stop. SkeletonControl passes the init messages to ClientOnceInit, which gives
// the VxD's notify record to the runtime. The start and stop trampolines lead back into
// OnRuntimeStart and OnRuntimeStop. Start notes in host_bound whether the host table was found,
// and stop relies on that note.
std::atomic<const runtime::RuntimeTable*> g_runtime{nullptr};
std::atomic<const edm::EdmVxdApiTable*> g_edm{nullptr};
std::atomic<const HostServicesInterface*> g_host{nullptr};

}  // namespace

const runtime::RuntimeTable* BindRuntime() {
  const runtime::RuntimeTable* t = g_runtime.load();
  // A kept table answers at once, as long as its name still resolves (a new boot publishes it
  // again).
  if (t != nullptr && runtime::FindTable<const runtime::RuntimeTable>(runtime::kRuntimeTableName) == t)
    return t;
  t = runtime::BindRuntime();
  g_runtime = t;
  return t;
}

const HostServicesInterface* BindHostServices() {
  const auto* t = runtime::FindTable<const HostServicesInterface>(kHostServicesName);
  // A newer table is accepted and an older one becomes null, so callers need only the null test.
  if (t != nullptr && t->version < kHostServicesVersion) t = nullptr;
  g_host = t;
  return t;
}

const edm::EdmVxdApiTable* BindEdmApi() {
  const edm::EdmVxdApiTable* t = g_edm.load();
  // The kept pointer is checked against a fresh lookup, so a withdrawn or replaced table is not
  // called through it.
  if (t != nullptr && runtime::FindTable<const edm::EdmVxdApiTable>(edm::kEdmVxdApiName) == t)
    return t;
  // No version word: any table published under the name is taken.
  t = runtime::FindTable<const edm::EdmVxdApiTable>(edm::kEdmVxdApiName);
  g_edm = t;
  return t;
}

uint32_t EdmApiGetVersion() {
  const edm::EdmVxdApiTable* t = BindEdmApi();
  return t != nullptr ? t->GetVersion() : 0;
}

uint32_t EdmApiDeviceRefresh(uint32_t type) {
  const edm::EdmVxdApiTable* t = BindEdmApi();
  return t != nullptr ? t->DeviceRefresh(type) : 0;
}

uint32_t ClientOnceInit(SkeletonVxd& vxd) {
  // A repeated init message gets 0, which SkeletonControl turns into false.
  if (vxd.once) return 0;
  const runtime::RuntimeTable* rtl = BindRuntime();
  if (rtl == nullptr) return 0;
  if (runtime::GetSystemProperty(vxd.own_name) != 0) return 0;  // another copy is loaded
  const platform::AddrHandle ddb = platform::Addresses().Register(
      const_cast<platform::vmm::Ddb*>(vxd.ddb), sizeof(platform::vmm::Ddb));
  // The property's value is the handle of the descriptor block. If publishing fails the handle is
  // given back, and since once is still false, a later init can try again.
  if (ddb == 0 || runtime::SetSystemProperty(vxd.own_name, ddb) == 0) {
    if (ddb != 0) platform::Addresses().Unregister(ddb);
    return 0;
  }
  rtl->RegisterDriverNotifyInfo(&vxd.record);
  vxd.once = true;
  return 1;
}

void OnRuntimeStart(SkeletonVxd& vxd) {
  vxd.host_bound = BindHostServices() != nullptr;
  if (!vxd.host_bound) return;
  const runtime::RuntimeTable* rtl = BindRuntime();
  if (rtl == nullptr) return;
  alignas(16) uint8_t buffer[96];
  runtime::THREAD_CONTEXT* context = rtl->ThreadCreateSystemContext(buffer);
  // The context lives in this frame's buffer, so it must be destroyed before the function returns.
  if (vxd.formatter_startup != nullptr) vxd.formatter_startup();
  rtl->ThreadDestroySystemContext(context);
}

void OnRuntimeStop(SkeletonVxd& vxd) {
  const runtime::RuntimeTable* rtl = BindRuntime();
  if (rtl == nullptr) return;
  alignas(16) uint8_t buffer[96];
  runtime::THREAD_CONTEXT* context = rtl->ThreadCreateSystemContext(buffer);
  // Shutdown is skipped when the last start found no host table, because the start routine did not
  // run then.
  if (vxd.host_bound && vxd.formatter_shutdown != nullptr) vxd.formatter_shutdown();
  rtl->ThreadDestroySystemContext(context);
}

bool SkeletonControl(SkeletonVxd& vxd, uint32_t message, platform::vmm::DiocParams*,
                     uint32_t* dioc_result) {
  namespace v = platform::vmm;
  switch (message) {
    case v::kDeviceInit:
    case v::kSysDynamicDeviceInit:
      return ClientOnceInit(vxd) != 0;
    case v::kW32DeviceIoControl:
      if (dioc_result != nullptr) *dioc_result = 0;
      return true;
    default:
      return true;
  }
}

}  // namespace win9x
