// The ordered list of everything the system puts on a machine, walked the same way for install
// and uninstall: each step is one engine operation that installs with STEP_INSTALL and removes
// otherwise. Which steps run depends on the engine's Windows kind and the setup flags' groups.
#pragma once

#include <cstdint>

#include "install/engine.h"

namespace install {

// Setup flags.
inline constexpr uint32_t SETUP_INSTALL = 0x01;
inline constexpr uint32_t SETUP_UNINSTALL = 0x02;
inline constexpr uint32_t SETUP_TAPE = 0x04;
inline constexpr uint32_t SETUP_DIAGNOSTICS = 0x10;
inline constexpr uint32_t SETUP_FORCEUPGRADE = 0x20;

// Setup results.
inline constexpr uint32_t SETUP_FAILED = 0x01;
inline constexpr uint32_t SETUP_ALREADY_INSTALLED = 0x02;
inline constexpr uint32_t SETUP_NEWER_INSTALLED = 0x04;
inline constexpr uint32_t SETUP_ALREADY_UNINSTALLED = 0x08;
inline constexpr uint32_t SETUP_BAD_TARGET = 0x20;
inline constexpr uint32_t SETUP_UPGRADED = 0x40;
inline constexpr uint32_t SETUP_OTHER_CLIENTS = 0x80;

inline constexpr char kOumIni[] = "oum\\oum.ini";
inline constexpr char kCdromClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E965-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kDiskClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kTapeClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{6D807884-7D21-11CF-801C-08002BE10318}";
inline constexpr char kAutoRunPolicyKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
// Where the tape group keeps the autorun policy words it found, to give them back at uninstall.
inline constexpr char kSavedPolicyKey[] = "SOFTWARE\\Vantorix\\Pellory\\Saved";

// 1 when the engine counted an error, else 0.
uint32_t RunInstallSteps(DriverInstaller* engine, uint32_t flags, const char* client_folder);

}  // namespace install
