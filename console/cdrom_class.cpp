// The CD-ROM class stand-in: class devices and their drive-letter links.
#include "console/cdrom_class.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/ntscsi/storage_stack.h"

namespace console {
namespace {

using namespace platform::nt;
namespace ntscsi = platform::ntscsi;

struct ClassExtension {
  DeviceObject* lower = nullptr;
  std::string link;  // "\??\X:", or empty when the drive has no letter
  char letter = 0;
  uint8_t address[4] = {};  // port, path, target, lun
};

ClassExtension* Ext(DeviceObject* d) { return static_cast<ClassExtension*>(d->DeviceExtension); }

std::mutex g_mu;
std::vector<DeviceObject*> g_devices;  // guarded by g_mu
int g_next_number = 0;                 // guarded by g_mu

NTSTATUS Complete(Irp* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp);
  return status;
}

void RemoveClassDevice(DeviceObject* device) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    std::erase(g_devices, device);
  }
  ClassExtension* e = Ext(device);
  if (!e->link.empty()) IoDeleteSymbolicLink(e->link);
  IoDetachDevice(e->lower);
  e->~ClassExtension();
  IoDeleteDevice(device);
}

NTSTATUS Dispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_PNP:
      if (sl->MinorFunction == ntscsi::IRP_MN_REMOVE_DEVICE) {
        DeviceObject* lower = Ext(device)->lower;
        RemoveClassDevice(device);
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
      }
      break;
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Ext(device)->lower, irp);
}

// The letter of the machine's drive at SCSI target `target` (drives are numbered in the machine
// file's order), or 0.
char LetterOfTarget(uint8_t target) {
  platform::machine::Machine* m = platform::machine::CurrentMachine();
  if (!m || target >= m->config().drives.size()) return 0;
  return m->config().drives[target].letter;
}

NTSTATUS AddDevice(DriverObject* driver, DeviceObject* pdo) {
  if (pdo->DeviceType != FILE_DEVICE_CD_ROM) return STATUS_SUCCESS;
  std::string name;
  {
    std::lock_guard<std::mutex> l(g_mu);
    name = "\\Device\\CdRom" + std::to_string(g_next_number++);
  }
  DeviceObject* device = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(ClassExtension), name, FILE_DEVICE_CD_ROM,
                               FILE_REMOVABLE_MEDIA, false, &device);
  if (st != STATUS_SUCCESS) return st;
  auto* e = new (device->DeviceExtension) ClassExtension();
  e->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (!e->lower) {
    e->~ClassExtension();
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
  }
  // The drive's SCSI address, asked down the stack, gives its place in the machine file.
  uint8_t address[ntscsi::kScsiAddressSize] = {};
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoBuildDeviceIoControlRequest(ntscsi::IOCTL_SCSI_GET_ADDRESS, e->lower, nullptr, 0,
                                           address, sizeof address, false, &event, &iosb);
  st = irp ? IoCallDriver(e->lower, irp) : STATUS_INSUFFICIENT_RESOURCES;
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  const char letter = st == STATUS_SUCCESS ? LetterOfTarget(address[6]) : 0;
  if (letter != 0) {
    std::string link = std::string("\\??\\") + letter + ":";
    if (IoCreateSymbolicLink(link, name) == STATUS_SUCCESS) {
      e->link = link;
      e->letter = letter;
      std::copy(address + 4, address + 8, e->address);
    }
  }
  device->Flags |= e->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  std::lock_guard<std::mutex> l(g_mu);
  g_devices.push_back(device);
  return STATUS_SUCCESS;
}

void Unload(DriverObject* driver) {
  ntscsi::UnregisterLowerFilter(driver);
  for (;;) {
    DeviceObject* device;
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (g_devices.empty()) break;
      device = g_devices.back();
    }
    RemoveClassDevice(device);
  }
  std::lock_guard<std::mutex> l(g_mu);
  g_next_number = 0;
}

}  // namespace

NTSTATUS CdromClassEntry(DriverObject* driver, const std::string&) {
  for (int mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj) driver->MajorFunction[mj] = Dispatch;
  driver->DriverUnload = Unload;
  // Registered after the device driver's filter, so the class device sits on top of it.
  ntscsi::RegisterLowerFilter(driver, AddDevice);
  return STATUS_SUCCESS;
}

}  // namespace console
