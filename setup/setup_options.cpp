// The setup program's command-line options.
#include "setup/setup_options.h"

#include <cctype>

#include "setup/setup_log.h"
#include "setup/setup_utils.h"

namespace setup {

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which plain char
// can give for bytes above 0x7F.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Removes one surrounding pair of quotes. A single quote character is left alone, as the size
// check keeps it from counting as both ends.
std::string Unquoted(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// A refused command line relies on this to leave nothing behind, the loaded config and the setup
// folder included. A new field has to be reset here too.
void SetupOptions::ResetOptions() {
  config_.Reset();
  data_file_name_.clear();
  setup_folder_.clear();
  temp_copy_folder_.clear();
  install_mode_ = InstallMode::kNone;
  mode_argument_.clear();
  reinstall_mode_.clear();
  package_.clear();
  advertise_option_ = 0;
  advertise_argument_.clear();
  ui_level_ = UiLevel::kNone;
  log_given_ = false;
  log_letters_.clear();
  log_file_.clear();
  mif_given_ = false;
  mif_file_.clear();
  pass_through_.clear();
  properties_.clear();
  temp_copy_state_ = TempCopyState::kUndecided;
  reboot_seen_ = false;
}

// Needs both the folder and the file name, so the caller sets data_file_name_ first.
void SetupOptions::LoadSetupConfig() {
  if (setup_folder_.empty() || data_file_name_.empty()) ReportInternalError(23, 0x80004003, nullptr);
  config_.Load(setup_folder_, data_file_name_);
}

// Missing text is a plain false, which the switches pass on as a refusal, while text that can't be
// split is an internal error. Quotes stay in the argument, so the command line can be rebuilt as
// it was given.
bool SetupOptions::TakeArgument(std::string* rest, std::string* argument) {
  if (TrimBlanks(*rest).empty()) return false;
  if (!NextToken(rest, argument, " ", false)) ReportInternalError(23, 0x8004006B, nullptr);
  return !argument->empty();
}

// Takes tokens off the front of `rest`, and handlers may take more for their arguments. With
// "my.ini /i a.msi REBOOT=F" the first token picks the data file, /i takes a.msi as its package,
// and REBOOT=F becomes a property.
int SetupOptions::ParseSetupCommandLine(const char* setup_folder, const char* command_text) {
  if (!setup_folder || !*setup_folder || !command_text) ReportInternalError(23, 0x80004003, nullptr);
  setup_folder_ = setup_folder;
  std::string rest = TrimBlanks(command_text);
  if (rest.empty()) {
    data_file_name_ = "SETUP.INI";
    LoadSetupConfig();
    return 1;
  }
  int index = 0;
  while (!TrimBlanks(rest).empty()) {
    std::string token;
    if (!NextToken(&rest, &token, " ", false)) ReportInternalError(23, 0x8004006B, nullptr);
    // Skipped without counting, so the first real token still arrives with index 0 and chooses the
    // data file.
    if (token.empty()) continue;
    if (!HandleToken(token, index, &rest)) {
      ResetOptions();
      return 0;
    }
    ++index;
  }
  return 1;
}

// The data file is settled at index 0, before the token itself is handled. A switch or a
// NAME=VALUE pair there means SETUP.INI and is then processed as usual; another word is the file
// name and is used up by that.
bool SetupOptions::HandleToken(const std::string& token, int index, std::string* rest) {
  if (token[0] == '/') {
    if (index == 0) {
      data_file_name_ = "SETUP.INI";
      LoadSetupConfig();
    }
    return HandleSwitch(token, rest);
  }
  if (index == 0) {
    if (token.find('=') == std::string::npos) {
      // The first word names the setup data file.
      data_file_name_ = Unquoted(token);
      LoadSetupConfig();
      return true;
    }
    data_file_name_ = "SETUP.INI";
    LoadSetupConfig();
  }
  return HandleProperty(token, rest);
}

// Returns false to refuse the whole command line. The numbers compared with `mode` are InstallMode
// values: 4 advertise, 5 administrative, 6 patch. Most modes demand 0, so a second mode switch is
// refused.
bool SetupOptions::HandleSwitch(const std::string& token, std::string* rest) {
  if (token.size() < 2) return false;  // a lone "/"
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(token[1])));
  std::string letters = token.substr(2);
  bool advertised = advertise_option_ != 0;
  int mode = static_cast<int>(install_mode_);
  switch (c) {
    case 'i':
      if (mode != 0 || advertised) return false;
      install_mode_ = InstallMode::kInstall;
      return TakeArgument(rest, &package_);
    case 'f':
      if (mode != 0 || advertised) return false;
      install_mode_ = InstallMode::kRepair;
      // The letters after /f are kept as written: "/fvomus" stores "vomus".
      mode_argument_ = letters;
      return TakeArgument(rest, &package_);
    case 'x':
      if (mode != 0 || advertised) return false;
      install_mode_ = InstallMode::kUninstall;
      return TakeArgument(rest, &package_);
    case 'j':
      // Unlike the other modes this one doesn't check `advertised`, so /g or /t may stand before
      // /j as well as after it.
      if (mode != 0 || mif_given_) return false;
      install_mode_ = InstallMode::kAdvertise;
      mode_argument_ = letters;
      return TakeArgument(rest, &package_);
    case 'a':
      if ((mode != 0 && mode != 6) || advertised) return false;
      // /a and /p combine in either order into kPatchAdministrative. They don't overwrite each
      // other, because /a fills package_ and /p fills mode_argument_.
      install_mode_ = mode == 6 ? InstallMode::kPatchAdministrative : InstallMode::kAdministrative;
      return TakeArgument(rest, &package_);
    case 'p':
      if ((mode != 0 && mode != 5) || advertised || mif_given_) return false;
      install_mode_ = mode == 5 ? InstallMode::kPatchAdministrative : InstallMode::kPatch;
      return TakeArgument(rest, &mode_argument_);
    case 'g':
    case 't':
      if ((mode != 0 && mode != 4) || advertised) return false;
      advertise_option_ = c == 'g' ? 1 : 2;
      return TakeArgument(rest, &advertise_argument_);
    case 'l':
      if (log_given_) return false;
      log_given_ = true;
      log_letters_ = letters;
      return TakeArgument(rest, &log_file_);
    case 'm':
      // /m doesn't go with advertising or patching. /j and /p test mif_given_ for the same reason,
      // so the order of the switches makes no difference.
      if ((mode != 0 && mode != 1 && mode != 2 && mode != 3 && mode != 5) || mif_given_) return false;
      mif_given_ = true;
      return TakeArgument(rest, &mif_file_);
    // May be repeated, and the last one wins. "/q" and "/qn" give the same level, so both are
    // rebuilt as /qn.
    case 'q': {
      std::string l = Lower(letters);
      if (l.empty() || l == "n") ui_level_ = UiLevel::kQuiet;
      else if (l == "n+") ui_level_ = UiLevel::kNonePlus;
      else if (l == "b") ui_level_ = UiLevel::kBasic;
      else if (l == "b+") ui_level_ = UiLevel::kBasicPlus;
      else if (l == "b-") ui_level_ = UiLevel::kBasicMinus;
      else if (l == "f") ui_level_ = UiLevel::kFull;
      else if (l == "r") ui_level_ = UiLevel::kReduced;
      else return false;
      return true;
    }
    case '~':
      // Only one of /~ and /~- is accepted, and only once.
      if (temp_copy_state_ != TempCopyState::kUndecided) return false;
      if (letters.empty()) temp_copy_state_ = TempCopyState::kRunningFromCopy;
      else if (letters == "-") temp_copy_state_ = TempCopyState::kNoCopy;
      else return false;
      return true;
    case '?':
    case 'h':
      // Accepted but not stored, so a rebuilt command line doesn't contain it.
      return true;
    case 'y':
    case 'z':
      return false;
    default:
      // An unknown switch is kept whole. A word after it arrives as its own token and normally
      // joins the same list through HandleProperty, so "/v foo" keeps its order.
      pass_through_.push_back(token);
      return true;
  }
}

// Accepts blanks around the equals sign: "A=1", "A= 1", "A =1" and "A = 1" all store "A=1". Names
// are stored in upper case, values as given.
bool SetupOptions::HandleProperty(const std::string& token, std::string* rest) {
  std::string name, value;
  size_t eq = token.find('=');
  if (eq != std::string::npos) {
    name = Upper(TrimRight(token.substr(0, eq)));
    value = TrimLeft(token.substr(eq + 1));
    // The result is ignored on purpose of the syntax: a name with nothing after it is stored with
    // an empty value, as "A=".
    if (value.empty()) TakeArgument(rest, &value);
    return AddProperty(name, value);
  }
  // A bare word: a property only when the next token begins with "=".
  std::string next;
  if (TrimBlanks(*rest).empty()) {
    pass_through_.push_back(token);
    return true;
  }
  if (!NextToken(rest, &next, " ", false)) ReportInternalError(23, 0x8004006B, nullptr);
  // The token was only a look ahead. It goes back to the front of `rest`, so the main loop handles
  // it next as a switch, property or word of its own.
  if (next.empty() || next[0] != '=') {
    pass_through_.push_back(token);
    *rest = next + " " + *rest;
    return true;
  }
  name = Upper(token);
  value = TrimLeft(next.substr(1));
  if (value.empty()) TakeArgument(rest, &value);
  return AddProperty(name, value);
}

bool SetupOptions::AddProperty(const std::string& name, const std::string& value) {
  // Stored before the checks below; a refusal clears the list anyway through ResetOptions.
  properties_.push_back(name + "=" + value);
  if (name == "REBOOT") {
    if (reboot_seen_) return false;
    reboot_seen_ = true;
    char first = value.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    // Only the first letter counts, in either case, so "Force" and "f" both pass. A quoted empty
    // value is allowed, but a bare "REBOOT=" with nothing after it is refused.
    if (first != 'F' && first != 'S' && first != 'R' && value != "\"\"") return false;
  } else if (name == "REINSTALLMODE") {
    // Accepted only while the mode is unset or install. A repeated REINSTALLMODE replaces the
    // stored mode, while each pair stays in properties_.
    if (install_mode_ != InstallMode::kNone && install_mode_ != InstallMode::kInstall) return false;
    reinstall_mode_ = value;
  }
  return true;
}

// ---- the pieces of command lines

void SetupOptions::AppendInstallMode(std::string* out) const {
  // Every piece starts with its own blank, so the Append results can be joined without separators.
  switch (install_mode_) {
    case InstallMode::kNone: break;
    case InstallMode::kInstall: *out += " /I" + mode_argument_ + " " + package_; break;
    case InstallMode::kRepair: *out += " /f" + mode_argument_ + " " + package_; break;
    case InstallMode::kUninstall: *out += " /x" + mode_argument_ + " " + package_; break;
    case InstallMode::kAdvertise:
      *out += " /j" + mode_argument_ + " " + package_;
      // The /g or /t argument follows the package, and only in advertise mode.
      if (advertise_option_) *out += (advertise_option_ == 1 ? " /g " : " /t ") + advertise_argument_;
      break;
    case InstallMode::kAdministrative: *out += " /a " + package_; break;
    case InstallMode::kPatch: *out += " /p " + mode_argument_; break;
    // /p comes first whichever order was given; parsing it again leads to the same mode.
    case InstallMode::kPatchAdministrative: *out += " /p " + mode_argument_ + " /a " + package_; break;
  }
}

void SetupOptions::AppendUiLevel(std::string* out) const {
  // Indexed by the number of the UiLevel, so the table must keep the order of the enum; kQuiet, 7,
  // is " /qn".
  static const char* const kLevels[] = {"", " /qf", " /qr", " /qb+", " /qb", " /qb-", " /qn+", " /qn"};
  *out += kLevels[static_cast<int>(ui_level_)];
}

void SetupOptions::AppendLogSwitch(std::string* out) const {
  // The letters go back directly behind the switch: "*v" and "a.log" give " /L*v a.log".
  if (log_given_) *out += " /L" + log_letters_ + " " + log_file_;
}

void SetupOptions::AppendMifSwitch(std::string* out) const {
  if (mif_given_) *out += " /m " + mif_file_;
}

void SetupOptions::AppendPassThrough(std::string* out) const {
  for (const std::string& item : pass_through_) *out += " " + item;
}

void SetupOptions::AppendProperties(std::string* out) const {
  for (const std::string& p : properties_) *out += " " + p;
}

void SetupOptions::AppendTempCopySwitch(std::string* out) const {
  // An undecided state adds nothing, which leaves the choice open for the program started with
  // this line.
  if (temp_copy_state_ == TempCopyState::kRunningFromCopy) *out += " /~";
  else if (temp_copy_state_ == TempCopyState::kNoCopy) *out += " /~-";
}

// The folder is joined to SETUP.EXE without a separator, so it has to end in a backslash: "C:\x\"
// gives "C:\x\SETUP.EXE" in quotes.
void SetupOptions::BuildSetupCommandLine(std::string* out) const {
  out->clear();
  if (setup_folder_.empty()) ReportInternalError(23, 0x80004003, nullptr);
  *out = "\"" + setup_folder_ + "SETUP.EXE\"";
  // The data file must come before all other pieces, because HandleToken looks for it only at
  // index 0.
  if (Upper(data_file_name_) != "SETUP.INI") *out += " " + data_file_name_;
  AppendInstallMode(out);
  AppendUiLevel(out);
  AppendLogSwitch(out);
  AppendMifSwitch(out);
  AppendPassThrough(out);
  AppendProperties(out);
  AppendTempCopySwitch(out);
}

}  // namespace setup
