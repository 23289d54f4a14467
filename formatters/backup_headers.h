// The tape-format backup data the backup formatter recognises: the three header forms at the
// start of partition 0 and the volume table of 128-byte entries. Pure byte parsing, bounded by
// the bytes the caller read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace formatters {

enum class BackupForm : uint8_t { kNone, kTape, kQic113Header, kQic113Frame };

struct BackupHeader {
  BackupForm form = BackupForm::kNone;
  uint32_t volume_id = 0;
  uint32_t backup_time = 0;  // seconds since 1970
};

// Field offsets of the header forms.
namespace backup_layout {
inline constexpr uint32_t kTapeSignature = 0x45504154;  // "TAPE"
inline constexpr size_t kTapeVolumeId = 52;
inline constexpr size_t kTapeDate = 88;  // five bytes, packed
inline constexpr size_t kTapeBytes = kTapeDate + 5;
inline constexpr char kQicHeaderText[] = "HEADERQIC113";
inline constexpr size_t kQicHeaderTextLength = 12;
inline constexpr size_t kQicHeaderZero = 13;
inline constexpr size_t kQicHeaderOne = 14;
inline constexpr size_t kQicHeaderVolumeId = 67;
inline constexpr size_t kQicHeaderBytes = kQicHeaderVolumeId + 4;
inline constexpr char kQicFrameText[] = "HEADER FRAME QIC-113";
inline constexpr size_t kQicFrameTextLength = 20;
inline constexpr size_t kQicFrameZero = 20;
inline constexpr size_t kQicFrameOne = 21;
inline constexpr size_t kQicFrameVolumeId = 74;
inline constexpr size_t kQicFrameBytes = kQicFrameVolumeId + 4;
inline constexpr size_t kVolumeEntryBytes = 128;
inline constexpr uint32_t kVolumeEntrySignature = 0x4C425456;  // "VTBL"
}  // namespace backup_layout

// Tests the header forms in order (tape header, QIC-113 header, QIC-113 header frame) on the
// first `size` bytes of `data`; a form whose fields lie beyond them is not taken.
BackupHeader ParseBackupHeader(const uint8_t* data, size_t size);

// Counts the volume entries ("VTBL") of a volume table that starts at `data`: whole 128-byte
// entries up to the first whose first 32-bit word is 0, and never beyond `size` bytes.
uint32_t CountVolumeEntries(const uint8_t* data, size_t size);

}  // namespace formatters
