// winsh: boots the machine that QUILLON_MACHINE names (or the default machine) in this process,
// as oum does, with vynnifs serving the drive letters, mounts the media in its drives, runs one
// command through the Win32 calls and shuts the machine down, so that the machine's media keep
// what the command did.
#include <cstdio>
#include <string>

#include "console/system.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"
#include "platform/winsh/shell.h"

int main(int argc, char** argv) {
  using platform::machine::Machine;
  platform::machine::MachineConfig config;
  std::string error;
  if (!platform::machine::LoadMachineConfig(&config, &error)) {
    std::fprintf(stderr, "winsh: %s\n", error.c_str());
    return 255;
  }
  platform::machine::BootOptions options;
  options.drives = platform::ntscsi::StorageDriveHooks();
  auto machine = Machine::Boot(config, console::SystemCatalog(), options, &error);
  if (!machine) {
    std::fprintf(stderr, "winsh: %s\n", error.c_str());
    return 255;
  }
  console::StartSession();
  platform::winsh::MountMachineDrives();
  int code = platform::winsh::RunCommand(argc, argv, stdout, stderr);
  std::fflush(stdout);
  platform::win32::CloseAllHandles();
  // Data the medium did not take are lost: the command does not end as if they were written.
  for (const auto& f : platform::winsh::UnmountMachineDrives()) {
    std::fprintf(stderr, "winsh: the changes on %c: could not all be written (error %d)\n",
                 f.letter, static_cast<int>(f.result));
    if (code == 0) code = 1;
  }
  if (!machine->Shutdown(&error)) {
    std::fprintf(stderr, "winsh: %s\n", error.c_str());
    return 255;
  }
  // Changes the medium did not take by the session's end are lost: the command did not succeed.
  return console::ReportSessionWriteFailures("winsh", stderr, code);
}
