// Handles on a managed volume: name splitting, create, cleanup and close, flush, read, write,
// byte-range locks and change reporting. Every name or data operation ends in the drive's
// operation table through the host's guarded wrappers.
#include <algorithm>
#include <cstring>

#include "frontends/nt4/nt4_fs.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/names.h"
#include "runtime/timeconv.h"

namespace frontends::nt4 {
namespace {

// Allowed actions of a create disposition: 1 open an existing entry, 2 create a new one, 4
// overwrite an existing one.
constexpr uint32_t kOpen = 1, kCreate = 2, kOverwrite = 4;
// Supersede and overwrite-if allow the same actions; CreateFile tells them apart later, in the
// result it reports. An unknown value allows nothing, so CreateFile then fails whether or not the
// entry exists.
uint32_t Actions(uint32_t disposition) {
  switch (disposition) {
    case FILE_SUPERSEDE: return kCreate | kOverwrite;
    case FILE_OPEN: return kOpen;
    case FILE_CREATE: return kCreate;
    case FILE_OPEN_IF: return kOpen | kCreate;
    case FILE_OVERWRITE: return kOverwrite;
    case FILE_OVERWRITE_IF: return kCreate | kOverwrite;
    default: return 0;
  }
}

constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReadOnly = 0x01;

bool HasWildcard(const std::u16string& s) {
  return s.find_first_of(u"*?") != std::u16string::npos;
}

// FsContext is untyped and a related file object may have been opened on something else, so both
// magic numbers must match before the pointer is used as a volume handle.
VolumeHandle* HandleOfFile(FileObject* file) {
  if (file == nullptr || file->FsContext == nullptr) return nullptr;
  auto* c = static_cast<FileContext*>(file->FsContext);
  if (c->magic != kContextMagic || c->handle == nullptr) return nullptr;
  auto* h = static_cast<VolumeHandle*>(c->handle);
  return h->magic == kHandleMagic ? h : nullptr;
}

// Tells two causes of a failed create apart. If the parent can be listed, the folder exists and
// the drive refused the new entry; if not, the path itself is missing. The root has no parent and
// gives false.
bool ParentEnumerable(host::DriveRecord* drive, const PathObject& path) {
  if (path.components.empty()) return false;
  PathObject parent = path;
  parent.components.pop_back();
  uint32_t dir_id = 0, cursor = 0;
  auto a = parent.Array();
  return host::DriveInitFind(drive, a.data(), &dir_id, &cursor);
}

std::u16string Upper(const std::u16string& s) {
  std::u16string u = s;
  for (char16_t& c : u) c = RtlUpcaseUnicodeChar(c);
  return u;
}

// Locks belong to the path, not to a handle, so handles on one file share them; upper-casing the
// key makes \A.txt and \a.TXT meet. With make false, null means that no lock was ever asked for on
// this path. The map owns the lock, and callers only borrow it.
FileLock* LocksOf(VolumeHandler* v, VolumeHandle* h, bool make) {
  std::u16string key = Upper(PathText(h->path));
  auto it = v->locks.find(key);
  if (it != v->locks.end()) return it->second.get();
  if (!make) return nullptr;
  return (v->locks[key] = std::make_unique<FileLock>()).get();
}

NTSTATUS CreateFile(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h, uint32_t actions,
                    uint32_t attributes, bool exists, const host::FileInfo& info) {
  host::DriveRecord* drive = v->drive;
  // The slot is taken before the formatter opens or creates the file, so running out of slots
  // cannot leave an open file behind. It holds null until the id is known.
  host::SlotHandle item = host::SlotTableAdd(&drive->open_items, nullptr);
  if (item == 0) return STATUS_INSUFFICIENT_RESOURCES;
  auto path = h->path.Array();
  host::FileId id = 0;
  uint64_t information = FILE_OPENED;
  NTSTATUS status = STATUS_SUCCESS;
  // The top byte of Options is the disposition: 0x05000020 gives 5, FILE_OVERWRITE_IF.
  const uint32_t disposition = sl->Parameters.Create.Options >> 24;
  if (exists) {
    const uint32_t desired = sl->Parameters.Create.DesiredAccess;
    const bool wants_write = (sl->FileObject && sl->FileObject->WriteAccess) ||
                             (desired & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA)) != 0;
    const bool read_only = (info.attributes & kAttributeReadOnly) != 0;
    // A read-only file can be opened for reading but not overwritten or opened for writing, and a
    // directory is not opened here at all. Plain FILE_CREATE has neither bit and falls through to
    // the name collision.
    if ((actions & (kOpen | kOverwrite)) && !(info.attributes & kAttributeDirectory) &&
        !(read_only && ((actions & kOverwrite) || wants_write))) {
      id = host::DriveOpen(drive, path.data());
      if (id == 0) status = STATUS_ACCESS_DENIED;
    } else if (actions == kCreate) {
      status = STATUS_OBJECT_NAME_COLLISION;
    } else {
      status = STATUS_ACCESS_DENIED;
    }
  } else if (actions & kCreate) {
    id = host::DriveCreate(drive, path.data(), runtime::TimeLocalUnix());
    if (id != 0) {
      information = FILE_CREATED;
      // Reported only for a new entry, since opening an existing one changes nothing a directory
      // watcher could see.
      ReportChange(v, h->path);
    } else if (ParentEnumerable(drive, h->path)) {
      status = STATUS_ACCESS_DENIED;
    } else {
      status = (sl->Parameters.Create.Options & 0x4) ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    }
  } else {
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (!NT_SUCCESS(status)) {
    // h->item is not set yet, so the slot has to be given back here; deleting the handle would not
    // do it.
    host::SlotTableRemove(&drive->open_items, item);
    return status;
  }
  // The id travels as the slot's pointer value, and FormatterFile turns it back.
  host::SlotTableSet(&drive->open_items, item, reinterpret_cast<void*>(uintptr_t{id}));
  h->item = item;
  if (exists && (actions & kOverwrite)) {
    information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    // A file that is already empty is not cut again and not marked as written, so closing it
    // leaves its time alone.
    if (host::DriveGetSize(drive, id) != 0) {
      host::DriveSetSize(drive, id, 0);
      h->flags |= handle_flags::kWritten;
    }
  }
  if ((actions & (kCreate | kOverwrite)) && (exists || information == FILE_CREATED) &&
      (info.attributes & 0x37) != attributes && attributes != 0) {
    host::DriveSetAttribs(drive, path.data(), static_cast<uint8_t>(attributes));
    h->flags |= handle_flags::kWritten;
  }
  irp->IoStatus.Information = information;
  return STATUS_SUCCESS;
}

NTSTATUS CreateDirectory(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h, uint32_t actions,
                         const std::u16string& set_aside) {
  host::DriveRecord* drive = v->drive;
  h->flags |= handle_flags::kDirectory;
  h->pattern.assign(1, u'*');
  // Starting a listing doubles as the test for existence and leaves the handle ready to be
  // enumerated. The pattern is "*" until something replaces it.
  if (StartEnumeration(h)) {
    // Dispositions without the open action, such as FILE_CREATE, fail on a folder that is already
    // there.
    if (!(actions & kOpen)) return STATUS_OBJECT_NAME_COLLISION;
    irp->IoStatus.Information = FILE_OPENED;
    if (!h->path.components.empty()) h->dots_due = 2;
    // The caller asked for the parent of its name and gets the last component back in FileName,
    // for use as a rename target.
    if (sl->Flags & SL_OPEN_TARGET_DIRECTORY) sl->FileObject->FileName = set_aside;
    return STATUS_SUCCESS;
  }
  if (!(actions & kCreate)) return STATUS_OBJECT_PATH_NOT_FOUND;
  auto path = h->path.Array();
  if (!host::DriveCreateDir(drive, path.data(), runtime::TimeLocalUnix()))
    return ParentEnumerable(drive, h->path) ? STATUS_ACCESS_DENIED : STATUS_OBJECT_PATH_NOT_FOUND;
  ReportChange(v, h->path);
  // The first attempt failed because the folder did not exist, so the listing is started again now
  // that it does.
  StartEnumeration(h);
  irp->IoStatus.Information = FILE_CREATED;
  return STATUS_SUCCESS;
}

// No later change will reach this handle, so its waiting requests are answered now. Taking it off
// notify_list keeps ReportChange from visiting a handle that may be deleted next.
void FinishNotifications(VolumeHandle* h) {
  while (!h->pending_notifications.empty()) {
    Irp* irp = h->pending_notifications.front();
    // Taken off the queue before completion, because the request may be gone once it is completed.
    h->pending_notifications.pop_front();
    CompleteIrp(irp, STATUS_FILE_CLOSED);
  }
  if (h->on_notify_list && h->volume) h->volume->notify_list.remove(h);
  h->on_notify_list = false;
}

}  // namespace

bool SplitName(PathObject* path, std::u16string_view name) {
  std::vector<std::u16string> parts = path->components;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = name.find(u'\\', i);
    if (end == std::u16string_view::npos) end = name.size();
    std::u16string_view c = name.substr(i, end - i);
    while (!c.empty() && c.front() == u' ') c.remove_prefix(1);
    while (!c.empty() && (c.back() == u' ' || c.back() == u'.')) c.remove_suffix(1);
    if (!c.empty()) parts.emplace_back(c);
    i = end + 1;
  }
  size_t chars = 0;
  // One is added per component for its separator: \ab\c counts as 3 + 2 = 5.
  for (const std::u16string& c : parts) chars += c.size() + 1;
  if (chars > PathObject::kMaxChars || parts.size() > PathObject::kMaxComponents) {
    path->components.clear();
    return false;
  }
  path->components = std::move(parts);
  return true;
}

std::u16string PathText(const PathObject& path) {
  if (path.components.empty()) return u"\\";
  std::u16string s;
  for (const std::u16string& c : path.components) s += u"\\" + c;
  return s;
}

// Zero means there is no file to work on, because the handle has no item or the slot holds no id;
// callers must test for it before any data operation.
host::FileId FormatterFile(VolumeHandle* h) {
  if (h->item == 0) return 0;
  return static_cast<host::FileId>(reinterpret_cast<uintptr_t>(host::SlotTableGet(&h->drive->open_items, h->item)));
}

// All counters are reset first, so the same call both starts a listing and rewinds one.
bool StartEnumeration(VolumeHandle* h) {
  auto path = h->path.Array();
  h->dir_id = 0;
  h->cursor = 0;
  h->position = 0;
  h->enumerating = host::DriveInitFind(h->drive, path.data(), &h->dir_id, &h->cursor);
  return h->enumerating;
}

NTSTATUS CommonCreate(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle** out) {
  FileObject* file = sl->FileObject;
  auto* h = new VolumeHandle;
  h->drive = v->drive;
  h->volume = v;
  h->file = file;
  // A name opened relative to another handle starts from that handle's path, and SplitName appends
  // to it.
  if (VolumeHandle* related = HandleOfFile(file->RelatedFileObject)) h->path = related->path;
  std::u16string name = file->FileName;
  std::u16string set_aside;
  // The last component is split off and the rest is opened as a folder: "\docs\a.txt" sets "a.txt"
  // aside and opens "\docs". Trailing separators go first, or the part set aside would be empty.
  if (sl->Flags & SL_OPEN_TARGET_DIRECTORY) {
    while (!name.empty() && name.back() == u'\\') name.pop_back();
    size_t cut = name.rfind(u'\\');
    set_aside = cut == std::u16string::npos ? name : name.substr(cut + 1);
    name = cut == std::u16string::npos ? std::u16string() : name.substr(0, cut);
  }
  // Until it is stored in out, the handle belongs to this function, so each failure past this
  // point leaves through here.
  auto fail = [&](NTSTATUS status) {
    delete h;
    return status;
  };
  if (!SplitName(&h->path, name)) return fail(STATUS_OBJECT_NAME_INVALID);
  const uint32_t options = sl->Parameters.Create.Options & 0xFFFFFF;
  const uint32_t actions = Actions(sl->Parameters.Create.Options >> 24);
  const uint32_t attributes = sl->Parameters.Create.FileAttributes & 0x37;
  enum { kFile, kDirectory, kVolume } kind;
  host::FileInfo info;
  bool exists = false;
  const bool want_dir = (options & FILE_DIRECTORY_FILE) || (sl->Flags & SL_OPEN_TARGET_DIRECTORY);
  if (want_dir && (options & FILE_NON_DIRECTORY_FILE)) return fail(STATUS_INVALID_PARAMETER);
  if (want_dir) {
    kind = kDirectory;
  } else if (h->path.components.empty()) {
    // An open of the bare root that rules out directories means the volume itself; otherwise it is
    // the root folder.
    kind = (options & FILE_NON_DIRECTORY_FILE) ? kVolume : kDirectory;
  } else {
    auto path = h->path.Array();
    char16_t long_name[256] = {}, short_name[14] = {};
    exists = host::DriveGetAttribs(v->drive, path.data(), long_name, sizeof long_name, short_name, &info);
    // An existing folder opened with FILE_NON_DIRECTORY_FILE goes on to CreateFile instead, which
    // refuses it because of its directory attribute.
    if (exists && (info.attributes & kAttributeDirectory) && !(options & FILE_NON_DIRECTORY_FILE)) {
      kind = kDirectory;
    } else if (exists || (options & FILE_NON_DIRECTORY_FILE) || (actions & kCreate)) {
      kind = kFile;
    } else {
      return fail(HasWildcard(h->path.components.back()) ? STATUS_OBJECT_NAME_INVALID
                                                          : STATUS_OBJECT_NAME_NOT_FOUND);
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  switch (kind) {
    case kFile:
      status = CreateFile(v, irp, sl, h, actions, attributes, exists, info);
      break;
    case kDirectory:
      status = CreateDirectory(v, irp, sl, h, actions, set_aside);
      break;
    case kVolume:
      // A volume handle has no item, which is why the data operations test this flag before they
      // look at item.
      h->flags |= handle_flags::kVolume;
      irp->IoStatus.Information = FILE_OPENED;
      break;
  }
  if (!NT_SUCCESS(status)) return fail(status);
  *out = h;
  return STATUS_SUCCESS;
}

// With both flags false the file stays open and only a pending write time is committed, as cleanup
// and flush need. With final, the formatter file is closed but h survives for its file object.
// With free, h is deleted and must not be used afterwards.
void CloseHandleObject(host::DriveRecord* drive, VolumeHandle* h, bool final, bool free) {
  if (h->item != 0) {
    host::FileTimes times;
    const bool written = (h->flags & handle_flags::kWritten) != 0;
    // A time set explicitly wins over the current time; without a write no time is stored at all.
    if (written) times.last_write = (h->flags & handle_flags::kTimeSet) ? h->modification : runtime::TimeLocalUnix();
    if (final) {
      host::SlotHandle item = h->item;
      // Cleared before the close, so the handle no longer names the slot while the drive gives it
      // up.
      h->item = 0;
      host::DriveClose(drive, item, written ? &times : nullptr);
    } else if (written) {
      host::DriveCommit(drive, h->item, &times);
    }
    if (written) {
      if (h->volume) ReportChange(h->volume, h->path);
      // Cleared once stored, so a later close does not stamp the file or report it again.
      h->flags &= ~handle_flags::kWritten;
    }
  }
  if (!final && !free) return;
  // front_end is tested first because StateOf would otherwise create state just to remove
  // something from it.
  if (h->cleaned_up && drive->front_end) StateOf(drive)->cleaned_up.remove(h);
  h->cleaned_up = false;
  FinishNotifications(h);
  if (free) delete h;
}

NTSTATUS CommonCleanup(VolumeHandler* v, Irp*, IoStackLocation* sl, VolumeHandle* h) {
  if (FileLock* lock = LocksOf(v, h, false)) FsRtlFastUnlockAll(lock, sl->FileObject);
  // Folders and volumes have no data to hold open, so they are finished at once. That also
  // completes waiting change requests, which would otherwise keep the file object from being
  // closed.
  if (h->flags & (handle_flags::kDirectory | handle_flags::kVolume)) {
    CloseHandleObject(v->drive, h, true, false);
    return STATUS_SUCCESS;
  }
  CloseHandleObject(v->drive, h, false, false);
  // The formatter file stays open until close, since the system may still read or write through
  // the file object after cleanup. The list lets CloseOtherCleanedUp find it for a delete, and
  // flag 1 lets FilesOpen count it as idle.
  if (h->item != 0 && !h->cleaned_up) {
    h->cleaned_up = true;
    StateOf(v->drive)->cleaned_up.push_back(h);
    host::SlotTableSetFlags(&v->drive->open_items, h->item, 1);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CommonFlush(VolumeHandler* v, Irp*, IoStackLocation*, VolumeHandle* h) {
  if (h->item != 0 && (h->flags & handle_flags::kWritten)) CloseHandleObject(v->drive, h, false, false);
  return STATUS_SUCCESS;
}

// Closes at most one handle per call and returns true if it did, so Dispose can retry its delete
// between calls. Handles not yet cleaned up are not on the list and stay open.
bool CloseOtherCleanedUp(host::DriveRecord* drive, const VolumeHandle* h) {
  DriveState* s = StateOf(drive);
  for (VolumeHandle* other : s->cleaned_up) {
    if (other == h || other->path.components.size() != h->path.components.size()) continue;
    bool same = true;
    for (size_t i = 0; i < h->path.components.size() && same; ++i)
      same = host::CompareNames(other->path.components[i].c_str(), h->path.components[i].c_str()) != 0;
    if (!same) continue;
    // Removing the element ends the use of the loop's iterator, so the function returns without
    // another step. cleaned_up is cleared so that CloseHandleObject does not remove it a second
    // time.
    s->cleaned_up.remove(other);
    other->cleaned_up = false;
    CloseHandleObject(drive, other, true, false);
    return true;
  }
  return false;
}

NTSTATUS CommonRead(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  if (h->flags & (handle_flags::kDirectory | handle_flags::kVolume)) return STATUS_ILLEGAL_FUNCTION;
  if (h->item == 0) return STATUS_FILE_CLOSED;
  host::FileId id = FormatterFile(h);
  if (id == 0) return STATUS_NO_MEDIA_IN_DEVICE;
  uint32_t length = sl->Parameters.Read.Length;
  // An empty read succeeds before the buffer, locks and position are looked at, even past the end
  // of the file.
  if (length == 0) return STATUS_SUCCESS;
  auto* buffer = static_cast<uint8_t*>(IrpBuffer(irp));
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (FileLock* lock = LocksOf(v, h, false); lock && !FsRtlCheckLockForReadAccess(lock, irp))
    return STATUS_FILE_LOCK_CONFLICT;
  const int64_t position = sl->Parameters.Read.ByteOffset;
  const uint64_t size = host::DriveGetSize(v->drive, id);
  if (position < 0 || static_cast<uint64_t>(position) >= size) return STATUS_END_OF_FILE;
  // A read that crosses the end is shortened: size 1000, position 900 and length 512 give 100
  // bytes. The test above keeps the difference from going below 1.
  length = static_cast<uint32_t>(std::min<uint64_t>(length, size - position));
  if (!host::DriveRead(v->drive, id, position, buffer, length)) return STATUS_CRC_ERROR;
  irp->IoStatus.Information = length;
  // The position belongs to the file object only for synchronous opens; others pass their own
  // offset each time.
  if (sl->FileObject->Flags & FO_SYNCHRONOUS_IO) sl->FileObject->CurrentByteOffset = position + length;
  return STATUS_SUCCESS;
}

NTSTATUS CommonWrite(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  if (h->flags & (handle_flags::kDirectory | handle_flags::kVolume)) return STATUS_ILLEGAL_FUNCTION;
  if (h->item == 0) return STATUS_FILE_CLOSED;
  host::FileId id = FormatterFile(h);
  if (id == 0) return STATUS_NO_MEDIA_IN_DEVICE;
  const uint32_t length = sl->Parameters.Write.Length;
  auto* buffer = static_cast<const uint8_t*>(IrpBuffer(irp));
  if (length != 0 && buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (FileLock* lock = LocksOf(v, h, false); lock && !FsRtlCheckLockForWriteAccess(lock, irp))
    return STATUS_FILE_LOCK_CONFLICT;
  const uint64_t size = host::DriveGetSize(v->drive, id);
  int64_t position = sl->Parameters.Write.ByteOffset;
  // The append marker is a negative value, so it is replaced by the file size before negative
  // positions are refused.
  if (position == FILE_WRITE_TO_END_OF_FILE) position = static_cast<int64_t>(size);
  if (position < 0) return STATUS_INVALID_PARAMETER;
  const uint64_t end = static_cast<uint64_t>(position) + length;
  // An empty write sets the file's size to the position, so it can shorten the file as well as
  // extend it.
  if (length == 0 || end > size) {
    // Sizes stay below 0xFFFFFFFF, which also lets the gap length below fit in 32 bits.
    if (end >= 0xFFFFFFFFull || !host::DriveSetSize(v->drive, id, end)) return STATUS_DISK_FULL;
    if (length == 0) {
      h->flags |= handle_flags::kWritten;
      return STATUS_SUCCESS;
    }
    // The formatter gets the gap before the data. With size 1000, position 5000 and length 100,
    // the size becomes 5100, then 4000 bytes are written at 1000 with a null buffer, then the data
    // at 5000.
    if (static_cast<uint64_t>(position) > size &&
        !host::DriveWrite(v->drive, id, size, nullptr, static_cast<uint32_t>(position - size))) {
      host::DriveSetSize(v->drive, id, size);
      return STATUS_DISK_FULL;
    }
  }
  if (!host::DriveWrite(v->drive, id, position, buffer, length)) {
    // A failed write that had extended the file puts the old size back.
    if (end > size) host::DriveSetSize(v->drive, id, size);
    return STATUS_DISK_FULL;
  }
  // A write after an explicit time change cancels that time, so the close stamps the current one.
  h->flags = (h->flags | handle_flags::kWritten) & ~handle_flags::kTimeSet;
  irp->IoStatus.Information = length;
  if (sl->FileObject->Flags & FO_SYNCHRONOUS_IO) sl->FileObject->CurrentByteOffset = position + length;
  return STATUS_SUCCESS;
}

NTSTATUS CommonLockControl(VolumeHandler* v, Irp* irp, IoStackLocation*, VolumeHandle* h) {
  if (h->flags & (handle_flags::kDirectory | handle_flags::kVolume)) return STATUS_INVALID_PARAMETER;
  // The only caller that lets LocksOf create a lock. The package may complete irp inside this
  // call, so irp must not be touched afterwards.
  FsRtlProcessFileLock(LocksOf(v, h, true), irp);
  return STATUS_PENDING;  // the lock package completed (or holds) the request
}

// A handle hears of a change only when its path is a true prefix of the changed one. For a watcher
// on \docs, \docs\a.txt is direct (1 + 1 = 2 components), \docs\x\b.txt lies below and counts only
// with watch_tree, and \docs itself is skipped. A watcher on the root has no components and
// matches everything beneath it.
void ReportChange(VolumeHandler* v, const PathObject& path) {
  for (VolumeHandle* h : v->notify_list) {
    const size_t n = h->path.components.size();
    if (n >= path.components.size()) continue;
    bool leading = true;
    for (size_t i = 0; i < n && leading; ++i)
      leading = host::CompareNames(h->path.components[i].c_str(), path.components[i].c_str()) != 0;
    if (!leading) continue;
    const bool direct = n + 1 == path.components.size();
    if (!h->pending_notifications.empty() && (direct || h->watch_tree)) {
      while (!h->pending_notifications.empty()) {
        Irp* irp = h->pending_notifications.front();
        h->pending_notifications.pop_front();
        // This status names no file: it tells the caller to list the folder again.
        CompleteIrp(irp, STATUS_NOTIFY_ENUM_DIR);
      }
    } else {
      // With no request waiting, or for a deeper change when the tree is not watched, the change
      // is remembered on the handle, with direct and deeper ones kept apart.
      h->flags |= direct ? handle_flags::kChanged : handle_flags::kChangedBelow;
    }
  }
}

}  // namespace frontends::nt4
