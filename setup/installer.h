// The Installer: the steps that the setup worker runs in its fixed order (platform
// qualification, incompatible and earlier products, the Windows Installer runtime, running
// programs, the product check, pre- and post-install commands, the MSIEXEC run, nested setups,
// the temporary copy across restarts and the programs started at the end). A step that refuses
// shows its catalog message (unless the run is quiet) and ends the run by throwing
// ProcessExitCode with the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/system.h"
#include "setup/msi_library.h"
#include "setup/setup_options.h"

namespace setup {

namespace w32 = platform::win32;

class Installer {
 public:
  Installer(w32::HANDLE owner, w32::HANDLE shutdown_event);

  void SetInstallerOptions(SetupOptions* options);
  SetupOptions* options() const { return options_; }
  MsiLibrary& msi() { return msi_; }
  w32::HANDLE owner() const { return owner_; }
  w32::HANDLE shutdown_event() const { return shutdown_event_; }
  const std::string& source_folder() const { return source_folder_; }
  const std::string& package_folder() const { return package_folder_; }
  // The process of the last program the installer started and left for the worker to await.
  w32::HANDLE TakeProcess();

  bool IsMsiPromptForCdActive();
  bool CheckPlatform();
  void CheckIncompatibleAppExit();
  void MakeTempCopy();
  void UninstallIncompatibleApps();
  bool CheckMsiVersion(bool no_prompt);
  bool CheckPrivileges();
  void InstallMsiRuntime();
  bool RunRuntimeInstaller(const std::string& command);
  void ShutdownApplications();
  bool FindNestedInstall(bool* one_restart);
  void UninstallPreviousVersions(bool suppress);
  bool CheckProductRegKey();
  bool IsSamePackageInstalled();
  bool AnyFeatureRunFromSource();
  void ShowAlreadyInstalled();
  void RunPreInstallCommands();
  void RunPostInstallCommands();
  void RunMainInstall(bool suppress);
  size_t HasPostInstallCommands();
  bool LaunchNestedInstaller();
  bool NestedRebootSuppressed() const;
  void RemoveTempCopy();
  void StartPostInstallApps();
  bool RunUninstallCommand(std::string command, bool suppress);
  void GetPackageShortName(std::string* out);
  bool HasProductSuite(const std::string& text);
  // The package path: the package folder and PackageName with "{lang}" replaced.
  std::string BuildPackagePath() const;
  bool Quiet() const;

  // One item of ShutdownApplication: 1 when no listed window remains (or it is a comment).
  int CloseApplicationEntry(const std::string& item);
  // Asks every matching top-level window to close and waits for it; 1 when all went.
  int CloseApplication(const std::string& class_name, const std::string& title, int32_t time_out, int32_t message,
                       int32_t wparam, int32_t lparam);

 private:
  SetupOptions& Options(uint16_t module) const;
  int Box(uint32_t text, uint32_t caption, uint32_t style, const std::vector<std::string>& tokens = {});
  void RunCommands(const std::vector<std::string>& commands, uint16_t module, bool keep_failures);
  bool DownloadMsiRuntime(std::string* path);
  w32::HANDLE Start(const std::string& command, const char* folder);

  w32::HANDLE owner_;
  w32::HANDLE shutdown_event_;
  SetupOptions* options_ = nullptr;
  std::string source_folder_;
  std::string package_folder_;
  uint32_t platform_id_ = 0;
  MsiLibrary msi_;
  std::string nested_command_;
  w32::HANDLE process_ = nullptr;
};

}  // namespace setup
