// The setup utilities.
#include "setup/setup_utils.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <random>

#include "platform/core/clock.h"
#include "setup/ansi_wide_shim.h"
#include "setup/ini_file.h"
#include "setup/language.h"
#include "setup/message_box.h"
#include "setup/setup_log.h"

namespace setup {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Hex8(uint32_t v) {
  char b[16];
  // A 32-bit value takes exactly eight digits here, so b has room to spare; 3010 gives 00000BC2.
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

}  // namespace

std::string TrimLeft(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && IsBlank(text[b])) ++b;
  return text.substr(b);
}

std::string TrimRight(const std::string& text) {
  size_t e = text.size();
  while (e > 0 && IsBlank(text[e - 1])) --e;
  return text.substr(0, e);
}

std::string TrimBlanks(const std::string& text) { return TrimRight(TrimLeft(text)); }

// ---- tokens

int NextToken(std::string* text, std::string* token, const char* separator, bool strip_quotes) {
  // A null and an empty separator both mean a comma. A longer separator is matched and removed as
  // a whole.
  const std::string sep = separator && *separator ? separator : ",";
  std::string t = TrimBlanks(*text);
  std::string result;
  bool quoted = false;        // inside a quoted stretch
  bool just_closed = false;   // a quoted stretch closed at the current position
  // Each pass either ends the token, at a separator or at the end of the text, or moves past the
  // next quote and changes the quoted state. The work is done on t and result, and the caller's
  // strings are written only on success, so a failed call leaves both as they were. With quotes
  // stripped, "a,b",c gives the token a,b and leaves c.
  while (true) {
    if (quoted) {
      size_t q = t.find('"');
      if (q == std::string::npos) return 0;  // no closing quote
      result += t.substr(0, q);
      if (!strip_quotes) result += '"';
      t.erase(0, q + 1);
      quoted = false;
      just_closed = true;
      continue;
    }
    // Empty text is no failure: it gives an empty token and 1. A caller that takes tokens in a
    // loop has to test for the end itself.
    if (t.empty()) break;
    size_t s = t.find(sep);
    size_t q = t.find('"');
    if (s != std::string::npos && (q == std::string::npos || s < q)) {
      // With quotes stripped, the separator must follow the closing quote at once: "a",b gives a,
      // but "a"x,b returns 0.
      if (strip_quotes && !result.empty() && s != 0) return 0;  // text after a quoted stretch
      result += t.substr(0, s);
      t.erase(0, s + sep.size());
      break;
    }
    if (s == std::string::npos && q == std::string::npos) {
      if (strip_quotes && !result.empty()) return 0;
      result += t;
      t.clear();
      break;
    }
    // A quote comes first.
    if (!strip_quotes) {
      // The quote is copied and the next pass runs to its partner, so a separator between the two
      // does not split. Taken at a blank, "C:\My Files\a.msi" /qr gives the whole quoted path and
      // leaves /qr.
      result += t.substr(0, q + 1);
      t.erase(0, q + 1);
      quoted = true;
      just_closed = false;
      continue;
    }
    if (q != 0) return 0;
    // A quote directly behind a closing one reopens the stretch and adds one literal quote, so
    // "a""b" becomes a"b.
    if (just_closed) {
      result += '"';  // a doubled quote
    } else if (!result.empty()) {
      return 0;
    }
    t.erase(0, 1);
    quoted = true;
    just_closed = false;
  }
  *token = TrimBlanks(result);
  *text = t;
  return 1;
}

void ReplaceTokens(const std::vector<std::string>& tokens, std::string* text) {
  // The items are applied in turn over the whole text, so a later item also replaces its name
  // inside a value that an earlier item put in.
  for (const std::string& item : tokens) {
    std::string rest = item, name;
    // After this call rest holds everything behind the first comma outside quotes, further commas
    // included. An item without a comma leaves rest empty, which deletes its name from the text.
    // An empty name has to be skipped: find would match it at every position and the loop below
    // would not end.
    if (!NextToken(&rest, &name, ",", true) || name.empty()) continue;
    const std::string& value = rest;
    // Each replacement continues behind the value it put in, so a value that holds its own
    // name cannot make the text grow without end.
    size_t pos = 0;
    while ((pos = text->find(name, pos)) != std::string::npos) {
      text->replace(pos, name.size(), value);
      pos += value.size();
    }
  }
}

int ParseSignedDecimal(const std::string& text, int32_t* value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
    // Checked at each digit, so a long run cannot overflow v. One more than INT32_MAX is let
    // through because -2147483648 needs it; without the sign, 2147483648 fails the range check
    // after the loop.
    if (v > int64_t{INT32_MAX} + 1) return 0;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  *value = static_cast<int32_t>(v);
  return 1;
}

int ParseVersion(const std::string& text, VersionQuad* version) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return 0;
  uint16_t parts[4] = {0, 0, 0, 0};
  size_t i = 0;
  // Parts not reached stay 0, and text behind the last part read is ignored: "2.0.2600" gives 2,
  // 0, 2600, 0 and "1.2 beta" gives 1, 2, 0, 0. The dot is optional, so a letter can follow a
  // number directly: "1.2c" gives 1, 2, 2, 0.
  for (int p = 0; p < 4; ++p) {
    if (p > 0 && i < text.size() && text[i] == '.') ++i;
    if (i >= text.size()) break;
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      uint32_t v = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
        // Tested inside the loop, so that a long run of digits fails before v can wrap round to a
        // small number.
        if (v > 65535) return 0;
        ++i;
      }
      parts[p] = static_cast<uint16_t>(v);
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      parts[p] = static_cast<uint16_t>(c >= 'a' ? c - 'a' : c - 'A');
      ++i;
    } else {
      break;
    }
  }
  *version = {parts[0], parts[1], parts[2], parts[3]};
  return 1;
}

int CompareVersions(const VersionQuad& a, const VersionQuad& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.build != b.build) return a.build < b.build ? -1 : 1;
  if (a.revision != b.revision) return a.revision < b.revision ? -1 : 1;
  return 0;
}

// ---- the Uninstall registry

namespace {

w32::HKEY OpenUninstallKey(const std::string& name) {
  std::string path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
  w32::HKEY key = nullptr;
  // The machine-wide entry wins over the user's when both exist. The caller owns the key returned
  // and must close it.
  if (w32::RegOpenKeyExA(w32::HKEY_LOCAL_MACHINE, path.c_str(), 0, w32::KEY_READ, &key) == w32::ERROR_SUCCESS)
    return key;
  if (w32::RegOpenKeyExA(w32::HKEY_CURRENT_USER, path.c_str(), 0, w32::KEY_READ, &key) == w32::ERROR_SUCCESS)
    return key;
  return nullptr;
}

// A text value read whole.
bool ReadText(w32::HKEY key, const char* name, std::string* out) {
  w32::DWORD type = 0, size = 0;
  // The first query asks only for type and size, the second reads into a buffer of that size. A
  // value that has grown in between makes the second query fail, and out is then left unchanged.
  if (w32::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != w32::ERROR_SUCCESS) return false;
  if (type != w32::REG_SZ && type != w32::REG_EXPAND_SZ) return false;
  std::string data(size, '\0');
  if (w32::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size) !=
      w32::ERROR_SUCCESS)
    return false;
  // The stored size normally counts the closing zero. It is cut off here, since otherwise it would
  // end up inside texts that are joined to this one, such as a command line.
  data.resize(std::min<size_t>(size, data.size()));
  while (!data.empty() && data.back() == '\0') data.pop_back();
  *out = data;
  return true;
}

bool ReadDword(w32::HKEY key, const char* name, uint32_t* out) {
  w32::DWORD type = 0, size = 4;
  uint32_t v = 0;
  if (w32::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&v), &size) != w32::ERROR_SUCCESS ||
      type != w32::REG_DWORD || size != 4)
    return false;
  *out = v;
  return true;
}

}  // namespace

bool FindUninstallEntry(const std::string& name, std::string* display_name, std::string* uninstall_command) {
  display_name->clear();
  uninstall_command->clear();
  w32::HKEY key = OpenUninstallKey(name);
  if (!key) return false;
  bool found = false;
  uint32_t installer = 0, no_remove = 0;
  // An entry without a DisplayName counts as not found. The rest splits on WindowsInstaller: when
  // it is set, the command is built here from the entry's name, otherwise UninstallString must be
  // present. On false both output texts are empty.
  if (ReadText(key, "DisplayName", display_name)) {
    if (ReadDword(key, "WindowsInstaller", &installer) && installer != 0) {
      found = true;
      // With NoRemove set the entry is still found, but the command stays empty, so callers must
      // be ready for true with no command.
      if (!(ReadDword(key, "NoRemove", &no_remove) && no_remove != 0)) {
        std::string system;
        ShimGetSystemDirectory(&system);
        if (!system.empty() && system.back() != '\\' && system.back() != '/') system += '\\';
        std::string program = system + "MSIEXEC";
        // A blank in the system folder would split the program name, so the path is quoted before
        // the /x argument is added.
        if (program.find(' ') != std::string::npos) program = "\"" + program + "\"";
        *uninstall_command = program + " /x " + name;
      }
    } else {
      found = ReadText(key, "UninstallString", uninstall_command);
    }
  }
  w32::RegCloseKey(key);
  if (!found) display_name->clear();
  return found;
}

bool GetInstalledVersion(const std::string& name, VersionQuad* version) {
  w32::HKEY key = OpenUninstallKey(name);
  if (!key) return false;
  VersionQuad v;
  bool found = false;
  uint32_t packed = 0, major = 0, minor = 0;
  std::string text;
  // The sources are tried from the most exact to the least. The first one present decides: a
  // DisplayVersion that does not parse gives false, and DisplayName is not tried after it.
  if (ReadDword(key, "Version", &packed)) {
    // The packed value holds major in the top 8 bits, minor in the next 8 and build in the low 16.
    // For example 0x02000A28 is 2, 0, 2600.
    v = {static_cast<uint16_t>(packed >> 24), static_cast<uint16_t>((packed >> 16) & 0xFF),
         static_cast<uint16_t>(packed & 0xFFFF), 0};
    found = true;
  } else if (ReadDword(key, "VersionMajor", &major) && ReadDword(key, "VersionMinor", &minor)) {
    v = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor), 0, 0};
    found = true;
  } else if (ReadText(key, "DisplayVersion", &text)) {
    found = ParseVersion(text, &v) == 1;
  } else if (ReadText(key, "DisplayName", &text)) {
    // The first run of digits that reads as a version.
    size_t i = 0;
    while (!found) {
      while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) break;
      // ParseVersion fails here only when a part is past 65535. The scan then steps over that run
      // of digits and tries the next, so "Pack 123456 v2.1" gives 2, 1.
      found = ParseVersion(text.substr(i), &v) == 1;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
  }
  w32::RegCloseKey(key);
  if (found && version) *version = v;
  return found;
}

// ---- processes

int WaitForProcess(w32::HANDLE process, w32::HANDLE shutdown_event, bool five_second_check, uint32_t* exit_code) {
  if (process) {
    w32::HANDLE handles[2] = {process, shutdown_event};
    // The process stands first in the array, so when both handles are signalled the wait reports
    // the process and its exit code is not lost. Without an event only one handle is passed, and
    // the wait has no time limit.
    w32::DWORD result = w32::WaitForMultipleObjects(shutdown_event ? 2 : 1, handles, w32::FALSE, w32::INFINITE);
    if (result == w32::WAIT_OBJECT_0) {
      w32::DWORD code = 0;
      w32::GetExitCodeProcess(process, &code);
      LogLine("Process completed with exit code: " + Hex8(code));
      // These codes mean a restart even though the child has ended, so they return 1 at once. They
      // are stored when there is a slot and are not thrown without one.
      if (code == 1641 || code == 3010 || code == 0x70669) {
        if (exit_code) *exit_code = code;
        LogLine("Reboot detected immediatedly. WaitResult = " + Hex8(result));
        return 1;
      }
      if (code == 0) {
        if (exit_code) *exit_code = 0;
      } else if (exit_code) {
        *exit_code = code;
      } else {
        // The throw leaves the function before the five-second check. With a slot, a failing code
        // is only stored and the check still runs, so the caller must look at both the result and
        // the slot.
        throw ProcessExitCode{code};
      }
    } else if (result == w32::WAIT_OBJECT_0 + 1) {
      LogLine("Reboot detected immediatedly. WaitResult = " + Hex8(result));
      return 1;
    }
  } else if (exit_code && *exit_code == 1) {
    return 1;  // the caller's wait result: the shutdown notice ended it
  }
  // A restart may be announced just after the child has ended. An event that is set three seconds
  // later is still caught here and gives 1; after five seconds the function gives up and returns
  // 0.
  if (five_second_check && shutdown_event) {
    LogLine("Waiting five seconds for reboot!");
    w32::DWORD result = w32::WaitForSingleObject(shutdown_event, 5000);
    if (result == w32::WAIT_OBJECT_0 || result == 0x80 /* abandoned */) {
      LogLine("Reboot detected! WaitResult = " + Hex8(result));
      return 1;
    }
  }
  LogLine("No reboot detected, continuing...");
  return 0;
}

// ---- temporary folders and deletion

bool MakeTempFolder(std::string* folder) {
  std::string temp;
  if (!ShimGetTempPath(&temp) || temp.empty()) return false;
  // The temp path may name a folder that does not exist yet, so it is created first. Finding it
  // already there is the normal case and not an error.
  if (!ShimCreateDirectory(temp.c_str(), nullptr)) {
    w32::DWORD e = w32::GetLastError();
    if (e != w32::ERROR_ALREADY_EXISTS && e != w32::ERROR_FILE_EXISTS) return false;
  }
  if (temp.back() != '\\' && temp.back() != '/') temp += '\\';
  std::mt19937 random(static_cast<uint32_t>(platform::CurrentClock().UnixTime() ^ platform::CurrentClock().Now()));
  for (int attempt = 0; attempt < 99; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "QIES%04X", static_cast<unsigned>(random() % 65535));
    std::string candidate = temp + name;
    // Creating the folder is also the test for a free name: the call fails on an existing folder,
    // so the folder handed back is one made here. Asking first whether the name exists would leave
    // a gap for another process to take it.
    if (ShimCreateDirectory(candidate.c_str(), nullptr)) {
      *folder = candidate + "\\";
      return true;
    }
  }
  return false;
}

void LogForDeletion(const std::string& path) {
  auto scheduled = [&] { LogLine("Scheduled \"" + path + "\" for deletion using MoveFileEx()"); };
  // A null target with the delay flag asks Windows to delete the path at the next start. Windows
  // 9x does not support this call, so a failure leads to the WININIT.INI route below.
  if (ShimMoveFileEx(path.c_str(), nullptr, w32::MOVEFILE_DELAY_UNTIL_REBOOT)) {
    scheduled();
    return;
  }
  LogLine("MoveFileEx() failed with return code: 0x" + Hex8(w32::GetLastError()) + " in LogForDeletion()");
  std::string windows;
  if (!ShimGetWindowsDirectory(&windows)) {
    LogLine("GetWindowsDirectory() failed in LogForDeletion()");
    return;
  }
  if (!windows.empty() && windows.back() != '\\' && windows.back() != '/') windows += '\\';
  std::string wininit = windows + "WININIT.INI";
  // OPEN_ALWAYS makes sure that the file exists before it is loaded. The share mode is 0, so the
  // handle has to be closed before CIniFile opens the same file.
  w32::HANDLE h = ShimCreateFile(wininit.c_str(), w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_ALWAYS,
                                 w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != w32::INVALID_HANDLE_VALUE && h) w32::CloseHandle(h);
  try {
    CIniFile ini;
    ini.Load(wininit);
    IniSection* rename = nullptr;
    if (!ini.GetSection("Rename", &rename)) {
      ini.AddSection("Rename");
      ini.GetSection("Rename", &rename);
    }
    if (!rename) {
      LogLine("Error with [Rename] section in WININIT.INI");
      return;
    }
    std::string short_path;
    // WININIT.INI is processed before long file names are available, so the short form of the path
    // is required. A NUL=path line under [Rename] means delete, and such lines may repeat the same
    // key.
    if (ShimGetShortPathName(path.c_str(), &short_path)) {
      rename->AddKeyLine("NUL", short_path);
      ini.Save(wininit);
      scheduled();
    }
  } catch (const CQzIniFileException& e) {
    LogLine("Error with [Rename] section in WININIT.INI: " + e.message);
  }
}

// Works from the bottom up: files go first, then each subfolder through a recursive call, then the
// folder itself, which must be empty by then. What fails is scheduled in that same order, contents
// before their folder, because a delayed folder deletion also needs an empty folder.
void DeleteFolderTree(const std::string& folder) {
  std::string base = folder;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  w32::WIN32_FIND_DATAA data;
  w32::HANDLE find = ShimFindFirstFile((base + "*").c_str(), &data);
  if (find != w32::INVALID_HANDLE_VALUE) {
    do {
      std::string name = data.cFileName;
      // These two entries must be skipped, or the recursion would enter the same folder again or
      // climb to its parent. In this loop continue still runs ShimFindNextFile, so the search
      // moves on.
      if (name == "." || name == "..") continue;
      std::string path = base + name;
      if (data.dwFileAttributes & w32::FILE_ATTRIBUTE_DIRECTORY) {
        DeleteFolderTree(path + "\\");
        continue;
      }
      constexpr w32::DWORD kSticky = w32::FILE_ATTRIBUTE_READONLY | w32::FILE_ATTRIBUTE_HIDDEN | w32::FILE_ATTRIBUTE_SYSTEM;
      if (data.dwFileAttributes & kSticky) {
        w32::DWORD attributes = data.dwFileAttributes & ~kSticky;
        // Clearing the bits of a file that is only read-only leaves 0, and Windows expresses "no
        // attributes" as FILE_ATTRIBUTE_NORMAL. A file with 0x21 keeps its archive bit and becomes
        // 0x20.
        if (attributes == 0) attributes = w32::FILE_ATTRIBUTE_NORMAL;
        LogLine("Resetting file attributes for \"" + path + "\" from 0x" + Hex8(data.dwFileAttributes) + " to 0x" +
                Hex8(attributes));
        if (!ShimSetFileAttributes(path.c_str(), attributes))
          LogLine("Failed to set file attributes. Error code = 0x" + Hex8(w32::GetLastError()));
      }
      if (!ShimDeleteFile(path.c_str())) {
        LogLine("Failed to delete file: \"" + path + "\", Error code = 0x" + Hex8(w32::GetLastError()));
        LogForDeletion(path);
      }
    } while (ShimFindNextFile(find, &data));
    // The search handle keeps the folder in use, so it must be closed before the folder can be
    // removed.
    w32::FindClose(find);
  }
  std::string self = base.substr(0, base.size() - 1);
  if (!ShimRemoveDirectory(self.c_str())) {
    LogLine("Failed to remove directory: \"" + self + "\", Error code = 0x" + Hex8(w32::GetLastError()));
    LogForDeletion(self);
  }
}

// ---- privileges and modules

bool EnableShutdownPrivilege() {
  w32::HANDLE token = nullptr;
  if (!w32::OpenProcessToken(w32::GetCurrentProcess(), w32::TOKEN_ADJUST_PRIVILEGES | w32::TOKEN_QUERY, &token))
    return false;
  w32::TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  bool ok = false;
  if (w32::LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Privileges[0].Luid)) {
    tp.Privileges[0].Attributes = w32::SE_PRIVILEGE_ENABLED;
    w32::AdjustTokenPrivileges(token, w32::FALSE, &tp, 0, nullptr, nullptr);
    // AdjustTokenPrivileges reports success even when the account does not hold the privilege.
    // Only the last error shows that, and it must be read before another call, such as
    // CloseHandle, can change it.
    ok = w32::GetLastError() == w32::ERROR_SUCCESS;
  }
  w32::CloseHandle(token);
  return ok;
}

bool CheckPrivileges() {
  LogLine("Checking if the user has sufficient priviledges to install");
  if (!IsWindowsNT()) return true;
  using IsAdmin = w32::BOOL (*)();
  // The function is looked up at run time so that setup still starts where SHELL32.DLL does not
  // export it. A missing function counts as not being an administrator.
  auto fn = reinterpret_cast<IsAdmin>(GetProcAddressByName("SHELL32.DLL", "IsUserAnAdmin"));
  bool admin = fn && fn();
  if (!admin) LogLine("The user is not an administrator and cannot install");
  return admin;
}

w32::FARPROC GetProcAddressByName(const std::string& library, const std::string& function) {
  if (library.empty() || function.empty()) return nullptr;
  // The module is not freed, because the returned pointer would become invalid once the library
  // was unloaded.
  w32::HMODULE module = w32::LoadLibraryA(library.c_str());
  if (!module) return nullptr;
  return w32::GetProcAddress(module, function.c_str());
}

// ---- platform and code pages

namespace {
std::atomic<int> g_platform{0};  // 0 unknown, else the platform id
int PlatformId() {
  int p = g_platform.load();
  if (p == 0) {
    w32::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // A failed query is stored as -1, which is neither platform, and is not repeated until
    // ResetPlatformQuery. Two threads may both ask the first time, which does no harm because they
    // store the same answer.
    p = w32::GetVersionExA(&info) ? static_cast<int>(info.dwPlatformId) : -1;
    g_platform = p;
  }
  return p;
}

uint32_t LocaleCodePage(w32::LCID locale, w32::LCTYPE type) {
  char text[16] = {};
  if (!w32::GetLocaleInfoA(locale, type, text, sizeof text)) return 0;
  uint32_t v = 0;
  // The locale data gives the code page as decimal text, so "1252" becomes 1252. Reading stops at
  // the first character that is not a digit, and text without digits gives 0, the same as a failed
  // query.
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) v = v * 10 + static_cast<uint32_t>(*c - '0');
  return v;
}
}  // namespace

bool IsWindows9x() { return PlatformId() == 1; }
bool IsWindowsNT() { return PlatformId() == 2; }
void ResetPlatformQuery() { g_platform = 0; }

uint32_t GetUserAnsiCodePage() { return LocaleCodePage(w32::LOCALE_USER_DEFAULT, w32::LOCALE_IDEFAULTANSICODEPAGE); }
uint32_t GetUserOemCodePage() { return LocaleCodePage(w32::LOCALE_USER_DEFAULT, w32::LOCALE_IDEFAULTCODEPAGE); }
uint32_t GetSystemOemCodePage() { return LocaleCodePage(w32::LOCALE_SYSTEM_DEFAULT, w32::LOCALE_IDEFAULTCODEPAGE); }

bool ToWide(const std::string& text, std::u16string* out) {
  // Zero means that no code page could be read, and it must not reach the conversion as if it were
  // one. The result does not pair with ToNarrow, which uses the OEM page: byte 0xE9 is é in 1252
  // but Θ in 437.
  uint32_t cp = GetUserAnsiCodePage();
  return cp && w32::ToUtf16(cp, text, out);
}

bool ToWide2(const std::string& text, std::u16string* out) {
  uint32_t cp = GetSystemOemCodePage();
  return cp && w32::ToUtf16(cp, text, out);
}

bool ToNarrow(const std::u16string& text, std::string* out) {
  uint32_t cp = GetSystemOemCodePage();
  return cp && w32::FromUtf16(cp, text, out);
}

// ---- texts and boxes

bool GetCatalogText(uint32_t id, std::string* text) {
  InitLanguage();
  return GetMessageText(id, text);
}

int SetupMessageBox(w32::HANDLE owner, const std::string& text, const std::string& caption, uint32_t style) {
  return ShowSetupMessageBox(owner, text, caption, style);
}

// Works word by word and copies blanks and other words unchanged. For example /qb PIDKEY=123
// "NAME=a b" becomes /qb PIDKEY=**** "NAME=****". The mask has a fixed length, so it does not show
// how long the value was.
std::string MaskPropertyValues(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      out += text[i++];
      continue;
    }
    // One word: up to a blank outside quotes.
    size_t start = i;
    bool quoted = false;
    // A blank inside quotes does not end the word, so a value with blanks is masked as a whole.
    // With an unclosed quote the word runs to the end of the text and is masked up to there.
    while (i < text.size() && (quoted || !IsBlank(text[i]))) {
      if (text[i] == '"') quoted = !quoted;
      ++i;
    }
    std::string word = text.substr(start, i - start);
    size_t name_start = word[0] == '"' ? 1 : 0;
    size_t eq = word.find('=');
    bool property = eq != std::string::npos && eq > name_start &&
                    (std::isalpha(static_cast<unsigned char>(word[name_start])) || word[name_start] == '_');
    // Only letters, digits, underscores and dots may stand before the equals sign. A path such as
    // C:\a=b fails at the colon and stays readable in the log.
    for (size_t k = name_start; property && k < eq; ++k) {
      char c = word[k];
      property = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    }
    if (property) {
      bool quoted_value = word.size() > eq + 1 && word[eq + 1] == '"';
      out += word.substr(0, eq + 1) + (quoted_value ? "\"****\"" : "****");
      // When the quote opened before the name, its partner was at the end of the value that has
      // just been dropped, so it is put back here.
      if (name_start == 1) out += '"';
    } else {
      out += word;
    }
  }
  return out;
}

}  // namespace setup
