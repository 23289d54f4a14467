// The setup program's flow: the application start decides between a silent run and a run
// under the wait dialog; in both, RunSetupWorker reads the command line and the setup data
// file, selects the language, takes the per-install mutex, finds where to resume after a
// restart, runs the Installer's steps in their fixed order with restart hooks around each stage
// that may restart the machine, and ends with an exit code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/system.h"

namespace setup {

class Installer;

// Exit codes of the run besides 0 and the codes of the programs it starts.
inline constexpr uint32_t kExitBadParameters = 6;
inline constexpr uint32_t kExitSourceIniIncomplete = 13;
inline constexpr uint32_t kExitSetupMissingOnSource = 2;
inline constexpr uint32_t kExitUserDeclined = 1602;
inline constexpr uint32_t kExitFailed = 1603;
// Another setup of the same setup data file runs (ERROR_INSTALL_ALREADY_RUNNING).
inline constexpr uint32_t kExitAlreadyRunning = 1618;
inline constexpr uint32_t kExitPlatform = 1633;
inline constexpr uint32_t kExitNoProgramName = 1639;
inline constexpr uint32_t kExitRestartStarted = 1641;
inline constexpr uint32_t kExitIntermediateRestart = 0x70669;
inline constexpr uint32_t kExitUnexpected = 0x8004FFFF;

inline constexpr uint32_t WM_ENDSETUPDIALOG = 0x401;

struct WaitDialogState;

struct WorkerParameters {
  WaitDialogState* dialog = nullptr;  // null in a silent run
  Installer* installer = nullptr;
};

uint32_t RunSetupWorker(WorkerParameters* parameters);

// The whole program: the process's command line decides silent or wait dialog. The exit code.
uint32_t RunSetupApplication();

// True when the command line asks for a silent run: a word that begins with "/q" (any case)
// but not with "/qf", "/qr" or "/qb".
bool IsSilentCommandLine(const std::string& command_line);

// The wait dialog's window while it shows (0 otherwise).
uintptr_t WaitDialogWindow();

// The restart the run asked for (ExitWindowsEx), if any: tests and the machine read it.
bool RestartWasRequested();
void ResetRestartRequest();

}  // namespace setup
