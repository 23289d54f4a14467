// The emulated tape drive.
#include "platform/storage/tape_drive.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "platform/core/bytes.h"

namespace platform::storage {
namespace {

namespace op {
// Emulates a SCSI tape drive. Run passes each command to Dispatch under mu_, which deals with
// injected faults and pending unit attention, then with commands that work without a tape, then
// with those that need one. On a sequential tape position_ counts objects within partition_; on a
// formatted tape it counts sectors, and the handlers branch on the cartridge's geometry. The model
// picked by identity decides which commands, pages and addresses exist. Write only marks the state
// as unsaved, and the next command of another kind saves it. Tape movement is slept out after the
// lock is released, or reported as not ready when the host asked for an immediate return.
constexpr uint8_t kTestUnitReady = 0x00, kRewind = 0x01, kReadBlockAddress = 0x02,
                  kRequestSense = 0x03, kReadBlockLimits = 0x05, kRead6 = 0x08, kWrite6 = 0x0A,
                  kSeekBlock = 0x0C, kPartition = 0x0D, kWriteFilemarks = 0x10, kSpace = 0x11,
                  kInquiry = 0x12, kModeSelect6 = 0x15, kErase = 0x19, kModeSense6 = 0x1A,
                  kLoadUnload = 0x1B, kPreventAllow = 0x1E, kLocate = 0x2B, kReadPosition = 0x34,
                  kChangeDefinition = 0x40, kLogSense = 0x4D, kModeSelect10 = 0x55,
                  kModeSense10 = 0x5A;
}  // namespace op

// QIC-80 on 28 tracks of 150 segments (a DC2120 cartridge), 32 sectors of 1 KB per segment.
constexpr TapeCartridge::Geometry kQic80{28, 150, 32, 1024, 15};

// Searched from the top by prefix, so the entry with empty names matches every drive and has to
// stay last. An empty product covers all products of that vendor. Fields not named here keep the
// defaults of TapeModel.
constexpr TapeModel kModels[] = {
    // ATAPI Travan drives, which write the floppy-interface formats.
    {.vendor = "HP", .product = "T4", .density = 0, .block_length = 1024,
     .variable_blocks = false, .max_fixed_block = 1024, .ansi_version = 0,
     .partition_page = false, .capacity_page = false, .tape_alert = false, .geometry = true,
     .format = kQic80, .buffer_sectors = 64},
    // A QIC-525 drive that reports and locates physical block addresses only.
    {.vendor = "WANGTEK", .product = "", .density = 0x11, .block_length = 512,
     .variable_blocks = false, .max_fixed_block = 1024, .logical_positions = false,
     .partition_page = false, .partition_command = true, .capacity_page = false,
     .tape_alert = false},
    // A QIC-150 drive of the first SCSI generation: 512-byte blocks, positions only by the
    // vendor commands.
    {.vendor = "ARCHIVE", .product = "VIPER", .density = 0x10, .block_length = 512,
     .variable_blocks = false, .max_fixed_block = 512, .ansi_version = 1,
     .logical_positions = false, .device_positions = false, .vendor_positions = true,
     .partition_page = false, .capacity_page = false, .tape_alert = false},
    // A DDS-2 drive that reports the remaining capacity in its sense data.
    {.vendor = "SONY", .product = "SDT", .density = 0x24, .capacity_page = false,
     .capacity_in_sense = true},
    // DDS-4, the default.
    {.vendor = "", .product = "", .density = 0x26},
};

// The physical layout of the QIC formats: the drive's block address of a byte offset.
struct QicLayout {
  uint32_t unit = 0;      // bytes of a physical block; 0 for formats addressed by object
  uint32_t leading = 0;   // blocks of the reference area before the first data block
  uint32_t data = 0;      // data blocks per error-correction group (0: no groups)
  uint32_t ecc = 0;       // error-correction blocks after each group
};
// A unit of 0, the default, makes DeviceAddress and PositionOf use plain object numbers.
// ModeSelect also compares units to tell whether two densities belong to one family.
QicLayout LayoutOf(uint8_t density) {
  switch (density) {
    case 0x04: case 0x05: case 0x0F: return {512, 1, 0, 0};
    case 0x10: return {512, 2, 0, 0};
    case 0x11: case 0x15: case 0x22: return {1024, 16, 14, 2};
    default: return {};
  }
}

// A CHECK CONDITION that reports a residue in the information field.
Outcome Residue(Sense s, int64_t residue, uint32_t transferred) {
  s.info_valid = true;
  // Negative residues go out in two's complement: -3 becomes 0xFFFFFFFD.
  s.info = static_cast<uint32_t>(residue);
  return Outcome::Check(s, transferred);
}

Outcome Reply(std::span<uint8_t> data, const std::vector<uint8_t>& reply, uint32_t alloc) {
  // A reply longer than the host's allocation or its buffer is cut off without an error, and the
  // count returned is what was copied.
  size_t n = std::min<size_t>({reply.size(), alloc, data.size()});
  if (n > 0) std::memcpy(data.data(), reply.data(), n);
  return Outcome::Good(static_cast<uint32_t>(n));
}

uint32_t Get24(std::span<const uint8_t> b, size_t off) {
  return (static_cast<uint32_t>(b[off]) << 16) | (b[off + 1] << 8) | b[off + 2];
}
void Put24(uint8_t* b, size_t off, uint32_t v) {
  b[off] = static_cast<uint8_t>(v >> 16);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
  b[off + 2] = static_cast<uint8_t>(v);
}
int32_t GetSigned24(std::span<const uint8_t> b, size_t off) {
  uint32_t v = Get24(b, off);
  // Bit 23 is the sign: 0xFFFFFE is 16777214, less 16777216 gives -2.
  return (v & 0x800000) ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
}

Sense MarkSense(TapeCartridge::Kind kind) {
  // A filemark: NO SENSE with FILEMARK; a setmark: the same with "setmark detected".
  Sense s = MakeSense(sense_key::kNoSense, 0x00, kind == TapeCartridge::Kind::kSetmark ? 0x03 : 0x01);
  s.filemark = true;
  return s;
}
Sense EndOfData() { return MakeSense(sense_key::kBlankCheck, 0x00, 0x05); }
Outcome WriteProtected() { return CheckOutcome(sense_key::kDataProtect, 0x27, 0x00); }

}  // namespace

Identity DefaultTapeIdentity() { return {"HP", "C5683A", "C604", ""}; }

const TapeModel& TapeModelFor(const Identity& identity) {
  for (const TapeModel& m : kModels) {
    if (identity.vendor.starts_with(m.vendor) && identity.product.starts_with(m.product)) return m;
  }
  return kModels[std::size(kModels) - 1];
}

TapeDrive::TapeDrive(Identity identity, TapeTiming timing)
    : identity_(std::move(identity)), model_(TapeModelFor(identity_)), timing_(timing),
      block_length_(model_.block_length), selected_(model_.format) {}

TapeDrive::~TapeDrive() {
  std::lock_guard<std::mutex> lock(mu_);
  // Write may have left the object list only in memory; this is the last chance to put it in the
  // state file.
  SaveCartridge();
}

TapeCartridge::Blank TapeDrive::BlankCartridge(uint64_t bytes) const {
  TapeCartridge::Blank b;
  b.bytes = bytes;
  b.density = model_.density;
  // With a geometry set, Open formats the image by it and does not use bytes.
  if (model_.geometry) b.geometry = model_.format;
  return b;
}

std::string TapeDrive::Describe() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "emulated tape drive " + identity_.vendor + " " + identity_.product +
         (cart_ ? " holding " + cart_->image() : std::string(" (empty)"));
}

// Expects the caller to hold mu_, as do the other private helpers; taking it here again would
// deadlock.
void TapeDrive::SaveCartridge() {
  std::string error;
  if (cart_) cart_->Save(&error);
  unsaved_ = false;
}

void TapeDrive::Insert(std::unique_ptr<TapeCartridge> cartridge) {
  std::lock_guard<std::mutex> lock(mu_);
  // The old cartridge is saved before the assignment below destroys it. One that was ejected but
  // not taken out goes with out_.
  SaveCartridge();
  out_.reset();
  cart_ = std::move(cartridge);
  partition_ = 0;
  position_ = 0;
  one_partition_view_ = false;
  in_buffer_ = 0;
  // The next format starts from the geometry of the tape just inserted unless the host selects
  // another.
  if (cart_ && cart_->geometry()) selected_ = *cart_->geometry();
  // The next command that honours unit attention then tells the host that the medium may have
  // changed.
  unit_attention_ = true;
}

void TapeDrive::Unload() {
  SaveCartridge();
  // The ejected cartridge waits in out_, from where TakeOut removes it or a LOAD command pulls it
  // back in. Saving comes first because cart_ is null after the move.
  out_ = std::move(cart_);
  partition_ = 0;
  position_ = 0;
  in_buffer_ = 0;
}

bool TapeDrive::PressEject() {
  std::lock_guard<std::mutex> lock(mu_);
  // The host's PREVENT also blocks the button; LoadUnload tests the same flag for an unload by
  // command.
  if (prevent_) return false;
  Unload();
  return true;
}

std::unique_ptr<TapeCartridge> TapeDrive::TakeOut() {
  std::lock_guard<std::mutex> lock(mu_);
  // Gives up ownership; null when no cartridge has been ejected.
  return std::move(out_);
}

void TapeDrive::RaiseTapeAlert(int flag) {
  std::lock_guard<std::mutex> lock(mu_);
  // Flags 1 to 64 map to bits 0 to 63. Other numbers are ignored, since shifting by 64 or more is
  // undefined.
  if (flag >= 1 && flag <= 64) tape_alerts_ |= uint64_t{1} << (flag - 1);
}

void TapeDrive::Motion(Millis ms, bool immediate) {
  if (ms == 0) return;
  // An immediate command returns at once and leaves the drive not ready until the movement ends.
  // Otherwise the time is added to what Run waits before it returns.
  if (immediate) busy_until_ = CurrentClock().Now() + ms;
  else motion_wait_ += ms;
}

Outcome TapeDrive::Run(std::span<const uint8_t> cdb, DataDirection direction,
                       std::span<uint8_t> data, uint32_t) {
  Millis delay = faults_.slow_per_command;
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared for each command, so that a movement is paid for only by the command that caused it.
    motion_wait_ = 0;
    o = Dispatch(cdb, direction, data);
    delay += motion_wait_;
  }
  // The wait comes after mu_ is released, so the drive can still be ejected or described
  // meanwhile. The predicate stays false and so cannot end the wait early.
  if (delay != 0) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    CurrentClock().WaitUntil(lk, cv, CurrentClock().Now() + delay, [] { return false; });
  }
  return o;
}

// ---- Partitions and positions ----

size_t TapeDrive::PartitionIndex() const { return partition_; }

std::vector<TapeCartridge::Object>& TapeDrive::Objects() {
  // The callers only look and count. Adding or removing objects through this reference would leave
  // the partition's used wrong; Cut, Append and AppendMark keep the two together.
  return const_cast<std::vector<TapeCartridge::Object>&>(cart_->partition(partition_).objects);
}

uint64_t TapeDrive::PartitionCapacity() const { return cart_->partition(partition_).capacity; }
uint64_t TapeDrive::PartitionUsed() const { return cart_->partition(partition_).used; }

bool TapeDrive::PastEarlyWarning() const {
  const uint64_t cap = PartitionCapacity();
  // The last hundredth of the partition is the warning zone: with a capacity of 1000 it begins at
  // 990 bytes used.
  return PartitionUsed() >= cap - cap / 100;
}

// Turns an object position into the block address the drive reports. With density 0x11 and 28 KB
// of records ahead, u is 28; 16 leading blocks and two full groups with 2 correction blocks each
// make it 48.
uint32_t TapeDrive::DeviceAddress(size_t position) const {
  if (cart_->geometry()) return static_cast<uint32_t>(position);
  const QicLayout l = LayoutOf(cart_->density());
  if (l.unit == 0) return static_cast<uint32_t>(position);
  const auto& objects = cart_->partition(partition_).objects;
  uint64_t bytes = 0;
  for (size_t i = 0; i < position && i < objects.size(); ++i)
    bytes += objects[i].mark() ? l.unit : objects[i].length;
  const uint64_t u = bytes / l.unit;
  return static_cast<uint32_t>(u + l.leading + (l.data ? (u / l.data) * l.ecc : 0));
}

// Reverses DeviceAddress. Address 48 at density 0x11 loses the 16 leading blocks, leaving 32, then
// 2 for each of two 16-block groups, leaving 28. An address inside the leading area gives position
// 0.
size_t TapeDrive::PositionOf(uint32_t address) const {
  if (cart_->geometry()) return address;
  const QicLayout l = LayoutOf(cart_->density());
  if (l.unit == 0) return address;
  uint64_t u = address > l.leading ? address - l.leading : 0;
  if (l.data) u -= l.ecc * (u / (l.data + l.ecc));
  const auto& objects = cart_->partition(partition_).objects;
  uint64_t bytes = 0;
  size_t i = 0;
  // Stops at the first object that starts at or after the wanted block, so an address in the
  // middle of a record leads to the object after it.
  for (; i < objects.size() && bytes / l.unit < u; ++i) bytes += objects[i].mark() ? l.unit : objects[i].length;
  return i;
}

// ---- Commands ----

Outcome TapeDrive::Dispatch(std::span<const uint8_t> cdb, DataDirection direction,
                            std::span<uint8_t> data) {
  const uint8_t code = cdb[0];
  // A stream of writes keeps the cartridge's state file for the first other command.
  if (unsaved_ && code != op::kWrite6) SaveCartridge();
  const Millis now = CurrentClock().Now();
  // An injected busy state comes before everything the command would do, and pending unit
  // attention survives it.
  if (faults_.busy_until > now) return Outcome::Status(scsi_status::kBusy);
  if (const Faults::CommandFault* f = faults_.CommandFaultFor(cdb.data(), cdb.size()))
    return CheckOutcome(f->key, f->asc, f->ascq);
  // These two are answered ahead of the unit attention check: INQUIRY leaves the condition
  // pending, and REQUEST SENSE returns it as data.
  if (code == op::kInquiry) return Inquiry(cdb, data);
  if (code == op::kRequestSense) return RequestSense(cdb, data);
  if (unit_attention_) {
    // The condition is reported once, and the command that met it is not carried out; the host has
    // to send it again.
    unit_attention_ = false;
    return CheckOutcome(sense_key::kUnitAttention, 0x28, 0x00);
  }
  // These commands are answered with no tape loaded and while the tape is moving. A break falls
  // through to the readiness checks below.
  switch (code) {
    case op::kReadBlockLimits: {
      std::vector<uint8_t> r(6, 0);
      Put24(r.data(), 1, model_.max_fixed_block);
      // A drive with fixed blocks reports its largest block as the smallest too: for 512 the reply
      // is 00 00 02 00 02 00.
      PutBe16(r.data(), 4, model_.variable_blocks ? 1 : static_cast<uint16_t>(model_.max_fixed_block));
      return Reply(data, r, 6);
    }
    case op::kModeSense6:
    case op::kModeSense10: return ModeSense(cdb, data);
    case op::kPreventAllow:
      prevent_ = (cdb[4] & 0x01) != 0;
      return Outcome::Good();
    case op::kLogSense: return LogSense(cdb, data);
    case op::kLoadUnload: return LoadUnload(cdb);
    case op::kChangeDefinition:
      // A drive of the first SCSI generation accepts the command without any effect; for others it
      // ends as an unknown command.
      if (model_.ansi_version != 1) break;
      return Outcome::Good();
    default: break;
  }
  // Movement is tested before the missing tape, in the same order as in RequestSense, so both give
  // the host one answer.
  if (faults_.not_ready_until > now || busy_until_ > now)
    return CheckOutcome(sense_key::kNotReady, 0x04, 0x01);
  // From here on cart_ is set, and the handlers called below use it without testing again.
  if (!cart_) return CheckOutcome(sense_key::kNotReady, 0x3A, 0x00);
  const bool formatted = cart_->geometry().has_value();
  switch (code) {
    case op::kTestUnitReady: return Outcome::Good();
    case op::kModeSelect6:
    case op::kModeSelect10:
      // A MODE SELECT without data passes whatever its direction, since ModeSelect treats length 0
      // as nothing to do.
      if (direction != DataDirection::kOut && !data.empty()) return InvalidField();
      return ModeSelect(cdb, data);
    case op::kRewind:
      DrainBuffer();
      position_ = 0;
      return Outcome::Good();
    case op::kRead6: return Read(cdb, data);
    case op::kWrite6: return Write(cdb, data);
    case op::kWriteFilemarks: return WriteMarks(cdb);
    case op::kSpace:
      // A formatted tape holds no records or marks to count, so the command is reported as
      // unknown.
      if (formatted) break;
      return Space(cdb);
    case op::kLocate: return Locate(cdb);
    case op::kReadPosition: return ReadPosition(cdb, data);
    case op::kErase: return Erase(cdb);
    case op::kReadBlockAddress: {
      if (!model_.vendor_positions) break;
      std::vector<uint8_t> r(3, 0);
      Put24(r.data(), 0, DeviceAddress(position_));
      return Reply(data, r, 3);
    }
    case op::kSeekBlock: {
      if (!model_.vendor_positions) break;
      const size_t p = PositionOf(Get24(cdb, 2));
      // The position is clamped to the end of data before the error goes out, so the tape stands
      // at the end afterwards.
      position_ = std::min(p, Objects().size());
      if (p > Objects().size()) return Outcome::Check(EndOfData());
      return Outcome::Good();
    }
    case op::kPartition: return VendorPartition(cdb);
    default: break;
  }
  return CheckOutcome(sense_key::kIllegalRequest, 0x20, 0x00);
}

Outcome TapeDrive::Inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data) const {
  // Only the standard data exists; a request for vital product data is refused.
  if (cdb[1] & 0x01) return InvalidField();
  std::vector<uint8_t> r(36, 0);
  r[0] = 0x01;  // sequential-access device
  r[1] = 0x80;
  r[2] = model_.ansi_version;
  r[3] = 0x02;
  // The additional length counts the bytes after this one: 36 - 5 is 31.
  r[4] = 31;
  PutText(r.data(), 8, 8, identity_.vendor, ' ');
  PutText(r.data(), 16, 16, identity_.product, ' ');
  PutText(r.data(), 32, 4, identity_.revision, ' ');
  return Reply(data, r, cdb[4]);
}

Outcome TapeDrive::RequestSense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const Millis now = CurrentClock().Now();
  // The sense describes the drive as it is now, not the outcome of the previous command. With
  // nothing pending it stays at its default.
  Sense s;
  if (unit_attention_) {
    unit_attention_ = false;
    s = MakeSense(sense_key::kUnitAttention, 0x28, 0x00);
  } else if (faults_.not_ready_until > now || busy_until_ > now) {
    s = MakeSense(sense_key::kNotReady, 0x04, 0x01);
  } else if (!cart_) {
    s = MakeSense(sense_key::kNotReady, 0x3A, 0x00);
  }
  auto b = s.Encode();
  std::vector<uint8_t> r(b.begin(), b.end());
  if (model_.capacity_in_sense && cart_ && !cart_->geometry()) {
    // The remaining capacity of the partition in units of 256 KB, in bytes 23-24.
    r.resize(26, 0);
    // The length byte has to grow with the reply, or the host would not look as far as bytes 23
    // and 24.
    r[7] = 26 - 8;
    // The min keeps the subtraction from wrapping when used exceeds the capacity. With 1 GB left
    // the field holds 4096, and larger values stop at 0xFFFF.
    const uint64_t left = PartitionCapacity() - std::min(PartitionUsed(), PartitionCapacity());
    PutBe16(r.data(), 23, static_cast<uint16_t>(std::min<uint64_t>(left / (256 * 1024), 0xFFFF)));
  }
  return Reply(data, r, cdb[4]);
}

Outcome TapeDrive::LogSense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const uint8_t page = cdb[2] & 0x3F;
  std::vector<uint8_t> r;
  if (page == 0x00) {
    r = {0x00, 0x00, 0x00, 0x00, 0x00};
    if (model_.tape_alert) r.push_back(0x2E);
    if (model_.capacity_page) r.push_back(0x31);
    // The list length leaves out the four header bytes: with both optional pages it is 3, because
    // page 0x00 lists itself.
    r[3] = static_cast<uint8_t>(r.size() - 4);
  } else if (page == 0x2E && model_.tape_alert) {
    // 64 flags, each a parameter with a one-byte value; reading the page clears them.
    r = {0x2E, 0x00, 0x01, 0x40};
    // 64 parameters of 5 bytes are 320 bytes, the 0x0140 in the page header.
    for (uint16_t flag = 1; flag <= 64; ++flag) {
      const uint8_t set = (tape_alerts_ >> (flag - 1)) & 1;
      const uint8_t p[5] = {0, static_cast<uint8_t>(flag), 0x00, 1, set};
      r.insert(r.end(), p, p + 5);
    }
    tape_alerts_ = 0;
  } else if (page == 0x31 && model_.capacity_page) {
    if (!cart_) return CheckOutcome(sense_key::kNotReady, 0x3A, 0x00);
    // Tape capacity in kilobytes: remaining in partitions 0 and 1, then their maxima.
    uint32_t values[4] = {};
    // With one partition the values for partition 1 stay zero; a formatted tape has no partitions
    // and reports four zeros.
    for (size_t p = 0; p < cart_->partition_count() && p < 2; ++p) {
      const auto& part = cart_->partition(p);
      values[p] = static_cast<uint32_t>((part.capacity - std::min(part.used, part.capacity)) / 1024);
      values[p + 2] = static_cast<uint32_t>(part.capacity / 1024);
    }
    // Four parameters of 8 bytes each make the length 32.
    r = {0x31, 0x00, 0x00, 32};
    for (uint16_t code = 1; code <= 4; ++code) {
      uint8_t param[8] = {0, static_cast<uint8_t>(code), 0x00, 4};
      PutBe32(param, 4, values[code - 1]);
      r.insert(r.end(), param, param + 8);
    }
  } else {
    return InvalidField();
  }
  return Reply(data, r, GetBe16(cdb.data(), 7));
}

Outcome TapeDrive::LoadUnload(std::span<const uint8_t> cdb) {
  const bool immediate = (cdb[1] & 0x01) != 0;
  const bool load = (cdb[4] & 0x01) != 0;
  const bool retension = (cdb[4] & 0x02) != 0;
  if (!load) {
    // The lock is tested before the cartridge, so an unload is refused under PREVENT even when the
    // drive is empty.
    if (prevent_) return CheckOutcome(sense_key::kIllegalRequest, 0x53, 0x02);
    if (cart_) Unload();
    return Outcome::Good();
  }
  // A load pulls back a cartridge that was ejected but not taken out, and announces it as a new
  // medium.
  if (!cart_ && out_) {
    cart_ = std::move(out_);
    unit_attention_ = true;
  }
  if (!cart_) return CheckOutcome(sense_key::kNotReady, 0x3A, 0x00);
  // Dispatch calls this ahead of its own readiness checks, so a movement still under way has to be
  // caught here.
  if (CurrentClock().Now() < busy_until_) return CheckOutcome(sense_key::kNotReady, 0x04, 0x01);
  DrainBuffer();
  position_ = 0;
  if (retension) Motion(timing_.retension_ms, immediate);
  return Outcome::Good();
}

Outcome TapeDrive::Read(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool fixed = (cdb[1] & 0x01) != 0;
  const bool sili = (cdb[1] & 0x02) != 0;
  const uint32_t count = Get24(cdb, 2);
  if (fixed && block_length_ == 0) return InvalidField();
  if (!fixed && !model_.variable_blocks) return InvalidField();
  if (count == 0) return Outcome::Good();
  const uint32_t want = fixed ? block_length_ : count;
  const uint32_t records = fixed ? count : 1;
  // Multiplied in 64 bits: a 24-bit count times the block length can exceed 32 bits and would then
  // pass the check wrongly.
  if (static_cast<uint64_t>(want) * records > data.size()) return InvalidField();
  // count is passed on as a number of sectors.
  if (cart_->geometry()) return ReadSectors(count, data);
  auto& part = Objects();
  uint32_t moved = 0;
  std::vector<uint8_t> buffer;
  for (uint32_t i = 0; i < records; ++i) {
    // Fixed mode reports the blocks not read, the current one included; variable mode reports the
    // whole requested length.
    const int64_t residue = fixed ? records - i : count;
    if (position_ >= part.size()) return Residue(EndOfData(), residue, moved);
    const TapeCartridge::Object& r = part[position_];
    // The position moves on before the object is examined, so after a mark or a read error the
    // next READ starts behind it.
    ++position_;
    if (r.kind == TapeCartridge::Kind::kSetmark && !report_setmarks_) {
      // When i is 0 the decrement wraps around and the loop's increment brings it back to 0, which
      // is well defined for unsigned values.
      --i;  // setmarks are passed unseen unless they are to be reported
      continue;
    }
    if (r.mark()) return Residue(MarkSense(r.kind), residue, moved);
    // position_ has already advanced, so one is taken off to look the fault up by the record's own
    // number.
    if (Faults::TakeFirst(faults_.read_errors, static_cast<uint32_t>(position_ - 1), 1) == 0) {
      return Residue(MakeSense(sense_key::kMediumError, 0x11, 0x00), residue, moved);
    }
    // The whole record is read aside because it may be longer than the host asked for; only the
    // part that fits the request is copied out.
    buffer.resize(r.length);
    if (!cart_->ReadRecord(r, buffer.data())) {
      return Residue(MakeSense(sense_key::kMediumError, 0x11, 0x00), residue, moved);
    }
    uint32_t n = std::min(r.length, want);
    std::memcpy(data.data() + moved, buffer.data(), n);
    moved += n;
    // SILI silences only short records in variable mode. Asking for 1024 and finding 512 gives 512
    // in the information field; finding 2048 gives -1024, and the rest of that record is skipped.
    if (r.length != want && (fixed || !sili || r.length > want)) {
      // Incorrect length: the information field holds the requested minus the actual length
      // (variable mode) or the blocks not read (fixed mode).
      Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x00);
      s.ili = true;
      // In fixed mode the block of the wrong length counts as not read: if the third of 4 blocks
      // differs, i is 2 and the field holds 2.
      int64_t info = fixed ? records - i : static_cast<int64_t>(want) - r.length;
      return Residue(s, info, moved);
    }
  }
  return Outcome::Good(moved);
}

Outcome TapeDrive::Write(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool fixed = (cdb[1] & 0x01) != 0;
  const uint32_t count = Get24(cdb, 2);
  if (fixed && block_length_ == 0) return InvalidField();
  if (!fixed && !model_.variable_blocks) return InvalidField();
  if (count == 0) return Outcome::Good();
  const uint32_t length = fixed ? block_length_ : count;
  const uint32_t records = fixed ? count : 1;
  if (length > kMaxBlock || static_cast<uint64_t>(length) * records > data.size()) {
    return InvalidField();
  }
  // Checked before the loop, since the cut there would already change the tape.
  if (cart_->write_protected()) return WriteProtected();
  if (cart_->geometry()) return WriteSectors(count, data);
  uint32_t moved = 0;
  for (uint32_t i = 0; i < records; ++i) {
    const int64_t residue = fixed ? records - i : count;
    // Cutting before the space check also counts the room of the data about to be overwritten as
    // free.
    cart_->Cut(partition_, position_);  // a write ends the recorded data
    if (PartitionUsed() + length > PartitionCapacity()) {
      Sense s = MakeSense(sense_key::kVolumeOverflow, 0x00, 0x02);
      s.eom = true;
      unsaved_ = true;
      // Blocks written before the tape filled up stay on it; the residue tells the host how many
      // are still to be written.
      return Residue(s, residue, moved);
    }
    if (Faults::TakeFirst(faults_.write_errors, static_cast<uint32_t>(position_), 1) == 0) {
      unsaved_ = true;
      return Residue(MakeSense(sense_key::kMediumError, 0x0C, 0x00), residue, moved);
    }
    if (!cart_->Append(partition_, position_, data.data() + moved, length)) {
      return Residue(MakeSense(sense_key::kMediumError, 0x0C, 0x00), residue, moved);
    }
    ++position_;
    moved += length;
  }
  unsaved_ = true;
  // All the data is on the tape by now. The residue of 0 with EOM set tells the host that the end
  // is near, not that the write failed.
  if (PastEarlyWarning()) {
    Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x02);
    s.eom = true;
    return Residue(s, 0, moved);
  }
  return Outcome::Good(moved);
}

Outcome TapeDrive::WriteMarks(std::span<const uint8_t> cdb) {
  const bool setmarks = (cdb[1] & 0x02) != 0;
  const uint32_t count = Get24(cdb, 2);
  if (cart_->geometry()) {
    // A formatted tape has no marks: the command only writes the buffer out.
    if (count != 0) return InvalidField();
    DrainBuffer();
    // DrainBuffer takes off only what the elapsed time allows; a flush empties the buffer
    // completely.
    in_buffer_ = 0;
    return Outcome::Good();
  }
  // No flush is needed on a sequential tape, as Dispatch has already saved the state that earlier
  // writes left behind.
  if (count == 0) return Outcome::Good();
  if (cart_->write_protected()) return WriteProtected();
  const auto kind = setmarks ? TapeCartridge::Kind::kSetmark : TapeCartridge::Kind::kFilemark;
  for (uint32_t i = 0; i < count; ++i) {
    // Marks written at the current position cut everything after it first.
    cart_->Cut(partition_, position_);
    if (PartitionUsed() + TapeCartridge::kMarkBytes > PartitionCapacity()) {
      Sense s = MakeSense(sense_key::kVolumeOverflow, 0x00, 0x02);
      s.eom = true;
      // Marks already written in this loop remain, so they are saved before the error goes out.
      SaveCartridge();
      return Residue(s, count - i, 0);
    }
    cart_->AppendMark(partition_, position_, kind);
    ++position_;
  }
  // Marks are saved at once, unlike records, so a filemark also puts the records written before it
  // in the state file.
  SaveCartridge();
  if (PastEarlyWarning()) {
    Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x02);
    s.eom = true;
    return Residue(s, 0, 0);
  }
  return Outcome::Good();
}

Outcome TapeDrive::Space(std::span<const uint8_t> cdb) {
  const uint8_t code = cdb[1] & 0x0F;
  const int32_t count = GetSigned24(cdb, 2);
  auto& part = Objects();
  using Kind = TapeCartridge::Kind;
  auto end_of_data = [](int64_t residue) { return Residue(EndOfData(), residue, 0); };
  auto beginning = [](int64_t residue) {
    Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x04);
    s.eom = true;
    return Residue(s, residue, 0);
  };
  // Code 3 goes to the end of the recorded data and ignores the count.
  if (code == 3) {
    position_ = part.size();
    return Outcome::Good();
  }
  if (code != 0 && code != 1 && code != 4) return InvalidField();
  // What the count counts, and what stops the move on the way.
  auto counted = [&](Kind k) {
    // Code 0 counts records, 1 filemarks and 4 setmarks.
    return code == 0 ? k == Kind::kRecord : code == 1 ? k == Kind::kFilemark : k == Kind::kSetmark;
  };
  // Filemarks end a move over records, and setmarks end moves over records or filemarks when they
  // are to be reported. Unreported setmarks are passed without being counted. A move over setmarks
  // is not stopped by any kind.
  auto stops = [&](Kind k) {
    if (code == 0) return k == Kind::kFilemark || (k == Kind::kSetmark && report_setmarks_);
    if (code == 1) return k == Kind::kSetmark && report_setmarks_;
    return false;
  };
  int64_t left = count < 0 ? -static_cast<int64_t>(count) : count;
  const int64_t sign = count < 0 ? -1 : 1;
  while (left > 0) {
    if (count > 0 && position_ >= part.size()) return end_of_data(left);
    // Position 0 has no object before it, so this test has to come before part[position_ - 1] is
    // read.
    if (count < 0 && position_ == 0) return beginning(left);
    const Kind k = count > 0 ? part[position_].kind : part[position_ - 1].kind;
    // The tape moves past a mark before the mark is reported: going forward it stops behind it,
    // going backward in front of it.
    position_ = count > 0 ? position_ + 1 : position_ - 1;
    // The residue keeps the direction of the request. Spacing -5 records and meeting a filemark
    // after two reports -3.
    if (stops(k)) return Residue(MarkSense(k), sign * left, 0);
    if (counted(k)) --left;
  }
  return Outcome::Good();
}

Outcome TapeDrive::Locate(std::span<const uint8_t> cdb) {
  // This bit asks for the drive's own block addresses instead of object numbers; a model may
  // support one kind, both or neither.
  const bool device = (cdb[1] & 0x04) != 0;
  const bool change_partition = (cdb[1] & 0x02) != 0;
  if (device ? !model_.device_positions : !model_.logical_positions) {
    return CheckOutcome(sense_key::kIllegalRequest, 0x24, 0x00);
  }
  DrainBuffer();
  // The partition is changed first because PositionOf and Objects below work on partition_. It
  // stays changed even if the address lies past the end.
  if (change_partition && !cart_->geometry()) {
    const uint8_t p = cdb[8];
    // While the tape is shown as one partition, the second one cannot be reached even if it
    // exists.
    if (p >= cart_->partition_count() || (one_partition_view_ && p != 0)) return InvalidField();
    partition_ = p;
  }
  const uint32_t address = GetBe32(cdb.data(), 3);
  if (cart_->geometry()) {
    if (address >= cart_->geometry()->Sectors()) {
      position_ = cart_->geometry()->Sectors();
      return Outcome::Check(EndOfData());
    }
    position_ = address;
    return Outcome::Good();
  }
  const size_t target = device ? PositionOf(address) : address;
  // A target equal to the object count is accepted: it is the end of data, where the next write
  // appends.
  if (target > Objects().size()) {
    position_ = Objects().size();
    return Outcome::Check(EndOfData());
  }
  position_ = target;
  return Outcome::Good();
}

Outcome TapeDrive::ReadPosition(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  if ((cdb[1] & 0x1E) != 0) return InvalidField();  // the short forms only
  const bool device = (cdb[1] & 0x01) != 0;
  if (device ? !model_.device_positions : !model_.logical_positions) return InvalidField();
  DrainBuffer();
  std::vector<uint8_t> r(20, 0);
  // Only a sequential tape can be asked for its early warning, as the test reads the current
  // partition, which a formatted tape lacks. The geometry check therefore comes first.
  const bool eop = !cart_->geometry() && PastEarlyWarning() && position_ == Objects().size();
  r[0] = static_cast<uint8_t>((position_ == 0 ? 0x80 : 0) | (eop ? 0x40 : 0));
  r[1] = static_cast<uint8_t>(partition_);
  const uint32_t first = device ? DeviceAddress(position_) : static_cast<uint32_t>(position_);
  PutBe32(r.data(), 4, first);
  // The second address is the first block not yet on the tape. At position 100 with 8 blocks in
  // the buffer it is 92, and the min keeps it from going below zero.
  PutBe32(r.data(), 8, first - std::min<uint32_t>(first, in_buffer_));
  Put24(r.data(), 13, in_buffer_);
  // Only WriteSectors fills the buffer, so on a sequential tape the buffer fields are zero and
  // both addresses are equal.
  PutBe32(r.data(), 16, in_buffer_ * block_length_);
  return Reply(data, r, 20);
}

// The partition command of QIC drives: 2 shows the tape as one partition, 10 as two with
// partition 0 in use, 6 as two with partition 1 in use. A one-partition tape shown as two is
// formatted into two partitions of half the tape each.
Outcome TapeDrive::VendorPartition(std::span<const uint8_t> cdb) {
  if (!model_.partition_command) return CheckOutcome(sense_key::kIllegalRequest, 0x20, 0x00);
  const uint8_t value = cdb[1] & 0x1F;
  if (value != 2 && value != 6 && value != 10) return InvalidField();
  if (value == 2) {
    // Only the view changes: the second partition and its data stay on the cartridge, and Locate
    // and SelectPage refuse it until two are shown again.
    one_partition_view_ = true;
    partition_ = 0;
    position_ = 0;
    return Outcome::Good();
  }
  if (cart_->partition_count() < 2) {
    if (cart_->write_protected()) return WriteProtected();
    const uint64_t half = cart_->capacity() / 2;
    // Everything recorded is dropped. Partition 0 takes the odd byte: 1001 bytes become 501 and
    // 500.
    cart_->Repartition({cart_->capacity() - half, half});
    SaveCartridge();
  }
  one_partition_view_ = false;
  partition_ = value == 6 ? 1 : 0;
  position_ = 0;
  return Outcome::Good();
}

Outcome TapeDrive::Erase(std::span<const uint8_t> cdb) {
  const bool long_erase = (cdb[1] & 0x01) != 0;
  const bool immediate = (cdb[1] & 0x02) != 0;
  if (cart_->write_protected()) return WriteProtected();
  DrainBuffer();
  if (const auto& g = cart_->geometry()) {
    // By the geometry page's modes: format or erase the track at the position, preformat or
    // erase the whole tape.
    const uint64_t per_track = SectorsPerTrack();
    // With 150 segments of 32 sectors a track has 4800 sectors, so position 9600 is the start of
    // track 2.
    const uint64_t track = position_ / per_track;
    const bool format = geometry_modes_ & 0x02, preformat = geometry_modes_ & 0x04;
    const bool bulk = geometry_modes_ & 0x08;
    // Formatting at the first track puts the selected geometry on the whole tape and discards its
    // data; on later tracks only the track itself is zeroed.
    if (format && track == 0) {
      TapeCartridge::Geometry next = selected_;
      // The sector size is taken over from the tape, because the geometry page does not carry one.
      next.sector_bytes = g->sector_bytes;
      // 0 and 255 are not kept as the format of a formatted tape; the code it already has is used,
      // or 15 if it has none.
      if (next.capacity_code == 0 || next.capacity_code == 255) next.capacity_code = g->capacity_code ? g->capacity_code : 15;
      if (!cart_->Reformat(next)) return CheckOutcome(sense_key::kMediumError, 0x31, 0x00);
      SaveCartridge();
    }
    // With none of the three modes set the whole tape is erased as well.
    if (preformat || (!format && !bulk)) {
      if (!cart_->EraseSectors(0, cart_->geometry()->Sectors()))
        return CheckOutcome(sense_key::kMediumError, 0x0C, 0x00);
      // The whole tape takes the time of one track multiplied by the number of tracks.
      Motion(timing_.format_track_ms * cart_->geometry()->tracks, immediate);
      return Outcome::Good();
    }
    // Reached when the position stands at the end of the tape, where no track follows.
    if (track >= cart_->geometry()->tracks) return Outcome::Check(EndOfData());
    if (!cart_->EraseSectors(track * per_track, per_track))
      return CheckOutcome(sense_key::kMediumError, 0x0C, 0x00);
    Motion(timing_.format_track_ms, immediate);
    return Outcome::Good();
  }
  // Erasing ends the recorded data at the position; the long form also takes its time.
  cart_->Cut(partition_, position_);
  SaveCartridge();
  if (long_erase) Motion(timing_.erase_long_ms, immediate);
  return Outcome::Good();
}

// ---- Formatted cartridges ----

uint32_t TapeDrive::SectorsPerTrack() const {
  const auto& g = cart_->geometry();
  // Widened before the multiplication. Erase divides by the result, so a geometry must have at
  // least one segment and one sector.
  return uint32_t{g->segments} * g->sectors;
}

// The write buffer drains at the drive's rate while time passes.
void TapeDrive::DrainBuffer() {
  const Millis now = CurrentClock().Now();
  const uint64_t drained = uint64_t{timing_.drain_sectors_per_ms} * (now - buffer_time_);
  // At 2 sectors per millisecond, 10 buffered sectors are down to 4 after 3 ms. Draining more than
  // there is leaves 0 rather than wrapping.
  in_buffer_ = static_cast<uint32_t>(in_buffer_ > drained ? in_buffer_ - drained : 0);
  // Moved on even when the buffer was empty; otherwise idle time would count towards sectors
  // written later.
  buffer_time_ = now;
}

Outcome TapeDrive::ReadSectors(uint32_t count, std::span<uint8_t> data) {
  const uint64_t total = cart_->geometry()->Sectors();
  for (uint32_t i = 0; i < count; ++i) {
    // The sectors read before this one still count as transferred, and the residue covers this one
    // and the rest.
    if (position_ >= total) return Residue(EndOfData(), count - i, i * block_length_);
    if (Faults::TakeFirst(faults_.read_errors, static_cast<uint32_t>(position_), 1) == 0) {
      // Stepping over the bad sector lets the host go on reading behind it.
      ++position_;
      return Residue(MakeSense(sense_key::kMediumError, 0x11, 0x00), count - i, i * block_length_);
    }
    // One sector is read at a time so that the transferred length is exact when one of them fails.
    if (!cart_->ReadSectors(position_, 1, data.data() + uint64_t{i} * block_length_))
      return Residue(MakeSense(sense_key::kMediumError, 0x11, 0x00), count - i, i * block_length_);
    ++position_;
  }
  return Outcome::Good(count * block_length_);
}

Outcome TapeDrive::WriteSectors(uint32_t count, std::span<uint8_t> data) {
  const uint64_t total = cart_->geometry()->Sectors();
  // The time since the last write is credited before new sectors enter the buffer, or they would
  // seem to have drained already.
  DrainBuffer();
  for (uint32_t i = 0; i < count; ++i) {
    if (position_ >= total) {
      Sense s = MakeSense(sense_key::kVolumeOverflow, 0x00, 0x02);
      s.eom = true;
      return Residue(s, count - i, i * block_length_);
    }
    if (Faults::TakeFirst(faults_.write_errors, static_cast<uint32_t>(position_), 1) == 0) {
      // The error shows when the buffer reaches the bad sector: everything before it is on
      // the tape by then.
      in_buffer_ = 0;
      return Residue(MakeSense(sense_key::kMediumError, 0x0C, 0x00), count - i, i * block_length_);
    }
    // The data goes to the image at once. The buffer is only a count, which ReadPosition uses to
    // show sectors as still on their way to the tape.
    if (!cart_->WriteSectors(position_, 1, data.data() + uint64_t{i} * block_length_))
      return Residue(MakeSense(sense_key::kMediumError, 0x0C, 0x00), count - i, i * block_length_);
    ++position_;
    // Capped at the model's buffer size; a host that writes faster than the drain is not made to
    // wait.
    in_buffer_ = std::min(in_buffer_ + 1, model_.buffer_sectors);
  }
  return Outcome::Good(count * block_length_);
}

// ---- Mode pages ----

std::vector<uint8_t> TapeDrive::Page(uint8_t code) const {
  const bool formatted = cart_ && cart_->geometry();
  switch (code) {
    case 0x0F: {
      std::vector<uint8_t> p(16, 0);
      p[0] = 0x0F;
      // Byte 1 of a page holds the bytes that follow it: 16 - 2 is 0x0E.
      p[1] = 0x0E;
      p[2] = static_cast<uint8_t>(0x40 | (compression_ ? 0x80 : 0));  // capable, enabled
      p[3] = 0x80;                                                     // decompression enabled
      PutBe32(p.data(), 4, 0x20);
      PutBe32(p.data(), 8, 0x20);
      return p;
    }
    case 0x10: {
      std::vector<uint8_t> p(16, 0);
      p[0] = 0x10;
      p[1] = 0x0E;
      p[3] = static_cast<uint8_t>(partition_);
      p[8] = static_cast<uint8_t>(report_setmarks_ ? 0x20 : 0);
      return p;
    }
    case 0x11: {
      if (!model_.partition_page) return {};
      const size_t count = cart_ ? cart_->partition_count() : 1;
      std::vector<uint8_t> p(8 + 2 * 2, 0);
      p[0] = 0x11;
      p[1] = static_cast<uint8_t>(p.size() - 2);
      p[2] = 1;  // one additional partition at most
      p[3] = static_cast<uint8_t>(count - 1);
      p[4] = 0x10;  // sizes in megabytes
      p[5] = 0x03;
      // Shifting by 20 bits gives whole megabytes, the unit announced in byte 4. Without a
      // cartridge the sizes stay zero.
      for (size_t i = 0; cart_ && i < count; ++i)
        PutBe16(p.data(), 8 + 2 * i, static_cast<uint16_t>(cart_->partition(i).capacity >> 20));
      return p;
    }
    case 0x2A: {
      if (!model_.geometry) return {};
      // The capabilities of an ATAPI tape drive.
      std::vector<uint8_t> p(20, 0);
      p[0] = 0x2A;
      p[1] = 0x12;
      p[4] = static_cast<uint8_t>(0x02 | ((cart_ && cart_->write_protected()) ? 0x01 : 0) | 0x20);
      p[5] = 0x08 | 0x20;         // formats cartridges; quick file access
      p[6] = 0x40;                // error correction; continuous transfer limit below
      p[7] = 0x02;                // 1024-byte blocks
      PutBe16(p.data(), 8, 1000);  // KB per second
      PutBe16(p.data(), 12, 32);   // sectors per transfer
      // A sector is 1024 bytes, so a buffer of 64 sectors is reported as 128 units.
      PutBe16(p.data(), 16, static_cast<uint16_t>(model_.buffer_sectors * 2));  // 512-byte units
      return p;
    }
    case 0x2B: {
      if (!model_.geometry) return {};
      // A formatted tape reports its own geometry; otherwise the page shows what the next format
      // would write.
      const TapeCartridge::Geometry g = formatted ? *cart_->geometry() : selected_;
      std::vector<uint8_t> p(16, 0);
      p[0] = 0x2B;
      p[1] = 0x0E;
      // A code of 255 chosen by the host is handed back as it was set, even over the code of the
      // tape.
      p[2] = selected_.capacity_code == 255 ? 255 : g.capacity_code;
      p[5] = g.sectors;
      PutBe16(p.data(), 6, g.segments);
      PutBe16(p.data(), 8, g.tracks);
      // The segments as the floppy-interface drives address them: 128 sectors per head track
      // and seven heads per cylinder.
      p[10] = 128;
      // The highest head number, counted from 0, so seven heads give 6.
      p[11] = 6;
      // Seven heads of 128 sectors are 896; with 32 sectors per segment a cylinder holds 28
      // segments. The max avoids a division by zero.
      const uint32_t per_cylinder = 7u * 128 / std::max<uint32_t>(g.sectors, 1);
      const uint32_t segments = uint32_t{g.tracks} * g.segments;
      // The highest cylinder number, also counted from 0: 28 tracks of 150 segments are 4200, and
      // 4199 / 28 is 149.
      p[12] = static_cast<uint8_t>(segments ? (segments - 1) / per_cylinder : 0);
      p[15] = geometry_modes_;
      return p;
    }
    default: return {};
  }
}

Outcome TapeDrive::ModeSense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool ten = cdb[0] == op::kModeSense10;
  const bool dbd = (cdb[1] & 0x08) != 0;
  const uint8_t code = cdb[2] & 0x3F;
  std::vector<uint8_t> pages;
  if (code == 0x3F) {
    // Pages the model does not have come back empty and add nothing to the reply.
    for (uint8_t c : {0x0F, 0x10, 0x11, 0x2A, 0x2B}) {
      auto p = Page(c);
      pages.insert(pages.end(), p.begin(), p.end());
    }
  } else if (code != 0x00) {
    pages = Page(code);
    if (pages.empty()) return InvalidField();
  }
  std::vector<uint8_t> r(ten ? 8 : 4, 0);
  // Bit 7 is write protection, bits 4 to 6 the buffered mode and bits 0 to 3 the speed, the same
  // layout ModeSelect reads back.
  const uint8_t device = static_cast<uint8_t>(((cart_ && cart_->write_protected()) ? 0x80 : 0) |
                                              (buffered_mode_ & 7) << 4 | (speed_ & 0x0F));
  std::vector<uint8_t> desc;
  if (!dbd) {
    desc.assign(8, 0);
    // With no tape loaded the density is the one the model writes.
    desc[0] = cart_ ? cart_->density() : model_.density;
    Put24(desc.data(), 5, block_length_);
  }
  if (ten) {
    r[3] = device;
    PutBe16(r.data(), 6, static_cast<uint16_t>(desc.size()));
  } else {
    r[2] = device;
    r[3] = static_cast<uint8_t>(desc.size());
  }
  r.insert(r.end(), desc.begin(), desc.end());
  r.insert(r.end(), pages.begin(), pages.end());
  if (ten) {
    // The length leaves out its own two bytes.
    PutBe16(r.data(), 0, static_cast<uint16_t>(r.size() - 2));
    return Reply(data, r, GetBe16(cdb.data(), 7));
  }
  // One byte for the length itself is left out: a 4-byte header and an 8-byte descriptor give 11.
  // Lengths too large for the byte are held at 255.
  r[0] = static_cast<uint8_t>(std::min<size_t>(r.size() - 1, 255));
  return Reply(data, r, cdb[4]);
}

Outcome TapeDrive::ModeSelect(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool ten = cdb[0] == op::kModeSelect10;
  // Takes the smaller of the announced length and the data that arrived, so the checks below also
  // bound the reads.
  const size_t length = std::min<size_t>(ten ? GetBe16(cdb.data(), 7) : cdb[4], data.size());
  const size_t header = ten ? 8 : 4;
  if (length == 0) return Outcome::Good();
  if (length < header) return InvalidParameter();
  const size_t bd = ten ? GetBe16(data.data(), 6) : data[3];
  // At most one block descriptor of 8 bytes is accepted, and it has to lie inside the data.
  if (header + bd > length || (bd != 0 && bd != 8)) return InvalidParameter();
  const uint8_t device = data[ten ? 3 : 2];
  // The new block length and density are kept aside and stored at the end, so a refused descriptor
  // or page leaves both as they were.
  uint32_t new_length = block_length_;
  uint8_t density = cart_->density();
  if (bd == 8) {
    const uint8_t* d = data.data() + header;
    new_length = Get24(std::span<const uint8_t>(d, 8), 5);
    bool empty = true;
    for (size_t i = 0; i < cart_->partition_count(); ++i)
      empty = empty && cart_->partition(i).objects.empty();
    // 0 and 0x7F keep the present density. A blank tape of 0x11 may become 0x15, both with
    // 1024-byte units, but not 0x10, whose unit is 512.
    if (d[0] != 0 && d[0] != 0x7F && d[0] != density) {
      // A density of the drive's own family may be chosen for a tape not yet written.
      if (!empty || LayoutOf(d[0]).unit != LayoutOf(density).unit) return InvalidParameter();
      density = d[0];
    }
    // Length 0 selects variable blocks. Other lengths may not exceed the model's limit and, on
    // drives with fixed blocks only, have to be multiples of 512.
    if (new_length == 0 ? !model_.variable_blocks
                        : new_length > model_.max_fixed_block ||
                              (!model_.variable_blocks && new_length % 512 != 0))
      return InvalidParameter();
    // Reads and writes on a formatted tape step through the host's data by block_length_, so it
    // has to equal the sector size.
    if (cart_->geometry() && new_length != cart_->geometry()->sector_bytes) return InvalidParameter();
  }
  size_t partitions = cart_->geometry() ? 0 : cart_->partition_count();
  uint64_t sizes[2] = {};
  bool format = false;
  // Kept so that a change of partition by a page can be noticed after all pages have been handled.
  const size_t active_before = partition_;
  const size_t end = ModePagesEnd(data, header + bd, length);
  for (size_t p = header + bd; p < end;) {
    if (p + 2 > end) return InvalidParameter();
    // The length byte does not count the page's first two bytes: 0x0E means a page of 16.
    const size_t len = data[p + 1] + 2u;
    if (p + len > end) return InvalidParameter();
    Outcome o = SelectPage(data.data() + p, len, &partitions, sizes, &format);
    // The first page refused ends the command, and pages before it keep their effect.
    if (o.status != scsi_status::kGood) return o;
    p += len;
  }
  // Done after the loop, so the tape is not wiped when a later page turns out to be malformed.
  if (format) {
    // Partitioning formats the tape.
    if (cart_->write_protected()) return WriteProtected();
    if (partitions == 1) {
      cart_->Repartition({cart_->capacity()});
    } else {
      // A size of 0 means the host gave none, and partition 1 then gets half of the tape.
      uint64_t p1 = sizes[1] ? sizes[1] : cart_->capacity() / 2;
      // Partition 0 takes what is left, so partition 1 has to be smaller than the whole tape.
      if (p1 >= cart_->capacity()) return InvalidParameter();
      cart_->Repartition({cart_->capacity() - p1, p1});
    }
    partition_ = 0;
    position_ = 0;
    one_partition_view_ = false;
    SaveCartridge();
  }
  // Positions count within a partition, so the old one means nothing in the new partition and work
  // starts at its beginning.
  if (partition_ != active_before) position_ = 0;
  if (density != cart_->density()) {
    cart_->set_density(density);
    SaveCartridge();
  }
  block_length_ = new_length;
  buffered_mode_ = (device >> 4) & 7;
  speed_ = device & 0x0F;
  return Outcome::Good(static_cast<uint32_t>(length));
}

// One page of a MODE SELECT: compression, device configuration (active partition, report
// setmarks), medium partitions, tape geometry.
Outcome TapeDrive::SelectPage(const uint8_t* p, size_t len, size_t* partitions, uint64_t* sizes,
                              bool* format) {
  // The two top bits of the first byte are not part of the page code.
  const uint8_t code = p[0] & 0x3F;
  if (code == 0x0F && len >= 4) {
    compression_ = (p[2] & 0x80) != 0;
  } else if (code == 0x10 && len >= 9) {
    // The active partition changes only when this bit is set; otherwise byte 3 is ignored.
    // ModeSelect resets the position afterwards.
    if (p[2] & 0x40) {
      if (cart_->geometry() || p[3] >= cart_->partition_count() || (one_partition_view_ && p[3] != 0))
        return InvalidParameter();
      partition_ = p[3];
    }
    report_setmarks_ = (p[8] & 0x20) != 0;
  } else if (code == 0x11 && len >= 8 && model_.partition_page && !cart_->geometry()) {
    if (p[3] > 1) return InvalidParameter();
    const uint8_t how = p[4] & 0xE0;
    if (how == 0) return Outcome::Good();  // the page as it is: nothing to do
    *partitions = p[3] + 1u;
    *format = true;
    // Other ways of partitioning leave sizes[1] at 0, which ModeSelect turns into two halves.
    if (how == 0x20 && *partitions == 2) {
      // Sizes of the caller's choice, in bytes, kilobytes or megabytes.
      const int unit = (p[4] >> 3) & 3;
      // Unit 2 with a value of 500 gives 524288000 bytes. Unit 3 yields scale 0 and is refused.
      const uint64_t scale = unit == 0 ? 1 : unit == 1 ? 1024 : unit == 2 ? 1024 * 1024 : 0;
      if (scale == 0 || len < 12) return InvalidParameter();
      sizes[1] = GetBe16(p, 10) * scale;
      if (sizes[1] == 0 || sizes[1] >= cart_->capacity()) return InvalidParameter();
    }
  } else if (code == 0x2B && len >= 16 && model_.geometry) {
    // Geometry the next format writes, and the modes of ERASE, READ and WRITE.
    selected_.capacity_code = p[2];
    // Zero fields keep the earlier selection, so the geometry for the next format has no zero
    // dimension from here. Sectors stop at 32, the most that Load accepts.
    if (p[5] != 0) selected_.sectors = std::min<uint8_t>(p[5], 32);
    if (GetBe16(p, 6) != 0) selected_.segments = GetBe16(p, 6);
    if (p[9] != 0) selected_.tracks = p[9];
    // Erase reads these bits to choose between one track and the whole tape, and between
    // formatting and erasing.
    geometry_modes_ = p[15];
  } else {
    // Also reached by a known page that is too short or that the model or the loaded tape does not
    // support.
    return InvalidParameter();
  }
  return Outcome::Good();
}

}  // namespace platform::storage
