// Recognition and descriptor reading (see recognize.h).
#include "udf/append/recognize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/append/entries.h"
#include "udf/append/layout.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Get8;

// Prefixes for IdentifierStartsWith: a match in the last saved VAT file entry makes CheckTag
// accept tags that name another block. Text after the prefix is ignored.
constexpr const char* kWrongLocationWriters[] = {"*Adaptec DirectCD", "*Sony MVCUDF",
                                                 "*PhotoTv UDF"};
constexpr const char* kReadOnlyWriter = "*Adaptec DirectCD";
// ReadLvid compares 23 bytes of each entry without looking at its length, so a text added here
// needs at least 22 characters before its terminator.
constexpr const char* kOwnImplementations[] = {"*Vantorix Solutions OUM",
                                               "*Hollind RQT File System"};
constexpr uint8_t kFileTypeVat200 = 248;

// Byte 0 of an entity identifier holds flags; the name fills the 23 bytes after it. A shorter text
// must be followed by a zero, or it would also match longer names: 17 characters need a zero at
// byte 18. A text of 23 fills the field, and the byte after it already belongs to the suffix.
bool IdentifierIs(const uint8_t* entity_id, const char* text) {
  size_t n = std::strlen(text);
  return std::memcmp(entity_id + 1, text, n) == 0 && (n >= 23 || entity_id[1 + n] == 0);
}

bool IdentifierStartsWith(const uint8_t* entity_id, const char* text) {
  return std::memcmp(entity_id + 1, text, std::strlen(text)) == 0;
}

// The first nonzero revision met becomes the volume's, and later identifiers do not replace it.
// Any identifier above 1.50 still sets newer_revision, so a volume noted as 1.50 can be marked
// newer as well; VolumeWritable tests both.
void NoteEntityRevision(FormatterVolume* volume, const uint8_t* entity_id) {
  uint16_t revision = Get16(entity_id, 24);
  DiagPrintf(volume->trace, "  UDF: %x\n", revision);
  if (volume->udf_revision == 0) volume->udf_revision = revision;
  if (revision > kUdfRevision150) volume->newer_revision = 1;
}

void MakeReadOnly(FormatterVolume* volume) { volume->space.media_flags &= ~kMediaWritable; }

// An extent_ad stores the length before the block and names no partition, hence the absolute
// reference.
UDF_EXTENT ExtentFromExtentAd(const uint8_t* at) {
  UDF_EXTENT e;
  e.partition = kRefAbsolute;
  e.length_word = Get32(at, 0);
  e.block = Get32(at, 4);
  return e;
}

// Reads block `index` of an extent. Each block is translated by itself, since neighbouring virtual
// blocks can lie anywhere on the medium. The index is not compared with the extent's length;
// callers keep it in range.
bool ReadBlock(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t index,
               uint8_t* buffer) {
  UDF_EXTENT at = extent;
  at.block = extent.block + index;
  std::optional<uint32_t> absolute = TranslateExtent(&volume->vat, at);
  if (!absolute) {
    // Before the partition descriptor is read only absolute blocks can be addressed.
    if (extent.partition != kRefAbsolute) return false;
    absolute = at.block;
  }
  return volume->device->Read(*absolute, 1, buffer);
}

// ---- Descriptor readers; each answers the bytes its descriptor takes, 0 on refusal ----

uint32_t ReadPvd(FormatterVolume* volume, const uint8_t* d) {
  if (IdentifierIs(d + 388, kReadOnlyWriter)) MakeReadOnly(volume);
  return 512;
}

uint32_t ReadIuvd(FormatterVolume* volume, const uint8_t* d) {
  NoteEntityRevision(volume, d + 20);
  return 512;
}

uint32_t ReadPd(FormatterVolume* volume, const uint8_t* d) {
  // Only partition number 0 is set up; a descriptor of another partition is stepped over without
  // being an error.
  if (Get16(d, 22) != 0) return 512;
  uint32_t start = Get32(d, 188);
  return VatSetup(&volume->vat, &start) ? 512 : 0;
}

uint32_t ReadLvd(FormatterVolume* volume, const uint8_t* d, uint32_t length) {
  ExtentFromLongAd(&volume->fsd, d + 248);
  volume->integrity = ExtentFromExtentAd(d + 432);
  // Block counts and offsets are all worked out with the device's block size, so a volume recorded
  // with another size cannot be read and its sequence is refused.
  if (Get32(d, 212) != volume->block_size) return 0;
  PartitionMap maps[kMaxPartitionMaps];
  uint32_t count = 0;
  if (!ParsePartitionMaps(d, length, maps, kMaxPartitionMaps, &count)) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* map = d + maps[i].offset;
    if (maps[i].type == 1) {
      if (maps[i].length != 6) return 0;
    } else if (maps[i].type == 2) {
      if (maps[i].length != 64) return 0;
      NoteEntityRevision(volume, map + 4);
      if (IdentifierIs(map + 4, kVirtualPartitionId)) {
        // RecognizeVolume looks for a VAT only when this flag is set, so a volume without a
        // virtual partition map is not recognised.
        volume->space.media_flags |= kMediaVirtualMap;
        volume->virtual_map_read = true;
      }
    } else {
      DiagPrintf(volume->trace, "  Unknown PM TYPE %u\n", maps[i].type);
    }
  }
  // The partition maps follow 440 fixed bytes, and the field at 264 holds their total length.
  return Get32(d, 264) + 440;
}

// Free extents listed here mean nothing on a write-once volume (space is taken in order from
// the next writable block), so they are skipped; the list must lie within the block.
uint32_t ReadUsd(FormatterVolume*, const uint8_t* d, uint32_t length) {
  // Worked out in 64 bits so that a huge count cannot wrap to a small size. With 257 extents the
  // size is 257 * 8 + 24 = 2080, which is refused in a 2048-byte block.
  uint64_t size = uint64_t{Get32(d, 20)} * 8 + 24;
  return size <= length ? static_cast<uint32_t>(size) : 0;
}

uint32_t ReadLvid(FormatterVolume* volume, const uint8_t* d, uint32_t length) {
  IntegrityLayout layout;
  if (!ParseIntegrityDescriptor(d, length, &layout)) return 0;
  // The part read here is a 32-byte entity identifier followed by the file count at 32 and the
  // directory count at 36, 40 bytes in all. With less, the volume's counts stay as they were.
  if (layout.impl_use_length >= 40) {
    const uint8_t* use = d + layout.impl_use;
    for (const char* own : kOwnImplementations) {
      if (std::memcmp(use + 1, own, 23) == 0) volume->own_implementation = true;
    }
    if (IdentifierIs(use, kReadOnlyWriter)) MakeReadOnly(volume);
    volume->file_count = Get32(use, 32);
    volume->directory_count = Get32(use, 36);
  }
  // 80 fixed bytes, two 4-byte table entries for each partition, then the implementation use: 2
  // partitions and 48 bytes of use give 144.
  return layout.impl_use_length + layout.partitions * 8 + 80;
}

uint32_t ReadFsd(FormatterVolume* volume, const uint8_t* d) {
  ExtentFromLongAd(&volume->root_icb, d + 400);
  const uint8_t* id = d + 112;
  uint8_t compression = id[0];
  // Compression id 0 is an unset field and gives an empty label; an unknown id refuses the whole
  // descriptor.
  if (compression != 0 && compression != kCs0Narrow && compression != kCs0Wide) return 0;
  volume->label.clear();
  if (compression != 0) {
    // The last byte of the 128-byte field counts the used bytes, the compression id included. A
    // label of six 8-bit characters records 7, and 6 bytes are converted. The cap keeps a damaged
    // count inside the field.
    uint32_t used = std::min<uint32_t>(id[127], 127);
    char16_t text[128] = {};
    uint32_t chars = used > 1 ? Cs0ToUnicode(text, id + 1, compression, used - 1) : 0;
    volume->label.assign(text, std::min<uint32_t>(chars, 127));
  }
  uint32_t recorded = UdfTimestampToTime(d + 16);
  volume->root_create_time = recorded;
  volume->root_modify_time = recorded;
  return 512;
}

// Processes the descriptors of one block; *terminated when the first one is a Terminating
// Descriptor.
bool ProcessBlock(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t index,
                  uint8_t* buffer, bool* terminated) {
  const uint32_t bs = volume->block_size;
  if (!ReadBlock(volume, extent, index, buffer)) return false;
  // Cannot wrap, because ProcessExtent passes only indexes below the extent's block count. For an
  // extent of 3000 bytes and 2048-byte blocks, index 1 leaves 952, and no descriptor is looked for
  // beyond that offset.
  uint32_t extent_bytes_left = extent.Length() - index * bs;
  uint32_t end = std::min(bs, extent_bytes_left);
  uint32_t offset = 0;
  *terminated = false;
  while (offset < end) {
    const uint8_t* d = buffer + offset;
    uint32_t available = bs - offset;
    uint16_t id = 0;
    if (available < kTagSize ||
        !CheckTag(volume, d, available, 0, extent.block + index)) {
      // Zeros after the last descriptor are padding.
      if (IsFilledWith(d, end - offset, 0)) return true;
      DiagPrintf(volume->trace, " ProcessTS:[Invalid TAG]: %u\n", extent.block + index);
      return false;
    }
    id = Get16(d, 0);
    uint32_t size = 0;
    switch (id) {
      case kTagPvd: size = ReadPvd(volume, d); break;
      case kTagIuvd: size = ReadIuvd(volume, d); break;
      case kTagPd: size = ReadPd(volume, d); break;
      case kTagLvd: size = ReadLvd(volume, d, available); break;
      case kTagUsd: size = ReadUsd(volume, d, available); break;
      case kTagTd: size = 512; break;
      case kTagLvid: size = ReadLvid(volume, d, available); break;
      case kTagFsd: size = ReadFsd(volume, d); break;
      // A descriptor of any other kind has no known size here, so the walk cannot step over it and
      // the block is refused.
      default: size = 0; break;
    }
    if (size == 0) return false;
    // Only a Terminating Descriptor at the start of a block ends the sequence; one further in is
    // stepped over like the others.
    if (offset == 0 && id == kTagTd) *terminated = true;
    offset += size;
  }
  return true;
}

// The bytes of the VAT: its embedded data or the data of its extents, at most `limit` bytes.
bool CollectVatData(FormatterVolume* volume, const uint8_t* fe, const FileEntryLayout& layout,
                    uint64_t limit, std::vector<uint8_t>* data) {
  if (layout.AdType() == kAdTypeEmbedded) {
    data->assign(fe + layout.ad_offset, fe + layout.ad_offset + layout.ad_length);
    return true;
  }
  UDF_EXTENT_NODE* chain = nullptr;
  if (!ParseAllocationDescriptors(fe + layout.ad_offset, layout.ad_length, layout.AdType(),
                                  kRefPhysical, &chain)) {
    return false;
  }
  const uint32_t bs = volume->block_size;
  AedReader reader = [volume](const UDF_EXTENT& where, uint8_t* buffer) {
    return ReadBlock(volume, where, 0, buffer);
  };
  bool ok = ResolveAllocationChain(&chain, layout.AdType(), kRefPhysical, bs, reader);
  std::vector<uint8_t> block(bs);
  for (UDF_EXTENT_NODE* n = chain; ok && n && data->size() < limit; n = n->next) {
    // An extent that is allocated but not recorded has no entries to give, so the VAT is refused
    // rather than filled with made-up ones.
    if (n->extent.Type() != kExtentRecorded) { ok = false; break; }
    uint32_t blocks = BlocksFor(n->extent.Length(), bs);
    uint32_t left = n->extent.Length();
    for (uint32_t i = 0; ok && i < blocks && data->size() < limit; ++i) {
      ok = ReadBlock(volume, n->extent, i, block.data());
      // The last block of an extent may be partly used: 3000 bytes are taken as 2048 and then 952.
      // Bytes appended after a failed read do no harm, as `ok` then makes the caller drop the
      // data.
      uint32_t take = std::min(left, bs);
      data->insert(data->end(), block.begin(), block.begin() + take);
      left -= take;
    }
  }
  ExtentChainFree(chain);
  if (data->size() > limit) data->resize(limit);
  return ok;
}

}  // namespace

bool CheckTag(FormatterVolume* volume, const uint8_t* descriptor, uint32_t length, uint16_t id,
              uint32_t location) {
  TagCheck check{id, location, false};
  // Until ReadVatIcb has saved a file entry the location rule is strict, so the anchors and the
  // descriptor sequence are held to it on a first pass. The 160 bytes cover the implementation
  // identifier at 128.
  if (volume->vat_icb.size() >= 160) {
    for (const char* writer : kWrongLocationWriters) {
      if (IdentifierStartsWith(volume->vat_icb.data() + 128, writer)) {
        check.accept_other_location = true;
      }
    }
  }
  uint16_t version = 0;
  if (CheckDescriptorTag(descriptor, length, check, nullptr, &version) != TagStatus::kOk) {
    return false;
  }
  volume->descriptor_version = version;
  return true;
}

bool CheckEntityId(FormatterVolume* volume, const uint8_t* entity_id, const char* text) {
  uint16_t revision = Get16(entity_id, 24);
  if (revision < 0x102 || revision > 0x201) return false;
  if (revision > kUdfRevision150) volume->newer_revision = 1;
  // Stricter than IdentifierIs alone: the rest of the 23-byte field must be zero too. The text
  // must not exceed 23 characters, or the subtraction would wrap.
  return IdentifierIs(entity_id, text) &&
         IsFilledWith(entity_id + 1 + std::strlen(text), 23 - std::strlen(text), 0);
}

// Reads and checks one anchor candidate; `buffer` must hold a block. A main sequence of length 0
// counts as no anchor. The volume's extents and tag serial change only on success, so a failed
// probe leaves them alone.
bool ReadAnchor(FormatterVolume* volume, uint32_t block, uint8_t* buffer) {
  bool ok = volume->device->Read(block, 1, buffer) &&
            CheckTag(volume, buffer, volume->block_size, kTagAnchor, block) &&
            Get32(buffer, 16) != 0;
  if (ok) {
    volume->main_vds = ExtentFromExtentAd(buffer + 16);
    volume->reserve_vds = ExtentFromExtentAd(buffer + 24);
    volume->tag_serial = Get16(buffer, 6);
  }
  DiagPrintf(volume->trace, " AVDP: %u %d\n", block, ok ? 1 : 0);
  return ok;
}

bool ProcessExtent(FormatterVolume* volume, const UDF_EXTENT& extent) {
  // An empty extent is a failure, which lets an absent main sequence fall through to the reserve
  // one.
  if (extent.Length() == 0) return false;
  std::vector<uint8_t> buffer(volume->block_size);
  uint32_t blocks = BlocksFor(extent.Length(), volume->block_size);
  for (uint32_t i = 0; i < blocks; ++i) {
    bool terminated = false;
    if (!ProcessBlock(volume, extent, i, buffer.data(), &terminated)) return false;
    if (terminated) return true;
  }
  return true;
}

// Tries one block as the VAT's file entry and loads its entries into the volume's table. A refusal
// can come after the table is partly filled, and FindVat resets it before going on or giving up.
bool ReadVatIcb(FormatterVolume* volume, const UDF_EXTENT& extent) {
  const uint32_t bs = volume->block_size;
  std::vector<uint8_t> fe(bs);
  if (!ReadBlock(volume, extent, 0, fe.data())) return false;
  // Revisions from 2.00 on record the VAT in an extended file entry.
  if (!CheckTag(volume, fe.data(), bs, 0, extent.block)) return false;
  uint16_t id = Get16(fe.data(), 0);
  if (id != kTagFe && id != kTagEfe) return false;
  FileEntryLayout layout;
  // CheckTag has already applied the volume's location rule, so the parser is told to accept any
  // location and not refuse what that rule let through.
  TagCheck any{id, extent.block, true};
  if (!ParseFileEntry(fe.data(), bs, any, &layout)) return false;
  uint64_t candidate = layout.unique_id + 1;
  // From here on CheckTag judges locations by the writer this entry names, even if its VAT data is
  // refused below.
  volume->vat_icb = fe;
  // Stays 0 on every refusal below; only a fully loaded VAT sets it to 1.
  volume->clean = 0;
  if (layout.ad_length == 0) return false;
  // A VAT never holds more entries than the medium has blocks.
  uint64_t limit = uint64_t{volume->space.capacity} * 4 + 0x10000;
  if (layout.information_length > limit) return false;
  std::vector<uint8_t> data;
  if (!CollectVatData(volume, fe.data(), layout, layout.information_length, &data)) return false;
  size_t first = 0;
  size_t end = data.size();
  if (layout.file_type == kFileTypeVat200) {
    if (data.size() < 152) return false;
    // This kind begins with a header whose own length is its first field. The entries start after
    // it, and the file and directory counts are inside it.
    uint16_t header = Get16(data.data(), 0);
    if (header < 152 || header > data.size()) return false;
    volume->file_count = Get32(data.data(), 136);
    volume->directory_count = Get32(data.data(), 140);
    first = header;
  } else if (layout.file_type == kFileTypeVat150) {
    if (data.size() < kVatTrailerSize) return false;
    // The older kind has no header: entries run from the first byte up to a trailer, whose
    // identifier confirms that the file is a VAT.
    end = data.size() - kVatTrailerSize;
    if (!CheckEntityId(volume, data.data() + end, kVatId)) return false;
  } else {
    return false;
  }
  if (!VatReset(&volume->vat)) return false;
  // The position in the list is the virtual block number, the value its place in the partition. A
  // remainder of fewer than 4 bytes is ignored.
  for (size_t at = first, i = 0; at + 4 <= end; at += 4, ++i) {
    if (!VatSetEntries(&volume->vat, static_cast<uint32_t>(i), Get32(data.data(), at), 1)) {
      return false;
    }
  }
  // One past the VAT entry's own id, and at least 16: an entry with id 16 gives 17.
  volume->space.next_unique_id = std::max<uint64_t>(candidate, 16);
  volume->vat_entry_block = volume->vat.allocator.partition_start + extent.block;
  volume->clean = 1;
  return true;
}

namespace {
constexpr uint32_t kLinkBlocks = 7;
}  // namespace

// Tries the last recorded block, then the one before a run of link blocks, and with
// `allow_recovery` searches backwards. It needs the partition start, so the partition descriptor
// must have been read. On failure the table is left reset.
bool FindVat(FormatterVolume* volume, bool allow_recovery) {
  if (volume->block_size == 0 || !VatReset(&volume->vat)) return false;
  const uint32_t p = volume->vat.allocator.partition_start;
  const uint32_t e = volume->first_recorded_end;
  if (p >= e) return false;
  UDF_EXTENT at;
  at.partition = kRefPhysical;
  // The recorded end is exclusive and blocks count from the partition start: with the end at 544
  // and the partition at 513 this is block 30, absolute 543.
  at.block = e - p - 1;
  at.SetLength(volume->block_size);
  if (ReadVatIcb(volume, at)) return true;
  // A CD packet written with a stop is followed by run-out, link and run-in blocks: the last
  // recorded block before the append point is that many blocks further back.
  if (e - p > kLinkBlocks) {
    at.block = e - p - 1 - kLinkBlocks;
    if (ReadVatIcb(volume, at)) return true;
  }
  if (!allow_recovery || volume->recorded_end <= p) {
    VatReset(&volume->vat);
    return false;
  }
  // The search runs down from the recorded end, through the last session and on into the
  // sessions before it: a close cut short after the drive closed a session leaves a last
  // session without a VAT, and the volume is then the one the session before it ends with.
  const uint32_t floor = 0;
  uint32_t top = volume->recorded_end - p - 1;
  if (volume->notify) volume->notify(kNotifyRecoveryMountStarted);
  VatReset(&volume->vat);
  // The search can take long on a full disc: its progress counts the blocks looked at.
  volume->progress_mode = kProgressVatSearch;
  volume->progress_start = 0;
  volume->progress_done = 0;
  volume->progress_total = volume->recorded_end - floor;
  std::vector<uint8_t> block(volume->block_size);
  bool found = false;
  while (!found && !volume->abort_requested && uint64_t{p} + top < volume->recorded_end) {
    // Each window spans up to 257 blocks. The signed arithmetic keeps a low `top` from wrapping:
    // 30 - 256 is negative, so the window starts at 0.
    uint32_t w = std::max<int64_t>(floor, int64_t{top} - 256);
    std::vector<uint32_t> candidates;
    for (uint32_t b = w; b <= top && !volume->abort_requested; ++b) {
      at.block = b;
      if (!ReadBlock(volume, at, 0, block.data())) {
        // With the loop's own increment this moves 7 blocks on, the number added to the progress.
        b += 6;  // an unreadable run: skip ahead
        volume->progress_done += 7;
        continue;
      }
      if (CheckTag(volume, block.data(), volume->block_size, 0, b) &&
          (Get16(block.data(), 0) == kTagFe || Get16(block.data(), 0) == kTagEfe)) {
        // Candidates are counted when they are tried below, not here, so that no block counts
        // twice.
        candidates.push_back(b);
      } else {
        ++volume->progress_done;
      }
    }
    // The window was read upwards; trying candidates from its end makes the newest VAT win.
    for (auto it = candidates.rbegin(); it != candidates.rend() && !found; ++it) {
      at.block = *it;
      found = ReadVatIcb(volume, at);
      ++volume->progress_done;
      // ReadVatIcb set this to 1, but blocks recorded after the VAT mean the volume was not closed
      // properly.
      if (found) volume->clean = 0;
      else VatReset(&volume->vat);
    }
    // Must come before the next line, where a window starting at 0 would wrap `top`.
    if (w <= floor) break;
    top = w - 1;
  }
  if (!found) {
    volume->vat_search_failed = true;
    VatReset(&volume->vat);
  }
  return found;
}

// In normal mode the result is true even when no volume is recognised; `found` tells that. It is
// false only when the device or the medium is unsuitable. With `check_only` the verdict is the
// result and `found` stays false.
bool RecognizeVolume(FormatterVolume* volume, bool* found, bool check_only,
                     const RecognitionSettings& settings) {
  *found = false;
  if (!volume->device || !(volume->space.media_flags & kMediaAllocatable)) {
    volume->space.Report(kErrorNoResources);
    return false;
  }
  if (settings.exclude_append_only) return true;
  volume->block_size = volume->device->BlockSize();
  volume->vat.block_size = volume->block_size;
  std::vector<uint8_t> buffer(volume->block_size);

  uint32_t s = 0, l = 0;
  if (volume->session_start < volume->recorded_end) {
    s = volume->session_start;
    // The last session is probed if something is recorded in it. If it is still empty, the first
    // recorded area is probed from block 0 instead.
    l = volume->recorded_end - volume->session_start;
  } else if (volume->session_start == volume->recorded_end) {
    l = volume->first_recorded_end;
  }
  // Anchors are tried at 512, at 256 and 256 blocks before the last one: for 1000 blocks from 0
  // these are 512, 256 and 743. The first good one ends the probing.
  bool anchor = (l > 511 && ReadAnchor(volume, s + 512, buffer.data())) ||
                (l > 255 && ReadAnchor(volume, s + 256, buffer.data())) ||
                (l > 256 && ReadAnchor(volume, s + l - 257, buffer.data()));
  // A last session whose head was never written (a close cut short) holds no anchor; every
  // session's anchors name the same descriptor sequences, which those of the first session
  // name as well.
  if (!anchor && s > 0 && volume->first_recorded_end > 512) {
    anchor = ReadAnchor(volume, 512, buffer.data()) || ReadAnchor(volume, 256, buffer.data());
  }
  bool recognised = false;
  if (anchor) {
    volume->vat_search_failed = false;
    // The reserve sequence is read only when the main one fails, over whatever values the main one
    // had already set.
    bool sequence = ProcessExtent(volume, volume->main_vds) ||
                    ProcessExtent(volume, volume->reserve_vds);
    // The order matters: the sequence supplies the virtual map flag and the partition start that
    // FindVat needs, and the VAT in turn is needed to reach virtual blocks such as the file set
    // descriptor. Check-only mode does no backward search.
    bool vat = sequence && (volume->space.media_flags & kMediaVirtualMap) &&
               volume->vat.allocator.valid && FindVat(volume, !check_only);
    recognised = vat;
    if (vat && volume->integrity.Length() != 0) {
      recognised = ProcessExtent(volume, volume->integrity);
      volume->integrity.SetType(0);
    }
    bool revision_ok = settings.mount_any_version ||
                       (volume->udf_revision > 0x101 && volume->udf_revision < 0x200);
    recognised = recognised && revision_ok;
    if (recognised) {
      recognised = ProcessExtent(volume, volume->fsd);
      volume->fsd.SetType(0);
    }
  }
  if (check_only) {
    // A volume that can be continued has at least two virtual blocks, as in this formatter's
    // layout with the file set at 0 and the root at 1.
    bool verdict = recognised && volume->vat.entry_count >= 2;
    if (verdict) {
      volume->root_icb.SetType(0);
      verdict = VerifyIntegrityLayout(volume, true) && VerifyVdsLayout(volume, true);
    }
    return verdict;
  }
  if (recognised) volume->root_icb.SetType(0);
  // The DVD-VR test looks into the tree, so it comes once the file set has named the root.
  if (recognised && settings.only_mount_dash_vr &&
      !(settings.has_dvd_vr_file && settings.has_dvd_vr_file())) {
    recognised = false;
  }
  if (recognised) {
    // Comes last because it works from the loaded VAT. A VAT found by the backward search left
    // `clean` at 0, which is passed on here.
    RecomputeReserves(&volume->vat, true, true, ReserveState{volume->clean == 1});
    *found = true;
  }
  return true;
}

bool HasDvdVrFile(UdfNamespace* ns) {
  const char16_t* path[] = {u"DVD_RTAV", u"VR_MANGR.IFO", nullptr};
  NodeId node = 0;
  return ns != nullptr && ns->NamespaceResolve(path, &node) == 1;
}

bool VolumeWritable(FormatterVolume* volume) {
  if (!(volume->space.media_flags & kMediaWritable)) return false;
  // Both tests are needed: the first identifier may say 1.50 while a later one is newer. Only this
  // refusal is reported; a medium without the writable flag is turned down silently.
  if (volume->newer_revision || volume->udf_revision != kUdfRevision150) {
    volume->space.Report(kErrorMediaFull);
    return false;
  }
  return true;
}

}  // namespace udf::append
