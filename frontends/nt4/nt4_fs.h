// vyn4ifs, the NT 4 file-system driver built with the formatter host.
//
// Every request for a device the driver makes (the file-system device "\Vynnifs" and one
// volume device per mount of a managed drive) enters one dispatch routine, which finds the
// device's record (`DispatchDevice`) through the device extension and its current request
// handler (`RequestHandler`), and runs the request at once inside a runtime system context or,
// for an asynchronous request on an open file, later on the device's queue, drained by one work
// item at a time. The driver keeps no cache: every read and write goes to the formatter through
// the host's guarded wrappers; its handles (`VolumeHandle`) hold a path split into components
// and, for a file, an item of the drive's item table that names the formatter's file.
//
// On NT 4 the system offers every new CD volume to the file systems in turn; the driver takes
// the volumes of managed drives through its file-system device and keeps Cdfs and Udfs off them
// by putting its own entry in front of their file-system controls (and of the recogniser's,
// which may load them later).
//
// Locking: every handler runs under the runtime lock (a system context), which it gives up only
// while it blocks. The record lock guards a device's handler, its use count and its file
// contexts; the queue lock its queue. Neither is held across a handler call.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/op_table.h"
#include "host/rt.h"
#include "host/slot_table.h"
#include "platform/nt/nt.h"
#include "platform/ntfs/ntfs.h"

namespace host {
struct DriveRecord;
struct MediaObserver;
}

namespace frontends::nt4 {

using namespace platform::nt;  // NOLINT

class RequestHandler;
class VolumeHandler;
struct VolumeHandle;

inline constexpr uint32_t kDeviceMagic = 0x5644574B;   // "KWDV"
inline constexpr uint32_t kContextMagic = 0x58435346;  // "FSCX"
inline constexpr uint32_t kHandleMagic = 0x42434656;   // "VFCB"

// One per open on a device; the file object's FsContext.
struct FileContext {
  uint32_t magic = kContextMagic;
  FileObject* file = nullptr;
  void* handle = nullptr;  // the handler's handle object
  bool closed = false;
};

// The record of one device the driver makes, reference counted.
struct DispatchDevice {
  std::atomic<int32_t> refs{1};
  DeviceObject* device = nullptr;
  bool queuing = false;
  std::string trace_name;
  // Under the record lock.
  RequestHandler* handler = nullptr;
  int32_t handler_uses = 0;
  std::list<FileContext*> files;
  bool destroying = false;
  // Under the queue lock.
  std::deque<Irp*> queue;
  std::deque<FileContext*> close_queue;
  std::atomic<uint32_t> worker_running{0};
  IoWorkItem* work_item = nullptr;
};

// The device extension: type 13, its own size, the device, "KWDV", the record.
struct DeviceExtension {
  uint16_t type = 13;
  uint16_t size = 16;
  DeviceObject* device = nullptr;
  uint32_t magic = kDeviceMagic;
  DispatchDevice* record = nullptr;
};

// The role of a device.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // A volume that is mounted or being formatted: a failed open is then not remounted.
  virtual bool IsBusyVolume() = 0;
  // A request without a file object; its status.
  virtual NTSTATUS DispatchNoFile(Irp* irp, IoStackLocation* sl) = 0;
  // An open: the handle object (null for a handler without any), with IoStatus set.
  virtual void* Create(Irp* irp, IoStackLocation* sl) = 0;
  // A request on an open file; its status (STATUS_PENDING: completed later by the handler).
  virtual NTSTATUS DispatchFile(Irp* irp, IoStackLocation* sl, void* handle) = 0;
  virtual void CloseFile(void* handle) = 0;

  // Fast I/O, in the order of the driver's table. The driver keeps no cache, so every role
  // refuses: the I/O manager then sends a request, which reaches the formatter.
  virtual bool FastIoCheckIfPossible(FileObject*, const int64_t*, uint32_t, bool, uint32_t, bool, IoStatusBlock*) {
    return false;
  }
  virtual bool FastIoRead(FileObject*, const int64_t*, uint32_t, bool, uint32_t, void*, IoStatusBlock*) {
    return false;
  }
  virtual bool FastIoWrite(FileObject*, const int64_t*, uint32_t, bool, uint32_t, void*, IoStatusBlock*) {
    return false;
  }
  virtual bool FastIoQueryBasicInfo(FileObject*, bool, void*, IoStatusBlock*) { return false; }
  virtual bool FastIoQueryStandardInfo(FileObject*, bool, void*, IoStatusBlock*) { return false; }
  virtual bool FastIoLock(FileObject*, const int64_t*, const int64_t*, uint32_t, bool, bool, IoStatusBlock*) {
    return false;
  }
  virtual bool FastIoUnlockSingle(FileObject*, const int64_t*, const int64_t*, uint32_t, IoStatusBlock*) {
    return false;
  }
  virtual bool FastIoUnlockAll(FileObject*, IoStatusBlock*) { return false; }
  virtual bool FastIoUnlockAllByKey(FileObject*, uint32_t, IoStatusBlock*) { return false; }
  virtual void AcquireFileForNtCreateSection(FileObject*) {}
  virtual void ReleaseFileForNtCreateSection(FileObject*) {}
  virtual bool FastIoQueryNetworkOpenInfo(FileObject*, bool, void*, IoStatusBlock*) { return false; }
  virtual NTSTATUS AcquireForCcFlush(FileObject*) { return STATUS_NOT_IMPLEMENTED; }
  virtual NTSTATUS ReleaseForCcFlush(FileObject*) { return STATUS_NOT_IMPLEMENTED; }
};

// A name split into the components the drive's file calls take.
struct PathObject {
  static constexpr uint32_t kMaxComponents = 130;
  static constexpr uint32_t kMaxChars = 264;  // characters plus one per component
  std::vector<std::u16string> components;
  // The null-terminated component array the formatter calls take.
  std::vector<const char16_t*> Array() const;
};

namespace handle_flags {
inline constexpr uint32_t kDirectory = 0x01;
inline constexpr uint32_t kWritten = 0x02;
inline constexpr uint32_t kTimeSet = 0x04;
inline constexpr uint32_t kDeleteRequested = 0x08;
inline constexpr uint32_t kPatternDot = 0x10;
inline constexpr uint32_t kChanged = 0x20;
inline constexpr uint32_t kChangedBelow = 0x40;
inline constexpr uint32_t kVolume = 0x80;
}  // namespace handle_flags

// One open on a managed volume.
struct VolumeHandle {
  uint32_t magic = kHandleMagic;
  host::DriveRecord* drive = nullptr;
  VolumeHandler* volume = nullptr;
  PathObject path;
  uint32_t modification = 0;  // the caller's last-write time (local seconds), with kTimeSet
  uint32_t flags = 0;
  bool exact = false;         // the search names one exact entry
  host::SlotHandle item = 0;  // a file's entry in the drive's item table
  uint32_t dir_id = 0;        // a directory's enumeration
  uint32_t cursor = 0;
  bool enumerating = false;
  uint32_t position = 0;      // entries returned so far (the file index)
  std::u16string pattern;
  uint32_t dots_due = 0;
  bool on_notify_list = false;
  bool watch_tree = false;
  std::deque<Irp*> pending_notifications;
  bool cleaned_up = false;
  FileObject* file = nullptr;
};

// What the driver keeps of each drive (the drive record's front-end pointer).
struct DriveState {
  uint32_t letter = 0;             // the drive's letter when the state was made
  DeviceObject* target = nullptr;  // the storage device of the last mount, referenced
  int32_t target_refs = 0;
  Vpb* vpb = nullptr;              // the VPB given at the last mount
  VolumeHandler* current = nullptr;
  std::vector<VolumeHandler*> volumes;
  std::list<VolumeHandle*> cleaned_up;  // file handles whose cleanup arrived
};

// ---- entry.cpp
NTSTATUS DriverEntry(DriverObject* driver, const std::string& registry_path);
DriverObject* Driver();
DriveState* StateOf(host::DriveRecord* drive);
// The device behind "\??\X:", referenced, or null.
DeviceObject* LetterDevice(uint32_t letter);

// ---- dispatch.cpp
DispatchDevice* CreateDispatchDevice(DriverObject* driver, std::string_view name, uint32_t type,
                                     bool queuing, const std::string& trace_name);
DispatchDevice* RecordOf(DeviceObject* device);
void AddRef(DispatchDevice* d);
void Release(DispatchDevice* d);
// Takes the record's current handler with one use; null while it is being switched.
RequestHandler* TakeHandler(DispatchDevice* d);
void DropHandler(DispatchDevice* d);
// Installs `handler` (null removes the current one) once every request that uses the old one has
// ended; the files still open on the device are closed first.
void SetHandler(DispatchDevice* d, RequestHandler* handler);
// Closes every file still open on the device (before its volume is unmounted).
void FlushAll(DispatchDevice* d);
// Removes the handler, detaches the file contexts and deletes the device.
void ShutdownDevice(DispatchDevice* d);
NTSTATUS DispatchIrp(DeviceObject* device, Irp* irp);
// The request trace line of a completed request ("IRP_MJ_READ 0 STATUS=0").
std::string TraceLine(Irp* irp, IoStackLocation* sl, NTSTATUS status);
NTSTATUS CompleteIrp(Irp* irp, NTSTATUS status, uint64_t information = 0);

// ---- fastio.cpp
// The driver's fast I/O table: each entry hands the call to the current handler of the device's
// record; a device without record or handler refuses.
FastIoDispatch* ForwardingFastIo();
// A table whose every entry refuses, for a CD-ROM class driver that has none of its own.
FastIoDispatch* RefusingFastIo();
inline constexpr uint32_t kFastIoDispatchSize = 0x70;

// ---- volume.cpp
class VolumeHandler final : public RequestHandler {
 public:
  VolumeHandler(host::DriveRecord* drive, DispatchDevice* device) : drive(drive), device(device) {}
  bool IsBusyVolume() override;
  NTSTATUS DispatchNoFile(Irp* irp, IoStackLocation* sl) override;
  void* Create(Irp* irp, IoStackLocation* sl) override;
  NTSTATUS DispatchFile(Irp* irp, IoStackLocation* sl, void* handle) override;
  void CloseFile(void* handle) override;

  host::DriveRecord* drive;
  DispatchDevice* device;
  std::list<VolumeHandle*> notify_list;
  // Byte-range locks, one package per file (by its upper-case path) while it is open.
  std::map<std::u16string, std::unique_ptr<FileLock>> locks;
};
DeviceObject* CreateVolumeDevice(host::DriveRecord* drive);
void ReleaseVolumeDevices(host::DriveRecord* drive);
bool WaitReady(host::DriveRecord* drive, Irp* irp);
NTSTATUS MapFirstError(NTSTATUS status);
void DropTargetReferences(host::DriveRecord* drive);

// ---- files.cpp: handles, create, cleanup, close, read, write
bool SplitName(PathObject* path, std::u16string_view name);
std::u16string PathText(const PathObject& path);
NTSTATUS CommonCreate(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle** out);
void CloseHandleObject(host::DriveRecord* drive, VolumeHandle* h, bool final, bool free);
NTSTATUS CommonCleanup(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
NTSTATUS CommonFlush(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
NTSTATUS CommonRead(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
NTSTATUS CommonWrite(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
// Byte-range locks; the request is completed by the lock package (STATUS_PENDING answered).
NTSTATUS CommonLockControl(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
void ReportChange(VolumeHandler* v, const PathObject& path);
host::FileId FormatterFile(VolumeHandle* h);
// Closes one other cleaned-up handle of the same file on the drive; false when there is none.
bool CloseOtherCleanedUp(host::DriveRecord* drive, const VolumeHandle* h);
bool StartEnumeration(VolumeHandle* h);

// ---- dirctrl.cpp
NTSTATUS CommonDirectoryControl(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
// Converts a search name into the handle's pattern; false for an invalid name.
bool ConvertPattern(VolumeHandle* h, std::u16string name);

// ---- fileinfo.cpp
NTSTATUS CommonQueryInformation(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
NTSTATUS CommonSetInformation(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
NTSTATUS CommonQueryVolumeInformation(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);
NTSTATUS CommonSetVolumeInformation(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h);

// ---- arbitration.cpp
bool WaitReadyForMount(host::DriveRecord* drive, uint8_t kind, bool strict);
NTSTATUS FileSystemDeviceControl(Irp* irp, IoStackLocation* sl);
void InstallReplacementEntries();
void RemoveReplacementEntries();

// ---- observer.cpp: the media observer of an enabled drive over the CD-ROM class hook
namespace observer_flags {
inline constexpr uint32_t kSeenReady = 0x01;       // the medium answered ready
inline constexpr uint32_t kSettled = 0x02;         // present and settled
inline constexpr uint32_t kGone = 0x04;            // the medium left
inline constexpr uint32_t kRecheck = 0x08;         // the host is to look again
inline constexpr uint32_t kIoLocked = 0x10;        // the host blocks system I/O
inline constexpr uint32_t kBecomingReady = 0x40;   // a medium was seen becoming ready
inline constexpr uint32_t kChangeSeen = 0x80;      // a medium change was seen
inline constexpr uint32_t kRemountPending = 0x100; // until the next mount answer
}  // namespace observer_flags
// The host's binding: null when the hook is absent or knows neither the drive's device nor its
// SCSI address, or no thread can be made. *autoinsert is false when the CD-ROM class driver's
// "Autorun" value is 0.
host::MediaObserver* CreateMediaObserver(uint32_t letter, host::DriveRecord* drive, bool* autoinsert);
// Driver stop: withdraws the callback from the hook, and later waits for the threads of the
// observers the host released.
void StopMediaObservers();
void AwaitMediaObserversGone();
// For tests: the flags, and whether the thread has told everything it saw.
uint32_t MediaObserverFlags(host::MediaObserver* observer);
bool MediaObserverSettled(host::MediaObserver* observer);

// Codes and statuses the driver serves.
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x9001C;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
inline constexpr uint32_t FSCTL_IS_VOLUME_MOUNTED = 0x90028;
inline constexpr uint32_t FSCTL_INVALIDATE_VOLUMES = 0x90054;
inline constexpr uint32_t IOCTL_DISK_EJECT_MEDIA = 0x74808;
inline constexpr uint32_t IOCTL_STORAGE_EJECT_MEDIA = 0x2D4808;
inline constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800;
inline constexpr uint32_t IOCTL_STORAGE_MEDIA_REMOVAL = 0x2D4804;
inline constexpr uint32_t IOCTL_STORAGE_GET_MEDIA_TYPES_EX = 0x2D0C04;
inline constexpr uint32_t IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x4D0008;
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = Status(0xC0000004);
inline constexpr NTSTATUS STATUS_ILLEGAL_FUNCTION = Status(0xC00000AF);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = Status(0xC0000101);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = Status(0xC0000061);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = Status(0xC0000106);

}  // namespace frontends::nt4
