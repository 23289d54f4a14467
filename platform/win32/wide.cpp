// The wide-character forms: each converts its UTF-16 names to the UTF-8 names of the 8-bit
// calls and their texts back, and the system modules that export them by name.
#include <cstring>
#include <mutex>

#include "platform/win32/system.h"

namespace platform::win32 {

namespace {

// A UTF-16 argument as UTF-8; false (ERROR_NO_UNICODE_TRANSLATION) when it does not convert.
bool Narrow(const WCHAR* wide, std::string* out) {
  // A null argument fails without setting an error, so callers with an optional name test the
  // pointer first and convert only a name that was given.
  if (!wide) return false;
  if (FromUtf16(CP_UTF8, std::u16string_view(wide), out)) return true;
  SetLastError(ERROR_NO_UNICODE_TRANSLATION);
  return false;
}

// Copies `text` as UTF-16 with its terminator into `buffer` of `size` characters. The
// characters written, or the size needed when it does not fit.
DWORD WideOut(const std::string& text, WCHAR* buffer, DWORD size) {
  std::u16string wide;
  if (!ToUtf16(CP_UTF8, text, &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Nothing is written when the text does not fit, and the two kinds of result are told apart by
  // comparing with `size`. "abc" with a size of 4 is written and answers 3; with a size of 3 it
  // answers 4, the terminator counted. A null buffer just asks for the size.
  if (!buffer || size < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(wide.size());
}

// Copies the fields that are the same in both forms and converts the two names. The find calls
// fill a local 8-bit record and pass it here once the search has succeeded.
void WideFind(const WIN32_FIND_DATAA& a, WIN32_FIND_DATAW* w) {
  w->dwFileAttributes = a.dwFileAttributes;
  w->ftCreationTime = a.ftCreationTime;
  w->ftLastAccessTime = a.ftLastAccessTime;
  w->ftLastWriteTime = a.ftLastWriteTime;
  w->nFileSizeHigh = a.nFileSizeHigh;
  w->nFileSizeLow = a.nFileSizeLow;
  w->dwReserved0 = a.dwReserved0;
  w->dwReserved1 = a.dwReserved1;
  // Both names are cleared first because WideOut leaves its buffer alone when a text does not
  // convert; the caller then reads an empty name, not old contents.
  std::memset(w->cFileName, 0, sizeof w->cFileName);
  std::memset(w->cAlternateFileName, 0, sizeof w->cAlternateFileName);
  WideOut(a.cFileName, w->cFileName, MAX_PATH);
  WideOut(a.cAlternateFileName, w->cAlternateFileName, 14);
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD size) {
  // One UTF-16 unit takes at most three bytes in UTF-8, so four bytes per character hold the 8-bit
  // form of a MAX_PATH name with room to spare.
  char path[4 * MAX_PATH];
  DWORD n = GetModuleFileNameA(module, path, sizeof path);
  if (n == 0 || !buffer || size == 0) return 0;
  std::u16string wide;
  if (!ToUtf16(CP_UTF8, std::string_view(path, n), &wide)) return 0;
  // A path that is too long is cut, not refused: one place is kept for the terminator. With a size
  // of 5 and a path of 10 characters, 4 are copied, the terminator goes to index 4 and the answer
  // is 5 with ERROR_INSUFFICIENT_BUFFER.
  DWORD count = static_cast<DWORD>(std::min<size_t>(wide.size(), size - 1));
  std::memcpy(buffer, wide.data(), count * sizeof(WCHAR));
  buffer[count] = 0;
  if (count < wide.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return count;
}

BOOL CreateProcessW(const WCHAR* application, WCHAR* command_line, void* ps, void* ts, BOOL inherit,
                    DWORD flags, void* environment, const WCHAR* current_folder, STARTUPINFOW*,
                    PROCESS_INFORMATION* info) {
  // The three strings must outlive the CreateProcessA call, which gets pointers into them. An
  // argument that was null stays null and does not become an empty text, since the two mean
  // different things to the call.
  std::string app, line, folder;
  if (application && !Narrow(application, &app)) return FALSE;
  if (command_line && !Narrow(command_line, &line)) return FALSE;
  if (current_folder && !Narrow(current_folder, &folder)) return FALSE;
  // The 8-bit call gets a zeroed STARTUPINFOA with just its size filled in; the wide startup
  // structure is not converted. The environment block goes through unchanged, with the flags that
  // describe it.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  return CreateProcessA(application ? app.c_str() : nullptr, command_line ? line.c_str() : nullptr, ps, ts,
                        inherit, flags, environment, current_folder ? folder.c_str() : nullptr, &startup, info);
}

BOOL SHGetPathFromIDListW(const ITEMIDLIST* list, WCHAR* path) {
  char narrow[MAX_PATH];
  if (!SHGetPathFromIDListA(list, narrow) || !path) return FALSE;
  DWORD n = WideOut(narrow, path, MAX_PATH);
  // WideOut answers at most MAX_PATH - 1 when the path was written and more than MAX_PATH when it
  // did not fit, so this range check accepts a written, non-empty path and nothing else.
  return n > 0 && n < MAX_PATH ? TRUE : FALSE;
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
  std::string p;
  // Failure is INVALID_HANDLE_VALUE, not null, as for the 8-bit call. `data` is written only after
  // a match was found.
  if (!Narrow(pattern, &p) || !data) return INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA a;
  HANDLE h = FindFirstFileA(p.c_str(), &a);
  if (h != INVALID_HANDLE_VALUE) WideFind(a, data);
  return h;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  WIN32_FIND_DATAA a;
  if (!data || !FindNextFileA(find, &a)) return FALSE;
  WideFind(a, data);
  return TRUE;
}

BOOL CreateDirectoryW(const WCHAR* name, void* security) {
  std::string n;
  return Narrow(name, &n) ? CreateDirectoryA(n.c_str(), security) : FALSE;
}

BOOL RemoveDirectoryW(const WCHAR* name) {
  std::string n;
  return Narrow(name, &n) ? RemoveDirectoryA(n.c_str()) : FALSE;
}

HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE template_file) {
  std::string n;
  // A name that does not convert must give INVALID_HANDLE_VALUE, the failure value callers of
  // CreateFile compare with; null would pass for a handle.
  if (!Narrow(name, &n)) return INVALID_HANDLE_VALUE;
  return CreateFileA(n.c_str(), access, share, security, disposition, flags, template_file);
}

BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL fail_if_exists) {
  std::string a, b;
  // The conversions run left to right and stop at the first failure, so nothing is copied unless
  // both names converted.
  return Narrow(from, &a) && Narrow(to, &b) ? CopyFileA(a.c_str(), b.c_str(), fail_if_exists) : FALSE;
}

BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags) {
  std::string a, b;
  // The target may be null, which MoveFileEx gives a meaning of its own with some flags. It is
  // therefore handed on as null and not as the empty `b`.
  if (!Narrow(from, &a) || (to && !Narrow(to, &b))) return FALSE;
  return MoveFileExA(a.c_str(), to ? b.c_str() : nullptr, flags);
}

BOOL DeleteFileW(const WCHAR* name) {
  std::string n;
  return Narrow(name, &n) ? DeleteFileA(n.c_str()) : FALSE;
}

BOOL SetFileAttributesW(const WCHAR* name, DWORD attributes) {
  std::string n;
  return Narrow(name, &n) ? SetFileAttributesA(n.c_str(), attributes) : FALSE;
}

DWORD GetShortPathNameW(const WCHAR* long_path, WCHAR* short_path, DWORD size) {
  std::string n;
  if (!Narrow(long_path, &n)) return 0;
  std::string out(n.size() + 1, '\0');
  if (GetShortPathNameA(n.c_str(), out.data(), static_cast<DWORD>(out.size())) == 0) return 0;
  // The buffer is cut at its NUL so that WideOut counts the characters of the path and not the
  // unused rest of the buffer.
  out.resize(std::strlen(out.c_str()));
  return WideOut(out, short_path, size);
}

UINT GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* out) {
  std::string f, p;
  // The prefix is optional, the folder and the output buffer are not. All three are checked before
  // GetTempFileNameA runs, since that call may create a file.
  if (!Narrow(folder, &f) || (prefix && !Narrow(prefix, &p)) || !out) return 0;
  char name[4 * MAX_PATH];
  UINT r = GetTempFileNameA(f.c_str(), prefix ? p.c_str() : nullptr, unique, name);
  if (r == 0) return 0;
  DWORD n = WideOut(name, out, MAX_PATH);
  // The answer is the number the 8-bit call chose, not a length; it is given only when the whole
  // name reached the caller's buffer.
  return n > 0 && n < MAX_PATH ? r : 0;
}

DWORD GetTempPathW(DWORD size, WCHAR* buffer) {
  char path[4 * MAX_PATH];
  DWORD n = GetTempPathA(sizeof path, path);
  // A result as large as the buffer means that the path did not fit, so its contents are not
  // converted. The Windows and system directory calls below use the same test.
  if (n == 0 || n >= sizeof path) return 0;
  return WideOut(path, buffer, size);
}

UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size) {
  char path[4 * MAX_PATH];
  UINT n = GetWindowsDirectoryA(path, sizeof path);
  if (n == 0 || n >= sizeof path) return 0;
  return WideOut(path, buffer, size);
}

UINT GetSystemDirectoryW(WCHAR* buffer, UINT size) {
  char path[4 * MAX_PATH];
  UINT n = GetSystemDirectoryA(path, sizeof path);
  if (n == 0 || n >= sizeof path) return 0;
  return WideOut(path, buffer, size);
}

namespace detail {

void RegisterSystemModules() {
  // Repeated or simultaneous calls register the modules once; a caller that arrives during the
  // registration waits until it is complete.
  static std::once_flag once;
  std::call_once(once, [] {
    // Function pointers of different signatures share one table as FARPROC. Whoever looks one up
    // must cast it back to its real signature before calling it.
    auto f = [](auto fn) { return reinterpret_cast<FARPROC>(fn); };
    RegisterModule("KERNEL32.DLL",
                   {{"GetModuleFileNameW", f(&GetModuleFileNameW)},
                    {"CreateProcessW", f(&CreateProcessW)},
                    {"GetCommandLineW", f(&GetCommandLineW)},
                    {"FindFirstFileW", f(&FindFirstFileW)},
                    {"FindNextFileW", f(&FindNextFileW)},
                    {"CreateDirectoryW", f(&CreateDirectoryW)},
                    {"RemoveDirectoryW", f(&RemoveDirectoryW)},
                    {"CreateFileW", f(&CreateFileW)},
                    {"CopyFileW", f(&CopyFileW)},
                    {"MoveFileExW", f(&MoveFileExW)},
                    {"MoveFileExA", f(&MoveFileExA)},
                    {"DeleteFileW", f(&DeleteFileW)},
                    {"SetFileAttributesW", f(&SetFileAttributesW)},
                    {"GetShortPathNameW", f(&GetShortPathNameW)},
                    {"GetTempFileNameW", f(&GetTempFileNameW)},
                    {"GetTempPathW", f(&GetTempPathW)},
                    {"GetWindowsDirectoryW", f(&GetWindowsDirectoryW)},
                    {"GetSystemDirectoryW", f(&GetSystemDirectoryW)},
                    {"GetSystemPowerStatus", f(&GetSystemPowerStatus)}});
    RegisterModule("POWRPROF.DLL", {{"GetCurrentPowerPolicies", f(&GetCurrentPowerPolicies)},
                                    {"GetPwrCapabilities", f(&GetPwrCapabilities)}});
    RegisterModule("SHELL32.DLL", {{"SHGetPathFromIDListW", f(&SHGetPathFromIDListW)},
                                   {"SHGetPathFromIDListA", f(&SHGetPathFromIDListA)},
                                   {"IsUserAnAdmin", f(&IsUserAnAdmin)},
                                   {"DllGetVersion", f(&Shell32DllGetVersion)}});
  });
}

}  // namespace detail

}  // namespace platform::win32
