/*
 * Puts single files, drivers and registry values of a Windows target in place or takes them out
 * again, and gathers a text report with error and copy counters. The engine fixes its folders and
 * Windows kind at creation, and the later steps read these. An install or removal first settles
 * the shared reference count, then works on the file and its .nms companion, and then touches the
 * VxD or service registration. A file that is in use is moved aside or queued for the next
 * restart, in WININIT.INI on Windows 9x and through MoveFileExA on NT. Registry steps are skipped,
 * noted and treated as successful unless the engine was created for the running Windows.
 */
#include "install/engine.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "install/registry_tree.h"
#include "platform/win32/system.h"

namespace install {

namespace w = platform::win32;

namespace {

// What stat tells about a path. The defaults stand for a path that could not be examined, so size
// and mtime_ns mean something only when exists is true.
struct HostStat {
  bool exists = false;
  bool directory = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// The path goes through HostFilePath before it reaches stat. Whatever makes stat fail, not just a
// missing file, comes back as exists == false.
HostStat StatOf(const std::string& path) {
  HostStat s;
  struct stat st;
  if (::stat(w::HostFilePath(path.c_str()).c_str(), &st) != 0) return s;
  s.exists = true;
  s.directory = S_ISDIR(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one integer so that two files can be compared for the
  // same or a later time with plain operators.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

bool IsFile(const std::string& path) {
  HostStat s = StatOf(path);
  return s.exists && !s.directory;
}

bool Exists(const std::string& path) { return StatOf(path).exists; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Paths compared as the file system does: without case, either separator.
bool SamePath(const std::string& a, const std::string& b) {
  // Equal length is required first, so the loop can index both strings with i. "C:\Win/a.SYS" and
  // "c:/win\A.sys" match, but a doubled separator or a short name against its long form does not.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (IsSeparator(a[i]) && IsSeparator(b[i])) continue;
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string StripDevicePrefix(const std::string& entry) {
  if (entry.rfind("\\??\\", 0) == 0) return entry.substr(4);
  return entry;
}

// The [Rename] section of WININIT.INI as lines of key and value; the rest of the file stays.
struct WinInitFile {
  // Text outside the section, kept line by line without line ends, so that Store can write it back
  // around the section in the old order.
  std::vector<std::string> before, after;
  std::vector<std::pair<std::string, std::string>> lines;
  bool had_section = false;

  // Strips the carriage return as well as blanks, because the file is read in binary mode and
  // getline leaves the \r of each \r\n on the line.
  static std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
  }

  // Splits the file into the text before the section, its key and value lines, and the text after
  // it. A file that cannot be opened loads as empty, so a following Store creates it with just the
  // [Rename] section.
  void Load(const std::string& path) {
    std::ifstream in(w::HostFilePath(path.c_str()), std::ios::binary);
    std::string line;
    int part = 0;  // 0 before, 1 inside, 2 after
    while (std::getline(in, line)) {
      std::string t = Trim(line);
      if (!t.empty() && t[0] == '[') {
        // The next bracketed line ends the section and is itself kept in `after`. A second
        // [Rename] further down is therefore carried along as plain text and not parsed.
        if (part == 1) part = 2;
        else if (part == 0 && strcasecmp(t.c_str(), "[Rename]") == 0) {
          part = 1;
          had_section = true;
          continue;
        }
      }
      if (part == 1) {
        // Blank lines, comments and lines without '=' inside the section are not collected, so a
        // Store after this Load leaves them out.
        if (t.empty() || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '='; a later one stays part of the value. Duplicate keys are
        // kept as separate lines, which the repeated NUL key of deletions depends on.
        lines.emplace_back(Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)));
      } else {
        (part == 0 ? before : after).push_back(Trim(line) == "" ? "" : line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
      }
    }
  }

  // Writes the whole file anew with \r\n line ends. The section header is written even when no
  // lines are left or the loaded file had none; in the latter case it lands at the end, since all
  // the text is in `before`.
  bool Store(const std::string& path) const {
    std::ostringstream out;
    for (const std::string& l : before) out << l << "\r\n";
    out << "[Rename]\r\n";
    for (const auto& [k, v] : lines) out << k << "=" << v << "\r\n";
    for (const std::string& l : after) out << l << "\r\n";
    std::ofstream f(w::HostFilePath(path.c_str()), std::ios::binary | std::ios::trunc);
    f << out.str();
    return static_cast<bool>(f);
  }
};

}  // namespace

// Reads the FileVersion string of the first translation in the version resource and packs it into
// one integer, so that versions compare with < and >. Each failed lookup gives 0, which ranks
// below any file with a nonzero version.
uint64_t FileVersion64(const std::string& path) {
  w::DWORD handle = 0;
  const w::DWORD size = w::GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (size == 0) return 0;
  std::vector<uint8_t> block(size);
  if (!w::GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return 0;
  void* value = nullptr;
  uint32_t length = 0;
  if (!w::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4) return 0;
  const auto* pair = static_cast<const uint8_t*>(value);
  // The translation entry is two little-endian 16-bit words. Bytes 09 04 B0 04 give language
  // 0x0409 and code page 0x04B0, and so the query \StringFileInfo\040904B0\FileVersion.
  const unsigned language = pair[0] | pair[1] << 8, code_page = pair[2] | pair[3] << 8;
  char query[64];
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04X%04X\\FileVersion", language, code_page);
  if (!w::VerQueryValueA(block.data(), query, &value, &length) || length == 0) return 0;
  // The text ends at the first null or at the reported length, whichever comes first, so a value
  // without a terminator is not read past its end.
  std::string text(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
  uint64_t parts[4] = {0, 0, 0, 0};
  if (!text.empty()) {
    // A trailing letter becomes the fourth component in upper case, so "1.04.08a" and "1.04.08A"
    // are equal, and both rank above "1.04.08".
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    if (last >= 'A' && last <= 'Z') {
      parts[3] = static_cast<uint64_t>(last);
      text.pop_back();
    }
  }
  size_t part = 0, pos = 0;
  while (part < 4 && pos <= text.size()) {
    size_t dot = text.find('.', pos);
    std::string piece = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!(part == 3 && parts[3] != 0 && piece.empty()))
      parts[part] = static_cast<uint64_t>(std::atoi(piece.c_str())) & 0xFFFF;
    ++part;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // "1.04.08a" gives 0x0001000400080041. The first component sits highest, so it outweighs all
  // those after it in a comparison.
  return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

// ---- construction and folders

DriverInstaller* CreateInstallerEngine(const char* windows_folder, w::HMODULE module, bool* bad_target) {
  // Cleared at the start, so that a caller reads a defined value on success too.
  if (bad_target) *bad_target = false;
  auto* e = new DriverInstaller;
  if (windows_folder && *windows_folder) {
    // A folder named by the caller leaves ENGINE_REGISTRY off: the registry within reach belongs
    // to the running Windows, which need not be the one in that folder.
    e->folders_[2] = std::string(windows_folder).substr(0, kFolderLimit - 1);
  } else {
    char buffer[kFolderLimit] = {};
    const w::UINT n = w::GetWindowsDirectoryA(buffer, sizeof buffer);
    // A length of 0 is a failure and one not below the buffer size means the path did not fit.
    // Either leaves the folder empty, and the target check below then rejects it.
    if (n > 0 && n < sizeof buffer) e->folders_[2] = buffer;
    e->state_ |= ENGINE_REGISTRY;
  }
  const std::string& windows = e->folders_[2];
  HostStat s = StatOf(windows);
  if (!windows.empty() && s.exists && s.directory) {
    // The kind is told from files on the target, not from the running system: system\vmm32.vxd
    // means Windows 9x; otherwise the system folder is system32, and drivers\classpnp.sys there
    // separates NT5 from NT4. Windows 9x has no bit of its own.
    e->folders_[3] = windows + "\\system";
    if (!Exists(e->folders_[3] + "\\vmm32.vxd")) {
      e->folders_[3] = windows + "\\system32";
      e->state_ |= Exists(e->folders_[3] + "\\drivers\\classpnp.sys") ? ENGINE_NT5 : ENGINE_NT4;
    }
    e->state_ |= ENGINE_TARGET_VALID;
  }
  // The product folder starts out as the Windows folder and stays so until SetProductFolder is
  // called.
  e->folders_[1] = windows;
  char module_path[1024] = {};
  const w::DWORD n = w::GetModuleFileNameA(module, module_path, sizeof module_path);
  // A result that fills the buffer was cut off and is dropped like a failure. The empty name has
  // no separator, so the source folder becomes ".".
  std::string file(module_path, n < sizeof module_path ? n : 0);
  const size_t cut = file.find_last_of("\\/");
  e->folders_[0] = cut == std::string::npos ? "." : file.substr(0, cut);
  if (!(e->state_ & ENGINE_TARGET_VALID)) {
    if (bad_target) *bad_target = true;
    // The engine starts with one reference, so this Release deletes it.
    e->Release();
    return nullptr;
  }
  return e;
}

// Drops one reference and deletes the engine with the last one. The caller must not use the
// pointer after giving up its own reference.
void DriverInstaller::Release() {
  if (--refs_ == 0) delete this;
}

std::string DriverInstaller::JoinPath(const std::string& folder, const std::string& name, const char* extension) {
  std::string result;
  // A name that starts with a separator or has a colon in second place is taken as a full name,
  // and the folder is ignored.
  if (!name.empty() && (IsSeparator(name[0]) || (name.size() > 1 && name[1] == ':'))) {
    result = name;
  } else {
    result = folder;
    if (!name.empty()) {
      if (!result.empty() && !IsSeparator(result.back())) result += '\\';
      result += name;
    }
  }
  if (extension) {
    const size_t slash = result.find_last_of("\\/");
    // A dot counts as the start of an extension only after the last separator. "C:\WIN.DIR\drv"
    // with "new" becomes "C:\WIN.DIR\drv.new", not "C:\WIN.new".
    const size_t dot = result.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) result.resize(dot);
    result += '.';
    result += extension;
  }
  // Results are held to kFolderLimit - 1, that is 299 characters.
  return result.substr(0, kFolderLimit - 1);
}

// Roots 1 to 4 map to folders_[0] to folders_[3]. ROOT_NONE and numbers outside the range give an
// empty folder, so the name stands as passed.
std::string DriverInstaller::BuildPath(int root, const std::string& name, const char* extension) const {
  std::string folder;
  if (root >= ROOT_SOURCE && root <= ROOT_SYSTEM) folder = folders_[root - 1];
  return JoinPath(folder, name, extension);
}

// Splits at the last backslash and at the last dot after it; neither separator nor dot is
// returned. A forward slash is not a separator here, unlike in JoinPath. Null outputs are skipped,
// and a missing folder or extension comes back empty.
void DriverInstaller::SplitPath(const std::string& path, std::string* folder, std::string* name,
                                std::string* extension) {
  const size_t slash = path.find_last_of('\\');
  std::string rest = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder) *folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const size_t dot = rest.find_last_of('.');
  if (name) *name = dot == std::string::npos ? rest : rest.substr(0, dot);
  if (extension) *extension = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
}

void DriverInstaller::SetProductFolder(int root, const std::string& name) {
  // Without a root, or with the product root itself, the name is placed under Windows. Otherwise a
  // second call would nest the new folder inside the previous product folder.
  if (root == ROOT_NONE || root == ROOT_PRODUCT) root = ROOT_WINDOWS;
  folders_[1] = BuildPath(root, name);
}

// NT5 is tested first, and a target with neither NT bit counts as Windows 9x. The scheduling
// methods choose between WININIT.INI and MoveFileExA by this answer.
int DriverInstaller::GetWindowsKind() const {
  if (state_ & ENGINE_NT5) return KIND_NT5;
  if (state_ & ENGINE_NT4) return KIND_NT4;
  return KIND_WIN9X;
}

// ---- report

void DriverInstaller::AppendText(const std::string& text) {
  // This is the one place where report_ grows, and each addition is cut to the room left. Its size
  // therefore stays within kReportLimit and the subtraction cannot wrap; text beyond the limit is
  // dropped.
  const size_t room = kReportLimit - report_.size();
  report_ += text.substr(0, room);
}

// The counter goes up even when the report is full and the line itself is lost.
void DriverInstaller::CountError(const std::string& line) {
  AppendText(line);
  ++errors_;
}

size_t DriverInstaller::GetText(size_t offset, char* buffer, size_t size) {
  if (state_ & ENGINE_REGISTRY_SKIPPED) {
    // The bit is cleared before the line is added, so reading the report in several pieces
    // announces the skip once. A registry change skipped later sets it again.
    state_ &= ~ENGINE_REGISTRY_SKIPPED;
    AppendText("registry updates skipped\n");
  }
  // An offset at or past the end leaves nothing to copy and returns 0. With a null buffer nothing
  // is written, but the count is still returned.
  const size_t available = offset < report_.size() ? report_.size() - offset : 0;
  const size_t n = size < available ? size : available;
  if (buffer && n) std::memcpy(buffer, report_.data() + offset, n);
  return n;
}

// ---- the registry

w::HKEY DriverInstaller::Hive(uint32_t flags) const {
  return (flags & STEP_USER_HIVE) ? w::HKEY_CURRENT_USER : w::HKEY_LOCAL_MACHINE;
}

// Registry methods ask this before they write. They return true when it says no, so an install
// into another Windows folder does not count its skipped registry changes as errors.
bool DriverInstaller::Registry() {
  if (state_ & ENGINE_REGISTRY) return true;
  state_ |= ENGINE_REGISTRY_SKIPPED;
  return false;
}

bool DriverInstaller::SetRegString(const std::string& key, const char* value_name, const std::string& text,
                                   uint32_t flags) {
  if (!Registry()) return true;
  if (WriteRegString(Hive(flags), key, value_name, text)) return true;
  CountError("error modifying registry " + key + "\n");
  return false;
}

bool DriverInstaller::SetRegDword(const std::string& key, const char* value_name, uint32_t value, uint32_t flags) {
  if (!Registry()) return true;
  if (WriteRegDword(Hive(flags), key, value_name, value)) return true;
  CountError("error modifying registry " + key + "\n");
  return false;
}

bool DriverInstaller::DeleteRegValue(const std::string& key, const char* value_name, uint32_t flags) {
  if (!Registry()) return true;
  if (DeleteRegValueAt(Hive(flags), key, value_name)) return true;
  CountError("error modifying registry " + key + "\n");
  return false;
}

bool DriverInstaller::SetRegListItem(const std::string& key, const char* value_name, const std::string& item,
                                     bool present, uint32_t flags) {
  if (!Registry()) return true;
  if (MultiStringSet(Hive(flags), key, value_name, item, present)) return true;
  CountError("error modifying registry " + key + "\n");
  return false;
}

// A key that is already gone counts as deleted. A failed deletion is passed back without a report
// line or error count, unlike in the setters above.
bool DriverInstaller::DeleteRegKey(const std::string& key, uint32_t flags) {
  if (!Registry()) return true;
  w::HKEY root = Hive(flags);
  if (!KeyExists(root, key)) return true;
  // A key that still holds subkeys stays: others may keep something there.
  return w::RegDeleteKeyA(root, key.c_str()) == w::ERROR_SUCCESS;
}

// The Apply methods turn one step into its install or its undo. They test STEP_INSTALL alone:
// flags without it mean removal, whether or not STEP_REMOVE is set.
bool DriverInstaller::ApplyRegString(const std::string& key, const char* value_name, const std::string& text,
                                     uint32_t flags) {
  return (flags & STEP_INSTALL) ? SetRegString(key, value_name, text, flags) : DeleteRegValue(key, value_name, flags);
}

bool DriverInstaller::ApplyRegDword(const std::string& key, const char* value_name, uint32_t value, uint32_t flags) {
  return (flags & STEP_INSTALL) ? SetRegDword(key, value_name, value, flags) : DeleteRegValue(key, value_name, flags);
}

bool DriverInstaller::ApplyRegListItem(const std::string& key, const char* value_name, const std::string& item,
                                       uint32_t flags) {
  return SetRegListItem(key, value_name, item, (flags & STEP_INSTALL) != 0, flags);
}

// ---- scheduling for the next restart

std::string DriverInstaller::WinInit() const { return JoinPath(folders_[2], "WININIT.INI"); }

// WININIT.INI is processed before long file names are available, so its entries need the short
// form. When there is none to get, for instance because the file does not exist, the path is used
// as it came.
std::string DriverInstaller::ShortPath(const std::string& path) const {
  char buffer[1024];
  const w::DWORD n = w::GetShortPathNameA(path.c_str(), buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : path;
}

// An entry may hold the long or the short form of a path, so both are tried. An empty entry, the
// destination of a pending deletion, matches no path.
bool DriverInstaller::NamesFile(const std::string& entry, const std::string& path) const {
  const std::string name = StripDevicePrefix(entry);
  return !name.empty() && (SamePath(name, path) || SamePath(name, ShortPath(path)));
}

std::vector<std::pair<std::string, std::string>> DriverInstaller::PendingPairs() {
  std::vector<std::string> items = ReadMultiString(w::HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingValue);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Items come in twos, source then destination. An unpaired last item is left out: five items
  // give two pairs. The entries keep their prefix, so those written back have the form they were
  // read in.
  for (size_t i = 0; i + 1 < items.size(); i += 2) pairs.emplace_back(items[i], items[i + 1]);
  return pairs;
}

bool DriverInstaller::WritePendingPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> items;
  for (const auto& [from, to] : pairs) {
    items.push_back(from);
    items.push_back(to);
  }
  if (WriteMultiString(w::HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingValue, items)) return true;
  CountError("error modifying registry " + std::string(kSessionManagerKey) + "\n");
  return false;
}

// Queues a deletion for the next restart. On NT a null destination means delete; on Windows 9x it
// is a line with the key NUL and the short path as value. A line already there is not added twice,
// but the file is stored all the same and that result returned.
bool DriverInstaller::ScheduleDelete(const std::string& path) {
  if (GetWindowsKind() != KIND_WIN9X) return w::MoveFileExA(path.c_str(), nullptr, w::MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
  const std::string short_path = ShortPath(path);
  WinInitFile f;
  f.Load(WinInit());
  for (auto& [key, value] : f.lines) {
    if (strcasecmp(key.c_str(), "NUL") == 0 && SamePath(value, short_path)) return f.Store(WinInit());
  }
  f.lines.emplace_back("NUL", short_path);
  return f.Store(WinInit());
}

// Queues `source` to take the name `target` at the next restart. The order turns around between
// the two systems: MoveFileExA takes the source first, while a WININIT.INI line has the
// destination as its key.
bool DriverInstaller::ScheduleRename(const std::string& target, const std::string& source) {
  if (GetWindowsKind() != KIND_WIN9X)
    return w::MoveFileExA(source.c_str(), target.c_str(), w::MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
  const std::string short_target = ShortPath(target), short_source = ShortPath(source);
  WinInitFile f;
  f.Load(WinInit());
  for (auto& [key, value] : f.lines) {
    if (SamePath(key, short_target) && SamePath(value, short_source)) return f.Store(WinInit());
  }
  f.lines.emplace_back(short_target, short_source);
  return f.Store(WinInit());
}

bool DriverInstaller::IsPendingRemoval(const std::string& path) {
  if (GetWindowsKind() == KIND_WIN9X) {
    const std::string short_path = ShortPath(path);
    WinInitFile f;
    f.Load(WinInit());
    // The whole section is read before deciding. Replacing a locked file leaves a NUL line for the
    // target followed by a line with the target as key, and the second means the file will be
    // there after the restart.
    bool keyed = false, deleted = false;
    for (const auto& [key, value] : f.lines) {
      if (SamePath(key, short_path)) keyed = true;
      if (strcasecmp(key.c_str(), "NUL") == 0 && SamePath(value, short_path)) deleted = true;
    }
    if (!keyed && deleted) return true;
  }
  for (const auto& [from, to] : PendingPairs()) {
    if (NamesFile(to, path)) return false;  // a replacement is pending
    if (NamesFile(from, path)) return true;
  }
  return false;
}

// Withdraws deletions queued for the path, so that a restart does not remove a file installed
// after they were queued. The pending rename list is searched on Windows 9x as well.
void DriverInstaller::CancelPendingDelete(const std::string& path) {
  if (GetWindowsKind() == KIND_WIN9X) {
    const std::string short_path = ShortPath(path);
    WinInitFile f;
    f.Load(WinInit());
    for (auto& [key, value] : f.lines) {
      if (strcasecmp(key.c_str(), "NUL") == 0 && SamePath(value, short_path)) {
        // The line stays with an empty value, which no longer matches a path in later searches.
        value.clear();
        f.Store(WinInit());
        break;
      }
    }
  }
  auto pairs = PendingPairs();
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& p : pairs)
    if (!NamesFile(p.first, path)) kept.push_back(std::move(p));
  // Moving pairs out does not change the size of `pairs`, so differing sizes mean that something
  // was dropped. The registry is left alone otherwise.
  if (kept.size() != pairs.size()) WritePendingPairs(kept);
}

// Withdraws replacements queued for the path and deletes the files waiting to take its place,
// since nothing would pick them up once their entries are gone.
void DriverInstaller::CancelPendingReplace(const std::string& path) {
  if (GetWindowsKind() == KIND_WIN9X) {
    const std::string short_path = ShortPath(path);
    WinInitFile f;
    f.Load(WinInit());
    int done = 0;
    for (auto& [key, value] : f.lines) {
      // At most ten WININIT.INI lines are cleared in one call. Lines whose value is already empty
      // do not count towards that.
      if (done == 10) break;
      if (SamePath(key, short_path) && !value.empty()) {
        w::DeleteFileA(value.c_str());
        value.clear();
        ++done;
      }
    }
    if (done) f.Store(WinInit());
  }
  auto pairs = PendingPairs();
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& p : pairs) {
    if (NamesFile(p.second, path)) {
      w::DeleteFileA(StripDevicePrefix(p.first).c_str());
    } else {
      kept.push_back(std::move(p));
    }
  }
  if (kept.size() != pairs.size()) WritePendingPairs(kept);
}

// ---- files

bool DriverInstaller::FilePresent(const std::string& path) {
  if (!Exists(path)) return false;
  // The pending list describes the running Windows, so it is consulted only when the engine works
  // on that one. There, a file queued for removal counts as absent although it is still on disk.
  return !(state_ & ENGINE_REGISTRY) || !IsPendingRemoval(path);
}

bool DriverInstaller::CreateRootFolder(int root) {
  const std::string folder = BuildPath(root, "");
  // The result is not looked at because creation also fails when the folder exists already. The
  // check that follows decides.
  w::CreateDirectoryA(folder.c_str(), nullptr);
  HostStat s = StatOf(folder);
  if (s.exists && s.directory) return true;
  CountError("unable to create folder " + folder + "\n");
  return false;
}

// Brings one file from the source folder to the target under the version rule. The return value
// says whether a new file was put in place or queued; `ok` says whether the step succeeded. A kept
// newer file thus gives false with ok true, and so does a missing optional source.
bool DriverInstaller::InstallOneFile(const std::string& target, uint32_t flags, bool* ok) {
  std::string name, extension;
  SplitPath(target, nullptr, &name, &extension);
  const std::string file = extension.empty() ? name : name + "." + extension.substr(0, 9);
  // Clears away the copy an earlier replacement may have moved aside, which would otherwise block
  // the move to the same .tmp name below.
  w::DeleteFileA(JoinPath(target, "", "tmp").c_str());
  const std::string source = BuildPath(ROOT_SOURCE, file);
  const bool silent = flags & STEP_SILENT, optional = flags & STEP_OPTIONAL;
  if (!IsFile(source)) {
    *ok = optional;
    if (!optional && !silent) CountError("cannot locate " + source + "\n");
    return false;
  }
  // Operations still queued from earlier runs have to go first, or the next restart could delete
  // the file installed now or overwrite it with an older one. This waits until the source is known
  // to exist.
  CancelPendingDelete(target);
  CancelPendingReplace(target);

  bool copied = false;
  HostStat t = StatOf(target);
  if (t.exists && !t.directory) {
    HostStat s = StatOf(source);
    // Same size and same time are taken as the same file, which spares reading both versions.
    bool keep = s.size == t.size && s.mtime_ns == t.mtime_ns;
    if (!keep) {
      const uint64_t have = FileVersion64(target), offered = FileVersion64(source);
      // The higher version wins, and between equal ones the later time. An installed 1.4.8 stays
      // when 1.4.7 is offered. Two files without a version both give 0, so the time decides.
      keep = have > offered || (have == offered && t.mtime_ns > s.mtime_ns);
    }
    if (!keep) {
      // The new file is in place beside the old one before the old one goes, so that a copy
      // that fails leaves the installed file as it was.
      const std::string fresh = JoinPath(target, "", "new");
      w::DeleteFileA(fresh.c_str());
      if (Exists(fresh) || !w::CopyFileA(source.c_str(), fresh.c_str(), w::TRUE)) {
        w::DeleteFileA(fresh.c_str());
        *ok = false;
        if (!silent) {
          AppendText("error copying " + source + "\n");
          if (!optional) ++errors_;
        }
        return false;
      }
      // Windows often lets a file in use be renamed when it refuses to delete it. Moving it to
      // .tmp frees the name for the new file at once, and the old one is deleted at the restart.
      if (!w::DeleteFileA(target.c_str())) {
        const std::string aside = JoinPath(target, "", "tmp");
        if (w::MoveFileA(target.c_str(), aside.c_str())) ScheduleDelete(aside);
      }
      // If the name is free, the new file takes it now. Otherwise both steps are queued, deletion
      // first, because queued operations run in order and the rename needs the name free.
      if (!Exists(target)) {
        if (!w::MoveFileA(fresh.c_str(), target.c_str())) {
          *ok = false;
          if (!silent) {
            AppendText("error copying " + source + "\n");
            if (!optional) ++errors_;
          }
          return false;
        }
      } else if (!(ScheduleDelete(target) && ScheduleRename(target, fresh))) {
        *ok = false;
        if (!silent) {
          AppendText(target + " is locked and cannot be updated\n");
          if (!optional) ++errors_;
        }
        return false;
      }
      // A replacement that waits for the restart is counted as copied too. Silent steps, such as
      // the companion file, stay out of the counter.
      if (!silent) ++copied_;
      copied = true;
    }
  } else {
    if (!w::CopyFileA(source.c_str(), target.c_str(), w::TRUE)) {
      *ok = false;
      if (!silent) {
        AppendText("error copying " + source + "\n");
        if (!optional) ++errors_;
      }
      return false;
    }
    if (!silent) ++copied_;
    copied = true;
  }
  *ok = true;
  // CopyFileA carries attributes over, so a file from read-only media arrives read-only, and
  // DeleteFileA would refuse it at the next update or removal.
  const w::DWORD attributes = w::GetFileAttributesA(target.c_str());
  if (attributes != w::INVALID_FILE_ATTRIBUTES && (attributes & w::FILE_ATTRIBUTE_READONLY))
    w::SetFileAttributesA(target.c_str(), attributes & ~w::FILE_ATTRIBUTE_READONLY);
  return copied;
}

// Tries the gentlest way first: delete now, else move aside and delete that at the restart, else
// queue the file under its own name. Each of these counts as success, as does a file already gone.
// STEP_OPTIONAL suppresses the error but not the false result.
bool DriverInstaller::RemoveOneFile(const std::string& path, uint32_t flags) {
  const std::string aside = JoinPath(path, "", "tmp");
  w::DeleteFileA(aside.c_str());
  // A queued replacement would bring the file back at the next restart.
  CancelPendingReplace(path);
  if (!Exists(path) || w::DeleteFileA(path.c_str())) return true;
  if (w::MoveFileA(path.c_str(), aside.c_str()) && ScheduleDelete(aside)) return true;
  if (ScheduleDelete(path)) return true;
  if (!(flags & STEP_OPTIONAL)) CountError(path + " is locked and cannot be deleted\n");
  return false;
}

// Adds one user to the file's SharedDLLs count. A missing, zero or negative count is taken as 0,
// so the first install stores 1 and a stored 3 becomes 4. STEP_RESET_COUNT ignores the old count
// and stores 1.
bool DriverInstaller::SharedDllAddRef(const std::string& path, uint32_t flags) {
  if (!(flags & STEP_SHARED)) return true;
  if (!Registry()) return true;
  uint32_t count = 0;
  if (!(flags & STEP_RESET_COUNT)) {
    auto stored = ReadRegDword(w::HKEY_LOCAL_MACHINE, kSharedDllsKey, path.c_str());
    if (stored && static_cast<int32_t>(*stored) > 0) count = *stored;
  }
  if (WriteRegDword(w::HKEY_LOCAL_MACHINE, kSharedDllsKey, path.c_str(), count + 1)) return true;
  CountError("error modifying registry " + std::string(kSharedDllsKey) + "\n");
  return false;
}

// Returns true when the file may be removed, not whether the registry write worked. A stored 2
// becomes 1 and gives false; a stored 1 has its value deleted and gives true. Files without
// STEP_SHARED, and engines that leave the registry alone, always get true.
bool DriverInstaller::SharedDllRelease(const std::string& path, uint32_t flags) {
  if (!(flags & STEP_SHARED)) return true;
  if (!Registry()) return true;
  int64_t count = 0;
  if (!(flags & STEP_RESET_COUNT)) {
    auto stored = ReadRegDword(w::HKEY_LOCAL_MACHINE, kSharedDllsKey, path.c_str());
    if (stored && static_cast<int32_t>(*stored) > 0) count = *stored;
  }
  // The count is signed and 64 bits wide, so a missing entry gives -1 here instead of wrapping
  // round to a large positive number.
  if (count - 1 > 0) {
    if (!WriteRegDword(w::HKEY_LOCAL_MACHINE, kSharedDllsKey, path.c_str(), static_cast<uint32_t>(count - 1)))
      CountError("error modifying registry " + std::string(kSharedDllsKey) + "\n");
    return false;
  }
  if (!DeleteRegValueAt(w::HKEY_LOCAL_MACHINE, kSharedDllsKey, path.c_str()))
    CountError("error modifying registry " + std::string(kSharedDllsKey) + "\n");
  return true;
}

bool DriverInstaller::InstallWithCompanion(int root, const std::string& name, uint32_t flags, bool* copied) {
  const std::string path = BuildPath(root, name);
  SharedDllAddRef(path, flags);
  bool ok = false;
  *copied = InstallOneFile(path, flags, &ok);
  if (*copied) {
    // The .nms file follows the main file only when that was newly copied. It is optional and
    // silent, and its result is discarded, so a package without one installs cleanly.
    bool companion_ok = false;
    InstallOneFile(BuildPath(root, name, "nms"), flags | STEP_OPTIONAL | STEP_SILENT, &companion_ok);
  }
  return ok;
}

// `went` tells the callers that the last reference is gone and the registration may be removed. It
// is also true when deleting the file failed; the return value carries that.
bool DriverInstaller::RemoveWithCompanion(int root, const std::string& name, uint32_t flags, bool* went) {
  *went = false;
  const std::string path = BuildPath(root, name);
  // Others still use the file, so it stays along with its companion, and the step counts as done.
  if (!SharedDllRelease(path, flags)) return true;
  const bool ok = RemoveOneFile(path, flags);
  RemoveOneFile(BuildPath(root, name, "nms"), flags | STEP_OPTIONAL | STEP_SILENT);
  *went = true;
  return ok;
}

bool DriverInstaller::InstallFile(int root, const std::string& name, uint32_t flags) {
  bool copied = false;
  return InstallWithCompanion(root, name, flags, &copied);
}

bool DriverInstaller::RemoveFile(int root, const std::string& name, uint32_t flags) {
  bool went = false;
  return RemoveWithCompanion(root, name, flags, &went);
}

namespace {
// The name without folder and extension serves as the registry subkey: "C:\WINDOWS\SYSTEM\abc.vxd"
// gives "abc".
std::string BaseName(const std::string& path) {
  std::string name;
  DriverInstaller::SplitPath(path, nullptr, &name, nullptr);
  return name;
}
}  // namespace

bool DriverInstaller::InstallStaticVxd(int root, const std::string& name, uint32_t flags) {
  bool copied = false;
  const bool ok = InstallWithCompanion(root, name, flags, &copied);
  const std::string path = BuildPath(root, name);
  const std::string key = kVxdKey + BaseName(path);
  if (!ok || !Registry()) return ok;
  // Written with a new file, and whenever the registration is missing: a file in place without
  // its registration would never load.
  if (!copied && ReadRegString(w::HKEY_LOCAL_MACHINE, key, "StaticVxD")) return ok;
  if (WriteRegString(w::HKEY_LOCAL_MACHINE, key, "StaticVxD", path)) return true;
  CountError("error modifying registry " + key + "\n");
  return false;
}

bool DriverInstaller::RemoveStaticVxd(int root, const std::string& name, uint32_t flags) {
  bool went = false;
  const bool ok = RemoveWithCompanion(root, name, flags, &went);
  // While other users hold the file, its registration has to stay with it, so the tree is deleted
  // only after the last release.
  if (went && Registry()) {
    const std::string key = kVxdKey + BaseName(BuildPath(root, name));
    if (!RegistryDeleteTree(w::HKEY_LOCAL_MACHINE, key)) CountError("error modifying registry " + key + "\n");
  }
  return ok;
}

bool DriverInstaller::InstallService(int root, const std::string& name, uint32_t start, uint32_t type,
                                     const char* group, uint32_t tag, uint32_t flags) {
  bool copied = false;
  const bool ok = InstallWithCompanion(root, name, flags, &copied);
  if (!ok || !Registry()) return ok;
  const std::string path = BuildPath(root, name);
  const std::string key = kServicesKey + BaseName(path);
  // Written with a new file, and whenever the service is missing (its key was removed while the
  // file stayed): a driver file in place without its service would never load.
  if (!copied && ReadRegString(w::HKEY_LOCAL_MACHINE, key, "ImagePath")) return ok;
  std::string image = path;
  const std::string& windows = folders_[2];
  // A path under the Windows folder is stored relative to it: "C:\WINNT\system32\drivers\abc.sys"
  // becomes "system32\drivers\abc.sys". The separator test keeps "C:\WINNT2\abc.sys" from matching
  // "C:\WINNT", and the length test ensures that something is left after the cut.
  if (image.size() > windows.size() + 1 && SamePath(image.substr(0, windows.size()), windows) &&
      IsSeparator(image[windows.size()]))
    image = image.substr(windows.size() + 1);
  w::HKEY hklm = w::HKEY_LOCAL_MACHINE;
  // The size passed for ImagePath includes the terminating null, as registry strings require. The
  // chain stops at the first failed write, and Group and Tag are written only when a group is
  // given.
  const bool written = WriteRegValue(hklm, key, "ImagePath", w::REG_EXPAND_SZ, image.c_str(), image.size() + 1) &&
                       WriteRegDword(hklm, key, "Type", type) && WriteRegDword(hklm, key, "Start", start) &&
                       WriteRegDword(hklm, key, "ErrorControl", 0) &&
                       (!group || (WriteRegString(hklm, key, "Group", group) && WriteRegDword(hklm, key, "Tag", tag)));
  if (written) return true;
  CountError("error modifying registry " + key + "\n");
  return false;
}

bool DriverInstaller::RemoveService(int root, const std::string& name, uint32_t flags, bool* kept) {
  const std::string path = BuildPath(root, name);
  bool went = false;
  const bool ok = RemoveWithCompanion(root, name, flags, &went);
  // Tells the caller that the service stays because its file is still shared. Nothing in the
  // registry is touched in that case.
  if (kept) *kept = !went;
  if (!went) return true;
  if (Registry()) {
    w::HKEY hklm = w::HKEY_LOCAL_MACHINE;
    const std::string key = kServicesKey + BaseName(path);
    // The Enum subkey goes first, since a key with subkeys is not deleted at the end. Values are
    // removed one by one, so a key kept alive by other subkeys no longer describes the driver.
    bool removed = RegistryDeleteTree(hklm, key + "\\Enum");
    for (const char* value : {"ImagePath", "Type", "Start", "ErrorControl", "Group", "Tag"})
      removed = DeleteRegValueAt(hklm, key, value) && removed;
    if (!removed) CountError("error modifying registry " + key + "\n");
    if (KeyExists(hklm, key)) w::RegDeleteKeyA(hklm, key.c_str());  // stays while it holds subkeys
  }
  return ok;
}

bool DriverInstaller::ApplyFile(int root, const std::string& name, uint32_t flags) {
  return (flags & STEP_INSTALL) ? InstallFile(root, name, flags) : RemoveFile(root, name, flags);
}

bool DriverInstaller::ApplyStaticVxd(int root, const std::string& name, uint32_t flags) {
  return (flags & STEP_INSTALL) ? InstallStaticVxd(root, name, flags) : RemoveStaticVxd(root, name, flags);
}

bool DriverInstaller::ApplyService(int root, const std::string& name, uint32_t start, uint32_t type,
                                   const char* group, uint32_t tag, uint32_t flags, bool* kept) {
  // Set before the choice, because the install branch does not write it.
  if (kept) *kept = false;
  return (flags & STEP_INSTALL) ? InstallService(root, name, start, type, group, tag, flags)
                                : RemoveService(root, name, flags, kept);
}

}  // namespace install
