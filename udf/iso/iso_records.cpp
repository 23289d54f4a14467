// Byte layout of the ISO 9660 records written by the image generator.
#include "udf/iso/iso_records.h"

#include <cstdio>
#include <cstring>

#include "platform/core/bytes.h"
#include "udf/common/rtl.h"

namespace udf::iso {

using platform::Put16;
using platform::Put32;
using platform::PutBe16;
using platform::PutBe32;

namespace {

// The little-endian copy comes first and the big-endian one follows, so the field takes four
// bytes: 1 is stored as 01 00 00 01.
void PutBoth16(uint8_t* p, size_t off, uint16_t v) {
  Put16(p, off, v);
  PutBe16(p, off + 2, v);
}

// Takes eight bytes, so the next field starts at off + 8: in a directory record the location is at
// 2, the data length at 10 and the date at 18.
void PutBoth32(uint8_t* p, size_t off, uint32_t v) {
  Put32(p, off, v);
  PutBe32(p, off + 4, v);
}

}  // namespace

// Clears the whole block, so it has to run before any other field is set. Exactly five identifier
// bytes are copied, without a terminator.
void InitVolumeDescriptor(uint8_t* block, uint8_t type, const char* identifier) {
  std::memset(block, 0, kVolumeDescriptorSize);
  block[0] = type;
  std::memcpy(block + 1, identifier, 5);
  block[6] = 1;
}

bool SetPvdText(uint8_t* block, size_t offset, size_t width, std::string_view text) {
  if (text.size() > width) return false;
  platform::PutText(block, offset, width, text, ' ');
  return true;
}

void PutDescriptorTime(uint8_t* field, uint32_t local_time, int8_t zone) {
  uint32_t year, month, day, hour, minute, second;
  TimeBreakupUnix(local_time, &year, &month, &day, &hour, &minute, &second);
  char text[32];
  // The modulo keeps the year at four digits, so the text is exactly 16 characters. The terminator
  // stays in the local buffer, and byte 16 of the field is left for the zone.
  std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u00", year % 10000, month, day, hour,
                minute, second);
  std::memcpy(field, text, 16);
  field[16] = static_cast<uint8_t>(zone);
}

void PutUnspecifiedDescriptorTime(uint8_t* field) {
  std::memset(field, '0', 16);
  field[16] = 0;
}

int8_t ZoneStepsFromBias(int32_t bias_seconds) {
  // Division truncates toward zero, so the magnitude is rounded up first and the sign put back
  // after: 3600 gives 4, 3601 gives 5 and -3601 gives -5.
  int32_t steps = bias_seconds >= 0 ? (bias_seconds + 899) / 900 : -((-bias_seconds + 899) / 900);
  if (steps > 52) steps = 52;  // the field holds -48 to +52
  if (steps < -48) steps = -48;
  return static_cast<int8_t>(steps);
}

uint32_t DirRecordLength(size_t name_length, bool is_file) {
  size_t id_length = name_length + (is_file ? 2 : 0);
  // The fixed part is 33 bytes, so an even identifier needs a pad byte to make the record even: a
  // directory "DATA" takes 33 + 4 + 1 = 38, a file "A.TXT" 33 + 7 = 40.
  return static_cast<uint32_t>(kDirRecordFixedSize + id_length + (id_length % 2 == 0 ? 1 : 0));
}

uint32_t PutDirRecord(uint8_t* out, const DirRecordFields& f) {
  uint32_t length = DirRecordLength(f.name.size(), f.is_file);
  // This also zeroes the pad byte, which no later line writes.
  std::memset(out, 0, length);
  out[0] = static_cast<uint8_t>(length);
  out[1] = 0;
  PutBoth32(out, 2, f.location);
  PutBoth32(out, 10, f.data_length);
  uint32_t year, month, day, hour, minute, second;
  TimeBreakupUnix(f.local_time, &year, &month, &day, &hour, &minute, &second);
  // One byte holds the years since 1900, so 2023 is stored as 123.
  out[18] = static_cast<uint8_t>(year >= 1900 ? (year - 1900 > 255 ? 255 : year - 1900) : 0);
  out[19] = static_cast<uint8_t>(month);
  out[20] = static_cast<uint8_t>(day);
  out[21] = static_cast<uint8_t>(hour);
  out[22] = static_cast<uint8_t>(minute);
  out[23] = static_cast<uint8_t>(second);
  out[24] = static_cast<uint8_t>(f.zone);
  out[25] = f.flags;
  out[26] = 0;
  out[27] = 0;
  PutBoth16(out, 28, 1);
  // Counts the ";1" but not the pad byte, and must stay in step with DirRecordLength, which sized
  // the record.
  size_t id_length = f.name.size() + (f.is_file ? 2 : 0);
  out[32] = static_cast<uint8_t>(id_length);
  std::memcpy(out + 33, f.name.data(), f.name.size());
  if (f.is_file) std::memcpy(out + 33 + f.name.size(), ";1", 2);
  return length;
}

uint32_t PathRecordLength(size_t name_length) {
  // The fixed part is even here, so odd names get the pad: 5 bytes take 8 + 5 + 1 = 14, while the
  // length byte still says 5.
  return static_cast<uint32_t>(kPathRecordFixedSize + name_length + (name_length % 2));
}

uint32_t PutPathRecord(uint8_t* out, bool big_endian, std::string_view name, uint32_t location,
                       uint16_t parent_number) {
  uint32_t length = PathRecordLength(name.size());
  std::memset(out, 0, length);
  out[0] = static_cast<uint8_t>(name.size());
  out[1] = 0;
  // Numbers are stored in one byte order per table, so both tables have records of the same length
  // and differ just in these two fields.
  if (big_endian) {
    PutBe32(out, 2, location);
    PutBe16(out, 6, parent_number);
  } else {
    Put32(out, 2, location);
    Put16(out, 6, parent_number);
  }
  std::memcpy(out + 8, name.data(), name.size());
  return length;
}

}  // namespace udf::iso
