// winsh: boots the machine that QUILLON_MACHINE names (or the default machine) in this process,
// as oum does, with vynnifs serving the drive letters, runs one command through the Win32
// calls and shuts the machine down, so that the machine's media keep what the command did.
#include <cstdio>
#include <string>

#include "console/system.h"
#include "host/nt5/fs_procs.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/win32/win32.h"
#include "platform/winsh/shell.h"

namespace {

// The system's catalog with the NT 5 file-system driver in the file system's place.
platform::machine::DriverCatalog Catalog() {
  platform::machine::DriverCatalog catalog;
  for (const platform::machine::CatalogEntry& e : console::SystemCatalog().LoadOrder())
    catalog.Add(e.service, e.service == "vynnifs" ? host::nt5::DriverEntry : e.entry, e.start);
  return catalog;
}

}  // namespace

int main(int argc, char** argv) {
  using platform::machine::Machine;
  platform::machine::MachineConfig config;
  std::string error;
  if (!platform::machine::LoadMachineConfig(&config, &error)) {
    std::fprintf(stderr, "winsh: %s\n", error.c_str());
    return 255;
  }
  platform::machine::DriverCatalog catalog = Catalog();
  platform::machine::BootOptions options;
  options.drives = platform::ntscsi::StorageDriveHooks();
  auto machine = Machine::Boot(config, catalog, options, &error);
  if (!machine) {
    std::fprintf(stderr, "winsh: %s\n", error.c_str());
    return 255;
  }
  console::StartSession();
  int code = platform::winsh::RunCommand(argc, argv, stdout, stderr);
  std::fflush(stdout);
  platform::win32::CloseAllHandles();
  if (!machine->Shutdown(&error)) {
    std::fprintf(stderr, "winsh: %s\n", error.c_str());
    return 255;
  }
  return code;
}
