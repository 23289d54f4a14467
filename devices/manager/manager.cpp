// Driver contexts, request forwarding and completion, scans and rescans, and the Edm functions.
#include "devices/manager/manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace edm {
namespace {

// Keeps the driver contexts and device records behind the Edm calls and carries requests between
// clients and drivers. A scan loads drivers, asks them for devices, merges the saved list and
// probes each device. Requests leave through Forward and return through Deliver on the driver's
// completion thread, which also wakes synchronous callers. config_mu_ serialises scans, adding,
// removing, opening and closing; mu_ covers short accesses to lists, slots and state. Take
// config_mu_ first, and release mu_ before any driver request, because Deliver needs it.
constexpr uint32_t kDriverTable[] = {DRIVER_ID_MCDB, DRIVER_ID_CDB};
// The Windows 9x build binds the one driver VxD on the SCSI ports.
constexpr uint32_t kVxdDriverTable[] = {DRIVER_ID_CDB};

}  // namespace

// On Windows 9x an id without a VxD gives an empty name. On NT every id without a case of its own,
// DRIVER_ID_MCDB included, gives HYDMCDB.SYS.
std::string DriverFileName(uint32_t id, Build build) {
  if (build == Build::kWin9x) {
    switch (id) {
      case DRIVER_ID_CDB: return "HYDWCDB.VXD";
      case DRIVER_ID_PPQT: return "HYDWPPQT.VXD";
      case DRIVER_ID_Q117: return "HYDWQ117.VXD";
      default: return "";
    }
  }
  switch (id) {
    case DRIVER_ID_CDB: return "HYDNCDB.SYS";
    case DRIVER_ID_PPQT: return "HYDNPPQT.SYS";
    case DRIVER_ID_Q117: return "HYDNQ117.SYS";
    default: return "HYDMCDB.SYS";
  }
}

// The tape card number matters only for device type 0: card 21 gives DRIVER_ID_CDB, 32 gives
// DRIVER_ID_PPQT and 36 gives DRIVER_ID_Q117. A result of 0 means that no driver serves the type.
uint32_t DriverIdFor(uint8_t device_type, uint16_t tape_card) {
  switch (device_type) {
    case 0:
      if (tape_card == 21) return DRIVER_ID_CDB;
      if (tape_card >= 30 && tape_card <= 35) return DRIVER_ID_PPQT;
      return DRIVER_ID_Q117;
    case 1: return DRIVER_ID_Q117;
    case 3: case 10: case 14: case 15: return DRIVER_ID_CDB;
    // The plug-and-play driver binds the SCSI port interface, type 11, and reports its devices
    // with it; a saved device of that type is found again through that driver.
    case 11: return DRIVER_ID_MCDB;
    case 6: return DRIVER_ID_PPQT;
    default: return 0;
  }
}

Manager::Manager(ConfigStore& store, DriverLoader& loader, Build build)
    : build_(build), store_(store), db_(store), loader_(loader) {
  if (build_ == Build::kWin9x) tracer_.SetFrameStyle(FrameStyle::kCodePage437);
}

Manager::~Manager() { CloseEverything(); }

// ---------------------------------------------------------------------------------------------
// Handles.

uint32_t Manager::NewHandleLocked(Kind kind, void* object) {
  // The caller holds mu_. The first free slot is reused before the table grows.
  size_t i = 0;
  while (i < slots_.size() && slots_[i].kind != Kind::kFree) ++i;
  if (i == slots_.size()) slots_.push_back(Slot{});
  Slot& s = slots_[i];
  s.kind = kind;
  s.object = object;
  // A new generation for each use makes handles to the slot's earlier object fail their check.
  s.generation = static_cast<uint16_t>(s.generation + 1);
  // After 0xFFFF the counter wraps to 0 and is moved on to 1, so the upper half of a handle is not
  // zero.
  if (s.generation == 0) s.generation = 1;
  // The slot number is stored plus one, which keeps 0 free to mean no handle. Slot index 2 in
  // generation 5 gives 0x00050003.
  return (static_cast<uint32_t>(s.generation) << 16) | static_cast<uint32_t>(i + 1);
}

// The generation is not compared here, so the caller must pass a handle that is still current. The
// slot keeps its generation for the next NewHandleLocked.
void Manager::DropHandleLocked(uint32_t handle) {
  const uint32_t i = (handle & 0xFFFF) - 1;
  // A lower half of 0 has already wrapped i to 0xFFFFFFFF, so it is refused explicitly.
  if ((handle & 0xFFFF) == 0 || i >= slots_.size()) return;
  slots_[i].kind = Kind::kFree;
  slots_[i].object = nullptr;
}

// The caller holds mu_. Those that go on using the record after releasing it also hold config_mu_,
// under which records are destroyed.
EDM_DEVICE* Manager::DeviceLocked(EdmDeviceHandle handle) {
  const uint32_t i = (handle & 0xFFFF) - 1;
  if ((handle & 0xFFFF) == 0 || i >= slots_.size()) return nullptr;
  const Slot& s = slots_[i];
  if (s.kind != Kind::kDevice || s.generation != (handle >> 16)) return nullptr;
  auto* d = static_cast<EDM_DEVICE*>(s.object);
  // DestroyRecord clears the magic before it frees the record, as a last check behind slot kind
  // and generation.
  return d->magic == kDeviceMagic ? d : nullptr;
}

// Works like DeviceLocked. The kind check also refuses a device handle passed where a driver
// handle is expected.
EDM_DRIVER* Manager::DriverLocked(EdmDriverHandle handle) {
  const uint32_t i = (handle & 0xFFFF) - 1;
  if ((handle & 0xFFFF) == 0 || i >= slots_.size()) return nullptr;
  const Slot& s = slots_[i];
  if (s.kind != Kind::kDriver || s.generation != (handle >> 16)) return nullptr;
  auto* d = static_cast<EDM_DRIVER*>(s.object);
  return d->magic == kDriverMagic ? d : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Driver contexts.

EDM_DRIVER* Manager::MakeContext(uint32_t id) {
  // A context is made even when its driver cannot be loaded. It then has present 0, and its
  // requests are answered with MISSING_COMPONENT.
  auto* d = new EDM_DRIVER;
  if (!memory_.Track(d, sizeof *d)) {
    delete d;
    return nullptr;
  }
  d->id = id;
  d->file_name = DriverFileName(id, build_);
  uint16_t answer = 0;
  d->transport = WatchBinding(id, loader_.Load(d->file_name, &answer));
  // A loader that gives neither a transport nor a reason is traced as a missing component.
  if (!d->transport && answer == 0) answer = MISSING_COMPONENT;
  // The manager's own request blocks need address handles like those of clients. DestroyContext
  // unregisters all three before the memory goes.
  d->internal_handle = platform::Addresses().Register(d->internal.raw, kIoreqSize);
  d->open_block_handle = platform::Addresses().Register(d->open_block.raw, kDriveOpenBlockSize);
  d->sync_handle = platform::Addresses().Register(d->sync_request.raw, kIoreqSize);
  if (d->transport) {
    // The pump keeps a reference to the transport, so the transport has to outlive it.
    d->pump = std::make_unique<CompletionPump>(
        *d->transport, [this, d](AddrHandle h, bool from_driver) { Deliver(d, h, from_driver); });
    if (!d->pump->Start()) {
      // Without its completion thread the binding is of no use.
      d->pump.reset();
      d->transport->Disconnect();
      d->transport.reset();
      answer = OUT_OF_RESOURCE;
    }
  }
  d->present = d->transport ? 1 : 0;
  d->trace.loaded = d->present != 0;
  if (tracer_.on()) tracer_.DriverLoad(d->trace, d->file_name, d->present ? 0 : answer);
  std::lock_guard<std::mutex> lock(mu_);
  // The context gets its handle and enters the list last, when it is complete, so other threads do
  // not find a half-built one.
  d->handle = NewHandleLocked(Kind::kDriver, d);
  // New contexts go to the front: creating DRIVER_ID_MCDB and then DRIVER_ID_CDB leaves
  // DRIVER_ID_CDB first in the list.
  drivers_.insert(drivers_.begin(), d);
  return d;
}

void Manager::DestroyContext(EDM_DRIVER* d) {
  // The close waits for an answer from the completion thread, so it has to come before the pump is
  // stopped.
  if (d->open) SyncClose(d);
  // Covers a driver that is installed without an open drive; after a completed close it does
  // nothing.
  UninstallIfInstalled(d);
  if (d->present) {
    if (tracer_.on()) tracer_.DriverFree(d->trace, *d->transport);
    d->transport->Disconnect();
    d->pump->Stop();
  }
  {
    // List entry, handle and magic go under one lock, so a lookup finds the context whole or not
    // at all.
    std::lock_guard<std::mutex> lock(mu_);
    drivers_.erase(std::remove(drivers_.begin(), drivers_.end(), d), drivers_.end());
    DropHandleLocked(d->handle);
    d->magic = 0;
  }
  // Called when the context can no longer be found but its memory is still valid, so the listener
  // may read it.
  if (context_gone_) context_gone_(*d);
  platform::Addresses().Unregister(d->internal_handle);
  platform::Addresses().Unregister(d->open_block_handle);
  platform::Addresses().Unregister(d->sync_handle);
  // The pump goes before the transport it refers to.
  d->pump.reset();
  d->transport.reset();
  memory_.Free(d);
  delete d;
}

// Returns null both for a type without a driver and for a driver without a context. Contexts are
// made by ScanDevices, so before the first scan this finds nothing.
EDM_DRIVER* Manager::ContextFor(uint8_t device_type, uint16_t tape_card) {
  const uint32_t id = DriverIdFor(device_type, tape_card);
  if (id == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  for (EDM_DRIVER* d : drivers_)
    if (d->id == id) return d;
  return nullptr;
}

uint16_t Manager::Install(EDM_DRIVER* d, DRIVER_CONFIG& config) {
  // The caller's config is changed in place. Callers that still need the original pass a copy.
  config.set_task_mode(TASK_ASYNC);
  config.set_api_ver(15);
  config.set_api_min(2);
  config.set_max_buf(0x8000);
  uint16_t rc;
  if (tracer_.on()) {
    rc = tracer_.Install(d->trace, d->transport.get(), config);
  } else {
    std::lock_guard<std::recursive_mutex> state(tracer_.state_mutex());
    // The trace record is kept up with tracing off as well, so its installation count holds when
    // tracing is switched on later.
    ++d->trace.install_count;
    rc = d->transport ? d->transport->Install(config) : uint16_t{MISSING_COMPONENT};
    if (rc == 0) d->trace.installed = true;
  }
  if (rc != 0) {
    // Every Install counts one installation in the driver, a refused one too.
    if (tracer_.on()) {
      tracer_.Uninstall(d->trace, d->transport.get());
    } else {
      std::lock_guard<std::recursive_mutex> state(tracer_.state_mutex());
      --d->trace.install_count;
      if (d->transport) d->transport->Uninstall();
      d->trace.installed = false;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The state is 1 when installed, -1 when the last Install was refused and 0 when not installed.
  // Any nonzero answer counts as refused, ALREADY_INSTALLED included.
  d->install_state = rc == 0 ? 1 : -1;
  return rc;
}

void Manager::UninstallIfInstalled(EDM_DRIVER* d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checking and clearing the state under mu_ lets Deliver and SyncClose both call this for one
    // close; the first caller uninstalls and the other returns here.
    if (d->install_state != 1) return;
    d->install_state = 0;
  }
  if (tracer_.on()) {
    tracer_.Uninstall(d->trace, d->transport.get());
  } else {
    std::lock_guard<std::recursive_mutex> state(tracer_.state_mutex());
    --d->trace.install_count;
    d->trace.installed = false;
    if (d->transport) d->transport->Uninstall();
  }
}

uint16_t Manager::OpSetMode(EDM_DRIVER* d, uint8_t mode) {
  if (!d->transport) return MISSING_COMPONENT;
  if (tracer_.on()) return tracer_.SetMode(d->trace, *d->transport, mode);
  return d->transport->SetMode(mode);
}

// ---------------------------------------------------------------------------------------------
// Forwarding and completion.

void Manager::CompleteLocally(EDM_DRIVER* d, AddrHandle ioreq, uint8_t status) {
  // Fills in the result the way a driver reports a request that moved no data: the whole count is
  // still left.
  if (void* p = platform::Addresses().Resolve(ioreq, 0, kIoreqDriverBytes)) {
    IoreqView v(p);
    v.PackStatus(status);
    v.set_count_left(v.count());
  }
  // Goes through the pump so the sender's routine runs on the completion thread, not inside its
  // own EdmReqIo call. The pump exists here because Forward handles absent drivers first.
  d->pump->CompleteLocally(ioreq);
}

void Manager::Forward(EDM_DRIVER* d, AddrHandle ioreq) {
  // The whole IOREQ has to be registered, since the completion routine is read from offset 88. A
  // handle that does not resolve is dropped without a completion.
  void* p = platform::Addresses().Resolve(ioreq, 0, kIoreqSize);
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts requests that are refused below as well.
    ++d->request_count;
  }
  if (!d->present) {
    // No driver and no completion thread: the request ends here, with its routine called so
    // that its sender does not wait for it.
    IoreqView v(p);
    v.PackStatus(MISSING_COMPONENT);
    // The manager's own two requests carry no completion routine to call.
    if (ioreq != d->internal_handle && ioreq != d->sync_handle)
      if (const IoCompletionRoutine* r = IoCompletionRoutine::Find(
              platform::Get32(p, ioreq::kCompletion)))
        (*r)(ioreq);
    return;
  }
  // The request check belongs to tracing. With tracing off, a malformed request goes on to the
  // driver.
  if (tracer_.on() && !tracer_.CheckRequest(d->trace, IoreqView(p))) {
    CompleteLocally(d, ioreq, BAD_REQUEST);
    return;
  }
  // The place is reserved before ReqIO because a driver may complete the request before ReqIO
  // returns. Sent then tells the pump whether the driver took it.
  if (!d->pump->Reserve()) {
    CompleteLocally(d, ioreq, OUT_OF_RESOURCE);
    return;
  }
  const bool sent = d->transport->ReqIO(ioreq);
  d->pump->Sent(sent);
  // A refusal by a connected driver is the request's fault and gives BAD_REQUEST; a lost
  // connection gives OUT_OF_RESOURCE.
  if (!sent) CompleteLocally(d, ioreq, d->transport->connected() ? BAD_REQUEST : OUT_OF_RESOURCE);
}

void Manager::Deliver(EDM_DRIVER* d, AddrHandle ioreq, bool) {
  void* p = platform::Addresses().Resolve(ioreq, 0, kIoreqSize);
  if (!p) return;  // the sender withdrew the request; nobody is left to tell
  IoreqView r(p);
  // The Windows 9x build's completion thread does not pass completed requests to the trace.
  if (tracer_.on() && build_ != Build::kWin9x) tracer_.Completion(d->trace, r);
  // Copied now because the internal request's command is cleared below and a client's routine may
  // reuse its IOREQ.
  const uint8_t command = r.command();
  const uint8_t status = r.status();
  // Remembers the medium's properties on the open device; GetExtendedCapabilities later starts
  // from the compression flag.
  if (command == QOPENMEDIA && status == 0) {
    const void* m = platform::Addresses().Resolve(r.data(), 0, kMediaInfoSize);
    std::lock_guard<std::mutex> lock(mu_);
    if (d->open_device && m) {
      MEDIA_INFO info;
      std::memcpy(info.raw, m, kMediaInfoSize);
      d->open_device->compression =
          ((r.options() & DISABLE_COMPRESS) || (info.features() & MI_HW_COMPRESS)) ? 1 : 0;
      d->open_device->block_size = info.block_size();
    }
  }
  if (ioreq == d->internal_handle) {
    if (command == QOPENDRIVE) OpSetMode(d, TASK_ASYNC);
    // A failed open is undone like a close, because OpenDevice marks device and driver open before
    // it sends the request.
    if (command == QCLOSEDRIVE || (command == QOPENDRIVE && status != 0)) {
      UninstallIfInstalled(d);
      std::lock_guard<std::mutex> lock(mu_);
      if (d->open_device) d->open_device->open = 0;
      d->open = 0;
    }
    EdmCompletion completion;
    uint32_t context;
    bool sync;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The callback is moved out under mu_ and called after its release, so it can call functions
      // that take mu_ themselves.
      completion = std::move(d->internal_completion);
      d->internal_completion = nullptr;
      context = d->internal_context;
      // SyncOpen and SyncClose set this byte to 1. They wait on the semaphore and do not use the
      // stored callback.
      sync = platform::Get8(d->internal.raw, ioreq::kSenderArea) == 1;
      // Command 0 marks the internal request as free. It is set before the callback runs, so an
      // open or close issued from then on is not refused as busy.
      d->internal.set_command(0);
      if (sync) {
        d->sync_status = status;
        d->sync_waiter = true;
      }
    }
    if (!sync && completion) completion(context, status, d->handle);
  } else if (ioreq == d->sync_handle) {
    // SyncCommand's requests end here: the status is stored for the waiting thread.
    std::lock_guard<std::mutex> lock(mu_);
    d->sync_status = status;
    d->sync_waiter = true;
  } else if (const IoCompletionRoutine* routine =
                 IoCompletionRoutine::Find(platform::Get32(p, ioreq::kCompletion))) {
    (*routine)(ioreq);
  }
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    release = d->sync_waiter;
    d->sync_waiter = false;
  }
  // Waking the waiter comes last, after the status is stored and mu_ is free, since SyncRequest
  // takes mu_ as soon as it wakes.
  if (release) d->sync_sem.Release();
}

// Must not be called on the completion thread: it waits for Deliver, which runs there. The driver
// has one status field and one semaphore, so one synchronous request may be under way at a time.
uint16_t Manager::SyncRequest(EDM_DRIVER* d, AddrHandle ioreq, bool) {
  if (!d->present) return MISSING_COMPONENT;
  Forward(d, ioreq);
  d->sync_sem.Acquire();
  std::lock_guard<std::mutex> lock(mu_);
  return d->sync_status;
}

// Sends one command and waits for its status. Without an installation it returns MISSING_COMPONENT
// and sends nothing.
uint16_t Manager::SyncCommand(EDM_DRIVER* d, uint8_t command, void* data, size_t length,
                              uint16_t count) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (d->install_state != 1) return MISSING_COMPONENT;
  }
  // This block is shared by all synchronous commands of the driver. The callers hold config_mu_,
  // which keeps two commands from overlapping.
  d->sync_request.Clear();
  d->sync_request.set_command(command);
  d->sync_request.set_count(count);
  // The data area stays registered until the function returns, which is after the driver has
  // finished with it.
  platform::ScopedAddress area(data, data ? length : 0);
  if (data) d->sync_request.set_data(area.handle());
  return SyncRequest(d, d->sync_handle, false);
}

uint8_t Manager::DrivePath(EDM_DRIVER* d) {
  // Asks up to five times, as the driver may not know the letter yet; 0 means no letter was
  // reported.
  for (int i = 0; i < 5; ++i) {
    uint8_t path[4] = {};
    // Gives up early only when the driver is not installed. The same status coming from an
    // installed driver is tried again.
    if (SyncCommand(d, QDRIVEPATH, path, sizeof path, sizeof path) == MISSING_COMPONENT &&
        d->install_state != 1)
      return 0;
    if (path[0] != 0) return path[0];
  }
  return 0;
}

// The caller holds mu_ and has seen command 0. Clearing the block also wipes the synchronous mark,
// so the mark has to be set after this call.
void Manager::PrepareInternal(EDM_DRIVER* d, uint8_t command) {
  d->internal.Clear();
  d->internal.set_command(command);
  if (command == QOPENDRIVE) {
    d->open_block = DRIVE_OPEN_BLOCK{};
    d->open_block.set_drive(0);
    d->internal.set_data(d->open_block_handle);
  }
}

uint16_t Manager::SyncOpen(EDM_DEVICE* device) {
  EDM_DRIVER* d = device->driver;
  if (d->install_state != 1) {
    // Install changes the config it is given, so the record's own config is kept out of it.
    DRIVER_CONFIG config = device->config;
    Install(d, config);
    if (d->install_state != 1) return MISSING_COMPONENT;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A nonzero command means that an earlier open or close is still in flight.
    if (d->open || d->internal.command() != 0) return EDM_ERR_DRIVER_BUSY;
    PrepareInternal(d, QOPENDRIVE);
    platform::Put8(d->internal.raw, ioreq::kSenderArea, 1);  // synchronous mark
  }
  const uint16_t rc = SyncRequest(d, d->internal_handle, true);
  // The open marks are set after success here, unlike in OpenDevice. After a failure Deliver has
  // already uninstalled the driver.
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    d->open_device = device;
    device->open = 1;
    d->open = 1;
  }
  return rc;
}

uint16_t Manager::SyncClose(EDM_DRIVER* d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (d->install_state != 1) return MISSING_COMPONENT;
    if (!d->open) return 0;
    if (d->internal.command() != 0) return EDM_ERR_DRIVER_BUSY;
    PrepareInternal(d, QCLOSEDRIVE);
    platform::Put8(d->internal.raw, ioreq::kSenderArea, 1);
  }
  // The state below is cleared whatever the driver answers, so a failed close does not leave the
  // device marked open.
  const uint16_t rc = SyncRequest(d, d->internal_handle, true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (d->open_device) d->open_device->open = 0;
    d->open = 0;
    d->open_device = nullptr;
  }
  // Usually Deliver has uninstalled already and this does nothing; it covers a close that did not
  // get that far.
  UninstallIfInstalled(d);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Records.

EDM_DEVICE* Manager::FindMatchLocked(const DRIVER_CONFIG& config,
                                     const std::vector<EDM_DEVICE*>& taken) {
  // The caller holds mu_. A record at the same bus address wins, otherwise the first match is
  // taken. With equal drives at addresses 2 and 4, a config for 4 finds the second drive even if
  // the first is listed earlier.
  EDM_DEVICE* first = nullptr;
  for (EDM_DEVICE* dev : devices_) {
    if (!ConfigMatches(dev->config, config)) continue;
    if (std::find(taken.begin(), taken.end(), dev) != taken.end()) continue;
    if (SameAddress(dev->config, config)) return dev;
    if (!first) first = dev;
  }
  return first;
}

EDM_DEVICE* Manager::MakeRecord(const DRIVER_CONFIG& config, EDM_DRIVER* d, uint32_t present,
                                int32_t index) {
  // A record needs a driver context; callers have to handle null.
  if (!d) return nullptr;
  auto* dev = new EDM_DEVICE;
  if (!memory_.Track(dev, sizeof *dev)) {
    delete dev;
    return nullptr;
  }
  dev->config = config;
  dev->driver = d;
  dev->index = index;
  // Asked before mu_ is taken, because the request's completion locks mu_ on another thread.
  const uint8_t letter = d->install_state == 1 ? DrivePath(d) : 0;
  std::lock_guard<std::mutex> lock(mu_);
  dev->handle = NewHandleLocked(Kind::kDevice, dev);
  SetProperty(*dev, kDevicePresent, present, &memory_);
  SetProperty(*dev, kDriveLetter, letter, &memory_);
  // New records go to the front, so adding a device shifts the positions that DeviceHandle
  // accepts.
  devices_.insert(devices_.begin(), dev);
  return dev;
}

void Manager::RefreshRecord(EDM_DEVICE* dev, const DRIVER_CONFIG& config, int32_t index,
                            uint32_t present) {
  bool ask;
  {
    std::lock_guard<std::mutex> lock(mu_);
    RefreshConfig(*dev, config, index);
    SetProperty(*dev, kDevicePresent, present, &memory_);
    // A known letter is kept. ScanDevices sets all letters to 0 first, so a scan asks for each
    // found device again.
    ask = GetProperty(*dev, kDriveLetter) == 0;
  }
  if (ask && dev->driver->install_state == 1) {
    const uint8_t letter = DrivePath(dev->driver);
    std::lock_guard<std::mutex> lock(mu_);
    SetProperty(*dev, kDriveLetter, letter, &memory_);
  }
}

void Manager::DestroyRecord(EDM_DEVICE* dev) {
  // The drive is closed while the record is still valid, since closing writes to it.
  if (dev->open && dev->driver->open_device == dev) SyncClose(dev->driver);
  {
    std::lock_guard<std::mutex> lock(mu_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), dev), devices_.end());
    DropHandleLocked(dev->handle);
    // No driver may keep a pointer to the record once it is freed.
    for (EDM_DRIVER* d : drivers_)
      if (d->open_device == dev) d->open_device = nullptr;
    ClearProperties(*dev, &memory_);
    dev->magic = 0;
  }
  memory_.Free(dev);
  delete dev;
}

// ---------------------------------------------------------------------------------------------
// Scans.

bool Manager::WithDriver(EdmDriverHandle driver, const std::function<void(EDM_DRIVER&)>& fn) {
  // The function runs with mu_ held, which keeps the context alive. It must not call back into
  // methods that lock mu_, as this mutex is not recursive.
  std::lock_guard<std::mutex> lock(mu_);
  EDM_DRIVER* d = DriverLocked(driver);
  if (d == nullptr) return false;
  fn(*d);
  return true;
}

void Manager::ReadTraceSwitch() {
  const std::string s = store_.ReadText(kTraceStoreFile, "DEBUG", "Window", "0", 32);
  // Base 0 accepts decimal and 0x forms, and text that is no number counts as 0. This function can
  // switch tracing on but not off.
  if (std::strtol(s.c_str(), nullptr, 0) != 0) tracer_.SwitchOn();
}

void Manager::CloseEverything() {
  std::lock_guard<std::recursive_mutex> config(config_mu_);
  for (;;) {
    EDM_DEVICE* dev;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (devices_.empty()) break;
      // Takes one record per round, because DestroyRecord locks mu_ itself and changes the list.
      // Records go before contexts because each points to its driver.
      dev = devices_.front();
    }
    DestroyRecord(dev);
  }
  for (;;) {
    EDM_DRIVER* d;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (drivers_.empty()) break;
      d = drivers_.front();
    }
    DestroyContext(d);
  }
  // Switched off last, so the closes above are still traced.
  tracer_.SwitchOff();
}

uint32_t Manager::ScanDevices() {
  std::lock_guard<std::recursive_mutex> config(config_mu_);
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    empty = drivers_.empty();
  }
  // Contexts are made on the first scan and again after CloseEverything; other scans reuse them.
  if (empty) {
    if (build_ == Build::kWin9x)
      for (uint32_t id : kVxdDriverTable) MakeContext(id);
    else
      for (uint32_t id : kDriverTable) MakeContext(id);
  }
  std::vector<EDM_DRIVER*> drivers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (EDM_DEVICE* dev : devices_) {
      // Everything counts as absent until this scan finds it again. Records that are not found
      // stay in the list with the property at 0.
      SetProperty(*dev, kDevicePresent, 0, &memory_);
      SetProperty(*dev, kDriveLetter, 0, &memory_);
    }
    drivers = drivers_;
  }

  // Devices the drivers enumerate themselves. Each device a driver lists takes a record of its
  // own: two drives of one make, model and revision are two devices, so a record that a driver
  // has listed once in this scan is not given to its next device.
  for (EDM_DRIVER* d : drivers) {
    std::vector<EDM_DEVICE*> found_now;
    DRIVER_CONFIG preset;
    preset.set_tape_card(0xFFFF);
    preset.set_io_port(0xFFFF);
    preset.set_irq(255);
    preset.set_dma(255);
    preset.set_byte_at(cfg::kByte22, 255);
    // A driver that refuses is left out of the listing, and the scan goes on with the others.
    if (Install(d, preset) != 0) continue;
    for (bool first = true;; first = false) {
      // Each step starts from a fresh config, because a QCONFIGFIRST that carries a make name asks
      // about one device and does not start a listing.
      DRIVER_CONFIG found;
      if (SyncCommand(d, first ? QCONFIGFIRST : QCONFIGNEXT, found.raw, kDriverConfigSize, 0) != 0)
        break;
      EDM_DEVICE* match;
      {
        std::lock_guard<std::mutex> lock(mu_);
        match = FindMatchLocked(found, found_now);
      }
      if (match)
        RefreshRecord(match, found, -1, 1);
      else
        match = MakeRecord(found, d, 1, -1);
      // Both refreshed and new records are noted, so the driver's next device cannot take them.
      if (match) found_now.push_back(match);
    }
    UninstallIfInstalled(d);
  }

  // Saved devices: the list ends at the first index never used. A record takes one section.
  std::vector<EDM_DEVICE*> saved_now;
  for (int32_t index = 0;; ++index) {
    const SlotState state = db_.Slot(index);
    if (state == SlotState::kFreeNeverUsed) break;
    // A removed section leaves a gap and does not end the list: with used, removed, used and never
    // used, sections 0 and 2 are loaded.
    if (state == SlotState::kFreeRemoved) continue;
    DRIVER_CONFIG saved = db_.Load(index);
    EDM_DEVICE* match;
    {
      std::lock_guard<std::mutex> lock(mu_);
      match = FindMatchLocked(saved, saved_now);
    }
    if (match) {
      RefreshRecord(match, saved, index, 1);
      saved_now.push_back(match);
      continue;
    }
    EDM_DRIVER* d = ContextFor(saved.device_type(), saved.tape_card());
    // A driver with an open drive is left undisturbed, and this saved device is not probed.
    if (!d || d->open) continue;
    bool installed_here = false;
    // A driver that is already installed is used as it stands. One that refused earlier is not
    // tried again, and its probe below then fails.
    if (d->install_state == 0) {
      DRIVER_CONFIG inst = saved;
      if (Install(d, inst) != 0) continue;
      installed_here = true;
    }
    DRIVER_CONFIG probe = saved;
    if (SyncCommand(d, QCONFIGFIRST, probe.raw, kDriverConfigSize, 0) == 0) {
      bool known;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The driver's answer may match a record that the saved config did not, so it is looked up
        // again to avoid a duplicate.
        known = FindMatchLocked(probe) != nullptr;
      }
      if (!known) saved_now.push_back(MakeRecord(probe, d, 1, index));
    }
    // Undoes the installation made for this probe and leaves one that was already there.
    if (installed_here) UninstallIfInstalled(d);
  }

  // Probe each device for a writer and for a medium present at start.
  std::vector<EDM_DEVICE*> devices;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Works on a copy of the list, as mu_ cannot be held while the probes wait for completions.
    devices = devices_;
  }
  for (EDM_DEVICE* dev : devices) {
    EDM_DRIVER* d = dev->driver;
    if (!d) continue;
    if (SyncOpen(dev) == 0) {
      DRIVE_INFO info;
      if (SyncCommand(d, QCHECKDRIVE, info.raw, kDriveInfoSize, 0) == 0 &&
          (info.raw[di::kValid] & DI_WRITABLE))
        dev->writable = 1;
    }
    uint16_t media = SyncCommand(d, QCHECKMEDIA, nullptr, 0, 0);
    if (media == MISSING_COMPONENT && d->install_state != 1) media = 0;
    // Only a clear NO_MEDIA leaves the mark unset. A drive that could not be asked counts as
    // having a medium.
    if (media != NO_MEDIA) dev->media_at_boot = 1;
    SyncClose(d);
    // Does nothing after a completed close; it covers a driver that was installed but not opened.
    UninstallIfInstalled(d);
  }

  uint32_t result = 0;
  for (EDM_DEVICE* dev : devices) result = db_.Save(*dev) ? 1 : 0;
  return result;
}

// Mode 0 only notes that a rescan is wanted. Mode 1 rescans and clears the count of postponed
// ones, while mode 2 rescans and leaves the count.
bool Manager::Rescan(int mode) {
  if (mode == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    ++pending_;
    return true;
  }
  if (mode != 1 && mode != 2) return false;
  EdmPnpCallback pnp;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Without a registered callback clients could not be told that their handles are about to die,
    // so the rescan waits.
    bool postpone = !pnp_;
    for (EDM_DRIVER* d : drivers_) {
      // A device in use holds the rescan back; a driver whose install failed does not, or it
      // would hold every later rescan back too.
      if (d->present && d->install_state == 1) postpone = true;
      // A rescan stops the completion threads and waits for their answers, which one of those
      // threads cannot do for itself.
      if (d->pump && d->pump->OnCompletionThread()) postpone = true;
    }
    if (postpone) {
      // A postponed rescan is counted, so a later EDM_REFRESH_IF_PENDING carries it out.
      ++pending_;
      return false;
    }
    if (mode == 1) pending_ = 0;
    pnp = pnp_;
  }
  std::lock_guard<std::recursive_mutex> config(config_mu_);
  // Phase 0 comes while the old handles still work, phase 1 when the new list is complete. Handles
  // taken before are refused afterwards, so clients have to look their devices up again.
  pnp(0);
  CloseEverything();
  // CloseEverything switched tracing off, so the setting is read again before drivers are loaded.
  ReadTraceSwitch();
  ScanDevices();
  pnp(1);
  return true;
}

bool Manager::DeviceRefresh(uint32_t type) {
  switch (type) {
    case EDM_REFRESH_QUERY: return pending_rescans() > 0;
    // With nothing pending this is a success without a rescan. For EDM_REFRESH_QUERY, by contrast,
    // true means that a rescan is waiting.
    case EDM_REFRESH_IF_PENDING: return pending_rescans() == 0 ? true : Rescan(1);
    case EDM_REFRESH_NOW: return Rescan(1);
    case EDM_REFRESH_MARK: return Rescan(0);
    default: return false;
  }
}

uint32_t Manager::pending_rescans() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

void Manager::RegisterPnpCallback(EdmPnpCallback routine) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty routine removes the callback, and rescans are then postponed.
  pnp_ = std::move(routine);
}

// ---------------------------------------------------------------------------------------------
// The device list.

uint32_t Manager::NumDevices() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint32_t>(devices_.size());
}

EdmDeviceHandle Manager::DeviceHandle(uint32_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  // The index is a position in the current list, newest record first; past the end the answer is
  // 0.
  return index < devices_.size() ? devices_[index]->handle : 0;
}

EdmDeviceHandle Manager::FindMatchingDevice(const DRIVER_CONFIG& config) {
  std::lock_guard<std::mutex> lock(mu_);
  EDM_DEVICE* dev = FindMatchLocked(config);
  return dev ? dev->handle : 0;
}

uint16_t Manager::GetDeviceConfig(EdmDeviceHandle device, DRIVER_CONFIG* out) {
  std::lock_guard<std::mutex> lock(mu_);
  EDM_DEVICE* dev = DeviceLocked(device);
  if (!dev) return EDM_ERR_BAD_DEVICE;
  // With a null out the call just checks the handle.
  if (out) *out = dev->config;
  return 0;
}

uint16_t Manager::SetDeviceConfig(EdmDeviceHandle device, const DRIVER_CONFIG& config) {
  std::lock_guard<std::recursive_mutex> cl(config_mu_);
  EDM_DEVICE* dev;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dev = DeviceLocked(device);
    if (!dev) return EDM_ERR_BAD_DEVICE;
    dev->config = config;
  }
  // Saved after mu_ is released; config_mu_ keeps the record from being destroyed meanwhile.
  db_.Save(*dev);
  return 0;
}

// The config is both input and output: a driver that knows the device overwrites it with its own
// description, and the record is made from that.
uint16_t Manager::AddDevice(DRIVER_CONFIG* config, uint32_t flags, EdmDeviceHandle* out) {
  if (out) *out = 0;
  if (!config) return EDM_ERR_BAD_DEVICE;
  std::lock_guard<std::recursive_mutex> cl(config_mu_);
  EDM_DRIVER* d = ContextFor(config->device_type(), config->tape_card());
  bool confirmed = false;
  uint16_t result = 0;
  if (d) {
    // The driver is in use or refused its last Install, so nothing is installed here. In the
    // refused state SyncCommand sends nothing and the device stays unconfirmed.
    if (d->open || d->install_state != 0) {
      confirmed = SyncCommand(d, QCONFIGFIRST, config->raw, kDriverConfigSize, 0) == 0;
    } else {
      const uint16_t rc = Install(d, *config);
      if (rc != 0) {
        result = rc;
      } else {
        confirmed = SyncCommand(d, QCONFIGFIRST, config->raw, kDriverConfigSize, 0) == 0;
        UninstallIfInstalled(d);
      }
    }
  }
  EDM_DEVICE* record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Searched after the driver's answer, so the comparison uses the config as the driver
    // completed it.
    record = FindMatchLocked(*config);
  }
  if (record) {
    if (flags & EDM_ADD_NEW_ONLY) return EDM_ERR_DEVICE_EXISTS;
    RefreshRecord(record, *config, -1, 1);
  } else {
    if (!confirmed && (flags & EDM_ADD_REQUIRE_DRIVER)) return EDM_ERR_NO_DRIVER;
    // An unconfirmed device is still recorded, with its present property at 0.
    record = MakeRecord(*config, d, confirmed ? 1 : 0, -1);
  }
  // When the driver refused to install, the record stays in memory but is not saved, out remains 0
  // and the driver's answer is returned.
  if (result == 0) {
    if (out) *out = record ? record->handle : 0;
    if (record) db_.Save(*record);
  }
  return result;
}

uint16_t Manager::RemoveDevice(EdmDeviceHandle device) {
  std::lock_guard<std::recursive_mutex> cl(config_mu_);
  EDM_DEVICE* dev;
  int32_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dev = DeviceLocked(device);
    if (!dev) return EDM_ERR_BAD_DEVICE;
    if (dev->open) return EDM_ERR_DEVICE_OPEN;
    // Copied now, since the record is gone when its section is marked as removed.
    index = dev->index;
  }
  DestroyRecord(dev);
  // A result of 1 means the section could not be marked, although the record has already been
  // destroyed.
  return db_.MarkRemoved(index) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Open, close and requests.

uint16_t Manager::OpenDevice(EdmDeviceHandle device, EdmCompletion completion, uint32_t context) {
  std::lock_guard<std::recursive_mutex> cl(config_mu_);
  EDM_DEVICE* dev;
  EDM_DRIVER* d;
  DRIVER_CONFIG config;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dev = DeviceLocked(device);
    if (!dev) return EDM_ERR_BAD_DEVICE;
    if (dev->open) return EDM_ERR_DEVICE_OPEN;
    d = dev->driver;
    if (!d) return EDM_ERR_NO_DRIVER;
    config = dev->config;
  }
  // A driver whose last Install was refused is tried again here.
  if (d->install_state != 1) {
    Install(d, config);
    if (d->install_state != 1) return MISSING_COMPONENT;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (d->open || d->internal.command() != 0) return EDM_ERR_DRIVER_BUSY;
    PrepareInternal(d, QOPENDRIVE);
    d->internal_completion = std::move(completion);
    d->internal_context = context;
    // Marked open before sending, because the completion may arrive before Forward returns and a
    // failed open has to find these marks to clear.
    dev->open = 1;
    d->open = 1;
    d->open_device = dev;
  }
  Forward(d, d->internal_handle);
  // Zero means that the request was sent; whether the drive opened is told to the completion.
  return 0;
}

uint16_t Manager::CloseDevice(EdmDriverHandle driver, EdmCompletion completion, uint32_t context) {
  std::lock_guard<std::recursive_mutex> cl(config_mu_);
  EDM_DRIVER* d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    d = DriverLocked(driver);
    if (!d) return EDM_ERR_BAD_DRIVER;
    if (d->install_state != 1) return MISSING_COMPONENT;
    if (d->internal.command() != 0) return EDM_ERR_DRIVER_BUSY;
    // The open marks and the installation are cleared by Deliver when the close completes, not
    // here.
    PrepareInternal(d, QCLOSEDRIVE);
    d->internal_completion = std::move(completion);
    d->internal_context = context;
  }
  Forward(d, d->internal_handle);
  return 0;
}

void Manager::ReqIo(EdmDriverHandle driver, AddrHandle ioreq) {
  // A zero or stale handle is ignored, and the request's routine is not called.
  if (ioreq == 0) return;
  EDM_DRIVER* d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    d = DriverLocked(driver);
    if (!d) return;
  }
  if (ioreq == d->internal_handle || ioreq == d->sync_handle) return;  // the manager's own
  Forward(d, ioreq);
}

uint16_t Manager::AbortIo(EdmDriverHandle driver, uint16_t type) {
  EDM_DRIVER* d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    d = DriverLocked(driver);
    if (!d) return 0;
  }
  // Returns 0 whether or not there was anything to abort.
  if (!d->transport) return 0;
  if (tracer_.on())
    tracer_.AbortIO(d->trace, *d->transport, type);
  else
    d->transport->AbortIO(type);
  return 0;
}

uint16_t Manager::GetExtendedCapabilities(EdmDriverHandle driver, const MEDIA_INFO* media,
                                          uint32_t* out) {
  std::lock_guard<std::mutex> lock(mu_);
  EDM_DRIVER* d = DriverLocked(driver);
  // Without an open device the answer is the base value 8 together with an error.
  if (!d || !d->open_device) {
    if (out) *out = 8;
    return EDM_ERR_BAD_DRIVER;
  }
  const EDM_DEVICE* dev = d->open_device;
  uint32_t bits = dev->compression ? 12 : 8;
  bits = ApplyCapabilityTable(bits, dev->config.make_name(), dev->config.model_name());
  if (media && media->blocks() == 0 &&
      (media->capacity() == 525 || media->capacity() == 1000 || media->capacity() == 2000)) {
    // Example: starting from 8, a capacity of 1000 with no blocks and no MI_HW_COMPRESS gives 8 |
    // 0x201 | 0x010 = 0x219, if the table changed nothing.
    bits |= 0x201;
    if (!(media->features() & MI_HW_COMPRESS)) bits |= 0x010;
  }
  if (out) *out = bits;
  return 0;
}

AddrHandle Manager::BufferAlloc(uint32_t size) {
  void* p = memory_.Allocate(MemoryKind::kPool, size);
  if (!p) return 0;
  // Clients get an address handle, not a pointer, so the buffer can be named in an IOREQ.
  const AddrHandle h = platform::Addresses().Register(p, size);
  if (!h) {
    memory_.Free(p);
    return 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The list lets BufferFree tell the manager's buffers from areas that clients registered
  // themselves.
  buffers_.push_back(p);
  return h;
}

uint16_t Manager::BufferFree(AddrHandle buffer) {
  void* p = platform::Addresses().Resolve(buffer, 0, 0);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(buffers_.begin(), buffers_.end(), p);
  if (!p || it == buffers_.end()) return 0;  // not one of ours: nothing is freed
  buffers_.erase(it);
  // The handle is withdrawn before the memory is freed, so no request can resolve it to freed
  // memory.
  platform::Addresses().Unregister(buffer);
  memory_.Free(p);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Saved settings and properties.

uint32_t Manager::GetConfigString(EdmDeviceHandle device, const std::string& key,
                                  const std::string& def, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  // This temporary record carries just the section index, so the store is read without holding
  // mu_.
  EDM_DEVICE copy;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mu_);
    EDM_DEVICE* dev = DeviceLocked(device);
    ok = dev != nullptr;
    if (ok) copy.index = dev->index;
  }
  // For a bad handle the default is still copied, cut to leave room for the terminator: "abcdef"
  // with size 4 gives "abc". The returned length is then 0.
  std::string text = ok ? db_.ReadText(copy, key, def, size) : def.substr(0, size - 1);
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return ok ? static_cast<uint32_t>(text.size()) : 0;
}

uint32_t Manager::SetConfigString(EdmDeviceHandle device, const std::string& key,
                                  const std::string& value) {
  EDM_DEVICE copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    EDM_DEVICE* dev = DeviceLocked(device);
    if (!dev) return 0;
    copy.index = dev->index;
  }
  // Returns 1 when the store took the text and 0 for a failed write, the same answer as for a bad
  // handle.
  return db_.WriteText(copy, key, value) ? 1 : 0;
}

uint32_t Manager::GetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t def) {
  EDM_DEVICE copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    EDM_DEVICE* dev = DeviceLocked(device);
    // The caller cannot tell a bad handle from a missing value, as both give the default.
    if (!dev) return def;
    copy.index = dev->index;
  }
  return db_.ReadNumber(copy, key, def);
}

uint32_t Manager::SetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t value) {
  EDM_DEVICE copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    EDM_DEVICE* dev = DeviceLocked(device);
    if (!dev) return 0;
    copy.index = dev->index;
  }
  return db_.WriteNumber(copy, key, value) ? 1 : 0;
}

uint32_t Manager::GetPropertyValue(EdmDeviceHandle device, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  EDM_DEVICE* dev = DeviceLocked(device);
  // A bad handle reads as 0, like a property whose value is 0.
  return dev ? GetProperty(*dev, name) : 0;
}

uint32_t Manager::SetPropertyValue(EdmDeviceHandle device, const std::string& name, uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  EDM_DEVICE* dev = DeviceLocked(device);
  // Changes the record in memory only; nothing is written to the store here.
  return dev && SetProperty(*dev, name, value, &memory_) ? 1 : 0;
}

}  // namespace edm
