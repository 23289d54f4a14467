// File entries of the root directory and the VAT (see entries.h).
#include "udf/append/entries.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/append/device.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

// ICB strategy type from ECMA-167: under strategy 4 an ICB holds one direct entry, which is why
// the maximum entry count at offset 24 is 1.
constexpr uint16_t kStrategy4 = 4;

void TagEntry(FormatterVolume* volume, uint8_t* entry, uint16_t id, uint32_t location,
              uint32_t length) {
  MakeDescriptorTag(volume, entry, id, location, length);
}

}  // namespace

// Fills only the fixed part and leaves the tag bytes zero. The caller appends the descriptors or
// embedded data at kFileEntryFixedSize and tags the entry last, because the tag's CRC covers the
// body and its location is known only after allocation.
void BuildFileEntryHeader(FormatterVolume* volume, uint8_t* e, const FileEntryHeader& h) {
  std::memset(e, 0, kFileEntryFixedSize);
  Put16(e, 20, kStrategy4);
  Put16(e, 24, 1);
  Put8(e, 27, h.file_type);
  Put16(e, 34, h.flags);
  // All ones in the user and group id fields means that no owner is specified.
  Put32(e, 36, 0xFFFFFFFF);
  Put32(e, 40, 0xFFFFFFFF);
  Put32(e, 44, kPermissionsAll);
  Put16(e, 48, h.link_count);
  Put64(e, 56, h.information_length);
  Put64(e, 64, h.blocks_recorded);
  MakeUdfTimestamp(e + 72, h.access_time, volume->modify_zone);
  MakeUdfTimestamp(e + 84, h.modify_time, volume->modify_zone);
  MakeUdfTimestamp(e + 96, h.attribute_time, volume->modify_zone);
  Put32(e, 108, 1);
  MakeEntityId(volume, e + 128, kImplementationId, EntityKind::kImplementation);
  Put64(e, 160, h.unique_id);
  // With no extended attributes, the allocation area starts directly after the fixed part, where
  // both writers below place their data.
  Put32(e, 168, 0);
  Put32(e, 172, h.ad_length);
}

// The root is one block: a file entry with the directory embedded in it, holding nothing but the
// parent descriptor. Its address is virtual, so a real block is allocated and entered in the VAT
// before the entry is written.
bool WriteRootDirectory(FormatterVolume* volume) {
  std::vector<uint8_t> b(volume->block_size, 0);
  uint8_t* e = b.data();
  FileEntryHeader h;
  h.file_type = kFileTypeDirectory;
  h.flags = kAdTypeEmbedded | kIcbFlagArchive;
  h.information_length = kParentFidSize;
  h.access_time = volume->root_modify_time;
  h.modify_time = volume->root_modify_time;
  h.attribute_time = volume->root_modify_time;
  h.ad_length = kParentFidSize;
  h.unique_id = 0;
  BuildFileEntryHeader(volume, e, h);
  // The parent descriptor of the root names the root itself.
  uint8_t* fid = e + kFileEntryFixedSize;
  Put16(fid, 16, 1);
  // 0x0A sets the directory bit (0x02) and the parent bit (0x08). A parent descriptor has no name,
  // hence the zero identifier length that follows.
  Put8(fid, 18, 0x0A);
  Put8(fid, 19, 0);
  ExtentToLongAd(fid + 20, &volume->root_icb);
  Put16(fid, 36, 0);
  MakeDescriptorTag(volume, fid, kTagFid, volume->root_icb.block, 38);

  uint32_t block = 0;
  if (!AllocatePartitionBlocks(&volume->vat, 1, &block, RESERVE_NODE, true)) return false;
  if (!VatSetEntries(&volume->vat, volume->root_icb.block, block, 1)) return false;
  // The tag carries the virtual block number, not the allocated one, since that is the address
  // under which the entry is looked up.
  TagEntry(volume, e, kTagFe, volume->root_icb.block, kFileEntryFixedSize + kParentFidSize);
  UDF_EXTENT at = volume->root_icb;
  uint32_t offset = 0;
  return WriteExtentBlock(volume, at, &offset, e, kUsageVirtual);
}

// Produces the table piecewise: entries, then the trailer, then zeros. The position carries over
// between calls, so consecutive buffers join without gaps. With 3 entries, byte 6 is byte 2 of
// entry 1 and the trailer starts at byte 12. Returns true while table bytes remain; the callers
// here size their buffers from the length and ignore it.
bool FillVatBytes(FormatterVolume* volume, uint64_t* position, uint8_t* destination,
                  uint32_t length) {
  const uint64_t entries_end = uint64_t{volume->vat.entry_count} * 4;
  const uint64_t total = entries_end + kVatTrailerSize;
  uint8_t trailer[kVatTrailerSize] = {};
  MakeEntityId(volume, trailer, kVatId, EntityKind::kUdf);
  // All ones as the previous VAT location means there is no earlier VAT to refer to.
  Put32(trailer, 32, 0xFFFFFFFF);
  for (uint32_t i = 0; i < length; ++i, ++*position) {
    uint64_t p = *position;
    if (p < entries_end) {
      uint8_t entry[4];
      Put32(entry, 0, VatLookup(&volume->vat, static_cast<uint32_t>(p / 4)));
      destination[i] = entry[p % 4];
    } else if (p < total) {
      destination[i] = trailer[p - entries_end];
    } else {
      destination[i] = 0;
    }
  }
  return *position < total;
}

// Writes zero blocks so that the next allocation lands on the block PacketEnd names. If next is 10
// and PacketEnd gives 31, blocks 10 to 30 are filled and 31 is left for the caller. Packets of one
// block or less need no filling.
bool PadToPacketEnd(FormatterVolume* volume) {
  uint32_t packet = volume->space.blocks_per_packet;
  uint32_t next = volume->space.next_writable;
  if (packet <= 1) return true;
  uint32_t count = volume->device->PacketEnd(next, packet) - next;
  if (count == 0) return true;
  uint32_t block = 0;
  if (!Allocate(&volume->vat, count, &block, UNRESERVED, true)) return false;
  std::vector<uint8_t> zeros(volume->block_size, 0);
  for (uint32_t i = 0; i < count; ++i) {
    if (!volume->device->Write(block + i, 1, zeros.data(), kUsageFiller)) return false;
  }
  return true;
}

namespace {

// Writes the entry into a freshly allocated block (the last of its packet).
bool WriteVatEntryBlock(FormatterVolume* volume, uint8_t* entry, uint32_t length,
                        uint32_t* written_at) {
  if (!PadToPacketEnd(volume)) return false;
  uint32_t block = 0;
  // This result is relative to the partition: the tag takes it as it is, while the device address
  // adds partition_start. Padding has to come first, or the entry would not close its packet.
  if (!AllocatePartitionBlocks(&volume->vat, 1, &block, RESERVE_VAT, true)) return false;
  TagEntry(volume, entry, kTagFe, block, length);
  *written_at = volume->vat.allocator.partition_start + block;
  return volume->device->Write(*written_at, 1, entry, kUsageVatEntry);
}

}  // namespace

// For an entry whose block has changed. The covered length is rebuilt from the two length fields
// in the entry and capped at one block.
void RetagFileEntry(FormatterVolume* volume, uint32_t block, uint8_t* entry) {
  uint32_t length = kFileEntryFixedSize + platform::Get32(entry, 168) + platform::Get32(entry, 172);
  TagEntry(volume, entry, kTagFe, block, std::min(length, volume->block_size));
}

namespace {

// Anchors from the next writable block up to its 256th block, so that the VAT that follows
// has an anchor 256 blocks before it.
bool WriteClosingAnchors(FormatterVolume* volume) {
  uint32_t first = 0;
  // If the first anchor is at N, the runs fill N to N+255. A VAT entry recorded at N+256+k, with k
  // below 256, then finds an anchor at N+k.
  if (!Allocate(&volume->vat, 1, &first, RESERVE_ANCHORS, true)) return false;
  if (!WriteAVDPs(volume, first, kUsageFiller, 1) || volume->abort_requested) return false;
  uint32_t block = 0;
  if (!Allocate(&volume->vat, 239, &block, RESERVE_ANCHORS, true)) return false;
  if (!WriteAVDPs(volume, block, kUsageFiller, 239) || volume->abort_requested) return false;
  uint32_t target = first + 256;
  // Allocation may already have reached the target; the subtraction below would then give zero or
  // wrap around.
  if (volume->space.next_writable >= target) return false;
  uint32_t rest = target - volume->space.next_writable;
  if (!Allocate(&volume->vat, rest, &block, RESERVE_ANCHORS, true)) return false;
  return WriteAVDPs(volume, block, kUsageFiller, rest);
}

}  // namespace

// Records the VAT as data first, entry last, so that the entry can end up as the last block on the
// medium. The closing anchors come before both. Fails for revisions other than 1.50 or without a
// device.
bool WriteVat(FormatterVolume* volume, bool with_anchors) {
  if (volume->udf_revision != kUdfRevision150 || !volume->device) return false;
  const uint32_t bs = volume->block_size;
  if (with_anchors && !WriteClosingAnchors(volume)) return false;
  // Nothing changed since the last VAT: the same entry is recorded again, retagged.
  if (volume->clean == 1 && volume->vat_icb.size() == bs &&
      platform::Get16(volume->vat_icb.data(), 0) == kTagFe &&
      platform::Get64(volume->vat_icb.data(), 56) ==
          uint64_t{volume->vat.entry_count} * 4 + kVatTrailerSize) {
    // The saved entry is reused only if its information length equals the current table size; its
    // descriptors still name the table data recorded earlier.
    return RecordVatEntryAgain(volume);
  }
  std::vector<uint8_t> b(bs, 0);
  uint8_t* e = b.data();
  uint64_t length = uint64_t{volume->vat.entry_count} * 4 + kVatTrailerSize;
  uint32_t now = TimeLocalUnix();
  FileEntryHeader h;
  h.file_type = kFileTypeVat150;
  // No directory names the VAT, so its link count is zero.
  h.link_count = 0;
  h.information_length = length;
  h.access_time = now;
  h.modify_time = now;
  h.attribute_time = volume->modify_time;
  h.unique_id = volume->space.next_unique_id;
  uint32_t entry_block = 0;
  bool ok;
  // A small table is embedded in the entry. With 2048-byte blocks, a 176-byte fixed part and a
  // 36-byte trailer, this holds up to 459 entries: 1836 + 36 + 176 = 2048.
  if (length + kFileEntryFixedSize <= bs) {
    h.flags = kAdTypeEmbedded | kIcbFlagArchive;
    h.ad_length = static_cast<uint32_t>(length);
    BuildFileEntryHeader(volume, e, h);
    uint64_t position = 0;
    FillVatBytes(volume, &position, e + kFileEntryFixedSize, static_cast<uint32_t>(length));
    ok = WriteVatEntryBlock(volume, e, kFileEntryFixedSize + static_cast<uint32_t>(length),
                            &entry_block);
  } else {
    // The table goes into data blocks, one long_ad per block in the entry.
    uint64_t blocks = (length + bs - 1) / bs;
    // One long_ad per block where they fit in the entry; a larger table (about 60,000 entries
    // and more with 2 KB blocks) is one run of consecutive blocks and takes one long_ad per
    // run of at most the longest extent.
    const bool per_block = kFileEntryFixedSize + kLongAdSize * blocks <= bs;
    // The longest extent is rounded down to whole blocks, so that every run but the last ends on a
    // block boundary and the next one starts at a computable block.
    const uint64_t run_bytes = per_block ? bs : kMaxExtentLength / bs * bs;
    const uint64_t ads = (length + run_bytes - 1) / run_bytes;
    // Checked before allocation, so a table that cannot be described uses up no blocks.
    if (kFileEntryFixedSize + kLongAdSize * ads > bs) return false;
    uint32_t first = 0;
    // One consecutive range; the descriptor loop below computes each run's start from first and
    // relies on this.
    if (!AllocatePartitionBlocks(&volume->vat, static_cast<uint32_t>(blocks), &first,
                                 RESERVE_VAT, true)) {
      return false;
    }
    h.flags = kAdTypeLong | kIcbFlagArchive;
    h.blocks_recorded = blocks;
    h.ad_length = static_cast<uint32_t>(kLongAdSize * ads);
    BuildFileEntryHeader(volume, e, h);
    std::vector<uint8_t> data(bs);
    uint64_t position = 0;
    ok = true;
    // On the drive the table's packets wait, held, until the entry that names them is written
    // (the device then lets them go), so a move of the data can still change the entry.
    std::vector<SectorBuffer*> kept;
    BlockDevice* device = volume->block_device;
    for (uint32_t i = 0; i < blocks && ok; ++i) {
      // Full blocks are requested each time, so the last one is zero-padded after the trailer.
      FillVatBytes(volume, &position, data.data(), bs);
      const uint32_t at = volume->vat.allocator.partition_start + first + i;
      ok = device ? device->WriteKeepingViews(at, 1, data.data(), kUsageVatData, 0, 0, &kept)
                  : volume->device->Write(at, 1, data.data(), kUsageVatData);
    }
    const uint32_t run_blocks = static_cast<uint32_t>(run_bytes / bs);
    for (uint64_t k = 0; k < ads; ++k) {
      UDF_EXTENT ad;
      // The table is addressed physically, because a virtual address could be resolved only
      // through the table itself.
      ad.partition = kRefPhysical;
      ad.block = first + static_cast<uint32_t>(k) * run_blocks;
      // The last descriptor gets the exact remainder. A 5000-byte table in 2048-byte blocks gives
      // lengths 2048, 2048 and 904.
      ad.SetLength(static_cast<uint32_t>(std::min(run_bytes, length - k * run_bytes)));
      ExtentToLongAd(e + kFileEntryFixedSize + kLongAdSize * k, &ad);
    }
    ok = ok && WriteVatEntryBlock(volume, e,
                                  kFileEntryFixedSize + static_cast<uint32_t>(kLongAdSize * ads),
                                  &entry_block);
    // Without the entry nothing lets the held data go.
    if (!ok) {
      for (SectorBuffer* view : kept) view->Release();
    }
  }
  if (ok) {
    // The medium reflects the volume only when this entry stays its last recorded block.
    volume->clean = VatIsLast(volume, entry_block) ? 1 : 0;
    // The tagged image is kept for RecordVatEntryAgain. After a failure the previous image and its
    // block number stay in place.
    volume->vat_icb = b;
    volume->vat_entry_block = entry_block;
    volume->fixup_flags = 0;
  }
  return ok;
}

// Writes the saved entry to a new block with a new tag, leaving its table descriptors unchanged.
// It can clear the clean mark but does not set it.
bool RecordVatEntryAgain(FormatterVolume* volume) {
  const uint32_t bs = volume->block_size;
  if (!volume->device || volume->vat_icb.size() != bs) return false;
  // Retagging works on a copy, so a failed write leaves the saved image as it was.
  std::vector<uint8_t> entry = volume->vat_icb;
  uint32_t length = kFileEntryFixedSize + platform::Get32(entry.data(), 168) +
                    platform::Get32(entry.data(), 172);
  uint32_t at = 0;
  if (!WriteVatEntryBlock(volume, entry.data(), std::min(length, bs), &at)) return false;
  volume->vat_icb = entry;
  volume->vat_entry_block = at;
  volume->fixup_flags = 0;
  if (!VatIsLast(volume, at)) volume->clean = 0;
  return true;
}

// Shifts the descriptors of table data that moved from blocks first to first + count - 1 by delta.
// Blocks are partition-relative, as in the descriptors. A true result means the body changed and
// the tag must be renewed, as RetagFileEntry does.
bool AdjustIcbAds(FormatterVolume* volume, uint8_t* entry, uint32_t first, uint32_t delta,
                  uint32_t count, bool* split) {
  if (split) *split = false;
  if (delta == 0 || !entry || platform::Get16(entry, 0) != kTagFe ||
      (platform::Get16(entry, 34) & 0x7) != kAdTypeLong) {
    return false;
  }
  const uint32_t bs = volume->block_size;
  const uint32_t ea = platform::Get32(entry, 168);
  const uint32_t ads = platform::Get32(entry, 172);
  // The sum is taken in 64 bits so that large length fields cannot wrap past the check; the loop
  // then stays inside the block.
  if (uint64_t{kFileEntryFixedSize} + ea + ads > bs) return false;
  bool changed = false;
  for (uint32_t at = kFileEntryFixedSize + ea; at + kLongAdSize <= kFileEntryFixedSize + ea + ads;
       at += kLongAdSize) {
    // The top two bits hold the extent type and are masked off. Only the block number is
    // rewritten, so the type survives.
    uint32_t length = platform::Get32(entry, at) & 0x3FFFFFFF;
    uint64_t block = platform::Get32(entry, at + 4);
    uint64_t end = block + (length + bs - 1) / bs;
    // Skips empty runs and runs wholly outside the moved range. With first 100 and count 32, a run
    // ending at block 99 has end 100 and is left alone.
    if (length == 0 || end <= first || block >= uint64_t{first} + count) continue;
    // A run that moved only in part cannot be named by one descriptor any more.
    if (block < first || end > uint64_t{first} + count) {
      // A run of blocks 98 to 102 would be such a case for a move starting at 100. Later
      // descriptors are still adjusted, so split and a true result can occur together. One-block
      // runs cannot split.
      if (split) *split = true;
      continue;
    }
    platform::Put32(entry, at + 4, static_cast<uint32_t>(block) + delta);
    changed = true;
  }
  // The mark stays until WriteVat or RecordVatEntryAgain has recorded an entry successfully.
  if (changed) volume->fixup_flags |= kFixupVatMoved;
  return changed;
}

// Takes the absolute device block, as returned by WriteVatEntryBlock. Without a device the answer
// is false, so the volume is not taken as clean.
bool VatIsLast(FormatterVolume* volume, uint32_t entry_block) {
  return volume->device && !volume->device->WritesBeyond(entry_block);
}

}  // namespace udf::append
