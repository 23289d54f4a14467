// The oplock package.
#include "platform/ntfs/oplock.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/nt/ke.h"
#include "platform/nt/section.h"
#include "platform/ntfs/fileio.h"

namespace platform::nt {

// Decides, for one file, which operations may go on at once and which must wait until an oplock
// owner lets go. The control entry point grants oplocks by parking the caller's request here; the
// check entry point runs Evaluate on each operation, which may break what was granted and queue
// the operation. Both change this state under mu, collect the requests to complete and the waiters
// to wake in an Actions, and run it after unlocking. An exclusive kind and level 2 entries never
// exist together, and breaking is true only while kind is not kNone.
struct Oplock {
  enum Kind { kNone, kLevel1, kBatch, kFilter };
  // Either completion or event is set, never both; context matters only with completion.
  struct Waiter {
    Irp* irp;
    void* context;
    OplockWaitCompleteRoutine completion;
    KEvent* event;
  };
  std::mutex mu;
  Kind kind = kNone;               // the exclusive oplock
  FileObject* owner = nullptr;     // its file object
  Irp* pending = nullptr;          // its request, until it breaks
  bool breaking = false;           // broken, not yet acknowledged
  uint64_t broken_to = 0;          // FILE_OPLOCK_BROKEN_TO_LEVEL_2 or _NONE
  bool close_pending = false;      // the owner will clean up instead of answering
  // Holds at most one entry per file object, with the request that completes when that level 2
  // oplock breaks.
  std::vector<std::pair<FileObject*, Irp*>> level2;
  std::vector<Waiter> waiters;
  std::vector<Irp*> notify;        // FSCTL_OPLOCK_BREAK_NOTIFY requests
};

namespace {

// A create whose access has a bit outside this mask counts as more than reading.
constexpr uint32_t kReadOnlyAccess = FILE_READ_DATA | FILE_READ_EA | FILE_EXECUTE |
                                     FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE |
                                     GENERIC_READ | 0x20000000u /* generic execute */;
constexpr uint32_t kAttributeAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr uint32_t kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | GENERIC_WRITE |
                                  0x10000000u /* generic all */;

// What leaves the lock to be done outside it.
struct Actions {
  std::vector<std::pair<Irp*, uint64_t>> complete;  // requests to complete, with information
  std::vector<Oplock::Waiter> release;

  // Call with the oplock's lock released: completing a request or waking a waiter can lead back
  // into this package, and the mutex is not recursive.
  void Run() {
    for (auto& [irp, information] : complete) {
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = information;
      IoCompleteRequest(irp);
    }
    for (Oplock::Waiter& w : release) {
      if (w.completion != nullptr) {
        w.completion(w.context, w.irp);
      } else {
        w.event->Set();
      }
    }
  }
};

// Under the lock: the exclusive oplock breaks to `level` (its request completes).
void BreakExclusive(Oplock* o, uint64_t level, Actions* a) {
  // The first break decides the level. If a read has started a break to level 2 and a write
  // follows, broken_to stays at level 2 and the write just waits. Kind and owner stay set, so the
  // acknowledgement can be matched to its file object.
  if (o->breaking) return;
  o->breaking = true;
  o->broken_to = level;
  if (o->pending != nullptr) a->complete.emplace_back(o->pending, level);
  o->pending = nullptr;
}

void BreakLevel2(Oplock* o, Actions* a) {
  for (auto& [file, irp] : o->level2) a->complete.emplace_back(irp, FILE_OPLOCK_BROKEN_TO_NONE);
  o->level2.clear();
}

// Under the lock: the break is over; everything that waited on it goes on.
void EndBreak(Oplock* o, Actions* a) {
  // Callers set kind to kNone first, under the same lock, so a woken operation that looks again
  // finds the final state.
  o->breaking = false;
  o->close_pending = false;
  for (Oplock::Waiter& w : o->waiters) a->release.push_back(w);
  o->waiters.clear();
  for (Irp* irp : o->notify) a->complete.emplace_back(irp, 0);
  o->notify.clear();
}

void DropExclusive(Oplock* o, Actions* a) {
  // In the middle of a break pending is already null, so the request is not completed twice. With
  // no exclusive oplock held this changes nothing.
  if (o->pending != nullptr) a->complete.emplace_back(o->pending, FILE_OPLOCK_BROKEN_TO_NONE);
  o->pending = nullptr;
  o->kind = Oplock::kNone;
  o->owner = nullptr;
  EndBreak(o, a);
}

NTSTATUS Complete(Irp* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp);
  return status;
}

// Under the lock: what `irp`'s operation breaks. Answers whether it must wait for the owner.
bool Evaluate(Oplock* o, Irp* irp, Actions* a, bool* complete_if_oplocked) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  bool exclusive = o->kind == Oplock::kLevel1 || o->kind == Oplock::kBatch;
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE: {
      uint32_t access = sl->Parameters.Create.DesiredAccess;
      // For example, FILE_READ_ATTRIBUTES | SYNCHRONIZE leaves 0 here, so such an open goes on
      // even while a break is in progress.
      if ((access & ~kAttributeAccess) == 0) return false;
      uint32_t options = sl->Parameters.Create.Options;
      // The top byte of Options carries the disposition, the lower 24 bits the create options.
      uint32_t disposition = options >> 24;
      bool overwrite = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                       disposition == FILE_OVERWRITE_IF;
      *complete_if_oplocked = (options & FILE_COMPLETE_IF_OPLOCKED) != 0;
      if (overwrite) BreakLevel2(o, a);
      // Opening with FILE_READ_DATA and keeping the contents breaks a batch oplock to level 2.
      // Adding FILE_WRITE_DATA leaves a bit outside the mask, so it breaks to none.
      bool reads_only = (access & ~kReadOnlyAccess) == 0 && !overwrite;
      if (exclusive) {
        BreakExclusive(o, reads_only ? FILE_OPLOCK_BROKEN_TO_LEVEL_2 : FILE_OPLOCK_BROKEN_TO_NONE,
                       a);
      } else if (o->kind == Oplock::kFilter &&
                 ((access & kWriteAccess) || !(sl->Parameters.Create.ShareAccess & FILE_SHARE_READ))) {
        BreakExclusive(o, FILE_OPLOCK_BROKEN_TO_NONE, a);
      }
      // Also true when an earlier operation started the break, so later opens queue behind it.
      return o->breaking;
    }
    case IRP_MJ_READ:
      // The owner passes even during a break; otherwise it would wait for its own acknowledgement.
      if (file == o->owner && o->kind != Oplock::kNone) return false;
      // A filter oplock is not broken by a read, but a read still waits if its break is already
      // under way.
      if (exclusive) BreakExclusive(o, FILE_OPLOCK_BROKEN_TO_LEVEL_2, a);
      return o->breaking;
    case IRP_MJ_WRITE:
    case IRP_MJ_LOCK_CONTROL:
    case IRP_MJ_SET_INFORMATION:
      // Breaks the level 2 entries of every file object, the one making this request included.
      BreakLevel2(o, a);
      if (file == o->owner && o->kind != Oplock::kNone) return false;
      if (o->kind != Oplock::kNone) BreakExclusive(o, FILE_OPLOCK_BROKEN_TO_NONE, a);
      return o->breaking;
    case IRP_MJ_CLEANUP:
      // Cleanup ends a break just as an acknowledgement does, so waiting operations are released
      // here too.
      if (file == o->owner && o->kind != Oplock::kNone) DropExclusive(o, a);
      for (auto it = o->level2.begin(); it != o->level2.end(); ++it) {
        if (it->first == file) {
          a->complete.emplace_back(it->second, FILE_OPLOCK_BROKEN_TO_NONE);
          o->level2.erase(it);
          // Erasing invalidates the iterator, and a file object has no second entry to look for.
          break;
        }
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

void FsRtlInitializeOplock(Oplock** oplock) {
  if (*oplock == nullptr) *oplock = new Oplock;
}

void FsRtlUninitializeOplock(Oplock** oplock) {
  Oplock* o = *oplock;
  if (o == nullptr) return;
  *oplock = nullptr;
  // The lock must be released before the delete, which destroys the mutex, so the actions run in
  // between.
  Actions a;
  {
    std::lock_guard g(o->mu);
    BreakLevel2(o, &a);
    DropExclusive(o, &a);
  }
  a.Run();
  delete o;
}

NTSTATUS FsRtlOplockFsctrl(Oplock** oplock, Irp* irp, uint32_t open_count) {
  FsRtlInitializeOplock(oplock);
  Oplock* o = *oplock;
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  uint32_t code = sl->Parameters.DeviceIoControl.IoControlCode;
  Actions a;
  NTSTATUS status = STATUS_SUCCESS;
  bool keep = false;  // the request stays pending
  {
    std::lock_guard g(o->mu);
    switch (code) {
      case FSCTL_REQUEST_OPLOCK_LEVEL_1:
      case FSCTL_REQUEST_BATCH_OPLOCK:
      case FSCTL_REQUEST_FILTER_OPLOCK:
        // Existing level 2 holders, the requester included, block an exclusive grant; they are not
        // broken to make room for it.
        if (o->kind != Oplock::kNone || o->breaking || !o->level2.empty() || open_count != 1) {
          status = STATUS_OPLOCK_NOT_GRANTED;
          break;
        }
        o->kind = code == FSCTL_REQUEST_OPLOCK_LEVEL_1 ? Oplock::kLevel1
                  : code == FSCTL_REQUEST_BATCH_OPLOCK ? Oplock::kBatch
                                                       : Oplock::kFilter;
        o->owner = file;
        o->pending = irp;
        keep = true;
        break;
      case FSCTL_REQUEST_OPLOCK_LEVEL_2: {
        bool held = false;
        // A second request from the same file object is refused, which keeps one entry per file
        // object.
        for (auto& [f, i] : o->level2) held |= f == file;
        if (o->kind != Oplock::kNone || o->breaking || open_count != 0 || held) {
          status = STATUS_OPLOCK_NOT_GRANTED;
          break;
        }
        o->level2.emplace_back(file, irp);
        keep = true;
        break;
      }
      case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
      case FSCTL_OPLOCK_BREAK_ACK_NO_2:
      case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
        // Only the owner may answer, and only while a break is in progress.
        if (!o->breaking || file != o->owner) {
          status = STATUS_INVALID_OPLOCK_PROTOCOL;
          break;
        }
        // The break stays in progress, so the waiters remain queued until the owner cleans up or
        // sends another acknowledgement.
        if (code == FSCTL_OPBATCH_ACK_CLOSE_PENDING) {
          o->close_pending = true;
          break;
        }
        o->kind = Oplock::kNone;
        o->owner = nullptr;
        // After a break to none, or with FSCTL_OPLOCK_BREAK_ACK_NO_2, the oplock is gone and this
        // request completes at once with success.
        if (code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE &&
            o->broken_to == FILE_OPLOCK_BROKEN_TO_LEVEL_2) {
          // The acknowledgement stays pending as the level 2 oplock's request.
          o->level2.emplace_back(file, irp);
          keep = true;
        }
        EndBreak(o, &a);
        break;
      case FSCTL_OPLOCK_BREAK_NOTIFY:
        // With no break in progress there is nothing to wait for, and the request completes at
        // once.
        if (o->breaking) {
          o->notify.push_back(irp);
          keep = true;
        }
        break;
      default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // Marked under the lock, because once it is released another thread can break the oplock and
    // complete this request.
    if (keep) IoMarkIrpPending(irp);
  }
  a.Run();
  // From here a kept request may already have been completed elsewhere, so it must not be touched.
  if (keep) return STATUS_PENDING;
  return Complete(irp, status);
}

NTSTATUS FsRtlCheckOplock(Oplock** oplock, Irp* irp, void* context,
                          OplockWaitCompleteRoutine completion, OplockPrepostRoutine prepost) {
  Oplock* o = *oplock;
  // A null pointer means no oplock was ever set up. Paging I/O neither breaks oplocks nor waits
  // for them.
  if (o == nullptr || (irp->Flags & IRP_PAGING_IO)) return STATUS_SUCCESS;
  // Only an operation that waits in place goes round again. Say an overwriting create arrives
  // during a break to level 2: it waits, the acknowledgement adds a level 2 entry, and the second
  // pass breaks that entry to none before the create goes on.
  for (;;) {
    Actions a;
    KEvent event;
    bool wait;
    bool answer_at_once = false;
    {
      std::lock_guard g(o->mu);
      wait = Evaluate(o, irp, &a, &answer_at_once);
      if (wait && answer_at_once) {
        wait = false;
      } else if (wait && completion != nullptr) {
        if (prepost != nullptr) prepost(context, irp);
        o->waiters.push_back({irp, context, completion, nullptr});
      } else if (wait) {
        o->waiters.push_back({irp, nullptr, nullptr, &event});
      }
    }
    // Must come before the wait: the owner learns of the break from its completed request, and
    // without that it would not know to acknowledge.
    a.Run();
    if (answer_at_once) return STATUS_OPLOCK_BREAK_IN_PROGRESS;
    if (!wait) return STATUS_SUCCESS;
    // The completion routine may already have run on another thread, so the request is left alone
    // from here.
    if (completion != nullptr) return STATUS_PENDING;
    // Waited in place: look again, the owner may hold a level 2 oplock now.
    KeWaitForSingleObject(&event);
  }
}

bool FsRtlOplockIsFastIoPossible(Oplock** oplock) {
  Oplock* o = *oplock;
  if (o == nullptr) return true;
  std::lock_guard g(o->mu);
  // An exclusive oplock that is not breaking does not count against fast I/O.
  return o->level2.empty() && !o->breaking;
}

bool FsRtlCurrentBatchOplock(Oplock** oplock) {
  Oplock* o = *oplock;
  if (o == nullptr) return false;
  std::lock_guard g(o->mu);
  // Still true while a batch oplock is breaking, since kind changes only when the break ends.
  return o->kind == Oplock::kBatch;
}

bool FsRtlOplockIsHeld(Oplock** oplock) {
  Oplock* o = *oplock;
  if (o == nullptr) return false;
  std::lock_guard g(o->mu);
  return o->kind != Oplock::kNone || !o->level2.empty();
}

}  // namespace platform::nt
