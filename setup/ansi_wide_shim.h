// AnsiWideShim: the layer through which the setup program, an ANSI program, reaches files,
// processes and its own command line. On Windows NT each operation looks the system's Unicode
// (W) function up by name in KERNEL32.DLL or SHELL32.DLL of the system folder, converts its text
// arguments to UTF-16 (with the system's OEM code page) and its text results back; on Windows 9x
// it calls the ANSI function. Texts are converted whole, however long.
#pragma once

#include <string>

#include "platform/win32/system.h"

namespace setup {

namespace w32 = platform::win32;

w32::DWORD ShimGetModuleFileName(w32::HMODULE module, char* buffer, w32::DWORD size);
// Starts a process; when the OEM conversion of the command line does not start it, tries once
// more with the user's ANSI code page.
w32::BOOL ShimCreateProcess(const std::string& command_line, const char* current_folder,
                            w32::PROCESS_INFORMATION* info);
// The process command line, converted at the first call and the same text on every later call.
const char* ShimGetCommandLine();
w32::BOOL ShimSHGetPathFromIDList(const w32::ITEMIDLIST* list, std::string* path);
w32::HANDLE ShimFindFirstFile(const char* pattern, w32::WIN32_FIND_DATAA* data);
w32::BOOL ShimFindNextFile(w32::HANDLE find, w32::WIN32_FIND_DATAA* data);
w32::BOOL ShimCreateDirectory(const char* path, void* security);
w32::BOOL ShimRemoveDirectory(const char* path);
w32::HANDLE ShimCreateFile(const char* name, w32::DWORD access, w32::DWORD sharing, void* security,
                           w32::DWORD disposition, w32::DWORD flags, w32::HANDLE template_file);
w32::BOOL ShimCopyFile(const char* from, const char* to, w32::BOOL fail_if_exists);
w32::BOOL ShimMoveFileEx(const char* from, const char* to, w32::DWORD flags);
w32::BOOL ShimDeleteFile(const char* name);
w32::BOOL ShimSetFileAttributes(const char* name, w32::DWORD attributes);
// The short form of an existing path; false when there is none.
bool ShimGetShortPathName(const char* long_path, std::string* short_path);
w32::UINT ShimGetTempFileName(const char* folder, const char* prefix, w32::UINT unique, std::string* out);
bool ShimGetTempPath(std::string* out);
bool ShimGetWindowsDirectory(std::string* out);
bool ShimGetSystemDirectory(std::string* out);

// Forgets the command line kept by ShimGetCommandLine (tests).
void ResetShimCommandLine();

}  // namespace setup
