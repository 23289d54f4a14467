// Background format bookkeeping: continuation, progress records and the close.
#include "udf/rewrite/bgformat.h"

#include <algorithm>

namespace udf::rewrite {

uint32_t BgFormatEnd(const SpaceVolume* v) {
  return v->media_blocks > kFormatTailBlocks ? v->media_blocks - kFormatTailBlocks : 0;
}

bool BgFormatIncomplete(const SpaceVolume* v) {
  return v->formatted_up_to != kFullyFormatted && v->formatted_up_to < BgFormatEnd(v);
}

void ResumeBgFormat(RewriteVolume* v, BgFormatState* state, FormatMedium* medium,
                    const VolumeWriters& w) {
  SpaceVolume* s = &v->space;
  state->recorded_up_to = s->formatted_up_to;
  if (!medium || !BgFormatIncomplete(s) || !medium->IsWritable()) return;
  DiagPrintf(s->trace, " Background format continues at %u\n", s->formatted_up_to);
  medium->SetFormatRange(s->formatted_up_to, BgFormatEnd(s));
  s->format = medium;
  s->run_taken = [v, state, w](uint32_t block, uint32_t count) {
    BeforeRunUsed(v, state, w, block, count);
  };
}

bool RecordBgFormatProgress(RewriteVolume* v, BgFormatState* state, const VolumeWriters& w) {
  SpaceVolume* s = &v->space;
  uint32_t progress = s->formatted_up_to;
  if (!w.write_vds) return false;
  // The writes may wait: the mark goes before them, and progress learned meanwhile marks the
  // sequences again (below, where the second write cleared that mark once more).
  s->bg_format_dirty = false;
  bool ok = w.write_vds(v->main_vds, true);
  ok = w.write_vds(v->reserve_vds, true) && ok;
  if (!ok) {
    s->bg_format_dirty = true;
    return false;
  }
  DiagPrintf(s->trace, " Background format recorded at %u\n", progress);
  state->recorded_up_to = progress;
  if (s->formatted_up_to != progress) s->bg_format_dirty = true;
  return true;
}

bool BgFormatRecordDue(RewriteVolume* v, BgFormatState* state, bool format_running) {
  if (!v->space.bg_format_dirty) return false;
  if (!format_running) return true;
  return state->flushes++ % kBgFormatRecordInterval == 0;
}

bool BeforeRunUsed(RewriteVolume* v, BgFormatState* state, const VolumeWriters& w,
                   uint32_t block, uint32_t count) {
  SpaceVolume* s = &v->space;
  if (state->recorded_up_to == kFullyFormatted || count == 0) return true;
  Partition* p = FindPartition(s, 0);
  if (!p) return true;
  uint64_t first = static_cast<uint64_t>(p->start) + block;
  // Blocks below the recorded progress and those past the format's end are never formatted
  // again by a remount.
  if (first + count <= state->recorded_up_to || first >= BgFormatEnd(s)) return true;
  return RecordBgFormatProgress(v, state, w);
}

bool BgFormatClose(RewriteVolume* v, BgFormatState* state, RecoveryState* recovery,
                   FormatMedium* medium, const VolumeWriters& w, bool close_disc) {
  SpaceVolume* s = &v->space;
  uint32_t n = s->media_blocks;
  recovery->anchor_count = std::min<uint32_t>(recovery->anchor_count + 2, 4);
  if (s->formatted_up_to != kFullyFormatted) {
    SyncFormatProgress(s, medium);
    // The medium is formatted to its end now: the sequences lose the progress record and the
    // domain flag, so other systems may write the volume again.
    s->formatted_up_to = std::max(s->formatted_up_to, BgFormatEnd(s));
    s->format = nullptr;
    s->run_taken = nullptr;
    s->bg_format_dirty = true;
    // The flag is in the domain identifiers of the logical volume and of the file set.
    bool written = w.write_vds && w.write_fsds;
    if (written) {
      written = w.write_vds(v->main_vds, false);
      written = w.write_vds(v->reserve_vds, false) && written;
      written = w.write_fsds(v->file_set) && written;
    }
    if (written) {
      s->bg_format_dirty = false;
      state->recorded_up_to = s->formatted_up_to;
    }
  }
  bool ok = n > 257 && w.write_avdp;
  if (ok) {
    bool first = w.write_avdp(n - 257, 2);
    bool second = w.write_avdp(n - 1, 2);
    ok = first && second;
  }
  if (medium && close_disc) medium->CloseDisc();
  DiagPrintf(s->trace, " BgFormatClose:%d\n", ok ? 1 : 0);
  return ok;
}

}  // namespace udf::rewrite
