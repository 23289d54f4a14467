// The wide-character shim.
#include "setup/ansi_wide_shim.h"

#include <cstring>
#include <mutex>

#include "platform/process/process.h"
#include "setup/setup_utils.h"

namespace setup {

namespace {

// The W function `name` of `library` ("KERNEL32.DLL" or "SHELL32.DLL") in the system folder.
bool SystemFolderAnsi(std::string* out);

// The shims pick their path by IsWindowsNT: outside NT the text goes unchanged to the A function,
// on NT Lookup finds the W function, Wide converts the arguments, and WideText, NarrowFind or
// ToNarrow bring results back. Lookup joins the system folder and the library name with one
// separator, and uses the bare library name when the folder cannot be read. A function that is not
// found makes the call fail with its usual failure value, or leaves the command line empty. Only
// the command line is kept between calls, once per machine process and under a lock.
template <typename Fn>
Fn* Lookup(const char* library, const char* name) {
  std::string path;
  if (!SystemFolderAnsi(&path)) path.clear();
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  return reinterpret_cast<Fn*>(GetProcAddressByName(path + library, name));
}

// The system folder as the library path needs it (the W form is itself looked up through it).
bool SystemFolderAnsi(std::string* out) {
  char buffer[w32::MAX_PATH];
  w32::UINT n = w32::GetSystemDirectoryA(buffer, sizeof buffer);
  if (n == 0) return false;
  // On success the system returns the length without the terminator; when the buffer is too small
  // it returns the size needed with the terminator. A result as large as the buffer therefore
  // means that nothing usable was written.
  if (n >= sizeof buffer) {
    // The needed size already counts the terminator. A folder of 300 characters gives n = 301, the
    // second call then returns 300, and the string is cut to 300.
    std::string big(n, '\0');
    n = w32::GetSystemDirectoryA(big.data(), static_cast<w32::UINT>(big.size()));
    if (n == 0 || n >= big.size()) return false;
    big.resize(n);
    *out = big;
    return true;
  }
  out->assign(buffer, n);
  return true;
}

// Null text counts as a failed conversion. Callers for which null is a valid argument must test
// for it before they call this.
bool Wide(const char* text, std::u16string* out) { return text && ToWide2(text, out); }

// Copies the numeric fields as they are and converts the two names into the fixed arrays of the A
// structure.
void NarrowFind(const w32::WIN32_FIND_DATAW& w, w32::WIN32_FIND_DATAA* a) {
  a->dwFileAttributes = w.dwFileAttributes;
  a->ftCreationTime = w.ftCreationTime;
  a->ftLastAccessTime = w.ftLastAccessTime;
  a->ftLastWriteTime = w.ftLastWriteTime;
  a->nFileSizeHigh = w.nFileSizeHigh;
  a->nFileSizeLow = w.nFileSizeLow;
  a->dwReserved0 = w.dwReserved0;
  a->dwReserved1 = w.dwReserved1;
  std::string name, alternate;
  ToNarrow(w.cFileName, &name);
  ToNarrow(w.cAlternateFileName, &alternate);
  // Clearing the arrays and copying at most one byte less than their size keeps both names
  // terminated. A converted name that is longer than its array is cut.
  std::memset(a->cFileName, 0, sizeof a->cFileName);
  std::memset(a->cAlternateFileName, 0, sizeof a->cAlternateFileName);
  std::strncpy(a->cFileName, name.c_str(), sizeof a->cFileName - 1);
  std::strncpy(a->cAlternateFileName, alternate.c_str(), sizeof a->cAlternateFileName - 1);
}

// Calls a W function that returns a folder or name into a buffer of characters.
template <typename Call>
bool WideText(Call call, std::string* out) {
  // Most paths fit the first buffer, so the second call is made only for long ones. The callable
  // must take the buffer first and its size second, and must return lengths in the way of the
  // Windows folder functions.
  std::u16string buffer(w32::MAX_PATH, u'\0');
  w32::DWORD n = call(buffer.data(), static_cast<w32::DWORD>(buffer.size()));
  if (n >= buffer.size()) {
    // A text of 300 characters makes the first call return 301; the buffer grows to 302 and the
    // second call returns 300.
    buffer.assign(n + 1, u'\0');
    n = call(buffer.data(), static_cast<w32::DWORD>(buffer.size()));
  }
  // Zero is a failure of the call. A count that still reaches the buffer size means the text grew
  // between the two calls, and this is not tried a third time.
  if (n == 0 || n >= buffer.size()) return false;
  buffer.resize(n);
  return ToNarrow(buffer, out);
}


}  // namespace

w32::DWORD ShimGetModuleFileName(w32::HMODULE module, char* buffer, w32::DWORD size) {
  if (!buffer || size == 0) return 0;
  if (!IsWindowsNT()) return w32::GetModuleFileNameA(module, buffer, size);
  auto* fn = Lookup<decltype(w32::GetModuleFileNameW)>("KERNEL32.DLL", "GetModuleFileNameW");
  if (!fn) return 0;
  std::u16string wide(size, u'\0');
  w32::DWORD n = fn(module, wide.data(), size);
  if (n == 0) return 0;
  // The count is held to the buffer size, so the text never extends past what the W function could
  // have written.
  wide.resize(std::min<size_t>(n, size));
  std::string name;
  if (!ToNarrow(wide, &name) || name.empty()) return 0;
  // One byte is held back for the terminator. With size 10 and a converted name of 14 bytes, 9
  // bytes are copied and the zero goes to buffer[9].
  size_t count = std::min<size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), count);
  buffer[count] = 0;
  return n;
}

w32::BOOL ShimCreateProcess(const std::string& command_line, const char* current_folder,
                            w32::PROCESS_INFORMATION* info) {
  if (!IsWindowsNT()) {
    w32::STARTUPINFOA startup{};
    // The size field gets the fixed number 68, the size of this structure in a 32-bit Windows
    // program, whatever the pointer size of the build.
    startup.cb = 68;
    return w32::CreateProcessA(nullptr, command_line.c_str(), nullptr, nullptr, w32::FALSE, 0, nullptr,
                               current_folder, &startup, info);
  }
  auto* fn = Lookup<decltype(w32::CreateProcessW)>("KERNEL32.DLL", "CreateProcessW");
  if (!fn) return w32::FALSE;
  // First with the system's OEM code page, then once more with the user's ANSI code page.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Both texts are converted afresh for each attempt, so the command line and the folder use the
    // same code page and nothing remains from the first try.
    std::u16string line, folder;
    bool ok = attempt == 0 ? ToWide2(command_line, &line) : ToWide(command_line, &line);
    if (ok && current_folder) ok = attempt == 0 ? ToWide2(current_folder, &folder) : ToWide(current_folder, &folder);
    // A text that cannot be converted in one code page does not end the call; the loop goes on to
    // the next attempt, if there is one.
    if (!ok) continue;
    w32::STARTUPINFOW startup{};
    startup.cb = 68;
    // CreateProcessW may write into its command line, so it gets the writable buffer of this
    // attempt and not a constant. Any failure to start leads to the second attempt, even one that
    // has nothing to do with the code page, such as a missing program.
    if (fn(nullptr, line.data(), nullptr, nullptr, w32::FALSE, 0, nullptr,
           current_folder ? folder.c_str() : nullptr, &startup, info))
      return w32::TRUE;
  }
  return w32::FALSE;
}

namespace {
// The command line as the shim handed it out, kept per machine process: several programs of the
// machine run in one Linux process, each with its own command line.
struct ShimCommandLine {
  // Guards the two fields below.
  std::mutex mu;
  // Set after the first fetch even when that yielded no text, so a failed lookup is not repeated
  // until ResetShimCommandLine.
  bool have = false;
  std::string text;
};
}  // namespace

const char* ShimGetCommandLine() {
  ShimCommandLine& c = platform::process::Current().Local<ShimCommandLine>();
  std::lock_guard g(c.mu);
  if (!c.have) {
    if (IsWindowsNT()) {
      auto* fn = Lookup<decltype(w32::GetCommandLineW)>("KERNEL32.DLL", "GetCommandLineW");
      if (fn) ToNarrow(fn(), &c.text);
    } else {
      c.text = w32::GetCommandLineA();
    }
    c.have = true;
  }
  // The pointer leads into the kept string and outlives the lock. It stays good because later
  // calls do not change the text; only ResetShimCommandLine does.
  return c.text.c_str();
}

// Pointers obtained earlier from ShimGetCommandLine must not be used after this, since their text
// is cleared.
void ResetShimCommandLine() {
  ShimCommandLine& c = platform::process::Current().Local<ShimCommandLine>();
  std::lock_guard g(c.mu);
  c.have = false;
  c.text.clear();
}

w32::BOOL ShimSHGetPathFromIDList(const w32::ITEMIDLIST* list, std::string* path) {
  if (!IsWindowsNT()) {
    // The shell function takes no buffer size and expects room for MAX_PATH characters, so the
    // buffer may not be made smaller.
    char buffer[w32::MAX_PATH];
    if (!w32::SHGetPathFromIDListA(list, buffer)) return w32::FALSE;
    *path = buffer;
    return w32::TRUE;
  }
  auto* fn = Lookup<decltype(w32::SHGetPathFromIDListW)>("SHELL32.DLL", "SHGetPathFromIDListW");
  w32::WCHAR buffer[w32::MAX_PATH] = {};
  if (!fn || !fn(list, buffer)) return w32::FALSE;
  return ToNarrow(buffer, path) ? w32::TRUE : w32::FALSE;
}

w32::HANDLE ShimFindFirstFile(const char* pattern, w32::WIN32_FIND_DATAA* data) {
  if (!IsWindowsNT()) return w32::FindFirstFileA(pattern, data);
  auto* fn = Lookup<decltype(w32::FindFirstFileW)>("KERNEL32.DLL", "FindFirstFileW");
  std::u16string p;
  if (!fn || !Wide(pattern, &p)) return w32::INVALID_HANDLE_VALUE;
  w32::WIN32_FIND_DATAW w;
  w32::HANDLE h = fn(p.c_str(), &w);
  // The caller's structure is filled only when the search has found something; on failure it stays
  // as it was.
  if (h != w32::INVALID_HANDLE_VALUE) NarrowFind(w, data);
  return h;
}

w32::BOOL ShimFindNextFile(w32::HANDLE find, w32::WIN32_FIND_DATAA* data) {
  // The search handle must go back to the same family of functions that opened it. The same
  // IsWindowsNT test in ShimFindFirstFile and here keeps the pair together.
  if (!IsWindowsNT()) return w32::FindNextFileA(find, data);
  auto* fn = Lookup<decltype(w32::FindNextFileW)>("KERNEL32.DLL", "FindNextFileW");
  w32::WIN32_FIND_DATAW w;
  if (!fn || !fn(find, &w)) return w32::FALSE;
  NarrowFind(w, data);
  return w32::TRUE;
}

w32::BOOL ShimCreateDirectory(const char* path, void* security) {
  if (!IsWindowsNT()) return w32::CreateDirectoryA(path, security);
  auto* fn = Lookup<decltype(w32::CreateDirectoryW)>("KERNEL32.DLL", "CreateDirectoryW");
  std::u16string p;
  // The conversion runs only when the function was found, and the call only when both succeeded.
  return fn && Wide(path, &p) ? fn(p.c_str(), security) : w32::FALSE;
}

w32::BOOL ShimRemoveDirectory(const char* path) {
  if (!IsWindowsNT()) return w32::RemoveDirectoryA(path);
  auto* fn = Lookup<decltype(w32::RemoveDirectoryW)>("KERNEL32.DLL", "RemoveDirectoryW");
  std::u16string p;
  return fn && Wide(path, &p) ? fn(p.c_str()) : w32::FALSE;
}

w32::HANDLE ShimCreateFile(const char* name, w32::DWORD access, w32::DWORD sharing, void* security,
                           w32::DWORD disposition, w32::DWORD flags, w32::HANDLE template_file) {
  if (!IsWindowsNT()) return w32::CreateFileA(name, access, sharing, security, disposition, flags, template_file);
  auto* fn = Lookup<decltype(w32::CreateFileW)>("KERNEL32.DLL", "CreateFileW");
  std::u16string n;
  // Failure is INVALID_HANDLE_VALUE, as from CreateFile itself, so callers must not test for null.
  if (!fn || !Wide(name, &n)) return w32::INVALID_HANDLE_VALUE;
  return fn(n.c_str(), access, sharing, security, disposition, flags, template_file);
}

w32::BOOL ShimCopyFile(const char* from, const char* to, w32::BOOL fail_if_exists) {
  if (!IsWindowsNT()) return w32::CopyFileA(from, to, fail_if_exists);
  auto* fn = Lookup<decltype(w32::CopyFileW)>("KERNEL32.DLL", "CopyFileW");
  std::u16string a, b;
  // Both names must convert before anything is copied.
  return fn && Wide(from, &a) && Wide(to, &b) ? fn(a.c_str(), b.c_str(), fail_if_exists) : w32::FALSE;
}

w32::BOOL ShimMoveFileEx(const char* from, const char* to, w32::DWORD flags) {
  if (!IsWindowsNT()) {
    // This A function is also looked up by name, unlike the other A calls here, so a system
    // without it gives FALSE.
    auto* fn = Lookup<decltype(w32::MoveFileExA)>("KERNEL32.DLL", "MoveFileExA");
    return fn ? fn(from, to, flags) : w32::FALSE;
  }
  auto* fn = Lookup<decltype(w32::MoveFileExW)>("KERNEL32.DLL", "MoveFileExW");
  std::u16string a, b;
  // A null target is allowed and is passed on as null, not as an empty name: MoveFileEx uses it to
  // delete the file at the next restart. A target that is given but does not convert fails the
  // call.
  if (!fn || !Wide(from, &a) || (to && !Wide(to, &b))) return w32::FALSE;
  return fn(a.c_str(), to ? b.c_str() : nullptr, flags);
}

w32::BOOL ShimDeleteFile(const char* name) {
  if (!IsWindowsNT()) return w32::DeleteFileA(name);
  auto* fn = Lookup<decltype(w32::DeleteFileW)>("KERNEL32.DLL", "DeleteFileW");
  std::u16string n;
  return fn && Wide(name, &n) ? fn(n.c_str()) : w32::FALSE;
}

w32::BOOL ShimSetFileAttributes(const char* name, w32::DWORD attributes) {
  if (!IsWindowsNT()) return w32::SetFileAttributesA(name, attributes);
  auto* fn = Lookup<decltype(w32::SetFileAttributesW)>("KERNEL32.DLL", "SetFileAttributesW");
  std::u16string n;
  return fn && Wide(name, &n) ? fn(n.c_str(), attributes) : w32::FALSE;
}

bool ShimGetShortPathName(const char* long_path, std::string* short_path) {
  if (!IsWindowsNT()) {
    // The buffer is sized from the input plus MAX_PATH, so there is no second try. The path must
    // not be null on this branch, because its length is taken first.
    std::string buffer(std::strlen(long_path) + w32::MAX_PATH, '\0');
    w32::DWORD n = w32::GetShortPathNameA(long_path, buffer.data(), static_cast<w32::DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return false;
    short_path->assign(buffer.data(), n);
    return true;
  }
  auto* fn = Lookup<decltype(w32::GetShortPathNameW)>("KERNEL32.DLL", "GetShortPathNameW");
  std::u16string n;
  if (!fn || !Wide(long_path, &n)) return false;
  return WideText([&](w32::WCHAR* b, w32::DWORD s) { return fn(n.c_str(), b, s); }, short_path);
}

w32::UINT ShimGetTempFileName(const char* folder, const char* prefix, w32::UINT unique, std::string* out) {
  if (!IsWindowsNT()) {
    char buffer[4 * w32::MAX_PATH];
    w32::UINT r = w32::GetTempFileNameA(folder, prefix, unique, buffer);
    if (r) *out = buffer;
    return r;
  }
  auto* fn = Lookup<decltype(w32::GetTempFileNameW)>("KERNEL32.DLL", "GetTempFileNameW");
  std::u16string f, p;
  // The prefix may be null and is then passed on as null; the folder is required.
  if (!fn || !Wide(folder, &f) || (prefix && !Wide(prefix, &p))) return 0;
  w32::WCHAR buffer[w32::MAX_PATH] = {};
  w32::UINT r = fn(f.c_str(), prefix ? p.c_str() : nullptr, unique, buffer);
  // A name that cannot be converted is reported as 0, so on this branch a non-zero result means
  // that the caller has the name.
  if (r && !ToNarrow(buffer, out)) return 0;
  return r;
}

bool ShimGetTempPath(std::string* out) {
  if (!IsWindowsNT()) {
    char buffer[4 * w32::MAX_PATH];
    w32::DWORD n = w32::GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n >= sizeof buffer) return false;
    out->assign(buffer, n);
    return true;
  }
  auto* fn = Lookup<decltype(w32::GetTempPathW)>("KERNEL32.DLL", "GetTempPathW");
  if (!fn) return false;
  // GetTempPathW takes the size before the buffer, so the two arguments are swapped here.
  return WideText([&](w32::WCHAR* b, w32::DWORD s) { return fn(s, b); }, out);
}

bool ShimGetWindowsDirectory(std::string* out) {
  if (!IsWindowsNT()) {
    char buffer[4 * w32::MAX_PATH];
    w32::UINT n = w32::GetWindowsDirectoryA(buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return false;
    out->assign(buffer, n);
    return true;
  }
  auto* fn = Lookup<decltype(w32::GetWindowsDirectoryW)>("KERNEL32.DLL", "GetWindowsDirectoryW");
  if (!fn) return false;
  return WideText([&](w32::WCHAR* b, w32::DWORD s) { return fn(b, s); }, out);
}

bool ShimGetSystemDirectory(std::string* out) {
  // The helper that Lookup uses already returns the A form, long folders included.
  if (!IsWindowsNT()) return SystemFolderAnsi(out);
  auto* fn = Lookup<decltype(w32::GetSystemDirectoryW)>("KERNEL32.DLL", "GetSystemDirectoryW");
  if (!fn) return false;
  return WideText([&](w32::WCHAR* b, w32::DWORD s) { return fn(b, s); }, out);
}

}  // namespace setup
