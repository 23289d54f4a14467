// Recognition of rewritable UDF volumes.
#include "udf/rewrite/recognize.h"

#include <vector>

#include "udf/rewrite/reader.h"

namespace udf::rewrite {

namespace {

// The anchor places in the order tried: session-relative first, then the absolute ones.
bool FindAnchor(RewriteVolume* v, uint8_t* buffer) {
  const MediaGeometry& g = v->geometry;
  uint32_t last = g.last_block;
  struct Place { bool usable; uint64_t block; } places[] = {
      {last >= 256, static_cast<uint64_t>(g.session_start) + 256},
      {last != 0, static_cast<uint64_t>(last) - 1},
      {last > 256, static_cast<uint64_t>(last) - 257},
      {last > 511, 512},
  };
  for (const Place& place : places) {
    if (v->abort_requested) return false;
    if (!place.usable || place.block >= last) continue;
    if (ReadAnchor(v, static_cast<uint32_t>(place.block), buffer)) return true;
  }
  return false;
}

bool ReadStructures(RewriteVolume* v, uint8_t* buffer) {
  if (!FindAnchor(v, buffer)) return false;
  if (!ReadVolumeSequence(v, v->main_vds, buffer)) {
    if (v->abort_requested) return false;
    // Start again from what the reserve sequence says.
    DropPartitions(&v->space);
    v->sparing_tables.clear();
    if (!ReadVolumeSequence(v, v->reserve_vds, buffer)) return false;
  }
  if (!ReadSpaceBitmap(v) || v->abort_requested) return false;
  if (v->integrity.Length() != 0) {
    if (!ReadVolumeSequence(v, v->integrity, buffer)) return false;
    v->integrity.SetType(0);
  }
  if (!ReadFileSet(v, buffer) || v->abort_requested) return false;
  if (!ReadRootEntry(v, buffer) || v->abort_requested) return false;
  return ReadSparingTables(v) && !v->abort_requested;
}

}  // namespace

bool Recognize(RewriteVolume* v, bool* accepted) {
  *accepted = false;
  if (!v->source) return true;
  v->geometry = v->source->Geometry();
  if (v->geometry.block_size < 512) return true;
  v->space.block_size = v->geometry.block_size;
  v->space.packet_blocks = v->geometry.packet_blocks;
  v->space.media_blocks = v->geometry.last_block;
  v->space.hardware_defect_mapping = v->geometry.optical_ram;
  std::vector<uint8_t> buffer(v->geometry.block_size);
  bool ok = ReadStructures(v, buffer.data()) && !v->abort_requested;
  bool revision_ok = v->policy.mount_any_version != 0 ||
                     (v->udf_revision >= kLowestRevision && v->udf_revision <= kHighestRevision);
  *accepted = ok && revision_ok;
  DiagPrintf(v->space.trace, " Recognize: read %s, revision %x, %s\n", ok ? "ok" : "failed",
             v->udf_revision, *accepted ? "accepted" : "declined");
  return true;
}

}  // namespace udf::rewrite
