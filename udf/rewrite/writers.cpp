// Descriptor writers of the rewritable formatter.
#include "udf/rewrite/writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/core/bytes.h"
#include "host/status_bits.h"
#include "platform/core/clock.h"
#include "udf/common/descriptors.h"
#include "udf/common/rtl.h"

namespace udf::rewrite {

using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

namespace {

constexpr uint8_t kOsClassWindows = 5;
constexpr char kCharsetInfo[] = "OSTA Compressed Unicode";
constexpr char kDomainId[] = "*OSTA UDF Compliant";
constexpr char kLvInfoId[] = "*UDF LV Info";
constexpr char kLvInfo1[] = "Quillon 5.0.0";
constexpr char kLvInfo2[] = "1.04.08a";
constexpr char kLvInfo3[] = "Quillon packet writing";
constexpr char kFileSetId[] = "UDF quillon";

void PutCharspec(uint8_t* at) { MakeCharspec(at, 0, kCharsetInfo); }

void PutLabel(RewriteVolume* v, uint8_t* field, uint32_t length) {
  std::u16string label = VolumeLabel(v);
  MakeDstringUnicode(field, length, label.empty() ? nullptr : label.c_str());
}

void PutExtentAd(uint8_t* at, const UDF_EXTENT& extent) {
  Put32(at, 0, extent.Length());
  Put32(at, 4, extent.block);
}

uint32_t Location(const RewriteVolume* v, const UDF_EXTENT& extent, uint32_t offset) {
  return extent.block + offset / v->space.block_size;
}

bool Traced(RewriteVolume* v, const UDF_EXTENT& extent, const char* label, bool ok) {
  uint32_t physical = v->io ? v->io->LogicalToPhysical(extent) : extent.block;
  DiagPrintf(v->space.trace, "%x %x:%d+%x%s%d\n", physical, extent.block, extent.partition,
             extent.Length(), label, ok ? 1 : 0);
  return ok;
}

bool Put(RewriteVolume* v, ExtentFrameList* list, uint32_t offset, const std::vector<uint8_t>& b) {
  return list->ListWrite(offset, v->space.block_size, b.data());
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

}  // namespace

uint32_t TimeLocalUnix() {
  int64_t t = platform::CurrentClock().UnixTime() + TimeUnixZoneBias();
  return t < 0 ? 0 : static_cast<uint32_t>(t);
}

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
  if (v->descriptor_version == 0) v->descriptor_version = v->udf_revision >= 0x0200 ? 3 : 2;
  MakeDescriptorTag(d, total, id, v->descriptor_version, v->tag_serial, location);
}

void MakeEntityId(RewriteVolume* v, uint8_t* entity, const char* text, EntityKind kind) {
  if (v->udf_revision == 0) v->udf_revision = 0x0150;
  std::memset(entity, 0, kEntityIdSize);
  platform::PutText(entity, 1, 23, text);
  switch (kind) {
    case EntityKind::kDomain:
      Put16(entity, 24, v->udf_revision);
      Put8(entity, 26, BackgroundFormatIncomplete(v) ? 1 : 0);
      break;
    case EntityKind::kUdf:
      Put16(entity, 24, v->udf_revision);
      Put8(entity, 26, kOsClassWindows);
      break;
    case EntityKind::kImplementation:
      Put8(entity, 24, kOsClassWindows);
      break;
  }
}

bool WritePVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence) {
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  PutLabel(v, d + 24, 32);
  Put16(d, 56, 1);
  Put16(d, 58, 1);
  Put16(d, 60, 2);
  Put16(d, 62, 3);
  Put32(d, 64, 1);
  Put32(d, 68, 1);
  // Volume set identifier: the root's creation time in hex, the maker's mark, then the label's
  // CS0 form up to its first zero byte (nothing for a label that starts below 0x100).
  char set_id[128] = {};
  int n = std::snprintf(set_id, sizeof(set_id), "%xVANTORIX", v->file_set_time);
  std::u16string label = VolumeLabel(v);
  if (!label.empty()) {
    uint8_t cs0[300] = {};
    uint32_t bytes = UnicodeToCs0(cs0, label.c_str(), kCs0Wide,
                                  static_cast<uint32_t>(std::min<size_t>(label.size(), 120)));
    for (uint32_t i = 1; i < bytes && n < 126 && cs0[i]; ++i) set_id[n++] = static_cast<char>(cs0[i]);
  }
  MakeDstringAnsi(d + 72, 128, set_id, kCs0Narrow);
  PutCharspec(d + 200);
  PutCharspec(d + 264);
  MakeEntityId(v, d + 344, kImplementationId, EntityKind::kImplementation);
  MakeUdfTimestamp(d + 376, v->recording_time, v->zone_bias);
  MakeEntityId(v, d + 388, kImplementationId, EntityKind::kImplementation);
  MakeTag(v, d, kTagPvd, Location(v, extent, offset), 512);
  return Traced(v, BlockAt(v, extent, offset), ": WritePVD:", Put(v, list, offset, b));
}

bool WritePD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list, uint32_t offset,
             uint32_t sequence) {
  Partition* p = FindPartition(&v->space, 0);
  if (!p && !v->space.partitions.empty()) p = v->space.partitions.front().get();
  if (!p) return Traced(v, BlockAt(v, extent, offset), ": WritePD:", false);
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  Put16(d, 20, 1);
  Put16(d, 22, p->number);
  MakeEntityId(v, d + 24, v->udf_revision < 0x0200 ? "+NSR02" : "+NSR03", EntityKind::kUdf);
  if (v->space_bitmap.Length() != 0) {
    Put32(d, 64, v->space_bitmap.Length());
    Put32(d, 68, v->space_bitmap.block);
  }
  bool overwritable = (v->media_status & (host::status1::OPTICAL_RAM | host::status1::OPTICAL_PLUSR)) ||
                      v->udf_revision == 0x0102;
  Put32(d, 184, overwritable ? 4 : 3);
  Put32(d, 188, p->start);
  Put32(d, 192, p->length);
  MakeEntityId(v, d + 196, kImplementationId, EntityKind::kImplementation);
  MakeTag(v, d, kTagPd, Location(v, extent, offset), 512);
  return Traced(v, BlockAt(v, extent, offset), ": WritePD:", Put(v, list, offset, b));
}

bool WriteLVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence) {
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  PutCharspec(d + 20);
  PutLabel(v, d + 84, 128);
  Put32(d, 212, v->space.block_size);
  MakeEntityId(v, d + 216, kDomainId, EntityKind::kDomain);
  ExtentToLongAd(d + 248, &v->file_set);
  MakeEntityId(v, d + 272, kImplementationId, EntityKind::kImplementation);
  PutExtentAd(d + 432, v->integrity);
  uint8_t* map = d + 440;
  uint32_t map_length;
  // A volume with sparing tables keeps its sparable map; any other gets a plain one, so that a
  // volume without tables never describes a sparable partition it does not have.
  if (v->sparing_tables.empty()) {
    Put8(map, 0, 1);
    Put8(map, 1, 6);
    Put16(map, 2, 1);
    Put16(map, 4, 0);
    map_length = 6;
  } else {
    Put8(map, 0, 2);
    Put8(map, 1, 64);
    MakeEntityId(v, map + 4, "*UDF Sparable Partition", EntityKind::kUdf);
    Put16(map, 36, 1);
    Put16(map, 38, 0);
    Put16(map, 40, 32);
    uint32_t tables = static_cast<uint32_t>(std::min<size_t>(v->sparing_tables.size(), 4));
    Put8(map, 42, static_cast<uint8_t>(tables));
    uint32_t size = 0;
    for (uint32_t i = 0; i < tables; ++i) {
      size = std::max(size, v->sparing_tables[i].extent.Length());
      Put32(map, 48 + 4 * i, v->sparing_tables[i].extent.block);
    }
    Put32(map, 44, size);
    map_length = 64;
  }
  Put32(d, 264, map_length);
  Put32(d, 268, 1);
  MakeTag(v, d, kTagLvd, Location(v, extent, offset), 440 + map_length);
  return Traced(v, BlockAt(v, extent, offset), ": WriteLVD:", Put(v, list, offset, b));
}

bool WriteUSD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
              uint32_t offset, uint32_t sequence) {
  std::vector<uint8_t> b = BlockBuffer(v);
  Put32(b.data(), 16, sequence);
  MakeTag(v, b.data(), kTagUsd, Location(v, extent, offset), 24);
  return Traced(v, BlockAt(v, extent, offset), ": WriteUSD:", Put(v, list, offset, b));
}

bool WriteIUVD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
               uint32_t offset, uint32_t sequence) {
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  MakeEntityId(v, d + 20, kLvInfoId, EntityKind::kUdf);
  PutCharspec(d + 52);
  PutLabel(v, d + 116, 128);
  MakeDstringAnsi(d + 244, 36, kLvInfo1, kCs0Narrow);
  MakeDstringAnsi(d + 280, 36, kLvInfo2, kCs0Narrow);
  MakeDstringAnsi(d + 316, 36, kLvInfo3, kCs0Narrow);
  MakeEntityId(v, d + 352, kImplementationId, EntityKind::kImplementation);
  MakeTag(v, d, kTagIuvd, Location(v, extent, offset), 512);
  return Traced(v, BlockAt(v, extent, offset), ": WriteIUVD:", Put(v, list, offset, b));
}

bool WriteIUVD2(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
                uint32_t offset, uint32_t sequence) {
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  MakeEntityId(v, d + 20, kFastFormatId, EntityKind::kImplementation);
  Put8(d, 44, 5);
  Put8(d, 45, 0);
  Put8(d, 46, BackgroundFormatIncomplete(v) ? 0xC0 : 0);
  Put32(d, 47, v->space.formatted_up_to);
  v->space.bg_format_dirty = false;
  MakeTag(v, d, kTagIuvd, Location(v, extent, offset), 512);
  return Traced(v, BlockAt(v, extent, offset), ": WriteIUVD2:", Put(v, list, offset, b));
}

bool WriteTD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list, uint32_t offset) {
  std::vector<uint8_t> b = BlockBuffer(v);
  MakeTag(v, b.data(), kTagTd, Location(v, extent, offset), 512);
  return Traced(v, BlockAt(v, extent, offset), ": WriteTD:", Put(v, list, offset, b));
}

bool Write0s(RewriteVolume* v, ExtentFrameList* list, uint32_t offset) {
  bool ok = list->ListWrite(offset, v->space.block_size, nullptr);
  DiagPrintf(v->space.trace, "+%x: Write0s:%d\n", offset / v->space.block_size, ok ? 1 : 0);
  return ok;
}

bool WriteVDS(RewriteVolume* v, const UDF_EXTENT& extent, bool second_iuvd) {
  DiagPrintf(v->space.trace, ": WriteVDS:\n");
  uint32_t size = v->space.block_size;
  uint32_t blocks = BlocksFor(extent.Length(), size);
  if (!v->io || blocks == 0) return false;
  ExtentFrameList* list = v->io->OpenExtent(extent, true, kFrameVolume, extent.block, extent.Length());
  if (!list) return false;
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
  v->space.bg_format_dirty = false;
  next([&](uint32_t o, uint32_t) { return WriteTD(v, extent, list, o); });
  for (; ok && index < blocks; ++index) ok = Write0s(v, list, index * size);
  list->ListRelease();
  DiagPrintf(v->space.trace, "-WriteVDS:%d\n", ok ? 1 : 0);
  return ok;
}

bool WriteLVID(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list,
               uint32_t type) {
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  uint32_t np = static_cast<uint32_t>(v->space.partitions.size());
  uint32_t total = 80 + 8 * np + 46;
  if (total > v->space.block_size) return Traced(v, extent, ": WriteLVID:", false);
  MakeUdfTimestamp(d + 16, v->recording_time, v->zone_bias);
  Put32(d, 28, type);
  Put64(d, 40, v->next_unique_id);
  Put32(d, 72, np);
  Put32(d, 76, 46);
  uint32_t i = 0;
  for (auto& p : v->space.partitions) {
    Put32(d, 80 + 4 * i, GetFree(&v->space, p.get(), kKindUnreserved));
    Put32(d, 80 + 4 * np + 4 * i, p->length);
    ++i;
  }
  uint8_t* use = d + 80 + 8 * np;
  MakeEntityId(v, use, kImplementationId, EntityKind::kImplementation);
  Put32(use, 32, v->lvid_files);
  Put32(use, 36, v->lvid_dirs);
  uint16_t minimum = v->udf_revision >= 0x0200 ? 0x0200 : HasRam(v) ? 0x0102 : 0x0150;
  Put16(use, 40, minimum);
  Put16(use, 42, minimum);
  Put16(use, 44, 0x0200);
  MakeTag(v, d, kTagLvid, extent.block, total);
  bool ok = list->ListWrite(0, v->space.block_size, d);
  if (ok) v->lvid_state = type;
  return Traced(v, extent, ": WriteLVID:", ok);
}

bool WriteLVIS(RewriteVolume* v, const UDF_EXTENT& extent, uint32_t type) {
  DiagPrintf(v->space.trace, ": +WriteLVIS(%u) \n", type);
  uint32_t size = v->space.block_size;
  uint32_t blocks = BlocksFor(extent.Length(), size);
  if (!v->io || blocks == 0) return false;
  ExtentFrameList* list = v->io->OpenExtent(extent, true, kFrameAnchor, extent.block, extent.Length());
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
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  PutExtentAd(d + 16, v->main_vds);
  PutExtentAd(d + 24, v->reserve_vds);
  MakeTag(v, d, kTagAnchor, block, 512);
  UDF_EXTENT at;
  at.block = block;
  at.partition = kRefAbsolute;
  at.SetLength(v->space.block_size);
  bool ok = false;
  if (ExtentFrameList* list = v->io->OpenExtent(at, true, kind, block, at.Length())) {
    ok = list->ListWrite(0, v->space.block_size, d);
    list->ListRelease();
  }
  DiagPrintf(v->space.trace, "%x: WriteAVDP:%d\n", block, ok ? 1 : 0);
  return ok;
}

bool WriteFSD(RewriteVolume* v, const UDF_EXTENT& extent, ExtentFrameList* list) {
  std::vector<uint8_t> b = BlockBuffer(v);
  uint8_t* d = b.data();
  MakeUdfTimestamp(d + 16, v->recording_time, v->zone_bias);
  Put16(d, 28, 3);
  Put16(d, 30, 3);
  Put32(d, 32, 1);
  Put32(d, 36, 1);
  Put32(d, 40, 1);
  Put32(d, 44, 1);
  PutCharspec(d + 48);
  PutLabel(v, d + 112, 128);
  PutCharspec(d + 240);
  MakeDstringAnsi(d + 304, 32, kFileSetId, kCs0Narrow);
  ExtentToLongAd(d + 400, &v->root_icb);
  MakeEntityId(v, d + 416, kDomainId, EntityKind::kDomain);
  MakeTag(v, d, kTagFsd, extent.block, 512);
  return Traced(v, extent, ": WriteFSD:", list->ListWrite(0, v->space.block_size, d));
}

bool WriteFSDS(RewriteVolume* v, const UDF_EXTENT& extent) {
  DiagPrintf(v->space.trace, ": WriteFSDS:\n");
  uint32_t size = v->space.block_size;
  uint32_t blocks = BlocksFor(extent.Length(), size);
  if (!v->io || blocks == 0) return false;
  ExtentFrameList* list = v->io->OpenExtent(extent, true, kFrameVolume, extent.block, extent.Length());
  if (!list) return false;
  if (v->recording_time == 0) {
    v->recording_time = TimeLocalUnix();
    v->zone_bias = TimeUnixZoneBias();
  }
  bool ok = WriteFSD(v, extent, list);
  for (uint32_t i = 1; ok && i < blocks; ++i) ok = Write0s(v, list, i * size);
  list->ListRelease();
  if (ok) v->descriptors_dirty = false;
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
  if (ok) v->space.bitmap_dirty = false;
  return Traced(v, extent, ": WriteSBD:", ok);
}

uint64_t TakeUniqueId(RewriteVolume* v) {
  uint64_t id = v->next_unique_id;
  ++v->next_unique_id;
  return id;
}

}  // namespace udf::rewrite
