// Records that the drive operation table fills and the control protocol carries: the 32-byte
// DRIVE_PROGRESS, the 64-byte MediaStats and the 52-byte MediaMetrics. In memory they are plain
// structs; Encode/Decode give their little-endian layout for the wire.
#pragma once

#include <cstdint>

namespace host {

// DRIVE_PROGRESS: words 0/1 a progress range (done, to do), words 2/3 a second range (total,
// left; position = total - left when total is not 0), words 4 to 7 the filler's own.
struct DriveProgress {
  static constexpr uint32_t kDone = 0, kToDo = 1, kTotal = 2, kLeft = 3;
  uint32_t word[8] = {};
};
inline constexpr uint32_t kDriveProgressBytes = 32;
void EncodeDriveProgress(const DriveProgress& p, uint8_t* out32);
DriveProgress DecodeDriveProgress(const uint8_t* in32);

// MediaStats: byte counts of the mounted volume.
struct MediaStats {
  uint64_t capacity = 0;
  uint64_t remaining = 0;
  uint64_t used = 0;
  uint64_t header = 0;
  uint64_t filler = 0;
  uint64_t directory = 0;
  uint8_t unused[16] = {};
};
inline constexpr uint32_t kMediaStatsBytes = 64;
void EncodeMediaStats(const MediaStats& s, uint8_t* out64);
MediaStats DecodeMediaStats(const uint8_t* in64);

// MediaMetrics: the geometry of the medium in the drive.
struct MediaMetrics {
  uint32_t block_size = 0;
  uint32_t frame_address_increment = 0;
  uint32_t frame_blocks = 0;
  uint32_t track_frames = 0;
  uint32_t mfm_format_code = 0;
  uint32_t mfm_volume_table_address = 0;
  uint32_t mfm_media_id = 0;
  uint32_t tracks = 0;
  uint32_t first_data_address = 0;
  uint32_t first_dir_address = 0;
  uint32_t data_end_address = 0;
  uint32_t filler_a = 0;  // the optical I/O layer keeps the medium type byte here
  uint32_t filler_b = 0;
};
inline constexpr uint32_t kMediaMetricsBytes = 52;
void EncodeMediaMetrics(const MediaMetrics& m, uint8_t* out52);
MediaMetrics DecodeMediaMetrics(const uint8_t* in52);

}  // namespace host
