// The byte-range lock package.
#include "platform/ntfs/filelock.h"

#include <algorithm>
#include <limits>

namespace platform::nt {

namespace {
bool Overlap(int64_t a, int64_t alen, int64_t b, int64_t blen) {
  if (alen == 0 || blen == 0) return false;
  // Ranges are half open, so neighbours do not meet: 10 bytes at 0 and 5 bytes at 10 pass 0 < 15
  // but fail 10 < 10.
  return a < b + blen && b < a + alen;
}

bool RangeValid(int64_t offset, int64_t length) {
  // The length test has to come before the subtraction: with a length of at least 0, max - length
  // cannot overflow, and offset + length is then known to fit. Overlap adds the two for every lock
  // in the list, so a range passes here before it is granted or queued.
  return offset >= 0 && length >= 0 && offset <= std::numeric_limits<int64_t>::max() - length;
}

// Callers have released mu_ by the time they get here, because completion may run code that comes
// back to the same FileLock and std::mutex is not recursive. The request must not be touched
// afterwards.
void Complete(Irp* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp);
}
}  // namespace

void SetLockControlParameters(IoStackLocation* sl, const LockControlParameters& p) {
  // GetLockControlParameters undoes these casts argument by argument, so the two functions must
  // change together.
  sl->Parameters.Others.Argument1 = reinterpret_cast<void*>(static_cast<intptr_t>(p.offset));
  sl->Parameters.Others.Argument2 = reinterpret_cast<void*>(static_cast<intptr_t>(p.length));
  sl->Parameters.Others.Argument3 = reinterpret_cast<void*>(static_cast<uintptr_t>(p.key));
}

LockControlParameters GetLockControlParameters(const IoStackLocation* sl) {
  return {static_cast<int64_t>(reinterpret_cast<intptr_t>(sl->Parameters.Others.Argument1)),
          static_cast<int64_t>(reinterpret_cast<intptr_t>(sl->Parameters.Others.Argument2)),
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sl->Parameters.Others.Argument3))};
}

FileLock::~FileLock() {
  std::deque<Irp*> waiting;
  {
    std::lock_guard g(mu_);
    // Emptying the queue under the mutex leaves a private list that can be completed without
    // holding it.
    waiting.swap(waiting_);
  }
  for (Irp* irp : waiting) Complete(irp, STATUS_RANGE_NOT_LOCKED);
}

// The caller holds mu_. Ownership is not looked at, so an owner asking for an exclusive lock over
// its own range conflicts too. Waiting requests are not looked at either: a new lock can be
// granted ahead of an older one that still waits.
bool FileLock::Conflicts(const FileLockInfo& want) const {
  for (const FileLockInfo& have : locks_) {
    if (!Overlap(want.offset, want.length, have.offset, have.length)) continue;
    // Shared locks stack; anything else over an existing lock conflicts.
    if (want.exclusive || have.exclusive) return true;
  }
  return false;
}

bool FileLock::Allows(int64_t offset, int64_t length, uint32_t key, const FileObject* file,
                      bool write) const {
  for (const FileLockInfo& have : locks_) {
    if (!Overlap(offset, length, have.offset, have.length)) continue;
    bool owner = have.file == file && have.key == key;
    // Over an exclusive lock, the owner may read and write and others may do neither. Over a
    // shared lock a write is refused even to the file object and key that hold it, while a read
    // passes. Every overlapping lock has to agree, so the loop goes on after one that allows the
    // access.
    if (have.exclusive ? !owner : write) return false;
  }
  return true;
}

// The caller holds mu_ and completes the requests in `granted` after releasing it. The queue is
// walked in arrival order, but a request that still conflicts does not hold back those behind it:
// with shared, exclusive and shared waiting on one freed range, the first and third are granted
// and the second stays.
void FileLock::GrantWaiting(std::vector<Irp*>* granted) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // The wanted lock is rebuilt from the stack location, which must therefore stay as it was when
    // the request was queued. Its range was validated before queuing.
    IoStackLocation* sl = IoGetCurrentIrpStackLocation(*it);
    LockControlParameters p = GetLockControlParameters(sl);
    FileLockInfo want{p.offset, p.length, (sl->Flags & SL_EXCLUSIVE_LOCK) != 0, p.key,
                      sl->FileObject};
    if (Conflicts(want)) {
      ++it;
      continue;
    }
    // Adding the lock at once makes the later waiters in this same pass conflict with it.
    locks_.push_back(want);
    granted->push_back(*it);
    it = waiting_.erase(it);
  }
}

template <class Pred>
size_t FileLock::RemoveWhere(Pred remove, std::vector<Irp*>* granted) {
  size_t before = locks_.size();
  locks_.erase(std::remove_if(locks_.begin(), locks_.end(), remove), locks_.end());
  size_t removed = before - locks_.size();
  // Waiters are blocked only by granted locks, so a pass that removed none cannot have freed a
  // range.
  if (removed) GrantWaiting(granted);
  return removed;
}

NTSTATUS FileLock::Unlock(const FileObject* file, int64_t offset, int64_t length,
                          uint32_t key) {
  std::vector<Irp*> granted;
  NTSTATUS status;
  {
    std::lock_guard g(mu_);
    // One lock only: the first that matches the range exactly.
    auto it = std::find_if(locks_.begin(), locks_.end(), [&](const FileLockInfo& l) {
      // All four values must match, so part of a locked range cannot be unlocked. Two identical
      // shared locks of one owner need two unlocks.
      return l.file == file && l.key == key && l.offset == offset && l.length == length;
    });
    if (it == locks_.end()) {
      status = STATUS_RANGE_NOT_LOCKED;
    } else {
      locks_.erase(it);
      GrantWaiting(&granted);
      status = STATUS_SUCCESS;
    }
  }
  // The granted locks are already in the list, so their ranges are protected before the waiters
  // hear of it.
  for (Irp* irp : granted) Complete(irp, STATUS_SUCCESS);
  return status;
}

NTSTATUS FsRtlProcessFileLock(FileLock* lock, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  LockControlParameters p = GetLockControlParameters(sl);
  FileObject* file = sl->FileObject;
  NTSTATUS status;
  switch (sl->MinorFunction) {
    case IRP_MN_LOCK: {
      if (!RangeValid(p.offset, p.length)) {
        status = STATUS_INVALID_LOCK_RANGE;
        break;
      }
      FileLockInfo want{p.offset, p.length, (sl->Flags & SL_EXCLUSIVE_LOCK) != 0, p.key, file};
      // The guard belongs to this case's block: the break below releases it before the request is
      // completed at the end of the function.
      std::unique_lock g(lock->mu_);
      if (!lock->Conflicts(want)) {
        lock->locks_.push_back(want);
        status = STATUS_SUCCESS;
      } else if (sl->Flags & SL_FAIL_IMMEDIATELY) {
        status = STATUS_LOCK_NOT_GRANTED;
      } else {
        // Marking comes before queuing, and both happen under the mutex. Once it is released, an
        // unlock on another thread may grant and complete the request, so this path returns
        // without touching it again.
        IoMarkIrpPending(irp);
        lock->waiting_.push_back(irp);
        return STATUS_PENDING;
      }
      break;
    }
    // The unlock helpers take mu_ themselves, so it must not be held here. They complete only the
    // waiters they grant; this request is completed below.
    case IRP_MN_UNLOCK_SINGLE:
      status = lock->Unlock(file, p.offset, p.length, p.key);
      break;
    case IRP_MN_UNLOCK_ALL:
      status = FsRtlFastUnlockAll(lock, file);
      break;
    case IRP_MN_UNLOCK_ALL_BY_KEY:
      status = FsRtlFastUnlockAllByKey(lock, file, p.key);
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  Complete(irp, status);
  return status;
}

bool FsRtlFastCheckLockForRead(FileLock* lock, int64_t offset, int64_t length, uint32_t key,
                               const FileObject* file) {
  std::lock_guard g(lock->mu_);
  return lock->Allows(offset, length, key, file, false);
}

bool FsRtlFastCheckLockForWrite(FileLock* lock, int64_t offset, int64_t length, uint32_t key,
                                const FileObject* file) {
  std::lock_guard g(lock->mu_);
  return lock->Allows(offset, length, key, file, true);
}

bool FsRtlCheckLockForReadAccess(FileLock* lock, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  // The key and file object of the read identify the owner, so a read must carry the key its lock
  // was taken with.
  return FsRtlFastCheckLockForRead(lock, sl->Parameters.Read.ByteOffset,
                                   sl->Parameters.Read.Length, sl->Parameters.Read.Key,
                                   sl->FileObject);
}

bool FsRtlCheckLockForWriteAccess(FileLock* lock, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  return FsRtlFastCheckLockForWrite(lock, sl->Parameters.Write.ByteOffset,
                                    sl->Parameters.Write.Length, sl->Parameters.Write.Key,
                                    sl->FileObject);
}

// True means the question was answered, not that the lock was granted; the status tells which.
bool FsRtlFastLock(FileLock* lock, FileObject* file, int64_t offset, int64_t length,
                   uint32_t key, bool fail_immediately, bool exclusive, IoStatusBlock* iosb) {
  iosb->Information = 0;
  if (!RangeValid(offset, length)) {
    iosb->Status = STATUS_INVALID_LOCK_RANGE;
    return true;
  }
  FileLockInfo want{offset, length, exclusive, key, file};
  std::lock_guard g(lock->mu_);
  if (!lock->Conflicts(want)) {
    lock->locks_.push_back(want);
    iosb->Status = STATUS_SUCCESS;
    return true;
  }
  // Nothing is queued and the status is left unset, since there is no request here that could
  // wait.
  if (!fail_immediately) return false;
  iosb->Status = STATUS_LOCK_NOT_GRANTED;
  return true;
}

NTSTATUS FsRtlFastUnlockSingle(FileLock* lock, FileObject* file, int64_t offset, int64_t length,
                               uint32_t key) {
  return lock->Unlock(file, offset, length, key);
}

NTSTATUS FsRtlFastUnlockAll(FileLock* lock, FileObject* file) {
  std::vector<Irp*> granted;
  size_t removed;
  {
    std::lock_guard g(lock->mu_);
    // The key is ignored, so locks under all keys of this file object go.
    removed = lock->RemoveWhere([file](const FileLockInfo& l) { return l.file == file; },
                                &granted);
  }
  for (Irp* irp : granted) Complete(irp, STATUS_SUCCESS);
  return removed ? STATUS_SUCCESS : STATUS_RANGE_NOT_LOCKED;
}

NTSTATUS FsRtlFastUnlockAllByKey(FileLock* lock, FileObject* file, uint32_t key) {
  std::vector<Irp*> granted;
  size_t removed;
  {
    std::lock_guard g(lock->mu_);
    removed = lock->RemoveWhere(
        [file, key](const FileLockInfo& l) { return l.file == file && l.key == key; }, &granted);
  }
  for (Irp* irp : granted) Complete(irp, STATUS_SUCCESS);
  return removed ? STATUS_SUCCESS : STATUS_RANGE_NOT_LOCKED;
}

// Waiting requests do not count, and the answer may be out of date as soon as the mutex is
// released.
bool FsRtlAreThereCurrentFileLocks(FileLock* lock) {
  std::lock_guard g(lock->mu_);
  return !lock->locks_.empty();
}

std::vector<FileLockInfo> FsRtlFileLocks(FileLock* lock) {
  std::lock_guard g(lock->mu_);
  // The copy is made under the mutex, so the caller gets a consistent picture that later changes
  // do not affect.
  return lock->locks_;
}

}  // namespace platform::nt
