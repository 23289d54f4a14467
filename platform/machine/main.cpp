// quillon-machine: describes the machine that QUILLON_MACHINE names (or the default machine),
// changes the discs in its drives and writes new machine files (machine_commands.h).
#include <cstdio>

#include "platform/machine/machine_commands.h"

int main(int argc, char** argv) {
  return platform::machine::RunMachineCommand(argc, argv, stdout, stderr);
}
