// MsiLibrary: what the setup steps need of the Windows Installer, without linking it. MSI.DLL is
// loaded by name when first needed (it may be missing, or be replaced by the runtime's
// installation), each function is looked up by name when used, and the library is unloaded
// before the runtime is installed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/system.h"

namespace setup {

struct MsiDllVersion {
  uint32_t size = 20, major = 0, minor = 0, build = 0, platform = 0;
};

class MsiLibrary {
 public:
  ~MsiLibrary();
  bool LoadMsi();
  bool UnloadMsi();
  // Reads the package's identity; a null path reopens the remembered one.
  bool OpenPackage(const char* path);
  // Internal error module 15, 0x8004006C before a successful OpenPackage.
  const std::string& GetProductCode() const;
  const std::string& GetShortProductName() const;
  const std::string& GetProductName() const;
  const std::string& GetProductVersion() const;
  bool IsProductInstalled(const std::string& product_code);
  bool IsPackageProductInstalled();
  bool IsPackageChanged();
  bool IsFeatureRunFromSource(const std::string& feature);
  // The component's installed path, or null.
  const char* GetComponentPath(const std::string& component);
  bool GetMsiDllVersion(MsiDllVersion* version);
  bool GetPackageProperty(uint32_t database, const std::string& name, std::string* text);

 private:
  platform::win32::FARPROC Function(const char* name);
  const std::string& Checked(const std::string& value) const;
  // The package code (summary property 9) of the package; `module` names the caller's errors.
  std::string ReadPackageCode(uint16_t module, bool log_summary_failure);
  bool OpenDatabase(uint32_t* database, uint32_t* summary);

  platform::win32::HMODULE module_ = nullptr;
  std::string path_;
  std::string product_code_, short_name_, product_name_, product_version_;
  bool opened_ = false;
  char component_path_[platform::win32::MAX_PATH] = {};
};

}  // namespace setup
