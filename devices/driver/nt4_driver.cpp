// hydncdb on the kernel stand-in's NT 4 personality.
#include "devices/driver/nt4_driver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "devices/driver/control_device.h"
#include "devices/driver/nt_shell.h"
#include "devices/driver/transport_status.h"
#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "platform/ntscsi/storage_stack.h"

namespace devices {

using namespace platform::nt;
namespace ntscsi = platform::ntscsi;
using nt_shell::Complete;
using nt_shell::SendIoctl;

namespace {

// The product stamp carried in the driver image.
[[maybe_unused]] const char kVersionStamp[] = "\r\nPROD:ZEPI VER:3.22.08a\r\n";

// Thirty hours: 108000 / 3600.
constexpr uint32_t kSrbTimeoutSeconds = 108000;
constexpr uint32_t kInquiryBufferSize = 2048;
// Largest transfer, in bytes, that Send copies through its own stack buffer.
constexpr uint32_t kBounceSize = 384;
// The sense area takes bytes 48 to 73 of the 76-byte pass-through buffer, so a longer sense length
// needs a larger buffer too.
constexpr size_t kSenseOffset = 48;
constexpr uint8_t kSenseLength = 26;
constexpr size_t kPassThroughBuffer = 76;
constexpr uint32_t kSynchronize = 0x00100000;
constexpr uint32_t kFileShareRead = 0x00000001;
constexpr uint32_t kNetworkFileSystemType = 0x14;

// The origin fills the high byte, the second argument sits from bit 6 up and the code below it.
// This value and the next share a code and differ only in that middle part, 0x40 against 0x80.
constexpr DevStatus kEnumerationEnd = MakeStatus(0x41, 1, kNoDrive);  // 0x4155
constexpr DevStatus kNoPortDevice = MakeStatus(0x41, 2, kNoDrive);    // 0x4195
constexpr DevStatus kDriveErrorStatus = MakeStatus(kOriginTransport, 1, kDriveError);  // 0x214E
constexpr DevStatus kTooLong = MakeStatus(kOriginTransport, 1, kNoDmaBuffer);  // 0x215D
constexpr DevStatus kNotSupported = MakeStatus(kOriginTransport, 1, kInvalidCommand);  // 0x2160

// A port filter device's extension: the number of the port it sits on.
struct FilterExtension {
  uint8_t port = 0;
};

// Valid only for filter devices: the control device is created with no extension, so its pointer
// must not come here.
uint8_t PortOf(DeviceObject* filter) { return static_cast<FilterExtension*>(filter->DeviceExtension)->port; }

// One attachment, as Unload has to undo it. The port member can differ from named, because
// attaching puts the filter on top of whatever already sits above the named device.
struct PortFilter {
  DeviceObject* filter = nullptr;
  DeviceObject* port = nullptr;  // the device the filter is attached to
  DeviceObject* named = nullptr;  // the port's named device, referenced while attached
};

// One SCSI address: port, path, target, lun.
using Address = std::array<uint8_t, 4>;

// Serves two phases that share current_. The walk opens one port after another and reads drive
// addresses from its inquiry data; Open runs that walk to find a drive, then keeps the device
// below the port's filter in claimed_, to which Send issues commands.
class Nt4Transport final : public Transport {
 public:
  DevStatus Start() override { return 0; }
  void Stop() override {
    Close();
    ClosePort();
  }
  DevStatus FirstDevice(DeviceIdentity* out) override {
    // Pretending that a port before port 0 has just ended makes NextDevice start by opening port
    // 0.
    ended_ = true;
    port_ = -1;
    return NextDevice(out);
  }
  DevStatus NextDevice(DeviceIdentity* out) override;
  DevStatus Open(const std::string& vendor, const std::string& product, uint8_t target) override;
  void Close() override;
  DevStatus DrivePath(uint16_t index, uint8_t peripheral_type, std::string* out) override;
  TransportResult Execute(const Cdb& cdb, std::span<uint8_t> data) override;

 private:
  bool OpenPort(uint32_t number);
  void ClosePort();
  // The next inquiry-data entry of the open port, or false at the port's end.
  bool NextEntry(Address* address, const uint8_t** inquiry, uint32_t* inquiry_length);
  TransportResult Send(const Cdb& cdb, std::span<uint8_t> data);
  TransportResult ModeSense10(const Cdb& cdb, std::span<uint8_t> data);

  // The walk over the ports.
  int32_t port_ = -1;
  // True when no port is being walked, so the next step is to open the following one.
  bool ended_ = true;
  // Holds the reference that keeps port_device_ usable; the device pointer has none of its own.
  FileObject* port_file_ = nullptr;
  DeviceObject* port_device_ = nullptr;
  // NextEntry hands out pointers into this buffer, which stay meaningful only until the next
  // OpenPort refills it.
  std::array<uint8_t, kInquiryBufferSize> inquiry_{};
  uint32_t port_max_transfer_ = 0;
  // entry_ is a byte offset into inquiry_, with 0 meaning that the bus has no further entries.
  uint32_t buses_ = 0, bus_ = 0, entry_ = 0;
  // The current device: the one enumerated last, or the claimed one.
  Address current_{};
  bool have_current_ = false;
  bool no_standard_ = false;
  uint32_t max_transfer_ = 0;
  // The port device of the claimed drive.
  DeviceObject* claimed_ = nullptr;
  bool cdrom_ = false;
};

// Everything the loaded driver owns. The core holds pointers to transport and registry, and
// control_ops one to the core, so members are declared in that order and destroyed in reverse.
struct State {
  DriverObject* driver = nullptr;
  DeviceObject* control = nullptr;
  // Guards filters only. It is not recursive, so code that holds it must not call PortDevice or
  // LowerOf.
  std::mutex filter_mu;
  std::vector<PortFilter> filters;  // in port order
  // While set, FilterScsi turns away other callers' commands to owned_address.
  bool owned = false;
  Address owned_address{};
  nt_shell::NtRegistry registry;
  Nt4Transport transport;
  std::unique_ptr<Driver> core;
  std::unique_ptr<ControlDevice> control_ops;

  // The device a filter of `port` is attached to, or null.
  DeviceObject* PortDevice(uint8_t port) {
    // Null means the port has no filter, which Open reports as kNoPortDevice.
    std::lock_guard<std::mutex> l(filter_mu);
    for (const PortFilter& f : filters)
      if (PortOf(f.filter) == port) return f.port;
    return nullptr;
  }
};
State* g_state = nullptr;

// ---- Transport ------------------------------------------------------------------------------

bool Nt4Transport::OpenPort(uint32_t number) {
  if (IoGetDeviceObjectPointer(ntscsi::ScsiPortName(number), FILE_ALL_ACCESS, &port_file_, &port_device_) !=
      STATUS_SUCCESS) {
    port_file_ = nullptr;
    port_device_ = nullptr;
    return false;
  }
  uint8_t caps[ntscsi::kCapabilitiesSize] = {};
  // Clearing first means that bytes the port does not fill read as zero, which ends a bus's chain,
  // instead of as entries left from the previous port.
  inquiry_.fill(0);
  if (SendIoctl(port_device_, ntscsi::IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, inquiry_.data(),
                kInquiryBufferSize) != STATUS_SUCCESS ||
      SendIoctl(port_device_, ntscsi::IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, caps, sizeof caps) !=
          STATUS_SUCCESS) {
    // Both answers are required; a port that fails either is released here and passed over by
    // NextDevice.
    ClosePort();
    return false;
  }
  port_max_transfer_ = platform::Get32(caps, ntscsi::kCapabilitiesMaxTransfer);
  // The counts and offsets come from the port: each is checked before it is followed.
  buses_ = std::min<uint32_t>(inquiry_[0], (kInquiryBufferSize - ntscsi::kBusDataOffset) / ntscsi::kBusDataSize);
  bus_ = 0;
  entry_ = buses_ ? platform::Get32(inquiry_.data(), ntscsi::kBusDataOffset + 4) : 0;
  return true;
}

void Nt4Transport::ClosePort() {
  // The null test lets Stop, Open and NextDevice call this whether or not a port is open.
  if (port_file_) ObDereferenceObject(port_file_);
  port_file_ = nullptr;
  port_device_ = nullptr;
}

// Follows the chain of entries of one bus, then moves on to the next bus. The entry position is
// advanced before returning, so the call after this one resumes behind the entry just delivered.
bool Nt4Transport::NextEntry(Address* address, const uint8_t** inquiry, uint32_t* inquiry_length) {
  for (;;) {
    if (bus_ >= buses_) return false;
    const uint32_t e = entry_;
    // The upper bound leaves room for a whole entry header, so the reads of p below stay in the
    // buffer and the length calculation cannot go below zero.
    if (e == 0 || e > kInquiryBufferSize - ntscsi::kInquiryEntryHeader) {
      // This bus has no (further) entries.
      if (++bus_ < buses_)
        entry_ = platform::Get32(inquiry_.data(), ntscsi::kBusDataOffset + bus_ * ntscsi::kBusDataSize + 4);
      continue;
    }
    const uint8_t* p = inquiry_.data() + e;
    uint32_t length = std::min<uint32_t>(platform::Get32(p, 4), kInquiryBufferSize - e - ntscsi::kInquiryEntryHeader);
    const uint32_t next = platform::Get32(p, 8);
    // A chain that does not move forward ends here, so a malformed answer cannot loop.
    entry_ = next > e ? next : 0;
    *address = {static_cast<uint8_t>(port_), p[0], p[1], p[2]};
    *inquiry = p + ntscsi::kInquiryEntryHeader;
    *inquiry_length = length;
    return true;
  }
}

// Loops until it has a device or runs out of ports. A port that cannot be opened, or has no
// entries left, leads to the next one, so gaps in the port numbers do not end the walk.
DevStatus Nt4Transport::NextDevice(DeviceIdentity* out) {
  for (;;) {
    if (ended_) {
      ClosePort();
      ++port_;
      if (port_ > static_cast<int32_t>(kNt4LastPort)) {
        // Pinning the number here makes repeated calls after the end return the same status
        // without the counter growing.
        port_ = static_cast<int32_t>(kNt4LastPort) + 1;
        return kEnumerationEnd;
      }
      if (!OpenPort(static_cast<uint32_t>(port_))) continue;
      ended_ = false;
    }
    Address a;
    const uint8_t* q;
    uint32_t n;
    if (!NextEntry(&a, &q, &n)) {
      ended_ = true;
      continue;
    }
    std::vector<uint8_t> bytes(q, q + n);
    // A short or empty entry is padded with zeros to 36 bytes, so the standard fields and the
    // bytes tested for no_standard_ below exist.
    bytes.resize(std::max<size_t>(bytes.size(), 36));
    InquiryReply reply = ParseInquiry(bytes);
    *out = DeviceIdentity{};
    out->port = a[0];
    out->path = 0xFFFF;  // the NT 4 build reports no path
    out->target = a[2];
    out->lun = a[3];
    out->peripheral_type = reply.peripheral_type;
    out->vendor = reply.vendor;
    out->product = reply.product;
    out->revision = reply.revision;
    out->removable_and_version = reply.removable_and_version();
    // Open depends on this: when its loop stops at a match, current_ already holds that drive's
    // address.
    current_ = a;
    have_current_ = true;
    // Kept apart from the port's value because Send needs the limit after the port has been
    // closed.
    max_transfer_ = port_max_transfer_;
    // True for device type 0 that claims no standard version and has the top four bits of byte 3
    // clear. ModeSense10 uses it to decide whether the 6-byte fallback applies.
    no_standard_ = bytes[0] == 0 && bytes[2] == 0 && bytes[3] <= 15;
    return 0;
  }
}

// Looks the drive up by a fresh walk instead of a remembered address. The port is not compared, so
// of two equal drives with the same target the first in port order is taken.
DevStatus Nt4Transport::Open(const std::string& vendor, const std::string& product, uint8_t target) {
  Close();
  DeviceIdentity d;
  DevStatus st = FirstDevice(&d);
  for (; !Failed(st); st = NextDevice(&d)) {
    if (d.vendor == vendor && d.product == product && d.target == target) break;
  }
  if (Failed(st)) {
    // The walk may have left another drive's address in current_; clearing this stops DrivePath
    // from using it.
    have_current_ = false;
    return st;
  }
  ClosePort();
  // A NextDevice after this goes on to the following port instead of reading from the one just
  // closed.
  ended_ = true;
  // Caller mode 2 takes the drive exclusively: until Close, FilterScsi answers other requests to
  // this address with no medium.
  if (g_state->control_ops && g_state->control_ops->caller_mode() == 2) {
    g_state->owned = true;
    g_state->owned_address = current_;
  }
  // Commands go to the device below the filter, so the driver's own requests are not caught by the
  // ownership test in FilterScsi.
  claimed_ = g_state->PortDevice(current_[0]);
  if (!claimed_) return kNoPortDevice;
  cdrom_ = d.peripheral_type == 5;
  return 0;
}

void Nt4Transport::Close() {
  // Uses g_state, so a Stop must come before the state is deleted. current_ is kept, so DrivePath
  // can still answer for a drive after it has been closed.
  g_state->owned = false;
  claimed_ = nullptr;
}

// The letters under which the current drive is reachable: each "\??\X:" link is opened and the
// device it leads to asked for its SCSI address.
DevStatus Nt4Transport::DrivePath(uint16_t index, uint8_t peripheral_type, std::string* out) {
  // An empty string with status 0 means there is no such path; callers cannot tell the reasons
  // apart by status.
  out->clear();
  if (peripheral_type == 1 || !have_current_) return 0;
  // Device types 4 and 5 have one path at most, while other types may be reachable under several
  // letters.
  if ((peripheral_type == 4 || peripheral_type == 5) && index != 0) return 0;
  uint16_t found = 0;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    const std::string name = std::string("\\??\\") + letter + ":";
    FileObject* file = nullptr;
    if (IoCreateFile(name, kSynchronize, kFileShareRead, FILE_SYNCHRONOUS_IO_NONALERT, KernelMode, &file) !=
        STATUS_SUCCESS)
      continue;
    DeviceObject* device = IoGetRelatedDeviceObject(file);
    uint8_t address[ntscsi::kScsiAddressSize] = {};
    // Network volumes are left out before they are sent a SCSI request. The address structure
    // begins with a 4-byte length, so port, path, target and lun start at offset 4, in the order
    // of Address.
    const bool same = device && device->DeviceType != kNetworkFileSystemType &&
                      SendIoctl(device, ntscsi::IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address, sizeof address) ==
                          STATUS_SUCCESS &&
                      std::equal(current_.begin(), current_.end(), address + 4);
    IoCloseFile(file);
    if (same && found++ == index) {
      *out = std::string(1, letter) + ":\\";
      break;
    }
  }
  return 0;
}

// Sends one command as a direct pass-through request and folds the port's status and the drive's
// SCSI status into one result. Refusals for size or a missing claim come back before anything is
// sent.
TransportResult Nt4Transport::Send(const Cdb& c, std::span<uint8_t> data) {
  if (data.size() > max_transfer_) return {kTooLong};
  if (!claimed_) return {MakeStatus(kOriginTransport, 0, kNoDrive)};
  // Short data travels through a buffer of the driver's own.
  std::array<uint8_t, kBounceSize> bounce{};
  // Covers 1 to 384 bytes; 385 and more go straight to the caller's memory.
  const bool bounced = !data.empty() && data.size() <= kBounceSize;
  if (bounced) std::copy(data.begin(), data.end(), bounce.begin());
  void* buffer = bounced ? bounce.data() : data.data();
  // The request has only a 32-bit field for the buffer, so it carries a handle. The registration
  // lasts until Send returns and thus covers the whole request.
  platform::ScopedAddress handle(data.empty() ? nullptr : buffer, data.size());
  uint8_t pt[kPassThroughBuffer] = {};
  platform::Put16(pt, 0, ntscsi::kPassThroughSize);
  pt[ntscsi::kPtPath] = current_[1];
  pt[ntscsi::kPtTarget] = current_[2];
  pt[ntscsi::kPtLun] = current_[3];
  pt[ntscsi::kPtCdbLength] = c.len;
  pt[ntscsi::kPtSenseLength] = kSenseLength;
  // A command without data counts as inbound; its length and buffer are zero.
  pt[ntscsi::kPtDataIn] = c.dir == DataDir::kOut ? ntscsi::kPtDataOut : ntscsi::kPtDataInDirection;
  platform::Put32(pt, ntscsi::kPtDataLength, static_cast<uint32_t>(data.size()));
  platform::Put32(pt, ntscsi::kPtTimeout, kSrbTimeoutSeconds);
  platform::Put32(pt, ntscsi::kPtDataBuffer, data.empty() ? 0 : handle.handle());
  platform::Put32(pt, ntscsi::kPtSenseOffset, kSenseOffset);
  std::memcpy(pt + ntscsi::kPtCdb, c.b.data(), std::min<size_t>(c.len, 16));
  // The same buffer serves as input and output, so the SCSI status and the sense bytes are read
  // back from pt.
  NTSTATUS st = SendIoctl(claimed_, ntscsi::IOCTL_SCSI_PASS_THROUGH_DIRECT, pt, sizeof pt, pt, sizeof pt);
  // Runs whatever the outcome. Because the bounce buffer was loaded with the caller's bytes, those
  // the device left untouched return unchanged.
  if (bounced) std::copy_n(bounce.begin(), data.size(), data.begin());
  TransportResult r;
  r.scsi_status = pt[ntscsi::kPtScsiStatus];
  if (st != STATUS_SUCCESS) r.status = MapNtStatus(kOriginTransport, static_cast<uint32_t>(st));
  // A port that is not ready is presented as a drive reporting busy, SCSI status 8, and so also
  // passes through the sense copy below.
  if (CodeOf(r.status) == kNotReady) {
    r.status = kDriveErrorStatus;
    r.scsi_status = 8;
  } else if (CodeOf(r.status) == kDriveCommError && data.size() > 4096) {
    r.status = kTooLong;
  }
  const uint8_t s = r.scsi_status;
  // Good (0), condition met (4) and the two intermediate statuses (0x10, 0x14) count as success.
  // Others, such as 2 for CHECK CONDITION, bring the sense data along and replace the status
  // chosen above.
  if (s != 0 && s != 4 && s != 0x10 && s != 0x14) {
    std::copy_n(pt + kSenseOffset, kSenseLength, r.sense);
    r.status = kDriveErrorStatus;
  }
  return r;
}

// MODE SENSE(10) to drives of an older standard: page 0 is read with MODE SENSE(6) when the
// 10-byte form fails, and a reply that came back with the 6-byte header gets the 8-byte one.
TransportResult Nt4Transport::ModeSense10(const Cdb& c, std::span<uint8_t> data) {
  TransportResult r = Send(c, data);
  const uint8_t page = c.b[2] & 0x3F;
  if (Failed(r.status)) {
    // Drives that do state a standard keep their own error, sense data included.
    if (!no_standard_) return r;
    if (page != 0) return {kNotSupported};
    Cdb six;
    six.b[0] = op::kModeSense6;
    six.b[1] = c.b[1];
    six.b[2] = c.b[2];
    // The 6-byte command has a single byte for the allocation length, so a request for 512 bytes
    // asks for 255.
    six.b[4] = static_cast<uint8_t>(std::min<size_t>(data.size(), 255));
    six.len = 6;
    six.dir = DataDir::kIn;
    six.data_len = six.b[4];
    std::vector<uint8_t> reply(six.data_len);
    r = Send(six, reply);
    // Byte 2 of the short header is the device-specific parameter, whose place in the long header
    // is byte 3. Nothing else of the short reply is passed on.
    if (!Failed(r.status) && reply.size() > 2 && data.size() > 3) data[3] = reply[2];
    return r;
  }
  // Recognises a page that begins at byte 4, right after a 4-byte header: its code matches the
  // request and its length byte is not zero.
  if (data.size() > 5 && data[4] == page && data[5] != 0) {
    // Moves the page up by four, from the end backwards so that no byte is overwritten before it
    // is copied: byte 4 lands at 8. The last four bytes of the buffer drop out.
    for (size_t i = data.size(); i-- > 8;) data[i] = data[i - 4];
    data[3] = data[2];
    data[2] = data[1];
    // The one-byte length becomes the low half of the 16-bit length, whose high half is cleared
    // next.
    data[1] = data[0];
    data[0] = 0;
    std::fill(data.begin() + 4, data.begin() + std::min<size_t>(8, data.size()), 0);
  }
  return r;
}

TransportResult Nt4Transport::Execute(const Cdb& c, std::span<uint8_t> data) {
  if (c.b[0] == op::kModeSense10) return ModeSense10(c, data);
  return Send(c, data);
}

// ---- Port filters ---------------------------------------------------------------------------

// The configuration scan of a claim: the driver's own configuration pass, run on the claiming
// thread, tells whether the claimed address is one of the drives it serves.
bool DriverServes(uint8_t port, uint8_t target, uint8_t lun) {
  Driver* core = g_state->core.get();
  edm::DRIVER_CONFIG config;
  config.set_api_ver(15);
  config.set_api_min(2);
  config.set_max_buf(edm::kDriverConfigSize);
  config.set_tape_card(0xFFFF);
  config.set_io_port(0xFFFF);
  config.set_byte_at(edm::cfg::kIrq, 0xFF);
  config.set_byte_at(edm::cfg::kDma, 0xFF);
  config.set_byte_at(edm::cfg::kByte22, 0xFF);
  config.set_task_mode(0);
  bool found = false;
  DevStatus result = kEnumerationEnd;
  if (core->Install(std::span<uint8_t, edm::kDriverConfigSize>(config.raw)) == 0) {
    edm::IOREQ io;
    // ReqIO and WaitIO take handles, so both records stay registered in this block until the last
    // request has been waited for.
    platform::ScopedAddress io_handle(io.raw, sizeof io.raw);
    platform::ScopedAddress config_handle(config.raw, sizeof config.raw);
    io.set_command(edm::QCONFIGFIRST);
    io.set_data(config_handle.handle());
    for (bool first = true;; first = false) {
      core->ReqIO(io_handle.handle());
      core->WaitIO(io_handle.handle());
      const DevStatus st = io.StatusWord();
      // Only the first request's status is kept: a failure there means nothing was found, while a
      // later one is just the end of the list.
      if (first) result = st;
      if (Failed(st)) break;
      // The address comes back in the shared config record, which the next request may overwrite,
      // so it is compared on each pass.
      if (config.tape_card() == port && config.addr() == target && config.unit() == lun) found = true;
      io.set_command(edm::QCONFIGNEXT);
      io.set_options(0);
    }
  }
  core->Uninstall();
  return !Failed(result) && found;
}

NTSTATUS ClaimCompletion(DeviceObject* filter, Irp* irp, void* context) {
  // The class driver that claimed the device addresses the filter from now on.
  static_cast<ntscsi::ScsiRequestBlock*>(context)->DataBuffer = filter;
  // Returning success lets completion carry on upwards, and then a pending mark from below has to
  // be passed up by this routine.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

DeviceObject* LowerOf(DeviceObject* filter) {
  // The lock is dropped on return, before the caller passes the request down, so requests handled
  // at the same time do not wait for one another's I/O.
  std::lock_guard<std::mutex> l(g_state->filter_mu);
  for (const PortFilter& f : g_state->filters)
    if (f.filter == filter) return f.port;
  return nullptr;
}

// Takes one of three ways: a claim of a served drive goes down with ClaimCompletion attached, a
// command to the exclusively owned drive is answered here, and other requests pass down untouched.
NTSTATUS FilterScsi(DeviceObject* filter, Irp* irp) {
  DeviceObject* lower = LowerOf(filter);
  if (!lower) return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  auto* srb = static_cast<ntscsi::ScsiRequestBlock*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  if (!srb) return nt_shell::PassDown(lower, irp);
  const uint8_t port = PortOf(filter);
  if (srb->Function == ntscsi::SRB_FUNCTION_CLAIM_DEVICE) {
    if (DriverServes(port, srb->TargetId, srb->Lun)) {
      // The completion routine is stored in the next stack location, so the current one is copied
      // there first.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, ClaimCompletion, srb, true, true, true);
      return IoCallDriver(lower, irp);
    }
    return nt_shell::PassDown(lower, irp);
  }
  const Address to{port, srb->PathId, srb->TargetId, srb->Lun};
  // Only requests with a command and room for sense data are answered, with key 2 and code 0x3A,
  // medium not present. INQUIRY still reaches the drive, so others can identify it.
  if (g_state->owned && g_state->owned_address == to && srb->CdbLength && srb->SenseInfoBufferLength &&
      srb->SenseInfoBuffer && srb->Cdb[0] != op::kInquiry)
    return nt_shell::AnswerSrb(irp, srb, 2, 0x3A, STATUS_NO_MEDIA_IN_DEVICE);
  return nt_shell::PassDown(lower, irp);
}

NTSTATUS Dispatch(DeviceObject* device, Irp* irp) {
  // Tested first because the control device is not in the filter list and LowerOf would find
  // nothing for it.
  if (device == g_state->control) return nt_shell::ControlDispatch(g_state->control_ops.get(), irp);
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SCSI) return FilterScsi(device, irp);
  DeviceObject* lower = LowerOf(device);
  if (!lower) return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  return nt_shell::PassDown(lower, irp);
}

// One filter device above each port that exists. Every port the enumeration may open (0 to 6)
// is looked at, so that a missing port does not hide the ports behind it from the filters while
// the enumeration still finds their drives.
void AttachPortFilters(DriverObject* driver) {
  for (uint32_t n = 0; n <= kNt4LastPort; ++n) {
    DeviceObject* named = nullptr;
    std::string rest;
    if (ObReferenceDeviceByName(ntscsi::ScsiPortName(n), &named, &rest) != STATUS_SUCCESS) continue;
    DeviceObject* filter = nullptr;
    if (IoCreateDevice(driver, sizeof(FilterExtension), "", named->DeviceType, 0, false, &filter) !=
        STATUS_SUCCESS) {
      ObDereferenceObject(named);
      continue;
    }
    // The extension is raw memory from IoCreateDevice, so the object is constructed in place and
    // its destructor called by hand before the device is deleted, here on failure and in Unload.
    auto* e = new (filter->DeviceExtension) FilterExtension;
    DeviceObject* port = IoAttachDeviceToDeviceStack(filter, named);
    if (!port) {
      e->~FilterExtension();
      IoDeleteDevice(filter);
      ObDereferenceObject(named);
      continue;
    }
    e->port = static_cast<uint8_t>(n);
    // Taking the flags of the device below keeps the same buffer handling for requests passing
    // through; clearing the initialising flag opens the filter for use.
    filter->Flags = port->Flags & ~DO_DEVICE_INITIALIZING;
    // One more stack location than the device below, for the filter's own.
    filter->StackSize = static_cast<int8_t>(port->StackSize + 1);
    std::lock_guard<std::mutex> l(g_state->filter_mu);
    // Until this entry exists LowerOf finds no device, and requests arriving at the new filter are
    // completed with STATUS_NO_SUCH_DEVICE.
    g_state->filters.push_back(PortFilter{filter, port, named});
  }
}

void Unload(DriverObject*) {
  // Users go before what they use: the control operations point to the core and the core to the
  // transport.
  g_state->control_ops.reset();
  g_state->core.reset();
  g_state->transport.Stop();
  for (;;) {
    PortFilter f;
    {
      // Each entry is taken out under the lock and dismantled after it is released. Last attached
      // goes first.
      std::lock_guard<std::mutex> l(g_state->filter_mu);
      if (g_state->filters.empty()) break;
      f = g_state->filters.back();
      g_state->filters.pop_back();
    }
    // Detaching takes the lower device. It comes before the filter is deleted, and the reference
    // on the named device is given up last.
    IoDetachDevice(f.port);
    static_cast<FilterExtension*>(f.filter->DeviceExtension)->~FilterExtension();
    IoDeleteDevice(f.filter);
    ObDereferenceObject(f.named);
  }
  IoDeleteSymbolicLink(kNt4ControlLinkName);
  IoDeleteDevice(g_state->control);
  // Goes last because stopping the transport and walking the filters both read the state through
  // g_state.
  delete g_state;
  g_state = nullptr;
}

}  // namespace

NTSTATUS HydncdbEntry(DriverObject* driver, const std::string&) {
  // One instance at a time: the dispatch routines find their state through the single global
  // pointer.
  if (g_state) return STATUS_OBJECT_NAME_COLLISION;
  g_state = new State();
  g_state->driver = driver;
  NTSTATUS st = IoCreateDevice(driver, 0, kNt4ControlDeviceName, FILE_DEVICE_UNKNOWN, FILE_REMOVABLE_MEDIA,
                               false, &g_state->control);
  if (st != STATUS_SUCCESS) {
    delete g_state;
    g_state = nullptr;
    return st;
  }
  g_state->core = std::make_unique<Driver>(Driver::Options{&g_state->transport, &g_state->registry, DefaultSleep});
  g_state->control_ops = std::make_unique<ControlDevice>(g_state->core.get());
  // Fills the whole table first; the three entries below must be set after it or they would be
  // overwritten.
  for (auto& f : driver->MajorFunction) f = Dispatch;
  // Power, system control and plug and play are not this build's.
  driver->MajorFunction[IRP_MJ_POWER] = IopInvalidDeviceRequest;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = IopInvalidDeviceRequest;
  driver->MajorFunction[IRP_MJ_PNP] = IopInvalidDeviceRequest;
  driver->DriverUnload = Unload;
  // The last step that can fail the load. No filter is attached yet, so undoing it takes only the
  // objects, the control device and the state.
  st = IoCreateSymbolicLink(kNt4ControlLinkName, kNt4ControlDeviceName);
  if (st != STATUS_SUCCESS) {
    g_state->control_ops.reset();
    g_state->core.reset();
    IoDeleteDevice(g_state->control);
    delete g_state;
    g_state = nullptr;
    return st;
  }
  g_state->control->Flags &= ~DO_DEVICE_INITIALIZING;
  // Comes last because a claim arriving through a filter uses the core at once. A port that cannot
  // be filtered is skipped and does not fail the load.
  AttachPortFilters(driver);
  return STATUS_SUCCESS;
}

// Null before a successful load and after Unload. The driver stays owned by the state, so the
// pointer must not be kept across an unload.
Driver* HydncdbInstance() { return g_state ? g_state->core.get() : nullptr; }

std::vector<uint8_t> HydncdbFilteredPorts() {
  // In ascending order, since filters are attached from port 0 upwards; empty when the driver is
  // not loaded.
  std::vector<uint8_t> ports;
  if (!g_state) return ports;
  std::lock_guard<std::mutex> l(g_state->filter_mu);
  for (const PortFilter& f : g_state->filters) ports.push_back(PortOf(f.filter));
  return ports;
}

}  // namespace devices
