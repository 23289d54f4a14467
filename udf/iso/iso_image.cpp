// ISO 9660 image generator: layout of the directory tree and the byte stream of the image.
#include "udf/iso/iso_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "udf/common/rtl.h"
#include "udf/iso/iso_records.h"

namespace udf::iso {

namespace {

// Collects directories and file extents in memory, gives the ISO 9660 metadata its block addresses
// and hands the result out as a byte stream; file data is referred to by location and never read
// here. IsoInit comes first because it wipes the state; the volume id, excluded ranges and entries
// follow, a parent directory before its children. A change to any of these sets layout_needed_,
// and IsoRead with restart then runs Layout. Layout places the pieces and fills regions_, a map
// from first block to bytes, which IsoRead copies out, giving zeros where no region lies.
constexpr uint32_t kDotRecordsSize = 68;  // "." and ".." records, 34 bytes each
constexpr uint64_t kMaxBlock = 0xFFFFFFFFull;
// The largest multiple of 2048 that fits in 32 bits. A directory up to this size can still be
// rounded up to whole blocks without its 32-bit data length overflowing.
constexpr uint64_t kMaxDirectoryBytes = 0xFFFFF800ull;

// Rounds up: 0 bytes take 0 blocks, 2048 take 1 and 2049 take 2.
uint64_t BlocksFor(uint64_t bytes) { return (bytes + kIsoBlockSize - 1) / kIsoBlockSize; }

// Lower case is left out on purpose of matching: UniqueName prints its suffixes with %04X, so
// "~beef" counts as part of an ordinary name.
bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

IsoImage::IsoImage() = default;
IsoImage::~IsoImage() = default;

// Drops the excluded ranges and the descriptors as well as the tree, so a volume id or range set
// before IsoInit is lost. The raw pointers go together with the lists that own their targets.
void IsoImage::Reset() {
  initialised_ = false;
  layout_needed_ = true;
  streaming_ = false;
  position_ = end_ = 0;
  directories_.clear();
  files_.clear();
  by_key_.clear();
  root_ = last_directory_ = nullptr;
  open_file_ = nullptr;
  open_file_parent_ = nullptr;
  open_file_wanted_name_.clear();
  excluded_.clear();
  descriptors_.clear();
  regions_.clear();
  volume_space_size_ = 0;
  zero_run_location_ = 0;
  zero_run_blocks_ = 0;
}

int IsoImage::IsoInit(uint32_t first_block, uint32_t root_time, uint32_t root_key) try {
  Reset();
  // Written as a subtraction so that the sum cannot wrap in 32 bits; past this check the system
  // area and descriptors fit below kMaxBlock.
  if (first_block > kMaxBlock - kIsoSystemAreaBlocks - kIsoDescriptorCount) return 0;
  first_block_ = first_block;
  auto root = std::make_unique<Directory>();
  // A placeholder: the path tables and the root's own records write the one-byte name 0 instead.
  root->name.assign(1, '.');
  root->record_flags = kRecordFlagDirectory;
  root->time = root_time;
  root->key = root_key;
  root->size = kDotRecordsSize;
  root_ = root.get();
  last_directory_ = root_;
  // Entries whose parent_key equals root_key are attached here, so the caller needs no entry for
  // the root itself.
  by_key_[root_key] = root_;
  directories_.push_back(std::move(root));
  initialised_ = true;
  return 1;
} catch (const std::bad_alloc&) {
  Reset();
  return 0;
}

int IsoImage::IsoSetVolumeId(const char* text) try {
  // The text is patched into the descriptor block, so that block has to exist. Building it here
  // also fixes the image's dates and zone, since Layout builds descriptors only when there are
  // none.
  if (descriptors_.empty() && !BuildDescriptors()) return 0;
  std::string_view id = text ? std::string_view(text) : std::string_view();
  // An id that is too long is cut, not refused; a null pointer counts as empty text.
  if (id.size() > pvd::kVolumeIdSize) id = id.substr(0, pvd::kVolumeIdSize);
  if (!SetPvdText(descriptors_.data(), pvd::kVolumeId, pvd::kVolumeIdSize, id)) return 0;
  layout_needed_ = true;
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

// Keeps excluded_ sorted, disjoint and free of touching neighbours, which Place and IsoRead rely
// on to get by with a single forward pass. With {100, 10} stored, adding {110, 5} gives one range
// {100, 15}.
int IsoImage::IsoAddExcludedRange(uint32_t first_block, uint32_t count) try {
  if (count == 0) return 1;
  uint64_t first = first_block;
  uint64_t end = std::min<uint64_t>(first + count, kMaxBlock);
  std::vector<Range> merged;
  bool placed = false;
  for (const Range& r : excluded_) {
    uint64_t r_end = static_cast<uint64_t>(r.first) + r.count;
    if (r_end < first) {
      merged.push_back(r);
    } else if (r.first > end) {
      // The first stored range beyond the new one marks its place; placed keeps it from being
      // inserted again before later ranges.
      if (!placed) merged.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)});
      placed = true;
      merged.push_back(r);
    } else {  // overlaps or touches: absorb
      first = std::min<uint64_t>(first, r.first);
      end = std::max(end, r_end);
    }
  }
  // Reached with placed unset when the list was empty or no stored range lies beyond the new one.
  if (!placed) merged.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)});
  // The merged list replaces the old one only once complete, so running out of memory during the
  // merge leaves the old ranges in force.
  excluded_ = std::move(merged);
  layout_needed_ = true;
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

// A name already taken by a sibling of the same kind gets a "~XXXX" suffix in front of its
// extension; a name that already ends in such a suffix counts on from it. Two records of one
// name in a directory would read as the extents of a single file.
std::string IsoImage::UniqueName(const std::string& wanted,
                                 const std::map<std::string, File*>* files,
                                 const std::map<std::string, Directory*>* dirs) {
  // Exactly one of the two maps is given, so files and directories are checked apart and a file
  // may share its name with a directory.
  auto taken = [&](const std::string& name) {
    return files ? files->count(name) != 0 : dirs->count(name) != 0;
  };
  if (!taken(wanted)) return wanted;
  std::string base = wanted;
  std::string ext;
  size_t dot = wanted.rfind('.');
  // A leading or trailing dot starts no extension. The length limit leaves the base at least five
  // characters once the five of the suffix are taken.
  if (dot != std::string::npos && dot != 0 && dot + 1 != wanted.size() &&
      wanted.size() - dot <= kIsoNameMax - 10) {
    base = wanted.substr(0, dot);
    ext = wanted.substr(dot);
  }
  uint32_t start = 1;
  // With "report~BEEF.txt" taken, the old suffix is cut off and counting starts at BEF0, giving
  // "report~BEF0.txt" rather than a second suffix behind the first.
  if (base.size() >= 5 && base[base.size() - 5] == '~' &&
      std::all_of(base.end() - 4, base.end(), IsUpperHex)) {
    start = static_cast<uint32_t>(std::stoul(base.substr(base.size() - 4), nullptr, 16)) + 1;
    base.resize(base.size() - 5);
  }
  // Shortens the base so that base, suffix and extension together stay within kIsoNameMax.
  base.resize(std::min(base.size(), kIsoNameMax - 5 - ext.size()));
  // The mask wraps FFFF to 0000, so 0x10000 rounds try each four-digit suffix once wherever
  // counting starts. An empty result means none was free, and IsoAddEntry then fails.
  for (uint32_t i = 0; i < 0x10000; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "~%04X", (start + i) & 0xFFFF);
    std::string candidate = base;
    candidate.append(suffix, 5);
    candidate.append(ext);
    if (!taken(candidate)) return candidate;
  }
  return std::string();
}

// For a directory entry.key is its identity, for a file it is the block where the extent starts. A
// file of several extents arrives as consecutive entries with the same name and parent, the last
// one marked last_extent.
int IsoImage::IsoAddEntry(const IsoEntry& entry) try {
  if (!initialised_) return 0;
  // Bounded by the array size, so a name that fills the array without a terminator is not read
  // past its end.
  size_t length = strnlen(entry.name, sizeof entry.name);
  if (length == 0 || length > kIsoNameMax) return 0;
  std::string wanted(entry.name, length);

  Directory* parent = nullptr;
  // A shortcut past the map lookup for entries that follow directly on their directory.
  if (last_directory_ && last_directory_->key == entry.parent_key) {
    parent = last_directory_;
  } else {
    auto it = by_key_.find(entry.parent_key);
    if (it != by_key_.end()) parent = it->second;
  }

  if (entry.flags & kIsoEntryDirectory) {
    // The root exists since IsoInit, so an entry for it is accepted and changes nothing.
    if (entry.key == root_->key) return 1;
    if (!parent) return 0;
    // Keys name directories: a key already in the tree would make the parent lookup ambiguous
    // and could close a cycle.
    if (by_key_.count(entry.key) || directories_.size() >= kIsoMaxDirectories) return 0;
    std::string name = UniqueName(wanted, nullptr, &parent->subdirectories);
    if (name.empty()) return 0;
    auto dir = std::make_unique<Directory>();
    dir->name = name;
    dir->record_flags = static_cast<uint8_t>(
        kRecordFlagDirectory | ((entry.flags & kIsoEntryHidden) ? kRecordFlagHidden : 0));
    dir->time = entry.time;
    dir->key = entry.key;
    dir->parent = parent;
    dir->size = kDotRecordsSize;
    Directory* raw = dir.get();
    directories_.push_back(std::move(dir));
    by_key_[raw->key] = raw;
    parent->subdirectories[name] = raw;
    last_directory_ = raw;
    // A new directory ends the open file: a later entry of the same name starts a file of its own.
    open_file_ = nullptr;
  } else {
    if (!parent) return 0;
    // An empty extent is never treated as unrecorded, as it needs no zero blocks to point at.
    Extent extent{entry.key, entry.size, entry.unrecorded != 0 && entry.size != 0};
    // Compares the name asked for, not the stored one. If "_.txt" was stored as "_~0001.txt", its
    // second extent still arrives as "_.txt" and has to join the same file. Time and flags stay
    // those of the first entry.
    if (open_file_ && open_file_parent_ == parent && open_file_wanted_name_ == wanted) {
      open_file_->extents.push_back(extent);
    } else {
      std::string name = UniqueName(wanted, &parent->files, nullptr);
      if (name.empty()) return 0;
      auto file = std::make_unique<File>();
      file->name = name;
      file->record_flags = (entry.flags & kIsoEntryHidden) ? kRecordFlagHidden : 0;
      file->time = entry.time;
      file->extents.push_back(extent);
      File* raw = file.get();
      files_.push_back(std::move(file));
      parent->files[name] = raw;
      open_file_ = raw;
      open_file_parent_ = parent;
      open_file_wanted_name_ = wanted;
    }
    // Closing the file makes the next entry of the same name a separate file with a suffix,
    // instead of one more extent.
    if (entry.last_extent) open_file_ = nullptr;
  }
  layout_needed_ = true;
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

// Makes the five blocks that follow the system area. ISO readers stop at the terminator in the
// second one; the BEA01, NSR02 and TEA01 blocks behind it are the recognition sequence that UDF
// readers look for. Locations, sizes and the root record are filled in later by Layout.
bool IsoImage::BuildDescriptors() {
  std::vector<uint8_t> blocks(kIsoDescriptorCount * kVolumeDescriptorSize);
  uint8_t* p = blocks.data();
  InitVolumeDescriptor(p, kVdTypePrimary, "CD001");
  InitVolumeDescriptor(p + 1 * kVolumeDescriptorSize, kVdTypeTerminator, "CD001");
  InitVolumeDescriptor(p + 2 * kVolumeDescriptorSize, kVdTypeRecognition, "BEA01");
  InitVolumeDescriptor(p + 3 * kVolumeDescriptorSize, kVdTypeRecognition, "NSR02");
  InitVolumeDescriptor(p + 4 * kVolumeDescriptorSize, kVdTypeRecognition, "TEA01");
  bool ok = SetPvdText(p, pvd::kSystemId, pvd::kSystemIdSize, "") &&
            SetPvdText(p, pvd::kVolumeId, pvd::kVolumeIdSize, "UDFVolume") &&
            SetPvdText(p, pvd::kVolumeSetId, pvd::kVolumeSetIdSize, "") &&
            SetPvdText(p, pvd::kPublisherId, pvd::kPublisherIdSize, "HOLLIND Software") &&
            SetPvdText(p, pvd::kPreparerId, pvd::kPreparerIdSize, "HOLLIND Software") &&
            SetPvdText(p, pvd::kApplicationId, pvd::kApplicationIdSize, "OUM") &&
            SetPvdText(p, pvd::kAbstractFileId, pvd::kAbstractFileIdSize, "UDF File System CD") &&
            SetPvdText(p, pvd::kBibliographicFileId, pvd::kBibliographicFileIdSize, "");
  if (!ok) return false;
  // Numeric fields hold the value twice, little-endian and then big-endian: the set size 1 becomes
  // the bytes 01 00 00 01, as the second call overwrites the upper half of the first.
  platform::Put32(p, pvd::kVolumeSetSize, 1);
  platform::PutBe16(p, pvd::kVolumeSetSize + 2, 1);
  platform::Put16(p, pvd::kVolumeSequenceNumber, 1);
  platform::PutBe16(p, pvd::kVolumeSequenceNumber + 2, 1);
  platform::Put16(p, pvd::kLogicalBlockSize, static_cast<uint16_t>(kIsoBlockSize));
  platform::PutBe16(p, pvd::kLogicalBlockSize + 2, static_cast<uint16_t>(kIsoBlockSize));
  // One zone for the whole image: the descriptor dates and every directory record state it.
  int32_t bias = TimeUnixZoneBias();
  // Directory records take zone_ too, so this has to run before any of them is built.
  zone_ = ZoneStepsFromBias(bias);
  uint32_t now = static_cast<uint32_t>(platform::CurrentClock().UnixTime() + bias);
  PutDescriptorTime(p + pvd::kCreationTime, now, zone_);
  PutDescriptorTime(p + pvd::kModificationTime, now, zone_);
  PutUnspecifiedDescriptorTime(p + pvd::kExpirationTime);
  PutUnspecifiedDescriptorTime(p + pvd::kEffectiveTime);
  p[pvd::kFileStructureVersion] = 1;
  // Stored last, so a failed build leaves descriptors_ empty and the next call tries again.
  descriptors_ = std::move(blocks);
  return true;
}

// Takes the next free run of blocks and advances *next past it. A piece is never split: with
// {20240, 17} excluded, 20 blocks wanted at 20230 would reach into the range, so they go to 20257
// and blocks 20230 to 20239 stay unused, streamed as zeros.
bool IsoImage::Place(uint64_t* next, uint64_t blocks, uint32_t* location) const {
  uint64_t at = *next;
  // One pass is enough because the ranges are sorted: a piece moved behind one range can collide
  // only with later ones.
  for (const Range& r : excluded_) {
    uint64_t r_end = static_cast<uint64_t>(r.first) + r.count;
    if (at < r_end && at + blocks > r.first) at = r_end;
  }
  if (at + blocks > kMaxBlock) return false;
  *location = static_cast<uint32_t>(at);
  *next = at + blocks;
  return true;
}

// Needs the final sizes and locations of this directory, its parent and its subdirectories, and
// the location of the zero run, so Layout calls it after placing them all.
bool IsoImage::BuildDirectoryExtent(const Directory& dir, std::vector<uint8_t>* out) const {
  uint32_t data_length = static_cast<uint32_t>(BlocksFor(dir.size) * kIsoBlockSize);
  out->assign(data_length, 0);
  uint8_t* p = out->data();
  size_t at = 0;
  // The root has no parent; its ".." record points back at itself.
  const Directory& parent = dir.parent ? *dir.parent : dir;
  uint32_t parent_length = static_cast<uint32_t>(BlocksFor(parent.size) * kIsoBlockSize);
  at += PutDirRecord(p + at, {dir.location, data_length, dir.time, zone_, kRecordFlagDirectory,
                              std::string_view("\0", 1), false});
  at += PutDirRecord(p + at, {parent.location, parent_length, parent.time, zone_,
                              kRecordFlagDirectory, std::string_view("\1", 1), false});
  auto put = [&](const DirRecordFields& fields) {
    // Must pad exactly as Layout did when it computed dir.size. At offset 2030 a 40-byte record
    // would end in the next block, so it moves to 2048; the zeros left behind tell a reader that
    // the block holds no more records.
    uint32_t length = DirRecordLength(fields.name.size(), fields.is_file);
    if (at / kIsoBlockSize != (at + length - 1) / kIsoBlockSize)
      at = BlocksFor(at) * kIsoBlockSize;
    if (at + length > out->size()) return false;
    at += PutDirRecord(p + at, fields);
    return true;
  };
  auto d = dir.subdirectories.begin();
  auto f = dir.files.begin();
  while (d != dir.subdirectories.end() || f != dir.files.end()) {
    // Merges the two sorted maps so that the records come out in name order; on equal names the
    // directory goes first.
    if (d != dir.subdirectories.end() && (f == dir.files.end() || d->first <= f->first)) {
      const Directory& sub = *d->second;
      if (!put({sub.location, static_cast<uint32_t>(BlocksFor(sub.size) * kIsoBlockSize),
                sub.time, zone_, sub.record_flags, sub.name, false}))
        return false;
      ++d;
    } else {
      const File& file = *f->second;
      for (size_t i = 0; i < file.extents.size(); ++i) {
        const Extent& e = file.extents[i];
        uint8_t flags = file.record_flags;
        // Extents of one file are successive records of the same name, and the flag says that
        // another follows. With three extents the first two carry it and the third does not.
        if (i + 1 < file.extents.size()) flags |= kRecordFlagMultiExtent;
        uint32_t location = e.unrecorded ? zero_run_location_ : (e.size == 0 ? 0 : e.location);
        if (!put({location, e.size, file.time, zone_, flags, file.name, true})) return false;
      }
      ++f;
    }
  }
  return true;
}

// Writes the same records twice, little-endian for L and big-endian for M. The numbers and
// locations of the directories must be set, and Layout must already have put the table locations
// into the descriptor, where they are read back below.
bool IsoImage::BuildPathTables(const std::vector<Directory*>& order) {
  uint64_t size = 0;
  for (const Directory* dir : order)
    size += PathRecordLength(dir == root_ ? 1 : dir->name.size());
  if (size > 0xFFFFFFFFull) return false;
  uint64_t padded = BlocksFor(size) * kIsoBlockSize;
  std::vector<uint8_t> l(padded, 0), m(padded, 0);
  size_t at = 0;
  for (const Directory* dir : order) {
    std::string_view name = dir == root_ ? std::string_view("\0", 1) : std::string_view(dir->name);
    // The root names itself, number 1, as its parent.
    uint16_t parent = dir->parent ? dir->parent->path_number : 1;
    // Both records have the same length, so the offset advances only once, after the second.
    PutPathRecord(l.data() + at, false, name, dir->location, parent);
    at += PutPathRecord(m.data() + at, true, name, dir->location, parent);
  }
  uint8_t* p = descriptors_.data();
  // The descriptor states the exact size in bytes, not the padded one.
  platform::Put32(p, pvd::kPathTableSize, static_cast<uint32_t>(size));
  platform::PutBe32(p, pvd::kPathTableSize + 4, static_cast<uint32_t>(size));
  uint32_t l_location = platform::Get32(p, pvd::kPathTableL);
  uint32_t m_location = platform::GetBe32(p, pvd::kPathTableM);
  regions_[l_location] = std::move(l);
  regions_[m_location] = std::move(m);
  return true;
}

bool IsoImage::Layout() {
  regions_.clear();
  // The system area and the descriptors are written contiguously from the first block.
  uint64_t fixed_end = static_cast<uint64_t>(first_block_) + kIsoSystemAreaBlocks + kIsoDescriptorCount;
  // These blocks have fixed places and cannot move out of the way, so a range that overlaps them
  // makes the layout fail.
  for (const Range& r : excluded_)
    if (r.first < fixed_end && static_cast<uint64_t>(r.first) + r.count > first_block_) return false;

  // 1. Directory sizes, records moved to the next block rather than crossing a boundary.
  for (auto& dir : directories_) {
    // A dry run of BuildDirectoryExtent: it starts behind "." and ".." and counts one record per
    // file extent, not per file.
    uint64_t size = kDotRecordsSize;
    auto add = [&size](uint32_t length) {
      if (size / kIsoBlockSize != (size + length - 1) / kIsoBlockSize)
        size = BlocksFor(size) * kIsoBlockSize;
      size += length;
    };
    for (const auto& [name, sub] : dir->subdirectories) add(DirRecordLength(name.size(), false));
    for (const auto& [name, file] : dir->files)
      for (size_t i = 0; i < file->extents.size(); ++i) add(DirRecordLength(name.size(), true));
    if (size > kMaxDirectoryBytes) return false;
    dir->size = static_cast<uint32_t>(size);
  }

  // 2. Descriptors.
  if (descriptors_.empty() && !BuildDescriptors()) return false;

  // Path-table order: by level, within a level by the parent's number, within a parent by name.
  std::vector<Directory*> order;
  order.reserve(directories_.size());
  order.push_back(root_);
  // The list grows while it is walked, giving breadth-first order. A parent is numbered before its
  // children are reached, so its number is ready when the path tables are built.
  for (size_t i = 0; i < order.size(); ++i) {
    // Path numbers are 16 bits wide; this stops the walk before they could outgrow the limit.
    if (order.size() > kIsoMaxDirectories) return false;
    order[i]->path_number = static_cast<uint16_t>(i + 1);
    for (const auto& [name, sub] : order[i]->subdirectories) order.push_back(sub);
  }

  // 3. Path tables, each kept clear of the excluded ranges.
  uint64_t table_size = 0;
  // Depends on the names alone, so the tables can be placed before any directory has a location.
  for (const Directory* dir : order) table_size += PathRecordLength(dir == root_ ? 1 : dir->name.size());
  uint64_t table_blocks = BlocksFor(table_size);
  uint64_t next = fixed_end;
  uint32_t l_location, m_location;
  if (!Place(&next, table_blocks, &l_location) || !Place(&next, table_blocks, &m_location))
    return false;
  uint8_t* p = descriptors_.data();
  platform::Put32(p, pvd::kPathTableL, l_location);
  platform::Put32(p, pvd::kOptionalPathTableL, 0);
  platform::PutBe32(p, pvd::kPathTableM, m_location);
  platform::PutBe32(p, pvd::kOptionalPathTableM, 0);

  // 4. Directory extents in the order the directories were added.
  for (auto& dir : directories_)
    if (!Place(&next, BlocksFor(dir->size), &dir->location)) return false;

  // Unrecorded file extents all point at one run of zero blocks, as long as the largest.
  uint64_t zero_bytes = 0;
  // One run can serve them all because each record keeps its own length: extents of 6144 and 2048
  // bytes share a run of three blocks.
  for (const auto& file : files_)
    for (const Extent& e : file->extents)
      if (e.unrecorded) zero_bytes = std::max<uint64_t>(zero_bytes, e.size);
  zero_run_blocks_ = BlocksFor(zero_bytes);
  zero_run_location_ = 0;
  // The run gets no entry in regions_; IsoRead produces its zeros because no region covers it.
  if (zero_run_blocks_ && !Place(&next, zero_run_blocks_, &zero_run_location_)) return false;

  // 5. Path tables with the real locations; directory extents.
  if (!BuildPathTables(order)) return false;
  for (auto& dir : directories_) {
    std::vector<uint8_t> extent;
    if (!BuildDirectoryExtent(*dir, &extent)) return false;
    regions_[dir->location] = std::move(extent);
  }

  // 6. Root record and volume space size.
  PutDirRecord(p + pvd::kRootRecord,
               {root_->location, static_cast<uint32_t>(BlocksFor(root_->size) * kIsoBlockSize),
                root_->time, zone_, kRecordFlagDirectory, std::string_view("\0", 1), false});
  // An end address counted from block 0 of the medium, not a length from first_block_. An empty
  // root at first block 20000 takes 16 + 5 + 2 + 1 blocks and gives 20024.
  volume_space_size_ = static_cast<uint32_t>(next);
  platform::Put32(p, pvd::kVolumeSpaceSize, volume_space_size_);
  platform::PutBe32(p, pvd::kVolumeSpaceSize + 4, volume_space_size_);
  // Copied last, once the locations, sizes and root record are in. The original stays in
  // descriptors_ for the next layout.
  regions_[first_block_ + kIsoSystemAreaBlocks] = descriptors_;
  layout_needed_ = false;
  return true;
}

// On entry *length is the room in the buffer, on return the bytes made. A short count, which may
// be 0, marks the end of the image; if the end falls exactly on a full buffer, the next call
// returns 1 with length 0.
int IsoImage::IsoRead(uint8_t* buffer, uint32_t* length, int restart) try {
  uint32_t asked = *length;
  *length = 0;
  if (restart) {
    streaming_ = false;
    if (!initialised_) return 0;
    // The layout is brought up to date only on restart, so entries added during a stream do not
    // show in it.
    if (layout_needed_ && !Layout()) return 0;
    // The first call must have room for the system area and the descriptors together, 21 blocks or
    // 43008 bytes.
    if (asked < (kIsoSystemAreaBlocks + kIsoDescriptorCount) * kIsoBlockSize) return 0;
    position_ = static_cast<uint64_t>(first_block_) * kIsoBlockSize;
    end_ = static_cast<uint64_t>(volume_space_size_) * kIsoBlockSize;
    streaming_ = true;
  }
  if (!streaming_) return 1;
  uint32_t made = 0;
  while (made < asked && position_ < end_) {
    uint64_t block = position_ / kIsoBlockSize;
    // The caller writes the stream contiguously around the excluded ranges: skip them.
    uint64_t limit = end_;
    bool skipped = false;
    for (const Range& r : excluded_) {
      uint64_t r_end = static_cast<uint64_t>(r.first) + r.count;
      if (block >= r.first && block < r_end) {
        // Moves on without putting anything in the buffer: the bytes of block 20239 are followed
        // directly by those of 20257 when {20240, 17} is excluded. The caller has to know the
        // ranges to write the data at the right blocks.
        position_ = r_end * kIsoBlockSize;
        skipped = true;
        break;
      }
      if (r.first > block) {
        // The ranges are sorted, so the first one ahead bounds this step and the rest need no
        // look.
        limit = std::min(limit, static_cast<uint64_t>(r.first) * kIsoBlockSize);
        break;
      }
    }
    if (skipped) continue;
    // Finds the first region that starts beyond this block; only the one before it can hold the
    // current position.
    auto it = regions_.upper_bound(static_cast<uint32_t>(block));
    uint64_t count;
    if (it != regions_.begin() &&
        position_ < static_cast<uint64_t>(std::prev(it)->first) * kIsoBlockSize +
                        std::prev(it)->second.size()) {
      auto region = std::prev(it);
      uint64_t offset = position_ - static_cast<uint64_t>(region->first) * kIsoBlockSize;
      // A step ends at the end of the region, of the buffer or at the next excluded range,
      // whichever comes first; the loop then carries on from there.
      count = std::min<uint64_t>({region->second.size() - offset, asked - made, limit - position_});
      std::memcpy(buffer + made, region->second.data() + offset, count);
    } else {
      if (it != regions_.end())
        limit = std::min(limit, static_cast<uint64_t>(it->first) * kIsoBlockSize);
      // Covers the system area, the zero run and blocks that Place passed over, up to the next
      // region.
      count = std::min<uint64_t>(asked - made, limit - position_);
      std::memset(buffer + made, 0, count);
    }
    made += static_cast<uint32_t>(count);
    position_ += count;
  }
  *length = made;
  if (made < asked) streaming_ = false;
  return 1;
} catch (const std::bad_alloc&) {
  *length = 0;
  streaming_ = false;
  return 0;
}

}  // namespace udf::iso
