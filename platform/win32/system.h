// The rest of kernel32, advapi32 and shell32 that installation programs use, over the same
// handle table and host files as win32.h:
//
//   Folders     GetWindowsDirectoryA / GetSystemDirectoryA / GetTempPathA answer the machine's
//               folders (host paths set with SetSystemFolders by the program that boots the
//               machine, or by a test); special shell folders by CSIDL likewise.
//   Files       CopyFileA, MoveFileExA (with MOVEFILE_DELAY_UNTIL_REBOOT the pair joins the
//               registry value PendingFileRenameOperations of the Session Manager key, which the
//               machine's restart carries out; Windows 9x answers ERROR_CALL_NOT_IMPLEMENTED), SetFileAttributesA (a host file keeps the
//               read-only bit in its permissions; hidden, system and archive are accepted and
//               not kept), GetShortPathNameA (the machine makes no 8.3 names: an existing path
//               is its own short form), GetTempFileNameA.
//   Process     the calling machine process's state (platform/process): GetCommandLineA/W (set
//               by the program from its arguments), Get/SetCurrentDirectoryA, GetEnvironmentVariableA,
//               GetLocalTime, GetModuleFileNameA/W (module null: the running program).
//   Processes   CreateProcessA/W: a program registered with RegisterProgram runs on a thread of
//               this process and ends with its full 32-bit exit code; any other program is a
//               host program, whose 8-bit exit status is its exit code. The process handle waits
//               like a thread handle; GetExitCodeProcess answers STILL_ACTIVE until it ends.
//   Modules     LoadLibraryA / GetProcAddress / FreeLibrary over modules registered by name
//               (a path loads the module of its file name); "KERNEL32.DLL" and "SHELL32.DLL"
//               export the wide-character functions below.
//   Token       OpenProcessToken, LookupPrivilegeValueA, AdjustTokenPrivileges and
//               IsUserAnAdmin over the process token that SetProcessToken describes; on NT the
//               session's shutdown and power requests (platform/user/session.h) need
//               SeShutdownPrivilege enabled.
//   Power       GetSystemPowerStatus and powrprof.dll's policy and capability queries.
//   Wide        the W forms of the calls above, taking UTF-16 names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/drive_files.h"
#include "platform/win32/nls.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;

// ---- folders

struct SystemFolders {
  std::string windows;  // host paths, without a trailing separator; empty: not set
  std::string system;
  std::string temp;
};
void SetSystemFolders(const SystemFolders& folders);
SystemFolders GetSystemFolders();
// The length written (without the terminator), the size needed when `size` is too small, 0 when
// the folder is not set.
UINT GetWindowsDirectoryA(char* buffer, UINT size);
UINT GetSystemDirectoryA(char* buffer, UINT size);
// The temporary folder with a trailing separator.
DWORD GetTempPathA(DWORD size, char* buffer);

// ---- files

BOOL CopyFileA(const char* from, const char* to, BOOL fail_if_exists);
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
BOOL SetFileAttributesA(const char* name, DWORD attributes);
DWORD GetShortPathNameA(const char* long_path, char* short_path, DWORD size);
// "<folder>\<prefix up to 3 chars><hex>.TMP"; with `unique` 0 a new empty file is made.
UINT GetTempFileNameA(const char* folder, const char* prefix, UINT unique, char* out);
// Files in use: a loaded driver's image or a running program's file, held by the machine while
// it runs. A file in use cannot be deleted, renamed, replaced or opened for writing
// (ERROR_SHARING_VIOLATION); holds are counted per host path.
void HoldFileInUse(const std::string& path);
void ReleaseFileInUse(const std::string& path);
bool FileInUse(const char* name);
// The delayed operations recorded so far: pairs of source and target ("" deletes), each name
// as given with the "\??\" prefix the registry value carries.
std::vector<std::pair<std::string, std::string>> PendingFileRenameOperations();

// ---- the process

const char* GetCommandLineA();
const WCHAR* GetCommandLineW();
// The command line the program was started with (its arguments joined, each quoted when it
// holds a blank).
void SetCommandLineA(const std::string& command_line);
std::string CommandLineFromArguments(int argc, char** argv);
DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
// The process's current folder (the Linux working folder until one is set); the length written,
// or the size needed with the terminator when `size` is too small.
DWORD GetCurrentDirectoryA(DWORD size, char* buffer);
// Sets the process's current folder: an existing folder, a host path or a drive path.
BOOL SetCurrentDirectoryA(const char* folder);

struct SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
// The current clock's time in the host's time zone.
void GetLocalTime(SYSTEMTIME* time);

using HMODULE = void*;
// The path of the running program that GetModuleFileName(nullptr) answers (the host path of
// the executable unless set).
void SetProgramPath(const std::string& path);
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

// ---- processes

struct STARTUPINFOA {
  DWORD cb;
  DWORD reserved[16];
};
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // null: the process handle stands for its thread too
  DWORD dwProcessId;
  DWORD dwThreadId;
};
// A program of the machine: runs with the whole command line and the current folder.
using ProgramMain = std::function<DWORD(const std::string& command_line, const std::string& folder)>;
// Registers a program by its file name ("MSIEXEC.EXE"); a command line whose program word ends
// in that name (compared without case, ".EXE" optional) runs it.
void RegisterProgram(const std::string& name, ProgramMain main);
void UnregisterProgram(const std::string& name);
BOOL CreateProcessA(const char* application, const char* command_line, void* process_security,
                    void* thread_security, BOOL inherit, DWORD flags, void* environment,
                    const char* current_folder, STARTUPINFOA* startup, PROCESS_INFORMATION* info);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);

// ---- modules

using FARPROC = void (*)();
void RegisterModule(const std::string& name, std::map<std::string, FARPROC> exports);
// A library whose file a path names: each file loads as a module of its own (GetModuleFileName
// answers the path), only while the file exists; `attach` runs when a process first loads a
// file's module (the library's start routine, with its own handle), `detach` when that process
// frees its last load of it (the library's end routine), both on the process's thread.
using ModuleAttach = std::function<void(HMODULE module, const std::string& path)>;
using ModuleDetach = ModuleAttach;
void RegisterFileModule(const std::string& name, std::map<std::string, FARPROC> exports,
                        ModuleAttach attach = nullptr, ModuleDetach detach = nullptr);
void UnregisterModule(const std::string& name);
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// ---- token and privileges

struct ProcessToken {
  bool administrator = true;
  std::set<std::string> privileges = {"SeShutdownPrivilege", "SeBackupPrivilege",
                                      "SeRestorePrivilege"};
};
void SetProcessToken(const ProcessToken& token);
// The privileges that AdjustTokenPrivileges has enabled.
std::set<std::string> EnabledPrivileges();

struct LUID {
  DWORD LowPart;
  int32_t HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
constexpr DWORD TOKEN_QUERY = 0x08;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid);
// Sets ERROR_NOT_ALL_ASSIGNED (and answers TRUE) when the token lacks a privilege.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* state,
                           DWORD size, TOKEN_PRIVILEGES* previous, DWORD* return_size);
BOOL IsUserAnAdmin();
// shell32's DllGetVersion (a DLLVERSIONINFO of 20 bytes): the version of the shell the
// machine's Windows came with.
int32_t Shell32DllGetVersion(uint8_t* info);

// ---- power: kernel32's GetSystemPowerStatus and "powrprof.dll" (GetCurrentPowerPolicies,
// GetPwrCapabilities, loaded by name), over the machine's power hardware and the lid-close
// actions of its current global power policy as SetMachinePower describes them. A new machine
// is a desktop on mains power: no lid, no action.

enum : DWORD {
  PowerActionNone = 0,
  PowerActionReserved = 1,
  PowerActionSleep = 2,
  PowerActionHibernate = 3,
  PowerActionShutdown = 4,
  PowerActionShutdownReset = 5,
  PowerActionShutdownOff = 6,
};
struct MachinePower {
  bool lid = false;
  bool on_ac = true;
  DWORD lid_close_ac = PowerActionNone;
  DWORD lid_close_dc = PowerActionNone;
};
void SetMachinePower(const MachinePower& power);

struct POWER_ACTION_POLICY {
  DWORD Action;
  DWORD Flags;
  DWORD EventCode;
};
// The global policy's user part as far as the lid goes.
struct GLOBAL_USER_POWER_POLICY {
  POWER_ACTION_POLICY LidCloseAc;
  POWER_ACTION_POLICY LidCloseDc;
};
struct GLOBAL_POWER_POLICY {
  GLOBAL_USER_POWER_POLICY user;
};
struct POWER_POLICY {
  DWORD Revision;
};
struct SYSTEM_POWER_CAPABILITIES {
  uint8_t PowerButtonPresent;
  uint8_t SleepButtonPresent;
  uint8_t LidPresent;
};
struct SYSTEM_POWER_STATUS {
  uint8_t ACLineStatus;  // 0 battery, 1 mains
  uint8_t BatteryFlag;
  uint8_t BatteryLifePercent;
  uint8_t Reserved1;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
};
inline constexpr const char* kPowerLibrary = "powrprof.dll";
using GetCurrentPowerPoliciesFn = BOOL (*)(GLOBAL_POWER_POLICY*, POWER_POLICY*);
using GetPwrCapabilitiesFn = BOOL (*)(SYSTEM_POWER_CAPABILITIES*);
using GetSystemPowerStatusFn = BOOL (*)(SYSTEM_POWER_STATUS*);
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);
BOOL GetCurrentPowerPolicies(GLOBAL_POWER_POLICY* global, POWER_POLICY* policy);
BOOL GetPwrCapabilities(SYSTEM_POWER_CAPABILITIES* capabilities);

// ---- shell folders

constexpr int CSIDL_STARTUP = 7;
constexpr int CSIDL_SENDTO = 9;
constexpr int CSIDL_PROGRAM_FILES = 0x26;
struct ITEMIDLIST;
// Sets where a special folder lies (a host path).
void SetSpecialFolder(int csidl, const std::string& path);
// 0 (S_OK), or 0x80004005 for a folder that is not set.
int32_t SHGetSpecialFolderLocation(HANDLE owner, int csidl, ITEMIDLIST** list);
BOOL SHGetPathFromIDListA(const ITEMIDLIST* list, char* path);
void ILFree(ITEMIDLIST* list);

// ---- wide-character forms

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
struct STARTUPINFOW {
  DWORD cb;
  DWORD reserved[16];
};

DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD size);
BOOL CreateProcessW(const WCHAR* application, WCHAR* command_line, void* process_security,
                    void* thread_security, BOOL inherit, DWORD flags, void* environment,
                    const WCHAR* current_folder, STARTUPINFOW* startup, PROCESS_INFORMATION* info);
BOOL SHGetPathFromIDListW(const ITEMIDLIST* list, WCHAR* path);
HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL CreateDirectoryW(const WCHAR* name, void* security);
BOOL RemoveDirectoryW(const WCHAR* name);
HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD share, void* security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL fail_if_exists);
BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags);
BOOL DeleteFileW(const WCHAR* name);
BOOL SetFileAttributesW(const WCHAR* name, DWORD attributes);
DWORD GetShortPathNameW(const WCHAR* long_path, WCHAR* short_path, DWORD size);
UINT GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* out);
DWORD GetTempPathW(DWORD size, WCHAR* buffer);
UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size);
UINT GetSystemDirectoryW(WCHAR* buffer, UINT size);

}  // namespace platform::win32
