// The I/O manager: driver and device objects, the object namespace with its symbolic links,
// file objects, I/O request packets (IRPs) with their stack locations, dispatch through each
// driver's table of major functions, IoCallDriver and completion with completion routines,
// pending requests, and the buffered device-control requests that user mode and other drivers
// send.
//
// Names. Device names are kernel paths ("\Device\hydmcdb"); symbolic links live under "\??\"
// ("\??\VYNWIFS", which user mode opens as "\\.\VYNWIFS"); "\DosDevices\X" is another
// spelling of "\??\X". Names compare without regard to case.
//
// Ownership. IoCreateDevice makes a device that the driver deletes with IoDeleteDevice; a
// device lives on while file objects or IoGetDeviceObjectPointer callers hold references. An
// IRP built by IoBuildDeviceIoControlRequest or IoBuildSynchronousFsdRequest belongs to the
// I/O manager, which frees it when its completion reaches the top; an IRP from IoAllocateIrp
// belongs to its allocator, whose completion routine answers STATUS_MORE_PROCESSING_REQUIRED
// and frees it with IoFreeIrp.
//
// Locks: the namespace lock guards names, links and device stacks; it is never held while a
// driver is called.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/ke.h"
#include "platform/nt/ob.h"
#include "platform/nt/status.h"

namespace platform::nt {

enum KProcessorMode : uint8_t { KernelMode = 0, UserMode = 1 };

struct DriverObject;
struct DeviceObject;
struct FileObject;
struct Irp;

using DriverDispatch = NTSTATUS (*)(DeviceObject* device, Irp* irp);
using DriverUnloadRoutine = void (*)(DriverObject* driver);
using DriverInitialize = NTSTATUS (*)(DriverObject* driver, const std::string& registry_path);
using IoCompletionRoutine = NTSTATUS (*)(DeviceObject* device, Irp* irp, void* context);

// Major functions.
constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr uint8_t IRP_MJ_SET_INFORMATION = 0x06;
constexpr uint8_t IRP_MJ_QUERY_EA = 0x07;
constexpr uint8_t IRP_MJ_SET_EA = 0x08;
constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr uint8_t IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A;
constexpr uint8_t IRP_MJ_SET_VOLUME_INFORMATION = 0x0B;
constexpr uint8_t IRP_MJ_DIRECTORY_CONTROL = 0x0C;
constexpr uint8_t IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_SCSI = 0x0F;
constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
constexpr uint8_t IRP_MJ_LOCK_CONTROL = 0x11;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_POWER = 0x16;
constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Device object flags.
constexpr uint32_t DO_VERIFY_VOLUME = 0x00000002;
constexpr uint32_t DO_BUFFERED_IO = 0x00000004;
constexpr uint32_t DO_EXCLUSIVE = 0x00000008;
constexpr uint32_t DO_DIRECT_IO = 0x00000010;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x00000080;
constexpr uint32_t DO_POWER_PAGABLE = 0x00002000;
constexpr uint32_t DO_POWER_INRUSH = 0x00004000;

// Device types and characteristics used by the system.
constexpr uint32_t FILE_DEVICE_CD_ROM = 0x02;
constexpr uint32_t FILE_DEVICE_CD_ROM_FILE_SYSTEM = 0x03;
constexpr uint32_t FILE_DEVICE_DISK = 0x07;
constexpr uint32_t FILE_DEVICE_TAPE = 0x1F;
constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
constexpr uint32_t FILE_REMOVABLE_MEDIA = 0x00000001;

// IRP flags.
constexpr uint32_t IRP_BUFFERED_IO = 0x00000010;
constexpr uint32_t IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr uint32_t IRP_INPUT_OPERATION = 0x00000040;
constexpr uint32_t IRP_SYNCHRONOUS_API = 0x00000004;

// Stack location control bits.
constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

// Device-control codes: device type << 16 | access << 14 | function << 2 | method.
constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;
constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t CTL_CODE(uint32_t device_type, uint32_t function, uint32_t method,
                            uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

// Access and create options (the few the stand-in looks at).
constexpr uint32_t FILE_READ_DATA = 0x0001;
constexpr uint32_t FILE_WRITE_DATA = 0x0002;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;
constexpr uint32_t FILE_OPEN = 1;
constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;

struct IoStatusBlock {
  NTSTATUS Status = STATUS_SUCCESS;
  uint64_t Information = 0;
};

// A memory descriptor: here simply the range it describes.
struct Mdl {
  Mdl* Next = nullptr;
  void* StartVa = nullptr;
  uint32_t ByteCount = 0;
};
Mdl* IoAllocateMdl(void* address, uint32_t length);
void IoFreeMdl(Mdl* mdl);
inline void* MmGetSystemAddressForMdlSafe(Mdl* mdl) { return mdl ? mdl->StartVa : nullptr; }

// A file system's fast I/O table: entry points the I/O manager, the memory manager and the
// Cache Manager call without a request. A false answer from an entry that answers one sends the
// caller to the request path. Processes are not modelled: a byte-range lock belongs to its file
// object and key. Entries a file system leaves null are not called.
struct FastIoDispatch {
  uint32_t SizeOfFastIoDispatch = 0;
  bool (*FastIoCheckIfPossible)(FileObject* file, const int64_t* offset, uint32_t length,
                                bool wait, uint32_t key, bool check_for_read,
                                IoStatusBlock* iosb, DeviceObject* device) = nullptr;
  bool (*FastIoRead)(FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                     uint32_t key, void* buffer, IoStatusBlock* iosb,
                     DeviceObject* device) = nullptr;
  bool (*FastIoWrite)(FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                      uint32_t key, void* buffer, IoStatusBlock* iosb,
                      DeviceObject* device) = nullptr;
  bool (*FastIoQueryBasicInfo)(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb,
                               DeviceObject* device) = nullptr;
  bool (*FastIoQueryStandardInfo)(FileObject* file, bool wait, void* buffer,
                                  IoStatusBlock* iosb, DeviceObject* device) = nullptr;
  bool (*FastIoLock)(FileObject* file, const int64_t* offset, const int64_t* length,
                     uint32_t key, bool fail_immediately, bool exclusive, IoStatusBlock* iosb,
                     DeviceObject* device) = nullptr;
  bool (*FastIoUnlockSingle)(FileObject* file, const int64_t* offset, const int64_t* length,
                             uint32_t key, IoStatusBlock* iosb, DeviceObject* device) = nullptr;
  bool (*FastIoUnlockAll)(FileObject* file, IoStatusBlock* iosb, DeviceObject* device) = nullptr;
  bool (*FastIoUnlockAllByKey)(FileObject* file, uint32_t key, IoStatusBlock* iosb,
                               DeviceObject* device) = nullptr;
  void (*AcquireFileForNtCreateSection)(FileObject* file) = nullptr;
  void (*ReleaseFileForNtCreateSection)(FileObject* file) = nullptr;
  bool (*FastIoQueryNetworkOpenInfo)(FileObject* file, bool wait, void* buffer,
                                     IoStatusBlock* iosb, DeviceObject* device) = nullptr;
  NTSTATUS (*AcquireForCcFlush)(FileObject* file, DeviceObject* device) = nullptr;
  NTSTATUS (*ReleaseForCcFlush)(FileObject* file, DeviceObject* device) = nullptr;
};

struct DriverObject : Object {
  DriverObject() : Object(ObjectType::kDriver) {}
  std::string DriverName;           // "\Driver\<service name>"
  std::string RegistryPath;         // the service key
  platform::nt::DeviceObject* DeviceObject = nullptr;  // the driver's devices, newest first
  DriverUnloadRoutine DriverUnload = nullptr;
  DriverDispatch MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  platform::nt::FastIoDispatch* FastIoDispatch = nullptr;
};

struct DeviceObject : Object {
  DeviceObject() : Object(ObjectType::kDevice) {}
  ~DeviceObject() override;
  platform::nt::DriverObject* DriverObject = nullptr;
  platform::nt::DeviceObject* NextDevice = nullptr;      // next device of the same driver
  platform::nt::DeviceObject* AttachedDevice = nullptr;  // the device layered above this one
  uint32_t Flags = 0;
  uint32_t Characteristics = 0;
  uint32_t DeviceType = 0;
  int8_t StackSize = 1;
  uint32_t AlignmentRequirement = 0;
  void* DeviceExtension = nullptr;  // zeroed, 16-byte aligned

  // Kept by the I/O manager.
  std::string name;                  // empty for an unnamed device
  platform::nt::DeviceObject* lower = nullptr;  // the device this one is attached to
  bool exclusive = false;
  bool deleted = false;
  int open_count = 0;
};

struct FileObject : Object {
  FileObject() : Object(ObjectType::kFile) {}
  platform::nt::DeviceObject* DeviceObject = nullptr;  // the named device that was opened
  void* FsContext = nullptr;
  void* FsContext2 = nullptr;
  std::u16string FileName;  // the path after the device name ("" when the device itself)
  int64_t CurrentByteOffset = 0;
  uint32_t Flags = 0;
  bool ReadAccess = false;
  bool WriteAccess = false;
  bool DeleteAccess = false;
  bool DeletePending = false;
  // A byte-range lock was asked through this file object: its locks go when its last handle
  // closes.
  bool LockOperation = false;
  // An open relative to another file object names it here (the create only).
  platform::nt::FileObject* RelatedFileObject = nullptr;
  // The file system's section object pointers of the file (the Cache Manager's anchor).
  void* SectionObjectPointer = nullptr;

  // Kept by the I/O manager.
  platform::nt::DeviceObject* target = nullptr;  // where requests for this file go
  bool created = false;
  bool cleaned_up = false;

  // Sends IRP_MJ_CLEANUP, once.
  void LastHandleClosed() override;

 protected:
  void LastReferenceGone() override;
};

struct IoStackLocation {
  uint8_t MajorFunction = 0;
  uint8_t MinorFunction = 0;
  uint8_t Flags = 0;
  uint8_t Control = 0;
  union {
    struct {
      uint32_t DesiredAccess;
      uint32_t Options;  // disposition << 24 | create options
      uint16_t FileAttributes;
      uint16_t ShareAccess;
    } Create;
    struct {
      uint32_t Length;
      uint32_t Key;
      int64_t ByteOffset;
    } Read;
    struct {
      uint32_t Length;
      uint32_t Key;
      int64_t ByteOffset;
    } Write;
    struct {
      uint32_t Length;
      uint32_t FileInformationClass;
    } QueryFile;
    struct {
      uint32_t Length;
      uint32_t FileInformationClass;
      platform::nt::FileObject* FileObject;  // the rename target's directory, when opened
      bool ReplaceIfExists;
      bool AdvanceOnly;
    } SetFile;
    struct {
      uint32_t Length;
      const std::u16string* FileName;  // the search expression, null for none
      uint32_t FileInformationClass;
      uint32_t FileIndex;
    } QueryDirectory;
    struct {
      uint32_t Length;
      uint32_t CompletionFilter;
    } NotifyDirectory;
    struct {
      uint32_t Length;
      uint32_t FsInformationClass;
    } QueryVolume;
    struct {
      uint32_t Length;
      uint32_t FsInformationClass;
    } SetVolume;
    struct {
      uint32_t OutputBufferLength;
      uint32_t InputBufferLength;
      uint32_t IoControlCode;
      void* Type3InputBuffer;
    } DeviceIoControl;
    struct {
      void* Argument1;
      void* Argument2;
      void* Argument3;
      void* Argument4;
    } Others;
  } Parameters = {};
  platform::nt::DeviceObject* DeviceObject = nullptr;
  platform::nt::FileObject* FileObject = nullptr;
  IoCompletionRoutine CompletionRoutine = nullptr;
  void* Context = nullptr;
};

struct Irp {
  uint32_t Flags = 0;
  Mdl* MdlAddress = nullptr;
  void* SystemBuffer = nullptr;  // the buffered request's copy of the caller's data
  IoStatusBlock IoStatus;
  KProcessorMode RequestorMode = KernelMode;
  bool PendingReturned = false;
  bool Cancel = false;
  void* UserBuffer = nullptr;
  IoStatusBlock* UserIosb = nullptr;
  KEvent* UserEvent = nullptr;
  platform::nt::FileObject* OriginalFileObject = nullptr;
  int64_t AllocationSize = 0;  // of a create
  int8_t StackCount = 0;
  int8_t CurrentLocation = 0;  // StackCount + 1 before the first IoCallDriver
  std::vector<IoStackLocation> Stack;  // Stack[i] is location i + 1

  // Kept by the I/O manager.
  bool io_manager_owned = false;  // freed by IoCompleteRequest when completion reaches the top
  bool completed = false;
  uint32_t user_buffer_length = 0;  // bound of the copy back into UserBuffer
  // An MDL transfer through the cache: the chain the file system answers in MdlAddress goes
  // here at completion instead of being freed.
  Mdl** mdl_chain_out = nullptr;
};

// Driver dispatch routine that completes a request with STATUS_INVALID_DEVICE_REQUEST; every
// entry of a new driver's MajorFunction table starts as this.
NTSTATUS IopInvalidDeviceRequest(DeviceObject* device, Irp* irp);

// Devices, names and stacks.
NTSTATUS IoCreateDevice(DriverObject* driver, uint32_t extension_size, std::string_view name,
                        uint32_t device_type, uint32_t characteristics, bool exclusive,
                        DeviceObject** device);
void IoDeleteDevice(DeviceObject* device);
// Called after each IoDeleteDevice, outside every lock: the volume code frees there the volume
// parameter blocks that only the deleted device still kept.
void IoSetDeviceDeletedHook(void (*hook)());
NTSTATUS IoCreateSymbolicLink(std::string_view link, std::string_view target);
NTSTATUS IoDeleteSymbolicLink(std::string_view link);
// Puts `source` on top of the stack that `target` belongs to; returns the device that was on
// top (the one `source` sends its requests to), or nullptr.
DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
void IoDetachDevice(DeviceObject* lower);
DeviceObject* IoGetAttachedDevice(DeviceObject* device);
DeviceObject* IoGetAttachedDeviceReference(DeviceObject* device);
// Where the requests for a file go: the top of the opened device's stack.
DeviceObject* IoGetRelatedDeviceObject(FileObject* file);
// Finds a device by name, following symbolic links. Sets `remaining` to the rest of the path
// after the device's name. The device is returned with a reference.
NTSTATUS ObReferenceDeviceByName(std::string_view name, DeviceObject** device,
                                 std::string* remaining);
// Opens `name` in kernel mode and answers the file object (referenced; drop it with
// ObDereferenceObject) and the device to send requests to.
NTSTATUS IoGetDeviceObjectPointer(std::string_view name, uint32_t access, FileObject** file,
                                  DeviceObject** device);

// Shutdown notification: the device receives IRP_MJ_SHUTDOWN when the machine shuts down.
NTSTATUS IoRegisterShutdownNotification(DeviceObject* device);
void IoUnregisterShutdownNotification(DeviceObject* device);

// IRPs.
Irp* IoAllocateIrp(int8_t stack_size);
void IoFreeIrp(Irp* irp);
IoStackLocation* IoGetCurrentIrpStackLocation(Irp* irp);
IoStackLocation* IoGetNextIrpStackLocation(Irp* irp);
void IoSkipCurrentIrpStackLocation(Irp* irp);
void IoCopyCurrentIrpStackLocationToNext(Irp* irp);
void IoSetCompletionRoutine(Irp* irp, IoCompletionRoutine routine, void* context,
                            bool on_success, bool on_error, bool on_cancel);
void IoMarkIrpPending(Irp* irp);
NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp);
void IoCompleteRequest(Irp* irp, int8_t priority_boost = 0);

// A device-control request to `device` (IRP_MJ_DEVICE_CONTROL, or IRP_MJ_INTERNAL_DEVICE_CONTROL
// when `internal`), in kernel mode. With METHOD_BUFFERED the input is copied into a system
// buffer of max(input, output) bytes and, at completion, IoStatus.Information bytes (at most
// `output_length`) are copied back into `output`. The I/O statuses go to `iosb` and `event` is
// signalled when the request completes.
Irp* IoBuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, const void* input,
                                   uint32_t input_length, void* output, uint32_t output_length,
                                   bool internal, KEvent* event, IoStatusBlock* iosb);
// A read, write or flush request on `buffer` (IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS).
Irp* IoBuildSynchronousFsdRequest(uint8_t major, DeviceObject* device, void* buffer,
                                  uint32_t length, int64_t offset, KEvent* event,
                                  IoStatusBlock* iosb);

// File objects, as the user-mode side and ZwCreateFile use them.
// Opens `name` (a kernel path) with IRP_MJ_CREATE; the new file object has one reference.
NTSTATUS IoCreateFile(std::string_view name, uint32_t desired_access, uint32_t share_access,
                      uint32_t options, KProcessorMode mode, FileObject** file);
// The last handle of the file closes: IRP_MJ_CLEANUP now, IRP_MJ_CLOSE when the last reference
// goes. Drops the handle's reference.
void IoCloseFile(FileObject* file);
// The same with a kernel handle: ZwClose of the handle sends the cleanup, and
// ObReferenceObjectByHandle(handle, ObjectType::kFile, ...) answers the file object.
NTSTATUS ZwCreateFile(HANDLE* handle, std::string_view name, uint32_t desired_access,
                      uint32_t share_access, uint32_t options, IoStatusBlock* iosb);
// A synchronous device-control request on an open file.
NTSTATUS IoDeviceControlFile(FileObject* file, uint32_t code, const void* input,
                             uint32_t input_length, void* output, uint32_t output_length,
                             KProcessorMode mode, IoStatusBlock* iosb);

// Sends IRP_MJ_SHUTDOWN to every registered device, newest registration first (the machine's
// shutdown calls this).
void IopShutdownNotify();
// Names of every device and link in the namespace (for checks after drivers unload).
std::vector<std::string> IopNamespaceEntries();

}  // namespace platform::nt
