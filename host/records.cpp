// Wire layout of the drive progress, media statistics and media metrics records.
#include "host/records.h"

#include <cstring>

#include "platform/core/bytes.h"

namespace host {

using platform::Get32;
using platform::Get64;
using platform::Put32;
using platform::Put64;

// Copies three plain records to and from fixed byte layouts, one field at a time at explicit
// offsets, so struct padding and processor byte order never reach the wire. Each encoder and its
// decoder share the same offsets and must change together. No length is passed, so the buffer must
// hold the full record.
void EncodeDriveProgress(const DriveProgress& p, uint8_t* out) {
  for (int i = 0; i < 8; ++i) Put32(out, 4 * i, p.word[i]);
}

DriveProgress DecodeDriveProgress(const uint8_t* in) {
  DriveProgress p;
  for (int i = 0; i < 8; ++i) p.word[i] = Get32(in, 4 * i);
  return p;
}

void EncodeMediaStats(const MediaStats& s, uint8_t* out) {
  Put64(out, 0, s.capacity);
  Put64(out, 8, s.remaining);
  Put64(out, 16, s.used);
  Put64(out, 24, s.header);
  Put64(out, 32, s.filler);
  Put64(out, 40, s.directory);
  // The six 8-byte counts end at offset 48, and these 16 raw bytes fill the record to 64.
  std::memcpy(out + 48, s.unused, 16);
}

MediaStats DecodeMediaStats(const uint8_t* in) {
  MediaStats s;
  s.capacity = Get64(in, 0);
  s.remaining = Get64(in, 8);
  s.used = Get64(in, 16);
  s.header = Get64(in, 24);
  s.filler = Get64(in, 32);
  s.directory = Get64(in, 40);
  std::memcpy(s.unused, in + 48, 16);
  return s;
}

namespace {

// The order here is the wire order: entry i sits at byte 4 * i, so tracks, entry 7, is at 28. A
// reordering would still round-trip here but break the other side.
uint32_t MediaMetrics::*const kMetricsFields[13] = {
    &MediaMetrics::block_size,        &MediaMetrics::frame_address_increment,
    &MediaMetrics::frame_blocks,      &MediaMetrics::track_frames,
    &MediaMetrics::mfm_format_code,   &MediaMetrics::mfm_volume_table_address,
    &MediaMetrics::mfm_media_id,      &MediaMetrics::tracks,
    &MediaMetrics::first_data_address, &MediaMetrics::first_dir_address,
    &MediaMetrics::data_end_address,  &MediaMetrics::filler_a,
    &MediaMetrics::filler_b,
};
static_assert(sizeof(kMetricsFields) / sizeof(kMetricsFields[0]) * 4 == kMediaMetricsBytes);

}  // namespace

void EncodeMediaMetrics(const MediaMetrics& m, uint8_t* out) {
  for (int i = 0; i < 13; ++i) Put32(out, 4 * i, m.*kMetricsFields[i]);
}

MediaMetrics DecodeMediaMetrics(const uint8_t* in) {
  MediaMetrics m;
  for (int i = 0; i < 13; ++i) m.*kMetricsFields[i] = Get32(in, 4 * i);
  return m;
}

}  // namespace host
