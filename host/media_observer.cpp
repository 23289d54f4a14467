// Media observers: creation, the observer callback the CD-ROM class hook calls, the observer's
// thread that tells the drive record, and the re-check that makes other file systems let go.
#include "host/media_observer.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "host/cdb_hook.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "platform/nt/nt.h"
#include "platform/ntfs/volume.h"

namespace host {
namespace {

namespace nt = platform::nt;
namespace hook = platform::hook;
using namespace observer_state;

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kPreventAllow = 0x1E;
constexpr uint8_t kGetEventStatus = 0x4A;
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint32_t kMinSense = 18;
constexpr uint32_t kReportedPresent = 0x1;
constexpr uint32_t kReportedMounted = 0x2;
constexpr const char* kCdRomKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CDRom";

struct Observer {
  MediaObserver base;  // first: the operations
  std::atomic<int32_t> refs{1};  // the host's and those of callbacks under way
  int32_t host_refs = 1;            // the host's alone (Release, MediaObserverRetain)
  std::atomic<rt::Thread*> thread{nullptr};
  std::atomic<bool> parked{false};
  std::atomic<bool> wake{false};
  uint32_t letter = 0;
  // Under the list lock from here on, except `reported`, which only the thread touches.
  DriveRecord* target = nullptr;         // cleared when the host releases the observer
  DriveRecord* status_record = nullptr;
  int32_t packed = -1;                   // port << 12 | path << 8 | target << 4 | lun
  int32_t port = -1, path = -1, target_id = -1, lun = -1;
  int32_t ready_to_ignore = 0;
  int32_t polls_to_let_through = 3;
  nt::DeviceObject* hooked = nullptr;
  uint32_t state = kReady | kNewMedium | kPollWindow;
  uint32_t reported = 0;
  Observer* next = nullptr;
};

struct Globals {
  std::mutex lock;  // the list lock: observers, their words, the registration
  Observer* list = nullptr;
  bool registered = false;
  bool hook_attached = false;
  bool initialised = false;
  int32_t check_dvdram = -1;  // [Preferences] CheckDVDRAM, read once
  rt::Thread* stop_waiter = nullptr;
};

Globals& G() {
  static Globals g;
  return g;
}

Observer* Of(MediaObserver* m) { return reinterpret_cast<Observer*>(m); }

// May run anywhere, also without the runtime lock.
void Wake(Observer* o) {
  o->wake.store(true);
  if (o->parked.exchange(false)) rt::Unblock(o->thread.load());
}

// Drops a reference; the last one leaves the object to its thread. Under the list lock, which
// the thread takes before it frees the object, so the wake never reaches freed memory.
void DropLocked(Observer* o) {
  if (o->refs.fetch_sub(1) == 1) Wake(o);
}

void Unlink(Observer* o) {
  Globals& g = G();
  std::lock_guard lock(g.lock);
  for (Observer** link = &g.list; *link != nullptr; link = &(*link)->next) {
    if (*link == o) {
      *link = o->next;
      break;
    }
  }
  if (g.list == nullptr && g.stop_waiter != nullptr) rt::Unblock(g.stop_waiter);
}

// The record to tell, referenced for the call, or null once the host let the observer go.
DriveRecord* TargetOf(Observer* o) {
  std::lock_guard lock(G().lock);
  DriveRecord* r = o->target;
  if (r != nullptr) ReferenceDrive(r);
  return r;
}

void TellPresent(Observer* o, DriveRecord* r) {
  if (o->reported & kReportedPresent) return;
  r->media_sink->OnMediaPresent(r);
  r->media_sink->OnMediaMounted(r);
  o->reported |= kReportedPresent;
}

void TellMounted(Observer* o, DriveRecord* r) {
  if (o->reported & kReportedMounted) return;
  if (!(o->reported & kReportedPresent)) {
    r->media_sink->OnMediaPresent(r);
    r->media_sink->OnMediaMounted(r);
  }
  o->reported |= kReportedPresent | kReportedMounted;
}

void TellGone(Observer* o, DriveRecord* r) {
  if (!(o->reported & kReportedPresent)) return;
  {
    std::lock_guard lock(G().lock);
    o->ready_to_ignore = 3;
  }
  r->media_sink->OnMediaGone(r);
  o->reported = 0;
}

// One pass of the thread: what the callback saw since the last pass goes to the record.
void Report(Observer* o) {
  DriveRecord* r = TargetOf(o);
  if (r == nullptr) return;
  Globals& g = G();
  bool recheck, removed;
  {
    std::lock_guard lock(g.lock);
    recheck = o->state & kRecheck;
    removed = o->state & kRemoved;
  }
  if (recheck) {
    TellMounted(o, r);
    r->media_sink->OnMediaRecheck(r);
    std::lock_guard lock(g.lock);
    o->state &= ~kRecheck;
  }
  if (removed) {
    {
      std::lock_guard lock(g.lock);
      o->state &= ~(kRemoved | kReady);
    }
    TellGone(o, r);
  }
  uint32_t state;
  {
    std::lock_guard lock(g.lock);
    state = o->state;
  }
  if (state & kNewMedium) {
    TellMounted(o, r);
  } else if (state & kReady) {
    TellPresent(o, r);
  } else {
    TellGone(o, r);
  }
  DereferenceDrive(r);
}

void ObserverThread(uintptr_t arg) {
  auto* o = reinterpret_cast<Observer*>(arg);
  o->thread.store(rt::Active());
  for (;;) {
    o->wake.store(false);
    if (o->refs.load() > 0) Report(o);
    if (o->refs.load() == 0) break;
    o->parked.store(true);
    if (o->wake.load() && o->parked.exchange(false)) rt::Unblock(rt::Active());
    rt::Block();
  }
  Unlink(o);
  delete o;
}

// The present step of a completed command: a medium answered.
bool PresentStep(Observer* o) {
  if (!(o->state & kReady)) o->state |= kNotReadyMark;
  if (o->state & kNewMedium) return false;
  o->state |= kReady | kNewMedium;
  return true;
}

// The gone step: the medium left.
bool GoneStep(Observer* o) {
  bool wake = false;
  if (o->state & (kReady | kEventSeen)) {
    o->state = kRemoved;
    wake = true;
  }
  o->state &= ~kEventSeen;
  return wake;
}

// A command the class driver sent came back. Returns whether the thread is to be woken.
bool Completed(Observer* o, const uint8_t* cdb, uint32_t length, uint8_t status,
               const uint8_t* sense, const uint8_t* data) {
  if (cdb[0] == kGetEventStatus) {
    // A media-class poll (MMC: class request bit 4) that got a media event.
    if (length < 5 || !(cdb[4] & 0x10) || data == nullptr || status != kStatusGood ||
        (data[2] & 0x0F) != 4) {
      return false;
    }
    switch (data[4] & 0x0F) {
      case 0:
        if (!(o->state & kHold)) return false;
        o->state |= kRecheck;
        return true;
      case 2:
        o->state |= kEventSeen;
        return PresentStep(o);
      case 3:
        return GoneStep(o);
      default:
        return false;
    }
  }
  if (cdb[0] != kTestUnitReady) return false;
  if (status == kStatusGood) {
    o->state |= kEventSeen;
    if (!(o->state & kReady)) o->state |= kNotReadyMark;
    if (o->state & kNewMedium) return false;
    if (o->ready_to_ignore > 0) {
      --o->ready_to_ignore;
      return false;
    }
    o->state |= kReady | kNewMedium;
    return true;
  }
  if (status != kStatusCheckCondition) return false;
  switch (sense[12]) {
    case 0x00:
    case 0x30:
    case 0x57:
      return PresentStep(o);
    case 0x04:
      if (!(o->state & kReady)) o->state |= kNotReadyMark;
      return false;
    case 0x28: {
      bool wake = false;
      if (o->state & kNewMedium) {
        o->state |= kNotReadyMark2 | kRemoved;
        wake = true;
      }
      return PresentStep(o) || wake;
    }
    case 0x3A:
      return GoneStep(o);
    default:
      return false;
  }
}

void AnswerHere(uint8_t* status, uint8_t* sense, uint8_t scsi_status, uint8_t asc) {
  *status = scsi_status;
  sense[0] = 0x80;
  sense[2] = 0;
  sense[12] = asc;
  sense[13] = 0;
}

// A command about to be sent while the host's file system has the drive's volume: the polls
// pass during the poll window and while nothing is held, everything else but INQUIRY is
// answered here. Returns whether it was answered; *wake whether the thread is to be woken.
bool BeforeSend(Observer* o, const uint8_t* cdb, uint8_t* status, uint8_t* sense, bool* wake) {
  switch (cdb[0]) {
    case kTestUnitReady:
    case kGetEventStatus:
      if (o->state & kPollWindow) {
        if (o->polls_to_let_through > 0) --o->polls_to_let_through;
        if (o->polls_to_let_through == 0) o->state &= ~kPollWindow;
      }
      if ((o->state & kHold) && !(o->state & kPollWindow)) {
        AnswerHere(status, sense, kStatusGood, 0);
        o->state |= kReady | kNewMedium | kRecheck;
        *wake = true;
        return true;
      }
      return false;
    case kInquiry:
      return false;
    case kPreventAllow:
      AnswerHere(status, sense, kStatusGood, 0);
      return true;
    default:
      AnswerHere(status, sense, kStatusCheckCondition, 0x30);  // incompatible medium
      return true;
  }
}

bool ReadFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).load() != 0; }

bool Matches(const Observer* o, nt::DeviceObject* device, int32_t packed) {
  if (o->hooked != nullptr) {
    for (nt::DeviceObject* d = device; d != nullptr; d = d->AttachedDevice) {
      if (d == o->hooked) return true;
    }
    return false;
  }
  return o->packed == packed;
}

bool ObserverCallback(uint32_t phase, nt::DeviceObject* device, uint8_t port, uint8_t path,
                      uint8_t target, uint8_t lun, const uint8_t* cdb, uint32_t length,
                      uint8_t* status, uint8_t* sense, uint32_t sense_length, uint8_t* data) {
  if (sense == nullptr || sense_length < kMinSense || cdb == nullptr || length == 0 ||
      status == nullptr) {
    return false;
  }
  Globals& g = G();
  const int32_t packed = port << 12 | (path & 0xF) << 8 | (target & 0xF) << 4 | (lun & 0xF);
  bool answered = false, wake = false;
  Observer* o = nullptr;
  {
    std::lock_guard lock(g.lock);
    for (Observer* it = g.list; it != nullptr; it = it->next) {
      if (it->refs.load() > 0 && Matches(it, device, packed)) {
        o = it;
        break;
      }
    }
    if (o == nullptr) return false;
    o->refs.fetch_add(1);
    DriveRecord* r = o->target;
    bool fs_volume = r != nullptr && ReadFlag(r->fs_has_volume);
    bool host_volume = r != nullptr && ReadFlag(r->volume_mounted);
    if (phase & hook::kPhaseCompleted) {
      wake = Completed(o, cdb, length, *status, sense, data);
    } else if (phase == hook::kPhaseBeforeSend) {
      if (fs_volume) {
        answered = BeforeSend(o, cdb, status, sense, &wake);
      } else if (host_volume) {
        o->state |= kRecheck;
        wake = true;
      }
    }
  }
  std::lock_guard lock(g.lock);
  if (wake) Wake(o);
  DropLocked(o);
  return answered;
}

// The operations.

// The host lets the observer go: from now on nothing is told to the record; the thread frees
// the object once no callback uses it any more.
void Release(MediaObserver* m) {
  Observer* o = Of(m);
  std::lock_guard lock(G().lock);
  if (--o->host_refs == 0) o->target = nullptr;
  DropLocked(o);
}

void Block(MediaObserver* m) {
  std::lock_guard lock(G().lock);
  Of(m)->state |= kHold;
}

void Unblock(MediaObserver* m) {
  std::lock_guard lock(G().lock);
  Of(m)->state &= ~kHold;
}

// Whether some file system's volume on `device` is a locked volume of the host's own.
bool HostVolumeLocked(const nt::Vpb* vpb) {
  const HostBindings& b = Host().bindings;
  return vpb->DeviceObject != nullptr && b.VolumeLocked != nullptr &&
         b.VolumeLocked(vpb->DeviceObject);
}

void ResetVpb(nt::Vpb* vpb, nt::DeviceObject* device) {
  *vpb = nt::Vpb{};
  vpb->Type = 10;
  vpb->Size = 88;
  vpb->RealDevice = device;
  vpb->DeviceObject = device;
}

// The host has a volume on the drive: the device's volume parameter block is made fresh, so
// that the next open mounts through the host again.
void ResetDeviceVolume(nt::DeviceObject* device) {
  void* block = nt::ExAllocatePoolWithTag(nt::NonPagedPool, sizeof(nt::Vpb), nt::kVpbTag);
  auto* spare = block != nullptr ? new (block) nt::Vpb : nullptr;
  bool spare_used = false;
  nt::KIRQL irql;
  nt::IoAcquireVpbSpinLock(&irql);
  nt::Vpb* vpb = nt::IoGetDeviceVpb(device);
  if (vpb != nullptr && !HostVolumeLocked(vpb)) {
    if (vpb->Flags & nt::VPB_MOUNTED) {
      if (spare != nullptr) {
        ResetVpb(spare, device);
        nt::IoSetDeviceVpb(device, spare);
        spare_used = true;
      } else {
        device->Flags |= nt::DO_VERIFY_VOLUME;
      }
    } else {
      ResetVpb(vpb, device);
    }
  }
  nt::IoReleaseVpbSpinLock(irql);
  if (spare != nullptr && !spare_used) nt::ExFreePoolWithTag(spare, nt::kVpbTag);
}

// Another file system has the drive: it is made to verify (and let go) on its next request.
void ForceVerify(nt::DeviceObject* device) {
  nt::KIRQL irql;
  nt::IoAcquireVpbSpinLock(&irql);
  nt::Vpb* vpb = nt::IoGetDeviceVpb(device);
  if (vpb != nullptr && !HostVolumeLocked(vpb) && (vpb->Flags & nt::VPB_MOUNTED)) {
    ++vpb->ReferenceCount;
    device->Flags |= nt::DO_VERIFY_VOLUME;
  }
  nt::IoReleaseVpbSpinLock(irql);
}

// The storage device behind the drive letter, referenced; null when there is none.
nt::DeviceObject* LetterDevice(uint32_t letter) {
  std::string name = "\\??\\";
  name += static_cast<char>(letter);
  name += ':';
  nt::DeviceObject* device = nullptr;
  std::string rest;
  if (!nt::NT_SUCCESS(nt::ObReferenceDeviceByName(name, &device, &rest))) return nullptr;
  return device;
}

bool CheckDvdRam() {
  Globals& g = G();
  if (g.check_dvdram < 0) g.check_dvdram = ReadPreference("CheckDVDRAM", 0) != 0 ? 1 : 0;
  return g.check_dvdram != 0;
}

void Recheck(MediaObserver* m, uint32_t) {
  Observer* o = Of(m);
  DriveRecord* r = FindDriveRecord(o->letter);
  if (r == nullptr) return;
  if (r->volume_mounted) {
    if (nt::DeviceObject* device = LetterDevice(o->letter)) {
      ResetDeviceVolume(device);
      nt::ObDereferenceObject(device);
    }
    std::lock_guard lock(G().lock);
    o->state |= kPollWindow;
    return;
  }
  if (!CheckDvdRam()) {
    if (nt::DeviceObject* device = LetterDevice(o->letter)) {
      ForceVerify(device);
      nt::ObDereferenceObject(device);
    }
  }
  std::lock_guard lock(G().lock);
  o->state |= kPollWindow;
  o->polls_to_let_through = 3;
}

uint32_t EndPollWindow(MediaObserver* m) {
  std::lock_guard lock(G().lock);
  Of(m)->state &= ~(kNotReadyMark | kNotReadyMark2 | kPollWindow);
  return 0;
}

bool MediaArriving(MediaObserver*) { return false; }

bool IsBlocked(MediaObserver* m) {
  std::lock_guard lock(G().lock);
  return Of(m)->state & kHold;
}

const MediaObserverOps kOps = {Release, Block, Unblock, Recheck, EndPollWindow, MediaArriving,
                               IsBlocked};

bool AutorunOff() {
  nt::HANDLE key = nullptr;
  if (!nt::NT_SUCCESS(nt::ZwOpenKey(&key, kCdRomKey))) return false;
  nt::RegValue value;
  bool off = nt::NT_SUCCESS(nt::ZwQueryValueKey(key, "Autorun", &value)) &&
             value.data.size() == 4 && value.data[0] == 0 && value.data[1] == 0 &&
             value.data[2] == 0 && value.data[3] == 0;
  nt::ZwClose(key);
  return off;
}

}  // namespace

MediaObserver* CreateMediaObserver(uint32_t letter, DriveRecord* record, bool* autorun) {
  Globals& g = G();
  auto* o = new (std::nothrow) Observer;
  if (o == nullptr) return nullptr;
  o->base.ops = &kOps;
  o->letter = letter;
  o->target = record;
  o->status_record = record;
  bool registered;
  {
    std::lock_guard lock(g.lock);
    registered = g.registered;
  }
  if (!registered) {
    registered = HookRegisterObserver(ObserverCallback) != 0;
    std::lock_guard lock(g.lock);
    g.registered = registered;
  }
  if (registered) {
    const char c = static_cast<char>(letter);
    nt::DeviceObject* device = nullptr;
    uint8_t port = 0, path = 0, target = 0, lun = 0;
    bool known = false;
    if (HookGetHookedDevice(c, &device) && device != nullptr) {
      o->hooked = device;
      known = true;
    } else if (HookGetScsiAddress(c, &port, &path, &target, &lun)) {
      o->port = port;
      o->path = path;
      o->target_id = target;
      o->lun = lun;
      known = true;
    }
    if (known) {
      rt::Thread* thread = rt::ThreadStart(ObserverThread, reinterpret_cast<uintptr_t>(o));
      if (thread != nullptr) {
        o->thread.store(thread);
        std::lock_guard lock(g.lock);
        o->packed = o->port < 0 ? 0
                                : (o->port << 12 | (o->path & 0xF) << 8 |
                                   (o->target_id & 0xF) << 4 | (o->lun & 0xF));
      }
    }
  }
  if (o->thread.load() == nullptr) {
    delete o;  // never linked, never seen by a callback
    return nullptr;
  }
  {
    std::lock_guard lock(g.lock);
    o->next = g.list;
    g.list = o;
  }
  if (autorun != nullptr) *autorun = !AutorunOff();
  return &o->base;
}

void MediaObserverRetain(MediaObserver* m) {
  if (m == nullptr) return;
  std::lock_guard lock(G().lock);
  ++Of(m)->host_refs;
  Of(m)->refs.fetch_add(1);
}

void InitMediaObservers() {
  Globals& g = G();
  if (g.initialised) return;
  g.initialised = true;
  g.hook_attached = HookAttach() != 0;
  if (g.hook_attached) HookStart();
}

void StopMediaObservers() {
  Globals& g = G();
  bool registered;
  {
    std::lock_guard lock(g.lock);
    registered = g.registered;
    g.registered = false;
  }
  // The hook calls the callback no more once this returns.
  if (registered) HookUnregisterObserver(ObserverCallback);
  if (g.hook_attached) HookDetach();
  g.hook_attached = false;
  g.initialised = false;
  g.check_dvdram = -1;
  CloseCdbHook();
  // The threads of released observers end as soon as they get the runtime lock.
  if (rt::Active() == nullptr) return;
  for (;;) {
    {
      std::lock_guard lock(g.lock);
      if (g.list == nullptr) {
        g.stop_waiter = nullptr;
        break;
      }
      g.stop_waiter = rt::Active();
    }
    rt::Block();
  }
}

uint32_t MediaObserverState(MediaObserver* m) {
  std::lock_guard lock(G().lock);
  return Of(m)->state;
}

bool MediaObserverSettled(MediaObserver* m) {
  Observer* o = Of(m);
  return o->parked.load() && !o->wake.load();
}

}  // namespace host
