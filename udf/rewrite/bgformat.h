// The background format of Mount Rainier and DVD+RW media: the drive formats the medium while
// the volume is in use. Its progress (`formatted_up_to`) is kept in the second implementation
// use descriptor of both volume descriptor sequences, and while it is incomplete the domain
// flag marks the volume write-protected for other systems. A remount continues the format from
// the recorded block; the close writes the outer anchors and clears the flag on the medium.
//
// The recorded progress never lags behind blocks in use: before a run above the recorded block
// is used, the progress is written, so a remount after an unclean removal never formats (and
// zero-fills) over data written since.
#pragma once

#include <cstdint>

#include "udf/rewrite/format.h"

namespace udf::rewrite {

// Flushes between two records of the progress while the format runs.
inline constexpr uint32_t kBgFormatRecordInterval = 256;

struct BgFormatState {
  uint32_t recorded_up_to = kFullyFormatted;  // the progress as last written to the medium
  uint32_t flushes = 0;                       // counted while the format runs
};

// Where the background format still has to go: [formatted_up_to, N - 4992).
uint32_t BgFormatEnd(const SpaceVolume* v);
// A background format of ours is recorded and has not reached its end.
bool BgFormatIncomplete(const SpaceVolume* v);

// After a mount that read the recorded progress (or a format that recorded it): the recorded
// block is what the medium holds, and an incomplete format continues from there. The allocator
// then cooperates with it, and every run it takes above the recorded block has the progress
// written first (through `w`; `state` must live as long as the volume's space).
void ResumeBgFormat(RewriteVolume* v, BgFormatState* state, FormatMedium* medium,
                    const VolumeWriters& w);

// Writes both descriptor sequences with the current progress.
bool RecordBgFormatProgress(RewriteVolume* v, BgFormatState* state, const VolumeWriters& w);

// The flush's question: write the sequences for the background format's sake now? After a
// change, at once when the format no longer runs, else at one flush in 256.
bool BgFormatRecordDue(RewriteVolume* v, BgFormatState* state, bool format_running);

// Called when partition blocks [block, block + count) are taken for use: records the progress
// first when the run lies above the recorded block.
bool BeforeRunUsed(RewriteVolume* v, BgFormatState* state, const VolumeWriters& w,
                   uint32_t block, uint32_t count);

// The format has ended: learns the last progress, records the volume as fully formatted (the
// domain flag cleared), writes the two outer anchors and, with `close_disc`, closes the disc.
// True when both anchors were written.
bool BgFormatClose(RewriteVolume* v, BgFormatState* state, RecoveryState* recovery,
                   FormatMedium* medium, const VolumeWriters& w, bool close_disc);

}  // namespace udf::rewrite
