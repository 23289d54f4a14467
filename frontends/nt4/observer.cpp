// The media observer of an enabled drive on NT 4. NT 4's CD-ROM class driver polls each drive
// with TEST UNIT READY (and GET EVENT STATUS NOTIFICATION for the media class); through the
// CD-ROM class hook the observer watches what those commands answer and tells the drive record
// (present, mounted, gone, re-check) from a thread of its own. While the host has a volume on
// the drive it answers the class driver's polls itself when system I/O is blocked, and refuses
// every other command of the class driver, so that no other file system reaches the medium. A
// medium that is becoming ready is shown to the class driver as absent for its first two
// seconds, so that the class driver does not pass it on before the host had a look.
//
// Threads and locks: the hook calls the callback in the class driver's context; it touches only
// the observer's words (under the list lock), reads the record's volume flag and wakes the
// thread. The thread tells the record under the runtime lock. A reference count keeps an
// observer alive while a callback uses it; the thread frees it after the last release.
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "frontends/nt4/nt4_fs.h"
#include "host/cdb_hook.h"
#include "host/drive.h"
#include "host/status.h"

namespace frontends::nt4 {
namespace {

namespace hook = platform::hook;
using namespace observer_flags;  // NOLINT

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kGetEventStatus = 0x4A;
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint32_t kMinSense = 18;
constexpr uint32_t kHideMs = 2000;          // a medium becoming ready is hidden this long
constexpr uint32_t kNoMediumQuietMs = 5500;  // a medium becoming ready this soon after none is not trusted
constexpr int32_t kSkipAfterGone = 3;       // ready answers ignored after a medium left
constexpr const char* kCdRomKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CDRom";

// What the thread has told the record.
constexpr uint32_t kReportedMounted = 0x1;
constexpr uint32_t kReportedGone = 0x2;
constexpr uint32_t kReportedPresent = 0x4;

struct Observer {
  host::MediaObserver base;  // first: the operations
  std::atomic<int32_t> refs{1};  // the host's and those of callbacks under way
  std::atomic<host::rt::Thread*> thread{nullptr};
  std::atomic<bool> parked{false};
  std::atomic<bool> wake{false};
  uint32_t letter = 0;
  // Under the list lock from here on, except `reported` and `skip`'s use by the thread.
  host::DriveRecord* drive = nullptr;  // cleared when the host releases the observer
  DeviceObject* device = nullptr;      // the class device the hook names, or
  int32_t packed = -1;                 // port << 12 | path << 8 | target << 4 | lun
  uint32_t flags = kSeenReady | kSettled | kRemountPending;
  bool status_change = false;          // the thread runs the host's status change
  int32_t skip = 0;
  uint32_t becoming_ready_at = 0;
  uint32_t no_medium_at = 0;
  uint32_t reported = 0;
  Observer* next = nullptr;
};

struct Globals {
  std::mutex lock;  // the list lock: observers, their words, the registration
  Observer* list = nullptr;
  bool registered = false;
  host::rt::Thread* stop_waiter = nullptr;
};

Globals& G() {
  static Globals g;
  return g;
}

Observer* Of(host::MediaObserver* m) { return reinterpret_cast<Observer*>(m); }

void Wake(Observer* o) {
  o->wake.store(true);
  if (o->parked.exchange(false)) host::rt::Unblock(o->thread.load());
}

// Under the list lock, which the thread takes before it frees the object.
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
  if (g.list == nullptr && g.stop_waiter != nullptr) host::rt::Unblock(g.stop_waiter);
}

// ---- the thread

void ReportMounted(Observer* o, host::DriveRecord* r) {
  if (o->reported & kReportedMounted) return;
  r->media_sink->OnMediaPresent(r);
  r->media_sink->OnMediaMounted(r);
  o->reported = kReportedMounted;
}

void ReportGone(Observer* o, host::DriveRecord* r) {
  if (o->reported & kReportedGone) return;
  if (o->reported & kReportedMounted) {
    {
      std::lock_guard lock(G().lock);
      o->skip = kSkipAfterGone;
    }
    r->media_sink->OnMediaGone(r);
  }
  o->reported = kReportedGone;
}

void ReportPresent(Observer* o, host::DriveRecord* r) {
  if (o->reported & kReportedMounted) ReportGone(o, r);
  if (o->reported & kReportedPresent) return;
  r->media_sink->OnMediaPresent(r);
  o->reported = kReportedPresent;
}

// One pass: what the callback saw since the last pass goes to the record.
void Report(Observer* o) {
  Globals& g = G();
  host::DriveRecord* r;
  uint32_t seen;
  bool status_change;
  {
    std::lock_guard lock(g.lock);
    r = o->drive;
    if (r == nullptr) return;
    host::ReferenceDrive(r);
    seen = o->flags;
    status_change = o->status_change;
    o->status_change = false;
    o->flags &= ~kRecheck;
    if (seen & kGone) o->flags &= ~(kGone | kSeenReady);
  }
  if (status_change) host::StatusChange(host::HandleOf(r));
  if (seen & kRecheck) {
    ReportMounted(o, r);
    r->media_sink->OnMediaRecheck(r);
  }
  if (seen & kGone) ReportGone(o, r);
  uint32_t now;
  {
    std::lock_guard lock(g.lock);
    now = o->flags;
  }
  if (now & kSettled) {
    ReportMounted(o, r);
  } else if (now & kSeenReady) {
    ReportPresent(o, r);
  } else {
    ReportGone(o, r);
  }
  host::DereferenceDrive(r);
}

void ObserverThread(uintptr_t arg) {
  auto* o = reinterpret_cast<Observer*>(arg);
  o->thread.store(host::rt::Active());
  for (;;) {
    o->wake.store(false);
    if (o->refs.load() > 0) Report(o);
    if (o->refs.load() == 0) break;
    o->parked.store(true);
    if (o->wake.load() && o->parked.exchange(false)) host::rt::Unblock(host::rt::Active());
    host::rt::Block();
  }
  Unlink(o);
  delete o;
}

// ---- the callback (under the list lock)

// A medium answered: it is present. Returns whether the thread is to be woken.
bool MediumPresent(Observer* o) {
  if (!(o->flags & kSeenReady)) o->flags |= kBecomingReady;
  if (o->flags & kSettled) return false;
  o->flags |= kSeenReady | kSettled;
  return true;
}

// The medium left: every other flag goes.
bool MediumGone(Observer* o) {
  if (!(o->flags & kSeenReady)) return false;
  o->flags = kGone;
  return true;
}

bool IoLocked(const Observer* o) { return o->flags & kIoLocked; }

bool AfterEventStatus(Observer* o, const uint8_t* cdb, uint32_t length, uint8_t status, uint8_t* data) {
  // A media-class request whose answer is a media event.
  if (length < 5 || !(cdb[4] & 0x10) || data == nullptr || status != kStatusGood || (data[2] & 0x0F) != 4)
    return false;
  switch (data[4] & 0x0F) {
    case 0:
      if (!IoLocked(o)) return false;
      o->flags |= kRecheck;
      return true;
    case 2:
      return MediumPresent(o);
    case 1:
    case 3:
      if (IoLocked(o)) {
        // The host holds the drive: the class driver does not hear of it, the host does.
        data[4] &= 0xF0;
        o->flags |= kChangeSeen;
        o->status_change = true;
        return true;
      }
      return MediumGone(o);
    default:
      return false;
  }
}

bool AfterTestUnitReady(Observer* o, uint8_t status, uint8_t* sense) {
  const uint32_t now = host::rt::GetTimer();
  if (status == kStatusGood) {
    if (!(o->flags & kSeenReady)) o->flags |= kBecomingReady;
    if (o->flags & kSettled) return false;
    if (o->skip > 0) {
      --o->skip;
      return false;
    }
    o->flags |= kSeenReady | kSettled;
    return true;
  }
  if (status != kStatusCheckCondition) return false;
  switch (sense[12]) {
    case 0x00:
    case 0x30:
    case 0x57:
      return MediumPresent(o);
    case 0x04: {
      if (!(o->flags & kSeenReady)) {
        o->flags |= kBecomingReady;
        o->becoming_ready_at = now;
      }
      if (!(o->flags & kSettled) && now - o->becoming_ready_at < kHideMs) sense[12] = 0x3A;
      if (!(o->flags & kSeenReady) && now - o->no_medium_at > kNoMediumQuietMs) {
        o->flags |= kSeenReady;
        return true;
      }
      return false;
    }
    case 0x28: {
      bool wake = false;
      if (o->flags & kSettled) {
        o->flags |= kChangeSeen | kGone;
        wake = true;
      }
      return MediumPresent(o) || wake;
    }
    case 0x3A:
      if (!(o->flags & kSeenReady)) return false;
      o->no_medium_at = now;
      o->flags = kGone;
      return true;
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

// A command about to reach a drive that carries the host's volume. Returns whether it was
// answered here.
bool BeforeSend(Observer* o, const uint8_t* cdb, uint8_t* status, uint8_t* sense, bool* wake) {
  switch (cdb[0]) {
    case kTestUnitReady:
    case kGetEventStatus:
      if (!IoLocked(o) || (o->flags & kRemountPending)) return false;
      AnswerHere(status, sense, kStatusGood, 0);
      o->flags |= kSeenReady | kSettled | kRecheck;
      *wake = true;
      return true;
    case kInquiry:
      return false;
    default:
      // The medium is the host's: the class driver leaves it alone.
      AnswerHere(status, sense, kStatusCheckCondition, 0x30);
      return true;
  }
}

bool Matches(const Observer* o, DeviceObject* device, int32_t packed) {
  if (o->device != nullptr) {
    for (DeviceObject* d = device; d != nullptr; d = d->AttachedDevice)
      if (d == o->device) return true;
    return false;
  }
  return o->packed == packed;
}

bool Callback(uint32_t phase, DeviceObject* device, uint8_t port, uint8_t path, uint8_t target, uint8_t lun,
              const uint8_t* cdb, uint32_t length, uint8_t* status, uint8_t* sense, uint32_t sense_length,
              uint8_t* data) {
  if (sense == nullptr || sense_length < kMinSense || cdb == nullptr || length == 0 || status == nullptr)
    return false;
  Globals& g = G();
  const int32_t packed = port << 12 | (path & 0xF) << 8 | (target & 0xF) << 4 | (lun & 0xF);
  std::lock_guard lock(g.lock);
  Observer* o = nullptr;
  for (Observer* it = g.list; it != nullptr; it = it->next) {
    if (it->refs.load() > 0 && it->drive != nullptr && Matches(it, device, packed)) {
      o = it;
      break;
    }
  }
  if (o == nullptr) return false;
  bool answered = false, wake = false;
  if (phase & hook::kPhaseCompleted) {
    if (cdb[0] == kGetEventStatus) wake = AfterEventStatus(o, cdb, length, *status, data);
    else if (cdb[0] == kTestUnitReady) wake = AfterTestUnitReady(o, *status, sense);
  } else if (phase == hook::kPhaseBeforeSend && std::atomic_ref<uint8_t>(o->drive->volume_mounted).load() != 0) {
    answered = BeforeSend(o, cdb, status, sense, &wake);
  }
  if (wake) Wake(o);
  return answered;
}

// ---- the operations

// The host lets the observer go: nothing is told to the record any more; the thread frees the
// object.
void Release(host::MediaObserver* m) {
  Observer* o = Of(m);
  std::lock_guard lock(G().lock);
  o->drive = nullptr;
  DropLocked(o);
}

void LockIo(host::MediaObserver* m) {
  std::lock_guard lock(G().lock);
  Of(m)->flags |= kIoLocked;
}

void UnlockIo(host::MediaObserver* m) {
  std::lock_guard lock(G().lock);
  Of(m)->flags &= ~kIoLocked;
}

// The device behind the drive's letter gets a fresh, unmounted volume parameter block, so that
// the next open mounts again (and the file systems are asked anew); the class driver's polls
// reach the drive until the next mount answer.
void FakeMediaChange(host::MediaObserver* m, uint32_t) {
  Observer* o = Of(m);
  if (DeviceObject* device = LetterDevice(o->letter)) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Vpb), PoolTag("Ifs "));
    Vpb* spare = block != nullptr ? new (block) Vpb : nullptr;
    bool spare_used = false;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    if (Vpb* vpb = IoGetDeviceVpb(device)) {
      Vpb* chosen = vpb;
      if (vpb->ReferenceCount != 0 || (vpb->Flags & VPB_PERSISTENT)) {
        chosen = spare;
        spare_used = spare != nullptr;
      }
      if (chosen != nullptr) {
        *chosen = Vpb{};
        chosen->DeviceObject = device;
        chosen->RealDevice = device;
        if (chosen != vpb) IoSetDeviceVpb(device, chosen);
      } else {
        device->Flags |= DO_VERIFY_VOLUME;
      }
    }
    IoReleaseVpbSpinLock(irql);
    if (spare != nullptr && !spare_used) ExFreePoolWithTag(spare, PoolTag("Ifs "));
    ObDereferenceObject(device);
  }
  std::lock_guard lock(G().lock);
  o->flags |= kRemountPending;
}

uint32_t MountAnswered(host::MediaObserver* m) {
  std::lock_guard lock(G().lock);
  Of(m)->flags &= ~(kBecomingReady | kChangeSeen | kRemountPending);
  return 0;
}

bool MediaArriving(host::MediaObserver* m) {
  std::lock_guard lock(G().lock);
  const Observer* o = Of(m);
  if (o->flags & kChangeSeen) return true;
  if (!(o->flags & kBecomingReady)) return false;
  if (o->flags & kSettled) return true;
  return host::rt::GetTimer() - o->becoming_ready_at >= kHideMs;
}

bool IsIoLocked(host::MediaObserver* m) {
  std::lock_guard lock(G().lock);
  return IoLocked(Of(m));
}

const host::MediaObserverOps kOps = {Release, LockIo, UnlockIo, FakeMediaChange, MountAnswered, MediaArriving,
                                     IsIoLocked};

bool AutorunOff() {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, kCdRomKey))) return false;
  RegValue value;
  bool off = NT_SUCCESS(ZwQueryValueKey(key, "Autorun", &value)) && value.data.size() == 4 && value.data[0] == 0 &&
             value.data[1] == 0 && value.data[2] == 0 && value.data[3] == 0;
  ZwClose(key);
  return off;
}

}  // namespace

host::MediaObserver* CreateMediaObserver(uint32_t letter, host::DriveRecord* drive, bool* autoinsert) {
  Globals& g = G();
  auto* o = new (std::nothrow) Observer;
  if (o == nullptr) return nullptr;
  o->base.ops = &kOps;
  o->letter = letter;
  o->drive = drive;
  bool registered;
  {
    std::lock_guard lock(g.lock);
    registered = g.registered;
  }
  if (!registered) {
    registered = host::HookRegisterObserver(Callback) != 0;
    std::lock_guard lock(g.lock);
    g.registered = registered;
  }
  bool known = false;
  if (registered) {
    const char c = static_cast<char>(letter);
    DeviceObject* device = nullptr;
    uint8_t port = 0, path = 0, target = 0, lun = 0;
    if (host::HookGetHookedDevice(c, &device) && device != nullptr) {
      o->device = device;
      known = true;
    } else if (host::HookGetScsiAddress(c, &port, &path, &target, &lun)) {
      o->packed = port << 12 | (path & 0xF) << 8 | (target & 0xF) << 4 | (lun & 0xF);
      known = true;
    }
  }
  if (known) {
    // Linked first: the thread may look for it at once; it reports nothing before it runs.
    std::lock_guard lock(g.lock);
    o->next = g.list;
    g.list = o;
  }
  host::rt::Thread* thread =
      known ? host::rt::ThreadStart(ObserverThread, reinterpret_cast<uintptr_t>(o)) : nullptr;
  if (thread == nullptr) {
    if (known) Unlink(o);
    delete o;  // no thread ever saw it; a callback holds the list lock while it looks
    return nullptr;
  }
  o->thread.store(thread);
  if (autoinsert != nullptr) *autoinsert = !AutorunOff();
  return &o->base;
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
  if (registered) host::HookUnregisterObserver(Callback);
}

void AwaitMediaObserversGone() {
  Globals& g = G();
  host::rt::SystemContext context;
  for (;;) {
    {
      std::lock_guard lock(g.lock);
      if (g.list == nullptr) {
        g.stop_waiter = nullptr;
        return;
      }
      g.stop_waiter = host::rt::Active();
    }
    host::rt::Block();
  }
}

uint32_t MediaObserverFlags(host::MediaObserver* m) {
  std::lock_guard lock(G().lock);
  return Of(m)->flags;
}

bool MediaObserverSettled(host::MediaObserver* m) {
  Observer* o = Of(m);
  return o->parked.load() && !o->wake.load();
}

}  // namespace frontends::nt4
