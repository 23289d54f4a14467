// The I/O supervisor stand-in (see ios.h).
#include "platform/vmm/ios.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/bytes.h"
#include "platform/core/handles.h"

namespace platform::vmm::ios {

namespace {

namespace st = platform::storage;

// PortDriver turns sector counts into byte lengths with this, so buffers for IOR_READ and
// IOR_WRITE must hold count * 2048 bytes, for example 6144 for three sectors.
constexpr uint32_t kSectorBytes = 2048;

struct ChainEntry {
  CalldownRoutine routine;
  uint8_t load_group;
};

// The chain is kept in ascending load_group order. IosSendRequest enters at the front, and each
// layer passes the request on by calling NextCalldown.
struct DcbEntry {
  Dcb dcb;
  std::vector<ChainEntry> chain;  // top first
};

struct Layer {
  AsyncEventRoutine routine;
};

// One mutex guards all of this, and it is not recursive. Layer routines and calldown routines are
// therefore called only after it is released, since they may come back through IlbService or
// NextCalldown, which lock it again.
struct State {
  std::mutex mu;
  // Entries are held by pointer so that a Dcb keeps its address while other DCBs come and go;
  // IosFindDcb and requests in progress hand that address out.
  std::map<uint32_t, std::unique_ptr<DcbEntry>> dcbs;  // by id, ascending
  // Ids start at 1, which leaves 0 free to mean "before the first" in IlbService and "none" in
  // IosDcbOfDrive.
  uint32_t next_id = 1;
  std::vector<Layer> layers;
  std::map<uint32_t, std::map<std::string, std::vector<uint8_t>>> devnode_values;
};

State& S() {
  static State s;
  return s;
}

// ---- The port driver: the lowest entry of every chain ----------------------------------------

uint16_t StatusOfSense(const st::ScsiRequest& r, const uint8_t* sense) {
  // A request that failed without any SCSI error status never got an answer from the drive, so
  // this has to be tested before a good status is taken as success.
  if (r.srb_status != st::srb_status::kSuccess && r.scsi_status == st::scsi_status::kGood)
    return IORS_NO_DEVICE;
  if (r.scsi_status == st::scsi_status::kGood) return IORS_SUCCESS;
  // The code below reads sense bytes 2 and 12, so sense data shorter than 14 bytes is reported as
  // a plain device error.
  if (r.scsi_status != st::scsi_status::kCheckCondition || r.sense_length < 14)
    return IORS_DEVICE_ERROR;
  const uint8_t key = sense[2] & 0x0F;
  const uint8_t asc = sense[12];
  switch (key) {
    case st::sense_key::kUnitAttention: return IORS_UNCERTAIN_MEDIA;
    // A not-ready drive is split by its additional sense code: key 2 with 0x3A means no medium is
    // present, while key 2 with 0x04, for example, gives IORS_NOT_READY.
    case st::sense_key::kNotReady: return asc == 0x3A ? IORS_NO_MEDIA : IORS_NOT_READY;
    case st::sense_key::kMediumError: return IORS_MEDIA_ERROR;
    case st::sense_key::kIllegalRequest: return IORS_INVALID_SECTOR;
    case st::sense_key::kDataProtect: return IORS_WRITE_PROTECT;
    case st::sense_key::kBlankCheck: return IORS_INVALID_SECTOR;
    default: return IORS_DEVICE_ERROR;
  }
}

// Runs one command on the drive; the IOR status it comes to.
uint16_t Run(st::ScsiTarget* target, std::initializer_list<uint8_t> cdb, st::DataDirection dir,
             uint8_t* data, uint32_t length, st::ScsiRequest* out = nullptr,
             uint8_t* sense_out = nullptr) {
  // The sense bytes land in a local buffer, so a caller that wants them after the return has to
  // pass sense_out. A zero length forces the direction to none, whatever dir says.
  st::ScsiRequest r;
  std::copy(cdb.begin(), cdb.end(), r.cdb.begin());
  r.cdb_length = static_cast<uint8_t>(cdb.size());
  r.direction = length == 0 ? st::DataDirection::kNone : dir;
  r.data = data;
  r.transfer_length = length;
  uint8_t sense[st::kFixedSenseLength] = {};
  r.sense = sense;
  r.sense_capacity = sizeof sense;
  target->Execute(r);
  if (out != nullptr) *out = r;
  if (sense_out != nullptr) std::copy(sense, sense + sizeof sense, sense_out);
  return StatusOfSense(r, sense);
}

uint8_t B(uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); }

void RunSrb(st::ScsiTarget* target, Srb* srb, Ior& ior) {
  // The length is checked against the array before the copy, because it comes from the requester.
  // A bad block fails here without reaching the drive.
  if (srb == nullptr || srb->cdb_length == 0 || srb->cdb_length > srb->cdb.size()) {
    ior.status = IORS_INVALID_CMD_PTR;
    return;
  }
  st::ScsiRequest r;
  std::copy(srb->cdb.begin(), srb->cdb.begin() + srb->cdb_length, r.cdb.begin());
  r.cdb_length = srb->cdb_length;
  r.direction = srb->data_length == 0 ? st::DataDirection::kNone : srb->direction;
  r.data = srb->data;
  r.transfer_length = srb->data_length;
  r.sense = srb->sense.data();
  r.sense_capacity = static_cast<uint8_t>(srb->sense.size());
  target->Execute(r);
  srb->scsi_status = r.scsi_status;
  // The flag tells the requester whether the drive returned any sense bytes, as opposed to
  // whatever the array held before.
  srb->sense_valid = r.sense_length != 0;
  ior.status = StatusOfSense(r, srb->sense.data());
}

// Ends the way down and starts the way up: each path sets ior.status and then calls NextCallback.
// Without that call IosSendRequest would wait forever.
void PortDriver(Iop* iop) {
  Ior& ior = iop->ior;
  st::ScsiTarget* target = iop->dcb != nullptr ? iop->dcb->target : nullptr;
  if (target == nullptr) {
    ior.status = IORS_NO_DEVICE;
    NextCallback(iop);
    return;
  }
  using D = st::DataDirection;
  switch (ior.function) {
    case IOR_READ:
    case IOR_WRITE: {
      const uint64_t bytes = static_cast<uint64_t>(ior.count) * kSectorBytes;
      // The 10-byte read and write commands carry a 16-bit sector count, so 65535 is the most one
      // request can ask for. That is 134,215,680 bytes, which still fits the 32-bit transfer
      // length.
      if (ior.count == 0 || ior.count > 0xFFFF || ior.buffer == nullptr) {
        ior.status = IORS_INVALID_COMMAND;
        break;
      }
      const bool read = ior.function == IOR_READ;
      // Address and count go into the command high byte first: start 0x00012345 becomes 00 01 23
      // 45, and count 0x0102 becomes 01 02.
      ior.status = Run(target,
                       {static_cast<uint8_t>(read ? 0x28 : 0x2A), 0, B(ior.start, 24), B(ior.start, 16),
                        B(ior.start, 8), B(ior.start, 0), 0, B(ior.count, 8), B(ior.count, 0), 0},
                       read ? D::kIn : D::kOut, ior.buffer, static_cast<uint32_t>(bytes));
      break;
    }
    case IOR_VERIFY:
    case IOR_MEDIA_CHECK:
    case IOR_MEDIA_CHECK_RESET:
      ior.status = Run(target, {0x00, 0, 0, 0, 0, 0}, D::kNone, nullptr, 0);
      break;
    case IOR_COMPUTE_GEOM: {
      uint8_t cap[8] = {};
      ior.status = Run(target, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, D::kIn, cap, sizeof cap);
      // The drive reports the address of its last sector, not a count, so 1 is added: a last
      // address of 332,999 gives 333,000 sectors.
      if (ior.status == IORS_SUCCESS) ior.total_sectors = platform::GetBe32(cap, 0) + 1;
      break;
    }
    case IOR_EJECT_MEDIA:
    case IOR_LOAD_MEDIA:
      // In byte 4 bit 1 asks for the tray to move and bit 0 for the disc to be started, so 2
      // ejects and 3 loads.
      ior.status = Run(target, {0x1B, 0, 0, 0, static_cast<uint8_t>(ior.function == IOR_EJECT_MEDIA ? 2 : 3), 0},
                       D::kNone, nullptr, 0);
      break;
    case IOR_LOCK_MEDIA:
    case IOR_UNLOCK_MEDIA:
      ior.status = Run(target, {0x1E, 0, 0, 0, static_cast<uint8_t>(ior.function == IOR_LOCK_MEDIA ? 1 : 0), 0},
                       D::kNone, nullptr, 0);
      break;
    case IOR_SCSI_PASS_THROUGH:
    case IOR_SCSI_REQUEST:
      RunSrb(target, ior.srb, ior);
      break;
    // These succeed without any command being sent to the drive.
    case IOR_SPIN_DOWN:
    case IOR_SPIN_UP:
    case IOR_RESTART_QUEUE:
    case IOR_CLEAR_QUEUE:
      ior.status = IORS_SUCCESS;
      break;
    default:
      ior.status = IORS_INVALID_COMMAND;
      break;
  }
  NextCallback(iop);
}

// ---- Events -------------------------------------------------------------------------------------

void SendEvent(const std::vector<Layer>& layers, uint16_t function, uint32_t dcb, bool* refused = nullptr) {
  for (const Layer& layer : layers) {
    uint8_t aep[kAepSize] = {};
    platform::Put16(aep, kAepFunction, function);
    platform::Put16(aep, kAepResult, AEP_SUCCESS);
    platform::Put32(aep, kAepDcb, dcb);
    layer.routine(aep);
    if (refused != nullptr && static_cast<int32_t>(platform::Get32(aep, kAepWord)) == -1) *refused = true;
  }
}

// Returns a copy so that the events can be sent with the mutex released.
std::vector<Layer> Layers() {
  std::lock_guard g(S().mu);
  return S().layers;
}

// The service entry that IosRegister hands to each layer. It works on the caller's packet under
// the state mutex and calls no layer, and result is 0 on success and 1 on failure.
void IlbService(Isp* isp) {
  State& s = S();
  std::lock_guard g(s.mu);
  switch (isp->function) {
    case ISP_GET_FRST_NXT_DCB: {
      // The search starts strictly after the id passed in, so a layer walks the DCBs by feeding
      // each answer back. With ids 1, 2 and 4, passing 2 yields 4, and passing 4 fails and leaves
      // isp->dcb alone.
      for (auto it = s.dcbs.upper_bound(isp->dcb); it != s.dcbs.end(); ++it) {
        if (isp->device_type == DCB_TYPE_ALL || it->second->dcb.device_type == isp->device_type) {
          isp->dcb = it->first;
          isp->result = 0;
          return;
        }
      }
      isp->result = 1;
      return;
    }
    case ISP_INSERT_CALLDOWN: {
      auto it = s.dcbs.find(isp->dcb);
      if (it == s.dcbs.end() || isp->routine == nullptr) {
        isp->result = 1;
        return;
      }
      auto& chain = it->second->chain;
      // The new routine goes before the first entry of a higher group, thus below earlier entries
      // of its own group: adding 20 to 10, 20, 30 puts it between 20 and 30. An entry placed below
      // the port driver is not reached, as that driver does not call NextCalldown.
      auto at = std::find_if(chain.begin(), chain.end(),
                             [&](const ChainEntry& e) { return e.load_group > isp->load_group; });
      chain.insert(at, {isp->routine, isp->load_group});
      isp->result = 0;
      return;
    }
    default:
      isp->result = 1;
  }
}

}  // namespace

const char* IorFunctionName(uint16_t function) {
  // The function code is the index, so the order of the names must follow the IOR_ values.
  static const char* const kNames[] = {
      "READ", "WRITE", "VERIFY", "CANCEL", "WRITEV", "MEDIA_CHECK", "MEDIA_CHECK_RESET",
      "LOAD_MEDIA", "EJECT_MEDIA", "LOCK_MEDIA", "UNLOCK_MEDIA", "REQUEST_SENSE", "COMPUTE_GEOM",
      "GEN_IOCTL", "FORMAT", "SCSI_PASS_THROUGH", "CLEAR_QUEUE", "DOS_RESET", "SCSI_REQUEST",
      "SET_WRITE_STATUS", "RESTART_QUEUE", "ABORT_QUEUE", "SPIN_DOWN", "SPIN_UP"};
  return function < std::size(kNames) ? kNames[function] : "???";
}

const char* IorStatusName(uint16_t status) {
  switch (status) {
    case IORS_SUCCESS: return "SUCCESS";
    case IORS_SUCCESS_WITH_RETRY: return "SUCCESS_WITH_RETRY";
    case IORS_SUCCESS_WITH_ECC: return "SUCCESS_WITH_ECC";
    case IORS_INVALID_SECTOR: return "INVALID_SECTOR";
    case IORS_CANCELED: return "CANCELED";
    case IORS_CMD_IN_PROGRESS: return "CMD_IN_PROGRESS";
    case IORS_INVALID_CMD_PTR: return "INVALID_CMD_PTR";
    case IORS_MEDIA_ERROR: return "MEDIA_ERROR";
    case IORS_DEVICE_ERROR: return "DEVICE_ERROR";
    case IORS_INVALID_COMMAND: return "INVALID_COMMAND";
    case IORS_NO_DEVICE: return "NO_DEVICE";
    case IORS_NO_MEDIA: return "NO_MEDIA";
    case IORS_UNCERTAIN_MEDIA: return "UNCERTAIN_MEDIA";
    case IORS_UNREC_ERROR: return "UNREC_ERROR";
    case IORS_HW_FAILURE: return "HW_FAILURE";
    case IORS_UNFORMATTED_MEDIA: return "UNFORMATTED_MEDIA";
    case IORS_MEMORY_ERROR: return "MEMORY_ERROR";
    case IORS_TIME_OUT: return "TIME_OUT";
    case IORS_WRITE_PROTECT: return "WRITE_PROTECT";
    case IORS_NOT_READY: return "NOT_READY";
    case IORS_BUSY: return "BUSY";
    default: return "???";
  }
}

// Called by a layer to hand the request to the entry below it. calldown is the index of the
// current entry, so the layer at index 0 raises it to 1 and chain[1] runs. Past the end, or when
// the DCB is no longer listed, the port driver takes the request and completes it.
void NextCalldown(Iop* iop) {
  CalldownRoutine next = &PortDriver;
  {
    std::lock_guard g(S().mu);
    auto it = iop->dcb != nullptr ? S().dcbs.find(iop->dcb->id) : S().dcbs.end();
    ++iop->calldown;
    if (it != S().dcbs.end() && iop->calldown < it->second->chain.size())
      next = it->second->chain[iop->calldown].routine;
  }
  next(iop);
}

void PushCallback(Iop* iop, CallbackRoutine routine, uintptr_t reference) {
  iop->callbacks.push_back({routine, reference});
}

// Callbacks run in reverse order of pushing. The entry is copied and popped before the call,
// because the routine itself calls NextCallback to continue upwards and must find the next one on
// top.
void NextCallback(Iop* iop) {
  if (iop->callbacks.empty()) return;
  const Iop::Callback top = iop->callbacks.back();
  iop->callbacks.pop_back();
  iop->reference = top.reference;
  top.routine(iop);
}

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void RequestDone(Iop* iop) {
  auto* w = reinterpret_cast<Waiter*>(iop->reference);
  // The notification is sent with the mutex held because the Waiter lives on the stack of
  // IosSendRequest; the waiting thread cannot return and destroy it while notify_all is running.
  std::lock_guard g(w->mu);
  w->done = true;
  w->cv.notify_all();
}

}  // namespace

// Sends a copy of the request down the DCB's chain, blocks until it completes, then copies the
// result back into ior. There is no timeout, so each layer must pass the request on or complete
// it.
uint16_t IosSendRequest(uint32_t dcb, Ior& ior) {
  Iop iop;
  iop.ior = ior;
  CalldownRoutine top = &PortDriver;
  {
    std::lock_guard g(S().mu);
    auto it = S().dcbs.find(dcb);
    if (it == S().dcbs.end()) return ior.status = IORS_NO_DEVICE;
    iop.dcb = &it->second->dcb;
    if (!it->second->chain.empty()) top = it->second->chain.front().routine;
  }
  Waiter w;
  // Pushed before any layer sees the request, so it lies at the bottom of the stack and runs after
  // all the layers' callbacks.
  PushCallback(&iop, &RequestDone, reinterpret_cast<uintptr_t>(&w));
  top(&iop);
  std::unique_lock g(w.mu);
  // The flag is tested before sleeping, so a request that completed inside top() returns at once,
  // and one finished on another thread is waited for.
  w.cv.wait(g, [&] { return w.done; });
  ior = iop.ior;
  return ior.status;
}

// The target is kept as a bare pointer and has to outlive the DCB. Letters become zero-based
// numbers, so both 'd' and 'D' give 3, and other characters give kNoDriveLetter.
uint32_t IosAddDcb(storage::ScsiTarget* target, char letter, uint8_t device_type) {
  uint32_t id;
  {
    std::lock_guard g(S().mu);
    id = S().next_id++;
    auto e = std::make_unique<DcbEntry>();
    e->dcb.id = id;
    e->dcb.device_type = device_type;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    e->dcb.drive_letter = letter >= 'A' && letter <= 'Z' ? static_cast<uint8_t>(letter - 'A') : kNoDriveLetter;
    e->dcb.devnode = id;
    e->dcb.target = target;
    // The port driver is in place before the layers hear of the DCB, so what they insert on
    // AEP_CONFIG_DCB is sorted against it.
    e->chain.push_back({&PortDriver, kPortDriverLoadGroup});
    S().dcbs[id] = std::move(e);
  }
  SendEvent(Layers(), AEP_CONFIG_DCB, id);
  return id;
}

void IosRemoveDcb(uint32_t dcb) {
  if (IosFindDcb(dcb) == nullptr) return;
  // The layers are told while the DCB is still listed, so they can still look it up. The devnode
  // values go with it, since IosAddDcb uses the id as the devnode.
  SendEvent(Layers(), AEP_UNCONFIG_DCB, dcb);
  std::lock_guard g(S().mu);
  S().dcbs.erase(dcb);
  S().devnode_values.erase(dcb);
}

void IosLockDcb(uint32_t dcb) {
  if (IosFindDcb(dcb) != nullptr) SendEvent(Layers(), AEP_DCB_LOCK, dcb);
}

// The pointer stays valid until IosRemoveDcb or IosReset drops the entry; the mutex is no longer
// held once it is returned.
Dcb* IosFindDcb(uint32_t dcb) {
  std::lock_guard g(S().mu);
  auto it = S().dcbs.find(dcb);
  return it == S().dcbs.end() ? nullptr : &it->second->dcb;
}

// If two DCBs share a drive number, the one with the lowest id is found.
uint32_t IosDcbOfDrive(uint8_t drive) {
  std::lock_guard g(S().mu);
  for (const auto& [id, e] : S().dcbs)
    if (e->dcb.drive_letter == drive) return id;
  return 0;
}

bool IosTakeMediaChanged(uint8_t drive) {
  std::lock_guard g(S().mu);
  // Clears the flag and returns its previous state in one step, so a change is reported once: a
  // second call gives false until the flag is set again.
  for (const auto& [id, e] : S().dcbs)
    if (e->dcb.drive_letter == drive) return e->dcb.vrp_event_flags.fetch_and(~kVrpMediaChanged) & kVrpMediaChanged;
  return false;
}

// Ids are collected first because IosSendRequest takes the same mutex. The status is dropped; a
// DCB removed meanwhile merely yields IORS_NO_DEVICE.
void IosPollMedia() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard g(S().mu);
    for (const auto& [id, e] : S().dcbs) {
      const uint8_t t = e->dcb.device_type;
      if (t == DCB_TYPE_CDROM || t == DCB_TYPE_WORM || t == DCB_TYPE_OPTICAL_MEMORY) ids.push_back(id);
    }
  }
  for (uint32_t id : ids) {
    Ior ior;
    ior.function = IOR_MEDIA_CHECK_RESET;
    if (Dcb* d = IosFindDcb(id)) ior.drive = d->drive_letter;
    IosSendRequest(id, ior);
  }
}

// True unless at least one layer refuses, so it is also true with no layers registered.
bool IosQueryCdSpindown() {
  bool refused = false;
  SendEvent(Layers(), AEP_QUERY_CD_SPINDOWN, 0, &refused);
  return !refused;
}

std::vector<CalldownRoutine> IosCalldownChain(uint32_t dcb) {
  std::vector<CalldownRoutine> out;
  std::lock_guard g(S().mu);
  auto it = S().dcbs.find(dcb);
  if (it == S().dcbs.end()) return out;
  for (const ChainEntry& e : it->second->chain) out.push_back(e.routine);
  return out;
}

// Drops everything without sending AEP_UNCONFIG_DCB. next_id carries on, so ids from before the
// reset are not given out again at once.
void IosReset() {
  std::lock_guard g(S().mu);
  S().dcbs.clear();
  S().layers.clear();
  S().devnode_values.clear();
}

void ConfigMgSetValue(uint32_t devnode, const std::string& name, const std::vector<uint8_t>& value) {
  std::lock_guard g(S().mu);
  S().devnode_values[devnode][name] = value;
}

// A null value pointer just asks whether the name exists. On false, *value is left untouched.
bool ConfigMgReadValue(uint32_t devnode, const std::string& name, std::vector<uint8_t>* value) {
  std::lock_guard g(S().mu);
  auto node = S().devnode_values.find(devnode);
  if (node == S().devnode_values.end()) return false;
  auto it = node->second.find(name);
  if (it == node->second.end()) return false;
  if (value != nullptr) *value = it->second;
  return true;
}

uint16_t IosRegister(uint8_t* drp) {
  if (drp == nullptr) return kDrpRefused;
  // The packet holds 32-bit addresses, which have to be resolved to host pointers before use.
  auto* aer = static_cast<AerHolder*>(
      platform::Addresses().Resolve(platform::Get32(drp, kDrpAer), 0, sizeof(AerHolder)));
  auto* ilb = static_cast<Ilb*>(platform::Addresses().Resolve(platform::Get32(drp, kDrpIlb), 0, sizeof(Ilb)));
  if (aer == nullptr || aer->routine == nullptr || ilb == nullptr) {
    platform::Put16(drp, kDrpResult, kDrpRefused);
    return kDrpRefused;
  }
  // Filled in before the first event, because the layer may call the service while handling it.
  ilb->service = &IlbService;
  platform::Put16(drp, kDrpResult, kDrpRegistered);
  const Layer layer{aer->routine};
  std::vector<uint32_t> ids;
  {
    // Adding the layer and listing the DCBs under one lock means no DCB is missed: one added later
    // is announced by IosAddDcb, which then finds this layer in the list.
    std::lock_guard g(S().mu);
    S().layers.push_back(layer);
    for (const auto& [id, e] : S().dcbs) ids.push_back(id);
  }
  // Only the new layer is told of the existing DCBs, in ascending id order, and AEP_BOOT_COMPLETE
  // follows once it has seen them all.
  for (uint32_t id : ids) SendEvent({layer}, AEP_CONFIG_DCB, id);
  SendEvent({layer}, AEP_BOOT_COMPLETE, 0);
  return kDrpRegistered;
}

}  // namespace platform::vmm::ios
