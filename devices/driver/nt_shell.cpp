// The kernel builds' shared shell.
#include "devices/driver/nt_shell.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace devices::nt_shell {

using namespace platform::nt;
namespace ntscsi = platform::ntscsi;

// Wraps the kernel calls that the driver needs: registry access, synchronous device controls, and
// the handling of IRPs and SCSI request blocks. Registry methods open a key for a single operation
// and close it again, so no handle outlives a call. Control requests enter through
// ControlDispatch, which turns an IRP into a ControlDevice call and completes it with the reply.
// An IRP handed to Complete, PassDown or AnswerSrb must not be touched afterwards.
bool NtRegistry::KeyExists(const std::string& key) {
  HANDLE h;
  if (ZwOpenKey(&h, key) != STATUS_SUCCESS) return false;
  ZwClose(h);
  return true;
}

bool NtRegistry::CreateKey(const std::string& key) {
  HANDLE h;
  if (ZwCreateKey(&h, key) != STATUS_SUCCESS) return false;
  ZwClose(h);
  return true;
}

// A missing key and a missing value both give nullopt.
std::optional<std::vector<uint8_t>> NtRegistry::ReadValue(const std::string& key, const std::string& name) {
  HANDLE h;
  if (ZwOpenKey(&h, key) != STATUS_SUCCESS) return std::nullopt;
  RegValue v;
  NTSTATUS st = ZwQueryValueKey(h, name, &v);
  ZwClose(h);
  if (st != STATUS_SUCCESS) return std::nullopt;
  // Strings under a DeviceMap key are returned as the text RegStringText extracts; other values
  // keep their raw stored bytes.
  if (key.find("DeviceMap") != std::string::npos && (v.type == REG_SZ)) {
    std::string text = RegStringText(v.data);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  return v.data;
}

// The key must already exist, as it is opened and not created. Data is stored as REG_BINARY
// whatever it holds.
bool NtRegistry::WriteValue(const std::string& key, const std::string& name, const std::vector<uint8_t>& data) {
  HANDLE h;
  if (ZwOpenKey(&h, key) != STATUS_SUCCESS) return false;
  NTSTATUS st = ZwSetValueKey(h, name, REG_BINARY, data.data(), static_cast<uint32_t>(data.size()));
  ZwClose(h);
  return st == STATUS_SUCCESS;
}

NTSTATUS SendIoctl(DeviceObject* device, uint32_t code, const void* in, uint32_t in_len, void* out,
                   uint32_t out_len, uint64_t* information) {
  KEvent event(NotificationEvent, false);
  IoStatusBlock iosb;
  Irp* irp = IoBuildDeviceIoControlRequest(code, device, in, in_len, out, out_len, false, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = IoCallDriver(device, irp);
  // The event and status block are on this stack frame, so a pending request must finish before
  // the return; its final status is then in the block.
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    st = iosb.Status;
  }
  if (information) *information = iosb.Information;
  return st;
}

NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
  return status;
}

NTSTATUS PassDown(DeviceObject* lower, Irp* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS ControlDispatch(ControlDevice* ops, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  // The file object's address identifies the opener, so that Cleanup can tell whose requests to
  // end.
  const uintptr_t owner = reinterpret_cast<uintptr_t>(sl->FileObject);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE: case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP: case IRP_MJ_SHUTDOWN: {
      ControlReply r = ops->Cleanup(owner);
      return Complete(irp, static_cast<NTSTATUS>(r.status), 0);
    }
    case IRP_MJ_DEVICE_CONTROL: {
      auto& p = sl->Parameters.DeviceIoControl;
      void* base = irp->SystemBuffer ? irp->SystemBuffer
                   : irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress)
                                     : irp->UserBuffer;
      // Input and output share one buffer, so the span covers the longer of the two: lengths 0 and
      // 5 give 5 bytes. Without a buffer it is empty.
      const size_t size = base ? std::max(p.InputBufferLength, p.OutputBufferLength) : 0;
      ControlReply r = ops->DeviceControl(p.IoControlCode, std::span<uint8_t>(static_cast<uint8_t*>(base), size),
                                          p.InputBufferLength, p.OutputBufferLength,
                                          irp->RequestorMode == UserMode, owner);
      return Complete(irp, static_cast<NTSTATUS>(r.status), r.information);
    }
    default:
      return Complete(irp, irp->SystemBuffer ? STATUS_NOT_IMPLEMENTED : STATUS_UNSUCCESSFUL, 0);
  }
}

// Answers a request block with sense data instead of sending it down. Each field is written only
// if the buffer reaches it; with 18 bytes, byte 7 becomes 11, the number of bytes after it that
// the buffer holds, less itself.
NTSTATUS AnswerSrb(Irp* irp, ntscsi::ScsiRequestBlock* srb, uint8_t key, uint8_t asc, NTSTATUS status) {
  srb->SrbStatus = ntscsi::SRB_STATUS_AUTOSENSE_VALID;
  srb->ScsiStatus = 2;
  auto* s = static_cast<uint8_t*>(srb->SenseInfoBuffer);
  const uint8_t n = srb->SenseInfoBufferLength;
  std::memset(s, 0, n);
  if (n > 0) s[0] = 0x80;
  if (n > 2) s[2] = key;
  if (n > 7) s[7] = static_cast<uint8_t>(n - 7);
  if (n > 12) s[12] = asc;
  return Complete(irp, status, 0);
}

}  // namespace devices::nt_shell
