// quillon-machine: describes the machine that QUILLON_MACHINE names (or the default machine),
// changes the discs in its drives and writes new machine files (machine_commands.h).
#include <cstdio>
#include <cstring>

#include "platform/machine/machine_commands.h"
#include "platform/machine/programs.h"

int main(int argc, char** argv) {
  // The logon is a program of the machine: it boots the installed system like the others.
  if (argc > 1 && std::strcmp(argv[1], "logon") == 0) return platform::machine::ProgramMain("logon", argc - 1, argv + 1);
  return platform::machine::RunMachineCommand(argc, argv, stdout, stderr);
}
