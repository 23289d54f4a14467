// The records that cross the control device inside an ApiRequest, each with its byte layout,
// encoded and decoded at explicit little-endian offsets:
//   OpStatus 40, DriveProgress 32, CallbackRegistration 104, MediaStats 64, MediaMetrics 52.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/control/protocol.h"

namespace host::control {

// DRIVE_PROGRESS: eight u32 words filled by the formatter or layer running an operation.
//   0 done, 4 to do, 8 total, 12 left, 16 to 31 the filler's own.
struct DriveProgress {
  static constexpr size_t kSize = 32;
  std::array<uint32_t, 8> words{};

  void Encode(std::span<uint8_t, kSize> out) const;
  static DriveProgress Decode(std::span<const uint8_t, kSize> in);
  friend bool operator==(const DriveProgress&, const DriveProgress&) = default;
};

// OpStatus, the host's report of one asynchronous operation.
//   0 s16 state, 2 s16 result, 4 s16 abort requested, 6 two zero bytes, 8 u32 elapsed seconds,
//   12 ... 39 bytes 4 to 31 of the drive's DRIVE_PROGRESS (16 and 24 are running maxima).
struct OpStatus {
  static constexpr size_t kSize = 40;
  // Byte positions the programs read.
  static constexpr size_t kElapsedSeconds = 8;
  static constexpr size_t kRemainingSeconds = 12;
  static constexpr size_t kRunningMaximum = 16;
  static constexpr size_t kDefectCount = 24;
  static constexpr size_t kUnitsDone = 32;
  static constexpr size_t kUnitsTotal = 36;

  int16_t state = 0;
  int16_t result = 0;
  int16_t abort_requested = 0;
  uint32_t elapsed_seconds = 0;
  std::array<uint32_t, 7> progress{};  // the words at byte 12, 16, ..., 36

  // The word at a byte position from 12 to 36 (a multiple of 4).
  uint32_t ProgressAt(size_t byte_offset) const { return progress[(byte_offset - 12) / 4]; }

  void Encode(std::span<uint8_t, kSize> out) const;
  static OpStatus Decode(std::span<const uint8_t, kSize> in);
  friend bool operator==(const OpStatus&, const OpStatus&) = default;
};

// CallbackRegistration, the 104-byte record of commands 10 and 11.
//   0 s16 drive (kind 1), 2 s16 delivery, 4 s16 kind, 6 s16 fired (host), 8 u32 waiting thread
//   (host), 12 u32 window, 16 u32 message, 20 u32 wParam, 24 u32 callback, 28 u32 user data,
//   kind 1: 32 u64 Status1 mask, 40 Status2 mask, 44 Status3 mask, 64 u64 Status1 reference,
//           72 Status2 reference, 76 Status3 reference, 80 MediaInstance reference;
//   kind 2: 32 u32 op handle, 64 ... 103 the OpStatus reference.
// Every other byte is zero.
struct CallbackRegistration {
  static constexpr size_t kSize = 104;

  int16_t drive = 0;
  uint16_t delivery = DELIVERY_POLL;
  uint16_t kind = 0;
  int16_t fired = 0;
  uint32_t waiting_thread = 0;
  uint32_t window = 0;
  uint32_t message = 0;
  uint32_t wparam = 0;
  uint32_t callback = 0;   // address handle, opaque to the host
  uint32_t user_data = 0;  // opaque to the host
  // Kind 1.
  uint64_t status1_mask = 0;
  uint32_t status2_mask = 0;
  uint32_t status3_mask = 0;
  uint64_t status1_ref = 0;
  uint32_t status2_ref = 0;
  uint32_t status3_ref = 0;
  uint32_t media_instance_ref = 0;
  // Kind 2.
  uint32_t op_handle = 0;
  OpStatus op_status_ref{};

  // Writes the fields of the record's kind; the other kind's fields are not written.
  void Encode(std::span<uint8_t, kSize> out) const;
  static CallbackRegistration Decode(std::span<const uint8_t, kSize> in);
  friend bool operator==(const CallbackRegistration&, const CallbackRegistration&) = default;
};

// MediaStats: byte counts of the medium.
struct MediaStats {
  static constexpr size_t kSize = 64;
  uint64_t capacity = 0;
  uint64_t remaining = 0;
  uint64_t used = 0;
  uint64_t header = 0;
  uint64_t filler = 0;
  uint64_t directory = 0;

  void Encode(std::span<uint8_t, kSize> out) const;
  static MediaStats Decode(std::span<const uint8_t, kSize> in);
  friend bool operator==(const MediaStats&, const MediaStats&) = default;
};

// MediaMetrics: the medium's geometry, thirteen u32 words (44 and 48 are the filler's own).
struct MediaMetrics {
  static constexpr size_t kSize = 52;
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
  uint32_t filler44 = 0;
  uint32_t filler48 = 0;

  void Encode(std::span<uint8_t, kSize> out) const;
  static MediaMetrics Decode(std::span<const uint8_t, kSize> in);
  friend bool operator==(const MediaMetrics&, const MediaMetrics&) = default;
};

}  // namespace host::control
