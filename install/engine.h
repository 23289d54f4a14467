// The driver installer's engine: the folders a step names (source, product, Windows, system),
// the Windows kind of the target, single files installed and removed under the version rule,
// files in use replaced or deleted at the next restart, shared reference counts, Windows 9x
// static VxDs and NT services, the registry changes of the step list, and the report with its
// counters. One engine serves one call of the installer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace install {

// State bits.
inline constexpr uint32_t ENGINE_TARGET_VALID = 0x01;
inline constexpr uint32_t ENGINE_REGISTRY = 0x02;
inline constexpr uint32_t ENGINE_NT4 = 0x04;
inline constexpr uint32_t ENGINE_NT5 = 0x08;
inline constexpr uint32_t ENGINE_REGISTRY_SKIPPED = 0x10;

// Roots a step names its folder by.
inline constexpr int ROOT_NONE = 0;
inline constexpr int ROOT_SOURCE = 1;
inline constexpr int ROOT_PRODUCT = 2;
inline constexpr int ROOT_WINDOWS = 3;
inline constexpr int ROOT_SYSTEM = 4;

// Step flags.
inline constexpr uint32_t STEP_SHARED = 0x01;
inline constexpr uint32_t STEP_OPTIONAL = 0x02;
inline constexpr uint32_t STEP_SILENT = 0x04;
inline constexpr uint32_t STEP_USER_HIVE = 0x08;
inline constexpr uint32_t STEP_INSTALL = 0x10;
inline constexpr uint32_t STEP_REMOVE = 0x20;
inline constexpr uint32_t STEP_RESET_COUNT = 0x40;

// Windows kinds.
inline constexpr int KIND_WIN9X = 1;
inline constexpr int KIND_NT4 = 2;
inline constexpr int KIND_NT5 = 3;

inline constexpr size_t kReportLimit = 8000;
inline constexpr size_t kFolderLimit = 300;

inline constexpr char kSharedDllsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
inline constexpr char kVxdKey[] = "SYSTEM\\CurrentControlSet\\Services\\VxD\\";
inline constexpr char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr char kPendingValue[] = "PendingFileRenameOperations";

// "1.04.08a" as 1, 4, 8 and 65 in 16-bit components, highest first; 0 for a file without a
// version.
uint64_t FileVersion64(const std::string& path);

class DriverInstaller {
 public:
  void AddRef() { ++refs_; }
  void Release();
  uint32_t ReservedQuery(uint32_t) { return 0; }

  // A root's folder joined with `name` (a full name stands alone), its extension replaced when
  // `extension` is given.
  std::string BuildPath(int root, const std::string& name, const char* extension = nullptr) const;
  // The same with a folder text in place of a root.
  static std::string JoinPath(const std::string& folder, const std::string& name, const char* extension = nullptr);
  static void SplitPath(const std::string& path, std::string* folder, std::string* name, std::string* extension);
  void SetProductFolder(int root, const std::string& name);
  const std::string& GetSourceFolder() const { return folders_[0]; }
  const std::string& GetProductFolder() const { return folders_[1]; }
  const std::string& GetWindowsFolder() const { return folders_[2]; }
  const std::string& GetSystemFolder() const { return folders_[3]; }

  bool FilePresent(const std::string& path);
  bool CreateRootFolder(int root);

  bool InstallFile(int root, const std::string& name, uint32_t flags);
  bool InstallStaticVxd(int root, const std::string& name, uint32_t flags);
  bool InstallService(int root, const std::string& name, uint32_t start, uint32_t type, const char* group,
                      uint32_t tag, uint32_t flags);
  bool RemoveFile(int root, const std::string& name, uint32_t flags);
  bool RemoveStaticVxd(int root, const std::string& name, uint32_t flags);
  bool RemoveService(int root, const std::string& name, uint32_t flags, bool* kept);

  bool SetRegString(const std::string& key, const char* value_name, const std::string& text, uint32_t flags);
  bool SetRegDword(const std::string& key, const char* value_name, uint32_t value, uint32_t flags);
  bool DeleteRegValue(const std::string& key, const char* value_name, uint32_t flags);
  bool SetRegListItem(const std::string& key, const char* value_name, const std::string& item, bool present,
                      uint32_t flags);
  bool DeleteRegKey(const std::string& key, uint32_t flags);

  bool ApplyFile(int root, const std::string& name, uint32_t flags);
  bool ApplyStaticVxd(int root, const std::string& name, uint32_t flags);
  bool ApplyService(int root, const std::string& name, uint32_t start, uint32_t type, const char* group,
                    uint32_t tag, uint32_t flags, bool* kept);
  bool ApplyRegString(const std::string& key, const char* value_name, const std::string& text, uint32_t flags);
  bool ApplyRegDword(const std::string& key, const char* value_name, uint32_t value, uint32_t flags);
  bool ApplyRegListItem(const std::string& key, const char* value_name, const std::string& item, uint32_t flags);

  size_t GetTextLength() const { return report_.size(); }
  // Copies the report from `offset`, at most `size` bytes (none when `buffer` is null); the
  // count. Announces skipped registry changes first.
  size_t GetText(size_t offset, char* buffer, size_t size);
  void AppendText(const std::string& text);

  int GetWindowsKind() const;
  uint32_t GetErrorCount() const { return errors_; }
  uint32_t GetCopiedCount() const { return copied_; }
  uint32_t state() const { return state_; }

  // Counts a failure the step list meets outside the engine's own operations (a registry
  // change of its own), with its report line.
  void CountError(const std::string& line);

  // Scheduling for the next restart (public for the step list and the tests).
  bool ScheduleDelete(const std::string& path);
  bool ScheduleRename(const std::string& target, const std::string& source);
  bool IsPendingRemoval(const std::string& path);
  void CancelPendingDelete(const std::string& path);
  void CancelPendingReplace(const std::string& path);

 private:
  friend DriverInstaller* CreateInstallerEngine(const char* windows_folder, platform::win32::HMODULE module,
                                                bool* bad_target);
  DriverInstaller() = default;

  platform::win32::HKEY Hive(uint32_t flags) const;
  bool Registry();  // true when registry changes are made; else notes the skip
  bool InstallOneFile(const std::string& target, uint32_t flags, bool* ok);
  bool RemoveOneFile(const std::string& path, uint32_t flags);
  bool SharedDllAddRef(const std::string& path, uint32_t flags);
  bool SharedDllRelease(const std::string& path, uint32_t flags);
  bool InstallWithCompanion(int root, const std::string& name, uint32_t flags, bool* copied);
  bool RemoveWithCompanion(int root, const std::string& name, uint32_t flags, bool* went);
  std::string WinInit() const;
  std::string ShortPath(const std::string& path) const;
  // The pending pairs (source, destination) without their "\??\" prefix, and writing them back.
  std::vector<std::pair<std::string, std::string>> PendingPairs();
  bool WritePendingPairs(const std::vector<std::pair<std::string, std::string>>& pairs);
  bool NamesFile(const std::string& entry, const std::string& path) const;

  int refs_ = 1;
  uint32_t state_ = 0;
  uint32_t copied_ = 0;
  uint32_t errors_ = 0;
  std::string folders_[4];  // source, product, Windows, system
  std::string report_;
};

// A new engine for the Windows folder given (null or empty: the running Windows, whose registry
// the engine then changes) with the source folder of `module`'s file; null when the folder is
// not an existing one (bad_target set).
DriverInstaller* CreateInstallerEngine(const char* windows_folder, platform::win32::HMODULE module,
                                       bool* bad_target);

}  // namespace install
