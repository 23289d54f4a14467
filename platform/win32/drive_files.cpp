// Files on drive letters: Win32 calls over the I/O manager's file requests.
#include "platform/win32/drive_files.h"
#include "platform/win32/system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "platform/vmm/client.h"
#include "platform/nt/io.h"
#include "platform/nt/kernel.h"
#include "platform/nt/ob.h"
#include "platform/ntfs/ntfs.h"

namespace platform::win32 {

namespace nt = platform::nt;

namespace {

// Kernel statuses the file system answers that the general table does not know.
constexpr uint32_t kNoSuchFile = 0xC000000F;
constexpr uint32_t kDirectoryNotEmpty = 0xC0000101;
constexpr uint32_t kNotADirectory = 0xC0000103;
constexpr uint32_t kFileIsADirectory = 0xC00000BA;
constexpr uint32_t kCannotDelete = 0xC0000121;
constexpr uint32_t kVolumeDismounted = 0xC000026E;
// The top bit is set, so as an int32_t this is negative and NT_SUCCESS rejects it: the end of a
// listing reaches Fill's callers as a failure that they have to tell from real errors.
constexpr uint32_t kNoMoreFiles = 0x80000006;

// A control code carries its device type in the upper 16 bits, so Control compares code >> 16 with
// this value: 0x00090018 >> 16 is 0x9.
constexpr uint32_t kFileSystemDeviceType = 0x9;  // FILE_DEVICE_FILE_SYSTEM: FSCTL codes

// Sets the last error and answers FALSE in one expression, so a BOOL function can leave with
// "return Fail(...)" and never forget the error.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// For failed statuses only: it answers FALSE whatever it is given. The translation goes through
// drive::StatusToError, so file system statuses get their Win32 meaning here too.
BOOL FailStatus(int32_t status) { return Fail(drive::StatusToError(status)); }

// Decodes by lead byte: E2 82 AC gives 2 << 12 | 2 << 6 | 0x2C = 0x20AC. A continuation byte with
// no lead byte before it, or a lead byte at the very end, passes through as one unit of its own
// value. Since n is at least 1, the loop always moves on.
std::u16string Utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    // The test of what is left of s comes before the reads of the following bytes, which keeps
    // them inside the view.
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    // Code points past the 16-bit range become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
    // whose upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The inverse of Utf16. A surrogate without its partner is encoded as three bytes like any other
// unit, and Utf16 turns those bytes back into the same unit, so such names survive the round trip.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low half is already in cp; without this step it would be encoded a second time on its
      // own.
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The drive letter (upper case) and the path below the volume root ("\dir\file", "\" for the
// root; trailing separators dropped). A full name of MAX_PATH characters or more is too long,
// as the Win32 calls take it.
struct DrivePath {
  char letter;
  std::string path;
  // Only recorded here. OpenPath turns it into a kernel status, while calls that do not go through
  // OpenPath must test it themselves.
  bool too_long = false;
  std::string Kernel() const { return std::string("\\??\\") + letter + ":" + path; }
};

// Needs a name that IsDrivePath accepts, since FullPath cuts off the first two characters unseen.
// "c:/a/./b/" becomes "C:\a\b\" there, then letter 'C' and path "\a\b" here. The path therefore
// always starts with a backslash, and callers recognise the root by comparing it with "\".
DrivePath Split(std::string_view name) {
  const std::string full = drive::FullPath(name);
  DrivePath p;
  p.letter = full[0];
  std::string rest = full.substr(2);
  while (rest.size() > 1 && rest.back() == '\\') rest.pop_back();
  p.path = rest;
  // Measured on the full name before trimming, so the drive, the colon and a trailing separator
  // all count: 259 characters pass and 260 do not.
  p.too_long = full.size() >= MAX_PATH;
  return p;
}

std::string HostPath(const char* name) { return HostFilePath(name); }

// Callers pass errno straight after the failing call, before another library call can change it.
// ENOENT becomes "file not found" even where a folder on the way is missing; FindFirstHost
// corrects that for its own case.
DWORD ErrnoToError(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    default: return ERROR_GEN_FAILURE;
  }
}

// Opens a drive path for a path-based call; answers the kernel status.
int32_t OpenPath(const DrivePath& p, uint32_t access, uint32_t disposition, uint32_t options,
                 nt::FileObject** file, uint64_t* information = nullptr) {
  // Refused before the file system is asked, with *file and *information left untouched, so a
  // caller may use them only after checking the status.
  if (p.too_long) return nt::STATUS_NAME_TOO_LONG;
  std::string name = p.Kernel();
  nt::CreateParameters cp;
  cp.name = name;
  // Synchronous opens need SYNCHRONIZE among the access rights, so it is added here rather than
  // left to each caller.
  cp.desired_access = access | nt::SYNCHRONIZE;
  // Shares everything, so that this short-lived open gets in the way of other handles on the same
  // file as little as possible.
  cp.share_access = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // The create disposition travels in the top byte and the option flags in the lower 24 bits:
  // disposition 1 contributes 0x01000000.
  cp.options = disposition << 24 | options | nt::FILE_SYNCHRONOUS_IO_NONALERT;
  nt::IoStatusBlock iosb;
  int32_t status = nt::IoCreateVolumeFileEx(cp, file, &iosb);
  if (information) *information = iosb.Information;
  return status;
}

// Marks an open file for deletion and closes it.
BOOL DeleteOpened(nt::FileObject* file) {
  // The disposition record is a single boolean, and 1 asks for deletion. The file must have been
  // opened with DELETE access for this to be accepted.
  uint8_t record[1] = {1};
  nt::IoStatusBlock iosb;
  int32_t status = nt::IoSetInformationFile(file, record, sizeof record,
                                            nt::FileDispositionInformation, &iosb);
  // Closed on success and on failure alike, so the caller must not touch the file object again.
  // The mark takes effect as the file is closed; the status checked below is that of the marking.
  nt::IoCloseFile(file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Either output may be null when the caller does not want it. On failure the last error is set and
// the outputs are not written. In the record the end of file lies at offset 8 and the directory
// flag at 21.
BOOL StandardInformation(nt::FileObject* file, uint64_t* end_of_file, bool* directory) {
  uint8_t record[nt::kStandardInformationSize];
  nt::IoStatusBlock iosb;
  int32_t status = nt::IoQueryInformationFile(file, record, sizeof record,
                                              nt::FileStandardInformation, &iosb);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  if (end_of_file) *end_of_file = Get64(record, 8);
  if (directory) *directory = Get8(record, 21) != 0;
  return TRUE;
}

// ---- find handles

// FILE_BOTH_DIR_INFORMATION: next 0, index 4, creation 8, last access 16, last write 24,
// change 32, end of file 40, allocation 48, attributes 56, name length 60, EA size 64, short
// name length 68, short name 70 (24 bytes), name 94.
constexpr uint32_t kBothDirectoryHeader = 94;

// One running search, whichever source it reads from. A kernel search holds dir, a search through
// IFSMgr holds ifs, and a host search holds neither because its whole listing is already in
// pending. Entries go into pending at the back and are handed out from the front.
struct Find {
  nt::FileObject* dir = nullptr;
  std::unique_ptr<platform::vmm::ifs::Find> ifs;  // a search through IFSMgr
  // The last component of the pattern. Fill passes it with the first query only.
  std::u16string expression;
  std::deque<WIN32_FIND_DATAA> pending;
  // Set once the source has nothing more to give or has failed; after that only what is left in
  // pending is handed out and the source is not asked again.
  bool ended = false;
  // Closes whichever source is set. A search that failed to open must therefore clear dir or ifs
  // before it is dropped, as both FindFirst paths do, or something never opened would be closed.
  ~Find() {
    if (dir) nt::IoCloseFile(dir);
    if (ifs) platform::vmm::ifs::IfsFindClose(ifs.get());
  }
};

// The mutex guards the map and the counter, not the contents of a Find. Searches are shared
// pointers so that one being read on one thread stays alive while another thread closes its
// handle.
struct FindTable {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Find>> finds;
  // Only ever counts up, so a closed handle is not given out again. The first search gets index 1
  // and with it the handle value 1 << 2 | 1 = 5.
  uintptr_t next = 1;
};

// A function-local static is built on first use and its initialisation is thread-safe, so no
// start-up order has to be kept.
FindTable& Finds() {
  static FindTable table;
  return table;
}

// Find handles end in binary 01, which no handle of the main table does.
HANDLE FindHandle(uintptr_t index) { return reinterpret_cast<HANDLE>(index << 2 | 1); }

// Hands the first pending entry to the caller and keeps the search under a new find handle.
HANDLE StartFind(std::shared_ptr<Find> f, WIN32_FIND_DATAA* data) {
  *data = f->pending.front();
  // pending must not be empty on entry, as front() and pop_front() have no answer for an empty
  // queue; the three callers make sure of at least one entry.
  f->pending.pop_front();
  FindTable& t = Finds();
  std::lock_guard g(t.mu);
  // Taken under the lock, so two searches starting at once cannot receive the same index.
  uintptr_t index = t.next++;
  t.finds[index] = std::move(f);
  SetLastError(ERROR_SUCCESS);
  return FindHandle(index);
}

// Undoes FindHandle: 0x15 has the low bits 01 and gives index 5. INVALID_HANDLE_VALUE ends in
// binary 11 and is turned away before the map is searched. The returned pointer is a share of its
// own, which keeps the search usable after the lock is released.
std::shared_ptr<Find> LookupFind(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if ((v & 3) != 1) return nullptr;
  FindTable& t = Finds();
  std::lock_guard g(t.mu);
  auto it = t.finds.find(v >> 2);
  return it == t.finds.end() ? nullptr : it->second;
}

// A FILETIME is a 64-bit count stored as two halves: 0x01D0000012345678 gives the high part
// 0x01D00000 and the low part 0x12345678.
void SetTime(FILETIME* t, uint64_t v) {
  t->dwLowDateTime = static_cast<DWORD>(v);
  t->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// Reads the next batch of entries; answers the kernel status of the query.
int32_t Fill(Find& f, bool first) {
  // Room for many entries per query. Callers take them one by one from pending and come back here
  // when it runs dry.
  std::vector<uint8_t> buffer(16384);
  nt::IoStatusBlock iosb;
  // The first query sets the expression and starts the scan at the beginning. Later ones pass no
  // expression and go on from where the scan of this file object stands, so the same dir has to be
  // used for the whole search.
  int32_t status = nt::IoQueryDirectoryFile(f.dir, buffer.data(),
                                            static_cast<uint32_t>(buffer.size()),
                                            nt::FileBothDirectoryInformation, false,
                                            first ? &f.expression : nullptr, first, nullptr,
                                            &iosb);
  // The end of the listing also leaves here, with pending unchanged.
  if (!nt::NT_SUCCESS(status)) return status;
  size_t used = static_cast<size_t>(iosb.Information);
  size_t at = 0;
  // A whole header must fit in the bytes returned before its fields are read; an answer of zero
  // bytes yields no entries.
  while (used != 0 && at + kBothDirectoryHeader <= used) {
    const uint8_t* e = buffer.data() + at;
    // The length counts bytes, two for each UTF-16 unit, so 10 bytes are a name of 5 units.
    uint32_t name_bytes = Get32(e, 60);
    // An entry whose name would reach past the returned bytes ends the batch and is not queued.
    if (at + kBothDirectoryHeader + name_bytes > used) break;
    WIN32_FIND_DATAA d{};
    d.dwFileAttributes = Get32(e, 56);
    SetTime(&d.ftCreationTime, Get64(e, 8));
    SetTime(&d.ftLastAccessTime, Get64(e, 16));
    SetTime(&d.ftLastWriteTime, Get64(e, 24));
    uint64_t size = Get64(e, 40);
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size);
    std::u16string name;
    for (uint32_t i = 0; i + 1 < name_bytes + 1 && i < name_bytes / 2; ++i)
      name.push_back(static_cast<char16_t>(Get16(e, kBothDirectoryHeader + i * 2)));
    // snprintf always terminates the array; a name whose UTF-8 form is longer than the array is
    // cut to fit.
    std::snprintf(d.cFileName, sizeof d.cFileName, "%s", Utf8(name).c_str());
    // The short name field holds 24 bytes, or 12 units. The limit keeps a larger length from
    // running on into the long name at 94.
    uint32_t short_bytes = std::min<uint32_t>(Get8(e, 68), 24);
    std::u16string short_name;
    for (uint32_t i = 0; i < short_bytes / 2; ++i)
      short_name.push_back(static_cast<char16_t>(Get16(e, 70 + i * 2)));
    std::snprintf(d.cAlternateFileName, sizeof d.cAlternateFileName, "%s",
                  Utf8(short_name).c_str());
    f.pending.push_back(d);
    // The distance is counted from the start of this entry, not of the buffer, and zero marks the
    // last one: an entry at 104 with next 112 leads to 216.
    uint32_t next = Get32(e, 0);
    if (next == 0) break;
    at += next;
  }
  return status;
}


// ---- drive paths through IFSMgr (Windows 9x)

namespace ifs = platform::vmm::ifs;

// Chooses between the two routes for drive paths. The path-based calls that have both read it on
// each call, from any thread, hence the atomic.
std::atomic<bool> g_through_ifs{false};

// IFSMgr answers DOS errors, which are the Win32 errors of the same numbers.
BOOL FailDos(int32_t error) { return Fail(static_cast<DWORD>(error)); }

// The full name IFSMgr takes: "X:\dir\name".
std::u16string IfsName(const DrivePath& p) { return Utf16(std::string(1, p.letter) + ":" + p.path); }

// The attributes a Win32 search on Windows 9x asks for: every entry, matched by long and short
// name.
constexpr uint32_t kIfsSearchAll = 0x16 | ifs::FILE_FLAG_LONG_NAMES;
// Deleting a file may take hidden and system files, never read-only ones.
constexpr uint32_t kIfsDeletable = 0x06;

// An entry without attribute bits is reported as FILE_ATTRIBUTE_NORMAL, since Win32 has no zero
// answer for "nothing special".
WIN32_FIND_DATAA FromIfs(const ifs::FindData& in) {
  WIN32_FIND_DATAA d{};
  d.dwFileAttributes = in.attributes ? in.attributes : FILE_ATTRIBUTE_NORMAL;
  SetTime(&d.ftCreationTime, in.creation_time);
  SetTime(&d.ftLastAccessTime, in.access_time);
  SetTime(&d.ftLastWriteTime, in.write_time);
  d.nFileSizeHigh = in.size_high;
  d.nFileSizeLow = in.size_low;
  // Stops at the terminator or after room units, so a field filled to its last unit is not read
  // past its end.
  auto text = [](const char16_t* s, size_t room) {
    std::u16string t;
    for (size_t i = 0; i < room && s[i]; ++i) t.push_back(s[i]);
    return Utf8(t);
  };
  std::snprintf(d.cFileName, sizeof d.cFileName, "%s", text(in.name, 260).c_str());
  std::snprintf(d.cAlternateFileName, sizeof d.cAlternateFileName, "%s", text(in.short_name, 14).c_str());
  return d;
}

// IFSMgr takes the whole pattern rather than a folder and an expression. slash is the index of the
// last backslash, 6 in "C:\dir\*.txt", and serves only to find the folder when nothing matched.
HANDLE FindFirstIfs(const std::string& text, size_t slash, WIN32_FIND_DATAA* data) {
  auto f = std::make_shared<Find>();
  f->ifs = std::make_unique<ifs::Find>();
  ifs::FindData found;
  const std::u16string pattern = Utf16(text);
  const int32_t error = ifs::IfsFindFirst(pattern, kIfsSearchAll, f->ifs.get(), &found);
  if (error != 0) {
    // The search was never opened, and with ifs still set the destructor of Find would close it.
    f->ifs.reset();
    DWORD e = static_cast<DWORD>(error);
    if (e == ERROR_NO_MORE_FILES) {
      // Nothing matched: a folder that is not there is a path not found.
      const std::string dir = text.substr(0, slash);
      uint32_t attributes = 0;
      // The folder name is cut before the slash, so "C:\*.txt" leaves "C:", two characters: the
      // root, which needs no lookup. For "C:\dir\*.txt" the attributes of "C:\dir" decide, and a
      // plain file of that name counts as a missing path.
      e = dir.size() <= 2 || (ifs::IfsAttributes(Utf16(dir), 0, &attributes) == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY))
              ? ERROR_FILE_NOT_FOUND
              : ERROR_PATH_NOT_FOUND;
    }
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  // Opening the search already brought the first match, so it is queued for StartFind to hand out.
  f->pending.push_back(FromIfs(found));
  return StartFind(std::move(f), data);
}

// The volume's label (its label entry), serial number (the media id of the DOS device control)
// and file system (the volume query), as Kernel32 gathers them on Windows 9x.
BOOL VolumeInformationIfs(char letter, char* label, DWORD label_size, DWORD* serial, DWORD* max_component,
                          DWORD* fs_flags, char* fs_name, DWORD fs_name_size) {
  // This query decides whether the call succeeds at all. The label and the serial number are
  // gathered afterwards, and failing to get them only leaves an empty label or a zero serial.
  ifs::VolumeInfo volume;
  int32_t error = ifs::IfsQueryVolume(letter, &volume);
  if (error != 0) return FailDos(error);
  std::string volume_label;
  {
    ifs::Find find;
    ifs::FindData data;
    // Attribute 0x08 is the DOS volume label bit, so the search asks for the label entry. Without
    // one, volume_label stays empty.
    if (ifs::IfsFindFirst(Utf16(std::string(1, letter) + ":\\*"), 0x08, &find, &data) == 0) {
      volume_label = FromIfs(data).cFileName;
      // This is IFSMgr's own search record, not the Find above that closes itself, so it is closed
      // by hand, and only when the search did open.
      ifs::IfsFindClose(&find);
    }
  }
  // The media id block: a level word at 0, the serial number at 2, an 11-byte label at 6 and an
  // 8-byte file system name at 17, 25 bytes together.
  uint8_t media_id[25] = {};
  // Must stay in scope until the request is done, because EDX carries the handle it gives out.
  platform::ScopedAddress buffer(media_id, sizeof media_id);
  platform::vmm::ClientRegs regs;
  regs.ecx = 0x0866;  // get media id
  regs.edx = buffer.handle();
  ifs::ioreq request;
  request.ir_flags = 0x0D;
  request.ir_options = 1;  // a linear address in EDX
  // The request refers to regs by address, so regs has to outlive the call below.
  request.ir_aux2 = reinterpret_cast<uintptr_t>(&regs);
  const bool have_id = ifs::IfsVolumeCall(letter, ifs::VFN_IOCTL16DRIVE, &request) == 0;
  // Both strings are measured before anything is written, so a buffer that is too small leaves all
  // outputs untouched. The sizes include the terminator: a label of 4 characters needs label_size
  // 5 or more.
  if ((label && volume_label.size() >= label_size) || (fs_name && volume.file_system.size() >= fs_name_size))
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (label) std::memcpy(label, volume_label.c_str(), volume_label.size() + 1);
  if (fs_name) std::memcpy(fs_name, volume.file_system.c_str(), volume.file_system.size() + 1);
  if (serial) *serial = have_id ? Get32(media_id, 2) : 0;
  if (max_component) *max_component = volume.limits & 0xFFFF;
  if (fs_flags) *fs_flags = volume.flags;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The next entry of a search through IFSMgr; false with the DOS error at the end.
int32_t FillIfs(Find& f) {
  ifs::FindData found;
  // One call brings one entry, where Fill brings a batch. On an error pending is left as it was.
  const int32_t error = ifs::IfsFindNext(f.ifs.get(), &found);
  if (error == 0) f.pending.push_back(FromIfs(found));
  return error;
}

}  // namespace

// Affects calls made from now on. Open files and running searches keep the source they were opened
// with, because their own objects carry it.
void SetDriveFilesThroughIfs(bool on) { g_through_ifs = on; }
bool DriveFilesThroughIfs() { return g_through_ifs.load(); }

// ---- handles of drive files

namespace drive {

// Accepts "C:", "C:file" and "c:/dir" alike. The length is tested before the characters are read,
// and the cast is needed because isalpha is undefined for negative char values.
bool IsDrivePath(std::string_view name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// Normalises without asking the file system: "c:/a/../b//x/." becomes "C:\b\x". The name must have
// passed IsDrivePath. Case is kept except for the drive letter.
std::string FullPath(std::string_view name) {
  std::string rest(name.substr(2));
  for (char& c : rest)
    if (c == '/') c = '\\';
  // Remembered now because splitting loses it. FindFirstFileA relies on it to tell "C:\dir\",
  // which has no name to search for, from "C:\dir".
  const bool trailing = !rest.empty() && rest.back() == '\\';
  // A name without a separator after the colon is relative to the drive's current directory,
  // which is the root for every program here.
  std::vector<std::string> parts;
  size_t at = 0;
  // at may equal rest.size() for a last, empty part, which substr allows. The final part sets end
  // to rest.size() and at to one more, which ends the loop.
  while (at <= rest.size()) {
    size_t end = rest.find('\\', at);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(at, end - at);
    // Moved on before the continue statements below; otherwise an empty or "." part would be
    // looked at forever.
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // the root's parent is the root
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string full(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  full += ":\\";
  for (size_t i = 0; i < parts.size(); ++i) full += (i ? "\\" : "") + parts[i];
  // The root already ends in a backslash from the line that added ":\", so it does not get a
  // second one.
  if (trailing && !parts.empty()) full += '\\';
  return full;
}

// Exactly "C:", with nothing after the colon: this form names the volume itself, and "C:\" does
// not pass.
bool IsDriveVolume(std::string_view device) {
  return device.size() == 2 && std::isalpha(static_cast<unsigned char>(device[0])) &&
         device[1] == ':';
}

// The file system's own statuses are settled first and the rest falls through to the general
// table. The cast to unsigned lets the constants, which have their top bit set, serve as case
// labels.
DWORD StatusToError(int32_t status) {
  switch (static_cast<uint32_t>(status)) {
    case kNoSuchFile: return ERROR_FILE_NOT_FOUND;
    case kNoMoreFiles: return ERROR_NO_MORE_FILES;
    case kDirectoryNotEmpty: return ERROR_DIR_NOT_EMPTY;
    case kNotADirectory: return ERROR_DIRECTORY;
    // Asking for a file and finding a folder is plain "access denied" in Win32, which is how
    // opening or deleting a folder as a file comes out.
    case kFileIsADirectory:
    case kCannotDelete: return ERROR_ACCESS_DENIED;
    case kVolumeDismounted: return ERROR_NOT_READY;
    default: break;
  }
  if (status == nt::STATUS_DISK_FULL) return ERROR_DISK_FULL;
  if (status == nt::STATUS_MEDIA_WRITE_PROTECTED) return ERROR_WRITE_PROTECT;
  if (status == nt::STATUS_UNRECOGNIZED_VOLUME) return ERROR_UNRECOGNIZED_VOLUME;
  if (status == nt::STATUS_FILE_CORRUPT_ERROR) return ERROR_FILE_CORRUPT;
  if (status == nt::STATUS_FILE_LOCK_CONFLICT || status == nt::STATUS_LOCK_NOT_GRANTED)
    return ERROR_LOCK_VIOLATION;
  return RtlNtStatusToDosError(status);
}

// CreateFile for a drive path. The name must have passed IsDrivePath. Answers a file object the
// caller has to close, or null with the last error set.
nt::FileObject* Open(const char* name, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags) {
  uint32_t nt_disposition;
  switch (disposition) {
    case CREATE_NEW: nt_disposition = nt::FILE_CREATE; break;
    case CREATE_ALWAYS: nt_disposition = nt::FILE_OVERWRITE_IF; break;
    case OPEN_EXISTING: nt_disposition = nt::FILE_OPEN; break;
    case OPEN_ALWAYS: nt_disposition = nt::FILE_OPEN_IF; break;
    case TRUNCATE_EXISTING:
      // Truncating needs write access, as it does on any Win32 file.
      if (!(access & GENERIC_WRITE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      nt_disposition = nt::FILE_OVERWRITE;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
  DrivePath p = Split(name);
  if (p.too_long) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  if (p.path == "\\") {  // the root is a directory
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::string kernel = p.Kernel();
  nt::CreateParameters cp;
  cp.name = kernel;
  // CreateFile adds these two rights to whatever is asked for, so that even a handle opened for
  // writing alone can be waited on and asked for its attributes.
  cp.desired_access = access | nt::SYNCHRONIZE | nt::FILE_READ_ATTRIBUTES;
  cp.share_access = share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  // With FILE_NON_DIRECTORY_FILE a folder of that name fails to open instead of yielding a
  // directory handle.
  cp.options = nt_disposition << 24 | nt::FILE_SYNCHRONOUS_IO_NONALERT | nt::FILE_NON_DIRECTORY_FILE;
  // Only attribute bits pass: the mask leaves out the directory bit 0x10 and all the FILE_FLAG
  // bits above. 0x80000080 becomes 0x80.
  cp.file_attributes = static_cast<uint16_t>(flags & 0x7FA7);
  nt::IoStatusBlock iosb;
  nt::FileObject* file = nullptr;
  int32_t status = nt::IoCreateVolumeFileEx(cp, &file, &iosb);
  if (!nt::NT_SUCCESS(status)) {
    DWORD error = StatusToError(status);
    // CreateFile reports a name already taken as an existing file.
    if (status == nt::STATUS_OBJECT_NAME_COLLISION) error = ERROR_FILE_EXISTS;
    SetLastError(error);
    return nullptr;
  }
  // The file system tells in Information what it really did, which avoids a separate look
  // beforehand that another opener could overtake.
  bool existed = iosb.Information == nt::FILE_OPENED || iosb.Information == nt::FILE_OVERWRITTEN ||
                 iosb.Information == nt::FILE_SUPERSEDED;
  // Here ERROR_ALREADY_EXISTS accompanies a successful open, so callers must judge success by the
  // returned pointer, not by the last error.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return file;
}

// Opens the volume as a whole. device must be of the form IsDriveVolume accepts, because its
// letter is addressed by position below.
nt::FileObject* OpenVolume(std::string_view device, DWORD access, DWORD share) {
  std::string kernel = "\\??\\" + std::string(device);
  kernel[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(kernel[4])));
  nt::FileObject* file = nullptr;
  nt::IoStatusBlock iosb;
  int32_t status = nt::IoCreateVolumeFile(kernel, access | nt::SYNCHRONIZE, share,
                                          nt::FILE_OPEN << 24 | nt::FILE_SYNCHRONOUS_IO_NONALERT,
                                          0, nt::UserMode, &file, &iosb);
  if (!nt::NT_SUCCESS(status)) {
    SetLastError(StatusToError(status));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return file;
}

// done may be null. It is cleared first, so a failure and a read at the end both report 0 bytes.
BOOL Read(nt::FileObject* file, void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (size && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  if (size == 0) return TRUE;
  nt::IoStatusBlock iosb;
  // No offset is passed, so the transfer starts at the file's current position, the one SetPointer
  // sets.
  int32_t status = nt::IoReadFile(file, buffer, size, nullptr, 0, &iosb);
  if (status == nt::STATUS_END_OF_FILE) return TRUE;  // a read at the end reads nothing
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  if (done) *done = static_cast<DWORD>(iosb.Information);
  return TRUE;
}

// Takes the same arguments as Read. A size of zero succeeds without reaching the file system and
// does not change the file's length.
BOOL Write(nt::FileObject* file, const void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (size && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  if (size == 0) return TRUE;
  nt::IoStatusBlock iosb;
  int32_t status = nt::IoWriteFile(file, buffer, size, nullptr, 0, &iosb);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  if (done) *done = static_cast<DWORD>(iosb.Information);
  return TRUE;
}

DWORD SetPointer(nt::FileObject* file, int32_t distance, int32_t* distance_high, DWORD method) {
  // The high and low halves form one signed value: -1 and -10 give 0xFFFFFFFFFFFFFFF6, which is
  // -10. The low half goes through uint32_t first, or its sign would spread over the high half.
  // Without a high half the distance itself is sign-extended.
  int64_t offset = distance_high
                       ? static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32 |
                                              static_cast<uint32_t>(distance))
                       : distance;
  int64_t base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = file->CurrentByteOffset;
  } else if (method == FILE_END) {
    uint64_t size;
    if (!StandardInformation(file, &size, nullptr)) return INVALID_SET_FILE_POINTER;
    base = static_cast<int64_t>(size);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A position before the start, or one that overflows, is refused.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Cannot overflow after the check above. A position past the end of the file is accepted.
  int64_t pos = base + offset;
  // Without a high half the answer must fit in 32 bits and must not be 0xFFFFFFFF, which means
  // failure; the largest position accepted is 0xFFFFFFFE.
  if (!distance_high && pos > 0xFFFFFFFEll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Written only once all checks have passed, so a refused move leaves the position where it was.
  file->CurrentByteOffset = pos;
  if (distance_high) *distance_high = static_cast<int32_t>(static_cast<uint64_t>(pos) >> 32);
  // With a high half, a valid low half can equal INVALID_SET_FILE_POINTER; callers tell the two
  // apart by this ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

DWORD GetSize(nt::FileObject* file, DWORD* size_high) {
  uint64_t size;
  if (!StandardInformation(file, &size, nullptr)) return INVALID_FILE_SIZE;
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  // A size such as 0x1FFFFFFFF has the low half 0xFFFFFFFF, the same as INVALID_FILE_SIZE, and
  // only the last error shows that it is genuine.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL Flush(nt::FileObject* file) {
  nt::IoStatusBlock iosb;
  int32_t status = nt::IoFlushBuffersFile(file, &iosb);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  return TRUE;
}

// Through IFSMgr one call deletes by name, so length and root are tested here. The kernel route
// opens the file first: OpenPath checks the length, and the non-directory option turns away
// folders, the root among them.
BOOL Delete(const char* name) {
  DrivePath p = Split(name);
  if (DriveFilesThroughIfs()) {
    if (p.too_long) return Fail(ERROR_FILENAME_EXCED_RANGE);
    if (p.path == "\\") return Fail(ERROR_ACCESS_DENIED);
    const int32_t error = ifs::IfsDelete(IfsName(p), kIfsDeletable);
    if (error != 0) return FailDos(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  nt::FileObject* file;
  int32_t status = OpenPath(p, nt::DELETE, nt::FILE_OPEN, nt::FILE_NON_DIRECTORY_FILE, &file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  // DeleteOpened closes the file too, so nothing is left to release here.
  return DeleteOpened(file);
}

// Answers the raw kernel status and leaves the last error alone, so the caller translates it.
// information must not be null: it is written whatever the status.
int32_t Control(nt::FileObject* file, DWORD code, const void* input, DWORD input_size,
                void* output, DWORD output_size, uint64_t* information) {
  nt::IoStatusBlock iosb;
  int32_t status =
      (code >> 16) == kFileSystemDeviceType
          ? nt::IoFileSystemControlFile(file, code, input, input_size, output, output_size,
                                        nt::UserMode, &iosb)
          : nt::IoDeviceControlFile(file, code, input, input_size, output, output_size,
                                    nt::UserMode, &iosb);
  *information = iosb.Information;
  return status;
}


// The counterpart of Open for files through IFSMgr. On failure it answers null with the last error
// set.
std::unique_ptr<IfsFile> OpenIfs(const char* name, DWORD access, DWORD disposition, DWORD flags) {
  uint16_t action;
  // The action states separately what happens to a missing file and to an existing one.
  // OPEN_ALWAYS creates the first and opens the second; CREATE_NEW gives only the create half, so
  // an existing file makes the open fail.
  switch (disposition) {
    case CREATE_NEW: action = ifs::ACTION_CREATENEW; break;
    case CREATE_ALWAYS: action = ifs::ACTION_CREATENEW | ifs::ACTION_REPLACEEXISTING; break;
    case OPEN_EXISTING: action = ifs::ACTION_OPENEXISTING; break;
    case OPEN_ALWAYS: action = ifs::ACTION_CREATENEW | ifs::ACTION_OPENEXISTING; break;
    case TRUNCATE_EXISTING:
      if (!(access & GENERIC_WRITE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      action = ifs::ACTION_REPLACEEXISTING;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
  DrivePath p = Split(name);
  if (p.too_long) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  if (p.path == "\\") {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
  // Access with neither read nor write, such as 0, opens the file read-only.
  const uint8_t mode = read && write ? ifs::ACCESS_READWRITE : write ? ifs::ACCESS_WRITEONLY : ifs::ACCESS_READONLY;
  const std::u16string path = IfsName(p);
  uint32_t attributes = 0;
  // Has to be asked before the open, which may itself create the file. The answer only chooses the
  // last error reported on success.
  const bool existed = ifs::IfsAttributes(path, 0, &attributes) == 0;
  auto file = std::make_unique<IfsFile>();
  // 0x27 keeps the read-only, hidden, system and archive attributes from flags, 0x01 + 0x02 + 0x04
  // + 0x20.
  const int32_t error = ifs::IfsOpen(path, mode, action, flags & 0x27, file.get());
  if (error != 0) {
    SetLastError(static_cast<DWORD>(error));
    return nullptr;
  }
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                     : ERROR_SUCCESS);
  return file;
}

// Follows the same rules as Read for file objects, but here the end of the file arrives as the DOS
// error ERROR_HANDLE_EOF instead of a kernel status.
BOOL Read(IfsFile* file, void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (size && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  if (size == 0) return TRUE;
  uint32_t n = 0;
  const int32_t error = ifs::IfsRead(file, buffer, size, &n);
  if (static_cast<DWORD>(error) == ERROR_HANDLE_EOF) return TRUE;  // a read at the end reads nothing
  if (error != 0) return FailDos(error);
  if (done) *done = n;
  return TRUE;
}

BOOL Write(IfsFile* file, const void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (size && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  if (size == 0) return TRUE;
  uint32_t n = 0;
  const int32_t error = ifs::IfsWrite(file, buffer, size, &n);
  if (error != 0) return FailDos(error);
  if (done) *done = n;
  return TRUE;
}

DWORD GetSize(IfsFile* file, DWORD* size_high) {
  // The end's position, found by a seek that leaves the file's own position as it was.
  const uint32_t position = file->position;
  uint32_t end = 0;
  const int32_t error = ifs::IfsSeek(file, 0, 2, &end);
  // Put back before the error is looked at, so a failed seek does not move the file either.
  file->position = position;
  if (error != 0) {
    SetLastError(static_cast<DWORD>(error));
    return INVALID_FILE_SIZE;
  }
  // Sizes on this route have 32 bits, so the high half is always zero.
  if (size_high) *size_high = 0;
  SetLastError(ERROR_SUCCESS);
  return end;
}

DWORD SetPointer(IfsFile* file, int32_t distance, int32_t* distance_high, DWORD method) {
  // Built as in the SetPointer for file objects, so a negative 64-bit distance works here although
  // positions have only 32 bits.
  int64_t offset = distance_high
                       ? static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32 |
                                              static_cast<uint32_t>(distance))
                       : distance;
  int64_t base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = file->position;
  } else if (method == FILE_END) {
    const DWORD size = GetSize(file, nullptr);
    // The returned number alone does not prove a failure, as a file can be 0xFFFFFFFF bytes long.
    // GetSize sets ERROR_SUCCESS when it worked, which settles it.
    if (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return INVALID_SET_FILE_POINTER;
    base = size;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Positions on Windows 9x volumes are 32 bits: one before the start or past them is refused.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0 || base + offset > 0xFFFFFFFEll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Only the stored position changes; IFSMgr is not called. The limit of 0xFFFFFFFE keeps the
  // answer apart from INVALID_SET_FILE_POINTER.
  file->position = static_cast<uint32_t>(base + offset);
  if (distance_high) *distance_high = 0;
  SetLastError(ERROR_SUCCESS);
  return file->position;
}

BOOL Flush(IfsFile* file) {
  const int32_t error = ifs::IfsCommit(file);
  return error == 0 ? TRUE : FailDos(error);
}

// Ends the file in IFSMgr. The IfsFile object itself stays with the unique_ptr that OpenIfs gave
// out.
void Close(IfsFile* file) { ifs::IfsClose(file); }

}  // namespace drive

// ---- path-based calls

namespace {

// A host file without write permission for its owner is read-only.
DWORD HostAttributes(const struct stat& st) {
  // A folder its owner may not write gives 0x10 | 0x01 = 0x11; a writable plain file gives no bits
  // and becomes FILE_ATTRIBUTE_NORMAL.
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// "*" any run of characters, "?" any one: the wildcards host directory listings honour.
bool HostNameMatches(std::string_view expression, std::string_view name) {
  // star remembers the last "*" and resume the place in the name up to which it has matched. With
  // "*.txt" and "a.b.txt" the first dot matches, "b" fails against "t", and the star takes over
  // more characters until the second dot fits.
  size_t e = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (e < expression.size() && (expression[e] == '?' || expression[e] == name[n])) {
      ++e;
      ++n;
    } else if (e < expression.size() && expression[e] == '*') {
      star = e++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and matching restarts behind it.
      // Earlier stars never need another try.
      e = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (e < expression.size() && expression[e] == '*') ++e;
  // The name is used up and trailing stars match nothing at all, so any other character left in
  // the expression means no match.
  return e == expression.size();
}

// A host directory's matching entries, read at once and sorted by name.
HANDLE FindFirstHost(const char* pattern, WIN32_FIND_DATAA* data) {
  std::string path = HostPath(pattern);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  std::string expression = slash == std::string::npos ? path : path.substr(slash + 1);
  if (expression.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    DWORD error = ErrnoToError(errno);
    // opendir failed on the folder itself, so what is missing is the path and not the file.
    SetLastError(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
    return INVALID_HANDLE_VALUE;
  }
  // readdir gives entries in no fixed order; the map puts them in byte order of their names, which
  // makes listings repeatable.
  std::map<std::string, WIN32_FIND_DATAA> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // A name of MAX_PATH bytes or more would not fit cFileName with its terminator. Skipping it
    // here is what keeps the memcpy below within bounds.
    if (name.size() >= MAX_PATH || !HostNameMatches(expression, name)) continue;
    struct stat st;
    // An entry that was removed in the meantime, or a link that leads nowhere, is left out rather
    // than ending the search.
    if (::stat((dir + name).c_str(), &st) != 0) continue;
    WIN32_FIND_DATAA w{};
    w.dwFileAttributes = HostAttributes(st);
    // Seconds since 1970 to 100-ns units since 1601.
    uint64_t stamp = (static_cast<uint64_t>(st.st_mtime < 0 ? 0 : st.st_mtime) + 11644473600ull) *
                     10000000ull;
    // The host's modification time serves for all three. Time 0 gives 11644473600 * 10000000 =
    // 116444736000000000, and times before 1970 count as 0.
    SetTime(&w.ftCreationTime, stamp);
    SetTime(&w.ftLastAccessTime, stamp);
    SetTime(&w.ftLastWriteTime, stamp);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    w.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    w.nFileSizeLow = static_cast<DWORD>(size);
    std::memcpy(w.cFileName, name.c_str(), name.size() + 1);
    found.emplace(name, w);
  }
  ::closedir(d);
  if (found.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<Find>();
  for (auto& [name, w] : found) f->pending.push_back(w);
  // There is no directory object to read on from, so FindNextFileA must never call Fill for this
  // search.
  f->ended = true;
  return StartFind(std::move(f), data);
}

}  // namespace

// Picks the source once: host listing, IFSMgr or the kernel's file system. All three end in
// StartFind, so FindNextFileA and FindClose work on the handle without knowing the route from its
// value.
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!drive::IsDrivePath(pattern)) return FindFirstHost(pattern, data);
  std::string text = drive::FullPath(pattern);
  size_t slash = text.rfind('\\');
  if (slash == std::string::npos || slash + 1 == text.size()) {
    // "X:" or "X:\dir\": no name to look for.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (DriveFilesThroughIfs()) return FindFirstIfs(text, slash, data);
  auto f = std::make_shared<Find>();
  // "C:\dir\*.txt" splits into the expression "*.txt" and the folder "C:\dir\"; for "C:\*" the
  // folder is the root.
  f->expression = Utf16(text.substr(slash + 1));
  DrivePath dir = Split(text.substr(0, slash + 1));
  int32_t status = OpenPath(dir, nt::FILE_LIST_DIRECTORY, nt::FILE_OPEN, nt::FILE_DIRECTORY_FILE,
                            &f->dir);
  if (!nt::NT_SUCCESS(status)) {
    // The destructor must not close a directory that did not open.
    f->dir = nullptr;
    DWORD error = drive::StatusToError(status);
    // The folder was opened, not the name searched for, so a missing folder or a file in its place
    // is reported as a missing path.
    SetLastError(error == ERROR_FILE_NOT_FOUND || error == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND
                                                                           : error);
    return INVALID_HANDLE_VALUE;
  }
  status = Fill(*f, true);
  if (!nt::NT_SUCCESS(status) || f->pending.empty()) {
    DWORD error = nt::NT_SUCCESS(status) ? ERROR_FILE_NOT_FOUND : drive::StatusToError(status);
    // On the first query, "no more files" means that nothing matched. Leaving here drops f, which
    // closes the directory.
    SetLastError(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
    return INVALID_HANDLE_VALUE;
  }
  return StartFind(std::move(f), data);
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  // This share keeps the search alive for the whole call, even if its handle is closed meanwhile.
  std::shared_ptr<Find> f = LookupFind(find);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  if (f->pending.empty() && !f->ended && f->ifs) {
    const int32_t error = FillIfs(*f);
    if (error != 0) {
      // Also keeps the block below from running Fill, as a search through IFSMgr has no dir.
      f->ended = true;
      if (static_cast<DWORD>(error) != ERROR_NO_MORE_FILES && static_cast<DWORD>(error) != ERROR_FILE_NOT_FOUND)
        return FailDos(error);
    }
  }
  // Only kernel searches get in here: a host search has ended from the start, and one through
  // IFSMgr has either queued an entry or just been marked as ended.
  if (f->pending.empty() && !f->ended) {
    int32_t status = Fill(*f, false);
    if (!nt::NT_SUCCESS(status)) {
      // A real error ends the search as well. It is reported once, and later calls answer "no more
      // files".
      f->ended = true;
      DWORD error = drive::StatusToError(status);
      if (error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND &&
          error != ERROR_NO_MORE_ITEMS)
        return Fail(error);
    }
    // A query that succeeds but brings no entries is taken as the end.
    if (f->pending.empty()) f->ended = true;
  }
  if (f->pending.empty()) return Fail(ERROR_NO_MORE_FILES);
  *data = f->pending.front();
  f->pending.pop_front();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  uintptr_t v = reinterpret_cast<uintptr_t>(find);
  std::shared_ptr<Find> f;
  {
    FindTable& t = Finds();
    std::lock_guard g(t.mu);
    // The tag is tested before the shift. Otherwise another kind of handle, such as 0x14, would
    // also give index 5 and close someone else's search.
    auto it = (v & 3) == 1 ? t.finds.find(v >> 2) : t.finds.end();
    if (it == t.finds.end()) return Fail(ERROR_INVALID_HANDLE);
    // Removing the entry under the lock makes a second close of the same handle fail with
    // ERROR_INVALID_HANDLE.
    f = std::move(it->second);
    t.finds.erase(it);
  }
  f.reset();  // outside the lock: closing the directory calls the file system
  return TRUE;
}

// The second argument is ignored. On a drive path the folder comes into being through an open that
// must create it; on a host path through mkdir.
BOOL CreateDirectoryA(const char* name, void*) {
  if (!name || !*name) return Fail(ERROR_PATH_NOT_FOUND);
  if (!drive::IsDrivePath(name)) {
    if (::mkdir(HostPath(name).c_str(), 0755) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
  }
  DrivePath p = Split(name);
  if (p.path == "\\") return Fail(ERROR_ACCESS_DENIED);
  if (DriveFilesThroughIfs()) {
    if (p.too_long) return Fail(ERROR_FILENAME_EXCED_RANGE);
    // A name taken by a file or a folder is refused as taken.
    uint32_t attributes = 0;
    if (ifs::IfsAttributes(IfsName(p), 0, &attributes) == 0) return Fail(ERROR_ALREADY_EXISTS);
    // Function 0 makes a directory; RemoveDirectoryA passes 1 to remove one.
    const int32_t error = ifs::IfsDir(IfsName(p), 0);
    if (error != 0) return FailDos(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  nt::FileObject* dir;
  int32_t status = OpenPath(p, nt::FILE_LIST_DIRECTORY, nt::FILE_CREATE, nt::FILE_DIRECTORY_FILE,
                            &dir);
  if (!nt::NT_SUCCESS(status)) {
    // A file holding the name takes it as much as a directory does.
    DWORD error = drive::StatusToError(status);
    return Fail(error == ERROR_DIRECTORY ? ERROR_ALREADY_EXISTS : error);
  }
  // The open itself made the directory, so all that is left is to release its file object.
  nt::IoCloseFile(dir);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RemoveDirectoryA(const char* name) {
  if (!name || !*name) return Fail(ERROR_PATH_NOT_FOUND);
  if (!drive::IsDrivePath(name)) {
    if (::rmdir(HostPath(name).c_str()) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
  }
  DrivePath p = Split(name);
  if (p.path == "\\") return Fail(ERROR_ACCESS_DENIED);
  if (DriveFilesThroughIfs()) {
    if (p.too_long) return Fail(ERROR_FILENAME_EXCED_RANGE);
    const int32_t error = ifs::IfsDir(IfsName(p), 1);
    if (error != 0) return FailDos(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  nt::FileObject* dir;
  // FILE_DIRECTORY_FILE makes a plain file of that name fail with ERROR_DIRECTORY instead of being
  // deleted.
  int32_t status = OpenPath(p, nt::DELETE, nt::FILE_OPEN, nt::FILE_DIRECTORY_FILE, &dir);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  // A directory that still has entries is refused when it is marked for deletion, which comes out
  // as ERROR_DIR_NOT_EMPTY.
  return DeleteOpened(dir);
}

BOOL MoveFileA(const char* from, const char* to) {
  if (!from || !*from || !to || !*to) return Fail(ERROR_INVALID_PARAMETER);
  bool drive_from = drive::IsDrivePath(from), drive_to = drive::IsDrivePath(to);
  if (!drive_from && !drive_to) {
    struct stat st;
    // The host would rename a file that is open, where Win32 reports a sharing violation, so this
    // is tested first.
    if (FileInUse(from) || FileInUse(to)) return Fail(ERROR_SHARING_VIOLATION);
    // rename replaces an existing target without a word, hence the test. lstat does not follow
    // links, so a link that leads nowhere still counts as a taken name.
    if (::lstat(HostPath(to).c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
    if (::rename(HostPath(from).c_str(), HostPath(to).c_str()) != 0)
      return Fail(ErrnoToError(errno));
    return TRUE;
  }
  DrivePath a = Split(from);
  if (!drive_from || !drive_to) return Fail(ERROR_NOT_SAME_DEVICE);
  DrivePath b = Split(to);
  // A rename only works within one volume, and nothing here copies and deletes in its place.
  if (a.letter != b.letter) return Fail(ERROR_NOT_SAME_DEVICE);
  if (a.path == "\\" || b.path == "\\") return Fail(ERROR_ACCESS_DENIED);
  // The target never goes through OpenPath, so its length is tested here; for the source, OpenPath
  // does it on the kernel route.
  if (b.too_long) return Fail(ERROR_FILENAME_EXCED_RANGE);
  if (DriveFilesThroughIfs()) {
    if (a.too_long) return Fail(ERROR_FILENAME_EXCED_RANGE);
    auto folded = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    // MoveFile never replaces, and a new name differing only in case names the file itself.
    uint32_t attributes = 0;
    if (folded(a.path) != folded(b.path) && ifs::IfsAttributes(IfsName(b), 0, &attributes) == 0)
      return Fail(ERROR_ALREADY_EXISTS);
    const int32_t error = ifs::IfsRename(IfsName(a), IfsName(b), 0x16);
    if (error != 0) return FailDos(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  nt::FileObject* file;
  // No directory option either way, so files and folders can both be moved.
  int32_t status = OpenPath(a, nt::DELETE, nt::FILE_OPEN, 0, &file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  // MoveFile never replaces: a taken name is refused before the file system is asked. A new
  // name that differs from the old one only in case names the file itself, and is no other.
  auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  if (folded(a.path) != folded(b.path) && GetFileAttributesA(to) != INVALID_FILE_ATTRIBUTES) {
    // The source is already open, so this exit has to close it too.
    nt::IoCloseFile(file);
    return Fail(ERROR_ALREADY_EXISTS);
  }
  std::u16string name = Utf16(b.path);
  // The rename record has the replace flag at 0, the name's length in bytes at 8 and the name
  // after the header. "\new.txt" has 8 units, so the length is 16. The vector starts out zeroed,
  // which leaves the fields not written here at zero.
  std::vector<uint8_t> record(nt::kRenameInformationHeader + name.size() * 2);
  // With replace off, the file system itself refuses a name that was taken after the check above.
  Put8(record.data(), 0, 0);
  Put32(record.data(), 8, static_cast<uint32_t>(name.size() * 2));
  for (size_t i = 0; i < name.size(); ++i)
    Put16(record.data(), nt::kRenameInformationHeader + i * 2, name[i]);
  nt::IoStatusBlock iosb;
  status = nt::IoSetInformationFile(file, record.data(), static_cast<uint32_t>(record.size()),
                                    nt::FileRenameInformation, &iosb);
  nt::IoCloseFile(file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The three routes agree on the answer: attribute bits, or FILE_ATTRIBUTE_NORMAL when there are
// none, so 0 is never returned. MoveFileA uses it to see whether a name is taken.
DWORD GetFileAttributesA(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (!drive::IsDrivePath(name)) {
    struct stat st;
    if (::stat(HostPath(name).c_str(), &st) != 0) {
      SetLastError(ErrnoToError(errno));
      return INVALID_FILE_ATTRIBUTES;
    }
    return HostAttributes(st);
  }
  if (DriveFilesThroughIfs()) {
    const DrivePath p = Split(name);
    uint32_t attributes = 0;
    // A name that is too long is turned into a DOS error of its own, so one failure path serves
    // both cases and IFSMgr is not asked.
    const int32_t error = p.too_long ? static_cast<int32_t>(ERROR_FILENAME_EXCED_RANGE)
                                     : ifs::IfsAttributes(IfsName(p), 0, &attributes);
    if (error != 0) {
      SetLastError(static_cast<DWORD>(error));
      return INVALID_FILE_ATTRIBUTES;
    }
    SetLastError(ERROR_SUCCESS);
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  }
  nt::FileObject* file;
  int32_t status = OpenPath(Split(name), nt::FILE_READ_ATTRIBUTES, nt::FILE_OPEN, 0, &file);
  if (!nt::NT_SUCCESS(status)) {
    SetLastError(drive::StatusToError(status));
    return INVALID_FILE_ATTRIBUTES;
  }
  uint8_t record[nt::kBasicInformationSize];
  nt::IoStatusBlock iosb;
  status = nt::IoQueryInformationFile(file, record, sizeof record, nt::FileBasicInformation,
                                      &iosb);
  // Closed before the status is checked, so neither way out leaves the file open.
  nt::IoCloseFile(file);
  if (!nt::NT_SUCCESS(status)) {
    SetLastError(drive::StatusToError(status));
    return INVALID_FILE_ATTRIBUTES;
  }
  // The basic information record starts with four 8-byte times, which puts the attributes at 32.
  DWORD attributes = Get32(record, 32);
  SetLastError(ERROR_SUCCESS);
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

DWORD GetDriveTypeA(const char* root) {
  // Accepts just "C:" and "C:\". The tests run from left to right and stop at the first that
  // fails, so a shorter string is not read past its terminator.
  if (!root || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':' ||
      (root[2] != '\0' && !(root[2] == '\\' && root[3] == '\0')))
    return DRIVE_NO_ROOT_DIR;
  if (nt::CurrentKernel() == nullptr) return DRIVE_NO_ROOT_DIR;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  nt::DeviceObject* device = nullptr;
  std::string rest;
  // Looks the device up by its name without opening a file on it. Success takes a reference, which
  // must be given back below.
  if (!nt::NT_SUCCESS(nt::ObReferenceDeviceByName(std::string("\\??\\") + letter + ":", &device, &rest)))
    return DRIVE_NO_ROOT_DIR;
  DWORD kind = DRIVE_UNKNOWN;
  switch (device->DeviceType) {
    case nt::FILE_DEVICE_CD_ROM:
      kind = DRIVE_CDROM;
      break;
    case nt::FILE_DEVICE_DISK:
      // Disks are told apart by the removable-media bit; CD-ROM drives have a device type of their
      // own.
      kind = (device->Characteristics & nt::FILE_REMOVABLE_MEDIA) ? DRIVE_REMOVABLE : DRIVE_FIXED;
      break;
    default:
      break;
  }
  // The switch only sets kind and does not return, so this one release covers every outcome.
  nt::ObDereferenceObject(device);
  return kind;
}

// Only the first two characters of root count, so "C:\dir" answers for the whole of C:. Each
// output may be null.
BOOL GetDiskFreeSpaceExA(const char* root, uint64_t* free_to_caller, uint64_t* total,
                         uint64_t* total_free) {
  if (!root || !drive::IsDrivePath(root)) return Fail(ERROR_INVALID_NAME);
  if (DriveFilesThroughIfs()) {
    ifs::DiskInfo info;
    const int32_t error = ifs::IfsDiskInfo(Split(std::string_view(root).substr(0, 2)).letter, 1, &info);
    if (error != 0) return FailDos(error);
    // Widened before multiplying, so large volumes do not overflow: 512 bytes * 8 sectors is 4096
    // per cluster, and 2000000 clusters are 8192000000 bytes, more than 32 bits hold.
    const uint64_t unit = uint64_t{info.bytes_per_sector} * info.sectors_per_cluster;
    if (free_to_caller) *free_to_caller = uint64_t{info.free_clusters} * unit;
    if (total) *total = uint64_t{info.total_clusters} * unit;
    // The same figure as free_to_caller: no per-user limit is taken into account on this route.
    if (total_free) *total_free = uint64_t{info.free_clusters} * unit;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  nt::FileObject* file;
  int32_t status = OpenPath(Split(std::string_view(root).substr(0, 2)), nt::FILE_READ_ATTRIBUTES,
                            nt::FILE_OPEN, nt::FILE_DIRECTORY_FILE, &file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  // FILE_FS_SIZE_INFORMATION: total units 0, available units 8, sectors per unit 16, bytes per
  // sector 20.
  uint8_t size[24] = {};
  nt::IoStatusBlock iosb;
  status = nt::IoQueryVolumeInformationFile(file, size, sizeof size, nt::FileFsSizeInformation, &iosb);
  nt::IoCloseFile(file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  // Sectors per unit times bytes per sector gives the bytes in one allocation unit, the measure of
  // both counts in the record.
  const uint64_t unit = uint64_t{Get32(size, 16)} * Get32(size, 20);
  if (free_to_caller) *free_to_caller = Get64(size, 8) * unit;
  if (total) *total = Get64(size, 0) * unit;
  if (total_free) *total_free = Get64(size, 8) * unit;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetVolumeInformationA(const char* root, char* label, DWORD label_size, DWORD* serial,
                           DWORD* max_component, DWORD* fs_flags, char* fs_name,
                           DWORD fs_name_size) {
  if (!root || !drive::IsDrivePath(root)) return Fail(ERROR_INVALID_NAME);
  if (DriveFilesThroughIfs())
    return VolumeInformationIfs(Split(std::string_view(root).substr(0, 2)).letter, label, label_size, serial,
                                max_component, fs_flags, fs_name, fs_name_size);
  nt::FileObject* file;
  DrivePath p = Split(std::string_view(root).substr(0, 2));
  int32_t status = OpenPath(p, nt::FILE_READ_ATTRIBUTES, nt::FILE_OPEN, nt::FILE_DIRECTORY_FILE,
                            &file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  // FILE_FS_VOLUME_INFORMATION: creation time 0, serial 8, label length 12, supports objects
  // 16, label 18.
  std::vector<uint8_t> volume(18 + 2 * 256);
  nt::IoStatusBlock iosb;
  status = nt::IoQueryVolumeInformationFile(file, volume.data(),
                                            static_cast<uint32_t>(volume.size()),
                                            nt::FileFsVolumeInformation, &iosb);
  // FILE_FS_ATTRIBUTE_INFORMATION: attributes 0, maximum component length 4, name length 8,
  // name 12.
  std::vector<uint8_t> attributes(12 + 2 * 64);
  // Asked only if the first query worked; otherwise status2 takes over its failure. Both are
  // checked after the close, so a single IoCloseFile serves all outcomes.
  int32_t status2 = nt::NT_SUCCESS(status)
                        ? nt::IoQueryVolumeInformationFile(file, attributes.data(),
                                                           static_cast<uint32_t>(attributes.size()),
                                                           nt::FileFsAttributeInformation, &iosb)
                        : status;
  nt::IoCloseFile(file);
  if (!nt::NT_SUCCESS(status)) return FailStatus(status);
  if (!nt::NT_SUCCESS(status2)) return FailStatus(status2);
  auto text = [](const std::vector<uint8_t>& r, size_t at, uint32_t bytes) {
    std::u16string s;
    // The length comes from the record itself and is limited to what the buffer holds after at, so
    // the loop stays inside the vector.
    bytes = std::min<uint32_t>(bytes, static_cast<uint32_t>(r.size() - at));
    // Steps by two bytes per unit and leaves out an odd byte at the end.
    for (uint32_t i = 0; i + 1 < bytes; i += 2) s.push_back(static_cast<char16_t>(Get16(r.data(), at + i)));
    return Utf8(s);
  };
  std::string volume_label = text(volume, 18, Get32(volume.data(), 12));
  std::string name = text(attributes, 12, Get32(attributes.data(), 8));
  // As on the IFSMgr route, both buffers are checked before any output is written: "NTFS" needs
  // fs_name_size of at least 5.
  if ((label && volume_label.size() >= label_size) || (fs_name && name.size() >= fs_name_size))
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (label) std::memcpy(label, volume_label.c_str(), volume_label.size() + 1);
  if (fs_name) std::memcpy(fs_name, name.c_str(), name.size() + 1);
  if (serial) *serial = Get32(volume.data(), 8);
  if (max_component) *max_component = Get32(attributes.data(), 4);
  if (fs_flags) *fs_flags = Get32(attributes.data(), 0);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform::win32
