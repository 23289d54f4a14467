// The commands of quillon-machine, each over the machine that QUILLON_MACHINE names (or the
// default machine):
//
//   status                   the machine, its drives with the disc in each, and its drivers
//   insert X: IMAGE [KIND]   puts the disc IMAGE (KIND when it is new) into drive X:
//   eject X:                 takes the disc out of drive X:; it stays out until one is inserted
//   new FILE X:KIND[:BLOCKS] ...   writes the machine file FILE with these drives
//   help                     the usage (also --help, -h)
//
// Each program boots a machine of its own, so every command here works on the machine's files
// (the machine file, its folder and the media file) and, for status, boots it.
#pragma once

#include <cstdio>

namespace platform::machine {

// Exit codes: 0 done, 1 failed (the reason on `err`), 2 a wrong command line (with the usage).
inline constexpr int kMachineOk = 0;
inline constexpr int kMachineFailed = 1;
inline constexpr int kMachineUsage = 2;

int RunMachineCommand(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace platform::machine
