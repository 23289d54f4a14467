// The drive worker thread and what it runs: the queued operations, the automatic mount, flush
// and rewind, the holds of a disabled drive, the operation status clients read, and the
// time-out that re-checks operation watchers while operations run.
#include "host/worker.h"

#include <cstring>

#include "host/asyncop.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "host/watchers.h"
#include "runtime/profile.h"
#include "runtime/thread.h"
#include "runtime/timeconv.h"

namespace host {
namespace {

constexpr uint32_t kWakeCode = 0xFFFFFFFF;
constexpr uint32_t kKeptOpBits = status3::AUTOMOUNTING | status3::MOUNTING;

bool Held(const DriveRecord* r) { return r->hold_count > 0; }
bool AutoMountEnabled(const DriveRecord* r) { return r->auto_mount_disable == 0; }

// Deadlines are timer values that wrap: compare by signed difference.
int32_t Until(uint32_t deadline) { return static_cast<int32_t>(deadline - rt::GetTimer()); }

void SetOpBits(DriveRecord* r, uint32_t bits) {
  r->op_status |= bits;
  StatusChange(HandleOf(r));
}

// The operation-watcher time-out. An operation's status changes while it runs (its elapsed
// time, its progress) with no start or end to tell the watchers, so while any operation runs the
// watchers are looked at again: at once when the first one starts, then every
// kOpWatchPeriodMs until the last one ends. The host owns the record, so that the last
// operation's end can cancel it; each arming carries a new generation, and a callback of an
// older one (cancelled or replaced while it waited for the runtime lock) does nothing.
constexpr uint32_t kOpWatchPeriodMs = 250;

struct OpWatchTimer {
  int32_t running = 0;
  bool scheduled = false;
  uintptr_t generation = 0;
  runtime::TIMEOUT_RECORD record{};
};
OpWatchTimer& WatchTimer() {
  static OpWatchTimer timer;
  return timer;
}

void OpWatchFired(uintptr_t generation);

// Under the runtime lock. A refused request is repeated at the next operation start.
void ArmOpWatchTimer(OpWatchTimer& t, uint32_t ms) {
  ++t.generation;
  t.scheduled = runtime::ScheduleTimeout(ms, OpWatchFired, t.generation, &t.record) != nullptr;
}

void OpWatchFired(uintptr_t generation) {
  rt::SystemContext context;
  OpWatchTimer& t = WatchTimer();
  if (generation != t.generation) return;
  t.scheduled = false;
  if (!Host().initialised) return;
  SignalOpWatchers();
  if (t.running > 0) ArmOpWatchTimer(t, kOpWatchPeriodMs);
}

void StartOpWatchTimer() {
  OpWatchTimer& t = WatchTimer();
  ++t.running;
  if (!t.scheduled) ArmOpWatchTimer(t, 0);
}

void StopOpWatchTimer() {
  OpWatchTimer& t = WatchTimer();
  if (t.running > 0) --t.running;
  if (t.running == 0) {
    runtime::CancelTimeout(&t.record);
    ++t.generation;
    t.scheduled = false;
  }
}

int32_t SlotResult(bool ok) { return ok ? OPR_SUCCESS : OPR_FAILURE; }

const char* TextOf(const char* text) { return text[0] != 0 ? text : nullptr; }

// Whether a volume whose changes could not be written may stay mounted through this unmount:
// not once the medium has left the drive, and not for an eject that follows a failed unmount
// the user was told of (the user gives the changes up).
bool MayKeepVolume(DriveRecord* r, uint32_t flags) {
  uint64_t s1 = QueryDriveStatus(r, nullptr, nullptr, nullptr);
  if (!(s1 & status1::MEDIAPRESENT)) return false;
  return !(r->unmount_refused && (flags & opf::OPF_EJECT));
}

// Ends a mount with `result`: the drive's mount state is cleared and an automatic mount gives
// its operation record back.
int32_t EndMount(DriveRecord* r, uint32_t handle, bool is_auto, int32_t result) {
  r->quiet_mount_failure = 0;
  r->op_status &= ~kKeptOpBits;
  if (is_auto) {
    r->auto_mount_handle = 0;
    ReleaseAsyncOp(handle);
  }
  r->mount_queued = 0;
  return result;
}

int32_t Mount(DriveRecord* r, AsyncOpRecord* op, uint32_t handle) {
  HostState& h = Host();
  DriveHandle dh = HandleOf(r);
  bool is_auto = handle == r->auto_mount_handle;
  if (is_auto && !r->auto_mount_armed) return EndMount(r, handle, true, OPR_SUCCESS);
  bool formatting = op->flags & opf::OPF_FORMAT;
  const HostBindings& b = h.bindings;
  if (r->volume_mounted && b.FilesOpen != nullptr && b.FilesOpen(r)) {
    // The volume in use stays mounted: neither a format nor a new mount may take it away.
    NotifyUser(dh, VOLUMEINUSE);
    return EndMount(r, handle, is_auto, OPR_FAILURE);
  }
  r->auto_mount_armed = 0;
  SetOpBits(r, status3::MOUNTING | (formatting ? status3::FORMATTING : 0));
  if (r->volume_mounted) {
    // A new mount of the same medium does not drop changes the old volume could not write;
    // a format replaces the volume whatever it held.
    if (!DriveUnmount(r, formatting ? 2 : 0, !formatting && MayKeepVolume(r, 0))) {
      r->unmount_refused = 1;
      int32_t result = EndMount(r, handle, is_auto, OPR_FAILURE);
      StatusChange(dh);
      return result;
    }
    r->unmount_refused = 0;
    r->volume_mounted = 0;
    ++r->media_instance;
    StatusChange(dh);
  }
  int32_t result = OPR_FAILURE;
  bool other_busy = false;
  for (DriveRecord* d = h.drives; d != nullptr; d = d->next) {
    if (d == r || d->destroyed) continue;
    uint32_t s2 = 0, s3 = 0;
    QueryDriveStatus(d, &s2, &s3, nullptr);
    if ((s3 & status3::FORMATTING) || (s2 & status2::ATTACHED)) other_busy = true;
  }
  if (!other_busy) {
    rt::SemLock(h.mount_sem);
    bool mounted = MountWithFormatters(r, TextOf(op->format_name), TextOf(op->label), op->flags,
                                       op->data_length, op->data);
    if (mounted) {
      uint32_t s2 = 0;
      uint64_t s1 = QueryDriveStatus(r, &s2, nullptr, nullptr);
      if (s1 & status1::DUALLAYER) NotifyUser(dh, DUALLAYERMEDIA);
      if (r->auto_mount != 0 && !(r->stored_status2 & status2::RECOGNIZED)) {
        r->unsupported_notice_armed = 1;
      }
      result = OPR_SUCCESS;
      r->auto_mount_failed = 0;
      ++r->media_instance;
      r->volume_mounted = 1;
      const bool keeps =
          h.bindings.KeepsMediumAfterFormat != nullptr && h.bindings.KeepsMediumAfterFormat();
      if (formatting && !keeps && ReadPreference("EjectAfterFormat", 0) != 0) {
        uint32_t eject = QueueAsyncOp(r, 0, OP_UNMOUNT, opf::OPF_EJECT, nullptr, nullptr, 0,
                                      nullptr);
        if (eject != 0) ReleaseAsyncOp(eject);
      }
    } else if (r->observer != nullptr) {
      r->observer->ops->Recheck(r->observer, 0);
      r->auto_mount_failed = 1;
      DriveUnmount(r, 0);
      uint32_t s2 = 0;
      uint64_t s1 = QueryDriveStatus(r, &s2, nullptr, nullptr);
      if (r->auto_mount_handle != 0 &&
          (!(s1 & status1::MEDIA_AT_BOOTUP) || r->media_instance > 1) &&
          !r->quiet_mount_failure) {
        NotifyUser(dh, AUTOMOUNTFAILED);
      }
    }
    rt::SemUnlock(h.mount_sem);
  }
  return EndMount(r, handle, is_auto, result);
}

// The unmount of OP_UNMOUNT, and the second half of OP_SHUTDOWN and OP_DISABLE.
int32_t Unmount(DriveRecord* r, int32_t type, uint32_t op_flags) {
  DriveHandle dh = HandleOf(r);
  bool disabling = type == OP_SHUTDOWN || type == OP_DISABLE;
  uint32_t flags = disabling ? 0 : op_flags;
  uint32_t s2 = 0;
  QueryDriveStatus(r, &s2, nullptr, nullptr);
  const HostBindings& b = Host().bindings;
  if (ReadPreference("NotifyEjectRequest", 0) != 0 && !(flags & opf::OPF_NOEJECTREQUEST) &&
      (s2 & status2::RECOGNIZED)) {
    NotifyUser(dh, EJECTREQUEST);
  } else if ((b.FilesOpen == nullptr || !b.FilesOpen(r)) &&
             (b.OpenVolumeForUnmount == nullptr || b.OpenVolumeForUnmount(r))) {
    uint32_t bits = status3::UNMOUNTING;
    if (flags & opf::OPF_CLOSESESSION) bits |= status3::CLOSINGSESSION;
    if (flags & opf::OPF_EJECT) bits |= status3::EJECTING;
    SetOpBits(r, bits);
    bool unmounted = DriveUnmount(r, flags, !disabling && MayKeepVolume(r, flags));
    if (unmounted) {
      r->unmount_refused = 0;
      r->volume_mounted = 0;
      ++r->media_instance;
    }
    if (b.CloseVolumeForUnmount != nullptr) b.CloseVolumeForUnmount(r);
    if (!unmounted) {
      // The volume keeps what it could not write; the user may retry, or eject to give it up.
      r->unmount_refused = 1;
      StatusChange(dh);
      return OPR_FAILURE;
    }
  } else {
    r->eject_needed = 0;
    StatusChange(dh);
    NotifyUser(dh, VOLUMEINUSE);
  }
  if (disabling) DriveDisable(r, op_flags & opf::OPF_FLUSHFIRST);
  return OPR_SUCCESS;
}

// A hold goes away; at 0 the drive is enabled again.
int32_t ReleaseHold(DriveRecord* r, uint32_t flags) {
  if (--r->hold_count > 0) return OPR_SUCCESS;
  r->hold_count = 0;
  r->reenabled = 1;
  if (flags & opf::OPF_QUIETMOUNT) r->quiet_mount_failure = 1;
  SetOpBits(r, status3::ENABLING);
  if (DriveEnable(r)) return OPR_SUCCESS;
  r->hold_count = 1;
  r->user_disabled = 1;
  return OPR_FAILURE;
}

int32_t RunByType(DriveRecord* r, AsyncOpRecord* op, uint32_t handle) {
  DriveHandle dh = HandleOf(r);
  const int32_t type = op->type;
  if (Held(r)) {
    switch (type) {
      case OP_REENABLE:
        if (r->hold_count > (r->user_disabled ? 1 : 0)) {
          runtime::ClearProfileCache();
          return ReleaseHold(r, op->flags);
        }
        return OPR_SUCCESS;
      case OP_SHUTDOWN:
        ++r->hold_count;
        return OPR_SUCCESS;
      case OP_MOUNT:
        if (r->auto_mount_handle != 0 && r->auto_mount_handle != handle) {
          uint32_t pending = r->auto_mount_handle;
          r->auto_mount_handle = 0;
          ReleaseAsyncOp(pending);
        }
        r->mount_queued = 0;
        return SlotResult(DriveUtility(r, type, op->flags, TextOf(op->label)));
      case OP_DISABLE:
        if (!r->user_disabled) {
          r->user_disabled = 1;
          ++r->hold_count;
        }
        return OPR_SUCCESS;
      case OP_ENABLE:
        if (r->user_disabled) {
          r->user_disabled = 0;
          return ReleaseHold(r, op->flags);
        }
        return OPR_SUCCESS;
      case OP_ENABLEWRITES:
        return SlotResult(DriveUtility(r, type, op->flags, TextOf(op->label)));
      case OP_DRTDMON:
      case OP_DRTDMOFF:
        BroadcastDrtDm(r, type == OP_DRTDMON);
        return OPR_SUCCESS;
      default:
        return OPR_DISABLED;
    }
  }
  switch (type) {
    case OP_REENABLE:
    case OP_ENABLE:
      return OPR_SUCCESS;
    case OP_SHUTDOWN:
    case OP_DISABLE:
      if (type == OP_DISABLE) r->user_disabled = 1;
      r->hold_count = 1;
      SetOpBits(r, status3::DISABLING);
      return Unmount(r, type, op->flags);
    case OP_MOUNT:
      return Mount(r, op, handle);
    case OP_UNMOUNT:
      return Unmount(r, type, op->flags);
    case OP_REWIND:
      r->rewind_done = 1;
      SetOpBits(r, status3::REWINDING);
      return SlotResult(DriveRewind(r));
    case OP_RETENSION:
      SetOpBits(r, status3::RETENSIONING);
      return SlotResult(DriveUtility(r, type, op->flags, TextOf(op->label)));
    case OP_PREPAREFORWRITES:
      SetOpBits(r, status3::PREPARINGFORWRITES);
      return SlotResult(DriveUtility(r, type, op->flags, TextOf(op->label)));
    case OP_FLUSH: {
      r->flush_done = 1;
      SetOpBits(r, status3::FLUSHING);
      bool ok = DriveFlush(r);
      if (!ok && GetErrCode() == OPR_MEDIA_DAMAGED) NotifyUser(dh, WRITEBEHINDFAILURE);
      return SlotResult(ok);
    }
    case OP_FIXTAPE:
    case OP_ENABLEWRITES:
      return SlotResult(DriveUtility(r, type, op->flags, TextOf(op->label)));
    case OP_BGFORMATCLOSE:
      return SlotResult(DriveBgFormatClose(r));
    case OP_DRTDMON:
    case OP_DRTDMOFF:
      BroadcastDrtDm(r, type == OP_DRTDMON);
      return OPR_SUCCESS;
    default:
      StatusChange(dh);
      return SlotResult(DriveUtility(r, type, op->flags, TextOf(op->label)));
  }
}

// Queues an automatic operation on the current medium and lets it free itself.
void QueueAutomatic(DriveRecord* r, int32_t type) {
  uint32_t op = QueueAsyncOp(r, r->media_instance, type, 0, nullptr, nullptr, 0, nullptr);
  if (op != 0) ReleaseAsyncOp(op);
}

bool AutoMountDue(const DriveRecord* r) {
  return r->auto_mount_armed && AutoMountEnabled(r) && r->auto_mount_handle == 0;
}

// Nothing was read from the queue: queue whatever automatic operation is due.
void OnIdle(DriveRecord* r) {
  if (Held(r)) return;
  if (AutoMountDue(r)) {
    r->auto_mount_handle = QueueAsyncOp(r, 0, OP_MOUNT, 0, nullptr, nullptr, 0, nullptr);
    if (r->auto_mount_handle != 0) SetOpBits(r, status3::AUTOMOUNTING);
    return;
  }
  if (r->auto_flush_disable != 0) return;
  if (!r->flush_done) {
    if (Until(r->flush_deadline) <= 0) QueueAutomatic(r, OP_FLUSH);
  } else if (r->auto_rewind_disable == 0 && !r->rewind_done && Until(r->rewind_deadline) <= 0) {
    QueueAutomatic(r, OP_REWIND);
  }
}

}  // namespace

uint32_t NextWorkerDeadline(const DriveRecord* r) {
  if (Held(r) || r->auto_flush_disable != 0) return rt::kWaitForever;
  int32_t left;
  if (!r->flush_done) {
    left = Until(r->flush_deadline);
  } else if (r->auto_rewind_disable != 0 || r->rewind_done) {
    return rt::kWaitForever;
  } else {
    left = Until(r->rewind_deadline);
  }
  return left < 0 ? 0 : static_cast<uint32_t>(left);
}

void DriveWorkerMain(uintptr_t arg) {
  auto* r = reinterpret_cast<DriveRecord*>(arg);
  r->worker = rt::Active();
  rt::Unblock(r->stop_waiter);
  bool stopping = false;
  for (;;) {
    bool poll = stopping || (AutoMountDue(r) && !Held(r));
    uint32_t wait = poll ? 0 : NextWorkerDeadline(r);
    uint32_t code = 0, middle = 0, param = 0;
    if (!rt::QueueRead(r->worker_queue, wait == 0 ? 0 : rt::kQueueWait, wait, &code, &middle,
                       &param)) {
      if (stopping) break;
      OnIdle(r);
      continue;
    }
    if (code == 0) {
      stopping = true;  // run whatever is queued, then leave
      continue;
    }
    if (code == kWakeCode) continue;
    HostState& h = Host();
    if (h.run_operation != nullptr) {
      h.run_operation(r, static_cast<int32_t>(code), param);
    } else {
      RunAsyncOp(r, static_cast<int32_t>(code), param);
    }
  }
  r->worker = nullptr;
  rt::Unblock(r->stop_waiter);
}

void RunAsyncOp(DriveRecord* r, int32_t, uint32_t handle) {
  DriveHandle dh = HandleOf(r);
  r->op_status = status3::BUSY | (r->op_status & kKeptOpBits);
  AsyncOpRecord* op = GetAsyncOp(handle);
  if (op == nullptr) {
    r->op_status &= kKeptOpBits;
    StatusChange(dh);
    return;
  }
  const HostBindings& b = Host().bindings;
  if (b.BeginOpPolling != nullptr) b.BeginOpPolling(r);
  ClearErrCode();
  op->state = OPSTATE_RUNNING;
  op->start_time = op->last_time = runtime::TimeLocalUnix();
  StartOpWatchTimer();
  ProgressChange(dh);
  int32_t result;
  if (op->abort_requested) {
    result = OPR_ABORTED;
  } else if (op->media_instance != 0 && op->media_instance != r->media_instance) {
    result = OPR_MEDIA_STATE_CHANGED;
  } else {
    result = RunByType(r, op, handle);
  }
  if (result == OPR_FAILURE && GetErrCode() != 0) {
    result = static_cast<int16_t>(GetErrCode());
  }
  // The record may have been released meanwhile; it is still ours until finished.
  op = GetAsyncOp(handle);
  if (op != nullptr) {
    op->last_time = runtime::TimeLocalUnix();
    bool released = op->released;
    FinishAsyncOp(handle, result);
    if (!released) ProgressChange(dh);
  }
  StopOpWatchTimer();
  if (b.EndOpPolling != nullptr) b.EndOpPolling(r);
  r->op_status &= kKeptOpBits;
  StatusChange(dh);
}

bool GetAsyncOpStatus(uint32_t handle, control::OpStatus* status) {
  AsyncOpRecord* op = GetAsyncOp(handle);
  if (op == nullptr) return false;
  DriveRecord* r = FindDriveRecord(op->letter);
  if (r == nullptr) return false;
  *status = control::OpStatus{};
  status->state = static_cast<int16_t>(op->state);
  status->result = static_cast<int16_t>(op->abort_requested ? OPR_ABORTED : op->result);
  status->abort_requested = op->abort_requested ? 1 : 0;
  if (op->state == OPSTATE_RUNNING) {
    op->last_time = runtime::TimeLocalUnix();
    DriveProgress progress{};
    DriveGetProgress(r, &progress);
    for (size_t i = 0; i < status->progress.size(); ++i) status->progress[i] = progress.words[i + 1];
    if (progress.words[2] > op->progress_max_a) op->progress_max_a = progress.words[2];
    if (progress.words[4] > op->progress_max_b) op->progress_max_b = progress.words[4];
  }
  status->elapsed_seconds = op->state == OPSTATE_QUEUED ? 0 : op->last_time - op->start_time;
  status->progress[1] = op->progress_max_a;  // byte 16
  status->progress[3] = op->progress_max_b;  // byte 24
  return true;
}

int32_t RunAsyncOpAndWait(DriveRecord* r, int32_t type, uint32_t flags) {
  uint32_t handle = QueueAsyncOp(r, 0, type, flags, nullptr, nullptr, 0, nullptr);
  if (handle == 0) return OPR_FAILURE;
  // The worker wakes the waiter when it finishes the operation (or the record goes away).
  for (AsyncOpRecord* op = GetAsyncOp(handle); op != nullptr && op->state != OPSTATE_DONE; op = GetAsyncOp(handle)) {
    op->waiter = rt::Active();
    if (op->waiter == nullptr) {
      rt::Sleep(100);  // outside the runtime: nothing can wake this caller
      continue;
    }
    rt::Block();
    if ((op = GetAsyncOp(handle)) != nullptr) op->waiter = nullptr;
  }
  AsyncOpRecord* op = GetAsyncOp(handle);
  int32_t result = op != nullptr ? op->result : OPR_FAILURE;
  ReleaseAsyncOp(handle);
  return result;
}

void DisableAutoRewind(DriveRecord* r) { ++r->auto_rewind_disable; }

void EnableAutoRewind(DriveRecord* r) {
  if (r->auto_rewind_disable == 0) return;
  r->rewind_done = 0;
  if (--r->auto_rewind_disable != 0) return;
  StatusChange(HandleOf(r));
  r->rewind_deadline = rt::GetTimer() + static_cast<uint32_t>(r->rewind_period);
  WakeDriveThread(r);
}

void DisableAutoMount(DriveRecord* r) { ++r->auto_mount_disable; }

void EnableAutoMount(DriveRecord* r) {
  if (r->auto_mount_disable > 0) --r->auto_mount_disable;
  if (r->auto_mount_disable != 0) return;
  StatusChange(HandleOf(r));
  WakeDriveThread(r);
}

bool AbortAutoMount(DriveRecord* r) {
  if (r->auto_mount_handle == 0) return false;
  AbortAsyncOp(r->auto_mount_handle);
  return true;
}

}  // namespace host
