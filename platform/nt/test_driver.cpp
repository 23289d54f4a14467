// The test driver.
#include "platform/nt/test_driver.h"

#include <cstring>

#include "platform/nt/pool.h"
#include "platform/nt/ps.h"

namespace platform::nt::testing {

namespace {

// A small driver that answers control requests and counts its opens, closes, shutdowns and
// unloads. TestDriverEntry creates the device, its extension and its symbolic link, then fills the
// dispatch table; Unload undoes that. Requests finish through Complete, either within the dispatch
// call or, for a pending one, later from the work item kept in the extension.
constexpr uint32_t kTag = PoolTag("Tdev");

struct Extension {
  void* state;  // a pool block held from entry to unload
  IoWorkItem* work;
};

TestDriverCounts g_counts;

// Returns the argument rather than reading it back from the IRP, which may be gone once
// IoCompleteRequest has run.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
  return status;
}

NTSTATUS CreateClose(DeviceObject*, Irp* irp) {
  uint8_t major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major == IRP_MJ_CREATE) ++g_counts.creates;
  if (major == IRP_MJ_CLEANUP) ++g_counts.cleanups;
  if (major == IRP_MJ_CLOSE) ++g_counts.closes;
  if (major == IRP_MJ_SHUTDOWN) ++g_counts.shutdowns;
  return Complete(irp, STATUS_SUCCESS, 0);
}

// Runs on a worker thread with the IRP as context. The four bytes fit because DeviceControl
// refused shorter output buffers before queueing.
void FinishPending(DeviceObject*, void* context) {
  auto* irp = static_cast<Irp*>(context);
  uint32_t value = 0x00C0FFEE;
  std::memcpy(irp->SystemBuffer, &value, 4);
  Complete(irp, STATUS_SUCCESS, 4);
}

NTSTATUS DeviceControl(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  auto& p = sl->Parameters.DeviceIoControl;
  auto* buffer = static_cast<uint8_t*>(irp->SystemBuffer);
  switch (p.IoControlCode) {
    case IOCTL_TEST_ECHO: {
      if (p.OutputBufferLength < p.InputBufferLength) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // Input and output share the system buffer, so the bytes are reversed in place: 1 2 3 4 5
      // takes two swaps to become 5 4 3 2 1, the middle one staying put. Empty input swaps
      // nothing.
      for (uint32_t i = 0; i < p.InputBufferLength / 2; ++i)
        std::swap(buffer[i], buffer[p.InputBufferLength - 1 - i]);
      return Complete(irp, STATUS_SUCCESS, p.InputBufferLength);
    }
    case IOCTL_TEST_PENDING: {
      if (p.OutputBufferLength < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      auto* ext = static_cast<Extension*>(device->DeviceExtension);
      // Must come before queueing: the worker may complete the IRP before this routine returns, so
      // it is not touched afterwards.
      IoMarkIrpPending(irp);
      IoQueueWorkItem(ext->work, FinishPending, DelayedWorkQueue, irp);
      return STATUS_PENDING;
    }
    case IOCTL_TEST_MODE:
      if (p.OutputBufferLength < 1) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      buffer[0] = irp->RequestorMode;
      return Complete(irp, STATUS_SUCCESS, 1);
    case IOCTL_TEST_OVERREPORT:
      return Complete(irp, STATUS_SUCCESS, p.OutputBufferLength + 16);
    case IOCTL_TEST_LEAK:
      ExAllocatePoolWithTag(PagedPool, 32, PoolTag("Leak"));
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

void Unload(DriverObject* driver) {
  ++g_counts.unloads;
  IoDeleteSymbolicLink("\\??\\TESTDEV");
  // IoDeleteDevice unlinks the device, which moves the list head on and ends the loop. The
  // extension goes with the device, so what it points to is released first.
  while (DeviceObject* d = driver->DeviceObject) {
    auto* ext = static_cast<Extension*>(d->DeviceExtension);
    ExFreePoolWithTag(ext->state, kTag);
    IoFreeWorkItem(ext->work);
    IoUnregisterShutdownNotification(d);
    IoDeleteDevice(d);
  }
}

}  // namespace

// The reference is writable, so a caller can zero the counts; neither entry nor unload resets
// them.
TestDriverCounts& TestCounts() { return g_counts; }

NTSTATUS TestDriverEntry(DriverObject* driver, const std::string&) {
  DeviceObject* device;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), "\\Device\\TestDev",
                                   FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  ext->state = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
  ext->work = IoAllocateWorkItem(device);
  status = IoCreateSymbolicLink("\\??\\TESTDEV", "\\Device\\TestDev");
  // No unload follows a failed entry, so everything made so far is released here.
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(ext->state, kTag);
    IoFreeWorkItem(ext->work);
    IoDeleteDevice(device);
    return status;
  }
  // Registered after the last step that can fail, so the failure path above has no registration to
  // undo.
  IoRegisterShutdownNotification(device);
  driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = CreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

}  // namespace platform::nt::testing
