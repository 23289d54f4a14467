// The file helpers of the profile library, over the machine's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "api/profile.h"

namespace api {

// Falls back to read-only when read-write is refused, so a write-protected file still opens; a
// handle from here may therefore fail later writes.
FileHandle OpenExistingFile(const std::string& path) {
  FileHandle f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0) f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return f < 0 ? kNoFile : f;
}

// O_EXCL makes check and creation one step: an existing name fails with EEXIST and is left
// untouched. CopyFileIfAbsent and CreateTempFileIn both depend on this, the latter also on errno.
FileHandle CreateNewFile(const std::string& path) {
  FileHandle f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  return f < 0 ? kNoFile : f;
}

void CloseFile(FileHandle file) {
  if (file != kNoFile) ::close(file);
}

// Repeats short reads until the count is met. A result below `count` means end of file or an
// error, which the caller cannot tell apart here.
size_t ReadFromFile(FileHandle file, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(file, static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t WriteToFile(FileHandle file, const void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(file, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool SetFilePosition(FileHandle file, uint64_t offset) {
  return ::lseek(file, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// Also leaves the file position at the end, so the next read or write starts there.
std::optional<uint64_t> SeekFileEnd(FileHandle file) {
  off_t end = ::lseek(file, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

// Can lengthen the file as well, filling with zeros; the file position does not move.
bool TruncateFile(FileHandle file, uint64_t offset) {
  return ::ftruncate(file, static_cast<off_t>(offset)) == 0;
}

bool FlushFile(FileHandle file) { return ::fsync(file) == 0; }

std::optional<FileInfo> QueryFileInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.mode = st.st_mode & 07777;
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.last_write_time = st.st_mtime;
  return info;
}

bool QueryFileAttributes(const std::string& path) { return QueryFileInfo(path).has_value(); }

bool SetFileMode(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
}

bool SetFileWriteTime(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Keeps the access time as it is; only the write time changes.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool DeleteFileAt(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// An existing file at `to` is replaced, unlike in CopyFileIfAbsent.
bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFileIfAbsent(const std::string& destination, const std::string& source) {
  FileHandle in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  FileHandle out = CreateNewFile(destination);
  if (out == kNoFile) {
    ::close(in);
    return false;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is the normal end and keeps `ok`; a negative count ends the loop as a failure.
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (WriteToFile(out, buf, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  ::close(out);
  // Removes the partial copy. The destination was created by this call, so no earlier file is
  // lost.
  if (!ok) DeleteFileAt(destination);
  return ok;
}

bool CreateDirectoryAt(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }
bool RemoveDirectoryAt(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

FileHandle CreateTempFileIn(const std::string& directory, std::string* created) {
  std::string base = directory;
  if (!base.empty() && base.back() != '/') base += '/';
  // The '@' holds the place of the letter: for "dir", `first` is 4 and the names tried run from
  // "dir/Atemp.tmp" to "dir/Ztemp.tmp".
  std::string name = base + "@temp.tmp";
  const size_t first = base.size();
  for (char c = 'A'; c <= 'Z'; ++c) {
    name[first] = c;
    FileHandle f = CreateNewFile(name);
    if (f != kNoFile) {
      if (created) *created = name;
      return f;
    }
    // Only a taken name is worth another letter; other errors, such as a missing directory, end
    // the search.
    if (errno != EEXIST) return kNoFile;
  }
  return kNoFile;
}

}  // namespace api
