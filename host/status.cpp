// Drive status computation and changes, user notifications, the first error, and the media
// notifications of the drive record.
#include "host/status.h"

#include <string>

#include "host/asyncop.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/status_bits.h"
#include "host/trace.h"
#include "host/watchers.h"

namespace host {
namespace {

// Works out a drive's status words, compares them with the stored ones and turns the differences
// into queued operations, observer rechecks, notifications and wake-ups. Media events first update
// the record's media_word and then call StatusChange, which gets its values from QueryDriveStatus.
// StatusChange stores the new words before it acts, so a further change raised by one of its
// actions is compared with them. User notifications go through one bounded queue in the host
// state, while the first error is a property of the calling thread.
constexpr const char* kErrCode = "ERRCODE";
constexpr uint32_t kMediaBits = static_cast<uint32_t>(status1::MEDIAPRESENT | status1::PHYSMOUNTED);

bool Held(const DriveRecord* r) { return r->hold_count > 0; }
bool AutoMountEnabled(const DriveRecord* r) { return r->auto_mount_disable == 0; }

// For operations whose result nobody here waits for: the handle is given back at once. 0 means
// nothing was queued.
void QueueAndRelease(DriveRecord* r, uint32_t media_instance, int32_t type, uint32_t flags) {
  uint32_t op = QueueAsyncOp(r, media_instance, type, flags, nullptr, nullptr, 0, nullptr);
  if (op != 0) ReleaseAsyncOp(op);
}

void QueueNotification(uint32_t code, uint32_t letter) {
  HostState& h = Host();
  if (h.notifications == nullptr) return;
  // At the limit the oldest message is taken out to make room for the new one. The count is kept
  // by hand and must change with each successful read or write.
  if (h.notification_count >= kMaxQueuedNotifications) {
    uint32_t old_code = 0, old_letter = 0;
    if (rt::QueueRead(h.notifications, 0, 0, &old_code, nullptr, &old_letter)) {
      --h.notification_count;
      std::string line = "NotifyUser: queue full, dropped " + std::to_string(old_code);
      if (old_letter != 0) line += std::string(" ") + static_cast<char>(old_letter) + ":";
      HostTrace(line);
    }
  }
  if (rt::QueueWrite(h.notifications, code, 0, letter)) ++h.notification_count;
  SignalNotificationWatchers();
}

}  // namespace

// Not a pure read: it may check the medium first. The bits it adds go into local copies, not back
// into the record.
uint64_t QueryDriveStatus(DriveRecord* r, uint32_t* status2, uint32_t* status3,
                          uint32_t* media_instance) {
  DriveHandle handle = HandleOf(r);
  // A drive without media notification is polled on each status query.
  if ((r->option_word & kOptionAutoInsertDisabled) && !Held(r) &&
      !(r->op_status & status3::ENABLING)) {
    // Has to come before GetStatus, so that the words below reflect what the check found. A held
    // drive or one being enabled is not polled.
    DriveCheckMedia(r);
  }
  uint32_t s2 = 0;
  uint64_t s1 = r->ops.GetStatus(handle, &s2);
  uint32_t s3 = r->op_status;
  const HostBindings& b = Host().bindings;
  if (b.FilesOpen != nullptr && b.FilesOpen(r)) s3 |= status3::FILESOPEN;
  if ((s1 & status1::PHYSWRITABLE) && !(s1 & status1::WRITEPROTECTED) &&
      (s2 & (status2::RECOGNIZED | status2::ATTACHED)) &&
      !(s2 & (status2::READONLY | status2::MEDIAFULL))) {
    s3 |= status3::WRITABLE;
  }
  if (r->user_disabled != 0) s3 |= status3::USERDISABLED;
  if (r->auto_mount_disable != 0) s3 |= status3::AUTOMOUNTDISABLED;
  if (r->auto_flush_disable != 0) s3 |= status3::AUTOFLUSHDISABLED;
  if (r->auto_rewind_disable != 0) s3 |= status3::AUTOREWINDDISABLED;
  // Hides media bits that media_word lacks: with just MEDIAPRESENT there, PHYSMOUNTED is cleared
  // and other bits stay. It removes bits but adds none. The widening comes before the outer
  // complement; a 32-bit complement would wipe the upper half of the status.
  s1 &= ~static_cast<uint64_t>(kMediaBits & ~r->media_word);
  if (r->volume_mounted) s1 &= ~status1::BACKGROUNDFORMATTABLE;
  if (r->eject_needed) s1 |= status1::EJECTNEEDED;
  if (status2 != nullptr) *status2 = s2;
  if (status3 != nullptr) *status3 = s3;
  if (media_instance != nullptr) *media_instance = r->media_instance;
  return s1;
}

// Acts on changes, not on states, so calling it again with nothing changed queues no operation and
// notifies nobody, though status watchers are still signalled.
void StatusChange(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || r->destroyed) return;
  HostState& h = Host();
  uint32_t s2 = 0, s3 = 0, mi = 0;
  uint64_t s1 = QueryDriveStatus(r, &s2, &s3, &mi);
  // QueryDriveStatus can only take this bit away, so a mount recorded in media_word but not yet
  // reported by GetStatus is added here.
  if (r->media_word & status1::PHYSMOUNTED) s1 |= status1::PHYSMOUNTED;

  uint64_t old1 = (static_cast<uint64_t>(r->stored_status1_high) << 32) | r->stored_status1_low;
  // Old 0011 and new 0110 give set 0100 and clr 0001.
  uint64_t set1 = s1 & ~old1, clr1 = old1 & ~s1;
  uint32_t set2 = s2 & ~r->stored_status2, clr2 = r->stored_status2 & ~s2;
  bool mi_changed = mi != r->stored_media_instance;
  bool arrived = set1 & status1::MEDIAPRESENT;
  bool mounted = set1 & status1::PHYSMOUNTED;
  bool gone = clr1 & status1::MEDIAPRESENT;

  if ((s1 & status1::MEDIAPRESENT) && !Held(r) && mounted) {
    // Written to both words: op_status keeps it for later queries, s3 carries it through this
    // call.
    r->op_status |= status3::MOUNTING;
    s3 |= status3::MOUNTING;
  }
  // Comes after the test above so that it wins: a drive with automatic mounting disabled does not
  // stay marked as mounting.
  if (gone || (mounted && !AutoMountEnabled(r))) {
    r->op_status &= ~status3::MOUNTING;
    s3 &= ~status3::MOUNTING;
  }
  // Computed after the MOUNTING corrections, so the differences and the stored word include them.
  uint32_t set3 = s3 & ~r->stored_status3, clr3 = r->stored_status3 & ~s3;
  if (arrived) ++h.media_arrivals;

  r->stored_status1_low = static_cast<uint32_t>(s1);
  r->stored_status1_high = static_cast<uint32_t>(s1 >> 32);
  r->stored_status2 = s2;
  r->stored_status3 = s3;
  r->stored_media_instance = mi;

  if (s1 & status1::MEDIAPRESENT) {
    // A kept handle means an automatic mount was already queued for this medium, so a second is
    // not started.
    if (mounted && r->auto_mount != 0 && AutoMountEnabled(r) && r->auto_mount_handle == 0) {
      r->auto_mount_handle = QueueAsyncOp(r, mi, OP_MOUNT, 0, nullptr, nullptr, 0, nullptr);
      if (r->auto_mount_handle != 0) {
        r->op_status |= status3::AUTOMOUNTING | status3::MOUNTING;
        // Set after stored_status3 was written; the watchers get these bits through s3 at the end.
        s3 |= status3::AUTOMOUNTING | status3::MOUNTING;
      }
    }
    // The counterpart of OnMediaMounted, which arms the drives that do not have this option.
    if (mounted && (r->option_word & kOptionAutoInsertDisabled) && !Held(r) &&
        AutoMountEnabled(r)) {
      r->auto_mount_armed = 1;
      WakeDriveThread(r);
    }
    if (set2 & status2::FLUSHNEEDED) ResetAutoFlush(handle);
  }
  if (gone) {
    // Forget the failure and the mount handle of the old medium, or the next one would not be
    // mounted automatically.
    r->auto_mount_failed = 0;
    if (r->auto_mount_handle != 0) {
      ReleaseAsyncOp(r->auto_mount_handle);
      r->auto_mount_handle = 0;
    }
    // The medium is gone: the unmount must run, never turn into an eject request.
    QueueAndRelease(r, 0, OP_UNMOUNT, opf::OPF_NOEJECTREQUEST);
  }
  if (set1 & status1::EJECTNEEDED) QueueAndRelease(r, 0, OP_UNMOUNT, opf::OPF_EJECT);
  // A change in either direction counts, so the observer looks again when recognition is gained
  // and when it is lost.
  if ((((set2 | clr2) & status2::RECOGNIZED) || ((set3 | clr3) & status3::AUTOMOUNTDISABLED)) &&
      r->observer != nullptr && !r->fs_has_volume) {
    r->observer->ops->Recheck(r->observer, 1);
  }
  if (set2 & status2::BACKGROUNDFORMATTING) NotifyUser(handle, BACKGROUNDFORMATSTARTED);
  if (clr2 & status2::BACKGROUNDFORMATTING) QueueAndRelease(r, mi, OP_REWIND, 0);
  if (set2 & status2::REWINDNEEDED) DriveCheckMedia(r);
  if (mi_changed) {
    // A recognized medium is not reported as waiting for a rescan.
    bool pending = !(s2 & status2::RECOGNIZED) && h.bindings.RescanPending != nullptr &&
                   h.bindings.RescanPending();
    // Exactly one of the two notifications is sent. While a rescan is pending, reenabled stays
    // set, so a later change of medium can still report it.
    if (r->reenabled && !pending) {
      r->reenabled = 0;
      NotifyUser(handle, DRIVEREENABLED);
    } else {
      NotifyUser(handle, MEDIACHANGED);
      if (pending) NotifyUser(handle, RESCANPENDING);
    }
  }
  if (clr1 & status1::BG_FORMAT_OPEN) QueueAndRelease(r, mi, OP_BGFORMATCLOSE, 0);
  SignalStatusWatchers(r->letter, static_cast<uint32_t>(s1), static_cast<uint32_t>(s1 >> 32), s2,
                       s3, mi);
}

void ProgressChange(DriveHandle) { SignalOpWatchers(); }

// A handle that resolves to no drive still queues the code, with letter 0.
void NotifyUser(DriveHandle handle, uint32_t code) {
  DriveRecord* r = RecordFromHandle(handle);
  QueueNotification(code, r == nullptr ? 0 : r->letter);
}

void NotifyUser2(uint32_t code) { QueueNotification(code, 0); }

// Does not wait: an empty or missing queue gives NOTIFICATION_NONE and letter 0.
uint32_t ReadUserNotification(uint32_t* letter) {
  HostState& h = Host();
  uint32_t code = 0, drive = 0;
  if (h.notifications == nullptr ||
      !rt::QueueRead(h.notifications, 0, 0, &code, nullptr, &drive)) {
    if (letter != nullptr) *letter = 0;
    return NOTIFICATION_NONE;
  }
  --h.notification_count;
  if (letter != nullptr) *letter = drive;
  return code;
}

// Peeking leaves the message in place, so the count does not change.
bool UserNotificationWaiting() {
  HostState& h = Host();
  return h.notifications != nullptr &&
         rt::QueueRead(h.notifications, rt::kQueuePeek, 0, nullptr, nullptr, nullptr);
}

// The first error wins. Reporting -5 and then -7 returns 0 and then -5, and GetErrCode gives -5
// until ClearErrCode. A stored 0 stands for no error.
int32_t ReportException(int32_t code) {
  if (rt::Active() == nullptr) return 0;
  auto earlier = static_cast<int32_t>(rt::GetProperty(kErrCode));
  if (earlier != 0) return earlier;
  rt::SetProperty(kErrCode, static_cast<uint32_t>(code));
  return 0;
}

void ClearErrCode() {
  if (rt::Active() != nullptr) rt::SetProperty(kErrCode, 0);
}

int32_t GetErrCode() { return static_cast<int32_t>(rt::GetProperty(kErrCode)); }

void MediaRemoved(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || r->destroyed) return;
  // Losing MEDIAPRESENT is what makes StatusChange queue the unmount.
  r->media_word &= ~kMediaBits;
  StatusChange(handle);
}

void MediaPhysMounted(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || r->destroyed) return;
  r->media_word |= kMediaBits;
  StatusChange(handle);
}

void BlockSystemIo(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr) return;
  // Calls nest: the observer is blocked on the step from 0 to 1 and unblocked on the step back to
  // 0. After two blocks and one unblock it is still blocked.
  if (r->system_io_blocks++ == 0 && r->observer != nullptr) r->observer->ops->Block(r->observer);
}

void UnblockSystemIo(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  // A surplus unblock is ignored, which keeps the count from going below zero.
  if (r == nullptr || r->system_io_blocks <= 0) return;
  if (--r->system_io_blocks == 0 && r->observer != nullptr) r->observer->ops->Unblock(r->observer);
}

int32_t PnpRescanNotification(int32_t code) {
  DriveGuard* guard = &Host().rescan_guard;
  // Without a semaphore the guard is not set up, and each code returns 0.
  if (guard->sem == nullptr) return 0;
  switch (code) {
    case PNP_RESCAN_BEGIN:
      GuardEnterExclusive(guard);
      return 0;
    case PNP_RESCAN_END:
      GuardLeaveExclusive(guard);
      return 0;
    case PNP_ENTER:
      // 1 means the shared hold was obtained and must be given back with PNP_LEAVE; after 0 there
      // is nothing to leave.
      return GuardTryShared(guard) ? 1 : 0;
    case PNP_LEAVE:
      GuardLeaveShared(guard);
      return 0;
    default:
      return 0;
  }
}

void NotifyUnsupportedOnce(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || !r->unsupported_notice_armed) return;
  // Disarmed before notifying, so repeated calls send one notice until the flag is set again.
  r->unsupported_notice_armed = 0;
  NotifyUser(handle, UNSUPPORTEDFORMAT);
}

void SetEjectNeeded(DriveRecord* r) {
  r->eject_needed = 1;
  StatusChange(HandleOf(r));
}

void OnMediaPresent(DriveRecord* r) {
  if (r->destroyed) return;
  // Sets presence alone; PHYSMOUNTED follows with OnMediaMounted, and that later change is what
  // starts mounting.
  r->media_word |= static_cast<uint32_t>(status1::MEDIAPRESENT);
  r->mount_finished = 0;
  StatusChange(HandleOf(r));
}

void OnMediaMounted(DriveRecord* r) {
  if (r->destroyed) return;
  r->media_word |= kMediaBits;
  StatusChange(HandleOf(r));
  if (!AutoMountEnabled(r)) {
    // With automatic mounting disabled the drive is checked here, and the second StatusChange
    // publishes what the check changed.
    DriveCheckMedia(r);
    StatusChange(HandleOf(r));
  }
  if (!(r->option_word & kOptionAutoInsertDisabled) && !Held(r)) {
    r->auto_mount_armed = 1;
    WakeDriveThread(r);
  }
}

void OnMediaGone(DriveRecord* r) {
  if (r->destroyed) return;
  r->media_word &= ~kMediaBits;
  // The removal is handled first; the second call picks up whatever the check changes.
  StatusChange(HandleOf(r));
  DriveCheckMedia(r);
  StatusChange(HandleOf(r));
}

void OnMediaRecheck(DriveRecord* r) {
  if (r->destroyed) return;
  uint32_t s2 = 0;
  // Queried directly, so this event by itself does not compare or store status words.
  QueryDriveStatus(r, &s2, nullptr, nullptr);
  if (s2 & (status2::RECOGNIZED | status2::ATTACHED)) DriveCheckMedia(r);
}

const MediaSinkOps& DriveMediaSink() {
  // The initialisers are positional and must follow the field order of MediaSinkOps. Being static,
  // the table outlives every reference handed out.
  static const MediaSinkOps ops = {OnMediaPresent, OnMediaMounted, OnMediaGone, OnMediaRecheck};
  return ops;
}

}  // namespace host
