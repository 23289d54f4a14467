// Media initialisation: the layout plan and the writing of a new volume.
#include "udf/rewrite/format.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/status_bits.h"
#include "runtime/timeconv.h"
#include "udf/rewrite/limits.h"

namespace udf::rewrite {

namespace {

uint32_t EndOf(const UDF_EXTENT& e, uint32_t block_size) {
  return e.block + BlocksFor(e.Length(), block_size);
}

// `unit` must not be zero. The sum is formed in 64 bits and only the result is cut to 32.
// RoundUp(33, 32) is (33 + 31) / 32 * 32 = 64, and a value already on a multiple stays as it is.
uint32_t RoundUp(uint64_t value, uint32_t unit) {
  return static_cast<uint32_t>((value + unit - 1) / unit * unit);
}

// Planning works in absolute block numbers, hence kRefAbsolute; CreatePartition later rewrites the
// entries that fall inside the partition. The callers test the result for null, and own the node
// until a list takes it.
UDF_EXTENT_NODE* NewEntry(uint32_t block, uint32_t bytes, uint32_t type = 0) {
  UDF_EXTENT e;
  e.block = block;
  e.SetLength(bytes);
  e.SetType(type);
  e.partition = kRefAbsolute;
  return ExtentNodeNew(e);
}

// The format's working set: the geometry it read, the plan, and the hooks it writes through.
struct Layout {
  RewriteVolume* v;
  FormatMedium* medium;
  const FormatWriters* w;
  FormatState* state;
  RecoveryState* recovery;
  uint32_t block_size;   // B
  uint32_t packet;       // P
  uint32_t packet_bytes;
  uint32_t n;            // blocks of the medium
  uint64_t status1;
  bool bg_open;
  bool hardware_mapping;
  // Stays 0 when the drive maps defects itself, which makes CreatePartition skip the sparing
  // table.
  uint32_t sparing_entries = 0;
  uint32_t partition_limit = 0xFFFFFFFFu;  // the partition ends at or below this block
  // Owned here and kept in ascending block order, which the placement functions rely on. The
  // entries are absolute until CreatePartition; after it the list holds just the taken extents
  // inside the partition, relative to its start.
  UDF_EXTENT_NODE* list = nullptr;

  ~Layout() { ExtentChainFree(list); }
  bool Aborted() const { return v->abort_requested; }
  // Returns bytes, not a number of packets: with 2048-byte blocks and 32-block packets, a request
  // for 1 byte gives 65536.
  uint32_t Packets(uint64_t bytes) const { return RoundUp(bytes, packet_bytes); }
};

// Sets aside the whole packet around an anchor, so that no other extent shares a packet write with
// it. With 32-block packets and n = 4010, anchor 4009 gives start 4000, and the length is clipped
// to the 10 blocks left on the medium. An anchor beyond the medium is skipped.
void AddAnchorExtent(Layout* l, uint32_t anchor) {
  if (anchor >= l->n) return;
  uint32_t start = anchor - anchor % l->packet;
  uint64_t bytes = std::min<uint64_t>(l->packet_bytes,
                                      static_cast<uint64_t>(l->n - start) * l->block_size);
  UDF_EXTENT_NODE* node = NewEntry(start, static_cast<uint32_t>(bytes));
  // A refusal means that an extent already in the list reaches into this packet; the node still
  // belongs to the caller then and is freed here.
  if (node && !InsertExtent(&l->list, node, l->block_size)) ExtentChainFree(node);
}

// Runs before the sequences are placed, so that they go around the defective packets, the spare
// area and the sparing tables. With defect mapping in the drive there is nothing to plan.
bool PlanDefectsAndSparing(Layout* l) {
  if (l->hardware_mapping) return true;
  RewriteVolume* v = l->v;
  l->sparing_entries = kSparingEntries;
  using namespace host::status1;
  // Verification is left out when either background format bit is set, even if the state asks for
  // it.
  if (l->state->verify_at_format && !(l->status1 & (BACKGROUNDFORMATTABLE | BG_FORMAT_OPEN)) &&
      !l->medium->VerifyMedia()) {
    l->state->last_error = kOpResultMediaDamaged;
    v->ReportException(kOpResultMediaDamaged);
    return false;
  }
  // Unusable frames: a packet write covers every block of its packet, so a packet with any
  // defective block is kept out of use whole.
  uint32_t block = 0, start = 0, mask = 0;
  while (block < l->n && l->medium->NextDefect(block, &start, &mask)) {
    // A defect reported before the place asked for would make the scan go back and never end, so
    // it stops the loop.
    if (start < block) break;
    if (mask != 0) {
      uint32_t packet_start = start - start % l->packet;
      UDF_EXTENT_NODE* node = NewEntry(packet_start, l->packet_bytes, kExtentAllocated);
      if (!node) return false;
      DiagPrintf(v->space.trace, " %u+%u: Unusable frame\n", packet_start, l->packet);
      if (!InsertExtent(&l->list, node, l->block_size)) ExtentChainFree(node);
      ++l->state->unusable_frames;
    }
    // start + 1 would wrap to 0 here and begin the scan again.
    if (start == 0xFFFFFFFFu) break;
    block = start + 1;
  }
  UDF_EXTENT_NODE* spare = NewEntry(0, l->Packets(static_cast<uint64_t>(kSpareAreaPackets) *
                                                  l->packet_bytes));
  if (!spare) return false;
  // PlaceExtent cannot refuse: from here on the list owns the node, and its chosen block can be
  // read from it.
  PlaceExtent(v, l->medium, &l->list, spare);
  // Spare packets beyond the medium's end could never take a packet: no room for the volume.
  if (EndOf(spare->extent, l->block_size) > l->n) return false;
  l->state->spare_area = spare->extent;
  l->state->spare_area.SetType(0);
  v->sparing_tables.clear();
  // Each copy takes a packet of its own, though the reference records only kSparingTableBytes as
  // its length. The table is addressed by absolute block; the partition number 0 is the one
  // CreatePartition adds.
  for (uint32_t i = 0; i < kSparingTableCopies; ++i) {
    UDF_EXTENT_NODE* table = NewEntry(0, l->packet_bytes);
    if (!table) return false;
    PlaceExtent(v, l->medium, &l->list, table);
    SparingTableRef ref;
    ref.extent.block = table->extent.block;
    ref.extent.SetLength(kSparingTableBytes);
    ref.extent.partition = kRefAbsolute;
    ref.partition = 0;
    v->sparing_tables.push_back(ref);
  }
  return true;
}

// Takes the first gap that fits, in whole packets. `out` receives a copy, so it keeps its absolute
// block number when CreatePartition rewrites or frees the list entry.
bool PlaceSequence(Layout* l, UDF_EXTENT* out) {
  UDF_EXTENT_NODE* node = NewEntry(0, l->Packets(kSequenceBytes));
  if (!node) return false;
  PlaceExtent(l->v, l->medium, &l->list, node);
  *out = node->extent;
  out->SetType(0);
  return true;
}

// The reserve sequence of a medium whose drive manages its defects goes to the end of the
// volume, right before the packet of the anchor at N - 257, far from the main one: a damaged
// stretch of the medium then takes at most one of them, and readers that judge the volume's
// extent from the structures it records find the volume reaching its last anchors. The
// partition ends before it. While the drive still formats in the background (the outer anchors
// wait for its end too), or where it does not fit there, it is placed as the main one.
bool PlaceReserveSequence(Layout* l, UDF_EXTENT* out) {
  uint32_t blocks = l->Packets(kSequenceBytes) / l->block_size;
  // The test for fewer than 257 blocks also keeps the subtraction below from wrapping.
  if (!l->hardware_mapping || l->bg_open || l->n < 257) return PlaceSequence(l, out);
  uint32_t anchor_packet = (l->n - 257) - (l->n - 257) % l->packet;
  // Keeps the sequence from starting below block 1024. Example: n = 4000 with 16-block packets
  // puts the anchor at 3743 and its packet at 3728; a 16-block sequence then starts at 3712, which
  // becomes the partition limit.
  if (anchor_packet < 1024 + blocks) return PlaceSequence(l, out);
  UDF_EXTENT_NODE* node = NewEntry(anchor_packet - blocks, blocks * l->block_size);
  if (!node) return false;
  if (!InsertExtent(&l->list, node, l->block_size)) {
    ExtentChainFree(node);
    return PlaceSequence(l, out);
  }
  l->partition_limit = node->extent.block;
  *out = node->extent;
  out->SetType(0);
  return true;
}

// Makes partition 0 from the space between the fixed structures at both ends, then turns the plan
// into its free-space bitmap. All extents that need absolute places must be in the list before
// this call; later ones come from AllocateOne.
bool CreatePartition(Layout* l) {
  RewriteVolume* v = l->v;
  SpaceVolume* s = &v->space;
  uint32_t a = FindPartitionStart(l->list, l->block_size, l->packet);
  // Leaves room for a packet below the anchor at n - 257, and makes sure that the subtractions
  // below cannot wrap.
  if (static_cast<uint64_t>(a) + 257 + l->packet > l->n) return false;  // no room
  uint32_t limit = std::min(l->n - 257, l->partition_limit);
  if (static_cast<uint64_t>(a) + l->packet > limit) return false;
  // Only whole packets count. With n = 4000, 32-block packets, a = 544 and no lower limit: (3743 -
  // 544) / 32 = 99 packets, so m = 3168 and the partition ends at 3712, where the anchor's packet
  // begins.
  uint32_t m = (limit - a) / l->packet * l->packet;
  if (m == 0 || !AddPartition(s, 0, a, m)) return false;
  Partition* p = FindPartition(s, 0);
  uint64_t end = static_cast<uint64_t>(a) + m;
  // Only the entries inside the partition stay, made partition-relative and allocated.
  UDF_EXTENT_NODE* kept = nullptr;
  // Appending through `tail` keeps the ascending order of the list.
  UDF_EXTENT_NODE** tail = &kept;
  while (l->list) {
    UDF_EXTENT_NODE* node = l->list;
    l->list = node->next;
    node->next = nullptr;
    UDF_EXTENT& e = node->extent;
    if (e.block < a || e.block >= end) {
      ExtentChainFree(node);
      continue;
    }
    // An entry that runs past the partition's end is cut there. With a = 544, an entry at absolute
    // block 1000 becomes block 456 of the partition.
    uint64_t stop = std::min<uint64_t>(EndOf(e, l->block_size), end);
    e.SetLength(static_cast<uint32_t>((stop - e.block) * l->block_size));
    e.block -= a;
    e.partition = 0;
    e.SetType(kExtentAllocated);
    *tail = node;
    tail = &node->next;
  }
  l->list = kept;
  if (l->Aborted()) return false;
  // One word covers 32 blocks. This has to follow the loop above, because positions in the
  // partition are compared with the list.
  for (uint32_t pos = 0; pos < m; pos += 32)
    BitmapSetWord(p, pos, BuildFreeWord(p, pos, l->list, l->block_size));
  if (l->Aborted()) return false;
  // The spare area was copied into the state before the list was rewritten, so its block is still
  // absolute here.
  if (l->sparing_entries != 0)
    InitSparingTable(p, l->state->spare_area.block, l->packet, l->sparing_entries);
  return true;
}

// Needs the partition and its bitmap from CreatePartition. `extent` is written only on success and
// then has the length asked for.
bool AllocateOne(Layout* l, uint32_t bytes, UDF_EXTENT* extent) {
  SpaceVolume* s = &l->v->space;
  Partition* p = FindPartition(s, 0);
  uint32_t block = 0;
  if (!p || !AllocateRun(s, p, bytes, &block, nullptr, kKindUnreserved, false, true))
    return false;
  extent->block = block;
  extent->SetLength(bytes);
  extent->SetType(0);
  extent->partition = 0;
  return true;
}

bool AllocateFileSetExtents(Layout* l) {
  RewriteVolume* v = l->v;
  UDF_EXTENT one;
  one.SetLength(l->block_size);
  one.partition = 0;
  // The stream directory's extent gets a length and partition here but no allocated block; the
  // file set and the root are allocated below.
  v->file_set = v->root_icb = v->stream_icb = one;
  UDF_EXTENT nas = one;
  if (!l->hardware_mapping && !AllocateOne(l, l->block_size, &nas)) return false;
  l->state->has_non_allocatable = !l->hardware_mapping;
  l->state->non_allocatable_icb = nas;
  return AllocateOne(l, l->block_size, &v->file_set) &&
         AllocateOne(l, l->block_size, &v->root_icb);
}

}  // namespace

// ---- Placement ----

bool InsertExtent(UDF_EXTENT_NODE** list, UDF_EXTENT_NODE* node, uint32_t block_size) {
  // Refuses the node when an entry that starts before it reaches into it: an entry at 256 of 32
  // blocks ends at 288 and keeps out a node at 270. On false the node is not linked and the caller
  // must free it.
  UDF_EXTENT_NODE** at = list;
  while (*at && (*at)->extent.block < node->extent.block) {
    if (EndOf((*at)->extent, block_size) > node->extent.block) return false;
    at = &(*at)->next;
  }
  node->next = *at;
  *at = node;
  return true;
}

// First fit in packet steps. Before searching, it takes in the defects of the stretch that the
// background format has covered since the last call, so that the new extent is not put on one of
// them.
void PlaceExtent(RewriteVolume* v, FormatMedium* medium, UDF_EXTENT_NODE** list,
                 UDF_EXTENT_NODE* node) {
  SpaceVolume* s = &v->space;
  uint32_t block_size = std::max<uint32_t>(1, s->block_size);
  uint32_t packet = std::max<uint32_t>(1, s->packet_blocks);
  uint32_t range_start = medium->FormatRangeStart();
  if (s->formatted_up_to != kFullyFormatted && range_start > s->formatted_up_to) {
    uint32_t block = s->formatted_up_to, start = 0, mask = 0;
    while (block < range_start && medium->NextDefect(block, &start, &mask) &&
           start < range_start && start >= block) {
      if (mask != 0) {
        // The set bits of the mask count as blocks and are rounded up to whole packets: 3 bits
        // with 2048-byte blocks and 32-block packets are 6144 bytes, which become 65536.
        uint32_t bytes = RoundUp(static_cast<uint64_t>(BitCount(mask)) * block_size,
                                 block_size * packet);
        UDF_EXTENT_NODE* defect = NewEntry(start - start % packet, bytes);
        if (defect && !InsertExtent(list, defect, block_size)) ExtentChainFree(defect);
      }
      block = start + 1;
    }
    // Moving the mark on keeps this stretch from being scanned twice. The dirty flag is read by
    // LayOutVolume, which passes it to the volume descriptor writer.
    s->formatted_up_to = range_start;
    s->bg_format_dirty = true;
  }
  uint32_t need = BlocksFor(node->extent.Length(), block_size);
  uint64_t c = 0;
  UDF_EXTENT_NODE** at = list;
  // Stops at the first entry that leaves `need` blocks free after c. With 32-block packets and
  // entries at 0 and 256, each one packet long, a need of 32 is placed at 32, while a need of 256
  // moves on to 288.
  while (*at && (*at)->extent.block < c + need) {
    c = std::max<uint64_t>(c, EndOf((*at)->extent, block_size));
    c = (c + packet - 1) / packet * packet;
    at = &(*at)->next;
  }
  node->extent.block = static_cast<uint32_t>(c);
  node->next = *at;
  *at = node;
}

// Looks from block 512 upward for the end of the taken extents, and relies on the list being
// sorted. A gap of up to one packet is passed over, a larger one ends the search. With 32-block
// packets and extents of one packet at 512, 576 and 700, the candidate goes 544, then 608, and
// stops there since 700 is above 640.
uint32_t FindPartitionStart(const UDF_EXTENT_NODE* list, uint32_t block_size,
                            uint32_t packet_blocks) {
  uint32_t packet = std::max<uint32_t>(1, packet_blocks);
  uint64_t candidate = 512;
  for (const UDF_EXTENT_NODE* n = list; n; n = n->next) {
    if (n->extent.block < candidate) continue;
    if (n->extent.block > candidate + packet) break;
    uint64_t end = EndOf(n->extent, block_size);
    candidate = (end + packet - 1) / packet * packet;
  }
  return static_cast<uint32_t>(candidate);
}

// ---- Writing ----

bool Write9660(RewriteVolume* v, const VolumeWriters& w) {
  uint32_t block_size = v->space.block_size;
  uint32_t start = v->geometry.session_start;
  // Bytes 0 to 6 of a block are filled below, so a smaller block cannot hold a descriptor.
  if (!w.write_blocks || block_size < 7) return false;
  bool ok = w.write_blocks(start, 16, nullptr, kPacketVolumeStructure);
  // The middle identifier tells readers which edition of the volume structure follows: NSR02 below
  // UDF 2.00, NSR03 from there on.
  const char* ids[] = {"BEA01", v->udf_revision < 0x0200 ? "NSR02" : "NSR03", "TEA01"};
  std::vector<uint8_t> block(block_size);
  for (uint32_t i = 0; i < 3 && ok; ++i) {
    std::fill(block.begin(), block.end(), 0);
    std::memcpy(block.data() + 1, ids[i], 5);
    block[6] = 1;
    ok = w.write_blocks(start + 16 + i, 1, block.data(), kPacketVolumeStructure);
  }
  DiagPrintf(v->space.trace, "%u+19 : Write9660:%d\n", start, ok ? 1 : 0);
  return ok;
}

namespace {

// The anchors of whatever volume was there go first: until the new anchors are written, no
// anchor leads to a half-written sequence.
bool EraseOldAnchors(Layout* l) {
  const VolumeWriters& w = l->w->volume;
  // Places that do not exist on a small medium become ~0, which the range check below skips. A
  // session starting at 0 names block 256 twice, which only writes it again.
  const uint64_t places[] = {static_cast<uint64_t>(l->v->geometry.session_start) + 256, 256, 512,
                             l->n >= 257 ? l->n - 257ull : ~0ull, l->n >= 1 ? l->n - 1ull : ~0ull};
  for (uint64_t block : places) {
    if (block >= l->n) continue;
    if (!w.write_blocks(static_cast<uint32_t>(block), 1, nullptr, kPacketAnchorOrIntegrity))
      return false;
  }
  return true;
}

bool AllocateSpaceBitmapExtent(Layout* l) {
  RewriteVolume* v = l->v;
  // 24 bytes of descriptor header and one bit per block. The partition starts at 512 or later and
  // ends by n - 257, so n - 250 bits cover it. For n = 4000: 24 + 468 = 492 bytes, one 2048-byte
  // block.
  uint64_t bytes = 24 + (l->n > 250 ? (l->n - 250ull) / 8 : 0);
  if (!AllocateOne(l, RoundUp(bytes, l->block_size), &v->space_bitmap)) return false;
  v->space.highest_used_block = 0;
  return true;
}

bool CreateRootNode(Layout* l, const char16_t* label) {
  RewriteVolume* v = l->v;
  if (l->Aborted()) return false;
  uint32_t t = l->state->recording_time;
  if (!v->tree->NamespaceCreateRoot(label ? label : u"", NODE_LOADED, v->root_icb, t))
    return false;
  ++v->lvid_dirs;
  return true;
}

// Gives the defective packets, spare area and sparing tables inside the partition to a hidden
// system file, so that they have an owner in the name tree. Needs the root node, and the list as
// CreatePartition left it.
bool CreateNonAllocatableSpace(Layout* l) {
  if (l->hardware_mapping) return true;
  RewriteVolume* v = l->v;
  uint32_t t = l->state->recording_time;
  NodeId node = 0;
  bool failure = false;
  uint64_t unique_id = v->next_unique_id++;
  if (!v->tree->NamespaceCreateChild(v->tree->NamespaceRoot(), kNonAllocatableName, kNodeFile,
                                     kAttrHidden | kAttrSystem, t, t, 0, unique_id,
                                     l->state->non_allocatable_icb, nullptr, &node, &failure))
    return false;
  l->state->non_allocatable = node;
  if (l->Aborted()) return false;
  uint64_t size = 0;
  // The file size is the sum of all its extents: two packets of 65536 bytes make 131072.
  for (const UDF_EXTENT_NODE* n = l->list; n; n = n->next) size += n->extent.Length();
  if (!v->tree->SetNodeStateAndExtents(node, l->list, NODE_LOADED) ||
      !v->tree->SetNodeInfo(node, 0xFF, 0, nullptr, nullptr, &size, nullptr, nullptr, false))
    return false;
  ++v->lvid_files;
  return true;
}

bool WriteNonAllocatableEntry(Layout* l) {
  if (l->hardware_mapping) return true;
  SpaceVolume* s = &l->v->space;
  Partition* p = FindPartition(s, 0);
  // The entry is written under a reservation of one block, given back once the write has
  // succeeded.
  if (!p || !ReserveBlocks(s, p, 1, false)) return false;
  if (!l->w->write_fe || !l->w->write_fe(l->state->non_allocatable)) return false;
  Unreserve(s, p, 1);
  return true;
}

bool WriteAnchors(Layout* l) {
  const VolumeWriters& w = l->w->volume;
  if (!w.write_avdp) return false;
  if (!w.write_avdp(256, kAnchorAtFormat) || !w.write_avdp(512, kAnchorAtFormat)) return false;
  // A background format still running reaches the end of the medium later; the outer anchors
  // are written when it has closed.
  if (l->bg_open) {
    l->recovery->anchor_count = 2;
    return true;
  }
  l->recovery->anchor_count = 4;
  return w.write_avdp(l->n - 257, kAnchorAtFormat) && w.write_avdp(l->n - 1, kAnchorAtFormat);
}

bool LayOutVolume(Layout* l, const char16_t* label) {
  RewriteVolume* v = l->v;
  v->lvid_files = 0;
  v->lvid_dirs = 0;
  // The step runs first and the abort flag is read after it, so an abort request fails even a step
  // that succeeded.
  auto step = [l](bool ok) { return ok && !l->Aborted(); };
  if (l->Aborted()) return false;
  // Planning.
  AddAnchorExtent(l, 256);
  AddAnchorExtent(l, 512);
  UDF_EXTENT_NODE* reserved = NewEntry(0, l->Packets(static_cast<uint64_t>(kReservedStartBlocks) *
                                                     l->block_size));
  if (!reserved) return false;
  if (!InsertExtent(&l->list, reserved, l->block_size)) ExtentChainFree(reserved);
  if (l->n >= 257) AddAnchorExtent(l, l->n - 257);
  AddAnchorExtent(l, l->n - 1);
  if (!step(PlanDefectsAndSparing(l))) return false;
  if (!step(PlaceSequence(l, &v->main_vds))) return false;
  if (!step(PlaceReserveSequence(l, &v->reserve_vds))) return false;
  if (!step(PlaceSequence(l, &v->integrity))) return false;
  if (!step(CreatePartition(l))) return false;
  if (!step(AllocateFileSetExtents(l))) return false;
  if (!step(AllocateSpaceBitmapExtent(l))) return false;
  if (!step(CreateRootNode(l, label))) return false;
  if (!step(CreateNonAllocatableSpace(l))) return false;
  // Writing, anchors last.
  const FormatWriters& w = *l->w;
  // None of the writers in `w` is called before this step; everything above only plans and fills
  // the structures in memory.
  if (!step(EraseOldAnchors(l))) return false;
  if (!step(Write9660(v, w.volume))) return false;
  if (!step(WriteNonAllocatableEntry(l))) return false;
  if (!step(w.write_fe && w.write_fe(v->tree->NamespaceRoot()))) return false;
  if (!step(w.volume.write_fsds && w.volume.write_fsds(v->file_set))) return false;
  if (!step(w.volume.write_sbd && w.volume.write_sbd(v->space_bitmap))) return false;
  if (!step(w.volume.write_lvis && w.volume.write_lvis(v->integrity, kIntegrityClose)))
    return false;
  // Read only now, because any PlaceExtent call during planning may have set it.
  bool fast_format = v->space.bg_format_dirty;
  if (!step(w.volume.write_vds && w.volume.write_vds(v->main_vds, fast_format) &&
            w.volume.write_vds(v->reserve_vds, fast_format)))
    return false;
  if (!step(l->hardware_mapping || WriteSparingTables(v, l->recovery, w.volume))) return false;
  if (!step(WriteAnchors(l))) return false;
  l->state->progress_done = l->state->progress_total;
  l->state->formatted = true;
  return true;
}

}  // namespace

bool FormatVolume(RewriteVolume* v, FormatMedium* medium, const FormatWriters& w,
                  FormatState* state, RecoveryState* recovery, const char16_t* label) {
  if (!medium) return false;
  if (!v->tree) v->tree = std::make_unique<UdfNamespace>(v, &v->nodes, kRewritePolicy);
  SpaceVolume* s = &v->space;
  const MediaGeometry& g = v->geometry;
  // A packet size of zero would divide by zero in the layout. last_block serves as the number of
  // blocks: the layout puts its last anchor at last_block - 1.
  if (g.block_size < 512 || g.packet_blocks == 0 || g.last_block < kSmallestVolumeBlocks) return false;
  s->block_size = g.block_size;
  s->packet_blocks = g.packet_blocks;
  s->media_blocks = g.last_block;
  if (!v->tree->NamespaceClear(g.block_size)) return false;
  if (v->abort_requested) return false;
  if (!medium->IsWritable()) {
    v->ReportException(kOpResultWriteProtected);
    return false;
  }
  // The values follow the member order of Layout, so a member added there must be added here at
  // the same place. bg_open starts false and is set from the status bits below.
  Layout l{v,
           medium,
           &w,
           state,
           recovery,
           g.block_size,
           g.packet_blocks,
           g.block_size * g.packet_blocks,
           g.last_block,
           medium->Status1(),
           false,
           medium->HasHardwareDefectMapping()};
  l.bg_open = (l.status1 & host::status1::BG_FORMAT_OPEN) != 0;
  s->hardware_defect_mapping = l.hardware_mapping;
  // A hook that is already set is kept. The lambda holds `v` itself, so the volume must outlive
  // its use.
  if (!s->add_non_allocatable)
    s->add_non_allocatable = [v](uint32_t block, uint32_t count) {
      return AddNonAllocatableRange(v, block, count);
    };
  // Held until after the recovery passes, so the writers and w.flush run with the name tree
  // locked.
  v->tree->NamespaceLock();
  DropPartitions(s);
  v->sparing_tables.clear();
  v->sparing_sequence = 0;
  state->recording_time = runtime::TimeLocalUnix();
  state->zone_bias = runtime::TimeUnixZoneBias();
  state->progress_total = g.last_block;
  // UDF keeps the unique ids below 16 out of use for ordinary files, so the first file created
  // here gets 16 or higher.
  if (v->next_unique_id < 16) v->next_unique_id = 16;
  bool ok = LayOutVolume(&l, label);
  // Comes before write_failed is read, so that errors of writes still under way are seen by the
  // loop below.
  medium->WaitIdle();
  // Write errors met on the way are resolved by the flush, which relocates what failed.
  // Every pass spares or gives up (read-only), so the passes are bounded by the spares.
  for (uint32_t pass = 0; recovery->write_failed && w.flush && pass <= kSparingEntries + 4;
       ++pass) {
    bool flushed = w.flush();
    // A good flush cannot turn a failed layout into a success; it can only keep or lose the
    // result.
    if (ok) ok = flushed;
  }
  if (recovery->write_failed) ok = false;
  v->tree->NamespaceUnlock();
  // A recovery that gave up leaves the volume read-only, which counts as a failed format even when
  // each step succeeded.
  return ok && !s->read_only;
}

}  // namespace udf::rewrite
