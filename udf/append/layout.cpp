// New volume layout (see layout.h).
#include "udf/append/layout.h"

#include <cstring>

#include "platform/core/bytes.h"
#include "udf/append/device.h"
#include "udf/append/entries.h"
#include "udf/append/recognize.h"
#include "udf/append/writers.h"
#include "udf/common/rtl.h"

namespace udf::append {
namespace {

// The three sequences have a fixed size in bytes, so their block count depends on the block size.
// The planner and both Verify functions derive it here, which keeps the planned blocks and the
// recorded extents in step.
uint32_t SequenceBlocks(uint32_t block_size) { return BlocksFor(kVdsBytes, block_size); }

// Used for the descriptor sequences, which are addressed by absolute block; PlaceRoot gives the
// file set and the root virtual addresses instead.
UDF_EXTENT Absolute(uint32_t block, uint32_t length) {
  UDF_EXTENT e;
  e.partition = kRefAbsolute;
  e.block = block;
  e.SetLength(length);
  return e;
}

// Progress units of the drive's close of a session.
constexpr uint32_t kCloseSessionUnits = 11402;

// A last session that holds data this formatter cannot continue (another file system's, or a
// volume of another layout) is closed at the drive first: the new volume starts a session of
// its own at the drive's next writable block, and what the old one holds stays readable.
bool CloseFilledSession(FormatterVolume* volume, bool continuable) {
  BlockDevice* device = volume->block_device;
  // Without a block device there is no drive session to close, and a continuable volume goes on in
  // its own session.
  if (!device || continuable) return true;
  if (volume->abort_requested || !device->RefreshGeometry(true)) return false;
  volume->session_start = device->session_start();
  volume->recorded_end = device->recorded_end();
  // Equal bounds mean the session holds nothing yet, so the new volume can start in it as it is.
  if (volume->session_start == volume->recorded_end) return true;
  const uint32_t filled_end = volume->recorded_end;
  volume->progress_total += kCloseSessionUnits;
  DiagPrintf(volume->trace, " Format: closing the session %u..%u\n", volume->session_start,
             filled_end);
  // The geometry is read again because closing moves the write point. It must now lie beyond the
  // old end: if that was 5000 and the next writable block is still 5000, no new session was opened
  // and the format stops.
  if (!PrepareMediumForWriting(device->drive()) || volume->abort_requested ||
      !device->RefreshGeometry(true) || device->next_writable() <= filled_end) {
    DiagPrintf(volume->trace, " Format: the session was not closed\n");
    return false;
  }
  volume->session_start = volume->recorded_end = device->next_writable();
  return true;
}

// Fills one block with a volume structure descriptor: type 0 in byte 0, the five-character
// identifier in bytes 1 to 5, version 1 in byte 6, and zeros in the rest.
bool WriteStructureDescriptor(FormatterVolume* volume, uint32_t block, const char* id) {
  std::vector<uint8_t> b(volume->block_size, 0);
  platform::Put8(b.data(), 0, 0);
  platform::PutText(b.data(), 1, 5, id);
  platform::Put8(b.data(), 6, 1);
  return volume->device->Write(block, 1, b.data(), kUsageFixed);
}

// Writes block by block from a one-block buffer and stops at the first failure, leaving the blocks
// before it written. A count of zero succeeds.
bool WriteZeros(FormatterVolume* volume, uint32_t first, uint32_t count, uint32_t usage) {
  std::vector<uint8_t> zeros(volume->block_size, 0);
  for (uint32_t i = 0; i < count; ++i) {
    if (!volume->device->Write(first + i, 1, zeros.data(), usage)) return false;
  }
  return true;
}

// The sequence cases take their place from the volume's fields rather than from x.first, so the
// Verify functions must have set those fields before the plan is written.
bool WriteExtent(FormatterVolume* volume, const LayoutExtent& x) {
  switch (x.content) {
    case LayoutContent::kZeros: return WriteZeros(volume, x.first, x.count, x.usage);
    case LayoutContent::kBea01: return WriteStructureDescriptor(volume, x.first, "BEA01");
    case LayoutContent::kNsr02: return WriteStructureDescriptor(volume, x.first, "NSR02");
    case LayoutContent::kTea01: return WriteStructureDescriptor(volume, x.first, "TEA01");
    case LayoutContent::kMainVds: return WriteVDS(volume, volume->main_vds);
    case LayoutContent::kReserveVds: return WriteVDS(volume, volume->reserve_vds);
    case LayoutContent::kIntegrity: return WriteLVIS(volume, 0);
    case LayoutContent::kAnchor:
    case LayoutContent::kFillerAnchors: return WriteAVDPs(volume, x.first, x.usage, x.count);
  }
  return false;
}

}  // namespace

// Each extent starts where the one before it ends, and Write9660 relies on that ascending order.
// With seq = 16, the sequences take offsets 32 to 79, filler zeros 80 to 255, the first anchor
// 256, filler anchors 257 to 511 and the last anchor 512. The sequences must end by offset 256, or
// the unsigned filler count would wrap.
std::vector<LayoutExtent> PlanVolumeLayout(uint32_t s, uint32_t block_size) {
  const uint32_t seq = SequenceBlocks(block_size);
  const uint32_t after = 32 + 3 * seq;  // first block after the integrity sequence
  return {
      {s, 16, LayoutContent::kZeros, kUsageFixed},
      {s + 16, 1, LayoutContent::kBea01, kUsageFixed},
      {s + 17, 1, LayoutContent::kNsr02, kUsageFixed},
      {s + 18, 1, LayoutContent::kTea01, kUsageFixed},
      {s + 19, 13, LayoutContent::kZeros, kUsageFiller},
      {s + 32, seq, LayoutContent::kMainVds, kUsageFixed},
      {s + 32 + seq, seq, LayoutContent::kReserveVds, kUsageFixed},
      {s + 32 + 2 * seq, seq, LayoutContent::kIntegrity, kUsageFixed},
      {s + after, kFirstAnchorOffset - after, LayoutContent::kZeros, kUsageFiller},
      {s + kFirstAnchorOffset, 1, LayoutContent::kAnchor, kUsageFixed},
      {s + kFirstAnchorOffset + 1, kSecondAnchorOffset - kFirstAnchorOffset - 1,
       LayoutContent::kFillerAnchors, kUsageFiller},
      {s + kSecondAnchorOffset, 1, LayoutContent::kAnchor, kUsageFixed},
  };
}

// With verify set, only checks the extents already in the volume; otherwise assigns them from the
// session start. The end is summed in 64 bits so that a start near the top of the 32-bit range
// cannot wrap past the capacity test.
bool VerifyVdsLayout(FormatterVolume* volume, bool verify) {
  const uint32_t seq = SequenceBlocks(volume->block_size);
  if (verify) {
    auto ok = [&](const UDF_EXTENT& e) {
      return e.partition == kRefAbsolute && e.Type() == kExtentRecorded && e.Length() > 32767 &&
             e.block < volume->space.next_writable;
    };
    return volume->virtual_map_read && ok(volume->main_vds) && ok(volume->reserve_vds);
  }
  volume->main_vds = Absolute(volume->session_start + 32, kVdsBytes);
  volume->reserve_vds = Absolute(volume->main_vds.block + seq, kVdsBytes);
  return uint64_t{volume->main_vds.block} + 2 * seq < volume->space.capacity;
}

// When placing, it continues from reserve_vds, so VerifyVdsLayout must have run first. When
// checking, it also expects the file set at virtual block 0 and the root at 1, the order in which
// PlaceRoot takes them.
bool VerifyIntegrityLayout(FormatterVolume* volume, bool verify) {
  const uint32_t seq = SequenceBlocks(volume->block_size);
  if (verify) {
    const UDF_EXTENT& i = volume->integrity;
    const UDF_EXTENT& f = volume->fsd;
    const UDF_EXTENT& r = volume->root_icb;
    return i.partition == kRefAbsolute && i.Length() > 32767 &&
           i.block < volume->space.next_writable && f.partition == kRefVirtual &&
           f.Length() >= volume->block_size && f.block == 0 && r.partition == kRefVirtual &&
           r.Length() != 0 && r.block == 1 && i.Type() == kExtentRecorded &&
           f.Type() == kExtentRecorded && r.Type() == kExtentRecorded;
  }
  volume->integrity = Absolute(volume->reserve_vds.block + seq, kVdsBytes);
  return uint64_t{volume->integrity.block} + seq < volume->space.capacity;
}

// With reserve_gap, the blocks from the session start to the partition start are reserved as lost
// and the write point moves past them; the start is compared first because the subtraction is
// unsigned. The root gets only a VAT entry and a reserved block here, and is written later.
bool PlaceRoot(FormatterVolume* volume, bool reserve_gap) {
  VatTable* vat = &volume->vat;
  if (reserve_gap) {
    uint32_t start = vat->allocator.partition_start;
    if (start < volume->session_start) return false;
    if (!Reserve(vat, start - volume->session_start, RESERVE_LOST)) return false;
    volume->space.next_writable = start;
  }
  uint32_t fsd_block = 0;
  if (!VatAllocateNew(vat, 1, &fsd_block, UNRESERVED, false)) return false;
  volume->fsd = UDF_EXTENT{};
  volume->fsd.partition = kRefVirtual;
  volume->fsd.block = fsd_block;
  volume->fsd.SetLength(volume->block_size);
  std::optional<uint32_t> root = VatNewEntry(vat);
  if (!root) return false;
  volume->root_icb = UDF_EXTENT{};
  volume->root_icb.partition = kRefVirtual;
  volume->root_icb.block = *root;
  volume->root_icb.SetLength(volume->block_size);
  return Reserve(vat, 1, RESERVE_NODE);
}

// Writes the part of the plan below offset 32. After a failure or an abort no further extent is
// started, but the loop still runs out so the result is traced.
bool Write9660(FormatterVolume* volume, uint32_t session_start) {
  bool ok = true;
  for (const LayoutExtent& x : PlanVolumeLayout(session_start, volume->block_size)) {
    if (x.first >= session_start + 32) break;
    ok = ok && !volume->abort_requested && WriteExtent(volume, x);
  }
  DiagPrintf(volume->trace, " Write9660: %u %d\n", session_start, ok ? 1 : 0);
  return ok;
}

bool WriteLayout(FormatterVolume* volume) {
  // PlaceRoot has already moved the write point to the partition start. It is put back after these
  // lower blocks are written, even on failure, so the file set follows in the partition.
  uint32_t saved = volume->space.next_writable;
  bool ok = true;
  for (const LayoutExtent& x : PlanVolumeLayout(volume->session_start, volume->block_size)) {
    if (x.first < volume->session_start + 32) continue;
    ok = ok && !volume->abort_requested && WriteExtent(volume, x);
  }
  volume->space.next_writable = saved;
  return ok;
}

bool FormatVolume(FormatterVolume* volume, const std::u16string& label) {
  if (!volume->device) return false;
  volume->block_size = volume->device->BlockSize();
  volume->vat.block_size = volume->block_size;
  volume->space.capacity = volume->device->Capacity();
  volume->space.next_writable = volume->session_start;
  // A medium that already holds a complete volume of this layout keeps its sequences and
  // anchors; only a new file set, an empty root and a VAT are recorded.
  bool found = false;
  bool continuable = RecognizeVolume(volume, &found, true, RecognitionSettings{});
  if (!CloseFilledSession(volume, continuable)) return false;
  // Set again because closing a session may have moved session_start.
  volume->space.next_writable = volume->session_start;
  volume->modify_time = TimeLocalUnix();
  volume->modify_zone = TimeUnixZoneBias();
  volume->clean = 0;
  volume->label = label;
  volume->root_create_time = volume->modify_time;
  volume->root_modify_time = volume->modify_time;
  volume->udf_revision = kUdfRevision150;
  volume->newer_revision = 0;
  // A continued volume keeps the partition start that recognition found, since its recorded
  // sequences stay in use.
  uint32_t partition_start = continuable ? volume->vat.allocator.partition_start
                                         : volume->session_start + kPartitionOffset;
  if (!VatSetup(&volume->vat, &partition_start)) return false;
  volume->space.next_unique_id = 16;
  // An empty volume holds one directory, the root, and no files.
  volume->file_count = 0;
  volume->directory_count = 1;
  if (!RecomputeReserves(&volume->vat, true, false, ReserveState{})) return false;
  // The order matters: each step uses fields set by the one before, and nothing is written until
  // the sequences are known to fit and the root has its place.
  bool ok = continuable
                ? PlaceRoot(volume, false)
                : VerifyVdsLayout(volume, false) && VerifyIntegrityLayout(volume, false) &&
                      PlaceRoot(volume, true) && Write9660(volume, volume->session_start) &&
                      WriteLayout(volume);
  // The VAT goes last, once the blocks it maps have been recorded.
  ok = ok && !volume->abort_requested && WriteFSDS(volume, true) &&
       WriteRootDirectory(volume) && WriteVat(volume);
  // The result is ignored: the volume is already recorded by now.
  if (ok) RecomputeReserves(&volume->vat, true, false, ReserveState{volume->clean == 1});
  return ok;
}

}  // namespace udf::append
