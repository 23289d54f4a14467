// The storage stack: port driver, SRB execution, storage queries and plug and play.
#include "platform/ntscsi/storage_stack.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/core/bytes.h"

namespace platform::ntscsi {

using namespace platform::nt;

namespace {

struct Filter {
  DriverObject* driver;
  AddDeviceRoutine add;
};

std::mutex g_mu;
std::vector<Filter> g_filters;
std::vector<DeviceObject*> g_units;
DriverObject* g_port = nullptr;

struct UnitExtension {
  StoragePort::Unit unit;
};

NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
  return status;
}

NTSTATUS ExecuteSrb(const StoragePort::Unit& u, ScsiRequestBlock* srb) {
  if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  storage::ScsiRequest r;
  std::memcpy(r.cdb.data(), srb->Cdb, std::min<size_t>(srb->CdbLength, sizeof srb->Cdb));
  r.cdb_length = srb->CdbLength;
  r.direction = (srb->SrbFlags & SRB_FLAGS_DATA_IN)    ? storage::DataDirection::kIn
                : (srb->SrbFlags & SRB_FLAGS_DATA_OUT) ? storage::DataDirection::kOut
                                                       : storage::DataDirection::kNone;
  r.data = static_cast<uint8_t*>(srb->DataBuffer);
  r.transfer_length = srb->DataTransferLength;
  if (r.direction == storage::DataDirection::kNone) {
    r.data = nullptr;
    r.transfer_length = 0;
  }
  r.sense = static_cast<uint8_t*>(srb->SenseInfoBuffer);
  r.sense_capacity = srb->SenseInfoBuffer ? srb->SenseInfoBufferLength : 0;
  r.timeout_seconds = srb->TimeOutValue;
  u.target->Execute(r);
  srb->SrbStatus = r.srb_status;
  srb->ScsiStatus = r.scsi_status;
  srb->DataTransferLength = r.transferred;
  const uint8_t code = r.srb_status & 0x3F;
  if (code == SRB_STATUS_SUCCESS || code == 0x12) return STATUS_SUCCESS;
  if (code == 0x08 || code == 0x0A) return STATUS_NO_SUCH_DEVICE;
  return STATUS_IO_DEVICE_ERROR;
}

NTSTATUS PortDispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  auto* ext = static_cast<UnitExtension*>(device->DeviceExtension);
  switch (sl->MajorFunction) {
    case IRP_MJ_SCSI: {
      auto* srb = static_cast<ScsiRequestBlock*>(sl->Parameters.Others.Argument1);
      if (!srb || !ext || !ext->unit.target) return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
      NTSTATUS st = ExecuteSrb(ext->unit, srb);
      return Complete(irp, st, srb->DataTransferLength);
    }
    case IRP_MJ_DEVICE_CONTROL: {
      auto& p = sl->Parameters.DeviceIoControl;
      auto* b = static_cast<uint8_t*>(irp->SystemBuffer);
      if (!ext) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      if (p.IoControlCode == IOCTL_SCSI_GET_ADDRESS) {
        if (!b || p.OutputBufferLength < kScsiAddressSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        if (ext->unit.bus_type != kBusScsi && ext->unit.bus_type != kBusAtapi && ext->unit.bus_type != kBusAta)
          return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        Put32(b, 0, kScsiAddressSize);
        b[4] = ext->unit.port;
        b[5] = ext->unit.path;
        b[6] = ext->unit.target_id;
        b[7] = ext->unit.lun;
        return Complete(irp, STATUS_SUCCESS, kScsiAddressSize);
      }
      if (p.IoControlCode == IOCTL_STORAGE_QUERY_PROPERTY) {
        if (!b || p.InputBufferLength < 8) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        const uint32_t id = Get32(b, 0);
        if (id == kStorageAdapterProperty) {
          if (p.OutputBufferLength < kAdapterDescriptorSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
          std::memset(b, 0, kAdapterDescriptorSize);
          Put32(b, 0, kAdapterDescriptorSize);
          Put32(b, 4, kAdapterDescriptorSize);
          Put32(b, kAdapterMaxTransfer, ext->unit.max_transfer);
          b[kAdapterBusType] = ext->unit.bus_type;
          return Complete(irp, STATUS_SUCCESS, kAdapterDescriptorSize);
        }
        if (id == kStorageDeviceProperty) {
          if (p.OutputBufferLength < kDeviceDescriptorSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
          std::memset(b, 0, kDeviceDescriptorSize);
          Put32(b, 0, kDeviceDescriptorSize);
          Put32(b, 4, kDeviceDescriptorSize);
          b[kDeviceType] = ext->unit.device_type;
          b[kDeviceRemovable] = ext->unit.removable ? 1 : 0;
          Put32(b, kDeviceBusType, ext->unit.bus_type);
          return Complete(irp, STATUS_SUCCESS, kDeviceDescriptorSize);
        }
        return Complete(irp, STATUS_NOT_IMPLEMENTED, 0);
      }
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    case IRP_MJ_CREATE: case IRP_MJ_CLOSE: case IRP_MJ_CLEANUP: case IRP_MJ_PNP: case IRP_MJ_POWER:
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

void PortUnload(DriverObject* driver) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_units.clear();
  }
  while (DeviceObject* d = driver->DeviceObject) {
    static_cast<UnitExtension*>(d->DeviceExtension)->~UnitExtension();
    IoDeleteDevice(d);
  }
  g_port = nullptr;
}

NTSTATUS PortEntry(DriverObject* driver, const std::string&) {
  for (auto& f : driver->MajorFunction) f = PortDispatch;
  driver->DriverUnload = PortUnload;
  g_port = driver;
  return STATUS_SUCCESS;
}

void AddFiltersTo(DeviceObject* pdo) {
  std::vector<Filter> filters;
  {
    std::lock_guard<std::mutex> l(g_mu);
    filters = g_filters;
  }
  for (const auto& f : filters) f.add(f.driver, pdo);
}

}  // namespace

NTSTATUS SendPnp(DeviceObject* pdo, uint8_t minor) {
  DeviceObject* top = IoGetAttachedDevice(pdo);
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, top, nullptr, 0, 0, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  NTSTATUS st = IoCallDriver(top, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  return st;
}

NTSTATUS SendSrb(DeviceObject* device, ScsiRequestBlock* srb) {
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, 0, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Others.Argument1 = srb;
  srb->OriginalRequest = irp;
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  return st;
}

void RegisterLowerFilter(DriverObject* driver, AddDeviceRoutine add) {
  std::vector<DeviceObject*> present;
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_filters.push_back({driver, add});
    present = g_units;
  }
  for (DeviceObject* pdo : present) {
    add(driver, pdo);
    SendPnp(pdo, IRP_MN_START_DEVICE);
  }
}

void UnregisterLowerFilter(DriverObject* driver) {
  std::lock_guard<std::mutex> l(g_mu);
  g_filters.erase(std::remove_if(g_filters.begin(), g_filters.end(),
                                 [driver](const Filter& f) { return f.driver == driver; }),
                  g_filters.end());
}

NTSTATUS StoragePort::Load() {
  Kernel* k = CurrentKernel();
  if (!k) return STATUS_UNSUCCESSFUL;
  return k->LoadDriver("QScsiPort", PortEntry);
}

NTSTATUS StoragePort::Unload() {
  Kernel* k = CurrentKernel();
  if (!k || !g_port) return STATUS_SUCCESS;
  return k->UnloadDriver("QScsiPort");
}

DeviceObject* StoragePort::AddUnit(const Unit& unit) {
  if (!g_port) return nullptr;
  DeviceObject* pdo = nullptr;
  const uint32_t type = unit.device_type == 5 ? FILE_DEVICE_CD_ROM
                        : unit.device_type == 1 ? FILE_DEVICE_TAPE
                                                : FILE_DEVICE_DISK;
  if (IoCreateDevice(g_port, sizeof(UnitExtension), "", type, unit.removable ? FILE_REMOVABLE_MEDIA : 0,
                     false, &pdo) != STATUS_SUCCESS)
    return nullptr;
  new (pdo->DeviceExtension) UnitExtension{unit};
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_units.push_back(pdo);
  }
  AddFiltersTo(pdo);
  SendPnp(pdo, IRP_MN_START_DEVICE);
  return pdo;
}

void StoragePort::RemoveUnit(DeviceObject* pdo) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = std::find(g_units.begin(), g_units.end(), pdo);
    if (it == g_units.end()) return;
    g_units.erase(it);
  }
  SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  IoDeleteDevice(pdo);
}

}  // namespace platform::ntscsi
