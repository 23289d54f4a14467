// Byte-range locks (IRP_MJ_LOCK_CONTROL through the system's lock package, and the fast lock
// entries), each file's IsFastIoPossible, the fast I/O check, and the callbacks the Cache
// Manager and the memory manager call around the lazy writer's paging writes, section creation
// and cache flushes.
#include <new>

#include "host/nt5/fs_procs.h"

namespace host::nt5 {

// The test and the creation share one hold of the FCB mutex, so two threads that both find no
// record make only one. With raise false a failed allocation comes back as false, for FastIoLock,
// which has no context to raise with.
bool EnsureFileLock(RequestContext* ctx, Fcb* fcb, bool raise) {
  AcquireFcbMutex(fcb);
  if (fcb->file_lock == nullptr) {
    void* block = ExAllocatePoolWithTag(PagedPool, sizeof(FileLock), TAG_FILE_LOCK);
    if (block == nullptr) {
      // RaiseStatus leaves by an exception, so the mutex has to be released before it.
      ReleaseFcbMutex(fcb);
      if (raise) RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
      return false;
    }
    fcb->file_lock = new (block) FileLock;
  }
  ReleaseFcbMutex(fcb);
  return true;
}

// A directory, an unmounted volume or an oplock rules fast I/O out whatever the locks say. Current
// locks make it questionable, which has the system ask FastIoCheckIfPossible about a transfer. A
// record with no lock left in it counts as possible. The mutex is taken by RecomputeFastIo, not
// here.
void SetFastIoPossible(Fcb* fcb) {
  if (fcb->IsDirectory() || fcb->vcb->state != VCB_MOUNTED ||
      !FsRtlOplockIsFastIoPossible(&fcb->oplock)) {
    fcb->is_fast_io_possible = FastIoIsNotPossible;
  } else if (fcb->file_lock != nullptr && FsRtlAreThereCurrentFileLocks(fcb->file_lock)) {
    fcb->is_fast_io_possible = FastIoIsQuestionable;
  } else {
    fcb->is_fast_io_possible = FastIoIsPossible;
  }
}

namespace {

void RecomputeFastIo(Fcb* fcb) {
  AcquireFcbMutex(fcb);
  SetFastIoPossible(fcb);
  ReleaseFcbMutex(fcb);
}

// The FCB of a user file open, or null.
Fcb* UserFile(FileObject* file) {
  Fcb* fcb;
  Ccb* ccb;
  return DecodeFileObject(file, &fcb, &ccb) == UserFileOpen ? fcb : nullptr;
}

// The start of the fast lock entries: false when the request path must do it; otherwise the
// user file's FCB, or null after answering STATUS_INVALID_PARAMETER for another open.
bool BeginFastLock(FileObject* file, IoStatusBlock* iosb, Fcb** out) {
  iosb->Information = 0;
  *out = UserFile(file);
  if (*out == nullptr) {
    iosb->Status = STATUS_INVALID_PARAMETER;
    return true;
  }
  return VerifyFcbOperation(nullptr, *out);
}

// The start of the fast unlock entries, as for locking; the FCB is null also after answering
// that the file has no lock record.
bool BeginFastUnlock(FileObject* file, IoStatusBlock* iosb, Fcb** out) {
  Fcb* fcb;
  if (!BeginFastLock(file, iosb, &fcb)) return false;
  *out = nullptr;
  if (fcb == nullptr) return true;
  if (fcb->file_lock == nullptr) {
    iosb->Status = STATUS_RANGE_NOT_LOCKED;
    return true;
  }
  if (!FsRtlOplockIsFastIoPossible(&fcb->oplock)) return false;
  *out = fcb;
  return true;
}

template <class Unlock>
bool FastUnlock(FileObject* file, IoStatusBlock* iosb, Unlock unlock) {
  // Normal kernel APCs stay off while the lock record is in use; the single way out below keeps
  // enter and leave paired.
  KeEnterCriticalRegion();
  Fcb* fcb;
  bool answered = BeginFastUnlock(file, iosb, &fcb);
  if (answered && fcb != nullptr) {
    iosb->Status = unlock(fcb->file_lock);
    // With two locks held, the first unlock leaves the state alone and the second has it worked
    // out anew.
    if (!FsRtlAreThereCurrentFileLocks(fcb->file_lock)) RecomputeFastIo(fcb);
  }
  KeLeaveCriticalRegion();
  return answered;
}

}  // namespace

bool FastIoCheckIfPossible(FileObject* file, const int64_t* offset, uint32_t length, bool,
                           uint32_t key, bool check_for_read, IoStatusBlock* iosb,
                           DeviceObject*) {
  Fcb* fcb = UserFile(file);
  if (fcb == nullptr) {
    iosb->Status = STATUS_INVALID_PARAMETER;
    return true;
  }
  // No record means no locked range. With one, a shared lock over bytes 0 to 99 lets another open
  // read 10 bytes at 50 but not write them.
  if (fcb->file_lock == nullptr) return true;
  // Locks are held on the file: a transfer goes fast only where they let it.
  return check_for_read
             ? FsRtlFastCheckLockForRead(fcb->file_lock, *offset, length, key, file)
             : FsRtlFastCheckLockForWrite(fcb->file_lock, *offset, length, key, file);
}

bool FastIoLock(FileObject* file, const int64_t* offset, const int64_t* length, uint32_t key,
                bool fail_immediately, bool exclusive, IoStatusBlock* iosb, DeviceObject*) {
  Fcb* fcb;
  if (!BeginFastLock(file, iosb, &fcb)) return false;
  if (fcb == nullptr) return true;
  KeEnterCriticalRegion();
  bool answered = false;
  // The oplock is asked first, so no record is made when the lock must go by request anyway. If
  // pool runs out, the false answer sends the caller to CommonLockControl, which tries again and
  // raises.
  if (FsRtlOplockIsFastIoPossible(&fcb->oplock) &&
      (fcb->file_lock != nullptr || EnsureFileLock(nullptr, fcb, false))) {
    // Read before the lock is set: the first lock turns possible into questionable, and further
    // locks change nothing.
    bool was_possible = fcb->is_fast_io_possible == FastIoIsPossible;
    answered = FsRtlFastLock(fcb->file_lock, file, *offset, *length, key, fail_immediately,
                             exclusive, iosb);
    if (answered && was_possible) RecomputeFastIo(fcb);
  }
  KeLeaveCriticalRegion();
  return answered;
}

bool FastIoUnlockSingle(FileObject* file, const int64_t* offset, const int64_t* length,
                        uint32_t key, IoStatusBlock* iosb, DeviceObject*) {
  return FastUnlock(file, iosb, [&](FileLock* lock) {
    return FsRtlFastUnlockSingle(lock, file, *offset, *length, key);
  });
}

bool FastIoUnlockAll(FileObject* file, IoStatusBlock* iosb, DeviceObject*) {
  return FastUnlock(file, iosb, [&](FileLock* lock) { return FsRtlFastUnlockAll(lock, file); });
}

bool FastIoUnlockAllByKey(FileObject* file, uint32_t key, IoStatusBlock* iosb, DeviceObject*) {
  return FastUnlock(file, iosb,
                    [&](FileLock* lock) { return FsRtlFastUnlockAllByKey(lock, file, key); });
}

NTSTATUS CommonLockControl(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Fcb* fcb;
  Ccb* ccb;
  if (DecodeFileObject(sl->FileObject, &fcb, &ccb) != UserFileOpen) {
    CompleteRequest(ctx, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // On any status but success irp and ctx are left alone, since the oplock callbacks were given
  // both.
  NTSTATUS oplock = FsRtlCheckOplock(&fcb->oplock, irp, ctx, OplockComplete, OplockPrepost);
  if (oplock != STATUS_SUCCESS) return oplock;
  VerifyFcbOperation(ctx, fcb);
  // Has to come before the cleanup, as raising for lack of pool needs ctx.
  EnsureFileLock(ctx, fcb, true);
  CleanupRequestContext(ctx);  // the lock package completes the request
  // The package may have completed irp when it returns, so only the FCB and the status are used
  // afterwards.
  NTSTATUS status = FsRtlProcessFileLock(fcb->file_lock, irp);
  RecomputeFastIo(fcb);
  return status;
}

// context is the FCB that InitializeCacheMapOnce gave the Cache Manager. The marker goes up first,
// so that this thread's paging writes show as coming from the cache. It comes down again on
// failure, because no release call follows a false answer.
bool AcquireForLazyWrite(void* context, bool wait) {
  auto* fcb = static_cast<Fcb*>(context);
  IoSetTopLevelIrp(TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &fcb->vcb->file_resource;
  bool ok = resource->AcquireShared(wait);
  if (!ok) IoSetTopLevelIrp(nullptr);
  return ok;
}

void ReleaseFromLazyWrite(void* context) {
  auto* fcb = static_cast<Fcb*>(context);
  IoSetTopLevelIrp(nullptr);
  // The same choice as at acquire, so main_resource must not change between the two calls.
  Eresource* resource = fcb->main_resource != nullptr ? fcb->main_resource : &fcb->vcb->file_resource;
  resource->Release();
}

namespace {

Fcb* FcbOf(FileObject* file) {
  Fcb* fcb;
  Ccb* ccb;
  DecodeFileObject(file, &fcb, &ccb);
  return fcb;
}

}  // namespace

void AcquireFileForNtCreateSection(FileObject* file) {
  Fcb* fcb = FcbOf(file);
  if (fcb == nullptr) return;
  fcb->nonpaged->resource.AcquireExclusive(true);
  if (fcb->main_resource != nullptr) fcb->main_resource->AcquireShared(true);
}

void ReleaseFileForNtCreateSection(FileObject* file) {
  Fcb* fcb = FcbOf(file);
  if (fcb == nullptr) return;
  if (fcb->main_resource != nullptr) fcb->main_resource->Release();
  fcb->nonpaged->resource.Release();
}

NTSTATUS AcquireForCcFlush(FileObject* file, DeviceObject*) {
  // A thread already inside another top-level operation keeps its own value.
  if (IoGetTopLevelIrp() == nullptr) IoSetTopLevelIrp(TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
  Fcb* fcb = FcbOf(file);
  if (fcb == nullptr) return STATUS_SUCCESS;
  // Asking for exclusive while holding shared would make the thread wait for itself. HeldByCaller
  // also counts an exclusive hold, hence the second test.
  if (Eresource* main = fcb->main_resource) {
    // Shared again when the thread holds it shared already, else exclusively.
    if (main->HeldByCaller() > 0 && !main->HeldExclusiveByCaller()) {
      main->AcquireShared(true);
    } else {
      main->AcquireExclusive(true);
    }
  }
  if (fcb->paging_resource != nullptr) fcb->paging_resource->AcquireShared(true);
  return STATUS_SUCCESS;
}

NTSTATUS ReleaseForCcFlush(FileObject* file, DeviceObject*) {
  // Comes before the null test, because the acquire sets the marker even for a file without an
  // FCB.
  if (IoGetTopLevelIrp() == TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP)) IoSetTopLevelIrp(nullptr);
  Fcb* fcb = FcbOf(file);
  if (fcb == nullptr) return STATUS_SUCCESS;
  if (fcb->paging_resource != nullptr) fcb->paging_resource->Release();
  if (fcb->main_resource != nullptr) fcb->main_resource->Release();
  return STATUS_SUCCESS;
}

}  // namespace host::nt5
