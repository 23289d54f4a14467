// oumunin: installs (-I) or uninstalls (-U) the system on the machine that QUILLON_MACHINE
// names, from the folder that holds ouminst.dll (-D:FOLDER); its message box shows in the
// terminal.
#include "platform/machine/programs.h"

int main(int argc, char** argv) { return platform::machine::ProgramMain("oumunin", argc, argv); }
