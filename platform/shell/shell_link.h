// The shell's link object (a shortcut file: a target program, its arguments and a description)
// in its ANSI and Unicode forms, and the logon's run of the Startup folder.
//
// A shortcut file holds: "QLNK", a 32-bit version (1), then the target, the arguments and the
// description, each a 32-bit count of UTF-16 units followed by the units (little-endian).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/system.h"

namespace platform::shell {

using HRESULT = int32_t;

struct ShortcutFields {
  std::u16string path, arguments, description;
};
std::string EncodeShortcut(const ShortcutFields& fields);
// False for bytes that are not a whole shortcut of this form.
bool DecodeShortcut(const std::string& bytes, ShortcutFields* fields);

// The link object. Texts of the ANSI form are converted with the machine's ANSI code page; file
// names are UTF-16 (host files in UTF-8). Each answers S_OK (0) or a failure HRESULT.
class ShellLink {
 public:
  HRESULT SetPath(const char* path);
  HRESULT SetArguments(const char* arguments);
  HRESULT SetDescription(const char* description);
  HRESULT SetPathW(const char16_t* path);
  HRESULT SetArgumentsW(const char16_t* arguments);
  HRESULT SetDescriptionW(const char16_t* description);
  HRESULT GetPath(char* buffer, int size) const;
  HRESULT GetArguments(char* buffer, int size) const;
  HRESULT GetDescription(char* buffer, int size) const;
  // IPersistFile: writes or reads the file.
  HRESULT Save(const char16_t* file, bool remember);
  HRESULT Load(const char16_t* file);
  // Finds the target again: fails when the link was not loaded or saved.
  HRESULT Resolve(platform::win32::HANDLE owner, uint32_t flags);

 private:
  ShortcutFields fields_;
  std::u16string file_;
};

// The programs of the Startup folder (CSIDL_STARTUP) as the logon starts them: each shortcut's
// target and arguments as a command line, in the order of the file names.
std::vector<std::string> StartupCommandLines();
// The logon of the machine's user: starts each Startup program and waits for it; the exit codes
// in the same order (a program that did not start counts its error code). Returns once every
// other program of the machine has ended, those the Startup programs started included.
std::vector<uint32_t> RunStartupPrograms();

}  // namespace platform::shell
