// The routines of vynnifs, grouped by the file that holds them.
#pragma once

#include <cstdint>
#include <string>

#include "host/nt5/fs_struc.h"

namespace host::nt5 {

// ---- entry.cpp: driver entry, devices and dispatch
NTSTATUS DriverEntry(DriverObject* driver, const std::string& registry_path);
NTSTATUS FsdDispatch(DeviceObject* device, Irp* irp);
// Runs one request's handler by its major function (dispatch and the posting worker).
NTSTATUS DispatchByMajor(RequestContext* ctx, Irp* irp, bool from_worker);

// ---- context.cpp: request contexts, raised statuses, posting
RequestContext* CreateRequestContext(Irp* irp, bool wait);
void InstallTopLevel(RequestContext* ctx);
void CleanupRequestContext(RequestContext* ctx);
void CompleteRequest(RequestContext* ctx, Irp* irp, NTSTATUS status);
[[noreturn]] void RaiseStatus(RequestContext* ctx, NTSTATUS status, bool normalize = false);
enum ResourceKind { kExclusive = 0, kShared = 1, kSharedStarveExclusive = 2 };
bool AcquireResource(RequestContext* ctx, Eresource* resource, bool no_wait, ResourceKind kind);
NTSTATUS PostRequest(RequestContext* ctx, Irp* irp);
// The routines handed to FsRtlCheckOplock: the preparation of a posting, and the posting itself
// once the oplock break the request waited for is over.
void OplockPrepost(void* context, Irp* irp);
void OplockComplete(void* context, Irp* irp);
NTSTATUS ProcessException(RequestContext* ctx, Irp* irp, NTSTATUS status);
NTSTATUS LockUserBuffer(RequestContext* ctx, uint32_t length, bool raise);
bool IsRawMountAllowed(RequestContext* ctx);
inline bool CanWait(const RequestContext* ctx) { return (ctx->flags & CTX_WAIT) != 0; }
// Pool records with a tag; allocation failure raises STATUS_INSUFFICIENT_RESOURCES when asked.
void* AllocatePool(PoolType type, size_t size, uint32_t tag, bool raise);

// ---- strucsup.cpp: volumes, FCBs, CCBs, file objects
Fcb* CreateFcb(RequestContext* ctx, Vcb* vcb, uint32_t key_low, int32_t key_high,
               uint16_t node_type, bool* found);
struct AttributeBlock {
  uint32_t attributes = 0;
  uint32_t creation = 0;
  uint32_t modification = 0;
  uint64_t size = 0;
  uint32_t key_low = 0;
  int32_t key_high = 0;
};
void InitDirectoryFcb(RequestContext* ctx, Fcb* fcb, Fcb* parent, const AttributeBlock& a);
void InitFileFcb(RequestContext* ctx, Fcb* fcb, Fcb* parent, const AttributeBlock& a);
Fcb* LookupFcb(Vcb* vcb, uint32_t key_low, int32_t key_high);
Fcb* EnumerateFcbs(Vcb* vcb, FcbKey* restart, bool first);
void DeleteFcb(RequestContext* ctx, Fcb* fcb);
void TeardownFcb(RequestContext* ctx, Fcb* fcb, bool* removed);
NTSTATUS PurgeVolume(RequestContext* ctx, Vcb* vcb, bool dismounting);
void EnsureStreamFile(RequestContext* ctx, Vcb* vcb, Fcb* fcb);
void DeleteStreamFile(RequestContext* ctx, Fcb* fcb);
void InitVcb(RequestContext* ctx, Vcb* vcb, DeviceObject* target, Vpb* vpb);
void DeleteVcb(RequestContext* ctx, Vcb* vcb);
Ccb* CreateCcb(RequestContext* ctx, Fcb* fcb, uint32_t flags);
void DeleteCcb(Ccb* ccb);
void SetFileObject(FileObject* file, OpenType type, Fcb* fcb, Ccb* ccb);
OpenType DecodeFileObject(FileObject* file, Fcb** fcb, Ccb** ccb);
uint32_t CountOpenFiles(Vcb* vcb, bool stop_at_first);
uint32_t CountUnsharedHandles(Vcb* vcb);
void FlushAndPurgeFcb(Fcb* fcb);
void AcquireFcbMutex(Fcb* fcb);
void ReleaseFcbMutex(Fcb* fcb);
// Sets the NT and Unix times of an FCB from the formatter's local Unix seconds.
void SetFcbTimes(Fcb* fcb, uint32_t creation, uint32_t modification);
int64_t NtTimeOfLocalUnix(uint32_t t);
// The host's write-back before an unmount (closes, flush and purge, formatter closes and
// pending deletes).
void FlushVolumeForHost(Vcb* vcb);

// ---- verify.cpp: verification and dismount
NTSTATUS PerformVerify(RequestContext* ctx, Irp* irp, DeviceObject* device);
bool CheckForDismount(RequestContext* ctx, Vcb* vcb, bool force);
void VerifyVcb(RequestContext* ctx, Vcb* vcb);
bool VerifyFcbOperation(RequestContext* ctx, Fcb* fcb);
bool DismountVcb(RequestContext* ctx, Vcb* vcb);

// ---- create.cpp
NTSTATUS CommonCreate(RequestContext* ctx, Irp* irp);

// ---- close.cpp: cleanup, close and the close queues
NTSTATUS CommonCleanup(RequestContext* ctx, Irp* irp);
NTSTATUS CommonClose(RequestContext* ctx, Irp* irp);
void RunCloses(Vcb* vcb);
size_t QueuedCloses(bool delayed);

// ---- read.cpp, write.cpp
NTSTATUS CommonRead(RequestContext* ctx, Irp* irp);
// IRP_MN_COMPLETE of an MDL read or write: the chain goes back to the Cache Manager.
NTSTATUS CompleteMdl(RequestContext* ctx, Irp* irp);
NTSTATUS CommonWrite(RequestContext* ctx, Irp* irp);
NTSTATUS CommonFlush(RequestContext* ctx, Irp* irp);
NTSTATUS FlushFile(RequestContext* ctx, Fcb* fcb);

// ---- fileinfo.cpp
NTSTATUS CommonQueryInformation(RequestContext* ctx, Irp* irp);
NTSTATUS CommonSetInformation(RequestContext* ctx, Irp* irp);
bool FastIoQueryBasicInfo(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb,
                          DeviceObject* device);
bool FastIoQueryStandardInfo(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb,
                             DeviceObject* device);
bool FastIoQueryNetworkOpenInfo(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb,
                                DeviceObject* device);

// ---- dirctrl.cpp
NTSTATUS CommonDirectoryControl(RequestContext* ctx, Irp* irp);
bool IsLegal8dot3Name(std::u16string_view name);

// ---- volinfo.cpp
NTSTATUS CommonQueryVolumeInformation(RequestContext* ctx, Irp* irp);
NTSTATUS CommonSetVolumeInformation(RequestContext* ctx, Irp* irp);

// ---- fsctrl.cpp
NTSTATUS CommonFileSystemControl(RequestContext* ctx, Irp* irp);
NTSTATUS LockVolume(RequestContext* ctx, Vcb* vcb, FileObject* file);
NTSTATUS UnlockVolume(RequestContext* ctx, Vcb* vcb, FileObject* file);

// ---- devctrl.cpp, pnp.cpp
NTSTATUS CommonDeviceControl(RequestContext* ctx, Irp* irp);
NTSTATUS CommonPnp(RequestContext* ctx, Irp* irp);

// ---- lockctrl.cpp: byte-range locks, the fast I/O check and the callbacks of the Cache
// Manager and the memory manager
NTSTATUS CommonLockControl(RequestContext* ctx, Irp* irp);
bool EnsureFileLock(RequestContext* ctx, Fcb* fcb, bool raise);
// Under the FCB mutex.
void SetFastIoPossible(Fcb* fcb);
bool FastIoCheckIfPossible(FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                           uint32_t key, bool check_for_read, IoStatusBlock* iosb,
                           DeviceObject* device);
bool FastIoLock(FileObject* file, const int64_t* offset, const int64_t* length, uint32_t key,
                bool fail_immediately, bool exclusive, IoStatusBlock* iosb, DeviceObject* device);
bool FastIoUnlockSingle(FileObject* file, const int64_t* offset, const int64_t* length,
                        uint32_t key, IoStatusBlock* iosb, DeviceObject* device);
bool FastIoUnlockAll(FileObject* file, IoStatusBlock* iosb, DeviceObject* device);
bool FastIoUnlockAllByKey(FileObject* file, uint32_t key, IoStatusBlock* iosb,
                          DeviceObject* device);
bool AcquireForLazyWrite(void* fcb, bool wait);
void ReleaseFromLazyWrite(void* fcb);
void AcquireFileForNtCreateSection(FileObject* file);
void ReleaseFileForNtCreateSection(FileObject* file);
NTSTATUS AcquireForCcFlush(FileObject* file, DeviceObject* device);
NTSTATUS ReleaseForCcFlush(FileObject* file, DeviceObject* device);

// ---- arbitration.cpp: the mount filters in front of the other file systems
void InstallMountArbitration();
// Puts the other file systems' entries back (driver unload).
void RemoveMountArbitration();

// File-system control and device-control codes the driver serves (the oplock controls are the
// oplock package's).
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x9001C;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
inline constexpr uint32_t FSCTL_IS_VOLUME_MOUNTED = 0x90028;
inline constexpr uint32_t FSCTL_IS_PATHNAME_VALID = 0x9002C;
inline constexpr uint32_t FSCTL_INVALIDATE_VOLUMES = 0x90054;
inline constexpr uint32_t FSCTL_IS_VOLUME_DIRTY = 0x90078;
inline constexpr uint32_t IOCTL_CDROM_EJECT_MEDIA = 0x24808;
inline constexpr uint32_t IOCTL_DISK_EJECT_MEDIA = 0x74808;
inline constexpr uint32_t IOCTL_STORAGE_EJECT_MEDIA = 0x2D4808;
inline constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800;
inline constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY2 = 0x2D0800;
inline constexpr uint32_t IOCTL_STORAGE_GET_MEDIA_TYPES_EX = 0x2D0C04;
inline constexpr uint32_t IOCTL_STORAGE_MEDIA_REMOVAL = 0x2D4804;
inline constexpr uint32_t IOCTL_CDROM_DISK_TYPE = 0x20040;
inline constexpr uint32_t IOCTL_CDROM_READ_TOC = 0x24000;

// Statuses beyond the platform's.
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = Status(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = Status(0xC0000003);
inline constexpr NTSTATUS STATUS_UNABLE_TO_DELETE_SECTION = Status(0xC000001B);
inline constexpr NTSTATUS STATUS_NOT_LOCKED = Status(0xC000002A);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = Status(0xC0000061);
inline constexpr NTSTATUS STATUS_INVALID_VOLUME_LABEL = Status(0xC0000086);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = Status(0xC0000121);
inline constexpr NTSTATUS STATUS_DRIVER_INTERNAL_ERROR = Status(0xC0000183);
inline constexpr NTSTATUS STATUS_USER_MAPPED_FILE = Status(0xC0000243);
inline constexpr NTSTATUS STATUS_VOLUME_DISMOUNTED = Status(0xC000026E);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = Status(0xC0000101);

}  // namespace host::nt5
