// Descriptor writers and identifier conventions (see writers.h).
#include "udf/append/writers.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "udf/common/descriptors.h"
#include "udf/common/rtl.h"

namespace udf::append {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

constexpr uint8_t kOsClassWindows = 5;
constexpr char kCharsetInfo[] = "OSTA Compressed Unicode";

std::vector<uint8_t> ZeroBlock(const FormatterVolume* volume) {
  return std::vector<uint8_t>(volume->block_size, 0);
}

uint32_t TagLocation(const FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t offset) {
  return extent.block + offset / volume->block_size;
}

void PutCharspec(uint8_t* at) { MakeCharspec(at, 0, kCharsetInfo); }

void PutLabel(const FormatterVolume* volume, uint8_t* field, uint32_t length) {
  MakeDstringUnicode(field, length, volume->label.empty() ? nullptr : volume->label.c_str());
}

void PutExtentAd(uint8_t* at, const UDF_EXTENT& extent) {
  Put32(at, 0, extent.Length());
  Put32(at, 4, extent.block);
}

bool Traced(FormatterVolume* volume, const char* name, uint32_t offset, bool ok) {
  DiagPrintf(volume->trace, "%s%08x %d\n", name, offset, ok ? 1 : 0);
  return ok;
}

}  // namespace

uint32_t TimeLocalUnix() {
  int64_t t = platform::CurrentClock().UnixTime() + TimeUnixZoneBias();
  return t < 0 ? 0 : static_cast<uint32_t>(t);
}

void MakeDescriptorTag(FormatterVolume* volume, uint8_t* descriptor, uint16_t id,
                       uint32_t location, uint32_t length) {
  if (volume->descriptor_version == 0) volume->descriptor_version = 2;
  udf::MakeDescriptorTag(descriptor, length, id, volume->descriptor_version, volume->tag_serial,
                         location);
}

void MakeEntityId(FormatterVolume* volume, uint8_t* entity_id, const char* text,
                  EntityKind kind) {
  if (volume->udf_revision == 0) volume->udf_revision = kUdfRevision150;
  std::memset(entity_id, 0, kEntityIdSize);
  platform::PutText(entity_id, 1, 23, text);
  switch (kind) {
    case EntityKind::kDomain:
      Put16(entity_id, 24, volume->udf_revision);
      break;
    case EntityKind::kUdf:
      Put16(entity_id, 24, volume->udf_revision);
      Put8(entity_id, 26, kOsClassWindows);
      break;
    case EntityKind::kImplementation:
      Put8(entity_id, 24, kOsClassWindows);
      break;
  }
}

bool WriteExtentBlock(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
                      const uint8_t* block, uint32_t usage) {
  UDF_EXTENT at = extent;
  at.block = extent.block + *offset / volume->block_size;
  std::optional<uint32_t> absolute = TranslateExtent(&volume->vat, at);
  if (!absolute || !volume->device) return false;
  uint32_t key = extent.partition == kRefVirtual ? at.block : 0;
  if (!volume->device->WriteOwned(*absolute, 1, block, usage, key, 0)) return false;
  *offset += volume->block_size;
  return true;
}

bool WritePVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint32_t start = *offset;
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  Put32(d, 20, 0);
  PutLabel(volume, d + 24, 32);
  Put16(d, 56, 1);
  Put16(d, 58, 1);
  Put16(d, 60, 2);
  Put16(d, 62, 3);
  Put32(d, 64, 1);
  Put32(d, 68, 1);
  // Volume set identifier: the root's creation time in hex, the maker's mark, then the label
  // as 8-bit text (characters beyond 8 bits become '_').
  char set_id[128];
  int n = std::snprintf(set_id, sizeof(set_id), "%xVANTORIX", volume->root_create_time);
  for (char16_t c : volume->label) {
    if (n >= 126) break;
    set_id[n++] = c < 0x100 && c != 0 ? static_cast<char>(c) : '_';
  }
  set_id[n] = 0;
  MakeDstringAnsi(d + 72, 128, set_id, kCs0Narrow);
  PutCharspec(d + 200);
  PutCharspec(d + 264);
  MakeEntityId(volume, d + 344, kImplementationId, EntityKind::kImplementation);
  MakeUdfTimestamp(d + 376, volume->root_modify_time, volume->modify_zone);
  MakeEntityId(volume, d + 388, kImplementationId, EntityKind::kImplementation);
  MakeDescriptorTag(volume, d, kTagPvd, TagLocation(volume, extent, *offset), 512);
  return Traced(volume, " -WritePVD: ", start,
                WriteExtentBlock(volume, extent, offset, d, kUsageFixed));
}

bool WritePD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
             uint32_t sequence) {
  if (extent.partition != kRefAbsolute) return Traced(volume, " -WritePD:  ", *offset, false);
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint32_t start = *offset;
  uint8_t* d = b.data();
  uint32_t partition_start = volume->vat.allocator.partition_start;
  Put32(d, 16, sequence);
  Put16(d, 20, 1);
  Put16(d, 22, 0);
  MakeEntityId(volume, d + 24, kNsr02, EntityKind::kUdf);
  Put32(d, 184, 2);
  Put32(d, 188, partition_start);
  Put32(d, 192, volume->space.capacity - partition_start);
  MakeEntityId(volume, d + 196, kImplementationId, EntityKind::kImplementation);
  MakeDescriptorTag(volume, d, kTagPd, TagLocation(volume, extent, *offset), 512);
  return Traced(volume, " -WritePD:  ", start,
                WriteExtentBlock(volume, extent, offset, d, kUsageFixed));
}

bool WriteLVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint32_t start = *offset;
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  PutCharspec(d + 20);
  PutLabel(volume, d + 84, 128);
  Put32(d, 212, volume->block_size);
  MakeEntityId(volume, d + 216, kDomainId, EntityKind::kDomain);
  ExtentToLongAd(d + 248, &volume->fsd);
  Put32(d, 264, 70);
  Put32(d, 268, 2);
  MakeEntityId(volume, d + 272, kImplementationId, EntityKind::kImplementation);
  PutExtentAd(d + 432, volume->integrity);
  uint8_t* map = d + 440;
  Put8(map, 0, 1);
  Put8(map, 1, 6);
  Put16(map, 2, 1);
  Put16(map, 4, 0);
  map += 6;
  Put8(map, 0, 2);
  Put8(map, 1, 64);
  MakeEntityId(volume, map + 4, kVirtualPartitionId, EntityKind::kUdf);
  Put16(map, 36, 1);
  Put16(map, 38, 0);
  MakeDescriptorTag(volume, d, kTagLvd, TagLocation(volume, extent, *offset), kLvdSize);
  return Traced(volume, " -WriteLVD: ", start,
                WriteExtentBlock(volume, extent, offset, d, kUsageFixed));
}

bool WriteUSD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t sequence) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint32_t start = *offset;
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  Put32(d, 20, 0);
  MakeDescriptorTag(volume, d, kTagUsd, TagLocation(volume, extent, *offset), 24);
  return Traced(volume, " -WriteUSD: ", start,
                WriteExtentBlock(volume, extent, offset, d, kUsageFixed));
}

bool WriteIUVD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
               uint32_t sequence) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint32_t start = *offset;
  uint8_t* d = b.data();
  Put32(d, 16, sequence);
  MakeEntityId(volume, d + 20, kLvInfoId, EntityKind::kUdf);
  uint8_t* info = d + 52;
  PutCharspec(info);
  PutLabel(volume, info + 64, 128);
  MakeDstringAnsi(info + 192, 36, kLvInfo1, kCs0Narrow);
  MakeDstringAnsi(info + 228, 36, kLvInfo2, kCs0Narrow);
  MakeDstringAnsi(info + 264, 36, kLvInfo3, kCs0Narrow);
  MakeEntityId(volume, info + 300, kImplementationId, EntityKind::kImplementation);
  MakeDescriptorTag(volume, d, kTagIuvd, TagLocation(volume, extent, *offset), 512);
  return Traced(volume, " -WriteIUVD:", start,
                WriteExtentBlock(volume, extent, offset, d, kUsageFixed));
}

bool WriteTD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  MakeDescriptorTag(volume, b.data(), kTagTd, TagLocation(volume, extent, *offset), 512);
  return WriteExtentBlock(volume, extent, offset, b.data(), kUsageFixed);
}

bool Write0s(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
             uint32_t count, uint32_t usage) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint32_t start = *offset;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) {
    ok = WriteExtentBlock(volume, extent, offset, b.data(), usage);
  }
  return Traced(volume, " -Write0s:  ", start, ok);
}

bool WriteVDS(FormatterVolume* volume, const UDF_EXTENT& extent) {
  uint32_t offset = 0;
  bool ok = WritePVD(volume, extent, &offset, 0) && WriteLVD(volume, extent, &offset, 1) &&
            WritePD(volume, extent, &offset, 2) && WriteUSD(volume, extent, &offset, 3) &&
            WriteIUVD(volume, extent, &offset, 4) && WriteTD(volume, extent, &offset);
  uint32_t blocks = BlocksFor(extent.Length(), volume->block_size);
  uint32_t written = offset / volume->block_size;
  if (ok && written < blocks) ok = Write0s(volume, extent, &offset, blocks - written, kUsageFixed);
  return Traced(volume, " WriteVDS:", extent.block, ok);
}

bool WriteLVID(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
               uint32_t integrity_type) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint8_t* d = b.data();
  uint32_t partition_start = volume->vat.allocator.partition_start;
  MakeUdfTimestamp(d + 16, volume->modify_time, volume->modify_zone);
  Put32(d, 28, integrity_type);
  Put64(d, 40, volume->space.next_unique_id);
  Put32(d, 72, 2);
  Put32(d, 76, kLvidImplUseSize);
  Put32(d, 80, 0);
  Put32(d, 84, 0xFFFFFFFF);
  Put32(d, 88, volume->space.capacity - partition_start);
  Put32(d, 92, 0xFFFFFFFF);
  uint8_t* use = d + 96;
  MakeEntityId(volume, use, kImplementationId, EntityKind::kImplementation);
  Put32(use, 32, volume->file_count);
  Put32(use, 36, volume->directory_count);
  Put16(use, 40, kUdfRevision150);
  Put16(use, 42, kUdfRevision150);
  Put16(use, 44, kUdfRevision150);
  MakeDescriptorTag(volume, d, kTagLvid, TagLocation(volume, extent, *offset), kLvidSize);
  bool ok = WriteExtentBlock(volume, extent, offset, d, kUsageFixed);
  volume->clean = static_cast<uint8_t>(integrity_type);
  return ok;
}

bool WriteLVIS(FormatterVolume* volume, uint32_t integrity_type) {
  volume->modify_time = TimeLocalUnix();
  volume->modify_zone = TimeUnixZoneBias();
  const UDF_EXTENT& extent = volume->integrity;
  uint32_t offset = 0;
  bool ok = WriteLVID(volume, extent, &offset, integrity_type) &&
            WriteTD(volume, extent, &offset);
  uint32_t blocks = BlocksFor(extent.Length(), volume->block_size);
  uint32_t written = offset / volume->block_size;
  if (ok && written < blocks) ok = Write0s(volume, extent, &offset, blocks - written, kUsageFixed);
  return Traced(volume, " WriteLVIS:", extent.block, ok);
}

void MarkModified(FormatterVolume* volume) {
  volume->modify_time = TimeLocalUnix();
  volume->modify_zone = TimeUnixZoneBias();
  volume->clean = 0;
}

bool WriteAVDPs(FormatterVolume* volume, uint32_t first_block, uint32_t usage, uint32_t count) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint8_t* d = b.data();
  bool ok = volume->device != nullptr;
  for (uint32_t i = 0; i < count && ok; ++i) {
    std::memset(d, 0, volume->block_size);
    PutExtentAd(d + 16, volume->main_vds);
    PutExtentAd(d + 24, volume->reserve_vds);
    MakeDescriptorTag(volume, d, kTagAnchor, first_block + i, 512);
    ok = volume->device->Write(first_block + i, 1, d, usage);
  }
  return Traced(volume, " WriteAVDPs:", first_block, ok);
}

bool WriteFSD(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t* offset,
              uint32_t usage) {
  std::vector<uint8_t> b = ZeroBlock(volume);
  uint8_t* d = b.data();
  MakeUdfTimestamp(d + 16, volume->modify_time, volume->modify_zone);
  Put16(d, 28, 3);
  Put16(d, 30, 3);
  Put32(d, 32, 1);
  Put32(d, 36, 1);
  Put32(d, 40, 1);
  Put32(d, 44, 1);
  PutCharspec(d + 48);
  PutLabel(volume, d + 112, 128);
  PutCharspec(d + 240);
  MakeDstringAnsi(d + 304, 32, kFileSetId, kCs0Narrow);
  ExtentToLongAd(d + 400, &volume->root_icb);
  MakeEntityId(volume, d + 416, kDomainId, EntityKind::kDomain);
  MakeDescriptorTag(volume, d, kTagFsd, TagLocation(volume, extent, *offset), 512);
  return WriteExtentBlock(volume, extent, offset, d, usage);
}

bool WriteFSDS(FormatterVolume* volume, bool at_format) {
  const UDF_EXTENT& extent = volume->fsd;
  uint32_t offset = 0;
  bool ok = WriteFSD(volume, extent, &offset, at_format ? kUsageFixed : kUsageVirtual);
  uint32_t blocks = BlocksFor(extent.Length(), volume->block_size);
  if (ok && at_format && blocks > 1) ok = Write0s(volume, extent, &offset, blocks - 1, kUsageFixed);
  if (ok) volume->fsd_dirty = false;
  return Traced(volume, " WriteFSDS:TD:", extent.block, ok);
}

bool WriteFsdIfDirty(FormatterVolume* volume) {
  if (!volume->fsd_dirty) return true;
  UDF_EXTENT first = volume->fsd;
  first.SetLength(volume->block_size);
  // A descriptor that cannot be moved stays dirty: the change is not dropped.
  if (!VatRemap(&volume->vat, first, RESERVE_NODE) &&
      !VatRemap(&volume->vat, first, UNRESERVED)) {
    return false;
  }
  return WriteFSDS(volume, false);
}

uint64_t TakeUniqueId(FormatterVolume* volume) { return volume->space.next_unique_id++; }

}  // namespace udf::append
