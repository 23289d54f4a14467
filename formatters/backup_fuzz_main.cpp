// libFuzzer entry of the backup header and volume-table parsers.
#include <cstddef>
#include <cstdint>

#include "formatters/backup_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  formatters::FuzzBackupHeaders(data, size);
  return 0;
}
