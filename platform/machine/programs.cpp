// The table of the machine's programs and the main they share.
#include "platform/machine/programs.h"

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "console/console.h"
#include "console/system.h"
#include "frontends/win9x/builds.h"
#include "frontends/win9x/system.h"
#include "install/ouminst.h"
#include "install/oumunin.h"
#include "install/product.h"
#include "install/steps.h"
#include "platform/core/exit_status.h"
#include "platform/machine/machine.h"
#include "platform/machine/running.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/win32/deliverables.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/system.h"
#include "platform/msi/msi.h"
#include "platform/shell/shell_link.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"
#include "setup/setup_utils.h"
#include "setup/setup_worker.h"
#include "platform/winsh/shell.h"

namespace platform::machine {

namespace {

// A stream over a copy of the descriptor `fd` (the copy closes with the stream).
struct FdStreams {
  explicit FdStreams(const ProgramIo& io)
      : out_buf(::dup(io.out), std::ios::out), in_buf(::dup(io.in), std::ios::in),
        err_buf(::dup(io.err), std::ios::out), out(&out_buf), in(&in_buf), err(&err_buf) {}
  __gnu_cxx::stdio_filebuf<char> out_buf, in_buf, err_buf;
  std::ostream out;
  std::istream in;
  std::ostream err;
};

int OumEntry(int argc, char** argv, const ProgramIo& io) {
  // The drive words of the command line name the drives to mount.
  if (io.own_machine) console::StartSession(console::DriveLettersIn(argc - 1, argv + 1));
  console::SetTerminal(::isatty(io.out) != 0);
  if (io.own_machine) return console::RunProgram(argc, argv);
  FdStreams streams(io);
  console::SetStreams(&streams.out, &streams.in, &streams.err);
  const int code = console::RunProgram(argc, argv);
  streams.out.flush();
  streams.err.flush();
  console::SetStreams(nullptr, nullptr, nullptr);
  return code;
}

int WinshEntry(int argc, char** argv, const ProgramIo& io) {
  if (io.own_machine) {
    // The drives the command's paths name are the ones to mount.
    const std::string targets = console::DriveLettersIn(argc - 1, argv + 1);
    console::StartSession(targets);
    winsh::MountMachineDrives(targets);
    int code = winsh::RunCommand(argc, argv, stdout, stderr);
    std::fflush(stdout);
    win32::CloseAllHandles();
    // Data the medium did not take are lost: the command does not end as if they were written.
    for (const auto& f : winsh::UnmountMachineDrives()) {
      std::fprintf(stderr, "winsh: the changes on %c: could not all be written (error %d)\n", f.letter,
                   static_cast<int>(f.result));
      if (code == 0) code = 1;
    }
    return code;
  }
  std::FILE* out = ::fdopen(::dup(io.out), "w");
  std::FILE* err = ::fdopen(::dup(io.err), "w");
  if (!out || !err) {
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    return 1;
  }
  const int code = winsh::RunCommand(argc, argv, out, err);
  std::fclose(out);
  std::fclose(err);
  return code;
}

// The launcher's message box shows in the program's terminal.
int OumuninEntry(int argc, char** argv, const ProgramIo& io) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments += ' ';
    const std::string word = argv[i];
    arguments += word.find_first_of(" \t") == std::string::npos ? word : "\"" + word + "\"";
  }
  char path[1024] = {};
  const win32::DWORD n = win32::GetModuleFileNameA(nullptr, path, sizeof path);
  const install::OumuninOutcome outcome = install::RunOumunin(std::string(path, n < sizeof path ? n : 0), arguments);
  if (!outcome.output.empty()) {
    const std::string text = outcome.output + (outcome.output.back() == '\n' ? "" : "\n");
    if (::write(io.out, text.data(), text.size()) < 0) return 255;
  }
  return outcome.exit_code;
}

// The programs a setup run starts on the machine: the Windows Installer, setup itself (its
// temporary copy, a nested setup) and the system's installer, which the product's package runs.
void RegisterSetupPrograms() {
  msi::RegisterWindowsInstaller();
  win32::RegisterProgram("SETUP.EXE", [](const std::string&, const std::string&) { return setup::RunSetupApplication(); });
  win32::RegisterProgram("OUMUNIN.EXE", [](const std::string& line, const std::string&) -> win32::DWORD {
    std::string rest = line, program;
    if (!setup::NextToken(&rest, &program, " ", true)) return 1;
    return static_cast<win32::DWORD>(install::RunOumunin(program, setup::TrimBlanks(rest)).exit_code);
  });
}

// setup: the setup program from its installation source (the folder of the file it was started
// as, so that SETUP.INI and the package lie beside it).
int SetupEntry(int argc, char** argv, const ProgramIo&) {
  RegisterSetupPrograms();
  std::error_code ec;
  win32::SetProgramPath(std::filesystem::absolute(argv[0], ec).string());
  win32::SetCommandLineA(win32::CommandLineFromArguments(argc, argv));
  return static_cast<int>(setup::RunSetupApplication());
}

// logon: the user logs on to the machine: the Startup folder's programs run.
int LogonEntry(int, char**, const ProgramIo&) {
  RegisterSetupPrograms();
  int failed = 0;
  for (uint32_t code : shell::RunStartupPrograms())
    if (code != 0) failed = static_cast<int>(code);
  return failed;
}

constexpr Program kPrograms[] = {
    {"oum", OumEntry},
    {"winsh", WinshEntry},
    {"oumunin", OumuninEntry},
    {"setup", SetupEntry},
    {"logon", LogonEntry},
};

// How often the Windows 9x system asks its CD drives whether their medium changed.
constexpr uint32_t kWin9xMediaPollMs = 500;

// Whether the registry lists `name` as a static VxD (the installer's StaticVxD entry) whose file
// is there, so that Windows 9x loads it at its start.
bool StaticVxdInstalled(const char* name) {
  const std::string key_name = std::string("System\\CurrentControlSet\\Services\\VxD\\") + name;
  win32::HKEY key;
  if (win32::RegOpenKeyExA(win32::HKEY_LOCAL_MACHINE, key_name.c_str(), 0, win32::KEY_READ, &key) !=
      win32::ERROR_SUCCESS)
    return false;
  char path[1024] = {};
  win32::DWORD type = 0, size = sizeof path - 1;
  const bool listed = win32::RegQueryValueExA(key, "StaticVxD", nullptr, &type, reinterpret_cast<uint8_t*>(path),
                                              &size) == win32::ERROR_SUCCESS &&
                      type == win32::REG_SZ;
  win32::RegCloseKey(key);
  return listed && win32::GetFileAttributesA(path) != win32::INVALID_FILE_ATTRIBUTES;
}

}  // namespace

void InstallSystem(const MachineConfig& config, uint32_t setup_flags) {
  const std::string product = config.folder + "/product";
  std::string error;
  if (!install::WriteProductFolder(product, win32::kReleaseVersion, &error)) {
    std::fprintf(stderr, "the system cannot be installed: %s\n", error.c_str());
    return;
  }
  install::RegisterOuminstModule();
  win32::HMODULE library = win32::LoadLibraryA((product + "/ouminst.dll").c_str());
  auto setup = library ? reinterpret_cast<install::OumSetup1Fn>(win32::GetProcAddress(library, "OumSetup1")) : nullptr;
  char report[1000] = {};
  const uint32_t result = setup ? setup(setup_flags, nullptr, nullptr, report, sizeof report) : 1;
  if (library) win32::FreeLibrary(library);
  if (result & install::SETUP_FAILED) std::fprintf(stderr, "the system could not be installed:\n%s", report);
}

void UseInstalledSystem(const MachineConfig& config, BootOptions* options,
                        std::shared_ptr<ntscsi::AttachedDrives> attached) {
  if (config.personality == Personality::kWin9x) {
    options->win9x_system = [attached](Machine& machine, bool first_start, std::vector<std::string>* loaded,
                                       std::string* error) -> std::shared_ptr<void> {
      const MachineConfig& config = machine.config();
      SetMachineFolders(config);
      // A new machine gets the system from its own installer, as on NT: its files, and the
      // formatter and layer VxDs in OUM.INI's [VxdList], which the file system loads.
      if (first_start && config.system_installed) InstallSystem(config, install::SETUP_INSTALL);
      win9x::Win9xBootOptions o;
      o.root = config.folder;  // drive C: is the machine's folder's C
      const auto& drives = config.drives;
      for (size_t i = 0; attached && i < attached->size() && i < drives.size(); ++i)
        o.drives.push_back({(*attached)[i], static_cast<uint8_t>(i), drives[i].letter});
      // The product's buffer pool is a static VxD of the installed system.
      if (StaticVxdInstalled("vynwpool")) o.extra_vxds.push_back(&win9x::VynwpoolDdb());
      // The system polls its CD drives for media changes, as Windows 9x does; the file system's
      // drive monitors see the answers on their way back.
      o.media_poll_ms = kWin9xMediaPollMs;
      // The I/O supervisor loads the file system from its folder, where the installer put it.
      std::error_code ec;
      o.file_system = std::filesystem::is_regular_file(SystemFolder(config) + "/iosubsys/vynwifs.vxd", ec);
      console::BeginSession();
      std::shared_ptr<win9x::Win9xSystem> system = win9x::Win9xSystem::Boot(o, error);
      if (!system) return nullptr;
      *loaded = system->booted();
      // Programs reach the drive letters through IFSMgr while the system runs.
      win32::SetDriveFilesThroughIfs(true);
      return std::shared_ptr<void>(system.get(), [system](void*) mutable {
        // The drives' volumes are written back before the system ends, as at the session's end.
        console::EndSession();
        win32::SetDriveFilesThroughIfs(false);
        system->Shutdown();
        system.reset();
      });
    };
    return;
  }
  options->installed_catalog = [config](Machine&, bool first_start) {
    SetMachineFolders(config);
    if (first_start && config.system_installed) InstallSystem(config, install::SETUP_INSTALL);
    return console::InstalledCatalog(config.personality, WindowsFolder(config));
  };
}

const Program* FindProgram(std::string_view name) {
  for (const Program& p : kPrograms)
    if (name == p.name) return &p;
  return nullptr;
}

int ProgramMain(const char* name, int argc, char** argv) {
  const Program* program = FindProgram(name);
  if (!program) {
    std::fprintf(stderr, "%s: not a program of the machine\n", name);
    return 255;
  }
  MachineConfig config;
  std::string error;
  if (!LoadMachineConfig(&config, &error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 255;
  }
  if (!AttachDisabled()) {
    const int fds[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    uint32_t code = 0;
    std::fflush(stdout);
    switch (RunOnMachine(config.folder, RequestFromProcess("run", name, argc, argv), fds, &code, &error)) {
      case AttachResult::kRan:
        return LinuxExitStatus(code);
      case AttachResult::kFailed:
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return 255;
      case AttachResult::kNotRunning:
        break;  // the program boots a machine of its own
    }
  }
  // Each drive of the machine file becomes a SCSI target behind the storage port driver.
  auto attached = std::make_shared<ntscsi::AttachedDrives>();
  BootOptions options;
  options.drives = ntscsi::StorageDriveHooks({}, attached);
  UseInstalledSystem(config, &options, attached);
  auto machine = Machine::Boot(config, console::SystemCatalog(config.personality), options, &error);
  if (!machine) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 255;
  }
  SetMachineFolders(config);
  int code = program->entry(argc, argv, ProgramIo{});
  std::fflush(stdout);
  if (!machine->Shutdown(&error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 255;
  }
  // Changes the medium did not take by the session's end are lost: the command did not succeed.
  return LinuxExitStatus(static_cast<uint32_t>(console::ReportSessionWriteFailures(name, stderr, code)));
}

void SetMachineFolders(const MachineConfig& config) {
  // The machine's Windows folder lies in its own folder; the system folder is SYSTEM on
  // Windows 9x and SYSTEM32 on NT.
  win32::SetSystemFolders({WindowsFolder(config), SystemFolder(config), config.folder + "/TEMP"});
  // The user's Startup folder and the program files folder lie in the machine's folder too.
  const std::string startup = config.folder + "/Profiles/Start Menu/Programs/Startup";
  std::error_code ec;
  std::filesystem::create_directories(startup, ec);
  win32::SetSpecialFolder(win32::CSIDL_STARTUP, startup);
  win32::SetSpecialFolder(win32::CSIDL_PROGRAM_FILES, config.folder + "/Program Files");
}

}  // namespace platform::machine
