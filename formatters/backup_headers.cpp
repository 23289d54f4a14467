// Recognition of the backup headers and the volume table.
#include "formatters/backup_headers.h"

#include <cstring>

#include "platform/core/bytes.h"
#include "runtime/timeconv.h"

namespace formatters {

namespace L = backup_layout;

BackupHeader ParseBackupHeader(const uint8_t* data, size_t size) {
  BackupHeader h;
  if (data == nullptr) return h;
  // The size test comes first in each form, so no field is read from a buffer too short to hold
  // it; this form needs 88 + 5 = 93 bytes.
  if (size >= L::kTapeBytes && platform::Get32(data, 0) == L::kTapeSignature) {
    h.form = BackupForm::kTape;
    h.volume_id = platform::Get32(data, L::kTapeVolumeId);
    h.backup_time = runtime::TimeQic40ToUnix(data + L::kTapeDate);
    return h;
  }
  if (size >= L::kQicHeaderBytes &&
      std::memcmp(data, L::kQicHeaderText, L::kQicHeaderTextLength) == 0 &&
      data[L::kQicHeaderZero] == 0 && data[L::kQicHeaderOne] == 1) {
    h.form = BackupForm::kQic113Header;
    // This form carries a single word here, which serves as both volume id and time.
    h.volume_id = h.backup_time = platform::Get32(data, L::kQicHeaderVolumeId);
    return h;
  }
  if (size >= L::kQicFrameBytes &&
      std::memcmp(data, L::kQicFrameText, L::kQicFrameTextLength) == 0 &&
      data[L::kQicFrameZero] == 0 && data[L::kQicFrameOne] == 1) {
    h.form = BackupForm::kQic113Frame;
    h.volume_id = h.backup_time = platform::Get32(data, L::kQicFrameVolumeId);
    return h;
  }
  // Reached when no form matched, with id and time still 0, which the fuzz entry checks.
  return h;
}

uint32_t CountVolumeEntries(const uint8_t* data, size_t size) {
  if (data == nullptr) return 0;
  uint32_t count = 0;
  // A table that fills everything read without its end entry ends with the data.
  for (size_t at = 0; at + L::kVolumeEntryBytes <= size; at += L::kVolumeEntryBytes) {
    const uint32_t first = platform::Get32(data, at);
    if (first == 0) break;
    // An entry with another non-zero word is passed over without ending the count, so VTBL, FILL,
    // VTBL, 0 gives 2.
    if (first == L::kVolumeEntrySignature) ++count;
  }
  return count;
}

}  // namespace formatters
