// The commands of quillon-machine, each over the machine that QUILLON_MACHINE names (or the
// default machine):
//
//   status                   the machine, its drives with the disc in each, and its drivers
//   insert X: IMAGE [KIND]   puts the disc IMAGE (KIND when it is new) into drive X:
//   eject X:                 takes the disc out of drive X:; it stays out until one is inserted
//   new FILE X:KIND[:BLOCKS] ...   writes the machine file FILE with these drives
//   help                     the usage (also --help, -h)
//
//   start [--foreground]     boots the machine and keeps it running (server.h)
//   stop                     shuts the running machine down
//   logon                    the user logs on: the Startup folder's programs run (programs.h)
//
// When the machine runs, status, insert and eject are requests to it: status shows what the
// running machine has, and insert and eject change the disc in the drive at once. Otherwise
// they work on the machine's files (the machine file, its folder and the media file) and, for
// status, boot it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"

namespace platform::machine {

// The running machine as its status, insert and eject see it.
struct LiveMachine {
  Machine* machine = nullptr;
  const ntscsi::AttachedDrives* drives = nullptr;  // in the machine file's order
  // Runs `change` while no program uses drive `letter` and its volume is unmounted.
  std::function<bool(char letter, const std::function<bool(std::string*)>& change, std::string* why)> exclusive;
  // One line per program running on the machine.
  std::function<std::vector<std::string>()> programs;
};

// status, insert or eject (args[0]) on the running machine.
int RunLiveCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, LiveMachine& live);

// Exit codes: 0 done, 1 failed (the reason on `err`), 2 a wrong command line (with the usage).
inline constexpr int kMachineOk = 0;
inline constexpr int kMachineFailed = 1;
inline constexpr int kMachineUsage = 2;

int RunMachineCommand(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace platform::machine
