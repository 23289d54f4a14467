// The Windows Installer of the machine: MSI.DLL (the query functions setup programs look up by
// name), MSIEXEC.EXE (installs and removes a package) and the runtime's own installer,
// INSNTMSI.EXE, which puts both into the system folder of a machine that lacks them and asks for
// a restart. Packages are real .msi files, read with libmsi; their files come out of the
// package's cabinets (libgcab).
//
// What an installed product leaves in the machine's registry, under HKEY_LOCAL_MACHINE:
//   SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\Products\<ProductCode>
//       PackageCode, ProductName, ProductVersion, LocalPackage (the cached copy of the package);
//       subkey Features: a DWORD per feature (3 installed locally, 4 run from source);
//       subkey Components: the key path of each component by its component id.
//   SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<ProductCode>
//       DisplayName, DisplayVersion, WindowsInstaller 1, UninstallString.
#pragma once

#include <cstdint>
#include <string>

namespace platform::msi {

// Registers MSI.DLL (a library of the file MSI.DLL in the system folder: present only once the
// runtime is installed), MSIEXEC.EXE and INSNTMSI.EXE with the Win32 stand-in (again: what was
// unregistered comes back).
void RegisterWindowsInstaller();
// Puts MSI.DLL and MSIEXEC.EXE into the machine's system folder (what INSNTMSI.EXE does).
bool InstallRuntimeFiles();
// The version DllGetVersion of MSI.DLL answers.
inline constexpr uint32_t kMsiMajor = 2, kMsiMinor = 0, kMsiBuild = 2600;

// MSIEXEC with its command line (the program word first). Exit codes: 0 done, 3010 done and a
// restart is needed, 1602 nothing to remove, 1603 failed, 1619 the package cannot be opened,
// 1639 a wrong command line.
uint32_t RunMsiexec(const std::string& command_line);

// MSI.DLL's answers, also callable directly.
inline constexpr int INSTALLSTATE_UNKNOWN = -1, INSTALLSTATE_ABSENT = 2, INSTALLSTATE_LOCAL = 3,
                     INSTALLSTATE_SOURCE = 4, INSTALLSTATE_DEFAULT = 5;
inline constexpr uint32_t ERROR_SUCCESS = 0, ERROR_NO_MORE_ITEMS = 259, ERROR_INVALID_HANDLE = 6,
                          ERROR_BAD_QUERY_SYNTAX = 1615, ERROR_OPEN_FAILED = 110,
                          ERROR_UNKNOWN_PRODUCT = 1605, ERROR_UNKNOWN_PROPERTY = 1608,
                          ERROR_MORE_DATA = 234, ERROR_INVALID_PARAMETER = 87;
using MSIHANDLE = uint32_t;
// The functions as MSI.DLL exports them (ANSI and wide forms where setup programs use both).
uint32_t MsiOpenDatabaseA(const char* path, const char* persist, MSIHANDLE* database);
uint32_t MsiOpenDatabaseW(const char16_t* path, const char16_t* persist, MSIHANDLE* database);
uint32_t MsiCloseHandle(MSIHANDLE handle);
uint32_t MsiGetSummaryInformationA(MSIHANDLE database, const char* path, uint32_t update_count, MSIHANDLE* summary);
uint32_t MsiGetSummaryInformationW(MSIHANDLE database, const char16_t* path, uint32_t update_count, MSIHANDLE* summary);
uint32_t MsiSummaryInfoGetPropertyA(MSIHANDLE summary, uint32_t property, uint32_t* type, int32_t* value,
                                    void* filetime, char* buffer, uint32_t* size);
uint32_t MsiDatabaseOpenViewA(MSIHANDLE database, const char* query, MSIHANDLE* view);
uint32_t MsiViewExecute(MSIHANDLE view, MSIHANDLE record);
uint32_t MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);
uint32_t MsiRecordGetStringA(MSIHANDLE record, uint32_t field, char* buffer, uint32_t* size);
int MsiQueryProductStateA(const char* product);
uint32_t MsiGetProductInfoA(const char* product, const char* property, char* buffer, uint32_t* size);
int MsiQueryFeatureStateA(const char* product, const char* feature);
int MsiGetComponentPathA(const char* product, const char* component, char* buffer, uint32_t* size);
struct DLLVERSIONINFO {
  uint32_t cbSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformID;
};
static_assert(sizeof(DLLVERSIONINFO) == 20);
int32_t DllGetVersion(DLLVERSIONINFO* info);

}  // namespace platform::msi
