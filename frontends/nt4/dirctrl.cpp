// Directory listings with the handle's search pattern (the DOS wildcards translated), "." and
// ".." below the root, and change notification.
#include <algorithm>

#include "frontends/nt4/nt4_fs.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/names.h"
#include "platform/core/bytes.h"
#include "runtime/timeconv.h"

namespace frontends::nt4 {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;

// Size of the fields in front of the name, with 0 for a class that is not served. The 94 bytes are
// the 68 of the full class, 2 for the short name's length and its padding, and 24 for 12
// characters.
uint32_t FixedPart(uint32_t cls) {
  switch (cls) {
    case FileDirectoryInformation: return 64;
    case FileFullDirectoryInformation: return 68;
    case FileBothDirectoryInformation: return 94;
    case FileNamesInformation: return 12;
    default: return 0;
  }
}

int64_t NtTime(uint32_t local_seconds) {
  // Zero means no time and must stay zero; converting it would give a real date.
  if (local_seconds == 0) return 0;
  return static_cast<int64_t>(runtime::TimeUnixToNt(runtime::TimeUnixLocalToUct(local_seconds)));
}

// One listing entry, filled by NextEntry, tested by Matches and laid out by PutEntry.
struct Entry {
  std::u16string name;
  std::u16string short_name;
  host::FileInfo info;
};

// Writes one entry at `out` (room `room`); its length, or 0 when it does not fit.
uint32_t PutEntry(uint8_t* out, uint32_t room, uint32_t cls, uint32_t index, const Entry& e) {
  const uint32_t fixed = FixedPart(cls);
  const uint32_t name_bytes = static_cast<uint32_t>(e.name.size() * 2);
  const uint32_t length = fixed + name_bytes;
  // Checked before the first write, so an entry that does not fit leaves the buffer untouched.
  if (length > room) return 0;
  // Fields not set below read as zero, among them the link at offset 0, which QueryDirectory fills
  // in when another entry follows.
  std::fill(out, out + fixed, 0);
  Put32(out, 4, index);
  if (cls == FileNamesInformation) {
    Put32(out, 8, name_bytes);
  } else {
    Put64(out, 8, static_cast<uint64_t>(NtTime(e.info.time_a)));
    Put64(out, 24, static_cast<uint64_t>(NtTime(e.info.time_b)));
    Put64(out, 32, static_cast<uint64_t>(NtTime(e.info.time_b)));
    Put64(out, 40, e.info.size);
    Put64(out, 48, e.info.size);
    // Bits outside the mask are dropped. If none is left, as with 0x80 & 0x37 = 0, the entry is
    // reported as a normal file, because zero is no valid answer.
    Put32(out, 56, e.info.attributes & 0x37 ? e.info.attributes & 0x37 : FILE_ATTRIBUTE_NORMAL);
    Put32(out, 60, name_bytes);
    if (cls == FileBothDirectoryInformation) {
      // Twelve characters from offset 70 end at 94, just where the long name begins; more would
      // run into it.
      const size_t n = std::min<size_t>(e.short_name.size(), 12);
      out[68] = static_cast<uint8_t>(n * 2);
      for (size_t i = 0; i < n; ++i) Put16(out, 70 + 2 * i, e.short_name[i]);
    }
  }
  for (size_t i = 0; i < e.name.size(); ++i) Put16(out, fixed + 2 * i, e.name[i]);
  return length;
}

bool Matches(const VolumeHandle* h, const Entry& e) {
  if (h->pattern == u"*") return true;
  // The pattern ended in a dot, which asks for names without an extension: "READ*." lists README
  // but not README.TXT. The short name is tested, since a long name may hold other dots.
  if ((h->flags & handle_flags::kPatternDot) && e.short_name.find(u'.') != std::u16string::npos) return false;
  return host::MatchWildcardName(h->pattern.c_str(), e.name.c_str()) ||
         (!e.short_name.empty() && host::MatchWildcardName(h->pattern.c_str(), e.short_name.c_str()));
}

// The next entry of the listing (dots first); false at the end.
bool NextEntry(VolumeHandle* h, Entry* e) {
  // Counts down from 2: "." comes at 2, ".." at 1. Both skip the pattern test, as they are due
  // only for "*".
  if (h->dots_due > 0) {
    e->name = h->dots_due == 2 ? u"." : u"..";
    e->short_name.clear();
    e->info = {};
    e->info.attributes = FILE_ATTRIBUTE_DIRECTORY;
    // The dot entries are not looked up on the drive, so they carry the current time.
    e->info.time_a = e->info.time_b = runtime::TimeLocalUnix();
    --h->dots_due;
    return true;
  }
  if (h->exact) {
    if (!h->enumerating) return false;
    // A pattern without wildcards needs one lookup and no scan. Clearing the flag first makes the
    // next call report the end, whether or not the name was found.
    h->enumerating = false;
    PathObject full = h->path;
    full.components.push_back(h->pattern);
    auto a = full.Array();
    char16_t long_name[256] = {}, short_name[host::kShortNameChars + 1] = {};
    if (!host::DriveGetAttribs(h->drive, a.data(), long_name, sizeof long_name, short_name, &e->info)) return false;
    // If the drive gives no long name, the name that was asked for is listed.
    e->name = long_name[0] ? long_name : h->pattern.c_str();
    e->short_name = short_name;
    return true;
  }
  while (h->enumerating) {
    char16_t long_name[256] = {}, short_name[host::kShortNameChars + 1] = {};
    if (!host::DriveFindNext(h->drive, h->dir_id, &h->cursor, long_name, sizeof long_name, short_name, &e->info)) {
      h->enumerating = false;
      return false;
    }
    e->name = long_name;
    // An entry without a short name gets a generated one, so that matching, the trailing-dot test
    // and the short name field have something to use.
    if (short_name[0] == 0) {
      char16_t made[host::kShortNameChars + 1] = {};
      host::MakeShortName(made, long_name, 2);
      e->short_name = made;
    } else {
      e->short_name = short_name;
    }
    if (Matches(h, *e)) return true;
  }
  return false;
}

NTSTATUS QueryDirectory(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  const uint32_t cls = sl->Parameters.QueryDirectory.FileInformationClass;
  const uint32_t fixed = FixedPart(cls);
  if (fixed == 0) return STATUS_INVALID_PARAMETER;
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  const uint32_t length = sl->Parameters.QueryDirectory.Length;
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  const std::u16string* given = sl->Parameters.QueryDirectory.FileName;
  // Only the first query can set the pattern. Once entries were returned, or the handle has a
  // pattern of its own, later names are ignored.
  if (given != nullptr && h->position == 0 && !h->exact && h->pattern == u"*" && !given->empty()) {
    if (!ConvertPattern(h, *given)) return STATUS_OBJECT_NAME_INVALID;
  }
  if (sl->Flags & SL_RESTART_SCAN) {
    StartEnumeration(h);
    // The dot entries belong only to an unfiltered listing below the root; the root's path has no
    // components.
    h->dots_due = (!h->path.components.empty() && h->pattern == u"*") ? 2 : 0;
  }
  if (sl->Flags & SL_INDEX_SPECIFIED) {
    // Skips to the given index from the start.
    uint32_t index = sl->Parameters.QueryDirectory.FileIndex;
    StartEnumeration(h);
    h->dots_due = (!h->path.components.empty() && h->pattern == u"*") ? 2 : 0;
    // Skipping goes through NextEntry, so the index counts matching entries and the dots: from
    // position 0, index 2 passes over "." and "..".
    Entry skipped;
    while (h->position < index && NextEntry(h, &skipped)) ++h->position;
  }
  (void)v;
  uint32_t used = 0, last = 0;
  bool any = false;
  for (;;) {
    if (any && (sl->Flags & SL_RETURN_SINGLE_ENTRY)) break;
    // Each entry starts on an 8-byte boundary. With a 94-byte fixed part and a four-letter name,
    // 102 bytes are used and the next entry starts at 104.
    const uint32_t at = (used + 7) & ~7u;
    // Room for a name of 256 characters is demanded before the listing is advanced. A first entry
    // of the 94-byte class therefore needs a buffer of at least 606 bytes.
    if (at + fixed + 512 > length) {
      if (!any) return STATUS_BUFFER_TOO_SMALL;
      break;
    }
    // Keep the position and cursor so that an entry that does not fit comes again.
    const uint32_t cursor = h->cursor, dots = h->dots_due;
    const bool enumerating = h->enumerating;
    Entry e;
    if (!NextEntry(h, &e)) break;
    uint32_t n = PutEntry(out + at, length - at, cls, h->position, e);
    if (n == 0) {
      // Steps the listing back by one entry, and the position has not moved yet, so the next query
      // starts with the entry that did not fit.
      h->cursor = cursor, h->dots_due = dots, h->enumerating = enumerating;
      if (!any) return STATUS_BUFFER_OVERFLOW;
      break;
    }
    // The link is written into the previous entry only once its successor is in place. The last
    // entry keeps 0, which ends the chain for the caller.
    if (any) Put32(out, last, at - last);
    last = at;
    used = at + n;
    any = true;
    ++h->position;
  }
  if (!any) return STATUS_NO_MORE_FILES;
  irp->IoStatus.Information = used;
  return STATUS_SUCCESS;
}

// The first call only registers the handle and waits. Later calls first look for changes recorded
// between two requests, which would be lost otherwise.
NTSTATUS NotifyChange(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  h->watch_tree = (sl->Flags & SL_WATCH_TREE) != 0;
  if (h->on_notify_list) {
    // Changes in subdirectories count only if this request watches the tree.
    const uint32_t seen = h->flags & (handle_flags::kChanged | (h->watch_tree ? handle_flags::kChangedBelow : 0));
    if (seen) {
      h->flags &= ~(handle_flags::kChanged | handle_flags::kChangedBelow);
      // Tells the caller that something changed without saying what, so it must list the directory
      // again.
      return STATUS_NOTIFY_ENUM_DIR;
    }
  } else {
    h->on_notify_list = true;
    v->notify_list.push_back(h);
  }
  // Marked before the request goes on the list, where it can be found and completed.
  IoMarkIrpPending(irp);
  h->pending_notifications.push_back(irp);
  return STATUS_PENDING;
}

}  // namespace

bool ConvertPattern(VolumeHandle* h, std::u16string name) {
  while (!name.empty() && name.front() == u' ') name.erase(0, 1);
  while (!name.empty() && name.back() == u' ') name.pop_back();
  bool dos = false;
  // Assumed until a wildcard turns up; NextEntry then does a single lookup instead of a scan.
  h->exact = true;
  for (char16_t& c : name) {
    if (c == u':' || c == u'\\' || c == 0) return false;
    if (c == u'"') c = u'.', dos = true;
    else if (c == u'<') c = u'*', dos = true;
    else if (c == u'>') c = u'?', dos = true;
    if (c == u'*' || c == u'?') h->exact = false;
  }
  if (dos) {
    auto star_tail = [&](size_t begin, size_t end) {
      size_t cut = end;
      while (cut > begin && name[cut - 1] == u'?') --cut;
      if (cut < end) name.replace(cut, end - cut, u"*");
    };
    if (name.size() == 12 && name[8] == u'.') {
      star_tail(9, 12);
    }
    size_t dot = name.find(u'.');
    if ((dot == 8) || (dot == std::u16string::npos && name.size() == 8)) star_tail(0, 8);
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, u"*.*") == 0) name.resize(name.size() - 2);
  }
  // The dot is taken off and remembered as a flag, which Matches turns into a test for names
  // without an extension.
  if (!name.empty() && name.back() == u'.') {
    name.pop_back();
    h->flags |= handle_flags::kPatternDot;
  }
  // Also catches names of only spaces or a single dot, which are empty by now.
  if (name.empty()) return false;
  h->pattern = name;
  return true;
}

NTSTATUS CommonDirectoryControl(VolumeHandler* v, Irp* irp, IoStackLocation* sl, VolumeHandle* h) {
  if (!(h->flags & handle_flags::kDirectory)) return STATUS_ILLEGAL_FUNCTION;
  if (v->drive->removal_pending) return STATUS_ACCESS_DENIED;
  switch (sl->MinorFunction) {
    case 1: return QueryDirectory(v, irp, sl, h);   // IRP_MN_QUERY_DIRECTORY
    case 2: return NotifyChange(v, irp, sl, h);     // IRP_MN_NOTIFY_CHANGE_DIRECTORY
    default: return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace frontends::nt4
