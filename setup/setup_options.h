// SetupOptions: the setup program's options record. It reads the text after the program name
// on the SETUP.EXE command line in the syntax of MSIEXEC (switches such as /i, /f, /q, /L and
// PROPERTY=VALUE pairs), decides which setup data file to load and loads it into the SetupConfig
// it carries, and later gives the installer the pieces of the MSIEXEC command line and of the
// command line that starts SETUP.EXE again. Its own switches are /~ and /~-.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "setup/setup_config.h"

namespace setup {

enum class InstallMode { kNone = 0, kInstall = 1, kRepair = 2, kUninstall = 3, kAdvertise = 4,
                         kAdministrative = 5, kPatch = 6, kPatchAdministrative = 7 };
enum class UiLevel { kNone = 0, kFull = 1, kReduced = 2, kBasicPlus = 3, kBasic = 4, kBasicMinus = 5,
                     kNonePlus = 6, kQuiet = 7 };
enum class TempCopyState { kUndecided = 0, kRunningFromCopy = 1, kNoCopy = 2 };

class SetupOptions {
 public:
  // Stores the folder, parses the text and loads the data file. 1 parsed, 0 refused (every
  // field empty again). A missing folder or text, and an unterminated quote, are internal
  // errors (module 23).
  int ParseSetupCommandLine(const char* setup_folder, const char* command_text);
  // The command line that starts SETUP.EXE again (the quoted program, the data file when it is
  // not SETUP.INI, then every switch and property in the order the Append operations give).
  void BuildSetupCommandLine(std::string* out) const;

  void AppendInstallMode(std::string* out) const;
  void AppendUiLevel(std::string* out) const;
  void AppendLogSwitch(std::string* out) const;
  void AppendMifSwitch(std::string* out) const;
  void AppendPassThrough(std::string* out) const;
  void AppendProperties(std::string* out) const;
  void AppendTempCopySwitch(std::string* out) const;

  SetupConfig& GetConfig() { return config_; }
  const SetupConfig& GetConfig() const { return config_; }
  const std::string& GetSetupFolder() const { return setup_folder_; }
  const std::string& GetTempCopyFolder() const { return temp_copy_folder_; }
  void SetTempCopyFolder(const char* folder) { temp_copy_folder_ = folder ? folder : ""; }
  InstallMode GetInstallMode() const { return install_mode_; }
  UiLevel GetUiLevel() const { return ui_level_; }
  const std::string& GetReinstallMode() const { return reinstall_mode_; }
  const std::string& GetDataFileName() const { return data_file_name_; }
  const std::vector<std::string>& GetProperties() const { return properties_; }
  TempCopyState GetTempCopyState() const { return temp_copy_state_; }
  void SetTempCopyState(TempCopyState state) { temp_copy_state_ = state; }
  const std::string& GetModeArgument() const { return mode_argument_; }
  const std::string& GetPackage() const { return package_; }
  const std::string& GetLogLetters() const { return log_letters_; }
  const std::string& GetLogFile() const { return log_file_; }
  const std::vector<std::string>& GetPassThrough() const { return pass_through_; }

  void ResetOptions();

 private:
  bool HandleToken(const std::string& token, int index, std::string* rest);
  bool HandleSwitch(const std::string& token, std::string* rest);
  bool HandleProperty(const std::string& token, std::string* rest);
  bool AddProperty(const std::string& name, const std::string& value);
  // The next token of the rest (quotes kept); false when missing or empty.
  bool TakeArgument(std::string* rest, std::string* argument);
  void LoadSetupConfig();

  SetupConfig config_;
  std::string data_file_name_;
  std::string setup_folder_;
  std::string temp_copy_folder_;
  InstallMode install_mode_ = InstallMode::kNone;
  std::string mode_argument_;
  std::string reinstall_mode_;
  std::string package_;
  int advertise_option_ = 0;  // 1 /g, 2 /t
  std::string advertise_argument_;
  UiLevel ui_level_ = UiLevel::kNone;
  bool log_given_ = false;
  std::string log_letters_;
  std::string log_file_;
  bool mif_given_ = false;
  std::string mif_file_;
  std::vector<std::string> pass_through_;
  std::vector<std::string> properties_;
  TempCopyState temp_copy_state_ = TempCopyState::kUndecided;
  bool reboot_seen_ = false;
};

}  // namespace setup
