// The I/O manager's file requests on open files of a mounted volume: opens with every create
// parameter a file system looks at (related file object, stack-location flags, allocation size),
// stream file objects, and the synchronous requests that user mode's file calls become (read,
// write, flush, information, directory queries and change notification, volume information,
// byte-range locks, MDL transfers). Each request is one IRP sent to the top of the volume
// device's stack; the caller's buffer travels as the IRP's user buffer (and system buffer)
// without a copy. On a synchronous file object, reads, writes, the basic, standard and network
// open queries and byte-range locks try the file system's fast I/O table first.
//
// The information records that cross between caller and file system are laid out in bytes at
// the offsets of the 32-bit system (see the k...Size constants); both sides use
// platform/core/bytes.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/io.h"
#include "platform/ntfs/volume.h"

namespace platform::nt {

// File-object flags.
constexpr uint32_t FO_SYNCHRONOUS_IO = 0x00000002;
constexpr uint32_t FO_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr uint32_t FO_TEMPORARY_FILE = 0x00000100;
constexpr uint32_t FO_CLEANUP_COMPLETE = 0x00004000;

// Create options (low 24 bits of the options word) and dispositions (its top byte).
constexpr uint32_t FILE_DIRECTORY_FILE = 0x00000001;
constexpr uint32_t FILE_WRITE_THROUGH = 0x00000002;
constexpr uint32_t FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr uint32_t FILE_OPEN_BY_FILE_ID = 0x00002000;
constexpr uint32_t FILE_SUPERSEDE = 0;
constexpr uint32_t FILE_CREATE = 2;
constexpr uint32_t FILE_OPEN_IF = 3;
constexpr uint32_t FILE_OVERWRITE = 4;
constexpr uint32_t FILE_OVERWRITE_IF = 5;

// What a create did (the status block's information).
constexpr uint64_t FILE_SUPERSEDED = 0;
constexpr uint64_t FILE_OPENED = 1;
constexpr uint64_t FILE_CREATED = 2;
constexpr uint64_t FILE_OVERWRITTEN = 3;
constexpr uint64_t FILE_EXISTS = 4;
constexpr uint64_t FILE_DOES_NOT_EXIST = 5;
constexpr uint64_t FILE_OPBATCH_BREAK_UNDERWAY = 9;

// Access rights beyond those of io.h and fsrtl.h.
constexpr uint32_t FILE_LIST_DIRECTORY = 0x0001;
constexpr uint32_t FILE_READ_EA = 0x0008;
constexpr uint32_t FILE_WRITE_EA = 0x0010;
constexpr uint32_t FILE_DELETE_CHILD = 0x0040;
constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t SYNCHRONIZE = 0x00100000;

// File attributes.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;

// Stack-location flags of a create, a directory query and a change notification.
constexpr uint8_t SL_OPEN_PAGING_FILE = 0x02;
constexpr uint8_t SL_OPEN_TARGET_DIRECTORY = 0x04;
constexpr uint8_t SL_CASE_SENSITIVE = 0x80;
constexpr uint8_t SL_RESTART_SCAN = 0x01;
constexpr uint8_t SL_RETURN_SINGLE_ENTRY = 0x02;
constexpr uint8_t SL_INDEX_SPECIFIED = 0x04;
constexpr uint8_t SL_WATCH_TREE = 0x01;

// Minor functions of reads and writes.
constexpr uint8_t IRP_MN_NORMAL = 0x00;
constexpr uint8_t IRP_MN_MDL = 0x02;
constexpr uint8_t IRP_MN_COMPLETE = 0x04;
constexpr uint8_t IRP_MN_COMPLETE_MDL = IRP_MN_COMPLETE | IRP_MN_MDL;

// A write at this offset appends at the end of the file.
constexpr int64_t FILE_WRITE_TO_END_OF_FILE = -1;

// File information classes and the fixed sizes of their records.
enum FileInformationClass : uint32_t {
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation = 2,
  FileBothDirectoryInformation = 3,
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileInternalInformation = 6,
  FileEaInformation = 7,
  FileNameInformation = 9,
  FileRenameInformation = 10,
  FileLinkInformation = 11,
  FileNamesInformation = 12,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileAllInformation = 18,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FileAlternateNameInformation = 21,
  FileNetworkOpenInformation = 34,
  FileIdBothDirectoryInformation = 37,
  FileIdFullDirectoryInformation = 38,
};
// FILE_BASIC_INFORMATION: creation, last access, last write, change time (8 each), attributes.
constexpr uint32_t kBasicInformationSize = 40;
// FILE_STANDARD_INFORMATION: allocation 0, end of file 8, links 16, delete pending 20,
// directory 21.
constexpr uint32_t kStandardInformationSize = 24;
// FILE_NETWORK_OPEN_INFORMATION: four times, allocation 32, end of file 40, attributes 48.
constexpr uint32_t kNetworkOpenInformationSize = 56;
// FILE_RENAME_INFORMATION: replace 0, root directory handle 4, name length 8, name 12.
constexpr uint32_t kRenameInformationHeader = 12;
// FILE_ALL_INFORMATION: basic 0, standard 40, internal 64, EA 72, access 76, position 80,
// mode 88, alignment 92, name length 96, name 100.
constexpr uint32_t kAllInformationHeader = 100;

enum FsInformationClass : uint32_t {
  FileFsVolumeInformation = 1,
  FileFsLabelInformation = 2,
  FileFsSizeInformation = 3,
  FileFsDeviceInformation = 4,
  FileFsAttributeInformation = 5,
};

// The parameters of an open.
struct CreateParameters {
  std::string_view name;            // a kernel path, or a name relative to `related`
  FileObject* related = nullptr;    // a directory (or volume) opened on the same volume
  uint32_t desired_access = 0;
  uint32_t share_access = 0;
  uint32_t options = 0;             // disposition << 24 | create options
  uint16_t file_attributes = 0;
  uint8_t flags = 0;                // SL_OPEN_TARGET_DIRECTORY, SL_CASE_SENSITIVE
  int64_t allocation_size = 0;
  KProcessorMode mode = UserMode;
};
// Opens as IoCreateVolumeFile does; a relative open goes to the related file object's volume.
// The new file object is FO_SYNCHRONOUS_IO when FILE_SYNCHRONOUS_IO_NONALERT was asked.
NTSTATUS IoCreateVolumeFileEx(const CreateParameters& p, FileObject** file, IoStatusBlock* iosb);

// A stream file object on the volume mounted from `real` (a file system's internal file for the
// Cache Manager): it holds a VPB reference, receives no cleanup, and its last reference sends
// IRP_MJ_CLOSE to the volume device. Null when no volume is mounted.
FileObject* IoCreateStreamFileObject(DeviceObject* real);

// Synchronous requests. A null offset means the file object's current byte offset.
NTSTATUS IoReadFile(FileObject* file, void* buffer, uint32_t length, const int64_t* offset,
                    uint32_t key, IoStatusBlock* iosb);
NTSTATUS IoWriteFile(FileObject* file, const void* buffer, uint32_t length,
                     const int64_t* offset, uint32_t key, IoStatusBlock* iosb);
NTSTATUS IoFlushBuffersFile(FileObject* file, IoStatusBlock* iosb);
NTSTATUS IoQueryInformationFile(FileObject* file, void* buffer, uint32_t length,
                                uint32_t information_class, IoStatusBlock* iosb);
// For FileRenameInformation the replace flag of the record becomes the request's
// ReplaceIfExists.
NTSTATUS IoSetInformationFile(FileObject* file, const void* buffer, uint32_t length,
                              uint32_t information_class, IoStatusBlock* iosb);
NTSTATUS IoQueryDirectoryFile(FileObject* file, void* buffer, uint32_t length,
                              uint32_t information_class, bool return_single_entry,
                              const std::u16string* expression, bool restart_scan,
                              const uint32_t* file_index, IoStatusBlock* iosb);
// Starts a change-notify request: answers STATUS_PENDING while it waits (the status block is
// written and `event` set when it completes) or the status it completed with at once.
NTSTATUS IoNotifyChangeDirectoryFile(FileObject* file, void* buffer, uint32_t length,
                                     uint32_t completion_filter, bool watch_tree, KEvent* event,
                                     IoStatusBlock* iosb);
NTSTATUS IoQueryVolumeInformationFile(FileObject* file, void* buffer, uint32_t length,
                                      uint32_t information_class, IoStatusBlock* iosb);
NTSTATUS IoSetVolumeInformationFile(FileObject* file, const void* buffer, uint32_t length,
                                    uint32_t information_class, IoStatusBlock* iosb);
NTSTATUS IoLockFile(FileObject* file, int64_t offset, int64_t length, uint32_t key,
                    bool fail_immediately, bool exclusive, IoStatusBlock* iosb);
NTSTATUS IoUnlockFile(FileObject* file, int64_t offset, int64_t length, uint32_t key,
                      IoStatusBlock* iosb);
NTSTATUS IoUnlockFileByKey(FileObject* file, uint32_t key, IoStatusBlock* iosb);

// MDL transfers through the file system's cache: a read answers the chain of MDLs through
// which the caller reads the cached bytes in place, held until IoCompleteMdlRead gives it back;
// a write answers the chain the caller fills, and IoCompleteMdlWrite hands it back to be
// written. A chain the file system does not take back is freed here.
NTSTATUS IoReadFileMdl(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
                       IoStatusBlock* iosb);
NTSTATUS IoCompleteMdlRead(FileObject* file, Mdl* chain, IoStatusBlock* iosb);
NTSTATUS IoPrepareMdlWrite(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
                           IoStatusBlock* iosb);
NTSTATUS IoCompleteMdlWrite(FileObject* file, int64_t offset, Mdl* chain, IoStatusBlock* iosb);

// Volume events that a file system reports to those who watch the volume (a lock, its failure,
// an unlock, a dismount, a mount). The machine keeps them in order for whoever asks.
constexpr uint32_t FSRTL_VOLUME_DISMOUNT = 1;
constexpr uint32_t FSRTL_VOLUME_DISMOUNT_FAILED = 2;
constexpr uint32_t FSRTL_VOLUME_LOCK = 3;
constexpr uint32_t FSRTL_VOLUME_LOCK_FAILED = 4;
constexpr uint32_t FSRTL_VOLUME_UNLOCK = 5;
constexpr uint32_t FSRTL_VOLUME_MOUNT = 6;
void FsRtlNotifyVolumeEvent(FileObject* file, uint32_t event);
// The events reported since the last call (and forgets them).
std::vector<uint32_t> FsRtlTakeVolumeEvents();

}  // namespace platform::nt
