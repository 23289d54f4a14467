// The restart resume hook.
#include "setup/reboot_hook.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/shell/shell_link.h"
#include "setup/message_box.h"
#include "setup/setup_utils.h"

namespace setup {

namespace {

// The box of a failed shell call: the failure's code and HRESULT.
bool ShellError(w32::HANDLE owner, int code, uint32_t hresult) {
  char text[64];
  // The step code prints in hex as well: code 1001 with 0x80004005 gives "Error Code:
  // 03E9.80004005".
  std::snprintf(text, sizeof text, "Error Code: %04X.%08X", code, hresult);
  SystemMessageBox(owner, text, "Internal Error", 0x10);
  // Constantly false, so a caller can show the box and fail in a single return statement.
  return false;
}

// The shortcut's name in UTF-16: the system's OEM code page, else the user's ANSI code page.
bool WideNames(const std::string& name, std::u16string* first, std::u16string* second) {
  const bool a = ToWide2(name, first);
  const bool b = ToWide(name, second);
  // When only the second conversion works, both outputs hold the same name, so callers can try
  // first and then second without checking which one is valid.
  if (!a) *first = *second;
  return a || b;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Any failure of stat counts as "no file", and a directory of that name counts as existing.
  return ::stat(w32::HostFilePath(path.c_str()).c_str(), &st) == 0;
}

}  // namespace

bool GetStartupFolder(w32::HANDLE owner, std::string* folder) {
  w32::ITEMIDLIST* list = nullptr;
  const int32_t hr = w32::SHGetSpecialFolderLocation(owner, w32::CSIDL_STARTUP, &list);
  // Any nonzero result is a failure here, unlike the link calls below, which fail only on negative
  // values.
  if (hr != 0) return ShellError(owner, 1001, static_cast<uint32_t>(hr));
  char path[w32::MAX_PATH] = {};
  const bool found = w32::SHGetPathFromIDListA(list, path);
  // Freed before the result is tested, so the failure return below does not leak the list.
  w32::ILFree(list);
  // An empty path is refused too; otherwise the callers would build "\" plus the shortcut's name.
  if (!found || !*path) return ShellError(owner, 1001, 0x80004005);
  *folder = path;
  return true;
}

bool CreateResumeShortcut(w32::HANDLE owner, const std::string& program, const std::string& shortcut,
                          const std::string& arguments, const std::string& marker) {
  platform::shell::ShellLink link;
  // Both branches set target, arguments and description in the same order with the same step
  // codes, 1007 to 1009, so the box names the failed step but not the branch.
  if (IsWindowsNT()) {
    std::u16string wide_program, wide_arguments, wide_marker;
    ToWide2(program, &wide_program);
    ToWide2(arguments, &wide_arguments);
    ToWide(marker, &wide_marker);
    if (int32_t hr = link.SetPathW(wide_program.c_str()); hr < 0) return ShellError(owner, 1007, static_cast<uint32_t>(hr));
    if (int32_t hr = link.SetArgumentsW(wide_arguments.c_str()); hr < 0)
      return ShellError(owner, 1008, static_cast<uint32_t>(hr));
    if (int32_t hr = link.SetDescriptionW(wide_marker.c_str()); hr < 0)
      return ShellError(owner, 1009, static_cast<uint32_t>(hr));
  } else {
    if (int32_t hr = link.SetPath(program.c_str()); hr < 0) return ShellError(owner, 1007, static_cast<uint32_t>(hr));
    if (int32_t hr = link.SetArguments(arguments.c_str()); hr < 0)
      return ShellError(owner, 1008, static_cast<uint32_t>(hr));
    if (int32_t hr = link.SetDescription(marker.c_str()); hr < 0)
      return ShellError(owner, 1009, static_cast<uint32_t>(hr));
  }
  std::u16string first, second;
  if (!WideNames(shortcut, &first, &second)) return ShellError(owner, 1010, 0x80070057);
  int32_t hr = link.Save(first.c_str(), true);
  // The second spelling is tried only after the first fails, and a failure of both reports the
  // second HRESULT.
  if (hr < 0) hr = link.Save(second.c_str(), true);
  if (hr < 0) return ShellError(owner, 1010, static_cast<uint32_t>(hr));
  return true;
}

bool ReadResumeShortcut(w32::HANDLE owner, const std::string& shortcut, std::string* path, std::string* arguments,
                        std::string* description) {
  // A missing file is an ordinary answer, so it returns without a box, as does a link that loads
  // under neither name. Boxes start with Resolve.
  if (!FileExists(shortcut)) return false;
  platform::shell::ShellLink link;
  std::u16string first, second;
  if (!WideNames(shortcut, &first, &second)) return false;
  if (link.Load(first.c_str()) < 0 && link.Load(second.c_str()) < 0) return false;
  if (int32_t hr = link.Resolve(owner, 2); hr < 0) return ShellError(owner, 1013, static_cast<uint32_t>(hr));
  // One buffer serves all the getters; each text is copied out before the next call overwrites it.
  char buffer[w32::MAX_PATH];
  struct Field {
    std::string* out;
    int code;
    int32_t (platform::shell::ShellLink::*get)(char*, int) const;
  } fields[] = {{path, 1014, &platform::shell::ShellLink::GetPath},
                {arguments, 1015, &platform::shell::ShellLink::GetArguments},
                {description, 1016, &platform::shell::ShellLink::GetDescription}};
  for (const Field& f : fields) {
    // A null output skips its getter, so a field nobody asked for cannot fail the read. Outputs
    // are filled in table order: if the description fails, path and arguments may already be
    // written.
    if (!f.out) continue;
    if (int32_t hr = (link.*f.get)(buffer, sizeof buffer); hr < 0) return ShellError(owner, f.code, static_cast<uint32_t>(hr));
    *f.out = buffer;
  }
  return true;
}

bool HookReboot(w32::HANDLE owner, const std::string& marker, const std::string& program, const std::string& arguments) {
  std::string folder;
  if (!GetStartupFolder(owner, &folder)) return false;
  const std::string shortcut = folder + "\\" + kResumeShortcutName;
  std::string description;
  // Only the description is read, since it alone decides whose hook this is.
  if (FileExists(shortcut) && ReadResumeShortcut(owner, shortcut, nullptr, nullptr, &description)) {
    if (description != marker) return false;  // another stage's hook stays
    // A hook with the same marker is removed and made anew, so the program and arguments of this
    // call take effect instead of the old ones.
    w32::DeleteFileA(shortcut.c_str());
  }
  return CreateResumeShortcut(owner, program, shortcut, arguments, marker);
}

bool UnhookReboot(w32::HANDLE owner, const std::string& marker) {
  std::string folder;
  if (!GetStartupFolder(owner, &folder)) return false;
  const std::string shortcut = folder + "\\" + kResumeShortcutName;
  std::string description;
  // The marker must match exactly, case included. A missing shortcut, an unreadable one and
  // another stage's hook all give false and delete nothing.
  if (!ReadResumeShortcut(owner, shortcut, nullptr, nullptr, &description) || description != marker) return false;
  return w32::DeleteFileA(shortcut.c_str()) != 0;
}

}  // namespace setup
