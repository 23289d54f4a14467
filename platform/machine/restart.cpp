/*
 * Both sources of scheduled work are reduced to the same pair, a source and a destination, and
 * handed to one helper, for which an empty destination means deletion. The personality decides
 * whether the pairs come from the registry or from the Windows folder's ini file. A failed pair
 * adds a line of text to the answer and the next pair still runs. The list is put away even when
 * pairs failed, so a failing operation does not come back at each restart.
 */
#include "platform/machine/restart.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::machine {

namespace w = platform::win32;

namespace {

constexpr char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kPending[] = "PendingFileRenameOperations";

std::string Name(const std::string& entry) {
  return entry.rfind("\\??\\", 0) == 0 ? entry.substr(4) : entry;
}

// Deletes a file, or a folder that is empty; renames onto a free or replaced name.
bool Carry(const std::string& from, const std::string& to) {
  const std::string source = w::HostFilePath(from.c_str());
  struct stat st;
  // lstat looks at a symbolic link itself, so a link whose target is gone can still be deleted or
  // renamed.
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (to.empty()) return S_ISDIR(st.st_mode) ? ::rmdir(source.c_str()) == 0 : ::unlink(source.c_str()) == 0;
  return ::rename(source.c_str(), w::HostFilePath(to.c_str()).c_str()) == 0;
}

std::vector<std::string> NtOperations() {
  std::vector<std::string> failed;
  w::HKEY key;
  if (w::RegOpenKeyExA(w::HKEY_LOCAL_MACHINE, kSessionManager, 0, w::KEY_ALL_ACCESS, &key) != w::ERROR_SUCCESS)
    return failed;
  w::DWORD type = 0, size = 0;
  if (w::RegQueryValueExA(key, kPending, nullptr, &type, nullptr, &size) == w::ERROR_SUCCESS) {
    std::string data(size, '\0');
    if (w::RegQueryValueExA(key, kPending, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size) ==
        w::ERROR_SUCCESS) {
      data.resize(size);
      while (!data.empty() && data.back() == '\0') data.pop_back();
      std::vector<std::string> items;
      size_t pos = 0;
      // Empty items in the middle must survive, as they mark deletions: "a\0\0b\0c" gives a, "",
      // b, c, so a is deleted and b renamed to c. Without the test for empty data, an empty value
      // would yield one empty item.
      while (pos <= data.size() && !data.empty()) {
        size_t end = data.find('\0', pos);
        if (end == std::string::npos) end = data.size();
        items.push_back(data.substr(pos, end - pos));
        pos = end + 1;
      }
      // The last destination may have lost its terminator with the trailing zeros.
      if (items.size() % 2) items.push_back("");
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        const std::string from = Name(items[i]), to = Name(items[i + 1]);
        if (!Carry(from, to)) failed.push_back(to.empty() ? "cannot delete " + from : "cannot rename " + from + " to " + to);
      }
    }
    w::RegDeleteValueA(key, kPending);
    w::RegFlushKey(key);
  }
  w::RegCloseKey(key);
  return failed;
}

std::vector<std::string> WinInitOperations(const std::string& windows) {
  std::vector<std::string> failed;
  // With no folder, the path below would point at the host's root.
  if (windows.empty()) return failed;
  const std::string file = windows + "/WININIT.INI";
  std::ifstream in(file, std::ios::binary);
  if (!in) return failed;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inside = strcasecmp(line.c_str(), "[Rename]") == 0;
      continue;
    }
    const size_t eq = line.find('=');
    if (!inside || eq == std::string::npos) continue;
    // The destination stands first, the reverse of the registry's order: "C:\a.dll=C:\b.dll"
    // renames b.dll to a.dll.
    const std::string to = line.substr(0, eq), from = line.substr(eq + 1);
    if (from.empty()) continue;  // a cancelled line
    const bool remove = strcasecmp(to.c_str(), "NUL") == 0;
    if (!Carry(from, remove ? std::string() : to))
      failed.push_back(remove ? "cannot delete " + from : "cannot rename " + from + " to " + to);
  }
  in.close();
  std::rename(file.c_str(), (windows + "/WININIT.BAK").c_str());
  return failed;
}

}  // namespace

std::vector<std::string> CarryOutPendingOperations(Personality personality, const std::string& windows) {
  return personality == Personality::kWin9x ? WinInitOperations(windows) : NtOperations();
}

}  // namespace platform::machine
