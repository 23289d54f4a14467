// oum: the console tool. Boots the machine that QUILLON_MACHINE names (or the default machine)
// in this process, runs one command line through the interpreter and shuts the machine down,
// so the machine's state and media persist between invocations.
#include <cstdio>
#include <iterator>
#include <string>

#include "console/console.h"
#include "console/system.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/win32/system.h"
#include "platform/win32/version_resource.h"

namespace {

constexpr size_t kOum = platform::win32::DeliverableIndex("oum.exe");
static_assert(kOum < std::size(platform::win32::kDeliverables));
// The program's version resource, kept in its file: VERSION and the installer read it there.
[[gnu::used, gnu::section(".qversion")]] constexpr auto kVersionResource =
    platform::win32::EmbeddedVersionResource<kOum>();

}  // namespace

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
  platform::win32::SetSystemFolders(
      {windows,
       windows + (config.personality == platform::machine::Personality::kWin9x ? "/SYSTEM"
                                                                                : "/SYSTEM32"),
       ""});
  console::StartSession();
  int code = console::RunProgram(argc, argv);
  std::fflush(stdout);
  if (!machine->Shutdown(&error)) {
    std::fprintf(stderr, "oum: %s\n", error.c_str());
    return 255;
  }
  // Changes the medium did not take by the session's end are lost: the command did not succeed.
  return console::ReportSessionWriteFailures("oum", stderr, code);
}
