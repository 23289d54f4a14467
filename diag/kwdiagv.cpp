// The trace service's driver: start and stop, and the device through which user mode reads and
// writes the windows. Opening the device does nothing; a client's close gives back what it
// still holds.
#include "diag/kwdiagv.h"

#include "diag/service.h"

namespace diag {

namespace nt = platform::nt;

namespace {

nt::NTSTATUS Complete(nt::Irp* irp, uint64_t information) {
  irp->IoStatus.Status = nt::STATUS_SUCCESS;
  irp->IoStatus.Information = information;
  nt::IoCompleteRequest(irp);
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS Create(nt::DeviceObject*, nt::Irp* irp) { return Complete(irp, 0); }

nt::NTSTATUS Cleanup(nt::DeviceObject*, nt::Irp* irp) {
  ClientGone(reinterpret_cast<Client>(nt::IoGetCurrentIrpStackLocation(irp)->FileObject));
  return Complete(irp, 0);
}

// Every request completes successfully; a refused one returns no bytes.
nt::NTSTATUS Control(nt::DeviceObject*, nt::Irp* irp) {
  nt::IoStackLocation* sl = nt::IoGetCurrentIrpStackLocation(irp);
  const auto& p = sl->Parameters.DeviceIoControl;
  if (irp->SystemBuffer == nullptr) return Complete(irp, 0);
  uint32_t n = DeviceControl(reinterpret_cast<Client>(sl->FileObject), p.IoControlCode,
                             static_cast<uint8_t*>(irp->SystemBuffer), p.InputBufferLength,
                             p.OutputBufferLength);
  return Complete(irp, n);
}

void Unload(nt::DriverObject* driver) {
  nt::IoDeleteSymbolicLink(kDeviceLink);
  while (nt::DeviceObject* d = driver->DeviceObject) nt::IoDeleteDevice(d);
  StopTraceService();
}

}  // namespace

nt::NTSTATUS KwdiagvEntry(nt::DriverObject* driver, const std::string&) {
  if (!StartTraceService()) return nt::STATUS_UNSUCCESSFUL;
  nt::DeviceObject* device = nullptr;
  nt::NTSTATUS status =
      nt::IoCreateDevice(driver, 0, kDeviceName, nt::FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!nt::NT_SUCCESS(status)) {
    StopTraceService();
    return status;
  }
  nt::IoCreateSymbolicLink(kDeviceLink, kDeviceName);
  driver->MajorFunction[nt::IRP_MJ_CREATE] = Create;
  driver->MajorFunction[nt::IRP_MJ_CLEANUP] = Cleanup;
  driver->MajorFunction[nt::IRP_MJ_CLOSE] = Create;
  driver->MajorFunction[nt::IRP_MJ_DEVICE_CONTROL] = Control;
  driver->DriverUnload = Unload;
  return nt::STATUS_SUCCESS;
}

}  // namespace diag
