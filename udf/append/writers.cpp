// Descriptor writers of the append-only formatter (see writers.h).
#include "udf/append/writers.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "udf/common/descriptors.h"
#include "udf/common/rtl.h"

namespace udf::append {
namespace {

// The writers encode into this zeroed block, so bytes that an encoder leaves alone reach the
// medium as zeros.
std::vector<uint8_t> ZeroBlock(const FormatterVolume* volume) {
  return std::vector<uint8_t>(volume->block_size, 0);
}

// The location a tag carries counts within the extent's own partition and is not translated. A
// file set at block 0 of a physical partition starting at 300 gets tag location 0, although it is
// recorded at absolute block 300.
uint32_t TagLocation(const FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t offset) {
  return extent.block + offset / volume->block_size;
}

// Hands `ok` back unchanged, so a writer can trace and return its result in one expression.
// Failures are traced too, with 0 at the end of the line.
bool Traced(FormatterVolume* volume, const char* name, uint32_t offset, bool ok) {
  DiagPrintf(volume->trace, "%s%08x %d\n", name, offset, ok ? 1 : 0);
  return ok;
}

// How the volume stamps its descriptors. A volume that has not yet learned its tag version
// takes 2 from here on and, when identifiers are stamped too, one without a revision 1.50.
DescriptorStamp Stamp(FormatterVolume* volume, bool entities = true) {
  // The choice is stored in the volume, not only in the stamp, so later descriptors carry the same
  // version.
  if (volume->descriptor_version == 0) volume->descriptor_version = 2;
  if (entities && volume->udf_revision == 0) volume->udf_revision = kUdfRevision150;
  DescriptorStamp stamp;
  stamp.tag_version = volume->descriptor_version;
  stamp.tag_serial = volume->tag_serial;
  stamp.udf_revision = volume->udf_revision;
  stamp.implementation_id = kImplementationId;
  return stamp;
}

// Encodes one descriptor from `fields` into a zeroed block, writes it at `*offset` of `extent`
// and traces the write under `trace` (when given). `entities`: the descriptor holds entity
// identifiers, so the volume's revision is settled first.
template <typename Encode, typename Fields>
bool WriteFields(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
                 uint32_t usage, const char* trace, Encode encode, const Fields& fields,
                 bool entities = true) {
  // WriteExtentBlock advances the offset, so the starting value is kept for the trace.
  uint32_t start = *offset;
  DescriptorStamp stamp = Stamp(volume, entities);
  std::vector<uint8_t> b = ZeroBlock(volume);
  // The tag location is computed before the write moves the offset. If encoding fails nothing is
  // written, and the offset stays where it was.
  bool ok = encode(b.data(), b.size(), TagLocation(volume, extent, *offset), fields, stamp) &&
            WriteExtentBlock(volume, extent, offset, b.data(), usage);
  return trace ? Traced(volume, trace, start, ok) : ok;
}

}  // namespace

// Passes false to Stamp: a tag carries no revision, so making one leaves an unknown revision
// unsettled.
void MakeDescriptorTag(FormatterVolume* volume, uint8_t* descriptor, uint16_t id,
                       uint32_t location, uint32_t length) {
  PutStampedTag(descriptor, id, location, length, Stamp(volume, false));
}

// An entity identifier may depend on the revision, so unlike a bare tag this settles both the tag
// version and the revision.
void MakeEntityId(FormatterVolume* volume, uint8_t* entity_id, const char* text,
                  EntityKind kind) {
  PutEntityId(entity_id, text, kind, Stamp(volume));
}

// The offset moves only after a successful write, so callers can divide it by the block size to
// learn how many blocks were recorded.
bool WriteExtentBlock(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
                      const uint8_t* block, uint32_t usage) {
  UDF_EXTENT at = extent;
  // With 2048-byte blocks, offset 4096 in an extent at block 32 gives block 34. The division drops
  // a remainder, hence the need for an aligned offset.
  at.block = extent.block + *offset / volume->block_size;
  std::optional<uint32_t> absolute = TranslateExtent(&volume->vat, at);
  if (!absolute || !volume->device) return false;
  // A block of the virtual partition is written with its virtual number as the key, since its
  // absolute place can change; other partitions pass 0.
  uint32_t key = extent.partition == kRefVirtual ? at.block : 0;
  if (!volume->device->WriteOwned(*absolute, 1, block, usage, key, 0)) return false;
  *offset += volume->block_size;
  return true;
}

bool WritePVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence) {
  PrimaryVolumeFields f;
  f.sequence = sequence;
  f.label = volume->label;
  // Volume set identifier: the root's creation time in hex, the maker's mark, then the label
  // as 8-bit text (characters beyond 8 bits become '_').
  char set_id[128];
  // The prefix is at most 16 characters, eight hex digits and eight letters. Creation time
  // 0x6953a1b2 gives the digits 6953a1b2; smaller values get no leading zeros.
  int n = std::snprintf(set_id, sizeof(set_id), "%xVANTORIX", volume->root_create_time);
  for (char16_t c : volume->label) {
    // Stopping at 126 leaves room for the terminator in the 128-byte buffer; after a full prefix,
    // 110 label characters fit.
    if (n >= 126) break;
    // A zero character also becomes '_', as it would otherwise end the string early. Characters
    // from 0x80 to 0xFF keep their single byte value.
    set_id[n++] = c < 0x100 && c != 0 ? static_cast<char>(c) : '_';
  }
  set_id[n] = 0;
  f.volume_set_id = set_id;
  f.recording_time = volume->root_modify_time;
  f.zone_bias = volume->modify_zone;
  return WriteFields(volume, extent, offset, kUsageFixed, " -WritePVD: ", EncodePrimaryVolume, f);
}

bool WritePD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
             uint32_t sequence) {
  // A partition descriptor is accepted only for an extent in absolute blocks; a refusal is traced
  // and leaves the offset alone.
  if (extent.partition != kRefAbsolute) return Traced(volume, " -WritePD:  ", *offset, false);
  PartitionFields f;
  f.sequence = sequence;
  f.number = 0;
  f.contents = kNsr02;
  f.access_type = 2;  // write-once
  f.start = volume->vat.allocator.partition_start;
  // The partition runs to the end of the medium: capacity 2000 and start 300 give 1700 blocks. The
  // start must not exceed the capacity, because the subtraction is unsigned.
  f.length = volume->space.capacity - f.start;
  return WriteFields(volume, extent, offset, kUsageFixed, " -WritePD:  ", EncodePartition, f);
}

bool WriteLVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence) {
  LogicalVolumeFields f;
  f.sequence = sequence;
  f.label = volume->label;
  f.block_size = volume->block_size;
  // The file set and integrity extents are copied into the descriptor, so both must be placed
  // before this sequence is written.
  f.file_set = volume->fsd;
  f.integrity = volume->integrity;
  // The physical partition and the virtual partition over it.
  f.maps = {{MapKind::kPhysical, 0, 0, 0, {}}, {MapKind::kVirtual, 0, 0, 0, {}}};
  return WriteFields(volume, extent, offset, kUsageFixed, " -WriteLVD: ", EncodeLogicalVolume, f);
}

bool WriteUSD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence) {
  // The sequence number is the encoder's whole input, and false says that no entity identifier is
  // stamped.
  return WriteFields(volume, extent, offset, kUsageFixed, " -WriteUSD: ", EncodeUnallocatedSpace,
                     sequence, false);
}

bool WriteIUVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
               uint32_t sequence) {
  VolumeInfoFields f;
  f.sequence = sequence;
  f.label = volume->label;
  f.info[0] = kLvInfo1;
  f.info[1] = kLvInfo2;
  f.info[2] = kLvInfo3;
  return WriteFields(volume, extent, offset, kUsageFixed, " -WriteIUVD:", EncodeImplementationUse,
                     f);
}

// Encodes directly instead of through WriteFields, because the terminating descriptor has no
// fields to pass.
bool WriteTD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  return EncodeTerminating(b.data(), b.size(), TagLocation(volume, extent, *offset),
                           Stamp(volume, false)) &&
         WriteExtentBlock(volume, extent, offset, b.data(), kUsageFixed);
}

bool Write0s(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
             uint32_t count, uint32_t usage) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint32_t start = *offset;
  bool ok = true;
  // One zero block serves for each write. The loop stops at the first failure, with the offset
  // just past the last block written; a count of 0 succeeds without writing.
  for (uint32_t i = 0; i < count && ok; ++i) {
    ok = WriteExtentBlock(volume, extent, offset, b.data(), usage);
  }
  return Traced(volume, " -Write0s:  ", start, ok);
}

// Writes the descriptors in a fixed order, numbered 0 to 4, then the terminator, and stops at the
// first failure. The extent needs at least six blocks. With 16 blocks at 32, the descriptors take
// 32 to 37 and zeros fill 38 to 47.
bool WriteVDS(FormatterVolume* volume, const UDF_EXTENT& extent) {
  uint32_t offset = 0;
  bool ok = WritePVD(volume, extent, &offset, 0) && WriteLVD(volume, extent, &offset, 1) &&
            WritePD(volume, extent, &offset, 2) && WriteUSD(volume, extent, &offset, 3) &&
            WriteIUVD(volume, extent, &offset, 4) && WriteTD(volume, extent, &offset);
  uint32_t blocks = BlocksFor(extent.Length(), volume->block_size);
  uint32_t written = offset / volume->block_size;
  // The comparison also keeps the unsigned difference from wrapping when nothing is left to fill.
  if (ok && written < blocks) ok = Write0s(volume, extent, &offset, blocks - written, kUsageFixed);
  return Traced(volume, " WriteVDS:", extent.block, ok);
}

// Reads the times and counts from the volume as they stand; WriteLVIS refreshes the times before
// calling it.
bool WriteLVID(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
               uint32_t integrity_type) {
  IntegrityFields f;
  f.recording_time = volume->modify_time;
  f.zone_bias = volume->modify_zone;
  f.integrity_type = integrity_type;
  // Records the next free identifier without taking it. Identifiers handed out later are covered
  // only by a later integrity descriptor.
  f.next_unique_id = volume->space.next_unique_id;
  // The physical partition's space is not counted; the virtual partition has no fixed size.
  f.free_blocks = {0, 0xFFFFFFFF};
  // The sizes follow the order of the maps in WriteLVD, physical first and virtual second, as do
  // the free block counts.
  f.partition_sizes = {volume->space.capacity - volume->vat.allocator.partition_start,
                       0xFFFFFFFF};
  f.files = volume->file_count;
  f.directories = volume->directory_count;
  f.min_read_revision = kUdfRevision150;
  f.min_write_revision = kUdfRevision150;
  f.max_write_revision = kUdfRevision150;
  bool ok = WriteFields(volume, extent, offset, kUsageFixed, nullptr, EncodeIntegrity, f);
  volume->clean = static_cast<uint8_t>(integrity_type);
  return ok;
}

bool WriteLVIS(FormatterVolume* volume, uint32_t integrity_type) {
  // The clock is read before encoding, since WriteLVID takes its recording time and zone from
  // these fields.
  volume->modify_time = TimeLocalUnix();
  volume->modify_zone = TimeUnixZoneBias();
  const UDF_EXTENT& extent = volume->integrity;
  uint32_t offset = 0;
  bool ok = WriteLVID(volume, extent, &offset, integrity_type) &&
            WriteTD(volume, extent, &offset);
  uint32_t blocks = BlocksFor(extent.Length(), volume->block_size);
  uint32_t written = offset / volume->block_size;
  // In a four-block extent the integrity descriptor and terminator take two blocks, and the other
  // two become zeros.
  if (ok && written < blocks) ok = Write0s(volume, extent, &offset, blocks - written, kUsageFixed);
  return Traced(volume, " WriteLVIS:", extent.block, ok);
}

// Changes memory only; the medium learns of it when an integrity descriptor is next written.
void MarkModified(FormatterVolume* volume) {
  volume->modify_time = TimeLocalUnix();
  volume->modify_zone = TimeUnixZoneBias();
  volume->clean = 0;
}

// Anchors are addressed by absolute block and go straight to the device, without the translation
// WriteExtentBlock does. Both sequence extents must be set first, as each anchor records them.
bool WriteAVDPs(FormatterVolume* volume, uint32_t first_block, uint32_t usage, uint32_t count) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint8_t* d = b.data();
  bool ok = volume->device != nullptr;
  DescriptorStamp stamp = Stamp(volume, false);
  for (uint32_t i = 0; i < count && ok; ++i) {
    // The buffer is reused, so the previous anchor is cleared before the next is encoded.
    std::memset(d, 0, volume->block_size);
    ok = EncodeAnchor(d, b.size(), first_block + i, volume->main_vds, volume->reserve_vds,
                      stamp) &&
         volume->device->Write(first_block + i, 1, d, usage);
  }
  return Traced(volume, " WriteAVDPs:", first_block, ok);
}

bool WriteFSD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t usage) {
  FileSetFields f;
  // The time is the volume's last modification time, which this writer does not refresh.
  f.recording_time = volume->modify_time;
  f.zone_bias = volume->modify_zone;
  f.label = volume->label;
  f.file_set_id = kFileSetId;
  f.root_icb = volume->root_icb;
  return WriteFields(volume, extent, offset, usage, nullptr, EncodeFileSet, f);
}

bool WriteFSDS(FormatterVolume* volume, bool at_format) {
  const UDF_EXTENT& extent = volume->fsd;
  uint32_t offset = 0;
  // The write may wait, and the label may change meanwhile: the mark goes before the label is
  // read, so that such a change marks the file set again for the next write.
  volume->fsd_dirty = false;
  // At format the file set is written as a fixed block; later rewrites use the virtual usage.
  bool ok = WriteFSD(volume, extent, &offset, at_format ? kUsageFixed : kUsageVirtual);
  uint32_t blocks = BlocksFor(extent.Length(), volume->block_size);
  // Only a format fills the rest of the extent. The test for more than one block also keeps
  // `blocks - 1` from wrapping for an empty extent.
  if (ok && at_format && blocks > 1) ok = Write0s(volume, extent, &offset, blocks - 1, kUsageFixed);
  // Restoring the mark lets WriteFsdIfDirty try again later.
  if (!ok) volume->fsd_dirty = true;
  return Traced(volume, " WriteFSDS:TD:", extent.block, ok);
}

bool WriteFsdIfDirty(FormatterVolume* volume) {
  if (!volume->fsd_dirty) return true;
  // Only the first block holds the descriptor. The length is cut on a copy, so the volume's own
  // extent keeps its size.
  UDF_EXTENT first = volume->fsd;
  first.SetLength(volume->block_size);
  // A descriptor that cannot be moved stays dirty: the change is not dropped.
  if (!VatRemap(&volume->vat, first, RESERVE_NODE) &&
      !VatRemap(&volume->vat, first, UNRESERVED)) {
    return false;
  }
  // Written only after the remap has succeeded, so the translation in WriteExtentBlock finds the
  // new place.
  return WriteFSDS(volume, false);
}

// Returns the current value and then advances it: 0x123456789 is handed out and 0x12345678A is
// next.
uint64_t TakeUniqueId(FormatterVolume* volume) { return volume->space.next_unique_id++; }

}  // namespace udf::append
