// Mount routine, volume functions and handle functions of the file system under IFSMgr.
#include "frontends/win9x/ifs_volume.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "host/asyncop.h"
#include "host/codes.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/names.h"
#include "host/rt.h"
#include "host/slot_table.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "platform/vmm/client.h"
#include "platform/vmm/vmm.h"
#include "runtime/thread.h"
#include "runtime/timeconv.h"

namespace win9x {

namespace ifs = platform::vmm::ifs;
using ifs::ioreq;

namespace {

// DOS errors.
constexpr int32_t kInvalidFunction = 1, kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5,
                  kNoMemory = 8, kNoMoreFiles = 18, kNotReady = 21, kWriteFault = 29,
                  kReadFault = 30, kEndOfFile = 38, kDiskFull = 39, kFileExists = 80,
                  kBufferOverflow = 111, kInvalidLevel = 124;

// Masks used further down combine these bits: 0x27 is read-only, hidden, system and archive, the
// bits a replacing open may change, and 0x37 adds the directory bit for the set-attributes call.
constexpr uint32_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04,
                   kAttrLabel = 0x08, kAttrDirectory = 0x10, kAttrArchive = 0x20;
// Serves twice: as the size of the name buffers handed to the host and as the limit for a whole
// path's text in SplitIfsPath.
constexpr uint32_t kNameChars = 264;
// How many milliseconds a mount waits at most for another thread's work in the runtime.
constexpr int kMountWaitRounds = 500;

// ---- Records -------------------------------------------------------------------------------

struct FileRecord {
  // The drive is kept as a letter and looked up again for each request, so a drive released
  // meanwhile shows up as a failed lookup and not as a dangling pointer.
  uint32_t letter = 0;
  // Handle into the drive's open_items table. The slot holds the formatter's file id, and an empty
  // slot means the file is no longer open there.
  host::SlotHandle item = 0;
  // Local Unix seconds, converted to DOS form only when a request asks for them.
  uint32_t creation = 0, modification = 0;
  uint32_t attributes = 0;
  uint32_t flags = 0;  // bit 0, 1 open; bit 2 time set by the caller; bit 3 written
  std::vector<uint8_t> path;  // the opening request's parsed path
  // Owned by Pool: Take sets it and the final close clears it. Find treats a record without it as
  // unknown.
  bool in_use = false;
};
// The two bits decide which time a close stores (see CloseTime). A write sets kWritten and clears
// kTimeSet, so a time set by the caller lasts only until the next write.
constexpr uint32_t kTimeSet = 0x4, kWritten = 0x8;

// Where one long-lived search stands between FindOpen and FindClose. The 43-byte search further
// down does not use it; that one keeps its state in the caller's buffer.
struct FindRecord {
  uint32_t letter = 0;
  // DriveInitFind fills both; each FindNext then moves the cursor in place.
  uint32_t dir_id = 0, cursor = 0;
  // From the low two bytes of the request's attributes: `search` lists the hidden, system and
  // directory bits an entry may have, `must` the bits it has to have.
  uint32_t search = 0, must = 0;
  bool long_names = false;
  // Dot entries still to come: 2 means "." and then "..", 1 means only "..", 0 means none.
  uint32_t dots = 0;
  // Counts the entries returned so far; 0xFFFFFF marks a finished search.
  uint32_t position = 0;
  std::u16string pattern;
  bool label = false;
  bool in_use = false;
};

// Pools: records are reused and freed only at Kernel32 shutdown, so a handle IFSMgr still holds
// never points at freed memory. Touched only under the runtime lock.
template <typename T>
struct Pool {
  // Each record has its own allocation because its address is the handle given to IFSMgr; it must
  // not move while the list grows.
  std::list<std::unique_ptr<T>> records;
  // Takes the first free record, or appends a new one when all are taken. The pool thus grows to
  // the largest number of handles open at one time.
  T* Take() {
    for (auto& r : records)
      if (!r->in_use) {
        *r = T{};
        // Set after the reset, because assigning T{} has just cleared it.
        r->in_use = true;
        return r.get();
      }
    records.push_back(std::make_unique<T>());
    records.back()->in_use = true;
    return records.back().get();
  }
  // The record behind a handle, or null when it is not one of ours or no longer in use.
  T* Find(uintptr_t handle) const {
    // The handle is only compared with known addresses and never dereferenced, so a stale or
    // foreign value yields null.
    for (auto& r : records)
      if (reinterpret_cast<uintptr_t>(r.get()) == handle) return r->in_use ? r.get() : nullptr;
    return nullptr;
  }
};
Pool<FileRecord> g_files;
Pool<FindRecord> g_finds;

std::string g_autorun = "[AUTORUN]\r\nICON=";
// Zero switches the AUTORUN.INF text off: Open and Attributes then answer "not found". The start
// text above is not offered while this is 0.
uint32_t g_autorun_size = 0;

// ---- Paths ---------------------------------------------------------------------------------

constexpr size_t kMaxComponents = 130;

// A path as owned strings plus the null-terminated pointer array that the host calls take. No
// parts at all means the root.
struct Path {
  std::vector<std::u16string> parts;
  std::vector<const char16_t*> pointers;
  // The array is rebuilt on every call, so a copied Path never hands out pointers into the one it
  // was copied from. The result holds until the parts change or c() is called again.
  host::PathComponents c() {
    pointers.clear();
    for (const auto& p : parts) pointers.push_back(p.c_str());
    pointers.push_back(nullptr);
    return pointers.data();
  }
  // Copies only the strings, not the pointers. The parent of the root is the root.
  Path Parent() const {
    Path p;
    p.parts = parts;
    if (!p.parts.empty()) p.parts.pop_back();
    return p;
  }
};

// False when the path does not fit a path record (130 components, 264 characters of text).
bool SplitIfsPath(const uint8_t* parsed, Path* out) {
  // Each component counts one character more than its text, for a separator or the end: "DIR" and
  // "A.TXT" make 4 + 6 = 10 of the 264.
  out->parts = ifs::ReadParsedPath(parsed, 0xFFFF);
  size_t chars = 0;
  for (const auto& p : out->parts) chars += p.size() + 1;
  return out->parts.size() <= kMaxComponents && chars <= kNameChars;
}

// Puts the caller's own spelling in place of the last component only. Open, directory creation and
// the destination of a rename use it, since those may store the name on disk.
void UseCasePreservedName(const ioreq* r, Path* path) {
  if (r->ir_uFName != nullptr && !path->parts.empty()) path->parts.back() = r->ir_uFName;
}

// ir_rh is the drive letter that Mount stored there; 0 means that no volume was mounted for the
// request.
host::DriveRecord* DriveOf(const ioreq* r) {
  return r->ir_rh == 0 ? nullptr : host::FindDriveRecord(static_cast<uint32_t>(r->ir_rh));
}

// Both names of a directory entry: a missing short name is derived from the long one, a missing
// long name is the short one.
void FillNamePair(std::u16string* long_name, std::u16string* short_name) {
  // The short name comes first, because the step after it may copy it. If both names are empty,
  // both stay empty.
  if (short_name->empty() && !long_name->empty()) {
    char16_t out[host::kShortNameChars] = {};
    host::MakeShortName(out, long_name->c_str(), 2);
    *short_name = out;
  }
  if (long_name->empty()) *long_name = *short_name;
}

struct Entry {
  std::u16string long_name, short_name;
  host::FileInfo info;
};

// The host gets two bytes less than the zeroed buffer holds, 526 of 528, so the last character
// stays zero and the text can be read as a string.
bool GetAttribs(host::DriveRecord* d, Path& path, Entry* e) {
  char16_t long_name[kNameChars] = {};
  char16_t short_name[16] = {};
  if (!host::DriveGetAttribs(d, path.c(), long_name, sizeof long_name - 2, short_name, &e->info))
    return false;
  e->long_name = long_name;
  e->short_name = short_name;
  FillNamePair(&e->long_name, &e->short_name);
  return true;
}

// Advances the caller's cursor in place and returns false at the end of the directory or on a
// failure; the two look alike to the callers.
bool FindNext(host::DriveRecord* d, uint32_t dir_id, uint32_t* cursor, Entry* e) {
  char16_t long_name[kNameChars] = {};
  char16_t short_name[16] = {};
  if (!host::DriveFindNext(d, dir_id, cursor, long_name, sizeof long_name - 2, short_name,
                           &e->info))
    return false;
  e->long_name = long_name;
  e->short_name = short_name;
  FillNamePair(&e->long_name, &e->short_name);
  return true;
}

// Match83Pattern compares characters exactly, so its callers first bring name and pattern to one
// case with this.
std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) c = host::UpcaseChar(c);
  return s;
}

// A label arrives as a path component in 8.3 form, with a dot that is no part of it:
// "WORKDISK.001" becomes "WORKDISK001".
std::u16string WithoutDots(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s)
    if (c != u'.') out.push_back(c);
  return out;
}

// Saturates instead of wrapping: a size of 0x100000005 is reported as 0xFFFFFFFF, not as 5.
uint32_t Pos32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// ---- Errors --------------------------------------------------------------------------------

// The answer of a request. The drive's media observer hears it: a mount answer ends a media
// change the host forced.
int32_t SetIfsError(ioreq* r, int32_t error, host::DriveRecord* volume = nullptr) {
  // A code recorded by the host is more exact than the caller's guess and replaces it, but only
  // for a failed request. An error that the host met and got over does not spoil a success.
  if (error != 0) {
    switch (host::GetErrCode()) {
      case host::OPR_NO_RESOURCES: error = kNoMemory; break;
      case host::OPR_MEDIA_REMOVED: error = kNotReady; break;
      case host::OPR_MEDIA_FULL: error = kDiskFull; break;
      case host::OPR_READ_FAILURE: error = kReadFault; break;
      case host::OPR_WRITE_FAILURE: error = kWriteFault; break;
      case host::OPR_WRITE_PROTECTED: error = 19; break;
      case host::OPR_NAME_TOO_LONG: error = 206; break;
      default: break;
    }
  }
  r->ir_error = static_cast<int16_t>(error);
  // The observer is told after failures as well as successes; a null volume, as for a refused
  // mount, tells nobody.
  if (volume != nullptr && volume->observer != nullptr) volume->observer->ops->EndPollWindow(volume->observer);
  return error;
}

// The drive a mount request is for.
host::DriveRecord* MountDriveOf(const ioreq* r) {
  // ir_drive counts from 0 for A, so 2 is 'C'. A mount request has no ir_rh yet, which is why
  // Mount needs this lookup in place of DriveOf.
  return r->ir_drive < 26 ? host::FindDriveRecord('A' + r->ir_drive) : nullptr;
}

// Every entry: a system context, the thread's first error cleared, the answer translated and
// told to the drive's media observer.
template <int32_t (*F)(ioreq*), host::DriveRecord* (*V)(const ioreq*) = &DriveOf>
int32_t Enter(ioreq* r) {
  // The context must live to the end of the function: the pools, the drive records and the error
  // code are all used under it. The error is cleared before F runs, so SetIfsError cannot pick up
  // one left by an earlier request. V runs after F and so sees the drives as F left them.
  host::rt::SystemContext context;
  host::ClearErrCode();
  const int32_t error = F(r);
  return SetIfsError(r, error, V(r));
}

// Fails and Succeeds go straight into the tables without Enter, so they take no context and must
// set ir_error themselves.
int32_t Fails(ioreq* r) {
  r->ir_error = kInvalidFunction;
  return kInvalidFunction;
}
int32_t Succeeds(ioreq* r) {
  r->ir_error = 0;
  return 0;
}

// ---- Tables (filled below) -----------------------------------------------------------------

extern const ifs::HandleMisc kFileMisc, kAutorunMisc, kFindMisc;

// Open and FindOpen hand out these entries and the tables above before either is defined, hence
// the declarations.
int32_t FileRead(ioreq* r);
int32_t FileWrite(ioreq* r);
int32_t AutorunRead(ioreq* r);
int32_t FindNextEntry(ioreq* r);

// IFSMgr sends later requests on the handle to what is stored here, so the set chosen decides
// whether a handle acts as a file, the AUTORUN text or a search.
void GiveHandles(ioreq* r, ifs::IfsFunction read, ifs::IfsFunction write, const ifs::HandleMisc* misc) {
  if (r->ir_hfunc == nullptr) return;
  r->ir_hfunc->read = read;
  r->ir_hfunc->write = write;
  r->ir_hfunc->misc = misc;
}

// ---- VFN_OPEN ------------------------------------------------------------------------------

int32_t Open(ioreq* r) {
  // Opens, creates or replaces a file. It reserves a record and a table slot, then lets the
  // existing entry and the requested action choose the branch, and fills the record only once the
  // formatter has given an id. ir_options, ir_pos, ir_attr and ir_dostime carry the answer back.
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  Path path;
  if (!SplitIfsPath(r->ir_ppath, &path)) return kPathNotFound;
  UseCasePreservedName(r, &path);
  const uint32_t attr = r->ir_attr;
  const uint16_t action = r->ir_options;
  const uint8_t access = r->ir_flags & 0x7;
  // Creating an entry with the label attribute sets the volume label; no file is opened and no
  // handle is given out.
  if (attr & kAttrLabel) {
    if (!(action & ifs::ACTION_CREATENEW) || path.parts.empty()) return kAccessDenied;
    const std::u16string label = WithoutDots(path.parts.back());
    return host::DriveSetMediaInfo(d, label.c_str()) ? 0 : kAccessDenied;
  }
  if (attr & kAttrDirectory) return kAccessDenied;
  FileRecord* f = g_files.Take();
  // The slot is reserved, still empty, before the disk is touched. A lack of memory then fails the
  // request before a file has been created or cut to zero length.
  const host::SlotHandle item = host::SlotTableAdd(&d->open_items, nullptr);
  // Every failure after this point must go through here, or the slot and the record stay taken.
  auto fail = [&](int32_t error) {
    if (item != 0) host::SlotTableRemove(&d->open_items, item);
    f->in_use = false;
    return error;
  };
  if (item == 0) return fail(kNoMemory);
  Entry e;
  host::FileId id = 0;
  uint16_t reported = 0;
  uint64_t size = 0;
  const bool replace = (action & ifs::ACTION_REPLACEEXISTING) != 0;
  if (GetAttribs(d, path, &e)) {
    if (!(action & (ifs::ACTION_OPENEXISTING | ifs::ACTION_REPLACEEXISTING))) return fail(kFileExists);
    const uint32_t a = e.info.attributes;
    if (a & kAttrDirectory) return fail(kAccessDenied);
    // A read-only file can still be opened for reading; replacing it or asking for write access is
    // refused.
    if ((a & kAttrReadOnly) && (replace || access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE))
      return fail(kAccessDenied);
    if (replace && (a & 0x40)) return fail(kAccessDenied);
    id = host::DriveOpen(d, path.c());
    if (id == 0) return fail(kAccessDenied);
    f->creation = e.info.time_a;
    f->modification = e.info.time_b;
    f->attributes = a;
    size = e.info.size;
    if (replace) {
      if (size != 0 && host::DriveSetSize(d, id, 0)) size = 0;
      // Only the four bits in 0x27 follow the request and the others stay. An entry with 0x22
      // replaced with attributes 0x20 has wanted = 0x20, which differs, so the attributes are set
      // and 0x20 is recorded. Equal bits save the call.
      const uint32_t wanted = attr & 0x27;
      if ((a & 0x27) != wanted && host::DriveSetAttribs(d, path.c(), static_cast<uint8_t>(wanted)))
        f->attributes = (a & ~0x27u) | wanted;
      reported = ifs::ACTION_REPLACED;
    } else {
      reported = ifs::ACTION_OPENED;
    }
  } else if (action & ifs::ACTION_CREATENEW) {
    const uint32_t now = runtime::TimeLocalUnix();
    id = host::DriveCreate(d, path.c(), now);
    if (id == 0) {
      // Create does not tell why it failed. If the parent directory can be listed the path is good
      // and access was denied; otherwise the path is missing.
      Path parent = path.Parent();
      uint32_t dir = 0, cursor = 0;
      return fail(host::DriveInitFind(d, parent.c(), &dir, &cursor) ? kAccessDenied : kPathNotFound);
    }
    // The value reported unless the request asks for hidden or system and the host accepts the
    // change; if that call fails, the file stays open with plain archive.
    f->attributes = kAttrArchive;
    if (attr & (kAttrHidden | kAttrSystem)) {
      const uint32_t wanted = attr & 0x27;
      if (host::DriveSetAttribs(d, path.c(), static_cast<uint8_t>(wanted))) f->attributes = wanted;
    }
    f->creation = f->modification = now;
    reported = ifs::ACTION_CREATED;
  } else {
    // A made-up AUTORUN.INF is offered only for an auto-mounted drive, only in the root and only
    // when no real file of that name was found. CompareNames is true for equal names, the reverse
    // of strcmp.
    if (d->auto_mount != 0 && g_autorun_size != 0 && path.parts.size() == 1 &&
        host::CompareNames(path.parts[0].c_str(), u"AUTORUN.INF")) {
      // Called only to give back the slot and the record: the text lives in a global and its
      // handle is 0, with no record behind it.
      fail(0);
      r->ir_fh = 0;
      GiveHandles(r, &AutorunRead, &Fails, &kAutorunMisc);
      r->ir_options = ifs::ACTION_OPENED;
      r->ir_pos = g_autorun_size;
      r->ir_attr = 0;
      r->ir_dostime = runtime::TimeUnixToDos(runtime::TimeLocalUnix());
      return 0;
    }
    return fail(kFileNotFound);
  }
  // From here on the slot is non-null, which is how CloseFile and ItemOf tell an open file from
  // one the drive has dropped.
  host::SlotTableSet(&d->open_items, item, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  f->letter = d->letter;
  f->item = item;
  f->flags = 3;
  if (r->ir_ppath != nullptr) {
    // A parsed path begins with its total length in bytes, low byte first: 0x14 0x00 means 20. The
    // copy is limited to 532 bytes.
    const size_t total = std::min<size_t>(532, r->ir_ppath[0] | (r->ir_ppath[1] << 8));
    f->path.assign(r->ir_ppath, r->ir_ppath + total);
  }
  r->ir_fh = reinterpret_cast<uintptr_t>(f);
  r->ir_dostime = runtime::TimeUnixToDos(f->modification);
  GiveHandles(r, &FileRead, &FileWrite, &kFileMisc);
  // The field carried the requested action on the way in; it is overwritten only now, with what
  // was done.
  r->ir_options = reported;
  r->ir_pos = Pos32(size);
  r->ir_attr = f->attributes;
  return 0;
}

// ---- File handles --------------------------------------------------------------------------

// The open file behind a request: its record, its drive and the formatter's id (0 when the
// item is gone, as after an unmount).
struct OpenItem {
  FileRecord* f = nullptr;
  host::DriveRecord* d = nullptr;
  host::FileId id = 0;
};
// Each lookup needs the one before it, so a non-zero id means that f and d are valid too. Callers
// therefore test only the id.
OpenItem ItemOf(const ioreq* r) {
  OpenItem o;
  o.f = g_files.Find(r->ir_fh);
  if (o.f == nullptr) return o;
  o.d = host::FindDriveRecord(o.f->letter);
  if (o.d == nullptr) return o;
  o.id = static_cast<host::FileId>(
      reinterpret_cast<uintptr_t>(host::SlotTableGet(&o.d->open_items, o.f->item)));
  return o;
}

int32_t ReadFile(ioreq* r) {
  OpenItem o = ItemOf(r);
  if (o.id == 0) return kNotReady;
  const uint64_t size = host::DriveGetSize(o.d, o.id);
  const uint64_t position = r->ir_pos;
  // Reading exactly at the end succeeds with 0 bytes; only a position past the end is an error.
  if (position > size) return kEndOfFile;
  // A read across the end is shortened: size 1000, position 900 and length 512 give 100 bytes and
  // a new position of 1000. The result is never above ir_length, so it fits 32 bits.
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(r->ir_length, size - position));
  if (count != 0 && (r->ir_data == nullptr || !host::DriveRead(o.d, o.id, position, r->ir_data, count)))
    return kReadFault;
  r->ir_length = count;
  r->ir_pos = Pos32(position + count);
  return 0;
}

// Writes `count` zero bytes from `position` (the gap before a write past the end).
bool WriteZeros(host::DriveRecord* d, host::FileId id, uint64_t position, uint64_t count) {
  // One shared block, made at the first use. A gap of 150000 bytes is written as 65536, 65536 and
  // 18928.
  static const std::vector<uint8_t> zeros(64 * 1024, 0);
  while (count != 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, zeros.size()));
    if (!host::DriveWrite(d, id, position, zeros.data(), n)) return false;
    position += n;
    count -= n;
  }
  return true;
}

// Grows the file first, then fills a gap, then writes the data. With size 100, position 300 and 50
// bytes, the size becomes 350, zeros go to 100 through 299 and the data to 300 through 349.
int32_t WriteFile(ioreq* r) {
  OpenItem o = ItemOf(r);
  if (o.id == 0) return kNotReady;
  const uint64_t old_size = host::DriveGetSize(o.d, o.id);
  const uint64_t position = r->ir_pos;
  const uint32_t count = r->ir_length;
  // Positions are 32-bit: the end is computed wide so that it never wraps.
  const uint64_t end = position + count;
  if (count != 0 && r->ir_data == nullptr) return kWriteFault;
  bool resized = false;
  // A write of 0 bytes is the DOS way to set the size: the file ends at the position, whether that
  // cuts or extends it. Other writes never shrink a file.
  if (end > old_size || count == 0) {
    // Resizing before any data is written lets a full disk be reported while the old contents are
    // still untouched.
    if (!host::DriveSetSize(o.d, o.id, end)) return kDiskFull;
    resized = true;
  }
  if (count == 0) {
    o.f->flags = (o.f->flags | kWritten) & ~kTimeSet;
    r->ir_length = 0;
    return 0;
  }
  bool ok = true;
  if (old_size < position) ok = WriteZeros(o.d, o.id, old_size, position - old_size);
  if (ok) ok = host::DriveWrite(o.d, o.id, position, r->ir_data, count);
  if (!ok) {
    // Only a size changed by this request is put back. A failed write inside the old size has
    // nothing to undo here.
    if (resized) host::DriveSetSize(o.d, o.id, old_size);
    return kWriteFault;
  }
  o.f->flags = (o.f->flags | kWritten) & ~kTimeSet;
  r->ir_length = count;
  r->ir_pos = Pos32(end);
  return 0;
}

// Only flag 2, a seek from the end, needs work: with size 1000, ir_pos 0xFFFFFFF6 is -10 and gives
// 990. For other flags ir_pos already is the answer.
int32_t SeekFile(ioreq* r) {
  OpenItem o = ItemOf(r);
  if (o.id == 0) return kNotReady;
  if (r->ir_flags == 2) {
    // The offset is signed: a sum below the start or beyond 32 bits has no position.
    const int64_t sum = static_cast<int64_t>(host::DriveGetSize(o.d, o.id)) +
                        static_cast<int32_t>(r->ir_pos);
    if (sum < 0 || sum > 0xFFFFFFFFll) {
      r->ir_pos = 0xFFFFFFFFu;
      return kInvalidFunction;
    }
    r->ir_pos = static_cast<uint32_t>(sum);
  }
  return 0;
}

// A time set by the caller wins, and an unwritten file keeps its old time. Only a written file
// without a set time gets the current one.
uint32_t CloseTime(const FileRecord* f) {
  if ((f->flags & kTimeSet) || !(f->flags & kWritten)) return f->modification;
  return runtime::TimeLocalUnix();
}

// A handle with no record still closes with success. A final close gives up the record even when
// its drive is gone, while any other close only commits and leaves the handle usable.
int32_t CloseFile(ioreq* r) {
  FileRecord* f = g_files.Find(r->ir_fh);
  r->ir_pos = 0;
  if (f == nullptr) return 0;
  host::DriveRecord* d = host::FindDriveRecord(f->letter);
  const host::FileTimes times{CloseTime(f), 0};
  if (r->ir_flags & ifs::CLOSE_FINAL) {
    if (d != nullptr) {
      // An empty slot means the formatter no longer has the file open, so there is nothing to
      // close and only the slot is freed.
      if (host::SlotTableGet(&d->open_items, f->item) != nullptr)
        host::DriveClose(d, f->item, &times);
      else
        host::SlotTableRemove(&d->open_items, f->item);
    }
    f->in_use = false;
  } else if (d != nullptr) {
    host::DriveCommit(d, f->item, &times);
  }
  return 0;
}

// Does the same as a close that is not final: the times are chosen by CloseTime and the handle
// stays open.
int32_t CommitFile(ioreq* r) {
  FileRecord* f = g_files.Find(r->ir_fh);
  r->ir_pos = 0;
  if (f == nullptr) return 0;
  host::DriveRecord* d = host::FindDriveRecord(f->letter);
  const host::FileTimes times{CloseTime(f), 0};
  if (d != nullptr) host::DriveCommit(d, f->item, &times);
  return 0;
}

// DOS time counts in steps of two seconds, and the request carries the rest in hundredths. 150
// adds one second; 100 or less adds none.
uint32_t DosToUnixRounded(const ioreq* r) {
  uint32_t t = runtime::TimeDosToUnix(r->ir_dostime);
  if (r->ir_length > 100) ++t;  // hundredths of the request
  return t;
}

// Works on the record alone. A new modification time reaches the disk with the next commit or
// close, through CloseTime. Flag 4 always answers 0, and unknown flags succeed without a change.
int32_t FileTimesOf(ioreq* r) {
  FileRecord* f = g_files.Find(r->ir_fh);
  if (f == nullptr) return kNotReady;
  switch (r->ir_flags) {
    case 0: r->ir_dostime = runtime::TimeUnixToDos(f->modification); break;
    case 1:
      f->modification = DosToUnixRounded(r);
      f->flags |= kTimeSet;
      break;
    case 4: r->ir_dostime = 0; break;
    case 6: r->ir_dostime = runtime::TimeUnixToDos(f->creation); break;
    case 7:
      f->creation = DosToUnixRounded(r);
      f->flags |= kTimeSet;
      break;
    default: break;
  }
  return 0;
}

// Lock and unlock requests succeed, but nothing is recorded or enforced.
int32_t FileLocks(ioreq* r) { return r->ir_flags <= 1 ? 0 : kInvalidFunction; }

// Returns the parsed path saved by Open, cut to the caller's buffer if that is shorter.
int32_t EnumHandle(ioreq* r) {
  FileRecord* f = g_files.Find(r->ir_fh);
  if (f == nullptr || r->ir_flags != 1 || r->ir_data == nullptr) return kInvalidFunction;
  const size_t n = std::min<size_t>(f->path.size(), r->ir_length);
  std::memcpy(r->ir_data, f->path.data(), n);
  return 0;
}

int32_t FileRead(ioreq* r) { return Enter<ReadFile>(r); }
int32_t FileWrite(ioreq* r) { return Enter<WriteFile>(r); }

// ---- The AUTORUN text ------------------------------------------------------------------------

int32_t AutorunReadText(ioreq* r) {
  // Unlike ReadFile, a position past the end gives a success with 0 bytes. The count stays 0
  // there, so the subtraction below never goes negative.
  const uint32_t position = r->ir_pos;
  uint32_t count = 0;
  if (position < g_autorun_size && r->ir_data != nullptr)
    count = std::min(r->ir_length, g_autorun_size - position);
  if (count != 0) std::memcpy(r->ir_data, g_autorun.data() + position, count);
  r->ir_length = count;
  r->ir_pos = position + count;
  return 0;
}
int32_t AutorunRead(ioreq* r) { return Enter<AutorunReadText>(r); }

// Unsigned wrap-around makes negative offsets work: with a 60-byte text, 0xFFFFFFFB (-5) gives 55.
int32_t AutorunSeekText(ioreq* r) {
  if (r->ir_flags == 2) r->ir_pos += g_autorun_size;
  return 0;
}

// ---- Volume functions ------------------------------------------------------------------------

int32_t DeleteEntries(ioreq* r) {
  // A plain name is deleted directly. A pattern is resolved against the directory first, and then
  // the matches are deleted one by one.
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  Path path;
  if (!SplitIfsPath(r->ir_ppath, &path)) return kPathNotFound;
  const uint32_t attributes = r->ir_attr & 0x3F;
  const bool long_names = (r->ir_attr & ifs::FILE_FLAG_LONG_NAMES) != 0;
  // Only the label bit standing alone means "remove the label"; together with other bits it goes
  // on as a normal delete.
  if (attributes == kAttrLabel) return host::DriveSetMediaInfo(d, u"") ? 0 : kAccessDenied;
  if (path.parts.empty()) return kAccessDenied;
  const std::u16string last = path.parts.back();
  if (host::CountWildcards(last.c_str()) == 0) {
    if (host::DriveDelete(d, path.c(), attributes)) return 0;
    Entry e;
    if (!GetAttribs(d, path, &e)) return kFileNotFound;
    // A hidden or system file that could not be deleted is reported as missing; any other existing
    // one as access denied.
    return (e.info.attributes & (kAttrHidden | kAttrSystem)) ? kFileNotFound : kAccessDenied;
  }
  Path parent = path.Parent();
  uint32_t dir = 0, cursor = 0;
  if (!host::DriveInitFind(d, parent.c(), &dir, &cursor)) return kPathNotFound;
  int32_t error = 0;
  int deleted = 0;
  Entry e;
  // All matches are gathered before the first delete, so that removing entries cannot disturb the
  // directory walk.
  std::vector<Entry> matches;
  while (FindNext(d, dir, &cursor, &e)) {
    bool match;
    // A long-name caller's pattern may match either name; an older caller's is held against the
    // 8.3 name alone.
    if (long_names) {
      match = host::MatchWildcardName(last.c_str(), e.short_name.c_str()) ||
              (!e.long_name.empty() && host::MatchWildcardName(last.c_str(), e.long_name.c_str()));
    } else {
      match = Match83Pattern(Upper(last), Upper(e.short_name));
    }
    if (match && !(e.info.attributes & kAttrDirectory)) matches.push_back(e);
  }
  for (const Entry& m : matches) {
    Path one = parent;
    one.parts.push_back(m.long_name);
    if (host::DriveDelete(d, one.c(), attributes)) {
      ++deleted;
    } else if (!(m.info.attributes & (kAttrHidden | kAttrSystem))) {
      error = kAccessDenied;
    }
  }
  // One deletion is enough for success: of three matches with one refused, two are gone and the
  // answer is 0. An error is reported only when nothing was deleted.
  if (deleted != 0) return 0;
  return error != 0 ? error : kFileNotFound;
}

// Shared between Directory and the callback. `used` starts at 4, behind the two header words, and
// `overflow` lets Directory tell a full buffer from a path that was not found.
struct DirNamesState {
  uint8_t* out;
  uint32_t room;
  uint32_t used;
  bool short_form;
  bool overflow;
};

// Called for the components of a path as the host walks it; false ends the walk. The stored
// spelling is preferred to the caller's, and the short form is derived from it.
bool QueryDirNamesCallback(const char16_t* component, const char16_t* stored, void* user) {
  auto* s = static_cast<DirNamesState*>(user);
  std::u16string name;
  const bool empty = component == nullptr || component[0] == 0;
  if (s->short_form || empty) {
    std::u16string long_name = stored != nullptr ? stored : (component != nullptr ? component : u"");
    std::u16string short_name;
    FillNamePair(&long_name, &short_name);
    name = empty ? u"" : short_name;
  } else {
    name = stored != nullptr ? stored : component;
  }
  if (empty) return true;  // the root adds no element
  // An element's length counts its own two bytes: "DIR" takes 2 + 6 = 8. The room is checked
  // before anything is written.
  const uint32_t length = static_cast<uint32_t>(2 * name.size() + 2);
  if (s->used + length > s->room) {
    s->overflow = true;
    return false;
  }
  platform::Put16(s->out, s->used, static_cast<uint16_t>(length));
  for (size_t i = 0; i < name.size(); ++i) platform::Put16(s->out, s->used + 2 + 2 * i, name[i]);
  s->used += length;
  return true;
}

// True only for RECYCLED directly in the root, whose creation Directory refuses; the same name
// deeper down is an ordinary directory.
bool IsRecycled(const Path& path) {
  return path.parts.size() == 1 && host::CompareNames(path.parts[0].c_str(), u"RECYCLED");
}

int32_t Directory(ioreq* r) {
  // ir_flags picks the work: 0 creates, 1 deletes, 2 checks that the directory exists, 3 returns
  // the path in 8.3 names and 4 in the stored names.
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  Path path;
  if (!SplitIfsPath(r->ir_ppath, &path)) return kPathNotFound;
  switch (r->ir_flags) {
    case 0:
      UseCasePreservedName(r, &path);
      if (path.parts.empty() || IsRecycled(path)) return kAccessDenied;
      return host::DriveCreateDir(d, path.c(), runtime::TimeLocalUnix()) ? 0 : kAccessDenied;
    case 1:
      if (host::DriveDeleteDir(d, path.c())) return 0;
      return host::DriveExists(d, path.c()) ? kAccessDenied : kPathNotFound;
    case 2: {
      if (path.parts.empty()) return 0;
      Entry e;
      if (!GetAttribs(d, path, &e)) return kPathNotFound;
      return (e.info.attributes & kAttrDirectory) ? 0 : kAccessDenied;
    }
    case 3:
    case 4: {
      constexpr uint32_t kRoom = 514;
      const uint32_t room = std::min(kRoom, r->ir_length);
      // Fewer than 4 bytes would not even hold the header.
      if (r->ir_data == nullptr || room < 4) return kBufferOverflow;
      auto* out = static_cast<uint8_t*>(r->ir_data);
      DirNamesState s{out, room, 4, r->ir_flags == 3, false};
      if (!host::DriveParseName(d, path.c(), &QueryDirNamesCallback, &s))
        return s.overflow ? kBufferOverflow : kFileNotFound;
      if (s.overflow) return kBufferOverflow;
      // The header is written last, once the length is known: for DIR\SUB, 4 + 8 + 8 = 20.
      platform::Put16(out, 0, static_cast<uint16_t>(s.used));
      platform::Put16(out, 2, 4);
      return 0;
    }
    default:
      return kInvalidFunction;
  }
}

int32_t Attributes(ioreq* r) {
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  Path path;
  if (!SplitIfsPath(r->ir_ppath, &path)) return kPathNotFound;
  switch (r->ir_flags) {
    case 0: {
      // The root has no directory entry to look up, so its answer is fixed.
      if (path.parts.empty()) {
        r->ir_attr = kAttrDirectory;
        return 0;
      }
      Entry e;
      if (!GetAttribs(d, path, &e)) {
        // The same test as in Open, so that a caller who asks for the attributes first sees the
        // made-up file that an open would give.
        if (d->auto_mount != 0 && g_autorun_size != 0 && path.parts.size() == 1 &&
            host::CompareNames(path.parts[0].c_str(), u"AUTORUN.INF")) {
          r->ir_attr = 0;
          return 0;
        }
        return kFileNotFound;
      }
      r->ir_attr = e.info.attributes;
      return 0;
    }
    case 1:
      return host::DriveSetAttribs(d, path.c(), static_cast<uint8_t>(r->ir_attr & 0x37)) ? 0 : kAccessDenied;
    default:
      return kInvalidFunction;
  }
}

// Covers a label change, a plain rename and renames by pattern. A pattern as source with a plain
// destination renames nothing and ends as an error.
int32_t Rename(ioreq* r) {
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  Path source, destination;
  if (!SplitIfsPath(r->ir_ppath, &source) ||
      !SplitIfsPath(reinterpret_cast<const uint8_t*>(r->ir_aux1), &destination))
    return kPathNotFound;
  UseCasePreservedName(r, &destination);
  if (source.parts.empty() || destination.parts.empty()) return kAccessDenied;
  if (r->ir_attr & kAttrLabel) {
    const std::u16string label = WithoutDots(destination.parts.back());
    return host::DriveSetMediaInfo(d, label.c_str()) ? 0 : kAccessDenied;
  }
  const std::u16string from = source.parts.back(), to = destination.parts.back();
  const bool wild_source = host::CountWildcards(from.c_str()) != 0;
  int renamed = 0;
  if (host::CountWildcards(to.c_str()) != 0) {
    Path dest_parent = destination.Parent();
    if (wild_source) {
      Path parent = source.Parent();
      uint32_t dir = 0, cursor = 0;
      // Matches are gathered before any rename, so a renamed entry cannot turn up again in the
      // same walk.
      std::vector<Entry> matches;
      if (host::DriveInitFind(d, parent.c(), &dir, &cursor)) {
        Entry e;
        while (FindNext(d, dir, &cursor, &e))
          if (Match83Pattern(Upper(from), Upper(e.short_name))) matches.push_back(e);
      }
      for (const Entry& m : matches) {
        Path old_path = parent, new_path = dest_parent;
        old_path.parts.push_back(m.long_name);
        new_path.parts.push_back(ApplyRenamePattern(to, m.short_name));
        // The host takes the new path first and the old one second.
        if (host::DriveRename(d, new_path.c(), old_path.c())) ++renamed;
      }
    } else {
      Path new_path = dest_parent;
      new_path.parts.push_back(ApplyRenamePattern(to, from));
      if (host::DriveRename(d, new_path.c(), source.c())) ++renamed;
    }
  } else if (!wild_source && host::DriveRename(d, destination.c(), source.c())) {
    ++renamed;
  }
  if (renamed != 0) return 0;
  // Reached only when nothing was renamed; the checks just choose the error. A missing parent on
  // either side comes first, and the root needs no check.
  Path sp = source.Parent(), dp = destination.Parent();
  if ((!sp.parts.empty() && !host::DriveExists(d, sp.c())) ||
      (!dp.parts.empty() && !host::DriveExists(d, dp.c())))
    return kPathNotFound;
  if (wild_source) return kFileNotFound;
  Entry e;
  return GetAttribs(d, source, &e) ? kAccessDenied : kFileNotFound;
}

int32_t DiskInfo(ioreq* r) {
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  // Form 0 is the old answer with 16-bit counts; form 1 also fills a 44-byte structure with 32-bit
  // counts.
  const uint16_t form = r->ir_options;
  if (form > 1) return kInvalidFunction;
  host::MediaMetrics metrics;
  uint32_t sector = 2048;
  if (host::DriveGetMediaMetrics(d, d->media_instance, &metrics) && metrics.block_size != 0)
    sector = std::min<uint32_t>(metrics.block_size, 0x8000);
  uint32_t cluster = sector;
  uint32_t limit = 0xFFFFFFFFu;
  if (form == 0) {
    const auto v = platform::vmm::GetVersion();
    // Old callers get 32 KB clusters so that large disks fit 16-bit counts: 700 MB is 22400
    // clusters, with 16 sectors each at 2048 bytes a sector. Version 4.00 compares as 400 and 4.10
    // as 410.
    if (v.major * 100 + v.minor <= 400 || !r->ir_system_vm) cluster = 0x8000;
    limit = 0xFFFF;
  }
  host::MediaStats stats;
  host::DriveGetMediaStats(d, &stats);
  // Free space is never reported above the capacity.
  const uint64_t remaining = std::min(stats.remaining, stats.capacity);
  const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(stats.capacity / cluster, limit));
  const uint32_t free = static_cast<uint32_t>(std::min<uint64_t>(remaining / cluster, limit));
  const uint32_t per_cluster = cluster / sector;
  if (form == 1 && r->ir_data != nullptr && r->ir_length >= 44) {
    auto* out = static_cast<uint8_t*>(r->ir_data);
    std::memset(out, 0, r->ir_length);
    platform::Put16(out, 0, 44);
    platform::Put16(out, 2, 0);
    platform::Put32(out, 4, per_cluster);
    platform::Put32(out, 8, sector);
    platform::Put32(out, 12, free);
    platform::Put32(out, 16, total);
    platform::Put32(out, 20, free);
    platform::Put32(out, 24, total);
    platform::Put32(out, 28, free);
    platform::Put32(out, 32, total);
  }
  // These fields held the buffer length and the form on the way in, so they may be overwritten
  // only after the structure is filled.
  r->ir_length = sector;
  r->ir_options = static_cast<uint16_t>(per_cluster);
  r->ir_pos = total;
  r->ir_aux2 = free;
  r->ir_data = nullptr;
  return 0;
}

int32_t Query(ioreq* r) {
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  if (r->ir_options != 2) return kInvalidFunction;
  uint32_t serial = 0;
  char16_t label[64] = {};
  char format[32] = {};
  host::DriveGetMediaInfo(d, &serial, label, 64, format, sizeof format);
  format[sizeof format - 1] = 0;
  if (r->ir_data != nullptr && r->ir_length != 0) {
    // Cut to leave a byte for the closing zero; the test for a non-zero length keeps the
    // subtraction from wrapping.
    const size_t n = std::min<size_t>(std::strlen(format), r->ir_length - 1);
    std::memcpy(r->ir_data, format, n);
    static_cast<char*>(r->ir_data)[n] = 0;
  }
  r->ir_length = 0x010400FF;
  r->ir_options = 0x4006;
  r->ir_pos = 1;
  return 0;
}

// The answer is "invalid function" in every case; two request codes have a side effect. 0x084A
// marks the volume locked and queues an unmount, and 0x086A queues a mount, but only if the volume
// was locked that way.
int32_t DasdIo(ioreq* r) {
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kInvalidFunction;
  if (r->ir_length == 0x084A) {
    d->volume_locked = 1;
    d->reenabled = 1;
    const uint32_t op = host::QueueAsyncOp(d, 0, host::OP_UNMOUNT, 0, nullptr, nullptr, 0, nullptr);
    // The handle is given up at once, as nothing here waits for the queued operation or asks how
    // it ended.
    if (op != 0) host::ReleaseAsyncOp(op);
  } else if (r->ir_length == 0x086A && d->volume_locked) {
    d->volume_locked = 0;
    d->reenabled = 1;
    const uint32_t op = host::QueueAsyncOp(d, 0, host::OP_MOUNT, 0, nullptr, nullptr, 0, nullptr);
    if (op != 0) host::ReleaseAsyncOp(op);
  }
  return kInvalidFunction;
}

// ---- Searches ------------------------------------------------------------------------------

void FillFindData(ifs::FindData* out, const Entry& e) {
  // A request may come without a buffer; the search then advances without storing the entry.
  if (out == nullptr) return;
  *out = ifs::FindData{};
  out->attributes = e.info.attributes;
  // The host's times are local, while NT times are in UTC, hence the conversion in two steps.
  out->creation_time = runtime::TimeUnixToNt(runtime::TimeUnixLocalToUct(e.info.time_a));
  out->write_time = runtime::TimeUnixToNt(runtime::TimeUnixLocalToUct(e.info.time_b));
  out->size_high = static_cast<uint32_t>(e.info.size >> 32);
  out->size_low = static_cast<uint32_t>(e.info.size);
  const size_t n = std::min<size_t>(e.long_name.size(), 259);
  std::copy_n(e.long_name.begin(), n, out->name);
  const size_t m = std::min<size_t>(e.short_name.size(), 13);
  std::copy_n(e.short_name.begin(), m, out->short_name);
}

// With search 0x10, a hidden directory (0x12) is left out because hidden was not asked for.
// Read-only and archive never exclude an entry, though `must` can demand them.
bool Fits(const FindRecord* f, uint32_t attributes) {
  const uint32_t hsd = attributes & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return (hsd & ~f->search) == 0 && (attributes & f->must) == f->must;
}

int32_t FindNextMatch(FindRecord* f, ifs::FindData* out) {
  if (f->position >= 0xFFFFFF) return kNoMoreFiles;
  // The dot entries come first, each only when the pattern matches it ("*" and "*.*" do,
  // "*.txt" does not).
  while (f->dots != 0) {
    Entry dot;
    dot.long_name = f->dots == 2 ? u"." : u"..";
    // Counted down before the match test, so a dot entry that the pattern rejects is passed over
    // for good.
    --f->dots;
    if (!host::MatchWildcardName(f->pattern.c_str(), dot.long_name.c_str())) continue;
    dot.info.attributes = kAttrDirectory;
    dot.info.time_a = dot.info.time_b = runtime::TimeLocalUnix();
    FillFindData(out, dot);
    ++f->position;
    return 0;
  }
  host::DriveRecord* d = host::FindDriveRecord(f->letter);
  if (d == nullptr) return kNotReady;
  Entry e;
  while (FindNext(d, f->dir_id, &f->cursor, &e)) {
    if (!Fits(f, e.info.attributes)) continue;
    bool match;
    if (f->long_names) {
      match = (!e.long_name.empty() && host::MatchWildcardName(f->pattern.c_str(), e.long_name.c_str())) ||
              host::MatchWildcardName(f->pattern.c_str(), e.short_name.c_str());
    } else {
      match = Match83Pattern(Upper(f->pattern), Upper(e.short_name));
    }
    if (!match) continue;
    FillFindData(out, e);
    ++f->position;
    return 0;
  }
  // The end is remembered, so later calls stop at the first test and do not read the directory
  // again.
  f->position = 0xFFFFFF;
  return kNoMoreFiles;
}

int32_t FindOpen(ioreq* r) {
  // Starts a search in one of three ways: for the volume label, for a pattern, or for one exact
  // name. The first and last finish with their single result; only a pattern leaves more for later
  // calls.
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  Path path;
  if (!SplitIfsPath(r->ir_ppath, &path)) return kPathNotFound;
  auto* out = static_cast<ifs::FindData*>(r->ir_data);
  FindRecord* f = g_finds.Take();
  f->letter = d->letter;
  f->search = r->ir_attr & 0xFF;
  f->must = (r->ir_attr >> 8) & 0xFF;
  f->long_names = (r->ir_attr & ifs::FILE_FLAG_LONG_NAMES) != 0;
  auto fail = [&](int32_t error) {
    f->in_use = false;
    return error;
  };
  int32_t error = 0;
  if (f->search == kAttrLabel) {
    uint32_t serial = 0;
    char16_t label[64] = {};
    char format[32] = {};
    host::DriveGetMediaInfo(d, &serial, label, 64, format, sizeof format);
    label[63] = 0;
    if (label[0] == 0) return fail(kNoMoreFiles);
    Entry e;
    e.long_name = label;
    e.short_name = e.long_name.substr(0, 13);
    e.info.attributes = kAttrLabel;
    FillFindData(out, e);
    f->label = true;
    // Marks the search as done: the label is the only result.
    f->position = 0xFFFFFF;
  } else if (path.parts.empty()) {
    return fail(kInvalidLevel);
  } else if (host::CountWildcards(path.parts.back().c_str()) != 0) {
    Path parent = path.Parent();
    if (!host::DriveInitFind(d, parent.c(), &f->dir_id, &f->cursor))
      return fail(parent.parts.empty() || host::DriveExists(d, parent.c()) ? kAccessDenied : kPathNotFound);
    // Dot entries exist only below the root, and only for a caller who wants directories.
    if ((f->search & kAttrDirectory) && !parent.parts.empty()) f->dots = 2;
    f->pattern = path.parts.back();
    error = FindNextMatch(f, out);
    // Without a first match no handle is given out, so the record must be returned here.
    if (error != 0) return fail(error);
  } else {
    Entry e;
    if (!GetAttribs(d, path, &e) || !Fits(f, e.info.attributes)) return fail(kNoMoreFiles);
    FillFindData(out, e);
    f->position = 0xFFFFFF;
  }
  r->ir_fh = reinterpret_cast<uintptr_t>(f);
  r->ir_pos = f->position;
  GiveHandles(r, &FindNextEntry, &Fails, &kFindMisc);
  return 0;
}

int32_t FindNextRequest(ioreq* r) {
  FindRecord* f = g_finds.Find(r->ir_fh);
  if (f == nullptr) return kNoMoreFiles;
  if (r->ir_options & 0x40) f->position = r->ir_pos;
  const int32_t error = FindNextMatch(f, static_cast<ifs::FindData*>(r->ir_data));
  r->ir_pos = f->position;
  return error;
}
int32_t FindNextEntry(ioreq* r) { return Enter<FindNextRequest>(r); }

// Only marks the record free; its memory stays in the pool for the next search.
int32_t FindClose(ioreq* r) {
  FindRecord* f = g_finds.Find(r->ir_fh);
  if (f != nullptr) f->in_use = false;
  return 0;
}

// ---- Mount ---------------------------------------------------------------------------------

int32_t Mount(ioreq* r) {
  // Accepts or refuses a drive for IFSMgr. Acceptance stores the letter in ir_rh, from which
  // DriveOf finds the drive in later requests, and hands over the function table.
  if (r->ir_flags == ifs::IR_FSD_UNLOAD) return kAccessDenied;
  if (r->ir_flags != ifs::IR_FSD_MOUNT) return kInvalidFunction;
  const uint32_t letter = 'A' + r->ir_drive;
  host::DriveRecord* d = host::FindDriveRecord(letter);
  if (d == nullptr) return kAccessDenied;
  // Set before the status is queried and cleared again if the mount is refused at the end.
  d->fs_has_volume = 1;
  uint32_t status2 = 0;
  const uint64_t status1 = host::QueryDriveStatus(d, &status2, nullptr, nullptr);
  int32_t error = kAccessDenied;
  if (status1 & host::status1::BLANK) error = kNotReady;
  const bool auto_enabled = d->auto_mount_disable == 0;
  // A medium that is present but not yet recognized gets a mount queued in the background, and
  // this request does not wait for it. The stored handle keeps repeated requests from queueing a
  // second one.
  if (d->auto_mount == 0 && auto_enabled && d->auto_mount_handle == 0 &&
      (status1 & host::status1::MEDIAPRESENT) && !(status2 & host::status2::RECOGNIZED)) {
    d->auto_mount_handle = host::QueueAsyncOp(d, d->media_instance, host::OP_MOUNT, 0, nullptr,
                                              nullptr, 0, nullptr);
  }
  // A volume is accepted when it is auto-mounted or recognized, and also when auto-mounting is
  // disabled, whatever the medium is.
  if (d->auto_mount != 0 || (status2 & host::status2::RECOGNIZED) || !auto_enabled) {
    d->volume_handle = reinterpret_cast<void*>(r->ir_volh);
    host::StatusChange(host::HandleOf(d));
    r->ir_rh = letter;
    r->ir_aux1 = reinterpret_cast<uintptr_t>(&IfsVolumeTable());
    r->ir_sfn = 0;
    return 0;
  }
  d->fs_has_volume = 0;
  return error;
}

// ---- The old search (a 43-byte search record) -------------------------------------------------

constexpr size_t kSearchRecord = 43;
// The flag takes the top bit of the 24-bit position, which leaves 23 bits for the directory
// cursor.
constexpr uint32_t kDotDue = 0x800000;  // position 2: ".." still to come
// This value also has the kDotDue bit set, so the end must be tested before the flag.
constexpr uint32_t kSearchEnd = 0xFFFFFF;

uint32_t SearchPosition(const uint8_t* rec, int which) {
  // Each 24-bit position is split into a word and a separate byte: for the directory, 0x012345 is
  // 0x2345 at offset 13 and 0x01 at offset 17.
  const size_t low = which == 1 ? 13 : 15, high = which == 1 ? 17 : 18;
  return platform::Get16(rec, low) | static_cast<uint32_t>(rec[high]) << 16;
}
void SetSearchPosition(uint8_t* rec, int which, uint32_t v) {
  platform::Put16(rec, which == 1 ? 13 : 15, static_cast<uint16_t>(v));
  rec[which == 1 ? 17 : 18] = static_cast<uint8_t>(v >> 16);
}

// "NAME.EXT" as the 11 blank-padded characters of a search pattern, and back.
void WideToFcb(const std::u16string& name, uint8_t* out) {
  std::memset(out, ' ', 11);
  const size_t dot = name.find(u'.');
  const std::u16string base = name.substr(0, dot);
  const std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
  auto put = [&](const std::u16string& part, size_t at, size_t room) {
    for (size_t i = 0, o = 0; i < part.size() && o < room; ++i) {
      if (part[i] == u'*') {
        while (o < room) out[at + o++] = '?';
        break;
      }
      out[at + o++] = static_cast<uint8_t>(part[i] < 0x80 ? host::UpcaseChar(part[i]) : '_');
    }
  };
  put(base, 0, 8);
  put(ext, 8, 3);
}
std::u16string FcbToWide(const uint8_t* fcb) {
  std::u16string base, ext;
  for (int i = 0; i < 8; ++i) base.push_back(fcb[i]);
  for (int i = 8; i < 11; ++i) ext.push_back(fcb[i]);
  while (!base.empty() && base.back() == u' ') base.pop_back();
  while (!ext.empty() && ext.back() == u' ') ext.pop_back();
  return ext.empty() && base.find(u'?') == std::u16string::npos ? base : base + u"." + ext;
}

void SearchResult(uint8_t* rec, const std::u16string& name, const host::FileInfo& info) {
  rec[21] = static_cast<uint8_t>(info.attributes);
  platform::Put32(rec, 22, runtime::TimeUnixToDos(info.time_b));
  platform::Put32(rec, 26, Pos32(info.size));
  // Clears 13 bytes and stores at most 12, the length of an 8.3 name with its dot, so a zero
  // always follows.
  std::memset(rec + 30, 0, 13);
  for (size_t i = 0; i < name.size() && i < 12; ++i) rec[30 + i] = static_cast<uint8_t>(name[i]);
}

// The label as a DOS name: up to 8 characters, a dot and the rest.
std::u16string LabelToDos83(const std::u16string& label) {
  // "BACKUPDISK1" becomes "BACKUPDI.SK1"; anything after 11 characters is cut.
  std::u16string l = label.substr(0, 11);
  return l.size() <= 8 ? l : l.substr(0, 8) + u"." + l.substr(8);
}

int32_t SearchNext(host::DriveRecord* d, uint8_t* rec) {
  // The whole state comes out of the caller's record and goes back into it, so no pool record is
  // held and an abandoned search leaves nothing behind.
  uint32_t dir = SearchPosition(rec, 1), pos2 = SearchPosition(rec, 2);
  if (pos2 >= kSearchEnd) return kNoMoreFiles;
  host::FileInfo dots;
  dots.attributes = kAttrDirectory;
  dots.time_b = runtime::TimeLocalUnix();
  if (pos2 & kDotDue) {
    // "." was the previous answer, so ".." follows without reading the directory, and the cursor
    // below the flag stays as it was.
    SetSearchPosition(rec, 2, pos2 & ~kDotDue);
    SearchResult(rec, u"..", dots);
    return 0;
  }
  const std::u16string pattern = FcbToWide(rec + 1);
  const uint32_t search = rec[12];
  Entry e;
  while (FindNext(d, dir, &pos2, &e)) {
    const uint32_t hsd = e.info.attributes & (kAttrHidden | kAttrSystem | kAttrDirectory);
    if ((hsd & ~search) != 0) continue;
    // The stored pattern was already upper-cased by WideToFcb, so only the name needs it.
    if (!Match83Pattern(pattern, Upper(e.short_name))) continue;
    // Masked to 23 bits so that a cursor cannot be taken for a pending "..".
    SetSearchPosition(rec, 2, pos2 & (kDotDue - 1));
    SearchResult(rec, Upper(e.short_name), e.info);
    return 0;
  }
  SetSearchPosition(rec, 2, kSearchEnd);
  return kNoMoreFiles;
}

int32_t Search(ioreq* r) {
  host::DriveRecord* d = DriveOf(r);
  if (d == nullptr) return kNotReady;
  if (r->ir_data == nullptr || r->ir_length < kSearchRecord) return kInvalidFunction;
  auto* rec = static_cast<uint8_t*>(r->ir_data);
  // Any non-zero flag continues a search from the record alone; the path and attributes are used
  // only by the first call.
  if (r->ir_flags != 0) return SearchNext(d, rec);
  const uint32_t search = r->ir_attr & 0xFF;
  rec[12] = static_cast<uint8_t>(search);
  if (search == kAttrLabel) {
    uint32_t serial = 0;
    char16_t label[64] = {};
    char format[32] = {};
    host::DriveGetMediaInfo(d, &serial, label, 64, format, sizeof format);
    label[63] = 0;
    if (label[0] == 0) return kNoMoreFiles;
    host::FileInfo info;
    info.attributes = kAttrLabel;
    SetSearchPosition(rec, 2, kSearchEnd);
    SearchResult(rec, LabelToDos83(label), info);
    return 0;
  }
  Path path;
  if (!SplitIfsPath(r->ir_ppath, &path)) return kPathNotFound;
  if (path.parts.empty()) return kInvalidLevel;
  if (host::CountWildcards(path.parts.back().c_str()) != 0) {
    WideToFcb(path.parts.back(), rec + 1);
    Path parent = path.Parent();
    uint32_t dir = 0, cursor = 0;
    if (!host::DriveInitFind(d, parent.c(), &dir, &cursor))
      return parent.parts.empty() || host::DriveExists(d, parent.c()) ? kAccessDenied : kPathNotFound;
    SetSearchPosition(rec, 1, dir);
    SetSearchPosition(rec, 2, cursor & (kDotDue - 1));
    // The dot entries are given only for a pattern of 11 question marks, which is what "*.*" turns
    // into.
    const bool all_any = std::all_of(rec + 1, rec + 12, [](uint8_t c) { return c == '?'; });
    if ((search & kAttrDirectory) && !parent.parts.empty() && all_any) {
      host::FileInfo dots;
      dots.attributes = kAttrDirectory;
      dots.time_b = runtime::TimeLocalUnix();
      SetSearchPosition(rec, 2, (cursor & (kDotDue - 1)) | kDotDue);
      SearchResult(rec, u".", dots);
      return 0;
    }
    return SearchNext(d, rec);
  }
  Entry e;
  if (!GetAttribs(d, path, &e)) return kNoMoreFiles;
  const uint32_t hsd = e.info.attributes & (kAttrHidden | kAttrSystem | kAttrDirectory);
  if ((hsd & ~search) != 0) return kNoMoreFiles;
  SetSearchPosition(rec, 2, kSearchEnd);
  SearchResult(rec, Upper(e.short_name), e.info);
  return 0;
}
// The 25-byte media-id buffer of a DOS device control: a 32-bit caller's flat address in EDX,
// a 16-bit caller's DS:DX (refused when EDX has a high word). Null when it does not map whole.
uint8_t* MapIoctlBuffer(const ioreq* r, const platform::vmm::ClientRegs& regs) {
  // 25 bytes are a word, a 4-byte serial number, an 11-character label and an 8-character format
  // name.
  constexpr uint32_t kMediaId = 25;
  if (r->ir_options & 1) {
    if (!platform::vmm::CheckLinearRange(regs.edx, kMediaId)) return nullptr;
    return static_cast<uint8_t*>(platform::Addresses().Resolve(regs.edx, 0, kMediaId));
  }
  if ((regs.edx >> 16) != 0) return nullptr;
  // The 16-bit pointer has the segment in its high half: DS 0x1234 and DX 0x0010 make 0x12340010.
  const uint32_t pointer = static_cast<uint32_t>(regs.ds) << 16 | (regs.edx & 0xFFFF);
  return static_cast<uint8_t*>(platform::vmm::MapClientPointer(pointer, kMediaId));
}

int32_t Ioctl16(ioreq* r) {
  host::DriveRecord* d = DriveOf(r);
  // The caller's registers come in ir_aux2; CL selects the function within the 0x0D group and EAX
  // can be changed for the caller.
  auto* regs = reinterpret_cast<platform::vmm::ClientRegs*>(r->ir_aux2);
  if (d == nullptr || regs == nullptr) return kInvalidFunction;
  const uint8_t minor = static_cast<uint8_t>(regs->ecx);
  switch (r->ir_flags) {
    case 0x08:  // removable media
      // Only AX is cleared; the high half of the caller's EAX is kept.
      regs->eax &= 0xFFFF0000u;
      return 0;
    case 0x11:  // query support
      return minor == 0x46 || minor == 0x60 || minor == 0x66 ? 0 : kAccessDenied;
    case 0x0D:
      break;
    default:
      return kInvalidFunction;
  }
  if (minor == 0x6F) {  // drive map information
    auto* info = static_cast<uint8_t*>(r->ir_data);
    // The first byte is the size the caller allows; below 16 nothing is written, though the call
    // still succeeds.
    if (info != nullptr && info[0] >= 16) {
      info[1] = 16;
      info[2] = 7;
      info[3] = 0xFF;
      platform::Put32(info, 4, 0);
      platform::Put64(info, 8, 0);
    }
    return 0;
  }
  if (minor != 0x66 && minor != 0x46) return kInvalidFunction;
  uint8_t* id = MapIoctlBuffer(r, *regs);
  if (id == nullptr) return kAccessDenied;
  if (minor == 0x66) {
    uint32_t serial = 0;
    char16_t label[64] = {};
    char format[32] = {};
    host::DriveGetMediaInfo(d, &serial, label, 64, format, sizeof format);
    format[sizeof format - 1] = 0;
    platform::Put16(id, 0, 0);
    platform::Put32(id, 2, serial);
    // Label and format are padded with blanks, not ended by zeros, so all 19 bytes are blanked
    // before the two copies.
    std::memset(id + 6, ' ', 19);
    for (size_t i = 0; i < 11 && label[i] != 0; ++i) id[6 + i] = static_cast<uint8_t>(label[i]);
    for (size_t i = 0; i < 8 && format[i] != 0; ++i) id[17 + i] = static_cast<uint8_t>(format[i]);
    return 0;
  }
  // Function 0x46 takes only the label from the buffer; the serial number in it is not used.
  std::u16string label;
  for (size_t i = 0; i < 11; ++i)
    if (id[6 + i] != ' ' && id[6 + i] != '.') label.push_back(id[6 + i]);
  return host::DriveSetMediaInfo(d, label.c_str()) ? 0 : kAccessDenied;
}

// IFSMgr calls these by position, so a function that is not served needs Fails or Succeeds in its
// place; leaving one out would shift all that follow.
const ifs::VolumeFunctions kVolume{
    0x030A, 0x10, ifs::kVolumeFunctionCount,
    {&Enter<DeleteEntries>, &Enter<Directory>, &Enter<Attributes>, &Succeeds, &Enter<DiskInfo>,
     &Enter<Open>, &Enter<Rename>, &Enter<Search>, &Enter<Query>, &Succeeds, &Fails,
     &Enter<Ioctl16>, &Fails, &Enter<FindOpen>, &Enter<DasdIo>}};

const ifs::HandleMisc kFileMisc{
    0x030A, 0x10, ifs::kHandleMiscCount,
    {&Enter<SeekFile>, &Enter<CloseFile>, &Enter<CommitFile>, &Enter<FileLocks>,
     &Enter<FileTimesOf>, &Fails, &Fails, &Enter<EnumHandle>}};
// No record stands behind this handle, so close, commit and lock have nothing to do and simply
// succeed.
const ifs::HandleMisc kAutorunMisc{
    0x030A, 0x10, ifs::kHandleMiscCount,
    {&Enter<AutorunSeekText>, &Succeeds, &Succeeds, &Succeeds, &Fails, &Fails, &Fails, &Fails}};
const ifs::HandleMisc kFindMisc{
    0x030A, 0x10, ifs::kHandleMiscCount,
    {&Fails, &Enter<FindClose>, &Fails, &Fails, &Fails, &Fails, &Fails, &Fails}};

}  // namespace

// Runs Mount unless the runtime stays busy: it waits up to 500 rounds of one millisecond and then
// refuses. The refusal takes no system context and tells no observer.
int32_t MountVolume(ioreq* request) {
  // The runtime busy with a moment's work of another thread (a drive's worker, a drive monitor
  // taking the media poll's answer) is waited for, a little: on this machine those threads run
  // beside the caller instead of before it, and a mount refused for it would fail the caller's
  // file call. A caller inside the runtime, or work that lasts, is refused at once as ever.
  for (int i = 0; i < kMountWaitRounds && runtime::ThreadSystemBusy() != 0 && runtime::ThreadActive() == nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (runtime::ThreadSystemBusy() != 0) return SetIfsError(request, kAccessDenied);
  return Enter<Mount, &MountDriveOf>(request);
}

const ifs::VolumeFunctions& IfsVolumeTable() { return kVolume; }

bool BuildAutorunText(const std::string& folder) {
  // The icon name is joined directly to the folder, so the folder must end with its separator.
  std::string text = "[AUTORUN]\r\nICON=" + folder + "VYNDRIVE.ICO\r\n";
  if (text.size() > kAutorunRoom) return false;
  // Text and size change together under the context, so a request never sees one without the
  // other. A text that is too long has already returned, leaving the old one in use.
  host::rt::SystemContext context;
  g_autorun = text;
  g_autorun_size = static_cast<uint32_t>(text.size());
  return true;
}

// While the size is 0 the string still holds its unfinished start, so an empty text is returned
// instead.
std::string AutorunText() { return g_autorun_size == 0 ? std::string() : g_autorun; }

// Frees the records themselves, so it may run only when no request can still be using one. A
// handle that turns up later is no longer found.
void FreeIfsRecords() {
  host::rt::SystemContext context;
  g_files.records.clear();
  g_finds.records.clear();
  g_autorun = "[AUTORUN]\r\nICON=";
  g_autorun_size = 0;
}

bool Match83Pattern(const std::u16string& pattern, const std::u16string& name) {
  // Walks pattern and name side by side, with n as the place in the name. Both must already be in
  // the same case.
  size_t n = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    const char16_t c = pattern[p];
    if (c == u'?') {
      if (n < name.size() && name[n] != u'.') ++n;
      continue;
    }
    // Lets "*.*" match README, which has no dot.
    if (c == u'.' && n == name.size()) continue;
    if (c == u'*') {
      // "*" stands for the rest of a part (up to the name's dot or end).
      while (n < name.size() && name[n] != u'.') ++n;
      continue;
    }
    if (n >= name.size() || name[n] != c) return false;
    ++n;
  }
  // The whole name must be used up, so "*" matches README but not A.TXT.
  return n == name.size();
}

std::u16string ApplyRenamePattern(const std::u16string& pattern, const std::u16string& name) {
  std::u16string out;
  size_t n = 0;
  for (char16_t c : pattern) {
    if (c == u'.') {
      while (n < name.size() && name[n] != u'.') ++n;
      // A dot in the pattern skips what is left of the old name's current part, so both go on at
      // the extension.
      if (n < name.size()) ++n;
      out.push_back(u'.');
      continue;
    }
    const bool at_dot = n >= name.size() || name[n] == u'.';
    if (c == u'?') {
      // A blank would pad the 8.3 field; names keep no padding.
      if (!at_dot) out.push_back(name[n]);
    } else if (c == u'*') {
      while (n < name.size() && name[n] != u'.') out.push_back(name[n++]);
      continue;
    } else {
      out.push_back(c);
    }
    // A literal also uses up one character of the old name, so "X*" on NOTES gives XOTES. The
    // place never moves past the part's end.
    if (!at_dot) ++n;
  }
  // "*.*" on README builds "README."; the dot without an extension is removed.
  if (!out.empty() && out.back() == u'.') out.pop_back();
  return out;
}

}  // namespace win9x
