// Descriptor writers of the rewritable formatter.
#include "udf/rewrite/writers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/common/rtl.h"

namespace udf::rewrite {

using platform::Put32;
using platform::Put8;

namespace {

constexpr char kLvInfo1[] = "Quillon 5.0.0";
constexpr char kLvInfo2[] = "1.04.08a";
constexpr char kLvInfo3[] = "Quillon packet writing";
constexpr char kFileSetId[] = "UDF quillon";

uint32_t Location(const RewriteVolume* v, const UDF_EXTENT& extent, uint32_t offset) {
  return extent.block + offset / v->space.block_size;
}

bool Traced(RewriteVolume* v, const UDF_EXTENT& extent, const char* label, bool ok) {
  uint32_t physical = v->io ? v->io->LogicalToPhysical(extent) : extent.block;
  DiagPrintf(v->space.trace, "%x %x:%d+%x%s%d\n", physical, extent.block, extent.partition,
             extent.Length(), label, ok ? 1 : 0);
  return ok;
}

// The extent of one block at `offset` of `extent`, for the trace.
UDF_EXTENT BlockAt(const RewriteVolume* v, const UDF_EXTENT& extent, uint32_t offset) {
  UDF_EXTENT at = extent;
  at.block = Location(v, extent, offset);
  at.length_word = 0;
  at.SetLength(v->space.block_size);
  return at;
}

// A zeroed block buffer (never smaller than a descriptor's 2048 bytes of layout).
std::vector<uint8_t> BlockBuffer(const RewriteVolume* v) {
  return std::vector<uint8_t>(std::max<size_t>(v->space.block_size, 2048), 0);
}

bool HasRam(const RewriteVolume* v) { return v->space.hardware_defect_mapping; }

// How the volume stamps its descriptors. A volume without a revision takes 1.50 when
// identifiers are stamped; one that has not yet learned its tag version takes the version its
// revision calls for. The domain flags tell readers that a background format is still running.
DescriptorStamp Stamp(RewriteVolume* v, bool entities = true) {
  if (entities && v->udf_revision == 0) v->udf_revision = 0x0150;
  if (v->descriptor_version == 0) v->descriptor_version = v->udf_revision >= 0x0200 ? 3 : 2;
  DescriptorStamp stamp;
  stamp.tag_version = v->descriptor_version;
  stamp.tag_serial = v->tag_serial;
  stamp.udf_revision = v->udf_revision;
  stamp.domain_flags = BackgroundFormatIncomplete(v) ? 1 : 0;
  stamp.implementation_id = kImplementationId;
  return stamp;
}

// Opens the frames of a whole extent for writing and learns its length in blocks; nullptr when
// the volume has no extent I/O, the extent no block, or the frames cannot be had.
ExtentFrameList* OpenWhole(RewriteVolume* v, const UDF_EXTENT& extent, uint32_t kind,
                           uint32_t* blocks) {
  *blocks = BlocksFor(extent.Length(), v->space.block_size);
  // A structure is never written over more than a structure can take (the readers refuse
  // longer extents; this keeps any other source of one from wiping the medium).
  if (!v->io || *blocks == 0 || *blocks > kMaxStructureBlocks) return nullptr;
  return v->io->OpenExtent(extent, true, kind, extent.block, extent.Length());
}

// Encodes one descriptor from `fields` into a zeroed block, tagged for `location`, writes it at
// `offset` of `list` and traces the write under the `traced` extent. `entities`: the descriptor
// holds entity identifiers, so the volume's revision is settled first.
template <typename Encode, typename Fields>
bool WriteFields(RewriteVolume* v, ExtentFrameList* list, uint32_t offset, uint32_t location,
                 const UDF_EXTENT& traced, const char* label, Encode encode, const Fields& fields,
                 bool entities = true) {
  DescriptorStamp stamp = Stamp(v, entities);
  std::vector<uint8_t> b = BlockBuffer(v);
  bool ok = encode(b.data(), b.size(), location, fields, stamp) &&
            list->ListWrite(offset, v->space.block_size, b.data());
  return Traced(v, traced, label, ok);
}

// A descriptor in the block at `offset` of a sequence extent.
template <typename Encode, typename Fields>
bool WriteSequenceBlock(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
                        uint32_t offset, const char* label, Encode encode, const Fields& fields,
                        bool entities = true) {
  return WriteFields(v, list, offset, Location(v, extent, offset), BlockAt(v, extent, offset),
                     label, encode, fields, entities);
}

}  // namespace

std::u16string VolumeLabel(RewriteVolume* v) {
  if (!v->tree) return std::u16string(v->file_set_name);
  char16_t name[kMaxNodeName + 1] = {};
  v->tree->GetNodeNameCopy(v->tree->NamespaceRoot(), name, kMaxNodeName + 1);
  return std::u16string(name);
}

bool BackgroundFormatIncomplete(const RewriteVolume* v) {
  uint32_t n = v->space.media_blocks;
  return n > kFormatTailBlocks && v->space.formatted_up_to < n - kFormatTailBlocks;
}

void MakeTag(RewriteVolume* v, uint8_t* d, uint16_t id, uint32_t location, uint32_t total) {
  PutStampedTag(d, id, location, total, Stamp(v, false));
}

void MakeEntityId(RewriteVolume* v, uint8_t* entity, const char* text, EntityKind kind) {
  PutEntityId(entity, text, kind, Stamp(v));
}

bool WritePVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence) {
  PrimaryVolumeFields f;
  f.sequence = sequence;
  f.label = VolumeLabel(v);
  // Volume set identifier: the root's creation time in hex, the maker's mark, then the label's
  // CS0 form up to its first zero byte (nothing for a label that starts below 0x100).
  char set_id[128] = {};
  int n = std::snprintf(set_id, sizeof(set_id), "%xVANTORIX", v->file_set_time);
  if (!f.label.empty()) {
    uint8_t cs0[300] = {};
    uint32_t bytes = UnicodeToCs0(cs0, f.label.c_str(), kCs0Wide,
                                  static_cast<uint32_t>(std::min<size_t>(f.label.size(), 120)));
    for (uint32_t i = 1; i < bytes && n < 126 && cs0[i]; ++i) set_id[n++] = static_cast<char>(cs0[i]);
  }
  f.volume_set_id = set_id;
  f.recording_time = v->recording_time;
  f.zone_bias = v->zone_bias;
  return WriteSequenceBlock(v, extent, list, offset, ": WritePVD:", EncodePrimaryVolume, f);
}

bool WritePD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list, uint32_t offset,
             uint32_t sequence) {
  Partition* p = FindPartition(&v->space, 0);
  if (!p && !v->space.partitions.empty()) p = v->space.partitions.front().get();
  if (!p) return Traced(v, BlockAt(v, extent, offset), ": WritePD:", false);
  PartitionFields f;
  f.sequence = sequence;
  f.number = p->number;
  f.contents = v->udf_revision < 0x0200 ? "+NSR02" : "+NSR03";
  f.space_bitmap = v->space_bitmap;
  bool overwritable = (v->media_status & (host::status1::OPTICAL_RAM | host::status1::OPTICAL_PLUSR)) ||
                      v->udf_revision == 0x0102;
  // A volume read from the medium keeps the access type it was made with.
  f.access_type = v->recorded_access_type ? v->recorded_access_type : overwritable ? 4 : 3;
  f.start = p->start;
  f.length = p->length;
  return WriteSequenceBlock(v, extent, list, offset, ": WritePD:", EncodePartition, f);
}

bool WriteLVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence) {
  LogicalVolumeFields f;
  f.sequence = sequence;
  f.label = VolumeLabel(v);
  f.block_size = v->space.block_size;
  f.file_set = v->file_set;
  f.integrity = v->integrity;
  // A volume with sparing tables keeps its sparable map; any other gets a plain one, so that a
  // volume without tables never describes a sparable partition it does not have.
  PartitionMapFields map;
  if (!v->sparing_tables.empty()) {
    map.kind = MapKind::kSparable;
    map.packet_length = 32;
    size_t tables = std::min<size_t>(v->sparing_tables.size(), 4);
    for (size_t i = 0; i < tables; ++i) {
      map.table_size = std::max(map.table_size, v->sparing_tables[i].extent.Length());
      map.table_blocks.push_back(v->sparing_tables[i].extent.block);
    }
  }
  f.maps.push_back(map);
  return WriteSequenceBlock(v, extent, list, offset, ": WriteLVD:", EncodeLogicalVolume, f);
}

bool WriteUSD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence) {
  return WriteSequenceBlock(v, extent, list, offset, ": WriteUSD:", EncodeUnallocatedSpace,
                            sequence, false);
}

bool WriteIUVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
               uint32_t offset, uint32_t sequence) {
  VolumeInfoFields f;
  f.sequence = sequence;
  f.label = VolumeLabel(v);
  f.info[0] = kLvInfo1;
  f.info[1] = kLvInfo2;
  f.info[2] = kLvInfo3;
  return WriteSequenceBlock(v, extent, list, offset, ": WriteIUVD:", EncodeImplementationUse, f);
}

bool WriteIUVD2(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
                uint32_t offset, uint32_t sequence) {
  auto encode = [v](uint8_t* d, size_t, uint32_t location, uint32_t number,
                    const DescriptorStamp& stamp) {
    Put32(d, 16, number);
    PutEntityId(d + 20, kFastFormatId, EntityKind::kImplementation, stamp);
    Put8(d, 44, 5);
    Put8(d, 45, 0);
    Put8(d, 46, BackgroundFormatIncomplete(v) ? 0xC0 : 0);
    Put32(d, 47, v->space.formatted_up_to);
    return PutStampedTag(d, kTagIuvd, location, kVolumeDescriptorSize, stamp);
  };
  return WriteSequenceBlock(v, extent, list, offset, ": WriteIUVD2:", encode, sequence);
}

bool WriteTD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list, uint32_t offset) {
  auto encode = [](uint8_t* d, size_t size, uint32_t location, bool, const DescriptorStamp& stamp) {
    return EncodeTerminating(d, size, location, stamp);
  };
  return WriteSequenceBlock(v, extent, list, offset, ": WriteTD:", encode, false, false);
}

bool Write0s(RewriteVolume* v, ExtentFrameList* list, uint32_t offset) {
  bool ok = list->ListWrite(offset, v->space.block_size, nullptr);
  DiagPrintf(v->space.trace, "+%x: Write0s:%d\n", offset / v->space.block_size, ok ? 1 : 0);
  return ok;
}

bool WriteVDS(RewriteVolume* v, const UDF_EXTENT& extent, bool second_iuvd) {
  DiagPrintf(v->space.trace, ": WriteVDS:\n");
  uint32_t size = v->space.block_size;
  uint32_t blocks = 0;
  ExtentFrameList* list = OpenWhole(v, extent, kFrameVolume, &blocks);
  if (!list) return false;
  // The sequence records the background format's progress, read as each descriptor is encoded,
  // and each write may wait: the mark goes before the first, so that progress made meanwhile
  // marks the sequences again for the next flush.
  const bool was_dirty = v->space.bg_format_dirty;
  v->space.bg_format_dirty = false;
  uint32_t index = 0;
  bool ok = true;
  auto next = [&](auto&& write) {
    if (!ok) return;
    if (index >= blocks) {
      ok = false;
      return;
    }
    ok = write(index * size, index);
    ++index;
  };
  next([&](uint32_t o, uint32_t s) { return WritePVD(v, extent, list, o, s); });
  next([&](uint32_t o, uint32_t s) { return WriteLVD(v, extent, list, o, s); });
  next([&](uint32_t o, uint32_t s) { return WritePD(v, extent, list, o, s); });
  next([&](uint32_t o, uint32_t s) { return WriteUSD(v, extent, list, o, s); });
  next([&](uint32_t o, uint32_t s) { return WriteIUVD(v, extent, list, o, s); });
  if (second_iuvd || BackgroundFormatIncomplete(v))
    next([&](uint32_t o, uint32_t s) { return WriteIUVD2(v, extent, list, o, s); });
  next([&](uint32_t o, uint32_t) { return WriteTD(v, extent, list, o); });
  for (; ok && index < blocks; ++index) ok = Write0s(v, list, index * size);
  list->ListRelease();
  if (!ok && was_dirty) v->space.bg_format_dirty = true;
  DiagPrintf(v->space.trace, "-WriteVDS:%d\n", ok ? 1 : 0);
  return ok;
}

bool WriteLVID(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
               uint32_t type) {
  IntegrityFields f;
  f.recording_time = v->recording_time;
  f.zone_bias = v->zone_bias;
  f.integrity_type = type;
  f.next_unique_id = v->next_unique_id;
  for (auto& p : v->space.partitions) {
    f.free_blocks.push_back(GetFree(&v->space, p.get(), kKindUnreserved));
    f.partition_sizes.push_back(p->length);
  }
  if (IntegrityLength(f) > v->space.block_size) return Traced(v, extent, ": WriteLVID:", false);
  f.files = v->lvid_files;
  f.directories = v->lvid_dirs;
  // What these writers need of a reader and a writer; a volume read from the medium keeps any
  // higher revision it recorded (another system may have put structures of its own there).
  uint16_t minimum = v->udf_revision >= 0x0200 ? 0x0200 : HasRam(v) ? 0x0102 : 0x0150;
  f.min_read_revision = std::max(minimum, v->recorded_min_read);
  f.min_write_revision = std::max(minimum, v->recorded_min_write);
  f.max_write_revision =
      std::max({uint16_t{0x0200}, v->udf_revision, v->recorded_max_write});
  bool ok = WriteFields(v, list, 0, extent.block, extent, ": WriteLVID:", EncodeIntegrity, f);
  if (ok) v->lvid_state = type;
  return ok;
}

bool WriteLVIS(RewriteVolume* v, const UDF_EXTENT& extent, uint32_t type) {
  DiagPrintf(v->space.trace, ": +WriteLVIS(%u) \n", type);
  uint32_t size = v->space.block_size;
  uint32_t blocks = 0;
  ExtentFrameList* list = OpenWhole(v, extent, kFrameAnchor, &blocks);
  if (!list) return false;
  v->recording_time = TimeLocalUnix();
  v->zone_bias = TimeUnixZoneBias();
  bool ok = WriteLVID(v, extent, list, type);
  // A one-block sequence ends with its extent: the descriptor alone is complete.
  if (ok && blocks > 1) ok = WriteTD(v, extent, list, size);
  for (uint32_t i = 2; ok && i < blocks; ++i) ok = Write0s(v, list, i * size);
  list->ListRelease();
  DiagPrintf(v->space.trace, "-WriteLVIS:%d\n", ok ? 1 : 0);
  return ok;
}

bool WriteAVDP(RewriteVolume* v, uint32_t block, uint32_t kind) {
  if (!v->io) return false;
  UDF_EXTENT at;
  at.block = block;
  at.partition = kRefAbsolute;
  at.SetLength(v->space.block_size);
  std::vector<uint8_t> b = BlockBuffer(v);
  bool ok = false;
  if (EncodeAnchor(b.data(), b.size(), block, v->main_vds, v->reserve_vds, Stamp(v, false))) {
    if (ExtentFrameList* list = v->io->OpenExtent(at, true, kind, block, at.Length())) {
      ok = list->ListWrite(0, v->space.block_size, b.data());
      list->ListRelease();
    }
  }
  DiagPrintf(v->space.trace, "%x: WriteAVDP:%d\n", block, ok ? 1 : 0);
  return ok;
}

bool WriteFSD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list) {
  FileSetFields f;
  f.recording_time = v->recording_time;
  f.zone_bias = v->zone_bias;
  f.label = VolumeLabel(v);
  f.file_set_id = kFileSetId;
  f.root_icb = v->root_icb;
  return WriteFields(v, list, 0, extent.block, extent, ": WriteFSD:", EncodeFileSet, f);
}

bool WriteFSDS(RewriteVolume* v, const UDF_EXTENT& extent) {
  DiagPrintf(v->space.trace, ": WriteFSDS:\n");
  uint32_t size = v->space.block_size;
  uint32_t blocks = 0;
  ExtentFrameList* list = OpenWhole(v, extent, kFrameVolume, &blocks);
  if (!list) return false;
  if (v->recording_time == 0) {
    v->recording_time = TimeLocalUnix();
    v->zone_bias = TimeUnixZoneBias();
  }
  // The write may wait, and the label may change meanwhile: the mark goes before the label is
  // read, so that such a change marks the descriptors again for the next flush.
  v->descriptors_dirty = false;
  bool ok = WriteFSD(v, extent, list);
  for (uint32_t i = 1; ok && i < blocks; ++i) ok = Write0s(v, list, i * size);
  list->ListRelease();
  if (!ok) v->descriptors_dirty = true;
  DiagPrintf(v->space.trace, "-WriteFSDS%d\n", ok ? 1 : 0);
  return ok;
}

bool WriteSBD(RewriteVolume* v, const UDF_EXTENT& extent) {
  if (!v->io || extent.partition < 0) return false;
  Partition* p = FindPartition(&v->space, static_cast<uint16_t>(extent.partition));
  if (!p) return false;
  uint32_t size = v->space.block_size;
  uint64_t bytes = 24 + (uint64_t{p->length} + 7) / 8;
  if (bytes > extent.Length()) return Traced(v, extent, ": WriteSBD:", false);
  ExtentFrameList* list = v->io->OpenExtent(extent, true, kFrameVolume, extent.block, extent.Length());
  if (!list) return false;
  // The write may wait (for the packet, a buffer or its frame), and blocks may be taken or
  // given back meanwhile: the mark goes before the words are read, so that such a change marks
  // the bitmap again for the next flush instead of being lost with this write's mark.
  v->space.bitmap_dirty = false;
  std::vector<uint8_t> data(static_cast<size_t>((bytes + size - 1) / size) * size, 0);
  uint8_t* d = data.data();
  Put32(d, 16, p->length);
  Put32(d, 20, static_cast<uint32_t>((uint64_t{p->length} + 7) / 8));
  for (uint32_t pos = 0; pos < p->length; pos += 32) {
    uint32_t word = BitmapReadWord(p, pos);
    size_t at = 24 + pos / 8;
    for (uint32_t i = 0; i < 4 && at + i < bytes; ++i) d[at + i] = static_cast<uint8_t>(word >> (8 * i));
  }
  MakeTag(v, d, kTagSbd, extent.block, 16);
  bool ok = list->ListWrite(0, static_cast<uint32_t>(data.size()), d);
  list->ListRelease();
  if (!ok) v->space.bitmap_dirty = true;
  return Traced(v, extent, ": WriteSBD:", ok);
}

uint64_t TakeUniqueId(RewriteVolume* v) {
  uint64_t id = v->next_unique_id;
  ++v->next_unique_id;
  return id;
}

}  // namespace udf::rewrite
