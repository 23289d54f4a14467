// The machine's programs in one table: each program's entry runs the same way whether the
// program booted a machine of its own for one command or runs as a process of a running machine
// (`quillon-machine start`), so a program is one binary either way.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/machine/machine_file.h"
#include "platform/ntscsi/drive_hooks.h"

namespace platform::machine {

// Where a program's entry runs.
struct ProgramIo {
  int in = 0, out = 1, err = 2;  // its standard input, output and error
  // True when the program booted the machine for this one command: its entry starts the
  // session on the drives it names. False in a running machine, whose drives are in use already
  // and which has made the drives the command names the mounted ones.
  bool own_machine = true;
};

using ProgramEntry = int (*)(int argc, char** argv, const ProgramIo& io);

struct Program {
  const char* name;
  ProgramEntry entry;
};

// The program of that name ("oum", "winsh", "oumunin"), or null.
const Program* FindProgram(std::string_view name);

// A program's main: runs `name` with the command line on the running machine when one runs
// (and QUILLON_NO_ATTACH=1 is not set), else boots the machine for this one command, runs it
// and shuts the machine down. Answers the Linux exit status of the program's 32-bit exit code.
int ProgramMain(const char* name, int argc, char** argv);

// Points the Win32 stand-in's Windows and system folders into the machine's folder.
void SetMachineFolders(const MachineConfig& config);

// Runs the system's installer (its setup entry with `setup_flags`, the installer's SETUP_*
// flags) from the build's product folder, which it writes into the machine's folder first, with
// no client folder. A new machine gets the system this way at its first start.
void InstallSystem(const MachineConfig& config, uint32_t setup_flags);

// Has the boot start the drivers that the machine's registry names (installing the system first
// on a new machine whose machine file does not say System=None). On Windows 9x the boot starts
// the system's VxDs with the file system instead, over the drives in `attached` (the list the
// storage hooks fill).
void UseInstalledSystem(const MachineConfig& config, BootOptions* options,
                        std::shared_ptr<ntscsi::AttachedDrives> attached);

}  // namespace platform::machine
