// ISO 9660 and Joliet records (see iso9660.h).
#include "platform/cdfs/iso9660.h"

#include <algorithm>
#include <cstring>

#include "platform/core/bytes.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {
namespace {

using platform::Get16;
using platform::Get32;
using platform::GetBe16;

// Volume descriptor fields.
constexpr size_t kVdType = 0;
constexpr size_t kVdIdentifier = 1;  // "CD001"
constexpr size_t kVdVolumeId = 40;   // 32 bytes
constexpr size_t kVdVolumeBlocks = 80;
constexpr size_t kVdEscapes = 88;  // 32 bytes; Joliet: "%/@", "%/C" or "%/E"
constexpr size_t kVdBlockSize = 128;
constexpr size_t kVdRootRecord = 156;  // 34 bytes
constexpr uint8_t kTypePrimary = 1;
constexpr uint8_t kTypeSupplementary = 2;
constexpr uint8_t kTypeTerminator = 255;

// Directory record fields.
constexpr size_t kDrLength = 0;
constexpr size_t kDrExtendedLength = 1;
// The extent and the data length are each recorded twice, little-endian and then big-endian, so
// each spans eight bytes: 2 to 10 and 10 to 18. The code reads the first copy.
constexpr size_t kDrExtent = 2;
constexpr size_t kDrDataLength = 10;
constexpr size_t kDrTime = 18;
constexpr size_t kDrFlags = 25;
constexpr size_t kDrNameLength = 32;
constexpr size_t kDrName = 33;
constexpr size_t kRootRecordSize = 34;

constexpr int64_t kUnixToNt = 11644473600;  // seconds from 1601 to 1970

// Days from 1970-01-01 to the given civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so the leap day falls last and
  // month lengths follow one formula. 2000-03-01 gives era 5 and day 0 of it: 5 * 146097 - 719468
  // = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Returns 100 ns units since 1601 in UTC, or 0 for "no date" when a field is out of range. Day 31
// is accepted for every month; a day past the month's end runs on into the next month.
int64_t NtTime(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
               int quarter_hours) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return 0;
  int64_t unix = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  // The recorded time is local and the zone counts quarter hours east of UTC, so it is subtracted:
  // zone 4 takes off 3600 seconds.
  unix -= static_cast<int64_t>(quarter_hours) * 15 * 60;
  return (unix + kUnixToNt) * 10000000;
}

// The 17-character date of a volume descriptor ("YYYYMMDDHHMMSScc" and the zone byte).
int64_t DescriptorTime(const uint8_t* d) {
  unsigned v[7] = {};
  const size_t widths[7] = {4, 2, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    for (size_t k = 0; k < widths[i]; ++k, ++at) {
      // A non-digit anywhere, even in the hundredths that are not used further, voids the date. A
      // field of all '0' digits passes here but has month 0, so NtTime returns 0 for it.
      if (d[at] < '0' || d[at] > '9') return 0;
      v[i] = v[i] * 10 + (d[at] - '0');
    }
  }
  return NtTime(v[0], v[1], v[2], v[3], v[4], v[5], static_cast<int8_t>(d[16]));
}

// Big-endian 16-bit units, as Joliet records them; an odd last byte is dropped.
std::u16string Ucs2(const uint8_t* bytes, size_t length) {
  std::u16string s;
  for (size_t i = 0; i + 1 < length; i += 2) s.push_back(static_cast<char16_t>(GetBe16(bytes, i)));
  return s;
}

// UTF-8 as Rock Ridge names carry it; a byte that does not continue a sequence stands for itself.
std::u16string Utf8(const uint8_t* bytes, size_t length) {
  std::u16string s;
  for (size_t i = 0; i < length;) {
    uint8_t b = bytes[i];
    uint32_t cp = b;
    // Number of continuation bytes the lead byte asks for; 0 means plain ASCII or a byte that
    // cannot lead a sequence.
    size_t n = 0;
    if (b >= 0xC2 && b <= 0xDF) cp = b & 0x1F, n = 1;
    else if (b >= 0xE0 && b <= 0xEF) cp = b & 0x0F, n = 2;
    else if (b >= 0xF0 && b <= 0xF4) cp = b & 0x07, n = 3;
    bool whole = n != 0;
    for (size_t k = 1; whole && k <= n; ++k) {
      // The length test comes first, so a sequence cut off at the end is never read past the
      // buffer. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      if (i + k >= length || (bytes[i + k] & 0xC0) != 0x80) whole = false;
      else cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    // Only the lead byte is consumed on failure, so the bytes after it are examined again on their
    // own.
    if (!whole) {
      cp = b;
      n = 0;
    }
    i += n + 1;
    // Code points above the 16-bit range become a surrogate pair: 0x1F600 leaves 0xF600, giving
    // D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      s.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      s.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      s.push_back(static_cast<char16_t>(cp));
    }
  }
  return s;
}

std::u16string TrimRight(std::u16string s) {
  while (!s.empty() && (s.back() == u' ' || s.back() == 0)) s.pop_back();
  return s;
}

// A Rock Ridge alternate name from the system use area [use, use + length), or empty.
std::u16string RockRidgeName(const uint8_t* use, size_t length) {
  // Pieces are joined as bytes and decoded once at the end, so a UTF-8 character split between two
  // entries survives.
  std::string name;
  bool found = false;
  for (size_t at = 0; at + 4 <= length;) {
    size_t entry = use[at + 2];
    // An entry shorter than its own header ends the walk. Zero padding ends it the same way, and
    // without this test a zero length would loop forever.
    if (entry < 4 || at + entry > length) break;
    if (use[at] == 'N' && use[at + 1] == 'M' && entry >= 5) {
      uint8_t flags = use[at + 4];
      if (flags & 0x06) return u"";  // "." or ".."
      name.append(reinterpret_cast<const char*>(use + at + 5), entry - 5);
      found = true;
      if (!(flags & 0x01)) break;  // no continuation
    }
    at += entry;
  }
  return found ? Utf8(reinterpret_cast<const uint8_t*>(name.data()), name.size()) : u"";
}

// An ISO name without its version and without the '.' of a name that has no extension.
std::u16string IsoName(const uint8_t* bytes, size_t length) {
  // Widens each byte to one unit and strips nothing: the version goes in WithoutVersion, and the
  // volume label, which also comes through here, keeps any ';'.
  std::u16string s;
  for (size_t i = 0; i < length; ++i) s.push_back(static_cast<char16_t>(bytes[i]));
  return s;
}

// "README.;1" becomes "README." and then "README". A name that is only a version ends up empty,
// which ParseDirectoryRecord rejects.
std::u16string WithoutVersion(std::u16string s) {
  size_t semicolon = s.find(u';');
  if (semicolon != std::u16string::npos) s.resize(semicolon);
  if (!s.empty() && s.back() == u'.') s.pop_back();
  return s;
}

std::u16string Upcase(const std::u16string& s) {
  std::u16string u = s;
  for (char16_t& c : u) c = nt::RtlUpcaseUnicodeChar(c);
  return u;
}

}  // namespace

// Seven binary bytes: years since 1900, month, day, hour, minute, second and a signed zone. An
// all-zero time has month 0 and so yields 0.
int64_t RecordTime(const uint8_t* t) {
  return NtTime(1900 + t[0], t[1], t[2], t[3], t[4], t[5], static_cast<int8_t>(t[6]));
}

// `length` is what may be read at `r`, not the record's own length. On success the entry has
// exactly one extent; ReadDirectory joins the pieces of longer files.
bool ParseDirectoryRecord(const uint8_t* r, size_t length, bool joliet, Entry* entry,
                          bool* self_or_parent) {
  *self_or_parent = false;
  if (length < kDrName || r[kDrLength] < kDrName || r[kDrLength] > length) return false;
  size_t record = r[kDrLength];
  size_t name_length = r[kDrNameLength];
  // The name must lie inside the record; this also keeps `record - use` below from being computed
  // on a bad name length.
  if (name_length == 0 || kDrName + name_length > record) return false;
  const uint8_t* name = r + kDrName;
  // Extended attribute blocks come before the data, so the data starts after them. The sum is
  // 64-bit so that an overflow is seen rather than wrapped.
  uint64_t start = static_cast<uint64_t>(Get32(r, kDrExtent)) + r[kDrExtendedLength];
  if (start > 0xFFFFFFFFull) return false;
  *entry = Entry{};
  entry->size = Get32(r, kDrDataLength);
  entry->extents.push_back({static_cast<uint32_t>(start), entry->size});
  entry->directory = (r[kDrFlags] & kFlagDirectory) != 0;
  entry->hidden = (r[kDrFlags] & kFlagHidden) != 0;
  entry->nt_time = RecordTime(r + kDrTime);
  // A one-byte name of 0 is the directory itself and 1 its parent. The name stays empty, and
  // ReadVolume relies on this flag to recognise the root record.
  if (name_length == 1 && (name[0] == 0 || name[0] == 1)) {
    *self_or_parent = true;
    return true;
  }
  if (joliet) {
    entry->name = WithoutVersion(Ucs2(name, name_length));
  } else {
    // The system use area starts at an even offset: a 12-byte name ends at 33 + 12 = 45, so one
    // pad byte moves it to 46.
    size_t use = kDrName + name_length + (name_length % 2 == 0 ? 1 : 0);
    std::u16string alternate = use < record ? RockRidgeName(r + use, record - use) : u"";
    entry->name = alternate.empty() ? WithoutVersion(IsoName(name, name_length)) : alternate;
  }
  return !entry->name.empty();
}

bool ReadVolume(const SectorReader& read, uint32_t session_start, VolumeInfo* info) {
  std::vector<uint8_t> primary, joliet;
  std::vector<uint8_t> sector(kSectorSize);
  for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
    uint64_t at = static_cast<uint64_t>(session_start) + kFirstDescriptor + i;
    // A failed read ends the scan but keeps the descriptors already found, so a missing terminator
    // does not by itself refuse the volume.
    if (at > 0xFFFFFFFFull || !read(static_cast<uint32_t>(at), 1, sector.data())) break;
    if (std::memcmp(sector.data() + kVdIdentifier, "CD001", 5) != 0) break;
    uint8_t type = sector[kVdType];
    if (type == kTypeTerminator) break;
    if (type == kTypePrimary && primary.empty()) primary = sector;
    const uint8_t* esc = sector.data() + kVdEscapes;
    if (type == kTypeSupplementary && joliet.empty() && esc[0] == '%' && esc[1] == '/' &&
        (esc[2] == '@' || esc[2] == 'C' || esc[2] == 'E'))
      joliet = sector;
  }
  // A primary descriptor is required even when a Joliet one exists: block count, date and serial
  // come from it, while label and root come from the chosen one.
  if (primary.empty() || Get16(primary.data(), kVdBlockSize) != kSectorSize) return false;
  const std::vector<uint8_t>& chosen = joliet.empty() ? primary : joliet;
  *info = VolumeInfo{};
  info->joliet = !joliet.empty();
  info->volume_blocks = Get32(primary.data(), kVdVolumeBlocks);
  info->label = info->joliet ? TrimRight(Ucs2(chosen.data() + kVdVolumeId, 32))
                             : TrimRight(IsoName(primary.data() + kVdVolumeId, 32));
  info->nt_time = DescriptorTime(primary.data() + 813);
  uint32_t serial = 0;
  // Sums the primary descriptor as little-endian 32-bit words, modulo 2^32; byte 5, for example,
  // is added shifted left by 8.
  for (size_t i = 0; i < kSectorSize; ++i)
    serial += static_cast<uint32_t>(primary[i]) << (8 * (i % 4));
  info->serial = serial;
  bool self = false;
  if (!ParseDirectoryRecord(chosen.data() + kVdRootRecord, kRootRecordSize, info->joliet,
                            &info->root, &self) ||
      !self || !info->root.directory)
    return false;
  // Each date stands in for the other when one is missing; both stay 0 if neither is recorded.
  if (info->root.nt_time == 0) info->root.nt_time = info->nt_time;
  if (info->nt_time == 0) info->nt_time = info->root.nt_time;
  return true;
}

// On failure `entries` may hold the records parsed before the bad one, so use it only after true.
bool ReadDirectory(const SectorReader& read, const VolumeInfo& volume, const Entry& dir,
                   std::vector<Entry>* entries) {
  entries->clear();
  if (!dir.directory || dir.size > kMaxDirectoryBytes) return false;
  std::vector<uint8_t> data;
  for (const Extent& e : dir.extents) {
    uint64_t sectors = (e.bytes + kSectorSize - 1) / kSectorSize;
    if (static_cast<uint64_t>(e.sector) + sectors > 0xFFFFFFFFull) return false;
    size_t at = data.size();
    data.resize(at + sectors * kSectorSize);
    if (sectors != 0 && !read(e.sector, static_cast<uint32_t>(sectors), data.data() + at))
      return false;
  }
  // Whole sectors were read; bytes beyond the recorded size are not directory records.
  data.resize(std::min<uint64_t>(data.size(), dir.size));
  bool continues = false;  // the last entry is recorded in further pieces
  for (size_t at = 0; at < data.size();) {
    // Records do not cross sectors. With 2048-byte sectors, a zero length byte at 2000 skips 48
    // bytes to 2048.
    size_t in_sector = kSectorSize - at % kSectorSize;
    size_t available = std::min(in_sector, data.size() - at);
    if (data[at] == 0) {  // the rest of this sector is unused
      at += in_sector;
      continue;
    }
    Entry entry;
    bool self = false;
    if (!ParseDirectoryRecord(data.data() + at, available, volume.joliet, &entry, &self))
      return false;
    bool more = (data[at + kDrFlags] & kFlagMultiExtent) != 0;
    // The parser has accepted this length as at least 33, so the loop always advances. The flags
    // had to be read before this step.
    at += data[at];
    if (self) continue;
    // A further piece must directly follow its predecessor and carry the same name; it then adds
    // its extent and size to that entry. Otherwise it starts an entry of its own.
    if (continues && !entries->empty() && entries->back().name == entry.name) {
      Entry& last = entries->back();
      last.extents.push_back(entry.extents.front());
      last.size += entry.size;
    } else {
      entries->push_back(std::move(entry));
    }
    continues = more;
  }
  return true;
}

// Case-blind, first match wins. The result points into `entries` and is valid only while that
// vector is unchanged.
const Entry* FindEntry(const std::vector<Entry>& entries, const std::u16string& name) {
  std::u16string wanted = Upcase(name);
  for (const Entry& e : entries)
    if (Upcase(e.name) == wanted) return &e;
  return nullptr;
}

// The range must lie within the file: if the extents run out first the result is false, though
// `out` may be partly written.
bool ReadFileData(const SectorReader& read, const Entry& file, uint64_t offset, uint32_t length,
                  uint8_t* out) {
  constexpr uint32_t kChunk = 32;  // sectors per read
  std::vector<uint8_t> buffer(kChunk * kSectorSize);
  uint64_t base = 0;  // file offset of the current extent
  for (const Extent& e : file.extents) {
    while (length != 0 && offset < base + e.bytes) {
      uint64_t within = offset - base;
      uint64_t first = within / kSectorSize;
      uint32_t skip = static_cast<uint32_t>(within % kSectorSize);
      uint64_t left_in_extent = e.bytes - within;
      // Bounded by the request, the extent and the buffer. For offset 2000 and length 3000 in a
      // 5000-byte extent of 2048-byte sectors, skip is 2000, take 3000, and (2000 + 3000 + 2047) /
      // 2048 = 3 sectors are read.
      uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(
          {static_cast<uint64_t>(length), left_in_extent, kChunk * kSectorSize - skip}));
      uint32_t sectors = (skip + take + kSectorSize - 1) / kSectorSize;
      if (static_cast<uint64_t>(e.sector) + first + sectors > 0xFFFFFFFFull ||
          !read(static_cast<uint32_t>(e.sector + first), sectors, buffer.data()))
        return false;
      std::memcpy(out, buffer.data() + skip, take);
      out += take;
      offset += take;
      length -= take;
    }
    // Advances even past extents that were not read, so `offset` stays comparable across pieces.
    base += e.bytes;
  }
  return length == 0;
}

}  // namespace platform::cdfs
