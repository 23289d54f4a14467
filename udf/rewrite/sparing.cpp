// Sparing tables and the write-error recovery pass.
#include "udf/rewrite/sparing.h"

#include <algorithm>
#include <cstring>

#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/rewrite/format.h"
#include "udf/rewrite/recognize.h"

namespace udf::rewrite {

using platform::Put16;
using platform::Put32;

namespace {

constexpr const char* kSparingTableId = "*UDF Sparing Table";
constexpr uint32_t kOsClass = 5;

// Sparing Table descriptor: tag, sparing identifier (entity), reallocation table length,
// reserved, sequence number, then 8-byte map entries {original, mapped}.
namespace table_off {
constexpr size_t kIdentifier = 16;
// Offsets named kEntity are relative to the identifier, not to the descriptor. One flag byte and
// 23 text bytes end at 24, where the suffix starts, so the revision lands at descriptor byte 16 +
// 24 = 40.
constexpr size_t kEntityText = 1;      // within the identifier
constexpr size_t kEntityRevision = 24;
constexpr size_t kEntityOsClass = 26;
// Holds the number of map entries, not a byte count.
constexpr size_t kLength = 48;
constexpr size_t kSequence = 52;
constexpr size_t kEntries = 56;
}  // namespace table_off
// The encoder sizes its buffer from kSparingHeaderBytes but places entries by kEntries, so the two
// must agree.
static_assert(table_off::kEntries == kSparingHeaderBytes);

// At least 1, because callers divide and take remainders by it. A volume with no packet size is
// treated as having packets of one block.
uint32_t PacketBlocks(const SpaceVolume* v) { return std::max<uint32_t>(1, v->packet_blocks); }

void Notify(const VolumeWriters& w, uint32_t notice) {
  if (w.notify_user) w.notify_user(notice);
}

// Without a status callback no bits are set, so a background format counts as not open.
uint64_t Status1(const VolumeWriters& w) { return w.status1 ? w.status1() : 0; }

bool BgFormatOpen(const VolumeWriters& w) {
  return (Status1(w) & host::status1::BG_FORMAT_OPEN) != 0;
}

// Some block of the extent lies in the packet that begins at physical `packet`.
bool PacketMeetsExtent(SpaceVolume* v, uint32_t packet, const UDF_EXTENT& extent) {
  // Each block is translated on its own, because sparing works per packet: an extent that is
  // contiguous in the partition can have one of its packets in the spare area.
  uint32_t p = PacketBlocks(v);
  uint32_t blocks = BlocksFor(extent.Length(), std::max<uint32_t>(1, v->block_size));
  for (uint32_t i = 0; i < blocks; ++i) {
    UDF_EXTENT one = extent;
    one.block = extent.block + i;
    uint32_t physical = ExtentToPhysical(v, one);
    // The first comparison keeps the unsigned subtraction from wrapping for blocks that lie before
    // the packet.
    if (physical >= packet && physical - packet < p) return true;
  }
  return false;
}

// The shared first steps of a relocation: a fresh run in partition 0, listed as
// non-allocatable. The extent is changed only when the run is had and listed.
bool MoveToFreshRun(RewriteVolume* v, UDF_EXTENT* extent, bool absolute) {
  SpaceVolume* s = &v->space;
  Partition* p0 = FindPartition(s, 0);
  if (!p0 || extent->Length() == 0) return false;
  uint32_t block = 0;
  if (!AllocateRun(s, p0, extent->Length(), &block, nullptr, kKindUnreserved, false, true))
    return false;
  uint32_t blocks = BlocksFor(extent->Length(), std::max<uint32_t>(1, s->block_size));
  // The callback is optional; when it is set, its refusal ends the move before the extent is
  // touched.
  if (s->add_non_allocatable && !s->add_non_allocatable(block, blocks)) return false;
  // The new address is built in a copy, so every early return above leaves the caller's extent as
  // it was.
  UDF_EXTENT moved = *extent;
  moved.SetType(0);
  moved.block = block;
  moved.partition = 0;
  if (absolute) {
    // Structures addressed by physical block need the translated address, and the run may itself
    // start in a packet that has been spared.
    moved.block = SparedToPhysical(s, p0, block);
    moved.partition = kRefAbsolute;
  }
  DiagPrintf(s->trace, " Relocated %u -> %u\n", extent->block, moved.block);
  *extent = moved;
  return true;
}

}  // namespace

// ---- Translation ----

uint32_t SparedToPhysical(const SpaceVolume* v, const Partition* p, uint32_t block) {
  // Sparing replaces whole packets, so the lookup uses the first block of the packet and adds the
  // offset back. With 32-block packets and an entry 64 -> 1000, block 70 belongs to packet 64 and
  // becomes 1006.
  uint32_t packet = block - block % PacketBlocks(v);
  for (const SparingEntry& e : p->sparing) {
    if (e.original < packet) continue;
    if (e.original == packet) return e.mapped + (block - packet);
    // Entries are kept sorted by original packet, so a larger one means this packet has not been
    // spared. AddSparingEntry must preserve that order.
    break;
  }
  return PartitionToPhysical(p, block);
}

uint32_t ExtentToPhysical(SpaceVolume* v, const UDF_EXTENT& extent) {
  // A negative partition marks an absolute address, which is already physical.
  if (extent.partition < 0) return extent.block;
  Partition* p = FindPartition(v, static_cast<uint16_t>(extent.partition));
  // An unknown partition or a block past its end cannot be translated, and the block number comes
  // back unchanged rather than as an error.
  if (!p || extent.block >= p->length) return extent.block;
  return SparedToPhysical(v, p, extent.block);
}

// Inverse of SparedToPhysical, for partition 0 only. If the partition starts at 288 and 64 is
// mapped to 1000, physical 1005 gives 69 and physical 300 gives 12. A block before the partition
// comes back unchanged, and ProcessWriteErrors relies on this to tell it from a spare.
uint32_t PhysicalToPartition(SpaceVolume* v, uint32_t block) {
  Partition* p = FindPartition(v, 0);
  if (!p) return block;
  uint32_t packet_blocks = PacketBlocks(v);
  for (const SparingEntry& e : p->sparing) {
    // Free and failed entries carry a marker instead of a packet number, so their spares stand for
    // no partition block.
    if (e.original == kSparingFree || e.original == kSparingFailed) continue;
    if (block >= e.mapped && block - e.mapped < packet_blocks) return e.original + (block - e.mapped);
  }
  return block >= p->start ? block - p->start : block;
}

// Tests for one exact physical block, translating block by block so that spared packets inside the
// extent are found at their real place.
bool BlockInExtent(SpaceVolume* v, uint32_t block, const UDF_EXTENT& extent) {
  uint32_t blocks = BlocksFor(extent.Length(), std::max<uint32_t>(1, v->block_size));
  for (uint32_t i = 0; i < blocks; ++i) {
    UDF_EXTENT one = extent;
    one.block = extent.block + i;
    if (ExtentToPhysical(v, one) == block) return true;
  }
  return false;
}

// ---- Sparing table ----

void InitSparingTable(Partition* p, uint32_t spare_area_start, uint32_t packet_blocks,
                      uint32_t count) {
  // Discards any earlier entries. With a spare area at 1000, packets of 32 and a count of 3, the
  // free spares are 1000, 1032 and 1064.
  p->sparing.assign(count, SparingEntry{});
  for (uint32_t i = 0; i < count; ++i)
    p->sparing[i] = {kSparingFree, spare_area_start + i * packet_blocks};
}

// Maps the packet holding the given partition block to the next free spare. Returns false, with
// the table unchanged, if the drive maps defects itself, the packet is outside partition 0 or no
// spare is free.
bool AddSparingEntry(SpaceVolume* v, RecoveryState* r, uint32_t block) {
  if (v->hardware_defect_mapping) return false;
  uint32_t c = block - block % PacketBlocks(v);
  Partition* p = FindPartition(v, 0);
  if (!p || c >= p->length) return false;
  std::vector<SparingEntry>& t = p->sparing;
  // i becomes the sorted position for the packet and j the first free entry; t.size() means not
  // found yet. The loop stops once both are known.
  size_t i = t.size(), j = t.size();
  for (size_t k = 0; k < t.size() && (i == t.size() || j == t.size()); ++k) {
    if (i == t.size() && (t[k].original == kSparingFree || t[k].original >= c)) i = k;
    if (j == t.size() && t[k].original == kSparingFree) j = k;
  }
  if (i == t.size() || j == t.size()) {
    DiagPrintf(v->trace, " Sparing table full at %u\n", c);
    return false;
  }
  // Both spare addresses are saved first, because the branches below overwrite the entries that
  // hold them.
  uint32_t mi = t[i].mapped, mj = t[j].mapped;
  // The packet sorts right at the first free entry, so that entry is simply claimed with its own
  // spare.
  if (i == j) {
    t[i].original = c;
  } else if (t[i].original == c) {
    // The spare itself failed: the packet moves on to the next free spare, the failed spare is
    // kept out of use.
    t[i].mapped = mj;
    // The entry that was free now records the bad spare. From {32 -> 1032, 64 -> 1000, free 1064},
    // a second failure of 32 gives {32 -> 1064, 64 -> 1000, failed 1032}.
    t[j] = {kSparingFailed, mi};
    // The failed spare belongs before the free entries and after the packets in use.
    std::stable_sort(t.begin(), t.end(), [](const SparingEntry& a, const SparingEntry& b) {
      return a.original < b.original;
    });
  } else {
    // Entries from i up to j shift by one over the free slot, whose spare goes to the new packet.
    // Adding 32 to {64 -> 1000, free 1032} gives {32 -> 1032, 64 -> 1000}.
    for (size_t k = j; k > i; --k) t[k] = t[k - 1];
    t[i] = {c, mj};
  }
  DiagPrintf(v->trace, " Spared %u\n", c);
  // The change exists only in memory until WriteSparingTables runs.
  r->sparing_tables_dirty = true;
  return true;
}

std::vector<uint8_t> EncodeSparingTable(const Partition* p, uint16_t udf_revision,
                                        uint16_t descriptor_version, uint16_t tag_serial,
                                        uint32_t sequence, uint32_t location) {
  // The length field has 16 bits, so no more than 65535 entries are encoded.
  uint32_t count = static_cast<uint32_t>(std::min<size_t>(p->sparing.size(), 0xFFFF));
  std::vector<uint8_t> table(kSparingHeaderBytes + 8ull * count, 0);
  uint8_t* d = table.data();
  uint8_t* entity = d + table_off::kIdentifier;
  std::memcpy(entity + table_off::kEntityText, kSparingTableId, std::strlen(kSparingTableId));
  Put16(entity, table_off::kEntityRevision, udf_revision);
  entity[table_off::kEntityOsClass] = kOsClass;
  // The reallocation table holds exactly the entries: no padding with entries that would map
  // packet 0 to block 0.
  Put16(d, table_off::kLength, static_cast<uint16_t>(count));
  Put32(d, table_off::kSequence, sequence);
  for (uint32_t i = 0; i < count; ++i) {
    Put32(d, table_off::kEntries + 8 * i, p->sparing[i].original);
    Put32(d, table_off::kEntries + 8 * i + 4, p->sparing[i].mapped);
  }
  // The tag comes last, since a descriptor tag carries a CRC over the contents that follow it.
  MakeDescriptorTag(d, table.size(), 0, descriptor_version, tag_serial, location);
  return table;
}

bool WriteSparingTables(RewriteVolume* v, RecoveryState* r, const VolumeWriters& w) {
  SpaceVolume* s = &v->space;
  // With hardware defect mapping there are no tables to maintain, so the pending mark is dropped
  // and the call succeeds.
  if (s->hardware_defect_mapping) {
    r->sparing_tables_dirty = false;
    return true;
  }
  uint32_t block_size = std::max<uint32_t>(1, s->block_size);
  uint16_t version = v->descriptor_version;
  // A volume without a recorded descriptor version gets the one that fits its revision: 3 from
  // 2.00 on, 2 before.
  if (version == 0) version = v->udf_revision >= 0x0200 ? 3 : 2;
  // Each table is encoded before its write, which may wait: the mark goes first, so that a
  // packet spared meanwhile marks the tables again for the next flush.
  r->sparing_tables_dirty = false;
  // A volume without any table location counts as a failure, which leaves the tables marked dirty.
  bool ok = !v->sparing_tables.empty();
  for (const SparingTableRef& ref : v->sparing_tables) {
    uint32_t block = ref.extent.block;
    Partition* p = FindPartition(s, ref.partition);
    ok = p && !p->sparing.empty() && w.write_blocks;
    if (ok) {
      std::vector<uint8_t> table = EncodeSparingTable(p, v->udf_revision, version, v->tag_serial,
                                                      v->sparing_sequence, block);
      // The whole recorded extent is rewritten, with zeros after the table. The padding is added
      // after encoding, so the tag is made over the table alone. For example, 100 entries take 56
      // + 800 = 856 bytes, and a 2048-byte extent is still written in full.
      uint64_t extent_bytes = std::max<uint64_t>(ref.extent.Length(), table.size());
      uint32_t blocks = BlocksFor(static_cast<uint32_t>(extent_bytes), block_size);
      table.resize(static_cast<size_t>(blocks) * block_size, 0);
      ok = blocks <= kMaxStructureBlocks &&
           w.write_blocks(block, blocks, table.data(), kPacketVolumeStructure);
    }
    DiagPrintf(s->trace, "%x : WriteSparingTables:%d\n", block, ok ? 1 : 0);
    // The first failure ends the pass. Tables already written stay written, and the dirty mark set
    // below makes a later flush write them all again.
    if (!ok) break;
  }
  if (!ok) {
    r->sparing_tables_dirty = true;
    return false;
  }
  // All copies of one pass share a sequence number, which advances only after every one has been
  // written.
  ++v->sparing_sequence;
  return true;
}

// ---- Packets that must not be used again ----

bool FindNonAllocatable(RewriteVolume* v, NodeId* node) {
  const char16_t* path[] = {kNonAllocatableName, nullptr};
  // Loaded from the medium, so that its list holds the ranges recorded before.
  return v->tree && v->tree->NamespaceResolve(path, node) != 0 && *node != 0 &&
         v->tree->NodeReadHeader(*node, nullptr, nullptr, true) != 0;
}

// Appends the range as one recorded extent at the end of the Non-Allocatable Space file, so that
// the blocks have an owner and are not handed out. Does nothing and succeeds when the drive maps
// defects itself.
bool AddNonAllocatableRange(RewriteVolume* v, uint32_t block, uint32_t count) {
  SpaceVolume* s = &v->space;
  if (s->hardware_defect_mapping) return true;
  NodeId node = 0;
  if (count == 0 || !FindNonAllocatable(v, &node)) return false;
  UdfNamespace* tree = v->tree.get();
  FileHandle h;
  if (!tree->FileHandleOpen(node, &h)) return false;
  uint32_t block_size = std::max<uint32_t>(1, s->block_size);
  uint64_t z = h.header.total;
  uint64_t bytes = static_cast<uint64_t>(count) * block_size;
  UDF_EXTENT extent;
  // The clamp only keeps the value within the length field; a range that is really longer is
  // refused below before the file is changed.
  extent.SetLength(static_cast<uint32_t>(std::min<uint64_t>(bytes, kMaxExtentLength)));
  extent.SetType(kExtentAllocated);
  extent.block = block;
  extent.partition = 0;
  UDF_EXTENT_NODE* replaced = nullptr;
  // The file must grow first: the replacement then covers exactly the new tail, from the old
  // length z to z + bytes.
  bool ok = bytes <= kMaxExtentLength && tree->SetFileLength(&h, z + bytes) &&
            tree->FileReplaceRange(&h, z, extent, &replaced);
  ExtentChainFree(replaced);
  // The node is marked dirty only if the append worked, and a failed close turns success into
  // failure.
  if (!tree->FileHandleClose(&h, ok ? NODE_DIRTY : kKeepState)) ok = false;
  const Partition* p0 = FindPartition(s, 0);
  // Only blocks inside the partition are counted. With a length of 1000, a range of 32 starting at
  // 990 adds 10.
  if (ok && p0 && block < p0->length)
    v->non_allocatable_blocks += std::min(count, p0->length - block);
  DiagPrintf(s->trace, " Non-allocatable %u+%u:%d\n", block, count, ok ? 1 : 0);
  return ok;
}

// Compares plain ranges, without sparing, after widening the extent to packet bounds. An absolute
// extent of 30 blocks at 40 with 32-block packets ends at 70 and widens to 32..96, so packets 32
// and 64 match and 96 does not.
bool PacketInExtent(SpaceVolume* v, uint32_t packet, const UDF_EXTENT& extent) {
  uint32_t packet_blocks = PacketBlocks(v);
  uint64_t first = extent.block;
  if (extent.partition >= 0) {
    Partition* p0 = FindPartition(v, 0);
    if (p0 && extent.block < p0->length) first += p0->start;
  }
  uint64_t end = first + BlocksFor(extent.Length(), std::max<uint32_t>(1, v->block_size));
  uint64_t low = first - first % packet_blocks;
  uint64_t high = (end + packet_blocks - 1) / packet_blocks * packet_blocks;
  return low <= packet && packet < high;
}

bool IsReservedPacket(RewriteVolume* v, uint32_t packet) {
  SpaceVolume* s = &v->space;
  const MediaGeometry& g = v->geometry;
  uint32_t last = g.last_block;
  auto one = [](uint64_t block) {
    UDF_EXTENT e;
    e.block = static_cast<uint32_t>(block);
    // A length of one byte, which still occupies one block.
    e.SetLength(1);
    e.partition = kRefAbsolute;
    return e;
  };
  std::vector<UDF_EXTENT> extents = {one(static_cast<uint64_t>(g.session_start) + 256), one(512)};
  // The size checks keep the subtractions from wrapping on very small media.
  if (last >= 1) extents.push_back(one(last - 1ull));
  if (last >= 257) extents.push_back(one(last - 257ull));
  for (const UDF_EXTENT* e : {&v->integrity, &v->main_vds, &v->reserve_vds, &v->space_bitmap})
    extents.push_back(*e);
  if (v->usd_known) extents.push_back(one(v->usd_block));
  for (const SparingTableRef& t : v->sparing_tables) extents.push_back(t.extent);
  for (const UDF_EXTENT& e : extents)
    if (e.Length() != 0 && PacketInExtent(s, packet, e)) return true;
  if (Partition* p0 = FindPartition(s, 0)) {
    // Spares that are free or in use must stay available to the sparing table; one already marked
    // failed is not protected.
    for (const SparingEntry& e : p0->sparing)
      if (e.mapped == packet && e.original != kSparingFailed) return true;
  }
  return false;
}

namespace {

// The extents the Non-Allocatable Space file's entry lists on the medium.
UDF_EXTENT_NODE* ReadNonAllocatableExtents(RewriteVolume* v) {
  // The caller owns the returned chain. Null stands for any failure as well as for a file that
  // lists no extents.
  NodeId node = 0;
  UDF_EXTENT icb;
  uint32_t depth = 0;
  uint8_t kind = 0;
  if (!FindNonAllocatable(v, &node) || !v->tree->NodeGetIcb(node, &icb, &depth, &kind))
    return nullptr;
  uint32_t size = v->geometry.block_size;
  auto read = [v](const UDF_EXTENT& where, uint8_t* buffer) {
    // Only addresses inside a known partition are accepted, and the read goes through the sparing
    // table in case the entry's packet was moved.
    if (where.partition < 0) return false;
    Partition* p = FindPartition(&v->space, static_cast<uint16_t>(where.partition));
    return p && where.block < p->length &&
           v->source->Read(SparedToPhysical(&v->space, p, where.block), 1, buffer);
  };
  std::vector<uint8_t> entry(size);
  if (!read(icb, entry.data())) return nullptr;
  TagCheck check;
  // The tag records the block relative to its partition, so it is checked against that number and
  // not the physical address.
  check.expected_location = icb.block;
  FileEntryLayout layout;
  // An embedded file keeps its data in the entry itself and therefore has no extents to return.
  if (!ParseFileEntry(entry.data(), size, check, &layout) || layout.AdType() == kAdTypeEmbedded)
    return nullptr;
  UDF_EXTENT_NODE* chain = nullptr;
  if (!ParseAllocationDescriptors(entry.data() + layout.ad_offset, layout.ad_length,
                                  layout.AdType(), icb.partition, &chain))
    return nullptr;
  if (!ResolveAllocationChain(&chain, layout.AdType(), icb.partition, size, read)) {
    ExtentChainFree(chain);
    return nullptr;
  }
  return chain;
}

}  // namespace

// Passes the recorded non-allocatable ranges on to the medium's own defect list. This is best
// effort: only a missing medium returns false, and an unreadable old volume simply yields no
// defects.
bool SyncDefectsAtMount(RewriteVolume* v, FormatMedium* medium) {
  if (!medium) return false;
  if (medium->HasHardwareDefectMapping() || v->abort_requested || !v->source) return true;
  // The volume as it is on the medium; the caller's volume is left as it was.
  RewriteVolume old;
  old.source = v->source;
  old.space.trace = v->space.trace;
  old.policy.mount_any_version = 1;
  bool accepted = false;
  Recognize(&old, &accepted);
  // The tag serial is the one value taken over into the caller's volume.
  if (old.tag_serial) v->tag_serial = old.tag_serial;
  Partition* p0 = FindPartition(&old.space, 0);
  if (!old.tree || !p0) return true;
  UDF_EXTENT_NODE* chain = ReadNonAllocatableExtents(&old);
  uint32_t packet_blocks = PacketBlocks(&old.space);
  uint32_t block_size = std::max<uint32_t>(1, old.space.block_size);
  for (UDF_EXTENT_NODE* n = chain; n && !v->abort_requested; n = n->next) {
    const UDF_EXTENT& e = n->extent;
    if (e.partition < 0 || e.block >= p0->length) continue;
    uint64_t first = static_cast<uint64_t>(p0->start) + e.block;
    uint64_t end = first + BlocksFor(e.Length(), block_size);
    // Marking is per packet, starting at the packet that holds the first block. With the partition
    // at 288 and 10 blocks listed at 40, first is 328 and end is 338, so only packet 320 is
    // visited.
    for (uint64_t packet = first - first % packet_blocks; packet < end; packet += packet_blocks) {
      if (IsReservedPacket(&old, static_cast<uint32_t>(packet))) continue;
      DiagPrintf(v->space.trace, " Defect at %u\n", static_cast<uint32_t>(packet));
      medium->MarkDefect(static_cast<uint32_t>(packet));
    }
  }
  ExtentChainFree(chain);
  return true;
}

// ---- Recovery ----

bool RelocateVds(RewriteVolume* v, const VolumeWriters& w, UDF_EXTENT* extent) {
  // The extent is normally a field of the volume itself, so it already names the new place when
  // the descriptors are written.
  if (!MoveToFreshRun(v, extent, true)) return false;
  return w.write_vds && w.write_vds(*extent, v->space.bg_format_dirty);
}

bool RelocateIntegrity(RewriteVolume* v, const VolumeWriters& w, UDF_EXTENT* extent) {
  if (!MoveToFreshRun(v, extent, true)) return false;
  // The integrity sequence is written before the volume descriptors, because both descriptor
  // sequences record its location and must then point at the new one.
  return w.write_lvis && w.write_vds && w.write_lvis(*extent, v->lvid_state) &&
         w.write_vds(v->main_vds, false) && w.write_vds(v->reserve_vds, false);
}

bool RelocateSpaceBitmap(RewriteVolume* v, const VolumeWriters& w, UDF_EXTENT* extent) {
  // The bitmap stays addressed relative to the partition, unlike the other two structures, and
  // both descriptor sequences are rewritten afterwards to record its new place.
  if (!MoveToFreshRun(v, extent, false)) return false;
  return w.write_sbd && w.write_vds && w.write_sbd(*extent) &&
         w.write_vds(v->main_vds, false) && w.write_vds(v->reserve_vds, false);
}

// Drains the failed packets, giving each a new home or turning the volume read-only when none can
// be had. Once read-only, the remaining packets are still taken and released, but no further move
// is tried.
void ProcessWriteErrors(RewriteVolume* v, RecoveryState* r, FailedPackets* packets,
                        const VolumeWriters& w) {
  if (!r->write_failed) return;
  // Cleared before the work, so that a mark set while this pass writes is not lost.
  r->write_failed = false;
  SpaceVolume* s = &v->space;
  uint32_t n = s->media_blocks;
  uint32_t packet_blocks = PacketBlocks(s);
  bool vds_moved = false;
  FailedPacket f;
  while (packets->NextFailed(&f)) {
    uint32_t c = PhysicalToPartition(s, f.block);
    Partition* p0 = FindPartition(s, 0);
    // A packet before the partition (and not a spare) has no partition block to spare.
    bool inside = p0 && (f.block >= p0->start || c != f.block);
    const uint32_t partition_kinds = kPacketFileEntry | kPacketFileData | kPacketVolumeStructure;
    if (!s->read_only && inside && (f.kinds & partition_kinds)) {
      // The packet still holds live blocks of its files or of the structures inside the
      // partition (file set, space bitmap): it moves to a spare packet. It is not listed as
      // non-allocatable, which would give its blocks a second owner.
      if (!AddSparingEntry(s, r, c)) {
        s->read_only = true;
        Notify(w, kNoticeWriteFailure);
      } else {
        // Translating again after the new entry was added yields the fresh spare, which becomes
        // the packet's destination.
        packets->Move(f, SparedToPhysical(s, p0, c - c % packet_blocks));
      }
    } else if (!s->read_only && (f.kinds & (kPacketFileEntry | kPacketFileData))) {
      // File contents outside the partition cannot be spared, so the volume stops accepting
      // writes.
      s->read_only = true;
      Notify(w, kNoticeWriteFailure);
    }
    // Structures outside the partition move to fresh blocks.
    if (!s->read_only && ((f.kinds & kPacketAnchorOrIntegrity) ||
                          (!inside && (f.kinds & kPacketVolumeStructure)))) {
      bool moved = true;
      if (PacketMeetsExtent(s, f.block, v->main_vds)) {
        moved = RelocateVds(v, w, &v->main_vds);
        // Noted so that the anchors, which point at both descriptor sequences, are rewritten once
        // after the loop.
        vds_moved = true;
      } else if (PacketMeetsExtent(s, f.block, v->reserve_vds)) {
        moved = RelocateVds(v, w, &v->reserve_vds);
        vds_moved = true;
      } else if (PacketMeetsExtent(s, f.block, v->integrity)) {
        moved = RelocateIntegrity(v, w, &v->integrity);
      } else if (v->space_bitmap.Length() != 0 &&
                 PacketMeetsExtent(s, f.block, v->space_bitmap)) {
        moved = RelocateSpaceBitmap(v, w, &v->space_bitmap);
      } else {
        // Anchors need not begin a packet: the packet that holds one counts.
        const uint64_t anchors[] = {256, 512, n >= 257 ? n - 257ull : ~0ull,
                                    n >= 1 ? n - 1ull : ~0ull};
        for (uint64_t a : anchors) {
          if (a >= f.block && a - f.block < packet_blocks) {
            if (r->anchor_count > 0) --r->anchor_count;
            // Fewer than two remaining anchors are not enough to keep writing.
            if (r->anchor_count < 2) {
              s->read_only = true;
              Notify(w, kNoticeWriteFailure);
            }
            break;
          }
        }
      }
      if (!moved) s->read_only = true;
    }
    // Reached on every path, so each packet taken from the queue is released exactly once per
    // turn.
    packets->Release(f);
  }
  if (vds_moved && !s->read_only && w.write_avdp) {
    bool open = BgFormatOpen(w);
    // While a background format is open only the anchors at 256 and 512 are written, hence two;
    // otherwise two more go near the end. With 1000 blocks those are 743 and 999.
    r->anchor_count = open ? 2 : 4;
    w.write_avdp(256, 2);
    w.write_avdp(512, 2);
    if (!open && n >= 257) {
      w.write_avdp(n - 257, 2);
      w.write_avdp(n - 1, 2);
    }
  }
  // Also taken when the volume was already read-only before the pass, since nothing was moved
  // then.
  if (s->read_only) {
    // The failed packets the pass could not place are given up.
    v->io_state.writes_lost = true;
    if (s->report) s->report(kOpResultMediaDamaged);
  }
}

}  // namespace udf::rewrite
