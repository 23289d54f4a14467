// The Installer's steps and the closing of running programs.
#include "setup/installer.h"

#include <sys/stat.h>

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/user/dialog.h"
#include "platform/user/user.h"
#include "setup/ansi_wide_shim.h"
#include "setup/ini_file.h"
#include "setup/language.h"
#include "setup/message_box.h"
#include "setup/qzhttp.h"
#include "setup/sha256.h"
#include "setup/setup_log.h"
#include "setup/setup_utils.h"

namespace setup {

namespace u = platform::user;

namespace {

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for the
// negative values a plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Only an explicit FALSE, NO or 0, in upper or lower case, refuses. An empty or unknown value
// permits, so a setting left out of the setup data bars nothing. Blanks are not trimmed here.
bool Refused(const std::string& value) {
  const std::string v = Upper(value);
  return v == "FALSE" || v == "NO" || v == "0";
}

// True for a folder as well as for a file; RemoveTempCopy relies on that. The path is turned into
// a host path first, because stat is called directly and not through a shim.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(w32::HostFilePath(path.c_str()).c_str(), &st) == 0;
}

// Leaves by exception, so the destructors on the way out still run. Raw handles are not covered by
// that: callers close theirs before they call this.
[[noreturn]] void End(uint32_t code) { throw ProcessExitCode{code}; }

// The module number tells which step failed. The report passes no window because the constructor
// has already handed over the owner.
[[noreturn]] void Internal(uint16_t module, uint32_t hresult) {
  ReportInternalError(module, hresult, nullptr);
  throw InternalError{module, hresult};
}

// The properties as AppendProperties writes them on a command line, so the reboot checks search
// the same text that a started program would get.
std::string JoinedProperties(const SetupOptions& options) {
  std::string text;
  options.AppendProperties(&text);
  return text;
}

// Looks at the one letter after "REBOOT=" and compares with case: "REBOOT=Suppress" matches "S",
// "REBOOT=Force" does not match "SR". Callers therefore either upper-case the text first or pass
// both cases of a letter.
bool HoldsRebootValue(const std::string& text, const char* letters) {
  for (const char* l = letters; *l; ++l)
    if (text.find(std::string("REBOOT=") + *l) != std::string::npos) return true;
  return false;
}

// True when a word of the command line (blank-separated, quotes kept together) begins with
// `prefix`, compared without case: a folder such as "c:\\quick\\" is no switch.
bool HasSwitchWord(const std::string& line, const std::string& prefix) {
  // NextToken consumes its input, so the loop works on a copy. The blank test ends it once nothing
  // but blanks is left. With the prefix "/Q", the word "/qb" matches.
  std::string rest = line, word;
  while (!TrimBlanks(rest).empty() && NextToken(&rest, &word, " ", false))
    if (Upper(word).rfind(Upper(prefix), 0) == 0) return true;
  return false;
}

std::string CurrentLanguageCode() {
  std::string code;
  GetCodeForLangId(GetPackageLanguage(), &code);
  return code;
}

}  // namespace

Installer::Installer(w32::HANDLE owner, w32::HANDLE shutdown_event) : owner_(owner), shutdown_event_(shutdown_event) {
  ReportInternalError(0, 0, owner);  // later error boxes belong to this window
}

// Keeps the pointer, so the options must outlive this object. Both folders are worked out once,
// here. With the source folder "D:\" and the data file "data\setup.ini" the package folder becomes
// "D:\data\"; with plain "setup.ini" it stays "D:\". The parts are simply joined, so the source
// folder has to end in a separator.
void Installer::SetInstallerOptions(SetupOptions* options) {
  options_ = options;
  source_folder_ = options->GetSetupFolder();
  std::string data = options->GetDataFileName();
  const size_t slash = data.find_last_of("\\/");
  package_folder_ = source_folder_ + (slash == std::string::npos ? "" : data.substr(0, slash + 1));
}

// The steps reach their options through here, so a step run before SetInstallerOptions ends with
// an internal error (the pointer HRESULT 0x80004003) under its own module number instead of a null
// access.
SetupOptions& Installer::Options(uint16_t module) const {
  if (!options_) Internal(module, 0x80004003);
  return *options_;
}

// Tells whether a step may ask or must decide alone; many steps end with an exit code where they
// would otherwise show a box. Without options it answers false.
bool Installer::Quiet() const {
  if (!options_) return false;
  const UiLevel l = options_->GetUiLevel();
  return l == UiLevel::kBasicMinus || l == UiLevel::kNonePlus || l == UiLevel::kQuiet;
}

// Hands over the process started by RunRuntimeInstaller, RunMainInstall or LaunchNestedInstaller.
// The caller then owns the handle and must close it; a second call gives null until another
// process is started.
w32::HANDLE Installer::TakeProcess() {
  w32::HANDLE p = process_;
  process_ = nullptr;
  return p;
}

// Each token is one string, the placeholder and its text parted by a comma, such as
// "_PRODUCT_NAME_,Demo". Tokens are replaced in the message but not in the caption. The result is
// the id of the button pressed.
int Installer::Box(uint32_t text, uint32_t caption, uint32_t style, const std::vector<std::string>& tokens) {
  std::string message, title;
  GetCatalogText(text, &message);
  GetCatalogText(caption, &title);
  ReplaceTokens(tokens, &message);
  return SetupMessageBox(owner_, message, title, style);
}

// The thread handle is closed at once, since no step uses it. The process handle passes to the
// caller, who must close it; null means the program did not start.
w32::HANDLE Installer::Start(const std::string& command, const char* folder) {
  w32::PROCESS_INFORMATION info{};
  if (!ShimCreateProcess(command, folder, &info)) return nullptr;
  if (info.hThread) w32::CloseHandle(info.hThread);
  return info.hProcess;
}

// The language token in the package name is replaced at each call, so the path follows the package
// language in force at that moment.
std::string Installer::BuildPackagePath() const {
  return package_folder_ + ReplaceLangToken(Options(0).GetConfig().PackageName(), CurrentLanguageCode());
}

bool Installer::IsMsiPromptForCdActive() {
  LogLine("Checking if __MsiPromptForCD mutex is set");
  // Opens the mutex rather than creating it, so that the check itself does not bring it into
  // being. A null result counts as not set, whatever the reason.
  w32::HANDLE m = w32::OpenMutexA(0x00100000 /* SYNCHRONIZE */, w32::FALSE, "__MsiPromptForCD");
  if (!m) return false;
  w32::CloseHandle(m);
  return true;
}

// ProductSuite holds several strings in a row, each ended by a null, with an empty one at the end.
// The search ignores case and accepts part of a string. A key or value that cannot be read counts
// as not found.
bool Installer::HasProductSuite(const std::string& text) {
  w32::HKEY key;
  if (w32::RegOpenKeyExA(w32::HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions", 0,
                         w32::KEY_READ, &key) != 0)
    return false;
  char data[1024] = {};
  // The two bytes held back stay zero, so strlen stops inside the buffer even when the stored
  // value lacks its final nulls.
  w32::DWORD type = 0, size = sizeof data - 2;
  const bool ok = w32::RegQueryValueExA(key, "ProductSuite", nullptr, &type, reinterpret_cast<uint8_t*>(data), &size) == 0;
  w32::RegCloseKey(key);
  if (!ok) return false;
  const std::string wanted = Upper(text);
  for (const char* s = data; s < data + size && *s; s += std::strlen(s) + 1)
    if (Upper(s).find(wanted) != std::string::npos) return true;
  return false;
}

// Applies the single refusals first and the Platforms list last, so a listed version can still be
// refused by its own setting. It also sets platform_id_, which InstallMsiRuntime and
// DownloadMsiRuntime use to choose their package; it has to run before them.
bool Installer::CheckPlatform() {
  SetupConfig& config = Options(8).GetConfig();
  LogLine("Checking if platform qualifies for installation");
  w32::OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  // Puts a Win32 error code into an HRESULT: error 2 becomes 0x80070002. The code must be read
  // before another system call can replace it. The other steps use the same form.
  if (!w32::GetVersionExA(&v)) Internal(8, 0x80070000 | w32::GetLastError());
  platform_id_ = v.dwPlatformId;
  std::string name;
  bool server_refusal = false;
  // Shows the box and gives false, so a check can leave with "return refuse()". The flag is
  // captured by reference: setting it just before the call changes the message to the one about
  // servers.
  auto refuse = [&] {
    Box(server_refusal ? kMsgNoNtServer : kMsgUnsupportedOs, kMsgError, 0x10010);
    return false;
  };
  // Platform 0 is Win32s, 1 the Windows 95 family and 2 Windows NT and its successors.
  if (v.dwPlatformId == 0) return refuse();
  if (v.dwPlatformId == 1) {
    name = "9X";
  } else if (v.dwPlatformId == 2) {
    name = "NT";
    // The registry is read only when servers are refused. If the product type cannot be read, the
    // check logs that and goes on, so the lack of an answer does not refuse the installation.
    // "LanmanNT" marks a domain controller, "ServerNT" another server.
    if (Refused(config.AllowNTServer())) {
      LogFormat("Installation allowed to NT Server = %s", config.AllowNTServer().c_str());
      w32::HKEY key;
      if (w32::RegOpenKeyExA(w32::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                             w32::KEY_READ, &key) == 0) {
        char type_text[64] = {};
        w32::DWORD type = 0, size = sizeof type_text - 1;
        if (w32::RegQueryValueExA(key, "ProductType", nullptr, &type, reinterpret_cast<uint8_t*>(type_text), &size) == 0) {
          LogFormat("ProductType = '%s'", type_text);
          if (std::string(type_text) == "ServerNT" || std::string(type_text) == "LanmanNT") {
            w32::RegCloseKey(key);
            server_refusal = true;
            return refuse();
          }
        } else {
          LogLine("Failed to read the ProductType value");
        }
        w32::RegCloseKey(key);
      } else {
        LogLine("Failed to open the ProductOptions key");
      }
    }
    if (Refused(config.AllowWin64())) {
      LogFormat("Installation allowed to Win64 = %s", config.AllowWin64().c_str());
      // The machine runs 32-bit Windows only: IsWow64Process is not exported, so no refusal.
      if (GetProcAddressByName("KERNEL32.DLL", "IsWow64Process")) LogLine("IsWow64Process is present");
    }
    if (Refused(config.AllowWinXPHome())) {
      LogFormat("Installation allowed to Windows XP Home Edition = %s", config.AllowWinXPHome().c_str());
      // Version 5.1 is Windows XP, and the "Personal" suite tells the Home Edition from the
      // others.
      if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1 && HasProductSuite("Personal")) return refuse();
    }
    if (Refused(config.AllowWinServer2k3())) {
      LogFormat("Installation allowed to Windows Server 2003 = %s", config.AllowWinServer2k3().c_str());
      if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) return refuse();
    }
  } else {
    Internal(8, 0x8004006C);
  }
  // An empty list admits what has passed so far. Otherwise the first entry whose name fits the
  // platform decides alone and later ones are not read. Entries without a colon are passed over,
  // and if no entry fits, the installation is refused.
  std::string list = config.Platforms();
  if (list.empty()) return true;
  while (!list.empty()) {
    std::string item;
    if (!NextToken(&list, &item, ",", true)) break;
    const size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    if (Upper(TrimBlanks(item.substr(0, colon))) != name) continue;
    // major.minor[:spmajor.spminor]
    std::string rest = item.substr(colon + 1), version = rest, sp;
    // "NT:5.0:3.0" leaves "5.0:3.0" after the name, which is split into version 5.0 and service
    // pack 3.0. Without the second colon the required service pack stays 0.0.
    if (size_t c2 = rest.find(':'); c2 != std::string::npos) {
      version = rest.substr(0, c2);
      sp = rest.substr(c2 + 1);
    }
    auto pair = [](const std::string& text, int32_t* a, int32_t* b) {
      const size_t dot = text.find('.');
      const std::string x = TrimBlanks(text.substr(0, dot)), y = dot == std::string::npos ? "" : TrimBlanks(text.substr(dot + 1));
      // A number that does not parse ends the run with an internal error, so a mistyped
      // requirement is not taken for a version.
      if (!ParseSignedDecimal(x, a) || !ParseSignedDecimal(y, b)) Internal(8, 0x8004006B);
    };
    int32_t major = 0, minor = 0, sp_major = 0, sp_minor = 0;
    pair(version, &major, &minor);
    if (!sp.empty()) pair(sp, &sp_major, &sp_minor);
    // The running service pack: the first digits of its text and the digits after its dot.
    int32_t run_sp_major = 0, run_sp_minor = 0;
    // "Service Pack 3" gives 3 and 0, and an empty text gives 0 and 0.
    const char* csd = v.szCSDVersion;
    while (*csd && !std::isdigit(static_cast<unsigned char>(*csd))) ++csd;
    while (std::isdigit(static_cast<unsigned char>(*csd))) run_sp_major = run_sp_major * 10 + (*csd++ - '0');
    if (*csd == '.') {
      ++csd;
      while (std::isdigit(static_cast<unsigned char>(*csd))) run_sp_minor = run_sp_minor * 10 + (*csd++ - '0');
    }
    const int32_t have[4] = {static_cast<int32_t>(v.dwMajorVersion), static_cast<int32_t>(v.dwMinorVersion),
                             run_sp_major, run_sp_minor};
    const int32_t need[4] = {major, minor, sp_major, sp_minor};
    // The most significant part comes first and the first difference decides. A need of 5.0 with
    // service pack 3 admits 5.1 without one, since 1 > 0 settles it at the second part; 5.0 with
    // service pack 2 is refused at the third. Four equal parts are enough.
    for (int i = 0; i < 4; ++i) {
      if (have[i] > need[i]) return true;
      if (have[i] < need[i]) return refuse();
    }
    return true;
  }
  return refuse();
}

// The first listed program found among the uninstall entries ends the run with 1603. Quiet levels
// leave out the box but not the exit.
void Installer::CheckIncompatibleAppExit() {
  SetupConfig& config = Options(17).GetConfig();
  LogLine("Verifying that no incompatible applications are installed");
  for (const std::string& item : config.IncompatibleAppExit()) {
    std::string display, command;
    if (!FindUninstallEntry(item, &display, &command)) continue;
    if (!Quiet()) Box(kMsgIncompatibleExit, kMsgError, 0x10010, {"_PRODUCT_NAME_," + display});
    End(1603);
  }
}

// Acts only while the state is undecided, so a second call after a decision does nothing. It
// copies the program and its data file to a temporary folder, with a source.ini that tells where
// they came from. If no folder can be made, the state stays undecided.
void Installer::MakeTempCopy() {
  SetupOptions& options = Options(18);
  if (options.GetTempCopyState() != TempCopyState::kUndecided) return;
  std::string folder;
  if (!MakeTempFolder(&folder)) return;
  char module[w32::MAX_PATH] = {};
  ShimGetModuleFileName(nullptr, module, sizeof module);
  std::string program = module;
  const size_t slash = program.find_last_of("\\/");
  const std::string file = slash == std::string::npos ? program : program.substr(slash + 1);
  const std::string data = options.GetDataFileName();
  const size_t data_slash = data.find_last_of("\\/");
  const std::string data_file = data_slash == std::string::npos ? data : data.substr(data_slash + 1);
  // The two files may come from different folders but land side by side in the temporary one,
  // which is why both names were cut to their last part.
  if (!ShimCopyFile((source_folder_ + file).c_str(), (folder + file).c_str(), w32::FALSE) ||
      !ShimCopyFile((package_folder_ + data_file).c_str(), (folder + data_file).c_str(), w32::FALSE)) {
    options.SetTempCopyState(TempCopyState::kNoCopy);
    return;
  }
  CIniFile source;
  source.AddSection("All");
  IniSection* all = nullptr;
  source.GetSection("All", &all);
  std::string command;
  options.BuildSetupCommandLine(&command);
  all->AddKeyLine("InstallSourceProg", source_folder_ + file);
  all->AddKeyLine("InstallSourceCmd", command);
  // The data file keeps its subfolder here, unlike the copy, because this line describes the place
  // in the source.
  all->AddKeyLine("InstallSourceIni", data);
  try {
    source.Save(folder + "source.ini");
  } catch (const CQzIniFileException&) {
    options.SetTempCopyState(TempCopyState::kNoCopy);
    return;
  }
  // Set only after both copies and source.ini are in place: RemoveTempCopy takes this state as its
  // leave to delete the folder.
  options.SetTempCopyState(TempCopyState::kRunningFromCopy);
  options.SetTempCopyFolder(folder.c_str());
}

// A quiet run cannot ask and so ends with 1603 on the first program found. An entry without an
// uninstall command ends the same way, after a box.
void Installer::UninstallIncompatibleApps() {
  SetupConfig& config = Options(21).GetConfig();
  LogLine("Uninstalling incompatible applications");
  for (const std::string& item : config.IncompatibleAppUninstall()) {
    std::string display, command;
    if (!FindUninstallEntry(item, &display, &command)) continue;
    if (Quiet()) End(1603);
    if (command.empty()) {
      Box(kMsgIncompatibleExit, kMsgError, 0x10010, {"_PRODUCT_NAME_," + display});
      End(1603);
    }
    // The entry is looked up again after each uninstall, which also refreshes the name and
    // command, and the loop ends only when it is gone. The uninstaller starts only after a Yes; a
    // No or a failed removal ends with 1602.
    while (FindUninstallEntry(item, &display, &command)) {
      if (Box(kMsgIncompatibleUninstall, kMsgWarning, 0x10034, {"_PRODUCT_NAME_," + display}) != kIdYes ||
          !RunUninstallCommand(command, false))
        End(1602);
    }
  }
}

// False means that the runtime is missing or too old. A setup that names no version accepts
// whatever version the DLL reports, but the DLL must still be found.
bool Installer::CheckMsiVersion(bool no_prompt) {
  SetupConfig& config = Options(9).GetConfig();
  LogLine("Checking if the Windows Installer is the correct version");
  MsiDllVersion v;
  if (!msi_.GetMsiDllVersion(&v)) return false;
  const std::string required = config.MsiVersion();
  if (required.empty()) return true;
  int32_t part[3] = {0, 0, 0};
  std::string rest = required;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    if (!ParseSignedDecimal(TrimBlanks(rest.substr(0, dot)), &part[i])) Internal(9, 0x8004006B);
    rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
  }
  const int64_t have[3] = {v.major, v.minor, v.build};
  bool too_old = false;
  // Compares from the major part down. Required 2.0.2600 against 3.1.0 passes at once, since 2 <
  // 3; against 2.0.100 it is too old at the third part.
  for (int i = 0; i < 3; ++i) {
    if (part[i] > have[i]) {
      too_old = true;
      break;
    }
    if (part[i] < have[i]) break;
  }
  if (!too_old) return true;
  // OK does not change the result: the update is still to be done, so the method goes on to return
  // false. The names stay empty if the package cannot be opened.
  if (!Quiet() && !no_prompt) {
    std::string name, short_name;
    if (msi_.OpenPackage(nullptr)) {
      name = msi_.GetProductName();
      short_name = msi_.GetShortProductName();
    }
    if (Box(kMsgMsiUpdate, kMsgSetup, 0x10041, {"_PRODUCT_NAME_," + name, "_SHORT_PROD_NAME_," + short_name}) != kIdOk)
      End(1602);
  }
  return false;
}

bool Installer::CheckPrivileges() { return setup::CheckPrivileges(); }

// Starts the runtime's installer without waiting for it; the handle stays in process_ for
// TakeProcess. The levels that add " /Q" are not the same set as in Quiet(), so one test cannot
// replace the other.
bool Installer::RunRuntimeInstaller(const std::string& command) {
  std::string line = command;
  const UiLevel l = Options(7).GetUiLevel();
  if (l == UiLevel::kBasic || l == UiLevel::kBasicMinus || l == UiLevel::kQuiet) line += " /Q";
  LogFormat("Command Line = %s", line.c_str());
  process_ = Start(line, nullptr);
  return process_ != nullptr;
}

namespace {

// The download's progress on the wait dialog's progress control (1001).
int32_t ShowDownloadProgress(const char*, int64_t total, int64_t done, int32_t status, int64_t, void* window) {
  if (!window) return 200;
  // The context pointer is the owner window that DownloadMsiRuntime passes along with this
  // callback.
  const u::Hwnd dialog = static_cast<u::Hwnd>(reinterpret_cast<uintptr_t>(window));
  const u::Hwnd bar = u::GetDlgItem(dialog, 1001);
  // A total of 0 means the size is unknown: the bar is hidden and the division is avoided. With
  // 512 of 2048 bytes done the bar stands at 25.
  if ((status == QZHTTP::kTransferring || status == QZHTTP::kComplete) && total != 0) {
    u::ShowWindow(bar, u::SW_SHOW);
    u::SendMessage(bar, u::PBM_SETPOS, static_cast<u::WParam>(done * 100 / total), 0);
  } else {
    u::ShowWindow(bar, u::SW_HIDE);
  }
  return 200;
}

// A file that cannot be opened gives an empty string, and a read that fails midway gives the bytes
// so far. The caller's digest check is what notices either case.
std::string ReadWhole(const std::string& path) {
  std::string bytes;
  w32::HANDLE f = ShimCreateFile(path.c_str(), w32::GENERIC_READ, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
  if (f == w32::INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  for (w32::DWORD n = 0; w32::ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n > 0;) bytes.append(buffer, n);
  w32::CloseHandle(f);
  return bytes;
}

}  // namespace

// Sets the path and returns true only after the digest has matched. Failures once the folder
// exists delete it again and leave the caller's path untouched.
bool Installer::DownloadMsiRuntime(std::string* path) {
  SetupConfig& config = Options(7).GetConfig();
  const std::string url = platform_id_ == 1 ? config.MsiInstaller9x() : config.MsiInstallerNT();
  std::string digest = platform_id_ == 1 ? config.MsiInstallerDigest9x() : config.MsiInstallerDigestNT();
  // The digest is compared as exact text further down, so the setup data may write it in capitals.
  // Its 64 hexadecimal digits make up the 256 bits of SHA-256.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A program fetched over plain HTTP runs only when it is the one the setup data names by its
  // digest: without a location and a digest nothing is fetched.
  if (url.find("://") == std::string::npos || digest.size() != 64) {
    LogLine("No Windows Installer download with a digest to check it against is configured");
    return false;
  }
  // The file keeps the name the URL gives it, in a folder of its own.
  std::string folder;
  if (!MakeTempFolder(&folder)) return false;
  std::string name = url.substr(url.find_last_of('/') + 1);
  // A URL ending in "dir/a.exe" gives "a.exe". A backslash or colon could lead the file out of its
  // folder, and a quote would break the quoted command line InstallMsiRuntime builds, so such
  // names, and an empty one, give way to a fixed name.
  if (name.empty() || name.find_first_of("\\:\"") != std::string::npos) name = "MSIRUNTIME.EXE";
  const std::string file = folder + name;
  QZHTTP http;
  if (http.SetURL(url) != 0 ||
      http.DoGetIntoFile(file, &ShowDownloadProgress, owner_, 100, false, nullptr) != QZHTTP::kSuccess) {
    LogFormat("Failed to download the Windows Installer from %s", url.c_str());
    DeleteFolderTree(folder);
    return false;
  }
  // The hash is taken from the file on disk, the same one that will be started, and not from the
  // data as it arrived.
  if (Sha256Hex(ReadWhole(file)) != digest) {
    LogLine("The downloaded Windows Installer does not match its digest: it is not run");
    DeleteFolderTree(folder);
    return false;
  }
  *path = file;
  return true;
}

// Tries three sources in turn: the configured local file, the one beside the setup program, and
// the download. It returns as soon as one has started and does not wait for it to end. Another
// platform id than 1 or 2 is an internal error.
void Installer::InstallMsiRuntime() {
  SetupConfig& config = Options(7).GetConfig();
  LogLine("Installing Windows installer");
  // The library is let go first, since Windows does not let a loaded DLL be overwritten by the
  // installer about to run.
  msi_.UnloadMsi();
  std::string location;
  if (platform_id_ == 1) {
    location = config.MsiInstaller9x();
  } else if (platform_id_ == 2) {
    location = config.MsiInstallerNT();
  } else {
    Internal(7, 0x8004006C);
  }
  // A location with "://" is left to DownloadMsiRuntime, which checks a digest.
  if (!location.empty() && location.find("://") == std::string::npos) {
    // With the source folder "D:\app\", the location "\msi\a.exe" becomes "D:\msi\a.exe" and
    // "a.exe" becomes "D:\app\a.exe". One that holds a colon is taken as complete.
    std::string path = location;
    if (path[0] == '\\')
      path = source_folder_.substr(0, 2) + path;
    else if (path.find(':') == std::string::npos)
      path = source_folder_ + path;
    if (RunRuntimeInstaller("\"" + path + "\"")) return;
  }
  if (RunRuntimeInstaller("\"" + source_folder_ + (platform_id_ == 1 ? "INS9XMSI.EXE" : "INSNTMSI.EXE") + "\"")) return;
  std::string downloaded;
  if (!DownloadMsiRuntime(&downloaded)) {
    std::string text, caption;
    GetCatalogText(kMsgMsiTooOld, &text);
    GetCatalogText(kMsgWarning, &caption);
    char formatted[1024];
    const std::string version = config.MsiVersion().empty() ? "1.10" : config.MsiVersion();
    // The catalog text is itself the format and takes the required version as its string; the
    // result is cut to fit the buffer.
    std::snprintf(formatted, sizeof formatted, text.c_str(), version.c_str());
    SetupMessageBox(owner_, formatted, caption, 0x10010);
    End(1603);
  }
  if (!RunRuntimeInstaller("\"" + downloaded + "\"")) Internal(7, 0x8004006A);
  // The file is in use by the process just started and cannot be deleted yet, so it is noted for
  // deletion later.
  LogForDeletion(downloaded);
}

// A result of 1 means closed or not running. Otherwise a quiet run ends with 1603, and the user is
// asked before each new try; a No ends with 1602.
void Installer::ShutdownApplications() {
  SetupConfig& config = Options(22).GetConfig();
  LogLine("Shutting down applications");
  for (const std::string& item : config.ShutdownApplication()) {
    if (CloseApplicationEntry(item) == 1) continue;
    if (Quiet()) End(1603);
    do {
      if (Box(kMsgAppRunning, kMsgWarning, 0x10034) != kIdYes) End(1602);
    } while (CloseApplicationEntry(item) != 1);
  }
}

// An entry holds the class, title, time-out, message, wparam and lparam.
// "MainWnd,Report,2000,0,0,0" asks windows of class MainWnd with "Report" in their title to close
// and looks for them ten times, 200 ms apart. A leading semicolon marks a comment and counts as
// done; an entry that cannot be read gives 0.
int Installer::CloseApplicationEntry(const std::string& raw) {
  std::string item = TrimBlanks(raw);
  if (!item.empty() && item[0] == ';') return 1;
  std::string fields[6];
  for (std::string& f : fields) {
    if (item.empty()) break;
    if (!NextToken(&item, &f, ",", true)) return 0;
  }
  if (fields[0].empty()) return 0;
  int32_t numbers[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    if (!ParseSignedDecimal(fields[2 + i], &numbers[i])) return 0;
  return CloseApplication(fields[0], fields[1], numbers[0], numbers[1], numbers[2], numbers[3]);
}

// A message number is posted as given; without one, a wparam goes out as WM_COMMAND, and with
// neither the window gets WM_CLOSE. Returns 0 at the first window that stays, leaving later ones
// alone, and 1 when none matched or all went.
int Installer::CloseApplication(const std::string& class_name, const std::string& title, int32_t time_out,
                                int32_t message, int32_t wparam, int32_t lparam) {
  for (u::Hwnd window : u::GetTopLevelWindows()) {
    // The window list was taken before the loop, and closing one window may have ended others in
    // it, so each is tested again.
    if (!u::IsWindow(window) || u::GetClassName(window) != class_name) continue;
    const std::string text = u::GetWindowText(window);
    if (!title.empty() && (text.empty() || text.find(title) == std::string::npos)) continue;
    // The program is asked to end; one with unsaved work may ask its user, so it is never
    // told to quit outright.
    if (message != 0)
      u::PostMessage(window, static_cast<uint32_t>(message), static_cast<u::WParam>(wparam), static_cast<u::LParam>(lparam));
    else if (wparam != 0)
      u::PostMessage(window, u::WM_COMMAND, static_cast<u::WParam>(wparam), static_cast<u::LParam>(lparam));
    else
      u::PostMessage(window, u::WM_CLOSE, 0, 0);
    // The time-out is spread over ten looks: 5000 ms gives pauses of 500 ms. Values under 10, zero
    // and negative ones included, give 100 ms pauses, about a second in all.
    const w32::DWORD pause = time_out < 10 ? 100 : static_cast<w32::DWORD>(time_out / 10);
    bool gone = false;
    for (int round = 0; round < 10 && !gone; ++round) {
      // The search goes by class and full title, not by handle, so a second window with the same
      // two also counts as still open.
      const u::Hwnd still = u::FindWindowA(class_name.c_str(), text.c_str());
      gone = still == 0;
      if (!gone) w32::Sleep(pause);
    }
    // The tenth round sleeps after its look, so one more look is needed for a window that went
    // during that last pause.
    if (!gone && u::FindWindowA(class_name.c_str(), text.c_str()) != 0) return 0;
  }
  return 1;
}

// The first candidate whose data file exists decides, the single NestedInstall entry coming before
// the list. Its command is kept in nested_command_, which LaunchNestedInstaller and
// NestedRebootSuppressed read, so this has to run before them.
bool Installer::FindNestedInstall(bool* one_restart) {
  SetupOptions& options = Options(20);
  SetupConfig& config = options.GetConfig();
  LogLine("Checking if a nested install is included");
  *one_restart = false;
  std::vector<std::string> candidates;
  if (!config.NestedInstall().empty()) candidates.push_back(config.NestedInstall());
  for (const std::string& item : config.NestedInstaller()) candidates.push_back(item);
  for (const std::string& raw : candidates) {
    std::string rest = ReplaceLangToken(raw, CurrentLanguageCode()), product, command, flags;
    if (!NextToken(&rest, &product, ",", true) || !NextToken(&rest, &command, ",", false)) continue;
    NextToken(&rest, &flags, ",", true);
    // The first word of the command names the data file, and a copy is split so that the command
    // stays whole. For "P1,core.ini /qb,ONEREBOOT" the file looked for is core.ini in the source
    // folder, "core.ini /qb" is kept, and one restart is reported.
    std::string words = command, data_file;
    NextToken(&words, &data_file, " ", true);
    const std::string path = source_folder_ + data_file;
    LogFormat("Looking for nested install setup configuration file at: %s", path.c_str());
    if (!Exists(path)) continue;
    nested_command_ = command;
    const std::string upper_flags = Upper(flags);
    const std::string properties = JoinedProperties(options);
    *one_restart = HoldsRebootValue(Upper(properties), "SR") || upper_flags.find("ONEREBOOT") != std::string::npos;
    // NOUPDATE leaves a product that is already there as it is. The answer is final: later
    // candidates are not tried.
    if (upper_flags.find("NOUPDATE") != std::string::npos && msi_.IsProductInstalled(product)) return false;
    return true;
  }
  return false;
}

// Removes the listed products before the new one goes in. An entry without an uninstall command
// ends the run with 1603.
void Installer::UninstallPreviousVersions(bool suppress) {
  SetupConfig& config = Options(10).GetConfig();
  LogLine("Uninstalling previous versions");
  std::vector<std::string> candidates = config.PreviousVersionUninstall();
  // When the package differs from the one installed, its own product code joins the list, so that
  // copy is removed too.
  if (msi_.IsPackageChanged()) candidates.push_back(msi_.GetProductCode());
  for (const std::string& name : candidates) {
    std::string display, command;
    if (!FindUninstallEntry(name, &display, &command)) continue;
    if (command.empty()) {
      if (!Quiet()) Box(kMsgIncompatibleExit, kMsgError, 0x10010, {"_PRODUCT_NAME_," + display});
      End(1603);
    }
    if (Quiet()) {
      VersionQuad package_version, installed;
      if (!ParseVersion(msi_.GetProductVersion(), &package_version)) End(1603);
      // An installed version equal to or newer than the package ends the run with 0, as there is
      // nothing to do: 2.1 installed against a package of 2.0 stops here. If the installed version
      // cannot be read, the removal goes ahead.
      if (GetInstalledVersion(name, &installed) && CompareVersions(installed, package_version) >= 0) End(0);
      // A quiet run tries once. Success of the command is not enough: the entry must be gone as
      // well, and it is looked up only after the command has succeeded.
      if (!RunUninstallCommand(command, suppress) || FindUninstallEntry(name, &display, &command)) End(1603);
      continue;
    }
    while (FindUninstallEntry(name, &display, &command)) {
      if (Box(kMsgPreviousVersion, kMsgWarning, 0x10034,
              {"_OLD_PRODUCT_NAME_," + display, "_PRODUCT_NAME_," + msi_.GetShortProductName(),
               "_PRODUCT_VERSION_," + msi_.GetProductVersion()}) != kIdYes ||
          !RunUninstallCommand(command, suppress))
        End(1602);
    }
  }
}

// The setting names root, subkey and value. With no setting the check passes; with an empty value
// name the key alone is tested.
bool Installer::CheckProductRegKey() {
  SetupConfig& config = Options(2).GetConfig();
  LogLine("Checking for the product's registry key");
  std::string text = config.CheckRegKey();
  if (text.empty()) return true;
  std::string root_name, subkey, value;
  if (!NextToken(&text, &root_name, ",", true) || !NextToken(&text, &subkey, ",", true) ||
      !NextToken(&text, &value, ",", true))
    Internal(2, 0x8004006B);
  w32::HKEY root;
  if (root_name == "HKCR" || root_name == "HKEY_CLASSES_ROOT") root = w32::HKEY_CLASSES_ROOT;
  else if (root_name == "HKCU" || root_name == "HKEY_CURRENT_USER") root = w32::HKEY_CURRENT_USER;
  else if (root_name == "HKLM" || root_name == "HKEY_LOCAL_MACHINE") root = w32::HKEY_LOCAL_MACHINE;
  else if (root_name == "HKU" || root_name == "HKEY_USERS") root = w32::HKEY_USERS;
  else if (root_name == "HKCC" || root_name == "HKEY_CURRENT_CONFIG") root = w32::HKEY_LOCAL_MACHINE;
  else Internal(2, 0x8004006C);
  // HKEY_CURRENT_CONFIG is a view of this branch of HKEY_LOCAL_MACHINE, so the key is opened there
  // under its full path.
  if (root_name == "HKCC" || root_name == "HKEY_CURRENT_CONFIG")
    subkey = "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\" + subkey;
  w32::HKEY key;
  if (w32::RegOpenKeyExA(root, subkey.c_str(), 0, w32::KEY_READ, &key) != 0) return false;
  bool found = true;
  // Null pointers ask only whether the value exists; its data and type do not matter.
  if (!value.empty()) found = w32::RegQueryValueExA(key, value.c_str(), nullptr, nullptr, nullptr, nullptr) == 0;
  w32::RegCloseKey(key);
  return found;
}

// A product that is installed from a different package does not count; UninstallPreviousVersions
// puts that one on its list.
bool Installer::IsSamePackageInstalled() { return msi_.IsPackageProductInstalled() && !msi_.IsPackageChanged(); }

bool Installer::AnyFeatureRunFromSource() {
  SetupConfig& config = Options(4).GetConfig();
  LogLine("Checking if any features are set to run from source");
  for (const std::string& feature : config.ProductFeatures())
    if (msi_.IsFeatureRunFromSource(feature)) return true;
  return false;
}

void Installer::ShowAlreadyInstalled() {
  Box(kMsgAlreadyInstalled, kMsgWarning, 0x50030,
      {"_PRODUCT_NAME_," + msi_.GetProductName(), "_PRODUCT_VERSION_," + msi_.GetProductVersion()});
}

// Runs the commands one after another from the source folder, waiting for each. Blank ones and
// those over 259 characters are skipped; one that cannot be started is an internal error.
// Pre-install commands keep failures, so a nonzero code ends the run with it; post-install codes
// are ignored.
void Installer::RunCommands(const std::vector<std::string>& commands, uint16_t module, bool keep_failures) {
  for (const std::string& raw : commands) {
    const std::string command = TrimBlanks(raw);
    if (command.empty() || command.size() > 259) continue;
    w32::HANDLE process = Start(command, source_folder_.c_str());
    if (!process) Internal(module, 0x80070000 | w32::GetLastError());
    uint32_t code = 0;
    const int restart = WaitForProcess(process, shutdown_event_, true, &code);
    // Closed before the checks below, since End throws and would leave the handle open.
    w32::CloseHandle(process);
    // 0x70669 carries the Windows Installer code 1641, a restart that has been initiated, in its
    // low 16 bits.
    if (restart) End(0x70669);
    if (code != 0 && keep_failures) End(code);
  }
}

void Installer::RunPreInstallCommands() {
  SetupConfig& config = Options(27).GetConfig();
  LogLine("Running any pre-install commands");
  RunCommands(config.PreInstallCommands(), 27, true);
}

void Installer::RunPostInstallCommands() {
  SetupConfig& config = Options(28).GetConfig();
  LogLine("Running any post-install commands");
  RunCommands(config.PostInstallCommands(), 28, false);
}

size_t Installer::HasPostInstallCommands() { return Options(28).GetConfig().PostInstallCommands().size(); }

// Builds the msiexec command line and starts it without waiting; the caller gets the process from
// TakeProcess. Without an install mode the package is installed with /i, otherwise the options
// supply the mode switch themselves.
void Installer::RunMainInstall(bool suppress) {
  SetupOptions& options = Options(6);
  LogLine("Running installer");
  std::string system;
  if (!ShimGetSystemDirectory(&system) || system.empty()) Internal(6, 0x80070000 | w32::GetLastError());
  if (system.back() != '\\' && system.back() != '/') system += '\\';
  // The program's path is quoted: the system folder may hold blanks.
  std::string command = "\"" + system + "MSIEXEC.EXE\"";
  if (options.GetInstallMode() == InstallMode::kNone)
    command += " /i \"" + BuildPackagePath() + "\"";
  else
    options.AppendInstallMode(&command);
  options.AppendUiLevel(&command);
  options.AppendLogSwitch(&command);
  options.AppendMifSwitch(&command);
  options.AppendPassThrough(&command);
  options.AppendProperties(&command);
  // Added last and only if no REBOOT= is there yet, so a choice made in the properties or the
  // passed-through text wins.
  if (suppress && command.find("REBOOT=") == std::string::npos) command += " REBOOT=S";
  // Property values are masked in the log alone; the program gets them unchanged.
  LogFormat("Command Line = %s", MaskPropertyValues(command).c_str());
  process_ = Start(command, nullptr);
  if (!process_) Internal(6, 0x80070000 | w32::GetLastError());
}

// Needs the command that FindNestedInstall kept. The package is opened first because the product
// name may be put into that command. A start that fails is reported as false and left to the
// caller, unlike in RunMainInstall.
bool Installer::LaunchNestedInstaller() {
  SetupOptions& options = Options(12);
  LogLine("Launching Nested installer");
  if (!msi_.OpenPackage(BuildPackagePath().c_str())) Internal(12, 0x8004006F);
  std::string text = nested_command_;
  // The 13 is the length of "{ProductName}", braces included, so the whole placeholder is
  // replaced.
  for (size_t at; (at = text.find("{ProductName}")) != std::string::npos;)
    text.replace(at, 13, msi_.GetProductName());
  std::string command = "\"" + source_folder_ + "SETUP.EXE\" " + text;
  // A /q switch in the nested command sets its own UI level, so this setup's level is not added.
  if (!HasSwitchWord(text, "/Q")) options.AppendUiLevel(&command);
  options.AppendLogSwitch(&command);
  options.AppendMifSwitch(&command);
  options.AppendPassThrough(&command);
  command += " {lang}=" + CurrentLanguageCode();
  for (const std::string& property : options.GetProperties()) {
    const std::string name = property.substr(0, property.find('='));
    bool present = false;
    // A property is left out if its name already stands in the command before an equals sign, with
    // or without blanks between: "REBOOT =R" keeps "REBOOT=S" from being added, while "REBOOTX=1"
    // does not. The nested command's own value thus wins.
    for (size_t at = command.find(name); at != std::string::npos && !present; at = command.find(name, at + 1)) {
      size_t after = at + name.size();
      while (after < command.size() && command[after] == ' ') ++after;
      present = after < command.size() && command[after] == '=';
    }
    if (!present) command += " " + property;
  }
  if (command.find("/~") == std::string::npos) command += " /~-";
  LogFormat("Command Line = %s", MaskPropertyValues(command).c_str());
  process_ = Start(command, nullptr);
  return process_ != nullptr;
}

// The nested command is not upper-cased, hence both cases of each letter.
bool Installer::NestedRebootSuppressed() const { return HoldsRebootValue(nested_command_, "SsRr"); }

// Deletes only a folder that MakeTempCopy finished and recorded; in other states it does nothing,
// so it can be called without checking first.
void Installer::RemoveTempCopy() {
  if (!options_ || options_->GetTempCopyState() != TempCopyState::kRunningFromCopy) return;
  std::string folder = options_->GetTempCopyFolder();
  if (folder.empty()) return;
  DeleteFolderTree(folder);
  // The closing separator goes before the folder itself is tested and removed. If it still cannot
  // be removed, it is noted for deletion later.
  if (folder.back() == '\\' || folder.back() == '/') folder.pop_back();
  if (Exists(folder) && !ShimRemoveDirectory(folder.c_str())) {
    LogFormat("Failed to remove directory: \"%s\", Error code = 0x%08X", folder.c_str(), w32::GetLastError());
    LogForDeletion(folder);
  }
}

// An entry is a component and its arguments. The path comes from the installed component, so this
// belongs after the main install; a component without a path is skipped, while a program that will
// not start is an internal error.
void Installer::StartPostInstallApps() {
  SetupConfig& config = Options(26).GetConfig();
  LogLine("Launching any post-install applications");
  for (const std::string& raw : config.LaunchApplications()) {
    std::string rest = raw, component, arguments;
    if (!NextToken(&rest, &component, ",", true) || component.empty()) continue;
    NextToken(&rest, &arguments, ",", false);
    const char* path = msi_.GetComponentPath(component);
    if (!path) continue;
    const std::string command = "\"" + std::string(path) + "\" " + arguments;
    w32::HANDLE process = Start(command, nullptr);
    if (!process) Internal(26, 0x80070000 | w32::GetLastError());
    // Closing the handle does not end the program, which runs on without being waited for.
    w32::CloseHandle(process);
  }
}

// True means removed. An empty command, a failed start and a user's cancel give false, which
// callers turn into their own exit code; other failures end the run here.
bool Installer::RunUninstallCommand(std::string command, bool suppress) {
  SetupOptions& options = Options(10);
  LogLine("Removing application");
  if (command.empty()) return false;
  const std::string upper = Upper(command);
  bool suppressed = false;
  const bool msiexec = upper.find("MSIEXEC") != std::string::npos;
  if (msiexec) {
    if (!HasSwitchWord(command, "/Q") && options.GetUiLevel() != UiLevel::kNone) options.AppendUiLevel(&command);
    // A REBOOT= already in the uninstall command is respected. Otherwise the caller's wish or this
    // setup's own property decides, and the flag remembers it for judging the exit code below.
    if (upper.find(" REBOOT=") == std::string::npos) {
      const std::string properties = JoinedProperties(options);
      if (suppress || HoldsRebootValue(properties, "Ss")) {
        command += " REBOOT=S";
        suppressed = true;
      } else if (HoldsRebootValue(properties, "Rr")) {
        command += " REBOOT=R";
        suppressed = true;
      }
    }
  }
  if (upper.find("UNINST") != std::string::npos && upper.find(".ISU") != std::string::npos) {
    // An odd number of quotes means the last one is open; it is closed first, or the " -a" would
    // become part of the quoted file name.
    if (std::count(command.begin(), command.end(), '"') % 2) command += '"';
    if (options.GetUiLevel() != UiLevel::kNone && options.GetUiLevel() != UiLevel::kFull) command += " -a";
  }
  LogFormat("Command Line = %s", MaskPropertyValues(command).c_str());
  w32::HANDLE process = Start(command, nullptr);
  if (!process) return false;
  uint32_t code = 0;
  const int restart = WaitForProcess(process, shutdown_event_, !msiexec, &code);
  w32::CloseHandle(process);
  if (restart && !suppressed) End(0x70669);
  // 3010 and 1641 say that the removal worked and a restart is due or begun. They count as success
  // only when this call put the REBOOT property in; otherwise 3010 goes on to end the run with
  // that code.
  if (code == 0 || (suppressed && (code == 3010 || code == 1641))) return true;
  if (code == 1602) return false;
  End(code);
}

void Installer::GetPackageShortName(std::string* out) { *out = msi_.GetShortProductName(); }

}  // namespace setup
