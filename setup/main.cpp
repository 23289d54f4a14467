// setup: prepares the machine that QUILLON_MACHINE names for the product's Windows Installer
// package and runs it (SETUP.INI beside the file it was started as), surviving restarts through
// the Startup folder's resume shortcut.
#include "platform/machine/programs.h"

int main(int argc, char** argv) { return platform::machine::ProgramMain("setup", argc, argv); }
