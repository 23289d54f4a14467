// The shared UI library's configuration side: the product's registry settings (with the earlier
// maker's key as a fallback for readers), the scrambled OEM options file "pconfig.dcf" in the
// product folder, and the product INI helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/win32.h"

namespace uilib {

using platform::win32::DWORD;
using platform::win32::HKEY;

inline constexpr const char* kProductKey = "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL";
inline constexpr const char* kEarlierProductKey = "SOFTWARE\\Hollind\\Pellory\\CurrentVersion\\ALL";
inline constexpr const char* kNotificationsKey = "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL\\Notifications";
inline constexpr const char* kExplorerPolicyKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr const char* kOemOptionsFile = "pconfig.dcf";
inline constexpr const char* kNoPconfig = "{ No Pconfig }";

// ---- low-level accessors: true on success

bool ReadUserValue(const char* subkey, const char* name, DWORD* type, void* buffer, DWORD size);
bool ReadMachineValue(const char* subkey, const char* name, DWORD* type, void* buffer, DWORD size);
bool WriteUserValue(const char* subkey, const char* name, DWORD type, const void* data, DWORD size);
bool WriteMachineValue(const char* subkey, const char* name, DWORD type, const void* data, DWORD size);

// ---- product values. Readers leave the output alone when the value is missing under both
// keys; writers write under the product key only.

// "AppPath": the product folder, ending in a backslash.
bool ReadProductFolder(std::string* folder);
// "InstalledUser": the first 4 bytes of the value and whether it is a REG_SZ.
bool ReadInstalledUser(uint32_t* first_bytes, bool* is_text);
bool WriteInstalledUser(const char* user);
bool ReadUserEnabled(int* value);
bool WriteUserEnabled(uint32_t value);
// Missing under the product key: the caller's value is stored there (as 1 or 0) first, then the
// earlier key is read.
bool ReadEnableDrtDm(int* value);
bool WriteEnableDrtDm(bool on);
bool ReadDefaultDrive(char* letter);
bool WriteDefaultDrive(char letter);
bool ReadPnpRebootPrompt(int* value);
bool WritePnpRebootPrompt(uint32_t value);
bool ReadBuildVersion(char* buffer, DWORD size);
bool ReadBuildOem(char* buffer, DWORD size);
bool WriteNoSaveSettings(uint32_t value);

// ---- OEM options file

// The path of the options file: "AppPath" + "pconfig.dcf" (just the name without "AppPath").
std::string OemOptionsPath();
// Reads one value of a scrambled options file: false (and `out` untouched) for a file that is
// missing, empty or above 32768 bytes, a temporary file that cannot be made, or an empty value.
bool ReadOemOption(const std::string& file, const char* section, const char* key, std::string* out);
// The whole descrambled file; null on failure. `size` gets the file's size when given.
std::unique_ptr<char[]> LoadOemOptionsText(const std::string& file, size_t* size);
// A key of the product's options file, section "All" unless given; `out` is emptied first.
bool ReadOemAllOption(const char* key, std::string* out, const char* section = nullptr);
// The product's full name ("FullName", default "{ No Pconfig }"); true when it fits in `size`.
bool ReadProductFullName(char* buffer, size_t size);
// "FullName" and "Name" with their default.
std::string ProductFullName();
std::string ProductName();

class OemFlag {
 public:
  void Init();
  // False when not ready or the value is missing; otherwise `on` = the value begins with "1".
  bool Query(const char* section, const char* key, bool* on) const;

 private:
  std::string path_;
  bool ready_ = false;
};

// The scrambled form the options file is stored in (the installer and tests write it).
std::string ScrambleOemOptions(const std::string& text);

// ---- product INI

bool WriteIniNumber(const char* section, const char* key, long value, const char* file);

}  // namespace uilib
