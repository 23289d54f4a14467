// The byte-range lock package: one FileLock per file holds the granted locks and the lock
// requests that wait for a range to become free. IRP_MJ_LOCK_CONTROL requests go through
// FsRtlProcessFileLock, which completes them (or keeps them pending until they can be granted);
// reads and writes ask FsRtlCheckLockForReadAccess / WriteAccess; the fast paths lock and
// unlock without a request.
//
// Owner of a lock: the file object and the key (processes are not modelled). An exclusive lock
// lets only its owner read and write the range; a shared lock lets everyone read and nobody
// write. Zero-length locks conflict with nothing.
//
// Locks: each FileLock has its own lock, never held while a request is completed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/nt/io.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::nt {

constexpr uint8_t IRP_MN_LOCK = 1;
constexpr uint8_t IRP_MN_UNLOCK_SINGLE = 2;
constexpr uint8_t IRP_MN_UNLOCK_ALL = 3;
constexpr uint8_t IRP_MN_UNLOCK_ALL_BY_KEY = 4;
// Stack location flags of a lock request.
constexpr uint8_t SL_FAIL_IMMEDIATELY = 0x01;
constexpr uint8_t SL_EXCLUSIVE_LOCK = 0x02;

// The parameters of a lock-control request, kept in the stack location's Others arguments.
struct LockControlParameters {
  int64_t offset;
  int64_t length;
  uint32_t key;
};
void SetLockControlParameters(IoStackLocation* sl, const LockControlParameters& p);
LockControlParameters GetLockControlParameters(const IoStackLocation* sl);

struct FileLockInfo {
  int64_t offset;
  int64_t length;
  bool exclusive;
  uint32_t key;
  const FileObject* file;
};

class FileLock {
 public:
  FileLock() = default;
  // Completes the requests still waiting with STATUS_RANGE_NOT_LOCKED.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  friend NTSTATUS FsRtlProcessFileLock(FileLock*, Irp*);
  friend bool FsRtlFastLock(FileLock*, FileObject*, int64_t, int64_t, uint32_t, bool, bool,
                            IoStatusBlock*);
  friend NTSTATUS FsRtlFastUnlockSingle(FileLock*, FileObject*, int64_t, int64_t, uint32_t);
  friend NTSTATUS FsRtlFastUnlockAll(FileLock*, FileObject*);
  friend NTSTATUS FsRtlFastUnlockAllByKey(FileLock*, FileObject*, uint32_t);
  friend bool FsRtlFastCheckLockForRead(FileLock*, int64_t, int64_t, uint32_t,
                                        const FileObject*);
  friend bool FsRtlFastCheckLockForWrite(FileLock*, int64_t, int64_t, uint32_t,
                                         const FileObject*);
  friend bool FsRtlAreThereCurrentFileLocks(FileLock*);
  friend std::vector<FileLockInfo> FsRtlFileLocks(FileLock*);

  bool Conflicts(const FileLockInfo& want) const;
  bool Allows(int64_t offset, int64_t length, uint32_t key, const FileObject* file,
              bool write) const;
  NTSTATUS Unlock(const FileObject* file, int64_t offset, int64_t length, uint32_t key);
  // Removes the locks `remove` selects, then grants waiting requests; answers how many went
  // and the requests to complete (outside the lock).
  template <class Pred>
  size_t RemoveWhere(Pred remove, std::vector<Irp*>* granted);
  void GrantWaiting(std::vector<Irp*>* granted);

  std::mutex mu_;
  std::vector<FileLockInfo> locks_;
  std::deque<Irp*> waiting_;
};

// Lock, unlock one range, unlock all of the file object's locks, or those of one key. Completes
// the request (a lock that must wait stays pending and answers STATUS_PENDING).
NTSTATUS FsRtlProcessFileLock(FileLock* lock, Irp* irp);
// Whether the read or write of `irp` (its current stack location's offset, length, key and
// file object) is allowed by the locks.
bool FsRtlCheckLockForReadAccess(FileLock* lock, Irp* irp);
bool FsRtlCheckLockForWriteAccess(FileLock* lock, Irp* irp);
bool FsRtlFastCheckLockForRead(FileLock* lock, int64_t offset, int64_t length, uint32_t key,
                               const FileObject* file);
bool FsRtlFastCheckLockForWrite(FileLock* lock, int64_t offset, int64_t length, uint32_t key,
                                const FileObject* file);
// The fast lock: answers true with the status in `iosb` (STATUS_LOCK_NOT_GRANTED when the range
// is taken and `fail_immediately`); false when the lock would have to wait (the caller then
// takes the request path).
bool FsRtlFastLock(FileLock* lock, FileObject* file, int64_t offset, int64_t length,
                   uint32_t key, bool fail_immediately, bool exclusive, IoStatusBlock* iosb);
NTSTATUS FsRtlFastUnlockSingle(FileLock* lock, FileObject* file, int64_t offset, int64_t length,
                               uint32_t key);
NTSTATUS FsRtlFastUnlockAll(FileLock* lock, FileObject* file);
NTSTATUS FsRtlFastUnlockAllByKey(FileLock* lock, FileObject* file, uint32_t key);
bool FsRtlAreThereCurrentFileLocks(FileLock* lock);
std::vector<FileLockInfo> FsRtlFileLocks(FileLock* lock);

}  // namespace platform::nt
