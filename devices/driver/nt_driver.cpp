// hydmcdb on the kernel stand-in.
#include "devices/driver/nt_driver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "devices/driver/control_device.h"
#include "devices/driver/nt_shell.h"
#include "devices/driver/transport_status.h"
#include "platform/core/bytes.h"
#include "platform/ntscsi/storage_stack.h"

namespace devices {

using namespace platform::nt;
namespace ntscsi = platform::ntscsi;
using nt_shell::Complete;
using nt_shell::SendIoctl;

namespace {

// The product stamp carried in the driver image.
[[maybe_unused]] const char kVersionStamp[] = "\r\nPROD:ZEPI VER:3.22.08a\r\n";

// AddDevice stops adding filters at this table size; further devices get no filter, and the add
// still reports success.
constexpr size_t kMaxFilters = 128;
// Thirty hours (108000 / 3600). It applies to each command Send builds and to the queue release
// that may follow it.
constexpr uint32_t kSrbTimeoutSeconds = 108000;
constexpr uint32_t kSynchronize = 0x00100000;
constexpr uint32_t kFileShareRead = 0x00000001;
constexpr uint32_t kNetworkFileSystemType = 0x14;

// Lives in the device extension of a filter, in memory that belongs to the device object.
// AddDevice therefore builds it with placement new, and the destructor has to be called by hand
// before IoDeleteDevice frees that memory.
struct FilterExtension {
  uint8_t port = 0, path = 0, target = 0, lun = 0;
  uint8_t peripheral_type = 0;
  uint32_t max_transfer = 0;
  // The device the filter was attached above. The driver's own commands and the requests it passes
  // on both go here, never to the filter itself.
  DeviceObject* lower = nullptr;
  KEvent* usage_event = nullptr;
  int32_t paging_count = 0;
  bool unit_attention = false;
};

FilterExtension* Ext(DeviceObject* d) { return static_cast<FilterExtension*>(d->DeviceExtension); }

// Everything the loaded driver keeps.
struct State;
// Set by HydmcdbEntry and cleared again by Unload or by a failed entry. The dispatch routines and
// the transport use it without a null test, so it must outlive every device of the driver.
State* g_state = nullptr;

using ntscsi::SendSrb;

// Finds drives by walking the filter table and talks to them by sending SRBs to the device below a
// filter. The walk position, the claim and the current address are kept between calls, so Open
// restarts a FirstDevice/NextDevice walk that is still under way.
class NtTransport final : public Transport {
 public:
  DevStatus Start() override { return 0; }
  void Stop() override {
    Close();
    current_.reset();
  }
  DevStatus FirstDevice(DeviceIdentity* out) override {
    index_ = 0;
    return NextDevice(out);
  }
  DevStatus NextDevice(DeviceIdentity* out) override;
  DevStatus Open(const std::string& vendor, const std::string& product, uint8_t target) override;
  void Close() override;
  DevStatus DrivePath(uint16_t index, uint8_t peripheral_type, std::string* out) override;
  TransportResult Execute(const Cdb& cdb, std::span<uint8_t> data) override;

  DeviceObject* claimed_filter() const { return claimed_; }

 private:
  TransportResult Send(DeviceObject* filter, const Cdb& cdb, std::span<uint8_t> data);
  // Index of the filter NextDevice asks next. After a successful call the reported filter is
  // therefore at index_ - 1, which Open relies on.
  size_t index_ = 0;
  // Borrowed from the filter table. While it is set, FilterPnp refuses to let that device be
  // removed.
  DeviceObject* claimed_ = nullptr;
  bool cdrom_ = false;
  // The SCSI address of the current device: the one the configuration pass reported last, or
  // the claimed one. The drive path answers for it.
  std::optional<std::array<uint8_t, 4>> current_;
};

// The declaration order matters: core holds pointers to registry and transport, and control_ops
// one to core, so members destroyed in reverse order never leave a pointer to something already
// gone.
struct State {
  DriverObject* driver = nullptr;
  DeviceObject* control = nullptr;
  std::vector<DeviceObject*> filters;
  // Next target number for a device on a bus without SCSI addresses; see AddDevice.
  uint8_t pseudo_target = 0;
  // Raised in Send together with a filter's unit_attention mark and lowered when FilterScsi
  // delivers the mark. At zero, FilterScsi need not look at the filter's own mark.
  int unit_attentions = 0;
  // True only while a drive is open for a caller in mode 2. FilterScsi then hides the medium of
  // owned_filter from the drivers above it.
  bool owned = false;
  DeviceObject* owned_filter = nullptr;
  nt_shell::NtRegistry registry;
  NtTransport transport;
  std::unique_ptr<Driver> core;
  std::unique_ptr<ControlDevice> control_ops;
  std::mutex filter_mu;

  // Compares pointers without dereferencing them, so it can be asked about a filter that is
  // already gone. It takes filter_mu itself, and the mutex is not recursive, so a caller must not
  // hold it.
  bool InTable(DeviceObject* d) {
    std::lock_guard<std::mutex> l(filter_mu);
    return std::find(filters.begin(), filters.end(), d) != filters.end();
  }
};

// Turns one command into an SRB for the device below the filter. Because it starts at e->lower,
// the driver's own commands bypass FilterScsi and are not answered with the "no medium" it gives
// the class driver.
TransportResult NtTransport::Send(DeviceObject* filter, const Cdb& c, std::span<uint8_t> data) {
  FilterExtension* e = Ext(filter);
  // A transfer is not split here. With a max_transfer of 65536, a buffer of 64 blocks of 2048
  // bytes (131072) is refused before anything is sent, so callers have to keep within the limit.
  if (data.size() > e->max_transfer) return {MakeStatus(kOriginTransport, 1, kNoDmaBuffer)};
  if (!g_state->InTable(filter)) return {0x2115};
  ntscsi::ScsiRequestBlock srb;
  srb.PathId = e->path;
  srb.TargetId = e->target;
  srb.Lun = e->lun;
  srb.CdbLength = c.len;
  std::memcpy(srb.Cdb, c.b.data(), c.len);
  // Puts the LUN into the top three bits of CDB byte 1, as older SCSI standards expect, and keeps
  // the low five. With LUN 2, a byte of 0x08 becomes 0x48.
  srb.Cdb[1] = static_cast<uint8_t>((srb.Cdb[1] & 0x1F) | (e->lun << 5));
  uint8_t sense[26] = {};
  srb.SenseInfoBuffer = sense;
  srb.SenseInfoBufferLength = sizeof sense;
  srb.SrbFlags = data.empty() ? 0 : c.dir == DataDir::kOut ? ntscsi::SRB_FLAGS_DATA_OUT : ntscsi::SRB_FLAGS_DATA_IN;
  srb.DataTransferLength = static_cast<uint32_t>(data.size());
  srb.DataBuffer = data.empty() ? nullptr : data.data();
  srb.TimeOutValue = kSrbTimeoutSeconds;
  // The SRB and the sense buffer are on this stack and are read right after the call, so the
  // request has to be finished when SendSrb returns.
  NTSTATUS st = SendSrb(e->lower, &srb);
  // After an error the port driver can hold back the unit's queue until it is told to go on;
  // without this release later requests to the drive would stay stuck. The release has its own
  // SRB, so the status and sense of the failed command are kept for JudgeSrb.
  if (srb.SrbStatus & ntscsi::SRB_STATUS_QUEUE_FROZEN) {
    ntscsi::ScsiRequestBlock release;
    release.Function = ntscsi::SRB_FUNCTION_RELEASE_QUEUE;
    release.PathId = e->path;
    release.TargetId = e->target;
    release.Lun = e->lun;
    release.TimeOutValue = kSrbTimeoutSeconds;
    SendSrb(e->lower, &release);
  }
  SrbOutcome o{srb.SrbStatus, srb.ScsiStatus, std::span<const uint8_t>(sense, sizeof sense),
               static_cast<uint32_t>(data.size())};
  if (srb.SrbStatus == 0 && st != STATUS_SUCCESS) {
    // The request never reached the port: judge the NT status.
    return {MapNtStatus(kOriginTransport, static_cast<uint32_t>(st))};
  }
  // The callback leaves a mark on the filter, which FilterScsi later turns into a unit attention
  // for the class driver. That way the class driver also learns of a condition that the driver's
  // own command has used up.
  return JudgeSrb(o, cdrom_, [filter] {
    Ext(filter)->unit_attention = true;
    ++g_state->unit_attentions;
  });
}

// The letters under which the current drive is reachable: each "\??\X:" link is opened and
// the device it leads to is asked for its SCSI address (a device our filter sits on answers
// with the filter's address, which also covers the drives on buses without one). The current
// drive is the claimed one, or the one the configuration pass has just reported: the manager
// asks for the letter of each device as the pass reports it, before any drive is opened.
DevStatus NtTransport::DrivePath(uint16_t index, uint8_t peripheral_type, std::string* out) {
  // An empty string with status 0 means there is no such letter; callers can't tell it from the
  // status. Type 1 gets no letter at all, and types 4 and 5 get at most one, at index 0.
  out->clear();
  if (peripheral_type == 1 || !current_) return 0;
  if ((peripheral_type == 4 || peripheral_type == 5) && index != 0) return 0;
  const std::array<uint8_t, 4> mine = *current_;
  uint16_t found = 0;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    const std::string name = std::string("\\??\\") + letter + ":";
    FileObject* file = nullptr;
    if (IoCreateFile(name, kSynchronize, kFileShareRead, FILE_SYNCHRONOUS_IO_NONALERT, KernelMode, &file) !=
        STATUS_SUCCESS)
      continue;
    DeviceObject* device = IoGetRelatedDeviceObject(file);
    bool same = false;
    // Network volumes are skipped, so no SCSI address request is sent to them.
    if (device && device->DeviceType != kNetworkFileSystemType) {
      const FilterExtension* e = nullptr;
      {
        // A letter can lead to the filter or to the device right below it, so both are compared.
        // The lock is released before the IOCTL, which may be sent to another driver.
        std::lock_guard<std::mutex> l(g_state->filter_mu);
        for (DeviceObject* f : g_state->filters)
          if (f == device || Ext(f)->lower == device) e = Ext(f);
      }
      uint8_t address[ntscsi::kScsiAddressSize] = {};
      if (e) {
        same = std::array<uint8_t, 4>{e->port, e->path, e->target, e->lun} == mine;
      } else if (SendIoctl(device, ntscsi::IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address, sizeof address) ==
                 STATUS_SUCCESS) {
        // The reply begins with a four-byte length; port, path, target and LUN follow in the order
        // of current_.
        same = std::equal(mine.begin(), mine.end(), address + 4);
      }
    }
    IoCloseFile(file);
    // found counts only matching letters, since the increment is not reached otherwise. If D: and
    // F: both lead to the drive, index 1 passes over D: (0 is not 1) and returns "F:\".
    if (same && found++ == index) {
      *out = std::string(1, letter) + ":\\";
      break;
    }
  }
  return 0;
}

// Reports the next filter whose drive answers INQUIRY and makes it the current device. Filters
// that fail are skipped, and 0x1C95 marks the end of the table.
DevStatus NtTransport::NextDevice(DeviceIdentity* out) {
  for (;;) {
    DeviceObject* f;
    {
      // The lock covers only the table access, because Send takes it again through InTable. The
      // index moves on before the inquiry, so a drive that fails is not asked twice.
      std::lock_guard<std::mutex> l(g_state->filter_mu);
      if (index_ >= g_state->filters.size()) return 0x1C95;
      f = g_state->filters[index_++];
    }
    FilterExtension* e = Ext(f);
    std::vector<uint8_t> buf(36);
    TransportResult r = Send(f, cdb::Inquiry(), buf);
    // A failure with kCtlrError still counts as a device; its identity is then taken from whatever
    // the buffer holds, which starts out as zeros.
    if (Failed(r.status) && CodeOf(r.status) != kCtlrError) continue;
    InquiryReply q = ParseInquiry(buf);
    *out = DeviceIdentity{};
    out->port = e->port;
    out->path = e->path;
    out->target = e->target;
    out->lun = e->lun;
    out->peripheral_type = q.peripheral_type;
    out->vendor = q.vendor;
    out->product = q.product;
    out->revision = q.revision;
    out->removable_and_version = q.removable_and_version();
    current_ = std::array<uint8_t, 4>{e->port, e->path, e->target, e->lun};
    return 0;
  }
}

// Claims the first drive in table order with this vendor, product and target. Port and path are
// not compared.
DevStatus NtTransport::Open(const std::string& vendor, const std::string& product, uint8_t target) {
  // The former claim and ownership end before the walk, whether or not a new drive is found.
  Close();
  DeviceIdentity d;
  for (DevStatus st = FirstDevice(&d); !Failed(st); st = NextDevice(&d)) {
    if (d.vendor != vendor || d.product != product || d.target != target) continue;
    DeviceObject* f;
    {
      std::lock_guard<std::mutex> l(g_state->filter_mu);
      f = g_state->filters[index_ - 1];
    }
    claimed_ = f;
    cdrom_ = d.peripheral_type == 5;
    if (g_state->control_ops && g_state->control_ops->caller_mode() == 2) {
      g_state->owned = true;
      g_state->owned_filter = f;
    }
    uint8_t query[ntscsi::kPropertyQuerySize] = {};
    platform::Put32(query, 0, ntscsi::kStorageAdapterProperty);
    uint8_t desc[ntscsi::kAdapterDescriptorSize] = {};
    // Only the status counts here, since Send uses the max_transfer that AddDevice stored.
    NTSTATUS st2 = SendIoctl(Ext(f)->lower, ntscsi::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, desc, sizeof desc);
    if (st2 != STATUS_SUCCESS) return MapNtStatus(kOriginTransport, static_cast<uint32_t>(st2));
    return 0;
  }
  // The walk has left current_ at the last device it saw; clearing it keeps DrivePath from naming
  // letters of a drive that was not asked for.
  current_.reset();
  return 0x4195;
}

// Leaves current_ alone, so DrivePath can still answer for the drive after a close; Stop clears
// that too.
void NtTransport::Close() {
  g_state->owned = false;
  g_state->owned_filter = nullptr;
  claimed_ = nullptr;
}

TransportResult NtTransport::Execute(const Cdb& c, std::span<uint8_t> data) {
  if (!claimed_) return {MakeStatus(kOriginTransport, 0, kNoDrive)};
  return Send(claimed_, c, data);
}

NTSTATUS PassDown(DeviceObject* filter, Irp* irp) { return nt_shell::PassDown(Ext(filter)->lower, irp); }

// STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the IRP still belongs to the filter
// once the lower driver is done with it.
NTSTATUS SignalCompletion(DeviceObject*, Irp*, void* context) {
  static_cast<KEvent*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and returns when the lower driver has finished it. The IRP itself is not
// completed, so each caller must do that with Complete. The event is on the stack, which works
// because a pending request is waited for.
NTSTATUS ForwardAndWait(DeviceObject* filter, Irp* irp) {
  KEvent event(NotificationEvent, false);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalCompletion, &event, true, true, true);
  NTSTATUS st = IoCallDriver(Ext(filter)->lower, irp);
  if (st == STATUS_PENDING) KeWaitForSingleObject(&event);
  return irp->IoStatus.Status;
}

NTSTATUS ClaimCompletion(DeviceObject* filter, Irp* irp, void* context) {
  // The class driver that claimed the device addresses the filter from now on.
  auto* srb = static_cast<ntscsi::ScsiRequestBlock*>(context);
  srb->DataBuffer = filter;
  // A completion routine that lets completion continue has to pass the pending mark up to its own
  // stack location.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Sees the SRBs sent from above. Claims are redirected, some commands are answered on the spot,
// and the rest goes down unchanged.
NTSTATUS FilterScsi(DeviceObject* filter, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  auto* srb = static_cast<ntscsi::ScsiRequestBlock*>(sl->Parameters.Others.Argument1);
  if (!srb) return PassDown(filter, irp);
  if (srb->Function == ntscsi::SRB_FUNCTION_CLAIM_DEVICE) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ClaimCompletion, srb, true, true, true);
    return IoCallDriver(Ext(filter)->lower, irp);
  }
  // An answer made here needs a command and room for sense data; SRBs without a CDB, such as a
  // queue release, always go down.
  const bool answerable = srb->CdbLength && srb->SenseInfoBufferLength && srb->SenseInfoBuffer;
  // The mark is delivered once, on TEST UNIT READY, as sense key 6 with code 0x28 (medium may have
  // changed). It is tested before ownership, so an owned drive reports it too before it goes on to
  // "no medium".
  if (g_state->unit_attentions != 0 && answerable && srb->Cdb[0] == 0x00 && Ext(filter)->unit_attention) {
    Ext(filter)->unit_attention = false;
    --g_state->unit_attentions;
    return nt_shell::AnswerSrb(irp, srb, 6, 0x28, STATUS_SUCCESS);
  }
  // While the drive is owned, commands get sense key 2 with code 0x3A, medium not present. INQUIRY
  // (0x12) still goes through, so the device can be identified.
  if (g_state->owned && g_state->owned_filter == filter && answerable && srb->Cdb[0] != 0x12)
    return nt_shell::AnswerSrb(irp, srb, 2, 0x3A, STATUS_NO_MEDIA_IN_DEVICE);
  return PassDown(filter, irp);
}

// The filter leaves the table first, so no new walk can pick it up, and only then is it detached
// and freed. The extension is part of the device object, so IoDeleteDevice must come last.
void RemoveFilter(DeviceObject* filter) {
  {
    std::lock_guard<std::mutex> l(g_state->filter_mu);
    auto it = std::find(g_state->filters.begin(), g_state->filters.end(), filter);
    if (it != g_state->filters.end()) g_state->filters.erase(it);
  }
  FilterExtension* e = Ext(filter);
  if (e->lower) IoDetachDevice(e->lower);
  delete e->usage_event;
  e->~FilterExtension();
  IoDeleteDevice(filter);
}

NTSTATUS FilterPnp(DeviceObject* filter, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->MinorFunction) {
    case ntscsi::IRP_MN_START_DEVICE: {
      // The lower device must have started before its flags are copied, as they may change during
      // the start.
      NTSTATUS st = ForwardAndWait(filter, irp);
      filter->Flags |= Ext(filter)->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
      filter->Characteristics |= Ext(filter)->lower->Characteristics;
      return Complete(irp, st, irp->IoStatus.Information);
    }
    case ntscsi::IRP_MN_QUERY_REMOVE_DEVICE:
      if (g_state->transport.claimed_filter() == filter) return Complete(irp, STATUS_UNSUCCESSFUL, 0);
      return PassDown(filter, irp);
    case ntscsi::IRP_MN_REMOVE_DEVICE: {
      // The request goes down while the filter is still attached, because PassDown needs e->lower.
      // Afterwards the IRP is no longer the filter's, so only the saved status is used.
      NTSTATUS st = PassDown(filter, irp);
      RemoveFilter(filter);
      return st;
    }
    case ntscsi::IRP_MN_DEVICE_USAGE_NOTIFICATION: {
      FilterExtension* e = Ext(filter);
      // The event serves as a lock: one notification at a time changes paging_count and the flag
      // derived from it.
      KeWaitForSingleObject(e->usage_event);
      const bool entering = sl->Parameters.Others.Argument2 != nullptr;
      NTSTATUS st = ForwardAndWait(filter, irp);
      // The count changes only if the lower driver accepted the notification, so a refused one
      // leaves no trace.
      if (st == STATUS_SUCCESS) e->paging_count += entering ? 1 : -1;
      // The filter is power-pageable exactly when its lower device is and no paging file uses it.
      if (e->paging_count > 0) filter->Flags &= ~DO_POWER_PAGABLE;
      else filter->Flags |= e->lower->Flags & DO_POWER_PAGABLE;
      e->usage_event->Set();
      return Complete(irp, st, irp->IoStatus.Information);
    }
    default:
      return PassDown(filter, irp);
  }
}

NTSTATUS Dispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  const uint8_t major = sl->MajorFunction;
  // The driver creates only the control device and filters, so any other device here has a
  // FilterExtension.
  if (device != g_state->control) {
    if (major == IRP_MJ_PNP) return FilterPnp(device, irp);
    if (major == IRP_MJ_SCSI) return FilterScsi(device, irp);
    return PassDown(device, irp);
  }
  return nt_shell::ControlDispatch(g_state->control_ops.get(), irp);
}

// Attaches a filter to a new device, asks the stack below for its limits, type and address, and
// enters the filter in the table only when everything is known.
NTSTATUS AddDevice(DriverObject* driver, DeviceObject* pdo) {
  {
    std::lock_guard<std::mutex> l(g_state->filter_mu);
    if (g_state->filters.size() >= kMaxFilters) return STATUS_SUCCESS;
  }
  DeviceObject* filter = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(FilterExtension), "", pdo->DeviceType, 0, false, &filter);
  if (st != STATUS_SUCCESS) return st;
  auto* e = new (filter->DeviceExtension) FilterExtension();
  e->lower = IoAttachDeviceToDeviceStack(filter, pdo);
  if (!e->lower) {
    e->~FilterExtension();
    IoDeleteDevice(filter);
    return STATUS_SUCCESS;
  }
  // Undoes the attachment for a device that gets no filter. It frees no usage_event, so it may
  // only be used before that is created, and before the filter is in the table.
  auto drop = [&](NTSTATUS why) {
    IoDetachDevice(e->lower);
    e->~FilterExtension();
    IoDeleteDevice(filter);
    return why;
  };
  uint8_t query[ntscsi::kPropertyQuerySize] = {};
  platform::Put32(query, 0, ntscsi::kStorageAdapterProperty);
  uint8_t adapter[ntscsi::kAdapterDescriptorSize] = {};
  st = SendIoctl(e->lower, ntscsi::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, adapter, sizeof adapter);
  if (st == STATUS_SUCCESS) {
    e->max_transfer = platform::Get32(adapter, ntscsi::kAdapterMaxTransfer);
    // With a limit of 0, Send would refuse every command that carries data.
    if (e->max_transfer == 0) st = STATUS_NOT_IMPLEMENTED;
  }
  if (st != STATUS_SUCCESS) return drop(st);
  const uint8_t bus = adapter[ntscsi::kAdapterBusType];
  const bool scsi_address = bus == ntscsi::kBusScsi || bus == ntscsi::kBusAtapi || bus == ntscsi::kBusAta;
  platform::Put32(query, 0, ntscsi::kStorageDeviceProperty);
  uint8_t device[128] = {};
  st = SendIoctl(e->lower, ntscsi::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, device, sizeof device);
  if (st != STATUS_SUCCESS) return drop(st);
  e->peripheral_type = device[ntscsi::kDeviceType];
  // Devices on a 1394 bus count as removable whatever they report, so even those of type 0 keep
  // their filter.
  const bool removable = device[ntscsi::kDeviceRemovable] != 0 || bus == ntscsi::kBus1394;
  if (scsi_address) {
    uint8_t address[ntscsi::kScsiAddressSize] = {};
    st = SendIoctl(e->lower, ntscsi::IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address, sizeof address);
    if (st != STATUS_SUCCESS) return drop(st);
    e->port = address[4];
    e->path = address[5];
    e->target = address[6];
    e->lun = address[7];
  } else {
    // Invented addresses: the first such device becomes 0x80/0/0/0, the next 0x80/0/1/0. The
    // number is taken before the fixed-disk test below, so a disk dropped there leaves a gap.
    e->port = 0x80;
    e->path = 0;
    e->target = g_state->pseudo_target++;
    e->lun = 0;
  }
  // Fixed disks are never filtered.
  if (!removable && e->peripheral_type == 0) return drop(STATUS_SUCCESS);
  filter->Flags |= e->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
  filter->Characteristics |= e->lower->Characteristics;
  // A device created outside the driver's entry routine must clear this flag itself, or the I/O
  // manager refuses to open it or attach to it.
  filter->Flags &= ~DO_DEVICE_INITIALIZING;
  // Created signaled, so the first notification passes; each wait resets it until the next Set.
  e->usage_event = new KEvent(SynchronizationEvent, true);
  std::lock_guard<std::mutex> l(g_state->filter_mu);
  // Done last, so that a walk never meets a filter whose address or limit is still unset.
  g_state->filters.push_back(filter);
  return STATUS_SUCCESS;
}

void Unload(DriverObject* driver) {
  // The order is fixed: no new filters first, then control_ops, which points to core, then core,
  // which uses the transport, and only then the filters the transport sends through.
  ntscsi::UnregisterLowerFilter(driver);
  g_state->control_ops.reset();
  g_state->core.reset();
  for (;;) {
    DeviceObject* f;
    {
      // The lock is taken anew for each filter because RemoveFilter locks it as well. RemoveFilter
      // also shrinks the table, which ends the loop.
      std::lock_guard<std::mutex> l(g_state->filter_mu);
      if (g_state->filters.empty()) break;
      f = g_state->filters.back();
    }
    RemoveFilter(f);
  }
  IoDeleteSymbolicLink(kControlLinkName);
  IoDeleteDevice(g_state->control);
  delete g_state;
  g_state = nullptr;
}

}  // namespace

// Allows one loaded instance. Each failure undoes the steps before it and sets g_state back to
// null, so that a later load is not turned away as a collision.
NTSTATUS HydmcdbEntry(DriverObject* driver, const std::string&) {
  if (g_state) return STATUS_OBJECT_NAME_COLLISION;
  g_state = new State();
  g_state->driver = driver;
  NTSTATUS st = IoCreateDevice(driver, 0, kControlDeviceName, FILE_DEVICE_UNKNOWN, FILE_REMOVABLE_MEDIA, false,
                               &g_state->control);
  if (st != STATUS_SUCCESS) {
    delete g_state;
    g_state = nullptr;
    return st;
  }
  st = IoCreateSymbolicLink(kControlLinkName, kControlDeviceName);
  if (st != STATUS_SUCCESS) {
    IoDeleteDevice(g_state->control);
    delete g_state;
    g_state = nullptr;
    return st;
  }
  g_state->control->Flags &= ~DO_DEVICE_INITIALIZING;
  g_state->core = std::make_unique<Driver>(Driver::Options{&g_state->transport, &g_state->registry, DefaultSleep});
  g_state->control_ops = std::make_unique<ControlDevice>(g_state->core.get());
  // Every major function goes to Dispatch, so requests the filter has no interest in are still
  // passed down the stack.
  for (auto& f : driver->MajorFunction) f = Dispatch;
  driver->DriverUnload = Unload;
  // Registered last: AddDevice needs g_state, and new filters need the dispatch table filled in
  // above.
  ntscsi::RegisterLowerFilter(driver, AddDevice);
  return STATUS_SUCCESS;
}

Driver* HydmcdbInstance() { return g_state ? g_state->core.get() : nullptr; }

// Returns 0 when the driver is not loaded. Devices that AddDevice dropped or left without a filter
// are not counted.
int HydmcdbFilterCount() {
  if (!g_state) return 0;
  std::lock_guard<std::mutex> l(g_state->filter_mu);
  return static_cast<int>(g_state->filters.size());
}

}  // namespace devices
