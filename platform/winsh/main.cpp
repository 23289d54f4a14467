// winsh: runs one command through the Win32 calls on the machine that QUILLON_MACHINE names (or
// the default machine), with vynnifs serving the drive letters: on the running machine when one
// runs, else on a machine it boots for the command and shuts down afterwards, so that the
// machine's media keep what the command did.
#include <cstdio>

#include "platform/machine/programs.h"
#include "platform/winsh/shell.h"

int main(int argc, char** argv) {
  if (platform::winsh::AsksForUsage(argc, argv)) return platform::winsh::RunCommand(argc, argv, stdout, stderr);
  return platform::machine::ProgramMain("winsh", argc, argv);
}
