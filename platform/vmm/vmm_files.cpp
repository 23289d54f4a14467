// DOS-style and ring-0 file access of the VMM stand-in, over POSIX files below the file root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/vmm/vmm.h"

namespace platform::vmm {

namespace {

// Maps DOS paths onto POSIX paths and carries out file operations on them. Calls that take a path
// go through HostPath and Resolve, which build a host path from the root, a drive letter and the
// components; calls that take a handle look up its descriptor in the shared table and then work on
// it with the lock released. The table, the root, the extra attribute bits and the write-failure
// switch live in one process-wide object guarded by its mutex. Until a root is set, paths do not
// resolve and the calls that need one fail.
struct FileState {
  std::mutex mu;
  std::string root;
  // The table owns its descriptors from FileOpen until FileClose; keys run from 5 to 0xFFFF.
  std::map<FileHandle, int> handles;  // DOS handle -> descriptor
  // Hidden, system and archive bits by host path (POSIX keeps only the read-only bit).
  std::map<std::string, uint32_t> extra_attributes;
  bool writes_fail = false;
};

// Created on first use and never destroyed, so it stays usable by threads or static destructors
// still running at exit.
FileState& Files() {
  static FileState* f = new FileState;
  return *f;
}

// Bytes outside a to z pass unchanged, whatever the locale.
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// lstat does not follow links, so a dangling symbolic link still counts as an occupied name.
bool Exists(const std::string& host) {
  struct stat st;
  return ::lstat(host.c_str(), &st) == 0;
}

// The entry of `dir` named `name` ignoring case, or `name` itself when none exists.
std::string MatchComponent(const std::string& dir, const std::string& name) {
  // The exact spelling wins, which settles the choice when the host holds several names differing
  // only in case.
  if (Exists(dir + "/" + name)) return name;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return name;
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    if (SameNameIgnoringCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Splits the path by its text alone first, then matches the components against the disk from the
// drive folder down.
std::optional<std::string> Resolve(const std::string& root, const std::string& dos_path) {
  if (root.empty()) return std::nullopt;
  // There is no current drive or directory: a path without a drive means C:, and "D:FILE" starts
  // at the top of D:.
  char drive = 'C';
  std::string rest = dos_path;
  if (rest.size() >= 2 && rest[1] == ':') {
    drive = FoldAscii(rest[0]);
    if (drive < 'A' || drive > 'Z') return std::nullopt;
    rest = rest.substr(2);
  }
  std::vector<std::string> parts;
  std::string cur;
  // Ends one component. Empty ones and "." add nothing, so doubled separators collapse; ".."
  // removes the last part and fails when none is left, which keeps the text of the path below its
  // drive.
  auto flush = [&]() -> bool {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(cur);
    }
    cur.clear();
    return true;
  };
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (!flush()) return std::nullopt;
    } else if (c == '\0') {
      // The POSIX calls stop at a NUL, so they would act on a shorter path than the one given.
      return std::nullopt;
    } else {
      cur.push_back(c);
    }
  }
  // The last component has no separator after it to end it.
  if (!flush()) return std::nullopt;
  std::string host = root + "/" + std::string(1, drive);
  bool matching = true;
  for (const std::string& p : parts) {
    std::string name = matching ? MatchComponent(host, p) : p;
    host += "/" + name;
    // Nothing can exist below a missing component, so the rest is appended as spelled, without
    // further directory scans.
    if (matching && !Exists(host)) matching = false;
  }
  return host;
}

// Gives -1 for a handle that is not open, 0 included.
int Descriptor(FileHandle h) {
  FileState& f = Files();
  std::lock_guard g(f.mu);
  auto it = f.handles.find(h);
  return it == f.handles.end() ? -1 : it->second;
}

bool WritesFail() {
  std::lock_guard g(Files().mu);
  return Files().writes_fail;
}

}  // namespace

void SetFileRoot(const std::string& folder) {
  std::lock_guard g(Files().mu);
  Files().root = folder;
}

std::string FileRoot() {
  std::lock_guard g(Files().mu);
  return Files().root;
}

std::optional<std::string> HostPath(const std::string& dos_path) {
  return Resolve(FileRoot(), dos_path);
}

FileHandle FileOpen(const std::string& path, OpenAction action, bool read_only) {
  auto host = HostPath(path);
  if (!host) return 0;
  int fd;
  if (action == OpenAction::kCreateNew) {
    // O_EXCL makes the existence check and the creation one step. HostPath has already taken the
    // spelling on disk, so creating "a.txt" fails when "A.TXT" exists.
    fd = ::open(host->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } else {
    struct stat st;
    if (::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // The read-only attribute refuses write access whoever asks (root included).
    if (!read_only && (st.st_mode & 0222) == 0) return 0;
    fd = ::open(host->c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  }
  if (fd < 0) return 0;
  FileState& f = Files();
  std::lock_guard g(f.mu);
  // The lowest free number is taken, so closed handles are reused: with 5 and 7 open, the next is
  // 6.
  FileHandle h = 5;  // DOS handles 0 to 4 are the standard devices
  while (f.handles.count(h)) ++h;
  // DOS handles are 16 bits wide; the descriptor has no table entry yet, so it must be closed
  // here.
  if (h > 0xFFFF) {
    ::close(fd);
    return 0;
  }
  f.handles[h] = fd;
  return h;
}

bool FileClose(FileHandle h) {
  int fd;
  {
    FileState& f = Files();
    std::lock_guard g(f.mu);
    auto it = f.handles.find(h);
    if (it == f.handles.end()) return false;
    fd = it->second;
    // The entry goes before the descriptor is closed, so a second close of the handle finds
    // nothing instead of closing a reused descriptor number.
    f.handles.erase(it);
  }
  return ::close(fd) == 0;
}

int64_t FileRead(FileHandle h, void* buffer, uint32_t count) {
  int fd = Descriptor(h);
  if (fd < 0) return -1;
  uint32_t done = 0;
  // read may deliver less than asked, so it is repeated until the count is met or the file ends; a
  // short result therefore means end of file.
  while (done < count) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int64_t FileWrite(FileHandle h, const void* data, uint32_t count) {
  int fd = Descriptor(h);
  if (fd < 0 || WritesFail()) return -1;
  if (count == 0) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(fd, pos) != 0) return -1;
    return 0;
  }
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, static_cast<const char*>(data) + done, count - done);
    // A failure part way gives -1 even though earlier rounds may have written bytes and moved the
    // position.
    if (n <= 0) return -1;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int64_t FileReadAt(FileHandle h, void* buffer, uint64_t position, uint32_t count) {
  int fd = Descriptor(h);
  if (fd < 0) return -1;
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, count - done,
                        static_cast<off_t>(position + done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int64_t FileWriteAt(FileHandle h, const void* data, uint64_t position, uint32_t count) {
  int fd = Descriptor(h);
  if (fd < 0 || WritesFail()) return -1;
  // A position beyond the end grows the file with zeros; one before it cuts the file.
  if (count == 0) return ::ftruncate(fd, static_cast<off_t>(position)) == 0 ? 0 : -1;
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, count - done,
                         static_cast<off_t>(position + done));
    if (n <= 0) return -1;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

// Seeking beyond the end succeeds and leaves the size alone until something is written there.
int64_t FileSeek(FileHandle h, uint64_t position) {
  int fd = Descriptor(h);
  if (fd < 0) return -1;
  return ::lseek(fd, static_cast<off_t>(position), SEEK_SET);
}

int64_t FileSeekEnd(FileHandle h) {
  int fd = Descriptor(h);
  if (fd < 0) return -1;
  return ::lseek(fd, 0, SEEK_END);
}

int64_t FileSize(FileHandle h) {
  int fd = Descriptor(h);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool FileDelete(const std::string& path) {
  auto host = HostPath(path);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0222) == 0) return false;  // DOS refuses to delete read-only files
  if (::unlink(host->c_str()) != 0) return false;
  std::lock_guard g(Files().mu);
  // Otherwise a new file of the same name would inherit the deleted file's bits.
  Files().extra_attributes.erase(*host);
  return true;
}

std::optional<uint32_t> FileGetAttributes(const std::string& path) {
  auto host = HostPath(path);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0) return std::nullopt;
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
  if ((st.st_mode & 0222) == 0) a |= kAttrReadOnly;
  std::lock_guard g(Files().mu);
  auto it = Files().extra_attributes.find(*host);
  // A recorded entry replaces the default even when it is 0, so only a file whose attributes were
  // never set reports archive by default.
  if (it != Files().extra_attributes.end())
    a |= it->second;
  else if (!S_ISDIR(st.st_mode))
    a |= kAttrArchive;
  return a;
}

bool FileSetAttributes(const std::string& path, uint32_t attributes) {
  auto host = HostPath(path);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0) return false;
  // A directory's mode is left alone, so the read-only bit has no effect on it.
  if (!S_ISDIR(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    // Read-only clears all three write bits, while its removal gives back only the owner's: 0644
    // becomes 0444 and then 0644, but 0666 also ends as 0644.
    mode = (attributes & kAttrReadOnly) ? (mode & ~0222) : (mode | 0200);
    if (::chmod(host->c_str(), mode) != 0) return false;
  }
  std::lock_guard g(Files().mu);
  // The read-only bit is left out because the file mode holds it.
  Files().extra_attributes[*host] = attributes & (kAttrHidden | kAttrSystem | kAttrArchive);
  return true;
}

bool FileRename(const std::string& new_path, const std::string& old_path) {
  auto from = HostPath(old_path);
  auto to = HostPath(new_path);
  // POSIX rename would overwrite an existing target, so the DOS refusal has to be made here.
  if (!from || !to || !Exists(*from) || Exists(*to)) return false;
  return ::rename(from->c_str(), to->c_str()) == 0;
}

bool FileReplace(const std::string& target, const std::string& source) {
  auto from = HostPath(source);
  auto to = HostPath(target);
  if (!from || !to || !Exists(*from)) return false;
  if (::rename(from->c_str(), to->c_str()) != 0) return false;
  // Syncing the folder pushes the new directory entry to disk. Its result is ignored because the
  // rename has already taken effect.
  int dir = ::open(to->substr(0, to->rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::optional<DiskSpace> GetDiskSpace(int drive_number) {
  if (drive_number < 1 || drive_number > 26) return std::nullopt;
  std::string root = FileRoot();
  if (root.empty()) return std::nullopt;
  // Drive 1 gives folder A and drive 3 gives C.
  std::string dir = root + "/" + std::string(1, static_cast<char>('A' + drive_number - 1));
  struct statvfs v;
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  // FAT-style figures: 512-byte sectors, 64 sectors per cluster, counts capped at 16 bits.
  constexpr uint64_t kCluster = 512 * 64;
  // A volume of 1,000,000 blocks of 4096 bytes makes 125,000 clusters of 32 KB, which is reported
  // as 65,535.
  uint64_t total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize / kCluster;
  uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize / kCluster;
  return DiskSpace{64, 512, static_cast<uint16_t>(std::min<uint64_t>(free, 0xFFFF)),
                   static_cast<uint16_t>(std::min<uint64_t>(total, 0xFFFF))};
}

// FileWrite and FileWriteAt test this before anything else, so their 0-byte resizes fail too;
// creating, renaming and deleting still work.
void SetFileWritesFail(bool fail) {
  std::lock_guard g(Files().mu);
  Files().writes_fail = fail;
}

}  // namespace platform::vmm
