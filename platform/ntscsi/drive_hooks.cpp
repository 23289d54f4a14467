// Machine drive hooks over the storage stack.
#include "platform/ntscsi/drive_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/ntscsi/storage_stack.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/optical_drive.h"

namespace platform::ntscsi {

namespace {

// Opens configured drives, puts them behind the storage port and takes them down again, through
// three closures that share one HookState. The first attach loads the port driver; a successful
// attach appends to `drives`, so a drive's position there is both its SCSI target id and the index
// `ejected` takes. The state owns the drives while the port's units hold plain pointers to them,
// so detach_all removes the units before it releases the drives.
struct Attached {
  std::unique_ptr<storage::ScsiTarget> target;
  nt::DeviceObject* device = nullptr;
};

struct HookState {
  StorageHookOptions options;
  std::shared_ptr<AttachedDrives> attached;
  bool port_loaded = false;
  std::vector<Attached> drives;
};

}  // namespace

machine::DriveHooks StorageDriveHooks(const StorageHookOptions& options,
                                      std::shared_ptr<AttachedDrives> attached) {
  auto state = std::make_shared<HookState>();
  state->options = options;
  state->attached = std::move(attached);
  machine::DriveHooks hooks;
  hooks.attach = [state](const platform::DriveConfig& drive_config, std::string* error) {
    if (!state->port_loaded) {
      if (StoragePort::Load() != nt::STATUS_SUCCESS) {
        *error = "the storage port driver cannot be loaded";
        return false;
      }
      state->port_loaded = true;
    }
    storage::OpenedDrive opened = storage::OpenDrive(drive_config, state->options.timing);
    if (!opened) {
      *error = opened.error;
      return false;
    }
    if (auto* recorder = dynamic_cast<storage::OpticalDrive*>(opened.target.get())) {
      // A program whose drive loses its power stops at once, as it would with the machine's.
      const char letter = drive_config.letter;
      // The letter is captured by value because drive_config is a reference that may end with the
      // attach call.
      recorder->faults().on_cut = [letter] {
        char message[] = "drive X: power cut\n";
        // Index 6 is the X in "drive X".
        message[6] = letter;
        (void)!::write(2, message, sizeof(message) - 1);
        ::kill(::getpid(), SIGKILL);
      };
    }
    StoragePort::Unit unit;
    // The port may talk to a watcher, but ownership and the `attached` list stay with the drive
    // itself.
    unit.target = state->options.front ? state->options.front(opened.target.get()) : opened.target.get();
    unit.target_id = static_cast<uint8_t>(state->drives.size());
    unit.bus_type = kBusAtapi;
    unit.device_type = drive_config.kind == "tape" ? 1 : 5;
    Attached a;
    a.device = StoragePort::AddUnit(unit);
    // Returning here destroys `opened` and its drive; nothing was recorded, so the next attach
    // reuses this target id.
    if (!a.device) {
      *error = "the drive's device cannot be made";
      return false;
    }
    a.target = std::move(opened.target);
    if (state->attached) state->attached->push_back(a.target.get());
    state->drives.push_back(std::move(a));
    return true;
  };
  hooks.ejected = [state](size_t index) {
    if (index >= state->drives.size()) return false;
    // Only the emulated recorders can tell; any other drive is taken to hold what it held.
    auto* recorder = dynamic_cast<storage::OpticalDrive*>(state->drives[index].target.get());
    return recorder != nullptr && recorder->Ejected();
  };
  hooks.detach_all = [state]() {
    // Units go in the reverse of the order they were attached.
    for (auto it = state->drives.rbegin(); it != state->drives.rend(); ++it) StoragePort::RemoveUnit(it->device);
    if (state->attached) state->attached->clear();
    state->drives.clear();
    if (state->port_loaded) StoragePort::Unload();
    // Lets a later attach load the port driver again.
    state->port_loaded = false;
  };
  return hooks;
}

}  // namespace platform::ntscsi
