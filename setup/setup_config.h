// SetupConfig: what the setup data file (SETUP.INI beside SETUP.EXE) says about the product:
// single values of [ProductInformation] and item lists, each from a section of its own. Every
// accessor refuses to answer (an internal error) before a load has finished.
#pragma once

#include <string>
#include <vector>

namespace setup {

class SetupConfig {
 public:
  // Loads "<folder><file name>"; 1, or an internal error is raised (module 1 or 16).
  int Load(const std::string& folder, const std::string& file_name);
  void Reset();
  bool loaded() const { return loaded_; }
  const std::string& setup_folder() const { return folder_; }

  // [ProductInformation]
  const std::string& PackageName() const { return Value(kPackageName); }
  const std::string& CheckRegKey() const { return Value(kCheckRegKey); }
  const std::string& Platforms() const { return Value(kPlatforms); }
  const std::string& NestedInstall() const { return Value(kNestedInstall); }
  const std::string& MsiVersion() const { return Value(kMsiVersion); }
  const std::string& AllowNTServer() const { return Value(kAllowNTServer); }
  const std::string& AllowWin64() const { return Value(kAllowWin64); }
  const std::string& AllowWinServer2k3() const { return Value(kAllowWinServer2k3); }
  const std::string& AllowWinXPHome() const { return Value(kAllowWinXPHome); }
  const std::string& MsiInstaller9x() const { return Value(k9xMsiInstaller); }
  const std::string& MsiInstallerNT() const { return Value(kNTMsiInstaller); }
  // The SHA-256 digest (hex) a downloaded runtime installer must have; without one a download
  // is never run.
  const std::string& MsiInstallerDigest9x() const { return Value(k9xMsiInstallerDigest); }
  const std::string& MsiInstallerDigestNT() const { return Value(kNTMsiInstallerDigest); }

  // Item lists.
  const std::vector<std::string>& ProductFeatures() const { return List(kProductFeatures); }
  const std::vector<std::string>& PreviousVersionUninstall() const { return List(kPreviousVersionUninstall); }
  const std::vector<std::string>& ShutdownApplication() const { return List(kShutdownApplication); }
  const std::vector<std::string>& IncompatibleAppExit() const { return List(kIncompatibleAppExit); }
  const std::vector<std::string>& IncompatibleAppUninstall() const { return List(kIncompatibleAppUninstall); }
  const std::vector<std::string>& LaunchApplications() const { return List(kLaunchApplications); }
  const std::vector<std::string>& NestedInstaller() const { return List(kNestedInstaller); }
  const std::vector<std::string>& Languages() const { return List(kLanguages); }
  const std::vector<std::string>& PreInstallCommands() const { return List(kPreInstallCommands); }
  const std::vector<std::string>& PostInstallCommands() const { return List(kPostInstallCommands); }

  // The keys and lists in the file's order.
  enum ValueKey {
    kPackageName, kCheckRegKey, kPlatforms, kNestedInstall, kMsiVersion, kAllowNTServer, kAllowWin64,
    kAllowWinServer2k3, kAllowWinXPHome, k9xMsiInstaller, kNTMsiInstaller,
    k9xMsiInstallerDigest, kNTMsiInstallerDigest, kValueCount
  };
  enum ListKey {
    kProductFeatures, kPreviousVersionUninstall, kShutdownApplication, kIncompatibleAppExit,
    kIncompatibleAppUninstall, kLaunchApplications, kNestedInstaller, kLanguages, kPreInstallCommands,
    kPostInstallCommands, kListCount
  };
  static const char* ValueName(ValueKey key);
  static const char* ListName(ListKey key);
  const std::string& Value(ValueKey key) const;
  const std::vector<std::string>& List(ListKey key) const;

 private:
  void CheckLoaded() const;

  bool loaded_ = false;
  std::string folder_;
  std::string values_[kValueCount];
  std::vector<std::string> lists_[kListCount];
};

}  // namespace setup
