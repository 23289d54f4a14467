// Volumes: volume parameter blocks (VPBs), file-system registration, mounting, verification
// and the create path that opens files on a mounted volume.
//
// A storage device of a mountable type (disk, CD-ROM, tape, virtual disk) carries a VPB, made
// on first use. The first open through IoCreateVolumeFile of a name on such a device (say
// "\??\X:\dir\file", where "\??\X:" links to the CD-ROM device) mounts a volume: the I/O
// manager clears the device's DO_VERIFY_VOLUME and offers IRP_MJ_FILE_SYSTEM_CONTROL /
// IRP_MN_MOUNT_VOLUME to each registered file system of the matching type, newest registration
// first, until one answers success (having set the VPB's DeviceObject to its volume device).
// STATUS_UNRECOGNIZED_VOLUME passes the offer on; STATUS_FS_DRIVER_REQUIRED (a recogniser)
// has that file system sent IRP_MN_LOAD_FILE_SYSTEM, and when the load succeeds the offer
// starts again from the newest registration; any other failure ends the mount. The create then goes to the top of the volume device's stack with the
// rest of the name ("\dir\file") in the file object. A file system that answers a create with
// STATUS_REPARSE and information IO_REMOUNT has the name parsed again (after a verify found
// another volume); STATUS_VERIFY_REQUIRED makes the I/O manager verify the volume
// (IoVerifyVolume) and try once more.
//
// Ownership. The VPB a device carries belongs to the I/O manager. A file system that swaps its
// spare VPB into the device (IoSetDeviceVpb) hands that VPB to the I/O manager and takes none
// back: the VPB it replaced is freed by the I/O manager once no file object references it.
// Each file object opened on a volume holds one VPB reference (ReferenceCount) until its
// close has been sent; file systems add and drop their own residual references under the VPB
// lock. IoReleaseVpbs frees the VPBs of deleted devices.
//
// Locks: the mount lock (one, recursive) is held while mounting and verifying; the VPB lock
// (recursive) guards VPB fields and the device-to-VPB table and may be taken under the mount
// lock, never the other way round. Neither is held while a create is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/pool.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::nt {

constexpr uint32_t FILE_DEVICE_DISK_FILE_SYSTEM = 0x08;
constexpr uint32_t FILE_DEVICE_TAPE_FILE_SYSTEM = 0x20;
constexpr uint32_t FILE_DEVICE_VIRTUAL_DISK = 0x24;

constexpr uint8_t IRP_MN_USER_FS_REQUEST = 0;
constexpr uint8_t IRP_MN_MOUNT_VOLUME = 1;
constexpr uint8_t IRP_MN_VERIFY_VOLUME = 2;
constexpr uint8_t IRP_MN_LOAD_FILE_SYSTEM = 3;

constexpr uint16_t VPB_MOUNTED = 0x0001;
constexpr uint16_t VPB_LOCKED = 0x0002;
constexpr uint16_t VPB_PERSISTENT = 0x0004;
constexpr uint16_t VPB_REMOVE_PENDING = 0x0008;
constexpr uint16_t VPB_RAW_MOUNT = 0x0010;

constexpr uint64_t IO_REMOUNT = 1;
constexpr uint32_t kVpbTag = PoolTag("Vpb ");
constexpr size_t kMaximumVolumeLabelLength = 32;  // characters

// A volume parameter block; a file system may allocate its spare one from pool.
struct Vpb {
  uint16_t Type = 10;
  uint16_t Size = 88;
  uint16_t Flags = 0;
  uint16_t VolumeLabelLength = 0;  // bytes
  platform::nt::DeviceObject* DeviceObject = nullptr;  // the volume device of the mounted file system
  platform::nt::DeviceObject* RealDevice = nullptr;  // the storage device
  uint32_t SerialNumber = 0;
  uint32_t ReferenceCount = 0;
  char16_t VolumeLabel[kMaximumVolumeLabelLength] = {};
};

// Mount and verify requests carry the VPB and a device in the stack location's first two
// arguments: for a mount the top of the storage device's stack, for a verify the volume
// device.
struct VolumeParameters {
  Vpb* vpb;
  DeviceObject* device;
};
inline VolumeParameters GetVolumeParameters(const IoStackLocation* sl) {
  return {static_cast<Vpb*>(sl->Parameters.Others.Argument1),
          static_cast<DeviceObject*>(sl->Parameters.Others.Argument2)};
}

// The VPB lock.
void IoAcquireVpbSpinLock(KIRQL* irql);
void IoReleaseVpbSpinLock(KIRQL irql);

// The VPB `real` carries now (made on first use); null for a device of a type that carries
// none.
Vpb* IoGetDeviceVpb(DeviceObject* real);
// Puts `vpb` on `real` in place of its VPB (the spare-VPB swap of a dismount); see Ownership.
void IoSetDeviceVpb(DeviceObject* real, Vpb* vpb);
// Drops a residual reference a file system holds on `vpb` (taken under the VPB lock); a VPB that
// is no longer on its device is freed with its last reference. Not under the VPB lock.
void IoDereferenceVpb(Vpb* vpb);
// The VPB a file object opened through, or null.
Vpb* IoGetFileObjectVpb(FileObject* file);
// Frees the VPBs of deleted devices that no file object references; answers how many VPBs
// remain.
size_t IoReleaseVpbs();

// Registration of a file system's control device (its type says which storage devices it
// mounts). Registering a deleted or already registered device answers
// STATUS_NO_SUCH_DEVICE / STATUS_OBJECT_NAME_COLLISION.
NTSTATUS IoRegisterFileSystem(DeviceObject* fs);
void IoUnregisterFileSystem(DeviceObject* fs);
// The registered file systems that mount devices of `storage_type`, in the order mounts try
// them (the queue a file system walks to find the others).
std::vector<DeviceObject*> IoFileSystemQueue(uint32_t storage_type);

// Mounts a volume on `real` unless its VPB is mounted already.
NTSTATUS IoMountVolume(DeviceObject* real);
// Verifies the mounted volume of `real` (IRP_MN_VERIFY_VOLUME to the volume device). When the
// file system answers a failure, or the device's VPB is no longer mounted afterwards, a new
// mount is tried; the answer is the verify's status (STATUS_WRONG_VOLUME when another volume
// is in the device now).
NTSTATUS IoVerifyVolume(DeviceObject* real, bool allow_raw_mount);
// The device a file system names for a hard-error pop-up or a verify, per thread.
void IoSetHardErrorOrVerifyDevice(Irp* irp, DeviceObject* device);
DeviceObject* IoGetHardErrorOrVerifyDevice();

// A hard-error pop-up for a request that failed because of its medium (none in the drive,
// write protected, not ready, ...): the file system marks the request pending and hands it over
// with the volume's VPB and the device. Nobody sits at this machine's screen, so the pop-up is
// recorded (for whoever watches) and answered as if the user chose Cancel: the request
// completes on a system worker thread with the status it carries.
void IoRaiseHardError(Irp* irp, Vpb* vpb, DeviceObject* real_device);
struct HardErrorPopup {
  NTSTATUS status;
  std::u16string label;  // the volume's, when a VPB was given
  std::string device;    // the device's name ("" for an unnamed one)
};
// The pop-ups raised since the last call (and forgets them).
std::vector<HardErrorPopup> IoTakeHardErrorPopups();

// Opens `name` as IoCreateFile does, through the mounted volume when the name lies on a
// mountable device. `options` is disposition << 24 | create options. A name on a device that
// no file system recognises opens the device itself when it names nothing below it, and fails
// with STATUS_UNRECOGNIZED_VOLUME otherwise. The status block's information is the file
// system's answer (FILE_OPENED, FILE_CREATED, ...).
NTSTATUS IoCreateVolumeFile(std::string_view name, uint32_t desired_access,
                            uint32_t share_access, uint32_t options, uint16_t file_attributes,
                            KProcessorMode mode, FileObject** file, IoStatusBlock* iosb);

// A synchronous file-system-control request (IRP_MJ_FILE_SYSTEM_CONTROL,
// IRP_MN_USER_FS_REQUEST) on an open file or volume, with the buffers of a device-control
// request of the same method (the code's low two bits).
NTSTATUS IoFileSystemControlFile(FileObject* file, uint32_t code, const void* input,
                                 uint32_t input_length, void* output, uint32_t output_length,
                                 KProcessorMode mode, IoStatusBlock* iosb);
// The same without waiting: answers STATUS_PENDING while the request is pending (an oplock
// request stays so until its oplock breaks); `iosb` is written and `event` set when it
// completes. The caller keeps the file open and the buffers alive until then.
NTSTATUS IoFileSystemControlFileAsync(FileObject* file, uint32_t code, const void* input,
                                      uint32_t input_length, void* output,
                                      uint32_t output_length, KProcessorMode mode,
                                      KEvent* event, IoStatusBlock* iosb);

}  // namespace platform::nt
