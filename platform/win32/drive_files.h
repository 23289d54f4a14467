// Files on drive letters: the Win32 calls on names such as "X:\dir\file".
//
// A drive path names a file on the volume mounted on the drive letter's device: "X:\dir\file"
// becomes the kernel name "\??\X:\dir\file", which the NT stand-in's "\??\X:" link resolves to
// the drive's device, and the I/O manager's create path sends the open into the file system
// that mounted the volume. Handles of such files work with ReadFile, WriteFile,
// SetFilePointer, GetFileSize, FlushFileBuffers, DeviceIoControl and CloseHandle; "\\.\X:"
// opens the mounted volume itself (device-control requests such as an eject reach the file
// system first). Names with no drive letter keep meaning host files.
//
// Find handles (FindFirstFileA) live in a table of their own and close with FindClose.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/vmm/ifsmgr.h"
#include "platform/win32/win32.h"

namespace platform::nt {
struct FileObject;
}

namespace platform::win32 {

constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;

constexpr DWORD FILE_SHARE_DELETE = 4;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD MAX_PATH = 260;

constexpr DWORD IOCTL_STORAGE_EJECT_MEDIA = 0x2D4808;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};

// On a Windows 9x machine drive paths go through IFSMgr's file calls in place of the I/O
// manager's requests; the machine turns this on while its Windows 9x system runs. Handles opened
// either way keep working the way they were opened.
void SetDriveFilesThroughIfs(bool on);
bool DriveFilesThroughIfs();

// Each works on drive paths and on host paths (but GetVolumeInformationA, which needs a
// drive). Names are UTF-8.
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);
BOOL CreateDirectoryA(const char* name, void* security);
BOOL RemoveDirectoryA(const char* name);
// Renames or moves a file or directory within one volume (ERROR_NOT_SAME_DEVICE across
// volumes, ERROR_ALREADY_EXISTS when the new name is taken).
BOOL MoveFileA(const char* from, const char* to);
DWORD GetFileAttributesA(const char* name);
// `root` is "X:\".
BOOL GetVolumeInformationA(const char* root, char* label, DWORD label_size, DWORD* serial,
                           DWORD* max_component, DWORD* fs_flags, char* fs_name,
                           DWORD fs_name_size);
// The bytes free for the caller, in all and free on the volume of the drive path `root`.
BOOL GetDiskFreeSpaceExA(const char* root, uint64_t* free_to_caller, uint64_t* total,
                         uint64_t* total_free);
// The kind of the drive whose root is `root` ("X:\" or "X:"), from the device its letter leads
// to: a CD-ROM device is DRIVE_CDROM, a disk DRIVE_FIXED (DRIVE_REMOVABLE when its medium is
// removable), a letter that leads nowhere DRIVE_NO_ROOT_DIR. Asks nothing of the drive.
constexpr DWORD DRIVE_UNKNOWN = 0, DRIVE_NO_ROOT_DIR = 1, DRIVE_REMOVABLE = 2, DRIVE_FIXED = 3,
               DRIVE_REMOTE = 4, DRIVE_CDROM = 5, DRIVE_RAMDISK = 6;
DWORD GetDriveTypeA(const char* root);

// What win32.cpp calls for handles of drive files.
namespace drive {

// A name on a drive letter: "X:" and what follows ("X:\dir\file", or "X:file", relative to the
// drive's current directory).
bool IsDrivePath(std::string_view name);
// The full name of a drive path: "X:\" and the components below the root, with the drive's
// current directory (the root) before a relative name, "." and ".." resolved and one
// backslash between components; a trailing separator stays.
std::string FullPath(std::string_view name);
// "X:" (the rest of a "\\.\X:" name).
bool IsDriveVolume(std::string_view device);
// Opens a drive path (CreateFileA's arguments); sets the last error as CreateFileA does.
nt::FileObject* Open(const char* name, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags);
// Opens the volume of "\\.\X:".
nt::FileObject* OpenVolume(std::string_view device, DWORD access, DWORD share);
BOOL Read(nt::FileObject* file, void* buffer, DWORD size, DWORD* done);
BOOL Write(nt::FileObject* file, const void* buffer, DWORD size, DWORD* done);
DWORD SetPointer(nt::FileObject* file, int32_t distance, int32_t* distance_high, DWORD method);
DWORD GetSize(nt::FileObject* file, DWORD* size_high);
BOOL Flush(nt::FileObject* file);
BOOL Delete(const char* name);
// A device-control request on an open file or volume; file-system codes go as
// file-system-control requests. Answers the kernel status.
int32_t Control(nt::FileObject* file, DWORD code, const void* input, DWORD input_size,
                void* output, DWORD output_size, uint64_t* information);
DWORD StatusToError(int32_t status);

// The same calls through IFSMgr (Windows 9x). OpenIfs sets the last error as CreateFileA does.
using IfsFile = platform::vmm::ifs::OpenFile;
std::unique_ptr<IfsFile> OpenIfs(const char* name, DWORD access, DWORD disposition, DWORD flags);
BOOL Read(IfsFile* file, void* buffer, DWORD size, DWORD* done);
BOOL Write(IfsFile* file, const void* buffer, DWORD size, DWORD* done);
DWORD SetPointer(IfsFile* file, int32_t distance, int32_t* distance_high, DWORD method);
DWORD GetSize(IfsFile* file, DWORD* size_high);
BOOL Flush(IfsFile* file);
void Close(IfsFile* file);

}  // namespace drive

}  // namespace platform::win32
