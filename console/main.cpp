// oum: the console tool. Boots the machine that QUILLON_MACHINE names (or the default machine)
// in this process, runs one command line through the interpreter and shuts the machine down,
// so the machine's state and media persist between invocations.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/system.h"
#include "console/version.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"

int main(int argc, char** argv) {
  using platform::machine::Machine;
  platform::machine::MachineConfig config;
  std::string error;
  if (!platform::machine::LoadMachineConfig(&config, &error)) {
    std::fprintf(stderr, "oum: %s\n", error.c_str());
    return 255;
  }
  platform::machine::DriverCatalog catalog = console::SystemCatalog();
  // Each drive of the machine file becomes a SCSI target behind the storage port driver.
  platform::machine::BootOptions options;
  options.drives = platform::ntscsi::StorageDriveHooks();
  auto machine = Machine::Boot(config, catalog, options, &error);
  if (!machine) {
    std::fprintf(stderr, "oum: %s\n", error.c_str());
    return 255;
  }
  // The machine's Windows folder lies in its own folder; the system folder is SYSTEM on
  // Windows 9x and SYSTEM32 on NT.
  std::string windows = config.folder + "/WINDOWS";
  console::SetVersionDirectories(
      windows, windows + (config.personality == platform::machine::Personality::kWin9x ? "/SYSTEM"
                                                                                       : "/SYSTEM32"));
  // The drive words of the command line name the drives to mount.
  console::StartSession(console::DriveLettersIn(argc - 1, argv + 1));
  console::SetTerminal(::isatty(STDOUT_FILENO) != 0);
  int code = console::RunProgram(argc, argv);
  std::fflush(stdout);
  if (!machine->Shutdown(&error)) {
    std::fprintf(stderr, "oum: %s\n", error.c_str());
    return 255;
  }
  return code;
}
