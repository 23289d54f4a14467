// The storage stack: port driver, SRB execution, storage queries and plug and play.
#include "platform/ntscsi/storage_stack.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "platform/nt/kernel.h"

namespace platform::ntscsi {

using namespace platform::nt;

namespace {

// Runs a port driver that turns SCSI request blocks into Execute calls on the targets behind its
// unit devices. From major version 5 on, AddUnit makes a unit the bottom of its own device stack,
// where filters join and start and remove requests are sent; below that, units are listed under a
// named port device and addressed by path, target and lun. PortDispatch tells the two kinds of
// device apart by the tag at the start of the extension. Load has to come before AddUnit, and
// PortUnload destroys the devices still left.
struct Filter {
  DriverObject* driver;
  AddDeviceRoutine add;
};

// Guards g_filters, g_units, g_ports and the unit list of a port. It is not recursive, so code
// that calls into filters or drivers copies the list it needs and lets go of the lock first, as
// AddFiltersTo and RegisterLowerFilter do.
std::mutex g_mu;
std::vector<Filter> g_filters;
std::vector<DeviceObject*> g_units;
// Set by PortEntry and cleared by PortUnload; null means the port driver is not loaded, which
// AddUnit and Unload test.
DriverObject* g_port = nullptr;

constexpr uint32_t kFileDeviceController = 0x04;
constexpr uint32_t kUnitTag = 0x54494E55;  // "UNIT"
constexpr uint32_t kPortTag = 0x54524F50;  // "PORT"

// The tag must stay the first member here and in PortExtension: PortDispatch and DestroyExtension
// read the first four bytes before they know which of the two structs lies there.
struct UnitExtension {
  uint32_t tag = kUnitTag;
  // A copy of what AddUnit was given. The target it points to belongs to the caller and has to
  // outlive the device.
  StoragePort::Unit unit;
  bool claimed = false;       // NT 4: a class driver claimed the unit
  DeviceObject* port = nullptr;  // NT 4: the port device the unit is reached through
};

// NT 4's named port device: the units of one port, in the order they joined.
struct PortExtension {
  uint32_t tag = kPortTag;
  uint8_t number = 0;
  std::vector<DeviceObject*> units;  // guarded by g_mu
};
std::vector<DeviceObject*> g_ports;  // guarded by g_mu

// Returns the status it was given so that a dispatch routine can complete and return in one
// statement; the IRP must not be touched afterwards.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
  return status;
}

// Runs the command to its end before returning and writes the outcome back into the SRB.
// DataTransferLength goes in as the size of the buffer and comes back as the number of bytes
// moved.
NTSTATUS ExecuteSrb(const StoragePort::Unit& u, ScsiRequestBlock* srb) {
  // Other functions succeed without reaching the target. Claim and release on a named port are
  // handled earlier, in PortScsi.
  if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  storage::ScsiRequest r;
  std::memcpy(r.cdb.data(), srb->Cdb, std::min<size_t>(srb->CdbLength, sizeof srb->Cdb));
  r.cdb_length = srb->CdbLength;
  // When both direction bits are set, the transfer counts as inbound.
  r.direction = (srb->SrbFlags & SRB_FLAGS_DATA_IN)    ? storage::DataDirection::kIn
                : (srb->SrbFlags & SRB_FLAGS_DATA_OUT) ? storage::DataDirection::kOut
                                                       : storage::DataDirection::kNone;
  r.data = static_cast<uint8_t*>(srb->DataBuffer);
  r.transfer_length = srb->DataTransferLength;
  // A command without a direction gets no buffer, whatever the SRB carries, so the target has
  // nothing to read or write.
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
  // The low six bits are the status and the top two are flags, so 0x84 is compared as 0x04. The
  // code 0x12 counts as success here, as it does in InquiryOf and PassThrough.
  const uint8_t code = r.srb_status & 0x3F;
  if (code == SRB_STATUS_SUCCESS || code == 0x12) return STATUS_SUCCESS;
  if (code == 0x08 || code == 0x0A) return STATUS_NO_SUCH_DEVICE;
  return STATUS_IO_DEVICE_ERROR;
}

NTSTATUS NamedPortDispatch(DeviceObject* device, Irp* irp);

NTSTATUS PortDispatch(DeviceObject* device, Irp* irp) {
  // Named port devices share this driver's dispatch table, so they are sorted out before the
  // extension is taken for a UnitExtension.
  if (device->DeviceExtension && *static_cast<uint32_t*>(device->DeviceExtension) == kPortTag)
    return NamedPortDispatch(device, irp);
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  auto* ext = static_cast<UnitExtension*>(device->DeviceExtension);
  switch (sl->MajorFunction) {
    case IRP_MJ_SCSI: {
      // SendSrb puts the SRB in this argument.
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
        // Units on other buses have no SCSI address to report.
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
        // The system buffer holds the query and then the answer, so the property id is read before
        // the memset below wipes it.
        const uint32_t id = Get32(b, 0);
        if (id == kStorageAdapterProperty) {
          if (p.OutputBufferLength < kAdapterDescriptorSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
          std::memset(b, 0, kAdapterDescriptorSize);
          // The descriptor's first two fields, version and size, both carry its size.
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
          // The bus type takes four bytes here, against one in the adapter descriptor above.
          Put32(b, kDeviceBusType, ext->unit.bus_type);
          return Complete(irp, STATUS_SUCCESS, kDeviceDescriptorSize);
        }
        return Complete(irp, STATUS_NOT_IMPLEMENTED, 0);
      }
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // This is the bottom of the stack, so plug-and-play and power requests end here. They need no
    // work, since AddUnit and RemoveUnit make and delete the device themselves.
    case IRP_MJ_CREATE: case IRP_MJ_CLOSE: case IRP_MJ_CLEANUP: case IRP_MJ_PNP: case IRP_MJ_POWER:
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// The extensions were built with placement new inside the device's memory, so their destructors
// are run by hand, before IoDeleteDevice releases that memory. Without this a PortExtension would
// leak the storage of its unit list.
void DestroyExtension(DeviceObject* d) {
  if (*static_cast<uint32_t*>(d->DeviceExtension) == kPortTag)
    static_cast<PortExtension*>(d->DeviceExtension)->~PortExtension();
  else
    static_cast<UnitExtension*>(d->DeviceExtension)->~UnitExtension();
}

void PortUnload(DriverObject* driver) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    // The lists are emptied first, so lookups no longer find devices that are about to be
    // destroyed.
    g_units.clear();
    g_ports.clear();
  }
  // IoDeleteDevice unlinks the device from the driver's list, so the head moves on and the loop
  // ends when the list is empty.
  while (DeviceObject* d = driver->DeviceObject) {
    DestroyExtension(d);
    IoDeleteDevice(d);
  }
  g_port = nullptr;
}

// ---- NT 4: the named port devices.

UnitExtension* UnitAt(PortExtension* port, uint8_t path, uint8_t target, uint8_t lun) {
  // The caller holds g_mu, because units may join or leave the list. Path, target and lun must all
  // match.
  for (DeviceObject* d : port->units) {
    auto* u = static_cast<UnitExtension*>(d->DeviceExtension);
    if (u->unit.path == path && u->unit.target_id == target && u->unit.lun == lun) return u;
  }
  return nullptr;
}

// The 36 bytes of standard inquiry data the unit answers.
void InquiryOf(const StoragePort::Unit& unit, uint8_t* out) {
  // Zeroed first, so bytes the unit does not fill in read as 0.
  std::memset(out, 0, kInquiryLength);
  storage::ScsiRequest r;
  // A six-byte INQUIRY command whose byte 4 is the allocation length.
  r.cdb[0] = 0x12;
  r.cdb[4] = static_cast<uint8_t>(kInquiryLength);
  r.cdb_length = 6;
  r.direction = storage::DataDirection::kIn;
  r.data = out;
  r.transfer_length = kInquiryLength;
  // The sense data is dropped on return; the status alone decides the answer.
  uint8_t sense[storage::kMaxSense] = {};
  r.sense = sense;
  r.sense_capacity = sizeof sense;
  unit.target->Execute(r);
  if (storage::srb_status::Code(r.srb_status) != SRB_STATUS_SUCCESS &&
      storage::srb_status::Code(r.srb_status) != 0x12)
    out[0] = 0x7F;  // no device answered at this address
}

// IOCTL_SCSI_GET_INQUIRY_DATA: the units by bus (path), each bus's entries chained.
NTSTATUS InquiryData(PortExtension* port, uint8_t* out, uint32_t out_length, uint64_t* written) {
  std::vector<UnitExtension*> units;
  {
    // The units are copied out so that the inquiries below, which run commands on the targets, do
    // not hold the lock.
    std::lock_guard<std::mutex> l(g_mu);
    for (DeviceObject* d : port->units) units.push_back(static_cast<UnitExtension*>(d->DeviceExtension));
  }
  uint8_t buses = 0;
  // The count is the highest path plus one: units on paths 0 and 2 give 3 buses, and bus 1 gets a
  // record with no units.
  for (UnitExtension* u : units) buses = std::max<uint8_t>(buses, static_cast<uint8_t>(u->unit.path + 1));
  // A port without units still reports one empty bus.
  if (buses == 0) buses = 1;
  // The full size is known before anything is written, so a buffer that is too small is refused
  // untouched.
  size_t size = kBusDataOffset + buses * kBusDataSize + units.size() * (kInquiryEntryHeader + kInquiryLength);
  if (!out || out_length < size) return STATUS_BUFFER_TOO_SMALL;
  std::memset(out, 0, size);
  out[0] = buses;
  // Inquiry entries start after the last bus record; `next` runs on across buses, so the entries
  // lie one after another.
  size_t next = kBusDataOffset + buses * kBusDataSize;
  for (uint8_t bus = 0; bus < buses; ++bus) {
    uint8_t* bus_data = out + kBusDataOffset + bus * kBusDataSize;
    bus_data[1] = 7;  // the adapter's own id
    // Zero stands for "no entry yet on this bus", which works because offset 0 holds the header
    // and cannot be an entry.
    size_t previous = 0;
    for (UnitExtension* u : units) {
      if (u->unit.path != bus) continue;
      uint8_t* e = out + next;
      e[0] = u->unit.path;
      e[1] = u->unit.target_id;
      e[2] = u->unit.lun;
      e[3] = u->claimed ? 1 : 0;
      Put32(e, 4, kInquiryLength);
      InquiryOf(u->unit, e + kInquiryEntryHeader);
      // Offsets count from the start of the buffer. The first entry's goes into the bus record and
      // a later one's into bytes 8 to 11 of the entry before it; the last entry keeps the 0 from
      // the memset, which ends the chain.
      if (previous == 0) Put32(bus_data, 4, static_cast<uint32_t>(next));
      else Put32(out + previous, 8, static_cast<uint32_t>(next));
      ++bus_data[0];
      previous = next;
      next += kInquiryEntryHeader + kInquiryLength;
    }
  }
  *written = size;
  return STATUS_SUCCESS;
}

// IOCTL_SCSI_PASS_THROUGH_DIRECT: the header names the unit and the caller's data buffer (by
// its address handle); the sense comes back at the header's sense offset.
NTSTATUS PassThrough(PortExtension* port, uint8_t* b, uint32_t in_length, uint32_t out_length,
                     uint64_t* written) {
  // The header is answered in place, so it has to fit both the input and the output length, and
  // its own length field has to agree.
  if (!b || in_length < kPassThroughSize || out_length < kPassThroughSize ||
      Get16(b, 0) != kPassThroughSize)
    return STATUS_INVALID_PARAMETER;
  const uint8_t cdb_length = b[kPtCdbLength];
  const uint8_t sense_length = b[kPtSenseLength];
  const uint32_t sense_offset = Get32(b, kPtSenseOffset);
  const uint32_t length = Get32(b, kPtDataLength);
  // The sense area must begin after the header and end within the shorter of the two lengths. The
  // sum is taken in 64 bits: offset 0xFFFFFFF0 plus 32 would wrap to 16 in 32 bits and pass the
  // test.
  if (cdb_length == 0 || cdb_length > 16 ||
      (sense_length && (sense_offset < kPassThroughSize ||
                        uint64_t{sense_offset} + sense_length > std::min(in_length, out_length))))
    return STATUS_INVALID_PARAMETER;
  void* data = nullptr;
  // With a length of 0 the buffer handle is not looked at. Otherwise it has to resolve for the
  // whole length.
  if (length != 0) {
    data = Addresses().Resolve(Get32(b, kPtDataBuffer), 0, length);
    if (!data) return STATUS_INVALID_PARAMETER;
  }
  UnitExtension* u;
  {
    std::lock_guard<std::mutex> l(g_mu);
    u = UnitAt(port, b[kPtPath], b[kPtTarget], b[kPtLun]);
  }
  if (!u || !u->unit.target) return STATUS_NO_SUCH_DEVICE;
  ScsiRequestBlock srb;
  srb.PathId = b[kPtPath];
  srb.TargetId = b[kPtTarget];
  srb.Lun = b[kPtLun];
  srb.CdbLength = cdb_length;
  std::memcpy(srb.Cdb, b + kPtCdb, cdb_length);
  // A length of 0 sets no direction, so ExecuteSrb passes no data. A direction other than
  // kPtDataOut is treated as inbound.
  srb.SrbFlags = length == 0                     ? 0
                 : b[kPtDataIn] == kPtDataOut ? SRB_FLAGS_DATA_OUT
                                                 : SRB_FLAGS_DATA_IN;
  srb.DataBuffer = data;
  srb.DataTransferLength = length;
  srb.SenseInfoBuffer = sense_length ? b + sense_offset : nullptr;
  srb.SenseInfoBufferLength = sense_length;
  srb.TimeOutValue = Get32(b, kPtTimeout);
  // The returned status is ignored because this request judges the outcome differently, from the
  // SRB's fields below.
  ExecuteSrb(u->unit, &srb);
  b[kPtScsiStatus] = srb.ScsiStatus;
  // The caller's buffer length is replaced by the number of bytes moved.
  Put32(b, kPtDataLength, srb.DataTransferLength);
  *written = sense_length ? sense_offset + sense_length : kPassThroughSize;
  // A command that reached the unit completes the request; its outcome is in the header.
  const uint8_t code = srb.SrbStatus & 0x3F;
  // A non-zero SCSI status means the unit answered. A check condition (0x02) makes ExecuteSrb
  // return STATUS_IO_DEVICE_ERROR, but here it has to be a success: NamedPortDispatch reports 0
  // bytes for a failure, and the caller would lose the header and the sense data.
  if (code == SRB_STATUS_SUCCESS || code == 0x12 || srb.ScsiStatus != 0) return STATUS_SUCCESS;
  if (code == 0x08 || code == 0x0A) return STATUS_NO_SUCH_DEVICE;
  return STATUS_IO_DEVICE_ERROR;
}

NTSTATUS PortScsi(DeviceObject* device, PortExtension* port, Irp* irp) {
  auto* srb = static_cast<ScsiRequestBlock*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  if (!srb) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  UnitExtension* u;
  {
    std::lock_guard<std::mutex> l(g_mu);
    u = UnitAt(port, srb->PathId, srb->TargetId, srb->Lun);
    // The flag is tested and set under one hold of the lock, so two class drivers cannot both
    // claim the unit.
    if (u && srb->Function == SRB_FUNCTION_CLAIM_DEVICE) {
      if (u->claimed) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        return Complete(irp, STATUS_DEVICE_BUSY, 0);
      }
      u->claimed = true;
      // The claimer gets the port device back here as the device to send its later requests to.
      srb->DataBuffer = device;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    // Releasing a unit that nobody claimed succeeds as well.
    if (u && srb->Function == SRB_FUNCTION_RELEASE_DEVICE) {
      u->claimed = false;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
  }
  // A claim or release for an empty address ends here too. For other functions the claimed flag is
  // not consulted, so an unclaimed unit still takes commands.
  if (!u || !u->unit.target) {
    srb->SrbStatus = 0x0A;  // selection time-out: nobody at that address
    return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  NTSTATUS st = ExecuteSrb(u->unit, srb);
  return Complete(irp, st, srb->DataTransferLength);
}

NTSTATUS NamedPortDispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  auto* port = static_cast<PortExtension*>(device->DeviceExtension);
  switch (sl->MajorFunction) {
    case IRP_MJ_SCSI:
      return PortScsi(device, port, irp);
    case IRP_MJ_DEVICE_CONTROL: {
      auto& p = sl->Parameters.DeviceIoControl;
      auto* b = static_cast<uint8_t*>(irp->SystemBuffer);
      uint64_t written = 0;
      NTSTATUS st;
      switch (p.IoControlCode) {
        case IOCTL_SCSI_GET_INQUIRY_DATA:
          st = InquiryData(port, b, p.OutputBufferLength, &written);
          break;
        case IOCTL_SCSI_GET_CAPABILITIES: {
          if (!b || p.OutputBufferLength < kCapabilitiesSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
          uint32_t max_transfer = 0;
          {
            std::lock_guard<std::mutex> l(g_mu);
            for (DeviceObject* d : port->units) {
              uint32_t m = static_cast<UnitExtension*>(d->DeviceExtension)->unit.max_transfer;
              // Takes the smallest limit of the units, so that a transfer of the reported size
              // suits them all; 0 means no unit has been seen yet. Limits of 65536 and 32768 give
              // 32768, and a port without units reports 0.
              max_transfer = max_transfer == 0 ? m : std::min(max_transfer, m);
            }
          }
          std::memset(b, 0, kCapabilitiesSize);
          Put32(b, 0, kCapabilitiesSize);
          Put32(b, kCapabilitiesMaxTransfer, max_transfer);
          // A buffer that starts in the middle of a page touches one page more than its size
          // suggests: 65536 / 4096 + 1 = 17.
          Put32(b, 8, max_transfer / 4096 + 1);
          written = kCapabilitiesSize;
          st = STATUS_SUCCESS;
          break;
        }
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
          st = PassThrough(port, b, p.InputBufferLength, p.OutputBufferLength, &written);
          break;
        default:
          st = STATUS_INVALID_DEVICE_REQUEST;
      }
      // A failed request reports 0 bytes, so its caller gets no output.
      return Complete(irp, st, NT_SUCCESS(st) ? written : 0);
    }
    // Unlike the unit devices, a named port refuses plug-and-play and power requests through the
    // default below.
    case IRP_MJ_CREATE: case IRP_MJ_CLOSE: case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Finds the port device for the unit's port number, or makes it for the first unit, and hangs a
// nameless unit device under it. Filters and start requests play no part in this layout.
DeviceObject* AddPortUnit(const StoragePort::Unit& unit) {
  DeviceObject* port_device = nullptr;
  {
    std::lock_guard<std::mutex> l(g_mu);
    for (DeviceObject* d : g_ports)
      if (static_cast<PortExtension*>(d->DeviceExtension)->number == unit.port) port_device = d;
  }
  if (!port_device) {
    if (IoCreateDevice(g_port, sizeof(PortExtension), ScsiPortName(unit.port), kFileDeviceController, 0,
                       false, &port_device) != STATUS_SUCCESS)
      return nullptr;
    auto* pe = new (port_device->DeviceExtension) PortExtension;
    pe->number = unit.port;
    port_device->Flags |= DO_DIRECT_IO;
    port_device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> l(g_mu);
    g_ports.push_back(port_device);
  }
  DeviceObject* unit_device = nullptr;
  if (IoCreateDevice(g_port, sizeof(UnitExtension), "", kFileDeviceController, 0, false, &unit_device) !=
      STATUS_SUCCESS)
    return nullptr;
  auto* ue = new (unit_device->DeviceExtension) UnitExtension;
  ue->unit = unit;
  // Lets RemovePortUnit find the port without a search.
  ue->port = port_device;
  unit_device->Flags &= ~DO_DEVICE_INITIALIZING;
  std::lock_guard<std::mutex> l(g_mu);
  // The unit joins the list last, when its extension is complete, because from then on requests
  // can find it.
  static_cast<PortExtension*>(port_device->DeviceExtension)->units.push_back(unit_device);
  return unit_device;
}

// Whether `device` is a unit of a named port (NT 4), still in its port's list.
bool IsPortUnit(DeviceObject* device) {
  // The pointer is compared but not followed, so a device that is not in the lists simply answers
  // false.
  std::lock_guard<std::mutex> l(g_mu);
  for (DeviceObject* port : g_ports) {
    const auto& units = static_cast<PortExtension*>(port->DeviceExtension)->units;
    if (std::find(units.begin(), units.end(), device) != units.end()) return true;
  }
  return false;
}

void RemovePortUnit(DeviceObject* unit_device) {
  // Read now because the unit's extension is destroyed before the port device is needed.
  DeviceObject* port_device = static_cast<UnitExtension*>(unit_device->DeviceExtension)->port;
  bool last = false;
  {
    std::lock_guard<std::mutex> l(g_mu);
    auto& units = static_cast<PortExtension*>(port_device->DeviceExtension)->units;
    std::erase(units, unit_device);
    // The last unit takes its port device along. The port leaves g_ports here, so a later
    // AddPortUnit makes a new one.
    if (units.empty()) {
      std::erase(g_ports, port_device);
      last = true;
    }
  }
  static_cast<UnitExtension*>(unit_device->DeviceExtension)->~UnitExtension();
  IoDeleteDevice(unit_device);
  if (last) {
    static_cast<PortExtension*>(port_device->DeviceExtension)->~PortExtension();
    IoDeleteDevice(port_device);
  }
}

NTSTATUS PortEntry(DriverObject* driver, const std::string&) {
  // One routine fills the whole table; functions it does not know get
  // STATUS_INVALID_DEVICE_REQUEST from its default case.
  for (auto& f : driver->MajorFunction) f = PortDispatch;
  driver->DriverUnload = PortUnload;
  g_port = driver;
  return STATUS_SUCCESS;
}

void AddFiltersTo(DeviceObject* pdo) {
  std::vector<Filter> filters;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // Copied so that the add routines run without the lock, in the order the filters registered.
    filters = g_filters;
  }
  for (const auto& f : filters) f.add(f.driver, pdo);
}

}  // namespace

std::string ScsiPortName(uint32_t port) { return "\\Device\\ScsiPort" + std::to_string(port); }

// Major version 5 is Windows 2000, the first NT with plug-and-play device stacks.
bool PlugAndPlayStacks() { return RtlGetVersion().major >= 5; }

NTSTATUS SendPnp(DeviceObject* pdo, uint8_t minor) {
  // Sent to the top of the stack, so filters and class drivers above the unit see the request
  // before the port does.
  DeviceObject* top = IoGetAttachedDevice(pdo);
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  // Built as a flush because that needs no buffer; the next stack location is then rewritten into
  // the request that is really meant.
  Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, top, nullptr, 0, 0, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  NTSTATUS st = IoCallDriver(top, irp);
  // The event and status block live on this stack frame, so a pending request has to be waited
  // for. If the call did not pend, its return value is already the final status.
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  return st;
}

// Works like SendPnp but sends to `device` itself, not to the top of its stack. It returns after
// completion, so the SRB may live on the caller's stack.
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
    // The filter is registered and the units are copied under one hold of the lock, so a unit
    // already listed is not missed.
    g_filters.push_back({driver, add});
    present = g_units;
  }
  for (DeviceObject* pdo : present) {
    add(driver, pdo);
    // These units were started before the filter joined; a second start request lets it see one.
    SendPnp(pdo, IRP_MN_START_DEVICE);
  }
}

// Affects units added later; devices the filter has already attached stay where they are.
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
  // Unloading a port that is not loaded counts as success.
  if (!k || !g_port) return STATUS_SUCCESS;
  return k->UnloadDriver("QScsiPort");
}

DeviceObject* StoragePort::AddUnit(const Unit& unit) {
  if (!g_port) return nullptr;
  if (!PlugAndPlayStacks()) return AddPortUnit(unit);
  DeviceObject* pdo = nullptr;
  // The unit's SCSI device type chooses the device type: 5 is a CD-ROM, 1 a tape, and the rest
  // become disks.
  const uint32_t type = unit.device_type == 5 ? FILE_DEVICE_CD_ROM
                        : unit.device_type == 1 ? FILE_DEVICE_TAPE
                                                : FILE_DEVICE_DISK;
  if (IoCreateDevice(g_port, sizeof(UnitExtension), "", type, unit.removable ? FILE_REMOVABLE_MEDIA : 0,
                     false, &pdo) != STATUS_SUCCESS)
    return nullptr;
  new (pdo->DeviceExtension) UnitExtension;
  static_cast<UnitExtension*>(pdo->DeviceExtension)->unit = unit;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_units.push_back(pdo);
  }
  // Filters attach before the start request goes out, so it passes through them on its way down.
  AddFiltersTo(pdo);
  SendPnp(pdo, IRP_MN_START_DEVICE);
  return pdo;
}

void StoragePort::RemoveUnit(DeviceObject* pdo) {
  if (IsPortUnit(pdo)) return RemovePortUnit(pdo);
  {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = std::find(g_units.begin(), g_units.end(), pdo);
    // A device that is not listed, for example one already removed, is left alone.
    if (it == g_units.end()) return;
    g_units.erase(it);
  }
  // Sent while the unit's device still exists, so the drivers above it can detach and delete their
  // own devices before the bottom of the stack goes.
  SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  IoDeleteDevice(pdo);
}

}  // namespace platform::ntscsi
