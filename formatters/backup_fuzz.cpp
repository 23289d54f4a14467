// Fuzz entry of the backup header and volume-table parsers (see backup_fuzz.h).
#include "formatters/backup_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "formatters/backup_headers.h"

namespace formatters {

void FuzzBackupHeaders(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size: the sanitizers see any read past it.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  const BackupHeader h = ParseBackupHeader(p, size);
  switch (h.form) {
    case BackupForm::kNone:
      if (h.volume_id != 0 || h.backup_time != 0) std::abort();
      break;
    case BackupForm::kTape:
      if (size < backup_layout::kTapeBytes || std::memcmp(p, "TAPE", 4) != 0) std::abort();
      break;
    case BackupForm::kQic113Header:
      if (size < backup_layout::kQicHeaderBytes || h.volume_id != h.backup_time) std::abort();
      break;
    case BackupForm::kQic113Frame:
      if (size < backup_layout::kQicFrameBytes || h.volume_id != h.backup_time) std::abort();
      break;
  }
  const uint32_t entries = CountVolumeEntries(p, size);
  if (entries > size / backup_layout::kVolumeEntryBytes) std::abort();
  // The count of a prefix never exceeds the count of the whole.
  if (CountVolumeEntries(p, size / 2) > entries) std::abort();
}

}  // namespace formatters
