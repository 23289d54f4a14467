// Control procedures of the runtime and name service VxDs, and the runtime table's binder.
#include "runtime/vxd.h"

#include "platform/vmm/vmm.h"
#include "runtime/heap.h"
#include "runtime/names.h"
#include "runtime/profile.h"

namespace runtime {

namespace vmm = platform::vmm;

// Both virtual devices here route control messages through ControlDispatch, which scans a handler
// table and turns the handler's answer into the success or failure the VMM sees. The name service
// has init order 1 and loads its store at Sys_Critical_Init; the runtime follows with order 2 and
// publishes its table into that store at the same message. Clients later fetch the table with
// BindRuntime. At Sys_Critical_Exit the runtime releases its callbacks, caches and heap, and the
// name service unloads its store.
bool ControlDispatch(const VxdControlEntry* table, size_t entries, uint32_t message,
                     DiocParams* dioc, uint32_t* dioc_result) {
  // The first entry with this message and a handler wins. An entry with a null handler is passed
  // over, and the scan goes on.
  for (size_t i = 0; i < entries; ++i) {
    if (table[i].message != message || table[i].handler == nullptr) continue;
    uint32_t r = table[i].handler(dioc);
    if (message == kW32DeviceIoControl && dioc_result != nullptr) *dioc_result = r;
    bool checked = message == kSysCriticalInit || message == kDeviceInit ||
                   message == kInitComplete || message == kSysDynamicDeviceInit;
    // A 0 counts as failure only for the four start-up messages. Refuse at Sys_Dynamic_Device_Init
    // gives false, while a 0 from any other handler still gives true.
    return !(checked && r == 0);
  }
  return true;
}

bool PublishRuntimeTable() {
  vmm::Version v = vmm::GetVersion();
  // Major and minor are joined into one number: 4.0 gives 400 and passes, 3.95 gives 395 and is
  // refused.
  if (v.major * 100 + v.minor < 400) return false;
  // A value already stored under the name is left alone, so a second call cannot replace a table
  // that clients may hold.
  if (GetSystemProperty(kRuntimeTableName) != 0) return false;
  return PublishTable(kRuntimeTableName, const_cast<RuntimeTable*>(&GetRuntimeTable()),
                      sizeof(RuntimeTable));
}

// The stop callbacks run first, while the queue nodes, the profile cache and the heap still exist.
// The heap goes last, because nothing allocated from it may be used afterwards.
void RuntimeCriticalExit() {
  RunStopCallbacks();
  QueueReleaseSpareNodes();
  ClearProfileCache();
  HeapReleaseAll();
}

namespace {

void AppyTimeStart(uint32_t) { RunStartCallbacks(); }

uint32_t OnCriticalInit(DiocParams*) { return PublishRuntimeTable() ? 1 : 0; }
uint32_t Succeed(DiocParams*) { return 1; }
uint32_t Refuse(DiocParams*) { return 0; }
uint32_t OnCriticalExit(DiocParams*) {
  RuntimeCriticalExit();
  return 1;
}
uint32_t OnKernel32Initialized(DiocParams*) {
  // The flag is raised before the start callbacks are scheduled, so they find it set when they run
  // at application time.
  SetKernel32Up(true);
  vmm::CallAtAppyTime(&AppyTimeStart, 0);
  return 1;
}
uint32_t OnKernel32Shutdown(DiocParams*) {
  SetKernel32Up(false);
  return 1;
}

const VxdControlEntry kRuntimeControl[] = {
    {kSysCriticalInit, &OnCriticalInit},
    {kDeviceInit, &Succeed},
    {kInitComplete, &Succeed},
    {kSysVmInit, &Succeed},
    {kSysCriticalExit, &OnCriticalExit},
    {kSysDynamicDeviceInit, &Refuse},  // the runtime is never loaded dynamically
    {kKernel32Initialized, &OnKernel32Initialized},
    {kKernel32Shutdown, &OnKernel32Shutdown},
};

uint32_t OnNameIoctl(DiocParams* d) {
  if (d == nullptr) return 1;
  if (d->code == 0 || d->code == 0xFFFFFFFF) return 1;  // open and close
  uint32_t n = NameServiceDeviceIoControl(d->code, d->in, d->in_size, d->out, d->out_size);
  // The byte count is handed back only when the caller supplied a place for it.
  if (d->bytes_returned) *d->bytes_returned = n;
  return 1;
}

const VxdControlEntry kNameServiceControl[] = {{kW32DeviceIoControl, &OnNameIoctl}};

}  // namespace

bool RuntimeControl(uint32_t message, DiocParams* dioc) {
  return ControlDispatch(kRuntimeControl, std::size(kRuntimeControl), message, dioc);
}

bool NameServiceControl(uint32_t message, DiocParams* dioc) {
  return ControlDispatch(kNameServiceControl, std::size(kNameServiceControl), message, dioc);
}

namespace {

// The result pointer is dropped, since the runtime's table has no entry for W32_DeviceIoControl.
bool RuntimeDdbControl(uint32_t message, DiocParams* dioc, uint32_t*) {
  return RuntimeControl(message, dioc);
}
bool NameServiceDdbControl(uint32_t message, DiocParams* dioc, uint32_t* result) {
  bool ok = ControlDispatch(kNameServiceControl, std::size(kNameServiceControl), message, dioc, result);
  // The store lives from the first message of the boot to the system's end.
  if (message == kSysCriticalInit) NameServiceLoad();
  if (message == kSysCriticalExit) NameServiceUnload();
  return ok;
}

uintptr_t ServiceVersion(uintptr_t, uintptr_t, uintptr_t) { return NameServiceGetVersion(); }
uintptr_t ServiceGet(uintptr_t name, uintptr_t, uintptr_t) {
  return NameServiceGet(reinterpret_cast<const char*>(name));
}
uintptr_t ServiceSet(uintptr_t name, uintptr_t value, uintptr_t) {
  return static_cast<uintptr_t>(
      NameServiceSet(reinterpret_cast<const char*>(name), static_cast<uint32_t>(value)));
}
// The position is the service number, so the order must stay. A new service goes at the end, and
// the count 3 in NameServiceDdb must grow with it.
const platform::vmm::VxdService kNameServices[] = {&ServiceVersion, &ServiceGet, &ServiceSet};

}  // namespace

const platform::vmm::Ddb& RuntimeDdb() {
  static const platform::vmm::Ddb ddb{{'K', 'W', 'R', 'T', 'L', 'W', ' ', ' '}, 0, 0, 0, 2,
                                      &RuntimeDdbControl, nullptr, 0, 0};
  return ddb;
}

const platform::vmm::Ddb& NameServiceDdb() {
  static const platform::vmm::Ddb ddb{{'K', 'W', 'P', 'R', 'O', 'P', ' ', ' '},
                                      kNameServiceDeviceId, 3, 10, 1, &NameServiceDdbControl,
                                      kNameServices, 3, 0};
  return ddb;
}

const RuntimeTable* BindRuntime() {
  const auto* t = FindTable<const RuntimeTable>(kRuntimeTableName);
  // Newer versions are accepted too, so a later table must keep the layout of the earlier one.
  if (t == nullptr || t->version < kRuntimeTableVersion) return nullptr;
  return t;
}

}  // namespace runtime
