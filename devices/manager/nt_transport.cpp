// Driver operations as buffered device-control requests.
#include "devices/manager/nt_transport.h"

#include "platform/core/bytes.h"
#include "platform/nt/ps.h"

namespace edm {

namespace nt = platform::nt;

// Turns each driver operation into one request to device_, sent through Send, which returns only
// when the request is finished. The operations first look at connected_; once Disconnect has
// cleared it they give a fixed failure answer and the driver is not called, while StartThread
// works regardless. An answer is used only if the request succeeded and returned enough bytes.
// NtDriverLoader opens the device by file name and hands over the file reference, which is
// released here.
NtTransport::~NtTransport() {
  if (file_) nt::ObDereferenceObject(file_);
}

// The event and the status block live on this stack frame, so the function must not return while
// the driver may still write to them.
nt::NTSTATUS NtTransport::Send(uint32_t code, const void* in, uint32_t in_length, void* out,
                               uint32_t out_length, uint64_t* returned) {
  nt::KEvent event(nt::NotificationEvent, false);
  nt::IoStatusBlock iosb;
  nt::Irp* irp = nt::IoBuildDeviceIoControlRequest(code, device_, in, in_length, out, out_length,
                                                   false, &event, &iosb);
  if (!irp) return nt::STATUS_INSUFFICIENT_RESOURCES;
  nt::NTSTATUS status = nt::IoCallDriver(device_, irp);
  if (status == nt::STATUS_PENDING) {
    nt::KeWaitForSingleObject(&event);
    // STATUS_PENDING says nothing about the outcome; the final status is in the block once the
    // event is set.
    status = iosb.Status;
  }
  if (returned) *returned = iosb.Information;
  return status;
}

// The same record is input and output. With fewer than 2 bytes returned, its first u16 would still
// be the caller's own value and not an answer.
uint16_t NtTransport::Install(DRIVER_CONFIG& config) {
  if (!connected_) return OUT_OF_RESOURCE;
  uint64_t n = 0;
  if (!nt::NT_SUCCESS(Send(IOCTL_ZEPI_INSTALL, config.raw, kDriverConfigSize, config.raw,
                           kDriverConfigSize, &n)) ||
      n < 2)
    return BAD_REQUEST;
  return config.api_ver();  // the driver's answer replaced the first u16
}

void NtTransport::Uninstall() {
  if (connected_) Send(IOCTL_ZEPI_UNINSTALL, nullptr, 0, nullptr, 0, nullptr);
}

uint16_t NtTransport::SetMode(uint8_t mode) {
  if (!connected_) return OUT_OF_RESOURCE;
  uint8_t buf[kSetModeOutputSize] = {mode};
  uint64_t n = 0;
  if (!nt::NT_SUCCESS(Send(IOCTL_ZEPI_SET_MODE, buf, 1, buf, sizeof buf, &n)) || n < 2)
    return BAD_REQUEST;
  return platform::Get16(buf, 0);
}

// True means that the driver took the request; finished requests are fetched with DequeueIO.
bool NtTransport::ReqIO(AddrHandle ioreq) {
  if (!connected_) return false;
  uint8_t in[kReqIoInputSize];
  platform::Put32(in, 0, ioreq);
  return nt::NT_SUCCESS(Send(IOCTL_ZEPI_REQ_IO, in, sizeof in, nullptr, 0, nullptr));
}

void NtTransport::AbortIO(uint16_t type) {
  if (!connected_) return;
  uint8_t in[2];
  platform::Put16(in, 0, type);
  Send(IOCTL_ZEPI_ABORT_IO, in, sizeof in, nullptr, 0, nullptr);
}

// One buffer carries the 2-byte wait value in and the 4-byte handle out. 0 stands for no request,
// a failure or a lost connection alike.
AddrHandle NtTransport::DequeueIO(uint16_t wait) {
  if (!connected_) return 0;
  uint8_t buf[kDequeueIoOutputSize] = {};
  platform::Put16(buf, 0, wait);
  uint64_t n = 0;
  if (!nt::NT_SUCCESS(Send(IOCTL_ZEPI_GET_COMPLETED_IO, buf, 2, buf, sizeof buf, &n)) || n < 4)
    return 0;
  return platform::Get32(buf, 0);
}

uint16_t NtTransport::ActiveIOCount() {
  if (!connected_) return 0;
  uint8_t buf[kActiveIoCountOutputSize] = {};
  uint64_t n = 0;
  if (!nt::NT_SUCCESS(Send(IOCTL_ZEPI_ACTIVE_IO_COUNT, nullptr, 0, buf, sizeof buf, &n)) || n < 2)
    return 0;
  return platform::Get16(buf, 0);
}

// The handle is exchanged for a reference to the thread object, which the returned function
// releases, so that function must be called exactly once.
DriverTransport::Join NtTransport::StartThread(std::function<void()> body) {
  nt::HANDLE handle = nullptr;
  if (!nt::NT_SUCCESS(nt::PsCreateSystemThread(&handle, std::move(body)))) return nullptr;
  nt::KThread* thread = nullptr;
  const nt::NTSTATUS status = nt::ObReferenceThreadByHandle(handle, &thread);
  nt::ZwClose(handle);
  if (!nt::NT_SUCCESS(status)) return nullptr;
  return [thread](bool self) {
    // A thread that joins itself must not wait, as it would wait for its own end.
    if (!self) nt::KeWaitForSingleObject(thread);
    nt::ObDereferenceObject(thread);
  };
}

// The answer is preset to MISSING_COMPONENT, which covers both an unknown name and a device that
// cannot be opened; it becomes 0 only together with a transport. Names are compared exactly,
// including case.
std::unique_ptr<DriverTransport> NtDriverLoader::Load(std::string_view file_name, uint16_t* answer) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"HYDMCDB.SYS", "\\Device\\hydmcdb"},
      {"HYDNCDB.SYS", "\\Device\\hydncdb"},
      {"HYDNPPQT.SYS", "\\Device\\hydnppqt"},
      {"HYDNQ117.SYS", "\\Device\\hydnq117"},
  };
  *answer = MISSING_COMPONENT;
  for (const auto& [file, device_name] : kNames) {
    if (file != file_name) continue;
    nt::FileObject* file_object = nullptr;
    nt::DeviceObject* device = nullptr;
    if (!nt::NT_SUCCESS(
            nt::IoGetDeviceObjectPointer(device_name, nt::FILE_ALL_ACCESS, &file_object, &device)))
      return nullptr;
    *answer = 0;
    return std::make_unique<NtTransport>(file_object, device);
  }
  return nullptr;
}

}  // namespace edm
