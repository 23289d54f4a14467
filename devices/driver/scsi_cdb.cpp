// Command descriptor blocks and reply parsers.
#include "devices/driver/scsi_cdb.h"

#include "platform/core/bytes.h"

namespace devices {

using platform::GetBe16;
using platform::GetBe32;
using platform::PutBe16;
using platform::PutBe32;

namespace {

// Sets the opcode and what the host side needs to know about the transfer. The length field inside
// the block is not filled here, so each builder with a data phase writes it itself and must keep
// it equal to data_len.
Cdb Make(uint8_t opcode, uint8_t len, DataDir dir = DataDir::kNone, uint32_t data_len = 0) {
  Cdb c;
  c.b[0] = opcode;
  c.len = len;
  c.dir = dir;
  c.data_len = data_len;
  return c;
}

// Does no bounds check; the caller must have made sure that off + 2 lies inside the reply.
uint32_t Get24(std::span<const uint8_t> r, size_t off) {
  return (static_cast<uint32_t>(r[off]) << 16) | (r[off + 1] << 8) | r[off + 2];
}

// Stops at the end of a short reply, so a missing field comes back shortened or empty. The cut at
// the first NUL comes before the blanks are stripped; "AB  " followed by a NUL and junk therefore
// gives "AB".
std::string Trimmed(std::span<const uint8_t> r, size_t off, size_t n) {
  std::string s;
  for (size_t i = off; i < off + n && i < r.size(); ++i) s.push_back(static_cast<char>(r[i]));
  auto nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

namespace cdb {

Cdb TestUnitReady() { return Make(op::kTestUnitReady, 6); }

Cdb RequestSense() {
  Cdb c = Make(op::kRequestSense, 6, DataDir::kIn, 26);
  c.b[4] = 26;
  return c;
}

Cdb Inquiry() {
  Cdb c = Make(op::kInquiry, 6, DataDir::kIn, 36);
  c.b[4] = 36;
  return c;
}

Cdb ModeSense6(uint8_t page, int subclass) {
  uint8_t len = 12;
  switch (page) {
    case 0x05: len = 64; break;
    case 0x08: case 0x20: len = 24; break;
    case 0x0F: case 0x10: case 0x2B: len = 28; break;
    case 0x11: len = 148; break;
    case 0x21: len = subclass == 1 ? 28 : 15; break;
    case 0x22: len = subclass == 2 ? 44 : 21; break;
    case 0x23: len = 44; break;
    case 0x2A: len = 32; break;
    case 0x36: len = 20; break;
    case 0x3E: len = 16; break;
    // The page is replaced before byte 2 is written, so the drive sees 0x21. The alias only
    // selects another length than the subclass rule for 0x21 above.
    case 0xAA: page = 0x21; len = 24; break;
    default: break;
  }
  Cdb c = Make(op::kModeSense6, 6, DataDir::kIn, len);
  c.b[2] = page;
  c.b[4] = len;
  return c;
}

Cdb ModeSense10(uint8_t page, uint8_t drive_mode_version, bool block_descriptor_quirk) {
  uint16_t len = 8;
  switch (page) {
    case 0x01: case 0x08: case 0x20: len = 20; break;
    case 0x03: case 0x2C: case 0x36: len = 16; break;
    case 0x05: len = 60; break;
    case 0x0F: case 0x10: case 0x21: case 0x2B: len = 24; break;
    case 0x11: len = 144; break;
    case 0x23: len = 40; break;
    case 0x2A: len = 38; break;
    case 0x2F: len = 58; break;
    case 0x3E: len = 12; break;
    case 0xAA: page = 0x21; len = 20; break;
    default: break;
  }
  // Makes room for one block descriptor, so page 0x2A asks for 46 bytes instead of 38.
  // ParseCapabilities locates the page through the descriptor length in the header and copes with
  // both layouts.
  if (block_descriptor_quirk) len += 8;
  Cdb c = Make(op::kModeSense10, 10, DataDir::kIn, len);
  if ((drive_mode_version & 7) != 0) c.b[1] = 8;
  c.b[2] = page;
  PutBe16(c.b.data(), 7, len);
  return c;
}

// The length has to fit in one byte, since byte 4 is the whole length field of the 6-byte form.
Cdb ModeSelect6(uint32_t length, uint8_t drive_mode_version) {
  Cdb c = Make(op::kModeSelect6, 6, DataDir::kOut, length);
  if ((drive_mode_version & 7) >= 2) c.b[1] = 0x10;
  c.b[4] = static_cast<uint8_t>(length);
  return c;
}

Cdb ModeSelect10(uint32_t length) {
  // 59 becomes 60 and 60 stays 60. The rounded value is also the transfer length, so the caller's
  // buffer must cover the padding byte.
  length = (length + 1) & ~1u;
  Cdb c = Make(op::kModeSelect10, 10, DataDir::kOut, length);
  c.b[1] = 0x10;
  PutBe16(c.b.data(), 7, static_cast<uint16_t>(length));
  return c;
}

Cdb StartStopUnit(bool immediate, bool start, bool load_eject) {
  Cdb c = Make(op::kStartStopUnit, 6);
  c.b[1] = immediate ? 1 : 0;
  // Start and load/eject combine: load_eject alone gives 2, which ejects, and both give 3, which
  // loads the medium.
  c.b[4] = static_cast<uint8_t>((start ? 1 : 0) | (load_eject ? 2 : 0));
  return c;
}

Cdb PreventAllow(uint8_t byte4) {
  Cdb c = Make(op::kPreventAllow, 6);
  c.b[4] = byte4;
  return c;
}

Cdb ReadFormatCapacities() {
  Cdb c = Make(op::kReadFormatCapacities, 10, DataDir::kIn, 252);
  PutBe16(c.b.data(), 7, 252);
  return c;
}

Cdb ReadCapacity() { return Make(op::kReadCapacity, 10, DataDir::kIn, 8); }

Cdb Read10(uint32_t lba, uint16_t count, bool fua, uint32_t block_size) {
  Cdb c = Make(op::kRead10, 10, DataDir::kIn, count * block_size);
  if (fua) c.b[1] = 8;
  PutBe32(c.b.data(), 2, lba);
  PutBe16(c.b.data(), 7, count);
  return c;
}

Cdb Write10(uint32_t lba, uint16_t count, bool control_bit7_quirk, uint32_t block_size) {
  // A count of 0 has no data phase, so the direction must be kNone as well.
  Cdb c = Make(op::kWrite10, 10, count ? DataDir::kOut : DataDir::kNone, count * block_size);
  PutBe32(c.b.data(), 2, lba);
  PutBe16(c.b.data(), 7, count);
  if (control_bit7_quirk && count) c.b[9] = 0x80;
  return c;
}

Cdb Write12(uint32_t lba, uint16_t count, uint32_t block_size) {
  Cdb c = Make(op::kWrite12, 12, count ? DataDir::kOut : DataDir::kNone, count * block_size);
  PutBe32(c.b.data(), 2, lba);
  PutBe32(c.b.data(), 6, count);
  return c;
}

Cdb SynchronizeCache(bool immediate) {
  Cdb c = Make(op::kSynchronizeCache, 10);
  // The immediate flag is the bit of value 2 in this command, not 1 as in START STOP UNIT or
  // REWIND.
  if (immediate) c.b[1] = 2;
  return c;
}

Cdb ReadToc(uint8_t format, uint8_t track) {
  uint16_t len = format == 2 ? 88 : format == 4 ? 28 : 12;
  Cdb c = Make(op::kReadToc, 10, DataDir::kIn, len);
  if (format == 2) c.b[1] = 2;
  c.b[2] = format;
  c.b[6] = track;
  PutBe16(c.b.data(), 7, len);
  return c;
}

Cdb GetConfiguration(uint16_t feature, uint16_t length) {
  Cdb c = Make(op::kGetConfiguration, 10, DataDir::kIn, length);
  // Request type 2 asks for the single named feature, which is why ParseFeature looks only at the
  // first descriptor.
  c.b[1] = 2;
  PutBe16(c.b.data(), 2, feature);
  PutBe16(c.b.data(), 7, length);
  return c;
}

Cdb GetEventStatus(uint8_t notification_class) {
  Cdb c = Make(op::kGetEventStatus, 10, DataDir::kIn, 8);
  c.b[1] = 1;
  c.b[4] = notification_class;
  PutBe16(c.b.data(), 7, 8);
  return c;
}

Cdb LogSense(uint8_t page) {
  uint16_t len = page == 0 ? 68 : page == 0x2E ? 324 : page == 0x31 ? 36 : page == 0x34 ? 20 : 4;
  Cdb c = Make(op::kLogSense, 10, DataDir::kIn, len);
  // Adding 0x40 sets the page control bits to cumulative values, so page 0x2E goes out as 0x6E.
  // The page must be below 0x40 to leave those bits intact. Pages without a length of their own
  // fetch just the 4-byte header.
  c.b[2] = static_cast<uint8_t>(page + 0x40);
  PutBe16(c.b.data(), 7, len);
  return c;
}

Cdb ReadDiscInformation() {
  Cdb c = Make(op::kReadDiscInformation, 10, DataDir::kIn, 42);
  PutBe16(c.b.data(), 7, 42);
  return c;
}

Cdb ReadTrackInformation(uint8_t track) {
  Cdb c = Make(op::kReadTrackInformation, 10, DataDir::kIn, 36);
  // Makes byte 5 count as a track number rather than part of a block address.
  c.b[1] = 1;
  c.b[5] = track == 0 ? 0xFF : track;
  PutBe16(c.b.data(), 7, 36);
  return c;
}

Cdb CloseTrackSession(bool immediate, uint8_t close_function, uint8_t track) {
  Cdb c = Make(op::kCloseTrackSession, 10);
  c.b[1] = immediate ? 1 : 0;
  c.b[2] = close_function & 7;
  c.b[5] = track;
  return c;
}

Cdb Blank(uint8_t type, bool immediate, bool byte1_quirk, uint32_t address) {
  Cdb c = Make(op::kBlank, 12);
  // The quirk replaces the whole byte, so both type and immediate are ignored with it. Without it,
  // type 1 with immediate gives 0x11.
  c.b[1] = byte1_quirk ? 7 : static_cast<uint8_t>((type & 7) | (immediate ? 0x10 : 0));
  PutBe32(c.b.data(), 2, address);
  return c;
}

Cdb LoadUnloadMedium(bool immediate, uint8_t slot) {
  Cdb c = Make(op::kLoadUnloadMedium, 12);
  c.b[1] = immediate ? 1 : 0;
  c.b[5] = 3;
  c.b[8] = slot;
  return c;
}

Cdb GetPerformance() {
  Cdb c = Make(op::kGetPerformance, 12, DataDir::kIn, 24);
  c.b[1] = 0x14;
  // One descriptor at most: the 24 bytes are an 8-byte header and one 16-byte entry.
  c.b[9] = 1;
  return c;
}

Cdb ReadDvdStructure() {
  Cdb c = Make(op::kReadDvdStructure, 12, DataDir::kIn, 34);
  PutBe16(c.b.data(), 8, 34);
  return c;
}

Cdb SetCdSpeed(uint16_t read_speed, uint16_t write_speed) {
  Cdb c = Make(op::kSetCdSpeed, 12);
  PutBe16(c.b.data(), 2, read_speed);
  PutBe16(c.b.data(), 4, write_speed);
  return c;
}

Cdb MechanismStatus() {
  // 1032 bytes hold the 8-byte header and 256 slot entries of 4 bytes.
  Cdb c = Make(op::kMechanismStatus, 12, DataDir::kIn, 1032);
  PutBe16(c.b.data(), 8, 1032);
  return c;
}

Cdb Rewind(bool immediate) {
  Cdb c = Make(op::kRewind, 6);
  c.b[1] = immediate ? 1 : 0;
  return c;
}

Cdb ReadBlockAddress() {
  Cdb c = Make(op::kReadBlockAddress, 6, DataDir::kIn, 3);
  c.b[4] = 3;
  return c;
}

namespace {
// Shared by Read6 and Write6. The block carries the count as given, while data_len is always in
// bytes: a fixed count of 4 with 512-byte blocks moves 2048 bytes, and a variable count of 2048
// moves one record of that size. A zero count drops the data phase.
Cdb Transfer6(uint8_t opcode, DataDir dir, bool fixed, uint16_t count, uint32_t block_length) {
  Cdb c = Make(opcode, 6, count ? dir : DataDir::kNone, fixed ? count * block_length : count);
  c.b[1] = fixed ? 1 : 0;
  PutBe16(c.b.data(), 3, count);
  return c;
}
}  // namespace

Cdb Read6(bool fixed, uint16_t count, uint32_t block_length) {
  return Transfer6(op::kRead6, DataDir::kIn, fixed, count, block_length);
}

Cdb Write6(bool fixed, uint16_t count, uint32_t block_length) {
  return Transfer6(op::kWrite6, DataDir::kOut, fixed, count, block_length);
}

Cdb TapeSeekBlock(uint32_t address) {
  Cdb c = Make(op::kTapeSeekBlock, 6);
  c.b[2] = static_cast<uint8_t>(address >> 16);
  c.b[3] = static_cast<uint8_t>(address >> 8);
  c.b[4] = static_cast<uint8_t>(address);
  return c;
}

Cdb TapePartition(uint8_t value) {
  Cdb c = Make(op::kTapePartition, 6);
  c.b[1] = value;
  return c;
}

Cdb WriteFilemarks(bool immediate, uint16_t count) {
  Cdb c = Make(op::kWriteFilemarks, 6);
  c.b[1] = immediate ? 1 : 0;
  PutBe16(c.b.data(), 3, count);
  return c;
}

Cdb Space(uint8_t code, int32_t count) {
  Cdb c = Make(op::kSpace, 6);
  c.b[1] = code;
  // The mask keeps the low 24 bits in two's complement, so a negative count spaces backwards: -2
  // is sent as FF FF FE.
  const uint32_t v = static_cast<uint32_t>(count) & 0xFFFFFF;
  c.b[2] = static_cast<uint8_t>(v >> 16);
  c.b[3] = static_cast<uint8_t>(v >> 8);
  c.b[4] = static_cast<uint8_t>(v);
  return c;
}

Cdb Erase(bool long_erase, bool immediate) {
  Cdb c = Make(op::kErase, 6);
  c.b[1] = static_cast<uint8_t>((long_erase ? 1 : 0) | (immediate ? 2 : 0));
  return c;
}

Cdb Locate(uint8_t mode, uint32_t address, uint8_t partition) {
  Cdb c = Make(op::kLocate, 10);
  c.b[1] = mode;
  // Bit 2 of the mode decides which argument is used; the other one is ignored and its bytes stay
  // 0.
  if (mode & 2) c.b[8] = partition;
  else PutBe32(c.b.data(), 3, address);
  return c;
}

Cdb ReadPosition(bool block_form) {
  Cdb c = Make(op::kReadPosition, 10, DataDir::kIn, 20);
  c.b[1] = block_form ? 0 : 1;
  return c;
}

Cdb ChangeDefinition(uint8_t value) {
  Cdb c = Make(op::kChangeDefinition, 10);
  // Values above 1 move up by one: 0 and 1 are sent unchanged, 2 becomes 3 and 3 becomes 4. The
  // value 2 itself is never sent.
  c.b[3] = static_cast<uint8_t>(value > 1 ? value + 1 : value);
  return c;
}

// Builds the command and its parameter list together, and the data length in the block must match
// the size of params. Kinds 1 and 6 have layouts of their own and return early; the others share a
// 4-byte header followed by one 8-byte descriptor.
FormatCommand FormatUnit(int kind, uint32_t count, uint32_t param, bool flag) {
  FormatCommand f;
  auto& p = f.params;
  // Fills bytes 4 to 11, so params must already have been sized to 12 bytes.
  auto put_descriptor = [&](uint32_t blocks, uint8_t type_byte, uint32_t type_param) {
    PutBe32(p.data(), 4, blocks);
    p[8] = type_byte;
    p[9] = static_cast<uint8_t>(type_param >> 16);
    p[10] = static_cast<uint8_t>(type_param >> 8);
    p[11] = static_cast<uint8_t>(type_param);
  };
  if (kind == 1) {
    p.assign(16, 0);
    p[1] = 2;
    p[3] = 8;
    PutBe32(p.data(), 12, count);
    f.cdb = Make(op::kFormatUnit, 6, DataDir::kOut, 16);
    f.cdb.b[1] = 0x17;
    return f;
  }
  // Header only: the descriptor length in byte 3 stays 0, and count, param and flag play no part.
  if (kind == 6) {
    p.assign(4, 0);
    p[1] = 0x82;
    f.cdb = Make(op::kFormatUnit, 6, DataDir::kOut, 4);
    f.cdb.b[1] = 0x15;
    return f;
  }
  p.assign(12, 0);
  p[3] = 8;
  // The type sits in the upper six bits of its byte, so 0x90 here is the type 0x24 that
  // ParseFormatCapacities looks for. Kinds 0, 3 and 5 ignore count and send all ones as the block
  // count.
  switch (kind) {
    case 0: put_descriptor(0xFFFFFFFF, 0x00, param & 0xFFFFFF); break;
    case 2: put_descriptor(count, 0x98, param); break;
    case 3: case 5: put_descriptor(0xFFFFFFFF, 0x90, param); break;
    case 4: put_descriptor(count, flag ? 0x4C : 0x54, 16); break;
    default: put_descriptor(count, 0x00, param); break;
  }
  // These kinds put the flag in the last descriptor byte, replacing the low byte of param, so this
  // has to follow put_descriptor. They also leave out the 0x80 bit in byte 1, which marks the
  // option bits as valid; the immediate bit 2 is set either way.
  if (kind == 2 || kind == 3 || kind == 5) {
    p[1] = 2;
    p[11] = flag ? 1 : 0;
  } else {
    p[1] = 0x82;
  }
  f.cdb = Make(op::kFormatUnit, 6, DataDir::kOut, 12);
  f.cdb.b[1] = 0x11;
  return f;
}

Cdb VendorPlain(uint8_t opcode) { return Make(opcode, 10); }

Cdb VendorAddresses(uint32_t first, uint32_t second) {
  Cdb c = Make(0xB3, 12);
  PutBe32(c.b.data(), 2, first);
  PutBe32(c.b.data(), 6, second);
  return c;
}

Cdb VendorWriteParameters(uint16_t length) {
  Cdb c = Make(0xC2, 10, DataDir::kOut, length);
  PutBe16(c.b.data(), 7, length);
  return c;
}

// Goes out with VendorWriteParameters(4). The last byte is inverted: second_flag set sends 0.
std::vector<uint8_t> VendorWriteParameters4(uint8_t value, bool second_flag) {
  return {1, 0x71, value, static_cast<uint8_t>(second_flag ? 0 : 1)};
}

namespace {
uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }
// Splits a frame count at 75 frames a second into BCD minutes, seconds and frames; 4500 gives 01
// 00 00. Bcd keeps two digits, so minutes past 99 lose their hundreds.
void PutMsf(uint8_t* p, uint32_t a) {
  p[0] = Bcd(a / 75 / 60);
  p[1] = Bcd(a / 75 % 60);
  p[2] = Bcd(a % 75);
}
}  // namespace

// Three header bytes and four 5-byte entries make the 23 bytes: the track itself, then points A0,
// A1 and A2 for first track, last track and lead-out. Adding 150 turns a block address into disc
// time, so start 0 becomes 00 02 00.
std::vector<uint8_t> VendorWriteParameters23(uint8_t track, uint32_t start, uint32_t end) {
  std::vector<uint8_t> d(23, 0);
  uint8_t* e = d.data() + 3;
  e[0] = 0x41; e[1] = track; PutMsf(e + 2, start + 150);
  e += 5;
  e[0] = 0x41; e[1] = 0xA0; e[2] = track;
  e += 5;
  e[0] = 0x41; e[1] = 0xA1; e[2] = track;
  e += 5;
  e[0] = 0x41; e[1] = 0xA2; PutMsf(e + 2, end + 150);
  return d;
}

Cdb VendorReadItem(uint8_t item) {
  Cdb c = Make(0xE2, 10, DataDir::kIn, 6);
  c.b[2] = item;
  c.b[3] = 1;
  c.b[8] = 6;
  return c;
}

Cdb VendorCloseSession(bool final_session) {
  Cdb c = Make(0xE3, 10);
  c.b[8] = final_session ? 1 : 0;
  return c;
}

// Shares opcode 0xE3 with VendorCloseSession, but the block is 12 bytes long, has a data phase and
// carries its length in byte 9.
Cdb VendorBatteryQuery() {
  Cdb c = Make(0xE3, 12, DataDir::kIn, 44);
  c.b[2] = 1;
  c.b[9] = 44;
  return c;
}

Cdb VendorTrackInfo(uint8_t track) {
  Cdb c = Make(0xE5, 10, DataDir::kIn, 20);
  c.b[5] = track;
  c.b[8] = 20;
  return c;
}

Cdb VendorNextWritable(uint32_t first, uint32_t second) {
  Cdb c = Make(0xE6, 12, DataDir::kIn, 4);
  PutBe32(c.b.data(), 2, first);
  PutBe32(c.b.data(), 6, second);
  return c;
}

Cdb VendorFixate(bool final_session) {
  Cdb c = Make(0xE9, 10);
  // Both forms have the bit of value 2; a session that is not final adds 8.
  c.b[8] = final_session ? 2 : 10;
  return c;
}

Cdb VendorValue(uint8_t opcode, uint8_t value) {
  Cdb c = Make(opcode, 10);
  c.b[5] = value;
  return c;
}

Cdb VendorFlag(uint8_t flag) {
  Cdb c = Make(0xF1, 10);
  c.b[8] = flag;
  return c;
}

}  // namespace cdb

// Fewer than 3 bytes give the default reply. A longer but short one still yields its leading
// fields: 20 bytes give a full vendor, up to 4 product characters and an empty revision.
InquiryReply ParseInquiry(std::span<const uint8_t> r) {
  InquiryReply q;
  if (r.size() < 3) return q;
  q.peripheral_type = r[0] & 0x1F;
  // Type 0x0E, the simplified direct-access device, is handled as a plain disk from here on.
  if (q.peripheral_type == 0x0E) q.peripheral_type = 0;
  q.removable = (r[1] & 0x80) != 0;
  q.ansi_version = r[2] & 7;
  q.vendor = Trimmed(r, 8, 8);
  q.product = Trimmed(r, 16, 16);
  q.revision = Trimmed(r, 32, 4);
  // Has to follow the product field: a CD-type drive whose product starts with "RRD" is reported
  // as type 0.
  if (q.peripheral_type == 5 && q.product.rfind("RRD", 0) == 0) q.peripheral_type = 0;
  return q;
}

// On false the output is left untouched, so callers must check the result. Byte 2 packs three
// fields: 0x1E means status 2, session state 3 and erasable.
bool ParseDiscInfo(std::span<const uint8_t> r, DiscInfo* d) {
  if (r.size() < 24 || GetBe16(r.data(), 0) == 0) return false;
  d->disc_status = r[2] & 3;
  d->last_session_state = (r[2] >> 2) & 3;
  d->erasable = (r[2] & 0x10) != 0;
  d->first_track_last_session = r[5];
  d->last_track_last_session = r[6];
  d->disc_id_valid = (r[7] & 0x80) != 0;
  d->bg_format_status = r[7] & 3;
  d->disc_id = GetBe32(r.data(), 8);
  d->last_lead_out = GetBe32(r.data(), 20);
  return true;
}

bool ParseTrackInfo(std::span<const uint8_t> r, TrackInfo* t) {
  // The last field read ends at byte 27, hence the minimum of 28. The output is not written on
  // failure.
  if (r.size() < 28 || GetBe16(r.data(), 0) == 0) return false;
  t->track = r[2];
  t->blank = (r[6] & 0x40) != 0;
  t->packet = (r[6] & 0x20) != 0;
  t->fixed_packet = (r[6] & 0x10) != 0;
  t->nwa_valid = (r[7] & 1) != 0;
  t->start = GetBe32(r.data(), 8);
  t->next_writable = GetBe32(r.data(), 12);
  t->free_blocks = GetBe32(r.data(), 16);
  t->packet_size = GetBe32(r.data(), 20);
  t->size = GetBe32(r.data(), 24);
  return true;
}

FeatureReply ParseFeature(std::span<const uint8_t> r, uint16_t feature) {
  FeatureReply f;
  if (r.size() < 8) return f;
  f.current_profile = GetBe16(r.data(), 6);
  // Bytes available: the header's data length counts from byte 4.
  size_t avail = std::min<size_t>(r.size(), static_cast<size_t>(GetBe32(r.data(), 0)) + 4);
  if (avail >= 12 && GetBe16(r.data(), 8) == feature) {
    f.present = true;
    f.current = (r[10] & 1) != 0;
    // The descriptor's own length is cut to what is left after its 4-byte header, so descriptor
    // may be shorter than the drive claimed.
    size_t len = std::min<size_t>(r[11], avail - 12);
    f.descriptor.assign(r.begin() + 12, r.begin() + 12 + static_cast<std::ptrdiff_t>(len));
  }
  return f;
}

CapacityReply ParseReadCapacity(std::span<const uint8_t> r) {
  CapacityReply c;
  if (r.size() < 8) return c;
  c.last_lba = GetBe32(r.data(), 0);
  c.block_length = GetBe32(r.data(), 4);
  return c;
}

FormatCapacity ParseFormatCapacities(std::span<const uint8_t> r, int selector) {
  FormatCapacity f;
  if (r.size() < 12) return f;
  // The size check above keeps r.size() - 4 from underflowing, and the list length from the drive
  // is capped by what arrived.
  size_t list = std::min<size_t>(r[3], r.size() - 4);
  if (list < 8) return f;
  if (selector == 0) {
    f.found = true;
    f.blocks = GetBe32(r.data(), 4);
    f.descriptor_type = r[8] & 3;
    f.param = Get24(r, 9);
    return f;
  }
  uint8_t want = selector == 2 ? 0x24 : selector == 3 ? 0x10 : 0x00;
  // The first 8 bytes of the list are the current or maximum descriptor. A list of 24 therefore
  // leaves two formattable entries, at offsets 12 and 20, and no entry reaches past the list.
  size_t n = std::min<size_t>((list - 8) / 8, 30);
  for (size_t i = 0; i < n; ++i) {
    size_t off = 12 + 8 * i;
    if ((r[off + 4] >> 2) == want) {
      f.found = true;
      f.blocks = GetBe32(r.data(), off);
      f.param = Get24(r, off + 5);
      return f;
    }
  }
  return f;
}

DvdStructure ParseDvdStructure(std::span<const uint8_t> r) {
  DvdStructure d;
  if (r.size() < 20) return d;
  d.book_type = r[4] >> 4;
  uint32_t start = Get24(r, 9);
  uint32_t end = Get24(r, 13);
  // Both ends are inclusive, hence the + 1. A reversed range gives 0 instead of wrapping to a huge
  // capacity.
  d.capacity = end >= start ? end - start + 1 : 0;
  return d;
}

TapePosition ParseReadPosition(std::span<const uint8_t> r) {
  TapePosition p;
  if (r.size() < 16) return p;
  p.beginning = (r[0] & 0x80) != 0;
  p.early_warning = (r[0] & 0x40) != 0;
  p.partition = r[1];
  // Bit 0x04 says the position is not known, so the address bytes are ignored. A reply under 16
  // bytes returns earlier with position 0, not kPositionUnknown.
  p.position = (r[0] & 0x04) ? kPositionUnknown : GetBe32(r.data(), 4);
  p.in_buffer = Get24(r, 13);
  return p;
}

Capabilities ParseCapabilities(std::span<const uint8_t> r) {
  Capabilities c;
  if (r.size() < 10) return c;
  // With one 8-byte descriptor the page starts at 16, without any at 8.
  size_t page = 8 + GetBe16(r.data(), 6);  // skip any block descriptors
  // Four page bytes must be there for the flag bytes below. The mask drops the top bits of the
  // page code byte, which are not part of the code. On a mismatch valid stays false.
  if (page + 4 > r.size() || (r[page] & 0x3F) != 0x2A) return c;
  auto p = r.subspan(page);
  c.valid = true;
  c.read_dvdrom = p[2] & 0x08;
  c.read_dvdr = p[2] & 0x10;
  c.read_dvdram = p[2] & 0x20;
  c.write_cdr = p[3] & 0x01;
  c.write_cdrw = p[3] & 0x02;
  c.write_dvdr = p[3] & 0x10;
  c.write_dvdram = p[3] & 0x20;
  // Each speed has its own length check because older drives return shorter pages; a missing one
  // stays 0 while valid is still true.
  if (p.size() >= 10) c.max_read_speed = GetBe16(p.data(), 8);
  if (p.size() >= 16) c.current_read_speed = GetBe16(p.data(), 14);
  if (p.size() >= 20) c.max_write_speed = GetBe16(p.data(), 18);
  if (p.size() >= 22) c.current_write_speed = GetBe16(p.data(), 20);
  return c;
}

}  // namespace devices
