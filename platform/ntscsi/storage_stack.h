// What the kernel stand-in's storage stack gives the drivers stacked on it: SCSI request blocks
// sent with IRP_MJ_SCSI, the storage property queries and the SCSI address device control, plug
// and play for the storage devices (lower filters added to each new stack, start and removal),
// and the port driver whose physical devices are the machine's drives (the storage stand-in's
// SCSI targets).
//
// NT 4 has no plug-and-play manager, and this is the one place where the personality makes
// the stack differ: there each unit sits behind its port's named device "\Device\ScsiPort<n>"
// (made with the port's first unit), whose device controls list the units with their inquiry
// data, report the adapter's capabilities and carry pass-through requests; a class driver claims
// a unit by sending SRB_FUNCTION_CLAIM_DEVICE to the port (the SRB's data buffer then names the
// device to send the unit's SRBs to, which carry the unit's path, target and lun). No lower
// filters are added and no plug-and-play requests are sent.
//
//   ScsiRequestBlock      the request block; a request's stack location carries it in
//                         Parameters.Others.Argument1.
//   RegisterLowerFilter   a driver's AddDevice routine, called for every storage device that
//                         appears afterwards (and at once for those already present).
//   StoragePort           the port driver: AddUnit makes a device for a drive, builds its
//                         stack, starts it; RemoveUnit sends the removal down and deletes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt/nt.h"
#include "platform/storage/scsi.h"

namespace platform::ntscsi {

using nt::DeviceObject;
using nt::DriverObject;
using nt::Irp;
using nt::NTSTATUS;

// SRB functions, flags and statuses.
inline constexpr uint8_t SRB_FUNCTION_EXECUTE_SCSI = 0x00;
inline constexpr uint8_t SRB_FUNCTION_CLAIM_DEVICE = 0x01;
inline constexpr uint8_t SRB_FUNCTION_RELEASE_QUEUE = 0x04;
inline constexpr uint8_t SRB_FUNCTION_RELEASE_DEVICE = 0x06;
inline constexpr uint32_t SRB_FLAGS_DATA_IN = 0x40;
inline constexpr uint32_t SRB_FLAGS_DATA_OUT = 0x80;
inline constexpr uint8_t SRB_STATUS_SUCCESS = 0x01;
inline constexpr uint8_t SRB_STATUS_BUSY = 0x05;
inline constexpr uint8_t SRB_STATUS_ERROR = 0x04;
inline constexpr uint8_t SRB_STATUS_INVALID_REQUEST = 0x06;
inline constexpr uint8_t SRB_STATUS_QUEUE_FROZEN = 0x40;
inline constexpr uint8_t SRB_STATUS_AUTOSENSE_VALID = 0x80;

// The SCSI request block (an in-memory record of the storage stack).
struct ScsiRequestBlock {
  uint16_t Length = sizeof(ScsiRequestBlock);
  uint8_t Function = SRB_FUNCTION_EXECUTE_SCSI;
  uint8_t SrbStatus = 0;
  uint8_t ScsiStatus = 0;
  uint8_t PathId = 0;
  uint8_t TargetId = 0;
  uint8_t Lun = 0;
  uint8_t CdbLength = 0;
  uint8_t SenseInfoBufferLength = 0;
  uint32_t SrbFlags = 0;
  uint32_t DataTransferLength = 0;
  uint32_t TimeOutValue = 0;
  void* DataBuffer = nullptr;
  void* SenseInfoBuffer = nullptr;
  Irp* OriginalRequest = nullptr;
  uint8_t Cdb[16] = {};
};

// Device controls of storage devices.
inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr uint32_t IOCTL_SCSI_GET_ADDRESS = 0x00041018;
// Property query input (12 bytes): property id at 0 (0 device, 1 adapter), query type at 4.
inline constexpr uint32_t kStorageDeviceProperty = 0;
inline constexpr uint32_t kStorageAdapterProperty = 1;
inline constexpr size_t kPropertyQuerySize = 12;
// Adapter descriptor (32 bytes): version 0, size 4, maximum transfer length 8, bus type 24.
inline constexpr size_t kAdapterDescriptorSize = 32;
inline constexpr size_t kAdapterMaxTransfer = 8;
inline constexpr size_t kAdapterBusType = 24;
// Device descriptor: version 0, size 4, device type 8, removable media 10, bus type 28.
inline constexpr size_t kDeviceDescriptorSize = 40;
inline constexpr size_t kDeviceType = 8;
inline constexpr size_t kDeviceRemovable = 10;
inline constexpr size_t kDeviceBusType = 28;
// SCSI address (8 bytes): length 0, port 4, path 5, target 6, lun 7.
inline constexpr size_t kScsiAddressSize = 8;
// The port devices' device controls (NT 4).
inline constexpr uint32_t IOCTL_SCSI_GET_INQUIRY_DATA = 0x0004100C;
inline constexpr uint32_t IOCTL_SCSI_GET_CAPABILITIES = 0x00041010;
inline constexpr uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x0004D014;
// Inquiry data: the bus count at 0, then per bus (8 bytes from 4): logical units 0, initiator
// id 1, offset of the bus's first unit entry 4 (0: none). A unit entry: path 0, target 1, lun 2,
// claimed 3, inquiry length 4, offset of the next entry on the bus 8 (0: last), inquiry data 12.
inline constexpr size_t kBusDataOffset = 4;
inline constexpr size_t kBusDataSize = 8;
inline constexpr size_t kInquiryEntryHeader = 12;
inline constexpr size_t kInquiryLength = 36;
// Capabilities (24 bytes): length 0, maximum transfer length 4, maximum physical pages 8.
inline constexpr size_t kCapabilitiesSize = 24;
inline constexpr size_t kCapabilitiesMaxTransfer = 4;
// Pass-through header (44 bytes): length 0 (16-bit), SCSI status 2, path 3, target 4, lun 5,
// CDB length 6, sense length 7, data direction 8 (0 out, 1 in, 2 none), data length 12,
// time-out 16, data buffer 20 (an address handle), sense offset 24, CDB 28 (16 bytes).
inline constexpr size_t kPassThroughSize = 44;
inline constexpr size_t kPtScsiStatus = 2, kPtPath = 3, kPtTarget = 4, kPtLun = 5;
inline constexpr size_t kPtCdbLength = 6, kPtSenseLength = 7, kPtDataIn = 8;
inline constexpr size_t kPtDataLength = 12, kPtTimeout = 16, kPtDataBuffer = 20;
inline constexpr size_t kPtSenseOffset = 24, kPtCdb = 28;
inline constexpr uint8_t kPtDataOut = 0, kPtDataInDirection = 1, kPtDataNone = 2;
// The name of port n.
std::string ScsiPortName(uint32_t port);

// Bus types.
inline constexpr uint8_t kBusScsi = 1, kBusAtapi = 2, kBusAta = 3, kBus1394 = 4, kBusUsb = 7;

// Plug and play minor functions.
inline constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
inline constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr uint8_t IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
inline constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;

using AddDeviceRoutine = NTSTATUS (*)(DriverObject* driver, DeviceObject* physical_device);
void RegisterLowerFilter(DriverObject* driver, AddDeviceRoutine add_device);
void UnregisterLowerFilter(DriverObject* driver);

// Sends one plug-and-play request to the top of `physical_device`'s stack and waits for it.
NTSTATUS SendPnp(DeviceObject* physical_device, uint8_t minor);
// Sends one SRB (IRP_MJ_SCSI) to `device` and waits for it; the request's status.
NTSTATUS SendSrb(DeviceObject* device, ScsiRequestBlock* srb);

// Whether the running kernel builds plug-and-play device stacks (false on NT 4).
bool PlugAndPlayStacks();

class StoragePort {
 public:
  struct Unit {
    storage::ScsiTarget* target = nullptr;
    uint8_t port = 0, path = 0, target_id = 0, lun = 0;
    uint8_t bus_type = kBusScsi;
    uint8_t device_type = 5;   // the peripheral type the stack reports
    bool removable = true;
    uint32_t max_transfer = 128 * 1024;
  };
  // Loads the port driver "QScsiPort" into the running kernel.
  static NTSTATUS Load();
  static NTSTATUS Unload();
  // Makes the physical device of a drive, adds the lower filters and starts the stack; on
  // NT 4 the unit joins its port's device instead (made with its first unit) and answers the
  // unit's own unnamed device, which only RemoveUnit uses.
  static DeviceObject* AddUnit(const Unit& unit);
  // Removes the drive: the removal goes down its stack, then its device is deleted.
  static void RemoveUnit(DeviceObject* physical_device);
};

}  // namespace platform::ntscsi
