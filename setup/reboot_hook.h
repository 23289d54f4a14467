// The restart resume hook: one shortcut in the user's Startup folder that starts setup again
// after a restart, its description naming the stage to resume at. A hook never replaces a
// shortcut that carries another marker.
#pragma once

#include <string>

#include "platform/win32/system.h"

namespace setup {

namespace w32 = platform::win32;

inline constexpr const char* kResumeShortcutName = "Vantorix Fernwick! Setup.lnk";

// True when the shortcut with this marker now exists because this call made it.
bool HookReboot(w32::HANDLE owner, const std::string& marker, const std::string& program, const std::string& arguments);
// True when a shortcut with exactly this marker existed and was deleted.
bool UnhookReboot(w32::HANDLE owner, const std::string& marker);

// Each false after showing its error box ("Error Code: %04X.%08X").
bool GetStartupFolder(w32::HANDLE owner, std::string* folder);
bool CreateResumeShortcut(w32::HANDLE owner, const std::string& program, const std::string& shortcut,
                          const std::string& arguments, const std::string& marker);
// Buffers may be null; false when the file does not exist.
bool ReadResumeShortcut(w32::HANDLE owner, const std::string& shortcut, std::string* path, std::string* arguments,
                        std::string* description);

}  // namespace setup
