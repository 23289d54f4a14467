// Recognition of rewritable UDF volumes: finds an anchor, reads the volume structures through
// the descriptor readers and decides whether this formatter takes the volume.
#pragma once

#include "udf/rewrite/volume.h"

namespace udf::rewrite {

inline constexpr uint16_t kLowestRevision = 0x0102;
inline constexpr uint16_t kHighestRevision = 0x0201;

// Reads the volume of `v->source` into `v`. Always true; *accepted is set when the volume was
// read in full, nothing was aborted and the revision is one this formatter takes.
bool Recognize(RewriteVolume* v, bool* accepted);

// An ISO 9660 primary volume descriptor at session start + 16.
bool IsIso9660(RewriteVolume* v, uint8_t* buffer);
// "VIDEO_TS/VIDEO_TS.IFO" or "AUDIO_TS/AUDIO_TS.IFO" exists.
bool HasDvdVideoOrAudio(RewriteVolume* v);
// "DVD_RTAV/VR_MANGR.IFO" exists.
bool HasDvdVr(RewriteVolume* v);
// Counts the blocks of the "Non-Allocatable Space" file that lie in partition 0 into
// `v->non_allocatable_blocks`; false when the file cannot be loaded.
bool CountNonAllocatable(RewriteVolume* v);

}  // namespace udf::rewrite
