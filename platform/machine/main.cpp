// quillon-machine: boots the machine that QUILLON_MACHINE names (or the default machine) and
// reports on it.
//
//   quillon-machine status    personality, folder, drives and loaded drivers
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console/system.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/storage_stack.h"
#include "platform/storage/open_drive.h"

namespace {

using platform::machine::DriverCatalog;
using platform::machine::Machine;
using platform::machine::MachineConfig;

int Usage() {
  std::fprintf(stderr, "usage: quillon-machine status\n");
  return 2;
}

int Status() {
  MachineConfig config;
  std::string error;
  if (!platform::machine::LoadMachineConfig(&config, &error)) {
    std::fprintf(stderr, "quillon-machine: %s\n", error.c_str());
    return 1;
  }
  DriverCatalog catalog = console::SystemCatalog(config.personality);
  // The drives: emulated recorders (their media created blank when missing) or real drives,
  // each a SCSI target behind the storage port driver (numbered in the machine file's order),
  // as every program of the machine has them; the targets are kept here to describe them.
  std::vector<std::unique_ptr<platform::storage::ScsiTarget>> drives;
  std::vector<platform::nt::DeviceObject*> units;
  platform::machine::BootOptions options;
  options.drives.attach = [&](const platform::DriveConfig& drive_config, std::string* why) {
    using platform::ntscsi::StoragePort;
    if (units.empty() && StoragePort::Load() != platform::nt::STATUS_SUCCESS) {
      *why = "the storage port driver cannot be loaded";
      return false;
    }
    platform::storage::OpenedDrive opened = platform::storage::OpenDrive(drive_config);
    if (!opened) {
      *why = opened.error;
      return false;
    }
    StoragePort::Unit unit;
    unit.target = opened.target.get();
    unit.target_id = static_cast<uint8_t>(drives.size());
    unit.bus_type = platform::ntscsi::kBusAtapi;
    unit.device_type = drive_config.kind == "tape" ? 1 : 5;
    platform::nt::DeviceObject* device = StoragePort::AddUnit(unit);
    if (!device) {
      *why = "the drive's device cannot be made";
      return false;
    }
    drives.push_back(std::move(opened.target));
    units.push_back(device);
    return true;
  };
  options.drives.detach_all = [&] {
    for (auto it = units.rbegin(); it != units.rend(); ++it)
      platform::ntscsi::StoragePort::RemoveUnit(*it);
    if (!units.empty()) platform::ntscsi::StoragePort::Unload();
    units.clear();
    drives.clear();
  };
  auto machine = Machine::Boot(config, catalog, options, &error);
  if (!machine) {
    std::fprintf(stderr, "quillon-machine: %s\n", error.c_str());
    return 1;
  }
  auto v = machine->kernel().version();
  std::printf("Machine: %s\n", config.source.empty() ? "default" : config.source.c_str());
  std::printf("Personality: %s (version %u.%u, build %u)\n",
              platform::machine::PersonalityName(config.personality), v.major, v.minor, v.build);
  std::printf("Folder: %s\n", config.folder.c_str());
  for (size_t i = 0; i < config.drives.size(); ++i) {
    const platform::DriveConfig& d = config.drives[i];
    std::printf("Drive %c: %s", d.letter, d.kind.c_str());
    if (!d.device.empty()) {
      std::printf(", device %s", d.device.c_str());
    } else {
      std::printf(", image %s", d.image.c_str());
      if (d.blocks) std::printf(", %llu blocks when blank", static_cast<unsigned long long>(d.blocks));
    }
    if (!d.vendor.empty() || !d.product.empty() || !d.revision.empty())
      std::printf(", \"%s\" \"%s\" \"%s\"", d.vendor.c_str(), d.product.c_str(), d.revision.c_str());
    if (i < drives.size())
      std::printf("; attached as %s\n", drives[i]->Describe().c_str());
    else
      std::printf(" (not attached)\n");
  }
  if (machine->drivers().empty()) std::printf("Drivers: none\n");
  for (const auto& d : machine->drivers()) {
    if (platform::nt::NT_SUCCESS(d.status))
      std::printf("Driver %s: loaded\n", d.service.c_str());
    else
      std::printf("Driver %s: failed to load (status 0x%08X)\n", d.service.c_str(),
                  static_cast<unsigned>(d.status));
  }
  if (!machine->Shutdown(&error)) {
    std::fprintf(stderr, "quillon-machine: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  std::string command = argv[1];
  for (char& c : command)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (command == "status") return Status();
  return Usage();
}
