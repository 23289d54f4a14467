// Descriptor readers of the rewritable formatter.
#include "udf/rewrite/reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/rewrite/sparing.h"

namespace udf::rewrite {

using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Get8;

namespace {

constexpr size_t kEntityIdOffset = 1;  // identifier within an entity identifier
constexpr size_t kEntityIdLength = 23;
constexpr size_t kEntitySuffixOffset = 24;
constexpr uint32_t kMaxSparingTables = 4;  // what a 64-byte sparable map can list
constexpr uint32_t kSparingMapOffset = 56;

std::string EntityText(const uint8_t* entity) {
  return platform::GetText(entity, kEntityIdOffset, kEntityIdLength);
}

bool EntityIs(const uint8_t* entity, const char* text) {
  return std::strncmp(reinterpret_cast<const char*>(entity + kEntityIdOffset), text,
                      kEntityIdLength) == 0;
}

void LearnRevision(RewriteVolume* v, const uint8_t* entity) {
  uint16_t revision = Get16(entity, kEntitySuffixOffset);
  if (v->udf_revision == 0) {
    v->udf_revision = revision;
    // Revisions from 2.00 are written in place only on DVD-RAM.
    if (revision >= 0x0200 && !v->geometry.optical_ram) {
      v->space.read_only = true;
      v->content_read_only = true;
    }
  }
  DiagPrintf(v->space.trace, " UDF version: %x\n", revision);
}

// The extent lies on the medium and is not empty.
bool ExtentFits(const RewriteVolume* v, uint32_t physical, uint32_t length) {
  if (length == 0) return false;
  uint64_t blocks = BlocksFor(length, v->geometry.block_size);
  return static_cast<uint64_t>(physical) + blocks <= v->geometry.last_block;
}

// A terminating descriptor whose checksum and location are right but whose descriptor version
// is not (udftools' wrudf writes version 0) still ends its sequence: it carries no data.
bool IsLooseTerminator(const uint8_t* d, uint32_t block) {
  return Get16(d, tag_off::kIdentifier) == kTagTd &&
         (TagChecksum(d) & 0xFF) == Get8(d, tag_off::kChecksum) &&
         Get32(d, tag_off::kLocation) == block;
}

bool ReadIuvd(RewriteVolume* v, const uint8_t* d) {
  const uint8_t* entity = d + 20;
  if (EntityIs(entity, "*UDF LV Info")) {
    LearnRevision(v, entity);
  } else if (EntityIs(entity, "*Vantorix Fast Format00") && (Get8(d, 46) & 0x80)) {
    // The block up to which a background format of ours has formatted the medium.
    uint64_t block = Get32(d, 47);
    uint32_t packet = std::max<uint32_t>(1, v->geometry.packet_blocks);
    block = (block + packet - 1) / packet * packet;
    uint64_t cap = v->geometry.last_block > kFormatTailBlocks
                       ? v->geometry.last_block - kFormatTailBlocks : 0;
    v->space.formatted_up_to = static_cast<uint32_t>(std::min(block, cap));
  }
  return true;
}

bool ReadPartitionDescriptor(RewriteVolume* v, const uint8_t* d) {
  uint16_t number = Get16(d, 22);
  uint32_t start = Get32(d, 188);
  uint32_t length = Get32(d, 192);
  DiagPrintf(v->space.trace, " Partition %u at %u, %u blocks, access %u\n", number, start,
             length, Get32(d, 184));
  // A partition larger than the medium is damage, not a volume.
  if (length > v->geometry.last_block) return false;
  if (!AddPartition(&v->space, number, start, length)) return false;
  if (v->recorded_access_type == 0) v->recorded_access_type = Get32(d, 184);
  ExtentFromShortAd(&v->space_bitmap, d + 64);
  v->space_bitmap.partition = static_cast<int16_t>(number);
  return true;
}

bool ReadPartitionMaps(RewriteVolume* v, const uint8_t* d, size_t length) {
  PartitionMap maps[kMaxPartitionMaps];
  uint32_t count = 0;
  if (!ParsePartitionMaps(d, length, maps, kMaxPartitionMaps, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* map = d + maps[i].offset;
    if (maps[i].type == 1) {
      if (maps[i].length != 6) return false;
      continue;
    }
    if (maps[i].type != 2) continue;
    if (maps[i].length != 64) return false;
    const uint8_t* entity = map + 4;
    LearnRevision(v, entity);
    if (EntityIs(entity, "*UDF Virtual Partition")) {
      DiagPrintf(v->space.trace, "  Not expecting a VAT\n");
      return false;
    }
    if (!EntityIs(entity, "*UDF Sparable Partition")) continue;
    uint16_t partition = Get16(map, 38);
    uint32_t tables = Get8(map, 42);
    uint32_t size = Get32(map, 44);
    if (tables > kMaxSparingTables) return false;
    if (BlocksFor(size, v->geometry.block_size) > kMaxStructureBlocks) {
      // A table larger than any table can be: read what it holds, write nothing over it.
      v->space.read_only = true;
      v->content_read_only = true;
    }
    for (uint32_t t = 0; t < tables; ++t) {
      SparingTableRef ref;
      ref.extent.block = Get32(map, 48 + 4 * t);
      ref.extent.SetLength(size);
      ref.extent.partition = kRefAbsolute;
      ref.partition = partition;
      v->sparing_tables.push_back(ref);
    }
  }
  return true;
}

bool ReadLogicalVolume(RewriteVolume* v, const uint8_t* d, size_t length) {
  if (Get32(d, 212) != v->geometry.block_size) return false;
  ExtentFromLongAd(&v->file_set, d + 248);
  v->integrity.block = Get32(d, 436);
  v->integrity.length_word = 0;
  v->integrity.SetLength(Get32(d, 432));
  v->integrity.partition = kRefAbsolute;
  // Sequences the volume would write whole must have the size of one: longer ones are read, but
  // nothing is written over them.
  const uint32_t size = v->geometry.block_size;
  if (BlocksFor(v->integrity.Length(), size) > kMaxStructureBlocks ||
      BlocksFor(v->file_set.Length(), size) > kMaxStructureBlocks) {
    v->space.read_only = true;
    v->content_read_only = true;
  }
  return ReadPartitionMaps(v, d, length);
}

bool ReadUnallocatedSpace(RewriteVolume* v, const uint8_t* d, size_t length, uint32_t block) {
  uint32_t extents = Get32(d, 20);
  if (extents == 0) return true;
  if (static_cast<uint64_t>(extents) * 8 + 24 > length) return false;
  if (extents > 1 || Get32(d, 24) != 0) {
    v->usd_known = true;
    v->usd_block = block;
    v->usd_sequence = Get32(d, 16);
  }
  return true;
}

bool ReadIntegrity(RewriteVolume* v, const uint8_t* d, size_t length) {
  IntegrityLayout layout;
  if (!ParseIntegrityDescriptor(d, length, &layout)) return false;
  v->lvid_state = Get32(d, 28);
  v->next_unique_id = Get64(d, 40);
  if (layout.impl_use_length >= 32) {
    const uint8_t* entity = d + layout.impl_use;
    if (layout.impl_use_length >= 40) {
      v->lvid_files = Get32(entity, 32);
      v->lvid_dirs = Get32(entity, 36);
    }
    if (layout.impl_use_length >= 46) {
      v->recorded_min_read = Get16(entity, 40);
      v->recorded_min_write = Get16(entity, 42);
      v->recorded_max_write = Get16(entity, 44);
    }
    std::string writer = EntityText(entity);
    if (writer == "*MUSICMATCH Jukebox" || writer == "*Quelti") return false;
    v->own_implementation = EntityIs(entity, "*Vantorix Solutions OUM") ||
                            EntityIs(entity, "*Hollind LNW file system");
    if (!v->own_implementation) CheckExcludedWriter(v, entity);
  }
  return true;
}

}  // namespace

bool CheckTag(RewriteVolume* v, const uint8_t* descriptor, size_t length, uint16_t expected_id,
              uint32_t expected_location, uint16_t* id) {
  TagCheck check;
  check.expected_id = expected_id;
  check.expected_location = expected_location;
  uint16_t version = 0;
  if (CheckDescriptorTag(descriptor, length, check, id, &version) != TagStatus::kOk) return false;
  if (v->descriptor_version == 0) v->descriptor_version = version;
  return version == v->descriptor_version;
}

bool HasAnchorAt(RewriteVolume* v, uint32_t block) {
  std::vector<uint8_t> buffer(v->geometry.block_size);
  TagCheck check;
  check.expected_id = kTagAnchor;
  check.expected_location = block;
  return v->source && block < v->geometry.last_block && v->source->Read(block, 1, buffer.data()) &&
         CheckDescriptorTag(buffer.data(), buffer.size(), check) == TagStatus::kOk;
}

bool ReadAnchor(RewriteVolume* v, uint32_t block, uint8_t* buffer) {
  uint32_t size = v->geometry.block_size;
  if (!v->source->Read(block, 1, buffer)) return false;
  if (!CheckTag(v, buffer, size, kTagAnchor, block)) return false;
  UDF_EXTENT main, reserve;
  main.SetLength(Get32(buffer, 16));
  main.block = Get32(buffer, 20);
  reserve.SetLength(Get32(buffer, 24));
  reserve.block = Get32(buffer, 28);
  if (main.Length() == 0) return false;
  // Both sequences lie on the medium and are no longer than a sequence can be: the volume
  // writes them whole, so an anchor that says otherwise is damaged and another is tried.
  for (const UDF_EXTENT& e : {main, reserve}) {
    if (BlocksFor(e.Length(), size) > kMaxStructureBlocks ||
        (e.Length() != 0 && !ExtentFits(v, e.block, e.Length())))
      return false;
  }
  v->main_vds = main;
  v->reserve_vds = reserve;
  v->tag_serial = Get16(buffer, 6);
  v->anchor_block = block;
  // Sequences shorter than 16 blocks are another writer's layout that ours cannot rewrite.
  uint64_t sixteen = 16ull * size;
  if (main.Length() < sixteen || reserve.Length() < sixteen) v->space.writable = false;
  return true;
}

bool ReadVolumeSequence(RewriteVolume* v, const UDF_EXTENT& extent, uint8_t* buffer) {
  uint32_t size = v->geometry.block_size;
  if (!ExtentFits(v, extent.block, extent.Length())) return false;
  uint32_t blocks = BlocksFor(extent.Length(), size);
  for (uint32_t i = 0; i < blocks; ++i) {
    if (v->abort_requested) return false;
    uint32_t block = extent.block + i;
    if (!v->source->Read(block, 1, buffer)) return false;
    uint16_t id = 0;
    if (!CheckTag(v, buffer, size, 0, block, &id)) {
      if (IsFilledWith(buffer, size, 0)) continue;  // padding
      if (IsLooseTerminator(buffer, block)) return true;
      DiagPrintf(v->space.trace, ": Invalid Tagged Sector(TAGID=%u) Failed\n", Get16(buffer, 0));
      return false;
    }
    bool ok = true;
    switch (id) {
      case kTagPvd: break;
      case kTagIuvd: ok = ReadIuvd(v, buffer); break;
      case kTagPd: ok = ReadPartitionDescriptor(v, buffer); break;
      case kTagLvd: ok = ReadLogicalVolume(v, buffer, size); break;
      case kTagUsd: ok = ReadUnallocatedSpace(v, buffer, size, block); break;
      case kTagLvid: ok = ReadIntegrity(v, buffer, size); break;
      case kTagTd: return true;
      default:
        DiagPrintf(v->space.trace, ": Tagged Sector(TAGID=%u) Failed\n", id);
        return false;
    }
    if (!ok) {
      DiagPrintf(v->space.trace, ": Tagged Sector(TAGID=%u) Failed\n", id);
      return false;
    }
  }
  return true;
}

namespace {

// Reads `count` blocks of partition `p` from `block`, each where the sparing table puts it;
// false when one does not lie on the medium or cannot be read.
bool ReadPartitionBlocks(RewriteVolume* v, const Partition* p, uint32_t block, uint32_t count,
                         uint8_t* buffer) {
  if (block >= p->length || count > p->length - block) return false;
  uint32_t size = v->geometry.block_size;
  while (count) {
    // A run of blocks that lie one after the other on the medium is read at once.
    uint32_t physical = SparedToPhysical(&v->space, p, block);
    uint32_t run = 1;
    while (run < count && SparedToPhysical(&v->space, p, block + run) == physical + run) ++run;
    if (!ExtentFits(v, physical, run * size) || !v->source->Read(physical, run, buffer))
      return false;
    block += run;
    count -= run;
    buffer += static_cast<size_t>(run) * size;
  }
  return true;
}

}  // namespace

bool ReadFileSet(RewriteVolume* v, uint8_t* buffer) {
  if (v->file_set.partition < 0) return false;
  Partition* p = FindPartition(&v->space, static_cast<uint16_t>(v->file_set.partition));
  if (!p || v->file_set.block >= p->length) return false;
  if (!ReadPartitionBlocks(v, p, v->file_set.block, 1, buffer)) return false;
  if (!CheckTag(v, buffer, v->geometry.block_size, kTagFsd, v->file_set.block)) return false;
  uint8_t compression = Get8(buffer, 112);
  if (compression != 0 && compression != kCs0Narrow && compression != kCs0Wide) return false;
  v->file_set_time = UdfTimestampToTime(buffer + 16);
  // The logical volume identifier is a 128-byte dstring: its length is its last byte.
  uint32_t name_length = std::min<uint32_t>(Get8(buffer, 112 + 127), 127);
  if (name_length == 0 || DecodeDiscName(buffer + 112, name_length, v->file_set_name) < 0)
    v->file_set_name[0] = 0;
  ExtentFromLongAd(&v->root_icb, buffer + 400);
  ExtentFromLongAd(&v->stream_icb, buffer + 464);
  v->file_set.SetType(0);
  return true;
}

namespace {

constexpr uint64_t kMaxDirectoryBytes = 64ull << 20;  // larger directories are damage
constexpr size_t kFidUniqueId = 32;  // in the implementation use of the identifier's ICB

// Reads the block of a partition-relative extent; false when it does not lie on the medium.
bool ReadPartitionBlock(RewriteVolume* v, const UDF_EXTENT& where, uint8_t* buffer) {
  if (where.partition < 0) return false;
  Partition* p = FindPartition(&v->space, static_cast<uint16_t>(where.partition));
  if (!p) return false;
  return ReadPartitionBlocks(v, p, where.block, 1, buffer);
}

// Every file identifier of a directory's data becomes a child of `node`. `places` gives, for
// each stretch of the data, the partition block it was read from (for the tag locations).
// Identifiers embedded in the entry may name another block: udftools' wrudf records 0 as the
// location of those it adds there.
struct DataPlace {
  size_t offset;
  uint32_t block;
  bool embedded = false;
};
bool ReadIdentifiers(RewriteVolume* v, NodeId node, const uint8_t* data, size_t size,
                     const std::vector<DataPlace>& places) {
  size_t at = 0;
  while (at < size) {
    uint32_t location = 0;
    bool embedded = false;
    for (const DataPlace& place : places) {
      if (place.offset > at) continue;
      location = place.block + static_cast<uint32_t>((at - place.offset) / v->geometry.block_size);
      embedded = place.embedded;
    }
    TagCheck check;
    check.expected_id = kTagFid;
    check.expected_location = location;
    check.accept_other_location = embedded;
    FileIdentifier fid;
    if (!ParseFileIdentifier(data + at, size - at, check, &fid) || fid.size == 0) {
      if (IsFilledWith(data + at, size - at, 0)) return true;  // padding up to the end
      DiagPrintf(v->space.trace, ": Invalid Tagged Sector(TAGID=%u) Failed\n",
                 size - at >= 2 ? Get16(data + at, 0) : 0);
      return false;
    }
    const uint32_t unique_id = Get32(data + at, kFidUniqueId);
    at += fid.size;
    if (fid.characteristics & (4 | 8)) continue;  // deleted and parent entries
    if (fid.name_chars < 0) {
      DiagPrintf(v->space.trace, " unusable name skipped\n");
      continue;
    }
    uint8_t kind = (fid.characteristics & 2) ? kNodeDirectory : kNodeFile;
    uint8_t attributes = (fid.characteristics & 1) ? kAttrHidden : 0;
    NodeId child = 0;
    bool failure = false;
    if (!v->tree->NamespaceCreateChild(node, fid.name, kind, attributes, 0, 0, 0,
                                       kUnknownUniqueId, fid.icb, nullptr, &child, &failure) &&
        failure)
      return false;
    if (child != 0 && unique_id != 0 && v->lvid_state == kLvidOpen &&
        (v->own_implementation || v->udf_revision >= 0x0200))
      v->fid_unique_ids[child] = unique_id;
  }
  return true;
}

// Data embedded in the entry carries the entry's own block as its tags' location.
bool ReadDirectoryData(RewriteVolume* v, NodeId node, const UDF_EXTENT_NODE* chain,
                       uint32_t entry_block) {
  uint32_t size = v->geometry.block_size;
  std::vector<uint8_t> data;
  std::vector<DataPlace> places;
  std::vector<uint8_t> block(size);
  for (const UDF_EXTENT_NODE* n = chain; n; n = n->next) {
    const UDF_EXTENT& e = n->extent;
    if (e.IsEmbedded()) {
      uint32_t length = 0;
      const uint8_t* bytes = ExtentEmbeddedBytes(&e, &length);
      if (!bytes) return false;
      places.push_back({data.size(), entry_block, true});
      data.insert(data.end(), bytes, bytes + std::min(length, e.Length()));
      continue;
    }
    if (e.Type() != kExtentRecorded) continue;
    if (data.size() + e.Length() > kMaxDirectoryBytes) return false;
    places.push_back({data.size(), e.block});
    uint32_t blocks = BlocksFor(e.Length(), size);
    for (uint32_t i = 0; i < blocks; ++i) {
      UDF_EXTENT where = e;
      where.block = e.block + i;
      if (!ReadPartitionBlock(v, where, block.data())) return false;
      uint32_t take = std::min<uint32_t>(size, e.Length() - i * size);
      data.insert(data.end(), block.begin(), block.begin() + take);
    }
  }
  return ReadIdentifiers(v, node, data.data(), data.size(), places);
}

}  // namespace

bool ReadNodeEntry(RewriteVolume* v, NodeId node, const UDF_EXTENT& icb) {
  uint32_t size = v->geometry.block_size;
  std::vector<uint8_t> buffer(size);
  if (!ReadPartitionBlock(v, icb, buffer.data())) return false;
  uint16_t id = 0;
  if (!CheckTag(v, buffer.data(), size, 0, icb.block, &id)) return false;
  if (id != kTagFe && id != kTagEfe) return false;
  TagCheck check;
  check.expected_id = id;
  check.expected_location = icb.block;
  FileEntryLayout entry;
  if (!ParseFileEntry(buffer.data(), size, check, &entry)) return false;
  const uint8_t* d = buffer.data();
  uint32_t modified = UdfTimestampToTime(d + entry.modification_time);
  uint32_t created = modified;
  if (id == kTagEfe && entry.creation_time) {
    created = UdfTimestampToTime(d + entry.creation_time);
  } else if (entry.ea_length == 0 && v->own_implementation) {
    created = UdfTimestampToTime(d + entry.modification_time + kTimestampSize);  // attribute time
  }
  // After an interrupted write a directory may name a block whose entry was never written
  // there: what it holds, if it reads as an entry at all, belongs to another (deleted) file.
  // The identifier's unique id tells them apart where the writer records it there.
  if (auto it = v->fid_unique_ids.find(node); it != v->fid_unique_ids.end()) {
    const uint32_t named = it->second;
    v->fid_unique_ids.erase(it);
    if (static_cast<uint32_t>(entry.unique_id) != named) {
      DiagPrintf(v->space.trace, " entry at %u belongs to another file\n", icb.block);
      return false;
    }
  }
  if (entry.unique_id >= v->next_unique_id) {
    // The integrity descriptor no longer describes the volume.
    v->next_unique_id = entry.unique_id + 1;
    if (v->space.writable && !v->space.read_only) v->lvid_state = kLvidOpen;
  }
  uint8_t attributes = 0;
  if ((entry.permissions & 0x842) != 0x842) attributes |= kAttrReadOnly;
  if (entry.icb_flags & 0x20) attributes |= kAttrArchive;
  if (id == kTagFe && (entry.icb_flags & 0x400)) attributes |= kAttrSystem;
  uint64_t length = entry.information_length;
  uint64_t unique_id = entry.unique_id;
  if (!v->tree->SetNodeInfo(node, 0, attributes, &created, &modified, &length, &unique_id,
                            nullptr, false))
    return false;
  bool is_data = entry.file_type == 5 || entry.file_type == 249;
  if (entry.file_type == 249) {
    v->space.read_only = true;
    v->content_read_only = true;
  }
  if (entry.ad_length != 0) {
    uint32_t ad_type = entry.AdType();
    if (ad_type == kAdTypeEmbedded && !is_data && entry.file_type != 4) return false;
    if (ad_type == kAdTypeEmbedded && is_data) {
      // Data inside the entry cannot be rewritten in place by this formatter.
      v->space.read_only = true;
      v->content_read_only = true;
    }
    UDF_EXTENT_NODE* chain = nullptr;
    if (!ParseAllocationDescriptors(d + entry.ad_offset, entry.ad_length, ad_type,
                                    icb.partition, &chain))
      return false;
    AedReader reader = [v](const UDF_EXTENT& where, uint8_t* block) {
      return ReadPartitionBlock(v, where, block);
    };
    bool ok = ad_type == kAdTypeEmbedded ||
              ResolveAllocationChain(&chain, ad_type, icb.partition, size, reader);
    if (ok && entry.file_type == 4) ok = ReadDirectoryData(v, node, chain, icb.block);
    // The node's extent list maps its data (a directory's too: a rewrite gives it back).
    ok = ok && v->tree->SetNodeStateAndExtents(node, chain, NODE_LOADED) != 0;
    ExtentChainFree(chain);
    return ok;
  }
  return v->tree->SetNodeStateAndExtents(node, nullptr, NODE_LOADED) != 0;
}

bool ReadRootEntry(RewriteVolume* v) {
  v->tree = std::make_unique<UdfNamespace>(v, &v->nodes, kRewritePolicy);
  if (!v->tree->NamespaceClear(v->geometry.block_size) ||
      !v->tree->NamespaceCreateRoot(v->file_set_name, NODE_UNLOADED, v->root_icb,
                                    v->file_set_time))
    return false;
  if (!ReadNodeEntry(v, v->tree->NamespaceRoot(), v->root_icb)) return false;
  v->root_icb.SetType(0);
  return true;
}

bool ReadSpaceBitmap(RewriteVolume* v) {
  const UDF_EXTENT& extent = v->space_bitmap;
  if (extent.Length() == 0) return true;  // no bitmap: nothing to learn
  if (extent.partition < 0) return false;
  Partition* p = FindPartition(&v->space, static_cast<uint16_t>(extent.partition));
  if (!p || extent.block >= p->length) return false;
  uint32_t size = v->geometry.block_size;
  // The descriptor never needs more than its header and one bit per block.
  uint64_t most = 24 + (static_cast<uint64_t>(p->length) + 7) / 8;
  uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(extent.Length(), most));
  uint32_t blocks = BlocksFor(length, size);
  std::vector<uint8_t> data(static_cast<size_t>(blocks) * size);
  if (!ReadPartitionBlocks(v, p, extent.block, blocks, data.data())) return false;
  if (!CheckTag(v, data.data(), data.size(), kTagSbd, extent.block)) return false;
  uint32_t bits = Get32(data.data(), 16);
  uint32_t bytes = Get32(data.data(), 20);
  DiagPrintf(v->space.trace, " Space bitmap: %u bits, %u bytes\n", bits, bytes);
  if (static_cast<uint64_t>(bytes) + 24 > data.size()) return false;
  uint32_t limit = std::min<uint32_t>(std::min<uint64_t>(bits, static_cast<uint64_t>(bytes) * 8),
                                      p->length);
  const uint8_t* map = data.data() + 24;
  for (uint32_t pos = 0; pos < limit; pos += 32) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4 && pos / 8 + i < bytes; ++i)
      word |= static_cast<uint32_t>(map[pos / 8 + i]) << (8 * i);
    BitmapSetWord(p, pos, word);
  }
  if (p->number == 0) {
    uint32_t highest = 0;
    for (uint32_t pos = 0; pos < p->length; pos += 32) {
      uint32_t used = ~BitmapReadWord(p, pos) & (p->length - pos >= 32 ? 0xFFFFFFFFu
                                                 : (1u << (p->length - pos)) - 1);
      if (used) highest = pos + 31 - static_cast<uint32_t>(__builtin_clz(used));
    }
    v->space.highest_used_block = highest;
  }
  return true;
}

bool ReadSparingTables(RewriteVolume* v) {
  uint32_t size = v->geometry.block_size;
  std::vector<uint8_t> first(size);
  for (const SparingTableRef& ref : v->sparing_tables) {
    if (v->abort_requested) return false;
    uint32_t block = ref.extent.block;
    if (!ExtentFits(v, block, std::max<uint32_t>(ref.extent.Length(), kSparingMapOffset)))
      return false;
    if (!v->source->Read(block, 1, first.data())) return false;
    uint32_t entries = Get16(first.data(), 48);
    uint64_t table_bytes = kSparingMapOffset + 8ull * entries;
    if (table_bytes > std::max<uint32_t>(ref.extent.Length(), size)) return false;
    uint32_t blocks = BlocksFor(static_cast<uint32_t>(table_bytes), size);
    if (!ExtentFits(v, block, static_cast<uint32_t>(table_bytes))) return false;
    std::vector<uint8_t> table(static_cast<size_t>(blocks) * size);
    if (!v->source->Read(block, blocks, table.data())) return false;
    if (!CheckTag(v, table.data(), table.size(), 0, block)) return false;
    const uint8_t* entity = table.data() + 16;
    LearnRevision(v, entity);
    if (!EntityIs(entity, "*UDF Sparing Table")) return false;
    uint32_t sequence = Get32(table.data(), 52);
    if (sequence < v->sparing_sequence) {
      DiagPrintf(v->space.trace, "duplicate sparing table skipped.\n");
      continue;
    }
    Partition* p = FindPartition(&v->space, ref.partition);
    if (!p) {
      DiagPrintf(v->space.trace,
                 "orpahnded sparing table for non-existant partiton %u encountered\n",
                 ref.partition);
      return false;
    }
    p->sparing.clear();
    p->sparing.reserve(entries);
    const uint32_t packet = std::max<uint32_t>(1, v->geometry.packet_blocks);
    for (uint32_t i = 0; i < entries; ++i) {
      SparingEntry e;
      e.original = Get32(table.data(), kSparingMapOffset + 8 * i);
      e.mapped = Get32(table.data(), kSparingMapOffset + 8 * i + 4);
      // Writes go where the table sends them: an entry that sends a packet off the medium, or
      // names a packet the partition does not have, is damage, and nothing is written over it.
      bool spare_fits = uint64_t{e.mapped} + packet <= v->geometry.last_block;
      bool names_packet = e.original == kSparingFree || e.original == kSparingFailed ||
                          (e.original < p->length && e.original % packet == 0);
      if (!spare_fits || !names_packet) {
        DiagPrintf(v->space.trace, " sparing entry %u (%x -> %x) out of bounds\n", i, e.original,
                   e.mapped);
        v->space.read_only = true;
        v->content_read_only = true;
        continue;
      }
      p->sparing.push_back(e);
    }
    v->sparing_sequence = sequence + 1;
  }
  return true;
}

void CheckExcludedWriter(RewriteVolume* v, const uint8_t* entity) {
  const std::string* list = nullptr;
  if (v->udf_revision == 0x0102) list = &v->policy.exclude_udf102;
  else if (v->udf_revision == 0x0150) list = &v->policy.exclude_udf15;
  else if (v->udf_revision >= 0x0200) list = &v->policy.exclude_udf2;
  if (!list || list->empty()) return;
  std::string writer = EntityText(entity);
  size_t at = 0;
  bool first = true;
  while (at <= list->size()) {
    size_t comma = list->find(',', at);
    std::string item = list->substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if ((first && item == "*") || (!item.empty() && item.substr(0, kEntityIdLength) == writer)) {
      v->space.read_only = true;
      v->content_read_only = true;
      return;
    }
    first = false;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
}

RewriteVolume::RewriteVolume() { RecordStoreInit(&nodes); }

RewriteVolume::~RewriteVolume() {
  tree.reset();
  RecordStoreDestroy(&nodes);
}

void RewriteVolume::ReportException(uint32_t code) {
  if (space.report) space.report(code);
  else NamespaceOwner::ReportException(code);
}

bool RewriteVolume::LoadNode(NodeId node, const UDF_EXTENT& icb) {
  bool ok = ReadNodeEntry(this, node, icb);
  // A bad descriptor met by a mounted volume is told once; the mount's own reading is not.
  if (!ok && mounted && invalid_data_armed) {
    invalid_data_armed = false;
    if (notify) notify(kNoticeInvalidData);
  }
  return ok;
}

}  // namespace udf::rewrite
