// Driver entry, dispatch, shutdown and unload of the manager's NT driver.
#include "devices/manager/nt_driver.h"

#include <memory>

#include "devices/manager/edm.h"
#include "devices/manager/manager.h"
#include "devices/manager/nt_transport.h"
#include "devices/manager/registry_store.h"
#include "platform/core/bytes.h"
#include "platform/hook/hook.h"
#include "platform/nt/registry.h"

namespace edm {
namespace {

namespace nt = platform::nt;

// The driver's state; made at entry, gone after unload.
struct DdmGlobals {
  RegistryStore store;
  NtDriverLoader loader;
  std::unique_ptr<Manager> manager;
  nt::DeviceObject* device = nullptr;
  // The CD-ROM class hook whose table carries the refresh routine; absent when the hook
  // driver is not loaded or its table does not match.
  nt::FileObject* hook_file = nullptr;
  void* hook_table = nullptr;
};
DdmGlobals* g_ddm = nullptr;

nt::NTSTATUS Complete(nt::Irp* irp, nt::NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  nt::IoCompleteRequest(irp);
  return status;
}

nt::NTSTATUS DispatchCreateClose(nt::DeviceObject*, nt::Irp* irp) {
  return Complete(irp, nt::STATUS_SUCCESS, 0);
}

// The process a trace mapping belongs to: the opener of the manager's device.
uint64_t CallerProcess(nt::Irp* irp) {
  nt::IoStackLocation* s = nt::IoGetCurrentIrpStackLocation(irp);
  return reinterpret_cast<uintptr_t>(s->FileObject);
}

nt::NTSTATUS DispatchCleanup(nt::DeviceObject*, nt::Irp* irp) {
  // A process that goes away takes its mapping of the ring with it.
  if (g_ddm && g_ddm->manager && g_ddm->manager->tracer().MappedBy(CallerProcess(irp)))
    g_ddm->manager->tracer().Unmap(CallerProcess(irp));
  return Complete(irp, nt::STATUS_SUCCESS, 0);
}

nt::NTSTATUS DispatchDeviceControl(nt::DeviceObject*, nt::Irp* irp) {
  nt::IoStackLocation* s = nt::IoGetCurrentIrpStackLocation(irp);
  const uint32_t code = s->Parameters.DeviceIoControl.IoControlCode;
  const uint32_t out_length = s->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->SystemBuffer;
  if (!buffer && irp->MdlAddress) buffer = nt::MmGetSystemAddressForMdlSafe(irp->MdlAddress);
  if (!buffer) buffer = irp->UserBuffer;
  Manager* m = g_ddm ? g_ddm->manager.get() : nullptr;
  if (!m) return Complete(irp, nt::STATUS_SUCCESS, 0);
  if (code == IOCTL_DDM_MAP_TRACE) {
    const AddrHandle h = m->tracer().Map(CallerProcess(irp));
    if (h == 0 || !buffer || out_length < 4) return Complete(irp, kTraceRequestStatus, 0);
    platform::Put32(buffer, 0, h);
    return Complete(irp, kTraceRequestStatus, 4);
  }
  if (code == IOCTL_DDM_UNMAP_TRACE) {
    if (!m->tracer().Unmap(CallerProcess(irp))) return Complete(irp, nt::STATUS_ACCESS_DENIED, 0);
    if (!buffer || out_length < 4) return Complete(irp, kTraceRequestStatus, 0);
    platform::Put32(buffer, 0, 0);
    return Complete(irp, kTraceRequestStatus, 4);
  }
  return Complete(irp, nt::STATUS_SUCCESS, 0);
}

// The refresh routine the CD-ROM class hook calls when it sees the drives change.
void RefreshFromHook(int mode) {
  if (g_ddm && g_ddm->manager) g_ddm->manager->Rescan(mode);
}

void SetHookRefresh(void* table, platform::hook::RescanCallback callback) {
  auto fn = platform::hook::ResolveEntry<platform::hook::RegisterRescanCallbackFn>(
      table, platform::hook::kTableRegisterRescanCallback);
  if (fn) fn(callback);
}

// Finds the hook and registers the refresh routine in its table; without the hook (or with a
// table of another signature or an older version) the manager runs without it.
void OpenHook(DdmGlobals* g) {
  nt::FileObject* file = nullptr;
  nt::DeviceObject* device = nullptr;
  if (!nt::NT_SUCCESS(nt::IoGetDeviceObjectPointer(platform::hook::kHookDeviceName, 0, &file,
                                                   &device)))
    return;
  void* table = device->DeviceExtension;
  if (!table || platform::Get32(table, platform::hook::kTableSignature) !=
                    platform::hook::kCdbHookSignature ||
      static_cast<int32_t>(platform::Get32(table, platform::hook::kTableVersion)) <
          platform::hook::kCdbHookVersion) {
    nt::ObDereferenceObject(file);
    return;
  }
  g->hook_file = file;
  g->hook_table = table;
  SetHookRefresh(table, RefreshFromHook);
}

// Withdraws the refresh routine before the manager goes away, so the hook never calls into an
// unloaded driver. A hook unloaded first has retired its entry handles: nothing is called.
void CloseHook(DdmGlobals* g) {
  if (!g->hook_file) return;
  SetHookRefresh(g->hook_table, nullptr);
  nt::ObDereferenceObject(g->hook_file);
  g->hook_file = nullptr;
  g->hook_table = nullptr;
}

nt::NTSTATUS DispatchShutdown(nt::DeviceObject*, nt::Irp* irp) {
  if (g_ddm && g_ddm->manager) g_ddm->manager->CloseEverything();
  return Complete(irp, nt::STATUS_SUCCESS, 0);
}

void Unload(nt::DriverObject*) {
  if (!g_ddm) return;
  CloseHook(g_ddm);
  SetEdmManager(nullptr);
  g_ddm->manager.reset();  // closes everything
  nt::IoUnregisterShutdownNotification(g_ddm->device);
  nt::IoDeleteSymbolicLink(kManagerLinkName);
  nt::IoDeleteDevice(g_ddm->device);
  delete g_ddm;
  g_ddm = nullptr;
}

}  // namespace

nt::NTSTATUS DdmDriverEntry(nt::DriverObject* driver, const std::string&) {
  if (g_ddm) return nt::STATUS_OBJECT_NAME_COLLISION;
  nt::HANDLE key = nullptr;
  if (nt::NT_SUCCESS(nt::ZwCreateKey(&key, kDdmKeyPath))) nt::ZwClose(key);

  auto globals = std::make_unique<DdmGlobals>();
  nt::NTSTATUS status = nt::IoCreateDevice(driver, 0, kManagerDeviceName, nt::FILE_DEVICE_UNKNOWN,
                                           nt::FILE_REMOVABLE_MEDIA, false, &globals->device);
  if (!nt::NT_SUCCESS(status)) return status;
  driver->MajorFunction[nt::IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[nt::IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[nt::IRP_MJ_SHUTDOWN] = DispatchShutdown;
  driver->DriverUnload = Unload;

  status = nt::IoCreateSymbolicLink(kManagerLinkName, kManagerDeviceName);
  if (!nt::NT_SUCCESS(status)) {
    nt::IoDeleteDevice(globals->device);
    return status;
  }
  status = nt::IoRegisterShutdownNotification(globals->device);
  if (!nt::NT_SUCCESS(status)) {
    nt::IoDeleteSymbolicLink(kManagerLinkName);
    nt::IoDeleteDevice(globals->device);
    return status;
  }

  g_ddm = globals.release();
  g_ddm->manager = std::make_unique<Manager>(g_ddm->store, g_ddm->loader);
  g_ddm->manager->ReadTraceSwitch();
  g_ddm->manager->ScanDevices();
  SetEdmManager(g_ddm->manager.get());
  OpenHook(g_ddm);
  return nt::STATUS_SUCCESS;
}

}  // namespace edm
