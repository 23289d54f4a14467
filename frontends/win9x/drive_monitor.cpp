// The I/O supervisor layer and the drive monitors (see drive_monitor.h).
#include "frontends/win9x/drive_monitor.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "diag/service.h"
#include "frontends/win9x/glue.h"
#include "frontends/win9x/ifs_volume.h"
#include "frontends/win9x/vynwifs.h"
#include "host/control/protocol.h"
#include "host/host_api.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/trace_client.h"
#include "host/worker.h"
#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "platform/vmm/vxd.h"
#include "runtime/profile.h"

namespace win9x {

namespace ios = platform::vmm::ios;
namespace ifs = platform::vmm::ifs;
using namespace monitor_flags;  // NOLINT

namespace {

// Each monitor preallocates this many nodes, so tracking a request takes no allocation. A request
// that finds the free list empty is handed down unwatched.
constexpr int kNodes = 256;
// Serves two purposes: a node whose request has no result yet, and in Calldown the mark that no
// faked answer was chosen. It must therefore never equal a status that is used as a fake.
constexpr uint16_t kPending = 0xFFFF;
constexpr uint8_t kLoadGroup = 6;
// After a forced removal this many successful media checks pass before a mount is reported again.
// With 3, the first success still reports the medium as present, the checks take the count from 3
// to 2, 1 and 0, and the fourth success reports the mount.
constexpr int32_t kSkipAfterRemoval = 3;
constexpr uint8_t kGetEventStatus = 0x4A;
constexpr uint32_t kPollMs = 100;

struct Monitor;

// Tracks one request from Calldown to its end. A node is on the free list, attached to a request,
// or on the posted queue; link serves both lists, so a node must never be on two at once.
struct Node {
  Node* link = nullptr;
  ios::Iop* iop = nullptr;
  uint16_t function = 0;
  uint16_t status = kPending;
  uint32_t start_ms = 0;
  Monitor* monitor = nullptr;
};

// One monitored drive. The monitor lock guards the list links, flags, nodes and counters. The
// object may be deleted only when in_flight is zero, because each request sent down carries a
// pointer to a node inside it.
struct Monitor {
  host::MediaObserver base;  // first: the operations
  Monitor* next = nullptr;
  uint32_t trace_window = 0;
  uint32_t dcb = 0;
  host::DriveRecord* client = nullptr;
  host::DriveRecord* notify = nullptr;
  uint32_t letter = 0;
  uint32_t flags = 0;
  int32_t skip = 0;
  Node nodes[kNodes];
  Node* free = nullptr;
  // Counts requests sent down with Completion pushed and not yet finished there. Faked requests
  // are not counted, since they never leave Calldown.
  int32_t in_flight = 0;
  Node* posted = nullptr;  // oldest first
  host::rt::Thread* thread = nullptr;
  // parked says the thread found its queue empty; woken says something was posted since then.
  // MonitorSettled needs both, because a post sets woken before the thread has had a chance to
  // run.
  bool parked = false;
  bool woken = false;
};

struct Globals {
  std::mutex lock;  // the monitor lock: the list, the monitors' words and nodes
  Monitor* list = nullptr;
  // Starts true, so a DCB configured before IosRegistrationDone starts no device refresh.
  std::atomic<bool> registering{true};
  std::atomic<uint32_t> pending_refreshes{0};
  const platform::vmm::Ddb* foreign_fs = nullptr;
  const platform::vmm::Ddb* dvdram = nullptr;
  ifs::FileSystemApiHook* previous_hook = nullptr;
  uint32_t shared_window = 0;
};

Globals& G() {
  static Globals g;
  return g;
}

// The cast relies on base being the first member of Monitor, which gives both the same address.
// Moving base breaks every observer operation.
Monitor* Of(host::MediaObserver* m) { return reinterpret_cast<Monitor*>(m); }

// Under the monitor lock.
Monitor* ByDcb(uint32_t dcb) {
  for (Monitor* m = G().list; m != nullptr; m = m->next)
    if (m->dcb == dcb) return m;
  return nullptr;
}
// Letters are compared as stored, in upper case; a caller with a lower-case letter finds nothing.
Monitor* ByLetter(uint32_t letter) {
  for (Monitor* m = G().list; m != nullptr; m = m->next)
    if (m->letter == letter) return m;
  return nullptr;
}
void FreeNode(Monitor* m, Node* n) {
  n->iop = nullptr;
  n->link = m->free;
  m->free = n;
}
// Posts a node to the thread; true when the thread must be woken.
bool PostNode(Monitor* m, Node* n) {
  n->link = nullptr;
  Node** tail = &m->posted;
  while (*tail != nullptr) tail = &(*tail)->link;
  *tail = n;
  m->woken = true;
  return m->thread != nullptr;
}

// One line of a trace window.
void Trace(uint32_t window, const std::string& text) {
  if (window != 0) host::DiagWriteString(window, (text + "\n").c_str());
}

// Opened on first use and kept until ResetIosLayer releases it. While the handle is zero, the next
// call tries to open the window again.
uint32_t SharedWindow() {
  Globals& g = G();
  if (g.shared_window == 0) g.shared_window = host::DiagOpenWindow(diag::kMainWindowName);
  return g.shared_window;
}

// The mask keeps the output to two digits, which with the terminator fits the buffer: 0x14A gives
// "4a".
std::string Hex2(uint32_t v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

// "dd tttt NAME ..." for a request going down.
std::string SubmitLine(const ios::Ior& ior, uint32_t elapsed) {
  char head[32];
  // Times above 9999 are shown as 9999, so the column stays four digits wide.
  std::snprintf(head, sizeof head, "%02x %04u ", ior.drive, elapsed > 9999 ? 9999 : elapsed);
  std::string line = std::string(head) + ios::IorFunctionName(ior.function);
  if (ior.function == ios::IOR_READ || ior.function == ios::IOR_WRITE) {
    line += " " + std::to_string(ior.start) + " " + std::to_string(ior.count);
  } else if (ior.function == ios::IOR_SCSI_PASS_THROUGH && ior.srb != nullptr) {
    // The loop is bounded by the array as well as by cdb_length, so a length larger than the array
    // does not read past its end.
    for (uint8_t i = 0; i < ior.srb->cdb_length && i < ior.srb->cdb.size(); ++i) line += " " + Hex2(ior.srb->cdb[i]);
  }
  return line;
}

std::string CompleteLine(const ios::Ior& ior, uint32_t elapsed, uint16_t original, const char* note) {
  char head[32];
  std::snprintf(head, sizeof head, "%02x %04u ", ior.drive, elapsed > 9999 ? 9999 : elapsed);
  std::string line = std::string(head) + ios::IorFunctionName(ior.function) + " " + ios::IorStatusName(original);
  // A changed or annotated result shows both statuses joined by "=", the one that arrived first
  // and the one passed on. A faked request takes this form even though both are equal, because its
  // note is set.
  if (original != ior.status || note != nullptr)
    line += std::string("=") + ios::IorStatusName(ior.status) + (note != nullptr ? std::string(" ") + note : "");
  if (ior.function == ios::IOR_SCSI_PASS_THROUGH && ior.srb != nullptr) {
    line += " " + Hex2(ior.srb->scsi_status) + " ";
    if (ior.srb->sense_valid)
      for (uint8_t b : ior.srb->sense) line += " " + Hex2(b);
  }
  return line;
}

// Unsigned subtraction stays right when the timer wraps: a start of 0xFFFFFFF0 and a timer of 0x10
// give 32.
uint32_t Elapsed(uint32_t start) { return host::rt::GetTimer() - start; }

// ---- Calldown and completion -------------------------------------------------------------------

void Completion(ios::Iop* iop) {
  Node* n = reinterpret_cast<Node*>(iop->reference);
  Monitor* m = n->monitor;
  ios::Ior& ior = iop->ior;
  const uint16_t original = ior.status;
  uint32_t window;
  {
    std::lock_guard g(G().lock);
    // Second half of the geometry rewrite below. Once a missing-medium geometry answer was turned
    // into success, the next media check gets the same treatment, and the flag falls whatever that
    // check returned. A first NO_MEDIA check is thus hidden from the system and from the thread,
    // while a second one counts as a removal.
    if (ior.function == ios::IOR_MEDIA_CHECK_RESET && (m->flags & kGeometryTurned)) {
      m->flags &= ~kGeometryTurned;
      if (ior.status == ios::IORS_NO_MEDIA) ior.status = ios::IORS_SUCCESS;
    } else if (ior.function == ios::IOR_COMPUTE_GEOM && ior.status == ios::IORS_NO_MEDIA &&
               (m->flags & kMediumPresent)) {
      ior.status = ios::IORS_SUCCESS;
      m->flags |= kGeometryTurned;
    }
    // The node keeps the changed status, because the thread must judge the medium by the same
    // answer the system receives.
    n->status = ior.status;
    window = m->trace_window;
  }
  Trace(window, CompleteLine(ior, Elapsed(n->start_ms), original, nullptr));
  // Copied out now because the request cannot be read after NextCallback.
  const uint16_t function = ior.function;
  ios::NextCallback(iop);  // the IOP may be gone from here on
  host::rt::Thread* wake = nullptr;
  {
    std::lock_guard g(G().lock);
    if (function == ios::IOR_MEDIA_CHECK_RESET) {
      if (PostNode(m, n)) wake = m->thread;
    } else {
      FreeNode(m, n);
    }
    // Must be the last use of the monitor: Destroy deletes it once the count is zero, and the lock
    // keeps Destroy from seeing that before the node has been dealt with. For the same reason the
    // thread pointer is copied to a local before the lock is dropped.
    --m->in_flight;
  }
  if (wake != nullptr) host::rt::Unblock(wake);
}

// Entry for every request on a DCB whose chain holds this routine. Under the lock it takes a node
// and decides whether to answer the request here; then, without the lock, it either sends the
// request down with Completion pushed or finishes it at once with the faked status.
void Calldown(ios::Iop* iop) {
  ios::Ior& ior = iop->ior;
  Node* n = nullptr;
  Monitor* m = nullptr;
  bool faked = false;
  uint32_t window = 0;
  {
    std::lock_guard g(G().lock);
    // A DCB without an attached monitor is normal here: the routine stays in the chain after a
    // monitor is destroyed, and such requests simply go on to the next layer.
    m = iop->dcb != nullptr ? ByDcb(iop->dcb->id) : nullptr;
    if (m != nullptr && (m->flags & kAttached) && m->free != nullptr) {
      n = m->free;
      m->free = n->link;
      n->link = nullptr;
      n->iop = iop;
      n->function = ior.function;
      n->status = kPending;
      n->start_ms = host::rt::GetTimer();
      n->monitor = m;
      const bool locked = m->flags & kIoLocked;
      const bool mounted = m->flags & kMountReported;
      uint16_t fake = kPending;
      switch (ior.function) {
        // Reads fail as if the drive were empty until a mount was reported, and again while I/O is
        // locked. An unlocked write falls to the default case and goes down even without a mount.
        case ios::IOR_READ:
          if (!mounted || locked) fake = ios::IORS_NO_MEDIA;
          break;
        // Under the lock the system is told that nothing has changed. The faked media check is
        // still posted, so the thread treats it as a successful one.
        case ios::IOR_MEDIA_CHECK_RESET:
        case ios::IOR_COMPUTE_GEOM:
          if (locked) fake = ios::IORS_SUCCESS;
          break;
        // These two go down even while I/O is locked.
        case ios::IOR_SCSI_PASS_THROUGH:
        case ios::IOR_RESTART_QUEUE:
          break;
        // An event poll on a drive without a reported mount is answered here and does not reach
        // the device. The length is tested first because the first command byte is meaningless in
        // an empty block.
        case ios::IOR_SCSI_REQUEST:
          if (!mounted && ior.srb != nullptr && ior.srb->cdb_length != 0 && ior.srb->cdb[0] == kGetEventStatus)
            fake = ios::IORS_SUCCESS;
          break;
        default:
          // Everything else, writes included, is rejected while the lock is held and goes down
          // otherwise.
          if (locked) fake = ios::IORS_INVALID_COMMAND;
          break;
      }
      faked = fake != kPending;
      if (faked) {
        ior.status = fake;
        n->status = fake;
      } else {
        // Counted under the same lock that found the monitor attached, so Destroy cannot miss a
        // request that is about to go down.
        ++m->in_flight;
      }
      window = m->trace_window;
    }
  }
  if (n == nullptr) {
    ios::NextCalldown(iop);
    return;
  }
  if (!faked) {
    Trace(window, SubmitLine(ior, 0));
    // Pushed before the request goes down, because the layers below may complete it before
    // NextCalldown returns.
    ios::PushCallback(iop, &Completion, reinterpret_cast<uintptr_t>(n));
    ios::NextCalldown(iop);
    return;
  }
  Trace(window, CompleteLine(ior, 0, ior.status, "faked"));
  host::rt::Thread* wake = nullptr;
  {
    std::lock_guard g(G().lock);
    // Only media checks carry news for the thread; the nodes of other requests go straight back to
    // the free list.
    if (ior.function == ios::IOR_MEDIA_CHECK_RESET) {
      if (PostNode(m, n)) wake = m->thread;
    } else {
      FreeNode(m, n);
    }
  }
  if (wake != nullptr) host::rt::Unblock(wake);
  // A faked request turns round here: it goes back up the callbacks, not down the chain, and
  // Completion was never pushed for it.
  ios::NextCallback(iop);
}

// ---- The monitor thread -------------------------------------------------------------------------

// What one posted media check tells the drive record.
void Tell(void (*notification)(host::DriveRecord*), host::DriveRecord* record) {
  if (record == nullptr) return;
  // The reference keeps the record alive for the length of the notification.
  host::ReferenceDrive(record);
  notification(record);
  host::DereferenceDrive(record);
}

// Takes one posted media check per pass, updates the flags under the lock, then makes the
// notifications without it. It is given a letter, not a pointer, because the monitor may be
// deleted while the thread sleeps; each pass looks it up afresh and ends the thread when it is
// gone.
void MonitorThread(uintptr_t arg) {
  const uint32_t letter = static_cast<uint32_t>(arg);
  host::rt::Thread* self = host::rt::Active();
  for (;;) {
    uint16_t status = 0;
    bool have = false;
    host::DriveRecord* record = nullptr;
    uint32_t window = 0;
    std::vector<std::pair<const char*, void (*)(host::DriveRecord*)>> steps;
    {
      std::lock_guard g(G().lock);
      Monitor* m = ByLetter(letter);
      // A null thread field is accepted because the creator stores it only after starting this
      // thread. A different thread there means a newer monitor has taken the letter, and this
      // thread must leave it alone.
      if (m == nullptr || (m->thread != nullptr && m->thread != self)) return;
      if (m->posted != nullptr) {
        Node* n = m->posted;
        m->posted = n->link;
        status = n->status;
        FreeNode(m, n);
        have = true;
        m->parked = false;
        // Without an attached record the flags still follow the medium, but nobody is notified.
        record = (m->flags & kAttached) ? m->notify : nullptr;
        window = m->trace_window;
        const host::MediaSinkOps* sink = record != nullptr ? record->media_sink : nullptr;
        // The first success on an empty drive yields two steps in order, present and then mounted,
        // if nothing is left to skip. Later successes yield a re-check each.
        if (status == ios::IORS_SUCCESS) {
          if (!(m->flags & kMediumPresent)) {
            m->flags |= kMediumPresent;
            steps.push_back({"MediaPresent", sink ? sink->OnMediaPresent : nullptr});
          }
          if (m->flags & kMountReported) {
            steps.push_back({nullptr, sink ? sink->OnMediaRecheck : nullptr});
          } else if (m->skip != 0) {
            --m->skip;
          } else {
            m->flags |= kMountReported;
            steps.push_back({nullptr, sink ? sink->OnMediaMounted : nullptr});
          }
        } else if (status == ios::IORS_NO_MEDIA) {
          if (m->flags & kMediumPresent) {
            steps.push_back({"MediaRemoved", sink ? sink->OnMediaGone : nullptr});
            m->flags &= ~(kMediumPresent | kMountReported);
          }
        } else if (status == ios::IORS_UNCERTAIN_MEDIA || status == ios::IORS_NOT_READY) {
          if (!(m->flags & kMediumPresent)) {
            m->flags |= kMediumPresent;
            steps.push_back({"MediaPresent", sink ? sink->OnMediaPresent : nullptr});
          }
        }
      } else {
        m->woken = false;
        m->parked = true;
      }
    }
    if (!have) {
      host::rt::Block();
      continue;
    }
    for (const auto& [text, notification] : steps) {
      if (text != nullptr) Trace(window, text);
      if (notification != nullptr) Tell(notification, record);
    }
  }
}

// ---- Destruction and the observer's operations ------------------------------------------------

void Destroy(Monitor* m) {
  host::rt::SystemContext context;  // nests when the caller has one
  for (;;) {
    {
      std::lock_guard g(G().lock);
      if (m->in_flight == 0) break;
    }
    host::rt::Sleep(kPollMs);
  }
  host::rt::Thread* t;
  uint32_t window = 0;
  {
    std::lock_guard g(G().lock);
    // The window handle is taken out under the lock and closed outside it. A monitor whose
    // creation failed has no such flag and no window to close.
    if (m->flags & kCalldownInserted) {
      m->flags &= ~kCalldownInserted;
      window = m->trace_window;
      m->trace_window = 0;
    }
    for (Monitor** p = &G().list; *p != nullptr; p = &(*p)->next) {
      if (*p == m) {
        *p = m->next;
        break;
      }
    }
    t = m->thread;
  }
  if (window != 0) {
    Trace(window, "unhooked");
    host::DiagReleaseWindow(window);
  }
  delete m;
  // Comes after the unlinking, so that the woken thread no longer finds its monitor and returns.
  if (t != nullptr) host::rt::Unblock(t);
}

void FakeMediaChange(host::MediaObserver* o, uint32_t) {
  Monitor* m = Of(o);
  uint32_t window;
  {
    std::lock_guard g(G().lock);
    // The two flags end separately: the first when a mount is answered or the monitor is released,
    // the second when IfsApiHook has refused one mount.
    m->flags |= kChangeForced | kRefuseForeignMount;
    window = m->trace_window;
  }
  Trace(window, "FakeMediaChange");
  if (ios::Dcb* d = ios::IosFindDcb(m->dcb)) d->vrp_event_flags |= ios::kVrpMediaChanged;
}

void Release(host::MediaObserver* o) {
  Monitor* m = Of(o);
  bool reported;
  {
    std::lock_guard g(G().lock);
    reported = m->flags & kMountReported;
  }
  // If a mount was reported, the system may still hold what it read from that medium, so a change
  // is forced before the monitor goes. This must precede the clearing of the flags and the
  // deletion.
  if (reported) FakeMediaChange(o, 1);
  uint32_t window;
  {
    std::lock_guard g(G().lock);
    // kCalldownInserted is left set on purpose: Destroy uses it to find the trace window it must
    // close.
    m->flags &= ~(kAttached | kGeometryTurned | kMediumPresent | kMountReported | kIoLocked | kChangeForced);
    m->client = nullptr;
    m->notify = nullptr;
    window = m->trace_window;
  }
  Trace(window, "Released");
  Destroy(m);
}

void LockIo(host::MediaObserver* o) {
  Monitor* m = Of(o);
  uint32_t window;
  {
    std::lock_guard g(G().lock);
    m->flags |= kIoLocked;
    window = m->trace_window;
  }
  Trace(window, "LockIo");
}

void UnlockIo(host::MediaObserver* o) {
  Monitor* m = Of(o);
  uint32_t window;
  {
    std::lock_guard g(G().lock);
    m->flags &= ~kIoLocked;
    window = m->trace_window;
  }
  Trace(window, "UnlockIo");
}

uint32_t MountAnsweredOp(host::MediaObserver* o) { return static_cast<uint32_t>(MonitorMountAnswered(o, 0)); }

bool MediaArriving(host::MediaObserver*) { return false; }

bool IsIoLocked(host::MediaObserver* o) {
  std::lock_guard g(G().lock);
  return Of(o)->flags & kIoLocked;
}

const host::MediaObserverOps kOps = {Release,         LockIo,        UnlockIo,  FakeMediaChange,
                                     MountAnsweredOp, MediaArriving, IsIoLocked};

// The DCB whose drive letter is `letter` (its own, else its next logical DCB's), 0 for none.
uint32_t DcbOfLetter(uint32_t letter, uint8_t* number) {
  ios::Isp walk;
  walk.function = ios::ISP_GET_FRST_NXT_DCB;
  walk.device_type = ios::DCB_TYPE_ALL;
  for (;;) {
    ios::Ilb* ilb = nullptr;
    ilb = static_cast<ios::Ilb*>(
        platform::Addresses().Resolve(platform::Get32(DriverRegistrationPacket(), ios::kDrpIlb), 0, sizeof(ios::Ilb)));
    if (ilb == nullptr || ilb->service == nullptr) return 0;
    ilb->service(&walk);
    if (walk.result != 0) return 0;
    ios::Dcb* d = ios::IosFindDcb(walk.dcb);
    if (d == nullptr) continue;
    uint8_t drive = d->drive_letter;
    if (drive == ios::kNoDriveLetter && d->next_logical != 0)
      if (ios::Dcb* logical = ios::IosFindDcb(d->next_logical)) drive = logical->drive_letter;
    // Drive numbers count from zero: the letter 'D' matches drive 3, and the creator turns 3 back
    // into 'D'.
    if (drive != ios::kNoDriveLetter && drive == letter - 'A') {
      *number = drive;
      return walk.dcb;
    }
  }
}

bool InsertCalldown(uint32_t dcb) {
  // Destroying a monitor does not take the routine out of the chain, so a drive enabled again
  // usually finds it there. A second insertion would pass each request through Calldown twice.
  for (ios::CalldownRoutine r : ios::IosCalldownChain(dcb))
    if (r == &Calldown) return true;
  auto* ilb = static_cast<ios::Ilb*>(
      platform::Addresses().Resolve(platform::Get32(DriverRegistrationPacket(), ios::kDrpIlb), 0, sizeof(ios::Ilb)));
  if (ilb == nullptr || ilb->service == nullptr) return false;
  ios::Dcb* d = ios::IosFindDcb(dcb);
  ios::Isp isp;
  isp.function = ios::ISP_INSERT_CALLDOWN;
  isp.dcb = dcb;
  isp.routine = &Calldown;
  isp.ddb = 0;
  isp.expansion_length = 0;
  isp.demand_flags = d != nullptr ? d->demand_flags : 0;
  isp.load_group = kLoadGroup;
  ilb->service(&isp);
  return isp.result == 0;
}

// Takes the drive away from the host when the system removes or locks the DCB. The runtime lock
// is taken before the record is looked at, so the host cannot free it meanwhile.
void RemoveDevice(uint32_t dcb, bool forced) {
  host::rt::SystemContext context;
  host::DriveRecord* record;
  uint32_t window;
  {
    std::lock_guard g(G().lock);
    Monitor* m = ByDcb(dcb);
    if (m == nullptr || !(m->flags & kMediumPresent)) return;
    record = (m->flags & kAttached) ? m->notify : nullptr;
    window = m->trace_window;
  }
  Trace(window, "Remove device");
  if (record == nullptr) return;
  host::ReferenceDrive(record);
  if (record->volume_mounted) {
    host::RunAsyncOpAndWait(record, host::control::OP_UNMOUNT, 0);
    forced = true;
  }
  bool still = false;
  if (forced) {
    std::lock_guard g(G().lock);
    Monitor* m = ByDcb(dcb);
    // The unmount was waited for without the monitor lock, so the monitor may have been released
    // or given another record meanwhile; only the same record is told.
    if (m != nullptr && m->notify == record) {
      m->skip = kSkipAfterRemoval;
      still = true;
    }
  }
  if (still) {
    record->media_sink->OnMediaGone(record);
    std::lock_guard g(G().lock);
    if (Monitor* m = ByDcb(dcb)) m->flags &= ~(kMediumPresent | kMountReported);
  }
  host::DereferenceDrive(record);
}

// Whether any monitored drive carries a mounted volume (runtime lock first, as above).
bool AnyMountedVolume() {
  host::rt::SystemContext context;
  std::lock_guard g(G().lock);
  for (Monitor* m = G().list; m != nullptr; m = m->next)
    if ((m->flags & kAttached) && m->notify != nullptr && m->notify->volume_mounted) return true;
  return false;
}

bool ObjectsHold(const platform::vmm::Ddb* vxd, uintptr_t address) {
  if (vxd == nullptr) return false;
  for (const platform::vmm::VxdObject& o : platform::vmm::VxdObjects(vxd))
    if (address >= o.base && address - o.base < o.size) return true;
  return false;
}

void FillPacket(uint8_t* drp);

// Holds the packet and the two objects it refers to. The packet's fields are 32 bits wide, so they
// carry registered handles in place of pointers, and the objects must stay at their addresses
// while those handles are in use.
struct Registration {
  uint8_t drp[ios::kDrpSize] = {};
  ios::AerHolder aer{&AsyncEventRoutine};
  ios::Ilb ilb;
  platform::AddrHandle aer_handle = 0;
  platform::AddrHandle ilb_handle = 0;
  platform::AddrHandle drp_handle = 0;
  Registration() {
    aer_handle = platform::Addresses().Register(&aer, sizeof aer);
    ilb_handle = platform::Addresses().Register(&ilb, sizeof ilb);
    drp_handle = platform::Addresses().Register(drp, sizeof drp);
    FillPacket(drp);
  }
};

Registration& Reg() {
  // Never deleted, so the handles stay valid until the process ends.
  static Registration* r = new Registration;
  return *r;
}

// Writes the constant fields and clears the result; the two handles are left to
// DriverRegistrationPacket. The names fill their fields exactly, 8 and 16 bytes padded with
// spaces, and carry no terminator.
void FillPacket(uint8_t* drp) {
  std::memcpy(drp + ios::kDrpEyeCatcher, "VYNWIFS ", 8);
  platform::Put32(drp, ios::kDrpLoadGroup, 0x40);
  std::memcpy(drp + ios::kDrpName, "HOLLIND OUM     ", 16);
  platform::Put8(drp, ios::kDrpRevision, 0);
  platform::Put32(drp, ios::kDrpFeatureCode, 0);
  platform::Put16(drp, ios::kDrpInterface, 0x00FF);
  platform::Put8(drp, ios::kDrpBusType, 0);
  platform::Put16(drp, ios::kDrpResult, 0);
  platform::Put32(drp, ios::kDrpReference, 0);
}

}  // namespace

uint8_t* DriverRegistrationPacket() {
  Registration& r = Reg();
  platform::Put32(r.drp, ios::kDrpAer, r.aer_handle);
  platform::Put32(r.drp, ios::kDrpIlb, r.ilb_handle);
  return r.drp;
}

platform::AddrHandle DriverRegistrationPacketHandle() {
  // Called for its effect: the handles must be in the packet before anyone follows the address.
  DriverRegistrationPacket();
  return Reg().drp_handle;
}

uint16_t RegisterIosLayer() {
  G().registering = true;
  DriverRegistrationPacket();
  // The packet is reached through the DDB, so its reference data must already hold the packet's
  // handle.
  auto* drp = static_cast<uint8_t*>(platform::Addresses().Resolve(
      static_cast<platform::AddrHandle>(VynwifsDdb().reference_data), 0, ios::kDrpSize));
  return ios::IosRegister(drp);
}

void IosRegistrationDone() { G().registering = false; }

void IosLayerStart() {
  RegisterIosLayer();
  IosRegistrationDone();
}

void AsyncEventRoutine(uint8_t* aep) {
  const uint16_t function = platform::Get16(aep, ios::kAepFunction);
  Trace(SharedWindow(), "AsyncEventRoutine " + std::to_string(function));
  const uint32_t dcb = platform::Get32(aep, ios::kAepDcb);
  // Found and window are answered separately, since a monitor may exist with a window of zero.
  auto monitor_window = [&]() -> std::pair<bool, uint32_t> {
    std::lock_guard g(G().lock);
    Monitor* m = ByDcb(dcb);
    return {m != nullptr, m != nullptr ? m->trace_window : 0};
  };
  switch (function) {
    case ios::AEP_BOOT_COMPLETE:
      DetectOutsideVxds();
      platform::Put16(aep, ios::kAepResult, ios::AEP_SUCCESS);
      return;
    case ios::AEP_CONFIG_DCB: {
      ios::Dcb* d = ios::IosFindDcb(dcb);
      if (d != nullptr && (d->device_type == ios::DCB_TYPE_WORM || d->device_type == ios::DCB_TYPE_CDROM ||
                           d->device_type == ios::DCB_TYPE_OPTICAL_MEMORY)) {
        EdmApiGetVersion();
        // During registration the existing DCBs are announced one after another; only a drive that
        // appears later needs a refresh.
        if (!G().registering) {
          host::rt::SystemContext context;
          EdmApiDeviceRefresh(2);
          ++G().pending_refreshes;
        }
      }
      platform::Put16(aep, ios::kAepResult, ios::AEP_SUCCESS);
      return;
    }
    case ios::AEP_UNCONFIG_DCB:
    case ios::AEP_DCB_LOCK: {
      const auto [found, window] = monitor_window();
      if (found) {
        // Only an unconfigured DCB is surely gone. A locked one counts as removed only if a volume
        // had to be unmounted.
        const bool forced = function == ios::AEP_UNCONFIG_DCB;
        Trace(window, forced ? "Unconfig DCB" : "DCB lock");
        RemoveDevice(dcb, forced);
      }
      platform::Put16(aep, ios::kAepResult, ios::AEP_SUCCESS);
      return;
    }
    case ios::AEP_CREATE_VRP:
    case ios::AEP_DESTROY_VRP:
      platform::Put16(aep, ios::kAepResult, ios::AEP_SUCCESS);
      return;
    case ios::AEP_QUERY_CD_SPINDOWN:
      Trace(SharedWindow(), "AEP_QUERY_CD_SPINDOWN");
      // The packet is written only when a volume is mounted; otherwise it goes back as it came.
      if (AnyMountedVolume()) {
        platform::Put32(aep, ios::kAepWord, 0xFFFFFFFF);
        platform::Put16(aep, ios::kAepResult, ios::AEP_SUCCESS);
      }
      return;
    default:
      return;
  }
}

// Reuses the monitor of the letter if there is one, else builds it, and then attaches the record.
// kAttached is set last, so Calldown ignores a monitor that is still being built.
host::MediaObserver* CreateMediaObserver(uint32_t letter, host::DriveRecord* record, bool* autoinsert) {
  if (letter >= 'a' && letter <= 'z') letter -= 'a' - 'A';
  Monitor* m = nullptr;
  {
    std::lock_guard g(G().lock);
    m = ByLetter(letter);
  }
  if (m == nullptr) {
    uint8_t number = 0;
    const uint32_t dcb = letter >= 'A' && letter <= 'Z' ? DcbOfLetter(letter, &number) : 0;
    if (dcb == 0) return nullptr;
    m = new (std::nothrow) Monitor;
    if (m == nullptr) return nullptr;
    m->base.ops = &kOps;
    m->dcb = dcb;
    // Every node starts on the free list; without this no request would be tracked.
    for (Node& n : m->nodes) FreeNode(m, &n);
    m->letter = 'A' + number;
    {
      // Listed before its thread starts, because the thread ends at once when it cannot find its
      // letter.
      std::lock_guard g(G().lock);
      m->next = G().list;
      G().list = m;
    }
    host::rt::Thread* thread = host::rt::ThreadStart(MonitorThread, m->letter);
    if (thread != nullptr && InsertCalldown(dcb)) {
      char name[] = "?: IOS";
      name[0] = static_cast<char>(m->letter);
      // Opened before the lock is taken, since the host must not be called under it.
      const uint32_t window = host::DiagOpenWindow(name);
      std::lock_guard g(G().lock);
      m->thread = thread;
      m->flags |= kCalldownInserted;
      m->trace_window = window;
    } else {
      {
        std::lock_guard g(G().lock);
        // Stored even on failure, so that Destroy can wake a thread that did start. It may be null
        // when the start itself failed.
        m->thread = thread;
      }
      Destroy(m);
      return nullptr;
    }
  }
  uint32_t window;
  {
    std::lock_guard g(G().lock);
    m->flags |= kAttached;
    m->client = record;
    m->notify = record;
    window = m->trace_window;
  }
  Trace(window, "Attached");
  bool insert = true;
  ios::Dcb* d = ios::IosFindDcb(m->dcb);
  std::vector<uint8_t> value;
  if (d != nullptr && ios::ConfigMgReadValue(d->devnode, "AutoInsertNotification", &value)) {
    // Disabled only by a value that has bytes and all of them zero: 00 00 00 00 disables, while 01
    // 00 00 00 and an empty value leave it on.
    bool zero = !value.empty();
    for (uint8_t b : value) zero = zero && b == 0;
    if (zero) {
      Trace(window, "AutoInsert disabled");
      insert = false;
    }
  }
  if (autoinsert != nullptr) *autoinsert = insert;
  // A change already flagged on the DCB is taken over as a forced one, which lasts until the next
  // mount answer.
  if (d != nullptr && (d->vrp_event_flags & ios::kVrpMediaChanged)) {
    std::lock_guard g(G().lock);
    m->flags |= kChangeForced;
  }
  return &m->base;
}

int32_t MonitorMountAnswered(host::MediaObserver* observer, int32_t ir_error) {
  if (observer != nullptr) {
    std::lock_guard g(G().lock);
    Of(observer)->flags &= ~kChangeForced;
  }
  return ir_error;
}

void ReleaseAllMonitors() {
  host::rt::SystemContext context;
  for (;;) {
    Monitor* m;
    host::DriveRecord* record;
    {
      std::lock_guard g(G().lock);
      // Takes the head each time round, since Release unlinks and deletes it and a saved next
      // pointer could be stale.
      m = G().list;
      if (m == nullptr) return;
      record = m->client;
    }
    // Cleared before the release, so the record is not left pointing at a deleted observer.
    if (record != nullptr && record->observer == &m->base) record->observer = nullptr;
    Release(&m->base);
  }
}

uint32_t MonitorFlags(uint32_t letter) {
  std::lock_guard g(G().lock);
  Monitor* m = ByLetter(letter);
  return m != nullptr ? m->flags : 0;
}

bool MonitorSettled(uint32_t letter) {
  std::lock_guard g(G().lock);
  Monitor* m = ByLetter(letter);
  // No monitor counts as settled. Otherwise the thread must have parked and nothing may have been
  // posted since.
  return m == nullptr || (m->parked && m->posted == nullptr && !m->woken);
}

void DetectOutsideVxds() {
  Globals& g = G();
  g.foreign_fs = nullptr;
  g.dvdram = nullptr;
  for (const std::string& name : platform::vmm::LoadedVxds()) {
    // Only the start of the name is compared, and the first match is kept.
    if (g.foreign_fs == nullptr && name.compare(0, 7, "CDR4VSD") == 0) g.foreign_fs = platform::vmm::FindVxd(name);
    if (g.dvdram == nullptr && name.compare(0, 6, "MKERAM") == 0) g.dvdram = platform::vmm::FindVxd(name);
  }
  host::rt::SystemContext context;
  const char16_t* ini = host::GetIniFileName();
  if (ini == nullptr || ini[0] == 0) return;
  runtime::WritePrivateProfileLong("Preferences", "MeiInstalledDontMountDvdRamMedia", g.dvdram != nullptr ? 1 : 0, ini);
  runtime::ClearProfileCache();
}

void SetPreviousIfsApiHook(ifs::FileSystemApiHook* previous) { G().previous_hook = previous; }

// Refuses a mount by the foreign file system once after a forced change, then lets a retry through
// because the flag is cleared with the refusal. The monitor lock covers just that test and is gone
// before the previous hook runs.
int32_t IfsApiHook(ifs::IfsFunction fsd, int32_t function, int32_t drive, int32_t resource_flags,
                   int32_t code_page, ifs::ioreq* request) {
  Globals& g = G();
  if (function == ifs::IFSFN_CONNECT && request != nullptr && request->ir_flags == ifs::IR_FSD_MOUNT &&
      fsd != &MountVolume && g.foreign_fs != nullptr &&
      ObjectsHold(g.foreign_fs, reinterpret_cast<uintptr_t>(fsd))) {
    std::lock_guard lock(g.lock);
    // Drives count from 1 here, so drive 4 becomes 0x44, the letter 'D'.
    Monitor* m = ByLetter(0x40 + static_cast<uint32_t>(drive));
    if (m != nullptr && (m->flags & kRefuseForeignMount)) {
      m->flags &= ~kRefuseForeignMount;
      request->ir_error = 5;
      return 5;
    }
  }
  if (g.previous_hook == nullptr || *g.previous_hook == nullptr) return 0;
  return (*g.previous_hook)(fsd, function, drive, resource_flags, code_page, request);
}

void InstallIfsApiHook() { SetPreviousIfsApiHook(ifs::InstallFileSystemApiHook(&IfsApiHook)); }

void ResetIosLayer() {
  Globals& g = G();
  g.registering = true;
  g.foreign_fs = nullptr;
  g.dvdram = nullptr;
  g.previous_hook = nullptr;
  g.pending_refreshes = 0;
  if (g.shared_window != 0) host::DiagReleaseWindow(g.shared_window);
  g.shared_window = 0;
  // Without a service, DcbOfLetter and InsertCalldown fail, so no new monitor can be made until
  // the layer is registered again. Existing monitors are not touched; ReleaseAllMonitors ends
  // those.
  Reg().ilb.service = nullptr;
  FillPacket(Reg().drp);
}

}  // namespace win9x
