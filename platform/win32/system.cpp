// Folders, file calls, the process's command line and time, the process token and the shell
// folders of the Win32 stand-in.
#include "platform/win32/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/process/process.h"
#include "platform/user/session.h"

namespace platform::win32 {

namespace {

// Guards the folder, token, privilege, special-folder and in-use state below. It is not recursive,
// so code holding it must not call FileInUse, GetSystemFolders, EnabledPrivileges or another
// function here that locks it again.
std::mutex g_mu;
SystemFolders g_folders;
ProcessToken g_token;
// Kept apart from g_token: the token says which privileges the process holds, this set which of
// them are switched on. One set serves the whole process, so an adjustment through one token
// handle shows through the others too.
std::set<std::string> g_enabled;
// Handles that OpenProcessToken gave out; AdjustTokenPrivileges refuses a handle that is not in
// this set.
std::set<HANDLE> g_tokens;
std::map<int, std::string> g_special;

// Returns FALSE so that a caller can set the error and leave in one statement; in HostCopy the
// same value converts to false.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Takes errno by value, so callers must pass it before another call can overwrite it. Codes
// without a case of their own become ERROR_GEN_FAILURE.
DWORD FromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    default: return ERROR_GEN_FAILURE;
  }
}

std::string Host(const char* name) { return HostFilePath(name); }

// Copies `text` with its terminator when it fits; the Windows folder calls' answer.
UINT CopyOut(const std::string& text, char* buffer, UINT size) {
  if (text.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // The two answers differ by the terminator: for "/win" a buffer of 4 is too small and the answer
  // is 5, while a buffer of 5 is filled and the answer is 4. A result below `size` therefore means
  // the text was written.
  if (!buffer || size < text.size() + 1) return static_cast<UINT>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<UINT>(text.size());
}

// Number of holds per normalized host path. An entry is erased when its count reaches zero, so
// presence alone means in use.
std::map<std::string, int> g_in_use;

// Makes different spellings of one path share a key: "/m/x/../a.sys" and "/m/a.sys" both give
// "/m/a.sys". The normalization is purely textual and does not resolve symbolic links. If no
// absolute path can be formed, the path as given is normalized instead.
std::string InUseKey(const std::string& host_path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(host_path, ec);
  return (ec ? std::filesystem::path(host_path) : p).lexically_normal().string();
}

// Expects host paths and sets the last error on failure. It calls FileInUse, which locks g_mu, so
// the caller must not hold that lock.
bool HostCopy(const std::string& from, const std::string& to, bool fail_if_exists) {
  std::error_code ec;
  if (FileInUse(to.c_str())) return Fail(ERROR_SHARING_VIOLATION);
  auto options = fail_if_exists ? std::filesystem::copy_options::none
                                : std::filesystem::copy_options::overwrite_existing;
  // Tested ahead of the copy so that a folder as source gives ERROR_ACCESS_DENIED rather than
  // whatever error copy_file reports for it.
  if (std::filesystem::is_directory(from, ec)) return Fail(ERROR_ACCESS_DENIED);
  if (!std::filesystem::copy_file(from, to, options, ec)) {
    if (ec == std::errc::file_exists) return Fail(ERROR_FILE_EXISTS);
    // copy_file can return false without an error code; ERROR_GEN_FAILURE keeps that case from
    // being reported as success.
    return Fail(ec ? FromErrno(ec.value()) : ERROR_GEN_FAILURE);
  }
  // A copy keeps the source's last-write time, as the system's copy does.
  auto when = std::filesystem::last_write_time(from, ec);
  // Failing to read or set the time does not fail the copy, since the contents are already in
  // place.
  if (!ec) std::filesystem::last_write_time(to, when, ec);
  return true;
}

const char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char kPendingValue[] = "PendingFileRenameOperations";

std::vector<std::string> ReadMultiString(HKEY key, const char* name) {
  std::vector<std::string> items;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and only learns type and size. A missing value or one of
  // another type reads as an empty list, which lets DelayMove start a new one.
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
    return items;
  std::string data(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size) != ERROR_SUCCESS)
    return items;
  // The second query may report a smaller size than the first, so the unused tail is cut off
  // before parsing.
  data.resize(size);
  // Pairs of names; an empty target is a name of its own, so the list ends only at the data's end.
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    items.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  // Names come in pairs, so an odd count means the list's own terminator was read as a name. A
  // deletion stored as "a\0\0\0" splits into "a", "" and "": the last is dropped and the pair
  // ("a", "") remains.
  if (items.size() % 2) items.pop_back();  // the closing empty string
  return items;
}

// Appends one pair to the registry value by reading the whole list, adding to it and writing it
// back, so earlier operations keep their order. Neither file is touched or checked here.
BOOL DelayMove(const char* from, const char* to) {
  HKEY key;
  LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return Fail(static_cast<DWORD>(r));
  std::vector<std::string> items = ReadMultiString(key, kPendingValue);
  items.push_back(std::string("\\??\\") + from);
  // A null or empty target is stored as an empty string without the prefix, which marks a
  // deletion.
  items.push_back(to && *to ? std::string("\\??\\") + to : std::string());
  std::string data;
  // Each name carries its own terminator and one more closes the list. ReadMultiString relies on
  // this layout, because it drops the closing empty string by the odd count.
  for (const std::string& s : items) data += s + '\0';
  data += '\0';
  r = RegSetValueExA(key, kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const uint8_t*>(data.data()),
                     static_cast<DWORD>(data.size()));
  RegFlushKey(key);
  RegCloseKey(key);
  // Checked after the key is closed, so the handle is released on the failing path too.
  if (r != ERROR_SUCCESS) return Fail(static_cast<DWORD>(r));
  return TRUE;
}

}  // namespace

// ---- files in use

void HoldFileInUse(const std::string& path) {
  // Holds add up: a path held twice stays in use until it has been released twice.
  std::lock_guard g(g_mu);
  ++g_in_use[InUseKey(HostFilePath(path.c_str()))];
}

void ReleaseFileInUse(const std::string& path) {
  std::lock_guard g(g_mu);
  auto it = g_in_use.find(InUseKey(HostFilePath(path.c_str())));
  // A release without a matching hold finds no entry and does nothing, so counts cannot go
  // negative.
  if (it != g_in_use.end() && --it->second <= 0) g_in_use.erase(it);
}

bool FileInUse(const char* name) {
  // Drive paths are never reported as in use here, because holds are recorded under host paths.
  if (!name || !*name || drive::IsDrivePath(name)) return false;
  std::lock_guard g(g_mu);
  // Skips the path work in the common case where nothing is held.
  if (g_in_use.empty()) return false;
  return g_in_use.count(InUseKey(HostFilePath(name))) != 0;
}

// ---- folders

void SetSystemFolders(const SystemFolders& folders) {
  std::lock_guard g(g_mu);
  g_folders = folders;
}

SystemFolders GetSystemFolders() {
  // Returns a copy taken under the lock, so callers can use the strings after it is released.
  std::lock_guard g(g_mu);
  return g_folders;
}

UINT GetWindowsDirectoryA(char* buffer, UINT size) { return CopyOut(GetSystemFolders().windows, buffer, size); }
UINT GetSystemDirectoryA(char* buffer, UINT size) { return CopyOut(GetSystemFolders().system, buffer, size); }

DWORD GetTempPathA(DWORD size, char* buffer) {
  std::string temp = GetSystemFolders().temp;
  if (temp.empty()) {
    std::string env;
    // Without a configured folder, a non-empty TMPDIR is used, then "/tmp".
    temp = EnvironmentVariable("TMPDIR", &env) && !env.empty() ? env : "/tmp";
  }
  // Added before the length is measured, so the size answered includes the separator: "/tmp"
  // becomes "/tmp/", which needs a buffer of 6 and answers 5.
  if (temp.back() != '/' && temp.back() != '\\') temp += '/';
  return CopyOut(temp, buffer, size);
}

// ---- files

BOOL CopyFileA(const char* from, const char* to, BOOL fail_if_exists) {
  if (!from || !to || !*from || !*to) return Fail(ERROR_INVALID_PARAMETER);
  if (drive::IsDrivePath(from) || drive::IsDrivePath(to)) {
    // Through handles, so that drive files work too.
    HANDLE in = CreateFileA(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return FALSE;
    // CREATE_NEW makes an existing target fail at the open; CREATE_ALWAYS replaces it.
    HANDLE out = CreateFileA(to, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      CloseHandle(in);
      return FALSE;
    }
    char buffer[65536];
    DWORD n = 0, written = 0;
    BOOL ok = TRUE;
    // A successful read of zero bytes is the end of the file and leaves `ok` TRUE; a failed read
    // ends the loop with `ok` FALSE.
    while ((ok = ReadFile(in, buffer, sizeof buffer, &n, nullptr)) && n > 0) {
      if (!WriteFile(out, buffer, n, &written, nullptr) || written != n) {
        ok = FALSE;
        break;
      }
    }
    // Saved before the handles are closed, because CloseHandle may change the last error.
    DWORD error = GetLastError();
    CloseHandle(in);
    CloseHandle(out);
    if (!ok) return Fail(error);
    return TRUE;
  }
  return HostCopy(Host(from), Host(to), fail_if_exists) ? TRUE : FALSE;
}

BOOL MoveFileExA(const char* from, const char* to, DWORD flags) {
  if (!from || !*from) return Fail(ERROR_INVALID_PARAMETER);
  // Tested before the target is looked at, because a delayed move with a null target is a recorded
  // deletion, not an immediate one.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    // Windows 9x has no delayed moves (its programs write the [Rename] section of WININIT.INI).
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (GetVersionExA(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return DelayMove(from, to);
  }
  // Without the delay flag, a missing target means delete now.
  if (!to || !*to) return DeleteFileA(from);
  if (drive::IsDrivePath(from) || drive::IsDrivePath(to)) {
    // The result is ignored: a target that does not exist is no obstacle, and one that could not
    // be deleted is left for MoveFileA to report.
    if (flags & MOVEFILE_REPLACE_EXISTING) DeleteFileA(to);
    if (MoveFileA(from, to)) return TRUE;
    if (GetLastError() == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED)) {
      // The replace flag is inverted, as CopyFileA asks whether to fail on an existing target. The
      // source is deleted only after the copy succeeded.
      if (!CopyFileA(from, to, !(flags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
      return DeleteFileA(from);
    }
    return FALSE;
  }
  std::string a = Host(from), b = Host(to);
  if (FileInUse(from) || FileInUse(to)) return Fail(ERROR_SHARING_VIOLATION);
  struct stat st;
  // rename replaces an existing file without asking, so the check has to come first. lstat also
  // finds a symbolic link whose own target is missing.
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(b.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (::rename(a.c_str(), b.c_str()) == 0) return TRUE;
  // rename cannot cross file systems. With MOVEFILE_COPY_ALLOWED the move becomes a copy followed
  // by removal of the source, in that order so that a failed copy loses nothing.
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
    if (!HostCopy(a, b, !(flags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
    return ::unlink(a.c_str()) == 0 ? TRUE : Fail(FromErrno(errno));
  }
  return Fail(FromErrno(errno));
}

std::vector<std::pair<std::string, std::string>> PendingFileRenameOperations() {
  std::vector<std::pair<std::string, std::string>> pairs;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &key) != ERROR_SUCCESS) return pairs;
  std::vector<std::string> items = ReadMultiString(key, kPendingValue);
  RegCloseKey(key);
  // Steps by whole pairs. A missing key or value gives an empty list, not an error.
  for (size_t i = 0; i + 1 < items.size(); i += 2) pairs.emplace_back(items[i], items[i + 1]);
  return pairs;
}

BOOL SetFileAttributesA(const char* name, DWORD attributes) {
  if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER);
  if (drive::IsDrivePath(name)) {
    // The drive's file system keeps no attributes that this call could change.
    return GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES ? FALSE : TRUE;
  }
  std::string path = Host(name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(FromErrno(errno));
  mode_t mode = st.st_mode & 07777;
  // Read-only clears all three write bits, but clearing the attribute gives back only the owner's:
  // 0664 becomes 0444 and then 0644. The other permission bits stay as they were.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return Fail(FromErrno(errno));
  return TRUE;
}

DWORD GetShortPathNameA(const char* long_path, char* short_path, DWORD size) {
  if (!long_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (GetFileAttributesA(long_path) == INVALID_FILE_ATTRIBUTES) return 0;
  std::string text(long_path);
  // Same length convention as CopyOut: the size with terminator when the buffer is missing or too
  // small, otherwise the length without it.
  if (!short_path || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(short_path, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

UINT GetTempFileNameA(const char* folder, const char* prefix, UINT unique, char* out) {
  if (!folder || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string base(folder);
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  // Only the first three characters of the prefix count: "setup" with number 26 gives "set1A.TMP".
  base += std::string(prefix ? prefix : "").substr(0, 3);
  auto name = [&](UINT n) {
    char hex[8];
    // The mask limits the number to four hex digits, which fit the buffer with their terminator.
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    return base + hex + ".TMP";
  };
  // A number chosen by the caller only builds the name; no file is created and existence is not
  // checked.
  if (unique) {
    std::string n = name(unique);
    if (n.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::memcpy(out, n.c_str(), n.size() + 1);
    return unique & 0xFFFF;
  }
  // Starting from the clock spreads successive calls over the range, so they seldom retry names
  // already taken.
  UINT start = static_cast<UINT>(platform::CurrentClock().Now() & 0xFFFF);
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Keeps the number within 1 to 65535, since 0 would read as failure. From a start of 65534 the
    // tries run 65535, 1, 2 and so on, and the loop meets each number once.
    UINT n = ((start + i) % 0xFFFF) + 1;
    std::string candidate = name(n);
    if (candidate.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    // CREATE_NEW tests and creates in one step, so two callers cannot get the same name. The empty
    // file stays behind to reserve it.
    HANDLE h = CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      std::memcpy(out, candidate.c_str(), candidate.size() + 1);
      return n;
    }
    // Only a name collision is worth another number; any other error would most likely repeat, so
    // it ends the search with the last error left in place.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

// ---- the process

std::string CommandLineFromArguments(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (i) line += ' ';
    // An empty argument is quoted as well, or it would vanish from the line. The arguments
    // `setup`, `/d` and `C:\My Files` give `setup /d "C:\My Files"`.
    bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
    line += quote ? "\"" + a + "\"" : a;
  }
  return line;
}

namespace detail {
std::string ProgramPath();
}

namespace {
// The process's command line as the A and W calls hand it out (the pointers stay valid until
// the line is set again).
struct CommandLineCopies {
  std::mutex mu;
  std::string narrow;
  std::u16string wide;
  // False while the copies are out of date; GetCommandLineA then rebuilds both together.
  bool ready = false;
};
}  // namespace

void SetCommandLineA(const std::string& command_line) {
  platform::process::Process& p = platform::process::Current();
  p.set_command_line(command_line);
  CommandLineCopies& c = p.Local<CommandLineCopies>();
  std::lock_guard g(c.mu);
  // Cleared after the new line is stored, so the next rebuild reads the new text.
  c.ready = false;
}

const char* GetCommandLineA() {
  platform::process::Process& p = platform::process::Current();
  CommandLineCopies& c = p.Local<CommandLineCopies>();
  std::lock_guard g(c.mu);
  if (!c.ready) {
    c.narrow = p.command_line();
    // An unset command line falls back to the program's path, and to a fixed word if that is
    // unknown too, so callers do not get an empty line.
    if (c.narrow.empty()) c.narrow = detail::ProgramPath();
    if (c.narrow.empty()) c.narrow = "program";
    if (!ToUtf16(CP_UTF8, c.narrow, &c.wide)) c.wide = u"program";
    c.ready = true;
  }
  return c.narrow.c_str();
}

const WCHAR* GetCommandLineW() {
  // Called for its effect of filling both copies. It must come before the lock below, since it
  // takes the same non-recursive mutex.
  GetCommandLineA();
  CommandLineCopies& c = platform::process::Current().Local<CommandLineCopies>();
  std::lock_guard g(c.mu);
  return c.wide.c_str();
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  std::string folder = platform::process::Current().current_folder();
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::current_path(ec).string();
  }
  if (!buffer || size < folder.size() + 1) return static_cast<DWORD>(folder.size() + 1);
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return static_cast<DWORD>(folder.size());
}

BOOL SetCurrentDirectoryA(const char* folder) {
  if (!folder || !*folder) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD attributes = GetFileAttributesA(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  platform::process::Current().set_current_folder(folder);
  return TRUE;
}

// A variable that is set but empty also answers 0 when the buffer has room for the terminator; an
// unset one is told apart by ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) {
  std::string value;
  if (!EnvironmentVariable(name, &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  size_t n = value.size();
  if (!buffer || size < n + 1) return static_cast<DWORD>(n + 1);
  std::memcpy(buffer, value.c_str(), n + 1);
  return static_cast<DWORD>(n);
}

void GetLocalTime(SYSTEMTIME* time) {
  std::time_t now = static_cast<std::time_t>(platform::CurrentClock().UnixTime());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // std::tm counts years from 1900 and months from 0, while SYSTEMTIME wants the full year and
  // months from 1.
  time->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  time->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  time->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  time->wDay = static_cast<uint16_t>(tm.tm_mday);
  time->wHour = static_cast<uint16_t>(tm.tm_hour);
  time->wMinute = static_cast<uint16_t>(tm.tm_min);
  time->wSecond = static_cast<uint16_t>(tm.tm_sec);
  // The clock is read in whole seconds, so there is no fraction to report.
  time->wMilliseconds = 0;
}

void SetProgramPath(const std::string& path) { platform::process::Current().set_program(path); }

namespace detail {
std::string ModulePath(HMODULE module);  // process.cpp
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  std::string path = detail::ModulePath(module);
  if (path.empty() || !buffer || size == 0) {
    SetLastError(path.empty() ? ERROR_MOD_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Unlike the folder calls, a short buffer gets a cut but terminated path, and the answer is
  // `size`. With size 5, "/a/bcd" is written as "/a/b" and 5 is returned with
  // ERROR_INSUFFICIENT_BUFFER.
  DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), size - 1));
  std::memcpy(buffer, path.data(), n);
  buffer[n] = 0;
  if (n < path.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return n;
}

namespace detail {
std::string ProgramPath() {
  std::string program = platform::process::Current().program();
  if (!program.empty()) return program;
  std::error_code ec;
  // On failure the result is an empty string, which GetCommandLineA covers with its own fallback.
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}
}  // namespace detail

// ---- token and privileges

void SetProcessToken(const ProcessToken& token) {
  std::lock_guard g(g_mu);
  g_token = token;
  // Enabled privileges belong to the old token, and the new one may not hold them, so a new token
  // starts with none enabled.
  g_enabled.clear();
}

std::set<std::string> EnabledPrivileges() {
  std::lock_guard g(g_mu);
  return g_enabled;
}

namespace {
// On NT the session's shutdown and power requests need SeShutdownPrivilege enabled.
[[maybe_unused]] const bool g_shutdown_check_installed = [] {
  platform::user::SetShutdownPrivilegeCheck([] {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    // Windows 9x has no privileges to enable, so requests pass there whatever the token says.
    if (GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return true;
    return EnabledPrivileges().count("SeShutdownPrivilege") > 0;
  });
  return true;
}();

// The power state has its own lock and does not depend on g_mu.
std::mutex g_power_mu;
MachinePower g_power;
}  // namespace

void SetMachinePower(const MachinePower& power) {
  std::lock_guard g(g_power_mu);
  g_power = power;
}

BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard g(g_power_mu);
  *status = SYSTEM_POWER_STATUS{};
  status->ACLineStatus = g_power.on_ac ? 1 : 0;
  // The battery is tied to the power source: on mains none is reported, off mains it is reported
  // as full.
  status->BatteryFlag = g_power.on_ac ? 128 : 1;  // no battery; high
  status->BatteryLifePercent = g_power.on_ac ? 255 : 100;
  status->BatteryLifeTime = status->BatteryFullLifeTime = 0xFFFFFFFF;
  return TRUE;
}

BOOL GetCurrentPowerPolicies(GLOBAL_POWER_POLICY* global, POWER_POLICY* policy) {
  if (!global || !policy) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard g(g_power_mu);
  *global = GLOBAL_POWER_POLICY{};
  global->user.LidCloseAc.Action = g_power.lid_close_ac;
  global->user.LidCloseDc.Action = g_power.lid_close_dc;
  *policy = POWER_POLICY{1};
  return TRUE;
}

BOOL GetPwrCapabilities(SYSTEM_POWER_CAPABILITIES* capabilities) {
  if (!capabilities) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard g(g_power_mu);
  *capabilities = SYSTEM_POWER_CAPABILITIES{};
  capabilities->PowerButtonPresent = 1;
  capabilities->LidPresent = g_power.lid ? 1 : 0;
  return TRUE;
}

// A fixed pseudo-handle, the same value Windows uses. It stands for the calling process and is
// only compared, as OpenProcessToken does.
HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (process != GetCurrentProcess() || !token) return Fail(ERROR_INVALID_HANDLE);
  // A token handle is an event object of its own, so that CloseHandle closes it.
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!h) return FALSE;
  std::lock_guard g(g_mu);
  // Recorded so that AdjustTokenPrivileges can tell a token handle from other event handles.
  g_tokens.insert(h);
  *token = h;
  return TRUE;
}

namespace {
// The position in this table defines a privilege's LUID, so reordering or inserting entries
// changes the numbers; new names belong at the end.
const char* const kPrivilegeNames[] = {"SeShutdownPrivilege", "SeBackupPrivilege",
                                       "SeRestorePrivilege", "SeDebugPrivilege",
                                       "SeTakeOwnershipPrivilege", "SeSecurityPrivilege"};
}

BOOL LookupPrivilegeValueA(const char*, const char* name, LUID* luid) {
  if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
  for (size_t i = 0; i < std::size(kPrivilegeNames); ++i) {
    if (std::strcmp(kPrivilegeNames[i], name) == 0) {
      // The LUID is 19 plus the table index: SeShutdownPrivilege gets 19 and SeDebugPrivilege, at
      // index 3, gets 22. AdjustTokenPrivileges subtracts the same 19.
      luid->LowPart = static_cast<DWORD>(19 + i);
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* state, DWORD,
                           TOKEN_PRIVILEGES*, DWORD*) {
  std::lock_guard g(g_mu);
  if (!g_tokens.count(token)) return Fail(ERROR_INVALID_HANDLE);
  // Handled before `state` is checked, since a caller that disables everything may pass null
  // there.
  if (disable_all) {
    g_enabled.clear();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!state) return Fail(ERROR_INVALID_PARAMETER);
  bool all = true;
  for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
    // The subtraction is unsigned: a LUID below 19 wraps to a huge number, so the one range check
    // below rejects values on both sides.
    DWORD index = state->Privileges[i].Luid.LowPart - 19;
    if (index >= std::size(kPrivilegeNames)) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    std::string name = kPrivilegeNames[index];
    // A privilege the token lacks is skipped and the rest are still applied. With the default
    // token, enabling SeShutdownPrivilege and SeDebugPrivilege switches on the first alone.
    if (!g_token.privileges.count(name)) {
      all = false;
      continue;
    }
    if (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED)
      g_enabled.insert(name);
    else
      g_enabled.erase(name);
  }
  // Set on full success too, because the return value is TRUE either way and callers must read the
  // last error to learn whether everything was assigned.
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

int32_t Shell32DllGetVersion(uint8_t* info) {
  // DLLVERSIONINFO: size 0, major 4, minor 8, build 12, platform 16.
  if (!info || platform::Get32(info, 0) < 20) return static_cast<int32_t>(0x80070057);
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExA(&v);
  const bool nt = v.dwPlatformId == VER_PLATFORM_WIN32_NT;
  // The shell each Windows came with: 6.0 from XP on, 5.0 in 2000, 5.50 in ME, 4.72 in 98,
  // 4.00 in 95 and NT 4.
  DWORD major = 4, minor = 0, build = 950;
  // The tests run from newest to oldest, as a later version would also pass the older ones: ME's
  // minor 90 is above 98's 10. NT 5.1 gives 6.0.2800 and NT 5.0 gives 5.0.3700; whatever matches
  // no test keeps 4.0.950.
  if (nt && (v.dwMajorVersion > 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion >= 1))) major = 6, minor = 0, build = 2800;
  else if (nt && v.dwMajorVersion == 5) major = 5, minor = 0, build = 3700;
  else if (!nt && v.dwMinorVersion >= 90) major = 5, minor = 50, build = 4134;
  else if (!nt && v.dwMinorVersion >= 10) major = 4, minor = 72, build = 3110;
  // The size field at offset 0 belongs to the caller and is left as it was.
  platform::Put32(info, 4, major);
  platform::Put32(info, 8, minor);
  platform::Put32(info, 12, build);
  platform::Put32(info, 16, nt ? 2 : 1);
  return 0;
}

BOOL IsUserAnAdmin() {
  std::lock_guard g(g_mu);
  return g_token.administrator ? TRUE : FALSE;
}

// ---- shell folders

struct ITEMIDLIST {
  // A copy of the folder's path, so a later SetSpecialFolder does not change a list already handed
  // out.
  std::string path;
};

void SetSpecialFolder(int csidl, const std::string& path) {
  std::lock_guard g(g_mu);
  // Setting an empty path has the effect of unsetting the folder, since the lookup treats both
  // alike.
  g_special[csidl] = path;
}

int32_t SHGetSpecialFolderLocation(HANDLE, int csidl, ITEMIDLIST** list) {
  // The output is cleared right after this check, so a failed lookup leaves null rather than a
  // stale pointer. On success the caller owns the list and must release it with ILFree.
  if (!list) return static_cast<int32_t>(0x80070057);  // E_INVALIDARG
  *list = nullptr;
  std::lock_guard g(g_mu);
  auto it = g_special.find(csidl);
  if (it == g_special.end() || it->second.empty()) return static_cast<int32_t>(0x80004005);  // E_FAIL
  *list = new ITEMIDLIST{it->second};
  return 0;
}

BOOL SHGetPathFromIDListA(const ITEMIDLIST* list, char* path) {
  // The call has no size parameter, so `path` must have room for MAX_PATH characters; a path that
  // would not fit with its terminator is refused.
  if (!list || !path || list->path.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, list->path.c_str(), list->path.size() + 1);
  return TRUE;
}

// Pairs with the `new` in SHGetSpecialFolderLocation; a null list is accepted, as deleting null
// does nothing.
void ILFree(ITEMIDLIST* list) { delete list; }

}  // namespace platform::win32
