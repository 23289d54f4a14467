// The CD-ROM class stand-in: class devices and their drive-letter links.
#include "console/cdrom_class.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/machine/machine.h"
#include "platform/ntfs/fsrtl.h"
#include "platform/ntscsi/storage_stack.h"

namespace console {
namespace {

using namespace platform::nt;
namespace ntscsi = platform::ntscsi;

// Lives in the device's extension memory: AddDevice constructs it in place, and RemoveClassDevice
// runs its destructor before the device is deleted, which the string member needs.
struct ClassExtension {
  DeviceObject* lower = nullptr;
  std::string link;  // "\??\X:", or empty when the drive has no letter
  char letter = 0;
  uint8_t address[4] = {};  // port, path, target, lun
};

ClassExtension* Ext(DeviceObject* d) { return static_cast<ClassExtension*>(d->DeviceExtension); }

// Not recursive, so it must be released before RemoveClassDevice is called, which takes it itself.
std::mutex g_mu;
std::vector<DeviceObject*> g_devices;  // guarded by g_mu
int g_next_number = 0;                 // guarded by g_mu

// Ends a request that moved no data. The status is returned from the parameter because the request
// may no longer be touched once it is completed.
NTSTATUS Complete(Irp* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp);
  return status;
}

constexpr uint32_t kBlockSize = 2048;
// With 2048-byte blocks one command moves at most 65536 bytes.
constexpr uint32_t kBlocksPerCommand = 32;

// One command with a data-in phase through the stack below; a unit attention (a medium that
// has just arrived) is answered by asking again.
NTSTATUS SendCdb(DeviceObject* lower, const uint8_t (&cdb)[10], void* data, uint32_t length) {
  NTSTATUS status = STATUS_IO_DEVICE_ERROR;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The request block and sense buffer are made anew for each attempt, so sense data from an
    // earlier one can't cause another retry.
    ntscsi::ScsiRequestBlock srb;
    uint8_t sense[18] = {};
    std::copy(std::begin(cdb), std::end(cdb), srb.Cdb);
    srb.CdbLength = sizeof cdb;
    srb.SrbFlags = ntscsi::SRB_FLAGS_DATA_IN;
    srb.DataBuffer = data;
    srb.DataTransferLength = length;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof sense;
    srb.TimeOutValue = 30;
    status = ntscsi::SendSrb(lower, &srb);
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
    // A shorter transfer doesn't count as success even when the status is good; after the loop it
    // becomes STATUS_IO_DEVICE_ERROR, so callers can rely on a full buffer.
    if (NT_SUCCESS(status) && srb.DataTransferLength == length) return STATUS_SUCCESS;
    // The low four bits of sense byte 2 are the sense key, and 6 is unit attention. Any other key,
    // or sense left at zero, ends the attempts.
    if ((sense[2] & 0x0F) != 6) break;
  }
  return NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status;
}

// A read of whole blocks of the medium, as the file systems above a CD-ROM ask for it.
NTSTATUS ReadBlocks(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  const int64_t offset = sl->Parameters.Read.ByteOffset;
  const uint32_t length = sl->Parameters.Read.Length;
  auto* buffer = static_cast<uint8_t*>(IrpBuffer(irp));
  // Offset and length must be multiples of 2048. A length of zero passes without a buffer, sends
  // no command and succeeds with 0 bytes.
  if (offset < 0 || offset % kBlockSize != 0 || length % kBlockSize != 0 || (length && !buffer))
    return Complete(irp, STATUS_INVALID_PARAMETER);
  uint64_t block = static_cast<uint64_t>(offset) / kBlockSize;
  uint32_t done = 0;
  while (done < length) {
    // A read of 102400 bytes is 50 blocks and goes out as one command of 32 and one of 18.
    uint32_t blocks = std::min((length - done) / kBlockSize, kBlocksPerCommand);
    // READ(10) carries a 32-bit block address; a larger number would be cut off and read the wrong
    // place.
    if (block > 0xFFFFFFFFull) return Complete(irp, STATUS_INVALID_PARAMETER);
    uint8_t cdb[10] = {0x28};  // READ(10)
    platform::PutBe32(cdb, 2, static_cast<uint32_t>(block));
    cdb[7] = static_cast<uint8_t>(blocks >> 8);
    cdb[8] = static_cast<uint8_t>(blocks);
    NTSTATUS status = SendCdb(Ext(device)->lower, cdb, buffer + done, blocks * kBlockSize);
    if (!NT_SUCCESS(status)) {
      irp->IoStatus.Status = status;
      // Reports the bytes of the commands that succeeded before this one.
      irp->IoStatus.Information = done;
      IoCompleteRequest(irp);
      return status;
    }
    done += blocks * kBlockSize;
    block += blocks;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = done;
  IoCompleteRequest(irp);
  return STATUS_SUCCESS;
}

// Where the last session starts: READ TOC's session information answers exactly the record the
// device control returns.
NTSTATUS LastSession(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->Parameters.DeviceIoControl.OutputBufferLength < kLastSessionDataSize || !irp->SystemBuffer)
    return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  uint8_t cdb[10] = {0x43, 0, 1};  // READ TOC, format 1
  cdb[8] = kLastSessionDataSize;
  // The answer lands straight in the system buffer, and the Information count below decides how
  // much of it is returned to the caller.
  NTSTATUS status = SendCdb(Ext(device)->lower, cdb, irp->SystemBuffer, kLastSessionDataSize);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? kLastSessionDataSize : 0;
  IoCompleteRequest(irp);
  return status;
}

void RemoveClassDevice(DeviceObject* device) {
  {
    // Off the list first, so the loop in Unload comes to an end. The lock covers only the list,
    // not the calls that take the device apart.
    std::lock_guard<std::mutex> l(g_mu);
    std::erase(g_devices, device);
  }
  ClassExtension* e = Ext(device);
  if (!e->link.empty()) IoDeleteSymbolicLink(e->link);
  IoDetachDevice(e->lower);
  e->~ClassExtension();
  IoDeleteDevice(device);
}

// Entry point for every major function. What isn't answered here goes to the lower device with its
// stack location unchanged.
NTSTATUS Dispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
      return ReadBlocks(device, irp);
    case IRP_MJ_DEVICE_CONTROL:
      if (sl->Parameters.DeviceIoControl.IoControlCode == IOCTL_CDROM_GET_LAST_SESSION)
        return LastSession(device, irp);
      break;
    case IRP_MJ_PNP:
      if (sl->MinorFunction == ntscsi::IRP_MN_REMOVE_DEVICE) {
        // Fetched before the removal, which destroys the extension holding it; the request must
        // still travel down to the drivers below.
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
  // Target 0 is the first drive in the configuration, target 1 the second; a target past the end
  // has no letter.
  platform::machine::Machine* m = platform::machine::CurrentMachine();
  if (!m || target >= m->config().drives.size()) return 0;
  return m->config().drives[target].letter;
}

// Called for each device offered to the filter. Devices that aren't CD-ROMs, and those it can't
// attach to, are left alone with a success status.
NTSTATUS AddDevice(DriverObject* driver, DeviceObject* pdo) {
  if (pdo->DeviceType != FILE_DEVICE_CD_ROM) return STATUS_SUCCESS;
  std::string name;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // The number is used up even if the device can't be created, so names don't repeat until
    // Unload resets the count.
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
    // The event, status block and address buffer are on this stack, so the function must not go on
    // before the request has finished.
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  // The address record starts with a four-byte length; port, path, target and lun follow in bytes
  // 4 to 7, so byte 6 is the target.
  const char letter = st == STATUS_SUCCESS ? LetterOfTarget(address[6]) : 0;
  if (letter != 0) {
    std::string link = std::string("\\??\\") + letter + ":";
    // If the link can't be made the device stays in place without a letter, and the empty link
    // tells RemoveClassDevice there is nothing to delete.
    if (IoCreateSymbolicLink(link, name) == STATUS_SUCCESS) {
      e->link = link;
      e->letter = letter;
      std::copy(address + 4, address + 8, e->address);
    }
  }
  // Requests are passed down as they are, so their buffers must be prepared the way the lower
  // device expects.
  device->Flags |= e->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  std::lock_guard<std::mutex> l(g_mu);
  g_devices.push_back(device);
  return STATUS_SUCCESS;
}

void Unload(DriverObject* driver) {
  // Unregistered first, so that no device is added while the loop empties the list.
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
  // Every slot is filled, so functions this driver doesn't handle still reach Dispatch and are
  // forwarded.
  for (int mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj) driver->MajorFunction[mj] = Dispatch;
  driver->DriverUnload = Unload;
  // Registered after the device driver's filter, so the class device sits on top of it.
  ntscsi::RegisterLowerFilter(driver, AddDevice);
  return STATUS_SUCCESS;
}

}  // namespace console
