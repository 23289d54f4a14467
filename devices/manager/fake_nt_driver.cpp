// The fake device driver's control device.
#include "devices/manager/fake_nt_driver.h"

#include "platform/core/bytes.h"

namespace edm::testing {
namespace {

namespace nt = platform::nt;

// Puts a FakeDriver behind an NT device object so the manager's NT path can be tested through
// real-looking device-control requests. The entry routine creates the device, its symbolic link
// and the dispatch table. DeviceControl then reads each request's shared buffer, calls the
// matching FakeDriver method and writes the answer into the same buffer. SetFakeNtDriver has to
// supply the driver before the first such request, because g_fake is used without a null check.
FakeDriver* g_fake = nullptr;
nt::DeviceObject* g_device = nullptr;

// The status is returned from the argument because the IRP must not be touched after
// IoCompleteRequest.
nt::NTSTATUS Complete(nt::Irp* irp, nt::NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  nt::IoCompleteRequest(irp);
  return status;
}

nt::NTSTATUS CreateClose(nt::DeviceObject*, nt::Irp* irp) {
  return Complete(irp, nt::STATUS_SUCCESS, 0);
}

nt::NTSTATUS DeviceControl(nt::DeviceObject*, nt::Irp* irp) {
  nt::IoStackLocation* s = nt::IoGetCurrentIrpStackLocation(irp);
  const uint32_t in = s->Parameters.DeviceIoControl.InputBufferLength;
  const uint32_t out = s->Parameters.DeviceIoControl.OutputBufferLength;
  uint8_t* b = static_cast<uint8_t*>(irp->SystemBuffer);
  const bool kernel = irp->RequestorMode == nt::KernelMode;
  // One status serves all refusals: a missing buffer gives STATUS_UNSUCCESSFUL, while a bad
  // length, caller mode or code gives STATUS_NOT_IMPLEMENTED.
  const nt::NTSTATUS refused = b ? nt::STATUS_NOT_IMPLEMENTED : nt::STATUS_UNSUCCESSFUL;
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_ZEPI_INSTALL: {
      if (!b || in < kDriverConfigSize) return Complete(irp, refused, 0);
      DRIVER_CONFIG c;
      std::memcpy(c.raw, b, kDriverConfigSize);
      // The two-byte answer replaces the start of the caller's config. Install works on a copy, so
      // its changes to the config do not travel back.
      platform::Put16(b, 0, g_fake->Install(c));
      return Complete(irp, nt::STATUS_SUCCESS, 2);
    }
    case IOCTL_ZEPI_UNINSTALL:
      g_fake->Uninstall();
      return Complete(irp, nt::STATUS_SUCCESS, 0);
    case IOCTL_ZEPI_SET_MODE:
      if (!b || out < 4) return Complete(irp, refused, 0);
      platform::Put16(b, 0, g_fake->SetMode(b[0]));
      return Complete(irp, nt::STATUS_SUCCESS, 2);
    case IOCTL_ZEPI_REQ_IO:
      if (!b || in < 4 || !kernel) return Complete(irp, refused, 0);
      g_fake->ReqIO(platform::Get32(b, 0));
      return Complete(irp, nt::STATUS_SUCCESS, 0);
    case IOCTL_ZEPI_ABORT_IO:
      if (!b) return Complete(irp, refused, 0);
      g_fake->AbortIO(platform::Get16(b, 0));
      return Complete(irp, nt::STATUS_SUCCESS, 0);
    case IOCTL_ZEPI_GET_COMPLETED_IO:
      if (!b || out < 4 || !kernel) return Complete(irp, refused, 0);
      // The wait mode is read from the buffer before the four-byte handle overwrites it. A handle
      // of 0 means nothing had completed.
      platform::Put32(b, 0, g_fake->DequeueIO(platform::Get16(b, 0)));
      return Complete(irp, nt::STATUS_SUCCESS, 4);
    case IOCTL_ZEPI_ACTIVE_IO_COUNT:
      if (!b || out < 2) return Complete(irp, refused, 0);
      platform::Put16(b, 0, g_fake->ActiveIOCount());
      return Complete(irp, nt::STATUS_SUCCESS, 2);
    default:
      return Complete(irp, refused, 0);
  }
}

// Removes the link before the device it points to.
void Unload(nt::DriverObject*) {
  nt::IoDeleteSymbolicLink("\\DosDevices\\hydmcdb");
  nt::IoDeleteDevice(g_device);
  g_device = nullptr;
}

}  // namespace

void SetFakeNtDriver(FakeDriver* driver) { g_fake = driver; }

nt::NTSTATUS FakeZepiDriverEntry(nt::DriverObject* driver, const std::string&) {
  nt::NTSTATUS status = nt::IoCreateDevice(driver, 0, kMcdbDeviceName, nt::FILE_DEVICE_UNKNOWN,
                                           nt::FILE_REMOVABLE_MEDIA, false, &g_device);
  // On failure nothing else has been set up, so there is nothing to undo.
  if (!nt::NT_SUCCESS(status)) return status;
  nt::IoCreateSymbolicLink("\\DosDevices\\hydmcdb", kMcdbDeviceName);
  driver->MajorFunction[nt::IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLEANUP] = CreateClose;
  driver->MajorFunction[nt::IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  driver->DriverUnload = Unload;
  return nt::STATUS_SUCCESS;
}

}  // namespace edm::testing
