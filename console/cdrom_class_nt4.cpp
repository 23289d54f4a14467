// The CD-ROM class driver of an NT 4 machine. Without plug and play it finds its drives itself:
// at load it reads the inquiry data of each SCSI port "\Device\ScsiPort<n>" (through the top
// of the port's stack, where a port filter may sit), claims every CD-ROM unit nobody claimed
// (SRB_FUNCTION_CLAIM_DEVICE; the answer names the device to send the unit's requests to) and
// makes a class device "\Device\CdRom<k>" with the drive letter the machine file gives it. The
// class device reads the medium with READ(10) commands, answers its SCSI address and the
// medium checks itself, and sends every command through the CD-ROM class hook, whose
// observers may watch or answer it. Once a second it polls each drive for a media change
// (GET EVENT STATUS NOTIFICATION for the media class, then TEST UNIT READY), as its media-change
// detection does.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <new>
#include <string>
#include <vector>

#include "console/cdrom_class.h"
#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/hook/hook.h"
#include "platform/machine/machine.h"
#include "platform/ntfs/ntfs.h"
#include "platform/ntscsi/storage_stack.h"

namespace console {
namespace {

using namespace platform::nt;
namespace ntscsi = platform::ntscsi;

// Turns requests on a CD-ROM device object into SCSI commands and carries them to the claimed
// unit. CdromClassNt4Entry probes the ports through ClaimPortUnits and AddUnit, then starts a
// thread that runs PollLoop. Dispatch completes each IRP before it returns: Read and DeviceControl
// build the command bytes, Command offers them to the hook, and SendToUnit is the callback that
// reaches the unit. g_mu guards the device list and g_poll_mu the stop flag, and the two are not
// held together. Unload must stop the thread before it takes the devices apart.
constexpr uint32_t kLastPort = 6;
constexpr platform::Millis kPollPeriodMs = 1000;
constexpr uint32_t kInquiryBuffer = 2048;
constexpr uint32_t kBlockSize = 2048;
// Long reads are split: 32 blocks of 2048 bytes make at most 65536 bytes per command.
constexpr uint32_t kMaxBlocksPerRead = 32;
constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800;
constexpr uint32_t IOCTL_CDROM_CHECK_VERIFY = 0x24800;
constexpr uint32_t IOCTL_DISK_CHECK_VERIFY = 0x74800;

// Lives in the raw extension memory of the device object, so AddUnit constructs it in place and
// Unload runs its destructor by hand; the string member makes both necessary.
struct ClassExtension {
  DeviceObject* port_top = nullptr;  // where the claim went (released at unload)
  DeviceObject* unit = nullptr;      // where the unit's requests go
  std::string link;
  // Stays 0 for a unit without a drive letter or whose link could not be made: the class device
  // still exists, but it is not registered with the hook as a drive and PollAll passes it by.
  char letter = 0;
  uint8_t port = 0, path = 0, target = 0, lun = 0;
};

ClassExtension* Ext(DeviceObject* d) { return static_cast<ClassExtension*>(d->DeviceExtension); }

std::mutex g_mu;
// A device enters only once its extension is filled in, so a walk under the lock meets complete
// entries. The length also numbers the next device.
std::vector<DeviceObject*> g_devices;  // guarded by g_mu

// The media-change poller.
std::mutex g_poll_mu;
std::condition_variable g_poll_cv;
bool g_poll_stop = false;  // guarded by g_poll_mu
std::thread g_poller;

// Returns its own copy of the status, because the IRP may no longer exist once IoCompleteRequest
// has run. Callers must not touch the IRP afterwards.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
  return status;
}

// Looks up by target number alone; 0 means there is no current machine or no drive at that
// position.
char LetterOfTarget(uint8_t target) {
  platform::machine::Machine* m = platform::machine::CurrentMachine();
  if (!m || target >= m->config().drives.size()) return 0;
  return m->config().drives[target].letter;
}

// Travels through the hook as the untyped context. The status keeps its initial success unless
// SendToUnit runs, so it speaks of the transport only after a real send.
struct Transfer {
  ClassExtension* e;
  uint32_t length;
  bool out;
  NTSTATUS status = STATUS_SUCCESS;
};

// Carries one command to the unit as an SRB (the hook's send step).
void SendToUnit(void* context, const uint8_t* cdb, uint32_t cdb_length, uint8_t* status,
                uint8_t* sense, uint32_t sense_length, uint8_t* data) {
  auto* t = static_cast<Transfer*>(context);
  ntscsi::ScsiRequestBlock srb;
  srb.PathId = t->e->path;
  srb.TargetId = t->e->target;
  srb.Lun = t->e->lun;
  srb.CdbLength = static_cast<uint8_t>(cdb_length);
  std::memcpy(srb.Cdb, cdb, cdb_length);
  srb.DataBuffer = data;
  // A command without a buffer must announce neither bytes nor a direction, whatever length came
  // with it.
  srb.DataTransferLength = data ? t->length : 0;
  srb.SrbFlags = !data ? 0 : t->out ? ntscsi::SRB_FLAGS_DATA_OUT : ntscsi::SRB_FLAGS_DATA_IN;
  srb.SenseInfoBuffer = sense;
  // The SRB field is one byte wide: without the limit a sense length of 256 would become 0.
  srb.SenseInfoBufferLength = static_cast<uint8_t>(std::min<uint32_t>(sense_length, 255));
  srb.TimeOutValue = 30;
  t->status = ntscsi::SendSrb(t->e->unit, &srb);
  *status = srb.ScsiStatus;
}

// One command through the hook; success when the unit (or an observer) answered GOOD.
bool Command(ClassExtension* e, std::initializer_list<uint8_t> cdb_bytes, uint8_t* data, uint32_t length) {
  // Holds the longest command used here; shorter ones leave zeros behind them, and a list of more
  // than 16 bytes would overrun it.
  uint8_t cdb[16] = {};
  std::copy(cdb_bytes.begin(), cdb_bytes.end(), cdb);
  uint8_t status = 0;
  uint8_t sense[18] = {};
  Transfer t{e, length, false};
  bool answered = platform::hook::PassCommand(e->letter, cdb, static_cast<uint32_t>(cdb_bytes.size()), &status,
                                              sense, sizeof sense, data, SendToUnit, &t);
  // When an observer answered, no SRB outcome counts, only the SCSI status. Otherwise the
  // transport must have succeeded as well, since a failed send can leave the SCSI status at 0.
  if (answered) return status == 0;
  return NT_SUCCESS(t.status) && status == 0;
}

NTSTATUS Read(ClassExtension* e, Irp* irp, IoStackLocation* sl) {
  const uint32_t length = sl->Parameters.Read.Length;
  const int64_t offset = sl->Parameters.Read.ByteOffset;
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  if (length == 0) return Complete(irp, STATUS_SUCCESS);
  // The medium is addressed in whole blocks, so an offset of 1000 or a length of 3000 is refused
  // rather than rounded.
  if (!out || offset < 0 || offset % kBlockSize != 0 || length % kBlockSize != 0)
    return Complete(irp, STATUS_INVALID_PARAMETER);
  uint32_t lba = static_cast<uint32_t>(offset / kBlockSize);
  uint32_t blocks = length / kBlockSize;
  uint32_t done = 0;
  // Example: offset 133120 and length 163840 give block 65 and 80 blocks, read as 32 at 65, 32 at
  // 97 and 16 at 129. If the third command fails, the IRP reports the 131072 bytes already read.
  while (done < blocks) {
    uint32_t n = std::min(blocks - done, kMaxBlocksPerRead);
    uint32_t at = lba + done;
    // READ(10) wants its numbers high byte first: the block address in bytes 2 to 5, the count in
    // bytes 7 and 8.
    if (!Command(e,
                 {0x28, 0, static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16),
                  static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), 0, static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n), 0},
                 out + uint64_t{done} * kBlockSize, n * kBlockSize))
      return Complete(irp, STATUS_DEVICE_NOT_READY, uint64_t{done} * kBlockSize);
    done += n;
  }
  return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS DeviceControl(ClassExtension* e, Irp* irp, IoStackLocation* sl) {
  auto& p = sl->Parameters.DeviceIoControl;
  auto* b = static_cast<uint8_t*>(irp->SystemBuffer);
  switch (p.IoControlCode) {
    case ntscsi::IOCTL_SCSI_GET_ADDRESS:
      if (!b || p.OutputBufferLength < ntscsi::kScsiAddressSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      // The answer starts with its own size as a 32-bit value; the four address bytes follow at
      // offset 4.
      platform::Put32(b, 0, ntscsi::kScsiAddressSize);
      b[4] = e->port, b[5] = e->path, b[6] = e->target, b[7] = e->lun;
      return Complete(irp, STATUS_SUCCESS, ntscsi::kScsiAddressSize);
    case IOCTL_CDROM_GET_LAST_SESSION:
      if (!b || p.OutputBufferLength < kLastSessionDataSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      if (!Command(e, {0x43, 0, 1, 0, 0, 0, 0, 0, kLastSessionDataSize, 0}, b, kLastSessionDataSize))
        return Complete(irp, STATUS_IO_DEVICE_ERROR);
      return Complete(irp, STATUS_SUCCESS, kLastSessionDataSize);
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_DISK_CHECK_VERIFY:
      // TEST UNIT READY moves no data, and a failure of whatever kind is reported as a missing
      // medium.
      return Complete(irp, Command(e, {0, 0, 0, 0, 0, 0}, nullptr, 0) ? STATUS_SUCCESS : STATUS_NO_MEDIA_IN_DEVICE);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS Dispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
      return Read(Ext(device), irp, sl);
    case IRP_MJ_DEVICE_CONTROL:
      return DeviceControl(Ext(device), irp, sl);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS SendIoctl(DeviceObject* to, uint32_t code, void* out, uint32_t out_length) {
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoBuildDeviceIoControlRequest(code, to, nullptr, 0, out, out_length, false, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = IoCallDriver(to, irp);
  // The event and status block live on this stack frame, so a pending request must be waited for
  // before returning.
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  return st;
}

void AddUnit(DriverObject* driver, uint8_t port, DeviceObject* port_top, const uint8_t* entry) {
  ntscsi::ScsiRequestBlock claim;
  claim.Function = ntscsi::SRB_FUNCTION_CLAIM_DEVICE;
  claim.PathId = entry[0];
  claim.TargetId = entry[1];
  claim.Lun = entry[2];
  // A refused claim means the unit is not ours; without a device in the answer there is nowhere to
  // send requests.
  if (!NT_SUCCESS(ntscsi::SendSrb(port_top, &claim)) || !claim.DataBuffer) return;
  auto* unit = static_cast<DeviceObject*>(claim.DataBuffer);
  std::string name;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // Numbers follow the list, so the first device is CdRom0, and a unit that fails to get a
    // device uses up no number.
    name = "\\Device\\CdRom" + std::to_string(g_devices.size());
  }
  DeviceObject* device = nullptr;
  if (IoCreateDevice(driver, sizeof(ClassExtension), name, FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, false,
                     &device) != STATUS_SUCCESS)
    return;
  auto* e = new (device->DeviceExtension) ClassExtension;
  e->port_top = port_top;
  e->unit = unit;
  e->port = port, e->path = entry[0], e->target = entry[1], e->lun = entry[2];
  // One stack location more than the unit's device needs, for this driver's own place above it.
  device->StackSize = static_cast<int8_t>(unit->StackSize + 1);
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  if (char letter = LetterOfTarget(e->target)) {
    std::string link = std::string("\\??\\") + letter + ":";
    // Link, letter and hook registration go together: if the link fails, Unload finds nothing to
    // undo for them.
    if (IoCreateSymbolicLink(link, name) == STATUS_SUCCESS) {
      e->link = link;
      e->letter = letter;
      platform::hook::AddHookedDrive(letter, device, e->port, e->path, e->target, e->lun);
    }
  }
  std::lock_guard<std::mutex> l(g_mu);
  g_devices.push_back(device);
}

void ClaimPortUnits(DriverObject* driver, uint32_t port) {
  DeviceObject* named = nullptr;
  std::string rest;
  if (ObReferenceDeviceByName(ntscsi::ScsiPortName(port), &named, &rest) != STATUS_SUCCESS) return;
  DeviceObject* top = IoGetAttachedDevice(named);
  std::vector<uint8_t> data(kInquiryBuffer);
  if (NT_SUCCESS(SendIoctl(top, ntscsi::IOCTL_SCSI_GET_INQUIRY_DATA, data.data(), kInquiryBuffer))) {
    const uint8_t buses = data[0];
    for (uint8_t bus = 0; bus < buses; ++bus) {
      size_t bus_at = ntscsi::kBusDataOffset + bus * ntscsi::kBusDataSize;
      if (bus_at + ntscsi::kBusDataSize > data.size()) break;
      uint32_t at = platform::Get32(data.data(), bus_at + 4);
      // Each bus record holds the offset of its first entry, and each entry the offset of the next
      // at byte 8; 0 ends the chain. The guard stops a chain that loops back on itself after 64
      // entries.
      for (int guard = 0; at != 0 && guard < 64; ++guard) {
        if (at + ntscsi::kInquiryEntryHeader + ntscsi::kInquiryLength > data.size()) break;
        const uint8_t* entry = data.data() + at;
        const uint8_t peripheral = entry[ntscsi::kInquiryEntryHeader] & 0x1F;
        // The low five bits of the first inquiry byte are the device type, 5 for CD-ROM; a nonzero
        // byte 3 marks a unit already claimed.
        if (peripheral == 5 && entry[3] == 0) AddUnit(driver, static_cast<uint8_t>(port), top, entry);
        at = platform::Get32(entry, 8);
      }
    }
  }
  ObDereferenceObject(named);
}

// One media-change poll of every drive with a letter.
void PollAll() {
  std::lock_guard<std::mutex> l(g_mu);
  for (DeviceObject* device : g_devices) {
    ClassExtension* e = Ext(device);
    if (!e->letter) continue;
    uint8_t event[8] = {};
    // Both answers are dropped: the commands are sent for their passage through the hook and the
    // unit. The holding of g_mu keeps Unload from freeing a device meanwhile.
    Command(e, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, sizeof event, 0}, event, sizeof event);
    Command(e, {0, 0, 0, 0, 0, 0}, nullptr, 0);
  }
}

void PollLoop() {
  std::unique_lock<std::mutex> lock(g_poll_mu);
  platform::Clock& clock = platform::CurrentClock();
  while (!clock.WaitUntil(lock, g_poll_cv, clock.Now() + kPollPeriodMs, [] { return g_poll_stop; })) {
    // Unlocked during the poll, so StopPolling can set the flag without waiting for slow commands;
    // it is seen at the next wait.
    lock.unlock();
    PollAll();
    lock.lock();
  }
}

void StopPolling() {
  {
    std::lock_guard<std::mutex> l(g_poll_mu);
    g_poll_stop = true;
  }
  g_poll_cv.notify_all();
  // Waits for a poll in progress, so a caller that held g_mu would deadlock with PollAll. Harmless
  // when no thread runs.
  if (g_poller.joinable()) g_poller.join();
}

void Unload(DriverObject*) {
  StopPolling();
  std::vector<DeviceObject*> devices;
  {
    std::lock_guard<std::mutex> l(g_mu);
    devices.swap(g_devices);
  }
  // Taken down in reverse order of creation. The hook and the link go first, so no new command
  // arrives by letter while the extension is destroyed.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    DeviceObject* device = *it;
    ClassExtension* e = Ext(device);
    if (e->letter) platform::hook::RemoveHookedDrive(e->letter);
    if (!e->link.empty()) IoDeleteSymbolicLink(e->link);
    ntscsi::ScsiRequestBlock release;
    release.Function = ntscsi::SRB_FUNCTION_RELEASE_DEVICE;
    release.PathId = e->path, release.TargetId = e->target, release.Lun = e->lun;
    ntscsi::SendSrb(e->unit, &release);
    e->~ClassExtension();
    IoDeleteDevice(device);
  }
}

}  // namespace

NTSTATUS CdromClassNt4Entry(DriverObject* driver, const std::string&) {
  for (int mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj) driver->MajorFunction[mj] = Dispatch;
  driver->DriverUnload = Unload;
  for (uint32_t port = 0; port <= kLastPort; ++port) ClaimPortUnits(driver, port);
  StopPolling();  // the poller of an earlier boot that was never unloaded
  {
    std::lock_guard<std::mutex> l(g_poll_mu);
    g_poll_stop = false;
  }
  // Assigning to a std::thread that is still joinable ends the process, so the old one must be
  // joined first; the flag must be cleared too, or the new loop would quit at once.
  g_poller = std::thread(PollLoop);
  return STATUS_SUCCESS;
}

void PollCdromMediaNt4() { PollAll(); }

}  // namespace console
