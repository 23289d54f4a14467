// Booting and shutting down the machine, and its lock.
#include "platform/machine/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/machine/media.h"
#include "platform/machine/restart.h"
#include "platform/user/user.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::machine {

namespace {

// Set by Boot once the drives are attached and cleared by Shutdown, so it also limits the process
// to one running machine.
std::atomic<Machine*> g_machine{nullptr};

}  // namespace

// Polls with a non-blocking flock so that the deadline can be kept. The caller owns the descriptor
// it gets.
int TakeMachineLock(const std::string& folder, platform::Millis wait_ms, std::string* error) {
  std::string path = folder + "/machine.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open the machine lock " + path + ": " + std::strerror(errno);
    return -1;
  }
  // The lock wait is about other processes, so it is measured on the real clock.
  platform::RealClock real;
  platform::Millis deadline = real.Now() + wait_ms;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // EWOULDBLOCK means another holder and EINTR a signal, so both are tried again. Other errors
    // would not pass with waiting.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = "cannot lock the machine " + path + ": " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    // Checked after the attempt, so a wait of 0 still tries once. With 120 ms the tries come at
    // about 0, 50, 100 and 150 ms.
    if (real.Now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  *error = "The machine in " + folder + " is busy: another program is running it.";
  return -1;
}

void DriverCatalog::Add(std::string service, nt::DriverInitialize entry, StartType start, std::string image) {
  entries_.push_back(CatalogEntry{std::move(service), entry, start, std::move(image)});
}

std::string WindowsFolder(const MachineConfig& config) {
  return config.folder + (config.personality == Personality::kWin9x ? "/C/WINDOWS" : "/WINDOWS");
}

std::string SystemFolder(const MachineConfig& config) {
  return WindowsFolder(config) + (config.personality == Personality::kWin9x ? "/system" : "/system32");
}

// False has two meanings, told apart by `error`: left alone when the folder was already there,
// filled when making it failed. Boot therefore clears its message first and tests that, not the
// result.
bool MakeWindowsTree(const MachineConfig& config, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(WindowsFolder(config), ec)) return false;
  const std::string system = SystemFolder(config);
  auto put = [&](const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fputs(text, f);
    // The result of closing counts, because buffered text may be written only then.
    return std::fclose(f) == 0;
  };
  bool ok;
  if (config.personality == Personality::kWin9x) {
    // create_directories answers true only when it made something, which holds here because the
    // Windows folder was just found absent.
    ok = fs::create_directories(system + "/iosubsys", ec) && put(system + "/vmm32.vxd", "Windows 9x virtual machine manager\n");
  } else {
    ok = fs::create_directories(system + "/drivers", ec);
    if (ok && config.personality == Personality::kNt5)
      ok = put(system + "/drivers/classpnp.sys", "Windows plug-and-play class driver\n");
  }
  if (!ok && error) *error = "cannot make the Windows folder " + WindowsFolder(config);
  return ok;
}

std::vector<CatalogEntry> DriverCatalog::LoadOrder() const {
  std::vector<CatalogEntry> order = entries_;
  // The sort must be stable to keep the order of adding within a start type: automatic A, boot B,
  // automatic C load as B, A, C.
  std::stable_sort(order.begin(), order.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    return a.start < b.start;
  });
  return order;
}

// platform_id follows the Windows convention: 2 for the NT family, 1 for Windows 9x.
nt::OsVersion PersonalityVersion(Personality p) {
  nt::OsVersion v;
  switch (p) {
    case Personality::kNt5:
      v.major = 5, v.minor = 1, v.build = 2600, v.platform_id = 2;
      break;
    case Personality::kNt4:
      v.major = 4, v.minor = 0, v.build = 1381, v.platform_id = 2;
      break;
    case Personality::kWin9x:
      v.major = 4, v.minor = 10, v.build = 2222, v.platform_id = 1;
      break;
  }
  return v;
}

Machine* CurrentMachine() { return g_machine.load(); }

namespace {
constexpr const char kApiLibrary[] = "VYNWAPI.DLL";
std::string ApiLibraryPath(const MachineConfig& config) { return SystemFolder(config) + "/vynwapi.dll"; }
}  // namespace

// A failure is undone according to how far the boot came. Until g_machine is set, Shutdown does
// nothing and the destructor just closes the lock; after that, failing paths call Shutdown to
// release everything.
std::unique_ptr<Machine> Machine::Boot(const MachineConfig& config, const DriverCatalog& catalog,
                                       const BootOptions& options, std::string* error) {
  std::string why;
  auto fail = [&](const std::string& message) -> std::unique_ptr<Machine> {
    if (error) *error = message;
    return nullptr;
  };
  const bool win9x = config.personality == Personality::kWin9x;
  if (win9x && !options.win9x_system)
    return fail(std::string("the personality ") + PersonalityName(config.personality) +
                " cannot boot without its system");
  // Tested before the lock, because flock also conflicts between two opens in one process: a
  // second boot of the same folder would wait out its time and then blame another program.
  if (g_machine.load()) return fail("a machine is already running in this process");
  std::error_code ec;
  std::filesystem::create_directories(config.folder, ec);
  if (ec) return fail("cannot make the machine folder " + config.folder + ": " + ec.message());

  std::unique_ptr<Machine> m(new Machine);
  m->config_ = config;
  m->hooks_ = options.drives;
  m->shut_down_ = true;  // nothing to undo until the boot is through
  m->lock_fd_ = TakeMachineLock(config.folder, options.lock_wait_ms, &why);
  if (m->lock_fd_ < 0) return fail(why);
  // The discs the drives hold now: what quillon-machine inserted or ejected, and what a program
  // ejected, in place of the machine file's.
  if (!ReadMedia(config.folder, &m->media_, &why)) return fail(why);
  // Taken from `config`, which ApplyMedia below does not change. RecordEjectedMedia needs the
  // images the machine file names.
  for (const platform::DriveConfig& d : config.drives) m->file_images_.push_back(d.image);
  ApplyMedia(m->media_, &m->config_);

  nt::KernelConfig kc;
  kc.registry_file = config.folder + "/registry.txt";
  kc.version = PersonalityVersion(config.personality);
  m->kernel_ = nt::Kernel::Start(kc, &why);
  if (!m->kernel_) return fail("the kernel did not start: " + why);

  if (m->hooks_.attach) {
    for (const platform::DriveConfig& drive : m->config_.drives) {
      if (!m->hooks_.attach(drive, &why)) {
        // Shutdown would still do nothing at this point, so the drives attached so far and the
        // kernel are undone by hand.
        if (m->hooks_.detach_all) m->hooks_.detach_all();
        m->kernel_->Shutdown();
        return fail("drive " + std::string(1, drive.letter) + ": cannot be attached: " + why);
      }
    }
    m->drives_attached_ = true;
  }
  // Published before any system callback or driver entry runs, so that they can find the machine
  // through CurrentMachine.
  g_machine.store(m.get());
  m->shut_down_ = false;
  // Every program of the machine finds the API library in the system folder (and the product's
  // files in its folder beside it), as the programs of an installed system load it.
  platform::user::SetModulePath(kApiLibrary, ApiLibraryPath(config));
  platform::user::LoadModule(kApiLibrary);
  platform::herc::InstallAdapter(m->second_screen_.get());
  if (win9x) {
    why.clear();
    const bool first_start = MakeWindowsTree(config, &why);
    if (why.empty()) {
      CarryOutPendingOperations(config.personality, WindowsFolder(config));
      std::vector<std::string> loaded;
      m->win9x_system_ = options.win9x_system(*m, first_start, &loaded, &why);
      // The callback may fail without a message, so one is supplied. If the folder could not be
      // made, the callback was skipped and the check below catches that too.
      if (!m->win9x_system_ && why.empty()) why = "the Windows 9x system did not start";
      for (const std::string& vxd : loaded) m->drivers_.push_back(DriverState{vxd, nt::STATUS_SUCCESS});
    }
    if (!m->win9x_system_) {
      // Called without an error argument, so `why` keeps the reason the boot failed.
      m->Shutdown();
      return fail(why);
    }
    return m;
  }
  DriverCatalog installed;
  if (options.installed_catalog) {
    // The restart: a new machine gets its Windows folder; what programs scheduled for the
    // restart is done before any driver starts (and holds its file).
    why.clear();
    const bool first_start = MakeWindowsTree(config, &why);
    if (!why.empty()) {
      m->Shutdown();
      return fail(why);
    }
    CarryOutPendingOperations(config.personality, WindowsFolder(config));
    installed = options.installed_catalog(*m, first_start);
  }
  for (const CatalogEntry& e : (options.installed_catalog ? installed : catalog).LoadOrder()) {
    m->drivers_.push_back(DriverState{e.service, m->kernel_->LoadDriver(e.service, e.entry)});
    // Only the file of a driver that loaded is held. The list tells Shutdown which files to
    // release.
    if (!e.image.empty() && nt::NT_SUCCESS(m->drivers_.back().status)) {
      platform::win32::HoldFileInUse(e.image);
      m->images_in_use_.push_back(e.image);
    }
  }
  return m;
}

bool Machine::Shutdown(std::string* error) {
  if (shut_down_) return true;
  // Set before the work, so a repeated call, such as the destructor's, does nothing.
  shut_down_ = true;
  // Programs' handles go first, so that each device sees its cleanup and close while its
  // driver is still there.
  platform::win32::CloseAllHandles();
  win9x_system_.reset();
  // The status is kept until the end, so that the remaining cleanup runs even when the registry
  // was not stored.
  nt::NTSTATUS status = kernel_->Shutdown();
  for (const std::string& image : images_in_use_) platform::win32::ReleaseFileInUse(image);
  images_in_use_.clear();
  bool media_stored = true;
  if (drives_attached_ && hooks_.ejected) media_stored = RecordEjectedMedia(error);
  if (drives_attached_ && hooks_.detach_all) hooks_.detach_all();
  drives_attached_ = false;
  // The adapter is withdrawn only if it is still this machine's, and the module path below
  // likewise, so a later replacement is left in place.
  if (platform::herc::InstalledAdapter() == second_screen_.get()) platform::herc::InstallAdapter(nullptr);
  if (platform::user::GetModuleFileName(kApiLibrary) == ApiLibraryPath(config_))
    platform::user::SetModulePath(kApiLibrary, "");
  g_machine.store(nullptr);
  // When the media file fails as well, this message replaces the earlier one.
  if (!nt::NT_SUCCESS(status) && error)
    *error = "the registry could not be stored in " + config_.folder;
  return nt::NT_SUCCESS(status) && media_stored;
}

bool Machine::RecordEjectedMedia(std::string* error) {
  bool changed = false;
  for (size_t i = 0; i < config_.drives.size(); ++i) {
    platform::DriveConfig& d = config_.drives[i];
    // Skips drives already empty, drives with a device set, and discs still in place. The index is
    // the drive's position in the configuration, which also selects its entry in file_images_.
    if (d.empty || !d.device.empty() || !hooks_.ejected(i)) continue;
    DriveMedium none;
    none.empty = true;
    none.instead_of = file_images_[i];
    SetMedium(&media_, d.letter, none);
    d.empty = true;
    changed = true;
  }
  std::string why;
  // With nothing ejected the media file is not rewritten.
  if (changed && !WriteMedia(config_.folder, media_, &why)) {
    if (error) *error = why;
    return false;
  }
  return true;
}

// The lock is closed after Shutdown, so the next program to get it finds the registry and media
// file already written.
Machine::~Machine() {
  Shutdown();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace platform::machine
