// The ISO 9660 file system as the CD file system stand-in reads it: the volume descriptors of a
// session (the primary one and a Joliet supplementary one), directory records, names and
// recording times. Every field comes from a buffer through the little-endian helpers and every
// length or location read from the medium is checked before it is used; a damaged disc is an
// answer (false), never a crash.
//
// Names: a Joliet volume's names are UCS-2 (big-endian) and are used as they stand; otherwise a
// Rock Ridge alternate name (an "NM" entry in the record's system use area) is used when there is
// one, else the ISO name without its ";1" version and without a trailing '.'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::cdfs {

inline constexpr uint32_t kSectorSize = 2048;
inline constexpr uint32_t kFirstDescriptor = 16;     // of a session
inline constexpr uint32_t kMaxDescriptors = 64;      // read before giving up on a terminator
inline constexpr size_t kDirectoryRecordHeader = 33;  // fixed part before the name
inline constexpr uint64_t kMaxDirectoryBytes = 16ull << 20;  // larger directories are damage

// Directory record flags.
inline constexpr uint8_t kFlagHidden = 0x01;
inline constexpr uint8_t kFlagDirectory = 0x02;
inline constexpr uint8_t kFlagMultiExtent = 0x80;

// Reads `count` sectors starting at `sector` (relative to the disc) into `out`.
using SectorReader = std::function<bool(uint32_t sector, uint32_t count, uint8_t* out)>;

// One stretch of a file's data on the disc.
struct Extent {
  uint32_t sector = 0;
  uint64_t bytes = 0;
};

// A directory entry with its data's extents (several for a file recorded in pieces).
struct Entry {
  std::u16string name;
  bool directory = false;
  bool hidden = false;
  int64_t nt_time = 0;  // recording time, 100 ns units since 1601 (UTC)
  uint64_t size = 0;
  std::vector<Extent> extents;
};

// What the volume descriptors of a session say.
struct VolumeInfo {
  std::u16string label;
  uint32_t serial = 0;
  uint32_t volume_blocks = 0;
  int64_t nt_time = 0;
  bool joliet = false;
  Entry root;
};

// The recording time of a directory record (seven bytes: years since 1900, month, day, hour,
// minute, second, offset from UTC in quarter hours) as NT time; 0 when the fields are not a date.
int64_t RecordTime(const uint8_t* seven);

// Parses one directory record of `length` bytes (its first byte). `joliet` selects UCS-2
// names. False when the record's fields run beyond it. "." and ".." records answer true with
// an empty name and `*self_or_parent` set.
bool ParseDirectoryRecord(const uint8_t* record, size_t length, bool joliet, Entry* entry,
                          bool* self_or_parent);

// Reads the volume descriptors of the session starting at `session_start`; false when none of
// them is a primary volume descriptor of 2048-byte blocks whose root lies on the volume.
bool ReadVolume(const SectorReader& read, uint32_t session_start, VolumeInfo* info);

// The entries of the directory `dir` in their recorded order, the pieces of a file recorded in
// several extents joined into one entry. False when its data cannot be read or does not parse.
bool ReadDirectory(const SectorReader& read, const VolumeInfo& volume, const Entry& dir,
                   std::vector<Entry>* entries);

// Finds `name` in `entries`, ignoring case as the system's file names do.
const Entry* FindEntry(const std::vector<Entry>& entries, const std::u16string& name);

// Copies `length` bytes of the file at `offset` into `out`; the caller keeps the range within
// the file's size. False when a sector cannot be read.
bool ReadFileData(const SectorReader& read, const Entry& file, uint64_t offset, uint32_t length,
                  uint8_t* out);

}  // namespace platform::cdfs
