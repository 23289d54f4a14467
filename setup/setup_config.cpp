// The setup data record.
#include "setup/setup_config.h"

#include "setup/ini_file.h"
#include "setup/setup_log.h"
#include "setup/setup_utils.h"

namespace setup {

namespace {

// Indexed by ValueKey, so the order must follow the enum: k9xMsiInstallerDigest is 11 and finds
// "9xMsiInstallerSHA256". The asserts below compare only the counts; two swapped names would still
// compile and load into each other's slots.
constexpr const char* kValueNames[] = {"PackageName", "CheckRegKey", "Platforms", "NestedInstall",
                                       "MsiVersion", "AllowNTServer", "AllowWin64", "AllowWinServer2k3",
                                       "AllowWinXPHome", "9xMsiInstaller", "NTMsiInstaller",
                                       "9xMsiInstallerSHA256", "NTMsiInstallerSHA256"};
// Section names indexed by ListKey, under the same ordering rule.
constexpr const char* kListNames[] = {"ProductFeatures", "PreviousVersionUninstall", "ShutdownApplication",
                                      "IncompatibleAppExit", "IncompatibleAppUninstall", "LaunchApplications",
                                      "NestedInstaller", "Languages", "PreInstallCommands", "PostInstallCommands"};
static_assert(std::size(kValueNames) == SetupConfig::kValueCount);
static_assert(std::size(kListNames) == SetupConfig::kListCount);

}  // namespace

const char* SetupConfig::ValueName(ValueKey key) { return kValueNames[key]; }
const char* SetupConfig::ListName(ListKey key) { return kListNames[key]; }

void SetupConfig::CheckLoaded() const {
  if (!loaded_) ReportInternalError(24, 0x80070005, nullptr);
}

const std::string& SetupConfig::Value(ValueKey key) const {
  CheckLoaded();
  return values_[key];
}

const std::vector<std::string>& SetupConfig::List(ListKey key) const {
  CheckLoaded();
  return lists_[key];
}

void SetupConfig::Reset() {
  // Load starts with this reset, so a load that ends in an internal error leaves the record
  // unloaded, and nothing of an earlier file can be read through Value or List.
  loaded_ = false;
  folder_.clear();
  for (std::string& v : values_) v.clear();
  for (auto& l : lists_) l.clear();
}

int SetupConfig::Load(const std::string& folder, const std::string& file_name) {
  Reset();
  folder_ = folder;
  // No separator is added: the folder must bring its own, as in "D:\disk\" + "SETUP.INI".
  std::string path = folder + file_name;
  LogLine("Loading setup data file: " + path);
  CIniFile ini;
  try {
    ini.Load(path);
  } catch (const CQzIniFileException& e) {
    LogLine(e.message);
    ReportInternalError(1, e.code, nullptr);
  }
  IniSection* info = nullptr;
  // The code below relies on ReportInternalError not returning: info would still be null in the
  // loop.
  if (!ini.GetSection("ProductInformation", &info)) ReportInternalError(1, 0x80040065, nullptr);
  for (int k = 0; k < kValueCount; ++k) {
    std::string value;
    // An absent optional key leaves an empty string, which readers cannot tell from a key with
    // blank text. PackageName must be present, but its text is not checked here.
    if (info->GetValue(kValueNames[k], &value)) {
      values_[k] = TrimBlanks(value);
    } else if (k == kPackageName) {
      ReportInternalError(1, 0x80040066, nullptr);
    }
  }
  for (int l = 0; l < kListCount; ++l) {
    IniSection* section = nullptr;
    if (!ini.GetSection(kListNames[l], &section)) {
      if (l == kProductFeatures) ReportInternalError(1, 0x80040065, nullptr);
      // A missing optional section simply means an empty list. ProductFeatures must exist, though
      // it may hold no items.
      continue;
    }
    IniCollection<IniLine>* lines = section->GetLines();
    if (!lines) ReportInternalError(16, 0x80040067, nullptr);
    IniEnumerator<IniLine>* e = lines->CreateEnumerator();
    if (!e) ReportInternalError(16, 0x80040068, nullptr);
    if (!e->HasList()) {
      // Released first because the report does not come back to do it.
      e->Release();
      ReportInternalError(16, 0x80040069, nullptr);
    }
    IniLine* line = nullptr;
    while (e->Next(1, &line) == 1) {
      // A key line gives the text after its first "="; any other line gives itself.
      std::string item = TrimBlanks(line->value);
      // The item is already a copy of its own, so the line can be released before the item is
      // tested and stored.
      line->Release();
      // Blank items are dropped; file order and duplicates are kept.
      if (!item.empty()) lists_[l].push_back(item);
    }
    e->Release();
  }
  // Set last, so the accessors answer only once every value and list has been read.
  loaded_ = true;
  return 1;
}

}  // namespace setup
