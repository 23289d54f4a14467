// VERSION: one line per installed file of the system with its version text.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "console/command_table.h"
#include "console/console.h"
#include "platform/core/bytes.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace console {
namespace {

namespace fs = std::filesystem;


// Prints a table pairing version text with path for a fixed set of installed files. Version asks
// the machine for its two directories and hands each entry of kGroups to ListGroup, which finds
// the folder, filters and sorts the names and gets each text from VersionText. Failures stay
// quiet: a folder that is not found gives no lines, a file without readable version data gives a
// placeholder, and the command still returns 0.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Case-blind wildcard match of a file name ('*' any run, '?' one character).
bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // A star first stands for nothing; if that fails it swallows one character and is tried again,
  // so HYD*.VXD meets hydx.vxd by skipping the x. This comes before the end-of-name test so that
  // trailing stars match an empty remainder.
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name && Matches(pattern, name + 1));
  if (*name == '\0') return false;
  if (*pattern != '?' && std::toupper(static_cast<unsigned char>(*pattern)) !=
                             std::toupper(static_cast<unsigned char>(*name)))
    return false;
  return Matches(pattern + 1, name + 1);
}

// The subfolder of `dir` whose name equals `name` ignoring case; empty when there is none.
fs::path FindFolder(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // With the error code, a missing or unreadable folder gives an empty range instead of an
  // exception, and so an empty path.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_directory(ec) && Upper(e.path().filename().string()) == Upper(name)) return e.path();
  return {};
}

// The version text of a file: the FileVersion of its version resource, in the first language
// and code page the resource lists; "?.??.???" when any step fails.
std::string VersionText(const fs::path& file) {
  namespace w = platform::win32;
  std::string text = "?.??.???";
  const std::string name = file.string();
  w::DWORD handle = 0;
  const w::DWORD size = w::GetFileVersionInfoSizeA(name.c_str(), &handle);
  if (size == 0) return text;
  // Movable memory yields a handle, not an address, so it must be locked before use.
  w::HANDLE memory = w::GlobalAlloc(w::GMEM_MOVEABLE, size);
  if (memory == nullptr) return text;
  void* block = w::GlobalLock(memory);
  void* value = nullptr;
  uint32_t length = 0;
  // The order matters: the query reads the block that the call before it fills. Four bytes hold
  // one language and code page pair.
  if (block && w::GetFileVersionInfoA(name.c_str(), handle, size, block) &&
      w::VerQueryValueA(block, "\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
    const auto* translation = static_cast<const uint8_t*>(value);
    const uint16_t language = platform::Get16(translation, 0);
    const uint16_t code_page = platform::Get16(translation, 2);
    char key[64];
    // Language 0x0409 with code page 0x04E4 gives the key part 040904e4.
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%02x%02x%02x%02x\\FileVersion",
                  language >> 8, language & 0xFF, code_page >> 8, code_page & 0xFF);
    // The value points into the block, so it is copied to the string before the memory is
    // released.
    if (w::VerQueryValueA(block, key, &value, &length)) text = static_cast<const char*>(value);
  }
  if (block) w::GlobalUnlock(memory);
  w::GlobalFree(memory);
  return text;
}

bool Listed(const std::string& name) {
  std::string upper = Upper(name);
  for (const char* ext : {".EXE", ".386", ".VXD", ".SYS", ".DLL", ".COM"})
    if (upper.find(ext) != std::string::npos) return true;
  return false;
}

void ListGroup(const std::string& base, const std::string& windows_dir, const char* subfolder,
               const char* pattern) {
  if (base.empty()) return;
  fs::path dir = base;
  if (subfolder[0]) {
    dir = FindFolder(dir, subfolder);
    if (dir.empty()) return;
  }
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec) && Matches(pattern, e.path().filename().string().c_str()))
      found.push_back(e.path());
  // Directory iteration has no fixed order; sorting keeps the listing stable.
  std::sort(found.begin(), found.end());
  for (const fs::path& file : found) {
    if (!Listed(file.filename().string())) continue;
    std::string relative = file.lexically_relative(windows_dir).generic_string();
    // A file outside the Windows directory has no relative path, or one that starts with two dots,
    // and is shown with its full path.
    if (relative.empty() || relative.rfind("..", 0) == 0) relative = file.generic_string();
    std::replace(relative.begin(), relative.end(), '/', '\\');
    std::string text = VersionText(file);
    // Pads to 11 columns but leaves at least one space: the 8-character placeholder gets 3, a text
    // of 12 gets 1.
    text.append(text.size() >= 11 ? 1 : 11 - text.size(), ' ');
    Print("%s%s\n", text.c_str(), Lower(relative).c_str());
  }
}

// The Windows or system folder as the system answers it (260 characters at most).
std::string Folder(platform::win32::UINT (*get)(char*, platform::win32::UINT)) {
  char buffer[260] = {};
  const platform::win32::UINT n = get(buffer, sizeof buffer);
  // When the buffer is too small the call returns the size it needs, so only a length below the
  // buffer size means success.
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

int Version(int, char**) {
  const std::string system_dir = Folder(platform::win32::GetSystemDirectoryA);
  const std::string windows_dir = Folder(platform::win32::GetWindowsDirectoryA);
  Print("Version    %s\n", Lower(windows_dir).c_str());
  Print("%s\n", std::string(39, '-').c_str());
  struct Group {
    bool system;
    const char* subfolder;
    const char* pattern;
  };
  static constexpr Group kGroups[] = {
      {true, "OUM", "*.*"},  {true, "IOSUBSYS", "HYDW*.VXD"}, {true, "", "VYN*.*"},
      {true, "", "HYD*.VXD"}, {true, "", "KW*.VXD"},          {false, "", "OUM.EXE"},
      {false, "", "KW*.EXE"}, {true, "", "PNP*.*"},           {true, "", "KWPROP.VXD"},
  };
  for (const Group& g : kGroups)
    ListGroup(g.system ? system_dir : windows_dir, windows_dir, g.subfolder, g.pattern);
  Print("%s\n", std::string(39, '-').c_str());
  return 0;
}

const ConsoleCommand kCommands[] = {
    {"VERSION", "    Display version information.\n", Version, 0},
};

}  // namespace

constinit const std::span<const ConsoleCommand> kVersionCommands{kCommands};

}  // namespace console
