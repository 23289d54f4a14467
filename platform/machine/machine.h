// The machine: boots the kernel stand-in for the configured personality, attaches the drives,
// loads the drivers of the catalog in their start order, and shuts everything down cleanly
// (user handles closed, drivers unloaded newest first, registry stored, drives detached).
//
// Programs name their components explicitly: a program builds a DriverCatalog (service name,
// entry point, start type) and hands it to Boot. Drives are attached through DriveHooks, which
// the storage stand-in fills; without hooks the drives are described but not attached.
//
// One program runs a machine at a time: Boot takes the lock file "machine.lock" in the
// machine's folder (flock) and waits for it up to BootOptions::lock_wait_ms on the real clock;
// after that it fails with "The machine in <folder> is busy ...".
//
// The discs in the drives are those of the machine file unless the machine's media file says
// otherwise (platform/machine/media.h): Boot applies it, and Shutdown records the drives whose
// disc a program ejected.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/drive_config.h"
#include "platform/herc/herc.h"
#include "platform/machine/machine_file.h"
#include "platform/machine/media.h"
#include "platform/nt/kernel.h"

namespace platform::machine {

// When a driver starts, as the system's service start types order them. On NT5 the system's
// own services start as: boot, the device driver (the lower filter of the CD-ROM, disk and tape
// classes); system, the runtime library and the CD-ROM class hook; automatic, the device driver
// manager, then the file-system driver with the formatter host, then the I/O layers and the
// formatters (each registers with the host from its entry). Within a start type drivers load
// in the order the catalog lists them.
enum class StartType { kBoot = 0, kSystem = 1, kAutomatic = 2 };

struct CatalogEntry {
  std::string service;
  nt::DriverInitialize entry;
  StartType start;
  std::string image;  // the driver's file (a host path), in use while it is loaded; "" for none
};

class DriverCatalog {
 public:
  // Drivers of one start type load in the order they were added.
  void Add(std::string service, nt::DriverInitialize entry, StartType start, std::string image = "");
  // The entries in load order.
  std::vector<CatalogEntry> LoadOrder() const;
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<CatalogEntry> entries_;
};

struct DriveHooks {
  // Attaches one drive; false (with a message) when it cannot be. Called for every drive before
  // any driver loads, in the machine file's order.
  std::function<bool(const platform::DriveConfig& drive, std::string* error)> attach;
  // Whether the disc of the machine file's `index`-th drive was ejected; asked at shutdown,
  // before the drives detach, so that a disc a program ejected stays out.
  std::function<bool(size_t index)> ejected;
  // Detaches every attached drive; called after the drivers have unloaded.
  std::function<void()> detach_all;
};

class Machine;

struct BootOptions {
  platform::Millis lock_wait_ms = 3000;
  DriveHooks drives;
  // The drivers the machine's registry names, in place of the catalog given to Boot: asked once
  // the kernel and the drives are up, the Windows folder is there and the file operations
  // scheduled for the restart are done, before any driver starts. `first_start` is true when
  // the machine's Windows folder was made by this boot.
  std::function<DriverCatalog(Machine& machine, bool first_start)> installed_catalog;
  // Windows 9x: starts the system's VxDs over the attached drives, in place of any driver
  // catalog, once the Windows folder is there and the restart's file operations are done, and
  // names the VxDs that stayed loaded (the machine's drivers). `first_start` is true when the
  // Windows folder was made by this boot. What it answers (null with a message when the system
  // cannot start) lives until the shutdown, which releases it before the kernel goes down.
  std::function<std::shared_ptr<void>(Machine& machine, bool first_start, std::vector<std::string>* loaded,
                                      std::string* error)>
      win9x_system;
};

// The machine's Windows folder (host path): <folder>/WINDOWS on NT, and on Windows 9x
// <folder>/C/WINDOWS, the folder the VMM's drive C: shows as C:\WINDOWS; its system folder is
// "system32" on NT and "system" on Windows 9x.
std::string WindowsFolder(const MachineConfig& config);
std::string SystemFolder(const MachineConfig& config);
// Makes the Windows folder tree of a new machine, as the personality's Windows installs it:
// NT 5 has the plug-and-play class driver "system32\drivers\classpnp.sys", NT 4 its
// "system32\drivers" without it, Windows 9x "system\vmm32.vxd" and "system\iosubsys". True
// when the tree was made now; false when it was there (or with `error` when it cannot be made).
bool MakeWindowsTree(const MachineConfig& config, std::string* error);

// The kernel version of a personality (NT5: 5.1 build 2600; NT4: 4.0 build 1381).
nt::OsVersion PersonalityVersion(Personality p);

class Machine {
 public:
  // Boots the machine. Answers null with a message when the personality cannot boot (Windows 9x
  // without BootOptions::win9x_system, or when that fails), the
  // folder cannot be made, the machine is busy, the registry cannot be read or a drive cannot
  // be attached. A driver whose entry fails does not stop the boot: its status is recorded.
  static std::unique_ptr<Machine> Boot(const MachineConfig& config, const DriverCatalog& catalog,
                                       const BootOptions& options, std::string* error);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Shuts down; false with a message when the registry could not be stored. Safe to call twice.
  bool Shutdown(std::string* error = nullptr);

  struct DriverState {
    std::string service;
    nt::NTSTATUS status;  // the entry's answer
  };
  const MachineConfig& config() const { return config_; }
  nt::Kernel& kernel() { return *kernel_; }
  const std::vector<DriverState>& drivers() const { return drivers_; }
  bool drives_attached() const { return drives_attached_; }
  // The second display: a monochrome graphics adapter, installed from boot to shutdown. Its
  // picture can be taken at any moment, also after the shutdown (it keeps the last one).
  platform::herc::Adapter& second_screen() { return *second_screen_; }
  bool WriteSecondScreenPng(const std::string& path) const { return second_screen_->WritePng(path); }

 private:
  Machine() = default;

  MachineConfig config_;
  DriveHooks hooks_;
  std::unique_ptr<nt::Kernel> kernel_;
  std::vector<DriverState> drivers_;
  std::vector<std::string> images_in_use_;
  std::shared_ptr<void> win9x_system_;  // the running Windows 9x system
  // Records the discs that a program ejected in the media file.
  bool RecordEjectedMedia(std::string* error);

  bool drives_attached_ = false;
  std::vector<DriveMedium> media_;        // the media file's entries
  std::vector<std::string> file_images_;  // each drive's Image= in the machine file
  int lock_fd_ = -1;
  bool shut_down_ = false;
  std::unique_ptr<platform::herc::Adapter> second_screen_ = std::make_unique<platform::herc::Adapter>();
};

// The machine lock on its own: answers the open lock file, or -1 with the busy message when
// another program holds the lock for longer than `wait_ms` real milliseconds. Closing the
// answer releases the lock.
int TakeMachineLock(const std::string& folder, platform::Millis wait_ms, std::string* error);

// The running machine of the process, or null.
Machine* CurrentMachine();

}  // namespace platform::machine
