// The running machine: `quillon-machine start` boots the machine and keeps it running, and the
// programs attach to it (running.h) to run as machine processes.
//
// Each "run" request becomes a machine process: a thread bound to a process id of its own (its
// handles, current folder and console control handlers; the Win32 stand-in's last error is per
// thread), which runs the program's entry from the table of programs with the client's
// standard streams. A program that names drives waits until those drives carry the mounted
// volumes: programs on the mounted drives run side by side (the file system arbitrates between
// them); a program on another drive waits until the ones before it have ended, because the
// device driver serves one open drive at a time. When a program ends its handles close, and the
// volumes of its drives are flushed, so that what it wrote is on the medium when it exits.
#pragma once

#include <cstdio>

#include "platform/machine/machine_file.h"

namespace platform::machine {

// Boots the machine of `config` and serves it until `quillon-machine stop` or SIGTERM. With
// `foreground` it stays in this process and logs to `err`; otherwise it goes to the background
// (its log in the machine folder) once the machine is up, and this process answers whether it
// came up. Exit codes as quillon-machine's.
int StartMachine(const MachineConfig& config, bool foreground, std::FILE* out, std::FILE* err);

}  // namespace platform::machine
