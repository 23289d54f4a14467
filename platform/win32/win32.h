// The Win32 user-mode core that the programs of the system call: what it provides.
//
//   Devices     CreateFileA("\\.\NAME") opens the kernel's "\??\NAME" (IRP_MJ_CREATE);
//               DeviceIoControl sends IRP_MJ_DEVICE_CONTROL in user mode and waits for the
//               answer (a request the driver leaves pending is waited for, so the call always
//               returns with the request complete); CloseHandle sends IRP_MJ_CLEANUP and,
//               once nothing else holds the file, IRP_MJ_CLOSE. On Windows 9x "\\.\vwin32"
//               opens VWIN32 instead, whose MS-DOS device-control service (code 1, the
//               registers below) answers function 440Dh minor 70h, the lock state of a drive
//               (lock level 0 for a drive that exists); on NT there is no such device.
//   Files       CreateFileA on any other name opens a host file (the name as a POSIX path;
//               '\' separators become '/'); ReadFile, WriteFile, SetFilePointer, GetFileSize,
//               FlushFileBuffers, DeleteFileA. Share modes are not enforced between handles.
//   Mapping     CreateFileMappingA, MapViewOfFile, FlushViewOfFile, UnmapViewOfFile on host
//               and drive files; GetOverlappedResult for file-system controls left pending.
//   Threads     CreateThread, GetExitCodeThread, GetCurrentThreadId, Sleep, GetTickCount.
//   Waiting     WaitForSingleObject / WaitForMultipleObjects on events, mutexes and threads,
//               measured on the process's current clock.
//   Objects     CreateEventA / OpenEventA / SetEvent / ResetEvent, CreateMutexA / OpenMutexA /
//               ReleaseMutex; names are process-wide (a machine runs one program at a time),
//               a "Global\" or "Local\" prefix names the same object as the bare name.
//   Errors      GetLastError / SetLastError, per thread; kernel statuses map to Win32 codes.
//   Console     SetConsoleCtrlHandler: SIGINT (Ctrl+C) and SIGTERM run the handlers on a
//               thread of their own, newest first, until one answers TRUE; when none does the
//               process ends with exit code 130.
//   Version     GetVersion and GetVersionExA answer the running kernel's version (the machine's personality);
//               GetFileVersionInfoSizeA, GetFileVersionInfoA and VerQueryValueA read the version
//               resource a file carries (version_resource.h).
//   Memory      GlobalAlloc, GlobalLock, GlobalSize, GlobalUnlock, GlobalFree: movable blocks.
//   Registry    RegOpenKeyExA, RegCreateKeyExA (with a class name), RegQueryInfoKeyA, RegQueryValueExA, RegSetValueExA,
//               RegDeleteValueA, RegDeleteKeyA, RegEnumKeyExA, RegEnumValueA, RegFlushKey,
//               RegCloseKey over the kernel's registry: HKEY_LOCAL_MACHINE is
//               "\Registry\Machine", HKEY_USERS "\Registry\User", HKEY_CURRENT_USER
//               "\Registry\User\Current" (one user per machine), HKEY_CLASSES_ROOT
//               "\Registry\Machine\Software\Classes". Text values are stored as UTF-16 and
//               read and written here as 8-bit (UTF-8) text with their terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::win32 {

using DWORD = uint32_t;
using BOOL = int;
using HANDLE = void*;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Error codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NO_MEDIA_IN_DRIVE = 1112;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;

DWORD GetLastError();
void SetLastError(DWORD error);
// The Win32 error code for a kernel status.
DWORD RtlNtStatusToDosError(int32_t status);

// Files and devices.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// An asynchronous request's record. Reads and writes ignore it (they complete before they
// return). DeviceIoControl with one on a drive file sends a file-system control without
// waiting: when the file system keeps it pending (an oplock request stays so until its oplock
// breaks) the call answers FALSE with ERROR_IO_PENDING, hEvent (a manual-reset event) is set
// when it completes, and GetOverlappedResult tells how it ended.
struct OVERLAPPED {
  uintptr_t Internal = 0;      // the completed request's status
  uintptr_t InternalHigh = 0;  // the bytes it returned
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};
constexpr DWORD ERROR_IO_INCOMPLETE = 996;

// VWIN32's MS-DOS device control: the registers in and out, 28 bytes (EBX 0, EDX 4, ECX 8, EAX
// 12, EDI 16, ESI 20, flags 24; the carry is flag bit 0).
inline constexpr DWORD VWIN32_DIOC_DOS_IOCTL = 1;
inline constexpr DWORD kDiocRegistersSize = 28;
inline constexpr size_t kDiocEbx = 0, kDiocEdx = 4, kDiocEcx = 8, kDiocEax = 12, kDiocEdi = 16, kDiocEsi = 20,
                        kDiocFlags = 24;
inline constexpr DWORD kCarryFlag = 0x1;

HANDLE CreateFileA(const char* name, DWORD desired_access, DWORD share_mode, void* security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL CloseHandle(HANDLE handle);
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD input_size,
                     void* output, DWORD output_size, DWORD* bytes_returned,
                     OVERLAPPED* overlapped);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* bytes_written,
               OVERLAPPED* overlapped);
DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* distance_high, DWORD method);
DWORD GetFileSize(HANDLE file, DWORD* size_high);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileA(const char* name);
// Waits for the request (when `wait`) and answers its outcome; ERROR_IO_INCOMPLETE while it runs.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);

// Memory-mapped files (unnamed mappings only). A drive file maps through the memory manager's
// section of the file, a host file through the host's own mapping. A view of a drive file is
// a copy of the file's pages taken when it is mapped; what a program changes through a writable
// view reaches the file when the view is flushed or unmapped. SEC_IMAGE maps a file as a
// program (read-only; while it is mapped the file can be neither deleted nor cut). A mapping
// grows no file: a maximum size above the file's fails.
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_IMAGE = 0x01000000;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_USER_MAPPED_FILE = 1224;
// Null (not INVALID_HANDLE_VALUE) on failure. An empty file answers ERROR_FILE_INVALID.
HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, const char* name);
// `bytes` 0 maps to the end of the mapping; the offset must be a multiple of 4096.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                    size_t bytes);
// Both take any address inside a view.
BOOL FlushViewOfFile(const void* address, size_t bytes);
BOOL UnmapViewOfFile(const void* address);

// Threads and time.
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
constexpr DWORD STILL_ACTIVE = 259;
HANDLE CreateThread(void* security, size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* thread_id);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
DWORD GetCurrentThreadId();
void Sleep(DWORD ms);
DWORD GetTickCount();

// Waiting.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms);

// Events and mutexes. Create* of an existing name opens it and sets ERROR_ALREADY_EXISTS;
// a name held by an object of another kind fails with ERROR_INVALID_HANDLE.
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE OpenEventA(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateMutexA(void* security, BOOL initial_owner, const char* name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);

// Console control.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);
// Adds or removes a handler; a null handler with add TRUE makes the process ignore Ctrl+C.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// Runs the handlers for `ctrl_type` as a signal would, on the handler thread, and waits until
// they have run (tests, and programs that stop themselves).
BOOL GenerateConsoleCtrlEvent(DWORD ctrl_type, DWORD process_group);

// Version.
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
// Fails with ERROR_INVALID_PARAMETER unless dwOSVersionInfoSize is sizeof(OSVERSIONINFOA).
BOOL GetVersionExA(OSVERSIONINFOA* info);
// The major version in the low byte, the minor in the next; the build in the high word (NT), or
// the top bit set (Windows 9x).
DWORD GetVersion();

// Version information of files (version_resource.h tells how a file carries it).
// The bytes GetFileVersionInfoA needs for the file's resource (the resource and room for its
// texts in 8-bit form); 0 when the file cannot be read or carries no resource
// (ERROR_RESOURCE_DATA_NOT_FOUND). *handle is set to 0.
DWORD GetFileVersionInfoSizeA(const char* file, DWORD* handle);
BOOL GetFileVersionInfoA(const char* file, DWORD handle, DWORD length, void* data);
// The value at `sub_block` ("\" for the fixed information, "\VarFileInfo\Translation",
// "\StringFileInfo\040904b0\FileVersion" ...; keys compare without regard to case): a text
// as 8-bit characters with its length in characters (NUL included), other values as bytes.
BOOL VerQueryValueA(const void* block, const char* sub_block, void** buffer, uint32_t* length);

// Movable memory blocks.
constexpr DWORD GMEM_MOVEABLE = 0x2;
constexpr DWORD GMEM_ZEROINIT = 0x40;
// A block of `bytes` zeroed bytes (whatever the flags); null when there is no memory.
HANDLE GlobalAlloc(DWORD flags, size_t bytes);
void* GlobalLock(HANDLE memory);
// The block's size in bytes; 0 when it is not a live block.
size_t GlobalSize(HANDLE memory);
// FALSE once the last lock is gone.
BOOL GlobalUnlock(HANDLE memory);
// Null on success, the handle when it is not a live block.
HANDLE GlobalFree(HANDLE memory);

// Registry.
using HKEY = void*;
using LONG = int32_t;
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003});
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Each answers ERROR_SUCCESS or an error code (the calls leave GetLastError alone).
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, DWORD access, HKEY* result);
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* key_class,
                     DWORD options, DWORD access, void* security, HKEY* result,
                     DWORD* disposition);
LONG RegCloseKey(HKEY key);
// The key's class name (given when it was created) and the number and longest names and data of
// its subkeys and values; any out pointer may be null. A class buffer too small answers
// ERROR_MORE_DATA with the class's length in *class_size.
LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_size, DWORD* reserved,
                      DWORD* subkeys, DWORD* max_subkey_name, DWORD* max_subkey_class,
                      DWORD* values, DWORD* max_value_name, DWORD* max_value_data,
                      DWORD* security_size, void* last_write_time);
// With `data` null only the size is answered; a buffer too small answers ERROR_MORE_DATA with
// the size needed in *size.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const uint8_t* data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
// Deletes a subkey that has no subkeys of its own (ERROR_ACCESS_DENIED otherwise).
LONG RegDeleteKeyA(HKEY key, const char* subkey);
// ERROR_NO_MORE_ITEMS past the last entry; names longer than *name_size - 1 answer
// ERROR_MORE_DATA.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   char* key_class, DWORD* class_size, void* last_write_time);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   DWORD* type, uint8_t* data, DWORD* data_size);
// Stores the registry in the machine's folder now.
LONG RegFlushKey(HKEY key);

// Unmaps every view still mapped and closes every handle still open (the machine's shutdown
// calls this before the kernel stops, so that devices see their cleanup and close).
void CloseAllHandles();
// How many VWIN32 handles are open in the whole machine (every process).
uint32_t OpenVwin32Handles();

// ---- machine processes
//
// A running machine runs each attached program as a machine process (platform/process): a
// thread attached to a process record of its own. Handles it opens are in that process's table
// and close when it ends; relative host paths resolve against the process's current folder; its
// console control handlers are its own; its environment is the one its client gave it. Threads
// attached to no process belong to the initial process, id 0 here: the machine's own, or a
// program that runs as a Linux process of its own, which sees the Linux process's environment.
uint32_t CurrentMachineProcess();
// Gives the calling thread's process its environment ("NAME=value" entries).
void SetProcessEnvironment(std::vector<std::string> environment);
// The environment variable `name` of the calling thread's process (the Linux process's own for
// a process that was given none); false when it is not set.
bool EnvironmentVariable(const char* name, std::string* value);
// Ends the process: closes every handle it opened (answers how many there were) and drops its
// console control handlers.
size_t EndMachineProcess(uint32_t process);
// Runs the process's console control handlers for `ctrl_type` on the calling thread (bound to
// the process meanwhile), newest first, until one answers TRUE; answers whether one did.
bool RaiseConsoleCtrl(uint32_t process, DWORD ctrl_type);
// A host path as a POSIX path: '\' separators become '/', and a relative path is taken from
// the calling machine process's current folder.
std::string HostFilePath(const char* name);

}  // namespace platform::win32
