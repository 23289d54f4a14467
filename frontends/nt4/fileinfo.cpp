// File and volume information: queries and changes, rename and delete.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frontends/nt4/nt4_fs.h"
#include "host/control/records.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "platform/core/bytes.h"
#include "runtime/timeconv.h"

namespace frontends::nt4 {
namespace {

using platform::Get32;
using platform::Get64;
using platform::Put16;
using platform::Put32;
using platform::Put64;

// Answers information requests on open handles and on the volume, packing and reading fixed
// records by byte offset. The Common routines take the buffer from IrpBuffer, check its length
// against the class asked for, and, for queries, set IoStatus.Information to the bytes given back.
// Names and attributes are looked up by the handle's path, but a file's size by the formatter's
// id, so a rename must update the path and a size needs an open item. Rename and delete act at
// once on the drive and tell directory watchers through ReportChange.
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReadOnly = 0x01;

// Zero stays zero, which NT reads as no time; converted, it would show up as a date around the
// start of 1970. Other values go from local time to UTC first, since NT times are UTC.
int64_t NtTime(uint32_t local_seconds) {
  if (local_seconds == 0) return 0;
  return static_cast<int64_t>(runtime::TimeUnixToNt(runtime::TimeUnixLocalToUct(local_seconds)));
}

bool Attributes(VolumeHandle* h, host::FileInfo* info) {
  // The root is answered without asking the drive: a directory, with the other fields at their
  // defaults.
  if (h->path.components.empty()) {
    *info = {};
    info->attributes = kAttributeDirectory;
    return true;
  }
  auto a = h->path.Array();
  // The drive call gets the buffer's size in bytes, 512 for these 256 characters.
  char16_t long_name[256] = {}, short_name[14] = {};
  return host::DriveGetAttribs(h->drive, a.data(), long_name, sizeof long_name, short_name, info);
}

// Offsets 0, 8, 16 and 24 hold creation, last access, last write and change time. Last access
// stays 0 from the memset, and change time repeats last write.
void PutBasic(uint8_t* out, VolumeHandle* h, const host::FileInfo& info) {
  std::memset(out, 0, kBasicInformationSize);
  // A time set through this handle reaches the volume only at the next commit or close, so until
  // then it is taken from the handle instead of the entry.
  const uint32_t written = (h->flags & handle_flags::kTimeSet) ? h->modification : info.time_b;
  Put64(out, 0, static_cast<uint64_t>(NtTime(info.time_a)));
  Put64(out, 16, static_cast<uint64_t>(NtTime(written)));
  Put64(out, 24, static_cast<uint64_t>(NtTime(written)));
  // FILE_ATTRIBUTE_NORMAL is valid only by itself, so it stands in when none of the kept bits is
  // set: 0x00 becomes 0x80, while 0x21 stays 0x21.
  Put32(out, 32, (info.attributes & 0x37) ? info.attributes & 0x37 : FILE_ATTRIBUTE_NORMAL);
}

// Allocation size is at 0, end of file at 8, the link count at 16 and the directory byte at 21. A
// directory returns early with sizes and links of 0.
void PutStandard(uint8_t* out, VolumeHandle* h) {
  std::memset(out, 0, kStandardInformationSize);
  if (h->flags & handle_flags::kDirectory) {
    out[21] = 1;
    return;
  }
  host::FileId id = FormatterFile(h);
  // Without an open formatter file there is no id to ask with, so the size is given as 0.
  uint64_t size = id ? host::DriveGetSize(h->drive, id) : 0;
  Put64(out, 0, size);
  Put64(out, 8, size);
  Put32(out, 16, 1);
}

struct NameParts {
  std::u16string text;
  bool short_names;
};

// Called back by DriveParseName with the parts of a path; the stored spelling is appended, so "a"
// and then "b" build "\a\b".
bool CollectName(const char16_t*, const char16_t* stored, void* user) {
  auto* n = static_cast<NameParts*>(user);
  n->text += u"\\";
  n->text += stored;
  return true;
}

// The handle's name as the volume stores it ("\a\b"); false when the path does not parse.
bool StoredName(VolumeHandle* h, std::u16string* out) {
  if (h->path.components.empty()) {
    out->assign(1, u'\\');
    return true;
  }
  NameParts n{u"", false};
  auto a = h->path.Array();
  if (!host::DriveParseName(h->drive, a.data(), CollectName, &n)) return false;
  // A parse that succeeds without delivering a part also means the root.
  if (n.text.empty()) out->assign(1, u'\\');
  else *out = n.text;
  return true;
}

// The name record (length, then the name) into `room` bytes; STATUS_BUFFER_OVERFLOW when cut.
NTSTATUS PutName(uint8_t* out, uint32_t room, const std::u16string& name, uint32_t* used) {
  // The length field holds the full name length even when the name is cut, so the caller can see
  // how much room to bring. For "\abc" (8 bytes) in 9 bytes of room, (9 - 4) & ~1 leaves 4: two
  // characters are written, used is 8 and the status is STATUS_BUFFER_OVERFLOW. The room must be
  // at least 4, or the unsigned subtraction wraps; both callers check that.
  const uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
  Put32(out, 0, bytes);
  const uint32_t fits = std::min(bytes, (room - 4) & ~1u);
  for (uint32_t i = 0; i < fits / 2; ++i) Put16(out, 4 + 2 * i, name[i]);
  *used = 4 + fits;
  return fits < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Byte 0 of the record is the replace flag, the name's byte length is at 8 and the name itself
// starts at 12.
NTSTATUS Rename(VolumeHandler* v, VolumeHandle* h, const uint8_t* in, uint32_t length) {
  if (length < kRenameInformationHeader) return STATUS_INFO_LENGTH_MISMATCH;
  const bool replace = in[0] != 0;
  const uint32_t bytes = Get32(in, 8);
  // The sum is made in 64 bits: with a 12-byte header, a length of 0xFFFFFFFE would wrap to 10 in
  // 32 bits and pass the test.
  if (bytes % 2 != 0 || kRenameInformationHeader + uint64_t{bytes} > length) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  for (uint32_t i = 0; i < bytes / 2; ++i) name.push_back(static_cast<char16_t>(platform::Get16(in, 12 + 2 * i)));
  if (name.rfind(u"\\??\\", 0) == 0) name.erase(0, 4);
  if (name.size() >= 2 && name[1] == u':') name.erase(0, 2);
  // The root cannot be renamed. The test also guards the end() - 1 below, which needs at least one
  // component.
  if (h->path.components.empty()) return STATUS_ACCESS_DENIED;
  PathObject target;
  // A simple name renames the entry within its own folder; a path starts at the root.
  if (name.empty() || name[0] != u'\\') {
    // For a handle on \docs\a.txt and the name "b.txt", the target starts as \docs and SplitName
    // appends to it, giving \docs\b.txt.
    target.components.assign(h->path.components.begin(), h->path.components.end() - 1);
  }
  if (!SplitName(&target, name) || target.components.empty()) return STATUS_OBJECT_NAME_INVALID;
  auto new_path = target.Array();
  auto old_path = h->path.Array();
  // The new path goes first. The rename is simply tried, and the cause is looked into only when it
  // fails.
  bool ok = host::DriveRename(h->drive, new_path.data(), old_path.data());
  if (!ok) {
    host::FileInfo info;
    char16_t long_name[256] = {}, short_name[14] = {};
    // If the target does not exist, a collision was not the cause, so the failure is reported as
    // access denied.
    if (!host::DriveGetAttribs(h->drive, new_path.data(), long_name, sizeof long_name, short_name, &info))
      return STATUS_ACCESS_DENIED;
    // An existing target gives way only when replacement was asked for, and a directory does not
    // give way even then.
    if (!replace || (info.attributes & kAttributeDirectory)) return STATUS_OBJECT_NAME_COLLISION;
    if (!host::DriveDelete(h->drive, new_path.data(), 0x37) ||
        !host::DriveRename(h->drive, new_path.data(), old_path.data()))
      return STATUS_ACCESS_DENIED;
  }
  // Both reports come before the assignment below, because the old name is read from h->path.
  // Watchers of the old and of the new folder are told.
  ReportChange(v, h->path);
  ReportChange(v, target);
  h->path = target;
  return STATUS_SUCCESS;
}

// The entry is deleted here and now, not when the last handle closes, so a call with remove false
// has nothing to do and succeeds.
NTSTATUS Dispose(VolumeHandler* v, VolumeHandle* h, bool remove) {
  if (!remove) return STATUS_SUCCESS;
  if (h->path.components.empty() || (h->flags & handle_flags::kVolume)) return STATUS_ACCESS_DENIED;
  auto path = h->path.Array();
  // A repeated request on a handle whose delete went through: success if the name is gone, refusal
  // if an entry stands there again.
  if (h->flags & handle_flags::kDeleteRequested) {
    host::FileInfo info;
    return Attributes(h, &info) ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
  }
  // Set before the attempt and taken back on each failure path, so a later request tries again
  // instead of landing in the branch above.
  h->flags |= handle_flags::kDeleteRequested;
  if (h->flags & handle_flags::kDirectory) {
    if (!host::DriveDeleteDir(h->drive, path.data())) {
      uint32_t dir_id = 0, cursor = 0;
      char16_t long_name[256] = {}, short_name[14] = {};
      host::FileInfo info;
      // The drive call only says that it failed, so the folder is listed: one entry found means it
      // was not empty, otherwise access was denied.
      bool has_entry = host::DriveInitFind(h->drive, path.data(), &dir_id, &cursor) &&
                       host::DriveFindNext(h->drive, dir_id, &cursor, long_name, sizeof long_name, short_name, &info);
      h->flags &= ~handle_flags::kDeleteRequested;
      return has_entry ? STATUS_DIRECTORY_NOT_EMPTY : STATUS_ACCESS_DENIED;
    }
  } else {
    // This handle's own open file would stand in the way of the delete. It is closed but h is
    // kept, as its file object is still open; with item now 0, later reads and writes get
    // STATUS_FILE_CLOSED.
    if (h->item != 0) CloseHandleObject(h->drive, h, true, false);
    // Handles past cleanup but not yet closed still hold the file open in the formatter. After a
    // failed try one more of them on the same path is closed and the delete is repeated, until it
    // works or none is left.
    bool deleted = host::DriveDelete(h->drive, path.data(), 0x06);
    while (!deleted && CloseOtherCleanedUp(h->drive, h)) deleted = host::DriveDelete(h->drive, path.data(), 0x06);
    if (!deleted) {
      h->flags &= ~handle_flags::kDeleteRequested;
      return STATUS_ACCESS_DENIED;
    }
  }
  ReportChange(v, h->path);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CommonQueryInformation(VolumeHandler*, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  // Item is 0 on a file that Dispose has closed and also on a volume handle, so neither answers
  // file queries.
  if (!(h->flags & handle_flags::kDirectory) && h->item == 0) return STATUS_NO_MEDIA_IN_DEVICE;
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  const uint32_t length = sl->Parameters.QueryFile.Length;
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  host::FileInfo info;
  switch (sl->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation:
      if (length < kBasicInformationSize) return STATUS_INFO_LENGTH_MISMATCH;
      if (!Attributes(h, &info)) return STATUS_NO_MEDIA_IN_DEVICE;
      PutBasic(out, h, info);
      irp->IoStatus.Information = kBasicInformationSize;
      return STATUS_SUCCESS;
    case FileStandardInformation:
      if (length < kStandardInformationSize) return STATUS_INFO_LENGTH_MISMATCH;
      PutStandard(out, h);
      irp->IoStatus.Information = kStandardInformationSize;
      return STATUS_SUCCESS;
    case FileInternalInformation:
      if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
      // The index number is 0 for every file, so callers cannot use it to tell files apart.
      Put64(out, 0, 0);
      irp->IoStatus.Information = 8;
      return STATUS_SUCCESS;
    case FileEaInformation:
      if (length < 4) return STATUS_INFO_LENGTH_MISMATCH;
      Put32(out, 0, 0);
      irp->IoStatus.Information = 4;
      return STATUS_SUCCESS;
    case FilePositionInformation:
      if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
      Put64(out, 0, static_cast<uint64_t>(sl->FileObject->CurrentByteOffset));
      irp->IoStatus.Information = 8;
      return STATUS_SUCCESS;
    case FileNameInformation:
    case FileAlternateNameInformation: {
      if (length < 4) return STATUS_INFO_LENGTH_MISMATCH;
      std::u16string name;
      if (!StoredName(h, &name)) return STATUS_OBJECT_PATH_NOT_FOUND;
      uint32_t used = 0;
      NTSTATUS st = PutName(out, length, name, &used);
      // Set even when the name was cut: STATUS_BUFFER_OVERFLOW is a warning, and the partial
      // record still goes back to the caller.
      irp->IoStatus.Information = used;
      return st;
    }
    case FileAllInformation: {
      // The extra 4 bytes are the name's length field, the least PutName needs. With a 96-byte
      // header, a length of 100 leaves room for no character: 100 bytes go back with
      // STATUS_BUFFER_OVERFLOW.
      if (length < kAllInformationHeader + 4) return STATUS_INFO_LENGTH_MISMATCH;
      if (!Attributes(h, &info)) return STATUS_NO_MEDIA_IN_DEVICE;
      // Basic goes to offset 0, standard to 40, the position to 80 and the name to 96; the parts
      // between that are not filled stay 0.
      std::memset(out, 0, kAllInformationHeader);
      PutBasic(out, h, info);
      PutStandard(out + 40, h);
      Put64(out, 80, static_cast<uint64_t>(sl->FileObject->CurrentByteOffset));
      std::u16string name;
      if (!StoredName(h, &name)) return STATUS_OBJECT_PATH_NOT_FOUND;
      uint32_t used = 0;
      NTSTATUS st = PutName(out + 96, length - 96, name, &used);
      irp->IoStatus.Information = 96 + used;
      return st;
    }
    case FileNetworkOpenInformation:
      return STATUS_NOT_IMPLEMENTED;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CommonSetInformation(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  auto* in = static_cast<const uint8_t*>(IrpBuffer(irp));
  const uint32_t length = sl->Parameters.SetFile.Length;
  if (in == nullptr) return STATUS_INVALID_PARAMETER;
  switch (sl->Parameters.SetFile.FileInformationClass) {
    case FileBasicInformation: {
      if (length < kBasicInformationSize) return STATUS_INFO_LENGTH_MISMATCH;
      const uint32_t attributes = Get32(in, 32);
      // Zero means leave the attributes alone. The mask 0x27 drops the directory bit 0x10, which
      // cannot be changed, and turns FILE_ATTRIBUTE_NORMAL (0x80) into 0, which clears the rest.
      if (attributes != 0 && !h->path.components.empty()) {
        auto a = h->path.Array();
        if (!host::DriveSetAttribs(h->drive, a.data(), static_cast<uint8_t>(attributes & 0x27)))
          return STATUS_ACCESS_DENIED;
      }
      const int64_t written = static_cast<int64_t>(Get64(in, 16));
      // Both 0 and -1 leave the time as it is. Of the four times in the record only last write, at
      // offset 16, is taken.
      if (written != 0 && written != -1) {
        uint32_t unix_utc = runtime::TimeNtToUnix(static_cast<uint32_t>(written), static_cast<uint32_t>(written >> 32));
        h->modification = runtime::TimeUnixUctToLocal(unix_utc);
        // kWritten makes the next commit or close store a time, and kTimeSet makes it store this
        // one instead of the current time. A later CommonWrite clears kTimeSet again.
        h->flags |= handle_flags::kWritten | handle_flags::kTimeSet;
      }
      return STATUS_SUCCESS;
    }
    case FileRenameInformation:
      return Rename(v, h, in, length);
    case FileLinkInformation:
      return STATUS_NOT_IMPLEMENTED;
    case FileDispositionInformation:
      if (length < 1) return STATUS_INFO_LENGTH_MISMATCH;
      return Dispose(v, h, in[0] != 0);
    case FilePositionInformation:
      if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
      sl->FileObject->CurrentByteOffset = static_cast<int64_t>(Get64(in, 0));
      return STATUS_SUCCESS;
    case FileAllocationInformation:
    case FileEndOfFileInformation: {
      if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
      host::FileInfo info;
      // A failed attribute lookup does not refuse the change here; the check of the formatter id
      // below still has to pass.
      if ((h->flags & handle_flags::kDirectory) || (Attributes(h, &info) && (info.attributes & kAttributeReadOnly)))
        return STATUS_ACCESS_DENIED;
      host::FileId id = FormatterFile(h);
      if (id == 0) return STATUS_NO_MEDIA_IN_DEVICE;
      // The formatters allocate as they write: an allocation size leaves the file as it is.
      if (sl->Parameters.SetFile.FileInformationClass == FileAllocationInformation) return STATUS_SUCCESS;
      if (!host::DriveSetSize(h->drive, id, Get64(in, 0))) return STATUS_DISK_FULL;
      h->flags |= handle_flags::kWritten;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CommonQueryVolumeInformation(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle*) {
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  const uint32_t length = sl->Parameters.QueryVolume.Length;
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  switch (sl->Parameters.QueryVolume.FsInformationClass) {
    case FileFsVolumeInformation: {
      // The fixed record counts as 24 bytes because of its padding, though the label already
      // starts at 18.
      if (length <= 23) return STATUS_INFO_LENGTH_MISMATCH;
      uint32_t serial = 0;
      char16_t label[34] = {};
      host::DriveGetMediaInfo(v->drive, &serial, label, 34, nullptr, 0);
      // Forces an end, so the loop below stops even if the drive filled the whole buffer.
      label[33] = 0;
      std::memset(out, 0, 18);
      Put32(out, 8, serial);
      uint32_t n = 0;
      // Only whole characters that fit are written, and the length stored is that of the written
      // part, unlike in PutName. With 24 bytes, 18 + 2 * 3 = 24 lets three characters through, and
      // a longer label is cut with STATUS_SUCCESS.
      for (; label[n] != 0 && 18 + 2 * (n + 1) <= length; ++n) Put16(out, 18 + 2 * n, label[n]);
      Put32(out, 12, 2 * n);
      irp->IoStatus.Information = 18 + 2 * n;
      return STATUS_SUCCESS;
    }
    case FileFsSizeInformation: {
      if (length <= 23) return STATUS_INFO_LENGTH_MISMATCH;
      host::control::MediaStats stats;
      host::DriveGetMediaStats(v->drive, &stats);
      constexpr uint32_t kSector = 2048;
      // The drive gives bytes and NT wants units, here of one 2048-byte sector: 737280000 bytes
      // become 360000 units. A partial sector is dropped.
      Put64(out, 0, stats.capacity / kSector);
      Put64(out, 8, stats.remaining / kSector);
      Put32(out, 16, 1);
      Put32(out, 20, kSector);
      irp->IoStatus.Information = 24;
      return STATUS_SUCCESS;
    }
    case FileFsDeviceInformation:
      if (length <= 7) return STATUS_INFO_LENGTH_MISMATCH;
      Put32(out, 0, FILE_DEVICE_CD_ROM);
      Put32(out, 4, 0x21);
      irp->IoStatus.Information = 8;
      return STATUS_SUCCESS;
    case FileFsAttributeInformation: {
      if (length <= 15) return STATUS_INFO_LENGTH_MISMATCH;
      char format[64] = {};
      uint32_t serial = 0;
      char16_t label[34] = {};
      host::DriveGetMediaInfo(v->drive, &serial, label, 34, format, sizeof format);
      format[sizeof format - 1] = 0;
      Put32(out, 0, 6);
      Put32(out, 4, 255);
      uint32_t n = 0;
      // The format name has 8-bit characters. The cast through uint8_t stops sign extension: 0xE9
      // becomes 0x00E9, not 0xFFE9.
      for (; format[n] != 0 && 12 + 2 * (n + 1) <= length; ++n)
        Put16(out, 12 + 2 * n, static_cast<uint8_t>(format[n]));
      Put32(out, 8, 2 * n);
      irp->IoStatus.Information = 12 + 2 * n;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CommonSetVolumeInformation(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle*) {
  auto* in = static_cast<const uint8_t*>(IrpBuffer(irp));
  const uint32_t length = sl->Parameters.SetVolume.Length;
  if (sl->Parameters.SetVolume.FsInformationClass != FileFsLabelInformation || in == nullptr || length < 8)
    return STATUS_INVALID_PARAMETER;
  // The length stated in the record is capped by what was really sent, so the copy stays inside
  // the buffer. The test above for at least 8 bytes keeps length - 4 from wrapping.
  const uint32_t bytes = std::min<uint32_t>(Get32(in, 0), length - 4);
  char16_t label[50] = {};
  // Stops at 49 characters so that the last element of label stays 0; an odd trailing byte is
  // ignored.
  for (uint32_t i = 0; i < bytes / 2 && i < 49; ++i) label[i] = static_cast<char16_t>(platform::Get16(in, 4 + 2 * i));
  return host::DriveSetMediaInfo(v->drive, label) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

}  // namespace frontends::nt4
