// Writer of the backup test media.
#include "formatters/backup_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "formatters/backup_headers.h"
#include "platform/core/bytes.h"
#include "platform/storage/tape_cartridge.h"

namespace formatters::testing {

namespace L = backup_layout;

namespace {

// Bytes that spell none of the forms' texts and hold no zero word at a table entry's start.
std::vector<uint8_t> Filler(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // Setting the top bit keeps the bytes at 0x80 or above, outside ASCII, so neither a form's text
  // nor a zero word can arise. With seed 1 the pattern starts 0x81, 0xA0.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(0x80 | ((i * 31 + seed) & 0x7F));
  return out;
}

}  // namespace

std::vector<uint8_t> PackBackupDate(const BackupDate& d) {
  // The fields are not masked, so a value wider than its bits would run into the field to its
  // left. 2004-06-15 13:45:30 gives 0x1F519EDB5E, stored as the bytes 1F 51 9E DB 5E.
  uint64_t v = (uint64_t{d.year} << 26) | (uint64_t{d.month} << 22) | (uint64_t{d.day} << 17) |
               (uint64_t{d.hour} << 12) | (uint64_t{d.minute} << 6) | d.second;
  std::vector<uint8_t> out(5);
  // Fills from the last byte back, because the lowest eight bits are taken first.
  for (int i = 4; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

std::vector<uint8_t> TapeHeaderBlock(uint32_t volume_id, const BackupDate& date, size_t block_size) {
  std::vector<uint8_t> b = Filler(block_size, 1);
  platform::Put32(b.data(), 0, L::kTapeSignature);
  platform::Put32(b.data(), L::kTapeVolumeId, volume_id);
  const std::vector<uint8_t> packed = PackBackupDate(date);
  // The date ends at byte 93, so a block needs at least that size.
  std::copy(packed.begin(), packed.end(), b.begin() + L::kTapeDate);
  return b;
}

std::vector<uint8_t> Qic113HeaderBlock(uint32_t volume_id, size_t block_size) {
  std::vector<uint8_t> b = Filler(block_size, 2);
  std::memcpy(b.data(), L::kQicHeaderText, L::kQicHeaderTextLength);
  b[L::kQicHeaderTextLength] = ' ';
  // Filler bytes are never 0 or 1, so without these two marks the parser would refuse the block.
  b[L::kQicHeaderZero] = 0;
  b[L::kQicHeaderOne] = 1;
  platform::Put32(b.data(), L::kQicHeaderVolumeId, volume_id);
  return b;
}

std::vector<uint8_t> Qic113FrameBlock(uint32_t volume_id, size_t block_size) {
  std::vector<uint8_t> b = Filler(block_size, 3);
  std::memcpy(b.data(), L::kQicFrameText, L::kQicFrameTextLength);
  b[L::kQicFrameZero] = 0;
  b[L::kQicFrameOne] = 1;
  platform::Put32(b.data(), L::kQicFrameVolumeId, volume_id);
  return b;
}

std::vector<uint8_t> VolumeTable(uint32_t volumes, size_t bytes, uint32_t others, bool ended) {
  std::vector<uint8_t> t(bytes, 0);
  // Bytes behind the last whole entry stay zero.
  const size_t slots = bytes / L::kVolumeEntryBytes;
  // An ended table keeps at least its end entry (zero).
  const size_t used = ended ? std::min<size_t>(size_t{volumes} + others, slots ? slots - 1 : 0) : slots;
  uint32_t v = 0, o = 0;
  // Two volumes and three others come out as VTBL, FILL, VTBL, FILL, FILL, and slot 5 stays zero
  // as the end entry.
  for (size_t slot = 0; slot < used; ++slot) {
    const size_t at = slot * L::kVolumeEntryBytes;
    const std::vector<uint8_t> body = Filler(L::kVolumeEntryBytes, static_cast<uint32_t>(slot));
    std::copy(body.begin(), body.end(), t.begin() + at);
    // Other entries between the volumes, and after them once every volume is written.
    const bool other = v == volumes || (o < others && slot % 2 == 1);
    platform::Put32(t.data(), at, other ? 0x4C4C4946u /* "FILL" */ : L::kVolumeEntrySignature);
    (other ? o : v)++;
  }
  return t;
}

bool WriteBackupDisc(const std::string& image, const std::vector<uint8_t>& first, uint32_t blocks) {
  constexpr size_t kBlock = 2048;
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> block(first.begin(), first.end());
  // A shorter header is padded with zeros and a longer one is cut to the block.
  block.resize(kBlock, 0);
  out.write(reinterpret_cast<const char*>(block.data()), kBlock);
  for (uint32_t i = 1; i < blocks; ++i) {
    block = Filler(kBlock, i);
    out.write(reinterpret_cast<const char*>(block.data()), kBlock);
  }
  return static_cast<bool>(out);
}

bool WriteBackupTape(const std::string& image, const std::vector<uint8_t>& header,
                     const std::vector<uint8_t>& table, uint32_t block_size) {
  using platform::storage::TapeCartridge;
  std::string error;
  TapeCartridge::Blank blank;
  blank.bytes = 64ull << 20;
  std::unique_ptr<TapeCartridge> c = TapeCartridge::Open(image, blank, &error);
  if (!c) return false;
  c->Repartition({32ull << 20, 32ull << 20});
  auto records = [&](size_t p, const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size(); at += block_size) {
      std::vector<uint8_t> record(bytes.begin() + at,
                                  bytes.begin() + std::min(bytes.size(), at + block_size));
      // Each record gets the full block size, since the tape reader of the tests ends a read at a
      // record of another length.
      record.resize(block_size, 0);
      if (!c->Append(p, c->partition(p).objects.size(), record.data(), block_size)) return false;
    }
    return true;
  };
  // The header goes first so that it starts at object 0 of partition 0.
  bool ok = records(0, header) && records(0, Filler(4 * block_size, 7));
  ok = ok && records(1, Filler(3 * block_size, 8));
  // The three data records are objects 0 to 2 and the mark is object 3, so the table starts at
  // object 4.
  c->AppendMark(1, c->partition(1).objects.size(), TapeCartridge::Kind::kFilemark);
  ok = ok && records(1, table);
  return ok && c->Save(&error);
}

}  // namespace formatters::testing
