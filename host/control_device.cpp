// The control device: every request runs in the caller's thread inside a runtime system
// context; create, close and cleanup succeed, and device control serves the two control codes.
#include "host/control_device.h"

#include "host/dispatch.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/media_observer.h"
#include "host/rt.h"

namespace host {
namespace {

namespace nt = platform::nt;

constexpr const char* kDeviceName = "\\Device\\VYNWIFS";
constexpr const char* kLinkName = "\\??\\VYNWIFS";

// Null means that no control device exists. HostStart stores the pointer as its last step, and
// HostStop relies on it to know whether there is a device to delete.
nt::DeviceObject*& ControlDevice() {
  static nt::DeviceObject* device = nullptr;
  return device;
}

// Completing the request hands it back to its sender, so the status block is filled before that
// and irp is not touched afterwards; the return value comes from the parameter.
nt::NTSTATUS Complete(nt::Irp* irp, nt::NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  nt::IoCompleteRequest(irp);
  return status;
}

nt::NTSTATUS Dispatch(nt::DeviceObject*, nt::Irp* irp) {
  nt::IoStackLocation* sl = nt::IoGetCurrentIrpStackLocation(irp);
  switch (sl->MajorFunction) {
    case nt::IRP_MJ_CREATE:
    case nt::IRP_MJ_CLOSE:
    case nt::IRP_MJ_CLEANUP:
      return Complete(irp, nt::STATUS_SUCCESS, 0);
    case nt::IRP_MJ_DEVICE_CONTROL: {
      auto& p = sl->Parameters.DeviceIoControl;
      uint32_t returned = 0;
      uint32_t status;
      {
        // The inner scope ends the system context before the request is completed.
        rt::SystemContext context;
        // SystemBuffer holds the request on the way in and the reply on the way out; the count in
        // returned becomes the request's Information.
        status = ControlDeviceIoControl(p.IoControlCode, static_cast<uint8_t*>(irp->SystemBuffer),
                                        p.InputBufferLength, p.OutputBufferLength, &returned);
      }
      return Complete(irp, static_cast<nt::NTSTATUS>(status), returned);
    }
    default:
      return Complete(irp, nt::STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace

nt::NTSTATUS HostStart(nt::DriverObject* driver) {
  bool globals;
  {
    rt::SystemContext context;
    InitMediaObservers();
    globals = InitHostGlobals();
  }
  if (!globals) return nt::STATUS_SUCCESS;  // no control device; drives fail to attach
  nt::DeviceObject* device = nullptr;
  nt::NTSTATUS status =
      nt::IoCreateDevice(driver, 0, kDeviceName, nt::FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!nt::NT_SUCCESS(status)) return status;
  status = nt::IoCreateSymbolicLink(kLinkName, kDeviceName);
  // A device without its link is not kept: it is deleted, and the driver's entries stay
  // uninstalled.
  if (!nt::NT_SUCCESS(status)) {
    nt::IoDeleteDevice(device);
    return status;
  }
  for (uint8_t major : {nt::IRP_MJ_CREATE, nt::IRP_MJ_CLOSE, nt::IRP_MJ_CLEANUP,
                        nt::IRP_MJ_DEVICE_CONTROL}) {
    driver->MajorFunction[major] = Dispatch;
  }
  ControlDevice() = device;
  return nt::STATUS_SUCCESS;
}

// The link and device go first, so the name can no longer be opened while the drives and globals
// are torn down. The teardown below also runs when HostStart made no device.
void HostStop(nt::DriverObject*) {
  if (ControlDevice() != nullptr) {
    nt::IoDeleteSymbolicLink(kLinkName);
    nt::IoDeleteDevice(ControlDevice());
    ControlDevice() = nullptr;
  }
  rt::SystemContext context;
  ReleaseAllDrives();
  FreeHostGlobals();
  // The next start then announces itself again with its first request.
  ResetDispatchState();
}

}  // namespace host
