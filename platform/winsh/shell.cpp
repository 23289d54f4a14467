// winsh's commands over the Win32 calls.
#include "platform/winsh/shell.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/win32/drive_files.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::winsh {

namespace w = platform::win32;

namespace {

// Win32 calls do the work of a small command shell, with results as text on the caller's streams
// and an exit code of 0 or 1. RunCommand lowers the command word, settles aliases, checks the
// argument count and hands over to one function per larger command; short ones such as md and del
// are done in place. CopyFile and CopyTree answer a Win32 error code, which Copy and CopyMatches
// turn into messages through Error. The thread's last error is shared by these calls, so
// GetLastError is read before the next call, a closing one included.
const char* MessageFor(w::DWORD error) {
  switch (error) {
    case w::ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case w::ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case w::ERROR_ACCESS_DENIED: return "Access is denied.";
    case w::ERROR_NOT_READY: return "The device is not ready.";
    case w::ERROR_WRITE_PROTECT: return "The media is write protected.";
    case w::ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case w::ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case w::ERROR_FILE_EXISTS: return "The file exists.";
    case w::ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case w::ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case w::ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case w::ERROR_DIRECTORY: return "The directory name is invalid.";
    case w::ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case w::ERROR_UNRECOGNIZED_VOLUME: return "The volume does not contain a recognized file system.";
    case w::ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case w::ERROR_FILE_CORRUPT: return "The file or directory is corrupted and unreadable.";
    case w::ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case w::ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case w::ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    default: return nullptr;
  }
}

// Answers 1, the exit code for failure, so that a command can end with `return Error(...)`. A code
// that MessageFor has no text for is printed as its number.
int Error(std::FILE* err, w::DWORD error) {
  const char* text = MessageFor(error);
  if (text)
    std::fprintf(err, "%s\n", text);
  else
    std::fprintf(err, "Error %u.\n", error);
  return 1;
}

// Each command's syntax, for the usage and for a command line that does not fit it.
struct Syntaxes {
  // Compared with the lowered command word after aliases are settled, so rename, mkdir, rmdir and
  // erase need no rows of their own.
  const char* command;
  // Usage pads this to 18 columns; a longer text would push its description out of line.
  const char* syntax;
  // A line break inside the text is followed by 20 spaces, the two of indent and the 18 of the
  // syntax column in Usage, so that the second line starts under the first.
  const char* what;
};
constexpr Syntaxes kCommands[] = {
    {"copy", "copy SRC DST",
     "copies a file, a folder and all it holds, or the files a pattern (* and ?)\n"
     "                    names; each side a host path or a drive path; DST may be a folder"},
    {"type", "type FILE", "writes the file to standard output"},
    {"dir", "dir [/a] [PATH]",
     "lists a folder or the files a pattern names, and the free space (/a: hidden\n"
     "                    and system files too)"},
    {"md", "md DIR", "makes a folder"},
    {"rd", "rd DIR", "removes an empty folder"},
    {"del", "del FILE", "deletes a file"},
    {"ren", "ren FILE NEWNAME", "renames a file or folder within its folder"},
    {"vol", "vol X:", "shows the volume's label and serial number"},
};

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: winsh COMMAND [ARGUMENTS]\n"
               "One command of a command shell on the machine's drives (QUILLON_MACHINE names the\n"
               "machine). A name on a drive is X:\\dir\\file (in single quotes in bash: 'X:\\dir\\file');\n"
               "X:file names a file in the drive's root. Commands:\n");
  for (const Syntaxes& c : kCommands) std::fprintf(to, "  %-18s%s\n", c.syntax, c.what);
  std::fprintf(to, "exit code: 0 done, 1 failed (the reason on standard error)\n");
}

// The command must be the table's own name for its usage line to be found; with another word just
// the first message appears. Answers 1 for the caller to return.
int Syntax(std::FILE* err, const std::string& command) {
  std::fprintf(err, "The syntax of the command is incorrect.\n");
  for (const Syntaxes& c : kCommands)
    if (command == c.command) std::fprintf(err, "  usage: winsh %s\n", c.syntax);
  return 1;
}

bool HasWildcards(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so it is ruled out
// first; otherwise a missing path would pass for a directory.
bool IsDirectory(const std::string& path) {
  w::DWORD a = w::GetFileAttributesA(path.c_str());
  return a != w::INVALID_FILE_ATTRIBUTES && (a & w::FILE_ATTRIBUTE_DIRECTORY);
}

// The last part of a path without its drive prefix: "C:\dir\a.txt" and "C:a.txt" both give
// "a.txt". A path that ends in a separator gives an empty name, which is why Copy trims its source
// before asking.
std::string BaseName(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  std::string base = at == std::string::npos ? path : path.substr(at + 1);
  if (base.size() >= 2 && base[1] == ':') base = base.substr(2);
  return base;
}

// Copies one file; answers the error, or ERROR_SUCCESS.
w::DWORD CopyFile(const std::string& from, const std::string& to) {
  // The source is opened before the destination is created. CREATE_ALWAYS empties an existing
  // file, so with the order turned round a mistyped source name would cost the user the old
  // destination.
  w::HANDLE in = w::CreateFileA(from.c_str(), w::GENERIC_READ, w::FILE_SHARE_READ, nullptr,
                                w::OPEN_EXISTING, 0, nullptr);
  if (in == w::INVALID_HANDLE_VALUE) return w::GetLastError();
  w::HANDLE out = w::CreateFileA(to.c_str(), w::GENERIC_WRITE, 0, nullptr, w::CREATE_ALWAYS, 0,
                                 nullptr);
  if (out == w::INVALID_HANDLE_VALUE) {
    // Kept before the source is closed, since CloseHandle may set the last error anew.
    w::DWORD error = w::GetLastError();
    w::CloseHandle(in);
    return error;
  }
  std::vector<char> buffer(64 * 1024);
  w::DWORD error = w::ERROR_SUCCESS;
  for (;;) {
    w::DWORD got = 0, put = 0;
    if (!w::ReadFile(in, buffer.data(), static_cast<w::DWORD>(buffer.size()), &got, nullptr)) {
      error = w::GetLastError();
      break;
    }
    // A read that succeeds with zero bytes is the end of the file; an empty source gets here on
    // the first pass and leaves an empty destination.
    if (got == 0) break;
    if (!w::WriteFile(out, buffer.data(), got, &put, nullptr)) {
      error = w::GetLastError();
      break;
    }
  }
  // Data may still sit in a cache after the last write, so the flush brings out a late write error
  // while it can still be answered. It is left out after an earlier failure, which keeps the first
  // error as the one reported.
  if (error == w::ERROR_SUCCESS && !w::FlushFileBuffers(out)) error = w::GetLastError();
  w::CloseHandle(in);
  w::CloseHandle(out);
  return error;
}

// Adds a backslash just where `dir` lacks a closing separator: "C:\dir" and "C:\" with "a" give
// "C:\dir\a" and "C:\a". An empty `dir` gives the bare name, not one in the root.
std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') return dir + '\\' + name;
  return dir + name;
}

// The name as compared for containment: one separator, drive names without case.
std::string Comparable(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  while (path.size() > 1 && path.back() == '\\' && !(path.size() == 3 && path[1] == ':')) path.pop_back();
  if (w::drive::IsDrivePath(path))
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

// Copies the tree below `from` into the directory `to` (made when missing), counting the
// files copied; answers the first error, or ERROR_SUCCESS.
w::DWORD CopyTree(const std::string& from, const std::string& to, uint64_t* files) {
  if (!w::CreateDirectoryA(to.c_str(), nullptr)) {
    w::DWORD error = w::GetLastError();
    // An existing directory is fine and gets the new entries merged into it; a file of that name
    // is not, and its ERROR_ALREADY_EXISTS goes back to the caller.
    if (error != w::ERROR_ALREADY_EXISTS || !IsDirectory(to)) return error;
  }
  // The whole listing first: the copies below change the directories they land in.
  std::vector<w::WIN32_FIND_DATAA> entries;
  w::WIN32_FIND_DATAA d;
  w::HANDLE find = w::FindFirstFileA(Join(from, "*").c_str(), &d);
  if (find == w::INVALID_HANDLE_VALUE) {
    w::DWORD error = w::GetLastError();
    // A folder without a single entry, as a drive's root can be, has nothing that matches "*";
    // that is a finished copy, not a failure.
    return error == w::ERROR_FILE_NOT_FOUND ? w::ERROR_SUCCESS : error;
  }
  do {
    // "." and ".." must be left out, or the recursion would go round in the same folder and climb
    // into the parent.
    if (std::strcmp(d.cFileName, ".") != 0 && std::strcmp(d.cFileName, "..") != 0)
      entries.push_back(d);
  } while (w::FindNextFileA(find, &d));
  w::DWORD error = w::GetLastError();
  w::FindClose(find);
  // FindNextFileA answers false both at the end and on a failure. Any code but ERROR_NO_MORE_FILES
  // means that the listing is cut short, so nothing is copied from it.
  if (error != w::ERROR_NO_MORE_FILES) return error;
  for (const w::WIN32_FIND_DATAA& e : entries) {
    std::string source = Join(from, e.cFileName), target = Join(to, e.cFileName);
    if (e.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY) {
      error = CopyTree(source, target, files);
    } else {
      error = CopyFile(source, target);
      if (error == w::ERROR_SUCCESS) ++*files;
    }
    if (error != w::ERROR_SUCCESS) return error;
  }
  return w::ERROR_SUCCESS;
}

// The longest full name the copy of the tree below `from` into `to` would make, checked before
// anything is made: a name the drive cannot take would stop the copy part way.
w::DWORD CheckTreeNames(const std::string& from, const std::string& to, std::string* longest) {
  if (!w::drive::IsDrivePath(to)) return w::ERROR_SUCCESS;
  // MAX_PATH counts the closing null, so a full name of MAX_PATH - 1 characters is the longest
  // that fits. FullPath comes first because a short form such as "X:name" grows when it is written
  // out.
  if (w::drive::FullPath(to).size() >= w::MAX_PATH) {
    *longest = to;
    return w::ERROR_FILENAME_EXCED_RANGE;
  }
  w::WIN32_FIND_DATAA d;
  w::HANDLE find = w::FindFirstFileA(Join(from, "*").c_str(), &d);
  if (find == w::INVALID_HANDLE_VALUE) return w::ERROR_SUCCESS;  // the copy reports it
  w::DWORD error = w::ERROR_SUCCESS;
  do {
    // In a do-while loop `continue` goes to the condition, so the next entry is still fetched.
    if (std::strcmp(d.cFileName, ".") == 0 || std::strcmp(d.cFileName, "..") == 0) continue;
    const std::string target = Join(to, d.cFileName);
    if (w::drive::FullPath(target).size() >= w::MAX_PATH) {
      *longest = target;
      error = w::ERROR_FILENAME_EXCED_RANGE;
    } else if (d.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY) {
      error = CheckTreeNames(Join(from, d.cFileName), target, longest);
    }
  } while (error == w::ERROR_SUCCESS && w::FindNextFileA(find, &d));
  w::FindClose(find);
  return error;
}

// Answers 0, so a successful copy can return it directly; failing paths call it for the count line
// and return their own code.
int Copied(std::FILE* out, uint64_t files) {
  std::fprintf(out, "%9llu file(s) copied.\n", static_cast<unsigned long long>(files));
  return 0;
}

// The files a pattern names (no folders), each with its full name; copied one by one, into a
// folder, or onto one file when the pattern names one.
int CopyMatches(const std::string& pattern, const std::string& to, std::FILE* out, std::FILE* err) {
  std::vector<std::string> names;
  w::WIN32_FIND_DATAA d;
  w::HANDLE find = w::FindFirstFileA(pattern.c_str(), &d);
  if (find != w::INVALID_HANDLE_VALUE) {
    do {
      if (!(d.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY)) names.push_back(d.cFileName);
    } while (w::FindNextFileA(find, &d));
    w::FindClose(find);
  }
  if (names.empty()) {
    Copied(out, 0);
    return Error(err, w::ERROR_FILE_NOT_FOUND);
  }
  // The folder part of the pattern: up to its last separator, "X:" for a name in a drive's
  // root, nothing for a name in the current host folder.
  const size_t at = pattern.find_last_of("\\/");
  // The search gives bare names, so the folder is put back in front: "C:\dir\*.txt" leaves
  // "C:\dir\", "C:*.txt" leaves "C:", and "*.txt" leaves nothing.
  const std::string folder = at != std::string::npos              ? pattern.substr(0, at + 1)
                             : w::drive::IsDrivePath(pattern) ? pattern.substr(0, 2)
                                                                  : std::string();
  // A closing separator marks the destination as a folder without a look at the disk; if there is
  // no such folder, the copy of the first file fails.
  const bool into = (!to.empty() && (to.back() == '\\' || to.back() == '/')) || IsDirectory(to);
  // Several files onto one name would overwrite one another until just the last was left, so this
  // is refused before anything is written.
  if (!into && names.size() > 1) {
    Copied(out, 0);
    return Error(err, w::ERROR_DIRECTORY);
  }
  uint64_t files = 0;
  for (const std::string& name : names) {
    const std::string source = folder + name;
    std::fprintf(out, "%s\n", source.c_str());
    w::DWORD error = CopyFile(source, into ? Join(to, name) : to);
    if (error != w::ERROR_SUCCESS) {
      Copied(out, files);
      return Error(err, error);
    }
    ++files;
  }
  return Copied(out, files);
}

// A directory is copied with everything below it: into DST\NAME when DST is a directory,
// else as DST. A source with wildcards copies the files it names.
int Copy(std::string from, std::string to, std::FILE* out, std::FILE* err) {
  if (HasWildcards(from)) return CopyMatches(from, to, out, err);
  // Without this "C:\dir\" would have an empty base name and its files would land loose in the
  // destination. The separator of a root such as "C:\" stays, for "C:" alone is not the root's
  // name.
  while (from.size() > 1 && (from.back() == '\\' || from.back() == '/') &&
         !(from.size() == 3 && from[1] == ':'))
    from.pop_back();
  const bool into = !to.empty() && (to.back() == '\\' || to.back() == '/' || IsDirectory(to));
  // "C:\dir" into "D:\out" becomes "D:\out\dir". A drive's root has no base name, so its contents
  // go straight into the destination folder.
  if (into) to = Join(to, BaseName(from));
  w::DWORD error;
  uint64_t files = 0;
  if (IsDirectory(from)) {
    std::string a = Comparable(from), b = Comparable(to);
    // A copy into itself would keep finding the folders it has just made. With a = "c:\dir", b =
    // "c:\dir\sub" is caught because b[6] is a backslash, while "c:\dir2" has a '2' there and
    // passes. When `a` is a root it ends in a backslash itself, so the prefix is enough.
    if (b == a || (b.size() > a.size() && b.compare(0, a.size(), a) == 0 &&
                   (a.back() == '\\' || b[a.size()] == '\\'))) {
      std::fprintf(err, "Cannot perform a cyclic copy\n");
      Copied(out, 0);
      return 1;
    }
    std::string longest;
    error = CheckTreeNames(from, to, &longest);
    if (error != w::ERROR_SUCCESS) {
      Copied(out, 0);
      Error(err, error);
      std::fprintf(err, "  %s\n", longest.c_str());
      return 1;
    }
    error = CopyTree(from, to, &files);
  } else {
    // A source that does not exist also comes this way, as IsDirectory is false for it, and the
    // open in CopyFile gives the error to report.
    error = CopyFile(from, to);
    if (error == w::ERROR_SUCCESS) files = 1;
  }
  // Printed on failure too: a tree that stopped part way has left files behind, and this tells how
  // many.
  Copied(out, files);
  if (error == w::ERROR_SUCCESS) return 0;
  Error(err, error);
  // One drive at a time carries a mounted volume: the other drive of the copy has none.
  if (error == w::ERROR_UNRECOGNIZED_VOLUME && w::drive::IsDrivePath(from) && w::drive::IsDrivePath(to) &&
      std::toupper(static_cast<unsigned char>(from[0])) != std::toupper(static_cast<unsigned char>(to[0])))
    std::fprintf(err, "  one drive at a time carries a mounted volume: copy through a host folder\n");
  return 1;
}

// A file is shown through views of it, as a program that maps a file reads it: a window of
// the file at a time.
constexpr uint64_t kTypeWindow = 1 << 20;

// Shows a file by reading it, for file systems that offer no sections to map.
int TypeByReading(w::HANDLE in, std::FILE* out, std::FILE* err) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    w::DWORD got = 0;
    if (!w::ReadFile(in, buffer.data(), static_cast<w::DWORD>(buffer.size()), &got, nullptr))
      return Error(err, w::GetLastError());
    if (got == 0) return 0;
    std::fwrite(buffer.data(), 1, got, out);
  }
}

int Type(const std::string& name, std::FILE* out, std::FILE* err) {
  w::HANDLE in = w::CreateFileA(name.c_str(), w::GENERIC_READ, w::FILE_SHARE_READ, nullptr,
                                w::OPEN_EXISTING, 0, nullptr);
  if (in == w::INVALID_HANDLE_VALUE) return Error(err, w::GetLastError());
  int code = 0;
  // Zero for both size halves makes the mapping as large as the file is now.
  w::HANDLE mapping = w::CreateFileMappingA(in, nullptr, w::PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    // An empty file has nothing to map and nothing to show; a file system without sections
    // is read instead.
    w::DWORD error = w::GetLastError();
    if (error != w::ERROR_FILE_INVALID) code = TypeByReading(in, out, err);
  } else {
    w::DWORD high = 0;
    w::DWORD low = w::GetFileSize(in, &high);
    uint64_t size = static_cast<uint64_t>(high) << 32 | low;
    // A file of 2500000 bytes is shown in three views: 1048576 bytes at 0, as many at 1048576, and
    // the last 402848 at 2097152. View offsets must be multiples of the system's allocation
    // granularity, commonly 64 KiB, so a new window size has to respect that.
    for (uint64_t at = 0; at < size; at += kTypeWindow) {
      size_t n = static_cast<size_t>(std::min(kTypeWindow, size - at));
      const void* view = w::MapViewOfFile(mapping, w::FILE_MAP_READ, static_cast<w::DWORD>(at >> 32),
                                          static_cast<w::DWORD>(at), n);
      // The loop is left by break, not by return, so that the mapping and the file are still
      // closed below.
      if (view == nullptr) {
        code = Error(err, w::GetLastError());
        break;
      }
      std::fwrite(view, 1, n, out);
      // Released before the next one is mapped, so a large file takes up one window of address
      // space at a time.
      w::UnmapViewOfFile(view);
    }
    w::CloseHandle(mapping);
  }
  w::CloseHandle(in);
  return code;
}

// Turns "C:", "C:name" or "C:\dir\name" into "C:\", the form with a closing backslash that
// GetVolumeInformationA asks for. The path must begin with a drive letter and colon, which Vol and
// Dir check first.
std::string Root(const std::string& path) { return path.substr(0, 2) + "\\"; }

// Shared by vol and dir. On failure the message is already printed, so callers just return 1.
bool VolumeHeader(const std::string& path, std::FILE* out, std::FILE* err) {
  char label[64];
  w::DWORD serial = 0;
  if (!w::GetVolumeInformationA(Root(path).c_str(), label, sizeof label, &serial, nullptr,
                                nullptr, nullptr, 0)) {
    Error(err, w::GetLastError());
    return false;
  }
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  if (label[0])
    std::fprintf(out, " Volume in drive %c is %s\n", letter, label);
  else
    std::fprintf(out, " Volume in drive %c has no label.\n", letter);
  // The serial number is split into halves of four hex digits: 0x1A2B3C4D is shown as 1A2B-3C4D.
  std::fprintf(out, " Volume Serial Number is %04X-%04X\n", serial >> 16, serial & 0xFFFF);
  return true;
}

int Vol(const std::string& path, std::FILE* out, std::FILE* err) {
  if (!w::drive::IsDrivePath(path)) return Error(err, w::ERROR_INVALID_NAME);
  return VolumeHeader(path, out, err) ? 0 : 1;
}

// The time is given in UTC, with no shift to a local zone. A time before 1970 is held at zero: an
// unset FILETIME of 0 would come to -11644473600 seconds and is shown as 01/01/1970  00:00.
std::string Stamp(const w::FILETIME& t) {
  uint64_t v = static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  // 100-ns units since 1601 to seconds since 1970.
  int64_t seconds = static_cast<int64_t>(v / 10000000) - 11644473600ll;
  std::time_t tt = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%m/%d/%Y  %H:%M", &tm);
  return text;
}

int Dir(std::string path, bool all, std::FILE* out, std::FILE* err) {
  if (!w::drive::IsDrivePath(path)) return Error(err, w::ERROR_INVALID_NAME);
  path = w::drive::FullPath(path);
  // `pattern` is what the search gets and `shown` is the folder in the heading. "C:\" searches
  // "C:\*", a folder "C:\dir" searches "C:\dir\*", and "C:\dir\*.txt" is searched as it stands
  // under the heading "C:\dir".
  std::string pattern = path, shown = path;
  const bool plain = path.find_first_of("*?") == std::string::npos;
  if (plain && path.back() != '\\' &&
      w::GetFileAttributesA(path.c_str()) == w::INVALID_FILE_ATTRIBUTES) {
    // A name that exists but cannot be read (a damaged directory) is reported, not matched.
    w::DWORD error = w::GetLastError();
    // A name that is merely missing goes on to the search below, which prints "File Not Found"
    // under the volume's header.
    if (error != w::ERROR_FILE_NOT_FOUND && error != w::ERROR_PATH_NOT_FOUND) return Error(err, error);
  }
  if (path.back() == '\\') {
    pattern += '*';
  } else if (plain && IsDirectory(path)) {
    pattern += "\\*";
  } else {
    shown = path.substr(0, path.rfind('\\') + 1);
  }
  // Three characters are a root such as "C:\", which keeps its backslash.
  if (shown.size() > 3 && shown.back() == '\\') shown.pop_back();
  if (!VolumeHeader(path, out, err)) return 1;
  std::fprintf(out, "\n Directory of %s\n\n", shown.c_str());
  w::WIN32_FIND_DATAA d;
  w::HANDLE find = w::FindFirstFileA(pattern.c_str(), &d);
  if (find == w::INVALID_HANDLE_VALUE) {
    w::DWORD error = w::GetLastError();
    if (error == w::ERROR_FILE_NOT_FOUND) {
      std::fprintf(err, "File Not Found\n");
      return 1;
    }
    return Error(err, error);
  }
  uint64_t files = 0, dirs = 0, bytes = 0;
  do {
    // As the command shell does, hidden and system files show only when asked for.
    if (!all && (d.dwFileAttributes & (w::FILE_ATTRIBUTE_HIDDEN | w::FILE_ATTRIBUTE_SYSTEM))) continue;
    uint64_t size = static_cast<uint64_t>(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
    if (d.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY) {
      ++dirs;
      std::fprintf(out, "%s    <DIR>          %s\n", Stamp(d.ftLastWriteTime).c_str(), d.cFileName);
    } else {
      ++files;
      bytes += size;
      std::fprintf(out, "%s %17llu %s\n", Stamp(d.ftLastWriteTime).c_str(),
                   static_cast<unsigned long long>(size), d.cFileName);
    }
  } while (w::FindNextFileA(find, &d));
  // Read before FindClose and the free space query, either of which may replace it.
  w::DWORD error = w::GetLastError();
  w::FindClose(find);
  uint64_t free_bytes = 0;
  // Asked of the root, the first three characters of the full path. When the query fails the
  // figure is left out, and the exit code does not change.
  const bool free_known = w::GetDiskFreeSpaceExA(path.substr(0, 3).c_str(), &free_bytes, nullptr, nullptr);
  std::fprintf(out, "%16llu File(s) %14llu bytes\n%16llu Dir(s)", static_cast<unsigned long long>(files),
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(dirs));
  if (free_known) std::fprintf(out, " %14llu bytes free", static_cast<unsigned long long>(free_bytes));
  std::fprintf(out, "\n");
  // Reported after the totals, so a listing that broke off still shows what was found but ends
  // with exit code 1.
  if (error != w::ERROR_NO_MORE_FILES) return Error(err, error);
  return 0;
}

int Ren(const std::string& from, const std::string& name, std::FILE* err) {
  // The new name is a name only: it stays in the file's directory.
  if (name.find_first_of("\\/:") != std::string::npos) return Syntax(err, "ren");
  size_t at = from.find_last_of("\\/");
  // "C:\dir\old.txt" with "new.txt" gives "C:\dir\new.txt"; "C:old.txt" has no separator and keeps
  // its first two characters, which gives "C:new.txt".
  std::string to = (at == std::string::npos ? from.substr(0, 2) : from.substr(0, at + 1)) + name;
  if (!w::MoveFileA(from.c_str(), to.c_str())) {
    w::DWORD error = w::GetLastError();
    // As cmd says it when the new name is taken.
    if (error == w::ERROR_ALREADY_EXISTS) {
      std::fprintf(err, "A duplicate file name exists, or the file\ncannot be found.\n");
      return 1;
    }
    return Error(err, error);
  }
  return 0;
}

}  // namespace

// main asks this first, so that help needs no machine. The words must stay the same as those
// RunCommand tests for: one added there alone would still send main on to ProgramMain.
bool AsksForUsage(int argc, char** argv) {
  if (argc < 2) return true;
  std::string command = argv[1];
  for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return command == "help" || command == "--help" || command == "-h" || command == "/?";
}

int RunCommand(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc < 2) {
    // No command at all is a mistake, so the usage goes to the error stream with code 1; help that
    // was asked for goes to standard output with code 0.
    Usage(err);
    return 1;
  }
  std::string command = argv[1];
  for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (command == "help" || command == "--help" || command == "-h" || command == "/?") {
    Usage(out);
    return 0;
  }
  // The check on argc above keeps argv + 2 within bounds; with a command alone the range is empty.
  std::vector<std::string> args(argv + 2, argv + argc);
  // A command's /? shows its syntax, as the command shell does.
  if (args.size() == 1 && args[0] == "/?") {
    for (const Syntaxes& c : kCommands)
      if (command == c.command) {
        std::fprintf(out, "usage: winsh %s\n  %s\n", c.syntax, c.what);
        return 0;
      }
  }
  auto arity = [&](size_t n) { return args.size() == n; };
  // Aliases are settled before the dispatch, so the tests below and the lookup in Syntax see one
  // name for each command.
  if (command == "rename") command = "ren";
  if (command == "mkdir") command = "md";
  if (command == "rmdir") command = "rd";
  if (command == "erase") command = "del";
  if (command == "copy") return arity(2) ? Copy(args[0], args[1], out, err) : Syntax(err, command);
  if (command == "type") return arity(1) ? Type(args[0], out, err) : Syntax(err, command);
  if (command == "dir") {
    bool all = false;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
      // The switch counts wherever it stands, before or after the path. Other arguments are taken
      // as paths, and more than one is a syntax error.
      if (a == "/a" || a == "/A") all = true;
      else paths.push_back(a);
    }
    return paths.size() <= 1 ? Dir(paths.empty() ? "" : paths[0], all, out, err) : Syntax(err, command);
  }
  if (command == "vol") return arity(1) ? Vol(args[0], out, err) : Syntax(err, command);
  if (command == "ren") return arity(2) ? Ren(args[0], args[1], err) : Syntax(err, command);
  if (command == "md") {
    if (!arity(1)) return Syntax(err, command);
    if (w::CreateDirectoryA(args[0].c_str(), nullptr)) return 0;
    w::DWORD error = w::GetLastError();
    if (error == w::ERROR_ALREADY_EXISTS) {
      std::fprintf(err, "A subdirectory or file %s already exists.\n", args[0].c_str());
      return 1;
    }
    return Error(err, error);
  }
  if (command == "rd") {
    if (!arity(1)) return Syntax(err, command);
    return w::RemoveDirectoryA(args[0].c_str()) ? 0 : Error(err, w::GetLastError());
  }
  if (command == "del") {
    if (!arity(1)) return Syntax(err, command);
    // Folders are refused here, before DeleteFileA is called; rd is the command for them.
    if (IsDirectory(args[0])) return Error(err, w::ERROR_ACCESS_DENIED);
    if (w::DeleteFileA(args[0].c_str())) return 0;
    w::DWORD error = w::GetLastError();
    if (error == w::ERROR_FILE_NOT_FOUND) {
      std::fprintf(err, "Could Not Find %s\n", args[0].c_str());
      return 1;
    }
    return Error(err, error);
  }
  // Prints argv[1] rather than `command`, so the user sees the word as typed and not in lower
  // case.
  std::fprintf(err, "'%s' is not recognized as a winsh command.\n", argv[1]);
  std::fprintf(err, "  winsh --help lists the commands\n");
  return 1;
}

}  // namespace platform::winsh
