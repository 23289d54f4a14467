// The CD-ROM class hook's table, found once, or the built-in table that answers false.
#include "host/cdb_hook.h"

#include <mutex>

#include "platform/core/bytes.h"

namespace host {
namespace {

namespace hook = platform::hook;
namespace nt = platform::nt;

struct HookTable {
  std::mutex mu;
  bool looked = false;
  nt::FileObject* file = nullptr;  // keeps the hook's device while the table is used
  const void* table = nullptr;     // null: the built-in table
};

HookTable& Table() {
  static HookTable t;
  return t;
}

// The hook's table, looked up on the first call; null when the built-in table serves.
const void* OpenCdbHook() {
  HookTable& t = Table();
  std::lock_guard lock(t.mu);
  if (t.looked) return t.table;
  t.looked = true;
  nt::FileObject* file = nullptr;
  nt::DeviceObject* device = nullptr;
  if (!nt::NT_SUCCESS(nt::IoGetDeviceObjectPointer(hook::kHookDeviceName, 0, &file, &device))) {
    return nullptr;
  }
  const void* table = device->DeviceExtension;
  if (table == nullptr || platform::Get32(table, hook::kTableSignature) != hook::kCdbHookSignature ||
      static_cast<int32_t>(platform::Get32(table, hook::kTableVersion)) < hook::kCdbHookVersion) {
    nt::ObDereferenceObject(file);
    return nullptr;
  }
  t.file = file;
  t.table = table;
  return table;
}

// The entry at `offset` of the hook's table, or null (built-in table, or a hook that unloaded
// and retired its entries).
template <typename Fn>
Fn Entry(size_t offset) {
  const void* table = OpenCdbHook();
  return table == nullptr ? nullptr : hook::ResolveEntry<Fn>(table, offset);
}

}  // namespace

uint32_t HookRegisterObserver(hook::ObserverCallback callback) {
  auto fn = Entry<hook::RegisterObserverFn>(hook::kTableRegisterObserver);
  return fn != nullptr ? fn(callback) : 0;
}

void HookUnregisterObserver(hook::ObserverCallback callback) {
  auto fn = Entry<hook::UnregisterObserverFn>(hook::kTableUnregisterObserver);
  if (fn != nullptr) fn(callback);
}

bool HookGetScsiAddress(char letter, uint8_t* port, uint8_t* path, uint8_t* target,
                        uint8_t* lun) {
  auto fn = Entry<hook::GetScsiAddressFn>(hook::kTableGetScsiAddress);
  return fn != nullptr && fn(letter, port, path, target, lun);
}

bool HookGetHookedDevice(char letter, nt::DeviceObject** device) {
  auto fn = Entry<hook::GetHookedDeviceFn>(hook::kTableGetHookedDevice);
  return fn != nullptr && fn(letter, device);
}

uint32_t HookAttach() {
  auto fn = Entry<hook::AttachHookFn>(hook::kTableAttachHook);
  return fn != nullptr ? fn() : 0;
}

void HookDetach() {
  auto fn = Entry<hook::DetachHookFn>(hook::kTableDetachHook);
  if (fn != nullptr) fn();
}

void HookStart() {
  auto fn = Entry<hook::StartHookFn>(hook::kTableStartHook);
  if (fn != nullptr) fn();
}

void CloseCdbHook() {
  HookTable& t = Table();
  std::lock_guard lock(t.mu);
  if (t.file != nullptr) nt::ObDereferenceObject(t.file);
  t.file = nullptr;
  t.table = nullptr;
  t.looked = false;
}

}  // namespace host
