// Test media with tape-format backup data, written from the layout the backup formatter reads:
// the header blocks of the three forms, volume tables, a write-once disc image whose first block
// holds a header, and an emulated tape cartridge with a QIC-113 header in partition 0 and a
// volume table behind the last filemark of partition 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace formatters::testing {

struct BackupDate {
  uint32_t year = 2004, month = 6, day = 15, hour = 13, minute = 45, second = 30;
};

// The five-byte packed date (year 14 bits, month 4, day 5, hour 5, minute 6, second 6, most
// significant bit first).
std::vector<uint8_t> PackBackupDate(const BackupDate& date);

// One block of `block_size` bytes holding a header; the rest of the block is a pattern that
// holds no other form's text.
std::vector<uint8_t> TapeHeaderBlock(uint32_t volume_id, const BackupDate& date,
                                     size_t block_size = 2048);
std::vector<uint8_t> Qic113HeaderBlock(uint32_t volume_id, size_t block_size = 2048);
std::vector<uint8_t> Qic113FrameBlock(uint32_t volume_id, size_t block_size = 2048);

// A volume table of `bytes` bytes: `volumes` entries marked "VTBL" with `others` entries of
// another kind between them, then an end entry (first word 0) unless `ended` is false, in which
// case every entry up to the last whole one is a volume or other entry.
std::vector<uint8_t> VolumeTable(uint32_t volumes, size_t bytes, uint32_t others = 0,
                                 bool ended = true);

// A CD-R image of `blocks` blocks as another program writes one: `first` at block 0, a
// pattern after it. The emulator loads it as a write-once disc with one open track.
bool WriteBackupDisc(const std::string& image, const std::vector<uint8_t>& first, uint32_t blocks);

// An emulated tape cartridge of two partitions, written in `block_size` records: partition 0
// starts with `header` and a few data records; partition 1 holds data records, a filemark and
// then `table` (cut into records), followed by no further mark.
bool WriteBackupTape(const std::string& image, const std::vector<uint8_t>& header,
                     const std::vector<uint8_t>& table, uint32_t block_size);

}  // namespace formatters::testing
